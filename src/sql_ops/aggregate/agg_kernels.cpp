/*
 * Folds input cells into an aggregate's state, takes deleted cells back out and turns the state
 * into a result cell, choosing the steps by the spec's kind. Counts and floating-point sums sit in
 * the state itself, while exact decimal sums, multisets, value lists and user accumulators sit in
 * its extras. Update, retract and finalize must agree on which of these a kind uses, so a change
 * to one usually needs the matching change in the others. Retraction expects a cell folded earlier
 * under the same spec and mostly ignores one it cannot find.
 */
#include "sql_ops/aggregate/agg_kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "expr/json_value_expr.h"
#include "sql_ops/aggregate/int128.h"

namespace rivul::sql {

using config::Decimal;
using config::JsonValue;

namespace {

using agg_detail::int128;
using agg_detail::int128_of;
using agg_detail::kTenPow38;

// a + b (or a - b), exact within 38 digits. Operands of one scale, the
// common case, add as 128-bit integers; other scales go through the general
// decimal arithmetic.
std::optional<Decimal> exact_sum(const Decimal& a, const Decimal& b, bool subtract) {
  // Both checks below are needed, since a 128-bit integer ends near 1.7e38: 9e37 + 9e37 overflows
  // it, while 6e37 + 6e37 = 1.2e38 fits but has 39 digits and is refused by the comparison.
  if (a.scale == b.scale && a.scale >= 0 && a.scale <= config::kDecimalMaxDigits) {
    int128 r = 0;
    const bool overflow = subtract ? __builtin_sub_overflow(int128_of(a.value), int128_of(b.value), &r)
                                   : __builtin_add_overflow(int128_of(a.value), int128_of(b.value), &r);
    if (overflow || r >= kTenPow38 || r <= -kTenPow38) return std::nullopt;
    return Decimal{agg_detail::decimal128_of(r), a.scale};
  }
  return subtract ? config::dec_sub(a, b) : config::dec_add(a, b);
}

// The cell of the aggregate's input column; a missing column reads as null.
const JsonValue& input_of(const AggSpec& spec, const Row& row) { return *operators::row_cell(row, spec.input); }

bool is_null(const JsonValue& v) { return v.kind() == JsonValue::null_kind; }

// Multiplicities are 32-bit in the stored form: a count that would pass the
// largest stays there rather than wrap.
void add_key(AggStateExtras& x, std::string_view key) {
  // Looks up by view, so a string is built just for a key not yet present.
  auto it = x.value_keys.find(key);
  if (it == x.value_keys.end()) {
    x.value_keys.emplace(std::string(key), 1);
  } else if (it->second < std::numeric_limits<std::int32_t>::max()) {
    ++it->second;
  }
}

// Declared ahead because remove_distinct calls it before its definition.
template <typename Map, typename Key>
void remove_one(Map& map, const Key& key);

// count DISTINCT: an integer counts in int_keys, and so does any other
// cell whose key is an integer's text (5.0, the decimal 5.00).
void add_distinct(AggStateExtras& x, const JsonValue& cell, const AggSpec& spec, std::string& scratch) {
  // Adding and removing both do this before touching either container, so that they look for an
  // integer key in the same place.
  split_int_keys(x);
  // When no integer comes back, scratch holds the cell's key text, and that is what gets counted.
  // Folding 5, 5.0 and the decimal 5.00 gives one integer key, 5, with a count of 3.
  const std::optional<std::int64_t> v = distinct_int_of(cell, spec, scratch);
  if (!v) {
    add_key(x, scratch);
    return;
  }
  bool added = false;
  std::int32_t& count = x.int_keys.find_or_add(*v, added);
  if (added) {
    count = 1;
  } else if (count < std::numeric_limits<std::int32_t>::max()) {
    ++count;
  }
}

// Takes out one occurrence, choosing the container by the same test as add_distinct; the key
// disappears with its last occurrence. A value that was not counted is ignored.
void remove_distinct(AggStateExtras& x, const JsonValue& cell, const AggSpec& spec, std::string& scratch) {
  split_int_keys(x);
  const std::optional<std::int64_t> v = distinct_int_of(cell, spec, scratch);
  if (!v) {
    remove_one(x.value_keys, std::string_view(scratch));
    return;
  }
  const std::int32_t count = x.int_keys.find(*v);
  // Zero means the key is absent. Returning here keeps find_or_add below from inserting it.
  if (count == 0) return;
  if (count <= 1) {
    x.int_keys.erase(*v);
  } else {
    bool added = false;
    --x.int_keys.find_or_add(*v, added);
  }
}

// Lowers a count, or erases the entry at its last occurrence: 2 becomes 1, then the key goes.
// Finalizing relies on no dead entries staying behind, as it reads the first or last key, or the
// number of keys, without looking at counts.
template <typename Map, typename Key>
void remove_one(Map& map, const Key& key) {
  auto it = map.find(key);
  if (it == map.end()) return;
  if (it->second <= 1) {
    map.erase(it);
  } else {
    --it->second;
  }
}

// One buffer per thread, reused so that a key need not allocate for each row. Callers share it, so
// a key must be used or copied before the next one is built.
std::string& key_scratch() {
  thread_local std::string scratch;
  return scratch;
}

// Keeps two sums side by side: a double for every numeric cell, and an exact decimal for integers
// and decimals. One double cell clears dec_sum_exact, and nothing here sets it again, so the
// result then comes from the double sum.
void update_sum(AggState& s, const JsonValue& cell) {
  if (const auto* d = std::get_if<double>(&cell.value)) {
    s.sum += *d;
    s.dec_sum_exact = false;
  } else if (const auto* i = std::get_if<std::int64_t>(&cell.value)) {
    agg_kernel_detail::add_to_dec_sum(s, Decimal{columnar::Decimal128(*i), 0});
    s.sum += static_cast<double>(*i);
  } else if (config::is_dec_cell(cell)) {
    if (auto d = config::dec_parse(cell.get<std::string>())) {
      agg_kernel_detail::add_to_dec_sum(s, *d);
      s.saw_decimal = true;
      s.sum += config::dec_to_double(*d);
    }
  }
  ++s.count;
}

// The reverse of update_sum. With a count of zero there is nothing to take back, and returning
// keeps the count from going negative.
void retract_sum(AggState& s, const JsonValue& cell) {
  if (s.count == 0) return;
  if (const auto* d = std::get_if<double>(&cell.value)) {
    s.sum -= *d;
    s.dec_sum_exact = false;
  } else if (auto d = config::as_decimal(cell)) {
    if (s.has_dec_sum) {
      AggStateExtras& x = s.extras();
      if (auto r = exact_sum(x.dec_sum, *d, true)) {
        x.dec_sum = *r;
      } else {
        // The difference does not fit, so dec_sum keeps its old value and is no longer used for
        // the result.
        s.dec_sum_exact = false;
      }
    }
    // Converts the cell the same way update_sum did, so the amount taken off equals the amount
    // added.
    s.sum -= cell.is<std::int64_t>() ? static_cast<double>(cell.get<std::int64_t>()) : config::dec_to_double(*d);
  }
  --s.count;
}

// Initialises the accumulator before looking at the arguments, so even a row skipped for a null
// argument leaves the state initialised.
void update_udaf(AggState& s, const AggSpec& spec, const Row& row) {
  const AggFunctionRegistry::Entry& e = *spec.udaf;
  ensure_udaf_init(s, e.init);
  auto args = udaf_args_of(spec, row);
  if (!args) return;
  AggStateExtras& x = s.extras();
  if (spec.distinct) {
    const std::string key = udaf_distinct_key(*args);
    // Must be asked before add_key, which makes the key present. Under DISTINCT each repeat raises
    // the key's count, but the closure runs for the first one alone.
    const bool seen = x.value_keys.contains(key);
    add_key(x, key);
    if (seen) return;
  }
  x.udaf_acc = e.accumulate(x.udaf_acc, *args);
}

// Throws before changing the state if the function cannot retract. Under DISTINCT the closure runs
// when the last equal row goes: after three equal inserts, two deletes lower the count and the
// third reaches retract.
void retract_udaf(AggState& s, const AggSpec& spec, const Row& row) {
  const AggFunctionRegistry::Entry& e = *spec.udaf;
  if (!e.retract) {
    throw std::runtime_error("UDAF '" + spec.fn +
                             "' received a changelog delete but has no retract closure; register a retract closure "
                             "or use it only on append-only / windowed input");
  }
  ensure_udaf_init(s, e.init);
  auto args = udaf_args_of(spec, row);
  if (!args) return;
  AggStateExtras& x = s.extras();
  if (spec.distinct) {
    auto it = x.value_keys.find(udaf_distinct_key(*args));
    if (it == x.value_keys.end()) return;
    if (it->second > 1) {
      --it->second;
      return;
    }
    x.value_keys.erase(it);
  }
  x.udaf_acc = e.retract(x.udaf_acc, *args);
}

// Removes the first element whose serialized text equals the cell's, and keeps the order of the
// rest. The scan is linear in the number of values held.
void retract_array_value(AggState& s, const JsonValue& cell) {
  AggStateExtras& x = s.extras();
  const std::string text = cell.serialize();
  std::string element;
  for (auto it = x.array_values.begin(); it != x.array_values.end(); ++it) {
    element.clear();
    it->serialize_into(element);
    if (element == text) {
      x.array_values.erase(it);
      return;
    }
  }
}

// Works from count, sum and sum of squares. For 2, 4, 6 these are 3, 12 and 56, so the mean is 4
// and m2 is 56 - 48 = 8, giving a sample variance of 4 and a population variance of 8/3. A sample
// form needs two values and a population form one; below that the result is null.
JsonValue variance_result(const AggState& s, AggFn fn) {
  const bool sample = fn == AggFn::stddev_samp || fn == AggFn::var_samp;
  const auto n = static_cast<double>(s.count);
  if (s.count < (sample ? 2 : 1)) return JsonValue();
  const double mean = s.sum / n;
  // Rounding can leave a tiny negative difference when the values are nearly equal; the floor at
  // zero keeps the square root from yielding NaN.
  const double m2 = std::max(0.0, std::fma(-(n * mean), mean, s.sum_sq));
  const double variance = m2 / (sample ? n - 1 : n);
  return JsonValue(fn == AggFn::stddev_samp || fn == AggFn::stddev_pop ? std::sqrt(variance) : variance);
}

// Prefers the exact sum: integers 2 and 3 give the integer 5, while 1 and the decimal 2.50 give
// the decimal 3.50. An all-integer sum beyond 64 bits also becomes a decimal cell. Without a
// usable exact sum the double is returned.
JsonValue sum_result(const AggState& s) {
  if (s.count == 0) return JsonValue();
  if (s.has_dec_sum && s.dec_sum_exact) {
    const Decimal& d = s.extras_read().dec_sum;
    if (!s.saw_decimal) {
      if (auto i = config::dec_to_int64(d)) return JsonValue(*i);
    }
    return config::make_dec_value(d);
  }
  return JsonValue(s.sum);
}

// Joins the keys in the map's order, not in order of arrival, so equal values come out next to
// each other. Each is repeated by its count, or written once under DISTINCT.
JsonValue string_agg_result(const AggState& s, const AggSpec& spec) {
  const auto& keys = s.extras_read().value_keys;
  if (keys.empty()) return JsonValue();
  std::string out;
  // A flag rather than a test for empty output, because a first key that is empty text must still
  // be followed by a separator.
  bool first = true;
  for (const auto& [key, count] : keys) {
    const std::int32_t times = spec.distinct ? 1 : count;
    for (std::int32_t i = 0; i < times; ++i) {
      if (!first) out += spec.separator;
      out += key;
      first = false;
    }
  }
  return JsonValue(std::move(out));
}

// DISTINCT is applied here and not while folding: the state keeps duplicates, so deleting one of
// two equal values leaves the other in the result. The first occurrence of each text sets its
// place.
JsonValue array_agg_result(const AggState& s, const AggSpec& spec) {
  const auto& values = s.extras_read().array_values;
  if (values.empty()) return JsonValue();
  if (!spec.distinct) return JsonValue(values);
  JsonValue::Array out;
  std::set<std::string, std::less<>> seen;
  for (const JsonValue& v : values) {
    if (seen.insert(v.serialize()).second) out.push_back(v);
  }
  return JsonValue(std::move(out));
}

// Interpolates between the two nearest ranks. For 10, 20, 30, 40 at 0.25, pos is 0.75, low is 10
// and high is 20, so the result is 17.5. It works on a copy because selection reorders the values,
// and relies on the percentile lying in 0 to 1 to keep both ranks in bounds.
JsonValue percentile_result(const AggState& s, const AggSpec& spec) {
  std::vector<double> v = s.extras_read().percentile_values;
  if (v.empty()) return JsonValue();
  // NaN last, so that the order is total.
  auto less = [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); };
  const double pos = spec.percentile * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  const auto hi = static_cast<std::size_t>(std::ceil(pos));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(lo), v.end(), less);
  const double low = v[lo];
  // After nth_element nothing behind position lo orders before it, so the smallest of that tail is
  // the next rank, with no full sort needed.
  const double high = hi == lo ? low : *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(lo) + 1, v.end(), less);
  return JsonValue(std::fma(high - low, pos - static_cast<double>(lo), low));
}

