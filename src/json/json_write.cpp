// JSON text output: every form is one call of serialize_append.

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "json/json.h"
#include "json/utf8.h"

namespace rivul::config {

namespace {

constexpr double kInt64Bound = 9223372036854775808.0;

// Byte classes of escape_string: 0 copied, 1 escaped, 2 start of a multi-byte
// UTF-8 sequence or a stray byte that must be checked.
constexpr auto byte_classes = [] {
  std::array<std::uint8_t, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int b = 0x80; b < 0x100; ++b) t[b] = 2;
  return t;
}();

// Whether none of the 8 bytes at p needs attention: no byte below 0x20, no
// double quote, no backslash, no byte from 0x80.
bool plain_word(const unsigned char* p) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  return ((w & highs) | below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) == 0;
}

constexpr char hex_digits[] = "0123456789abcdef";
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Appends digits (no point) as "%.*g" would print them at precision P, given
// the decimal exponent of the first digit. Trailing zeros are already gone.
void append_general(std::string& out, bool negative, std::string_view digits, int exponent, int precision) {
  if (negative) out.push_back('-');
  const int n = int(digits.size());
  if (exponent < -4 || exponent >= precision) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int e = exponent < 0 ? -exponent : exponent;
    if (e < 10) out.push_back('0');
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, e);
    out.append(buf, r.ptr);
  } else if (exponent >= 0) {
    const int whole = exponent + 1;
    if (n <= whole) {
      out.append(digits);
      out.append(std::size_t(whole - n), '0');
    } else {
      out.append(digits.substr(0, std::size_t(whole)));
      out.push_back('.');
      out.append(digits.substr(std::size_t(whole)));
    }
  } else {
    out.append("0.");
    out.append(std::size_t(-exponent - 1), '0');
    out.append(digits);
  }
}

bool reads_back(const char* first, const char* last, double x) noexcept {
  double y = 0;
  auto r = std::from_chars(first, last, y);
  return r.ec == std::errc() && y == x;
}

// A finite double that is not an integer within the int64 range: the text of
// the lowest of the precisions 15, 16 and 17 whose "%.*g" rendering reads back
// as x (17 whatever it reads back as).
void append_fraction(std::string& out, double x) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const char* p = buf;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[20];
  int n = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  // The shortest round-trip digits of a normal double are what "%.*g" prints
  // at precision max(15, digits): up to 15 digits, no other 15-digit decimal
  // lies inside the rounding interval; with 16 or 17, printf's nearest decimal
  // of that length lies inside it too (ties go to even in both), except at a
  // power of two, whose interval is lopsided. Subnormals have wider intervals.
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const bool power_of_two = (bits & ((std::uint64_t{1} << 52) - 1)) == 0;
  if (std::fabs(x) >= std::numeric_limits<double>::min() && (n <= 15 || !power_of_two)) {
    int exponent = 0;
    std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exponent);
    append_general(out, negative, std::string_view(digits, std::size_t(n)), exponent, n < 15 ? 15 : n);
    return;
  }
  // More than 15 shortest digits means no 15-digit rendering reads back.
  for (int precision = n <= 15 ? 15 : 16; precision <= 17; ++precision) {
    r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, precision);
    if (precision == 17 || reads_back(buf, r.ptr, x)) break;
  }
  out.append(buf, r.ptr);
}

void append_double(std::string& out, double x, bool kind_preserving, NonFinite policy) {
  if (!std::isfinite(x)) {
    append_non_finite(out, x, policy);
    return;
  }
  if (x >= -kInt64Bound && x < kInt64Bound && x == double(static_cast<std::int64_t>(x))) {
    if (kind_preserving && x == 0 && std::signbit(x)) {
      out.append("-0.0");
      return;
    }
    append_int(out, static_cast<std::int64_t>(x));
    if (kind_preserving) out.append(".0");
    return;
  }
  append_fraction(out, x);
}

void append_newline(std::string& out, int spaces) {
  out.push_back('\n');
  out.append(std::size_t(spaces), ' ');
}

// Whether text is a non-finite marker: 0x02 then "NaN", "Infinity" or "-Infinity".
bool marker_text(std::string_view s) noexcept {
  if (s.size() < 4 || s[0] != '\x02') return false;
  const std::string_view name = s.substr(1);
  return name == "NaN" || name == "Infinity" || name == "-Infinity";
}

// The bytes of a lossless escape, or nothing when s is not one.
std::optional<std::string> lossless_original(std::string_view s) {
  if (s.empty() || s[0] != kLosslessEscapeTag || s.size() % 2 != 1) return std::nullopt;
  std::string bytes;
  bytes.reserve(s.size() / 2);
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 1; i < s.size(); i += 2) {
    const int hi = digit(s[i]), lo = digit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(char(hi << 4 | lo));
  }
  return bytes;
}

