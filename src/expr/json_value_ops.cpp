// Value operations: the shared conversions, and the kernels of the numeric,
// conditional, cast and collection functions. The string, time and JSON
// kernels are in json_value_text_ops.cpp.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "json/decimal.h"
#include "json/utf8.h"
#include "core/calendar.h"
#include "expr/json_value_ops_internal.h"

namespace rivul::operators::value_expr_detail {

using config::Decimal;
using config::JsonValue;

namespace {

// Two to the 63rd, which a double holds exactly; the largest int64 has no double of its own and
// would round up to this. Range tests therefore accept -kTwoPow63 itself but stay strictly below
// kTwoPow63.
constexpr double kTwoPow63 = 9223372036854775808.0;
// The one int64 whose negation does not fit in an int64.
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

bool is_null(const JsonValue& v) noexcept { return v.kind() == JsonValue::null_kind; }

// Besides giving text, this is the fallback key by which extreme and nullif compare values that
// have no order of their own.
std::string compact(const JsonValue& v) { return v.serialize(0); }

// ---- arithmetic ----

std::optional<Decimal> decimal_op(ValueOp op, const Decimal& a, const Decimal& b) {
  // An empty result becomes null in arithmetic. The default arm takes whatever is not listed, so
  // callers must pass only the five binary operations.
  switch (op) {
    case ValueOp::Add: return config::dec_add(a, b);
    case ValueOp::Sub: return config::dec_sub(a, b);
    case ValueOp::Mul: return config::dec_mul(a, b);
    // The quotient keeps at least six decimals, and more if an operand has more: scales 2 and 0
    // give 6, scales 8 and 2 give 8.
    case ValueOp::Div: return config::dec_div(a, b, std::max({6, a.scale, b.scale}));
    default: return config::dec_mod(a, b);
  }
}

}  // namespace

// A decimal meets an integer or another decimal exactly; a double makes the
// operation a double one, as its type says.
JsonValue arithmetic(ValueOp op, const JsonValue& a, const JsonValue& b) {
  // The paths are tried from exact to inexact: decimal, then integer, then double. The order
  // decides the type of the result.
  const bool dec_a = config::is_dec_cell(a);
  const bool dec_b = config::is_dec_cell(b);
  if (dec_a || dec_b) {
    if (is_null(a) || is_null(b)) return {};
    // With a double on the other side this test fails and the decimal is converted further down,
    // so decimal 1.5 plus double 2.0 is the double 3.5. Plain text or a boolean beside a decimal
    // also falls through, and ends as null.
    if ((dec_a || a.kind() == JsonValue::int_kind) && (dec_b || b.kind() == JsonValue::int_kind)) {
      auto da = config::as_decimal(a);
      auto db = config::as_decimal(b);
      if (!da || !db) return {};
      auto r = decimal_op(op, *da, *db);
      return r ? config::make_dec_value(*r) : JsonValue();
    }
  }
  const auto* ia = std::get_if<std::int64_t>(&a.value);
  const auto* ib = std::get_if<std::int64_t>(&b.value);
  // Two integers must not reach the double path, which cannot tell 9007199254740993 from
  // 9007199254740992. An empty result from integer_op becomes null.
  if (ia != nullptr && ib != nullptr) {
    const auto r = integer_op(op, *ia, *ib);
    return r ? JsonValue(*r) : JsonValue();
  }
  // What arrives here is a mix involving a double, or something that is no number. Booleans, plain
  // strings, arrays, objects and nulls have no numeric value, so they make the whole result null.
  auto na = numeric_as_double(a);
  auto nb = numeric_as_double(b);
  if (!na || !nb) return {};
  return double_op(op, *na, *nb);
}

namespace {

// ---- casts ----

JsonValue to_int(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::bool_kind: return std::int64_t(v.get<bool>() ? 1 : 0);
    case JsonValue::int_kind: return v;
    case JsonValue::double_kind: return v.as_int();
    case JsonValue::string_kind: {
      const std::string& s = v.get<std::string>();
      // A decimal cell is also of string kind, with a one-character tag before its digits, so it
      // has to be recognised before the text is parsed as an integer.
      if (config::is_dec_cell(v)) {
        auto d = config::dec_parse(s);
        if (!d) return {};
        columnar::Decimal128 whole, fraction;
        // The fraction is dropped, not rounded: 12.99 gives 12 and -12.99 gives -12.
        d->value.GetWholeAndFraction(d->scale, &whole, &fraction);
        auto i = whole.ToInteger<std::int64_t>();
        // A decimal can hold far more digits than an int64; a whole part that does not fit is
        // null.
        if (!i.ok()) return {};
        return *i;
      }
      // strtoll reports overflow through errno but never clears it, so an ERANGE left by an
      // earlier call would turn a good number into null.
      errno = 0;
      char* end = nullptr;
      const long long r = std::strtoll(s.c_str(), &end, 10);
      // Only a text with no leading number, or one out of range, is null. Whatever follows the
      // number is ignored: "12abc" gives 12 and "3.9" gives 3.
      if (end == s.c_str() || errno == ERANGE) return {};
      return std::int64_t(r);
    }
    default: return {};
  }
}

// An integer outside a narrower type is null, as an overflow is.
JsonValue narrow(JsonValue v, std::int32_t bits) {
  const auto* i = std::get_if<std::int64_t>(&v.value);
  // A null from to_int passes through untouched, and so does any value when the target is 64 bits
  // wide. Returning early also keeps the shift below within range; bits must be at least 1.
  if (i == nullptr || bits >= 64) return v;
  // For 8 bits the bound is 128, so -128 to 127 pass and 128 becomes null.
  const std::int64_t bound = std::int64_t{1} << (bits - 1);
  return *i >= -bound && *i < bound ? v : JsonValue();
}

// The first length characters of text (all of it when length < 0).
std::string cut(std::string text, std::int32_t length) {
  if (length < 0) return text;
  std::size_t at = 0;
  // Steps over whole UTF-8 characters so that none is split: keeping 2 characters of "héllo"
  // advances by 1 and then 2 bytes, leaving 3 bytes.
  for (std::int32_t k = 0; k < length && at < text.size(); ++k) at += config::utf8_char_length(text, at);
  // If the last character's length runs past the end of the text, the minimum stops resize from
  // padding the string with zero bytes.
  text.resize(std::min(at, text.size()));
  return text;
}

JsonValue to_float(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::bool_kind: return v.get<bool>() ? 1.0 : 0.0;
    case JsonValue::int_kind:
    case JsonValue::double_kind: return v.as_number();
    case JsonValue::string_kind: {
      if (config::is_dec_cell(v)) {
        auto d = numeric_as_double(v);
        return d ? JsonValue(*d) : JsonValue();
      }
      const std::string& s = v.get<std::string>();
      // As in to_int, errno is cleared first because strtod sets it only on a range error.
      errno = 0;
      char* end = nullptr;
      const double r = std::strtod(s.c_str(), &end);
      // "1e400" is out of range and gives null, as does a text with no leading number; text after
      // the number is ignored.
      if (end == s.c_str() || errno == ERANGE) return {};
      return r;
    }
    default: return {};
  }
}

