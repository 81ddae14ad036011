/*
 * Holds the running state of an aggregate together with the ordering and keying of the values it
 * remembers. Cells are compared by exact numeric value across int64, double and decimal, without
 * rounding one kind to another, so that ordered multisets stay consistent. Values that must be
 * told apart are turned into text keys, and once a state is split, keys that are integers' texts
 * live in an integer index instead of the text map. Adding, merging and listing keys all respect
 * that split, so one value is never counted in both places.
 */
#include "sql_ops/aggregate/agg_state.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "columnar/decimal.h"
#include "sql_ops/aggregate/int128.h"

namespace rivul::sql {

using config::Decimal;
using config::JsonValue;

// The extras are owned through a unique_ptr, so they are cloned here; a state without extras stays
// without them. A new field of AggState must be added to this list, or copies will silently lose
// it.
AggState::AggState(const AggState& other)
    : sum(other.sum),
      sum_sq(other.sum_sq),
      count(other.count),
      min(other.min),
      max(other.max),
      has_minmax(other.has_minmax),
      has_dec_sum(other.has_dec_sum),
      saw_decimal(other.saw_decimal),
      dec_sum_exact(other.dec_sum_exact),
      udaf_initialised(other.udaf_initialised),
      extras_(other.extras_ ? std::make_unique<AggStateExtras>(*other.extras_) : nullptr) {}

AggState& AggState::operator=(const AggState& other) {
  if (this != &other) {
    // Everything that can throw happens while building the copy; the move after it is noexcept.
    AggState copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The flags return to their initial values, so dec_sum_exact becomes true again: a sum of nothing
// is exact. A field added to the state or its extras must be cleared here as well, or it leaks
// into the next use.
void AggState::reset() noexcept {
  sum = 0;
  sum_sq = 0;
  count = 0;
  // Most states hold no extreme: the check spares a visit of the value.
  if (min.kind() != config::JsonValue::null_kind) min = config::JsonValue();
  if (max.kind() != config::JsonValue::null_kind) max = config::JsonValue();
  has_minmax = false;
  has_dec_sum = false;
  saw_decimal = false;
  dec_sum_exact = true;
  udaf_initialised = false;
  if (!extras_) return;
  extras_->value_keys.clear();
  extras_->int_keys.clear();
  // Must be cleared along with int_keys, so that the next use starts with all keys routed to
  // value_keys until it is split again.
  extras_->int_keys_split = false;
  extras_->json_values.clear();
  extras_->percentile_values.clear();
  extras_->array_values.clear();
  extras_->dec_sum = config::Decimal{};
  extras_->udaf_acc = config::JsonValue();
}

AggStateExtras& AggState::extras() {
  if (!extras_) extras_ = std::make_unique<AggStateExtras>();
  return *extras_;
}

const AggStateExtras& AggState::extras_read() const noexcept {
  // One instance serves every state without extras, which is why only a const reference is handed
  // out.
  static const AggStateExtras empty;
  return extras_ ? *extras_ : empty;
}

namespace agg_order_detail {

namespace {

using u128 = unsigned __int128;

constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow127 = 170141183460469231731687303715884105728.0;

// The negation is done in unsigned arithmetic, where even the most negative 128-bit value has a
// representable magnitude.
u128 magnitude_of(const columnar::Decimal128& v) {
  const agg_detail::int128 w = agg_detail::int128_of(v);
  return w < 0 ? u128(0) - static_cast<u128>(w) : static_cast<u128>(w);
}

// The words run from least to most significant.
columnar::Decimal256 wide_of(u128 v) {
  return columnar::Decimal256(std::array<std::uint64_t, 4>{std::uint64_t(v), std::uint64_t(v >> 64), 0, 0});
}

// Valid for n from 0 to 255. For n = 70 it sets bit 6 of word 1.
columnar::Decimal256 two_pow(int n) {
  std::array<std::uint64_t, 4> words{};
  words[std::size_t(n / 64)] = std::uint64_t{1} << (n % 64);
  return columnar::Decimal256(words);
}

int sign_of(int c) { return (c > 0) - (c < 0); }

// |decimal| = u / 10^s (0 <= s <= 38) against a finite ax >= 0, exactly.
int compare_magnitude(u128 u, int s, double ax) {
  if (ax >= kTwoPow127) return -1;  // beyond every 38-digit decimal
  u128 p = 1;
  for (int i = 0; i < s; ++i) p *= 10;
  const u128 whole = u / p, rem = u % p;
  const double t = std::trunc(ax);
  // The cast is in range because ax is below 2^127 here. Whole parts are compared first, and only
  // a tie needs the fractions.
  const u128 whole_x = static_cast<u128>(t);
  if (whole != whole_x) return whole < whole_x ? -1 : 1;
  const double frac = ax - t;  // exact: the fraction bits of ax
  if (rem == 0) return frac == 0 ? 0 : -1;
  if (frac == 0) return 1;
  // frac = m / 2^k; compare rem / 10^s with it as rem * 2^k against
  // m * 5^s * 2^s, both sides kept within 256 bits.
  int e = 0;
  // frexp gives f in [0.5, 1), and a double has 53 significant bits, so m is an exact integer. For
  // frac = 0.25, f is 0.5 and e is -1, giving m = 2^52 and k = 54.
  const double f = std::frexp(frac, &e);
  const auto m = static_cast<std::uint64_t>(std::ldexp(f, 53));
  const int k = 53 - e;
  columnar::Decimal256 rhs(m);  // below 2^53 * 5^38 < 2^142
  for (int i = 0; i < s; ++i) rhs *= columnar::Decimal256(5);
  const columnar::Decimal256 lhs = wide_of(rem);
  if (k < s) {
    rhs *= two_pow(s - k);
    return lhs < rhs ? -1 : (rhs < lhs ? 1 : 0);
  }
  // rem against rhs / 2^(k - s): its floor q and whether anything is left.
  const int shift = k - s;
  if (shift > 200) return 1;  // rhs / 2^shift < 1 <= rem
  // Dividing keeps the numbers small where multiplying rem by 2^shift could pass 256 bits. For 1.5
  // against 1.25, rem is 5 and s is 1; rhs is 5 * 2^52 and shift is 53, so q is 2 (of 2.5), and 5
  // > 2 makes the decimal greater.
  auto qr = rhs.Divide(two_pow(shift));
  const columnar::Decimal256& q = qr->first;
  if (lhs < q) return -1;
  if (q < lhs) return 1;
  // With equal floors, a remainder means the double's fraction is slightly larger.
  return qr->second == columnar::Decimal256() ? 0 : -1;
}

// A decimal against a double by exact value; NaN above every number.
int compare_dec_double(const Decimal& d, double x) {
  if (std::isnan(x)) return -1;
  if (std::isinf(x)) return x > 0 ? -1 : 1;
  if (d.scale < 0 || d.scale > config::kDecimalMaxDigits) {
    // Never made by parsing; the nearest double is the best left.
    const double v = config::dec_to_double(d);
    return v < x ? -1 : (x < v ? 1 : 0);
  }
  const u128 mag = magnitude_of(d.value);
  const int ds = mag == 0 ? 0 : (d.value.IsNegative() ? -1 : 1);
  const int xs = (x > 0) - (x < 0);
  // Differing signs settle the order, and zero counts as a sign of its own, so -0.0 equals a
  // decimal zero. The magnitudes are compared only when both are nonzero with the same sign.
  if (ds != xs) return ds < xs ? -1 : 1;
  if (ds == 0) return 0;
  const int c = compare_magnitude(mag, d.scale, std::fabs(x));
  // Among negatives the larger magnitude is the smaller number: for -2 against -3, c is -1 and the
  // result is 1.
  return ds > 0 ? c : -c;
}

int compare_doubles(double a, double b) {
  // NaN needs a fixed place because every < with it is false, which would make it look equal to
  // all numbers.
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  return a < b ? -1 : (b < a ? 1 : 0);
}

// A cell of the number rank as the operand of an exact comparison.
struct Number {
  enum Kind : std::uint8_t { integer, floating, decimal } kind = integer;
  std::int64_t i = 0;
  double d = 0;
  Decimal dec;
};

// Expects a cell of the number rank: anything that is neither int64 nor double is read as a
// string.
Number number_of(const JsonValue& v) {
  Number n;
  if (const auto* i = std::get_if<std::int64_t>(&v.value)) {
    n.i = *i;
  } else if (const auto* d = std::get_if<double>(&v.value)) {
    n.kind = Number::floating;
    n.d = *d;
  } else if (auto dec = config::dec_parse(v.get<std::string>())) {
    n.kind = Number::decimal;
    n.dec = *dec;
  }
  // An unreadable decimal cell counts as the integer 0.
  return n;
}

}  // namespace

int compare_int_double(std::int64_t i, double d) noexcept {
  // These bounds also guard the cast below, which is undefined outside the int64 range. Exactly
  // -2^63 passes and is representable.
  if (std::isnan(d) || d >= kTwoPow63) return -1;
  if (d < -kTwoPow63) return 1;
  const auto t = static_cast<std::int64_t>(d);  // toward zero, within range
  if (i != t) return i < t ? -1 : 1;
  // The integer parts are equal here, so the fraction decides: 3 against 3.5 leaves 0.5 and gives
  // -1, while -3 against -3.5 leaves -0.5 and gives 1. Doubles too large to have a fraction leave
  // 0.
  const double frac = d - static_cast<double>(t);  // exact
  return frac > 0 ? -1 : (frac < 0 ? 1 : 0);
}

// Int64 and double are never converted to each other's type, since large int64 values such as 2^53
// + 1 would round and compare equal to a neighbour. Mixed pairs use one helper per pairing, with
// the result negated when the operands are swapped.
int compare_numbers(const JsonValue& a, const JsonValue& b) {
  const Number x = number_of(a), y = number_of(b);
  switch (x.kind) {
    case Number::integer:
      if (y.kind == Number::integer) return x.i < y.i ? -1 : (y.i < x.i ? 1 : 0);
      if (y.kind == Number::floating) return compare_int_double(x.i, y.d);
      return config::dec_compare(Decimal{columnar::Decimal128(x.i), 0}, y.dec);
    case Number::floating:
      if (y.kind == Number::floating) return compare_doubles(x.d, y.d);
      if (y.kind == Number::integer) return -compare_int_double(y.i, x.d);
      return -compare_dec_double(y.dec, x.d);
    case Number::decimal:
      if (y.kind == Number::decimal) return sign_of(config::dec_compare(x.dec, y.dec));
      if (y.kind == Number::integer) return sign_of(config::dec_compare(x.dec, Decimal{columnar::Decimal128(y.i), 0}));
      return compare_dec_double(x.dec, y.d);
  }
  return 0;
}

}  // namespace agg_order_detail

namespace {

int rank_of(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::null_kind: return 0;
    case JsonValue::bool_kind: return 1;
    case JsonValue::double_kind:
    case JsonValue::int_kind: return 2;
    // Decimal cells are carried as strings but must sort among the numbers, so they are singled
    // out before the string rank.
    case JsonValue::string_kind: return config::is_dec_cell(v) ? 2 : 3;
    default: return 4;
  }
}

}  // namespace

// This must stay a strict weak ordering, because std::map relies on it for its keys. Cells that
// compare equal share one map entry, so the int64 1 and the double 1.0 are counted together under
// whichever came first.
bool JsonValueLess::operator()(const JsonValue& a, const JsonValue& b) const {
  const int ra = rank_of(a), rb = rank_of(b);
  if (ra != rb) return ra < rb;
  switch (ra) {
    case 1: return !a.get<bool>() && b.get<bool>();
    case 2: return agg_order_detail::compare_numbers(a, b) < 0;
    case 3: return a.get<std::string>() < b.get<std::string>();
    // Two nulls are equal, and so are any two arrays or objects.
    default: return false;
  }
}

// The decimal test comes first, since such a cell would otherwise be keyed as an ordinary string
// and 1.50 and 1.5 would differ. One that does not parse falls through to the string rules.
// Outside string_agg a string keeps its JSON quotes, so the string "5" and the integer 5 have
// different keys; under string_agg they share one.
void agg_value_key_into(std::string& out, const JsonValue& cell, const AggSpec& spec) {
  out.clear();
  if (config::is_dec_cell(cell)) {
    if (auto d = config::dec_parse(cell.get<std::string>())) {
      out = config::dec_canonical_key(*d);
      return;
    }
  }
  if (spec.kind == AggFn::string_agg) {
    if (const auto* s = std::get_if<std::string>(&cell.value)) {
      out = *s;
      return;
    }
    if (const auto* d = std::get_if<double>(&cell.value); d != nullptr && !std::isfinite(*d)) {
      out = config::non_finite_name(*d);
      return;
    }
  }
  cell.serialize_into(out);
}

std::string agg_value_key(const JsonValue& cell, const AggSpec& spec) {
  std::string out;
  agg_value_key_into(out, cell, spec);
  return out;
}

// JSON quoting keeps the tuples apart: the single argument "a,b" gives ["a,b"], while the two
// arguments "a" and "b" give ["a","b"].
std::string udaf_distinct_key(std::span<const JsonValue> args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ',';
    args[i].serialize_into(out);
  }
  out += ']';
  return out;
}

// Accepts a key only if std::to_string of the result gives back the same text. for_each_value_key
// depends on this, since it rebuilds the keys from the integers.
std::optional<std::int64_t> int_key_of(std::string_view key) noexcept {
  std::int64_t v = 0;
  const char* end = key.data() + key.size();
  const auto [ptr, ec] = std::from_chars(key.data(), end, v);
  // Trailing characters, as in "12a", and values outside int64 are refused as well, so such keys
  // remain text.
  if (ec != std::errc() || ptr != end || key.empty()) return std::nullopt;
  // The integer's own text only: "-0", "007" and "+1" key other values.
  const std::string_view digits = key.substr(key[0] == '-' ? 1 : 0);
  if (digits.empty() || (digits[0] == '0' && (digits.size() > 1 || key[0] == '-'))) return std::nullopt;
  return v;
}

// An int64 cell returns at once without building text and leaves key untouched, so key is
// meaningful only when nothing is returned.
std::optional<std::int64_t> distinct_int_of(const JsonValue& cell, const AggSpec& spec, std::string& key) {
  if (const auto* i = std::get_if<std::int64_t>(&cell.value)) return *i;
  agg_value_key_into(key, cell, spec);
  return int_key_of(key);
}

// With value_keys holding "5" twice and "abc" once, 5 moves to int_keys with count 2 and "abc"
// stays. Later calls return at once, because add_value_key routes new integer keys by the flag.
void split_int_keys(AggStateExtras& x) {
  if (x.int_keys_split) return;
  x.int_keys_split = true;
  for (auto it = x.value_keys.begin(); it != x.value_keys.end();) {
    const std::optional<std::int64_t> v = int_key_of(it->first);
    if (!v) {
      ++it;
      continue;
    }
    bool added = false;
    std::int32_t& count = x.int_keys.find_or_add(*v, added);
    // The addition is done in 64 bits so that it cannot overflow before the clamp. Unlike
    // added_count, this path caps a large count instead of throwing.
    const std::int64_t sum = (added ? 0 : std::int64_t{count}) + it->second;
    // A stored count of zero or less still names the value, as a key does.
    count = static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, 1, std::numeric_limits<std::int32_t>::max()));
    it = x.value_keys.erase(it);
  }
}

