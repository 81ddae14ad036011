#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "operators/sink_operator.h"
#include "runtime/columnar_delivery.h"
#include "runtime/inline_stage.h"
#include "runtime/aligned_inputs.h"
#include "runtime/multi_input_alignment.h"
#include "runtime/base/runtime_context.h"
#include "runtime/sink_stage.h"
#include "state/state_backend.h"

namespace rivul::detail {

template <typename T>
SinkExitGuard<T>::~SinkExitGuard() {
  if (sink_ == nullptr) return;
  try {
    sink_->fence_commit_dispatch();
  } catch (...) {
  }
  if (sink_->context() != nullptr) sink_->set_ran(true);
  sink_->set_context(nullptr);
}

template <typename T>
SinkStage<T>::SinkStage(std::shared_ptr<Sink<T>> sink, std::shared_ptr<Channel> input, OperatorId id,
                        std::shared_ptr<ChainBarrierEpoch> epoch, std::size_t member)
    : sink_(std::move(sink)),
      inputs_{std::move(input)},
      id_(id),
      epoch_(std::move(epoch)),
      member_(member),
      aligned_(false) {}

template <typename T>
SinkStage<T>::SinkStage(std::shared_ptr<Sink<T>> sink, std::vector<std::shared_ptr<Channel>> inputs, OperatorId id,
                        std::shared_ptr<ChainBarrierEpoch> epoch, std::size_t member)
    : sink_(std::move(sink)),
      inputs_(std::move(inputs)),
      id_(id),
      epoch_(std::move(epoch)),
      member_(member),
      aligned_(true) {}

template <typename T>
void SinkStage<T>::cancel() {
  epoch_->cancel();
  for (const auto& in : inputs_) in->close(true);
  sink_->cancel();
}

template <typename T>
InputLevels SinkStage<T>::input_levels() const {
  return InputLevels{}.add_all(inputs_);
}

// One run of the stage: the sink opened, its elements, its end. The guard
// and the checkpoint rule's exit see it left on every way out.
template <typename T>
class SinkStage<T>::Run {
 public:
  Run(SinkStage& stage, RuntimeContext& ctx, const StopPredicate& stop)
      : stage_(stage), sink_(*stage.sink_), ctx_(ctx), stop_(stop), guard_(open_(*stage.sink_, ctx)),
        // After the guard: leaves the checkpoint rule before the sink is
        // fenced on an early way out.
        participant_(*stage.epoch_, stage.member_, ctx) {
    sink_.open();
    if (ctx.metrics) {
      records_in_ = &ctx.metrics->counter(metrics::op_metric_name(metrics::op_measure::records_in_total, stage.id_.value()));
    }
    columnar_ = columnar_enabled() && sink_.supports_columnar();
  }

  RuntimeContext& context() const noexcept { return ctx_; }
  bool stopped() const { return stop_(); }

  void on_barrier(const CheckpointBarrier& barrier) {
    const std::uint64_t id = barrier.checkpoint_id;
    const bool terminal = is_terminal_barrier(barrier);
    // The terminal id without the flag: an input of a fan-in ahead ended early.
    // The stream is cut short, so nothing is staged, snapshotted, acknowledged
    // or committed under it; the sink's end shows the abort.
    if (!terminal && is_end_of_stream_barrier(barrier)) return;
    sink_.on_barrier(barrier);
    if (terminal) {
      if (stop_()) {
        sink_.on_abort(id);
      } else {
        sink_.on_commit(id);
      }
      return;
    }
    // What the sink staged at the barrier is part of the checkpoint.
    stage_.epoch_->arrive(stage_.member_, id, ctx_, stage_.waits_at_barrier_);
  }

  void on_data(Batch<T>& batch) {
    if (records_in_) records_in_->inc(batch.size());
    if (columnar_ && batch.is_columnar() && sink_.on_data_columnar(batch)) return;
    sink_.on_data(std::move(batch));
  }

  void on_element(StreamElement<T>& element) {
    switch (element.kind()) {
      case StreamElement<T>::kData:
        on_data(element.batch());
        break;
      case StreamElement<T>::kWatermark:
        sink_.on_watermark(element.watermark());
        break;
      case StreamElement<T>::kBarrier:
        on_barrier(element.barrier());
        break;
      default:  // drain marker: the stage keeps taking input until it closes
        break;
    }
  }

  void idle() { sink_.on_input_idle(); }

