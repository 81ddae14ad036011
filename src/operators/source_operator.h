#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "core/checkpoint_barrier.h"
#include "operators/stage_identity.h"
#include "runtime/base/emitter.h"

namespace rivul {

struct RuntimeContext;
class StateBackend;

// A stage without input that produces records T. Only produce() must be
// written. Everything runs on the stage's thread except cancel() and the
// barrier queue, which other threads use.
template <typename T>
class Source : public detail::StageIdentity {
 public:
  virtual ~Source() = default;

  virtual void open() {}
  virtual void close() {}
  // Emits zero or more batches; false once there is nothing more to produce.
  virtual bool produce(Emitter<T>& out) = 0;
  virtual void cancel() { cancelled_.store(true, std::memory_order_release); }
  virtual bool exit_cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  virtual bool is_bounded() const { return false; }
  virtual std::uint64_t split_count() const { return 1; }
  virtual bool emit_terminal_barrier_on_exit() const { return true; }
  virtual void flush(Emitter<T>&) {}
  // True for a source that calls out.wake_owed() before produce() waits for
  // anything: its batches may then leave their reader asleep for a while
  // (Emitter::defer_wakes).
  virtual bool wakes_owed_before_waiting() const { return false; }
  // True once produce() has ended because another writer in this process
  // feeds the stage's output channel directly: the stage then leaves it open
  // and untouched, for that writer to end.
  virtual bool output_handed_over() const { return false; }
  virtual std::string name() const { return "source"; }
  virtual void snapshot_offset(StateBackend&, OperatorId, CheckpointId) {}
  // True when a saved position was found.
  virtual bool restore_offset(StateBackend&, OperatorId) { return false; }
  virtual void notify_checkpoint_complete(std::uint64_t) {}
  virtual void notify_checkpoint_aborted(std::uint64_t) {}

  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

  // Set by the source stage while it runs.
  RuntimeContext* context() const noexcept { return ctx_; }
  void set_context(RuntimeContext* ctx) noexcept { ctx_ = ctx; }

  // Barriers requested of this source, from any thread; the stage takes them
  // off between produce calls, oldest first.
  void enqueue_barrier(CheckpointBarrier barrier) {
    std::lock_guard lock(barrier_mutex_);
    pending_barriers_.push_back(barrier);
  }
  std::optional<CheckpointBarrier> take_pending_barrier() {
    std::lock_guard lock(barrier_mutex_);
    if (pending_barriers_.empty()) return std::nullopt;
    CheckpointBarrier b = pending_barriers_.front();
    pending_barriers_.pop_front();
    return b;
  }

 protected:
  std::atomic<bool> cancelled_{false};
  RuntimeContext* ctx_ = nullptr;

 private:
  std::mutex barrier_mutex_;
  std::deque<CheckpointBarrier> pending_barriers_;
};

extern template class Source<std::int64_t>;
extern template class Source<std::string>;

}  // namespace rivul
