/*
 * Checks what the operator, sink and source base classes do on their own, through subclasses that
 * override little and are called directly, without a graph or an executor. Operators reach their
 * timers through the RuntimeContext passed to set_context, so tests register timers on the context
 * and fire them through the operator. Fired timers, emitted elements and received rows are
 * collected in plain vectors and compared.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "operators/operator_base.h"
#include "operators/sink_operator.h"
#include "operators/source_operator.h"
#include "support/map_backend.h"

namespace rivul {
namespace {

using Fired = std::vector<std::pair<std::int64_t, std::string>>;

// Overrides only what it must.
class PlainOp final : public Operator<std::int64_t, std::int64_t> {
 public:
  // Only watermarks are handed on, to the base class's on_watermark; records are dropped.
  void process(const Input& e, Output& out) override {
    if (e.kind() == Input::kWatermark) on_watermark(e.watermark(), out);
  }
  std::string name() const override { return "plain"; }
};

class TimerOp final : public Operator<std::int64_t, std::int64_t> {
 public:
  Fired processing, event;
  // Makes the timer at time 2 of this key fail, so that times 1 and 3 show what runs before and
  // after a failure.
  std::string throw_on;
  void process(const Input&, Output&) override {}
  void on_processing_time_timer(std::int64_t t, const std::string& k, Output&) override {
    processing.emplace_back(t, k);
  }
  void on_event_time_timer(std::int64_t t, const std::string& k, Output&) override {
    if (k == throw_on && t == 2) throw std::runtime_error("timer 2 failed");
    event.emplace_back(t, k);
  }
};

TEST(OperatorInterface, DefaultsDoNothingWithoutContext) {
  PlainOp op;
  Emitter<std::int64_t> out;
  EXPECT_EQ(op.name(), "plain");
  EXPECT_FALSE(op.supports_columnar());
  EXPECT_FALSE(op.supports_async());
  EXPECT_FALSE(op.next_timer_deadline_ms());
  // With no context bound there are no timers to reach, so firing, snapshot and restore must all
  // return quietly, and the backend stays empty.
  op.fire_due_timers(out, 100);
  op.fire_due_event_time_timers(out, 100);
  testing::MapBackend backend;
  op.snapshot_timers(backend, 1, "");
  op.restore_timers(backend, 1, "");
  EXPECT_TRUE(backend.entries.empty());
}

TEST(OperatorInterface, TimersThroughTheContext) {
  RuntimeContext ctx;
  PlainOp plain;
  plain.set_context(&ctx);
  ctx.timers.register_processing_time_timer(5, "a");
  ctx.timers.register_processing_time_timer(9, "b");
  Emitter<std::int64_t> none;
  // The deadline is the earliest registered time: 5 first, then 9 once the timer at 5 is gone.
  EXPECT_EQ(plain.next_timer_deadline_ms(), 5);
  plain.fire_due_timers(none, 5);  // default callbacks: removed, nothing else
  EXPECT_EQ(plain.next_timer_deadline_ms(), 9);

  // The default on_watermark fires event timers, also for an idle watermark,
  // then forwards the watermark unchanged.
  TimerOp op;
  // Shares the context with plain, so the processing timer at 9 that plain left behind is the one
  // this operator fires further down.
  op.set_context(&ctx);
  ctx.timers.register_event_time_timer(10, "x");
  ctx.timers.register_event_time_timer(11, "y");
  std::vector<StreamElement<std::int64_t>> got;
  Emitter<std::int64_t> out([&](StreamElement<std::int64_t> e) {
    got.push_back(std::move(e));
    return true;
  });
  // The bound is inclusive: 10 fires x, while y at 11 stays registered and is what the snapshot
  // below has to carry.
  op.on_watermark({10, true}, out);
  EXPECT_EQ(op.event, (Fired{{10, "x"}}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].watermark(), (Watermark{10, true}));
  op.on_barrier({3, false, CheckpointBarrier::Mode::Unaligned}, out);
  EXPECT_EQ(got[1].barrier(), (CheckpointBarrier{3, false, CheckpointBarrier::Mode::Unaligned}));

  op.fire_due_timers(out, 100);
  EXPECT_EQ(op.processing, (Fired{{9, "b"}}));
  EXPECT_FALSE(op.next_timer_deadline_ms());  // a context without processing timers

  // Timers survive a snapshot and restore through the backend.
  testing::MapBackend backend;
  op.snapshot_timers(backend, 8, "");
  RuntimeContext ctx2;
  // Set before the restore. Only y is expected back, since the other timers had already fired when
  // the snapshot was taken.
  ctx2.key_group_range = {0, 128};
  TimerOp restored;
  restored.set_context(&ctx2);
  restored.restore_timers(backend, 8, "");
  EXPECT_EQ(ctx2.timers.event_timers(), (TimerService::TimerSet{{11, "y"}}));
}

TEST(OperatorInterface, AsyncEventTimersRunInOrderAndStopAtTheFirstFailure) {
  TimerOp op;
  Emitter<std::int64_t> out;
  auto task = op.on_event_time_timers_async({1, 2, 3}, "k", out);
  // The task starts suspended, so nothing fires before this. The callbacks do not wait for
  // anything, so a single resume takes it to the end.
  task.resume();
  ASSERT_TRUE(task.done());
  task.get();
  EXPECT_EQ(op.event, (Fired{{1, "k"}, {2, "k"}, {3, "k"}}));

  op.event.clear();
  op.throw_on = "k";
  auto failing = op.on_event_time_timers_async({1, 2, 3}, "k", out);
  failing.resume();
  ASSERT_TRUE(failing.done());
  // The exception is kept in the task and comes out of get(), not out of resume().
  EXPECT_THROW(failing.get(), std::runtime_error);
  // Time 1 was recorded, 2 threw, and 3 was not tried.
  EXPECT_EQ(op.event, (Fired{{1, "k"}}));
}

class CountingSink final : public Sink<std::string> {
 public:
  int closes = 0;
  std::vector<std::string> seen;
  void on_data(const Batch<std::string>& b) override {
    for (const auto& r : b.rows()) seen.push_back(r.value);
  }
  void close() override { ++closes; }
};

TEST(SinkInterface, DefaultsAndTheFence) {
  CountingSink sink;
  Batch<std::string> b;
  b.emplace("a");
  sink.on_data(std::move(b));  // the moving overload hands over to the const one
  EXPECT_EQ(sink.seen, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(sink.supports_columnar());
  // The default answers false, meaning the batch was not taken in columnar form.
  EXPECT_FALSE(sink.on_data_columnar(Batch<std::string>{}));
  // The default hands over to close(), so a sink that treats both endings alike overrides only
  // that one.
  sink.close_cancelled();
  EXPECT_EQ(sink.closes, 1);
  EXPECT_EQ(sink.name(), "sink");

  int fences = 0;
  sink.set_fence_hook([&] { ++fences; });
  EXPECT_FALSE(sink.fenced());
  sink.fence_commit_dispatch();
  sink.fence_commit_dispatch();
  // The hook runs on the first dispatch only; the second call finds the sink already fenced.
  EXPECT_EQ(fences, 1);
  EXPECT_TRUE(sink.fenced());
}

class ListSource final : public Source<std::int64_t> {
 public:
  bool produce(Emitter<std::int64_t>&) override { return false; }
};

TEST(SourceInterface, CancelAndBarrierQueue) {
  ListSource src;
  EXPECT_FALSE(src.exit_cancelled());
  EXPECT_TRUE(src.emit_terminal_barrier_on_exit());
  EXPECT_EQ(src.split_count(), 1u);
  src.enqueue_barrier({1});
  src.enqueue_barrier({2, false, CheckpointBarrier::Mode::Unaligned});
  // Barriers come out in the order they were queued, and each take removes one: 1, then 2 with its
  // mode intact, then nothing.
  EXPECT_EQ(src.take_pending_barrier()->checkpoint_id, 1u);
  EXPECT_EQ(src.take_pending_barrier()->mode, CheckpointBarrier::Mode::Unaligned);
  EXPECT_FALSE(src.take_pending_barrier());
  // With no override, a cancelled source also reports that it exits as cancelled.
  src.cancel();
  EXPECT_TRUE(src.exit_cancelled());
  EXPECT_TRUE(src.cancelled());
}

}  // namespace
}  // namespace rivul
