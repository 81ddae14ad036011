#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/base/bounded_channel.h"
#include "memory/memory_budget.h"
#include "state/state_backend.h"

namespace rivul {

// Persists checkpoint captures on a thread of its own, so that a stage whose
// backend persists asynchronously takes only the capture at the barrier and
// goes on. The bytes of queued and running captures are charged to the
// stage's budget (category checkpoint) until their persist has finished.
class SnapshotWorker {
 public:
  // (checkpoint id, ok, error text), called once on the worker thread.
  using Done = std::function<void(std::uint64_t, bool, std::string)>;

  struct Job {
    CaptureHandle handle;
    StateBackend* backend = nullptr;  // not owned; outlives the worker
    Done done;
  };

  struct Pending {
    MemoryReservation reservation;
    CaptureHandle handle;
    StateBackend* backend = nullptr;
    Done done;
  };

  static constexpr std::int64_t kJoinReportMs = 3000;
  static constexpr std::int64_t kSlowPersistNs = 5'000'000'000;

  SnapshotWorker(std::size_t capacity, std::shared_ptr<MemoryBudget> budget);
  // Discards queued jobs, lets a running persist finish, joins.
  ~SnapshotWorker();
  SnapshotWorker(const SnapshotWorker&) = delete;
  SnapshotWorker& operator=(const SnapshotWorker&) = delete;

  void start();
  // Blocks while the queue is full. False when the queue is closed: the job is
  // released and its completion function never called. A budget refusal
  // throws MemoryLimitExceeded and queues nothing.
  bool enqueue(Job job);
  // Persists everything queued, then joins.
  void drain_and_join();
  // Discards queued jobs (no callback), lets a running persist finish, joins.
  void cancel_and_join();

  // Clock, timed wait and output of the stall lines; tests substitute them.
  void set_stall_hooks(detail::ChannelStallHooks* hooks) noexcept;

 private:
  void loop_();
  void join_with_heartbeat_(const char* via);

  std::shared_ptr<MemoryBudget> budget_;
  BoundedChannel<Pending> queue_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> in_flight_{0};
  bool finished_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
  detail::ChannelStallHooks* hooks_;
};

extern template class BoundedChannel<SnapshotWorker::Pending>;

}  // namespace rivul
