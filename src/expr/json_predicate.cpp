/*
 * Compiles a JSON predicate into a tree of nodes and evaluates that tree against the cells a
 * ColumnLookup supplies. Comparisons and IN lists both go through detail::compare, whose empty
 * result means "not comparable": a comparison turns that into Unknown, while an IN list treats it
 * as no match. AND and OR share one fold that stops at the first deciding child. The column walk
 * at the end reads the raw JSON instead of the tree, so it needs no compilation first.
 */
#include "expr/json_predicate.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "json/decimal.h"
#include "json/utf8.h"
#include "expr/json_value_expr.h"

namespace rivul::operators {

using config::JsonValue;

namespace detail {

namespace {

int sign_of(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Gives nothing when either side has no numeric reading. The integer 5 against the text "5.0"
// compares 5.0 with 5.0 and gives 0; against "abc" there is no result.
std::optional<int> compare_as_doubles(const JsonValue& a, const JsonValue& b) {
  auto x = try_to_number(a);
  auto y = try_to_number(b);
  if (!x || !y) return std::nullopt;
  return sign_of(*x, *y);  // NaN compares equal to every number
}

}  // namespace

std::optional<double> try_to_number(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::double_kind: return v.get<double>();
    case JsonValue::int_kind: return double(v.get<std::int64_t>());
    case JsonValue::bool_kind: return v.get<bool>() ? 1.0 : 0.0;
    case JsonValue::string_kind: {
      const std::string& s = v.get<std::string>();
      // Decimal cells are of string kind, so they must be recognised before the plain text path.
      if (config::is_dec_cell(v)) {
        auto d = config::dec_parse(s);
        if (!d) return std::nullopt;
        return config::dec_to_double(*d);
      }
      if (s.empty()) return std::nullopt;
      // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE
      // would reject a good number.
      errno = 0;
      char* end = nullptr;
      const double r = std::strtod(s.c_str(), &end);
      // The whole text must be consumed: "12abc" stops after two of five characters and gives
      // nothing, as does "12 " with its trailing space. Leading white space is accepted because
      // strtod skips it. "1e999" overflows, sets ERANGE and also gives nothing.
      if (end == s.c_str() || end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
      return r;
    }
    default: return std::nullopt;
  }
}

std::optional<int> compare(const JsonValue& a, const JsonValue& b) {
  if (a.kind() == JsonValue::null_kind || b.kind() == JsonValue::null_kind) return std::nullopt;
  // Must come before the string test below, which would compare two decimal cells byte by byte as
  // text. When either side has no decimal reading, the comparison falls back to doubles.
  if (config::is_dec_cell(a) || config::is_dec_cell(b)) {
    auto da = config::as_decimal(a);
    auto db = config::as_decimal(b);
    if (da && db) return config::dec_compare(*da, *db);
    return compare_as_doubles(a, b);
  }
  const bool a_number = a.kind() == JsonValue::int_kind || a.kind() == JsonValue::double_kind;
  const bool b_number = b.kind() == JsonValue::int_kind || b.kind() == JsonValue::double_kind;
  if (a_number || b_number) {
    // Two integers compare exactly: doubles cannot tell 2^53 + 1 from 2^53.
    if (a.kind() == JsonValue::int_kind && b.kind() == JsonValue::int_kind) {
      const std::int64_t x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    // A number against a text or a bool ends up here: 10 against "9" gives 1, and 1 against true
    // gives 0.
    return compare_as_doubles(a, b);
  }
  if (a.kind() == JsonValue::string_kind && b.kind() == JsonValue::string_kind) {
    // Two texts compare byte by byte even when both look numeric, so "10" sorts before "9". The
    // result is reduced to its sign because compare may return any magnitude.
    const int c = a.get<std::string>().compare(b.get<std::string>());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (a.kind() == JsonValue::bool_kind && b.kind() == JsonValue::bool_kind) {
    return int(a.get<bool>()) - int(b.get<bool>());
  }
  // Remaining mixes, such as a bool against a text, have no order.
  return std::nullopt;
}

}  // namespace detail

namespace pred_detail {

namespace {

using value_expr_detail::to_text;

std::unique_ptr<PredNode> fault(std::string message) { return std::make_unique<PredThrowNode>(std::move(message)); }

// The caller must already know that the value is an object. The pointer refers into the program,
// so nodes copy what they keep.
const JsonValue* member(const JsonValue& object, std::string_view key) {
  const auto& o = object.get<JsonValue::Object>();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

std::optional<CmpNode::Op> comparison_of(const std::string& op) {
  if (op == "eq") return CmpNode::Op::Eq;
  if (op == "ne") return CmpNode::Op::Ne;
  if (op == "lt") return CmpNode::Op::Lt;
  if (op == "le") return CmpNode::Op::Le;
  if (op == "gt") return CmpNode::Op::Gt;
  if (op == "ge") return CmpNode::Op::Ge;
  return std::nullopt;
}

PredResult of(bool b) { return b ? PredResult::True : PredResult::False; }

}  // namespace

// Recurses into nested conditions, and a fault stays local to its place in the tree. In an OR
// whose first child is True, a malformed second child is never evaluated and so never raises.
std::unique_ptr<PredNode> compile_pred(const JsonValue& program) {
  if (!program.is<JsonValue::Object>()) return fault("json_predicate: missing 'op'");
  const JsonValue* op_value = member(program, "op");
  if (op_value == nullptr) return fault("json_predicate: missing 'op'");
  if (!op_value->is<std::string>()) return fault("json_predicate: 'op' must be a string");
  const std::string& op = op_value->get<std::string>();

  if (op == "and" || op == "or") {
    const JsonValue* args = member(program, "args");
    if (args == nullptr || !args->is<JsonValue::Array>()) {
      return fault("json_predicate: '" + op + "' needs an 'args' array");
    }
    std::vector<std::unique_ptr<PredNode>> children;
    for (const JsonValue& a : args->get<JsonValue::Array>()) children.push_back(compile_pred(a));
    if (op == "and") {
      auto n = std::make_unique<AndNode>();
      n->children = std::move(children);
      return n;
    }
    auto n = std::make_unique<OrNode>();
    n->children = std::move(children);
    return n;
  }
  if (op == "not") {
    const JsonValue* arg = member(program, "arg");
    if (arg == nullptr) return fault("json_predicate: 'not' needs 'arg'");
    auto n = std::make_unique<NotNode>();
    n->child = compile_pred(*arg);
    return n;
  }

  // The operators from here on need a column, so an unknown operator without "col" is reported as
  // lacking the column, not as unknown.
  const JsonValue* col = member(program, "col");
  if (col == nullptr || !col->is<std::string>()) return fault("json_predicate: '" + op + "' needs a 'col' string");
  const std::string& column = col->get<std::string>();

  if (op == "is_null" || op == "is_not_null") {
    auto n = std::make_unique<IsNullNode>();
    n->column = column;
    n->negate = op == "is_not_null";
    return n;
  }
  if (op == "like") {
    const JsonValue* pattern = member(program, "pattern");
    if (pattern == nullptr || !pattern->is<std::string>()) return fault("json_predicate: 'like' needs a 'pattern' string");
    auto n = std::make_unique<LikeNode>();
    n->column = column;
    n->pattern = pattern->get<std::string>();
    return n;
  }
  if (op == "in") {
    const JsonValue* values = member(program, "values");
    if (values == nullptr || !values->is<JsonValue::Array>()) return fault("json_predicate: 'in' needs a 'values' array");
    auto n = std::make_unique<InNode>();
    n->column = column;
    for (const JsonValue& v : values->get<JsonValue::Array>()) {
      // Nulls are recorded as a flag because they can never match a cell; they only change the
      // answer when nothing else matches.
      if (v.kind() == JsonValue::null_kind) {
        n->has_null = true;
      } else {
        n->values.push_back(v);
      }
    }
    return n;
  }
  const auto cmp = comparison_of(op);
  if (!cmp) return fault("json_predicate: unknown op '" + op + "'");
  auto n = std::make_unique<CmpNode>();
  n->op = *cmp;
  n->column = column;
  // "rhs_col" wins when both members are present. A null literal is accepted and makes the
  // comparison Unknown for each row.
  if (const JsonValue* rhs = member(program, "rhs_col")) {
    if (!rhs->is<std::string>()) return fault("json_predicate: 'rhs_col' must be a string");
    n->rhs_column = rhs->get<std::string>();
  } else if (const JsonValue* literal = member(program, "literal")) {
    n->literal = *literal;
  } else {
    return fault("json_predicate: '" + op + "' needs 'literal' or 'rhs_col'");
  }
  return n;
}

namespace {

// The first child that gives `decisive` decides and the rest are not
// evaluated; otherwise unknown when a child was, else the other truth value.
PredResult fold(const std::vector<std::unique_ptr<PredNode>>& children, const ColumnLookup& lookup,
                PredResult decisive) {
  // With False decisive, as for AND, the results True, Unknown, False give False although Unknown
  // came earlier; True, Unknown gives Unknown.
  bool unknown = false;
  for (const auto& c : children) {
    const PredResult r = c->eval(lookup);
    if (r == decisive) return decisive;
    unknown |= r == PredResult::Unknown;
  }
  if (unknown) return PredResult::Unknown;
  // Also reached with no children at all: an empty AND is True and an empty OR is False.
  return decisive == PredResult::False ? PredResult::True : PredResult::False;
}

}  // namespace

PredResult AndNode::eval(const ColumnLookup& lookup) const { return fold(children, lookup, PredResult::False); }

PredResult OrNode::eval(const ColumnLookup& lookup) const { return fold(children, lookup, PredResult::True); }

PredResult NotNode::eval(const ColumnLookup& lookup) const {
  switch (child->eval(lookup)) {
    case PredResult::True: return PredResult::False;
    case PredResult::False: return PredResult::True;
    default: return PredResult::Unknown;
  }
}

PredResult IsNullNode::eval(const ColumnLookup& lookup) const {
  // The inequality flips the test when negate is set. The result is True or False, never Unknown,
  // even for a null cell.
  return of((lookup(column).kind() == JsonValue::null_kind) != negate);
}

PredResult LikeNode::eval(const ColumnLookup& lookup) const {
  const JsonValue cell = lookup(column);
  if (cell.kind() == JsonValue::null_kind) return PredResult::Unknown;
  return of(like_match(to_text(cell), pattern));
}

PredResult InNode::eval(const ColumnLookup& lookup) const {
  const JsonValue cell = lookup(column);
  if (cell.kind() == JsonValue::null_kind) return PredResult::Unknown;
  for (const JsonValue& v : values) {
    // An empty optional does not equal 0, so an entry of another, incomparable kind is skipped.
    // For a cell of 3, the list 1, 3, null gives True and the list 1, 2, null gives Unknown.
    if (detail::compare(cell, v) == 0) return PredResult::True;
  }
  return has_null ? PredResult::Unknown : PredResult::False;
}

PredResult CmpNode::eval(const ColumnLookup& lookup) const {
  const JsonValue left = lookup(column);
  return decide(rhs_column ? detail::compare(left, lookup(*rhs_column)) : detail::compare(left, literal));
}

PredResult CmpNode::decide(std::optional<int> c) const noexcept {
  if (!c) return PredResult::Unknown;
  switch (op) {
    case Op::Eq: return of(*c == 0);
    case Op::Ne: return of(*c != 0);
    case Op::Lt: return of(*c < 0);
    case Op::Le: return of(*c <= 0);
    case Op::Gt: return of(*c > 0);
    default: return of(*c >= 0);
  }
}

PredResult PredThrowNode::eval(const ColumnLookup&) const { throw std::runtime_error(message); }

bool like_match(std::string_view text, std::string_view pattern) {
  // Greedy matching that goes back only to the latest '%'. For "abcbd" against "a%bd", the 'b' at
  // index 1 matches but 'd' fails on 'c'; the '%' then absorbs one character at a time until "bd"
  // matches at index 3.
  std::size_t p = 0, t = 0;
  std::size_t star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    // Tested before the literal case; otherwise a '%' in the text would use up the wildcard as an
    // ordinary byte.
    if (p < pattern.size() && pattern[p] == '%') {
      star_p = p++;
      star_t = t;
    } else if (p < pattern.size() && pattern[p] == '_') {
      ++p;
      t += config::utf8_char_length(text, t);
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star_p != std::string_view::npos) {
      // Advances by a whole character so that a following '_' does not start in the middle of a
      // UTF-8 sequence.
      star_t += config::utf8_char_length(text, star_t);
      t = star_t;
      p = star_p + 1;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '%') ++p;
  // With the text used up, only trailing '%' may remain. Empty text therefore matches "" and "%",
  // but not "_".
  return p == pattern.size();
}

}  // namespace pred_detail

void for_each_column_ref(const config::JsonValue& program, const std::function<void(const std::string&)>& column) {
  using config::JsonValue;
  if (const auto* object = std::get_if<JsonValue::Object>(&program.value)) {
    for (const auto& [key, member] : *object) {
      // A "col" or "rhs_col" member that is not a string is skipped, and its content is not
      // searched either.
      if ((key == "col" || key == "rhs_col") && member.is<std::string>()) {
        column(member.get<std::string>());
      } else if (key != "col" && key != "rhs_col") {
        for_each_column_ref(member, column);
      }
    }
  } else if (const auto* array = std::get_if<JsonValue::Array>(&program.value)) {
    for (const auto& element : *array) for_each_column_ref(element, column);
  }
}

}  // namespace rivul::operators
