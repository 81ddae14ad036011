#pragma once

// Pieces shared by the SQL row operators.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/record_batch.h"
#include "json/json.h"
#include "expr/column_lookup.h"
#include "expr/json_predicate.h"
#include "expr/predicate_operand_exprs.h"
#include "operators/build_context.h"
#include "operators/operator_base.h"
#include "sql/rows/row.h"

namespace rivul::sql_ops {

// A parameter of the operator's specification, or nothing when absent. The
// values of these operators are programs, column names and options, never
// credentials, so they are used as written.
std::optional<std::string> param(const plugin::BuildContext& ctx, std::string_view name);

// Forwards a barrier; a watermark fires the due event-time timers and passes.
template <typename In, typename Out>
void forward_control(Operator<In, Out>& op, const StreamElement<In>& element, Emitter<Out>& out) {
  if (element.kind() == StreamElement<In>::kBarrier) {
    out.emit_barrier(element.barrier());
  } else {
    op.on_watermark(element.watermark(), out);
  }
}

// Forwards a barrier. A watermark that is not idle is observed and closes
// what it is due for (`fire(watermark, out)`); then the due event-time timers
// fire and the watermark passes. Data elements are the caller's.
template <typename In, typename Out, typename Fire>
void forward_firing(Operator<In, Out>& op, const StreamElement<In>& element, Emitter<Out>& out, Fire&& fire) {
  switch (element.kind()) {
    case StreamElement<In>::kWatermark: {
      const Watermark w = element.watermark();
      if (!w.idle) {
        op.on_watermark_observed(w);
        fire(w, out);
      }
      op.fire_due_event_time_timers(out, w.timestamp);
      out.emit_watermark(w);
      return;
    }
    case StreamElement<In>::kBarrier:
      out.emit_barrier(element.barrier());
      return;
    default:
      return;
  }
}

// The event time of a time cell: an int64 as it is, a double truncated
// toward zero (past the range its nearer end, NaN 0), a timestamp's text
// (calendar::parse_timestamp_literal, a zone read as UTC); nothing for a
// cell of any other kind.
std::optional<std::int64_t> event_time_of(const config::JsonValue& cell) noexcept;

// Adds n to the operator's "records_dropped_total" when its context has a
// metrics registry.
void count_dropped(const RuntimeContext* ctx, std::uint64_t n);

// A WHERE predicate over the cells a lookup gives: it holds only when it is
// true (false and unknown both drop the row).
class RowPredicate {
 public:
  explicit RowPredicate(const config::JsonValue& predicate);
  bool holds(const operators::ColumnLookup& cells) const;
  bool holds(const sql::Row& row) const {
    const operators::RowColumnReader cells{row};
    return holds(cells);
  }
  // The program with "$expr<N>" columns in place of its operand expressions.
  const config::JsonValue& program() const noexcept { return *rewritten_; }

 private:
  operators::PredicateOperandExprs operands_;
  std::shared_ptr<const config::JsonValue> rewritten_;
  operators::CompiledPredicate compiled_;
};

// count_dropped for an operator that drops rows from every batch: the
// counter is looked up once for each context instead of by its name per call.
class DroppedCount {
 public:
  void add(const RuntimeContext* ctx, std::uint64_t n);

 private:
  const RuntimeContext* ctx_ = nullptr;
  const MetricsRegistry* registry_ = nullptr;
  std::uint64_t operator_id_ = 0;
  Counter* counter_ = nullptr;
};

// The rows an operator drops for their event time: late ones, and those
// without a time. Counted as count_dropped counts; report() logs their
// number once, as the operator closes, as a warning when there was any.
class TimeDrops {
 public:
  void add(const RuntimeContext* ctx, std::uint64_t n);
  void report(const RuntimeContext* ctx, const std::string& op);

 private:
  std::uint64_t dropped_ = 0;
  bool reported_ = false;
};

// Reads the cells of one row of a typed row batch by column name, as the
// batch's materialized rows would hold them (a missing column reads as null).
class ArrowRowReader {
 public:
  explicit ArrowRowReader(const columnar::RecordBatch& rb) : rb_(rb) {}
  void set_row(std::int64_t row) noexcept { row_ = row; }
  config::JsonValue operator()(const std::string& name) const;

 private:
  const columnar::RecordBatch& rb_;
  std::int64_t row_ = 0;
  // Field positions of the names asked for so far (-1: none).
  mutable std::vector<std::pair<std::string, int>> fields_;
};

// Builds rows whose cells are carried over from named columns of an input row
// or supplied by the caller, written straight in the byte order of the output
// names. Input columns are read through column handles, so a stream of rows
// of one shape costs no search per cell.
class RowCarrier {
 public:
  struct Column {
    config::InternedName output;
    std::optional<config::InternedName> input;  // none: the caller supplies the cell
  };
  // What an input column the row lacks gives: a null cell, or no cell.
  enum class Absent : std::uint8_t { null, skip };

  RowCarrier(std::vector<Column> columns, Absent absent);

  // False when two columns share an output name (the later would have to
  // win); callers then keep their general path.
  bool usable() const noexcept { return usable_; }
  // supplied[i] is moved into the i-th column when that column has no input.
  sql::Row build(const sql::Row& row, std::span<config::JsonValue> supplied);
  // As build, moving out of row each cell that no later column reads. The row
  // kind is always copied: callers read it afterwards. A row that holds
  // exactly the output names, each carried under its own name or supplied,
  // is updated in place and moved out whole.
  sql::Row build_taking(sql::Row& row, std::span<config::JsonValue> supplied);

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  template <bool Take, typename R>
  sql::Row build_(R& row, std::span<config::JsonValue> supplied);
  std::size_t locate_(const sql::Row& row, std::size_t column);

  std::vector<Column> columns_;
  Absent absent_;
  bool usable_ = true;
  std::vector<std::size_t> order_;     // column indexes by output name
  std::deque<std::optional<operators::ColumnHandle>> inputs_;  // per column with an input
  std::vector<bool> movable_;          // per column: no later column reads its input
  // Every column is named as the input column it carries or replaces (the
  // row kind aside): a row of exactly those names is updated in place.
  bool keeps_names_ = false;
};

}  // namespace rivul::sql_ops
