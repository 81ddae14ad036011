#include "async/completion_executor.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <unistd.h>

namespace rivul::async {

ThreadPoolCompletionExecutor::ThreadPoolCompletionExecutor(std::size_t threads) {
  const std::size_t n = threads == 0 ? 1 : threads;
  workers_.reserve(n);  // a count no vector can hold fails here, before any thread starts
  try {
    for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { loop_(); });
  } catch (...) {
    stop_and_join_();
    throw;
  }
}

ThreadPoolCompletionExecutor::~ThreadPoolCompletionExecutor() { stop_and_join_(); }

void ThreadPoolCompletionExecutor::stop_and_join_() noexcept {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
}

void ThreadPoolCompletionExecutor::enqueue_(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void ThreadPoolCompletionExecutor::submit_blocking(std::function<void()> job) {
  enqueue_(std::move(job));
}

void ThreadPoolCompletionExecutor::submit_read(int fd, void* buf, std::size_t len,
                                               std::function<void(long long)> completion) {
  enqueue_([fd, buf, len, completion = std::move(completion)] {
    const ssize_t n = ::read(fd, buf, len);
    completion(n < 0 ? -static_cast<long long>(errno) : static_cast<long long>(n));
  });
}

void ThreadPoolCompletionExecutor::loop_() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything queued has run
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // A job has nobody to report to; a throwing one must not take the worker
    // (and with it the process) down.
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ThreadPoolCompletionExecutor: job threw: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "ThreadPoolCompletionExecutor: job threw a non-standard exception\n");
    }
  }
}

}  // namespace rivul::async
