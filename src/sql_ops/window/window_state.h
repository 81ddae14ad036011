#pragma once

// What the window operator keeps of one group: its open windows, each with
// one aggregate state per aggregate, the group's key cells and the window
// start, and the byte form in which a group's windows are stored in keyed
// state.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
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

// As decode_window_map_into, with each window's key cells left unread:
// key_texts[i] views the stored text of window i's key cells in `bytes`,
// and its key_values are left empty. Input whose windows are out of end
// order or repeat an end is decoded as decode_window_map_into does, with no
// texts kept (each view empty).
bool decode_window_states_into(std::span<const std::byte> bytes, WindowMap& windows,
                               std::vector<std::string_view>& key_texts);
// The codec's bytes of `windows`, appended to `out`: a window whose entry in
// key_texts is not empty has that text written for its key cells as it is,
// any other its key_values. key_texts holds one entry per window or none.
void encode_window_map_into(const WindowMap& windows, std::span<const std::string_view> key_texts, Bytes& out);
// One window of the codec's bytes, as it follows the count: for a caller
// that keeps its windows in another form.
void encode_window_into(std::int64_t end, std::int64_t start, const Row& keys, std::span<const AggState> states,
                        Bytes& out);

// The bytes a group's windows hold in memory, for the operator's memory
// account: capacities of the vectors count, not only the used slots; key
// cells kept by the group are not counted here.
std::uint64_t window_map_retained_bytes(const WindowMap& windows);

}  // namespace rivul::sql
