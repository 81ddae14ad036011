/*
 * Keeps the values of distinct, ordered and collecting aggregates as cells in a list per group,
 * and moves them between that list and the aggregate states. A row becomes a cell in
 * value_cell_of, and add_value_cell merges it into the list. move_values_to_cells empties a state
 * into cells, and take_value_cells folds cells back into states. The aggregate's kind decides
 * whether a cell is told apart by key or by value and whether its position matters, so the two
 * predicates below and the switches over the kind have to agree.
 */
#include "sql_ops/window/window_value_cell.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sql_ops/aggregate/agg_codec.h"

namespace rivul::sql {

namespace {

// Cells compared by key rather than by value.
bool keyed_cells(const AggSpec& spec) { return spec.kind == AggFn::count || spec.kind == AggFn::string_agg; }

// Sorted: their results read the values in order.
bool sorted_cells(const AggSpec& spec) { return spec.kind == AggFn::percentile || spec.kind == AggFn::string_agg; }

// NaN after every number, as JsonValueLess orders them.
bool double_less(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }
// NaN differs from itself under ==, so without the second clause a run of NaNs would become one
// cell for each of them.
bool double_same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Adds a 64-bit multiplicity to a 32-bit count. The range test comes before the cast: a
// multiplicity of 4294967297 would otherwise be cut to 1 and pass the overflow check.
std::int32_t state_count(std::int32_t held, std::int64_t more) {
  std::int32_t sum = 0;
  if (more > std::numeric_limits<std::int32_t>::max() || __builtin_add_overflow(held, static_cast<std::int32_t>(more), &sum)) {
    throw_multiplicity_overflow();
  }
  return sum;
}

// Folds the cell's values into the state as the kernels keep them.
void fold_cell(const AggSpec& spec, WindowValueCell&& cell, AggState& state) {
  AggStateExtras& x = state.extras();
  switch (spec.kind) {
    case AggFn::count:
    case AggFn::string_agg: {
      add_value_key(x, cell.key, cell.multiplicity);
      return;
    }
    case AggFn::percentile: {
      const double v = cell.value.is<double>() ? cell.value.get<double>()
                                               : static_cast<double>(cell.value.get<std::int64_t>());
      // The room left is the 32-bit maximum less the values already held: with 2147483640 held it
      // is 7, and a cell of 8 throws. The size is capped before the cast so that the room cannot
      // go below 0.
      if (cell.multiplicity > std::numeric_limits<std::int32_t>::max() -
                                  static_cast<std::int64_t>(std::min<std::size_t>(
                                      x.percentile_values.size(), std::numeric_limits<std::int32_t>::max()))) {
        throw_multiplicity_overflow();
      }
      x.percentile_values.insert(x.percentile_values.end(), static_cast<std::size_t>(cell.multiplicity), v);
      return;
    }
    case AggFn::array_agg:
      // Copies all occurrences but the last, which is moved. The move has to come last because it
      // gives the value away.
      for (std::int64_t i = 1; i < cell.multiplicity; ++i) x.array_values.push_back(cell.value);
      x.array_values.push_back(std::move(cell.value));
      return;
    default: {
      // A value not held yet enters with a count of 0, to which the cell's multiplicity is added.
      std::int32_t& count = x.json_values[std::move(cell.value)];
      count = state_count(count, cell.multiplicity);
      return;
    }
  }
}

// The order of the fields is the format: decode_cell reads them back in the same order, so the two
// change together.
void encode_cell_into(const WindowValueCell& cell, Bytes& out) {
  detail::append_le(out, static_cast<std::uint64_t>(cell.window_end));
  detail::append_le(out, cell.agg_index);
  detail::append_u32_le(out, static_cast<std::uint32_t>(cell.key.size()));
  const auto* key = reinterpret_cast<const std::byte*>(cell.key.data());
  out.insert(out.end(), key, key + cell.key.size());
  agg_codec_detail::put_json(out, cell.value);
  detail::append_le(out, static_cast<std::uint64_t>(cell.multiplicity));
}

std::optional<WindowValueCell> decode_cell(std::span<const std::byte> bytes) {
  agg_codec_detail::Reader in(bytes);
  WindowValueCell cell;
  cell.window_end = in.i64();
  cell.agg_index = static_cast<std::uint64_t>(in.i64());
  cell.key = in.text();
  cell.value = in.json();
  cell.multiplicity = in.i64();
  // The reads above go unchecked one by one; this single test of the reader's flag covers them
  // before the cell is handed out.
  if (!in.ok || cell.multiplicity < 1) return std::nullopt;
  return cell;
}

}  // namespace

Codec<WindowValueCell> window_value_cell_codec() {
  Codec<WindowValueCell> c;
  c.encode = [](const WindowValueCell& cell) {
    Bytes out;
    encode_cell_into(cell, out);
    return out;
  };
  c.decode = decode_cell;
  c.encode_into = encode_cell_into;
  return c;
}

std::uint64_t window_value_cell_retained_bytes(const WindowValueCell& cell) {
  // A key in the string's own buffer costs nothing beyond the object.
  constexpr std::size_t kInline = 15;
  // Capacity is charged, not length, since that is what the string holds: a capacity of 30 gives
  // 80 + 30 + 1 = 111, and one up to 15 the flat 103.
  const std::uint64_t key = cell.key.capacity() > kInline ? 80 + cell.key.capacity() + 1 : 103;
  return key + cell.value.retained_bytes() - 32;
}

std::optional<WindowValueCell> value_cell_of(const AggSpec& spec, std::size_t agg, std::int64_t owner,
                                             const Row& row) {
  const config::JsonValue& input = *operators::row_cell(row, spec.input);
  if (input.kind() == config::JsonValue::null_kind) return std::nullopt;
  // fold_cell reads a percentile value as an integer whenever it is not a double, so other kinds
  // must be kept out here.
  if (spec.kind == AggFn::percentile && !input.is<double>() && !input.is<std::int64_t>()) return std::nullopt;
  WindowValueCell cell;
  cell.window_end = owner;
  cell.agg_index = agg;
  if (keyed_cells(spec)) {
    // A keyed cell leaves its value null; comparison and folding then use the key alone.
    cell.key = agg_value_key(input, spec);
  } else {
    cell.value = input;
  }
  return cell;
}

bool value_cell_less(std::span<const AggSpec> aggs, const WindowValueCell& a, const WindowValueCell& b) {
  if (a.window_end != b.window_end) return a.window_end < b.window_end;
  if (a.agg_index != b.agg_index) return a.agg_index < b.agg_index;
  // Both cells have the same aggregate by now, so one spec decides for both. The index must lie
  // within `aggs`.
  if (keyed_cells(aggs[a.agg_index])) return a.key < b.key;
  return JsonValueLess{}(a.value, b.value);
}

void add_value_cell(ValueCellList& cells, std::span<const AggSpec> aggs, std::string_view group,
                    WindowValueCell cell) {
  const AggSpec& spec = aggs[cell.agg_index];
  // Each input stays a cell of its own, even when equal to an earlier one, because merging would
  // lose the arrival order.
  if (spec.kind == AggFn::array_agg) {
    cells.append(group, cell);
    return;
  }
  const bool sorted = sorted_cells(spec);
  const std::uint64_t n = cells.size(group);
  for (std::uint64_t i = 0; i < n; ++i) {
    const WindowValueCell& x = cells.peek(group, i);
    // The list mixes the cells of all owners and aggregates of the group, so order holds only
    // among cells of the same pair and the others are passed over.
    if (x.window_end != cell.window_end || x.agg_index != cell.agg_index) continue;
    // Two cells are equal when neither is less, which gives NaN and keyed cells the same notion of
    // equality as the sort order.
    if (!value_cell_less(aggs, x, cell) && !value_cell_less(aggs, cell, x)) {
      WindowValueCell raised = x;
      // Here the count may use the full 64 bits; the narrower 32-bit limit applies when fold_cell
      // takes the cell into a state.
      if (__builtin_add_overflow(raised.multiplicity, cell.multiplicity, &raised.multiplicity)) {
        throw_multiplicity_overflow();
      }
      cells.put(group, i, std::move(raised));
      return;
    }
    // The first greater cell marks the place: adding b to a, c finds c at index 1 and inserts
    // there, giving a, b, c.
    if (sorted && value_cell_less(aggs, cell, x)) {
      cells.insert(group, i, cell);
      return;
    }
  }
  cells.append(group, cell);
}

// Appends without looking for equal cells, so an owner and aggregate that already have cells in
// the list would get a second run beside the first. The state's containers are emptied afterwards,
// so that no value is held in both places.
void move_values_to_cells(ValueCellList& cells, const AggSpec& spec, std::size_t agg, std::string_view group,
                          std::int64_t owner, AggState& state) {
  if (!splits_aggregate_values(spec) || !state.has_extras()) return;
  AggStateExtras& x = state.extras();
  const auto add = [&](std::string key, config::JsonValue value, std::int64_t count) {
    // A count below 1 makes no cell, as decode_cell would refuse it.
    if (count >= 1) cells.append(group, WindowValueCell{owner, agg, std::move(key), std::move(value), count});
  };
  switch (spec.kind) {
    case AggFn::count:
    case AggFn::string_agg:
      // The cells take the order in which the keys are visited. Each key is copied because the
      // containers are cleared right after.
      for_each_value_key(x, [&](std::string_view key, std::int32_t count) { add(std::string(key), config::JsonValue(), count); });
      x.value_keys.clear();
      x.int_keys.clear();
      break;
    case AggFn::percentile: {
      std::vector<double>& values = x.percentile_values;
      // Sorting brings equal values together, so each run becomes one cell: 1, 1, 2, NaN, NaN
      // gives 1 twice, 2 once and NaN twice. Plain < is no valid order for std::sort once NaN
      // occurs.
      std::sort(values.begin(), values.end(), double_less);
      for (std::size_t i = 0; i < values.size();) {
        std::size_t j = i + 1;
        while (j < values.size() && double_same(values[j], values[i])) ++j;
        add(std::string(), config::JsonValue(values[i]), static_cast<std::int64_t>(j - i));
        i = j;
      }
      values.clear();
      break;
    }
    case AggFn::array_agg:
      for (config::JsonValue& v : x.array_values) add(std::string(), std::move(v), 1);
      x.array_values.clear();
      break;
    default:
      for (const auto& [value, count] : x.json_values) add(std::string(), value, count);
      x.json_values.clear();
      break;
  }
}

void take_value_cells(ValueCellList& cells, std::span<const AggSpec> aggs, std::string_view group,
                      const std::function<std::vector<AggState>*(std::int64_t owner)>& states_of) {
  take_value_cells(cells, aggs, group, [&](std::int64_t owner, std::size_t agg) -> AggState* {
    std::vector<AggState>* states = states_of(owner);
    // An owner that is known must have a state for the aggregate; at() throws when its vector is
    // shorter.
    return states == nullptr ? nullptr : &states->at(agg);
  });
}

void take_value_cells(ValueCellList& cells, std::span<const AggSpec> aggs, std::string_view group,
                      const std::function<AggState*(std::int64_t owner, std::size_t agg)>& state_of) {
  const std::uint64_t n = cells.size(group);
  // The place the next cell left in the list moves to; it is never ahead of i, so no unread cell
  // is overwritten. With owners A, B, A, C and only A known, B goes to 0, C to 1, and the list is
  // cut to 2.
  std::uint64_t kept = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    WindowValueCell cell = cells.at(group, i).value;
    const std::size_t agg = cell.agg_index;
    AggState* state = state_of(cell.window_end, agg);
    if (state == nullptr) {
      if (i != kept) cells.put(group, kept, std::move(cell));
      ++kept;
      continue;
    }
    // Cells are folded in list order, which is what gives array_agg its values back in arrival
    // order.
    fold_cell(aggs[agg], std::move(cell), *state);
  }
  if (kept == 0) {
    cells.erase_group(group);
  } else {
    cells.truncate(group, kept);
  }
}

}  // namespace rivul::sql
