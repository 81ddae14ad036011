/*
 * Settles the checkpoints of a graph one at a time, on the thread of whichever participant's
 * arrival or clean exit makes the lowest pending one ready. arrive() and a clean leave() record
 * their event under mutex_ and then run settle_(), which works upwards through pending_ and raises
 * resolved_, the value that waiting participants watch through cv_. The mutex is released during
 * capture and acknowledgement, so settling_ keeps that work, and the use of worker_, to one
 * thread. A cancel or a run cut short ends further settling.
 */
#include "runtime/chain_barrier_epoch.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "runtime/base/runtime_context.h"
#include "runtime/snapshot_worker.h"
#include "state/state_backend.h"

namespace rivul::detail {

namespace {

std::string broken_checkpoint_text(std::uint64_t id) {
  return "checkpoint " + std::to_string(id) +
         " did not reach every stage of the subtask: a stage went on to a later checkpoint without its barrier";
}

}  // namespace

ChainBarrierEpoch::ChainBarrierEpoch() = default;

// A worker no participant shut down (one never ran) is cancelled and joined
// by its own destructor.
ChainBarrierEpoch::~ChainBarrierEpoch() = default;

std::size_t ChainBarrierEpoch::add_participant() {
  std::lock_guard lock(mutex_);
  members_.emplace_back();
  // Keeps each arrived list as long as members_, since complete_() and broken_() index it by
  // member.
  for (auto& [id, pending] : pending_) pending.arrived.push_back(false);
  return members_.size() - 1;
}

std::size_t ChainBarrierEpoch::participants() const {
  std::lock_guard lock(mutex_);
  return members_.size();
}

bool ChainBarrierEpoch::complete_(const Pending& pending) const {
  for (std::size_t m = 0; m < members_.size(); ++m) {
    if (!members_[m].left && !pending.arrived[m]) return false;
  }
  return true;
}

bool ChainBarrierEpoch::broken_(std::uint64_t id, const Pending& pending) const {
  for (std::size_t m = 0; m < members_.size(); ++m) {
    // With checkpoint 5 pending, a member that never arrived at it but has highest 6 will not come
    // back for 5, so waiting on would block the others.
    if (!members_[m].left && !pending.arrived[m] && members_[m].highest > id) return true;
  }
  return false;
}

std::optional<std::string> ChainBarrierEpoch::take_failure_(std::uint64_t id) {
  std::optional<std::string> found;
  // Reasons for lower ids go too, as checkpoints settle in ascending order: with 3, 5 and 7
  // recorded, taking 5 returns its reason, drops 3 and keeps 7.
  std::erase_if(failures_, [&](auto& f) {
    if (f.first == id) found = std::move(f.second);
    return f.first <= id;
  });
  return found;
}

void ChainBarrierEpoch::settle_(std::unique_lock<std::mutex>& lock, RuntimeContext& ctx) {
  if (settling_) return;  // the settling thread looks again after each checkpoint
  settling_ = true;
  // Whatever leaves this function, the next arrival may settle again.
  struct Done {
    ChainBarrierEpoch& epoch;
    std::unique_lock<std::mutex>& lock;
    ~Done() {
      // An exception may leave the loop while the mutex is released; settling_ must still be
      // changed under it.
      if (!lock.owns_lock()) lock.lock();
      epoch.settling_ = false;
      epoch.cv_.notify_all();
    }
  } done{*this, lock};

  while (!cancelled_ && !cut_ && !pending_.empty()) {
    const auto it = pending_.begin();
    const std::uint64_t id = it->first;
    std::optional<std::string> failure;
    if (broken_(id, it->second)) {
      failure = broken_checkpoint_text(id);
    } else if (!complete_(it->second)) {
      // Higher ids wait behind the lowest one, even when they are complete themselves.
      break;
    }
    pending_.erase(it);
    // The recorded reason is consumed in either case, but the text of a broken checkpoint takes
    // precedence.
    if (std::optional<std::string> recorded = take_failure_(id); recorded && !failure) failure = std::move(recorded);
    lock.unlock();

    StateBackend* backend = ctx.state_backend;
    bool ok = !failure;
    std::string error = std::move(failure).value_or("");
    std::optional<CaptureHandle> handle;
    if (ok && backend != nullptr) {
      try {
        if (backend->supports_async_persist()) {
          if (!worker_) {
            worker_ = std::make_unique<SnapshotWorker>(1, ctx.memory_budget);
            worker_->start();
          }
          handle = backend->capture(CheckpointId(id));
        } else {
          (void)backend->snapshot(CheckpointId(id));
        }
      } catch (const std::exception& e) {
        ok = false;
        error = e.what();
      }
    }

    // Every participant goes on as soon as the state is taken; persisting
    // and acknowledging follow.
    lock.lock();
    // Raised for failed checkpoints as well, otherwise their participants would wait forever.
    resolved_ = std::max(resolved_, id);
    cv_.notify_all();
    lock.unlock();

    if (handle) {
      SnapshotWorker::Done ack;
      if (ctx.on_checkpoint_ack) {
        ack = [callback = ctx.on_checkpoint_ack](std::uint64_t ckpt, bool good, std::string text) {
          callback(CheckpointId(ckpt), good, std::move(text));
        };
      }
      // From here the worker's job carries the acknowledgement; a synchronous snapshot, a failure
      // or a graph without a backend is acknowledged on this thread below.
      worker_->enqueue(SnapshotWorker::Job{std::move(*handle), &backend->persisting_backend(), std::move(ack)});
    } else if (ctx.on_checkpoint_ack) {
      ctx.on_checkpoint_ack(CheckpointId(id), ok, std::move(error));
    }
    lock.lock();
  }
}

void ChainBarrierEpoch::arrive(std::size_t member, std::uint64_t id, RuntimeContext& ctx, bool wait) {
  std::unique_lock lock(mutex_);
  if (cancelled_ || cut_) return;
  Member& m = members_.at(member);
  m.highest = std::max(m.highest, id);
  // An id already passed is not reopened: with resolved_ at 7, an arrival at 5 adds no entry and
  // its wait ends at once.
  if (id > resolved_) {
    Pending& pending = pending_[id];
    if (pending.arrived.empty()) pending.arrived.assign(members_.size(), false);
    pending.arrived[member] = true;
  }
  settle_(lock, ctx);
  if (wait) cv_.wait(lock, [&] { return resolved_ >= id || cancelled_ || cut_; });
}

void ChainBarrierEpoch::leave(std::size_t member, bool clean, bool stopping, RuntimeContext& ctx) {
  bool last = false;
  {
    std::unique_lock lock(mutex_);
    Member& m = members_.at(member);
    if (m.left) return;
    // From now on complete_() and broken_() skip this member, so its exit alone can make a pending
    // checkpoint ready.
    m.left = true;
    ++left_;
    if (!clean) {
      cut_ = true;
      cv_.notify_all();
    } else {
      settle_(lock, ctx);
    }
    // A checkpoint still being taken on another thread uses the worker.
    cv_.wait(lock, [&] { return !settling_; });
    // Several leavers can wake here with left_ at the full count; shut_down_ picks one of them.
    // The join then runs after the mutex is released, so it holds up no other caller.
    if (left_ == members_.size() && !shut_down_) {
      shut_down_ = true;
      last = true;
    }
  }
  if (last) shut_worker_down_(stopping);
}

void ChainBarrierEpoch::shut_worker_down_(bool stopping) {
  if (!worker_) return;
  if (stopping) {
    worker_->cancel_and_join();
  } else {
    worker_->drain_and_join();
  }
  worker_.reset();
}

void ChainBarrierEpoch::cancel() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a waiter between testing its condition and going to sleep cannot
    // miss the notification.
    cancelled_ = true;
  }
  cv_.notify_all();
}

void ChainBarrierEpoch::record_failure(std::uint64_t id, std::string reason) {
  std::lock_guard lock(mutex_);
  for (const auto& f : failures_) {
    if (f.first == id) return;
  }
  failures_.emplace_back(id, std::move(reason));
}

std::uint64_t ChainBarrierEpoch::resolved() const {
  std::lock_guard lock(mutex_);
  return resolved_;
}

bool ChainBarrierEpoch::is_cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool ChainBarrierEpoch::wait_cancelled_for(std::int64_t timeout_ms) {
  std::unique_lock lock(mutex_);
  // Notifications for settled checkpoints or a cut run do not end this wait early, since only
  // cancelled_ is tested.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return cancelled_; });
}

ParticipantExit::~ParticipantExit() {
  if (done_) return;
  try {
    // Reached without finish(), so the run counts as cut short and the worker, if this is the last
    // member, is cancelled. Exceptions stop here because one escaping a destructor would terminate
    // the process.
    epoch_.leave(member_, false, true, ctx_);
  } catch (...) {
  }
}

void ParticipantExit::finish(bool clean, bool stopping) {
  done_ = true;
  epoch_.leave(member_, clean, stopping, ctx_);
}

}  // namespace rivul::detail
