/*
 * Carries an operator's output to its consumers. Emitter tries a direct callback first, then a
 * fanout, then a single channel; the fanout is a SubtaskEmitter, which splits data by key over its
 * targets and broadcasts control elements to each of them. With deferred wakes a push may leave
 * the reader's wake-up owed; the debt is kept in owed_ and paid by wake_owed(), at the latest
 * after kDeferredWakes deferred deliveries counted by Emitter or before an element that is pushed
 * normally to the single channel. Metrics are counted before delivery, and the control hooks run
 * after it.
 */
#pragma once

// Member definitions of Emitter and SubtaskEmitter; include only where an
// element type is explicitly instantiated.

#include <cstring>
#include <memory>
#include <utility>

#include "columnar/record_batch.h"

#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "runtime/base/bounded_channel_impl.h"
#include "runtime/columnar_split_impl.h"
#include "runtime/base/emitter.h"
#include "runtime/base/subtask_emitter.h"

namespace rivul {

template <typename T>
void SubtaskEmitter<T>::attach(std::vector<std::shared_ptr<Channel>> channels, KeyFn key_fn) {
  targets = std::move(channels);
  key = std::move(key_fn);
}

// The push stands to the left of && so that a target which returns false does not keep the later
// ones from getting the element.
template <typename T>
bool SubtaskEmitter<T>::broadcast(const Element& control) {
  wake_owed();
  bool ok = true;
  for (auto& target : targets) ok = target->push(control) && ok;
  return ok;
}

// The owed wake is forgotten, not paid, so a later wake_owed() does nothing on its account.
template <typename T>
void SubtaskEmitter<T>::close(bool aborted) {
  owed_.owed = false;
  for (auto& target : targets) target->close(aborted);
}

// Only the first target can be owed a wake, because pushes are deferred only when there is exactly
// one target.
template <typename T>
void SubtaskEmitter<T>::wake_owed(bool stage_waits) {
  if (owed_.take(stage_waits) && !targets.empty()) targets.front()->wake_pop(stage_waits);
}

template <typename T>
bool SubtaskEmitter<T>::emit_deferring_wake(Element element) {
  bool owed = false;
  const bool ok = targets.front()->push_deferring_wake(std::move(element), owed);
  // Keeps a debt left by an earlier push when this one adds none; plain assignment would lose it.
  owed_.owed = owed_.owed || owed;
  return ok;
}

// Without targets the batch is dropped and reported as delivered. A single target, or a missing
// key function, sends the whole batch to the first target; otherwise the rows are split by key, in
// columnar form if possible and row by row if not.
template <typename T>
bool SubtaskEmitter<T>::emit_data(Batch<T> batch, bool defer_wake) {
  const std::size_t n = targets.size();
  if (n == 0) return true;
  if (n == 1 && defer_wake) return emit_deferring_wake(Element::data(std::move(batch)));
  if (n == 1 || !key) return targets.front()->push(Element::data(std::move(batch)));

  // The split reads row values here, so resolving cannot be left to the reader as it is for a
  // batch passed on whole.
  batch.resolve();
  if (batch.arrow) {
    if (auto parts = partition_columnar_(batch)) {
      bool ok = true;
      for (std::size_t j = 0; j < n; ++j) {
        Batch<T>& part = (*parts)[j];
        if (part.empty()) continue;
        ok = targets[j]->push(Element::data(std::move(part))) && ok;
      }
      return ok;
    }
  }

  // Targets first, so that every part is allocated once at its final size.
  auto& rows = batch.rows();
  std::vector<std::uint32_t> dest(rows.size());
  std::vector<std::size_t> counts(n, 0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A key hash of 7 with 3 targets selects target 1, so equal keys meet at one target as long as
    // the number of targets stays the same.
    dest[i] = static_cast<std::uint32_t>(key(rows[i].value) % n);
    ++counts[dest[i]];
  }
  std::vector<Batch<T>> parts(n);
  for (std::size_t j = 0; j < n; ++j) parts[j].records.reserve(counts[j]);
  // Rows are moved in input order, which keeps the order of rows within each target and so within
  // each key.
  for (std::size_t i = 0; i < rows.size(); ++i) parts[dest[i]].records.push_back(std::move(rows[i]));
  bool ok = true;
  for (std::size_t j = 0; j < n; ++j) {
    if (parts[j].records.empty()) continue;
    ok = targets[j]->push(Element::data(std::move(parts[j]))) && ok;
  }
  return ok;
}

template <typename T>
std::optional<std::vector<Batch<T>>> SubtaskEmitter<T>::partition_columnar_(const Batch<T>& batch) const {
  const std::size_t n = targets.size();
  // The keys come from the records; a batch whose rows cannot all be built
  // goes the row way.
  const auto& records = batch.rows();
  if (static_cast<std::int64_t>(records.size()) != batch.arrow->num_rows()) return std::nullopt;
  std::vector<int> target(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) target[i] = static_cast<int>(key(records[i].value) % n);
  return gather_columnar_by_target(batch, target, n);
}

// Looks the metrics up again only when the registry, the operator id or the side-output flag has
// changed since the last call. Without a registry, or with operator id 0, both pointers stay null
// and the callers skip their updates.
template <typename T>
void Emitter<T>::refresh_metrics_() {
  if (metrics_for_ == metrics && op_for_ == op_id && side_for_ == side_output) return;
  metrics_for_ = metrics;
  op_for_ = op_id;
  side_for_ = side_output;
  records_out_ = nullptr;
  watermark_gauge_ = nullptr;
  if (metrics == nullptr || op_id == 0) return;
  records_out_ = &metrics->counter(metrics::op_metric_name(
      side_output ? metrics::op_measure::side_output_records_total : metrics::op_measure::records_out_total, op_id));
  // A side output has no watermark gauge; setting one would write to the gauge of the main output,
  // which has the same name.
  if (!side_output) watermark_gauge_ = &metrics->gauge(metrics::op_metric_name(metrics::op_measure::watermark_ms, op_id));
}

// With no destination set, the element is dropped and true is returned.
template <typename T>
bool Emitter<T>::deliver_(Element element) {
  // Only a channel takes a part still to be resolved: its reader resolves it.
  if (direct) {
    if (element.is_data()) element.batch().resolve();
    return direct(std::move(element));
  }
  if (fanout) {
    if (element.is_data()) return fanout->emit_data(std::move(element.batch()), defer_wakes);
    // A watermark may defer its wake only with a single target; with several it is broadcast,
    // which first pays what is owed.
    if (defer_wakes && element.kind() == Element::kWatermark && fanout->targets.size() == 1) {
      const bool ok = fanout->emit_deferring_wake(std::move(element));
      if (++deferred_ >= kDeferredWakes) wake_owed(false);
      return ok;
    }
    return fanout->broadcast(element);
  }
  if (channel) {
    // Elements other than data and watermarks are never deferred: the owed wake is paid first and
    // the push is an ordinary one.
    if (!defer_wakes || !(element.is_data() || element.kind() == Element::kWatermark)) {
      wake_owed();
      return channel->push(std::move(element));
    }
    bool owed = false;
    const bool ok = channel->push_deferring_wake(std::move(element), owed);
    owed_.owed = owed_.owed || owed;
    if (++deferred_ >= kDeferredWakes) wake_owed(false);
    return ok;
  }
  return true;
}

// Restarts the deferral count and settles both debts, the fanout's and that of the emitter's own
// channel.
template <typename T>
void Emitter<T>::wake_owed(bool stage_waits) {
  deferred_ = 0;
  if (fanout) fanout->wake_owed(stage_waits);
  if (owed_.take(stage_waits) && channel) channel->wake_pop(stage_waits);
}

// True when a batch goes whole into one queue that is not inline. A fanout with several targets
// may cut it, and a direct callback does not queue.
template <typename T>
bool Emitter<T>::queues_uncut() const noexcept {
  if (direct) return false;
  if (fanout) return fanout->targets.size() == 1 && !fanout->targets.front()->is_inline();
  return channel != nullptr && !channel->is_inline();
}

template <typename T>
bool Emitter<T>::emit(Element element) {
  return deliver_(std::move(element));
}

template <typename T>
bool Emitter<T>::emit_data(Batch<T> batch) {
  refresh_metrics_();
  // The size must be read before the batch is moved away below.
  if (records_out_) records_out_->inc(batch.size());
  // Same precedence as in deliver_(), where direct wins over the fanout, but this path also counts
  // the batch towards kDeferredWakes.
  if (!direct && fanout) {
    const bool ok = fanout->emit_data(std::move(batch), defer_wakes);
    if (defer_wakes && ++deferred_ >= kDeferredWakes) wake_owed(false);
    return ok;
  }
  return deliver_(Element::data(std::move(batch)));
}

template <typename T>
bool Emitter<T>::emit_watermark(Watermark watermark) {
  refresh_metrics_();
  if (watermark_gauge_) watermark_gauge_->set(watermark.timestamp);
  const bool ok = deliver_(Element(watermark));
  // Hooks run after the main delivery and even when that returned false, so side channels still
  // see the watermark.
  for (auto& hook : watermark_hooks) hook(watermark);
  return ok;
}

template <typename T>
bool Emitter<T>::emit_barrier(CheckpointBarrier barrier) {
  // Overridden before delivery, so that the consumer and the hooks get the same mode.
  if (barrier_mode) barrier.mode = *barrier_mode;
  const bool ok = deliver_(Element(barrier));
  for (auto& hook : barrier_hooks) hook(barrier);
  return ok;
}

template <typename T>
bool Emitter<T>::emit_drain(DrainMarker marker) {
  return deliver_(Element(marker));
}

template <typename T>
void Emitter<T>::add_control_fanout(BarrierHook on_barrier, WatermarkHook on_watermark) {
  barrier_hooks.push_back(std::move(on_barrier));
  watermark_hooks.push_back(std::move(on_watermark));
}

}  // namespace rivul
