#pragma once

// Member definitions of Emitter and SubtaskEmitter; include only where an
// element type is explicitly instantiated.

#include <cstring>
#include <memory>
#include <utility>

#include "columnar/array.h"
#include "columnar/bit_util.h"
#include "columnar/buffer.h"
#include "columnar/compute.h"
#include "columnar/record_batch.h"

#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "runtime/bounded_channel_impl.h"
#include "runtime/emitter.h"
#include "runtime/subtask_emitter.h"

namespace rivul {

template <typename T>
void SubtaskEmitter<T>::attach(std::vector<std::shared_ptr<Channel>> channels, KeyFn key_fn) {
  targets = std::move(channels);
  key = std::move(key_fn);
}

template <typename T>
bool SubtaskEmitter<T>::broadcast(const Element& control) {
  bool ok = true;
  for (auto& target : targets) ok = target->push(control) && ok;
  return ok;
}

template <typename T>
void SubtaskEmitter<T>::close(bool aborted) {
  for (auto& target : targets) target->close(aborted);
}

template <typename T>
bool SubtaskEmitter<T>::emit_data(Batch<T> batch) {
  const std::size_t n = targets.size();
  if (n == 0) return true;
  if (n == 1 || !key) return targets.front()->push(Element::data(std::move(batch)));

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
    dest[i] = static_cast<std::uint32_t>(key(rows[i].value) % n);
    ++counts[dest[i]];
  }
  std::vector<Batch<T>> parts(n);
  for (std::size_t j = 0; j < n; ++j) parts[j].records.reserve(counts[j]);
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
  const std::shared_ptr<columnar::RecordBatch>& rb = batch.arrow;
  const std::int64_t rows = rb->num_rows();
  // The keys come from the records; a batch whose rows cannot all be built
  // goes the row way.
  const auto& records = batch.rows();
  if (static_cast<std::int64_t>(records.size()) != rows) return std::nullopt;

  // One mask per target, row i true in exactly the mask of its target. The
  // bitmaps are written directly rather than appended bit by bit.
  const std::int64_t mask_bytes = columnar::bit_util::BytesForBits(rows);
  std::vector<std::shared_ptr<columnar::Buffer>> bitmaps(n);
  std::vector<std::uint8_t*> bits(n);
  std::vector<std::int64_t> counts(n, 0);
  for (std::size_t j = 0; j < n; ++j) {
    auto buffer = columnar::AllocateBuffer(mask_bytes);
    if (!buffer.ok()) return std::nullopt;
    bitmaps[j] = std::shared_ptr<columnar::Buffer>(std::move(*buffer));
    bits[j] = bitmaps[j]->mutable_data();
    if (mask_bytes > 0) std::memset(bits[j], 0, static_cast<std::size_t>(mask_bytes));
  }
  for (std::int64_t i = 0; i < rows; ++i) {
    const std::size_t t = static_cast<std::size_t>(key(records[static_cast<std::size_t>(i)].value) % n);
    columnar::bit_util::SetBit(bits[t], i);
    ++counts[t];
  }
  std::vector<Batch<T>> parts(n);
  for (std::size_t j = 0; j < n; ++j) {
    if (counts[j] == 0) continue;  // its filter would select nothing
    if (counts[j] == rows) {       // and this one everything
      parts[j] = batch.with_arrow(rb, static_cast<std::uint64_t>(rows));
      continue;
    }
    const columnar::BooleanArray mask(std::make_shared<columnar::ArrayData>(
        columnar::boolean(), rows, std::vector<std::shared_ptr<columnar::Buffer>>{nullptr, bitmaps[j]}, 0));
    auto filtered = columnar::compute::Filter(*rb, mask);
    if (!filtered.ok() || *filtered == nullptr) return std::nullopt;
    const std::int64_t kept = (*filtered)->num_rows();
    if (kept > 0) parts[j] = batch.with_arrow(*filtered, static_cast<std::uint64_t>(kept));
  }
  return parts;
}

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
  if (!side_output) watermark_gauge_ = &metrics->gauge(metrics::op_metric_name(metrics::op_measure::watermark_ms, op_id));
}

template <typename T>
bool Emitter<T>::deliver_(Element element) {
  if (direct) return direct(std::move(element));
  if (fanout) {
    if (element.is_data()) return fanout->emit_data(std::move(element.batch()));
    return fanout->broadcast(element);
  }
  if (channel) return channel->push(std::move(element));
  return true;
}

template <typename T>
bool Emitter<T>::emit(Element element) {
  return deliver_(std::move(element));
}

template <typename T>
bool Emitter<T>::emit_data(Batch<T> batch) {
  refresh_metrics_();
  if (records_out_) records_out_->inc(batch.size());
  if (!direct && fanout) return fanout->emit_data(std::move(batch));
  return deliver_(Element::data(std::move(batch)));
}

template <typename T>
bool Emitter<T>::emit_watermark(Watermark watermark) {
  refresh_metrics_();
  if (watermark_gauge_) watermark_gauge_->set(watermark.timestamp);
  const bool ok = deliver_(Element(watermark));
  for (auto& hook : watermark_hooks) hook(watermark);
  return ok;
}

template <typename T>
bool Emitter<T>::emit_barrier(CheckpointBarrier barrier) {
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
