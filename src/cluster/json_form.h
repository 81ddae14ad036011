#pragma once

// Pieces shared by the job graph and operator chain JSON forms. Both write
// compact JSON with members in a fixed order; strings go through the engine's
// JSON string writer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/json.h"

namespace rivul::cluster::detail {

// Appends the members of one object: "{" on the first member, "," before the
// others; close() appends "}" (or "{}" for an object without members).
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& out) : out_(out) {}

  // Appends the key and its colon; the caller appends the value.
  std::string& key(std::string_view k) {
    out_.push_back(first_ ? '{' : ',');
    first_ = false;
    config::escape_string(out_, k);
    out_.push_back(':');
    return out_;
  }
  void string(std::string_view k, std::string_view v) { config::escape_string(key(k), v); }
  void number(std::string_view k, std::uint64_t v) { key(k).append(std::to_string(v)); }
  void close() { out_.append(first_ ? "{}" : "}"); }

 private:
  std::string& out_;
  bool first_ = true;
};

// Appends a JSON array of strings.
void append_string_array(std::string& out, const auto& strings) {
  out.push_back('[');
  bool first = true;
  for (const auto& s : strings) {
    if (!first) out.push_back(',');
    first = false;
    config::escape_string(out, s);
  }
  out.push_back(']');
}

// A number parameter as text: the value as a double, truncated toward zero to
// a signed 64-bit integer (clamped to that range) and written in decimal.
std::string number_param_text(const config::JsonValue& v);

// The member as a whole number truncated toward zero: the fallback when the
// member is absent; nothing when it is a double that is not finite or lies
// outside the signed 64-bit range. A member of another kind throws the
// error of JsonValue::int_or.
std::optional<std::int64_t> whole_member(const config::JsonValue& obj, std::string_view key, std::int64_t fallback);

// The compact text of a member, for messages.
std::string member_text(const config::JsonValue& obj, std::string_view key);

}  // namespace rivul::cluster::detail
