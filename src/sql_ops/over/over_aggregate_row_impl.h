#pragma once

// The output row of one released row, shared by the layouts of the OVER
// aggregate operator; included by its sources only.

#include "memory/memory_budget.h"
#include "sql/rows/row_kind.h"
#include "sql_ops/aggregate/agg_kernels.h"
#include "sql_ops/over/over_aggregate_row.h"

namespace rivul::sql {

template <typename Own, typename Fold, typename LagAt, typename FrameRow, typename FrameTime>
void OverAggregateRowOp::output_cells_(const Own& own, const Fold& fold, std::int64_t t, const Row& first_row,
                                       std::size_t lag_count, const LagAt& lag_at, std::size_t frame_count,
                                       const FrameRow& frame_row, const FrameTime& frame_time,
                                       MemoryReservation* frame_charge) {
  using over_detail::OutputKind;
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    const OverSpec& spec = specs_[i];
    const AggSpec& agg = aggs_[i];
    config::JsonValue& cell = cells_[i];
    switch (kinds_[i]) {
      case OutputKind::lag: {
        const auto back = static_cast<std::uint64_t>(spec.lag_offset);
        cell = lag_count >= back ? *operators::row_cell(lag_at(lag_count - back), agg.input) : config::JsonValue();
        break;
      }
      case OutputKind::first_value: cell = *operators::row_cell(first_row, agg.input); break;
      case OutputKind::last_value: cell = own(i); break;
      case OutputKind::running: {
        if (spec.frame_mode == 0) {
          cell = fold(i);
          break;
        }
        if (frame_count == 0) {
          cell = config::JsonValue();
          break;
        }
        std::size_t start = 0;
        if (spec.frame_mode == 1) {
          const auto preceding = static_cast<std::uint64_t>(spec.frame_start);
          start = preceding >= frame_count ? 0 : frame_count - preceding - 1;
        } else {
          while (start < frame_count && over_detail::older_than(t, frame_time(start), spec.frame_start)) ++start;
        }
        AggState framed;
        for (std::size_t j = start; j < frame_count; ++j) {
          update_agg(framed, agg, frame_row(j));
          if (frame_charge != nullptr) frame_charge->resize(agg_state_retained_bytes(framed));
        }
        cell = finalize_agg(framed, agg);
        if (frame_charge != nullptr) frame_charge->resize(0);
        break;
      }
      case OutputKind::unknown: break;
    }
  }
}

template <typename RunningAt, typename LagAt, typename FrameRow, typename FrameTime>
Row OverAggregateRowOp::output_row_(Row row, std::int64_t t, const RunningAt& running_at, const Row& first_row,
                                    std::size_t lag_count, const LagAt& lag_at, std::size_t frame_count,
                                    const FrameRow& frame_row, const FrameTime& frame_time,
                                    MemoryReservation* frame_charge) {
  using over_detail::OutputKind;
  // Every cell is computed from the row as it came in, before it changes.
  output_cells_(
      [&](std::size_t i) { return *operators::row_cell(row, aggs_[i].input); },
      [&](std::size_t i) {
        AggState& running = *running_at(i);
        update_agg(running, aggs_[i], row);
        return finalize_agg(running, aggs_[i]);
      },
      t, first_row, lag_count, lag_at, frame_count, frame_row, frame_time, frame_charge);
  assemble_row_(row);
  return row;
}

}  // namespace rivul::sql
