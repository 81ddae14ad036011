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
  std::unique_ptr<capture::EpochCaptureBuffer<In>> capture;
  if (codec_ && !ctx.capture_dir.empty()) {
    capture = std::make_unique<capture::EpochCaptureBuffer<In>>(
        ctx.capture_dir, id_, ctx.capture_subtask_index,
        ctx.capture_records == 0 ? capture::kDefaultCaptureRecords : ctx.capture_records, codec_);
  }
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
  if (ctx.operator_barrier_mode) out.barrier_mode = static_cast<CheckpointBarrier::Mode>(*ctx.operator_barrier_mode);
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
      std::optional<CaptureHandle> handle;
      if (backend != nullptr) {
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
    // A stage whose timers could not be stored fails the checkpoint: the
    // owner's snapshot would otherwise complete without them.
    std::optional<std::string> timers_error;
    try {
      op.snapshot_timers(*backend, id_, std::string());
    } catch (const std::exception& e) {
      timers_error = e.what();
    } catch (...) {
      timers_error = "snapshot of operator timers failed";
    }
    op.process(element, out);
    if (timers_error && ctx.on_checkpoint_ack) ctx.on_checkpoint_ack(CheckpointId(id), false, std::move(*timers_error));
    epoch_->wait_for(id);
  };

  Counter* records_in = nullptr;
  Histogram* latency = nullptr;
  if (ctx.metrics != nullptr) {
    records_in = &ctx.metrics->counter(metrics::op_metric_name(metrics::op_measure::records_in_total, id_.value()));
    latency = &ctx.metrics->histogram(metrics::op_metric_name(metrics::op_measure::process_latency_ns, id_.value()));
  }

  bool stopped = false;
  for (;;) {
    if (stop()) {
      stopped = true;
      break;
    }
    std::int64_t now = ctx.timers.current_processing_time();
    if (capture) {
      if (auto next = op.next_timer_deadline_ms(); next && *next <= now) capture->on_clock(now);
    }
    op.fire_due_timers(out, now);
    now = ctx.timers.current_processing_time();
    auto element = input_->pop_for(operator_pop_wait_ms(op.next_timer_deadline_ms(), now));
    if (!element) {
      if (input_->is_closed() && input_->size() == 0) break;
      continue;
    }
    switch (element->kind()) {
      case Element::kData: {
        const auto& batch = element->batch();
        if (records_in != nullptr) records_in->inc(batch.size());
        if (capture) capture->on_data(batch);
        if (columnar && batch.is_columnar() && op.process_columnar(*element, out)) break;
        if (latency != nullptr) {
          const auto started = std::chrono::steady_clock::now();
          op.process(*element, out);
          latency->observe(static_cast<double>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)
                  .count()));
        } else {
          op.process(*element, out);
        }
        break;
      }
      case Element::kWatermark:
        if (capture) capture->on_watermark(element->watermark().timestamp, element->watermark().idle);
        op.process(*element, out);
        break;
      case Element::kBarrier:
        if (capture) capture->on_barrier(element->barrier().checkpoint_id);
        if (backend != nullptr) {
          on_barrier(*element);
        } else {
          op.process(*element, out);
        }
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
  if (capture) capture->flush_(capture::kFinalCaptureFile);
  op.close();
  output_->close(aborted);
  for (auto& [tag, entry] : ctx.side_outputs) {
    if (entry.close) entry.close();
  }
}

}  // namespace rivul::detail