namespace {

// Two checks are needed: the builtin catches a 64-bit overflow, which would be undefined in a
// plain addition, and the comparisons catch a sum that does not fit the stored 32 bits.
std::int32_t added_count(std::int64_t held, std::int64_t more) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(held, more, &sum) || sum > std::numeric_limits<std::int32_t>::max() ||
      sum < std::numeric_limits<std::int32_t>::min()) {
    throw_multiplicity_overflow();
  }
  return static_cast<std::int32_t>(sum);
}

void add_int_key(AggStateExtras& x, std::int64_t v, std::int64_t more) {
  // Checked before a slot is taken: a taken slot must hold a count.
  const std::int32_t sum = added_count(x.int_keys.find(v), more);
  bool added = false;
  // A sum below 1 is stored as 1, so a value present in the index always has a positive count.
  x.int_keys.find_or_add(v, added) = std::max<std::int32_t>(sum, 1);
}

}  // namespace

// Before the split, integer texts go into value_keys like any other key, and split_int_keys moves
// them later.
void add_value_key(AggStateExtras& x, std::string_view key, std::int64_t more) {
  if (x.int_keys_split) {
    if (const std::optional<std::int64_t> v = int_key_of(key)) {
      add_int_key(x, *v, more);
      return;
    }
  }
  auto it = x.value_keys.try_emplace(std::string(key), 0).first;
  it->second = added_count(it->second, more);
}