JsonValue to_bool(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::bool_kind: return v;
    case JsonValue::int_kind:
    case JsonValue::double_kind: return v.as_number() != 0;  // a NaN is true
    case JsonValue::string_kind: {
      std::string s = v.get<std::string>();
      // Folds ASCII letters only, independent of the locale. Nothing is trimmed, so " true"
      // matches neither list and gives null.
      for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      }
      if (s == "true" || s == "t" || s == "yes" || s == "y" || s == "on" || s == "1") return true;
      if (s == "false" || s == "f" || s == "no" || s == "n" || s == "off" || s == "0") return false;
      return {};
    }
    default: return {};
  }
}

// ---- conditionals ----

JsonValue extreme(std::vector<JsonValue>& args, bool greatest) {
  // Points into args, which is not resized here. Nulls are skipped, so the result is null only
  // when no argument has a value.
  JsonValue* best = nullptr;
  for (auto& a : args) {
    if (is_null(a)) continue;
    if (best == nullptr) {
      best = &a;
      continue;
    }
    const std::optional<int> c = detail::compare(a, *best);
    // Values that compare cannot order are ranked by the bytes of their serialized text, so there
    // is still a winner.
    const int r = c ? *c : compact(a).compare(compact(*best));
    // The strict comparison keeps the earliest of equal arguments: with decimal 1.0 before integer
    // 1, the decimal is returned.
    if (greatest ? r > 0 : r < 0) best = &a;
  }
  // Moves the winner out, leaving that argument unusable for the caller.
  return best != nullptr ? std::move(*best) : JsonValue();
}

