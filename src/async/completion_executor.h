#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace rivul::async {

// Runs work that must not block a stage thread.
class CompletionExecutor {
 public:
  virtual ~CompletionExecutor() = default;

  // Queues the job and returns at once; the job runs later on an executor thread.
  virtual void submit_blocking(std::function<void()> job) = 0;

  // Queues one read(2) of up to len bytes into buf; the completion then gets
  // the bytes read (0 at end of file) or minus errno. Short reads are passed on.
  virtual void submit_read(int fd, void* buf, std::size_t len,
                           std::function<void(long long)> completion) = 0;
};

// A fixed pool of threads over one first-in first-out queue. Destruction runs
// every job still queued, then joins the threads. The pool may end on one of
// its own workers (a job destroys it, or lets go of its last owner): that
// thread is let go instead of joined, and leaves once its job is done.
class ThreadPoolCompletionExecutor final : public CompletionExecutor {
 public:
  // Starts max(threads, 1) workers. If a worker cannot be started, the ones
  // already running are stopped and joined before the error propagates.
  explicit ThreadPoolCompletionExecutor(std::size_t threads);
  ~ThreadPoolCompletionExecutor() override;

  ThreadPoolCompletionExecutor(const ThreadPoolCompletionExecutor&) = delete;
  ThreadPoolCompletionExecutor& operator=(const ThreadPoolCompletionExecutor&) = delete;

  void submit_blocking(std::function<void()> job) override;
  void submit_read(int fd, void* buf, std::size_t len,
                   std::function<void(long long)> completion) override;

  std::size_t thread_count() const noexcept { return workers_.size(); }

 private:
  // What the workers use. Each worker holds it, so a worker that outlives the
  // pool object (one the pool ended on) still finds it whole.
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
  };

  static void loop_(const std::shared_ptr<Shared>& shared);
  void stop_and_join_() noexcept;
  static void run_guarded_(std::function<void()>& job) noexcept;

  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> workers_;
};

}  // namespace rivul::async
