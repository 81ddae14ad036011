#pragma once

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "capture/capture.h"
#include "metrics/counter.h"
#include "metrics/histogram.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "operators/operator_base.h"
#include "runtime/async_execution_controller.h"
#include "runtime/gated_timer_fire.h"
#include "runtime/operator_stage.h"
#include "runtime/runtime_context.h"
#include "runtime/sink_stage.h"
#include "runtime/snapshot_worker.h"
#include "state/state_backend.h"

namespace rivul::detail {

template <typename In, typename Out>
OperatorStage<In, Out>::OperatorStage(std::shared_ptr<Operator<In, Out>> op, std::shared_ptr<InChannel> input,
                                      std::shared_ptr<OutChannel> output, std::shared_ptr<bool> owner, OperatorId id,
                                      std::shared_ptr<ChainBarrierEpoch> epoch, std::shared_ptr<const Codec<In>> codec,
                                      std::shared_ptr<const SideOutputMap> side_outputs)
    : op_(std::move(op)),
      input_(std::move(input)),
      output_(std::move(output)),
      owner_(std::move(owner)),
      id_(id),
      epoch_(std::move(epoch)),
      codec_(std::move(codec)),
      side_outputs_(std::move(side_outputs)) {}

template <typename In, typename Out>
void OperatorStage<In, Out>::cancel() {
  epoch_->cancel();
  input_->close(true);
  output_->close(true);
  if (side_outputs_) close_side_outputs(*side_outputs_, true);
}

template <typename In, typename Out>
void OperatorStage<In, Out>::run(RuntimeContext& ctx, const StopPredicate& stop) {
  using Element = StreamElement<In>;
  Operator<In, Out>& op = *op_;
  std::unique_ptr<capture::EpochCaptureBuffer<In>> capture;
  if (codec_ && !ctx.capture_dir.empty()) {
    capture = std::make_unique<capture::EpochCaptureBuffer<In>>(
        ctx.capture_dir, id_, ctx.capture_subtask_index,
        ctx.capture_records == 0 ? capture::kDefaultCaptureRecords : ctx.capture_records, codec_);
  }
  // Declared so that on the way out the records still in flight finish while
  // the emitter, the pending watermarks and the operator's context exist.
  struct ContextReset {
    Operator<In, Out>* op;
    ~ContextReset() { op->set_context(nullptr); }
  } reset{&op};
  Emitter<Out> out(output_.get());
  std::vector<Watermark> pending;  // watermarks released to the event-time timers
  AsyncStageState async(ctx);

  if (op.coalesce_reads() && ctx.state_backend != nullptr && ctx.state_backend->supports_async_get()) {
    async.install_coalescing();
  }
  op.set_context(&ctx);
  StateBackend* backend = ctx.state_backend;
  if (backend != nullptr) op.restore_timers(*backend, id_, std::string());
  op.open();

  std::optional<SnapshotWorker> worker;
  if (backend != nullptr && backend->supports_async_persist()) {
    worker.emplace(1, ctx.memory_budget);
    worker->start();
  }

  out.op_id = id_.value();
  out.metrics = ctx.metrics;
  if (ctx.operator_barrier_mode) out.barrier_mode = static_cast<CheckpointBarrier::Mode>(*ctx.operator_barrier_mode);
  attach_side_outputs(ctx.side_outputs, out);
  const bool columnar = columnar_enabled() && op.supports_columnar();

  if (op.supports_async() && backend != nullptr && backend->supports_async_get()) {
    async.controller = std::make_shared<AsyncExecutionController>(kAsyncCapacity);
    AsyncExecutionController& controller = *async.controller;
    controller.cancel_check = [&stop] { return stop(); };
    std::weak_ptr<AsyncExecutionController> weak = async.controller;
    backend->set_async_resume_scheduler([weak](std::coroutine_handle<> handle) {
      if (auto alive = weak.lock()) alive->schedule_resume(handle, 0);
    });
    if (async.wrapper) controller.read_flush_hook = [backend] { return backend->flush_pending_reads(); };
    if (op.deadline_aware()) {
      if (async.wrapper) async.warn_coalesced_deadline_order();
      controller.resume_order = AsyncExecutionController::ResumeOrder::kDeadline;
      backend->set_deadline_resume_scheduler([weak](std::coroutine_handle<> handle, std::uint64_t deadline) {
        if (auto alive = weak.lock()) alive->schedule_resume(handle, deadline);
      });
    }
  }
  AsyncExecutionController* controller = async.controller.get();

  // Alternates batched reads and polls until no read is queued.
  auto flush_reads = [&] {
    if (async.wrapper) {
      while (backend->flush_pending_reads()) controller->poll();
    }
  };
  // Watermarks the controller released to an operator with asynchronous
  // event-time timers: their timers run as tasks, then the watermark is
  // queued again behind them.
  auto release_pending = [&] {
    if (pending.empty()) return;
    bool fired = false;
    while (!pending.empty()) {
      std::vector<Watermark> taken;
      taken.swap(pending);
      for (const Watermark& w : taken) {
        if (!w.idle) {
          gated_fire_event_time_timers(op, out, w.timestamp, *controller);
          fired = true;
        }
        controller->on_watermark([target = op_, w, &out] { target->on_watermark(w, out); });
      }
    }
    if (fired) flush_reads();
    controller->poll();
  };

  auto on_barrier = [&](const Element& element) {
    const CheckpointBarrier& barrier = element.barrier();
    const std::uint64_t id = barrier.checkpoint_id;
    if (is_end_of_stream_barrier(barrier)) {
      // The end of the stream: nothing is stored or acknowledged under it.
      op.process(element, out);
      if (*owner_) epoch_->raise(id);
      return;
    }
    if (*owner_) {
      bool ok = true;
      std::string error;
      std::optional<CaptureHandle> handle;
      try {
        op.snapshot_timers(*backend, id_, std::string());
        if (worker) {
          handle = backend->capture(CheckpointId(id));
        } else {
          (void)backend->snapshot(CheckpointId(id));
        }
      } catch (const std::exception& e) {
        ok = false;
        error = e.what();
      }
      // A stage ahead of this one that could not store its part fails the
      // checkpoint as well: one acknowledgement, and nothing persisted.
      if (std::optional<std::string> ahead = epoch_->take_failure(id); ahead && ok) {
        ok = false;
        error = std::move(*ahead);
        handle.reset();
      }
      epoch_->raise(id);
      op.process(element, out);
      if (handle) {
        SnapshotWorker::Done done;
        if (ctx.on_checkpoint_ack) {
          done = [ack = ctx.on_checkpoint_ack](std::uint64_t ckpt, bool good, std::string text) {
            ack(CheckpointId(ckpt), good, std::move(text));
          };
        }
        worker->enqueue(SnapshotWorker::Job{std::move(*handle), backend, std::move(done)});
      } else if (ctx.on_checkpoint_ack) {
        ctx.on_checkpoint_ack(CheckpointId(id), ok, std::move(error));
      }
      return;
    }
    // Timers that could not be stored fail the checkpoint, or the owner's
    // snapshot would complete without them. The failure is recorded before
    // the barrier leaves, so the owner finds it when the barrier reaches it.
    try {
      op.snapshot_timers(*backend, id_, std::string());
    } catch (const std::exception& e) {
      epoch_->record_failure(id, e.what());
    } catch (...) {
      epoch_->record_failure(id, "snapshot of operator timers failed");
    }
    op.process(element, out);
    epoch_->wait_for(id);
  };

  Counter* records_in = nullptr;
  Histogram* latency = nullptr;
  if (ctx.metrics != nullptr) {
    records_in = &ctx.metrics->counter(metrics::op_metric_name(metrics::op_measure::records_in_total, id_.value()));
    latency = &ctx.metrics->histogram(metrics::op_metric_name(metrics::op_measure::process_latency_ns, id_.value()));
  }

  bool stopped = false;
  while (!stopped) {
    if (stop()) {
      stopped = true;
      break;
    }
    std::int64_t now = ctx.timers.current_processing_time();
    if (capture) {
      if (auto next = op.next_timer_deadline_ms(); next && *next <= now) capture->on_clock(now);
    }
    if (controller != nullptr) {
      gated_fire_processing_time_timers(op, out, now, *controller);
    } else {
      op.fire_due_timers(out, now);
    }
    now = ctx.timers.current_processing_time();
    auto element = input_->pop_for(operator_pop_wait_ms(op.next_timer_deadline_ms(), now));
    if (!element && input_->is_closed() && input_->size() == 0) break;
    if (element) {
      switch (element->kind()) {
        case Element::kData: {
          const auto& batch = element->batch();
          if (records_in != nullptr) records_in->inc(batch.size());
          if (capture) capture->on_data(batch);
          if (controller != nullptr) {
            op.process_async(*element, out, *controller);
            flush_reads();
            controller->poll();
            break;
          }
          if (columnar && batch.is_columnar() && op.process_columnar(*element, out)) break;
          if (latency != nullptr) {
            const auto started = std::chrono::steady_clock::now();
            op.process(std::move(*element), out);
            latency->observe(static_cast<double>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)
                    .count()));
          } else {
            op.process(std::move(*element), out);
          }
          break;
        }
        case Element::kWatermark: {
          const Watermark w = element->watermark();
          if (capture) capture->on_watermark(w.timestamp, w.idle);
          if (controller == nullptr) {
            op.process(std::move(*element), out);
            break;
          }
          op.on_watermark_observed(w);
          if (op.fires_async_event_time_timers()) {
            controller->on_watermark([&pending, w] { pending.push_back(w); });
          } else {
            controller->on_watermark([target = op_, w, &out] { target->on_watermark(w, out); });
          }
          controller->poll();
          release_pending();
          break;
        }
        case Element::kBarrier:
          if (capture) capture->on_barrier(element->barrier().checkpoint_id);
          if (backend == nullptr) {
            op.process(std::move(*element), out);
            break;
          }
          if (controller != nullptr && !controller->drain()) {
            stopped = true;  // cancelled while records were still in flight
            break;
          }
          on_barrier(*element);
          break;
        default:
          out.emit_drain(element->drain());
          break;
      }
    }
    if (controller != nullptr && !stopped) release_pending();
  }
  if (!stopped) stopped = stop();

  if (worker) {
    if (stopped) {
      worker->cancel_and_join();
    } else {
      worker->drain_and_join();
    }
  }
  bool aborted = stopped || input_->closed_aborted();
  if (!aborted && controller != nullptr) {
    const std::int64_t now = ctx.timers.current_processing_time();
    aborted = !controller->drain();
    if (!aborted) {
      release_pending();
      aborted = !controller->drain();
    }
    if (!aborted) {
      gated_fire_processing_time_timers(op, out, now, *controller);
      aborted = !controller->drain();
    }
  } else if (!aborted) {
    op.fire_due_timers(out, ctx.timers.current_processing_time());
  }
  if (!aborted) op.flush(out);
  if (controller != nullptr) {
    // Completions still on their way come back through the schedulers.
    async.settle();
    controller = nullptr;
    backend->set_async_resume_scheduler({});
    backend->set_deadline_resume_scheduler({});
  }
  if (capture) capture->flush_(capture::kFinalCaptureFile);
  op.close();
  op.set_context(nullptr);
  output_->close(aborted);
  close_side_outputs(ctx.side_outputs, aborted);
}

}  // namespace rivul::detail