// ---- math ----

// A decimal, an integer or a double, each kept as what it is.
struct Number {
  enum class Kind : std::uint8_t { none, integer, decimal, real };
  // Tells which of the fields below is set; the others keep their defaults. It stays none for
  // nulls, booleans, plain strings and decimal cells that fail to parse, which callers turn into
  // null.
  Kind kind = Kind::none;
  std::int64_t integer = 0;
  Decimal decimal;
  double real = 0;
};

Number number_of(const JsonValue& v) {
  Number n;
  if (const auto* i = std::get_if<std::int64_t>(&v.value)) {
    n.kind = Number::Kind::integer;
    n.integer = *i;
  } else if (const auto* d = std::get_if<double>(&v.value)) {
    n.kind = Number::Kind::real;
    n.real = *d;
  } else if (config::is_dec_cell(v)) {
    if (auto d = config::dec_parse(v.get<std::string>())) {
      n.kind = Number::Kind::decimal;
      n.decimal = *d;
    }
  }
  return n;
}

// A double function of a number's value; no value gives null.
template <typename F>
JsonValue real_math(const JsonValue& v, F f) {
  auto x = numeric_as_double(v);
  if (!x) return {};
  return f(*x);
}

// The decimal moved to a whole number: toward minus infinity (direction -1),
// plus infinity (1) or zero (0).
Decimal integral(const Decimal& d, int direction) {
  // Without digits after the point the value is already whole.
  if (d.scale <= 0) return d;
  columnar::Decimal128 whole, fraction;
  d.value.GetWholeAndFraction(d.scale, &whole, &fraction);
  if (fraction != columnar::Decimal128(0)) {
    // The split cuts toward zero, so only a floor of a negative or a ceiling of a positive value
    // needs a step: floor of -1.5 goes from -1 to -2, while its ceiling stays -1. The sign is read
    // from d because whole is 0 for -0.5 and has lost it.
    if (direction < 0 && d.value < columnar::Decimal128(0)) whole -= columnar::Decimal128(1);
    if (direction > 0 && d.value > columnar::Decimal128(0)) whole += columnar::Decimal128(1);
  }
  return Decimal{whole, 0};
}

// The direction must be -1 or 1 here, since the double arm takes anything not negative as a
// ceiling.
JsonValue floor_or_ceil(const JsonValue& v, int direction) {
  const Number n = number_of(v);
  switch (n.kind) {
    case Number::Kind::integer: return n.integer;
    case Number::Kind::decimal: return config::make_dec_value(integral(n.decimal, direction));
    case Number::Kind::real: return direction < 0 ? std::floor(n.real) : std::ceil(n.real);
    default: return {};
  }
}

