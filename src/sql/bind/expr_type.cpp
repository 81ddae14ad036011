// The static type of a SQL value expression over one table.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "columnar/type.h"
#include "expr/scalar_function_registry.h"
#include "sql/bind/binder_internal.h"
#include "sql/bind/lowering.h"

namespace rivul::sql {

namespace {

namespace col = rivul::columnar;
using Type = col::Type;

bool is_integer_class(const col::DataType& t) {
  switch (t.id()) {
    case Type::INT8:
    case Type::INT16:
    case Type::INT32:
    case Type::INT64: return true;
    default: return false;
  }
}

bool is_decimal(const col::DataType& t) { return t.id() == Type::DECIMAL128; }

DataTypePtr decimal_clamped(int64_t precision, int64_t scale) {
  precision = std::clamp<int64_t>(precision, 1, 38);
  scale = std::min<int64_t>(std::max<int64_t>(scale, 0), precision);
  return col::decimal128(static_cast<int32_t>(precision), static_cast<int32_t>(scale));
}

// Precision from the digits of the text, scale from the digits after its point.
DataTypePtr decimal_of_literal(std::string_view text) {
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
  const int64_t precision = std::clamp<int64_t>(digits, 1, 38);
  return col::decimal128(static_cast<int32_t>(precision), static_cast<int32_t>(std::min(fraction, precision)));
}

DataTypePtr registered_or_utf8(const std::string& name) {
  if (DataTypePtr t = ScalarFunctionRegistry::global().return_type(name)) return t;
  return col::utf8();
}

DataTypePtr arith_type(const ast::ArithOp& a, const TableDef& table, std::string_view qualifier) {
  if (a.op == ast::ArithKind::Concat) return col::utf8();
  if (a.op == ast::ArithKind::Neg && a.operands.size() == 1) {
    DataTypePtr t = infer_expr_type(a.operands[0], table, qualifier);
    if (is_decimal(*t)) return t;
    return is_integer_class(*t) ? col::int64() : col::float64();
  }
  if (a.operands.size() != 2) return col::float64();
  const DataTypePtr l = infer_expr_type(a.operands[0], table, qualifier);
  const DataTypePtr r = infer_expr_type(a.operands[1], table, qualifier);
  // A time moved by milliseconds is a time; two times apart are milliseconds.
  if (a.op == ast::ArithKind::Add || a.op == ast::ArithKind::Sub) {
    const bool lt = l->id() == Type::TIMESTAMP;
    const bool rt = r->id() == Type::TIMESTAMP;
    if (lt && rt && a.op == ast::ArithKind::Sub) return col::int64();
    if (lt && is_integer_class(*r)) return l;
    if (rt && is_integer_class(*l) && a.op == ast::ArithKind::Add) return r;
  }
  if (DataTypePtr d = arith_decimal_type(a.op, *l, *r)) return d;
  return is_integer_class(*l) && is_integer_class(*r) ? col::int64() : col::float64();
}

DataTypePtr call_type(const ast::FunctionCall& c, const TableDef& table, std::string_view qualifier) {
  const std::string& f = c.name;
  const auto arg_type = [&](std::size_t i) { return infer_expr_type(c.args[i], table, qualifier); };
  const auto one_of = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), f) != names.end();
  };
  if (one_of({"length", "position", "char_length", "character_length", "ascii", "cardinality"})) return col::int64();
  if (f == "element" && c.args.size() == 1) {
    DataTypePtr t = arg_type(0);
    if (t->id() == Type::LIST) return static_cast<const col::ListType&>(*t).value_type();
    return t;
  }
  if (one_of({"abs", "mod"})) {
    if (c.args.empty()) return col::float64();
    DataTypePtr t = arg_type(0);
    return t->id() == Type::INT64 || is_decimal(*t) ? t : col::float64();
  }
  if (one_of({"round", "trunc"}) && !c.args.empty()) {
    // A decimal rounds exactly, to the digits asked for (none without them).
    DataTypePtr t = arg_type(0);
    if (is_decimal(*t)) {
      const auto& d = static_cast<const col::DecimalType&>(*t);
      int64_t scale = c.args.size() == 1 ? 0 : d.scale();
      if (c.args.size() == 2) {
        if (const auto* n = std::get_if<ast::IntLiteral>(&c.args[1])) scale = std::clamp<int64_t>(n->value, 0, d.scale());
      }
      return decimal_clamped(d.precision(), scale);
    }
  }
  if (one_of({"floor", "ceil", "ceiling", "round", "sqrt", "exp", "ln", "log10", "sign", "power", "pow", "trunc"})) {
    return col::float64();
  }
  if (f == "starts_with") return col::boolean();
  if (one_of({"substring", "replace", "btrim", "ltrim", "rtrim", "regexp_extract", "split_index"})) return col::utf8();
  if (f == "nullif" && !c.args.empty()) return arg_type(0);
  if (one_of({"greatest", "least", "coalesce"}) && !c.args.empty()) return common_value_type(c.args, table, qualifier);
  if (one_of({"extract", "date_trunc", "to_timestamp"})) return col::int64();
  if (one_of({"date_format", "json_value", "json_query", "json_object"})) return col::utf8();
  if (f == "json_exists") return col::boolean();
  if (f == "map") {
    if (c.args.size() % 2 != 0) {
      bind_error("MAP(...) requires an even number of arguments (key/value pairs)", c.loc.offset);
    }
    if (c.args.empty()) return col::map(col::utf8(), col::null());
    return col::map(arg_type(0), arg_type(1));
  }
  return registered_or_utf8(f);
}

