/*
 * Computes the output cells of one released row into cells_, one per spec, from the row and what
 * its partition keeps. output_cells_ picks the calculation by output kind and reads its data
 * through callables, so the same logic serves batch columns, packed rows and decoded entries.
 * output_row_ supplies the callables for a row in hand and then has assemble_row_ finish it, while
 * with_partition_rows_ supplies those over a partition's packed rows. Before the cells are
 * computed the current row must be among the frame rows but not among the lag rows.
 */
#pragma once

// The output row of one released row, shared by the layouts of the OVER
// aggregate operator; included by its sources only.

#include "memory/memory_budget.h"
#include "sql/rows/row_kind.h"
#include "sql_ops/aggregate/agg_kernels.h"
#include "sql_ops/over/over_aggregate_row.h"

namespace rivul::sql {

template <typename Own, typename Fold, typename FirstCell, typename LagCell, typename FrameFold, typename FrameTime>
void OverAggregateRowOp::output_cells_(const Own& own, const Fold& fold, std::int64_t t, const FirstCell& first_cell,
                                       std::size_t lag_count, const LagCell& lag_cell, std::size_t frame_count,
                                       const FrameFold& frame_fold, const FrameTime& frame_time,
                                       MemoryReservation* frame_charge) {
  using over_detail::OutputKind;
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    const OverSpec& spec = specs_[i];
    const AggSpec& agg = aggs_[i];
    config::JsonValue& cell = cells_[i];
    switch (kinds_[i]) {
      case OutputKind::lag: {
        const auto back = static_cast<std::uint64_t>(spec.lag_offset);
        // The offset counts back from the newest kept row: with 5 rows and an offset of 2 the cell
        // comes from index 3, and with 1 row it is null.
        cell = lag_count >= back ? lag_cell(lag_count - back, agg.input) : config::JsonValue();
        break;
      }
      case OutputKind::first_value: cell = first_cell(agg.input); break;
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
          // The frame ends at the current row, the last one kept: 5 rows and 2 preceding give
          // start 2, so rows 2 to 4. The comparison comes first because the unsigned subtraction
          // would wrap when preceding exceeds the count.
          const auto preceding = static_cast<std::uint64_t>(spec.frame_start);
          start = preceding >= frame_count ? 0 : frame_count - preceding - 1;
        } else {
          while (start < frame_count && over_detail::older_than(t, frame_time(start), spec.frame_start)) ++start;
        }
        AggState framed;
        for (std::size_t j = start; j < frame_count; ++j) {
          frame_fold(framed, agg, j);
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

template <typename RunningAt, typename FirstCell, typename LagCell, typename FrameFold, typename FrameTime>
Row OverAggregateRowOp::output_row_(Row row, std::int64_t t, const RunningAt& running_at, const FirstCell& first_cell,
                                    std::size_t lag_count, const LagCell& lag_cell, std::size_t frame_count,
                                    const FrameFold& frame_fold, const FrameTime& frame_time,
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
      t, first_cell, lag_count, lag_cell, frame_count, frame_fold, frame_time, frame_charge);
  assemble_row_(row);
  return row;
}

// Positions start at history_head and frame_head, so index 0 is the first row still kept, not
// necessarily the container's first. The whole row is offered as a callable and unpacked only if
// update_agg_from asks for it.
template <typename Fn>
void OverAggregateRowOp::with_partition_rows_(const Partition& part, const Fn& fn) const {
  fn([&](const operators::ColumnHandle& c) { return part.first ? packed_cell_(part.first.row(), c) : config::JsonValue(); },
     part.lag_count(),
     [&](std::size_t i, const operators::ColumnHandle& c) {
       return packed_cell_(part.history[part.history_head + i].row(), c);
     },
     part.frame_count(),
     [&](AggState& state, const AggSpec& spec, std::size_t j) {
       const sql_ops::PackedRow row = part.frames[part.frame_head + j].row.row();
       update_agg_from(
           state, spec, [&] { return packed_cell_(row, spec.input); }, [&] { return sql_ops::unpack_row(row, shapes_); });
     },
     [&](std::size_t j) { return part.frames[part.frame_head + j].t; });
}

}  // namespace rivul::sql
