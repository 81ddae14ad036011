// Value operations: argument counts, the shared conversions, and the numeric,
// conditional, cast and collection operations. The string, time and JSON
// operations are in json_value_text_ops.cpp.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "json/decimal.h"
#include "json/utf8.h"
#include "expr/json_value_ops_internal.h"

namespace rivul::operators::value_expr_detail {

using config::Decimal;
using config::JsonValue;

namespace {

constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

bool is_null(const JsonValue& v) noexcept { return v.kind() == JsonValue::null_kind; }

std::string compact(const JsonValue& v) { return v.serialize(0); }

// ---- argument counts ----

struct Arity {
  std::uint8_t min = 0;
  std::uint8_t max = 255;  // 255: no limit
  const char* tail = nullptr;
  bool even = false;
  const char* fixed_name = nullptr;  // the name in the message whatever the program wrote
};

Arity arity_of(ValueOp op) {
  constexpr const char* kTwo = "' takes two args";
  constexpr const char* kOne = "' takes one arg";
  constexpr const char* kOneOrTwo = "' takes 1 or 2 args";
  constexpr const char* kTwoOrThree = "' takes 2 or 3 args";
  constexpr const char* k1 = "' takes 1 args";
  constexpr const char* k2 = "' takes 2 args";
  constexpr const char* k3 = "' takes 3 args";
  switch (op) {
    case ValueOp::Add:
    case ValueOp::Sub:
    case ValueOp::Mul:
    case ValueOp::Div:
    case ValueOp::Mod:
    case ValueOp::ElementAt:
      return {2, 2, kTwo};
    case ValueOp::Neg:
    case ValueOp::Upper:
    case ValueOp::Lower:
    case ValueOp::Length:
    case ValueOp::CastInt:
    case ValueOp::CastFloat:
    case ValueOp::CastStr:
    case ValueOp::CastBool:
    case ValueOp::CastDecimal:
    case ValueOp::Abs:
    case ValueOp::Floor:
    case ValueOp::Cardinality:
    case ValueOp::Element:
      return {1, 1, kOne};
    case ValueOp::Ceil:
      return {1, 1, kOne, false, "ceil"};
    case ValueOp::Map:
      return {0, 255, "' takes an even number of args (key/value pairs)", true};
    case ValueOp::JsonObject:
      return {0, 255, "' takes an even number of args (key, value, ...)", true};
    case ValueOp::Substring:
    case ValueOp::RegexpExtract:
    case ValueOp::Lpad:
    case ValueOp::Rpad:
      return {2, 3, kTwoOrThree};
    case ValueOp::Position:
    case ValueOp::Nullif:
    case ValueOp::Repeat:
    case ValueOp::Left:
    case ValueOp::Right:
    case ValueOp::StartsWith:
    case ValueOp::Power:
    case ValueOp::Extract:
    case ValueOp::DateTrunc:
    case ValueOp::DateFormat:
    case ValueOp::JsonValue:
    case ValueOp::JsonQuery:
    case ValueOp::JsonExists:
      return {2, 2, k2};
    case ValueOp::Replace:
    case ValueOp::SplitIndex:
    case ValueOp::SplitPart:
      return {3, 3, k3};
    case ValueOp::Btrim:
    case ValueOp::Ltrim:
    case ValueOp::Rtrim:
    case ValueOp::ToTimestamp:
      return {1, 2, kOneOrTwo};
    case ValueOp::Round:
    case ValueOp::Trunc:
      return {1, 2, kOneOrTwo};
    case ValueOp::CharLength:
    case ValueOp::Ascii:
    case ValueOp::Chr:
    case ValueOp::Reverse:
    case ValueOp::Initcap:
    case ValueOp::Sqrt:
    case ValueOp::Exp:
    case ValueOp::Ln:
    case ValueOp::Log10:
    case ValueOp::Sign:
      return {1, 1, k1};
    default:
      return {};  // any count
  }
}

void check_arity(ValueOp op, const std::string& name, std::size_t count) {
  const Arity a = arity_of(op);
  const bool bad = a.even ? count % 2 != 0 : (count < a.min || (a.max != 255 && count > a.max));
  if (!bad) return;
  std::string message = "json_value_expr: '";
  message += a.fixed_name != nullptr ? a.fixed_name : name;
  message += a.tail;
  throw std::runtime_error(message);
}

// ---- arithmetic ----

std::optional<Decimal> decimal_op(ValueOp op, const Decimal& a, const Decimal& b) {
  switch (op) {
    case ValueOp::Add: return config::dec_add(a, b);
    case ValueOp::Sub: return config::dec_sub(a, b);
    case ValueOp::Mul: return config::dec_mul(a, b);
    case ValueOp::Div: return config::dec_div(a, b, std::max({6, a.scale, b.scale}));
    default: return config::dec_mod(a, b);
  }
}

}  // namespace

JsonValue arithmetic(ValueOp op, const JsonValue& a, const JsonValue& b) {
  if (config::is_dec_cell(a) || config::is_dec_cell(b)) {
    if (is_null(a) || is_null(b)) return {};
    auto da = config::as_decimal(a);
    auto db = config::as_decimal(b);
    if (da && db) {
      auto r = decimal_op(op, *da, *db);
      return r ? config::make_dec_value(*r) : JsonValue();
    }
  }
  const auto* ia = std::get_if<std::int64_t>(&a.value);
  const auto* ib = std::get_if<std::int64_t>(&b.value);
  if (ia != nullptr && ib != nullptr) {
    const auto r = integer_op(op, *ia, *ib);
    return r ? JsonValue(*r) : JsonValue();
  }
  auto na = numeric_as_double(a);
  auto nb = numeric_as_double(b);
  if (!na || !nb) return {};
  return double_op(op, *na, *nb);
}

namespace {

JsonValue negate(const JsonValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v.value)) {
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

// ---- casts ----

JsonValue cast_int(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::bool_kind: return std::int64_t(v.get<bool>() ? 1 : 0);
    case JsonValue::int_kind: return v;
    case JsonValue::double_kind: return v.as_int();
    case JsonValue::string_kind: {
      const std::string& s = v.get<std::string>();
      if (config::is_dec_cell(v)) {
        auto d = config::dec_parse(s);
        if (!d) return {};
        columnar::Decimal128 whole, fraction;
        d->value.GetWholeAndFraction(d->scale, &whole, &fraction);
        auto i = whole.ToInteger<std::int64_t>();
        if (!i.ok()) return {};
        return *i;
      }
      errno = 0;
      char* end = nullptr;
      const long long r = std::strtoll(s.c_str(), &end, 10);
      if (end == s.c_str() || errno == ERANGE) return {};
      return std::int64_t(r);
    }
    default: return {};
  }
}

// An integer outside a narrower type is null, as an overflow is.
JsonValue narrow(JsonValue v, std::int32_t bits) {
  const auto* i = std::get_if<std::int64_t>(&v.value);
  if (i == nullptr || bits >= 64) return v;
  const std::int64_t bound = std::int64_t{1} << (bits - 1);
  return *i >= -bound && *i < bound ? v : JsonValue();
}

// The first length characters of text (all of it when length < 0).
std::string cut(std::string text, std::int32_t length) {
  if (length < 0) return text;
  std::size_t at = 0;
  for (std::int32_t k = 0; k < length && at < text.size(); ++k) at += config::utf8_char_length(text, at);
  text.resize(std::min(at, text.size()));
  return text;
}

JsonValue cast_float(const JsonValue& v) {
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
      errno = 0;
      char* end = nullptr;
      const double r = std::strtod(s.c_str(), &end);
      if (end == s.c_str() || errno == ERANGE) return {};
      return r;
    }
    default: return {};
  }
}

