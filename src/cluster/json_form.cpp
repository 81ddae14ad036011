#include "cluster/json_form.h"

#include <cmath>
#include <limits>

namespace rivul::cluster::detail {

namespace {
constexpr double two_pow_63 = 9223372036854775808.0;
}

std::string number_param_text(const config::JsonValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v.value)) {
    // Through a double, as every number parameter is read.
    const double d = static_cast<double>(*i);
    return std::to_string(d >= two_pow_63 ? std::numeric_limits<std::int64_t>::max()
                                          : static_cast<std::int64_t>(d));
  }
  const double d = std::get<double>(v.value);
  if (std::isnan(d)) return "0";
  if (d >= two_pow_63) return std::to_string(std::numeric_limits<std::int64_t>::max());
  if (d < -two_pow_63) return std::to_string(std::numeric_limits<std::int64_t>::min());
  return std::to_string(static_cast<std::int64_t>(d));
}

std::optional<std::int64_t> whole_member(const config::JsonValue& obj, std::string_view key,
                                         std::int64_t fallback) {
  if (!obj.is<config::JsonValue::Object>()) return fallback;
  const auto& members = obj.get<config::JsonValue::Object>();
  auto it = members.find(key);
  if (it == members.end()) return fallback;
  const auto& m = it->second;
  if (const auto* i = std::get_if<std::int64_t>(&m.value)) return *i;
  if (const auto* d = std::get_if<double>(&m.value)) {
    if (!(*d >= -two_pow_63 && *d < two_pow_63)) return std::nullopt;
    return static_cast<std::int64_t>(*d);
  }
  return obj.int_or(key, fallback);  // throws its "is not a number" error
}

std::string member_text(const config::JsonValue& obj, std::string_view key) { return obj.at(key).serialize(0); }

}  // namespace rivul::cluster::detail
