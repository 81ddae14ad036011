#pragma once

// Definitions of the union stage and of Dag::union_streams; include only where
// an element type is explicitly instantiated.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "metrics/network_metrics.h"
#include "runtime/dag.h"
#include "runtime/aligned_inputs.h"
#include "runtime/multi_input_alignment.h"
#include "runtime/part_gather.h"
#include "runtime/base/emitter.h"
#include "runtime/base/runtime_context.h"
#include "runtime/union_stage.h"

namespace rivul {

namespace detail {

template <typename T>
UnionStage<T>::UnionStage(std::vector<std::shared_ptr<Channel>> inputs, std::shared_ptr<Channel> output,
                          std::shared_ptr<UnionRebindSlot<T>> slot, std::vector<DrainCheckpoint> drains)
    : inputs_(std::move(inputs)),
      output_(std::move(output)),
      slot_(std::move(slot)),
      drains_(std::move(drains)) {}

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
InputLevels UnionStage<T>::input_levels() const {
  return InputLevels{}.add_all(inputs_).add_all(adopted_copy_());
}

template <typename T>
void UnionStage<T>::forget_adopted_(const Channel* channel) {
  std::lock_guard lock(adopted_mutex_);
  std::erase_if(adopted_, [channel](const std::shared_ptr<Channel>& c) { return c.get() == channel; });
}

template <typename T>
void UnionStage<T>::run(RuntimeContext& ctx, const StopPredicate& stop) {
  using Element = StreamElement<T>;
  MultiInputAlignment alignment(inputs_.size(), false);
  observe_alignment(alignment, ctx);
  {
    std::lock_guard lock(adopted_mutex_);
    adopted_.clear();
  }
  const std::optional<CheckpointBarrier::Mode> mode_override = reader_barrier_mode(ctx, !drains_.empty());
  Channel& out = *output_;
  // Every input by alignment index, while it has not ended: an ended adopted
  // input is no longer closed by cancel nor probed.
  std::vector<std::shared_ptr<Channel>> active = inputs_;

  // Batches and watermarks leave the reader asleep until this stage is
  // about to wait, or a few have gone: one wake per run instead of one per
  // batch (and one per watermark, which most batches move on).
  OwedWake owed;
  int deferred = 0;
  auto wake_owed = [&](bool stage_waits) {
    deferred = 0;
    if (owed.take(stage_waits)) out.wake_pop(stage_waits);
  };
  auto push_deferring = [&](Element element) {
    bool one = false;
    out.push_deferring_wake(std::move(element), one);
    owed.owed = owed.owed || one;
    if (++deferred >= Emitter<T>::kDeferredWakes) wake_owed(false);
  };
  // Parts for a stage running in this loop are cut together here, as its
  // own pop would have cut those queued behind one another.
  InlineConsumer<Element>* const consumer = out.inline_consumer();
  const bool gathers = consumer != nullptr && !consumer->takes_uncut();
  PartGather<T> gathered;
  gathered.hand_uncut(gathers && consumer->reads_cut_runs());
  auto flush = [&] { gathered.flush(push_deferring); };
  auto wake = [&] {
    flush();
    wake_owed(true);
  };
  AlignedInputs::Handlers handlers;
  handlers.watermark = [&](const Watermark& w) {
    flush();
    push_deferring(Element(w));
  };
  handlers.barrier = [&](const CheckpointBarrier& b) {
    flush();
    out.push(Element(b));
  };
  handlers.drain = [&](std::size_t, const DrainMarker& m) {
    flush();
    out.push(Element(m));
  };
  handlers.ended = [&](std::size_t i, bool) {
    if (i >= inputs_.size()) forget_adopted_(active[i].get());
    active[i].reset();
  };
  AlignedInputs reader(alignment, std::move(handlers), mode_override, true);
  // Parts go on uncut to a queued reader: it cuts those queued behind one
  // another from all the inputs into one batch, where this stage would hand
  // on each small part as a batch of its own. While that reader is behind,
  // the large parts are cut here instead, off its thread.
  const bool queued = !out.is_inline();
  const bool uncut = queued || gathers;
  // What the stages that handed their channels over would have counted.
  const bool received = !drains_.empty();
  auto forward = [&](std::size_t, Element element) {
    if (received) metrics::net::records_received_inc(element.batch().size());
    if (gathers) return gathered.add(std::move(element), push_deferring);
    if (queued && out.size() != 0 && !settle_large_part(element)) return;
    push_deferring(std::move(element));
  };
  for (std::size_t i = 0; i < inputs_.size(); ++i) {
    DrainPoint drain;
    if (!drains_.empty()) drain = DrainPoint{drains_[i], ctx.drain_marker()};
    reader.add(channel_input<T>(inputs_[i], forward, {}, uncut, std::move(drain)));
  }

  // Takes over the slot's pending channels while no checkpoint is being
  // aligned; true when some were adopted.
  auto adopt = [&]() -> bool {
    // Held throughout, so that a cancel finishing the slot meanwhile finds
    // each channel either still pending or already adopted.
    std::lock_guard lock(slot_->mutex);
    std::vector<std::shared_ptr<Channel>>& pending = slot_->pending;
    if (pending.empty()) return false;
    std::size_t count = 0;
    for (; count < pending.size(); ++count) {
      const std::shared_ptr<Channel>& channel = pending[count];
      if (!reader.adopt(channel_input<T>(channel, forward, {}, uncut))) break;  // a checkpoint is being aligned
      active.push_back(channel);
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
  };
  auto all_ended = [&] {
    if (!slot_) return AlignedInputs::AllEnded::finish;
    if (slot_->hold_open.load(std::memory_order_acquire)) return AlignedInputs::AllEnded::keep_open;
    bool pending;
    {
      std::lock_guard lock(slot_->mutex);
      pending = !slot_->pending.empty();
    }
    // A channel handed over without announcing it is still adopted.
    return pending ? AlignedInputs::AllEnded::look_again : AlignedInputs::AllEnded::finish;
  };

  // An operator running in this loop has its timers fired before every
  // pass, and bounds the wait for input by the next one.
  std::chrono::milliseconds next_timer = kMultiInputIdleWait;
  auto before_pass = [&] {
    if (consumer != nullptr) next_timer = consumer->tick().value_or(kMultiInputIdleWait);
    return slot_ && adopt();
  };
  auto idle_wait = [&] { return next_timer; };

  if (slot_) slot_->attach_signal_(reader.signal());
  reader.run(stop, before_pass, all_ended, idle_wait, wake);
  wake();

  out.close(stop() || reader.cut());
  if (slot_) slot_->finish_();
}

}  // namespace detail

template <typename T>
StageHandle<T> Dag::union_streams(std::vector<StageHandle<T>> inputs, std::shared_ptr<UnionRebindSlot<T>> slot,
                                  std::vector<DrainCheckpoint> drains) {
  if (!drains.empty() && drains.size() != inputs.size()) {
    throw std::invalid_argument("Dag::union_streams: one drain checkpoint per input, or none");
  }
  std::vector<std::shared_ptr<BoundedChannel<StreamElement<T>>>> channels;
  channels.reserve(inputs.size());
  for (const StageHandle<T>& input : inputs) {
    if (!input.channel) throw std::invalid_argument("Dag::union_streams: an input handle has no channel");
    channels.push_back(input.channel);
  }
  std::string name = "union_" + std::to_string(inputs.size());
  for (const auto& channel : channels) claim_input_(channel.get(), name);
  share_byte_bound(channels);
  auto output = make_budgetable_channel_<T>();
  const OperatorId id = derive_id(name);
  auto stage = std::make_shared<detail::UnionStage<T>>(std::move(channels), output, std::move(slot), std::move(drains));
  const std::uint64_t index = append_runner_(detail::stage_runner(std::move(name), id, std::move(stage)));
  mark_ticks_readers_(index);
  return StageHandle<T>{output, index};
}

}  // namespace rivul
