#pragma once

// One value of a value-splitting aggregate kept apart from its state, as the
// partitioned layouts of the window operators keep them: a cell per distinct
// input (or per input, for array_agg) with how often it occurred, owned by
// one window or session. A group's cells lie in one partitioned list; those
// of one owner and aggregate in arrival order for array_agg, in order of
// their first arrival for count DISTINCT, and sorted (key or value) for
// string_agg and the percentiles.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec.h"
#include "json/json.h"
#include "sql/rows/row.h"
#include "sql_ops/aggregate/agg_spec.h"
#include "sql_ops/aggregate/agg_state.h"
#include "sql_ops/partitioned_list.h"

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

using ValueCellList = PartitionedList<WindowValueCell>;

// The cell the row gives aggregate `agg` of `owner`: none when its input is
// missing or null, or, for the percentiles, no integer or double.
std::optional<WindowValueCell> value_cell_of(const AggSpec& spec, std::size_t agg, std::int64_t owner,
                                             const Row& row);

// The order of cells: owner, aggregate, then the key bytewise for count and
// string_agg, else the value (JsonValueLess).
bool value_cell_less(std::span<const AggSpec> aggs, const WindowValueCell& a, const WindowValueCell& b);

// Adds the cell to the group's: an equal cell of its owner and aggregate
// takes its multiplicity, else it goes before the first greater one where
// cells are sorted, or last. Throws "SQL_STATE_ERROR: aggregate
// multiplicity overflow" when the count would pass its range.
void add_value_cell(ValueCellList& cells, std::span<const AggSpec> aggs, std::string_view group,
                    WindowValueCell cell);

// Moves the values aggregate `agg` keeps apart out of its state into cells
// of `owner`, appended in the order the cells keep them.
void move_values_to_cells(ValueCellList& cells, const AggSpec& spec, std::size_t agg, std::string_view group,
                          std::int64_t owner, AggState& state);

// Takes the group's cells whose owner `states_of` knows back into that
// owner's states, as the kernels keep their values, and closes up the rest.
// Throws "SQL_STATE_ERROR: aggregate multiplicity overflow" for a count the
// state cannot hold.
void take_value_cells(ValueCellList& cells, std::span<const AggSpec> aggs, std::string_view group,
                      const std::function<std::vector<AggState>*(std::int64_t owner)>& states_of);
// As above, for owners whose states are not a vector: `state_of` answers
// the state of one aggregate of the owner, or null for an owner it does not know.
void take_value_cells(ValueCellList& cells, std::span<const AggSpec> aggs, std::string_view group,
                      const std::function<AggState*(std::int64_t owner, std::size_t agg)>& state_of);

}  // namespace rivul::sql
