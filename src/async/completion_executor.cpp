#include "async/completion_executor.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <unistd.h>

namespace rivul::async {

namespace {
// Set by the destructor when a job of the pool destroys that pool on one of
// its workers: the worker then leaves its loop without touching the pool.
thread_local bool g_pool_destroyed_by_job = false;
}  // namespace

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
  const std::thread::id self = std::this_thread::get_id();
  bool from_job = false;
  for (auto& t : workers_) {
    if (!t.joinable()) continue;
    if (t.get_id() == self) {
      // Destroyed from one of its own jobs: this thread cannot join itself.
      t.detach();
      from_job = true;
    } else {
      t.join();
    }
  }
  if (!from_job) return;
  g_pool_destroyed_by_job = true;
  // With no other worker left, what is still queued runs here.
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    run_guarded_(job);
  }
}

void ThreadPoolCompletionExecutor::run_guarded_(const std::function<void()>& job) noexcept {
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
    run_guarded_(job);
    if (g_pool_destroyed_by_job) {
      // The job destroyed this pool: nothing of it may be touched any more.
      g_pool_destroyed_by_job = false;
      return;
    }
  }
}

}  // namespace rivul::async