// A decimal rounded (half away from zero) or cut at digits after the point,
// exactly; a negative digits works left of the point. The result has the
// smaller of the two scales.
std::optional<Decimal> round_decimal(bool round, const Decimal& d, std::int64_t digits) {
  // There is nothing to drop, and no zeros are added: 1.25 at 5 digits stays 1.25.
  if (digits >= d.scale) return d;
  if (digits >= 0) {
    const auto scale = static_cast<std::int32_t>(digits);
    if (round) return config::dec_rescale(d, scale);
    // Cutting removes the remainder by the last kept unit first, so that the final rescale has
    // nothing left to round. For 12.3456 at 2 digits the unit is 0.01, the remainder 0.0056 and
    // the difference 12.3400, giving 12.34; rescaling directly would give 12.35.
    auto rest = config::dec_mod(d, Decimal{columnar::Decimal128(1), scale});
    if (!rest) return std::nullopt;
    auto cut = config::dec_sub(d, *rest);
    return cut ? config::dec_rescale(*cut, scale) : std::nullopt;
  }
  // Positions this far left yield zero. The check also limits the loop below, whose largest unit
  // then has kDecimalMaxDigits digits.
  if (digits < -(config::kDecimalMaxDigits - 1)) return Decimal{columnar::Decimal128(0), 0};
  Decimal unit{columnar::Decimal128(1), 0};
  for (std::int64_t k = 0; k < -digits; ++k) unit.value = unit.value * columnar::Decimal128(10);
  std::optional<Decimal> whole;
  if (round) {
    // Division at scale 0 does the rounding: 1250 at -2 digits is 12.5 units of 100, which becomes
    // 13 and then 1300. The cutting branch subtracts the remainder 50 first and ends at 1200.
    whole = config::dec_div(d, unit, 0);
  } else {
    auto rest = config::dec_mod(d, unit);
    auto cut = rest ? config::dec_sub(d, *rest) : std::nullopt;
    whole = cut ? config::dec_div(*cut, unit, 0) : std::nullopt;
  }
  if (!whole) return std::nullopt;
  // Rounding up can push the product beyond the decimal range; an empty result is handed on and
  // becomes null.
  auto out = config::dec_mul(*whole, unit);
  return out ? config::dec_rescale(*out, 0) : std::nullopt;
}

JsonValue round_or_trunc(bool round, const std::vector<JsonValue>& args) {
  const Number n = number_of(args[0]);
  if (n.kind == Number::Kind::decimal || n.kind == Number::Kind::integer) {
    std::int64_t digits = 0;
    if (args.size() == 2) {
      if (is_null(args[1])) return {};
      auto d = numeric_as_double(args[1]);
      // The digit count must be whole and within the limit, else the result is null. A NaN fails
      // the first comparison and an infinity the last, so the cast below sees only values it can
      // represent.
      if (!d || *d != std::trunc(*d) || std::fabs(*d) > double(kMaxRoundDigits)) return {};
      digits = static_cast<std::int64_t>(*d);
    }
    if (n.kind == Number::Kind::integer) {
      const auto r = round_int64(round, n.integer, digits);
      return r ? JsonValue(*r) : JsonValue();
    }
    auto r = round_decimal(round, n.decimal, digits);
    return r ? config::make_dec_value(*r) : JsonValue();
  }
  if (n.kind == Number::Kind::none) return {};
  const auto f = [round](double y) { return round ? std::round(y) : std::trunc(y); };
  if (args.size() == 1) return f(n.real);
  auto digits = numeric_as_double(args[1]);
  if (!digits) return {};
  // Doubles are scaled, rounded and scaled back: 2.125 at 2 digits becomes 212.5, then 213, then
  // 2.13, or 2.12 when truncating. This path does not require a whole digit count.
  const double p = std::pow(10.0, *digits);
  return f(n.real * p) / p;
}

}  // namespace

std::string to_text(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::null_kind: return {};
    case JsonValue::bool_kind: return v.get<bool>() ? "true" : "false";
    case JsonValue::string_kind: {
      const std::string& s = v.get<std::string>();
      // Drops the decimal tag, leaving the digits as they are written.
      return config::is_dec_cell(v) ? s.substr(1) : s;
    }
    case JsonValue::int_kind: return std::to_string(v.get<std::int64_t>());
    case JsonValue::double_kind: {
      const double d = v.get<double>();
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      // A whole double prints without a point, 3.0 as "3". The range test must precede the
      // conversion, which is undefined outside int64; NaN and infinities have already returned.
      if (d == std::trunc(d) && d >= -kTwoPow63 && d < kTwoPow63) return std::to_string(std::int64_t(d));
      char buf[400];  // the largest double has 309 integer digits
      // Other doubles get six decimals, 2.5 becoming "2.500000". to_chars ignores the locale and
      // writes no terminator, so the end comes from r.ptr.
      auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 6);
      return std::string(buf, r.ptr);
    }
    default: return compact(v);
  }
}

