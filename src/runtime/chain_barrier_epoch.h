#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/checkpoint_barrier.h"

namespace rivul::detail {

// True for the barrier of a stream that reached the end of its input: the one
// barrier on which a sink commits what it holds.
inline bool is_terminal_barrier(const CheckpointBarrier& b) noexcept { return b.terminal; }

// True for every barrier under the terminal id, also the one a fan-in releases
// without the flag when one of its inputs ended early: no checkpoint is ever
// taken, staged or acknowledged under that id.
inline bool is_end_of_stream_barrier(const CheckpointBarrier& b) noexcept {
  return b.terminal || b.checkpoint_id == CheckpointBarrier::kTerminalId;
}

// Per graph: the highest checkpoint id whose state the chain's owner stage has
// taken. Stages upstream of the owner wait here after forwarding a barrier, so
// they never run ahead of the snapshot; cancellation releases every waiter.
// A stage that is not the owner and cannot store its part of a checkpoint
// records that here before it forwards the barrier, and the owner turns it
// into the one failed acknowledgement of that checkpoint.
struct ChainBarrierEpoch {
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t completed = 0;
  bool cancelled = false;
  std::vector<std::pair<std::uint64_t, std::string>> failures;  // (checkpoint id, reason), the first per id

  void record_failure(std::uint64_t id, std::string reason) {
    std::lock_guard lock(mutex);
    for (const auto& f : failures) {
      if (f.first == id) return;
    }
    failures.emplace_back(id, std::move(reason));
  }

  // The failure recorded for `id`, if any; forgets it and every older one.
  std::optional<std::string> take_failure(std::uint64_t id) {
    std::lock_guard lock(mutex);
    std::optional<std::string> found;
    std::erase_if(failures, [&](auto& f) {
      if (f.first == id) found = std::move(f.second);
      return f.first <= id;
    });
    return found;
  }

  // Raises `completed` to `id` when larger and wakes the waiters.
  void raise(std::uint64_t id) {
    {
      std::lock_guard lock(mutex);
      if (id > completed) completed = id;
    }
    cv.notify_all();
  }

  void cancel() {
    {
      std::lock_guard lock(mutex);
      cancelled = true;
    }
    cv.notify_all();
  }

  // Until the owner has taken checkpoint `id` or the graph was cancelled.
  void wait_for(std::uint64_t id) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return completed >= id || cancelled; });
  }

  bool is_cancelled() {
    std::lock_guard lock(mutex);
    return cancelled;
  }
};

}  // namespace rivul::detail
