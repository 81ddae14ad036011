// A job source -> keyed operator -> sink over each kind of state backend,
// killed after a checkpoint and restarted from it, ends where an
// uninterrupted run ends.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "core/codec.h"
#include "operators/operator_base.h"
#include "operators/sink_operator.h"
#include "operators/source_operator.h"
#include "runtime/dag.h"
#include "runtime/local_executor.h"
#include "state/keyed_state.h"
#include "state/remote_read_backend.h"
#include "state/state_backend_factory.h"
#include "support/scratch.h"
#include "common/gate.h"
#include "common/keeping_backend.h"
#include "support/backend_views.h"

namespace rivul {
namespace {

using testing::state_of;

using rivul::testing::KeepingBackend;
using rivul::testing::ScopedEnv;
using rivul::testing::ScratchDir;

constexpr std::uint64_t kTotal = 1000;
constexpr std::int64_t kRestartKeys = 37;

// Emits 0 .. kTotal-1 in batches of 50, never beyond what the test allowed so
// far. Its offset (the next value) is operator state.
class GatedSource final : public Source<std::int64_t> {
 public:
  explicit GatedSource(std::uint64_t allowed) : allowed_(allowed) {}

  void allow(std::uint64_t n) {
    std::lock_guard lock(mu_);
    allowed_ = n;
    cv_.notify_all();
  }
  // Lets produce() return so that the stage takes a pending barrier.
  void poke() {
    std::lock_guard lock(mu_);
    poked_ = true;
    cv_.notify_all();
  }
  void wait_emitted(std::uint64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return next_ >= n; });
  }
  std::uint64_t restored_offset() const { return restored_offset_; }
  // Until the source stored its offset for this checkpoint.
  void wait_offset_stored(std::uint64_t checkpoint) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return offset_checkpoint_ >= checkpoint; });
  }

  bool produce(Emitter<std::int64_t>& out) override {
    std::uint64_t from, to;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return allowed_ > next_ || poked_ || cancelled(); });
      poked_ = false;
      if (cancelled()) return false;
      from = next_;
      to = std::min({allowed_, kTotal, next_ + 50});
    }
    if (to > from) {
      Batch<std::int64_t> b;
      for (std::uint64_t v = from; v < to; ++v) b.emplace(static_cast<std::int64_t>(v));
      out.emit_data(std::move(b));
      std::lock_guard lock(mu_);
      next_ = to;
      cv_.notify_all();
    }
    return to < kTotal;
  }
  void cancel() override {
    Source::cancel();
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  bool is_bounded() const override { return true; }
  std::string name() const override { return "gated"; }
  void snapshot_offset(StateBackend& backend, OperatorId op, CheckpointId checkpoint) override {
    std::lock_guard lock(mu_);
    backend.put(op, StateBackend::prefix_operator_key_("offset"), std::to_string(next_));
    offset_checkpoint_ = checkpoint.value();
    cv_.notify_all();
  }
  bool restore_offset(StateBackend& backend, OperatorId op) override {
    const auto v = backend.get(op, StateBackend::prefix_operator_key_("offset"));
    if (!v) return false;
    next_ = restored_offset_ = std::stoull(std::string(reinterpret_cast<const char*>(v->data()), v->size()));
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t allowed_;
  std::uint64_t next_ = 0;
  std::uint64_t restored_offset_ = 0;
  std::uint64_t offset_checkpoint_ = 0;
  bool poked_ = false;
};

// Counts values per key (value mod 37) in keyed state and emits key * 10^6 +
// the running count, so the output shows the state it was computed from. With
// a gate it holds its first batch until the gate opens, so that the source
// runs ahead of it.
class CountPerKey final : public Operator<std::int64_t, std::int64_t> {
 public:
  std::shared_ptr<testing::Gate> gate;

  void open() override { counts_.emplace(ctx_->keyed_state<std::int64_t, std::int64_t>("count", int64_codec(), int64_codec())); }
  void process(const Input& e, Output& out) override {
    switch (e.kind()) {
      case Input::kData: {
        if (gate) gate->wait();
        Batch<std::int64_t> b;
        for (const auto& r : e.batch().rows()) {
          const std::int64_t key = r.value % kRestartKeys;
          const std::int64_t n = counts_->get(key).value_or(0) + 1;
          counts_->put(key, n);
          b.emplace(key * 1'000'000 + n);
        }
        out.emit_data(std::move(b));
        break;
      }
      case Input::kWatermark:
        on_watermark(e.watermark(), out);
        break;
      case Input::kBarrier:
        on_barrier(e.barrier(), out);
        break;
      default:
        break;
    }
  }
  std::string name() const override { return "count_per_key"; }

 private:
  std::optional<KeyedState<std::int64_t, std::int64_t>> counts_;
};

// Keeps what it received and how much of it each checkpoint covers, as a
// sink that publishes at checkpoints would.
class CommittingSink final : public Sink<std::int64_t> {
 public:
  void on_data(const Batch<std::int64_t>& batch) override {
    for (const auto& r : batch.rows()) values.push_back(r.value);
  }
  void on_barrier(CheckpointBarrier b) override { covered[b.checkpoint_id] = values.size(); }
  std::vector<std::int64_t> values;
  std::map<std::uint64_t, std::size_t> covered;
};

struct Job {
  Dag dag;
  std::shared_ptr<GatedSource> source;
  std::shared_ptr<CountPerKey> op = std::make_shared<CountPerKey>();
  std::shared_ptr<CommittingSink> sink = std::make_shared<CommittingSink>();

  explicit Job(std::uint64_t allowed, std::uint64_t channel_capacity = 8)
      : dag(channel_capacity), source(std::make_shared<GatedSource>(allowed)) {
    auto mid = dag.add_operator<std::int64_t, std::int64_t>(dag.add_source<std::int64_t>(source), op);
    dag.add_sink<std::int64_t>(mid, sink);
  }
};

using KeyValues = std::map<std::string, std::string>;


// Checkpoint acknowledgements, waited for by count.
struct Acks {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::uint64_t, bool>> got;
  CheckpointCallback callback() {
    return [this](CheckpointId id, bool ok, std::string) {
      std::lock_guard lock(mu);
      got.emplace_back(id.value(), ok);
      cv.notify_all();
    };
  }
  void wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return got.size() >= n; });
  }
};

