/*
 * Checks the gated firing functions, which take the due timers out of an operator's context and
 * run them as tasks of an AsyncExecutionController, so that a timer takes its turn among the
 * records of its key. Tests bind a logging operator to a RuntimeContext, register timers, submit
 * record tasks, fire, and compare the log that timers and records share. A record task can be
 * suspended at a ResumeGate; opening the gate queues its resumption, which runs when the
 * controller is next polled.
 */
#include "runtime/gated_timer_fire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "operators/operator_base.h"
#include "runtime/base/async_execution_controller.h"
#include "support/controller_probes.h"

namespace rivul {
namespace {

using testing::ResumeGate;
using testing::Log;
using testing::step;
using Timers = TimerService::TimerSet;

// Logs "key@time" per fired timer and "task:key" per event-time task.
class TimerProbe final : public Operator<std::int64_t, std::int64_t> {
 public:
  explicit TimerProbe(Log& log) : log_(log) {}

  // When set, a timer of this time throws before it is logged, so a failed timer leaves no entry.
  std::optional<std::int64_t> throw_at;

  void process(const Input&, Output&) override {}
  void on_processing_time_timer(std::int64_t t, const std::string& k, Output&) override { fire(t, k); }
  void on_event_time_timer(std::int64_t t, const std::string& k, Output&) override { fire(t, k); }
  async::Task<void> on_event_time_timers_async(std::vector<std::int64_t> times, std::string key,
                                               Output& out) override {
    // Logged once per task, before key is moved into the base version, which then calls
    // on_event_time_timer for the times one by one.
    log_.push_back("task:" + key);
    co_await Operator::on_event_time_timers_async(std::move(times), std::move(key), out);
  }

 private:
  void fire(std::int64_t t, const std::string& k) {
    if (throw_at == t) throw std::runtime_error("timer " + k + "@" + std::to_string(t));
    log_.push_back(k + "@" + std::to_string(t));
  }
  Log& log_;
};

struct GatedTimers : ::testing::Test {
  Log log;
  RuntimeContext ctx;
  TimerProbe op{log};
  // The firing is instantiated for the operator interfaces, not for each operator.
  Operator<std::int64_t, std::int64_t>& base = op;
  Emitter<std::int64_t> out{[](StreamElement<std::int64_t>) { return true; }};
  AsyncExecutionController controller{64};

  GatedTimers() { op.set_context(&ctx); }

