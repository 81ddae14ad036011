// SQL value expressions to value-expression programs.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "columnar/type.h"
#include "json/decimal.h"
#include "expr/builtin_functions.h"
#include "expr/json_value_expr.h"
#include "expr/scalar_function_registry.h"
#include "sql/bind/binder_internal.h"
#include "sql/bind/lowering.h"

namespace rivul::sql {

namespace {

using config::JsonValue;

// arith_op_name indexes this table with the numeric value of ast::ArithKind, so the order here
// must follow the order of the enumerators. Inserting an enumerator in the middle without changing
// the table would silently give later kinds the wrong op.
constexpr std::array<std::string_view, 7> kArithOps = {"add", "sub", "mul", "div", "mod", "concat", "neg"};
// lower_call tests these names before it consults the function registry, so even a registered
// function of such a name cannot be called. The comparison is exact and relies on names arriving
// in lower case.
constexpr std::array<std::string_view, 6> kWallClock = {"now",           "localtime",     "current_date",
                                                        "current_time",  "localtimestamp", "current_timestamp"};

// Builds the leaf nodes: a column becomes {"col": "price"}, a constant {"lit": 5}.
JsonValue single(std::string_view key, JsonValue value) {
  JsonValue::Object o;
  o[key] = std::move(value);
  return JsonValue(std::move(o));
}

// The result holds an Object, which is why callers may reopen it with std::get to add keys such as
// "bits" or "fields" beside "args" and "op".
JsonValue op_node(std::string_view op, JsonValue::Array args) {
  JsonValue::Object o;
  o["args"] = JsonValue(std::move(args));
  o["op"] = JsonValue(op);
  return JsonValue(std::move(o));
}

// Keeps the source order and length, so element i of the result belongs to exprs[i]; lower_call
// depends on that when it casts single arguments.
JsonValue::Array lower_all(const std::vector<ast::Expr>& exprs, const TableDef& table, std::string_view qualifier) {
  JsonValue::Array out;
  out.reserve(exprs.size());
  for (const auto& e : exprs) out.push_back(lower_value_expr(e, table, qualifier));
  return out;
}

// Built-in names come first in the candidate list, and nearest_name keeps the first of equally
// close names, so a built-in wins a tie against a registered function.
[[noreturn]] void refuse_unknown_function(const std::string& name, int32_t location) {
  std::vector<std::string> candidates = operators::value_expr_detail::value_op_names();
  for (auto& registered : ScalarFunctionRegistry::global().names()) candidates.push_back(std::move(registered));
  const std::string hint = nearest_name(name, candidates);
  std::string message = name + "() is not a known function";
  if (!hint.empty()) message += " (did you mean " + hint + "()?)";
  message +=
      ". rivul implements a fixed set of scalar functions; register a user-defined function with CREATE FUNCTION if "
      "you need another.";
  bind_error(message, location);
}

// value converted to a scalar type: the cast of that type, or value itself
// for any other type.
JsonValue cast_to(JsonValue value, const columnar::DataType& type) {
  JsonValue::Array args;
  args.push_back(std::move(value));
  switch (type.id()) {
    case columnar::Type::FLOAT:
    case columnar::Type::DOUBLE: return op_node("cast_float", std::move(args));
    case columnar::Type::INT8:
    case columnar::Type::INT16:
    case columnar::Type::INT32:
    case columnar::Type::INT64: return op_node("cast_int", std::move(args));
    case columnar::Type::STRING: return op_node("cast_str", std::move(args));
    case columnar::Type::BOOL: return op_node("cast_bool", std::move(args));
    // The decimal cast is the one cast here that needs parameters: DECIMAL(12, 4) adds precision
    // 12 and scale 4 to the node.
    case columnar::Type::DECIMAL128: {
      const auto& d = static_cast<const columnar::DecimalType&>(type);
      JsonValue node = op_node("cast_decimal", std::move(args));
      auto& o = std::get<JsonValue::Object>(node.value);
      o["precision"] = JsonValue(int64_t{d.precision()});
      o["scale"] = JsonValue(int64_t{d.scale()});
      return node;
    }
    // value was moved into args above, so it has to be taken back from there.
    default: return std::move(args.front());
  }
}

// Covers the same four widths that cast_to sends to cast_int; lower_call uses it to leave out
// casts between them.
bool integer_class(const columnar::DataType& t) {
  return t.id() == columnar::Type::INT8 || t.id() == columnar::Type::INT16 || t.id() == columnar::Type::INT32 ||
         t.id() == columnar::Type::INT64;
}

// Refusals come in a fixed order: wall-clock name, window, unknown name, arity. Only then are the
// arguments lowered, so an error inside an argument shows up last.
JsonValue lower_call(const ast::FunctionCall& call, const TableDef& table, std::string_view qualifier) {
  const std::string& f = call.name;
  if (std::find(kWallClock.begin(), kWallClock.end(), f) != kWallClock.end()) {
    bind_error(f + "() is not supported: rivul keeps SQL deterministic; use the event-time column or a windowing TVF",
               call.loc.offset);
  }
  // The program has no place for a window; lowering the call without it would
  // compute a different value than the one written.
  if (call.over) bind_error("window function " + f + "() OVER (...) is not supported in this position", call.loc.offset);
  // A registered function hides a built-in of the same name. builtin then stays null, which also
  // turns off the argument coercion below and selects the "udf" node at the end.
  const bool registered = ScalarFunctionRegistry::global().lookup(f).has_value();
  const operators::value_expr_detail::BuiltinFunction* builtin =
      registered ? nullptr : operators::value_expr_detail::find_builtin_function(f);
  if (!registered && builtin == nullptr) refuse_unknown_function(f, call.loc.offset);
  check_builtin_arity(call);
  JsonValue::Array args = lower_all(call.args, table, qualifier);
  if (builtin != nullptr && builtin->coerces_arguments && !call.args.empty()) {
    // Each value converted to the type declared for the result, so the
    // column holds what its type says whichever argument it came from.
    const DataTypePtr common = call_result_type(call, table, qualifier);
    // With a common type of DOUBLE, an INT32 argument is wrapped in cast_float and a DOUBLE one
    // stays as it is. With INT64 as the common type, an INT32 argument stays too.
    for (std::size_t i = 0; i < args.size(); ++i) {
      // A bare NULL has no value to convert, so it remains a plain literal and its type is not
      // inferred.
      if (std::holds_alternative<ast::NullLiteral>(call.args[i])) continue;
      const DataTypePtr type = infer_expr_type(call.args[i], table, qualifier);
      // Integers of any width are the same values.
      if (type->Equals(*common) || (integer_class(*type) && integer_class(*common))) continue;
      args[i] = cast_to(std::move(args[i]), *common);
    }
  }
  if (!registered) return op_node(f, std::move(args));
  // A registered function's name goes under its own "name" key, because "op" is taken by the
  // marker "udf".
  JsonValue node = op_node("udf", std::move(args));
  std::get<JsonValue::Object>(node.value)["name"] = JsonValue(f);
  return node;
}

// The op name is built from the target, so "decimal" gives cast_decimal. Modifiers are stored only
// where the target uses them: "bits" for int, "length" for str, and both precision and scale for
// decimal.
JsonValue lower_cast(const ast::CastOp& cast, const TableDef& table, std::string_view qualifier) {
  JsonValue::Array args;
  args.push_back(lower_value_expr(cast.operand, table, qualifier));
  JsonValue node = op_node("cast_" + cast.target, std::move(args));
  if (cast.target == "int" && !cast.modifiers.empty()) {
    std::get<JsonValue::Object>(node.value)["bits"] = JsonValue(int64_t{cast.modifiers[0]});
  }
  if (cast.target == "str" && !cast.modifiers.empty()) {
    std::get<JsonValue::Object>(node.value)["length"] = JsonValue(int64_t{cast.modifiers[0]});
  }
  if (cast.target != "decimal") return node;
  // A cast without modifiers gets precision 38 and scale 9; DECIMAL(12, 4) gets 12 and 4.
  const int64_t precision = !cast.modifiers.empty() ? cast.modifiers[0] : 38;
  const int64_t scale = cast.modifiers.size() >= 2 ? cast.modifiers[1] : 9;
  // Both checks run on the values after defaults are filled in and before they are stored, so no
  // returned node carries an invalid pair. A scale equal to the precision passes, as in DECIMAL(4,
  // 4).
  if (precision < 1 || precision > 38) bind_error("DECIMAL precision must be in [1, 38]", cast.loc.offset);
  if (scale < 0 || scale > precision) bind_error("DECIMAL scale must be in [0, precision]", cast.loc.offset);
  auto& o = std::get<JsonValue::Object>(node.value);
  o["precision"] = JsonValue(precision);
  o["scale"] = JsonValue(scale);
  return node;
}

// Conditions go through lower_predicate and results through lower_value_expr, since a comparison
// is refused as a plain value. Branches keep their written order, because SQL takes the first one
// that holds. Without ELSE the "else" key is left out; SQL defines that case as NULL.
JsonValue lower_case(const ast::CaseExpr& c, const TableDef& table, std::string_view qualifier) {
  JsonValue::Array branches;
  branches.reserve(c.branches.size());
  for (const auto& b : c.branches) {
    JsonValue::Object branch;
    branch["when"] = lower_predicate(b.when, table, qualifier, "CASE WHEN");
    branch["then"] = lower_value_expr(b.then, table, qualifier);
    branches.push_back(JsonValue(std::move(branch)));
  }
  JsonValue::Object o;
  o["branches"] = JsonValue(std::move(branches));
  if (c.else_result) o["else"] = lower_value_expr(*c.else_result, table, qualifier);
  o["op"] = JsonValue("case");
  return JsonValue(std::move(o));
}

// "fields" and "args" run in parallel: name i belongs to argument i, and both have one entry for
// each field of the row.
JsonValue lower_row(const ast::RowConstructor& row, const TableDef& table, std::string_view qualifier) {
  JsonValue::Array fields;
  fields.reserve(row.fields.size());
  for (std::size_t i = 0; i < row.fields.size(); ++i) fields.push_back(JsonValue(row_field_name(row, i)));
  JsonValue node = op_node("make_row", lower_all(row.fields, table, qualifier));
  std::get<JsonValue::Object>(node.value)["fields"] = JsonValue(std::move(fields));
  return node;
}

}  // namespace

// Looks at two-part names only. With inner "s", outer_table "orders" and outer "o", both o.id and
// orders.id are refused, while s.id and a bare id pass. why is the end of a sentence, appended
// after "and".
void refuse_outer_columns(const ast::Expr& expr, std::string_view inner, std::string_view outer_table,
                          std::string_view outer, std::string_view why) {
  ast::visit(expr, [&](const ast::Expr& e) {
    const auto* ref = std::get_if<ast::ColumnRef>(&e);
    if (ref == nullptr || ref->names.size() != 2) return true;
    const std::string& q = ref->names[0];
    // The inner name is tested first because a subquery's own name hides an equal name of the
    // outer query.
    if (q != inner && (q == outer || q == outer_table)) {
      bind_error("correlated subqueries are not supported: " + q + "." + ref->names[1] +
                     " names a column of the outer query, and " + std::string(why),
                 ref->loc.offset);
    }
    return true;
  });
}

// Goes through the SELECT items in order and then WHERE, so the error points at the first outer
// reference in that order.
void refuse_outer_columns(const ast::SelectStmt& sub, std::string_view inner, std::string_view outer_table,
                          std::string_view outer, std::string_view why) {
  for (const auto& item : sub.targets) refuse_outer_columns(item.expr, inner, outer_table, outer, why);
  if (sub.where) refuse_outer_columns(*sub.where, inner, outer_table, outer, why);
}

// Each SubLink that reaches Lower ends here, so the supported positions named in the messages have
// to be handled before their expression is lowered.
[[noreturn]] void refuse_misplaced_subquery(const ast::SubLink& link) {
  if (link.kind == ast::SubLinkKind::Scalar) {
    bind_error("a scalar subquery is supported only as a whole SELECT item (SELECT (SELECT max(x) FROM s), ... "
               "FROM t) or as one side of a WHERE comparison with a column (WHERE c > (SELECT max(x) FROM s)), "
               "not inside an expression",
               link.loc.offset);
  }
  bind_error("an EXISTS or IN subquery is supported only as a condition of WHERE, ANDed with the others, not inside "
             "an expression",
             link.loc.offset);
}


// Parses the literal's text rather than its double, so 0.1 stays an exact decimal instead of the
// nearest binary fraction. The double is the fallback for text that dec_parse does not accept.
JsonValue literal_value(const ast::FloatLiteral& f) {
  if (auto d = config::dec_parse(f.text)) return config::make_dec_value(*d);
  return JsonValue(f.value);
}

// at() throws std::out_of_range for a kind beyond the table instead of reading past its end.
std::string_view arith_op_name(ast::ArithKind kind) { return kArithOps.at(static_cast<std::size_t>(kind)); }

namespace {

// Visitor with one overload for each supported expression kind. The last, generic overload takes
// whatever has no overload of its own, so a kind newly added to ast::Expr still compiles and is
// refused at bind time until it gets one.
struct Lower {
  const TableDef& table;
  std::string_view qualifier;