// One kind of backend as the factory builds it. A kind that keeps its
// checkpoints in the state directory restores through the factory; any other
// from the bytes its checkpoint returned (none for the remote-read kind: its
// backend of the next generation finds the checkpoint in the same pool).
struct BackendKind {
  const char* name;
  const char* scheme;
  bool on_disk;
};

std::ostream& operator<<(std::ostream& os, const BackendKind& k) { return os << k.name; }

const BackendKind kKinds[] = {
    {"file", "file", true},
    {"sharded", "memory+sharded", false},
    {"changelog", "changelog", false},
    {"changelog_file", "changelog+file", true},
    {"remote_read", "disagg-shared", false},
};

class BackendRestartTest : public ::testing::TestWithParam<BackendKind> {
 protected:
  // "disagg-shared://<dir>": a remote-read backend with a small hot tier over
  // the one pool of that directory, which outlives the backends as a pool
  // outside the process would.
  BackendRestartTest() {
    factory_.register_scheme("disagg-shared", [this](const StateBackendSpec& s) {
      std::shared_ptr<RemotePool>& pool = pools_[std::string(state::split_uri(s.uri).second)];
      if (!pool) pool = std::make_shared<InMemoryRemotePool>();
      return BuiltStateBackend{std::make_shared<RemoteReadBackend>(pool, 1, 256), std::nullopt};
    });
  }