void add_value_keys(AggStateExtras& into, const AggStateExtras& from) {
  // Splitting the target first keeps an integer that is already in its value_keys from gaining a
  // second entry in int_keys. When only the target is split, add_value_key routes the text keys of
  // from.
  if (!from.int_keys.empty()) split_int_keys(into);
  for (const auto& [key, count] : from.value_keys) add_value_key(into, key, count);
  from.int_keys.for_each([&](std::int64_t v, std::int32_t count) { add_int_key(into, v, count); });
}

// Merges two sorted sequences: the text map, already in byte order, and the integers sorted by
// their texts. Numeric order would not do, because "10" comes before "9" bytewise.
void for_each_value_key(const AggStateExtras& x, const std::function<void(std::string_view, std::int32_t)>& f) {
  // With no integers the map alone has the right order, and no temporary list is built.
  if (x.int_keys.empty()) {
    for (const auto& [key, count] : x.value_keys) f(key, count);
    return;
  }
  std::vector<std::pair<std::string, std::int32_t>> ints;
  ints.reserve(x.int_keys.size());
  x.int_keys.for_each([&](std::int64_t v, std::int32_t count) { ints.emplace_back(std::to_string(v), count); });
  // The texts are distinct, so the counts in the pairs never influence the order.
  std::sort(ints.begin(), ints.end());
  auto text = x.value_keys.begin();
  for (const auto& [key, count] : ints) {
    for (; text != x.value_keys.end() && std::string_view(text->first) < std::string_view(key); ++text) {
      f(text->first, text->second);
    }
    f(key, count);
  }
  // Text keys that sort after the last integer are still to be reported.
  for (; text != x.value_keys.end(); ++text) f(text->first, text->second);
}

