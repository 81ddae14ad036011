/*
 * Runs each batch through the function or the predicate and emits a new batch, leaving the input
 * element unchanged. Both process methods first send whatever is not data to pass_control, which
 * handles watermarks and barriers and ignores any other kind.
 */
#pragma once

// Definitions of the map and filter operators; include only where their
// element types are explicitly instantiated.

#include <utility>

#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "operators/map_filter_operators.h"
#include "runtime/base/runtime_context.h"

namespace rivul {

namespace map_filter_detail {

// Barriers and watermarks of the stateless map and filter.
template <typename In, typename Out>
void pass_control(Operator<In, Out>& op, const StreamElement<In>& element, Emitter<Out>& out) {
  if (element.kind() == StreamElement<In>::kWatermark) {
    // Timers go first, so that what they emit precedes the watermark that made them due.
    op.fire_due_event_time_timers(out, element.watermark().timestamp);
    out.emit_watermark(element.watermark());
  } else if (element.kind() == StreamElement<In>::kBarrier) {
    out.emit_barrier(element.barrier());
  }
}

}  // namespace map_filter_detail

template <typename In, typename Out>
void MapOperator<In, Out>::process(const Input& element, Output& out) {
  if (!element.is_data()) {
    map_filter_detail::pass_control(*this, element, out);
    return;
  }
  const auto& rows = element.batch().rows();
  Batch<Out> mapped;
  mapped.records.reserve(rows.size());
  for (const auto& r : rows) mapped.records.push_back(Record<Out>{fn_(r.value), r.event_time, r.partition});
  out.emit_data(std::move(mapped));
}

template <typename T>
void FilterOperator<T>::process(const Input& element, Output& out) {
  if (!element.is_data()) {
    map_filter_detail::pass_control(*this, element, out);
    return;
  }
  const Batch<T>& batch = element.batch();
  Batch<T> kept;
  for (const auto& r : batch.rows()) {
    // The input is const, so a kept record is copied whole, event time and partition included.
    if (predicate_(r.value)) kept.records.push_back(r);
  }
  // Five rows with two kept give three dropped. The counter is touched only when that number is
  // not zero and a context with metrics is bound, so the filter also runs without either.
  const std::uint64_t dropped = batch.size() - kept.records.size();
  if (dropped != 0 && this->ctx_ != nullptr && this->ctx_->metrics != nullptr) {
    this->ctx_->metrics
        ->counter(metrics::op_metric_name(metrics::op_measure::records_dropped_total, this->id().value()))
        .inc(dropped);
  }
  if (!kept.records.empty()) out.emit_data(std::move(kept));
}

}  // namespace rivul