DataTypePtr cast_type(const ast::CastOp& c) {
  if (c.target == "int") return col::int64();
  if (c.target == "float") return col::float64();
  if (c.target == "bool") return col::boolean();
  if (c.target == "decimal") {
    const int64_t precision = !c.modifiers.empty() ? c.modifiers[0] : 38;
    const int64_t scale = c.modifiers.size() >= 2 ? c.modifiers[1] : 9;
    return decimal_clamped(precision, scale);
  }
  return col::utf8();
}

DataTypePtr case_type(const ast::CaseExpr& c, const TableDef& table, std::string_view qualifier) {
  if (c.branches.empty()) return col::utf8();
  DataTypePtr first = infer_expr_type(c.branches[0].then, table, qualifier);
  for (std::size_t i = 1; i < c.branches.size(); ++i) {
    if (!infer_expr_type(c.branches[i].then, table, qualifier)->Equals(*first)) {
      bind_error("CASE branches must have the same result type", c.branches[i].loc.offset);
    }
  }
  if (c.else_result && !infer_expr_type(*c.else_result, table, qualifier)->Equals(*first)) {
    bind_error("CASE ELSE branch must have the same result type as the THEN branches", c.loc.offset);
  }
  return first;
}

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
  DataTypePtr operator()(const std::unique_ptr<ast::FunctionCall>& c) const { return call_type(*c, table, qualifier); }
  DataTypePtr operator()(const std::unique_ptr<ast::CastOp>& c) const { return cast_type(*c); }
  DataTypePtr operator()(const std::unique_ptr<ast::CaseExpr>& c) const { return case_type(*c, table, qualifier); }
  DataTypePtr operator()(const std::unique_ptr<ast::ArrayLiteral>& a) const {
    if (a->elements.empty()) return col::list(col::null());
    return col::list(infer_expr_type(a->elements[0], table, qualifier));
  }
  DataTypePtr operator()(const std::unique_ptr<ast::Subscript>& s) const {
    DataTypePtr base = infer_expr_type(s->base, table, qualifier);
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
      if (auto member = static_cast<const col::StructType&>(*base).GetFieldByName(f->field)) return member->type();
    }
    return col::utf8();
  }
  // Comparisons, AND, OR, NOT, IS NULL and subqueries.
  DataTypePtr operator()(const auto&) const { return col::utf8(); }
};

}  // namespace

DataTypePtr common_value_type(const std::vector<ast::Expr>& args, const TableDef& table, std::string_view qualifier) {
  // Nulls take any type; an integer literal within 32 bits takes the type of
  // the integers beside it (coalesce(qty, 0) stays INTEGER).
  std::vector<DataTypePtr> types;
  bool small_literal = false;
  for (const auto& arg : args) {
    if (std::holds_alternative<ast::NullLiteral>(arg)) continue;
    if (const auto* i = std::get_if<ast::IntLiteral>(&arg); i != nullptr && i->value >= INT32_MIN && i->value <= INT32_MAX) {
      small_literal = true;
      continue;
    }
    types.push_back(infer_expr_type(arg, table, qualifier));
  }
  if (types.empty()) return small_literal ? col::int64() : infer_expr_type(args.front(), table, qualifier);
  bool same = true, all_integer = true, numeric = true, any_float = false;
  int64_t whole = small_literal ? 10 : 0, scale = 0;  // digits before and after the point a decimal needs
  for (const auto& t : types) {
    same = same && t->Equals(*types.front());
    if (is_integer_class(*t)) {
      whole = std::max<int64_t>(whole, 19);
      continue;
    }
    all_integer = false;
    if (is_decimal(*t)) {
      const auto& d = static_cast<const col::DecimalType&>(*t);
      whole = std::max<int64_t>(whole, d.precision() - d.scale());
      scale = std::max<int64_t>(scale, d.scale());
    } else if (t->id() == Type::DOUBLE || t->id() == Type::FLOAT) {
      any_float = true;
    } else {
      numeric = false;
    }
  }
  if (!numeric) return types.front();
  if (all_integer) return same ? types.front() : col::int64();
  if (any_float) return same && !small_literal ? types.front() : col::float64();
  DataTypePtr decimal = decimal_clamped(whole + scale, scale);
  return same && decimal->Equals(*types.front()) ? types.front() : decimal;
}

DataTypePtr arith_decimal_type(ast::ArithKind kind, const col::DataType& left, const col::DataType& right) {
  const auto read = [](const col::DataType& t) -> std::optional<std::pair<int64_t, int64_t>> {
    if (is_integer_class(t)) return std::pair<int64_t, int64_t>{19, 0};
    if (is_decimal(t)) {
      const auto& d = static_cast<const col::DecimalType&>(t);
      return std::pair<int64_t, int64_t>{d.precision(), d.scale()};
    }
    return std::nullopt;
  };
  const auto l = read(left);
  const auto r = read(right);
  if (!l || !r || (!is_decimal(left) && !is_decimal(right))) return nullptr;
  const auto [p1, s1] = *l;
  const auto [p2, s2] = *r;
  switch (kind) {
    case ast::ArithKind::Add:
    case ast::ArithKind::Sub: {
      const int64_t s = std::max(s1, s2);
      return decimal_clamped(s + std::max(p1 - s1, p2 - s2) + 1, s);
    }
    case ast::ArithKind::Mul: return decimal_clamped(p1 + p2 + 1, s1 + s2);
    case ast::ArithKind::Div: {
      const int64_t s = std::max({s1, s2, int64_t{6}});
      return decimal_clamped(p1 + s2 + s, s);
    }
    case ast::ArithKind::Mod: return decimal_clamped(std::min(p1, p2), std::max(s1, s2));
    default: return nullptr;
  }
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
