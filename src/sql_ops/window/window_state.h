#pragma once

// What the window operator keeps of one group: its open windows, each with
// one aggregate state per aggregate, the group's key cells and the window
// start, and the byte form in which a group's windows are stored in keyed
// state.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/codec.h"
#include "sql/rows/row.h"
#include "sql_ops/aggregate/agg_state.h"

namespace rivul::sql {

// One window of one group; its end is the key it is kept under.
struct WindowBucket {
  std::vector<AggState> states;  // one per aggregate, in the operator's order
  Row key_values;                // the group key cells under their output names
  std::int64_t start = 0;
};

// A group's windows by end, ascending, each end once.
using WindowMap = std::vector<std::pair<std::int64_t, WindowBucket>>;

// A u32 count, then per window in ascending end: i64 end, i64 start, the key
// cells as a u32 length and the compact kind-preserving JSON text of their
// object, a u32 state count and the states in the aggregate-state byte form;
// all little-endian. Decoding refuses input that runs short, key text that
// does not parse or a state that does not decode; key text of another JSON
// kind than an object gives no key cells; of two windows with one end the
// first is kept; bytes after the last window are ignored.
Codec<WindowMap> window_map_codec();
// The codec's decoding into `windows`, whose buckets and states it reuses;
// false, leaving `windows` unspecified, where the codec refuses the input.
bool decode_window_map_into(std::span<const std::byte> bytes, WindowMap& windows);

// The bytes a group's windows hold in memory, for the operator's memory
// account: capacities of the vectors count, not only the used slots.
std::uint64_t window_map_retained_bytes(const WindowMap& windows);

}  // namespace rivul::sql
