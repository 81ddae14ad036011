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
#include "runtime/base/async_execution_controller.h"
#include "runtime/columnar_delivery.h"
#include "runtime/gated_timer_fire_impl.h"
#include "runtime/inline_stage.h"
#include "runtime/operator_stage.h"
#include "runtime/base/runtime_context.h"
#include "state/state_backend.h"

namespace rivul::detail {

// Binds the operator to the context, behind a coalescing wrapper over the
// backend when it asks for one and the backend reads asynchronously,
// restores its timers and opens it; answers the backend it sees.
template <typename Op>
StateBackend* open_operator(Op& op, RuntimeContext& ctx, AsyncStageState& async, OperatorId id) {
  if (op.coalesce_reads() && ctx.state_backend != nullptr && ctx.state_backend->supports_async_get()) {
    async.install_coalescing();
  }
  op.set_context(&ctx);
  StateBackend* backend = ctx.state_backend;
  if (backend != nullptr) op.restore_timers(*backend, id, std::string());
  op.open();
  return backend;
}

// The operator's part of checkpoint `checkpoint`: its timers and what it
// keeps outside the backend. A part that could not be stored fails that
// checkpoint, or it would complete without it; the stage goes on.
template <typename Op>
void snapshot_operator_timers(Op& op, StateBackend* backend, OperatorId id, ChainBarrierEpoch& epoch,
                              std::uint64_t checkpoint) {
  if (backend == nullptr) return;
  try {
    op.snapshot_timers(*backend, id, std::string());
  } catch (const std::exception& e) {
    epoch.record_failure(checkpoint, e.what());
  } catch (...) {
    epoch.record_failure(checkpoint, "snapshot of operator timers failed");
  }
}

// Watermarks the controller released to an operator whose event-time timers
// run as tasks: those timers run as tasks, then each watermark is queued
// again behind them on its way to the operator's on_watermark.
template <typename Op, typename Out>
void release_timer_watermarks(const std::shared_ptr<Op>& op, Emitter<Out>& out, std::vector<Watermark>& released,
                              AsyncStageState& async, StateBackend& backend) {
  if (released.empty()) return;
  AsyncExecutionController& controller = *async.controller;
  bool fired = false;
  while (!released.empty()) {
    std::vector<Watermark> taken;
    taken.swap(released);
    for (const Watermark& w : taken) {
      if (!w.idle) {
        gated_fire_event_time_timers(*op, out, w.timestamp, controller);
        fired = true;
      }
      controller.on_watermark([op, w, &out] { op->on_watermark(w, out); });
    }
  }
  if (fired) async.flush_reads(backend);
  controller.poll();
}

// A watermark behind the records still in flight; an operator whose
// event-time timers run as tasks gets it back through `released`.
template <typename Op, typename Out>
void queue_watermark(const std::shared_ptr<Op>& op, Emitter<Out>& out, const Watermark& w,
                     std::vector<Watermark>& released, AsyncStageState& async, StateBackend& backend) {
  AsyncExecutionController& controller = *async.controller;
  if (op->fires_async_event_time_timers()) {
    controller.on_watermark([&released, w] { released.push_back(w); });
  } else {
    controller.on_watermark([op, w, &out] { op->on_watermark(w, out); });
  }
  controller.poll();
  release_timer_watermarks(op, out, released, async, backend);
}

// Lets the records in flight finish, with the watermarks behind them and
// the event-time timers those release, so that nothing that came before a
// barrier leaves after it; false when the stage was stopped meanwhile.
template <typename Op, typename Out>
bool settle_async_stage(const std::shared_ptr<Op>& op, Emitter<Out>& out, std::vector<Watermark>& released,
                        AsyncStageState& async, StateBackend& backend) {
  AsyncExecutionController& controller = *async.controller;
  if (!controller.drain()) return false;
  while (!released.empty()) {
    release_timer_watermarks(op, out, released, async, backend);
    if (!controller.drain()) return false;
  }
  return true;
}

// As settle_async_stage, and then the due processing-time timers.
template <typename Op, typename Out>
bool drain_async_stage(const std::shared_ptr<Op>& op, Emitter<Out>& out, std::vector<Watermark>& released,
                       AsyncStageState& async, StateBackend& backend) {
  AsyncExecutionController& controller = *async.controller;
  const std::int64_t now = async.ctx.timers.current_processing_time();
  if (!settle_async_stage(op, out, released, async, backend)) return false;
  gated_fire_processing_time_timers(*op, out, now, controller);
  return controller.drain();
}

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

template <typename In, typename Out>
OperatorStage<In, Out>::~OperatorStage() {
  if (input_ && input_->is_inline()) input_->set_inline_consumer(nullptr);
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
  // One element its producer hands on (inline); false once the stage stopped.
  bool take(Element& element);
  // The producer waits: the reader of what this stage pushed is woken.
  void idle() { out_.wake_owed(); }
  // Between the elements a producer hands on: the due timers; how long
  // until the next one is due.
  std::int64_t tick();
  // Whether the stage ended cleanly (neither stopped nor cut short).
  bool end();
  RuntimeContext& context() const noexcept { return ctx_; }

 private:
  // Hands the element to the operator; false when the stage was cancelled
  // at a barrier while records were still in flight.
  bool dispatch(Element& element);
  // Fires the due processing-time timers; the time after them.
  std::int64_t fire_due();
  void on_data(Element& element);
  void on_data_async(Element& element);
  void on_watermark(Element& element);
  void on_watermark_async(const Watermark& w);
  // False when the stage was cancelled while records were still in flight.
  bool on_barrier(Element& element);
  void release_pending() { release_timer_watermarks(stage_.op_, out_, pending_, async_, *backend_); }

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
void OperatorStage<In, Out>::run_inline(std::string name, bool waits_at_barrier) {
  inline_name_ = std::move(name);
  waits_at_barrier_ = waits_at_barrier;
  input_->set_inline_consumer(this);
}

template <typename In, typename Out>
void OperatorStage<In, Out>::start_inline(RuntimeContext& ctx, const StopPredicate& stop) {
  as_inline_stage(inline_name_, ctx.memory_budget, [&] {
    inline_stop_ = &stop;
    inline_exit_ = std::make_unique<ParticipantExit>(*epoch_, member_, ctx);
    try {
      inline_run_ = std::make_unique<Run>(*this, ctx, stop);
      inline_run_->set_up();
    } catch (...) {
      inline_run_.reset();
      inline_exit_.reset();  // leaves the checkpoint rule cut short
      throw;
    }
  });
}

template <typename In, typename Out>
bool OperatorStage<In, Out>::take(StreamElement<In> element) {
  if (!inline_run_) return false;
  return as_inline_stage(inline_name_, inline_run_->context().memory_budget,
                         [&] { return inline_run_->take(element); });
}

template <typename In, typename Out>
bool OperatorStage<In, Out>::reads_cut_runs() const {
  return op_->reads_cut_runs() && op_->supports_columnar() && !op_->supports_async() && columnar_enabled();
}

template <typename In, typename Out>
void OperatorStage<In, Out>::idle() {
  if (inline_run_) inline_run_->idle();
}

template <typename In, typename Out>
std::optional<std::chrono::milliseconds> OperatorStage<In, Out>::tick() {
  if (!inline_run_) return std::nullopt;
  const std::int64_t wait = as_inline_stage(inline_name_, inline_run_->context().memory_budget,
                                            [&] { return inline_run_->tick(); });
  return std::chrono::milliseconds(wait);
}

template <typename In, typename Out>
void OperatorStage<In, Out>::finish_inline() {
  if (!inline_run_) return;
  as_inline_stage(inline_name_, inline_run_->context().memory_budget, [&] {
    bool clean = false;
    try {
      clean = inline_run_->end();
    } catch (...) {
      inline_run_.reset();
      inline_exit_.reset();
      throw;
    }
    inline_run_.reset();
    inline_exit_->finish(clean, (*inline_stop_)());
    inline_exit_.reset();
  });
}

template <typename In, typename Out>
void OperatorStage<In, Out>::Run::set_up() {
  if (stage_.codec_ && !ctx_.capture_dir.empty()) {
    capture_ = std::make_unique<capture::EpochCaptureBuffer<In>>(
        ctx_.capture_dir, stage_.id_, ctx_.capture_subtask_index,
        ctx_.capture_records == 0 ? capture::kDefaultCaptureRecords : ctx_.capture_records, stage_.codec_);
  }
  backend_ = open_operator(op_, ctx_, async_, stage_.id_);

  out_.op_id = stage_.id_.value();
  out_.metrics = ctx_.metrics;
  if (ctx_.operator_barrier_mode) out_.barrier_mode = static_cast<CheckpointBarrier::Mode>(*ctx_.operator_barrier_mode);
  attach_side_outputs(ctx_.side_outputs, out_);
  out_.defer_wakes = true;
  columnar_ = columnar_enabled() && op_.supports_columnar();

  if (op_.supports_async() && backend_ != nullptr && backend_->supports_async_get()) {
    controller_ = &async_.start(*backend_, stop_, op_.deadline_aware());
  }

  if (ctx_.metrics != nullptr) {
    const std::uint64_t id = stage_.id_.value();
    records_in_ = &ctx_.metrics->counter(metrics::op_metric_name(metrics::op_measure::records_in_total, id));
    latency_ = &ctx_.metrics->histogram(metrics::op_metric_name(metrics::op_measure::process_latency_ns, id));
  }
}

template <typename In, typename Out>
bool OperatorStage<In, Out>::Run::turn() {
  if (stop_()) {
    stopped_ = true;
    return false;
  }
  const std::int64_t now = fire_due();
  InChannel& input = *stage_.input_;
  auto element = input.try_pop();
  if (!element) {
    // Nothing to do for now: the reader of what this stage pushed is woken
    // before it waits.
    out_.wake_owed();
    element = input.pop_for(operator_pop_wait_ms(op_.next_timer_deadline_ms(), now));
  }
  if (!element) {
    if (input.is_closed() && input.size() == 0) return false;
  } else if (!dispatch(*element)) {
    stopped_ = true;  // cancelled while records were still in flight
    return false;
  }
  if (controller_ != nullptr) release_pending();
  return true;
}

template <typename In, typename Out>
std::int64_t OperatorStage<In, Out>::Run::fire_due() {
  const std::int64_t now = ctx_.timers.current_processing_time();
  if (capture_) {
    if (auto next = op_.next_timer_deadline_ms(); next && *next <= now) capture_->on_clock(now);
  }
  if (controller_ != nullptr) {
    gated_fire_processing_time_timers(op_, out_, now, *controller_);
  } else {
    op_.fire_due_timers(out_, now);
  }
  return ctx_.timers.current_processing_time();
}

template <typename In, typename Out>
std::int64_t OperatorStage<In, Out>::Run::tick() {
  if (stopped_) return detail::kOperatorIdleWaitMs;
  const std::int64_t now = fire_due();
  return operator_pop_wait_ms(op_.next_timer_deadline_ms(), now);
}

template <typename In, typename Out>
bool OperatorStage<In, Out>::Run::take(Element& element) {
  if (!stopped_ && stop_()) stopped_ = true;
  if (stopped_) return false;
  if (!dispatch(element)) {
    stopped_ = true;
    return false;
  }
  if (controller_ != nullptr) release_pending();
  return true;
}

template <typename In, typename Out>
bool OperatorStage<In, Out>::Run::dispatch(Element& element) {
  switch (element.kind()) {
    case Element::kData:
      on_data(element);
      break;
    case Element::kWatermark:
      on_watermark(element);
      break;
    case Element::kBarrier:
      return on_barrier(element);
    default:
      out_.emit_drain(element.drain());
      break;
  }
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
  if (columnar_ && batch.is_deferred() && !batch.deferred->cut_runs().empty() && op_.process_columnar(element, out_))
    return;
  batch.resolve();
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
  op_.process_async(std::move(element), out_, *controller_);
  async_.flush_reads(*backend_);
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

// Behind the records still in flight.
template <typename In, typename Out>
void OperatorStage<In, Out>::Run::on_watermark_async(const Watermark& w) {
  op_.on_watermark_observed(w);
  queue_watermark(stage_.op_, out_, w, pending_, async_, *backend_);
}

// The operator's timers go into the state, the barrier goes on, and the
// stage waits at the checkpoint rule until the checkpoint is taken.
template <typename In, typename Out>
bool OperatorStage<In, Out>::Run::on_barrier(Element& element) {
  const CheckpointBarrier barrier = element.barrier();
  if (capture_) capture_->on_barrier(barrier.checkpoint_id);
  if (controller_ != nullptr && !settle_async_stage(stage_.op_, out_, pending_, async_, *backend_)) return false;
  if (is_end_of_stream_barrier(barrier)) {
    // The end of the stream: nothing is stored or acknowledged under it.
    op_.process(std::move(element), out_);
    return true;
  }
  const std::uint64_t id = barrier.checkpoint_id;
  snapshot_operator_timers(op_, backend_, stage_.id_, *stage_.epoch_, id);
  op_.process(std::move(element), out_);
  stage_.epoch_->arrive(stage_.member_, id, ctx_, stage_.waits_at_barrier_);
  return true;
}

template <typename In, typename Out>
bool OperatorStage<In, Out>::Run::end() {
  if (!stopped_) stopped_ = stop_();
  // An input its producer left open ended with that producer cut short.
  bool aborted = stopped_ || stage_.input_->closed_aborted() || !stage_.input_->is_closed();
  if (!aborted) {
    if (controller_ != nullptr) {
      aborted = !drain_async_stage(stage_.op_, out_, pending_, async_, *backend_);
    } else {
      op_.fire_due_timers(out_, ctx_.timers.current_processing_time());
    }
  }
  if (!aborted) op_.flush(out_);
  out_.wake_owed();
  if (controller_ != nullptr) {
    async_.finish(*backend_);
    controller_ = nullptr;
  }
  if (capture_) capture_->flush_(capture::kFinalCaptureFile);
  op_.close();
  op_.set_context(nullptr);
  stage_.output_->close(aborted);
  close_side_outputs(ctx_.side_outputs, aborted);
  return !aborted;
}

}  // namespace rivul::detail
