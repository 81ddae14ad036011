#include "async/completion_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <latch>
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
  ThreadPoolCompletionExecutor pool(4);
  std::latch all_running(4);
  std::latch finished(4);
  // Each job waits for the other three: completes only on four threads at once.
  for (int i = 0; i < 4; ++i)
    pool.submit_blocking([&] {
      all_running.arrive_and_wait();
      finished.count_down();
    });
  finished.wait();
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
