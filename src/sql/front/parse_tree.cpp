/*
 * Reads the parser's JSON tree for the translators: tolerant member lookups, source locations, the
 * nesting bound and the repair of negative integer constants. The typed lookups all go through
 * member, so a missing key, a non-object node and a value of another kind look alike to the
 * caller. Two thread-local variables, the location origin and the nesting depth, are set and put
 * back by scoped objects, which must therefore end on their own thread in reverse order of
 * creation. The constant repair reads raw "location" values, because it indexes the parsed text
 * and not the text as written.
 */
#include "sql/front/parse_tree.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sql/front/errors.h"
#include "sql/front/preparse.h"
#include "sql/front/sql_lexer.h"

namespace rivul::sql {

NodeParts node_wrapper(const JsonValue& node) {
  const auto* obj = std::get_if<JsonValue::Object>(&node.value);
  if (obj == nullptr) unsupported("expected node wrapper object", 0);
  if (obj->size() != 1) unsupported("node wrapper must have exactly one key", 0);
  const auto& entry = *obj->begin();
  // Both members are references into node, so the parts must not outlive the tree they came from.
  return NodeParts{entry.first, entry.second};
}

void unsupported(std::string_view what, int32_t location) {
  std::string message = "unsupported SQL construct: ";
  message.append(what);
  throw TranslationError(message, location);
}

namespace {

// Converting an out-of-range or NaN double to int64_t is undefined, so those cases are settled
// before the cast. The bound is 2^63 because a double holds it exactly, which the int64_t maximum
// is not.
int64_t saturate_to_int64(double d) {
  constexpr double two_pow_63 = 9223372036854775808.0;
  if (std::isnan(d)) return 0;
  if (d >= two_pow_63) return std::numeric_limits<int64_t>::max();
  if (d <= -two_pow_63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

int32_t clamp_to_int32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

}  // namespace

namespace {
thread_local const preparse::PreparseResult* location_origin = nullptr;
}

// Keeps the previous origin, so a nested translation on the same thread hands the outer one its
// mapping back when it ends.
LocationOrigin::LocationOrigin(const preparse::PreparseResult& pre) noexcept : saved_(location_origin) {
  location_origin = &pre;
}

LocationOrigin::~LocationOrigin() { location_origin = saved_; }

int32_t loc_from(const JsonValue& fields, std::string_view key) {
  auto v = int_member(fields, key);
  if (!v) return 0;
  // Only positive offsets are mapped: 0 and the parser's -1 pass through unchanged. With no origin
  // set, the offset stays one of the parsed text.
  if (*v > 0 && location_origin != nullptr) {
    return clamp_to_int32(static_cast<int64_t>(location_origin->original_offset(static_cast<std::size_t>(*v))));
  }
  return clamp_to_int32(*v);
}

const JsonValue* member(const JsonValue& fields, std::string_view key) {
  const auto* obj = std::get_if<JsonValue::Object>(&fields.value);
  if (obj == nullptr) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &it->second;
}

const JsonValue* object_member(const JsonValue& fields, std::string_view key) {
  const JsonValue* v = member(fields, key);
  return v != nullptr && v->is<JsonValue::Object>() ? v : nullptr;
}

const JsonValue::Array* array_member(const JsonValue& fields, std::string_view key) {
  const JsonValue* v = member(fields, key);
  return v != nullptr ? std::get_if<JsonValue::Array>(&v->value) : nullptr;
}

const std::string* string_member(const JsonValue& fields, std::string_view key) {
  const JsonValue* v = member(fields, key);
  return v != nullptr ? std::get_if<std::string>(&v->value) : nullptr;
}

bool bool_member(const JsonValue& fields, std::string_view key) {
  const JsonValue* v = member(fields, key);
  const bool* b = v != nullptr ? std::get_if<bool>(&v->value) : nullptr;
  return b != nullptr && *b;
}

std::optional<int64_t> int_member(const JsonValue& fields, std::string_view key) {
  const JsonValue* v = member(fields, key);
  if (v == nullptr) return std::nullopt;
  if (const auto* i = std::get_if<int64_t>(&v->value)) return *i;
  if (const auto* d = std::get_if<double>(&v->value)) return saturate_to_int64(*d);
  return std::nullopt;
}

std::string string_atom(const JsonValue& node) {
  if (!node.is<JsonValue::Object>()) unsupported("expected String atom", 0);
  auto [kind, fields] = node_wrapper(node);
  if (kind != "String") unsupported("expected String atom, got " + kind, 0);
  const std::string* s = string_member(fields, "sval");
  if (s == nullptr) unsupported("String atom missing sval", 0);
  return *s;
}

// ------------------------------------------------------------ nesting bound

namespace {
thread_local int nesting_depth = 0;
}

NestingGuard::NestingGuard(int32_t location, std::size_t levels) : levels_(0) {
  // Compares with the levels left instead of adding first, so a huge count cannot overflow. At
  // depth 998, two levels fit and three are refused. A refusal throws before the depth changes,
  // and the destructor of a guard that failed to construct does not run, so the count stays
  // balanced.
  if (levels > static_cast<std::size_t>(kMaxNestingDepth - nesting_depth)) {
    unsupported("expression or query nested deeper than " + std::to_string(kMaxNestingDepth) +
                    " levels",
                location);
  }
  levels_ = static_cast<int>(levels);
  nesting_depth += levels_;
}

NestingGuard::~NestingGuard() { nesting_depth -= levels_; }

// ------------------------------------------------- negative integer constants

namespace {

using lex::skip_blanks;

// The integer written at location when it is a negated literal: a minus sign,
// then any mix of blanks, parentheses and further minus signs, then digits.
// Nothing when the text there is not of that form.
std::optional<int64_t> negated_integer_at(std::string_view text, int64_t location) {
  if (location < 0 || static_cast<uint64_t>(location) >= text.size()) return std::nullopt;
  size_t pos = static_cast<size_t>(location);
  // Two adjacent minus signs begin a comment, not a negation.
  if (text[pos] != '-' || text.compare(pos, 2, "--") == 0) return std::nullopt;
  bool negative = false;
  // The first minus is counted here too, so the sign follows from the parity: "-(-5)" flips twice
  // and gives 5, "-(5)" flips once and gives -5. Closing parentheses are not looked at.
  for (;;) {
    pos = skip_blanks(text, pos);
    if (pos >= text.size()) return std::nullopt;
    if (text[pos] == '-') {
      negative = !negative;
      ++pos;
    } else if (text[pos] == '(') {
      ++pos;
    } else {
      break;
    }
  }
  if (text[pos] < '0' || text[pos] > '9') return std::nullopt;
  int64_t magnitude = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    // Up to this bound, multiplying by ten and adding a digit of at most 9 still fits in int64_t.
    if (magnitude > (std::numeric_limits<int64_t>::max() - 9) / 10) return std::nullopt;
    magnitude = magnitude * 10 + (text[pos] - '0');
  }
  return negative ? -magnitude : magnitude;
}

void restore_constant(JsonValue& fields, std::string_view text) {
  auto* obj = std::get_if<JsonValue::Object>(&fields.value);
  if (obj == nullptr) return;
  auto ival = obj->find("ival");
  if (ival == obj->end()) return;
  auto* inner = std::get_if<JsonValue::Object>(&ival->second.value);
  // A filled "ival" already carries its value; only the empty form is ambiguous.
  if (inner == nullptr || !inner->empty()) return;
  auto location = int_member(fields, "location");
  if (!location) return;
  if (auto value = negated_integer_at(text, *location); value && *value != 0) {
    (*inner)["ival"] = JsonValue(*value);
  }
}

}  // namespace

void restore_negative_int_constants(JsonValue& tree, std::string_view text) {
  // Iterative: the tree may be deeper than the stack should go.
  std::vector<JsonValue*> pending{&tree};
  while (!pending.empty()) {
    JsonValue* v = pending.back();
    pending.pop_back();
    if (auto* arr = std::get_if<JsonValue::Array>(&v->value)) {
      for (auto& e : *arr) pending.push_back(&e);
    } else if (auto* obj = std::get_if<JsonValue::Object>(&v->value)) {
      for (auto& [key, child] : *obj) {
        // Done before the child is queued: the insertion then happens while no pending pointer
        // leads inside that constant.
        if (key == "A_Const") restore_constant(child, text);
        pending.push_back(&child);
      }
    }
  }
}

}  // namespace rivul::sql
