// The static type of a SQL value expression over one table.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "columnar/type.h"
#include "expr/builtin_functions.h"
#include "expr/scalar_function_registry.h"
#include "sql/bind/binder_internal.h"
#include "sql/bind/lowering.h"

namespace rivul::sql {

namespace {

namespace col = rivul::columnar;
using Type = col::Type;

using operators::value_expr_detail::ArgType;
using operators::value_expr_detail::BuiltinFunction;
using operators::value_expr_detail::clamped_decimal;

// Precision from the digits of the text, scale from the digits after its point.
DataTypePtr decimal_of_literal(std::string_view text) {
  // Every digit counts towards the precision, leading zeros included: 12.50 has four digits, two
  // after the point, and becomes decimal(4, 2), while 0.05 becomes decimal(3, 2).
  int64_t digits = 0;
  int64_t fraction = 0;
  bool after_point = false;
  for (char c : text) {
    if (c == '.' && !after_point) {
      after_point = true;
    } else if (c >= '0' && c <= '9') {
      ++digits;
      if (after_point) ++fraction;
    }
  }
  // A precision stays within 1 to 38 and the scale never exceeds it, so a literal with 40 digits
  // after its point gives decimal(38, 38).
  const int64_t precision = std::clamp<int64_t>(digits, 1, 38);
  return col::decimal128(static_cast<int32_t>(precision), static_cast<int32_t>(std::min(fraction, precision)));
}

// Describes each argument, in call order, as a function's descriptor wants it. The type alone is
// not enough: a bare NULL infers as utf8 just like a string, and only null_literal tells the two
// apart.
std::vector<ArgType> arg_types(const std::vector<ast::Expr>& args, const TableDef& table, std::string_view qualifier) {
  std::vector<ArgType> out;
  out.reserve(args.size());
  for (const auto& arg : args) {
    ArgType a;
    a.type = infer_expr_type(arg, table, qualifier);
    a.null_literal = std::holds_alternative<ast::NullLiteral>(arg);
    // Set only when the argument itself is an integer literal; a computed value such as 1 + 1
    // leaves the field at its default.
    if (const auto* i = std::get_if<ast::IntLiteral>(&arg)) a.integer_literal = i->value;
    out.push_back(std::move(a));
  }
  return out;
}

// The type the function's descriptor gives, with its refusals at the call.
DataTypePtr builtin_type(const BuiltinFunction& f, const std::vector<ast::Expr>& args, int32_t location,
                         const TableDef& table, std::string_view qualifier) {
  // The descriptor reports a refusal as std::invalid_argument, which carries no script position.
  // Rethrowing through bind_error adds the call's location; since that never returns, no value is
  // needed after the catch.
  try {
    return f.result_type(arg_types(args, table, qualifier));
  } catch (const std::invalid_argument& e) {
    bind_error(e.what(), location);
  }
}

// An operator is typed as a call of the built-in function it stands for. The lookup goes straight
// to the built-ins, so a registered function of the same name does not affect operators. The
// result is dereferenced unchecked: every name arith_op_name returns must be a built-in function.
DataTypePtr arith_type(const ast::ArithOp& a, const TableDef& table, std::string_view qualifier) {
  const BuiltinFunction* f = operators::value_expr_detail::find_builtin_function(arith_op_name(a.op));
  return builtin_type(*f, a.operands, a.loc.offset, table, qualifier);
}

// The target alone decides the type; the operand is never inferred here, so its refusals do not
// surface. A target not listed gives utf8.
DataTypePtr cast_type(const ast::CastOp& c) {
  if (c.target == "int") return col::int64();
  if (c.target == "float") return col::float64();
  if (c.target == "bool") return col::boolean();
  if (c.target == "decimal") {
    // A decimal target without modifiers becomes decimal(38, 9); with modifiers 12 and 2 it
    // becomes decimal(12, 2).
    const int64_t precision = !c.modifiers.empty() ? c.modifiers[0] : 38;
    const int64_t scale = c.modifiers.size() >= 2 ? c.modifiers[1] : 9;
    return clamped_decimal(precision, scale);
  }
  return col::utf8();
}

DataTypePtr case_type(const ast::CaseExpr& c, const TableDef& table, std::string_view qualifier) {
  // Must come before the first branch is read below.
  if (c.branches.empty()) return col::utf8();
  // The first THEN fixes the type and the others must equal it exactly, with no widening: THEN 1.5
  // is decimal(2, 1) and THEN 10.25 is decimal(4, 2), so the pair is refused.
  DataTypePtr first = infer_expr_type(c.branches[0].then, table, qualifier);
  for (std::size_t i = 1; i < c.branches.size(); ++i) {
    if (!infer_expr_type(c.branches[i].then, table, qualifier)->Equals(*first)) {
      bind_error("CASE branches must have the same result type", c.branches[i].loc.offset);
    }
  }
  // Without an ELSE there is nothing more to compare, and the type of the first THEN stands.
  if (c.else_result && !infer_expr_type(*c.else_result, table, qualifier)->Equals(*first)) {
    bind_error("CASE ELSE branch must have the same result type as the THEN branches", c.loc.offset);
  }
  return first;
}

// One overload per expression kind, chosen by std::visit; nested expressions go back through
// infer_expr_type. No overload returns null, which callers rely on when they dereference the
// result at once.
struct Infer {
  const TableDef& table;
  std::string_view qualifier;