  StateBackendSpec spec(const std::filesystem::path& dir, std::uint32_t generation) const {
    StateBackendSpec s;
    s.uri = std::string(GetParam().scheme) + "://" + dir.native();
    s.generation = generation;
    return s;
  }
  std::shared_ptr<KeepingBackend> build(const std::filesystem::path& dir, std::uint32_t generation) {
    return std::make_shared<KeepingBackend>(factory_.build(spec(dir, generation)).backend);
  }
  // A backend of the next generation and the snapshot of `checkpoint` that
  // it restores.
  std::pair<std::shared_ptr<StateBackend>, Snapshot> restarted(const std::filesystem::path& dir,
                                                               const KeepingBackend& killed,
                                                               std::uint64_t checkpoint) {
    if (!GetParam().on_disk) {
      auto kept = killed.kept(checkpoint);
      EXPECT_TRUE(kept);
      return {factory_.build(spec(dir, 2)).backend, kept.value_or(Snapshot{})};
    }
    StateBackendSpec s = spec(dir, 2);
    s.restore_uri = s.uri;
    s.restore_checkpoint_id = checkpoint;
    BuiltStateBackend built = factory_.build(s);
    EXPECT_TRUE(built.restore_snapshot);
    return {built.backend, built.restore_snapshot.value_or(Snapshot{})};
  }

  testing::ScopedEnv no_fsync_{"RIVUL_STATE_FSYNC", "0"};
  ScratchDir scratch_;
  StateBackendFactory factory_;
  std::map<std::string, std::shared_ptr<RemotePool>> pools_;
};

// Runs the job to its end over `backend`, restored from `restore` when given;
// returns the savepoint `savepoint_id` of the ended job, or nothing for 0.
Snapshot run_to_end(Job& job, std::shared_ptr<StateBackend> backend, std::optional<Snapshot> restore = std::nullopt,
                    std::uint64_t savepoint_id = 0) {
  JobConfig config;
  config.state_backend = std::move(backend);
  config.restore_snapshot = std::move(restore);
  LocalExecutor executor(std::move(job.dag), std::move(config));
  executor.run();
  EXPECT_TRUE(executor.operator_errors().empty());
  return savepoint_id == 0 ? Snapshot{} : executor.take_savepoint(CheckpointId(savepoint_id));
}

// Runs the job over `backend` while `script` takes checkpoints 1 and 2
// (through the barrier injector, once the source is where it wants), then
// cancels it: the executor is killed.
void run_killed(Job& job, std::shared_ptr<StateBackend> backend,
                const std::function<void(const std::function<void(std::uint64_t)>&, Acks&)>& script) {
  Acks acks;
  auto inject = job.dag.barrier_injectors()[0];
  JobConfig config;
  config.state_backend = std::move(backend);
  config.on_checkpoint_ack = acks.callback();
  LocalExecutor executor(std::move(job.dag), std::move(config));
  executor.start();
  script([&](std::uint64_t id) { inject(CheckpointBarrier{id, false, CheckpointBarrier::Mode::Aligned}); }, acks);
  executor.cancel();
  executor.await_termination();
  EXPECT_TRUE(executor.operator_errors().empty());
  EXPECT_EQ(acks.got, (std::vector<std::pair<std::uint64_t, bool>>{{1, true}, {2, true}}));
}

// The output a sink publishes up to the checkpoint, followed by all the
// restarted run's output.
std::vector<std::int64_t> published_then(const Job& killed, std::uint64_t checkpoint, const Job& restarted) {
  const auto covered = killed.sink->covered.find(checkpoint);
  EXPECT_NE(covered, killed.sink->covered.end());
  const std::size_t n = covered == killed.sink->covered.end() ? 0 : covered->second;
  std::vector<std::int64_t> out(killed.sink->values.begin(), killed.sink->values.begin() + n);
  out.insert(out.end(), restarted.sink->values.begin(), restarted.sink->values.end());
  return out;
}

