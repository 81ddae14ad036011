/*
 * Turns parsed JSON values into parameter text and whole numbers, keeping each cast from double
 * inside the signed 64-bit range, because a cast from outside it is undefined in C++.
 */
#include "cluster/json_form.h"

#include <cmath>
#include <limits>

namespace rivul::cluster::detail {

namespace {

constexpr double two_pow_63 = 9223372036854775808.0;

std::string number_param_text(const config::JsonValue& v) {
  // Integers too go through a double, as every number parameter is read.
  const auto* i = std::get_if<std::int64_t>(&v.value);
  // Above 2^53 the double can round: 9007199254740993 becomes 9007199254740992.
  const double d = i != nullptr ? static_cast<double>(*i) : std::get<double>(v.value);
  std::int64_t n = 0;  // NaN
  // The largest int64 rounds up to 2^63 as a double, so the test is >= and gives max where a cast
  // would overflow.
  if (d >= two_pow_63) {
    n = std::numeric_limits<std::int64_t>::max();
  } else if (d < -two_pow_63) {
    n = std::numeric_limits<std::int64_t>::min();
  } else if (!std::isnan(d)) {
    n = static_cast<std::int64_t>(d);
  }
  return std::to_string(n);
}

}  // namespace

std::optional<std::string> param_text(const config::JsonValue& v) {
  switch (v.kind()) {
    case config::JsonValue::string_kind: return v.get<std::string>();
    case config::JsonValue::int_kind:
    case config::JsonValue::double_kind: return number_param_text(v);
    case config::JsonValue::bool_kind: return v.get<bool>() ? "true" : "false";
    default: return std::nullopt;
  }
}

std::optional<std::int64_t> whole_member(const config::JsonValue& obj, std::string_view key,
                                         std::int64_t fallback) {
  if (!obj.is<config::JsonValue::Object>()) return fallback;
  const auto& members = obj.get<config::JsonValue::Object>();
  auto it = members.find(key);
  if (it == members.end()) return fallback;
  const auto& m = it->second;
  // An integer is returned exactly, without the trip through a double that param_text makes.
  if (const auto* i = std::get_if<std::int64_t>(&m.value)) return *i;
  if (const auto* d = std::get_if<double>(&m.value)) {
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too;
    // -2^63 itself fits.
    if (!(*d >= -two_pow_63 && *d < two_pow_63)) return std::nullopt;
    return static_cast<std::int64_t>(*d);
  }
  return obj.int_or(key, fallback);  // throws its "is not a number" error
}

std::string member_text(const config::JsonValue& obj, std::string_view key) { return obj.at(key).serialize(0); }

}  // namespace rivul::cluster::detail
