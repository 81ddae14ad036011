/*
 * Maps function names to output kinds and cells to event times, without state and without
 * throwing.
 */
#include "sql_ops/over/over_support.h"

namespace rivul::sql::over_detail {

OutputKind output_kind(std::string_view fn) noexcept {
  if (fn == "sum" || fn == "count" || fn == "avg" || fn == "min" || fn == "max" || fn == "array_agg") {
    return OutputKind::running;
  }
  if (fn == "lag") return OutputKind::lag;
  if (fn == "first_value") return OutputKind::first_value;
  if (fn == "last_value") return OutputKind::last_value;
  return OutputKind::unknown;
}

std::optional<std::int64_t> event_time(const config::JsonValue& cell) noexcept {
  if (const auto* i = std::get_if<std::int64_t>(&cell.value)) return *i;
  if (const auto* d = std::get_if<double>(&cell.value)) {
    // NaN fails both comparisons.
    if (!(*d >= -0x1p63 && *d < 0x1p63)) return std::nullopt;
    // The cast is undefined outside the int64 range. The lower bound is itself an int64, while
    // 2^63 is one too many, hence the strict upper comparison.
    return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

}  // namespace rivul::sql::over_detail
