#pragma once

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "capture/capture_impl.h"
#include "metrics/counter.h"
#include "metrics/elapsed.h"
#include "metrics/histogram.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "operators/operator_base.h"
#include "runtime/async_execution_controller.h"
#include "runtime/columnar_delivery.h"
#include "runtime/gated_timer_fire_impl.h"
#include "runtime/operator_stage.h"
#include "runtime/base/runtime_context.h"
#include "state/state_backend.h"

namespace rivul::detail {

template <typename In, typename Out>
OperatorStage<In, Out>::OperatorStage(std::shared_ptr<Operator<In, Out>> op, std::shared_ptr<InChannel> input,
                                      std::shared_ptr<OutChannel> output, OperatorId id,
                                      std::shared_ptr<ChainBarrierEpoch> epoch, std::size_t member,
                                      std::shared_ptr<const Codec<In>> codec,
                                      std::shared_ptr<const SideOutputMap> side_outputs)
    : op_(std::move(op)),
      input_(std::move(input)),
      output_(std::move(output)),
      id_(id),
      epoch_(std::move(epoch)),
      member_(member),
      codec_(std::move(codec)),
      side_outputs_(std::move(side_outputs)) {}

template <typename In, typename Out>
void OperatorStage<In, Out>::cancel() {
  epoch_->cancel();
  input_->close(true);
  output_->close(true);
  if (side_outputs_) close_side_outputs(*side_outputs_, true);
}

// One run of the stage: set-up, the turns of the loop, the barrier step and
// the end. The synchronous and asynchronous forms differ only in how data and
// watermarks reach the operator and in how the end waits for records.
template <typename In, typename Out>
class OperatorStage<In, Out>::Run {
 public:
  using Element = StreamElement<In>;

  Run(OperatorStage& stage, RuntimeContext& ctx, const StopPredicate& stop)
      : stage_(stage), ctx_(ctx), stop_(stop), op_(*stage.op_), reset_{&op_}, out_(stage.output_.get()), async_(ctx) {}

  void set_up();
  // One pass: due timers, then at most one element. False once the loop ends.
  bool turn();
  // Whether the stage ended cleanly (neither stopped nor cut short).
  bool end();

 private:
  void start_controller();
  void on_data(Element& element);
  void on_data_async(Element& element);
  void on_watermark(Element& element);
  void on_watermark_async(const Watermark& w);
  // False when the stage was cancelled while records were still in flight.
  bool on_barrier(Element& element);
  void flush_reads();
  void release_pending();
  // Whether records in flight all finished, with the due timers fired behind
  // them.
  bool drain_async();

