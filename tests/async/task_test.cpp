#include "async/task.h"

#include <gtest/gtest.h>

#include <coroutine>
#include <future>
#include <memory>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

namespace rivul::async {
namespace {

// Suspends until the test resumes the stored handle, as a remote completion would.
struct ManualEvent {
  std::coroutine_handle<> waiter;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) noexcept { waiter = h; }
  void await_resume() const noexcept {}
};

struct DeepError : std::runtime_error {
  static inline const DeepError* thrown = nullptr;
  static inline int copies = 0;
  explicit DeepError(const std::string& m) : std::runtime_error(m) { thrown = this; }
  DeepError(const DeepError& o) : std::runtime_error(o) { ++copies; }
};

Task<int> leaf(std::vector<std::string>& log, ManualEvent* ev, bool fail) {
  log.push_back("leaf start");
  if (ev) co_await *ev;
  if (fail) throw DeepError("leaf failed");
  log.push_back("leaf end");
  co_return 40;
}

Task<int> middle(std::vector<std::string>& log, ManualEvent* ev, bool fail) {
  int v = co_await leaf(log, ev, fail);
  log.push_back("middle end");
  co_return v + 1;
}

Task<std::string> outer(std::vector<std::string>& log, ManualEvent* ev, bool fail) {
  int v = co_await middle(log, ev, fail);
  co_return std::to_string(v + 1);
}

TEST(TaskTest, LazyStartAndOwnerResume) {
  std::vector<std::string> log;
  {
    auto t = outer(log, nullptr, false);
    EXPECT_FALSE(t.done());
  }
  EXPECT_TRUE(log.empty()) << "a task destroyed unawaited must run none of its body";

  auto t = outer(log, nullptr, false);
  t.resume();  // completes without any suspension, the whole chain in one call
  ASSERT_TRUE(t.done());
  EXPECT_EQ(t.get(), "42");
  EXPECT_EQ(log, (std::vector<std::string>{"leaf start", "leaf end", "middle end"}));
  t.resume();  // no-op on a finished task
}

TEST(TaskTest, SuspendedChainResumesThroughContinuations) {
  std::vector<std::string> log;
  ManualEvent ev;
  auto t = outer(log, &ev, false);
  t.resume();
  EXPECT_FALSE(t.done());
  ASSERT_TRUE(ev.waiter);
  EXPECT_EQ(log, std::vector<std::string>{"leaf start"});
  ev.waiter.resume();  // the completion: one resume finishes every frame above
  ASSERT_TRUE(t.done());
  EXPECT_EQ(t.get(), "42");
}

TEST(TaskTest, ExceptionThreeAwaitsDeepReachesGet) {
  for (bool suspended : {false, true}) {
    std::vector<std::string> log;
    ManualEvent ev;
    DeepError::copies = 0;
    auto t = outer(log, suspended ? &ev : nullptr, true);
    t.resume();
    if (suspended) ev.waiter.resume();
    ASSERT_TRUE(t.done());
    try {
      t.get();
      FAIL() << "get() must rethrow";
    } catch (const DeepError& e) {
      EXPECT_STREQ(e.what(), "leaf failed");
      EXPECT_EQ(&e, DeepError::thrown) << "the same exception object travels up";
      EXPECT_EQ(DeepError::copies, 0);
    }
    EXPECT_EQ(log, std::vector<std::string>{"leaf start"}) << "nothing after the throw runs";
  }
}

TEST(TaskTest, AwaitingFinishedTaskDoesNotSuspend) {
  auto produce = []() -> Task<std::unique_ptr<int>> { co_return std::make_unique<int>(7); };
  auto consume = [](Task<std::unique_ptr<int>>& started) -> Task<int> {
    EXPECT_TRUE(started.done());
    auto p = co_await started;  // move-only result moved out
    co_return *p * 6;
  };
  auto inner = produce();
  inner.resume();
  auto t = consume(inner);
  t.resume();
  ASSERT_TRUE(t.done());
  EXPECT_EQ(t.get(), 42);
}

TEST(TaskTest, GetErrors) {
  Task<int> empty;
  try {
    empty.get();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "rivul::async::Task::get(): empty task");
  }
  ManualEvent ev;
  auto t = [](ManualEvent& e) -> Task<int> {
    co_await e;
    co_return 1;
  }(ev);
  t.resume();
  try {
    t.get();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "rivul::async::Task::get(): not ready");
  }
  Task<int> moved = std::move(t);
  EXPECT_FALSE(t.valid());
  ev.waiter.resume();
  EXPECT_EQ(moved.get(), 1);
}

TEST(TaskTest, DestroyingSuspendedTaskDestroysAwaitedFrames) {
  struct Guard {
    std::vector<std::string>* log;
    const char* name;
    ~Guard() { log->push_back(std::string("destroyed ") + name); }
  };
  std::vector<std::string> log;
  ManualEvent ev;
  auto inner = [](std::vector<std::string>& l, ManualEvent& e) -> Task<void> {
    Guard g{&l, "inner"};
    co_await e;
    l.push_back("inner continued");
  };
  auto outer_task = [&inner](std::vector<std::string>& l, ManualEvent& e) -> Task<void> {
    Guard g{&l, "outer"};
    co_await inner(l, e);
    l.push_back("outer continued");
  };
  {
    auto t = outer_task(log, ev);
    t.resume();
    ASSERT_TRUE(ev.waiter);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"destroyed inner", "destroyed outer"}));
}

TEST(TaskTest, LongAwaitLoopDoesNotGrowStack) {
  // Each await of a synchronously finishing child transfers control back and
  // forth; without symmetric transfer this would nest one frame per await.
  auto one = []() -> Task<int> { co_return 1; };
  auto loop = [&one](int n) -> Task<long> {
    long sum = 0;
    for (int i = 0; i < n; ++i) sum += co_await one();
    co_return sum;
  };
  auto t = loop(200'000);
  t.resume();
  ASSERT_TRUE(t.done());
  EXPECT_EQ(t.get(), 200'000);
}

TEST(TaskTest, ChildResumedOnAnotherThreadContinuesItsAwaiter) {
  // The child hands itself to a thread that resumes it at once, racing with the
  // awaiter that is still suspending; every await must complete exactly once.
  struct ResumeElsewhere {
    std::vector<std::thread>* threads;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { threads->emplace_back([h] { h.resume(); }); }
    void await_resume() const noexcept {}
  };
  std::vector<std::thread> threads;
  auto child = [](std::vector<std::thread>& t, int i) -> Task<int> {
    co_await ResumeElsewhere{&t};
    co_return i;
  };
  std::promise<long> finished;
  auto parent = [&](int n) -> Task<void> {
    long sum = 0;
    for (int i = 0; i < n; ++i) sum += co_await child(threads, i);
    finished.set_value(sum);
  };
  auto fut = finished.get_future();
  auto t = parent(100);
  t.resume();
  EXPECT_EQ(fut.get(), 99 * 100 / 2);
  // Each thread is started by the previous one's resumption; by now all ran.
  for (std::size_t i = 0; i < threads.size(); ++i) threads[i].join();
  EXPECT_TRUE(t.done());
}

}  // namespace
}  // namespace rivul::async
