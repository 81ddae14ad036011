// The asynchronous call operator: the order its results leave in, against
// the order the calls complete in; watermarks and barriers behind them; a
// failing call; the batch form's one call per batch; calls that wait
// without a Completion; the stage thread's time while calls wait; and calls
// still waiting when it is destroyed.

#include "operators/async_lookup_operator.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/completion.h"

namespace rivul {
namespace {

using Element = StreamElement<std::int64_t>;
using Lookup = AsyncLookupOperator<std::int64_t, std::int64_t>;
using namespace std::chrono_literals;

// Calls that each wait on a Completion the test completes, from its own
// thread, once the call has started. A call of a negative value fails.
struct Calls {
  std::mutex mutex;
  std::condition_variable cv;
  std::map<std::int64_t, async::Completion> waiting;
  bool at_once = false;  // finish every call without waiting

  async::Task<std::int64_t> call(std::int64_t v) {
    if (!at_once) {
      async::Completion done;
      {
        std::lock_guard lock(mutex);
        waiting.emplace(v, done);
      }
      cv.notify_all();
      co_await done;
    }
    if (v < 0) throw std::runtime_error("lookup " + std::to_string(-v) + " failed");
    co_return v * 10;
  }
  Lookup::Function function() {
    return [this](const std::int64_t& v) { return call(v); };
  }
  void complete(std::int64_t v) {
    async::Completion done;
    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return waiting.contains(v); });
      done = waiting.at(v);
      waiting.erase(v);
    }
    done.complete();
  }
};

// What reached the operator's output: "10@1/p101" for value 10 at event time
// 1 from partition 101, "W100" for a watermark, "B7" for a barrier.
struct Output {
  std::vector<std::string> seen;
  Emitter<std::int64_t> emitter{[this](Element e) {
    if (e.is_data()) {
      for (const auto& r : e.batch().rows()) {
        seen.push_back(std::to_string(r.value) + "@" + (r.event_time ? std::to_string(*r.event_time) : "-") + "/p" +
                       (r.partition ? std::to_string(*r.partition) : "-"));
      }
    } else if (e.kind() == Element::kWatermark) {
      seen.push_back("W" + std::to_string(e.watermark().timestamp));
    } else if (e.kind() == Element::kBarrier) {
      seen.push_back("B" + std::to_string(e.barrier().checkpoint_id));
    }
    return true;
  }};
};

Element batch_of(std::initializer_list<std::int64_t> values) {
  Batch<std::int64_t>::Rows rows;
  for (std::int64_t v : values) rows.push_back(Record<std::int64_t>{v, v, static_cast<std::int32_t>(100 + v)});
  return Element::data(Batch<std::int64_t>(std::move(rows)));
}

Element barrier(std::uint64_t id) {
  CheckpointBarrier b;
  b.checkpoint_id = id;
  return Element(b);
}

struct OrderCase {
  const char* name;
  std::size_t max_in_flight;
  bool ordered;
  std::vector<std::int64_t> completions;  // in this order; empty: every call finishes at once
  std::vector<std::string> expected;
};

TEST(AsyncLookupOperator, ResultsLeaveInInputOrderOrInCompletionOrderBehindNoWatermarkOrBarrier) {
  const std::vector<std::string> in_order = {"10@1/p101", "20@2/p102", "30@3/p103", "W100", "40@4/p104", "B7"};
  const std::vector<std::string> second_first = {"20@2/p102", "30@3/p103", "10@1/p101", "W100", "40@4/p104", "B7"};
  const OrderCase cases[] = {
      {"the first call slowest, ordered", 8, true, {2, 3, 1, 4}, in_order},
      {"the first call slowest, unordered", 8, false, {2, 3, 1, 4}, second_first},
      // Room for two: 2 leaves, and 3 starts, while 1 is still out.
      {"the first call slowest, two in flight, unordered", 2, false, {2, 3, 1, 4}, second_first},
      {"every call at once, ordered", 8, true, {}, in_order},
      {"every call at once, unordered", 8, false, {}, in_order},
      {"max in flight 1, unordered", 1, false, {1, 2, 3, 4}, in_order},
      {"max in flight 0, unordered", 0, false, {1, 2, 3, 4}, in_order},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    calls.at_once = c.completions.empty();
    Output out;
    Lookup op(calls.function(), c.max_in_flight, c.ordered, "lookup");
    std::thread completer([&] {
      for (std::int64_t v : c.completions) calls.complete(v);
    });
    op.process(batch_of({1, 2, 3}), out.emitter);
    op.process(Element(Watermark{100, false}), out.emitter);
    op.process(batch_of({4}), out.emitter);
    op.process(barrier(7), out.emitter);
    op.flush(out.emitter);
    completer.join();
    EXPECT_EQ(out.seen, c.expected);
    EXPECT_EQ(op.outstanding(), 0u);
  }
}

