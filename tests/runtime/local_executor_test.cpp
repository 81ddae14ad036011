/*
 * Runs small jobs through LocalExecutor and checks what their sources, sinks, state backends and
 * metrics saw. The usual path is to build a Dag from a source, at times an operator, and a sink,
 * move it with a JobConfig into the executor, run it, then inspect the objects through shared
 * pointers the test kept. Whatever is needed from the Dag or the config, such as channel handles,
 * operator ids, barrier injectors or the cancel flag, has to be taken before that move. Stages run
 * on other threads, so a Gate or the acknowledgement log tells the test when a job has got far
 * enough, and results are read after the run has ended.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "runtime/dag.h"
#include "runtime/local_executor.h"
#include "memory/memory_budget.h"
#include "runtime/thread_name.h"
#include "common/gate.h"
#include "support/pipeline.h"

namespace rivul {
namespace {

using testing::AckLog;
using testing::CollectingSink;
using testing::CountingSource;
using testing::Gate;
using testing::IdentityOp;
using testing::RecordingBackend;

// The values must equal their own index, so a lost, repeated or reordered record shows up at the
// first position that differs.
TEST(LocalExecutor, BoundedSourceToSinkRunsToCompletionInOrder) {
  constexpr std::uint64_t kRecords = 1'000'000;
  Dag dag(1024);
  auto source = std::make_shared<CountingSource>(kRecords, 1000, true);
  auto sink = std::make_shared<CollectingSink>();
  sink->values.reserve(kRecords);
  auto out = dag.add_source<std::int64_t>(source);
  dag.add_sink<std::int64_t>(out, sink);
  JobConfig config;
  // 2^40 bytes is far above the roughly 8 MB that a million 8-byte values need, so the accounting
  // is switched on while the limit itself stays out of reach.
  config.memory_limit_bytes = std::uint64_t{1} << 40;  // budgeted channels
  LocalExecutor executor(std::move(dag), std::move(config));
  EXPECT_TRUE(executor.is_bounded_job());
  executor.run_to_completion();

  EXPECT_TRUE(executor.operator_errors().empty());
  // An ASSERT rather than an EXPECT: the loop below indexes up to kRecords and would read past the
  // end of a shorter vector.
  ASSERT_EQ(sink->values.size(), kRecords);
  for (std::uint64_t i = 0; i < kRecords; ++i) ASSERT_EQ(sink->values[i], static_cast<std::int64_t>(i));
  ASSERT_EQ(sink->watermarks.size(), 1u);
  // The single watermark is the end-of-input one, which a job that ran to its natural end delivers
  // to the sink.
  EXPECT_EQ(sink->watermarks.back(), (Watermark{Watermark::kEndOfInput, false}));
  EXPECT_TRUE(sink->barriers.empty());  // no backend: no terminal barrier
  EXPECT_EQ(sink->events, (std::vector<std::string>{"open", "flush", "close"}));
  EXPECT_FALSE(out.channel->closed_aborted());
  // Every queued element went back to the budget.
  EXPECT_EQ(executor.config().memory_budget->used(), 0u);
  // Guards the check above: a budget that was never charged would also report zero bytes in use.
  EXPECT_GT(executor.config().memory_budget->peak(), 0u);
}

// With a state backend configured, a job that reaches its end sends one last barrier marked
// terminal. It is committed at the sink but is neither acknowledged nor snapshotted, hence the
// empty log and the empty snapshot list at the end.
TEST(LocalExecutor, SourceOperatorSinkWithStateEndsWithTheTerminalBarrier) {
  Dag dag(16);
  auto sink = std::make_shared<CollectingSink>();
  auto out = dag.add_source<std::int64_t>(std::make_shared<CountingSource>(10'000, 100, true));
  auto mid = dag.add_operator<std::int64_t, std::int64_t>(out, std::make_shared<IdentityOp>());
  dag.add_sink<std::int64_t>(mid, sink);
  auto backend = std::make_shared<RecordingBackend>();
  AckLog acks;
  JobConfig config;
  config.state_backend = backend;
  config.on_checkpoint_ack = acks.callback();
  LocalExecutor executor(std::move(dag), std::move(config));
  executor.run();
  EXPECT_TRUE(executor.operator_errors().empty());
  ASSERT_EQ(sink->values.size(), 10'000u);
  // The source counts from 0, so the last of 10,000 values is 9,999.
  EXPECT_EQ(sink->values.back(), 9'999);
  ASSERT_EQ(sink->barriers.size(), 1u);
  EXPECT_TRUE(sink->barriers[0].terminal);
  // The number is 2^64 - 1, the largest 64-bit id, carried by the terminal barrier. The commit has
  // to come before the flush and the close.
  EXPECT_EQ(sink->events, (std::vector<std::string>{"open", "commit:18446744073709551615", "flush", "close"}));
  EXPECT_TRUE(acks.entries().empty());
  EXPECT_TRUE(backend->snapshots().empty());
}

TEST(LocalExecutor, StoppedJobClosesAbortedAndCancelsTheSink) {
  Dag dag(8);
  auto source = std::make_shared<CountingSource>(testing::kUnbounded, 10, false);
  auto sink = std::make_shared<CollectingSink>();
  // Declared before the executor and so destroyed after it; the sink's callback holds a reference
  // to it and runs on a stage thread.
  Gate flowing;
  sink->on_batch = [&](const Batch<std::int64_t>&) { flowing.open(); };
  auto out = dag.add_source<std::int64_t>(source);
  auto mid = dag.add_operator<std::int64_t, std::int64_t>(out, std::make_shared<IdentityOp>());
  dag.add_sink<std::int64_t>(mid, sink);
  LocalExecutor executor(std::move(dag), JobConfig{});
  EXPECT_FALSE(executor.is_bounded_job());
  executor.start();
  // Cancelling only once a batch has arrived ensures the sink was opened, which the expected event
  // list relies on.
  flowing.wait();
  executor.cancel();
  executor.await_termination();
  EXPECT_TRUE(executor.operator_errors().empty());
  EXPECT_TRUE(out.channel->closed_aborted());
  EXPECT_TRUE(mid.channel->closed_aborted());
  // A cancelled sink gets neither a flush nor a plain close, and the end-of-input watermark is
  // absent too, so a sink can tell an aborted stream from a finished one.
  EXPECT_EQ(sink->events, (std::vector<std::string>{"open", "close_cancelled"}));
  EXPECT_TRUE(source->closed);
  EXPECT_TRUE(sink->watermarks.empty());
}

// Also while the same poll reports the metrics gauges, and when a stage runs
// on run()'s caller's thread.
TEST(LocalExecutor, ExternalCancelFlagStopsTheJob) {
  // Covers the four combinations of metrics on or off and start() or run(), as the cancel flag has
  // to be noticed in each of them.
  for (const auto& [with_metrics, caller_polls] :
       std::vector<std::pair<bool, bool>>{{false, false}, {true, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(std::string(with_metrics ? "with metrics" : "without metrics") +
                 (caller_polls ? ", run()" : ", start()"));
    Dag dag(8);
    auto sink = std::make_shared<CollectingSink>();
    Gate flowing;
    sink->on_batch = [&](const Batch<std::int64_t>&) { flowing.open(); };
    auto out = dag.add_source<std::int64_t>(std::make_shared<CountingSource>(testing::kUnbounded, 10, false));
    dag.add_sink<std::int64_t>(out, sink);
    // The config keeps only a raw pointer to the registry, so the registry is declared first and
    // outlives the executor.
    MetricsRegistry registry;
    JobConfig config;
    if (with_metrics) config.metrics = &registry;
    config.external_cancel = std::make_shared<std::atomic<bool>>(false);
    // A second reference to the flag, because the config, with its own pointer, is moved into the
    // executor on the next line.
    auto flag = config.external_cancel;
    LocalExecutor executor(std::move(dag), std::move(config));
    std::thread runner;
    if (caller_polls) {
      // run() blocks until the job ends, so it gets its own thread and leaves this one free to set
      // the flag.
      runner = std::thread([&executor] { executor.run(); });
    } else {
      executor.start();
    }
    // The source never ends by itself. From here on the flag is what brings the job down, and if
    // it went unnoticed the join or await below would hang.
    flowing.wait();
    flag->store(true);
    if (caller_polls) {
      runner.join();
    } else {
      executor.await_termination();
    }
    EXPECT_EQ(sink->events, (std::vector<std::string>{"open", "close_cancelled"}));
    EXPECT_TRUE(out.channel->closed_aborted());
  }
}

// The job is polled until its last stage ends, and no longer: a job that
// ends by itself returns from run() with its end.
TEST(LocalExecutor, RunEndsWithItsLastStageWhileTheCallerPolls) {
  Dag dag(8);
  auto sink = std::make_shared<CollectingSink>();
  // The source is not marked bounded yet stops after 1,000 records, so run() has to return because
  // the stages ended, not because the job was declared finite.
  auto out = dag.add_source<std::int64_t>(std::make_shared<CountingSource>(1'000, 10, false));
  dag.add_sink<std::int64_t>(out, sink);
  MetricsRegistry registry;
  JobConfig config;
  config.metrics = &registry;
  config.external_cancel = std::make_shared<std::atomic<bool>>(false);
  LocalExecutor executor(std::move(dag), std::move(config));
  executor.run();
  EXPECT_TRUE(executor.operator_errors().empty());
  EXPECT_EQ(sink->values.size(), 1'000u);
  // The flag was there to be polled but never set, so the sink must see a plain "close" and not
  // "close_cancelled".
  EXPECT_EQ(sink->events.back(), "close");
}

// A source that stops only when its cancel hook is called: its stage sees
// the owner's cancel flag only through the executor's polls.
class WokenByCancelSource final : public Source<std::int64_t> {
 public:
  // Opened on entry to produce(), which tells the test that the source's stage is running and
  // about to block.
  Gate waiting;
  bool produce(Emitter<std::int64_t>&) override {
    waiting.open();
    std::unique_lock lock(mutex_);
    // The predicate covers a cancel() that comes before the wait: woken_ is already true then, and
    // the wait returns at once instead of missing the notification.
    woken_cv_.wait(lock, [this] { return woken_; });
    return false;
  }
  void cancel() override {
    // The base class still has to hear of the cancel, as the test asks cancelled() afterwards.
    Source<std::int64_t>::cancel();
    {
      // Setting woken_ under the mutex keeps the change from slipping in between the waiter's
      // check of the predicate and its going to sleep, where the notification would be lost.
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    woken_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_cv_;
  bool woken_ = false;
};

// Executors running side by side are polled by one thread: each sees its own
// flag, set before its start or while it runs, and one ending leaves the
// others polled, as does the last ending before another starts.
TEST(LocalExecutor, EachOfSeveralRunningExecutorsSeesItsOwnCancelFlag) {
  // What one executor under test needs. The runner has to be joined before a Job is destroyed,
  // since destroying a joinable std::thread terminates the process.
  struct Job {
    std::shared_ptr<WokenByCancelSource> source = std::make_shared<WokenByCancelSource>();
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<LocalExecutor> executor;
    std::thread runner;
  };
  // Builds the job and starts run() on its own thread. The thread keeps a reference to the Job, so
  // a Job must not be moved or copied once it has been through here.
  const auto make = [](Job& job, bool cancelled_first) {
    Dag dag(8);
    dag.add_sink<std::int64_t>(dag.add_source<std::int64_t>(job.source), std::make_shared<CollectingSink>());
    JobConfig config;
    config.external_cancel = job.flag;
    job.flag->store(cancelled_first);
    job.executor = std::make_unique<LocalExecutor>(std::move(dag), std::move(config));
    job.runner = std::thread([&job] { job.executor->run(); });
  };
  // The second round starts after every executor of the first has ended, so polling has to resume
  // after having had nothing left to poll.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Sized once and never grown, because a reallocation would move the jobs from under their
    // running threads.
    std::vector<Job> jobs(3);
    for (Job& job : jobs) make(job, false);
    for (Job& job : jobs) job.source->waiting.wait();
    // Ends the middle job first, then the first, then the last, so that removal from different
    // positions is covered. Each join returns only if that job's own flag is still being polled.
    for (const std::size_t i : {1, 0, 2}) {
      jobs[i].flag->store(true);
      jobs[i].runner.join();
      EXPECT_TRUE(jobs[i].source->cancelled()) << i;
    }
    Job early;
    // The flag is already true when run() begins, so this job must end without any change of the
    // flag to react to.
    make(early, true);
    early.runner.join();
    EXPECT_TRUE(early.source->cancelled());
  }
}

// A stage started on demand has no thread until its owner asks for one, and
// none at all when told it will not run (another fills its output, or it is
// cancelled first); the run waits for the decision either way.
TEST(LocalExecutor, AStageOnDemandRunsOnlyOnceItsOwnerStartsIt) {
  enum class Then { kStart, kFedByAnother, kCancel };
  struct Case {
    const char* what;
    Then then;
    std::size_t values;  // what the sink gets
  };
  const std::vector<Case> cases = {
      {"started later from another thread", Then::kStart, 100},
      {"not to run, its output filled by another", Then::kFedByAnother, 1},
      {"decided by its cancel", Then::kCancel, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Dag dag(8);
    auto source = std::make_shared<CountingSource>(100, 10, true);
    auto sink = std::make_shared<CollectingSink>();
    auto out = dag.add_source<std::int64_t>(source);
    dag.add_sink<std::int64_t>(out, sink);
    // Receives the callback through which the stage's fate is decided: true starts it, false says
    // it will not run.
    std::function<void(bool)> decide;
    Gate asked;
    auto& runner = dag.runners()[out.index];
    // Only stores the callback and reports that it came. Opening the gate after the assignment
    // lets the test thread read decide once asked.wait() returns.
    runner.on_demand = [&](RuntimeContext&, std::function<void(bool)> d) {
      decide = std::move(d);
      asked.open();
    };
    // Wraps the existing cancel hook; the init-capture copies the old one before the assignment
    // replaces it. std::exchange empties decide before calling it, so a repeated cancel cannot
    // decide twice.
    runner.cancel = [&, stop = runner.cancel] {
      stop();
      if (c.then == Then::kCancel && decide) std::exchange(decide, nullptr)(false);
    };
    LocalExecutor executor(std::move(dag), JobConfig{});
    std::thread running([&executor] { executor.run(); });
    asked.wait();
    switch (c.then) {
      case Then::kStart:
        // Decides from a thread that is neither the one that asked nor the one inside run(), as
        // the callback may be used from anywhere.
        std::thread([&] { decide(true); }).join();
        break;
      case Then::kFedByAnother: {
        Batch<std::int64_t> one;
        // The source stage will not run, so the test takes over its duties: it pushes one batch
        // holding the value 7 and closes the channel. Without the close the sink would go on
        // waiting for input.
        one.emplace(7);
        out.channel->push(StreamElement<std::int64_t>::data(std::move(one)));
        out.channel->close();
        decide(false);
        break;
      }
      case Then::kCancel:
        // No direct decision here: the wrapped cancel hook above answers false, which lets run()
        // return.
        executor.cancel();
        break;
    }
    running.join();
    EXPECT_EQ(sink->values.size(), c.values);
    // A stage that was told not to run must leave its source untouched: no produce() call, and no
    // close either.
    EXPECT_EQ(source->produce_calls > 0, c.then == Then::kStart);
    EXPECT_EQ(source->closed, c.then == Then::kStart);
  }
}

// Fails on the first data element and lets other elements pass without a word. The standard flag
// chooses between a std::exception, which carries a message, and a plain int, which has none.
class ThrowingOp final : public Operator<std::int64_t, std::int64_t> {
 public:
  bool standard = true;
  void process(const Input& e, Output&) override {
    if (!e.is_data()) return;
    if (standard) throw std::runtime_error("bad record 7");
    throw 42;
  }
  std::string name() const override { return "thrower"; }
};

TEST(LocalExecutor, ThrowingStageIsRecordedOnceAndCancelsTheGraph) {
  for (bool standard : {true, false}) {
    Dag dag(8);
    auto source = std::make_shared<CountingSource>(testing::kUnbounded, 10, false);
    auto op = std::make_shared<ThrowingOp>();
    op->standard = standard;
    auto sink = std::make_shared<CollectingSink>();
    auto out = dag.add_source<std::int64_t>(source);
    auto mid = dag.add_operator<std::int64_t, std::int64_t>(out, op);
    dag.add_sink<std::int64_t>(mid, sink);
    LocalExecutor executor(std::move(dag), JobConfig{});
    // The source is unbounded, so run() can return only because the operator's failure cancels the
    // rest of the graph.
    executor.run();
    const auto errors = executor.operator_errors();
    // Stages that end because of the cancellation are not failures of their own, so the operator's
    // entry stands alone.
    ASSERT_EQ(errors.size(), 1u) << standard;
    EXPECT_EQ(errors[0].first, "thrower");
    // An int has no what(), so the recorded text falls back to a fixed phrase.
    EXPECT_EQ(errors[0].second, standard ? "bad record 7" : "unknown exception");
    EXPECT_TRUE(out.channel->closed_aborted());
    EXPECT_TRUE(mid.channel->closed_aborted());
    EXPECT_EQ(sink->events, (std::vector<std::string>{"open", "close_cancelled"}));
  }
}

// Plugin code in a cancel hook: its cancel() throws instead of stopping.
class ThrowingCancelSource final : public Source<std::int64_t> {
 public:
  bool standard = true;
  // Returns true every time and so never ends by itself. As cancel() throws as well, the stage has
  // to be brought down without the source's help.
  bool produce(Emitter<std::int64_t>& out) override {
    Batch<std::int64_t> b;
    b.emplace(1);
    out.emit_data(std::move(b));
    return true;
  }
  void cancel() override {
    if (standard) throw std::runtime_error("cancel failed");
    throw 7;
  }
  std::string name() const override { return "stubborn"; }
};

// A failing stage cancels the graph from its catch handler; a source whose
// cancel() throws there neither ends the process nor keeps the graph running.
TEST(LocalExecutor, AThrowingSourceCancelIsContained) {
  for (bool standard : {true, false}) {
    SCOPED_TRACE(standard ? "std::exception" : "other exception");
    Dag dag(8);
    auto stubborn = std::make_shared<ThrowingCancelSource>();
    stubborn->standard = standard;
    // Two separate pipelines share one graph: this one is healthy but resists cancelling, and the
    // one added below fails and sets off the cancel.
    auto stubborn_out = dag.add_source<std::int64_t>(stubborn);
    dag.add_sink<std::int64_t>(stubborn_out, std::make_shared<CollectingSink>());
    auto out = dag.add_source<std::int64_t>(std::make_shared<CountingSource>(testing::kUnbounded, 10, false));
    auto mid = dag.add_operator<std::int64_t, std::int64_t>(out, std::make_shared<ThrowingOp>());
    dag.add_sink<std::int64_t>(mid, std::make_shared<CollectingSink>());
    LocalExecutor executor(std::move(dag), JobConfig{});
    executor.run();
    const auto errors = executor.operator_errors();
    // The exception from cancel() is not listed as an operator error; only the stage that failed
    // first is.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, "thrower");
    EXPECT_TRUE(stubborn_out.channel->closed_aborted());
    // Cancelling again from the caller's thread is as quiet.
    executor.cancel();
  }
}

TEST(LocalExecutor, BatchModeRefusesAJobThatCannotEnd) {
  const std::string message =
      "LocalExecutor::run_to_completion: execution_mode is Batch but the job has an unbounded source (or no "
      "source); it would never reach end-of-input. Mark every source bounded (Source::is_bounded) or use the "
      "streaming run() path.";
  // Zero sources and one unbounded source are the two ways in which a job has no end of input to
  // reach, and both get the same message.
  for (int sources : {0, 1}) {
    Dag dag(8);
    std::shared_ptr<CollectingSink> sink;
    if (sources == 1) {
      sink = std::make_shared<CollectingSink>();
      auto out = dag.add_source<std::int64_t>(std::make_shared<CountingSource>(testing::kUnbounded, 1, false));
      dag.add_sink<std::int64_t>(out, sink);
    }
    JobConfig config;
    config.execution_mode = ExecutionMode::Batch;
    LocalExecutor executor(std::move(dag), std::move(config));
    try {
      executor.run_to_completion();
      FAIL();
    } catch (const std::logic_error& e) {
      EXPECT_EQ(e.what(), message);
    }
    // Only the pass with a source has a sink; in the other one the pointer stays null.
    if (sink) {
      EXPECT_TRUE(sink->events.empty());  // nothing started
    }
  }
  // In Auto mode a graph without sources just runs.
  LocalExecutor empty(Dag(8), JobConfig{});
  // A graph without sources does not count as bounded, which is why Batch mode refuses it above,
  // while here it runs and returns at once.
  EXPECT_FALSE(empty.is_bounded_job());
  EXPECT_NO_THROW(empty.run_to_completion());
}

// Barriers injected from another thread while the job runs: each is
// acknowledged exactly once, and the offsets the source stored for it are
// exactly the records the sink received before it.
TEST(LocalExecutor, InjectedBarriersAreAcknowledgedOnceWithMatchingOffsets) {
  constexpr std::uint64_t kBarriers = 40;
  for (bool async_persist : {false, true}) {
    for (bool with_operator : {false, true}) {
      SCOPED_TRACE(std::string(async_persist ? "worker" : "direct") + (with_operator ? ", operator" : ""));
      Dag dag(4);
      auto source = std::make_shared<CountingSource>(testing::kUnbounded, 7, false);
      auto sink = std::make_shared<CollectingSink>();
      // The type is spelled out so that the same variable can be pointed at the operator's output
      // below, and the sink attaches to whichever stage comes last.
      StageHandle<std::int64_t> out = dag.add_source<std::int64_t>(source);
      if (with_operator) out = dag.add_operator<std::int64_t, std::int64_t>(out, std::make_shared<IdentityOp>());
      dag.add_sink<std::int64_t>(out, sink);
      auto injectors = dag.barrier_injectors();
      auto backend = std::make_shared<RecordingBackend>(async_persist);
      AckLog acks;
      JobConfig config;
      config.state_backend = backend;
      config.on_checkpoint_ack = acks.callback();
      LocalExecutor executor(std::move(dag), std::move(config));
      executor.start();
      std::thread injector([&] {
        for (std::uint64_t id = 1; id <= kBarriers; ++id) {
          injectors[0](CheckpointBarrier{id, false, CheckpointBarrier::Mode::Aligned});
          // Waits after ids 10, 20, 30 and 40, so barriers arrive in bursts of ten that may
          // overlap, with records passing in between.
          if (id % 10 == 0) acks.wait_for(id);  // let data flow between bursts
        }
      });
      // All 40 acknowledgements must be in before the cancel, which would otherwise cut off
      // checkpoints still in progress.
      acks.wait_for(kBarriers);
      injector.join();
      executor.cancel();
      executor.await_termination();
      ASSERT_TRUE(executor.operator_errors().empty());

      const auto entries = acks.entries();
      ASSERT_EQ(entries.size(), kBarriers);
      for (std::uint64_t i = 0; i < kBarriers; ++i) {
        EXPECT_EQ(entries[i], (AckLog::Entry{i + 1, true, ""}));
      }
      // With the worker, a checkpoint counts once it has been persisted, so the list of persists
      // is compared instead of the list of snapshots.
      const auto taken = async_persist ? backend->persists() : backend->snapshots();
      ASSERT_EQ(taken.size(), kBarriers);
      // A lower bound is enough, as the loop below looks only at the first 40 barriers.
      ASSERT_GE(sink->barriers.size(), kBarriers);
      for (std::uint64_t i = 0; i < kBarriers; ++i) {
        EXPECT_EQ(taken[i], i + 1);
        EXPECT_EQ(sink->barriers[i].checkpoint_id, i + 1);
        const auto stored = backend->value(source->id(), testing::offset_key(i + 1));
        ASSERT_TRUE(stored) << i + 1;
        // If the sink had received 70 records when barrier 3 arrived, the source must have stored
        // "70" for checkpoint 3. A smaller offset would replay records after a restore, a larger
        // one would skip some.
        EXPECT_EQ(*stored, std::to_string(sink->records_before_barrier[i])) << "checkpoint " << i + 1;
      }
    }
  }
}

// Covers where the executor's budget comes from: conflicting settings, no setting, a limit for one
// stage alone, and a limit for an operator that does not exist.
TEST(LocalExecutor, BudgetConfiguration) {
  {
    JobConfig config;
    config.memory_budget = std::make_shared<MemoryBudget>(0, "mine");
    config.memory_limit_bytes = 10;
    try {
      LocalExecutor executor(Dag(8), std::move(config));
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "set memory_budget or memory_limit_bytes, not both");
    }
  }
  {
    LocalExecutor executor(Dag(8), JobConfig{});
    // The environment variable can supply a limit of its own, so the absence of a budget is
    // checked only when it is unset.
    if (std::getenv("RIVUL_EXECUTION_MEMORY_LIMIT_BYTES") == nullptr) {
      EXPECT_EQ(executor.config().memory_budget, nullptr);
    }
  }
  {
    // A per-operator limit alone makes an unlimited root with a child for that stage.
    Dag dag(8);
    auto sink = std::make_shared<CollectingSink>();
    auto out = dag.add_source<std::int64_t>(std::make_shared<CountingSource>(100, 10, true));
    dag.add_sink<std::int64_t>(out, sink);
    // The sink was added second and so is runner 1. Its id is read now because the Dag is moved
    // away below.
    const OperatorId sink_id = dag.runners()[1].id;
    std::shared_ptr<MemoryBudget> seen;
    // The stage's budget is reached through the sink's context while it runs; the shared pointer
    // keeps it alive for the checks after the run.
    sink->on_batch = [&](const Batch<std::int64_t>&) { seen = sink->context()->memory_budget; };
    JobConfig config;
    config.operator_memory_limits[sink_id] = 1 << 20;
    LocalExecutor executor(std::move(dag), std::move(config));
    const auto root = executor.config().memory_budget;
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->name(), "execution");
    EXPECT_EQ(root->limit(), 0u);
    executor.run();
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->name(), "collect");
    EXPECT_EQ(seen->limit(), 1u << 20);
    // The stage's 1 MiB budget hangs below the executor's root, so the two form one tree and not
    // two separate accounts.
    EXPECT_EQ(seen->parent(), root);
  }
  {
    Dag dag(8);
    dag.add_source<std::int64_t>(std::make_shared<CountingSource>(1, 1, true));
    JobConfig config;
    // The constructor accepts an id that matches no runner; the mismatch is reported by start().
    config.operator_memory_limits[OperatorId(12345)] = 100;
    LocalExecutor executor(std::move(dag), std::move(config));
    for (int attempt = 0; attempt < 2; ++attempt) {  // refused each time: nothing was left running
      try {
        executor.start();
        FAIL();
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "operator memory limit names no runner: 12345");
      }
    }
  }
}

// A savepoint needs a state backend and a job that is not running: it works before the start and
// after termination, and throws in between.
TEST(LocalExecutor, SavepointOnlyOfAnEndedJobWithState) {
  {
    LocalExecutor executor(Dag(8), JobConfig{});
    try {
      executor.take_savepoint(CheckpointId(1));
      FAIL();
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "LocalExecutor::take_savepoint: no state backend configured on this job");
    }
  }
  Dag dag(8);
  auto sink = std::make_shared<CollectingSink>();
  Gate flowing;
  sink->on_batch = [&](const Batch<std::int64_t>&) { flowing.open(); };
  dag.add_sink<std::int64_t>(dag.add_source<std::int64_t>(std::make_shared<CountingSource>(testing::kUnbounded, 1, false)),
                             sink);
  auto backend = std::make_shared<RecordingBackend>();
  JobConfig config;
  config.state_backend = backend;
  LocalExecutor executor(std::move(dag), std::move(config));
  EXPECT_EQ(executor.take_savepoint(CheckpointId(5)).checkpoint_id, CheckpointId(5));  // before start
  executor.start();
  // Makes sure that the job is running, so that the refusal below is tested against live stages.
  flowing.wait();
  EXPECT_THROW(executor.take_savepoint(CheckpointId(6)), std::logic_error);
  executor.cancel();
  executor.await_termination();
  EXPECT_EQ(executor.take_savepoint(CheckpointId(7)).checkpoint_id, CheckpointId(7));
  // Savepoint 6 was refused before it reached the backend, so only 5 and 7 are listed.
  EXPECT_EQ(backend->snapshots(), (std::vector<std::uint64_t>{5, 7}));
}

TEST(LocalExecutor, RestoreAndDeclaredVersionsBeforeAnyStageRuns) {
  auto backend = std::make_shared<RecordingBackend>();
  StateVersionMap declared;
  declared.set(7, "agg", 1, "acc");
  {
    JobConfig config;
    config.state_backend = backend;
    config.restore_snapshot = Snapshot{CheckpointId(3), {}};
    config.state_versions = declared;
    // The graph is empty, so the restore and the declared versions must reach the backend as part
    // of starting the job, not through any stage.
    LocalExecutor executor(Dag(8), std::move(config));
    executor.run();
    EXPECT_EQ(backend->restored(), (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(backend->versions(), declared);
  }
  {
    // A restored version with no migration path to the declared one fails
    // the start; nothing runs.
    StateVersionMap restored;
    // The restored state is at version 2 and the job declares version 1 for the same operator and
    // type; no migration leads from 2 to 1.
    restored.set(7, "agg", 2, "acc");
    backend->set_restored_versions(restored);
    JobConfig config;
    config.state_backend = backend;
    config.restore_snapshot = Snapshot{CheckpointId(4), {}};
    config.state_versions = declared;
    LocalExecutor executor(Dag(8), std::move(config));
    try {
      executor.start();
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "migrate_restored_state: no migration path for op=7 state_type='agg' from v2 to v1");
    }
  }
}

TEST(LocalExecutor, StageThreadsAreNamedAfterTheirStage) {
  Dag dag(8);
  auto sink = std::make_shared<CollectingSink>();
  sink->label = "a-sink-with-a-rather-long-name";
  // Written on the sink's thread and read only after the caller has been joined, so it needs no
  // lock.
  std::string thread_name;
  sink->on_batch = [&](const Batch<std::int64_t>&) { thread_name = detail::current_thread_name(); };
  dag.add_sink<std::int64_t>(dag.add_source<std::int64_t>(std::make_shared<CountingSource>(1, 1, true)), sink);
  LocalExecutor executor(std::move(dag), JobConfig{});
  std::string caller_after;
  std::thread caller([&] {
    // Gives the calling thread a name of its own first, so that the test can tell whether run()
    // changed it and did not put it back.
    detail::set_current_thread_name("the-caller");
    executor.run();
    caller_after = detail::current_thread_name();
  });
  caller.join();
  // The label cut to 15 characters, the longest thread name Linux accepts besides the terminating
  // null.
  EXPECT_EQ(thread_name, "a-sink-with-a-r");
  EXPECT_EQ(caller_after, "the-caller") << "run() hands its caller's thread back under its own name";
}

TEST(LocalExecutor, MetricsOfStagesAndMemory) {
  MetricsRegistry registry;
  Dag dag(8);
  auto sink = std::make_shared<CollectingSink>();
  auto out = dag.add_source<std::int64_t>(std::make_shared<CountingSource>(1000, 10, true));
  dag.add_sink<std::int64_t>(out, sink);
  // Runner 1 is the sink. The names have to be set before the Dag is moved, as they turn up as
  // labels of the info gauge checked at the end.
  dag.set_runner_identity(1, "node-sink", "sink-uid");
  const OperatorId source_id = dag.runners()[0].id;
  const OperatorId sink_id = dag.runners()[1].id;
  JobConfig config;
  config.metrics = &registry;
  config.memory_limit_bytes = 1 << 30;
  LocalExecutor executor(std::move(dag), std::move(config));
  executor.run();

  EXPECT_EQ(registry.counter(metrics::op_metric_name(metrics::op_measure::records_out_total, source_id.value())).value(),
            1000u);
  // The memory gauges are labelled with the id of the job's first runner, here the source.
  const auto root = std::to_string(source_id.value());
  EXPECT_EQ(registry.gauge("rivul_execution_memory_limit_bytes{root_op_id=\"" + root + "\"}").value(), 1 << 30);
  // Usage must be back at zero once run() has returned, so the gauge has to be updated after the
  // last stage gave its memory back; the peak keeps its high mark.
  EXPECT_EQ(registry.gauge("rivul_execution_memory_used_bytes{root_op_id=\"" + root + "\"}").value(), 0);
  EXPECT_GT(registry.gauge("rivul_execution_memory_peak_bytes{root_op_id=\"" + root + "\"}").value(), 0);
  const std::string info = "rivul_op_info{op_id=\"" + std::to_string(sink_id.value()) +
                           "\",node=\"node-sink\",uid=\"sink-uid\"}";
  // The value is a constant 1; the information lies in the labels, which tie the operator id to
  // its node and uid.
  EXPECT_EQ(registry.gauge(info).value(), 1);
}

}  // namespace
}  // namespace rivul