[[noreturn]] void throw_unresolved(const AggSpec& spec) {
  throw std::logic_error("aggregate '" + spec.name.str() + "': its specification was never resolved");
}

}  // namespace

namespace agg_kernel_detail {

// The first value is taken over with its own scale. If a later sum does not fit, dec_sum keeps the
// last one that did and the cleared flag sends sum_result to the double.
void add_to_dec_sum(AggState& state, const Decimal& d) {
  AggStateExtras& x = state.extras();
  if (!state.has_dec_sum) {
    x.dec_sum = d;
    state.has_dec_sum = true;
    return;
  }
  if (auto r = exact_sum(x.dec_sum, d, false)) {
    x.dec_sum = *r;
  } else {
    state.dec_sum_exact = false;
  }
}

// Replaces the kept cell just when the new one is strictly better, so the first of equal values
// stays: a minimum of 5 is not replaced by the decimal 5.00. Kinds that do not compare, such as
// text against a number, leave the kept cell alone. Callers filter out nulls first.
void fold_extreme(AggState& state, bool is_min, const JsonValue& cell) {
  JsonValue& target = is_min ? state.min : state.max;
  if (!state.has_minmax) {
    target = cell;
    state.has_minmax = true;
    return;
  }
  auto better = [is_min](int c) { return is_min ? c < 0 : c > 0; };
  if (config::is_dec_cell(cell) || config::is_dec_cell(target)) {
    const auto a = config::as_decimal(cell), b = config::as_decimal(target);
    if (a && b) {
      if (better(config::dec_compare(*a, *b))) target = cell;
      return;
    }
    // A side that is no exact decimal (0.5) compares as a double.
    const auto x = operators::value_expr_detail::numeric_as_double(cell);
    const auto y = operators::value_expr_detail::numeric_as_double(target);
    if (x && y && (is_min ? *x < *y : *x > *y)) target = cell;
    return;
  }
  if (const auto* t = std::get_if<std::string>(&target.value)) {
    const auto* c = std::get_if<std::string>(&cell.value);
    if (c != nullptr && better(c->compare(*t))) target = cell;
    return;
  }
  const bool cell_number = cell.is<std::int64_t>() || cell.is<double>();
  const bool target_number = target.is<std::int64_t>() || target.is<double>();
  if (!cell_number || !target_number) return;
  const auto* cd = std::get_if<double>(&cell.value);
  const auto* td = std::get_if<double>(&target.value);
  if ((cd != nullptr && std::isnan(*cd)) || (td != nullptr && std::isnan(*td))) return;
  if (better(agg_order_detail::compare_numbers(cell, target))) target = cell;
}

}  // namespace agg_kernel_detail