JsonValue cast_bool(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::bool_kind: return v;
    case JsonValue::int_kind:
    case JsonValue::double_kind: return v.as_number() != 0;  // a NaN is true
    case JsonValue::string_kind: {
      std::string s = v.get<std::string>();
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

JsonValue cast_decimal(const JsonValue& v, const OpExtras& extras) {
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
  if (!r || !r->value.FitsInPrecision(extras.precision)) return {};
  return config::make_dec_value(*r);
}

// ---- collections ----

JsonValue element_at(const JsonValue& container, const JsonValue& index) {
  const auto* a = std::get_if<JsonValue::Array>(&container.value);
  if (a == nullptr) return {};
  auto i = numeric_as_double(index);
  if (!i || !std::isfinite(*i) || *i < 1 || *i >= double(a->size()) + 1) return {};
  return (*a)[std::size_t(*i) - 1];
}

JsonValue make_row(std::vector<JsonValue>& args, const OpExtras& extras) {
  JsonValue::Object o;
  for (const auto& [index, field] : extras.fields) {
    if (index < args.size()) o[field] = args[index];
  }
  return o;
}

JsonValue field_at(const std::vector<JsonValue>& args, const OpExtras& extras) {
  if (args.size() != 1 || !extras.field || !args[0].is<JsonValue::Object>()) return {};
  const auto& o = args[0].get<JsonValue::Object>();
  auto it = o.find(*extras.field);
  return it == o.end() ? JsonValue() : it->second;
}

JsonValue make_map(std::vector<JsonValue>& args) {
  JsonValue::Object o;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (is_null(args[i])) return {};
    o[to_map_key(args[i])] = std::move(args[i + 1]);
  }
  return o;
}

JsonValue map_get(const std::vector<JsonValue>& args) {
  if (args.size() != 2 || !args[0].is<JsonValue::Object>() || is_null(args[1])) return {};
  const auto& o = args[0].get<JsonValue::Object>();
  auto it = o.find(to_map_key(args[1]));
  return it == o.end() ? JsonValue() : it->second;
}

JsonValue cardinality(const JsonValue& v) {
  if (const auto* a = std::get_if<JsonValue::Array>(&v.value)) return std::int64_t(a->size());
  if (const auto* o = std::get_if<JsonValue::Object>(&v.value)) return std::int64_t(o->size());
  return {};
}

JsonValue element(const JsonValue& v) {
  const auto* a = std::get_if<JsonValue::Array>(&v.value);
  if (a == nullptr || a->empty()) return {};
  if (a->size() > 1) {
    throw std::runtime_error("ELEMENT() requires a collection of at most one element, got " +
                             std::to_string(a->size()));
  }
  return (*a)[0];
}

// ---- conditionals ----

JsonValue coalesce(std::vector<JsonValue>& args) {
  for (auto& a : args) {
    if (!is_null(a)) return std::move(a);
  }
  return {};
}

JsonValue nullif(std::vector<JsonValue>& args) {
  if (is_null(args[0])) return {};
  if (is_null(args[1])) return std::move(args[0]);
  // Equal values, not equal texts: NULLIF(0.00, 0) is null.
  const std::optional<int> c = detail::compare(args[0], args[1]);
  if (c ? *c == 0 : compact(args[0]) == compact(args[1])) return {};
  return std::move(args[0]);
}

JsonValue extreme(std::vector<JsonValue>& args, bool greatest) {
  JsonValue* best = nullptr;
  for (auto& a : args) {
    if (is_null(a)) continue;
    if (best == nullptr) {
      best = &a;
      continue;
    }
    const std::optional<int> c = detail::compare(a, *best);
    const int r = c ? *c : compact(a).compare(compact(*best));
    if (greatest ? r > 0 : r < 0) best = &a;
  }
  return best != nullptr ? std::move(*best) : JsonValue();
}

// ---- math ----

JsonValue unary_math(ValueOp op, const JsonValue& v) {
  auto x = numeric_as_double(v);
  if (!x) return {};
  switch (op) {
    case ValueOp::Abs: return std::fabs(*x);
    case ValueOp::Floor: return std::floor(*x);
    case ValueOp::Ceil: return std::ceil(*x);
    case ValueOp::Sqrt: return std::sqrt(*x);
    case ValueOp::Exp: return std::exp(*x);
    case ValueOp::Ln: return std::log(*x);
    case ValueOp::Log10: return std::log10(*x);
    default: return std::int64_t(*x > 0 ? 1 : (*x < 0 ? -1 : 0));  // sign; a NaN gives 0
  }
}

// A decimal rounded (half away from zero) or cut at digits after the point,
// exactly; a negative digits works left of the point. The result has the
// smaller of the two scales.
std::optional<Decimal> round_decimal(bool round, const Decimal& d, std::int64_t digits) {
  if (digits >= d.scale) return d;
  if (digits >= 0) {
    const auto scale = static_cast<std::int32_t>(digits);
    if (round) return config::dec_rescale(d, scale);
    auto rest = config::dec_mod(d, Decimal{columnar::Decimal128(1), scale});
    if (!rest) return std::nullopt;
    auto cut = config::dec_sub(d, *rest);
    return cut ? config::dec_rescale(*cut, scale) : std::nullopt;
  }
  if (digits < -(config::kDecimalMaxDigits - 1)) return Decimal{columnar::Decimal128(0), 0};
  Decimal unit{columnar::Decimal128(1), 0};
  for (std::int64_t k = 0; k < -digits; ++k) unit.value = unit.value * columnar::Decimal128(10);
  std::optional<Decimal> whole;
  if (round) {
    whole = config::dec_div(d, unit, 0);
  } else {
    auto rest = config::dec_mod(d, unit);
    auto cut = rest ? config::dec_sub(d, *rest) : std::nullopt;
    whole = cut ? config::dec_div(*cut, unit, 0) : std::nullopt;
  }
  if (!whole) return std::nullopt;
  auto out = config::dec_mul(*whole, unit);
  return out ? config::dec_rescale(*out, 0) : std::nullopt;
}

JsonValue round_or_trunc(bool round, const std::vector<JsonValue>& args) {
  if (config::is_dec_cell(args[0])) {
    std::int64_t digits = 0;
    if (args.size() == 2) {
      if (is_null(args[1])) return {};
      auto n = numeric_as_double(args[1]);
      if (!n || *n != std::trunc(*n) || std::fabs(*n) > 1000) return {};
      digits = static_cast<std::int64_t>(*n);
    }
    auto d = config::as_decimal(args[0]);
    auto r = d ? round_decimal(round, *d, digits) : std::nullopt;
    return r ? config::make_dec_value(*r) : JsonValue();
  }
  auto x = numeric_as_double(args[0]);
  if (!x) return {};
  const auto f = [round](double y) { return round ? std::round(y) : std::trunc(y); };
  if (args.size() == 1) return f(*x);
  auto digits = numeric_as_double(args[1]);
  if (!digits) return {};
  const double p = std::pow(10.0, *digits);
  return f(*x * p) / p;
}

JsonValue power(const std::vector<JsonValue>& args) {
  auto x = numeric_as_double(args[0]);
  auto y = numeric_as_double(args[1]);
  if (!x || !y) return {};
  return std::pow(*x, *y);
}

}  // namespace