TEST(AsyncLookupOperator, AFailingCallFailsTheOperatorAfterTheResultsBeforeIt) {
  for (const bool ordered : {true, false}) {
    SCOPED_TRACE(ordered ? "ordered" : "unordered");
    Calls calls;
    Output out;
    Lookup op(calls.function(), 8, ordered, "lookup");
    std::thread completer([&] {
      calls.complete(1);
      calls.complete(-2);
    });
    // Both calls may complete before the batch's own drain: the failure
    // then leaves process() already.
    try {
      op.process(batch_of({1, -2}), out.emitter);
      op.flush(out.emitter);
      ADD_FAILURE() << "the failed call did not fail the operator";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "lookup 2 failed");
    }
    completer.join();
    EXPECT_EQ(out.seen, std::vector<std::string>{"10@1/p101"});
  }
}

async::Task<std::int64_t> refused(std::int64_t v) {
  if (v < 0) throw std::runtime_error("lookup " + std::to_string(-v) + " failed");
  co_return v;
}

// A polled call, below, or one on a Completion.
async::Task<std::int64_t> polled_call(std::shared_ptr<std::atomic<bool>> ready, std::int64_t v);

TEST(AsyncLookupOperator, ACallThatFailsAsItStartsLeavesAfterTheResultsOfCallsThatCompletedBeforeIt) {
  // Unordered: the earlier call's work is done, but the stage has not
  // resumed it when the later call fails within its start.
  for (const bool polled : {false, true}) {
    SCOPED_TRACE(polled ? "a polled call" : "a call on a Completion");
    Calls calls;
    auto ready = std::make_shared<std::atomic<bool>>(false);
    Output out;
    Lookup op(
        [&](const std::int64_t& v) {
          if (v < 0) return refused(v);
          return polled ? polled_call(ready, v) : calls.call(v);
        },
        8, false, "lookup");
    std::string error;
    try {
      op.process(batch_of({1}), out.emitter);
      if (polled) {
        ready->store(true);
      } else {
        calls.complete(1);
      }
      op.process(batch_of({-2}), out.emitter);
      op.flush(out.emitter);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "lookup 2 failed");
    EXPECT_EQ(out.seen, std::vector<std::string>{polled ? "2@1/p101" : "10@1/p101"});
  }
}

// Batch calls that each wait on a Completion the test completes, by the
// first value of the batch, from its own thread; every call's size is kept.
// A batch that holds a negative value fails; one that holds 99 gives one
// result too few.
struct BatchCalls {
  Calls waits;
  std::vector<std::size_t> sizes;

  async::Task<Batch<std::int64_t>> call(Batch<std::int64_t>& batch) {
    const Records<std::int64_t>& records = batch.rows();
    async::Task<std::int64_t> wait = waits.call(records.front().value);
    (void)co_await std::move(wait);
    Records<std::int64_t> out;
    for (const Record<std::int64_t>& r : records) {
      if (r.value < 0) throw std::runtime_error("batch of " + std::to_string(-r.value) + " failed");
      if (r.value != 99) out.push_back(Record<std::int64_t>{r.value * 10, r.event_time, r.partition});
    }
    co_return Batch<std::int64_t>(std::move(out));
  }
  Lookup::BatchFunction function() {
    return [this](Batch<std::int64_t>& batch) {
      sizes.push_back(batch.size());
      return call(batch);
    };
  }
};

TEST(AsyncLookupOperator, TheBatchFormMakesOneCallPerBatchAndGivesItsResultsToItsRecordsInOrder) {
  const std::vector<std::string> in_order = {"10@1/p101", "20@2/p102", "30@3/p103", "W100", "40@4/p104", "B7"};
  const OrderCase cases[] = {
      {"the first batch slowest, ordered", 8, true, {3, 1, 4}, in_order},
      {"the first batch slowest, unordered", 8, false, {3, 1, 4},
       {"30@3/p103", "10@1/p101", "20@2/p102", "W100", "40@4/p104", "B7"}},
      {"one batch in flight, unordered", 1, false, {1, 3, 4}, in_order},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    BatchCalls calls;
    Output out;
    Lookup op(calls.function(), c.max_in_flight, c.ordered, "lookup");
    EXPECT_TRUE(op.batched());
    std::thread completer([&] {
      for (std::int64_t v : c.completions) calls.waits.complete(v);
    });
    op.process(batch_of({1, 2}), out.emitter);
    op.process(batch_of({}), out.emitter);
    op.process(batch_of({3}), out.emitter);
    op.process(Element(Watermark{100, false}), out.emitter);
    op.process(batch_of({4}), out.emitter);
    op.process(barrier(7), out.emitter);
    op.flush(out.emitter);
    completer.join();
    EXPECT_EQ(out.seen, c.expected);
    EXPECT_EQ(calls.sizes, (std::vector<std::size_t>{2, 1, 1}));
    EXPECT_EQ(op.outstanding(), 0u);
  }
}

