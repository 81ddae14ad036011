#include "async/completion_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace rivul::async {
namespace {

TEST(ThreadPoolCompletionExecutorTest, ZeroThreadsStillRunsEveryQueuedJobInOrder) {
  std::vector<int> order;
  {
    ThreadPoolCompletionExecutor pool(0);
    EXPECT_EQ(pool.thread_count(), 1u);
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    pool.submit_blocking([opened] { opened.wait(); });  // hold the only worker
    for (int i = 0; i < 100; ++i) pool.submit_blocking([&order, i] { order.push_back(i); });
    gate.set_value();
  }  // the destructor drains the queue before joining
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadPoolCompletionExecutorTest, WorkersRunJobsConcurrently) {
  constexpr int kJobs = 4;
  constexpr auto kBound = std::chrono::seconds(30);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int met = 0;  // jobs that saw all four running at once
  int done = 0;
  {
    ThreadPoolCompletionExecutor pool(kJobs);
    // Each job waits, bounded, for the other three: all meet only on four
    // threads at once, and a pool that runs fewer fails instead of hanging.
    for (int i = 0; i < kJobs; ++i) {
      pool.submit_blocking([&] {
        std::unique_lock lock(mu);
        ++running;
        cv.notify_all();
        if (cv.wait_for(lock, kBound, [&] { return running == kJobs; })) ++met;
        ++done;
        cv.notify_all();
      });
    }
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kJobs * kBound, [&] { return done == kJobs; }));
  }
  EXPECT_EQ(met, kJobs);
}

// A job may destroy the pool that runs it: its own thread is let go instead
// of joined, and the jobs queued behind it still run.
TEST(ThreadPoolCompletionExecutorTest, AJobMayDestroyItsOwnPool) {
  for (std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(threads);
    auto pool = std::make_unique<ThreadPoolCompletionExecutor>(threads);
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::promise<void> destroyed;
    std::atomic<int> behind{0};
    pool->submit_blocking([&, opened] {
      opened.wait();
      pool.reset();
      destroyed.set_value();
    });
    for (int i = 0; i < 10; ++i) pool->submit_blocking([&] { ++behind; });
    gate.set_value();
    ASSERT_EQ(destroyed.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(behind.load(), 10);
  }
}

// The last owner of a pool may also be something a job holds, so that the
// pool ends when the finished job is let go, on whichever worker ran it,
// while the other workers are still busy or waiting. No worker may touch the
// pool once it is gone (the sanitizer run of this test catches one that does).
TEST(ThreadPoolCompletionExecutorTest, APoolOwnedByItsJobsEndsWithTheLastOfThem) {
  // Ends the pool when the last job lets it go, then says so.
  struct Owner {
    Owner(std::size_t threads, std::promise<void>* g)
        : pool(std::make_unique<ThreadPoolCompletionExecutor>(threads)), gone(g) {}
    std::unique_ptr<ThreadPoolCompletionExecutor> pool;
    std::promise<void>* gone;
    ~Owner() {
      pool.reset();
      gone->set_value();
    }
  };
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    std::promise<void> gone;
    auto owner = std::make_shared<Owner>(4, &gone);
    std::atomic<int> ran{0};
    constexpr int kJobs = 32;
    for (int i = 0; i < kJobs; ++i) owner->pool->submit_blocking([owner, &ran] { ++ran; });
    owner.reset();
    ASSERT_EQ(gone.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(ran.load(), kJobs);
  }
}

TEST(ThreadPoolCompletionExecutorTest, ThrowingJobDoesNotStopTheWorker) {
  std::atomic<int> ran{0};
  {
    ThreadPoolCompletionExecutor pool(1);
    pool.submit_blocking([] { throw std::runtime_error("job failure"); });
    pool.submit_blocking([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 1);
}

TEST(ThreadPoolCompletionExecutorTest, SubmitReadReportsBytesEndOfFileAndErrno) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "hello", 5), 5);
  ::close(fds[1]);
  ThreadPoolCompletionExecutor pool(1);
  char buf[16] = {};
  std::promise<long long> first, second;
  pool.submit_read(fds[0], buf, sizeof buf, [&](long long n) { first.set_value(n); });
  pool.submit_read(fds[0], buf, sizeof buf, [&](long long n) { second.set_value(n); });
  EXPECT_EQ(first.get_future().get(), 5);  // short read passed on
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(second.get_future().get(), 0);  // end of file
  ::close(fds[0]);

  std::promise<long long> bad;
  // -1: a descriptor that is certainly closed, unlike a just-closed number
  // that another thread could reuse.
  pool.submit_read(-1, buf, sizeof buf, [&](long long n) { bad.set_value(n); });
  EXPECT_EQ(bad.get_future().get(), -EBADF);
}

}  // namespace
}  // namespace rivul::async
