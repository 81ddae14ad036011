#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/task.h"
#include "core/stream_element.h"
#include "operators/stage_identity.h"
#include "runtime/base/emitter.h"
#include "runtime/base/runtime_context.h"
#include "runtime/base/timer_service.h"

namespace rivul {

class AsyncExecutionController;
class StateBackend;

// A stage with one input of records In and one output of records Out. Only
// process() must be written; everything else has a default. Every operation
// runs on the stage's thread. Timer operations work through the runtime
// context the stage binds while it runs and do nothing without one.
template <typename In, typename Out>
class Operator : public detail::StageIdentity {
 public:
  using Input = StreamElement<In>;
  using Output = Emitter<Out>;

  virtual ~Operator() = default;

  virtual void open() {}
  virtual void close() {}
  // Batches, watermarks and barriers (never drain markers). Implementations
  // forward watermarks and barriers, usually through on_watermark/on_barrier.
  virtual void process(const Input& element, Output& out) = 0;
  // The stage hands each element over with this one, as it drops the element
  // afterwards: override it to forward or reuse a batch without copying it.
  // Operators that only read leave it to call the const form.
  virtual void process(Input&& element, Output& out) { process(static_cast<const Input&>(element), out); }
  virtual bool supports_columnar() const { return false; }
  // True when the columnar batch was consumed; false hands it to process().
  virtual bool process_columnar(const Input&, Output&) { return false; }
  // Takes the parts of shuffled batches gathered uncut (a batch whose
  // DeferredBatch::cut_runs are its rows) in process_columnar; a batch it
  // declines is resolved and handed to it again.
  virtual bool reads_cut_runs() const { return false; }
  virtual bool supports_async() const { return false; }
  virtual void process_async(const Input&, Output&, AsyncExecutionController&) {}
  // As process(Input&&): the stage drops the element afterwards, so an
  // operator may take its rows for its tasks instead of copying them.
  virtual void process_async(Input&& element, Output& out, AsyncExecutionController& controller) {
    process_async(static_cast<const Input&>(element), out, controller);
  }
  virtual bool coalesce_reads() const { return false; }
  virtual bool deadline_aware() const { return false; }
  virtual bool fires_state_touching_timers() const { return false; }
  virtual bool fires_state_touching_processing_time_timers() const { return fires_state_touching_timers(); }
  virtual bool fires_async_event_time_timers() const { return false; }

  virtual void on_watermark(Watermark watermark, Output& out) {
    fire_due_event_time_timers(out, watermark.timestamp);
    out.emit_watermark(watermark);
  }
  virtual void on_watermark_observed(Watermark) {}
  virtual void on_barrier(CheckpointBarrier barrier, Output& out) { out.emit_barrier(barrier); }

  virtual void on_processing_time_timer(std::int64_t, const std::string&, Output&) {}
  virtual void on_event_time_timer(std::int64_t, const std::string&, Output&) {}
  virtual async::Task<void> on_event_time_timer_async(std::int64_t time, std::string key, Output& out) {
    on_event_time_timer(time, key, out);
    co_return;
  }
  // One key's due event-time timers in order; the first failure ends the task.
  // The task is made when the timers come due, before earlier records of the
  // key may have ended: an override keeps what it reads or writes inside the
  // coroutine's body, which runs in the key's turn.
  virtual async::Task<void> on_event_time_timers_async(std::vector<std::int64_t> times, std::string key,
                                                       Output& out) {
    for (std::int64_t t : times) co_await on_event_time_timer_async(t, key, out);
  }

  virtual void fire_due_event_time_timers(Output& out, std::int64_t watermark) {
    if (ctx_ == nullptr) return;
    ctx_->timers.poll_due_event_time(
        watermark, [this, &out](std::int64_t t, const std::string& k) { on_event_time_timer(t, k, out); });
  }
  virtual void fire_due_timers(Output& out, std::int64_t now) {
    if (ctx_ == nullptr) return;
    ctx_->timers.poll_due(now,
                          [this, &out](std::int64_t t, const std::string& k) { on_processing_time_timer(t, k, out); });
  }
  // The earliest processing-time timer; bounds the stage's wait for input.
  virtual std::optional<std::int64_t> next_timer_deadline_ms() const {
    if (ctx_ == nullptr) return std::nullopt;
    return ctx_->timers.next_processing_time();
  }
  virtual void snapshot_timers(StateBackend& backend, OperatorId op, const std::string& name) {
    if (ctx_ != nullptr) detail::snapshot_timer_service(ctx_->timers, backend, op, name);
  }
  virtual void restore_timers(StateBackend& backend, OperatorId op, const std::string& name) {
    if (ctx_ != nullptr) detail::restore_timer_service(ctx_->timers, backend, op, name, ctx_->key_group_range);
  }
  virtual void flush(Output&) {}
  virtual std::string name() const { return "operator"; }
  // Whether the operator may run inside the loop of the stage that feeds it,
  // on that stage's thread, as one pass over each batch instead of a hand-off
  // between threads: only for an operator without timers and without
  // asynchronous processing, as nothing runs it between its inputs.
  virtual bool fuses_into_producer() const { return false; }

  // Bound by the stage before restore_timers and open, cleared after close.
  RuntimeContext* context() const noexcept { return ctx_; }
  void set_context(RuntimeContext* ctx) noexcept { ctx_ = ctx; }

 protected:
  RuntimeContext* ctx_ = nullptr;
};

extern template class Operator<std::int64_t, std::int64_t>;
extern template class Operator<std::int64_t, std::string>;
extern template class Operator<std::string, std::int64_t>;
extern template class Operator<std::string, std::string>;

}  // namespace rivul
