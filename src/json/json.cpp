/*
 * Reads typed members out of a JSON value, converts its numbers and estimates its memory. The
 * lookups test the held kind through a pointer that is null for a non-object; contains and at turn
 * that null into an exception, the accessors with a fallback return the fallback. Nothing here
 * changes the value, and at returns a reference into its tree.
 */
#include "json/json.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace rivul::config {

namespace {

const JsonValue::Object* object_of(const JsonValue& v) noexcept { return std::get_if<JsonValue::Object>(&v.value); }

// A member of an object value, or null when the value is not an object or lacks it.
const JsonValue* member(const JsonValue& v, std::string_view key) noexcept {
  const auto* obj = object_of(v);
  if (obj == nullptr) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &it->second;
}

std::string quoted_message(const char* prefix, std::string_view key, const char* suffix) {
  std::string m(prefix);
  m.append(key);
  m.append(suffix);
  return m;
}

// Exactly representable as a double, while the largest int64, 2^63 - 1, is not. Range checks
// therefore exclude this bound and compare with >= or <.
constexpr double two_pow_63 = 9223372036854775808.0;

// Size 5 counts as 23; size 40 with capacity 47 counts as 48.
std::size_t string_bytes(const std::string& s) noexcept { return s.size() <= 22 ? 23 : s.capacity() + 1; }

}  // namespace

bool JsonValue::contains(std::string_view key) const {
  const auto* obj = object_of(*this);
  if (obj == nullptr) throw std::runtime_error("JsonValue::contains: not an object");
  return obj->contains(key);
}

const JsonValue& JsonValue::at(std::string_view key) const {
  const auto* obj = object_of(*this);
  if (obj == nullptr) throw std::runtime_error("JsonValue::at: not an object");
  auto it = obj->find(key);
  if (it == obj->end()) throw std::runtime_error(quoted_message("JsonValue::at: missing key '", key, "'"));
  return it->second;
}

std::string JsonValue::string_or(std::string_view key, std::string fallback) const {
  const JsonValue* m = member(*this, key);
  if (m == nullptr) return fallback;
  if (const auto* s = std::get_if<std::string>(&m->value)) return *s;
  // A member holding JSON null is present, so it ends here and does not give the fallback.
  throw std::runtime_error(quoted_message("JsonValue::string_or: '", key, "' is not a string"));
}

std::int64_t JsonValue::int_or(std::string_view key, std::int64_t fallback) const {
  const JsonValue* m = member(*this, key);
  if (m == nullptr) return fallback;
  if (const auto* i = std::get_if<std::int64_t>(&m->value)) return *i;
  if (const auto* d = std::get_if<double>(&m->value)) {
    // NaN fails both comparisons.
    if (!(*d >= -two_pow_63 && *d < two_pow_63)) return fallback;
    // The range check must come first, since casting an out-of-range double is undefined. Here
    // -2.9 gives -2.
    return static_cast<std::int64_t>(*d);
  }
  throw std::runtime_error(quoted_message("JsonValue::int_or: '", key, "' is not a number"));
}

bool JsonValue::bool_or(std::string_view key, bool fallback) const {
  const JsonValue* m = member(*this, key);
  if (m == nullptr) return fallback;
  if (const auto* b = std::get_if<bool>(&m->value)) return *b;
  throw std::runtime_error(quoted_message("JsonValue::bool_or: '", key, "' is not a bool"));
}

std::int64_t JsonValue::as_int() const {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
  const double d = std::get<double>(value);
  // NaN would fail both comparisons below and reach the cast.
  if (std::isnan(d)) return 0;
  if (d >= two_pow_63) return std::numeric_limits<std::int64_t>::max();
  if (d <= -two_pow_63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

double JsonValue::as_number() const {
  // Magnitudes above 2^53 may round: 9007199254740993 becomes 9007199254740992.
  if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  return std::get<double>(value);
}

std::size_t JsonValue::retained_bytes() const noexcept {
  switch (value.index()) {
    case string_kind:
      return 32 + string_bytes(*std::get_if<std::string>(&value));
    case array_kind: {
      const auto& a = *std::get_if<Array>(&value);
      std::size_t n = 32 + 32 * a.capacity();
      // Each element's own 32 is already in the capacity term, so only its excess is added. Three
      // integers in an array of capacity 4 give 32 + 128 + 0 = 160.
      for (const auto& e : a) n += e.retained_bytes() - 32;
      return n;
    }
    case object_kind: {
      const auto& o = *std::get_if<Object>(&value);
      std::size_t n = 32 + 56 * o.capacity();
      // The 56 per entry covers neither the key's string_bytes nor what the value holds beyond its
      // base 32.
      for (const auto& [k, v] : o) n += string_bytes(k) + v.retained_bytes() - 32;
      return n;
    }
    default:
      return 32;
  }
}

}  // namespace rivul::config