// The text "1" and the integer 1 give the same key. A null would become the key "null", so map and
// map_get test for it beforehand.
std::string to_map_key(const JsonValue& v) {
  if (const auto* s = std::get_if<std::string>(&v.value)) return config::is_dec_cell(v) ? s->substr(1) : *s;
  return compact(v);
}

// Narrower than the casts: booleans and plain numeric texts such as "12" have no value here.
std::optional<double> numeric_as_double(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::double_kind: return v.get<double>();
    case JsonValue::int_kind: return double(v.get<std::int64_t>());
    case JsonValue::string_kind: {
      if (!config::is_dec_cell(v)) return std::nullopt;
      auto d = config::dec_parse(v.get<std::string>());
      if (!d) return std::nullopt;
      return config::dec_to_double(*d);
    }
    default: return std::nullopt;
  }
}

std::optional<std::int64_t> round_int64(bool round, std::int64_t x, std::int64_t digits) {
  // Checked first, so an excessive digit count is null even when it is positive and would change
  // nothing.
  if (digits > kMaxRoundDigits || digits < -kMaxRoundDigits) return std::nullopt;
  if (digits >= 0) return x;
  // The decimal detour leaves room for a result beyond int64: the largest int64,
  // 9223372036854775807, rounds at -1 to 9223372036854775810, which no longer fits and is reported
  // as empty.
  auto r = round_decimal(round, Decimal{columnar::Decimal128(x), 0}, digits);
  return r ? config::dec_to_int64(*r) : std::nullopt;
}

std::optional<std::int64_t> integer_arg(const JsonValue& v) {
  if (v.kind() == JsonValue::int_kind || v.kind() == JsonValue::double_kind) return v.as_int();
  return std::nullopt;
}

std::optional<std::int64_t> time_arg(const JsonValue& v) {
  if (const auto* text = std::get_if<std::string>(&v.value)) return calendar::parse_timestamp_literal(*text, true);
  return integer_arg(v);
}