void unescape_value(JsonValue& v);

void unescape_object(JsonValue::Object& o) {
  bool key_changed = false;
  for (const auto& entry : o) key_changed = key_changed || lossless_original(entry.first).has_value();
  if (!key_changed) {
    for (auto& entry : o) unescape_value(entry.second);
    return;
  }
  JsonValue::Object::container_type entries;
  entries.reserve(o.size());
  for (const auto& entry : o) {
    auto key = lossless_original(entry.first);
    entries.emplace_back(key ? std::move(*key) : entry.first, entry.second);
    unescape_value(entries.back().second);
  }
  o = JsonValue::Object::from_entries(std::move(entries));
}

void unescape_value(JsonValue& v) {
  if (auto* s = std::get_if<std::string>(&v.value)) {
    if (auto original = lossless_original(*s)) *s = std::move(*original);
  } else if (auto* a = std::get_if<JsonValue::Array>(&v.value)) {
    for (auto& e : *a) unescape_value(e);
  } else if (auto* o = std::get_if<JsonValue::Object>(&v.value)) {
    unescape_object(*o);
  }
}

struct Writer {
  std::string& out;
  int indent;
  bool kind_preserving;
  NonFinite policy;
  bool lossless = false;

  void write_string(std::string_view s) {
    if (lossless) {
      escape_string_lossless(out, s);
    } else {
      escape_string(out, s);
    }
  }

  void write(const JsonValue& v, int depth) {
    switch (v.kind()) {
      case JsonValue::null_kind:
        out.append("null");
        return;
      case JsonValue::bool_kind:
        out.append(*std::get_if<bool>(&v.value) ? "true" : "false");
        return;
      case JsonValue::int_kind:
        append_int(out, *std::get_if<std::int64_t>(&v.value));
        return;
      case JsonValue::double_kind:
        append_double(out, *std::get_if<double>(&v.value), kind_preserving, policy);
        return;
      case JsonValue::string_kind:
        write_string(*std::get_if<std::string>(&v.value));
        return;
      case JsonValue::array_kind:
        write_array(*std::get_if<JsonValue::Array>(&v.value), depth);
        return;
      case JsonValue::object_kind:
        write_object(*std::get_if<JsonValue::Object>(&v.value), depth);
        return;
    }
  }

  void write_array(const JsonValue::Array& a, int depth) {
    if (a.empty()) {
      out.append("[]");
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& e : a) {
      if (!first) out.append(indent > 0 ? ", " : ",");
      first = false;
      if (indent > 0) append_newline(out, indent * (depth + 1));
      write(e, depth + 1);
    }
    if (indent > 0) append_newline(out, indent * depth);
    out.push_back(']');
  }

  void write_object(const JsonValue::Object& o, int depth) {
    if (o.empty()) {
      out.append("{}");
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : o) {
      if (!first) out.append(indent > 0 ? ", " : ",");
      first = false;
      if (indent > 0) append_newline(out, indent * (depth + 1));
      write_string(k);
      out.append(indent > 0 ? ": " : ":");
      write(v, depth + 1);
    }
    if (indent > 0) append_newline(out, indent * depth);
    out.push_back('}');
  }
};

// Whether text is one JSON number (RFC 8259 grammar).
bool json_number(std::string_view t) noexcept {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

void write_output(std::string& out, const JsonValue& v, NonFinite policy) {
  if (const auto* o = std::get_if<JsonValue::Object>(&v.value)) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : *o) {
      if (!first) out.push_back(',');
      first = false;
      escape_string(out, key);
      out.push_back(':');
      write_output(out, member, policy);
    }
    out.push_back('}');
  } else if (const auto* a = std::get_if<JsonValue::Array>(&v.value)) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : *a) {
      if (!first) out.push_back(',');
      first = false;
      write_output(out, e, policy);
    }
    out.push_back(']');
  } else if (const auto* s = std::get_if<std::string>(&v.value); s != nullptr && !s->empty() && (*s)[0] == '\x01') {
    if (json_number(std::string_view(*s).substr(1))) {
      // An exact decimal, written as a bare number.
      out.append(*s, 1);
    } else if (s->size() == 1) {
      // A decimal tag with no text: the empty string, not an empty value.
      out.append("\"\"");
    } else {
      // A string that merely starts with 0x01 (user data) stays a quoted
      // string, so it cannot inject JSON.
      escape_string(out, *s);
    }
  } else {
    v.serialize_external_into(out, policy);
  }
}

}  // namespace

