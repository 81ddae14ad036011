#pragma once

// Pieces shared by the job graph and operator chain JSON forms. Both write
// compact JSON with members in a fixed order; strings go through the engine's
// JSON string writer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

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

// Appends a JSON array whose elements write(out, element) appends.
template <typename Range, typename Write>
void append_array(std::string& out, const Range& items, Write write) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    write(out, item);
  }
  out.push_back(']');
}

inline void append_string_array(std::string& out, const std::vector<std::string>& strings) {
  append_array(out, strings, [](std::string& o, const std::string& s) { config::escape_string(o, s); });
}

// An object of string members, in the map's key order.
inline void append_string_object(std::string& out, const std::map<std::string, std::string>& members) {
  JsonObjectWriter w(out);
  for (const auto& [k, v] : members) w.string(k, v);
  w.close();
}

// Side output declarations: objects of "tag" then "channel_type".
template <typename Side>
void append_side_outputs(std::string& out, const std::vector<Side>& sides) {
  append_array(out, sides, [](std::string& o, const Side& side) {
    JsonObjectWriter w(o);
    w.string("tag", side.tag);
    w.string("channel_type", side.channel_type);
    w.close();
  });
}

// A parameter value as text: a string unchanged; a number as a double,
// truncated toward zero to a signed 64-bit integer (clamped to that range)
// in decimal; true and false as those words. Nothing for other kinds.
std::optional<std::string> param_text(const config::JsonValue& v);

// The member as a whole number truncated toward zero: the fallback when the
// member is absent; nothing when it is a double that is not finite or lies
// outside the signed 64-bit range. A member of another kind throws the
// error of JsonValue::int_or.
std::optional<std::int64_t> whole_member(const config::JsonValue& obj, std::string_view key, std::int64_t fallback);

// The compact text of a member, for messages.
std::string member_text(const config::JsonValue& obj, std::string_view key);

}  // namespace rivul::cluster::detail