namespace kernels {

// ---- numbers: integers and decimals stay exact, doubles stay doubles ----

JsonValue neg(Args& args, const OpExtras&) {
  // Reads args[0] without a size test, so the argument count must be settled before the call; abs,
  // sign and the casts rely on the same.
  const JsonValue& v = args[0];
  if (const auto* i = std::get_if<std::int64_t>(&v.value)) {
    // Negating the smallest int64 would be signed overflow, which is undefined, so it gives null
    // instead.
    if (*i == kInt64Min) return {};
    return -*i;
  }
  if (config::is_dec_cell(v)) {
    auto d = config::dec_parse(v.get<std::string>());
    if (!d) return {};
    return config::make_dec_value({-d->value, d->scale});
  }
  if (const auto* d = std::get_if<double>(&v.value)) return -*d;
  return {};
}

JsonValue abs(Args& args, const OpExtras& extras) {
  const Number n = number_of(args[0]);
  switch (n.kind) {
    // Going through neg makes the smallest int64 null here as well.
    case Number::Kind::integer: return n.integer < 0 ? neg(args, extras) : args[0];
    case Number::Kind::decimal:
      return config::make_dec_value({columnar::Decimal128::Abs(n.decimal.value), n.decimal.scale});
    case Number::Kind::real: return std::fabs(n.real);
    default: return {};
  }
}

JsonValue floor(Args& args, const OpExtras&) { return floor_or_ceil(args[0], -1); }

JsonValue ceil(Args& args, const OpExtras&) { return floor_or_ceil(args[0], 1); }

JsonValue round(Args& args, const OpExtras&) { return round_or_trunc(true, args); }

JsonValue trunc(Args& args, const OpExtras&) { return round_or_trunc(false, args); }

JsonValue sign(Args& args, const OpExtras&) {
  // The result keeps the kind of its argument: an integer, a decimal of scale 0 or a double.
  const Number n = number_of(args[0]);
  switch (n.kind) {
    case Number::Kind::integer: return std::int64_t(n.integer > 0 ? 1 : (n.integer < 0 ? -1 : 0));
    case Number::Kind::decimal: {
      const columnar::Decimal128 zero(0);
      const std::int64_t s = n.decimal.value > zero ? 1 : (n.decimal.value < zero ? -1 : 0);
      return config::make_dec_value({columnar::Decimal128(s), 0});
    }
    case Number::Kind::real: return n.real > 0 ? 1.0 : (n.real < 0 ? -1.0 : 0.0);  // a NaN gives 0
    default: return {};
  }
}

JsonValue sqrt(Args& args, const OpExtras&) {
  // A negative argument gives a NaN, not a null; null is only for arguments without a numeric
  // value.
  return real_math(args[0], [](double x) { return std::sqrt(x); });
}

JsonValue exp(Args& args, const OpExtras&) {
  return real_math(args[0], [](double x) { return std::exp(x); });
}

JsonValue ln(Args& args, const OpExtras&) {
  return real_math(args[0], [](double x) { return std::log(x); });
}

JsonValue log10(Args& args, const OpExtras&) {
  return real_math(args[0], [](double x) { return std::log10(x); });
}

JsonValue power(Args& args, const OpExtras&) {
  // The result is a double even for two integers, so 2 to the 3 is 8.0, and large powers lose
  // exactness.
  auto x = numeric_as_double(args[0]);
  auto y = numeric_as_double(args[1]);
  if (!x || !y) return {};
  return std::pow(*x, *y);
}

// ---- conditionals ----

JsonValue coalesce(Args& args, const OpExtras&) {
  for (auto& a : args) {
    // The chosen argument is moved out. All arguments are already evaluated, so coalesce does not
    // shield later ones from being computed.
    if (!is_null(a)) return std::move(a);
  }
  return {};
}

JsonValue nullif(Args& args, const OpExtras&) {
  if (is_null(args[0])) return {};
  // Null equals nothing, so the first argument is returned before any comparison is tried.
  if (is_null(args[1])) return std::move(args[0]);
  // Equal values, not equal texts: NULLIF(0.00, 0) is null.
  const std::optional<int> c = detail::compare(args[0], args[1]);
  // The serialized texts decide only when compare finds no order between the two values.
  if (c ? *c == 0 : compact(args[0]) == compact(args[1])) return {};
  return std::move(args[0]);
}

JsonValue greatest(Args& args, const OpExtras&) { return extreme(args, true); }

JsonValue least(Args& args, const OpExtras&) { return extreme(args, false); }

// ---- casts ----

JsonValue cast_int(Args& args, const OpExtras& extras) {
  return is_null(args[0]) ? JsonValue() : narrow(to_int(args[0]), extras.bits);
}

JsonValue cast_float(Args& args, const OpExtras&) { return is_null(args[0]) ? JsonValue() : to_float(args[0]); }

JsonValue cast_str(Args& args, const OpExtras& extras) {
  // The null test has to come first, because to_text turns a null into an empty string.
  return is_null(args[0]) ? JsonValue() : JsonValue(cut(to_text(args[0]), extras.length));
}

JsonValue cast_bool(Args& args, const OpExtras&) { return is_null(args[0]) ? JsonValue() : to_bool(args[0]); }

JsonValue cast_decimal(Args& args, const OpExtras& extras) {
  const JsonValue& v = args[0];
  std::optional<Decimal> d;
  switch (v.kind()) {
    case JsonValue::string_kind:
    case JsonValue::int_kind:
    case JsonValue::double_kind:
      // Plain texts and numbers go through their text form: a double enters with six decimals.
      d = config::is_dec_cell(v) ? config::dec_parse(v.get<std::string>()) : config::dec_parse(to_text(v));
      break;
    default: return {};
  }
  if (!d) return {};
  auto r = config::dec_rescale(*d, extras.scale);
  // Precision is checked after rescaling, which can add digits: 1234 as precision 5, scale 2
  // becomes 1234.00, six digits, and is null.
  if (!r || !r->value.FitsInPrecision(extras.precision)) return {};
  return config::make_dec_value(*r);
}

// ---- collections ----

JsonValue make_array(Args& args, const OpExtras&) { return JsonValue::Array(std::move(args)); }

JsonValue element_at(Args& args, const OpExtras&) {
  const auto* a = std::get_if<JsonValue::Array>(&args[0].value);
  if (a == nullptr) return {};
  auto i = numeric_as_double(args[1]);
  // Indexes count from 1 and a fraction is dropped, so with 3 elements 3.9 picks the third and 4
  // is null. The finite and range tests must come before the cast to size_t.
  if (!i || !std::isfinite(*i) || *i < 1 || *i >= double(a->size()) + 1) return {};
  return (*a)[std::size_t(*i) - 1];
}

JsonValue make_row(Args& args, const OpExtras& extras) {
  JsonValue::Object o;
  for (const auto& [index, field] : extras.fields) {
    // The value is copied, not moved, so one argument may feed several fields. Indexes past the
    // arguments are skipped, and a repeated field name keeps the last value.
    if (index < args.size()) o[field] = args[index];
  }
  return o;
}

JsonValue field_at(Args& args, const OpExtras& extras) {
  // A value that is not an object, or a field it lacks, gives null rather than an error.
  if (args.size() != 1 || !extras.field || !args[0].is<JsonValue::Object>()) return {};
  const auto& o = args[0].get<JsonValue::Object>();
  auto it = o.find(*extras.field);
  return it == o.end() ? JsonValue() : it->second;
}

JsonValue map(Args& args, const OpExtras&) {
  JsonValue::Object o;
  // Arguments are read as key and value pairs; a last key without a value is ignored.
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    // A single null key makes the whole map null, not just that entry.
    if (is_null(args[i])) return {};
    // Keys are compared as text, so a later pair replaces an earlier one with the same text, even
    // if one key was 1 and the other "1".
    o[to_map_key(args[i])] = std::move(args[i + 1]);
  }
  return o;
}

