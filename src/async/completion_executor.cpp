#include "async/completion_executor.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <unistd.h>

namespace rivul::async {

ThreadPoolCompletionExecutor::ThreadPoolCompletionExecutor(std::size_t threads)
    : shared_(std::make_shared<Shared>()) {
  const std::size_t n = threads == 0 ? 1 : threads;
  workers_.reserve(n);  // a count no vector can hold fails here, before any thread starts
  try {
    for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([shared = shared_] { loop_(shared); });
  } catch (...) {
    stop_and_join_();
    throw;
  }
}

ThreadPoolCompletionExecutor::~ThreadPoolCompletionExecutor() { stop_and_join_(); }

void ThreadPoolCompletionExecutor::stop_and_join_() noexcept {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->cv.notify_all();
  const std::thread::id self = std::this_thread::get_id();
  bool from_worker = false;
  for (auto& t : workers_) {
    if (!t.joinable()) continue;
    if (t.get_id() == self) {
      // Ended on one of its own workers, which cannot join itself: it is let
      // go, and leaves its loop once the job it is in returns.
      t.detach();
      from_worker = true;
    } else {
      t.join();
    }
  }
  if (!from_worker) return;
  // With no other worker left, what is still queued runs here.
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->queue.empty()) return;
      job = std::move(shared_->queue.front());
      shared_->queue.pop_front();
    }
    run_guarded_(job);
  }
}

void ThreadPoolCompletionExecutor::run_guarded_(std::function<void()>& job) noexcept {
  // A job has nobody to report to; a throwing one must not take the worker
  // (and with it the process) down.
  try {
    job();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ThreadPoolCompletionExecutor: job threw: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "ThreadPoolCompletionExecutor: job threw a non-standard exception\n");
  }
  // What the job holds goes now, while the worker is between jobs: it may be
  // the pool's last owner.
  job = nullptr;
}

void ThreadPoolCompletionExecutor::submit_blocking(std::function<void()> job) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back(std::move(job));
  }
  shared_->cv.notify_one();
}

void ThreadPoolCompletionExecutor::submit_read(int fd, void* buf, std::size_t len,
                                               std::function<void(long long)> completion) {
  submit_blocking([fd, buf, len, completion = std::move(completion)] {
    const ssize_t n = ::read(fd, buf, len);
    completion(n < 0 ? -static_cast<long long>(errno) : static_cast<long long>(n));
  });
}

void ThreadPoolCompletionExecutor::loop_(const std::shared_ptr<Shared>& shared) {
  // Touches only `shared`, never the pool object, which may be gone.
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(shared->mutex);
      shared->cv.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
      if (shared->queue.empty()) return;  // stopping, and everything queued has run
      job = std::move(shared->queue.front());
      shared->queue.pop_front();
    }
    run_guarded_(job);
  }
}

}  // namespace rivul::async
