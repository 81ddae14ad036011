#pragma once

// Definitions of the union stage and of Dag::union_streams; include only where
// an element type is explicitly instantiated.

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "runtime/dag.h"
#include "runtime/multi_input_alignment.h"
#include "runtime/runtime_context.h"
#include "runtime/union_stage.h"

namespace rivul {

namespace detail {

template <typename T>
UnionStage<T>::UnionStage(std::vector<std::shared_ptr<Channel>> inputs, std::shared_ptr<Channel> output,
                          std::shared_ptr<UnionRebindSlot<T>> slot)
    : inputs_(std::move(inputs)),
      output_(std::move(output)),
      slot_(std::move(slot)),
      signal_(std::make_shared<ChannelReadySignal>()) {}

template <typename T>
std::vector<std::shared_ptr<typename UnionStage<T>::Channel>> UnionStage<T>::adopted_copy_() const {
  std::lock_guard lock(adopted_mutex_);
  return adopted_;
}

template <typename T>
void UnionStage<T>::cancel() {
  std::vector<std::shared_ptr<Channel>> adopted;
  {
    std::lock_guard lock(adopted_mutex_);
    cancelled_ = true;
    adopted = adopted_;
  }
  for (const auto& in : inputs_) in->close(true);
  for (const auto& in : adopted) in->close(true);
  output_->close(true);
  if (slot_) slot_->finish_();
}

template <typename T>
std::uint64_t UnionStage<T>::input_depth() const {
  std::uint64_t depth = 0;
  for (const auto& in : inputs_) depth += in->size();
  for (const auto& in : adopted_copy_()) depth += in->size();
  return depth;
}

template <typename T>
std::uint64_t UnionStage<T>::input_capacity() const {
  std::uint64_t capacity = 0;
  for (const auto& in : inputs_) capacity += in->capacity();
  for (const auto& in : adopted_copy_()) capacity += in->capacity();
  return capacity;
}

template <typename T>
std::uint64_t UnionStage<T>::input_depth_high_water() const {
  std::uint64_t high = 0;
  for (const auto& in : inputs_) high = std::max(high, in->high_water());
  for (const auto& in : adopted_copy_()) high = std::max(high, in->high_water());
  return high;
}

template <typename T>
void UnionStage<T>::forget_adopted_(const Channel* channel) {
  std::lock_guard lock(adopted_mutex_);
  std::erase_if(adopted_, [channel](const std::shared_ptr<Channel>& c) { return c.get() == channel; });
}

template <typename T>
bool UnionStage<T>::adopt_(MultiInputAlignment& alignment, std::vector<std::shared_ptr<Channel>>& active,
                           std::vector<OpenInput<Channel>>& open) {
  // Held throughout, so that a cancel finishing the slot meanwhile finds each
  // channel either still pending or already adopted.
  std::lock_guard lock(slot_->mutex);
  std::vector<std::shared_ptr<Channel>>& pending = slot_->pending;
  if (pending.empty()) return false;
  std::size_t count = 0;
  for (; count < pending.size(); ++count) {
    const std::optional<std::size_t> index = alignment.add_input();
    if (!index) break;  // a checkpoint is being aligned
    const std::shared_ptr<Channel>& channel = pending[count];
    channel->set_ready_signal(signal_);
    active.push_back(channel);
    open.push_back(OpenInput<Channel>{*index, channel});
    bool cancelled;
    {
      std::lock_guard adopted_lock(adopted_mutex_);
      adopted_.push_back(channel);
      cancelled = cancelled_;
    }
    if (cancelled) channel->close(true);
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
  if (pending.empty()) slot_->hold_open.store(false, std::memory_order_release);
  return count > 0;
}

template <typename T>
void UnionStage<T>::run(RuntimeContext& ctx, const StopPredicate& stop) {
  using Element = StreamElement<T>;
  MultiInputAlignment alignment(inputs_.size(), false);
  observe_alignment(alignment, ctx);
  // Every input by alignment index (an ended one only as a null), and those
  // that have not ended, the only ones each pass visits: a union that adopted
  // many inputs over time does not walk them all again and again.
  std::vector<std::shared_ptr<Channel>> active = inputs_;
  std::vector<OpenInput<Channel>> open = open_inputs(inputs_);
  bool ended_aborted = false;
  {
    std::lock_guard lock(adopted_mutex_);
    adopted_.clear();
  }
  for (const auto& in : active) in->set_ready_signal(signal_);
  if (slot_) slot_->attach_signal_(signal_);

  std::optional<CheckpointBarrier::Mode> mode_override;
  if (ctx.operator_barrier_mode) mode_override = static_cast<CheckpointBarrier::Mode>(*ctx.operator_barrier_mode);
  Channel& out = *output_;
  auto emit_watermark = [&](const WatermarkUpdate& update) {
    if (update.emit) out.push(Element(update.watermark));
  };

  for (;;) {
    if (stop()) break;
    // Read before the pass: anything that arrives after it bumps the epoch,
    // so the wait below cannot miss it.
    const std::uint64_t epoch = signal_->epoch();
    // Inputs ending or joining make no progress by themselves, but may have
    // unblocked inputs whose elements are already queued: no wait then.
    bool changed = slot_ && adopt_(alignment, active, open);

    const InputPass pass = poll_inputs_once(
        open, alignment,
        [&](std::size_t i, Element element) {
          switch (element.kind()) {
            case Element::kData:
              out.push(std::move(element));
              break;
            case Element::kWatermark:
              emit_watermark(alignment.on_watermark(i, element.watermark()));
              break;
            case Element::kBarrier: {
              CheckpointBarrier barrier = element.barrier();
              if (mode_override) barrier.mode = *mode_override;
              const AlignmentOutcome outcome = alignment.on_barrier(i, barrier);
              if (outcome.forward) out.push(Element(outcome.barrier));
              break;
            }
            default:
              alignment.on_drain_marker(i);
              out.push(std::move(element));
              break;
          }
        },
        [&](std::size_t i, bool aborted) {
          ended_aborted = ended_aborted || aborted;
          active[i]->set_ready_signal(nullptr);
          if (i >= inputs_.size()) forget_adopted_(active[i].get());
          active[i].reset();
          const AlignmentOutcome outcome = alignment.on_input_closed(i, aborted);
          if (outcome.forward) out.push(Element(outcome.barrier));
          emit_watermark(alignment.recompute_watermark_());
        });
    changed = changed || pass.ended;

    if (open.empty()) {
      if (!slot_) break;
      if (!slot_->hold_open.load(std::memory_order_acquire)) {
        bool pending;
        {
          std::lock_guard lock(slot_->mutex);
          pending = !slot_->pending.empty();
        }
        // A channel handed over without announcing it is still adopted.
        if (!pending) break;
        continue;
      }
    }
    if (!pass.progress && !changed) signal_->wait_for(epoch, kUnionIdleWait);
  }

  bool aborted = stop() || ended_aborted;
  for (const auto& in : open) {
    in.channel->set_ready_signal(nullptr);
    aborted = aborted || in.channel->closed_aborted();
  }
  out.close(aborted);
  if (slot_) slot_->finish_();
}

}  // namespace detail

template <typename T>
StageHandle<T> Dag::union_streams(std::vector<StageHandle<T>> inputs, std::shared_ptr<UnionRebindSlot<T>> slot) {
  std::vector<std::shared_ptr<BoundedChannel<StreamElement<T>>>> channels;
  channels.reserve(inputs.size());
  for (const StageHandle<T>& input : inputs) {
    if (!input.channel) throw std::invalid_argument("Dag::union_streams: an input handle has no channel");
    channels.push_back(input.channel);
  }
  auto output = make_budgetable_channel_<T>();
  std::string name = "union_" + std::to_string(inputs.size());
  const OperatorId id = derive_id(name);
  auto stage = std::make_shared<detail::UnionStage<T>>(std::move(channels), output, std::move(slot));
  return StageHandle<T>{output, append_runner_(detail::stage_runner(std::move(name), id, std::move(stage)))};
}

}  // namespace rivul
