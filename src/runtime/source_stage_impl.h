#pragma once

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "operators/source_operator.h"
#include "runtime/chain_barrier_epoch.h"
#include "runtime/final_checkpoint_timeout.h"
#include "runtime/base/runtime_context.h"
#include "runtime/source_stage.h"
#include "state/state_backend.h"

namespace rivul::detail {

template <typename T>
SourceStage<T>::SourceStage(std::shared_ptr<Source<T>> source, std::shared_ptr<SubtaskEmitter<T>> output,
                            OperatorId id)
    : source_(std::move(source)), output_(std::move(output)), id_(id), name_(source_->name()) {}

template <typename T>
SourceStage<T>::SourceStage(std::shared_ptr<Source<T>> source, std::shared_ptr<SubtaskEmitter<T>> output,
                            OperatorId id, std::uint32_t subtask)
    : SourceStage(std::move(source), std::move(output), id) {
  subtask_ = subtask;
}

template <typename T>
void SourceStage<T>::cancel() {
  // The channels first: the body wakes from a full output whatever the
  // source's own cancel() does.
  output_->close(true);
  call_cancel_hook("cancel() of source '" + name_ + "'", [this] { source_->cancel(); });
}

template <typename T>
void SourceStage<T>::inject(CheckpointBarrier barrier) {
  source_->enqueue_barrier(barrier);
}

template <typename T>
void SourceStage<T>::drain_pending_(RuntimeContext& ctx, Emitter<T>& out) {
  while (auto barrier = source_->take_pending_barrier()) {
    const std::uint64_t id = barrier->checkpoint_id;
    // The offsets become part of that checkpoint's operator rows before the
    // barrier leaves, so they cover exactly the data emitted ahead of it.
    if (ctx.state_backend != nullptr && !is_end_of_stream_barrier(*barrier)) {
      source_->snapshot_offset(*ctx.state_backend, id_, CheckpointId(id));
      ctx.state_backend->stage_operator_rows(id_, CheckpointId(id));
    }
    if (!out.emit_barrier(*barrier) && ack_slot_) ack_slot_(CheckpointId(id), false, kUndeliverableBarrier);
    if (ctx.drain_checkpoint_id) {
      const std::uint64_t drain_id = ctx.drain_checkpoint_id->load(std::memory_order_acquire);
      if (drain_id != 0 && drain_id == id) stop_mark_ = true;
    }
  }
}

template <typename T>
void SourceStage<T>::run(RuntimeContext& ctx, const StopPredicate& stop) {
  stop_mark_ = false;
  source_->set_context(&ctx);
  // The context dies with the run; never leave the source pointing at it.
  struct ContextReset {
    Source<T>* source;
    ~ContextReset() { source->set_context(nullptr); }
  } reset{source_.get()};

  ack_slot_ = ctx.on_checkpoint_ack;
  if (ctx.state_backend != nullptr) (void)source_->restore_offset(*ctx.state_backend, id_);
  source_->open();

  const std::uint8_t stage_mode = ctx.operator_barrier_mode ? *ctx.operator_barrier_mode : ctx.barrier_mode;
  const bool force_mode = ctx.operator_barrier_mode.has_value() || !ctx.adaptive_barrier_mode;
  Emitter<T> out(output_.get());
  if (!subtask_) {
    out.op_id = id_.value();
    out.metrics = ctx.metrics;
  }
  if (force_mode) out.barrier_mode = static_cast<CheckpointBarrier::Mode>(stage_mode);
  out.defer_wakes = source_->wakes_owed_before_waiting();
  // A drain stops the source behind a marker of its subtask: its index in a
  // parallel source, the context's otherwise.
  const std::uint32_t marker_subtask = subtask_ ? *subtask_ : ctx.drain_marker().lo;

  bool drained = false;
  drain_pending_(ctx, out);
  while (!stop() && !stop_mark_) {
    if (!source_->produce(out)) break;
    drain_pending_(ctx, out);
    if (stop_mark_) break;
    if (subtask_ && ctx.drain_request) {
      const std::uint32_t request = ctx.drain_request->load(std::memory_order_acquire);
      if (request != 0) {
        (void)out.emit_drain(DrainMarker{marker_subtask, request});
        drained = true;
        break;
      }
    }
    if (ctx.end_input && ctx.end_input->load(std::memory_order_acquire)) break;
  }
  if (source_->output_handed_over()) {
    source_->close();
    return;
  }
  drain_pending_(ctx, out);
  if (stop_mark_ && !drained) {
    (void)out.emit_drain(DrainMarker{marker_subtask, 0});
    drained = true;
  }

  if (!drained && !stop()) {
    source_->flush(out);
    if (source_->is_bounded()) out.emit_watermark(Watermark{Watermark::kEndOfInput, false});
    // A source that reached the end of its input keeps its final position in
    // the state, so that every later checkpoint carries it: a checkpoint it
    // no longer sends barriers for would otherwise hold the position of its
    // last barrier, and a restore would read that stretch again.
    if (ctx.state_backend != nullptr && !source_->exit_cancelled()) {
      source_->snapshot_offset(*ctx.state_backend, id_, CheckpointId(CheckpointBarrier::kTerminalId));
    }
    // A stream whose end counts as cancelled was cut short: it neither takes a
    // final checkpoint nor carries the terminal barrier a sink commits on.
    if (ctx.state_backend != nullptr && source_->emit_terminal_barrier_on_exit() && !source_->exit_cancelled()) {
      const std::uint64_t final_id =
          ctx.request_final_checkpoint ? ctx.request_final_checkpoint([&] { drain_pending_(ctx, out); }) : 0;
      if (final_id != 0) {
        source_->enqueue_barrier(
            CheckpointBarrier{final_id, false, static_cast<CheckpointBarrier::Mode>(stage_mode)});
        drain_pending_(ctx, out);
        const bool committed =
            ctx.await_final_checkpoint &&
            ctx.await_final_checkpoint(final_id, std::chrono::milliseconds(eos_final_checkpoint_timeout()));
        if (!committed && !stop()) throw std::runtime_error("source EOS final checkpoint did not commit within timeout");
      } else if (!stop()) {
        CheckpointBarrier terminal = CheckpointBarrier::terminal_barrier();
        terminal.mode = static_cast<CheckpointBarrier::Mode>(stage_mode);
        (void)output_->broadcast(StreamElement<T>(terminal));
      }
    }
  }

  out.wake_owed();
  source_->close();
  output_->close(stop() || source_->exit_cancelled());
}

}  // namespace rivul::detail
