/*
 * Runs one thread that takes captures from a bounded queue, persists each through its backend and
 * reports the outcome to its completion function. A producer charges the capture's bytes to the
 * budget before queueing it, and the reservation travels with the job. Shutdown closes the queue,
 * which ends the loop; the stop flag decides whether jobs still queued are persisted or dropped.
 * The joining thread waits on a finished flag rather than in the join itself, so it can report a
 * persist that hangs.
 */
#include "runtime/snapshot_worker.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include "logging/logging.h"
#include "runtime/base/bounded_channel_impl.h"

namespace rivul {

template class BoundedChannel<SnapshotWorker::Pending>;

SnapshotWorker::SnapshotWorker(std::size_t capacity, std::shared_ptr<MemoryBudget> budget)
    : budget_(std::move(budget)), queue_(capacity, "snapshot-worker"), hooks_(&detail::default_channel_stall_hooks()) {
  queue_.set_stuck_report_ms(kJoinReportMs);
  // The worker waits for jobs as long as the stage runs; that is no stall.
  queue_.set_pop_stall_reports(false);
}

SnapshotWorker::~SnapshotWorker() {
  // Set before the close, so a worker that the close wakes already sees the flag.
  stop_.store(true, std::memory_order_release);
  queue_.close(false);
  join_with_heartbeat_("destructor");
}

// Null restores the default hooks. The pointer is a plain field the worker reads, so set it before
// start().
void SnapshotWorker::set_stall_hooks(detail::ChannelStallHooks* hooks) noexcept {
  hooks_ = hooks ? hooks : &detail::default_channel_stall_hooks();
}

void SnapshotWorker::start() { thread_ = std::thread([this] { loop_(); }); }

bool SnapshotWorker::enqueue(Job job) {
  // Capacity, not size: the charge covers what the buffer really holds.
  const std::uint64_t bytes = job.handle.bytes.capacity() * sizeof(std::byte);
  MemoryReservation reservation;
  if (budget_ && bytes != 0) {
    budget_->acquire(bytes, MemoryCategory::Checkpoint);
    reservation = MemoryReservation(budget_, MemoryCategory::Checkpoint, bytes);
  }
  return queue_.push(Pending{std::move(reservation), std::move(job.handle), job.backend, std::move(job.done)});
}

void SnapshotWorker::drain_and_join() {
  queue_.close(false);
  join_with_heartbeat_("drain_and_join");
}

void SnapshotWorker::cancel_and_join() {
  stop_.store(true, std::memory_order_seq_cst);
  queue_.close(false);
  join_with_heartbeat_("cancel_and_join");
}

void SnapshotWorker::loop_() {
  while (auto entry = queue_.pop()) {
    if (stop_.load(std::memory_order_acquire)) continue;  // discarded; the reservation goes with it
    // Read now because persist takes the handle by move below.
    const std::uint64_t id = entry->handle.checkpoint_id.value();
    in_flight_.store(id, std::memory_order_release);
    const auto t0 = hooks_->now();
    bool ok = true;
    std::string error;
    try {
      (void)entry->backend->persist(std::move(entry->handle));
    } catch (const std::exception& e) {
      ok = false;
      error = e.what();
    } catch (...) {
      ok = false;
      error = "unknown exception";
    }
    const auto took = hooks_->now() - t0;
    in_flight_.store(0, std::memory_order_release);
    // A persist of 7.8 s is reported as took=7s; one of 4.9 s writes nothing.
    if (std::chrono::duration_cast<std::chrono::nanoseconds>(took).count() >= kSlowPersistNs) {
      char line[128];
      const int n = std::snprintf(line, sizeof line, "SNAPSHOT_PERSIST_SLOW ckpt=%llu took=%llds ok=%d\n",
                                  static_cast<unsigned long long>(id),
                                  static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(took).count()),
                                  ok ? 1 : 0);
      if (n > 0) hooks_->write(std::string_view(line, static_cast<std::size_t>(n)));
    }
    // Runs for failed persists too, with ok false and the error text, but not for discarded jobs.
    if (entry->done) {
      // An exception here would end the process from this thread.
      try {
        entry->done(id, ok, std::move(error));
      } catch (const std::exception& e) {
        log::error("runtime.snapshot", std::string("checkpoint completion callback failed: ") + e.what());
      } catch (...) {
        log::error("runtime.snapshot", "checkpoint completion callback failed: unknown exception");
      }
    }
  }
  {
    // Under the mutex, so a joiner between its check and its wait cannot miss the notification.
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  cv_.notify_all();
}

void SnapshotWorker::join_with_heartbeat_(const char* via) {
  // Not joinable if never started or already joined, as when the destructor follows
  // drain_and_join().
  if (!thread_.joinable()) return;
  const auto start = hooks_->now();
  auto deadline = start + std::chrono::milliseconds(kJoinReportMs);
  {
    std::unique_lock lock(mutex_);
    while (!finished_) {
      const bool notified = hooks_->wait_until(cv_, lock, deadline);
      if (finished_) break;
      // An early wakeup with neither the flag set nor the deadline reached just waits again.
      if (!notified || hooks_->now() >= deadline) {
        const auto held = std::chrono::duration_cast<std::chrono::seconds>(hooks_->now() - start).count();
        char line[192];
        const int n = std::snprintf(line, sizeof line, "SNAPSHOT_WORKER_JOIN_STUCK via=%s held=%llds mid_persist_ckpt=%llu\n",
                                    via, static_cast<long long>(held),
                                    static_cast<unsigned long long>(in_flight_.load(std::memory_order_acquire)));
        // snprintf returns the length it wanted, which may exceed the buffer, hence the clamp.
        if (n > 0) hooks_->write(std::string_view(line, static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1));
        // Steps from the old deadline, so reports fall due at 3 s, 6 s, 9 s.
        deadline += std::chrono::milliseconds(kJoinReportMs);
      }
    }
  }
  thread_.join();
}

}  // namespace rivul