// Runs init once per state. The flag is set last, so if init throws, the next call tries again.
void ensure_udaf_init(AggState& state, const std::function<JsonValue()>& init) {
  if (state.udaf_initialised) return;
  state.extras().udaf_acc = init();
  state.udaf_initialised = true;
}

// Gives nothing if any argument is missing or null, and both callers then skip the row. A function
// with no argument columns gets an empty list instead, so its rows do count.
std::optional<std::vector<JsonValue>> udaf_args_of(const AggSpec& spec, const Row& row) {
  std::vector<JsonValue> args;
  args.reserve(spec.udaf_args.size());
  for (const std::string& column : spec.udaf_args) {
    auto it = row.find(std::string_view(column));
    if (it == row.end() || is_null(it->second)) return std::nullopt;
    args.push_back(it->second);
  }
  return args;
}

// User-defined aggregates need the whole row; the others need one cell. Without an input column a
// null cell is passed, which count(*) accepts and other kinds skip.
void agg_kernel_detail::update_agg_general(AggState& state, const AggSpec& spec, const Row& row) {
  if (spec.kind == AggFn::udaf) {
    update_udaf(state, spec, row);
    return;
  }
  static const JsonValue no_input;
  update_agg_general_cell(state, spec, spec.input_column.empty() ? no_input : input_of(spec, row));
}

