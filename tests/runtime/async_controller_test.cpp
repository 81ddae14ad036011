#include "runtime/base/async_execution_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/controller_probes.h"

namespace rivul {
namespace {

using testing::ResumeGate;
using testing::Log;
using testing::step;
using Factory = AsyncExecutionController::TaskFactory;

// A record that logs "name+" when it starts and "name-" when it ends, waiting
// at `gate` in between when one is given; `fail` throws instead of ending.
Factory record(Log& log, std::string name, ResumeGate* gate = nullptr, bool fail = false) {
  return [&log, name = std::move(name), gate, fail] { return step(log, name, gate, fail); };
}

// A factory that counts how often it was called and makes a record that ends
// at once.
Factory counted(int& made) {
  return [&made]() -> async::Task<void> {
    ++made;
    co_return;
  };
}

TEST(AsyncController, RecordsOfOneKeyRunOneAfterAnother) {
  AsyncExecutionController c(16);
  Log log;
  ResumeGate a1, a2, a3, b1;
  ASSERT_TRUE(c.submit("a", record(log, "A1", &a1)));
  ASSERT_TRUE(c.submit("a", record(log, "A2", &a2)));
  ASSERT_TRUE(c.submit("a", record(log, "A3", &a3)));
  ASSERT_TRUE(c.submit("b", record(log, "B1", &b1)));
  EXPECT_EQ(log, (Log{"A1+", "B1+"}));
  EXPECT_EQ(c.in_flight(), 2u);
  EXPECT_EQ(c.parked(), 2u);

  a1.open(c);
  EXPECT_EQ(c.poll(), 1u);
  EXPECT_EQ(log, (Log{"A1+", "B1+", "A1-", "A2+"}));  // A2 starts as A1 retires, A3 still waits
  b1.open(c);
  EXPECT_EQ(c.poll(), 1u);
  a2.open(c);
  EXPECT_EQ(c.poll(), 1u);
  EXPECT_EQ(log, (Log{"A1+", "B1+", "A1-", "A2+", "B1-", "A2-", "A3+"}));
  a3.open(c);
  EXPECT_EQ(c.poll(), 1u);
  EXPECT_EQ(c.in_flight(), 0u);
  EXPECT_EQ(c.parked(), 0u);
}

TEST(AsyncController, RecordThatDoesNotSuspendRetiresInsideItsSubmit) {
  AsyncExecutionController c(16);
  Log log;
  ASSERT_TRUE(c.submit("k", record(log, "R1")));
  EXPECT_EQ(c.in_flight(), 0u);
  // Its key is free again: the next record of the key starts at once.
  ResumeGate g;
  ASSERT_TRUE(c.submit("k", record(log, "R2", &g)));
  EXPECT_EQ(log, (Log{"R1+", "R1-", "R2+"}));
  EXPECT_EQ(c.parked(), 0u);
  g.open(c);
  c.poll();
}

// Thousands of keys come and go while one key stays in flight with a record
// parked behind it: the controller reuses its record slots and forgets idle
// keys in bulk, and neither loses a key's order nor the waiting record.
TEST(AsyncController, ManyKeysComeAndGoBesideOneThatStaysInFlight) {
  AsyncExecutionController c(8);
  Log log;
  ResumeGate held;
  ASSERT_TRUE(c.submit("held", record(log, "H1", &held)));
  ASSERT_TRUE(c.submit("held", record(log, "H2")));
  for (int i = 0; i < 3000; ++i) {
    const std::string key = "key-" + std::to_string(i);
    Log turn;
    ResumeGate first;
    ASSERT_TRUE(c.submit(key, record(turn, "1", &first)));
    ASSERT_TRUE(c.submit(key, record(turn, "2")));  // parked behind the first
    first.open(c);
    ASSERT_EQ(c.poll(), 2u) << i;
    ASSERT_EQ(turn, (Log{"1+", "1-", "2+", "2-"})) << i;
  }
  EXPECT_EQ(log, (Log{"H1+"}));
  EXPECT_EQ(c.parked(), 1u);
  held.open(c);
  EXPECT_EQ(c.poll(), 2u);
  EXPECT_EQ(log, (Log{"H1+", "H1-", "H2+", "H2-"}));
  EXPECT_EQ(c.in_flight(), 0u);
  EXPECT_LE(c.peak_in_flight(), 2u);
}

TEST(AsyncController, WatermarkWaitsForEveryRecordSubmittedBeforeIt) {
  // R1, W0, R2, W1: W0 waits for R1 only, W1 for R2 and for W0.
  struct Case {
    bool r2_first;
    Log after_first;
    Log after_both;
  };
  const Case cases[] = {
      {false, {"W0"}, {"W0", "W1"}},
      {true, {}, {"W0", "W1"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.r2_first ? "R2 finishes first" : "R1 finishes first");
    AsyncExecutionController c(16);
    Log log, released;
    ResumeGate r1, r2;
    ASSERT_TRUE(c.submit("a", record(log, "R1", &r1)));
    c.on_watermark([&] { released.push_back("W0"); });
    ASSERT_TRUE(c.submit("b", record(log, "R2", &r2)));
    c.on_watermark([&] { released.push_back("W1"); });
    EXPECT_TRUE(released.empty());

    (tc.r2_first ? r2 : r1).open(c);
    EXPECT_EQ(c.poll(), 1u);
    EXPECT_EQ(released, tc.after_first);
    (tc.r2_first ? r1 : r2).open(c);
    EXPECT_EQ(c.poll(), 1u);
    EXPECT_EQ(released, tc.after_both);
  }
}

TEST(AsyncController, ParkedRecordKeepsTheOrderNumberOfItsSubmit) {
  AsyncExecutionController c(16);
  Log log;
  bool released = false;
  ResumeGate r1, r2, r3;
  ASSERT_TRUE(c.submit("k", record(log, "R1", &r1)));
  ASSERT_TRUE(c.submit("k", record(log, "R2", &r2)));  // parked
  c.on_watermark([&] { released = true; });
  ASSERT_TRUE(c.submit("x", record(log, "R3", &r3)));  // after the watermark

  r1.open(c);
  c.poll();
  // R2 started only after the watermark arrived, yet the watermark waits for it.
  EXPECT_EQ(log, (Log{"R1+", "R3+", "R1-", "R2+"}));
  EXPECT_FALSE(released);
  r2.open(c);
  c.poll();
  EXPECT_TRUE(released);  // R3, submitted after it, is still running
  r3.open(c);
  c.poll();
}

TEST(AsyncController, FullControllerRefusesAnyKeyAndChangesNothing) {
  constexpr std::uint64_t kCapacity = 6000;
  AsyncExecutionController c(kCapacity);
  Log log;
  ResumeGate first;
  int made = 0;
  ASSERT_TRUE(c.submit("k", record(log, "R1", &first)));
  for (std::uint64_t i = 1; i < kCapacity; ++i) ASSERT_TRUE(c.submit("k", counted(made)));
  bool released = false;
  c.on_watermark([&] { released = true; });
  ASSERT_EQ(c.in_flight(), 1u);
  ASSERT_EQ(c.parked(), kCapacity - 1);

  int refused_made = 0;
  EXPECT_FALSE(c.submit("k", counted(refused_made)));
  EXPECT_FALSE(c.submit("other", counted(refused_made)));
  EXPECT_EQ(refused_made, 0);
  EXPECT_EQ(c.in_flight(), 1u);
  EXPECT_EQ(c.parked(), kCapacity - 1);
  EXPECT_FALSE(released);

  // One retirement starts every parked record in turn; they all end at once.
  first.open(c);
  EXPECT_EQ(c.poll(), kCapacity);
  EXPECT_EQ(made, static_cast<int>(kCapacity - 1));
  EXPECT_TRUE(released);
  EXPECT_TRUE(c.submit("other", counted(refused_made)));
  EXPECT_EQ(refused_made, 1);
}

TEST(AsyncController, FailedRecordFreesItsKeyAndPollRethrowsItOnce) {
  struct Case {
    const char* name;
    std::function<Factory(Log&, ResumeGate&)> make;
    bool gated;
    std::function<void(AsyncExecutionController&)> expect_rethrown;
  };
  const Case cases[] = {
      {"empty factory", [](Log&, ResumeGate&) { return Factory{}; }, false,
       [](AsyncExecutionController& c) { EXPECT_THROW(c.poll(), std::bad_function_call); }},
      {"factory throws",
       [](Log&, ResumeGate&) -> Factory {
         return []() -> async::Task<void> { throw std::invalid_argument("factory failed"); };
       },
       false, [](AsyncExecutionController& c) { EXPECT_THROW(c.poll(), std::invalid_argument); }},
      {"task throws after a resumption", [](Log& log, ResumeGate& g) { return record(log, "F", &g, true); }, true,
       [](AsyncExecutionController& c) { EXPECT_THROW(c.poll(), std::runtime_error); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    AsyncExecutionController c(16);
    Log log;
    ResumeGate g;
    ASSERT_TRUE(c.submit("k", tc.make(log, g)));
    ASSERT_TRUE(c.submit("k", record(log, "next")));
    if (tc.gated) {
      EXPECT_EQ(log, (Log{"F+"}));
      g.open(c);
    }
    tc.expect_rethrown(c);
    EXPECT_EQ(log.back(), "next-");  // the key's successor ran
    EXPECT_NO_THROW(c.poll());
    EXPECT_EQ(c.in_flight(), 0u);
  }
}

// A task made before its submission is lazy: parked behind its key, it has
// not begun; it begins when the key's earlier record retires, its error is
// rethrown once like a factory's, and a run given up drops it unstarted.
TEST(AsyncController, TaskMadeAtSubmissionBeginsOnlyWhenItsRecordStarts) {
  AsyncExecutionController c(16);
  Log log;
  ResumeGate a1, a2;
  ASSERT_TRUE(c.submit("a", step(log, "A1", &a1, false)));
  ASSERT_TRUE(c.submit("a", step(log, "A2", &a2, true)));
  ASSERT_TRUE(c.submit_with_retry("a", step(log, "A3", nullptr, false)));
  EXPECT_EQ(log, (Log{"A1+"}));
  EXPECT_EQ(c.parked(), 2u);
  a1.open(c);
  EXPECT_EQ(c.poll(), 1u);
  EXPECT_EQ(log, (Log{"A1+", "A1-", "A2+"}));
  a2.open(c);
  EXPECT_THROW(c.poll(), std::runtime_error);
  EXPECT_EQ(log, (Log{"A1+", "A1-", "A2+", "A3+", "A3-"}));
  EXPECT_NO_THROW(c.poll());
  EXPECT_EQ(c.in_flight(), 0u);

  ResumeGate b1;
  ASSERT_TRUE(c.submit("b", step(log, "B1", &b1, false)));
  ASSERT_TRUE(c.submit("b", step(log, "B2", nullptr, false)));
  std::thread reader([&] { b1.open(c); });
  EXPECT_TRUE(c.quiesce(std::chrono::seconds(10)));
  reader.join();
  EXPECT_EQ(log.back(), "B1-");
  EXPECT_EQ(c.parked(), 0u);
}

TEST(AsyncController, OnlyTheFirstOfSeveralErrorsIsRethrown) {
  AsyncExecutionController c(16);
  Log log;
  ResumeGate a, z;
  ASSERT_TRUE(c.submit("a", record(log, "A", &a, true)));
  ASSERT_TRUE(c.submit("b", record(log, "B", nullptr, true)));  // fails inside its submit
  a.open(c);                                                   // fails inside the next poll
  try {
    c.poll();
    ADD_FAILURE() << "poll did not rethrow";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "B");
  }
  EXPECT_NO_THROW(c.poll());
  // A later failure is not hidden by the earlier one.
  ASSERT_TRUE(c.submit("z", record(log, "Z", &z, true)));
  z.open(c);
  EXPECT_THROW(c.poll(), std::runtime_error);
}

TEST(AsyncController, ResumptionsWithinOnePollFollowTheResumeOrder) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    AsyncExecutionController::ResumeOrder order;
    std::vector<std::uint64_t> deadlines;  // of records 0, 1, 2, handed in in that order
    Log ends;
  };
  using O = AsyncExecutionController::ResumeOrder;
  const Case cases[] = {
      {O::kDeadline, {5, 0, 3}, {"1-", "2-", "0-"}},
      {O::kDeadline, {4, 4, 1}, {"2-", "0-", "1-"}},  // equal deadlines keep arrival order
      {O::kDeadline, {kMax, 1, 0}, {"2-", "1-", "0-"}},
      {O::kArrival, {5, 0, 3}, {"0-", "1-", "2-"}},
  };
  for (const Case& tc : cases) {
    AsyncExecutionController c(16);
    c.resume_order = tc.order;
    Log log;
    ResumeGate gates[3];
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.submit(std::to_string(i), record(log, std::to_string(i), &gates[i])));
    for (int i = 0; i < 3; ++i) gates[i].open(c, tc.deadlines[i]);
    EXPECT_EQ(c.poll(), 3u);
    EXPECT_EQ(Log(log.begin() + 3, log.end()), tc.ends);
  }
}

TEST(AsyncController, PollWithNothingReadyStillRetiresAndReleases) {
  // A coalescing backend resumes its readers inline while flushing a batch,
  // not through the ready list.
  AsyncExecutionController c(16);
  Log log;
  bool released = false;
  ResumeGate g;
  ASSERT_TRUE(c.submit("k", record(log, "R", &g)));
  c.on_watermark([&] { released = true; });
  g.resume_inline();
  EXPECT_EQ(log, (Log{"R+", "R-"}));
  EXPECT_FALSE(released);
  EXPECT_EQ(c.poll(), 1u);
  EXPECT_TRUE(released);
  EXPECT_EQ(c.in_flight(), 0u);
}

// A read completed by a thread of its own, which stores the result in the
// awaiter (inside the suspended coroutine's frame) and then hands the
// coroutine to the controller.
struct ForeignRead {
  AsyncExecutionController& controller;
  std::vector<std::thread>& threads;
  int value;
  int result = 0;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    threads.emplace_back([this, h] {
      result = value;
      controller.schedule_resume(h, 0);
    });
  }
  int await_resume() const noexcept { return result; }
};