  DataTypePtr operator()(const ast::ColumnRef& ref) const {
    const ColumnSpec* c = find_referenced_column(ref, table, qualifier);
    return c != nullptr ? c->type : col::utf8();
  }
  DataTypePtr operator()(const ast::IntLiteral&) const { return col::int64(); }
  DataTypePtr operator()(const ast::FloatLiteral& f) const { return decimal_of_literal(f.text); }
  DataTypePtr operator()(const ast::StringLiteral&) const { return col::utf8(); }
  DataTypePtr operator()(const ast::BoolLiteral&) const { return col::boolean(); }
  DataTypePtr operator()(const ast::NullLiteral&) const { return col::utf8(); }
  DataTypePtr operator()(const std::unique_ptr<ast::ArithOp>& a) const { return arith_type(*a, table, qualifier); }
  DataTypePtr operator()(const std::unique_ptr<ast::FunctionCall>& c) const {
    return call_result_type(*c, table, qualifier);
  }
  DataTypePtr operator()(const std::unique_ptr<ast::CastOp>& c) const { return cast_type(*c); }
  DataTypePtr operator()(const std::unique_ptr<ast::CaseExpr>& c) const { return case_type(*c, table, qualifier); }
  DataTypePtr operator()(const std::unique_ptr<ast::ArrayLiteral>& a) const {
    // With no element to infer from, the element type is null rather than a guess.
    if (a->elements.empty()) return col::list(col::null());
    // Only the first element is inferred; later ones are neither typed nor compared here.
    return col::list(infer_expr_type(a->elements[0], table, qualifier));
  }
  DataTypePtr operator()(const std::unique_ptr<ast::Subscript>& s) const {
    DataTypePtr base = infer_expr_type(s->base, table, qualifier);
    // The id test is what makes the static_cast valid. A map gives its value type, a list its
    // element type; the subscript itself is not inferred.
    if (base->id() == Type::MAP) return static_cast<const col::MapType&>(*base).item_type();
    if (base->id() == Type::LIST) return static_cast<const col::ListType&>(*base).value_type();
    return col::utf8();
  }
  DataTypePtr operator()(const std::unique_ptr<ast::RowConstructor>& r) const {
    col::FieldVector fields;
    fields.reserve(r->fields.size());
    for (std::size_t i = 0; i < r->fields.size(); ++i) {
      fields.push_back(col::field(row_field_name(*r, i), infer_expr_type(r->fields[i], table, qualifier)));
    }
    return col::struct_(std::move(fields));
  }
  DataTypePtr operator()(const std::unique_ptr<ast::FieldAccess>& f) const {
    DataTypePtr base = infer_expr_type(f->base, table, qualifier);
    if (base->id() == Type::STRUCT) {
      // A field the struct lacks falls through to utf8 instead of being refused here.
      if (auto member = static_cast<const col::StructType&>(*base).GetFieldByName(f->field)) return member->type();
    }
    return col::utf8();
  }
  // Comparisons, AND, OR, NOT, IS NULL and subqueries.
  DataTypePtr operator()(const auto&) const { return col::utf8(); }
};

}  // namespace

// Names that are neither registered nor built in pass without a refusal.
void check_builtin_arity(const ast::FunctionCall& call) {
  // Registered functions are looked up first because they replace built-ins of the same name,
  // whose argument counts then no longer apply.
  if (ScalarFunctionRegistry::global().lookup(call.name)) return;
  const BuiltinFunction* f = operators::value_expr_detail::find_builtin_function(call.name);
  if (f == nullptr) return;
  const operators::value_expr_detail::Arity& arity = f->arity;
  // The pairs of MAP(...) have a refusal of their own.
  if (arity.even) return;
  const std::size_t n = call.args.size();
  // kAnyCount marks a missing upper bound, so it is tested before max is used as a number.
  const bool takes = n >= arity.min && (arity.max == operators::value_expr_detail::kAnyCount || n <= arity.max);
  if (takes) return;
  const auto count = [](std::size_t c) { return std::to_string(c) + (c == 1 ? " argument" : " arguments"); };
  std::string wanted;
  // A minimum of 1 without upper bound reads "at least 1 argument", exactly 2 reads "2 arguments",
  // and 2 up to 3 reads "2 to 3 arguments".
  if (arity.max == operators::value_expr_detail::kAnyCount) {
    wanted = "at least " + count(arity.min);
  } else if (arity.min == arity.max) {
    wanted = count(arity.min);
  } else {
    wanted = std::to_string(arity.min) + " to " + count(arity.max);
  }
  bind_error(call.name + "() takes " + wanted + ", not " + std::to_string(n), call.loc.offset);
}

DataTypePtr call_result_type(const ast::FunctionCall& call, const TableDef& table, std::string_view qualifier) {
  // Runs before the descriptor is asked, so a wrong count gets this message rather than one from
  // result_type.
  check_builtin_arity(call);
  // A registered function takes the place of a built-in one of its name.
  if (ScalarFunctionRegistry::global().lookup(call.name)) {
    // The declared type is taken without inferring the arguments; a function registered without
    // one is typed utf8.
    if (DataTypePtr t = ScalarFunctionRegistry::global().return_type(call.name)) return t;
    return col::utf8();
  }
  const BuiltinFunction* f = operators::value_expr_detail::find_builtin_function(call.name);
  if (f == nullptr) return col::utf8();
  return builtin_type(*f, call.args, call.loc.offset, table, qualifier);
}

DataTypePtr infer_expr_type(const ast::Expr& expr, const TableDef& table, std::string_view qualifier) {
  return std::visit(Infer{table, qualifier}, expr);
}

namespace lowering {

DataTypePtr expr_type(const ast::Expr& expr, const TableDef& table, std::string_view qualifier) {
  return infer_expr_type(expr, table, qualifier);
}

}  // namespace lowering

}  // namespace rivul::sql
