#pragma once

// "assign_timestamps_row": gives every row the event time held in one of its
// columns and sends bounded-out-of-orderness watermarks that follow the
// slowest source partition, leaving out partitions idle for a timeout. The
// watermark assigner and its strategy, instantiated for rows.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "columnar/record_batch.h"
#include "operators/build_context.h"
#include "operators/watermark_assigner_operator.h"
#include "sql/rows/row.h"
#include "time/watermark_strategy.h"

namespace rivul {
extern template class PartitionAwareBoundedOutOfOrdernessStrategy<sql::Row>;
extern template class WatermarkAssignerOperator<sql::Row>;
}  // namespace rivul

namespace rivul::sql_ops {

// The event time of a cell: an integer as it is, a double truncated toward
// zero (saturating; NaN is 0), the leading integer of a string; anything
// else, and a string without one, is the smallest int64 (unreadable).
EventTime event_time_of_cell(const config::JsonValue* cell);

// Parameters: "column" (required: "assign_timestamps_row: 'column' param is
// required"), "out_of_order_ms" (the leading integer; 0 when unreadable or
// negative) and "idle_timeout_ms" (likewise; idleness off unless positive).
std::shared_ptr<Operator<sql::Row, sql::Row>> make_assign_timestamps_row(const plugin::BuildContext& ctx);

}  // namespace rivul::sql_ops