TEST_P(BackendRestartTest, KilledAfterACheckpointAndRestartedEndsLikeAnUninterruptedRun) {
  // Uninterrupted.
  Job whole(kTotal);
  auto whole_backend = build(scratch_ / "whole", 1);
  run_to_end(whole, whole_backend);
  ASSERT_EQ(whole.sink->values.size(), kTotal);

  // Checkpoints 1 and 2, more records, then the executor is cancelled.
  const auto dir = scratch_ / "ckpt";
  Job first(300);
  auto first_backend = build(dir, 1);
  run_killed(first, first_backend, [&](const auto& checkpoint, Acks& acks) {
    const std::pair<std::uint64_t, std::uint64_t> steps[] = {{300, 700}, {700, 900}};
    for (std::uint64_t id = 1; id <= 2; ++id) {
      first.source->wait_emitted(steps[id - 1].first);
      checkpoint(id);
      first.source->poke();
      acks.wait_for(id);
      first.source->allow(steps[id - 1].second);
    }
    first.source->wait_emitted(900);
  });
  EXPECT_EQ(first.sink->covered[2], 700u);

  // Restarted from checkpoint 2 into the next generation.
  auto [backend, snapshot] = restarted(dir, *first_backend, 2);
  Job second(kTotal);
  run_to_end(second, backend, snapshot);
  EXPECT_EQ(second.source->restored_offset(), 700u);
  EXPECT_EQ(published_then(first, 2, second), whole.sink->values);
  const KeyValues expected = state_of(*whole_backend, whole.op->id());
  EXPECT_EQ(expected.size(), static_cast<std::size_t>(kRestartKeys));
  EXPECT_EQ(state_of(*backend, second.op->id()), expected);
}

// The operator holds its first batch while the source emits on, takes
// barrier 1 at 300 records and barrier 2 at 500, and stores its offset for
// each: checkpoint 1 must still hold the offset of 300, and a restart from it
// replays exactly the records after the first 300.
TEST_P(BackendRestartTest, ASourceRunningAheadRestartsFromTheOffsetOfItsCheckpoint) {
  Job whole(kTotal);
  run_to_end(whole, build(scratch_ / "whole", 1));
  ASSERT_EQ(whole.sink->values.size(), kTotal);

  const auto dir = scratch_ / "ckpt";
  Job first(300, 64);
  first.op->gate = std::make_shared<testing::Gate>();
  auto first_backend = build(dir, 1);
  run_killed(first, first_backend, [&](const auto& checkpoint, Acks& acks) {
    first.source->wait_emitted(300);
    checkpoint(1);
    first.source->poke();
    first.source->wait_offset_stored(1);
    first.source->allow(500);
    first.source->wait_emitted(500);
    checkpoint(2);
    first.source->poke();
    first.source->wait_offset_stored(2);
    first.op->gate->open();
    acks.wait_for(2);
  });
  EXPECT_EQ(first.sink->covered[1], 300u);

  auto [backend, snapshot] = restarted(dir, *first_backend, 1);
  Job second(kTotal);
  run_to_end(second, backend, snapshot);
  EXPECT_EQ(second.source->restored_offset(), 300u);
  EXPECT_EQ(second.sink->values.size(), kTotal - 300);
  EXPECT_EQ(published_then(first, 1, second), whole.sink->values);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BackendRestartTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<BackendKind>& info) { return std::string(info.param.name); });

StateBackendSpec file_spec(const std::filesystem::path& dir, std::uint32_t generation) {
  StateBackendSpec s;
  s.uri = dir.native();
  s.generation = generation;
  return s;
}

// A savepoint of an ended job over the file-backed backend carries the state
// itself, so a restore from its bytes anywhere finds that state; the
// checkpoint is also written in the backend's directory as any other.
TEST(FileBackedSavepointTest, ASavepointOfAFileBackedJobCarriesItsState) {
  ScopedEnv no_fsync("RIVUL_STATE_FSYNC", "0");
  ScratchDir scratch;
  StateBackendFactory factory;
  Job job(kTotal);
  auto backend = factory.build(file_spec(scratch / "job", 1)).backend;
  const Snapshot savepoint = run_to_end(job, backend, std::nullopt, 9);
  EXPECT_EQ(savepoint.checkpoint_id, CheckpointId(9));
  ASSERT_FALSE(savepoint.bytes.empty());
  auto elsewhere = factory.build(file_spec(scratch / "elsewhere", 1)).backend;
  elsewhere->restore(savepoint, {});
  const KeyValues expected = state_of(*backend, job.op->id());
  EXPECT_EQ(expected.size(), static_cast<std::size_t>(kRestartKeys));
  EXPECT_EQ(state_of(*elsewhere, job.op->id()), expected);
  EXPECT_EQ(backend->list_checkpoints(), (std::vector<CheckpointId>{CheckpointId(9)}));
}

}  // namespace
}  // namespace rivul