// Switches twice around the null check: count(*) must be counted before it, since its cell is
// null, while the kinds in the second switch ignore nulls.
void agg_kernel_detail::update_agg_general_cell(AggState& state, const AggSpec& spec, const JsonValue& cell) {
  switch (spec.kind) {
    case AggFn::unresolved: throw_unresolved(spec);
    case AggFn::udaf: throw std::logic_error("a user-defined aggregate folds rows, not cells");
    case AggFn::count:
      if (spec.input_column.empty()) {
        ++state.count;
        return;
      }
      break;
    default: break;
  }
  if (is_null(cell)) return;
  switch (spec.kind) {
    case AggFn::count:
      if (spec.distinct) {
        add_distinct(state.extras(), cell, spec, key_scratch());
      } else {
        ++state.count;
      }
      return;
    case AggFn::sum:
    case AggFn::avg: update_sum(state, cell); return;
    case AggFn::stddev_samp:
    case AggFn::var_samp:
    case AggFn::stddev_pop:
    case AggFn::var_pop:
      if (auto v = operators::value_expr_detail::numeric_as_double(cell)) {
        state.sum += *v;
        state.sum_sq = std::fma(*v, *v, state.sum_sq);
      }
      ++state.count;
      return;
    case AggFn::min:
    case AggFn::max:
      // Deletes can remove the current extreme, so every value is kept with its count: with 3, 7,
      // 9 held, deleting 3 makes 7 the minimum. Otherwise one cell is enough.
      if (spec.retractable) {
        auto& values = state.extras().json_values;
        // An equal value counts under the representative inserted first.
        auto it = values.find(cell);
        if (it == values.end()) {
          values.emplace(cell, 1);
        } else if (it->second < std::numeric_limits<std::int32_t>::max()) {
          ++it->second;
        }
      } else {
        agg_kernel_detail::fold_extreme(state, spec.kind == AggFn::min, cell);
      }
      return;
    case AggFn::string_agg: {
      std::string& key = key_scratch();
      agg_value_key_into(key, cell, spec);
      add_key(state.extras(), key);
      return;
    }
    case AggFn::array_agg: state.extras().array_values.push_back(cell); return;
    case AggFn::percentile:
      if (const auto* d = std::get_if<double>(&cell.value)) {
        state.extras().percentile_values.push_back(*d);
      } else if (const auto* i = std::get_if<std::int64_t>(&cell.value)) {
        state.extras().percentile_values.push_back(static_cast<double>(*i));
      }
      return;
    default: return;
  }
}