  // The end, once the input ended (`cut`: cut short).
  void end(bool cut) {
    if (!stop_() && !cut) {
      sink_.flush();
      if (sink_.stages_state_at_barrier()) {
        const auto started = std::chrono::steady_clock::now();
        const auto deadline = started + std::chrono::milliseconds(kStagedCommitWaitMs);
        for (;;) {
          const std::uint64_t outstanding = sink_.staged_commits_outstanding();
          if (outstanding == 0 || stop_()) break;
          if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error("[" + sink_.name() + "] " + std::to_string(outstanding) +
                                     " staged commit(s) did not finalise within 30s of end-of-stream; failing the "
                                     "subtask so restore-time recovery re-commits them");
          }
          // The cancel hook wakes this wait at once; commits finishing are seen
          // at the next poll.
          if (stage_.epoch_->wait_cancelled_for(kStagedCommitPollMs)) break;
        }
      }
    }

    sink_.fence_commit_dispatch();
    const bool clean = !stop_() && !cut;
    if (clean) {
      sink_.close();
    } else {
      sink_.close_cancelled();
    }
    sink_.set_ran(true);
    sink_.set_context(nullptr);
    guard_.disarm();
    // Whatever the sink wrote up to its close is in the state of every
    // checkpoint still open.
    participant_.finish(clean, stop_());
  }

 private:
  static Sink<T>* open_(Sink<T>& sink, RuntimeContext& ctx) {
    sink.set_ran(false);
    sink.reset_fence();
    sink.set_context(&ctx);
    return &sink;
  }

  SinkStage& stage_;
  Sink<T>& sink_;
  RuntimeContext& ctx_;
  const StopPredicate& stop_;
  SinkExitGuard<T> guard_;
  ParticipantExit participant_;
  Counter* records_in_ = nullptr;
  bool columnar_ = false;
};

template <typename T>
SinkStage<T>::~SinkStage() {
  if (!aligned_ && inputs_.front()->is_inline()) inputs_.front()->set_inline_consumer(nullptr);
}

template <typename T>
void SinkStage<T>::run(RuntimeContext& ctx, const StopPredicate& stop) {
  Run run(*this, ctx, stop);
  bool cut = false;
  if (aligned_) {
    MultiInputAlignment alignment(inputs_.size(), false);
    observe_alignment(alignment, ctx);
    std::optional<CheckpointBarrier::Mode> forced;
    if (ctx.operator_barrier_mode) forced = static_cast<CheckpointBarrier::Mode>(*ctx.operator_barrier_mode);
    AlignedInputs::Handlers handlers;
    handlers.watermark = [&](const Watermark& w) { sink_->on_watermark(w); };
    handlers.barrier = [&](const CheckpointBarrier& barrier) { run.on_barrier(barrier); };
    AlignedInputs reader(alignment, std::move(handlers), forced, false);
    auto data = [&](std::size_t, StreamElement<T> element) { run.on_data(element.batch()); };
    for (const auto& in : inputs_) reader.add(channel_input<T>(in, data));
    // Before the reader waits for input, as the single-input loop below.
    const auto idle = [&] {
      run.idle();
      return kMultiInputIdleWait;
    };
    reader.run(stop, {}, {}, idle);
    cut = reader.cut();
  } else {
    Channel& input = *inputs_.front();
    while (!stop()) {
      auto element = input.try_pop();
      if (!element) {
        run.idle();
        element = input.pop();
      }
      if (!element) break;
      run.on_element(*element);
    }
    cut = input.closed_aborted();
  }
  run.end(cut);
}

template <typename T>
void SinkStage<T>::run_inline(std::string name, bool waits_at_barrier, bool uncut) {
  if (aligned_) throw std::logic_error("SinkStage: a sink of several inputs cannot run inline");
  inline_name_ = std::move(name);
  waits_at_barrier_ = waits_at_barrier;
  takes_uncut_ = uncut;
  inputs_.front()->set_inline_consumer(this);
}

template <typename T>
void SinkStage<T>::start_inline(RuntimeContext& ctx, const StopPredicate& stop) {
  as_inline_stage(inline_name_, ctx.memory_budget, [&] { inline_run_ = std::make_unique<Run>(*this, ctx, stop); });
}

template <typename T>
bool SinkStage<T>::take(StreamElement<T> element) {
  if (!inline_run_ || inline_run_->stopped()) return false;
  as_inline_stage(inline_name_, inline_run_->context().memory_budget, [&] { inline_run_->on_element(element); });
  return true;
}

template <typename T>
void SinkStage<T>::idle() {
  if (inline_run_) {
    as_inline_stage(inline_name_, inline_run_->context().memory_budget, [&] { inline_run_->idle(); });
  }
}

template <typename T>
void SinkStage<T>::finish_inline() {
  if (!inline_run_) return;
  const Channel& input = *inputs_.front();
  // An input its producer left open ended with that producer cut short.
  const bool cut = input.closed_aborted() || !input.is_closed();
  as_inline_stage(inline_name_, inline_run_->context().memory_budget, [&] {
    std::unique_ptr<Run> run = std::move(inline_run_);
    run->end(cut);
  });
}

}  // namespace rivul::detail
