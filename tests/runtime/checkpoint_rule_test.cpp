// The checkpoint rule of a graph, shown on the executor: every stage that
// reaches the shared state waits at each checkpoint until it is taken, the
// checkpoint is taken and acknowledged once, in order, and a job cancelled
// after a checkpoint and restored from it delivers what an uninterrupted run
// delivers, whatever the shape of its graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "core/codec.h"
#include "runtime/dag.h"
#include "runtime/local_executor.h"
#include "state/file_state_backend.h"
#include "state/in_memory_state_backend.h"
#include "state/keyed_state.h"
#include "state/support/scratch.h"
#include "support/parallel_io.h"
#include "support/pipeline.h"

namespace rivul {
namespace {

using testing::AckLog;
using testing::CollectingSink;
using testing::CountingSource;
using testing::IdentityOp;
using testing::Pace;
using testing::RangeSource;
using testing::RecordingBackend;
using Handle = Dag::ParallelStageHandle<std::int64_t>;
using Mode = CheckpointBarrier::Mode;
using Int = std::int64_t;

std::vector<std::uint64_t> one_to(std::uint64_t n) {
  std::vector<std::uint64_t> ids(n);
  std::iota(ids.begin(), ids.end(), 1);
  return ids;
}

// Keeps every value and how many came before each barrier: what a checkpoint
// published.
template <typename T>
class Covering final : public Sink<T> {
 public:
  std::vector<T> values;
  std::map<std::uint64_t, std::size_t> covered;
  std::function<void(std::uint64_t)> at_barrier;  // runs after the barrier was noted

  void on_data(const Batch<T>& batch) override {
    for (const auto& r : batch.rows()) values.push_back(r.value);
  }
  void on_barrier(CheckpointBarrier b) override {
    covered[b.checkpoint_id] = values.size();
    if (at_barrier) at_barrier(b.checkpoint_id);
  }
  std::string name() const override { return "covering"; }

  // What checkpoint `id` published.
  std::vector<T> published(std::uint64_t id) const {
    return {values.begin(), values.begin() + static_cast<std::ptrdiff_t>(covered.at(id))};
  }
};

// Counts records as a stage handles them.
class Tally {
 public:
  void add(std::uint64_t n) {
    {
      std::lock_guard lock(mu_);
      seen_ += n;
    }
    cv_.notify_all();
  }
  // Until more than `n` were handled, for at most `ms`.
  void wait_beyond(std::uint64_t n, int ms) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return seen_ > n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t seen_ = 0;
};

// Counts its values per key (value % 7) in keyed state and emits key * 10^6 +
// the running count: its output shows the state it was computed from.
class CountPerKey final : public Operator<Int, Int> {
 public:
  std::shared_ptr<Tally> tally;

  void open() override { counts_.emplace(ctx_->keyed_state<Int, Int>("count", int64_codec(), int64_codec())); }
  void process(const Input& e, Output& out) override {
    if (e.kind() == Input::kWatermark) on_watermark(e.watermark(), out);
    if (e.kind() == Input::kBarrier) on_barrier(e.barrier(), out);
    if (!e.is_data()) return;
    Batch<Int> b;
    for (const auto& r : e.batch().rows()) {
      const Int key = r.value % 7;
      const Int n = counts_->get(key).value_or(0) + 1;
      counts_->put(key, n);
      b.emplace(key * 1'000'000 + n);
    }
    if (tally) tally->add(b.size());
    out.emit_data(std::move(b));
  }
  std::string name() const override { return "count_per_key"; }

