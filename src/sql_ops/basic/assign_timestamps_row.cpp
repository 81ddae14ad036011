/*
 * Builds the operator that stamps rows with event times read from one column. Times come either
 * row by row or from a whole columnar batch, and the batch path hands back to the row path by
 * returning false. Source partitions are read from the batch as well, for the watermark strategy.
 */
#include "sql_ops/basic/assign_timestamps_row.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/calendar.h"
#include "core/leading_int64.h"
#include "sql/rows/row_columnar_batcher.h"
#include "sql/rows/row_kind.h"
#include "sql_ops/row_operator_support.h"

namespace rivul {
// The header declares these instantiations extern, so this is where their code is emitted; without
// them its users would not link.
template class PartitionAwareBoundedOutOfOrdernessStrategy<sql::Row>;
template class WatermarkAssignerOperator<sql::Row>;
}  // namespace rivul

namespace rivul::sql_ops {

namespace {

// Doubles as a valid int64, so a cell holding exactly this integer cannot be told from an
// unreadable one.
constexpr EventTime kUnreadable = std::numeric_limits<EventTime>::min();

// Casting a double outside the int64 range is undefined, so the range is checked first: 1e19 gives
// the maximum, -1e19 the minimum, and -1.9 is cast to -1.
EventTime truncate_saturating(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; everything at or beyond it saturates.
  constexpr double limit = 9223372036854775808.0;
  if (v >= limit) return std::numeric_limits<EventTime>::max();
  if (v < -limit) return kUnreadable;
  return static_cast<EventTime>(v);
}

std::int64_t non_negative_param(const plugin::BuildContext& ctx, std::string_view name) {
  const auto text = param(ctx, name);
  const std::int64_t v = text ? parse_leading_int64(*text).value_or(0) : 0;
  return v > 0 ? v : 0;
}

// With duplicate names the lowest index wins; -1 means the schema has no such field.
int first_field(const columnar::Schema& schema, std::string_view name) {
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() == name) return i;
  }
  return -1;
}

}  // namespace

EventTime event_time_of_cell(const config::JsonValue* cell) {
  if (cell == nullptr) return kUnreadable;
  switch (cell->kind()) {
    case config::JsonValue::int_kind: return cell->get<std::int64_t>();
    case config::JsonValue::double_kind: return truncate_saturating(cell->get<double>());
    case config::JsonValue::string_kind: {
      // A timestamp's text, else the leading integer of a count of milliseconds.
      const std::string& text = cell->get<std::string>();
      // The literal is tried first because a date such as 2024-01-01 also starts with an integer
      // and would otherwise become 2024 ms.
      if (const auto ms = calendar::parse_timestamp_literal(text, true)) return *ms;
      return parse_leading_int64(text).value_or(kUnreadable);
    }
    default: return kUnreadable;
  }
}

std::shared_ptr<Operator<sql::Row, sql::Row>> make_assign_timestamps_row(const plugin::BuildContext& ctx) {
  std::string column = param(ctx, "column").value_or("");
  if (column.empty()) throw std::runtime_error("assign_timestamps_row: 'column' param is required");
  const std::int64_t bound = non_negative_param(ctx, "out_of_order_ms");
  const std::int64_t idle_timeout = non_negative_param(ctx, "idle_timeout_ms");

  // The lambdas hold their own copy of the column name, since they outlive this call inside the
  // operator.
  auto row_times = [column](const sql::Row& row) {
    const auto it = row.find(column);
    return event_time_of_cell(it == row.end() ? nullptr : &it->second);
  };
  auto columnar_times = [column](const columnar::RecordBatch& rb, std::vector<EventTime>& out) {
    const int index = first_field(*rb.schema(), column);
    if (index < 0) return false;
    const auto n = static_cast<std::size_t>(rb.num_rows());
    out.resize(n);
    // An int64 first column takes precedence over the named one wherever it is valid; a null there
    // falls through to the named cell.
    const auto stamped = rb.num_columns() > 0 && rb.column(0)->type_id() == columnar::Type::INT64
                             ? std::static_pointer_cast<columnar::Int64Array>(rb.column(0))
                             : nullptr;
    const columnar::Array& cells = *rb.column(index);
    // An integer or millisecond cell is its time: read where it lies rather
    // than through a cell.
    using sql::row_columnar_detail::CellReader;
    const CellReader reader = sql::row_columnar_detail::cell_reader_for(*cells.type(), *cells.type());
    const bool integral = reader == CellReader::int64 || reader == CellReader::timestamp_ms;
    const std::int64_t* integers = integral && n > 0 ? cells.data()->GetValues<std::int64_t>(1) : nullptr;
    try {
      for (std::size_t i = 0; i < n; ++i) {
        const auto row = static_cast<std::int64_t>(i);
        if (stamped && stamped->IsValid(row)) {
          out[i] = stamped->Value(row);
        } else if (integers != nullptr) {
          // The raw buffer holds some value even under a null, so validity is checked for each
          // row.
          out[i] = cells.IsNull(row) ? kUnreadable : integers[i];
        } else {
          const config::JsonValue cell = sql::row_columnar_detail::read_cell(*cells.type(), cells, row);
          out[i] = event_time_of_cell(&cell);
        }
      }
    } catch (const std::logic_error&) {
      // By now `out` may be partly filled, so its contents mean nothing after a false.
      return false;  // an array the rows cannot hold: the row path decides
    }
    return true;
  };
  auto columnar_partitions = [](const columnar::RecordBatch& rb, std::vector<std::optional<std::int32_t>>& out) {
    out.assign(static_cast<std::size_t>(rb.num_rows()), std::nullopt);
    const int index = first_field(*rb.schema(), sql::kSourcePartitionColumn);
    // A missing or non-INT32 partition column is no failure: every row then stays without a
    // partition.
    if (index < 0 || rb.column(index)->type_id() != columnar::Type::INT32) return true;
    const auto& partitions = static_cast<const columnar::Int32Array&>(*rb.column(index));
    for (std::int64_t i = 0; i < rb.num_rows(); ++i) {
      if (partitions.IsValid(i)) out[static_cast<std::size_t>(i)] = partitions.Value(i);
    }
    return true;
  };
  return std::make_shared<WatermarkAssignerOperator<sql::Row>>(
      std::move(row_times), std::move(columnar_times), std::move(columnar_partitions),
      std::make_unique<PartitionAwareBoundedOutOfOrdernessStrategy<sql::Row>>(bound), "assign_timestamps_row",
      idle_timeout);
}

}  // namespace rivul::sql_ops
