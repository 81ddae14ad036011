#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/flat_map.h"

namespace rivul::config {

// How JSON output writes NaN and the infinities.
enum class NonFinite : std::uint8_t {
  marker = 0,  // a string of U+0002 followed by the name; read back as the double
  null = 1,    // the literal null
  string = 2,  // a string holding the name
};

inline constexpr std::string_view kJsonNonFiniteOption = "json_non_finite";
inline constexpr std::string_view kJsonNonFiniteValues = "'null', 'string'";

// Malformed JSON text.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The one dynamic value of the system. The kind of a value is the index of its
// alternative, in this fixed order (state encodings depend on it):
//   0 null, 1 bool, 2 double, 3 string, 4 array, 5 object, 6 int64.
// Integers and doubles are different kinds. A value owns its whole tree.
class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Object = FlatMap<JsonValue, std::string>;
  using Variant = std::variant<std::monostate, bool, double, std::string, Array, Object, std::int64_t>;

  static constexpr std::size_t null_kind = 0;
  static constexpr std::size_t bool_kind = 1;
  static constexpr std::size_t double_kind = 2;
  static constexpr std::size_t string_kind = 3;
  static constexpr std::size_t array_kind = 4;
  static constexpr std::size_t object_kind = 5;
  static constexpr std::size_t int_kind = 6;

  Variant value;

  JsonValue() noexcept = default;
  JsonValue(std::nullptr_t) noexcept {}
  JsonValue(bool b) noexcept : value(b) {}
  JsonValue(double d) noexcept : value(d) {}
  JsonValue(float f) noexcept : value(double(f)) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  JsonValue(I i) noexcept : value(static_cast<std::int64_t>(i)) {}
  JsonValue(std::string s) noexcept : value(std::move(s)) {}
  JsonValue(std::string_view s) : value(std::string(s)) {}
  JsonValue(const char* s) : value(std::string(s)) {}
  JsonValue(Array a) noexcept : value(std::move(a)) {}
  JsonValue(Object o) noexcept : value(std::move(o)) {}

  std::size_t kind() const noexcept { return value.index(); }
  template <typename T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  // The alternative T; std::bad_variant_access when the value holds another kind.
  template <typename T>
  const T& get() const {
    return std::get<T>(value);
  }
  template <typename T>
  T& get() {
    return std::get<T>(value);
  }

  // Whether the object has a member key; throws std::runtime_error for a non-object.
  bool contains(std::string_view key) const;
  // The member key; throws std::runtime_error for a non-object or a missing key.
  const JsonValue& at(std::string_view key) const;
  // The accessors below return the fallback when the value is not an object or
  // lacks the member, and throw std::runtime_error for a member of another kind.
  std::string string_or(std::string_view key, std::string fallback) const;
  // A double member converts by truncation toward zero; a non-finite or
  // out-of-range double gives the fallback.
  std::int64_t int_or(std::string_view key, std::int64_t fallback) const;
  bool bool_or(std::string_view key, bool fallback) const;

  // int64 as is; double truncated toward zero, saturating, NaN giving 0;
  // std::bad_variant_access for other kinds.
  std::int64_t as_int() const;
  // double as is; int64 converted; std::bad_variant_access for other kinds.
  double as_number() const;

  // Estimated heap and inline bytes held, for memory accounting.
  std::size_t retained_bytes() const noexcept;

  // Text forms. Compact unless indent > 0; non-finite doubles as marker strings.
  std::string serialize(int indent = 0) const;
  void serialize_into(std::string& out) const;
  // Compact text in which every double reads back as a double (2.0, -0.0).
  void serialize_kind_preserving_into(std::string& out) const;
  // Kind-preserving text in which every string and key keeps its exact bytes
  // through parse_object_lossless (see escape_string_lossless).
  void serialize_lossless_into(std::string& out) const;
  // Compact text for external output under a non-finite policy.
  std::string serialize_external(NonFinite policy) const;
  void serialize_external_into(std::string& out, NonFinite policy) const;

  friend bool operator==(const JsonValue& a, const JsonValue& b) = default;
};

extern template class FlatMap<JsonValue, std::string>;
extern template class FlatMap<JsonValue, InternedName>;

// The one writer behind every text form; appends to out.
void serialize_append(std::string& out, const JsonValue& value, int indent, int depth, bool kind_preserving,
                      NonFinite policy);
// Appends text as a JSON string. Invalid UTF-8 sequences are written as U+FFFD,
// so that every text the writer produces parses.
void escape_string(std::string& out, std::string_view text);
// Whether escape_string writes text unchanged between its quotes.
bool escapes_to_itself(std::string_view text) noexcept;

// The first byte of a lossless escape.
inline constexpr char kLosslessEscapeTag = '\x03';
// Appends text as a JSON string that parse_object_lossless gives back byte for
// byte: text that is not valid UTF-8, begins with 0x03 or reads as a
// non-finite marker is written as U+0003 followed by the lowercase hex of its
// bytes; any other text as escape_string writes it.
void escape_string_lossless(std::string& out, std::string_view text);

// Compact output of SQL rows: a string whose first byte is 0x01 is an exact
// decimal and is written bare, at any depth; the rest as serialize_external.
std::string serialize_output(const JsonValue& value, NonFinite policy);

// "NaN", "Infinity" or "-Infinity".
std::string_view non_finite_name(double x) noexcept;
void append_non_finite(std::string& out, double x, NonFinite policy);
// "null" and "string" select a policy; any other text none.
std::optional<NonFinite> non_finite_from_option(std::string_view option) noexcept;
// As above; any other text throws std::invalid_argument naming context.
NonFinite require_non_finite_option(std::string_view option, std::string_view context);

// Parses one JSON document (a leading byte-order mark is skipped); throws
// ParseError with the parser's message. Uses one parser per thread.
JsonValue parse(std::string_view text);
// As above, nesting up to max_depth arrays and objects (parse allows 1024).
// The value is converted recursively: the caller provides the stack.
JsonValue parse(std::string_view text, std::size_t max_depth);
// The object of text, or nothing when it does not parse or is not an object.
std::optional<JsonValue::Object> parse_object(std::string_view text);
// As parse_object, undoing the escapes of escape_string_lossless in every
// string and key.
std::optional<JsonValue::Object> parse_object_lossless(std::string_view text);
// Why parse_object gives text nothing: the parser's error ("UTF8_ERROR:
// ...", "DEPTH_ERROR: ..."), or "not a JSON object"; empty when it gives an
// object.
std::string object_fault(std::string_view text);
// One JSON document as parse reads it, undoing the escapes of
// escape_string_lossless; nothing when it does not parse.
std::optional<JsonValue> parse_lossless(std::string_view text);
// As parse_object, converting only the members named in wanted.
std::optional<JsonValue::Object> parse_object(std::string_view text, std::span<const std::string> wanted);
// For each top-level member named in wanted whose value starts with a digit or
// '-', the raw number text ("12.50" stays "12.50"). The first occurrence wins;
// malformed text, or an allocation that fails, gives what was collected before
// the fault.
std::map<std::string, std::string> raw_number_tokens(std::string_view text,
                                                     const std::map<std::string, int>& wanted) noexcept;
// The text with ".0" after every integer of a top-level member named in
// wanted that does not fit 64 bits, so that it parses (as a double, beside
// its exact digits in the text); empty when there is none.
std::string widened_unfit_integers(std::string_view text, const std::map<std::string, int>& wanted);

}  // namespace rivul::config