 private:
  std::optional<KeyedState<Int, Int>> counts_;
};

class TimesTen final : public Operator<Int, Int> {
 public:
  void process(const Input& e, Output& out) override {
    if (e.kind() == Input::kWatermark) on_watermark(e.watermark(), out);
    if (e.kind() == Input::kBarrier) on_barrier(e.barrier(), out);
    if (!e.is_data()) return;
    Batch<Int> b;
    for (const auto& r : e.batch().rows()) b.emplace(r.value * 10);
    out.emit_data(std::move(b));
  }
  std::string name() const override { return "times10"; }
};

template <typename T>
std::vector<T> sorted(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// One job run three ways over one state directory: to its end without
// interruption; until checkpoints 1 and 2 are acknowledged (each handed to
// `commit` then), with more data after them, and cancelled; and restored
// from checkpoint 2 to its end. The sources are paced: checkpoint c is
// injected once every subtask of the pace emitted c * `step` values, and the
// next `step` values are allowed once it is acknowledged (a sink may allow
// them earlier).
class Restart : public ::testing::Test {
 protected:
  void run_whole(Dag dag) {
    JobConfig config;
    config.state_backend = std::make_shared<InMemoryStateBackend>();
    LocalExecutor executor(std::move(dag), std::move(config));
    executor.run();
    ASSERT_TRUE(executor.operator_errors().empty());
  }

  void run_until_cancel(Dag dag, Pace& pace, std::uint64_t step,
                        const std::function<void(std::uint64_t)>& commit = nullptr) {
    pace.allow(step);
    AckLog acks;
    const std::vector<Dag::BarrierInjector> injectors = dag.barrier_injectors();
    JobConfig config;
    config.state_backend = std::make_shared<FileBackedStateBackend>(scratch_ / "state");
    config.on_checkpoint_ack = acks.callback();
    LocalExecutor executor(std::move(dag), std::move(config));
    executor.start();
    for (std::uint64_t id = 1; id <= 2; ++id) {
      pace.wait_emitted(step * id);
      for (const auto& inject : injectors) inject(CheckpointBarrier{id, false, Mode::Aligned});
      pace.poke();
      acks.wait_for(id);
      pace.allow(step * (id + 1));
      if (commit) commit(id);
    }
    pace.wait_emitted(step * 3);
    executor.cancel();
    executor.await_termination();
    EXPECT_TRUE(executor.operator_errors().empty());
    EXPECT_EQ(acks.entries(), (std::vector<AckLog::Entry>{{1, true, ""}, {2, true, ""}}));
  }

  void run_restored(Dag dag, std::uint64_t checkpoint = 2) {
    JobConfig config;
    config.state_backend = std::make_shared<FileBackedStateBackend>(scratch_ / "state");
    config.restore_snapshot = Snapshot{CheckpointId(checkpoint), {}};
    LocalExecutor executor(std::move(dag), std::move(config));
    executor.run();
    EXPECT_TRUE(executor.operator_errors().empty());
  }

  testing::ScopedEnv no_fsync_{"RIVUL_STATE_FSYNC", "0"};
  testing::ScratchDir scratch_;
};

// Parallel sources of uneven length, the shorter ones ending before the
// checkpoints, fan into one sink directly or through a union: a restore reads
// nothing twice, because a source that reached its end keeps its final
// position for the checkpoints it sends no barriers for. A source that ended
// between checkpoints 1 and 2 restored from 1 reads again what it read after 1.
TEST_F(Restart, SourcesThatEndBeforeACheckpointAreNotReadAgain) {
  static constexpr std::uint64_t kSubtasks = 3;
  using Totals = std::array<std::uint64_t, kSubtasks>;
  using Build = std::function<void(Dag&, const std::shared_ptr<Pace>&, const Totals&, const std::shared_ptr<Covering<Int>>&)>;
  // Subtask i emits i, i + 3, ... below its total, 200 values between checkpoints.
  const auto make_source = [](const std::shared_ptr<Pace>& pace, const Totals& totals, std::uint64_t i) {
    return std::make_shared<RangeSource>(pace, i, kSubtasks, totals[i], 10);
  };
  const Build into_one_sink = [&](Dag& dag, const std::shared_ptr<Pace>& pace, const Totals& totals,
                                  const std::shared_ptr<Covering<Int>>& sink) {
    const Handle sources = dag.add_parallel_source<Int>(
        [&, pace](std::uint64_t i) { return make_source(pace, totals, i); }, kSubtasks);
    dag.add_parallel_sink<Int>(sources, [sink](std::uint64_t) { return sink; }, 1);
  };
  const Build behind_a_union = [&](Dag& dag, const std::shared_ptr<Pace>& pace, const Totals& totals,
                                   const std::shared_ptr<Covering<Int>>& sink) {
    std::vector<StageHandle<Int>> inputs;
    for (std::uint64_t i = 0; i < kSubtasks; ++i) inputs.push_back(dag.add_source<Int>(make_source(pace, totals, i)));
    dag.add_sink<Int>(dag.union_streams<Int>(inputs), sink);
  };
  struct Row {
    const char* name;
    Build build;
    Totals totals;  // subtask 0's 60 values end before checkpoint 1, its 300 between 1 and 2
    std::uint64_t restore_from;
  };
  const Row rows[] = {
      {"parallel sources into one sink", into_one_sink, {180, 2400, 2400}, 2},
      {"sources behind a union", behind_a_union, {180, 2400, 2400}, 2},
      {"sources behind a union, restored from checkpoint 1", behind_a_union, {900, 2400, 2400}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Int> every;
    for (std::uint64_t i = 0; i < kSubtasks; ++i) {
      for (std::uint64_t v = i; v < row.totals[i]; v += kSubtasks) every.push_back(static_cast<Int>(v));
    }
    std::filesystem::remove_all(scratch_ / "state");
    auto build = [&](const std::shared_ptr<Covering<Int>>& sink) {
      auto pace = std::make_shared<Pace>(kSubtasks);
      Dag dag(16);
      row.build(dag, pace, row.totals, sink);
      return std::make_pair(std::move(dag), pace);
    };
    auto first = std::make_shared<Covering<Int>>();
    auto [dag, pace] = build(first);
    run_until_cancel(std::move(dag), *pace, 200);
    ASSERT_TRUE(first->covered.contains(row.restore_from));
    std::vector<Int> published = first->published(row.restore_from);

    auto second = std::make_shared<Covering<Int>>();
    run_restored(build(second).first, row.restore_from);
    published.insert(published.end(), second->values.begin(), second->values.end());
    EXPECT_EQ(sorted(published), sorted(every));
  }
}

// A transactional sink beside a second sink behind an operator stages its
// transaction before the checkpoint is taken: a restore commits what the
// checkpoint named and publishes every value once.
TEST_F(Restart, ATwoPhaseSinkBesideAnotherSinkBehindAnOperatorPublishesEveryValueOnce) {
  static constexpr std::uint64_t kTotal = 1000;
  const auto out = scratch_.path() / "out";
  std::filesystem::create_directories(out);
  auto build = [&](const std::shared_ptr<Pace>& pace, std::shared_ptr<testing::TwoPhaseFileSink>& two_phase) {
    Dag dag(16);
    auto scaled =
        dag.add_operator<Int, Int>(dag.add_source<Int>(std::make_shared<RangeSource>(pace, 0, 1, kTotal, 10)),
                                   std::make_shared<TimesTen>());
    auto branches = dag.fork(scaled, 2);
    two_phase = std::make_shared<testing::TwoPhaseFileSink>(out, 0);
    dag.add_sink<Int>(branches[0], two_phase);
    dag.add_sink<Int>(branches[1], std::make_shared<CollectingSink>());
    return dag;
  };

  // Checkpoint 1 is committed; checkpoint 2 is acknowledged, and the job is
  // cancelled before its commit goes out.
  auto pace = std::make_shared<Pace>(1);
  std::shared_ptr<testing::TwoPhaseFileSink> first;
  Dag dag = build(pace, first);
  run_until_cancel(std::move(dag), *pace, 300, [&](std::uint64_t id) {
    if (id == 1) first->on_commit(id);
  });

  auto second_pace = std::make_shared<Pace>(1);
  std::shared_ptr<testing::TwoPhaseFileSink> second;
  run_restored(build(second_pace, second));
  std::vector<Int> expected(kTotal);
  std::iota(expected.begin(), expected.end(), 0);
  for (Int& v : expected) v *= 10;
  EXPECT_EQ(sorted(testing::published_values(out)), expected);
}

// Lets the next `step` values of every subtask of `pace` flow as soon as the
// barrier of checkpoint c reaches the sink, which then waits (bounded) for the
// stages ahead to handle a few batches beyond the c * `before` records ahead
// of it. A stage that went on behind the barrier before the checkpoint was
// taken would put those records into the checkpoint's state.
std::function<void(std::uint64_t)> let_data_pass(const std::shared_ptr<Pace>& pace, std::uint64_t step,
                                                 const std::shared_ptr<Tally>& tally, std::uint64_t before) {
  return [=](std::uint64_t id) {
    pace->allow(step * (id + 1));
    tally->wait_beyond(before * id + 40, 300);
  };
}

// A stateful operator in every subtask of a parallel stage stops changing its
// state at a barrier until the checkpoint is taken: the restored counts go on
// where the checkpoint's output left them.
TEST_F(Restart, AStatefulParallelOperatorRestoresTheCountsOfItsCheckpoint) {
  static constexpr std::uint64_t kSubtasks = 3;
  static constexpr std::uint64_t kTotal = 3000;
  static constexpr std::uint64_t kStep = 300;
  auto build = [&](const std::shared_ptr<Pace>& pace, const std::shared_ptr<Covering<Int>>& sink,
                   const std::shared_ptr<Tally>& tally) {
    Dag dag(16);
    const Handle sources = dag.add_parallel_source<Int>(
        [pace](std::uint64_t i) { return std::make_shared<RangeSource>(pace, i, kSubtasks, kTotal, 10); },
        kSubtasks);
    const Handle counted = dag.add_parallel_operator<Int, Int>(
        sources,
        [tally](std::uint64_t) {
          auto op = std::make_shared<CountPerKey>();
          op->tally = tally;
          return op;
        },
        kSubtasks);
    dag.add_parallel_sink<Int>(counted, [sink](std::uint64_t) { return sink; }, 1);
    return dag;
  };

  auto whole = std::make_shared<Covering<Int>>();
  run_whole(build(std::make_shared<Pace>(kSubtasks), whole, nullptr));
  ASSERT_EQ(whole->values.size(), kTotal);

  auto pace = std::make_shared<Pace>(kSubtasks);
  auto tally = std::make_shared<Tally>();
  auto first = std::make_shared<Covering<Int>>();
  first->at_barrier = let_data_pass(pace, kStep, tally, kStep * kSubtasks);
  run_until_cancel(build(pace, first, tally), *pace, kStep);
  std::vector<Int> published = first->published(2);
  auto second = std::make_shared<Covering<Int>>();
  run_restored(build(std::make_shared<Pace>(kSubtasks), second, nullptr));
  published.insert(published.end(), second->values.begin(), second->values.end());
  EXPECT_EQ(sorted(published), sorted(whole->values));
}

// The interval join with its buffers in keyed state writes them before it
// forwards a barrier and waits until the checkpoint is taken: after a
// restore every pair is matched exactly once.
TEST_F(Restart, AStateBackedIntervalJoinMatchesEveryPairOnceAcrossARestore) {
  static constexpr std::uint64_t kTotal = 1200;  // 600 values a side
  static constexpr std::uint64_t kStep = 200;
  auto build = [&](const std::shared_ptr<Pace>& pace, const std::shared_ptr<Covering<std::string>>& sink,
                   const std::shared_ptr<Tally>& tally) {
    // Left values are even, right values odd; 2k and 2k + 1 share key k % 7.
    // The key function sees every record the join handles.
    auto key = [tally](const Int& v) {
      if (tally) tally->add(1);
      return (v / 2) % 7;
    };
    // Room for what the join sends while the sink holds its barrier.
    Dag dag(1 << 14);
    auto left = dag.add_source<Int>(std::make_shared<RangeSource>(pace, 0, 2, kTotal, 10));
    auto right = dag.add_source<Int>(std::make_shared<RangeSource>(pace, 1, 2, kTotal, 10));
    auto joined = dag.interval_join<Int, Int, Int, std::string>(
        left, right, key, key, std::chrono::milliseconds(10), std::chrono::milliseconds(10),
        [](const std::optional<Int>& l, const std::optional<Int>& r) {
          return std::to_string(l.value_or(-1)) + ":" + std::to_string(r.value_or(-1));
        },
        Dag::JoinType::inner, "join", int64_codec(), int64_codec(), int64_codec());
    dag.add_sink<std::string>(joined, sink);
    return dag;
  };

  auto whole = std::make_shared<Covering<std::string>>();
  run_whole(build(std::make_shared<Pace>(2), whole, nullptr));
  // Every record has event time 0: each pair of a key meets once.
  std::uint64_t pairs = 0;
  for (Int k = 0; k < 7; ++k) {
    std::uint64_t n = 0;
    for (Int v = 0; v < static_cast<Int>(kTotal / 2); ++v) n += v % 7 == k ? 1 : 0;
    pairs += n * n;
  }
  ASSERT_EQ(whole->values.size(), pairs);

  auto pace = std::make_shared<Pace>(2);
  auto tally = std::make_shared<Tally>();
  auto first = std::make_shared<Covering<std::string>>();
  first->at_barrier = let_data_pass(pace, kStep, tally, kStep * 2);
  run_until_cancel(build(pace, first, tally), *pace, kStep);
  std::vector<std::string> published = first->published(2);
  auto second = std::make_shared<Covering<std::string>>();
  run_restored(build(std::make_shared<Pace>(2), second, nullptr));
  published.insert(published.end(), second->values.begin(), second->values.end());
  EXPECT_EQ(sorted(published), sorted(whole->values));
}

// Runs `dag` with a recording backend, injects checkpoints 1..n into every
// source, waits for their acknowledgements and cancels.
struct CheckpointRun {
  std::vector<AckLog::Entry> acks;
  std::vector<std::uint64_t> taken;  // snapshots, or captures with a worker
  std::vector<std::uint64_t> persisted;
};

CheckpointRun checkpoint(Dag dag, std::uint64_t n, bool async_persist) {
  auto backend = std::make_shared<RecordingBackend>(async_persist);
  AckLog acks;
  const std::vector<Dag::BarrierInjector> injectors = dag.barrier_injectors();
  JobConfig config;
  config.state_backend = backend;
  config.on_checkpoint_ack = acks.callback();
  LocalExecutor executor(std::move(dag), std::move(config));
  executor.start();
  for (std::uint64_t id = 1; id <= n; ++id) {
    for (const auto& inject : injectors) inject(CheckpointBarrier{id, false, Mode::Aligned});
  }
  acks.wait_for(n);
  executor.cancel();
  executor.await_termination();
  EXPECT_TRUE(executor.operator_errors().empty());
  return {acks.entries(), async_persist ? backend->captures() : backend->snapshots(), backend->persists()};
}

std::shared_ptr<CountingSource> endless() { return std::make_shared<CountingSource>(testing::kUnbounded, 5, false); }

// Whatever the shape, each checkpoint is taken once and acknowledged once,
// in order; two sinks right behind a source no longer acknowledge it twice.
TEST(CheckpointRule, EveryShapeTakesAndAcknowledgesEachCheckpointOnce) {
  struct Shape {
    const char* name;
    std::function<void(Dag&)> build;
  };
  const Shape shapes[] = {
      {"source, sink", [](Dag& d) { d.add_sink<Int>(d.add_source<Int>(endless()), std::make_shared<CollectingSink>()); }},
      {"source, two sinks",
       [](Dag& d) {
         auto b = d.fork(d.add_source<Int>(endless()), 2);
         d.add_sink<Int>(b[0], std::make_shared<CollectingSink>());
         d.add_sink<Int>(b[1], std::make_shared<CollectingSink>());
       }},
      {"source, operator, two sinks",
       [](Dag& d) {
         auto b = d.fork(d.add_operator<Int, Int>(d.add_source<Int>(endless()), std::make_shared<IdentityOp>()), 2);
         d.add_sink<Int>(b[0], std::make_shared<CollectingSink>());
         d.add_sink<Int>(b[1], std::make_shared<CollectingSink>());
       }},
      {"two sources, union, two operators, sink",
       [](Dag& d) {
         auto u = d.union_streams<Int>({d.add_source<Int>(endless()), d.add_source<Int>(endless())});
         auto o = d.add_operator<Int, Int>(d.add_operator<Int, Int>(u, std::make_shared<IdentityOp>()),
                                           std::make_shared<IdentityOp>());
         d.add_sink<Int>(o, std::make_shared<CollectingSink>());
       }},
      {"parallel sources, parallel operator, parallel sink",
       [](Dag& d) {
         const Handle s = d.add_parallel_source<Int>([](std::uint64_t) { return endless(); }, 3);
         const Handle o = d.add_parallel_operator<Int, Int>(
             s, [](std::uint64_t) { return std::make_shared<CountPerKey>(); }, 3);
         d.add_parallel_sink<Int>(o, [](std::uint64_t) { return std::make_shared<CollectingSink>(); }, 3);
       }},
      {"two sources, interval join, sink",
       [](Dag& d) {
         // Each value meets its twin on the other side: the buffers stay small.
         auto key = [](const Int& v) { return v; };
         auto j = d.interval_join<Int, Int, Int, std::string>(
             d.add_source<Int>(endless()), d.add_source<Int>(endless()), key, key, std::chrono::milliseconds(0),
             std::chrono::milliseconds(0), [](const auto&, const auto&) { return std::string("x"); },
             Dag::JoinType::left_anti, "join", int64_codec(), int64_codec(), int64_codec());
         d.add_sink<std::string>(j, std::make_shared<Covering<std::string>>());
       }},
  };
  constexpr std::uint64_t kCheckpoints = 6;
  std::vector<AckLog::Entry> expected_acks;
  for (std::uint64_t id : one_to(kCheckpoints)) expected_acks.emplace_back(id, true, "");
  for (const Shape& shape : shapes) {
    for (const bool async_persist : {false, true}) {
      SCOPED_TRACE(std::string(shape.name) + (async_persist ? ", snapshot worker" : ", snapshot"));
      Dag dag(8);
      shape.build(dag);
      const CheckpointRun run = checkpoint(std::move(dag), kCheckpoints, async_persist);
      EXPECT_EQ(run.acks, expected_acks);
      EXPECT_EQ(run.taken, one_to(kCheckpoints));
      if (async_persist) {
        EXPECT_EQ(run.persisted, one_to(kCheckpoints));
      }
    }
  }
}

// A source that never sees a checkpoint (it started after the trigger went
// out, and was only reached by the next one) or sees two out of order: the
// union cannot align that checkpoint, gives it up and keeps reading, and the
// next checkpoints align with exactly the records ahead of their barriers.
TEST(CheckpointRule, ACheckpointOneSourceSkippedDoesNotHoldTheUnion) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint64_t>> barriers;  // per source, in order
  };
  const Case cases[] = {
      {"the second source misses 1", {{1, 2, 3}, {2, 3}}},
      {"the first source misses 1", {{2, 3}, {1, 2, 3}}},
      {"the first source sees 2 before 1", {{2, 1, 3}, {1, 2, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<RecordingBackend>();
    auto sink = std::make_shared<CollectingSink>();
    AckLog acks;
    Dag dag(8);
    dag.add_sink<Int>(dag.union_streams<Int>({dag.add_source<Int>(endless()), dag.add_source<Int>(endless())}), sink);
    const std::vector<Dag::BarrierInjector> injectors = dag.barrier_injectors();
    ASSERT_EQ(injectors.size(), c.barriers.size());
    JobConfig config;
    config.state_backend = backend;
    config.on_checkpoint_ack = acks.callback();
    LocalExecutor executor(std::move(dag), std::move(config));
    executor.start();
    for (std::size_t i = 0; i < injectors.size(); ++i) {
      for (std::uint64_t id : c.barriers[i]) injectors[i](CheckpointBarrier{id, false, Mode::Aligned});
    }
    const bool acked = acks.wait_for(2, std::chrono::seconds(30));
    executor.cancel();
    executor.await_termination();
    ASSERT_TRUE(acked) << "the union still holds its inputs";
    EXPECT_TRUE(executor.operator_errors().empty());
    EXPECT_EQ(acks.entries(), (std::vector<AckLog::Entry>{{2, true, ""}, {3, true, ""}}));
    ASSERT_EQ(sink->barriers.size(), 2u);
    EXPECT_EQ(sink->barriers[0].checkpoint_id, 2u);
    EXPECT_EQ(sink->barriers[1].checkpoint_id, 3u);
    // What the sources had emitted when each took checkpoint 2 is what the
    // sink received before its barrier.
    std::uint64_t emitted = 0;
    int sources = 0;
    for (const auto& [op, checkpoint] : backend->staged()) {
      if (checkpoint != 2) continue;
      if (const auto offset = backend->value(OperatorId(op), testing::offset_key(2))) {
        emitted += std::stoull(*offset);
        ++sources;
      }
    }
    EXPECT_EQ(sources, 2);
    EXPECT_EQ(sink->records_before_barrier[0], emitted);
  }
}

// Subtasks of a parallel sink that end one after another while the others
// arrive at checkpoints: every checkpoint that reached the sink is taken
// once, in order, and acknowledged once.
TEST(CheckpointRule, SubtasksLeavingWhileOthersArriveTakeEachCheckpointOnceInOrder) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto backend = std::make_shared<RecordingBackend>(round % 2 == 1);
    AckLog acks;
    Dag dag(4);
    const Handle sources = dag.add_parallel_source<Int>(
        [](std::uint64_t i) { return std::make_shared<CountingSource>(200 * (i + 1), 5, true); }, 4);
    dag.add_parallel_sink<Int>(sources, [](std::uint64_t) { return std::make_shared<CollectingSink>(); }, 4);
    const std::vector<Dag::BarrierInjector> injectors = dag.barrier_injectors();
    JobConfig config;
    config.state_backend = backend;
    config.on_checkpoint_ack = acks.callback();
    LocalExecutor executor(std::move(dag), std::move(config));
    executor.start();
    for (std::uint64_t id = 1; id <= 200; ++id) {
      for (const auto& inject : injectors) inject(CheckpointBarrier{id, false, Mode::Aligned});
    }
    executor.await_termination();
    ASSERT_TRUE(executor.operator_errors().empty());

    const std::vector<std::uint64_t> taken = round % 2 == 1 ? backend->persists() : backend->snapshots();
    EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end()));
    EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end());
    std::vector<std::uint64_t> acknowledged;
    for (const auto& [id, ok, text] : acks.entries()) {
      EXPECT_TRUE(ok) << text;
      acknowledged.push_back(id);
    }
    EXPECT_EQ(acknowledged, taken);
  }
}

}  // namespace
}  // namespace rivul
