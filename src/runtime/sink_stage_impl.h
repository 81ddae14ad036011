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
#include "runtime/multi_input_alignment.h"
#include "runtime/runtime_context.h"
#include "runtime/sink_stage.h"
#include "runtime/snapshot_worker.h"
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
SinkStage<T>::SinkStage(std::shared_ptr<Sink<T>> sink, std::shared_ptr<Channel> input, std::shared_ptr<bool> owner,
                        OperatorId id, std::shared_ptr<ChainBarrierEpoch> epoch)
    : sink_(std::move(sink)),
      inputs_{std::move(input)},
      owner_(std::move(owner)),
      id_(id),
      epoch_(std::move(epoch)),
      aligned_(false) {}

template <typename T>
SinkStage<T>::SinkStage(std::shared_ptr<Sink<T>> sink, std::vector<std::shared_ptr<Channel>> inputs,
                        std::shared_ptr<bool> owner, OperatorId id, std::shared_ptr<ChainBarrierEpoch> epoch,
                        std::shared_ptr<SinkCheckpointGroup> group, std::size_t member)
    : sink_(std::move(sink)),
      inputs_(std::move(inputs)),
      owner_(std::move(owner)),
      id_(id),
      epoch_(std::move(epoch)),
      group_(std::move(group)),
      member_(member),
      aligned_(true) {}

template <typename T>
void SinkStage<T>::cancel() {
  epoch_->cancel();
  for (const auto& in : inputs_) in->close(true);
  sink_->cancel();
}

template <typename T>
std::uint64_t SinkStage<T>::input_depth() const {
  std::uint64_t depth = 0;
  for (const auto& in : inputs_) depth += in->size();
  return depth;
}

template <typename T>
std::uint64_t SinkStage<T>::input_capacity() const {
  std::uint64_t capacity = 0;
  for (const auto& in : inputs_) capacity += in->capacity();
  return capacity;
}

template <typename T>
std::uint64_t SinkStage<T>::input_depth_high_water() const {
  std::uint64_t high = 0;
  for (const auto& in : inputs_) high = std::max(high, in->high_water());
  return high;
}

template <typename T>
void SinkStage<T>::run(RuntimeContext& ctx, const StopPredicate& stop) {
  Sink<T>& sink = *sink_;
  sink.set_ran(false);
  sink.reset_fence();
  sink.set_context(&ctx);
  SinkExitGuard<T> guard(&sink);

  sink.open();

  StateBackend* backend = ctx.state_backend;
  std::optional<SnapshotWorker> worker;
  if (backend != nullptr && backend->supports_async_persist()) {
    worker.emplace(1, ctx.memory_budget);
    worker->start();
  }
  Counter* records_in =
      ctx.metrics ? &ctx.metrics->counter(metrics::op_metric_name(metrics::op_measure::records_in_total, id_.value()))
                  : nullptr;
  const bool columnar = columnar_enabled() && sink.supports_columnar();

  // The chain checkpoint `id`, taken once every stage ahead has passed its
  // barrier and (for a parallel sink) every running subtask has staged its
  // part.
  auto take_checkpoint = [&](std::uint64_t id) {
    if (!worker || backend == nullptr) {
      if (backend != nullptr) (void)backend->snapshot(CheckpointId(id));
      epoch_->raise(id);
      // A stage ahead that could not store its part fails the checkpoint.
      std::optional<std::string> ahead = epoch_->take_failure(id);
      if (ctx.on_checkpoint_ack) ctx.on_checkpoint_ack(CheckpointId(id), !ahead, std::move(ahead).value_or(""));
      return;
    }
    CaptureHandle capture = backend->capture(CheckpointId(id));
    epoch_->raise(id);
    if (std::optional<std::string> ahead = epoch_->take_failure(id)) {
      if (ctx.on_checkpoint_ack) ctx.on_checkpoint_ack(CheckpointId(id), false, std::move(*ahead));
      return;
    }
    SnapshotWorker::Done done;
    if (ctx.on_checkpoint_ack) {
      done = [ack = ctx.on_checkpoint_ack](std::uint64_t ckpt, bool ok, std::string error) {
        ack(CheckpointId(ckpt), ok, std::move(error));
      };
    }
    worker->enqueue(SnapshotWorker::Job{std::move(capture), backend, std::move(done)});
  };

  auto on_barrier = [&](const CheckpointBarrier& barrier) {
    const std::uint64_t id = barrier.checkpoint_id;
    const bool terminal = is_terminal_barrier(barrier);
    // The terminal id without the flag: an input of a fan-in ahead ended early.
    // The stream is cut short, so nothing is staged, snapshotted, acknowledged
    // or committed under it; the sink's end shows the abort.
    if (!terminal && is_end_of_stream_barrier(barrier)) return;
    sink.on_barrier(barrier);
    if (terminal) {
      if (*owner_) epoch_->raise(id);
      if (stop()) {
        sink.on_abort(id);
      } else {
        sink.on_commit(id);
      }
      return;
    }
    if (!*owner_) return;
    if (group_ && !group_->arrive(member_, id)) return;
    take_checkpoint(id);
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
    cut = read_aligned_inputs<T>(
        inputs_, alignment, std::make_shared<ChannelReadySignal>(), forced, stop,
        [&](StreamElement<T> element) { on_data(element.batch()); }, [&](Watermark w) { sink.on_watermark(w); },
        on_barrier, [](DrainMarker) {});
  } else {
    Channel& input = *inputs_.front();
    while (!stop()) {
      auto element = input.pop();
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

  // A subtask whose stream ended holds no checkpoint back any more; the
  // checkpoints that only waited for it are taken here.
  if (group_) {
    for (std::uint64_t id : group_->leave(member_, !stop() && !cut)) {
      if (*owner_) take_checkpoint(id);
    }
  }

  if (worker) {
    if (!stop()) {
      worker->drain_and_join();
    } else {
      worker->cancel_and_join();
    }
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
        std::unique_lock lock(epoch_->mutex);
        if (epoch_->cv.wait_for(lock, std::chrono::milliseconds(kStagedCommitPollMs), [&] { return epoch_->cancelled; }))
          break;
      }
    }
  }

  sink.fence_commit_dispatch();
  if (!stop() && !cut) {
    sink.close();
  } else {
    sink.close_cancelled();
  }
  sink.set_ran(true);
  sink.set_context(nullptr);
  guard.disarm();
}

}  // namespace rivul::detail