  void fire(bool event_time, std::int64_t at) {
    if (event_time) {
      detail::gated_fire_event_time_timers(base, out, at, controller);
    } else {
      detail::gated_fire_processing_time_timers(base, out, at, controller);
    }
  }
  // Into the timers of the context the operator is bound to (else ctx).
  void add(bool event_time, std::int64_t at, std::string key) {
    TimerService& timers = op.context() != nullptr ? op.context()->timers : ctx.timers;
    if (event_time) {
      timers.register_event_time_timer(at, std::move(key));
    } else {
      timers.register_processing_time_timer(at, std::move(key));
    }
  }
  // The factory owns its copy of name because it may run long after this call, when the task had
  // to wait behind another of its key. The log gets name+ at the start and name- at the end; a
  // gate suspends the task between the two.
  AsyncExecutionController::TaskFactory record(std::string name, ResumeGate* gate = nullptr) {
    return [this, name = std::move(name), gate] { return step(log, name, gate, false); };
  }
};

TEST_F(GatedTimers, ProcessingTimeFiresWhatIsDueInTimeThenKeyOrder) {
  add(false, 5, "b");
  add(false, 6, "a");
  add(false, 5, "a");
  add(false, 4, "c");
  // A timer at exactly the firing time is due: 4, 5 and 5 fire and 6 stays. The registration order
  // b, a of the two timers at 5 does not matter.
  fire(false, 5);
  EXPECT_EQ(log, (Log{"c@4", "a@5", "b@5"}));
  EXPECT_EQ(ctx.timers.processing_timers(), (Timers{{6, "a"}}));
  EXPECT_EQ(controller.in_flight(), 0u);
}

TEST_F(GatedTimers, EventTimeFiresOneTaskPerKeyWithItsTimesOldestFirst) {
  struct Case {
    Timers timers;
    std::int64_t watermark;
    Log fired;
    Timers left;
  };
  // Tasks are ordered by the earliest due time of their key. In the first row A starts at 3, so
  // its 10 fires before B's 5. In the third, C at 2 goes before B at 8, and A at 9 is not due at 8
  // and stays.
  const Case cases[] = {
      {{{3, "A"}, {10, "A"}, {5, "B"}}, 10, {"task:A", "A@3", "A@10", "task:B", "B@5"}, {}},
      {{{5, "K"}, {7, "K"}, {9, "K"}}, 8, {"task:K", "K@5", "K@7"}, {{9, "K"}}},
      {{{8, "B"}, {9, "A"}, {2, "C"}}, 8, {"task:C", "C@2", "task:B", "B@8"}, {{9, "A"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.watermark);
    RuntimeContext fresh;
    op.set_context(&fresh);
    log.clear();
    for (const auto& [t, k] : tc.timers) fresh.timers.register_event_time_timer(t, k);
    fire(true, tc.watermark);
    EXPECT_EQ(log, tc.fired);
    EXPECT_EQ(fresh.timers.event_timers(), tc.left);
    EXPECT_EQ(fresh.timers.current_watermark(), tc.watermark);
  }
  // fresh lives for one loop turn only, so the operator is bound back to the fixture's context.
  op.set_context(&ctx);
}

TEST_F(GatedTimers, TimerRunsBetweenTheRecordsOfItsKey) {
  for (bool event_time : {false, true}) {
    SCOPED_TRACE(event_time ? "event time" : "processing time");
    RuntimeContext fresh;
    op.set_context(&fresh);
    log.clear();
    ResumeGate g;
    ASSERT_TRUE(controller.submit("k", record("R1", &g)));  // suspended on a read
    add(event_time, 10, "k");
    add(event_time, 10, "other");
    fire(event_time, 10);
    // The callback is held back while R1 and k's timer are unfinished. The expected log puts W
    // last, even after R2, which is submitted later.
    controller.on_watermark([this] { log.push_back("W"); });
    ASSERT_TRUE(controller.submit("k", record("R2")));
    // The other key's timer did not wait; k's timer and R2 wait behind R1.
    const Log other = event_time ? Log{"task:other", "other@10"} : Log{"other@10"};
    Log want{"R1+"};
    want.insert(want.end(), other.begin(), other.end());
    EXPECT_EQ(log, want);

    g.open(controller);
    controller.poll();
    want.push_back("R1-");
    if (event_time) want.push_back("task:k");
    for (const char* s : {"k@10", "R2+", "R2-", "W"}) want.push_back(s);
    EXPECT_EQ(log, want);
    EXPECT_EQ(controller.in_flight(), 0u);
  }
}

TEST_F(GatedTimers, NothingFiresWithoutAContextOrADueTimer) {
  // A pending resumption shows whether the firing polled the controller.
  ResumeGate g;
  ASSERT_TRUE(controller.submit("k", record("R", &g)));
  g.open(controller);

  add(false, 1, "a");
  add(true, 1, "a");
  op.set_context(nullptr);
  fire(false, 100);
  fire(true, 100);
  EXPECT_EQ(ctx.timers.processing_timers().size(), 1u);
  EXPECT_EQ(ctx.timers.event_timers().size(), 1u);
  // Without a context there is no timer service to advance, so the watermark 100 leaves no trace
  // in ctx.
  EXPECT_FALSE(ctx.timers.current_watermark());

  op.set_context(&ctx);
  // The earliest timer is at 1, so nothing is due at 0. R's resumption is already queued, so a
  // poll during this call would have logged R-.
  fire(false, 0);
  EXPECT_EQ(log, (Log{"R+"}));  // neither fired nor polled
  controller.poll();
  EXPECT_EQ(log, (Log{"R+", "R-"}));
}

TEST_F(GatedTimers, ThrowingTimerFailsTheFiringAndStopsItsKey) {
  struct Case {
    bool event_time;
    Log fired;
  };
  const Case cases[] = {
      // The failing group's later time 7 is not fired; other keys' tasks run.
      {true, {"task:A", "A@3", "task:B", "B@4"}},
      // One task per processing-time timer: only the failing one is lost.
      {false, {"A@3", "B@4", "A@7"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.event_time ? "event time" : "processing time");
    RuntimeContext fresh;
    op.set_context(&fresh);
    log.clear();
    op.throw_at = 5;
    for (auto [t, k] : {std::pair<std::int64_t, const char*>{3, "A"}, {5, "A"}, {7, "A"}, {4, "B"}}) {
      add(tc.event_time, t, k);
    }
    // The error surfaces only after the remaining tasks have had their turn: A fails at 5, yet B@4
    // is logged in the event-time case, where A's task comes first.
    EXPECT_THROW(fire(tc.event_time, 10), std::runtime_error);
    EXPECT_EQ(log, tc.fired);
    // Timers leave the set before they run, so neither the failed one nor those skipped after it
    // are fired again later.
    EXPECT_TRUE(fresh.timers.event_timers().empty());
    EXPECT_TRUE(fresh.timers.processing_timers().empty());
    // The failure was handed over by the firing itself; a later poll must not report it a second
    // time.
    EXPECT_NO_THROW(controller.poll());
  }
}

TEST_F(GatedTimers, FullControllerDelaysTheFiringAndDropsNoTimer) {
  // Two records fill the controller; the firing gets room only as one of
  // them finishes, through a batched-read flush or a read completed on
  // another thread.
  for (bool foreign : {false, true}) {
    SCOPED_TRACE(foreign ? "read completed on another thread" : "batched read flushed");
    AsyncExecutionController small(2);
    log.clear();
    ResumeGate x, y;
    ASSERT_TRUE(small.submit("x", record("X", &x)));
    ASSERT_TRUE(small.submit("y", record("Y", &y)));
    add(false, 1, "b");
    add(false, 1, "a");
    add(false, 2, "x");
    std::thread reader;
    int flushes = 0;
    // Called when the firing finds no room. Returning true says a read was completed here;
    // returning false leaves the firing to wait for the resumption that the reader thread posts
    // through open().
    small.read_flush_hook = [&] {
      ++flushes;
      if (!x.pending()) return false;
      if (!foreign) {
        x.resume_inline();
        return true;
      }
      reader = std::thread([&] { x.open(small); });
      return false;
    };
    detail::gated_fire_processing_time_timers(base, out, 2, small);
    // The thread uses x and small, so it has to end before they go out of scope.
    if (reader.joinable()) reader.join();
    // One flush is enough: X's slot is freed, and each timer finishes at once and passes the slot
    // on, while Y keeps the other. The timer of key x can run too, because X has finished.
    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(log, (Log{"X+", "Y+", "X-", "a@1", "b@1", "x@2"}));
    EXPECT_TRUE(ctx.timers.processing_timers().empty());
    EXPECT_EQ(small.in_flight(), 1u);
    // Lets Y finish, so that no suspended task is left when small is destroyed.
    y.open(small);
    small.poll();
  }
}

}  // namespace
}  // namespace rivul
