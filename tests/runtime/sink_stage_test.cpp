/*
 * Drives a single sink stage by hand, without an executor, and checks which calls the sink gets
 * and in which order. SinkHarness queues elements in the sink's input channel, closes it and runs
 * the stage on the test's own thread; CollectingSink and AckLog record what happened. Tests that
 * need the stage to wait run it on a second thread instead. They cover normal and cancelled
 * endings, checkpoints and their acknowledgements, staged commits, idle notice, columnar batches
 * and the record counter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/wait.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "operators/sink_operator.h"
#include "runtime/columnar_delivery.h"
#include "runtime/dag.h"
#include "runtime/base/runtime_context.h"
#include "runtime/sink_stage.h"
#include "support/pipeline.h"

namespace rivul {
namespace {

using testing::AckLog;
using testing::CollectingSink;
using testing::CountingSource;
using testing::RecordingBackend;
using Element = StreamElement<std::int64_t>;

using testing::batch;
using testing::columnar_batch;

// A sink fed by hand through the channel of a source that never runs.
struct SinkHarness {
  Dag dag{64};
  StageHandle<std::int64_t> input;
  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
  std::size_t index = 0;
  RuntimeContext ctx;
  std::atomic<bool> stop{false};
  AckLog acks;

  // The sink is the graph's only stage that takes part in checkpoints.
  SinkHarness() {
    input = dag.add_source<std::int64_t>(std::make_shared<CountingSource>(0, 1, true));
    index = dag.add_sink<std::int64_t>(input, sink).index;
    ctx.on_checkpoint_ack = acks.callback();
  }
  // ASSERT_TRUE returns from this helper only; after a failed push the test goes on, marked as
  // failed.
  void push(Element e) { ASSERT_TRUE(input.channel->push(std::move(e))); }
  void barrier(std::uint64_t id) { push(Element(CheckpointBarrier{id, false, CheckpointBarrier::Mode::Aligned})); }
  // Closing first lets the stage work through what is queued and then see the end, either normal
  // or aborted. run_open() leaves the channel open, so the stage keeps waiting for input until it
  // is stopped.
  void run(bool aborted_input = false) {
    input.channel->close(aborted_input);
    run_open();
  }
  void run_open() {
    detail::StopPredicate pred = [this] { return stop.load(); };
    // Only the sink's runner is started; the source's runner stays idle and adds no elements of
    // its own.
    dag.runners()[index].run(ctx, pred);
  }
  std::uint64_t epoch() { return dag.chain_epoch()->resolved(); }
};

TEST(SinkStage, DataWatermarksAndANormalClose) {
  SinkHarness h;
  h.push(Element::data(batch({1, 2})));
  h.push(Element(Watermark{5, false}));
  h.push(Element(DrainMarker{1, 2}));  // consumed without a call
  h.push(Element::data(batch({3})));
  h.run();
  EXPECT_EQ(h.sink->values, (std::vector<std::int64_t>{1, 2, 3}));
  ASSERT_EQ(h.sink->watermarks.size(), 1u);
  EXPECT_EQ(h.sink->watermarks[0].timestamp, 5);
  EXPECT_EQ(h.sink->events, (std::vector<std::string>{"open", "flush", "close"}));
  EXPECT_TRUE(h.sink->ran());
  EXPECT_TRUE(h.sink->fenced());
  // The stage takes its context back before it returns, so the sink holds no pointer to a context
  // that may be gone.
  EXPECT_EQ(h.sink->context(), nullptr);
}

TEST(SinkStage, AbortedInputOrStopEndsWithCloseCancelled) {
  for (bool by_stop : {false, true}) {
    SinkHarness h;
    h.push(Element::data(batch({1})));
    if (by_stop) h.sink->on_batch = [&](const Batch<std::int64_t>&) { h.stop = true; };
    // One cause per pass: either the input is aborted, or it closes normally and the stop flag,
    // set inside on_batch, ends the run. Neither path flushes.
    h.run(!by_stop);
    EXPECT_EQ(h.sink->events, (std::vector<std::string>{"open", "close_cancelled"})) << by_stop;
  }
}

TEST(SinkStage, EveryCheckpointIsTakenAndAcknowledgedOnceAndNeverTheTerminalBarrier) {
  for (const char* kind : {"none", "direct", "worker"}) {
    SinkHarness h;
    std::unique_ptr<RecordingBackend> backend;
    // "none" leaves the pointer null, "direct" takes the whole snapshot in one call, and "worker"
    // splits it into a capture and a persist step.
    if (std::string(kind) != "none") backend = std::make_unique<RecordingBackend>(std::string(kind) == "worker");
    h.ctx.state_backend = backend.get();
    std::vector<std::uint64_t> epoch_at_barrier;
    // Reads the epoch while the sink is still handling the barrier. Barrier 1 finds 0, barrier 2
    // finds 1 and the terminal barrier finds 2.
    h.sink->on_barrier_hook = [&](const CheckpointBarrier&) { epoch_at_barrier.push_back(h.epoch()); };
    h.push(Element::data(batch({1})));
    h.barrier(1);
    h.push(Element::data(batch({2})));
    h.barrier(2);
    h.push(Element(CheckpointBarrier::terminal_barrier()));
    h.run();

    std::vector<AckLog::Entry> expected{{1, true, ""}, {2, true, ""}};
    EXPECT_EQ(h.acks.entries(), expected) << kind;
    // on_barrier runs before the snapshot; the epoch moves only afterwards,
    // and never to the terminal barrier.
    EXPECT_EQ(epoch_at_barrier, (std::vector<std::uint64_t>{0, 1, 2})) << kind;
    EXPECT_EQ(h.epoch(), 2u) << kind;
    // One record precedes barrier 1 and two precede barrier 2. The terminal barrier comes right
    // after, so its count stays 2.
    EXPECT_EQ(h.sink->records_before_barrier, (std::vector<std::uint64_t>{1, 2, 2}));
    // The number is the largest 64-bit unsigned value, the id under which the terminal barrier
    // commits.
    EXPECT_EQ(h.sink->events,
              (std::vector<std::string>{"open", "commit:18446744073709551615", "flush", "close"}))
        << kind;
    if (backend && std::string(kind) == "direct") {
      EXPECT_EQ(backend->snapshots(), (std::vector<std::uint64_t>{1, 2}));
    }
    if (backend && std::string(kind) == "worker") {
      // Both steps run once for each checkpoint and in order, and the one-call snapshot is not
      // used.
      EXPECT_EQ(backend->captures(), (std::vector<std::uint64_t>{1, 2}));
      EXPECT_EQ(backend->persists(), (std::vector<std::uint64_t>{1, 2}));
      EXPECT_TRUE(backend->snapshots().empty());
    }
  }
}

TEST(SinkStage, TerminalBarrierAbortsWhenTheJobIsStopping) {
  SinkHarness h;
  // Stop is set during on_barrier, before the stage settles the terminal barrier, so that barrier
  // ends in an abort rather than a commit, and the close is a cancelled one.
  h.sink->on_barrier_hook = [&](const CheckpointBarrier&) { h.stop = true; };
  h.push(Element(CheckpointBarrier::terminal_barrier()));
  h.run();
  EXPECT_EQ(h.sink->events, (std::vector<std::string>{"open", "abort:18446744073709551615", "close_cancelled"}));
  EXPECT_TRUE(h.acks.entries().empty());
}

TEST(SinkStage, AFailedSnapshotIsAcknowledgedAsFailedAndTheSinkGoesOn) {
  RecordingBackend backend;
  backend.on_snapshot = [](std::uint64_t id) {
    // The text of the exception becomes the message of the failed acknowledgement. Only checkpoint
    // 3 fails, so checkpoint 4 shows that the stage carries on.
    if (id == 3) throw std::runtime_error("no space");
  };
  SinkHarness h;
  h.ctx.state_backend = &backend;
  h.barrier(3);
  h.push(Element::data(batch({1})));
  h.barrier(4);
  h.run();
  EXPECT_EQ(h.acks.entries(), (std::vector<AckLog::Entry>{{3, false, "no space"}, {4, true, ""}}));
  EXPECT_EQ(h.sink->values, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(h.sink->events, (std::vector<std::string>{"open", "flush", "close"}));
}

TEST(SinkStage, StagedCommitsAreAwaitedAtEndOfInput) {
  SinkHarness h;
  h.sink->staging = true;
  int polls = 0;
  // Gives 2 on the first and second poll and 0 on the third, so the stage has to ask exactly three
  // times before it closes.
  h.sink->outstanding = [&] { return ++polls < 3 ? std::uint64_t{2} : std::uint64_t{0}; };
  h.run();
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(h.sink->events, (std::vector<std::string>{"open", "flush", "close"}));

  SinkHarness stopped;
  stopped.sink->staging = true;
  // Never reaches 0, so only the stop flag can end the wait. The flush has already happened by
  // then, which is why it still comes before close_cancelled.
  stopped.sink->outstanding = [&] {
    stopped.stop = true;  // the job stops while commits are outstanding
    return std::uint64_t{1};
  };
  stopped.run();
  EXPECT_EQ(stopped.sink->events, (std::vector<std::string>{"open", "flush", "close_cancelled"}));
}

TEST(SinkStage, CancelWakesAStageBlockedOnAnEmptyInput) {
  RecordingBackend backend(true);
  SinkHarness h;
  h.ctx.state_backend = &backend;
  std::mutex mu;
  std::condition_variable cv;
  bool got_first = false;
  h.sink->on_batch = [&](const Batch<std::int64_t>&) {
    std::lock_guard lock(mu);
    got_first = true;
    cv.notify_all();
  };
  h.push(Element::data(batch({1})));
  // Uses run_open() because a closed input would end the stage by itself and prove nothing about
  // cancel().
  std::thread stage([&] { h.run_open(); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return got_first; });
  }
  // The flag is set before cancel() so that the stage, once woken, finds its stop predicate true.
  h.stop = true;
  h.dag.runners()[h.index].cancel();
  // Joining comes before the checks, as the sink's events are written on the stage's thread
  // without a lock.
  stage.join();
  EXPECT_EQ(h.sink->events, (std::vector<std::string>{"open", "close_cancelled"}));
  EXPECT_TRUE(h.input.channel->closed_aborted());
  EXPECT_TRUE(h.dag.chain_epoch()->is_cancelled());
}

// A sink that holds back work for its idle moments (a wake-up, frames to
// send) hears of them from a stage of several inputs too.
TEST(SinkStage, SeveralInputsTellTheSinkBeforeTheyWait) {
  // The counters are atomic because the stage's thread raises them while the test thread polls
  // them.
  struct IdleSink final : Sink<std::int64_t> {
    std::atomic<int> batches{0};
    std::atomic<int> idle{0};
    void on_data(const Batch<std::int64_t>&) override { ++batches; }
    void on_input_idle() override { ++idle; }
  };
  using Channel = BoundedChannel<Element>;
  auto a = std::make_shared<Channel>(8);
  auto b = std::make_shared<Channel>(8);
  auto epoch = std::make_shared<detail::ChainBarrierEpoch>();
  auto sink = std::make_shared<IdleSink>();
  // Built directly from two channels, without a graph. The stage has to be a participant of the
  // same epoch object it is given.
  detail::SinkStage<std::int64_t> stage(sink, std::vector<std::shared_ptr<Channel>>{a, b}, OperatorId{1}, epoch,
                                        epoch->add_participant());
  RuntimeContext ctx;
  std::atomic<bool> stop{false};
  ASSERT_TRUE(a->push(Element::data(batch({1}))));
  std::thread run([&] { stage.run(ctx, [&] { return stop.load(); }); });
  // The channels stay open until an idle call is seen; closed at once, the stage could finish
  // without ever having to wait.
  rivul::testing::wait_until([&] { return sink->idle > 0; }, std::chrono::seconds(10));
  a->close();
  b->close();
  run.join();
  EXPECT_EQ(sink->batches, 1);
  EXPECT_GT(sink->idle, 0);
}

TEST(SinkStage, ColumnarBatchesGoToTheColumnarEntryFirst) {
  // The switch is read from the environment, so with columnar delivery off the sink would be given
  // rows only and the counts below would not hold.
  if (!detail::columnar_enabled()) GTEST_SKIP() << "columnar delivery is disabled in this environment";
  for (bool take : {true, false}) {
    SinkHarness h;
    h.sink->columnar = true;
    h.sink->take_columnar = take;
    h.push(Element::data(columnar_batch({4, 5})));
    h.push(Element::data(batch({6})));  // row form: never offered
    h.run();
    EXPECT_EQ(h.sink->columnar_batches, 1u) << take;
    // A sink that takes the columnar batch keeps 4 and 5 out of on_data, leaving just 6. One that
    // declines gets the same batch again as rows, so nothing is lost: 4, 5, 6.
    const std::vector<std::int64_t> expected = take ? std::vector<std::int64_t>{6} : std::vector<std::int64_t>{4, 5, 6};
    EXPECT_EQ(h.sink->values, expected) << take;
  }
}

TEST(SinkStage, ColumnarSwitchFromTheEnvironmentText) {
  struct Case {
    const char* text;
    bool enabled;
  };
  // The switch turns delivery off, and only a text that begins with "1" does so, as "1yes" shows;
  // "0", "true" and an unset variable leave it on.
  for (const Case& c : {Case{nullptr, true}, Case{"", true}, Case{"0", true}, Case{"true", true}, Case{"1", false},
                        Case{"1yes", false}}) {
    EXPECT_EQ(detail::columnar_enabled_from_env(c.text), c.enabled) << (c.text ? c.text : "(unset)");
  }
}

TEST(SinkStage, RecordsInAreCounted) {
  MetricsRegistry registry;
  SinkHarness h;
  h.ctx.metrics = &registry;
  h.push(Element::data(batch({1, 2, 3})));
  h.push(Element::data(batch({4})));
  h.run();
  const auto name = metrics::op_metric_name(metrics::op_measure::records_in_total, h.sink->id().value());
  // Counts records, not batches: 3 from the first and 1 from the second.
  EXPECT_EQ(registry.counter(name).value(), 4u);
}

}  // namespace
}  // namespace rivul
