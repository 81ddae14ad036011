#pragma once

// A streaming writer of compact JSON text with members in the order they are
// written. Strings go through the engine's JSON string writer, so control
// characters are escaped and every text it writes parses.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace rivul::http {

class JsonWriter {
 public:
  struct ScopeState {
    bool in_array = false;
    bool need_comma = false;  // something was written in this scope
  };

  std::string out;
  std::vector<ScopeState> scopes;

  JsonWriter() { out.reserve(256); }

  void begin_object() { open_('{', false); }
  void begin_array() { open_('[', true); }
  void end_object() { close_('}', false); }
  void end_array() { close_(']', true); }

  // A member whose value is a string.
  void kv(std::string_view key, std::string_view value) {
    this->key(key);
    string(value);
  }
  // A member whose value follows: an object, an array or a scalar below.
  void key(std::string_view key) {
    comma_();
    config::escape_string(out, key);
    out.push_back(':');
    if (!scopes.empty()) scopes.back().need_comma = false;
  }

  // Values: array elements, or the value after key().
  void string(std::string_view value) {
    comma_();
    config::escape_string(out, value);
    wrote_();
  }
  void boolean(bool value) {
    comma_();
    out.append(value ? "true" : "false");
    wrote_();
  }
  void number(std::uint64_t value) {
    comma_();
    out.append(std::to_string(value));
    wrote_();
  }
  // A value already in JSON form (a formatted number), written as it is.
  void raw(std::string_view json) {
    comma_();
    out.append(json);
    wrote_();
  }
  void kv_bool(std::string_view key, bool value) {
    this->key(key);
    boolean(value);
  }
  void kv_number(std::string_view key, std::uint64_t value) {
    this->key(key);
    number(value);
  }
  // A member whose value is an array of strings.
  void kv_strings(std::string_view key, const std::vector<std::string>& values) {
    this->key(key);
    begin_array();
    for (const auto& v : values) string(v);
    end_array();
  }

  // The text escaped as inside a JSON string, without the quotation marks.
  void append_escaped(std::string_view text) {
    const std::size_t at = out.size();
    config::escape_string(out, text);
    out.erase(at, 1);
    out.pop_back();
  }

 private:
  void comma_() {
    if (!scopes.empty() && scopes.back().need_comma) out.push_back(',');
  }
  void wrote_() {
    if (!scopes.empty()) scopes.back().need_comma = true;
  }
  void open_(char bracket, bool array) {
    comma_();
    out.push_back(bracket);
    scopes.push_back(ScopeState{array, false});
  }
  void close_(char bracket, bool array) {
    if (!scopes.empty() && scopes.back().in_array == array) scopes.pop_back();
    out.push_back(bracket);
    wrote_();
  }
};

}  // namespace rivul::http