// Follows the same two-step order as updating. A state without extras holds no values to take out,
// so the kinds that keep theirs there leave it untouched.
void retract_agg(AggState& state, const AggSpec& spec, const Row& row) {
  switch (spec.kind) {
    case AggFn::unresolved: throw_unresolved(spec);
    case AggFn::udaf: retract_udaf(state, spec, row); return;
    case AggFn::count:
      if (spec.input_column.empty()) {
        if (state.count > 0) --state.count;
        return;
      }
      break;
    default: break;
  }
  const JsonValue& cell = input_of(spec, row);
  if (is_null(cell)) return;
  switch (spec.kind) {
    case AggFn::count:
      if (spec.distinct) {
        if (!state.has_extras()) return;
        remove_distinct(state.extras(), cell, spec, key_scratch());
      } else if (state.count > 0) {
        --state.count;
      }
      return;
    case AggFn::sum:
    case AggFn::avg: retract_sum(state, cell); return;
    case AggFn::stddev_samp:
    case AggFn::var_samp:
    case AggFn::stddev_pop:
    case AggFn::var_pop:
      if (state.count == 0) return;
      if (auto v = operators::value_expr_detail::numeric_as_double(cell)) {
        state.sum -= *v;
        state.sum_sq = std::fma(-*v, *v, state.sum_sq);
      }
      --state.count;
      return;
    case AggFn::min:
    case AggFn::max:
      // Without the multiset there is no next value to fall back on, so a delete leaves the
      // extreme as it is.
      if (spec.retractable && state.has_extras()) remove_one(state.extras().json_values, cell);
      return;
    case AggFn::string_agg: {
      if (!state.has_extras()) return;
      std::string& key = key_scratch();
      agg_value_key_into(key, cell, spec);
      remove_one(state.extras().value_keys, std::string_view(key));
      return;
    }
    case AggFn::array_agg:
      if (state.has_extras()) retract_array_value(state, cell);
      return;
    case AggFn::percentile: {
      if (!state.has_extras()) return;
      double v = 0;
      if (const auto* d = std::get_if<double>(&cell.value)) {
        v = *d;
      } else if (const auto* i = std::get_if<std::int64_t>(&cell.value)) {
        v = static_cast<double>(*i);
      } else {
        return;
      }
      auto& values = state.extras().percentile_values;
      auto it = std::find(values.begin(), values.end(), v);
      if (it != values.end()) values.erase(it);
      return;
    }
    default: return;
  }
}

