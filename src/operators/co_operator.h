#pragma once

// The interface of an operator with two inputs, In1 (the left) and In2 (the
// right), and one output. Only the two process functions must be written;
// everything else has a default. Dag::add_co_operator runs it on a stage of
// its own (runtime/co_operator_stage.h), which calls every operation on that
// stage's thread.

#include <cstdint>
#include <string>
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

// Where the stage looks for records of each input stored by an earlier run,
// unless the operator names its own keys.
inline constexpr char kCoOperatorLeftInflight[] = "__co_op_left_inflight__";
inline constexpr char kCoOperatorRightInflight[] = "__co_op_right_inflight__";

template <typename In1, typename In2, typename Out>
class CoOperator : public detail::StageIdentity {
 public:
  using Input1 = StreamElement<In1>;
  using Input2 = StreamElement<In2>;
  using Output = Emitter<Out>;

  virtual ~CoOperator() = default;

  // After the timers were restored and before any element; once per run.
  virtual void open() {}
  // At the end of a run that no exception ended, cancelled runs included.
  virtual void close() {}

  // One batch of the left or right input. The stage drops the element
  // afterwards, so the operator may move its records out.
  virtual void process_element1(Input1& element, Output& out) = 0;
  virtual void process_element2(Input2& element, Output& out) = 0;

  // Asks for asynchronous state access, honoured when the backend reads
  // asynchronously; read once, after open. Batches then go to the
  // process_async functions, which submit their tasks to the controller.
  virtual bool supports_async() const { return false; }
  virtual void process_async1(const Input1&, Output&, AsyncExecutionController&) {}
  virtual void process_async2(const Input2&, Output&, AsyncExecutionController&) {}
  // Asks for the asynchronous reads of one batch to go out together; read
  // before the context is bound, so it must not depend on open.
  virtual bool coalesce_reads() const { return false; }
  // Takes the parts of shuffled batches gathered uncut (a batch whose
  // DeferredBatch::cut_runs are its rows), which it resolves itself where
  // it reads them otherwise.
  virtual bool reads_cut_runs() const { return false; }
  // Asks for the second input to be read, each time the stage turns to its
  // inputs, until nothing of it is queued (within a bound), the first one
  // element a turn.
  virtual bool drains_second_input() const { return false; }
  // Asks for asynchronous reads to resume in the order of their order keys.
  virtual bool deadline_aware() const { return false; }
  virtual bool fires_state_touching_timers() const { return false; }
  virtual bool fires_state_touching_processing_time_timers() const { return fires_state_touching_timers(); }
  // Due event-time timers run as tasks per key, before the watermark reaches
  // on_watermark (asynchronous access only).
  virtual bool fires_async_event_time_timers() const { return false; }

  // The combined watermark of both inputs, each time it advances.
  virtual void on_watermark(Watermark watermark, Output& out) {
    fire_due_event_time_timers(out, watermark.timestamp);
    out.emit_watermark(watermark);
  }
  // Every channel of input 1 (`first`) or input 2 reached its end: nothing
  // more of it comes in this run. Not called for an input cut short or
  // handed to another reader.
  virtual void on_input_ended(bool first) { (void)first; }
  // After the stage did its part of the checkpoint; an override that does
  // not forward the barrier stops it here.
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

  // At every checkpoint, with a backend. An operator that keeps state
  // outside the backend writes it here too, after the timers; a throw fails
  // that checkpoint only.
  virtual void snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) {
    if (ctx_ != nullptr) detail::snapshot_timer_service(ctx_->timers, backend, op, suffix);
  }
  virtual void restore_timers(StateBackend& backend, OperatorId op, const std::string& suffix) {
    if (ctx_ != nullptr) detail::restore_timer_service(ctx_->timers, backend, op, suffix, ctx_->key_group_range);
  }
  // At the end of both inputs, unless the run was cancelled or drained.
  virtual void flush(Output&) {}
  virtual std::string name() const { return "co_operator"; }

  // The backend keys of this operator (taken as they are, without a prefix)
  // under which records of the left and right input stored by an earlier run
  // wait; the stage reads them before its channels.
  virtual std::string left_inflight_key() const { return kCoOperatorLeftInflight; }
  virtual std::string right_inflight_key() const { return kCoOperatorRightInflight; }

  // Bound by the stage before restore_timers and open, cleared after close.
  RuntimeContext* context() const noexcept { return ctx_; }
  void set_context(RuntimeContext* ctx) noexcept { ctx_ = ctx; }

 protected:
  RuntimeContext* ctx_ = nullptr;
};

extern template class CoOperator<std::int64_t, std::int64_t, std::string>;

}  // namespace rivul
