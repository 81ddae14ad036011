#pragma once

// One value of a value-splitting aggregate kept apart from its state, as the
// partitioned layouts of the window operators keep them: a cell per distinct
// input (or per input, for array_agg) with how often it occurred, owned by
// one window or session.

#include <cstdint>
#include <string>

#include "core/codec.h"
#include "json/json.h"

namespace rivul::sql {

struct WindowValueCell {
  // The owner: a window's end, or a session's start.
  std::int64_t window_end = 0;
  std::uint64_t agg_index = 0;
  // agg_value_key of the input for count and string_agg, else empty.
  std::string key;
  // The input cell; null for count and string_agg.
  config::JsonValue value;
  std::int64_t multiplicity = 1;  // at least 1 once stored
};

// i64 window_end, u64 agg_index, the key as a u32 length and its bytes, the
// value as a u32 length and its kind-preserving compact text, i64
// multiplicity; all little-endian. Decoding refuses input that runs short,
// a value that does not parse and a multiplicity below 1; bytes after the
// cell are ignored.
Codec<WindowValueCell> window_value_cell_codec();

// The bytes a cell is charged for in a memory account.
std::uint64_t window_value_cell_retained_bytes(const WindowValueCell& cell);

}  // namespace rivul::sql
