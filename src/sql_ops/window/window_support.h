#pragma once

// What the window operators of this family share: event-time arithmetic
// held at the ends of the range, the dead-letter report of a late row and the
// operator-state record of the watermark seen.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec.h"
#include "core/saturating_add.h"
#include "json/json.h"
#include "runtime/base/runtime_context.h"
#include "sql/rows/row.h"
#include "sql_ops/row_operator_support.h"
#include "state/state_backend.h"

namespace rivul::sql {

using sql_ops::event_time_of;

// a - b, held at the ends of the signed 64-bit range. Inline: a firing
// takes it for every window.
inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (b == kMin) return a >= 0 ? kMax : a + kMax + 1;
  return detail::saturating_add(a, -b);
}

// Reports a late row to the context's dead-letter queue, when there is one:
// the row's external JSON text (non-finite doubles as null) with `error`
// and `origin`, stage "operator". False when the queue threw; the row is
// dropped either way.
bool report_late_row(const RuntimeContext* ctx, const Row& row, std::string_view error, std::string_view origin);

// The watermark record: i64 little-endian watermark, then 1 when one was seen, else 0.
inline constexpr std::size_t kWatermarkRecordBytes = 9;
Bytes watermark_record(std::int64_t watermark, bool seen);
// Writes it under the operator-state key of `name`.
void put_watermark_record(StateBackend& backend, OperatorId op, const std::string& name, std::int64_t watermark,
                          bool seen);
// The stored record under the operator-state key of `name`, else under the bare name.
std::optional<Bytes> read_watermark_record(StateBackend& backend, OperatorId op, const std::string& name);

}  // namespace rivul::sql
