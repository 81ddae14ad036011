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

template <typename T>
void SinkStage<T>::run(RuntimeContext& ctx, const StopPredicate& stop) {
  Sink<T>& sink = *sink_;
  sink.set_ran(false);
  sink.reset_fence();
  sink.set_context(&ctx);
  SinkExitGuard<T> guard(&sink);
  // Declared after the guard: leaves the checkpoint rule before the sink is
  // fenced on an early way out.
  ParticipantExit participant(*epoch_, member_, ctx);

  sink.open();

  Counter* records_in =
      ctx.metrics ? &ctx.metrics->counter(metrics::op_metric_name(metrics::op_measure::records_in_total, id_.value()))
                  : nullptr;
  const bool columnar = columnar_enabled() && sink.supports_columnar();

  auto on_barrier = [&](const CheckpointBarrier& barrier) {
    const std::uint64_t id = barrier.checkpoint_id;
    const bool terminal = is_terminal_barrier(barrier);
    // The terminal id without the flag: an input of a fan-in ahead ended early.
    // The stream is cut short, so nothing is staged, snapshotted, acknowledged
    // or committed under it; the sink's end shows the abort.
    if (!terminal && is_end_of_stream_barrier(barrier)) return;
    sink.on_barrier(barrier);
    if (terminal) {
      if (stop()) {
        sink.on_abort(id);
      } else {
        sink.on_commit(id);
      }
      return;
    }
    // What the sink staged at the barrier is part of the checkpoint.
    epoch_->arrive(member_, id, ctx);
  };

  auto on_data = [&](Batch<T>& batch) {
    if (records_in) records_in->inc(batch.size());
    if (columnar && batch.is_columnar() && sink.on_data_columnar(batch)) return;
    sink.on_data(std::move(batch));
  };

  bool cut = false;
  if (aligned_) {
    MultiInputAlignment alignment(inputs_.size(), false);
    observe_alignment(alignment, ctx);
    std::optional<CheckpointBarrier::Mode> forced;
    if (ctx.operator_barrier_mode) forced = static_cast<CheckpointBarrier::Mode>(*ctx.operator_barrier_mode);
    AlignedInputs::Handlers handlers;
    handlers.watermark = [&](const Watermark& w) { sink.on_watermark(w); };
    handlers.barrier = on_barrier;
    AlignedInputs reader(alignment, std::move(handlers), forced, false);
    auto data = [&](std::size_t, StreamElement<T> element) { on_data(element.batch()); };
    for (const auto& in : inputs_) reader.add(channel_input<T>(in, data));
    // Before the reader waits for input, as the single-input loop below.
    const auto idle = [&] {
      sink.on_input_idle();
      return kMultiInputIdleWait;
    };
    reader.run(stop, {}, {}, idle);
    cut = reader.cut();
  } else {
    Channel& input = *inputs_.front();
    while (!stop()) {
      auto element = input.try_pop();
      if (!element) {
        sink.on_input_idle();
        element = input.pop();
      }
      if (!element) break;
      switch (element->kind()) {
        case StreamElement<T>::kData:
          on_data(element->batch());
          break;
        case StreamElement<T>::kWatermark:
          sink.on_watermark(element->watermark());
          break;
        case StreamElement<T>::kBarrier:
          on_barrier(element->barrier());
          break;
        default:  // drain marker: the stage keeps popping until its input closes
          break;
      }
    }
    cut = input.closed_aborted();
  }

  if (!stop() && !cut) {
    sink.flush();
    if (sink.stages_state_at_barrier()) {
      const auto started = std::chrono::steady_clock::now();
      const auto deadline = started + std::chrono::milliseconds(kStagedCommitWaitMs);
      for (;;) {
        const std::uint64_t outstanding = sink.staged_commits_outstanding();
        if (outstanding == 0 || stop()) break;
        if (std::chrono::steady_clock::now() >= deadline) {
          throw std::runtime_error("[" + sink.name() + "] " + std::to_string(outstanding) +
                                   " staged commit(s) did not finalise within 30s of end-of-stream; failing the "
                                   "subtask so restore-time recovery re-commits them");
        }
        // The cancel hook wakes this wait at once; commits finishing are seen
        // at the next poll.
        if (epoch_->wait_cancelled_for(kStagedCommitPollMs)) break;
      }
    }
  }

  sink.fence_commit_dispatch();
  const bool clean = !stop() && !cut;
  if (clean) {
    sink.close();
  } else {
    sink.close_cancelled();
  }
  sink.set_ran(true);
  sink.set_context(nullptr);
  guard.disarm();
  // Whatever the sink wrote up to its close is in the state of every
  // checkpoint still open.
  participant.finish(clean, stop());
}

}  // namespace rivul::detail