  JsonValue operator()(const ast::ColumnRef& ref) const {
    return single("col", JsonValue(resolve_value_column_name(ref, table, qualifier)));
  }
  JsonValue operator()(const ast::IntLiteral& i) const { return single("lit", JsonValue(i.value)); }
  JsonValue operator()(const ast::FloatLiteral& f) const { return single("lit", literal_value(f)); }
  JsonValue operator()(const ast::StringLiteral& s) const { return single("lit", JsonValue(s.value)); }
  JsonValue operator()(const ast::BoolLiteral& b) const { return single("lit", JsonValue(b.value)); }
  JsonValue operator()(const ast::NullLiteral&) const { return single("lit", JsonValue()); }
  JsonValue operator()(const std::unique_ptr<ast::ArithOp>& a) const {
    return op_node(arith_op_name(a->op), lower_all(a->operands, table, qualifier));
  }
  JsonValue operator()(const std::unique_ptr<ast::FunctionCall>& c) const { return lower_call(*c, table, qualifier); }
  JsonValue operator()(const std::unique_ptr<ast::CastOp>& c) const { return lower_cast(*c, table, qualifier); }
  JsonValue operator()(const std::unique_ptr<ast::CaseExpr>& c) const { return lower_case(*c, table, qualifier); }
  JsonValue operator()(const std::unique_ptr<ast::ArrayLiteral>& a) const {
    return op_node("make_array", lower_all(a->elements, table, qualifier));
  }
  JsonValue operator()(const std::unique_ptr<ast::Subscript>& s) const {
    // The same bracket syntax means two operations, so the type of the base decides: a MAP gives
    // map_get, and anything else, a base of unknown type included, gives element_at.
    const DataTypePtr base_type = infer_expr_type(s->base, table, qualifier);
    const bool is_map = base_type != nullptr && base_type->id() == columnar::Type::MAP;
    JsonValue::Array args;
    args.push_back(lower_value_expr(s->base, table, qualifier));
    args.push_back(lower_value_expr(s->index, table, qualifier));
    return op_node(is_map ? "map_get" : "element_at", std::move(args));
  }
  JsonValue operator()(const std::unique_ptr<ast::RowConstructor>& r) const { return lower_row(*r, table, qualifier); }
  JsonValue operator()(const std::unique_ptr<ast::FieldAccess>& f) const {
    JsonValue::Array args;
    args.push_back(lower_value_expr(f->base, table, qualifier));
    // The field is named by a key of the node, not by an argument, since it is fixed when the
    // query is bound.
    JsonValue node = op_node("field_at", std::move(args));
    std::get<JsonValue::Object>(node.value)["field"] = JsonValue(f->field);
    return node;
  }
  // Needs no return value because the called function never returns.
  JsonValue operator()(const std::unique_ptr<ast::SubLink>& link) const { refuse_misplaced_subquery(*link); }
  // Comparisons, AND, OR, NOT and IS NULL.
  JsonValue operator()(const auto& node) const { bind_error("expression kind not supported in SELECT", node->loc.offset); }
};

}  // namespace

// An explicit name wins, then the last part of a column reference, then the position counted from
// one: ROW(t.a, 1 + 2) without names has the fields "a" and "f2". names may be shorter than
// fields, hence the bounds check.
std::string row_field_name(const ast::RowConstructor& row, std::size_t index) {
  if (index < row.names.size() && row.names[index]) return *row.names[index];
  if (const auto* ref = std::get_if<ast::ColumnRef>(&row.fields[index]); ref != nullptr && !ref->star &&
                                                                           !ref->names.empty()) {
    return ref->names.back();
  }
  return "f" + std::to_string(index + 1);
}

// Nested expressions come back through here, so the program mirrors the expression tree: price * 2
// becomes a "mul" node whose args are {"col": "price"} and {"lit": 2}.
JsonValue lower_value_expr(const ast::Expr& expr, const TableDef& table, std::string_view qualifier) {
  return std::visit(Lower{table, qualifier}, expr);
}

// Levenshtein distance over bytes, case-sensitive, with two rows instead of a full table. The
// result is exact up to bound; a larger result only means "more than bound".
std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t bound) {
  const std::size_t m = a.size();
  const std::size_t n = b.size();
  // The lengths alone force at least this many insertions or deletions. The larger size comes
  // first in the subtraction because size_t would wrap below zero.
  if ((m > n ? m - n : n - m) > bound) return bound + 1;
  std::vector<std::size_t> prev(n + 1);
  std::vector<std::size_t> cur(n + 1);
  for (std::size_t j = 0; j <= n; ++j) prev[j] = j;
  for (std::size_t i = 1; i <= m; ++i) {
    cur[0] = i;
    std::size_t row_min = cur[0];
    for (std::size_t j = 1; j <= n; ++j) {
      const std::size_t substitute = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitute});
      row_min = std::min(row_min, cur[j]);
    }
    // No later row can fall below the minimum of this one, so the distance is already known to
    // exceed bound.
    if (row_min > bound) return bound + 1;
    std::swap(prev, cur);
  }
  // After the swap the newest row is in prev. For an empty a the loop never runs and prev still
  // holds the starting row, giving n.
  return prev[n];
}

// Names of up to 4 bytes get no suggestion, as one edit turns them into too many others. 5 to 11
// bytes allow one edit and longer names two: "substrng" finds "substring", but "lenght" does not
// find "length", because two swapped letters cost two edits.
std::string nearest_name(std::string_view name, const std::vector<std::string>& candidates) {
  if (name.size() <= 4) return {};
  const std::size_t bound = name.size() <= 11 ? 1 : 2;
  std::size_t best = bound + 1;
  const std::string* found = nullptr;
  for (const auto& c : candidates) {
    const std::size_t d = edit_distance(name, c, bound);
    // best starts at bound + 1, so a candidate that is too far away is never taken, and the strict
    // comparison keeps the earliest of equals.
    if (d < best) {
      best = d;
      found = &c;
    }
  }
  return found != nullptr && best <= bound ? *found : std::string();
}

namespace lowering {

JsonValue value_expr(const ast::Expr& expr, const TableDef& table, std::string_view qualifier) {
  return lower_value_expr(expr, table, qualifier);
}

}  // namespace lowering

}  // namespace rivul::sql