TEST(AsyncController, ReadsCompletedOnOtherThreadsResumeOnTheStageThread) {
  constexpr int kKeys = 6;
  constexpr int kPerKey = 4;
  AsyncExecutionController c(64);
  c.cancel_check = [] { return false; };
  std::vector<std::thread> threads;
  const std::thread::id stage = std::this_thread::get_id();
  std::vector<std::vector<std::string>> events(kKeys);
  int foreign_resumes = 0;
  int sum = 0;
  for (int i = 0; i < kPerKey; ++i) {
    for (int k = 0; k < kKeys; ++k) {
      ASSERT_TRUE(c.submit(std::to_string(k), [&, k, i]() -> async::Task<void> {
        return [](AsyncExecutionController& c, std::vector<std::thread>& threads, std::vector<std::string>& ev,
                  std::thread::id stage, int& foreign, int& sum, int i) -> async::Task<void> {
          ev.push_back(std::to_string(i) + "+");
          for (int r = 0; r < 2; ++r) {
            sum += co_await ForeignRead{c, threads, i * 10 + r};
            if (std::this_thread::get_id() != stage) ++foreign;
          }
          ev.push_back(std::to_string(i) + "-");
        }(c, threads, events[k], stage, foreign_resumes, sum, i);
      }));
    }
  }
  EXPECT_TRUE(c.drain());
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(foreign_resumes, 0);
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(kKeys * kPerKey * 2));
  EXPECT_EQ(sum, kKeys * (0 + 1 + 10 + 11 + 20 + 21 + 30 + 31));
  for (int k = 0; k < kKeys; ++k) {
    EXPECT_EQ(events[k], (std::vector<std::string>{"0+", "0-", "1+", "1-", "2+", "2-", "3+", "3-"})) << "key " << k;
  }
  EXPECT_EQ(c.in_flight(), 0u);
}