  OperatorStage& stage_;
  RuntimeContext& ctx_;
  const StopPredicate& stop_;
  Operator<In, Out>& op_;
  std::unique_ptr<capture::EpochCaptureBuffer<In>> capture_;
  // Declared so that on the way out the records still in flight finish while
  // the emitter, the pending watermarks and the operator's context exist.
  struct ContextReset {
    Operator<In, Out>* op;
    ~ContextReset() { op->set_context(nullptr); }
  } reset_;
  Emitter<Out> out_;
  std::vector<Watermark> pending_;  // watermarks released to the event-time timers
  AsyncStageState async_;
  StateBackend* backend_ = nullptr;
  AsyncExecutionController* controller_ = nullptr;
  bool columnar_ = false;
  bool stopped_ = false;
  Counter* records_in_ = nullptr;
  Histogram* latency_ = nullptr;
};

template <typename In, typename Out>
void OperatorStage<In, Out>::run(RuntimeContext& ctx, const StopPredicate& stop) {
  ParticipantExit participant(*epoch_, member_, ctx);
  bool clean = false;
  {
    Run run(*this, ctx, stop);
    run.set_up();
    while (run.turn()) {
    }
    clean = run.end();
  }
  participant.finish(clean, stop());
}

template <typename In, typename Out>
void OperatorStage<In, Out>::Run::set_up() {
  if (stage_.codec_ && !ctx_.capture_dir.empty()) {
    capture_ = std::make_unique<capture::EpochCaptureBuffer<In>>(
        ctx_.capture_dir, stage_.id_, ctx_.capture_subtask_index,
        ctx_.capture_records == 0 ? capture::kDefaultCaptureRecords : ctx_.capture_records, stage_.codec_);
  }
  if (op_.coalesce_reads() && ctx_.state_backend != nullptr && ctx_.state_backend->supports_async_get()) {
    async_.install_coalescing();
  }
  op_.set_context(&ctx_);
  backend_ = ctx_.state_backend;
  if (backend_ != nullptr) op_.restore_timers(*backend_, stage_.id_, std::string());
  op_.open();

  out_.op_id = stage_.id_.value();
  out_.metrics = ctx_.metrics;
  if (ctx_.operator_barrier_mode) out_.barrier_mode = static_cast<CheckpointBarrier::Mode>(*ctx_.operator_barrier_mode);
  attach_side_outputs(ctx_.side_outputs, out_);
  columnar_ = columnar_enabled() && op_.supports_columnar();

  if (op_.supports_async() && backend_ != nullptr && backend_->supports_async_get()) start_controller();

  if (ctx_.metrics != nullptr) {
    const std::uint64_t id = stage_.id_.value();
    records_in_ = &ctx_.metrics->counter(metrics::op_metric_name(metrics::op_measure::records_in_total, id));
    latency_ = &ctx_.metrics->histogram(metrics::op_metric_name(metrics::op_measure::process_latency_ns, id));
  }
}

template <typename In, typename Out>
void OperatorStage<In, Out>::Run::start_controller() {
  async_.controller = std::make_shared<AsyncExecutionController>(kAsyncCapacity);
  AsyncExecutionController& controller = *async_.controller;
  controller.cancel_check = [&stop = stop_] { return stop(); };
  std::weak_ptr<AsyncExecutionController> weak = async_.controller;
  backend_->set_async_resume_scheduler([weak](std::coroutine_handle<> handle) {
    if (auto alive = weak.lock()) alive->schedule_resume(handle, 0);
  });
  if (async_.wrapper) controller.read_flush_hook = [backend = backend_] { return backend->flush_pending_reads(); };
  if (op_.deadline_aware()) {
    if (async_.wrapper) async_.warn_coalesced_deadline_order();
    controller.resume_order = AsyncExecutionController::ResumeOrder::kDeadline;
    backend_->set_deadline_resume_scheduler([weak](std::coroutine_handle<> handle, std::uint64_t deadline) {
      if (auto alive = weak.lock()) alive->schedule_resume(handle, deadline);
    });
  }
  controller_ = &controller;
}

template <typename In, typename Out>
bool OperatorStage<In, Out>::Run::turn() {
  if (stop_()) {
    stopped_ = true;
    return false;
  }
  std::int64_t now = ctx_.timers.current_processing_time();
  if (capture_) {
    if (auto next = op_.next_timer_deadline_ms(); next && *next <= now) capture_->on_clock(now);
  }
  if (controller_ != nullptr) {
    gated_fire_processing_time_timers(op_, out_, now, *controller_);
  } else {
    op_.fire_due_timers(out_, now);
  }
  now = ctx_.timers.current_processing_time();
  InChannel& input = *stage_.input_;
  auto element = input.pop_for(operator_pop_wait_ms(op_.next_timer_deadline_ms(), now));
  if (!element) {
    if (input.is_closed() && input.size() == 0) return false;
  } else {
    switch (element->kind()) {
      case Element::kData:
        on_data(*element);
        break;
      case Element::kWatermark:
        on_watermark(*element);
        break;
      case Element::kBarrier:
        if (!on_barrier(*element)) {
          stopped_ = true;  // cancelled while records were still in flight
          return false;
        }
        break;
      default:
        out_.emit_drain(element->drain());
        break;
    }
  }
  if (controller_ != nullptr) release_pending();
  return true;
}

template <typename In, typename Out>
void OperatorStage<In, Out>::Run::on_data(Element& element) {
  const auto& batch = element.batch();
  if (records_in_ != nullptr) records_in_->inc(batch.size());
  if (capture_) capture_->on_data(batch);
  if (controller_ != nullptr) {
    on_data_async(element);
    return;
  }
  if (columnar_ && batch.is_columnar() && op_.process_columnar(element, out_)) return;
  if (latency_ == nullptr) {
    op_.process(std::move(element), out_);
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  op_.process(std::move(element), out_);
  latency_->observe(static_cast<double>(metrics::elapsed_ns(started)));
}

template <typename In, typename Out>
void OperatorStage<In, Out>::Run::on_data_async(Element& element) {
  op_.process_async(element, out_, *controller_);
  flush_reads();
  controller_->poll();
}

template <typename In, typename Out>
void OperatorStage<In, Out>::Run::on_watermark(Element& element) {
  const Watermark w = element.watermark();
  if (capture_) capture_->on_watermark(w.timestamp, w.idle);
  if (controller_ != nullptr) {
    on_watermark_async(w);
  } else {
    op_.process(std::move(element), out_);
  }
}

// Behind the records still in flight; an operator whose event-time timers
// run as tasks gets the watermark back through release_pending.
template <typename In, typename Out>
void OperatorStage<In, Out>::Run::on_watermark_async(const Watermark& w) {
  op_.on_watermark_observed(w);
  if (op_.fires_async_event_time_timers()) {
    controller_->on_watermark([&pending = pending_, w] { pending.push_back(w); });
  } else {
    controller_->on_watermark([target = stage_.op_, w, &out = out_] { target->on_watermark(w, out); });
  }
  controller_->poll();
  release_pending();
}

// Alternates batched reads and polls until no read is queued.
template <typename In, typename Out>
void OperatorStage<In, Out>::Run::flush_reads() {
  if (async_.wrapper) {
    while (backend_->flush_pending_reads()) controller_->poll();
  }
}

// Watermarks the controller released to an operator with asynchronous
// event-time timers: their timers run as tasks, then the watermark is queued
// again behind them.
template <typename In, typename Out>
void OperatorStage<In, Out>::Run::release_pending() {
  if (pending_.empty()) return;
  bool fired = false;
  while (!pending_.empty()) {
    std::vector<Watermark> taken;
    taken.swap(pending_);
    for (const Watermark& w : taken) {
      if (!w.idle) {
        gated_fire_event_time_timers(op_, out_, w.timestamp, *controller_);
        fired = true;
      }
      controller_->on_watermark([target = stage_.op_, w, &out = out_] { target->on_watermark(w, out); });
    }
  }
  if (fired) flush_reads();
  controller_->poll();
}

// The operator's timers go into the state, the barrier goes on, and the
// stage waits at the checkpoint rule until the checkpoint is taken.
template <typename In, typename Out>
bool OperatorStage<In, Out>::Run::on_barrier(Element& element) {
  const CheckpointBarrier barrier = element.barrier();
  if (capture_) capture_->on_barrier(barrier.checkpoint_id);
  if (controller_ != nullptr && !controller_->drain()) return false;
  if (is_end_of_stream_barrier(barrier)) {
    // The end of the stream: nothing is stored or acknowledged under it.
    op_.process(std::move(element), out_);
    return true;
  }
  const std::uint64_t id = barrier.checkpoint_id;
  if (backend_ != nullptr) {
    // Timers that could not be stored fail the checkpoint, or it would
    // complete without them.
    try {
      op_.snapshot_timers(*backend_, stage_.id_, std::string());
    } catch (const std::exception& e) {
      stage_.epoch_->record_failure(id, e.what());
    } catch (...) {
      stage_.epoch_->record_failure(id, "snapshot of operator timers failed");
    }
  }
  op_.process(std::move(element), out_);
  stage_.epoch_->arrive(stage_.member_, id, ctx_);
  return true;
}

template <typename In, typename Out>
bool OperatorStage<In, Out>::Run::drain_async() {
  const std::int64_t now = ctx_.timers.current_processing_time();
  if (!controller_->drain()) return false;
  release_pending();
  if (!controller_->drain()) return false;
  gated_fire_processing_time_timers(op_, out_, now, *controller_);
  return controller_->drain();
}

template <typename In, typename Out>
bool OperatorStage<In, Out>::Run::end() {
  if (!stopped_) stopped_ = stop_();
  bool aborted = stopped_ || stage_.input_->closed_aborted();
  if (!aborted) {
    if (controller_ != nullptr) {
      aborted = !drain_async();
    } else {
      op_.fire_due_timers(out_, ctx_.timers.current_processing_time());
    }
  }
  if (!aborted) op_.flush(out_);
  if (controller_ != nullptr) {
    // Completions still on their way come back through the schedulers.
    async_.settle();
    controller_ = nullptr;
    backend_->set_async_resume_scheduler({});
    backend_->set_deadline_resume_scheduler({});
  }
  if (capture_) capture_->flush_(capture::kFinalCaptureFile);
  op_.close();
  op_.set_context(nullptr);
  stage_.output_->close(aborted);
  close_side_outputs(ctx_.side_outputs, aborted);
  return !aborted;
}

}  // namespace rivul::detail
