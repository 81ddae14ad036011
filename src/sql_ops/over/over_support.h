#pragma once

// What the layouts of the OVER aggregate operator share inside it: the
// kinds of output, the event time of a cell, frame arithmetic and the names
// of its state.

#include <cstdint>
#include <optional>
#include <string_view>

#include "json/json.h"

namespace rivul::sql::over_detail {

inline constexpr char kSlot[] = "over";
inline constexpr char kWatermarkRecord[] = "over.wm";
inline constexpr char kMeta[] = "over.entries.meta";
inline constexpr char kPending[] = "over.entries.pending";
inline constexpr char kHistory[] = "over.entries.history";
// wm (i64), whether one was seen (1 byte), the arrival counter (u64).
inline constexpr std::size_t kWatermarkRecordBytes = 17;

enum class OutputKind : std::uint8_t { running, lag, first_value, last_value, unknown };

// "sum", "count", "avg", "min", "max" and "array_agg" run; the others by name.
OutputKind output_kind(std::string_view fn) noexcept;

// An int64 cell as it is, a finite double within the range truncated toward
// zero; nothing for any other cell.
std::optional<std::int64_t> event_time(const config::JsonValue& cell) noexcept;

// Whether `oldest` lies more than `range` ms before `newest`, exactly.
inline bool older_than(std::int64_t newest, std::int64_t oldest, std::int64_t range) noexcept {
  return static_cast<__int128>(newest) - oldest > range;
}

}  // namespace rivul::sql::over_detail
