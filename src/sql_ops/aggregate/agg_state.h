#pragma once

// The running state of one aggregate, the order of cell values the value
// multisets use, and the keys that tell input values apart. The fixed part of
// a state holds what the common functions need; what only some functions
// need lives in extras, created on first need.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/decimal.h"
#include "json/json.h"
#include "sql_ops/aggregate/agg_spec.h"
#include "sql_ops/int_key_index.h"

namespace rivul::sql {

// The total order of cells: null, then false and true, then numbers (int64,
// double and decimal cells, by their exact values; NaN after every other
// number and equal to NaN), then other strings bytewise, then arrays and
// objects, all equal to one another.
struct JsonValueLess {
  bool operator()(const config::JsonValue& a, const config::JsonValue& b) const;
};

struct AggStateExtras {
  // Value keys of count DISTINCT and string_agg, and argument-tuple keys of a
  // DISTINCT user-defined aggregate, with their multiplicities.
  std::map<std::string, std::int32_t, std::less<>> value_keys;
  // The keys of count DISTINCT that are integers' texts, by the integer,
  // apart from value_keys: once int_keys_split is set (count DISTINCT sets
  // it before it first counts), value_keys holds none of them; before, this
  // is empty. A stored state reads every key into value_keys.
  IntKeyIndex<std::int32_t> int_keys{8};
  bool int_keys_split = false;
  // The values of a retractable min or max.
  std::map<config::JsonValue, std::int32_t, JsonValueLess> json_values;
  std::vector<double> percentile_values;  // arrival order
  std::vector<config::JsonValue> array_values;  // arrival order
  // Exact sum of the non-double inputs of sum and avg; 0 until the first.
  config::Decimal dec_sum;
  config::JsonValue udaf_acc;  // null until init runs
};

struct AggState {
  double sum = 0;
  double sum_sq = 0;
  std::int64_t count = 0;
  config::JsonValue min;  // of a min that is not retractable
  config::JsonValue max;
  bool has_minmax = false;
  bool has_dec_sum = false;     // dec_sum holds the exact sum of the non-double inputs
  bool saw_decimal = false;     // a decimal cell took part
  bool dec_sum_exact = true;    // no double input and no overflow: dec_sum is the total
  bool udaf_initialised = false;

  AggState() = default;
  // Copies the extras deeply; assignment copies first, so a failure leaves
  // the target unchanged.
  AggState(const AggState& other);
  AggState& operator=(const AggState& other);
  AggState(AggState&&) noexcept = default;
  AggState& operator=(AggState&&) noexcept = default;
  ~AggState() = default;

  // Back to a fresh state, keeping the extras' allocation when there is one.
  void reset() noexcept;
  // For writing: created empty on first use, and kept from then on.
  AggStateExtras& extras();
  // For reading: the state's own, or one shared empty instance; never allocates.
  const AggStateExtras& extras_read() const noexcept;
  bool has_extras() const noexcept { return extras_ != nullptr; }
  // For writing when they exist: null otherwise.
  AggStateExtras* held_extras() noexcept { return extras_.get(); }

 private:
  std::unique_ptr<AggStateExtras> extras_;
};

// The key that identifies an input value for DISTINCT and string_agg: a
// decimal cell by its canonical text (1.50 and 1.5 agree, 1.00 and the int64
// 1 too); under string_agg a string by its raw text and a non-finite double
// by its name; any other cell by its compact JSON text, in which an integral
// double reads as the integer.
std::string agg_value_key(const config::JsonValue& cell, const AggSpec& spec);
// As above, into out (cleared first).
void agg_value_key_into(std::string& out, const config::JsonValue& cell, const AggSpec& spec);

// The integer a count DISTINCT counts the cell as (an int64, or a cell whose
// key is an integer's text: 5.0, the decimal 5.00), or nothing, the cell's
// value key then in `key`.
std::optional<std::int64_t> distinct_int_of(const config::JsonValue& cell, const AggSpec& spec, std::string& key);
// Moves the keys of value_keys that are integers' texts into int_keys (their
// counts added, kept within the 32-bit range), once.
void split_int_keys(AggStateExtras& x);
// The integer whose text the key is exactly (no sign of zero, no leading
// zero), or nothing.
std::optional<std::int64_t> int_key_of(std::string_view key) noexcept;
// Calls f(key, count) for every value key, int_keys' written as their
// integers' texts, in ascending byte order of the keys, as stored states
// list them.
void for_each_value_key(const AggStateExtras& x, const std::function<void(std::string_view, std::int32_t)>& f);
// Adds `more` to the count of the key (routed as count DISTINCT routes it
// once split), failing with the multiplicity overflow past 32 bits.
void add_value_key(AggStateExtras& x, std::string_view key, std::int64_t more);
// Adds every value key of `from` to `into` so.
void add_value_keys(AggStateExtras& into, const AggStateExtras& from);
// The number of value keys.
inline std::size_t value_key_count(const AggStateExtras& x) noexcept {
  return x.value_keys.size() + x.int_keys.size();
}

// The key of an argument tuple of a DISTINCT user-defined aggregate: the
// compact JSON text of the array of its cells.
std::string udaf_distinct_key(std::span<const config::JsonValue> args);

// The bytes a state is charged for in the operators' memory accounts.
std::uint64_t agg_state_retained_bytes(const AggState& state);

// "SQL_STATE_ERROR: aggregate multiplicity overflow": a value's count would
// pass its range.
[[noreturn]] void throw_multiplicity_overflow();

namespace agg_order_detail {

// -1, 0 or 1 for two cells of the number rank (int64, double, decimal cell)
// by exact value; NaN above every number and equal to NaN; a decimal cell
// that does not parse counts as 0.
int compare_numbers(const config::JsonValue& a, const config::JsonValue& b);
// The int64 against the double by exact value (NaN above).
int compare_int_double(std::int64_t i, double d) noexcept;

}  // namespace agg_order_detail

}  // namespace rivul::sql