JsonValue map_get(Args& args, const OpExtras&) {
  if (args.size() != 2 || !args[0].is<JsonValue::Object>() || is_null(args[1])) return {};
  const auto& o = args[0].get<JsonValue::Object>();
  // Must form the key exactly as map does, or an entry stored under the integer 1 would not be
  // found.
  auto it = o.find(to_map_key(args[1]));
  return it == o.end() ? JsonValue() : it->second;
}

JsonValue cardinality(Args& args, const OpExtras&) {
  const JsonValue& v = args[0];
  // An empty array or object counts as 0, while a null or a scalar gives null.
  if (const auto* a = std::get_if<JsonValue::Array>(&v.value)) return std::int64_t(a->size());
  if (const auto* o = std::get_if<JsonValue::Object>(&v.value)) return std::int64_t(o->size());
  return {};
}

JsonValue element(Args& args, const OpExtras&) {
  const auto* a = std::get_if<JsonValue::Array>(&args[0].value);
  if (a == nullptr || a->empty()) return {};
  // More than one element is an error that stops evaluation, where the other kernels here answer
  // unsuitable input with null. An empty array has already given null.
  if (a->size() > 1) {
    throw std::runtime_error("ELEMENT() requires a collection of at most one element, got " +
                             std::to_string(a->size()));
  }
  return (*a)[0];
}

}  // namespace kernels

}  // namespace rivul::operators::value_expr_detail
