/*
 * Runs source, operator and sink subtasks through their registered runners and checks the records
 * that arrive, the errors that come back and the callbacks that get registered. Hand-made chains
 * and contexts take the place of a worker: an output group leads to a bridge's port, an input
 * bridge is the receiving end, and the register_* functions hand the runner's callbacks to the
 * test, which fires them later. Where two subtasks are joined, the receiving one is started in the
 * background first and the source then runs on the test thread. Getting the background future
 * joins that subtask and rethrows its failure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/built_in_factories.h"
#include "cluster/built_in_io.h"
#include "cluster/runner_context.h"
#include "common/error_of.h"
#include "common/gate.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "operators/sink_operator.h"
#include "operators/source_operator.h"
#include "plugin/plugin.h"
#include "plugin/subtask_run.h"
#include "runtime/base/emitter.h"
#include "support/subtasks.h"

namespace rivul::plugin {
namespace {

using cluster::OperatorKind;
using cluster::RunnerContext;
using rivul::testing::read_file;
using rivul::testing::ScopedEnv;
using rivul::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace testing;

// Sink files are read back as lines of text, so expected numbers are compared as strings.
std::vector<std::string> decimal(std::initializer_list<int> values) {
  std::vector<std::string> out;
  for (int v : values) out.push_back(std::to_string(v));
  return out;
}

// One range source subtask feeding one file sink subtask through a bridge,
// each run by its registered runner on a context made by hand.
struct RangeIntoFile {
  cluster::TypeOps::BoundInboundBridge inbound = bind_inbound();
  // The chains are members because the contexts made from them are used after the constructor has
  // returned. Keep each chain alive, and in place, for as long as its context is in use.
  cluster::OperatorChainSpec source_chain;
  cluster::OperatorChainSpec sink_chain;
  RunnerContext source_ctx;
  RunnerContext sink_ctx;

  RangeIntoFile(Params source_params, const std::string& path, std::uint32_t parallelism = 1,
                std::uint32_t subtask = 0) {
    auto source = chain_op("int64_range_source", OperatorKind::source, "", "int64", std::move(source_params));
    source.parallelism = parallelism;
    source_chain = chain_of(std::move(source), subtask);
    sink_chain = chain_of(chain_op("file_int64_sink", OperatorKind::sink, "int64", "", {{"path", path}}), 7);
    source_ctx = context_for(source_chain);
    source_ctx.output_groups = {group_to(inbound.port)};
    sink_ctx = context_for(sink_chain);
    sink_ctx.input_bridges = {inbound.source};
  }

  // Runs both; the sink subtask's failure text, empty when it succeeded.
  std::string run() {
    // The sink goes to the background because the source runner keeps this thread busy until its
    // output is sent. Its future is collected even when the source threw, so the sink never
    // outlives the call.
    auto sink = start(sink_runner("file_int64_sink"), sink_ctx);
    try {
      source_runner("int64_range_source")(source_ctx);
    } catch (const std::exception&) {
      // A source whose peer failed reports that itself; the sink tells why.
    }
    try {
      sink.get();
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }
};

TEST(SubtaskRunners, ARangeSourceSubtaskFeedsAFileSinkSubtask) {
  struct Case {
    std::uint32_t parallelism;
    std::uint32_t subtask;
    std::vector<std::string> lines;
  };
  // Each subtask starts at 1 plus its index and steps by the parallelism. With count 10 and
  // parallelism 3, index 0 writes 1, 4, 7, 10 and index 2 writes 3, 6, 9.
  const std::vector<Case> cases = {
      {1, 0, decimal({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})},
      {3, 0, decimal({1, 4, 7, 10})},
      {3, 2, decimal({3, 6, 9})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("subtask " + std::to_string(c.subtask) + " of " + std::to_string(c.parallelism));
    TempDir dir;
    RangeIntoFile job({{"count", "10"}}, dir / "out.txt", c.parallelism, c.subtask);
    EXPECT_EQ(job.run(), "");
    EXPECT_EQ(read_lines(dir / "out.txt"), c.lines);
  }
}

TEST(SubtaskRunners, StageFailuresAreOperatorOrTransportFailures) {
  {
    SCOPED_TRACE("a full disk under the sink");
    // On Linux every write to /dev/full fails with "No space left on device", which gives a full
    // disk without filling one. The failure is the sink's own, hence the operator prefix and the
    // stage name in brackets.
    RangeIntoFile job({{"count", "10"}}, "/dev/full");
    const std::string error = job.run();
    EXPECT_EQ(error,
              "subtask operator failure: [file_int64_sink] FileInt64Sink: failed to write /dev/full: No space left on "
              "device");
  }
  {
    SCOPED_TRACE("a peer that breaks the data-plane protocol");
    TempDir dir;
    auto inbound = bind_inbound();
    auto chain = chain_of(chain_op("file_int64_sink", OperatorKind::sink, "int64", "", {{"path", dir / "out.txt"}}));
    RunnerContext ctx = context_for(chain);
    ctx.input_bridges = {inbound.source};
    auto sink = start(sink_runner("file_int64_sink"), ctx);
    send_raw(inbound.port, inbound.token, {0, 0, 0, 0});  // a frame of length 0
    try {
      sink.get();
      // Without this line a subtask that accepted the broken frame would pass the test unnoticed.
      ADD_FAILURE() << "the subtask succeeded";
    } catch (const detail::TransportOnlyFailure& e) {
      EXPECT_THAT(e.what(), StartsWith("subtask transport failure: [network_bridge_source] network bridge "
                                       "'network_bridge_source': receive stream failed ("));
    }
  }
}

// A sink subtask whose upstream "range" can be rescaled: armed, it outlives
// its old input and takes a new one bound while it runs.
struct RescaledUpstream : RangeIntoFile {
  std::promise<RunnerContext::InputRebindHooks> filed;
  std::future<void> sink;
  RunnerContext::InputRebindHooks hooks;

  explicit RescaledUpstream(const std::string& path) : RangeIntoFile({{"count", "3"}}, path) {
    cluster::SubtaskEdge fixed;
    fixed.upstream_op_id = "fixed";  // no maximum parallelism: not rescalable
    cluster::SubtaskEdge rescalable;
    rescalable.upstream_op_id = "range";
    rescalable.upstream_max_parallelism = 4;
    // sink_ctx was made from sink_chain before these edges were set, yet the hooks are expected to
    // name "range". The context therefore has to refer to the chain and not to a copy of it.
    sink_chain.input_edges = {fixed, rescalable};
    sink_ctx.register_input_rebind_hooks = [this](RunnerContext::InputRebindHooks h) {
      // A promise takes one value, so a second set of hooks, for instance one for the fixed edge,
      // would make set_value throw.
      filed.set_value(std::move(h));
    };
    sink = start(sink_runner("file_int64_sink"), sink_ctx);
    // Waits until the running sink has handed over its hooks; they do not exist before its runner
    // gets that far.
    hooks = filed.get_future().get();
    // Arming has to come before the old source runs. Otherwise the end of the only input could end
    // the sink before a new one is bound.
    hooks.arm();
    source_runner("int64_range_source")(source_ctx);  // the old input ends
  }
};

TEST(SubtaskRunners, AnArmedSinkSubtaskTakesANewInputAfterItsOldOnesEnded) {
  TempDir dir;
  RescaledUpstream job(dir / "out.txt");
  EXPECT_EQ(job.hooks.upstream_op_id, "range");
  RunnerContext::BoundNewInput input = job.hooks.bind_new_input(0);
  // The pump works until the new input ends, so it needs its own thread while the source that
  // feeds this input runs here.
  auto pump = std::async(std::launch::async, input.pump);
  // Starting at 4 with count 3 gives 4, 5, 6, which continues the 1, 2, 3 of the old input. A lost
  // or repeated record therefore shows in the file.
  auto chain = chain_of(chain_op("int64_range_source", OperatorKind::source, "", "int64",
                                 {{"count", "3"}, {"start", "4"}}));
  RunnerContext ctx = context_for(chain);
  ctx.output_groups = {group_to(input.port)};
  source_runner("int64_range_source")(ctx);
  pump.get();
  job.sink.get();
  // The old input's records may still be on their way through its bridge
  // when the new input's arrive: the two interleave in either order.
  EXPECT_THAT(read_lines(dir / "out.txt"), ::testing::UnorderedElementsAreArray(decimal({1, 2, 3, 4, 5, 6})));
}

TEST(SubtaskRunners, AFailingNewInputEndsItsPumpAndAbortsTheSubtaskInput) {
  TempDir dir;
  RescaledUpstream job(dir / "out.txt");
  RunnerContext::BoundNewInput input = job.hooks.bind_new_input(0);
  auto pump = std::async(std::launch::async, input.pump);
  send_raw(input.port, input.token, {0, 0, 0, 0});  // a frame of length 0
  // The pump returns normally even though its input broke; the failure reaches the sink through
  // the aborted input instead.
  EXPECT_NO_THROW(pump.get());
  // The union sees the aborted input and the subtask ends.
  try {
    // The subtask may end with or without an exception, and both are accepted. What is required is
    // that it ends and that the old input's three records are in the file.
    job.sink.get();
  } catch (const std::exception&) {
  }
  EXPECT_EQ(read_lines(dir / "out.txt"), decimal({1, 2, 3}));
}

TEST(SubtaskRunners, RefusalsBeforeAnyGraphExists) {
  cluster::ensure_built_ins_registered();  // the channels the test registers on
  {
    // The registry object is gone after this block, but the runner looked up below still finds the
    // factory: registrations outlast the object they were made through.
    PluginRegistry registry;
    registry.register_source<std::int64_t>("test_null_source", [](const BuildContext&) { return nullptr; });
  }
  struct Case {
    const char* what;
    cluster::SubtaskRunner runner;
    cluster::ChainOp op;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"an output channel that is not registered", source_runner("int64_range_source"),
                   chain_op("int64_range_source", OperatorKind::source, "", "celsius"),
                   "plugin runner: channel type 'celsius' not registered (call register_type<T>(\"celsius\", codec) "
                   "first)"});
  // A factory that returns null registers without complaint; it is refused when the runner calls
  // it.
  cases.push_back({"a factory that builds nothing", source_runner("test_null_source"),
                   chain_op("test_null_source", OperatorKind::source, "", "int64"),
                   "the factory of source 'test_null_source' returned no source"});
  cases.push_back({"a parameter the factory cannot use", source_runner("int64_range_source"),
                   chain_op("int64_range_source", OperatorKind::source, "", "int64", {{"count", "ten"}}),
                   "int64_range_source: parameter 'count' must be a base-10 64-bit integer, got 'ten'"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto chain = chain_of(c.op);
    RunnerContext ctx = context_for(chain);
    int registered = 0;
    // Counts registrations of barrier injectors. It must stay at 0, which shows that the runner
    // gave up before offering anything that could put a barrier into a subtask that never came to
    // be.
    ctx.register_barrier_injectors = [&](auto) { ++registered; };
    EXPECT_EQ(rivul::testing::error_of<std::runtime_error>([&] { c.runner(ctx); }), c.error);
    EXPECT_EQ(registered, 0);
  }

  // A chain without ops: the empty channel fails, after the commit and abort
  // callbacks were registered.
  cluster::OperatorChainSpec empty;
  RunnerContext ctx = context_for(empty);
  std::vector<std::string> registered;
  ctx.register_commit_callbacks = [&](auto) { registered.push_back("commit"); };
  ctx.register_abort_callbacks = [&](auto) { registered.push_back("abort"); };
  EXPECT_EQ(rivul::testing::error_of<std::runtime_error>([&] { source_runner("string_lines_source", "string")(ctx); }),
            "plugin runner: channel type '' not registered (call register_type<T>(\"\", codec) first)");
  EXPECT_THAT(registered, ElementsAre("commit", "abort"));
}

// What a probe source saw; outlives the source.
struct ProbeLog {
  std::mutex mu;
  // Serves both directions: the source signals a new record to the test, and the test signals a
  // poke to the source. That is why the signals use notify_all.
  std::condition_variable cv;
  // A count, not a flag: a poke given before the source starts waiting is kept, and each one
  // releases a single produce call.
  int pokes = 0;
  bool flushed = false;
  std::vector<std::uint64_t> completed;
  std::vector<std::uint64_t> aborted;
  std::int64_t emitted = 0;
};

// Emits 1, 2, 3, one record per call, then waits in each call until poked
// (or cancelled) and emits nothing more.
class ProbeSource final : public Source<std::int64_t> {
 public:
  explicit ProbeSource(std::shared_ptr<ProbeLog> log) : log_(std::move(log)) {}

  // Returns true from every path, so this source never reports its own end. A run ends only
  // through what the test does from outside, such as a stop or a cutover.
  bool produce(Emitter<std::int64_t>& out) override {
    std::unique_lock lock(log_->mu);
    if (log_->emitted < 3) {
      const std::int64_t value = ++log_->emitted;
      // The lock is dropped before emitting, since a slow emit would otherwise hold up the test
      // and the checkpoint callbacks, which take the same mutex. The count has already gone up by
      // then, so a waiter may see 3 just before the third record is out.
      lock.unlock();
      out.emit_data(Batch<std::int64_t>({Record<std::int64_t>{value, std::nullopt, std::nullopt}}));
      log_->cv.notify_all();
      return true;
    }
    log_->cv.wait(lock, [&] { return log_->pokes > 0 || cancelled(); });
    if (log_->pokes > 0) --log_->pokes;
    return true;
  }
  void cancel() override {
    Source::cancel();
    // The mutex is taken between the cancel and the notify. Without it the signal could fall
    // between the moment produce tests its condition and the moment it starts to wait, and the
    // wakeup would be lost.
    std::lock_guard lock(log_->mu);
    log_->cv.notify_all();
  }
  void flush(Emitter<std::int64_t>&) override {
    std::lock_guard lock(log_->mu);
    // Marks that the run took the end-of-input path: a stop is expected to set this, a cutover is
    // not.
    log_->flushed = true;
  }
  void notify_checkpoint_complete(std::uint64_t id) override {
    std::lock_guard lock(log_->mu);
    log_->completed.push_back(id);
  }
  void notify_checkpoint_aborted(std::uint64_t id) override {
    std::lock_guard lock(log_->mu);
    log_->aborted.push_back(id);
  }
  std::string name() const override { return "probe"; }

 private:
  std::shared_ptr<ProbeLog> log_;
};

// A probe source subtask whose output the test receives, with every signal
// callback the runner registers kept.
struct ProbeSubtask {
  std::shared_ptr<ProbeLog> log = std::make_shared<ProbeLog>();
  Downstream downstream;
  cluster::OperatorChainSpec chain;
  RunnerContext ctx;
  std::vector<std::function<void(CheckpointBarrier)>> injectors;
  RunnerContext::CheckpointIdCallbacks commits, aborts, cutovers;
  std::vector<std::function<void()>> stops;
  std::vector<std::function<void(std::uint32_t)>> drains;

  explicit ProbeSubtask(const std::string& name) {
    PluginRegistry registry;
    // The factory copies the shared pointer and does not capture this, because the registration
    // outlives the probe. Each test also uses its own name, so no factory hands out a source that
    // writes to another test's log.
    registry.register_source<std::int64_t>(name, [log = log](const BuildContext&) {
      return std::make_shared<ProbeSource>(log);
    });
    chain = chain_of(chain_op(name, OperatorKind::source, "", "int64"));
    ctx = context_for(chain);
    ctx.output_groups = {group_to(downstream.port())};
    // These functions capture this, so the probe must neither move nor be destroyed before its
    // runner has returned.
    ctx.register_barrier_injectors = [this](auto v) { injectors = std::move(v); };
    ctx.register_commit_callbacks = [this](auto v) { commits = std::move(v); };
    ctx.register_abort_callbacks = [this](auto v) { aborts = std::move(v); };
    ctx.register_cutover_armed_callbacks = [this](auto v) { cutovers = std::move(v); };
    ctx.register_stop_callbacks = [this](auto v) { stops = std::move(v); };
    ctx.register_drain_callbacks = [this](auto v) { drains = std::move(v); };
  }

  // Call this before touching the kept callbacks. They are filled in on the runner's thread, and
  // three counted records show that it has got past registering them.
  void await_three_records() {
    std::unique_lock lock(log->mu);
    log->cv.wait(lock, [&] { return log->emitted == 3; });
  }
  void poke() {
    {
      std::lock_guard lock(log->mu);
      ++log->pokes;
    }
    log->cv.notify_all();
  }
};

TEST(SubtaskRunners, ASourceSubtaskEndsItsInputOnAStop) {
  ProbeSubtask probe("test_probe_stop");
  auto run = start(source_runner("test_probe_stop"), probe.ctx);
  probe.await_three_records();
  ASSERT_EQ(probe.injectors.size(), 1u);
  ASSERT_EQ(probe.commits.size(), 1u);
  // Commit and abort use different ids, 4 and 5, so that callbacks wired to the wrong notification
  // would show in the log.
  probe.injectors[0](CheckpointBarrier{4, false, CheckpointBarrier::Mode::Aligned});
  probe.commits[0](4);
  probe.aborts[0](5);
  ASSERT_EQ(probe.stops.size(), 1u);
  probe.stops[0]();
  // With three records out, the next produce call blocks. The poke lets it return, so that the
  // runner can act on the stop.
  probe.poke();
  run.get();

  EXPECT_TRUE(probe.log->flushed);
  EXPECT_THAT(probe.log->completed, ElementsAre(4u));
  EXPECT_THAT(probe.log->aborted, ElementsAre(5u));
  // Once the runner returned, the source is gone: a late commit reaches nothing.
  probe.commits[0](9);
  EXPECT_THAT(probe.log->completed, ElementsAre(4u));

  std::vector<std::string> seen;
  for (const auto& e : probe.downstream.elements()) {
    if (e.is_data()) {
      for (const auto& r : e.batch().rows()) seen.push_back(std::to_string(r.value));
    } else if (e.kind() == 2) {
      seen.push_back("barrier " + std::to_string(e.barrier().checkpoint_id));
    }
  }
  // The barrier, then the terminal barrier of a job without checkpoints.
  EXPECT_THAT(seen, ElementsAre("1", "2", "3", "barrier 4", "barrier " + std::to_string(UINT64_MAX)));
}

TEST(SubtaskRunners, ASourceSubtaskDrainsAtTheArmedCutoverBarrier) {
  ProbeSubtask probe("test_probe_cutover");
  auto run = start(source_runner("test_probe_cutover"), probe.ctx);
  probe.await_three_records();
  ASSERT_EQ(probe.cutovers.size(), 1u);
  // The cutover is armed with the id before the barrier of that id goes in. A barrier that is not
  // armed, like number 4 in the stop test, passes through and the source carries on.
  probe.cutovers[0](12);
  probe.injectors[0](CheckpointBarrier{12, false, CheckpointBarrier::Mode::Aligned});
  probe.poke();
  run.get();

  EXPECT_FALSE(probe.log->flushed);  // no end-of-input path
  // Nothing follows the cutover barrier: the stream ends behind it, without
  // the end-of-input watermark or terminal barrier.
  const auto elements = probe.downstream.elements();
  // Three single-record batches and the barrier make four elements; a watermark or a terminal
  // barrier would be a fifth.
  ASSERT_EQ(elements.size(), 4u);
  EXPECT_EQ(elements.back().barrier().checkpoint_id, 12u);
}

// The op.json files below the capture directory.
std::vector<std::filesystem::path> sidecars(const std::string& dir) {
  std::vector<std::filesystem::path> found;
  // With an error code the iterator does not throw on a directory that does not exist. It yields
  // an empty list, which the row without capture needs because nothing creates its directory.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == "op.json") found.push_back(it->path());
  }
  return found;
}

TEST(SubtaskRunners, AnOperatorSubtaskRunsBetweenBridgesAndLeavesOneCaptureSidecar) {
  cluster::ensure_built_ins_registered();
  ScopedEnv secret("PLUGIN_TEST_SIDECAR_SECRET", "sidecar-secret-value");
  struct Case {
    const char* what;
    bool capture;       // a capture directory is given
    bool writable;      // and can be written
    std::size_t sidecars;
  };
  const std::vector<Case> cases = {
      {"no capture", false, true, 0},
      {"capture", true, true, 1},
      {"an unwritable capture directory", true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // Nothing can be created below /dev/null, as it is not a directory. This holds even for a user
    // whom file permissions would not stop.
    const std::string capture_dir = c.writable ? dir / "capture" : "/dev/null/capture";
    Downstream down;
    auto inbound = bind_inbound();
    auto chain = chain_of(chain_op("even_filter_int64", OperatorKind::operator_, "int64", "int64", {{"k", "env://PLUGIN_TEST_SIDECAR_SECRET"}}), 1);
    RunnerContext ctx = context_for(chain);
    ctx.input_bridges = {inbound.source};
    ctx.output_groups = {group_to(down.port())};
    if (c.capture) ctx.capture_dir = capture_dir;
    auto filter = start(operator_runner("even_filter_int64", "int64", "int64"), ctx);

    auto feed_chain = chain_of(chain_op("int64_range_source", OperatorKind::source, "", "int64", {{"count", "7"}}));
    RunnerContext feed = context_for(feed_chain);
    feed.output_groups = {group_to(inbound.port)};
    source_runner("int64_range_source")(feed);
    filter.get();

    // Of 1 to 7 the filter passes 2, 4 and 6. This is checked in every row, so a capture that
    // cannot be written must not fail the subtask or change its output.
    EXPECT_THAT(down.values(), ElementsAre(2, 4, 6));
    if (!c.writable) continue;
    const auto found = sidecars(capture_dir);
    ASSERT_EQ(found.size(), c.sidecars);
    if (found.empty()) continue;
    // The directory carries the subtask index given to chain_of above, here 1.
    EXPECT_EQ(found[0].parent_path().filename(), "subtask-1");
    const std::string text = read_file(found[0].string());
    EXPECT_THAT(text, HasSubstr("even_filter_int64"));
    // Parameters are kept as written: the reference, never what it resolves to.
    EXPECT_THAT(text, HasSubstr("env://PLUGIN_TEST_SIDECAR_SECRET"));
    EXPECT_THAT(text, Not(HasSubstr("sidecar-secret-value")));
  }
}

TEST(SubtaskRunners, TheArmedCutoverWaitEndsAtTheCommitTheCancelOrTheBound) {
  struct Case {
    const char* what;
    std::uint64_t armed, committed;
    bool cancelled;
    std::int64_t timeout_ms;
    bool result;
  };
  // Of these rows only the one that runs out of time gives false. Ids are compared by order, so
  // commit 9 satisfies an armed 7 while 6 does not. A cancel gives true even with no time left,
  // and with nothing armed the wait is over at once.
  const std::vector<Case> cases = {
      {"nothing armed", 0, 0, false, -1, true},
      {"already committed", 7, 9, false, 0, true},
      {"not committed, no time left", 7, 6, false, 0, false},
      {"not committed, cancelled", 7, 6, true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    detail::ArmedCutoverCommitGate gate;
    gate.armed = c.armed;
    gate.committed = c.committed;
    auto cancelled = std::make_shared<std::atomic<bool>>(c.cancelled);
    EXPECT_EQ(detail::await_armed_cutover_commit(gate, cancelled, c.timeout_ms), c.result);
  }
  // A commit that arrives during the wait ends it.
  detail::ArmedCutoverCommitGate gate;
  gate.armed = 7;
  std::thread commit([&] {
    {
      std::lock_guard lock(gate.mutex);
      gate.committed = 9;
    }
    gate.cv.notify_all();
  });
  // The commit may land before the wait begins or during it; both give true because the wait looks
  // at the committed id, not just the signal. The bound of ten minutes keeps a timeout from
  // deciding the result, and the null flag shows that a wait needs no cancel flag.
  EXPECT_TRUE(detail::await_armed_cutover_commit(gate, nullptr, 600000));
  commit.join();
}

TEST(SubtaskRunners, ASinkSubtaskTakesItsIdentityAndWaitsForTheArmedCommit) {
  cluster::ensure_built_ins_registered();  // the channels the test registers on
  struct Seen {
    std::mutex mu;
    std::string uid;
    std::vector<std::uint64_t> commits;
  };
  // Shared because the registered factory and the sink both keep it; the test reads it after the
  // runner has returned.
  auto seen = std::make_shared<Seen>();
  class ProbeSink final : public Sink<std::int64_t> {
   public:
    explicit ProbeSink(std::shared_ptr<Seen> s) : seen_(std::move(s)) {}
    void open() override {
      std::lock_guard lock(seen_->mu);
      // The identity is read in open() because the runner supplies it after the factory has built
      // the sink; in the constructor it would not be there yet.
      seen_->uid = uid();
    }
    void on_data(const Batch<std::int64_t>&) override {}
    void on_commit(std::uint64_t id) override {
      std::lock_guard lock(seen_->mu);
      seen_->commits.push_back(id);
    }

   private:
    std::shared_ptr<Seen> seen_;
  };
  PluginRegistry().register_sink<std::int64_t>(
      "test_probe_sink", [seen](const BuildContext&) { return std::make_shared<ProbeSink>(seen); });

  auto inbound = bind_inbound();
  auto chain = chain_of(chain_op("test_probe_sink", OperatorKind::sink, "int64", ""));
  RunnerContext ctx = context_for(chain);
  ctx.input_bridges = {inbound.source};
  ctx.commit_dispatch_gate = std::make_shared<cluster::CommitDispatchGate>();
  RunnerContext::CheckpointIdCallbacks commits, cutovers;
  rivul::testing::Gate registered;  // the sink registers both before it builds its graph
  ctx.register_cutover_armed_callbacks = [&](auto v) { cutovers = std::move(v); };
  ctx.register_commit_callbacks = [&](auto v) {
    commits = std::move(v);
    // Opens at the commit registration alone, so the test depends on the cutover callbacks having
    // been handed over before it. In the opposite order the feed could index an empty list.
    registered.open();
  };
  // This factory captures locals of the test by reference while its registration stays behind, so
  // "test_armed_feed" may be built only while this test is running.
  ASSERT_NO_THROW(PluginRegistry().register_source<std::int64_t>(
      "test_armed_feed", [&](const BuildContext&) {
        // The feeding subtask arms the sink's cutover and commits it, as the
        // worker would, before it ends its input.
        cutovers[0](5);
        // The commit goes through the context's gate, as a dispatch from outside the subtask
        // would. With 5 both armed and committed, the sink's wait at its end has nothing left to
        // wait for.
        cluster::gated_dispatch(ctx.commit_dispatch_gate, commits[0])(5);
        return cluster::make_int64_range_source(BuildContext{{{"count", "2"}}, 0, 1});
      }));
  auto sink = start(sink_runner("test_probe_sink"), ctx);
  auto feed_chain = chain_of(chain_op("test_armed_feed", OperatorKind::source, "", "int64"));
  RunnerContext feed = context_for(feed_chain);
  feed.output_groups = {group_to(inbound.port)};
  // The feed's factory uses cutovers[0] and commits[0] directly, so it must not run until the sink
  // has registered both.
  registered.wait();
  source_runner("test_armed_feed")(feed);
  sink.get();

  EXPECT_EQ(seen->uid, "test_probe_sink-op");  // the op's id, as the factory gave none
  // Only the first commit is fixed; later ones would be accepted.
  EXPECT_EQ(seen->commits.front(), 5u);
  EXPECT_TRUE(ctx.commit_dispatch_gate->closed());
}

}  // namespace
}  // namespace rivul::plugin