// The result is an estimate built from fixed charges per entry, not a measurement of the
// allocator. Vectors are charged by capacity, because reserved but unused slots occupy memory too.
std::uint64_t agg_state_retained_bytes(const AggState& state) {
  std::uint64_t n = state.min.retained_bytes() + state.max.retained_bytes();
  if (!state.has_extras()) return n + 40;
  const AggStateExtras& x = state.extras_read();
  n += 192;
  // Short keys get a flat charge, so equal short keys cost the same whatever their strings'
  // capacities; longer ones are charged by capacity.
  for (const auto& [key, count] : x.value_keys) n += 64 + (key.size() <= 22 ? 23 : key.capacity());
  n += x.int_keys.slot_bytes();
  for (const auto& [value, count] : x.json_values) n += 40 + value.retained_bytes();
  n += 8 * x.percentile_values.capacity();
  n += 32 * x.array_values.capacity();
  // The 32 bytes taken off each value were already charged through the vector's capacity above.
  for (const JsonValue& v : x.array_values) n += v.retained_bytes() - 32;
  n += x.udaf_acc.retained_bytes() - 32;
  return n;
}

// Kept in one place so that every multiplicity overflow carries the same text.
void throw_multiplicity_overflow() {
  throw std::runtime_error("SQL_STATE_ERROR: aggregate multiplicity overflow");
}

}  // namespace rivul::sql
