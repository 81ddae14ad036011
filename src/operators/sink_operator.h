#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "core/checkpoint_barrier.h"
#include "core/stream_element.h"
#include "operators/stage_identity.h"

namespace rivul {

struct RuntimeContext;

// A stage with one input of records T and no output. Only the const on_data
// must be written. Everything runs on the stage's thread except on_commit and
// on_abort, which the worker's commit dispatch may call until
// fence_commit_dispatch() has returned.
template <typename T>
class Sink : public detail::StageIdentity {
 public:
  virtual ~Sink() = default;

  virtual void open() {}
  virtual void close() {}
  // Instead of close() when the stage was stopped or its input aborted.
  virtual void close_cancelled() { close(); }
  virtual void on_data(const Batch<T>& batch) = 0;
  // The stage moves each batch in; override to take the rows over.
  virtual void on_data(Batch<T>&& batch) { on_data(static_cast<const Batch<T>&>(batch)); }
  virtual bool supports_columnar() const { return false; }
  // True when the columnar batch was consumed.
  virtual bool on_data_columnar(const Batch<T>&) { return false; }
  virtual void on_watermark(Watermark) {}
  virtual void on_barrier(CheckpointBarrier) {}
  virtual bool stages_state_at_barrier() const { return false; }
  virtual bool gates_checkpoint_ack() const { return false; }
  virtual std::uint64_t staged_commits_outstanding() const { return 0; }
  virtual void on_commit(std::uint64_t) {}
  virtual void on_abort(std::uint64_t) {}
  virtual void flush() {}
  // Before the stage waits for input that has not arrived: a sink that holds
  // back work to do it in runs (a wake-up, frames to send) does it now.
  virtual void on_input_idle() {}
  virtual std::string name() const { return "sink"; }
  // From another thread when the stage is cancelled: wakes a sink blocked in
  // one of its hooks (a wait for a peer) so the stage can end.
  virtual void cancel() {}
  // Whether the sink may run inside the loop of the stage that feeds it, on
  // that stage's thread, instead of on a thread of its own: for a sink whose
  // work per batch is small beside a hand-off between threads.
  virtual bool fuses_into_producer() const { return false; }
  // Whether the sink takes a batch still to be cut or decoded as it is, and
  // hands it to a reader in this process that settles it there: such a sink
  // also runs inside a split's loop, and the split's parts are cut on the
  // threads of the readers behind it instead of on one of the sink's own.
  virtual bool hands_on_uncut() const { return false; }

  // Closes commit dispatch to this sink: sets the fence flag and runs the
  // fence hook once (later calls find it gone).
  void fence_commit_dispatch() {
    fenced_.store(true, std::memory_order_seq_cst);
    auto hook = std::exchange(fence_hook_, nullptr);
    if (hook) hook();
  }
  bool fenced() const noexcept { return fenced_.load(std::memory_order_acquire); }
  void reset_fence() noexcept { fenced_.store(false, std::memory_order_seq_cst); }
  void set_fence_hook(std::function<void()> hook) { fence_hook_ = std::move(hook); }

  // The group whose checkpoints this sink commits with, as its factory was
  // told ("commit_group"); empty when none.
  const std::string& commit_group() const noexcept { return commit_group_; }
  void set_commit_group(std::string group) { commit_group_ = std::move(group); }

  RuntimeContext* context() const noexcept { return ctx_; }
  void set_context(RuntimeContext* ctx) noexcept { ctx_ = ctx; }
  // Set when a stage that gave the sink a context has finished.
  bool ran() const noexcept { return ran_; }
  void set_ran(bool ran) noexcept { ran_ = ran; }

 protected:
  RuntimeContext* ctx_ = nullptr;
  bool ran_ = false;

 private:
  std::function<void()> fence_hook_;
  std::atomic<bool> fenced_{false};
  std::string commit_group_;
};

extern template class Sink<std::int64_t>;
extern template class Sink<std::string>;

}  // namespace rivul