namespace {

// Appends text as a JSON string. An ill-formed UTF-8 sequence is written as
// U+FFFD, or, with stop_on_invalid, ends the call with false and the output
// unfinished.
bool escape_into(std::string& out, std::string_view text, bool stop_on_invalid) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  out.push_back('"');
  while (p < end) {
    const auto* run = p;
    while (end - p >= 8 && plain_word(p)) p += 8;
    while (p < end && byte_classes[*p] == 0) ++p;
    if (p != run) out.append(reinterpret_cast<const char*>(run), std::size_t(p - run));
    if (p == end) break;
    const unsigned char c = *p;
    if (byte_classes[c] == 2) {
      const int n = utf8_sequence(p, end);
      if (n > 0) {
        out.append(reinterpret_cast<const char*>(p), std::size_t(n));
        p += n;
      } else {
        if (stop_on_invalid) return false;
        out.append(replacement_character);
        p += -n;
      }
      continue;
    }
    ++p;
    switch (c) {
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 15]};
        out.append(u, sizeof u);
      }
    }
  }
  out.push_back('"');
  return true;
}

}  // namespace

void escape_string(std::string& out, std::string_view text) { escape_into(out, text, false); }

bool escapes_to_itself(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (end - p >= 8 && plain_word(p)) p += 8;
  while (p < end && byte_classes[*p] == 0) ++p;
  return p == end;
}

void escape_string_lossless(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  const bool plain = text.empty() || (text[0] != kLosslessEscapeTag && !marker_text(text));
  if (plain && escape_into(out, text, true)) return;
  out.resize(start);
  out.append("\"\\u0003");
  for (unsigned char c : text) {
    out.push_back(hex_digits[c >> 4]);
    out.push_back(hex_digits[c & 15]);
  }
  out.push_back('"');
}

void JsonValue::serialize_lossless_into(std::string& out) const {
  Writer{out, 0, true, NonFinite::marker, true}.write(*this, 0);
}

std::optional<JsonValue::Object> parse_object_lossless(std::string_view text) {
  auto object = parse_object(text);
  // Only an escape can put the byte 0x03 into a parsed string.
  if (object && text.find("\\u0003") != std::string_view::npos) unescape_object(*object);
  return object;
}

std::optional<JsonValue> parse_lossless(std::string_view text) {
  std::optional<JsonValue> value;
  try {
    value = parse(text);
  } catch (const ParseError&) {
    return std::nullopt;
  }
  if (text.find("\\u0003") != std::string_view::npos) unescape_value(*value);
  return value;
}

void serialize_append(std::string& out, const JsonValue& value, int indent, int depth, bool kind_preserving,
                      NonFinite policy) {
  Writer{out, indent, kind_preserving, policy}.write(value, depth);
}

std::string JsonValue::serialize(int indent) const {
  std::string out;
  serialize_append(out, *this, indent, 0, false, NonFinite::marker);
  return out;
}

void JsonValue::serialize_into(std::string& out) const { serialize_append(out, *this, 0, 0, false, NonFinite::marker); }

void JsonValue::serialize_kind_preserving_into(std::string& out) const {
  serialize_append(out, *this, 0, 0, true, NonFinite::marker);
}

std::string JsonValue::serialize_external(NonFinite policy) const {
  std::string out;
  serialize_append(out, *this, 0, 0, false, policy);
  return out;
}

void JsonValue::serialize_external_into(std::string& out, NonFinite policy) const {
  serialize_append(out, *this, 0, 0, false, policy);
}

std::string serialize_output(const JsonValue& value, NonFinite policy) {
  std::string out;
  write_output(out, value, policy);
  return out;
}

std::string_view non_finite_name(double x) noexcept {
  if (std::isnan(x)) return "NaN";
  return x > 0 ? "Infinity" : "-Infinity";
}

void append_non_finite(std::string& out, double x, NonFinite policy) {
  switch (policy) {
    case NonFinite::null:
      out.append("null");
      return;
    case NonFinite::string:
      out.push_back('"');
      break;
    case NonFinite::marker:
    default:
      out.append("\"\\u0002");
      break;
  }
  out.append(non_finite_name(x));
  out.push_back('"');
}

std::optional<NonFinite> non_finite_from_option(std::string_view option) noexcept {
  if (option == "null") return NonFinite::null;
  if (option == "string") return NonFinite::string;
  return std::nullopt;
}

NonFinite require_non_finite_option(std::string_view option, std::string_view context) {
  if (auto p = non_finite_from_option(option)) return *p;
  std::string m(context);
  m.append(": ").append(kJsonNonFiniteOption).append("='").append(option).append("' is not one of ");
  m.append(kJsonNonFiniteValues);
  throw std::invalid_argument(m);
}

}  // namespace rivul::config