TEST(AsyncController, DrainFlushesBatchedReadsBeforeItWaits) {
  AsyncExecutionController c(16);
  Log log;
  ResumeGate g;
  ASSERT_TRUE(c.submit("k", record(log, "R", &g)));
  int flushes = 0;
  c.read_flush_hook = [&] {
    ++flushes;
    if (!g.pending()) return false;
    g.resume_inline();
    return true;
  };
  c.cancel_check = [] { return true; };  // a wait would give up
  EXPECT_TRUE(c.drain());
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(log, (Log{"R+", "R-"}));
}

TEST(AsyncController, DrainGivesUpOnCancelWithoutSpinning) {
  AsyncExecutionController c(16);
  Log log;
  ResumeGate g;
  ASSERT_TRUE(c.submit("k", record(log, "R", &g)));
  int flushes = 0, checks = 0;
  c.read_flush_hook = [&] {
    ++flushes;
    return false;
  };
  c.cancel_check = [&] { return ++checks == 2; };
  EXPECT_FALSE(c.drain());
  // One pass of the loop: after the flush it only waited, looking at the
  // cancel check now and then.
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(c.in_flight(), 1u);
  g.open(c);
  c.cancel_check = nullptr;
  EXPECT_TRUE(c.drain());
}

TEST(AsyncController, SubmitWithRetryWaitsForAResumptionWhileFull) {
  AsyncExecutionController c(1);
  Log log;
  ResumeGate g;
  ASSERT_TRUE(c.submit("a", record(log, "A", &g)));
  std::thread reader;
  int flushes = 0;
  c.read_flush_hook = [&] {
    // The read completes elsewhere once the stage has nothing left to flush.
    if (flushes++ == 0) reader = std::thread([&] { g.open(c); });
    return false;
  };
  EXPECT_TRUE(c.submit_with_retry("b", record(log, "B")));
  reader.join();
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(log, (Log{"A+", "A-", "B+", "B-"}));
}