std::string to_text(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::null_kind: return {};
    case JsonValue::bool_kind: return v.get<bool>() ? "true" : "false";
    case JsonValue::string_kind: {
      const std::string& s = v.get<std::string>();
      return config::is_dec_cell(v) ? s.substr(1) : s;
    }
    case JsonValue::int_kind: return std::to_string(v.get<std::int64_t>());
    case JsonValue::double_kind: {
      const double d = v.get<double>();
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      if (d == std::trunc(d) && d >= -kTwoPow63 && d < kTwoPow63) return std::to_string(std::int64_t(d));
      char buf[400];  // the largest double has 309 integer digits
      auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 6);
      return std::string(buf, r.ptr);
    }
    default: return compact(v);
  }
}

std::string to_map_key(const JsonValue& v) {
  if (const auto* s = std::get_if<std::string>(&v.value)) return config::is_dec_cell(v) ? s->substr(1) : *s;
  return compact(v);
}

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

std::optional<std::int64_t> integer_arg(const JsonValue& v) {
  if (v.kind() == JsonValue::int_kind || v.kind() == JsonValue::double_kind) return v.as_int();
  return std::nullopt;
}

JsonValue eval_value_op(ValueOp op, const std::string& name, std::vector<JsonValue>& args, const OpExtras& extras) {
  if (op == ValueOp::Udf) {
    auto entry = ScalarFunctionRegistry::global().lookup(name);
    if (!entry) throw std::runtime_error("json_value_expr: unknown op '" + name + "'");
    return entry->function(args);
  }
  check_arity(op, name, args.size());
  switch (op) {
    case ValueOp::Add:
    case ValueOp::Sub:
    case ValueOp::Mul:
    case ValueOp::Div:
    case ValueOp::Mod:
      return arithmetic(op, args[0], args[1]);
    case ValueOp::Neg: return negate(args[0]);
    case ValueOp::Coalesce: return coalesce(args);
    case ValueOp::Nullif: return nullif(args);
    case ValueOp::Greatest: return extreme(args, true);
    case ValueOp::Least: return extreme(args, false);
    case ValueOp::CastInt: return is_null(args[0]) ? JsonValue() : narrow(cast_int(args[0]), extras.bits);
    case ValueOp::CastFloat: return is_null(args[0]) ? JsonValue() : cast_float(args[0]);
    case ValueOp::CastStr: return is_null(args[0]) ? JsonValue() : JsonValue(cut(to_text(args[0]), extras.length));
    case ValueOp::CastBool: return is_null(args[0]) ? JsonValue() : cast_bool(args[0]);
    case ValueOp::CastDecimal: return cast_decimal(args[0], extras);
    case ValueOp::MakeArray: return JsonValue::Array(std::move(args));
    case ValueOp::ElementAt: return element_at(args[0], args[1]);
    case ValueOp::MakeRow: return make_row(args, extras);
    case ValueOp::FieldAt: return field_at(args, extras);
    case ValueOp::Map: return make_map(args);
    case ValueOp::MapGet: return map_get(args);
    case ValueOp::Cardinality: return cardinality(args[0]);
    case ValueOp::Element: return element(args[0]);
    case ValueOp::Abs:
    case ValueOp::Floor:
    case ValueOp::Ceil:
    case ValueOp::Sqrt:
    case ValueOp::Exp:
    case ValueOp::Ln:
    case ValueOp::Log10:
    case ValueOp::Sign:
      return unary_math(op, args[0]);
    case ValueOp::Round: return round_or_trunc(true, args);
    case ValueOp::Trunc: return round_or_trunc(false, args);
    case ValueOp::Power: return power(args);
    default: return eval_text_op(op, args);
  }
}

}  // namespace rivul::operators::value_expr_detail
