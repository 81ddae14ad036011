#pragma once

// The checkpoint rule of one graph (docs/checkpoints.md). Every stage that can
// reach the graph's shared state backend (operator, sink and two-input
// stages, and every subtask of a parallel operator or sink) is a participant,
// counted when the graph is built. At the barrier of checkpoint c a
// participant first does its own barrier work and forwards the barrier, then
// arrives here and waits. The last participant to arrive takes checkpoint c
// (a snapshot of the backend, or a capture that the graph's one snapshot
// worker persists), once; every participant is released after the capture,
// and the subtask acknowledges c once. A participant whose run ended no
// longer holds checkpoints back; one cut short (stopped, or an input closed
// as cancelled) lets no checkpoint complete any more.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/checkpoint_barrier.h"

namespace rivul {

struct RuntimeContext;
class SnapshotWorker;

namespace detail {

// True for the barrier of a stream that reached the end of its input: the one
// barrier on which a sink commits what it holds.
inline bool is_terminal_barrier(const CheckpointBarrier& b) noexcept { return b.terminal; }

// True for every barrier under the terminal id, also the one a fan-in releases
// without the flag when one of its inputs ended early: no checkpoint is ever
// taken, staged or acknowledged under that id.
inline bool is_end_of_stream_barrier(const CheckpointBarrier& b) noexcept {
  return b.terminal || b.checkpoint_id == CheckpointBarrier::kTerminalId;
}

class ChainBarrierEpoch {
 public:
  ChainBarrierEpoch();
  ~ChainBarrierEpoch();
  ChainBarrierEpoch(const ChainBarrierEpoch&) = delete;
  ChainBarrierEpoch& operator=(const ChainBarrierEpoch&) = delete;

  // While the graph is built: a new participant, by its index.
  std::size_t add_participant();
  std::size_t participants() const;

  // On participant `member`'s thread, after its own work at the barrier of
  // checkpoint `id` (and after forwarding it): counts the arrival, takes the
  // checkpoint when this is the last arrival, and returns once the
  // checkpoint was taken or will not be (cancelled or cut). `ctx` is the
  // participant's context: its state backend, memory budget and
  // acknowledgement callback serve a capture taken on this thread. Without
  // `wait` it returns at once after counting (and settling): for a stage
  // inside the loop of another participant, which arrives after it on the
  // same thread and waits for both.
  void arrive(std::size_t member, std::uint64_t id, RuntimeContext& ctx, bool wait = true);
  // At the end of participant `member`'s run, on its thread, whatever ended
  // it. `clean`: its stream ended normally, so the checkpoints still open
  // need it no more (one may be taken here). `stopping`: the job is being
  // stopped. The last participant to leave shuts the snapshot worker down:
  // drained, or cancelled when stopping.
  void leave(std::size_t member, bool clean, bool stopping, RuntimeContext& ctx);
  // From any thread: releases every waiter; no checkpoint is taken any more.
  void cancel();

  // A participant that could not store its part of checkpoint `id` records
  // why before it arrives; the checkpoint is then acknowledged as failed
  // with the first reason recorded, and nothing of it is persisted.
  void record_failure(std::uint64_t id, std::string reason);

  // The highest checkpoint id taken or given up so far.
  std::uint64_t resolved() const;
  bool is_cancelled() const;
  // Waits up to `timeout_ms` for cancel(); true when it came.
  bool wait_cancelled_for(std::int64_t timeout_ms);

 private:
  struct Member {
    std::uint64_t highest = 0;  // the last checkpoint it arrived at
    bool left = false;
  };
  // A checkpoint some participant arrived at and that is not resolved.
  struct Pending {
    std::vector<bool> arrived;  // by participant
  };

  // Takes every pending checkpoint that can be settled, lowest first; the
  // lock is released while one is captured and acknowledged. Only one
  // thread settles at a time, so checkpoints are taken in order.
  void settle_(std::unique_lock<std::mutex>& lock, RuntimeContext& ctx);
  // Complete: every participant arrived or left. Broken: a participant went
  // on to a later checkpoint without arriving at this one, so its state
  // cannot be cut at this checkpoint.
  bool complete_(const Pending& pending) const;
  bool broken_(std::uint64_t id, const Pending& pending) const;
  std::optional<std::string> take_failure_(std::uint64_t id);
  void shut_worker_down_(bool stopping);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Member> members_;
  std::size_t left_ = 0;
  std::map<std::uint64_t, Pending> pending_;
  std::uint64_t resolved_ = 0;
  bool settling_ = false;
  bool shut_down_ = false;  // the last participant to leave shuts the worker down
  bool cancelled_ = false;  // by cancel()
  bool cut_ = false;        // a participant's run was cut short
  std::vector<std::pair<std::uint64_t, std::string>> failures_;  // (checkpoint id, reason), the first per id
  // Created by the first capture that needs it; used by the settling thread
  // only and shut down by the last participant to leave.
  std::unique_ptr<SnapshotWorker> worker_;
};

// Leaves the checkpoint rule on every way out of a participant's run: as
// finish() says, or cut short when an exception leaves the run.
class ParticipantExit {
 public:
  ParticipantExit(ChainBarrierEpoch& epoch, std::size_t member, RuntimeContext& ctx) noexcept
      : epoch_(epoch), member_(member), ctx_(ctx) {}
  ~ParticipantExit();
  ParticipantExit(const ParticipantExit&) = delete;
  ParticipantExit& operator=(const ParticipantExit&) = delete;

  void finish(bool clean, bool stopping);

 private:
  ChainBarrierEpoch& epoch_;
  std::size_t member_;
  RuntimeContext& ctx_;
  bool done_ = false;
};

}  // namespace detail

}  // namespace rivul