TEST(AsyncController, SubmitWithRetryGivesUpOnCancel) {
  AsyncExecutionController c(1);
  Log log;
  ResumeGate g;
  ASSERT_TRUE(c.submit("a", record(log, "A", &g)));
  int flushes = 0, checks = 0, made = 0;
  c.read_flush_hook = [&] {
    ++flushes;
    return false;
  };
  c.cancel_check = [&] { return ++checks == 2; };
  EXPECT_FALSE(c.submit_with_retry("b", counted(made)));
  EXPECT_EQ(made, 0);
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(c.in_flight(), 1u);
  EXPECT_EQ(c.parked(), 0u);
  g.open(c);
  c.poll();
}

TEST(AsyncController, QuiesceFinishesStartedRecordsAndDropsTheRest) {
  AsyncExecutionController c(16);
  Log log;
  ResumeGate a, b;
  int made = 0;
  bool released = false;
  ASSERT_TRUE(c.submit("a", record(log, "A", &a, true)));  // fails once resumed
  ASSERT_TRUE(c.submit("a", counted(made)));               // parked
  ASSERT_TRUE(c.submit("b", record(log, "B", &b)));         // waits on a batched read
  c.on_watermark([&] { released = true; });
  c.read_flush_hook = [&] {
    if (!b.pending()) return false;
    b.resume_inline();
    return true;
  };
  std::thread reader([&] { a.open(c); });
  EXPECT_TRUE(c.quiesce(std::chrono::seconds(10)));
  reader.join();
  EXPECT_EQ(log, (Log{"A+", "B+", "B-"}));
  EXPECT_EQ(made, 0);
  EXPECT_FALSE(released);
  EXPECT_EQ(c.in_flight(), 0u);
  EXPECT_EQ(c.parked(), 0u);
  EXPECT_NO_THROW(c.poll());  // A's error went with the run
}