// Leaves the state unchanged, so folding can go on afterwards. With no values held, count gives 0,
// while sums, averages, variances, lists and percentiles give null.
JsonValue finalize_agg(const AggState& state, const AggSpec& spec) {
  switch (spec.kind) {
    case AggFn::unresolved: throw_unresolved(spec);
    case AggFn::count:
      // DISTINCT without an input column counts rows, as plain count(*).
      if (spec.distinct && !spec.input_column.empty()) {
        return JsonValue(static_cast<std::int64_t>(value_key_count(state.extras_read())));
      }
      return JsonValue(state.count);
    case AggFn::sum: return sum_result(state);
    case AggFn::avg:
      if (state.count == 0) return JsonValue();
      return JsonValue(state.sum / static_cast<double>(state.count));
    case AggFn::stddev_samp:
    case AggFn::var_samp:
    case AggFn::stddev_pop:
    case AggFn::var_pop: return variance_result(state, spec.kind);
    case AggFn::min:
    case AggFn::max: {
      if (!spec.retractable) return spec.kind == AggFn::min ? state.min : state.max;
      const auto& values = state.extras_read().json_values;
      if (values.empty()) return JsonValue();
      // The map is ordered by value, so its first key is the minimum and its last the maximum.
      return spec.kind == AggFn::min ? values.begin()->first : values.rbegin()->first;
    }
    case AggFn::string_agg: return string_agg_result(state, spec);
    case AggFn::array_agg: return array_agg_result(state, spec);
    case AggFn::percentile: return percentile_result(state, spec);
    case AggFn::udaf:
      if (state.udaf_initialised) return spec.udaf->finalize(state.extras_read().udaf_acc);
      // No row reached this state, so a fresh accumulator is finalized and the function decides
      // its own result for empty input.
      return spec.udaf->finalize(spec.udaf->init());
  }
  return JsonValue();
}

}  // namespace rivul::sql