TEST(AsyncLookupOperator, ABatchCallThatFailsOrGivesAnotherNumberOfResultsFailsTheOperatorAfterTheResultsBeforeIt) {
  const struct {
    const char* name;
    std::int64_t second;
    std::string error;
  } cases[] = {
      {"a failed batch", -2, "batch of 2 failed"},
      {"one result short", 99, "lookup: a call gave 1 results for a batch of 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchCalls calls;
    calls.waits.at_once = true;
    Output out;
    Lookup op(calls.function(), 8, true, "lookup");
    std::string error;
    try {
      op.process(batch_of({1}), out.emitter);
      op.process(batch_of({3, c.second}), out.emitter);
      op.flush(out.emitter);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(out.seen, std::vector<std::string>{"10@1/p101"});
  }
}

// A call written to be resumed until its work is done: it looks at a flag
// another thread sets and suspends again while it is not set.
async::Task<std::int64_t> polled_call(std::shared_ptr<std::atomic<bool>> ready, std::int64_t v) {
  while (!ready->load()) co_await std::suspend_always{};
  co_return v + 1;
}

TEST(AsyncLookupOperator, ACallThatWaitsWithoutACompletionIsResumedUntilItFinishes) {
  auto ready = std::make_shared<std::atomic<bool>>(false);
  Output out;
  Lookup op([ready](const std::int64_t& v) { return polled_call(ready, v); }, 4, true, "lookup");
  op.process(batch_of({1, 2}), out.emitter);
  EXPECT_TRUE(out.seen.empty());
  std::thread setter([ready] {
    std::this_thread::sleep_for(20ms);
    ready->store(true);
  });
  op.flush(out.emitter);
  setter.join();
  EXPECT_EQ(out.seen, (std::vector<std::string>{"2@1/p101", "3@2/p102"}));
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// 64 calls that a pool thread completes after 1 s.
struct SlowCalls {
  std::mutex mutex;
  std::vector<async::Completion> waiting;
  async::Task<std::int64_t> call(std::int64_t v) {
    async::Completion done;
    {
      std::lock_guard lock(mutex);
      waiting.push_back(done);
    }
    co_await done;
    co_return v;
  }
  void complete_all() {
    std::vector<async::Completion> all;
    {
      std::lock_guard lock(mutex);
      all.swap(waiting);
    }
    for (const auto& done : all) done.complete();
  }
  // One at a time, letting other threads run in between.
  void complete_one_by_one() {
    for (;;) {
      async::Completion done;
      {
        std::lock_guard lock(mutex);
        if (waiting.empty()) return;
        done = waiting.back();
        waiting.pop_back();
      }
      done.complete();
      std::this_thread::yield();
    }
  }
};

TEST(AsyncLookupOperator, TheStageThreadSleepsWhileItsCallsWaitOnCompletions) {
  SlowCalls calls;
  Output out;
  Lookup op([&calls](const std::int64_t& v) { return calls.call(v); }, 64, false, "lookup");
  Batch<std::int64_t>::Rows rows;
  for (std::int64_t v = 0; v < 64; ++v) rows.push_back(Record<std::int64_t>{v, v, std::nullopt});
  const auto wall = std::chrono::steady_clock::now();
  const double cpu = thread_cpu_seconds();
  std::thread pool([&calls] {
    std::this_thread::sleep_for(1s);
    calls.complete_all();
  });
  op.process(Element::data(Batch<std::int64_t>(std::move(rows))), out.emitter);
  op.flush(out.emitter);
  const double used = thread_cpu_seconds() - cpu;
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  pool.join();
  EXPECT_EQ(out.seen.size(), 64u);
  EXPECT_GE(waited, 1.0);
  EXPECT_LT(used, 0.05 * waited) << "the stage thread used " << used << " s of CPU in " << waited << " s";
}

TEST(AsyncLookupOperator, CallsStillWaitingWhenTheOperatorIsDestroyedCompleteIntoNothing) {
  SlowCalls calls;
  auto ready = std::make_shared<std::atomic<bool>>(false);
  std::thread completer;
  {
    Output out;
    Lookup op([&calls, ready](const std::int64_t& v) { return v % 2 == 0 ? calls.call(v) : polled_call(ready, v); },
              64, true, "lookup");
    Batch<std::int64_t>::Rows rows;
    for (std::int64_t v = 0; v < 64; ++v) rows.push_back(Record<std::int64_t>{v, v, std::nullopt});
    op.process(Element::data(Batch<std::int64_t>(std::move(rows))), out.emitter);
    EXPECT_EQ(op.outstanding(), 64u);
    // Completions arrive while the operator goes away, and after.
    completer = std::thread([&calls] { calls.complete_one_by_one(); });
  }
  completer.join();
  ready->store(true);
}

}  // namespace
}  // namespace rivul