TEST(AsyncController, QuiesceReportsRecordsThatDidNotEndInTime) {
  AsyncExecutionController c(16);
  Log log;
  ResumeGate g;
  ASSERT_TRUE(c.submit("k", record(log, "R", &g)));
  EXPECT_FALSE(c.quiesce(std::chrono::milliseconds(20)));
  EXPECT_EQ(c.in_flight(), 1u);
}

// A read that completes only after the record's owner has begun to tear the
// stage down, writing its result into the suspended frame.
struct LateRead {
  AsyncExecutionController* controller;
  std::vector<std::thread>* threads;
  std::shared_future<void> teardown;
  std::int64_t value;
  std::int64_t result = 0;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    threads->emplace_back([this, h] {
      teardown.wait();
      result = value;
      controller->schedule_resume(h, 0);
    });
  }
  std::int64_t await_resume() const noexcept { return result; }
};

async::Task<void> late_reader(LateRead read, std::vector<std::int64_t>& seen) {
  seen.push_back(co_await read);
}

TEST(AsyncController, QuiesceBeforeDestructionKeepsLateReadsOutOfFreedFrames) {
  // Runs under AddressSanitizer: a read landing in a destroyed frame, or a
  // completion still inside the destroyed controller, would be reported.
  constexpr int kRounds = 50;
  constexpr int kRecords = 4;
  for (int round = 0; round < kRounds; ++round) {
    auto c = std::make_unique<AsyncExecutionController>(16);
    std::vector<std::thread> threads;
    std::promise<void> teardown;
    std::shared_future<void> started = teardown.get_future().share();
    std::vector<std::int64_t> seen;
    for (int i = 0; i < kRecords; ++i) {
      LateRead read{c.get(), &threads, started, round * 100 + i};
      ASSERT_TRUE(c->submit(std::to_string(i), [read, &seen] { return late_reader(read, seen); }));
    }
    ASSERT_TRUE(c->submit("0", [&seen] { return late_reader(LateRead{}, seen); }));  // parked, dropped
    teardown.set_value();
    ASSERT_TRUE(c->quiesce(std::chrono::seconds(10)));
    c.reset();
    for (std::thread& t : threads) t.join();
    std::sort(seen.begin(), seen.end());
    std::vector<std::int64_t> want;
    for (int i = 0; i < kRecords; ++i) want.push_back(round * 100 + i);
    ASSERT_EQ(seen, want);
  }
}

}  // namespace
}  // namespace rivul
