#pragma once

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "operators/operator_base.h"
#include "runtime/operator_stage.h"
#include "runtime/runtime_context.h"
#include "runtime/sink_stage.h"
#include "runtime/snapshot_worker.h"
#include "state/state_backend.h"

namespace rivul::detail {

template <typename In, typename Out>
OperatorStage<In, Out>::OperatorStage(std::shared_ptr<Operator<In, Out>> op, std::shared_ptr<InChannel> input,
                                      std::shared_ptr<OutChannel> output, std::shared_ptr<bool> owner, OperatorId id,
                                      std::shared_ptr<ChainBarrierEpoch> epoch, std::shared_ptr<const Codec<In>> codec)
    : op_(std::move(op)),
      input_(std::move(input)),
      output_(std::move(output)),
      owner_(std::move(owner)),
      id_(id),
      epoch_(std::move(epoch)),
      codec_(std::move(codec)) {}

template <typename In, typename Out>
void OperatorStage<In, Out>::cancel() {
  epoch_->cancel();
  input_->close(true);
  output_->close(true);
}

template <typename In, typename Out>
void OperatorStage<In, Out>::run(RuntimeContext& ctx, const StopPredicate& stop) {
  using Element = StreamElement<In>;
  Operator<In, Out>& op = *op_;
  op.set_context(&ctx);
  struct ContextReset {
    Operator<In, Out>* op;
    ~ContextReset() { op->set_context(nullptr); }
  } reset{&op};

  StateBackend* backend = ctx.state_backend;
  if (backend != nullptr) op.restore_timers(*backend, id_, std::string());
  op.open();

  std::optional<SnapshotWorker> worker;
  if (backend != nullptr && backend->supports_async_persist()) {
    worker.emplace(1, ctx.memory_budget);
    worker->start();
  }

  Emitter<Out> out(output_.get());
  out.op_id = id_.value();
  out.metrics = ctx.metrics;
  for (auto& [tag, entry] : ctx.side_outputs) {
    if (entry.on_barrier && entry.on_watermark) out.add_control_fanout(entry.on_barrier, entry.on_watermark);
  }
  const bool columnar = columnar_enabled() && op.supports_columnar();

  auto on_barrier = [&](const Element& element) {
    const CheckpointBarrier& barrier = element.barrier();
    const std::uint64_t id = barrier.checkpoint_id;
    if (is_terminal_barrier(barrier)) {
      // The end of the stream: nothing is stored or acknowledged under it.
      op.process(element, out);
      if (*owner_) epoch_->raise(id);
      return;
    }
    if (*owner_) {
      bool ok = true;
      std::string error;
      std::optional<CaptureHandle> capture;
      if (backend != nullptr) {
        try {
          op.snapshot_timers(*backend, id_, std::string());
          if (worker) {
            capture = backend->capture(CheckpointId(id));
          } else {
            (void)backend->snapshot(CheckpointId(id));
          }
        } catch (const std::exception& e) {
          ok = false;
          error = e.what();
        }
      }
      epoch_->raise(id);
      op.process(element, out);
      if (capture) {
        SnapshotWorker::Done done;
        if (ctx.on_checkpoint_ack) {
          done = [ack = ctx.on_checkpoint_ack](std::uint64_t ckpt, bool good, std::string text) {
            ack(CheckpointId(ckpt), good, std::move(text));
          };
        }
        worker->enqueue(SnapshotWorker::Job{std::move(*capture), backend, std::move(done)});
      } else if (ctx.on_checkpoint_ack) {
        ctx.on_checkpoint_ack(CheckpointId(id), ok, std::move(error));
      }
      return;
    }
    if (backend != nullptr) {
      try {
        op.snapshot_timers(*backend, id_, std::string());
      } catch (...) {
      }
    }
    op.process(element, out);
    if (backend != nullptr) epoch_->wait_for(id);
  };

  bool stopped = false;
  for (;;) {
    if (stop()) {
      stopped = true;
      break;
    }
    const std::int64_t now = ctx.timers.current_processing_time();
    op.fire_due_timers(out, now);
    std::int64_t wait_ms = kOperatorIdleWaitMs;
    if (auto next = op.next_timer_deadline_ms()) wait_ms = std::clamp<std::int64_t>(*next - now, 0, kOperatorIdleWaitMs);
    auto element = input_->pop_for(wait_ms);
    if (!element) {
      if (input_->is_closed() && input_->size() == 0) break;
      continue;
    }
    switch (element->kind()) {
      case Element::kData:
        if (columnar && element->batch().is_columnar() && op.process_columnar(*element, out)) break;
        op.process(*element, out);
        break;
      case Element::kWatermark:
        op.process(*element, out);
        break;
      case Element::kBarrier:
        on_barrier(*element);
        break;
      default:
        out.emit_drain(element->drain());
        break;
    }
  }
  if (!stopped) stopped = stop();

  if (worker) {
    if (stopped) {
      worker->cancel_and_join();
    } else {
      worker->drain_and_join();
    }
  }
  const bool aborted = stopped || input_->closed_aborted();
  if (!aborted) {
    op.fire_due_timers(out, ctx.timers.current_processing_time());
    op.flush(out);
  }
  op.close();
  output_->close(aborted);
  for (auto& [tag, entry] : ctx.side_outputs) {
    if (entry.close) entry.close();
  }
}

}  // namespace rivul::detail
