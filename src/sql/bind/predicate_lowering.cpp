// SQL conditions to predicate programs, and the time-offset bounds of
// interval joins.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "columnar/type.h"
#include "sql/bind/binder_internal.h"
#include "sql/bind/lowering.h"

namespace rivul::sql {

namespace {

using config::JsonValue;

// Turns a parsed SQL condition into nested JSON objects: a node has an "op" name plus either
// nested "args"/"arg" or leaf operands under keys such as "col", "literal" and "rhs_col". Control
// enters through lower_predicate, whose temporary PredicateLowering recurses through AND, OR and
// NOT and hands comparisons, IN, LIKE and BETWEEN to leaf builders. flatten_and splits a condition
// into its conjuncts, and lower_predicate_conjuncts joins a list of conjuncts into one program.
// match_ts_plus_offset stands apart: it recognises a column plus or minus an integer and emits no
// JSON. Shapes the lowering does not know end in bind_error with a source position.
bool is_literal(const ast::Expr& e) {
  return std::holds_alternative<ast::IntLiteral>(e) || std::holds_alternative<ast::FloatLiteral>(e) ||
         std::holds_alternative<ast::StringLiteral>(e) || std::holds_alternative<ast::BoolLiteral>(e) ||
         std::holds_alternative<ast::NullLiteral>(e);
}

bool is_column(const ast::Expr& e) { return std::holds_alternative<ast::ColumnRef>(e); }

// What a condition holds, as the user wrote it, for refusals.
std::string construct_name(const ast::Expr& e) {
  if (const auto* link = std::get_if<std::unique_ptr<ast::SubLink>>(&e)) {
    switch ((*link)->kind) {
      case ast::SubLinkKind::In: return "IN (subquery)";
      case ast::SubLinkKind::NotIn: return "NOT IN (subquery)";
      case ast::SubLinkKind::Exists: return "EXISTS (subquery)";
      case ast::SubLinkKind::Scalar: return "a scalar subquery";
    }
  }
  if (const auto* call = std::get_if<std::unique_ptr<ast::FunctionCall>>(&e)) return (*call)->name + "()";
  if (is_column(e)) return "a bare column reference";
  if (is_literal(e)) return "a bare literal";
  if (std::holds_alternative<std::unique_ptr<ast::ArithOp>>(e)) return "an arithmetic expression";
  if (std::holds_alternative<std::unique_ptr<ast::CastOp>>(e)) return "CAST";
  if (std::holds_alternative<std::unique_ptr<ast::CaseExpr>>(e)) return "CASE";
  return "this expression";
}

// Keeps a reference and two views, so the table, the qualifier and the clause text must outlive
// the object. It has no mutable state; the recursion carries its results in return values.
class PredicateLowering {
 public:
  PredicateLowering(const TableDef& table, std::string_view qualifier, std::string_view clause)
      : table_(table), qualifier_(qualifier), clause_(clause) {}

  // Picks the builder by the alternative the variant holds. For columns that resolve to their own
  // names, an AND of a = 1 and NOT (b IS NULL) gives
  // {"args":[{"col":"a","literal":1,"op":"eq"},{"arg":{"col":"b","op":"is_null"},"op":"not"}],"op":"and"}.
  JsonValue lower(const ast::Expr& e) const {
    if (const auto* b = std::get_if<std::unique_ptr<ast::BinaryOp>>(&e)) return comparison(**b);
    if (const auto* l = std::get_if<std::unique_ptr<ast::LogicalOp>>(&e)) {
      JsonValue::Array args;
      args.reserve((*l)->operands.size());
      // AND and OR take a list of operands, lowered in source order. An AND nested directly in an
      // AND stays nested, since nothing is flattened here.
      for (const auto& operand : (*l)->operands) args.push_back(lower(operand));
      JsonValue::Object o;
      o["args"] = JsonValue(std::move(args));
      o["op"] = JsonValue((*l)->op == ast::LogicalKind::And ? "and" : "or");
      return JsonValue(std::move(o));
    }
    if (const auto* n = std::get_if<std::unique_ptr<ast::NotOp>>(&e)) {
      JsonValue::Object o;
      o["arg"] = lower((*n)->operand);
      o["op"] = JsonValue("not");
      return JsonValue(std::move(o));
    }
    if (const auto* n = std::get_if<std::unique_ptr<ast::IsNullOp>>(&e)) {
      JsonValue::Object o;
      // The operand goes through column name resolution, not through lower_value_expr as a
      // comparison side may.
      o["col"] = JsonValue(column((*n)->operand));
      o["op"] = JsonValue((*n)->negated ? "is_not_null" : "is_null");
      return JsonValue(std::move(o));
    }
    if (const auto* c = std::get_if<std::unique_ptr<ast::FunctionCall>>(&e)) return call(**c);
    refuse_kind(e);
  }

 private:
  // Being noreturn lets lower end on this call without a value to return.
  [[noreturn]] void refuse_kind(const ast::Expr& e) const {
    bind_error(construct_name(e) + " is not supported in a " + std::string(clause_) + " condition", expr_loc(e));
  }

  std::string column(const ast::Expr& e) const { return resolve_column_name(e, table_, qualifier_, clause_); }

  JsonValue literal(const ast::Expr& e) const {
    if (!is_literal(e)) bind_error(std::string(clause_) + " predicate RHS must be a literal", expr_loc(e));
    return literal_to_json(e);
  }

  // The literal compared with column col. Text against a timestamp column
  // would compare as no time at all (unknown for every row): refused, with
  // the literal that compares.
  JsonValue literal_for(const std::string& col, const ast::Expr& literal) const {
    if (const auto* text = std::get_if<ast::StringLiteral>(&literal)) {
      // The text check needs a known column type; when the lookup yields null the literal is taken
      // as it is.
      const ColumnSpec* spec = table_column(table_, col);
      if (spec != nullptr && spec->type->id() == columnar::Type::TIMESTAMP) {
        bind_error("timestamp column " + col + " compared with the text '" + text->value + "'; write TIMESTAMP '" +
                       text->value + "'",
                   text->loc.offset);
      }
    }
    // The parameter named literal hides the member function of that name, hence the explicit this.
    return this->literal(literal);
  }

  JsonValue comparison(const ast::BinaryOp& b) const {
    JsonValue::Object o;
    // With the literal on the left the sides trade places, so the operator must be mirrored: 5 <
    // price becomes col price, op "gt", literal 5. Keeping "lt" would select the opposite rows.
    if (is_literal(b.lhs) && is_column(b.rhs)) {
      o["col"] = JsonValue(column(b.rhs));
      // Reads back the resolved name stored under "col", so that entry has to be set first.
      o["literal"] = literal_for(o["col"].get<std::string>(), b.lhs);
      o["op"] = JsonValue(comparison_op_name(b.op, true));
      return JsonValue(std::move(o));
    }
    o["op"] = JsonValue(comparison_op_name(b.op, false));
    if (is_column(b.lhs)) {
      o["col"] = JsonValue(column(b.lhs));
    } else {
      // A left side that is no column, such as price * 2, is stored as a value program under
      // "col_expr". A literal on the left also lands here when the right side is not a column, as
      // in 5 < price * 2.
      o["col_expr"] = lower_value_expr(b.lhs, table_, qualifier_);
    }
    if (is_column(b.rhs)) {
      o["rhs_col"] = JsonValue(column(b.rhs));
    } else if (is_literal(b.rhs)) {
      // The timestamp check needs a column to look up. Behind a "col_expr" there is no "col" entry
      // to read, so the plain literal is used.
      o["literal"] = is_column(b.lhs) ? literal_for(o["col"].get<std::string>(), b.rhs) : literal(b.rhs);
    } else {
      o["rhs_expr"] = lower_value_expr(b.rhs, table_, qualifier_);
    }
    return JsonValue(std::move(o));
  }

  // One side of BETWEEN: a column, or else a literal.
  JsonValue bound_leaf(std::string_view op, const std::string& col, const ast::Expr& bound) const {
    JsonValue::Object o;
    o["col"] = JsonValue(col);
    o["op"] = JsonValue(op);
    if (is_column(bound)) {
      o["rhs_col"] = JsonValue(column(bound));
    } else {
      // A bound that is neither column nor literal is refused on this path: the upper bound of x
      // BETWEEN 1 AND y + 1 ends in the "must be a literal" error.
      o["literal"] = literal_for(col, bound);
    }
    return JsonValue(std::move(o));
  }

  // IN, LIKE and BETWEEN arrive as function calls named in lower case, with the tested column as
  // the first argument. Other names fall through to the refusal at the end.
  JsonValue call(const ast::FunctionCall& c) const {
    JsonValue::Object o;
    if (c.name == "in") {
      // Checked before the arguments are indexed; it also keeps "values" from being empty.
      if (c.args.size() < 2) bind_error("IN requires a column and at least one literal value", c.loc.offset);
      o["col"] = JsonValue(column(c.args[0]));
      JsonValue::Array values;
      values.reserve(c.args.size() - 1);
      const std::string col = o["col"].get<std::string>();
      for (std::size_t i = 1; i < c.args.size(); ++i) values.push_back(literal_for(col, c.args[i]));
      o["op"] = JsonValue("in");
      o["values"] = JsonValue(std::move(values));
      return JsonValue(std::move(o));
    }
    if (c.name == "like") {
      // The count is tested before the second argument is touched. A wrong count and a pattern
      // that is no string literal both leave a null pointer and share one message.
      const auto* pattern = c.args.size() == 2 ? std::get_if<ast::StringLiteral>(&c.args[1]) : nullptr;
      if (pattern == nullptr) bind_error("LIKE: pattern must be a string literal", c.loc.offset);
      o["col"] = JsonValue(column(c.args[0]));
      o["op"] = JsonValue("like");
      o["pattern"] = JsonValue(pattern->value);
      return JsonValue(std::move(o));
    }
    if (c.name == "between") {
      if (c.args.size() != 3) bind_error("BETWEEN requires a value and two bounds", c.loc.offset);
      const std::string value = column(c.args[0]);
      JsonValue::Array args;
      // BETWEEN includes both ends: x BETWEEN 1 AND 5 becomes an "and" of x "ge" 1 and x "le" 5.
      // The bounds are not reordered, so BETWEEN 5 AND 1 asks for x >= 5 and x <= 1, which no
      // number meets.
      args.push_back(bound_leaf("ge", value, c.args[1]));
      args.push_back(bound_leaf("le", value, c.args[2]));
      o["args"] = JsonValue(std::move(args));
      o["op"] = JsonValue("and");
      return JsonValue(std::move(o));
    }
    bind_error(c.name + "() is not supported in a " + std::string(clause_) + " condition", c.loc.offset);
  }

  const TableDef& table_;
  std::string_view qualifier_;
  // Names the SQL clause in refusals: with "WHERE", a CAST used as a condition reads "CAST is not
  // supported in a WHERE condition".
  std::string_view clause_;
};

}  // namespace

// With swapped set, the name is the one for the operands exchanged: Lt gives "gt" and LtEq gives
// "ge". It mirrors the comparison and does not negate it, so LtEq never becomes "gt".
std::string_view comparison_op_name(ast::CompareKind kind, bool swapped) {
  switch (kind) {
    case ast::CompareKind::NotEq: return "ne";
    case ast::CompareKind::Lt: return swapped ? "gt" : "lt";
    case ast::CompareKind::LtEq: return swapped ? "ge" : "le";
    case ast::CompareKind::Gt: return swapped ? "lt" : "gt";
    case ast::CompareKind::GtEq: return swapped ? "le" : "ge";
    // Equality comes here; like "ne" it reads the same in both directions.
    default: return "eq";
  }
}

// Appends to out without clearing it, in source order. The pointers refer into expr, which must
// stay alive and unmoved while they are used. a AND (b OR c) AND d yields three entries, because
// the OR is kept whole.
void flatten_and(const ast::Expr& expr, std::vector<const ast::Expr*>& out) {
  const auto* logical = std::get_if<std::unique_ptr<ast::LogicalOp>>(&expr);
  if (logical == nullptr || (*logical)->op != ast::LogicalKind::And) {
    out.push_back(&expr);
    return;
  }
  for (const auto& operand : (*logical)->operands) flatten_and(operand, out);
}

JsonValue lower_predicate_conjuncts(const std::vector<const ast::Expr*>& conjuncts, const TableDef& table,
                                   std::string_view qualifier, std::string_view clause) {
  // A named object, so it lives until the function returns and spans the lowering of all the
  // conjuncts.
  const ColumnIndexScope index(table);
  // A single conjunct is returned bare, without an "and" around it. An empty list gets past this
  // test and yields an "and" with empty "args".
  if (conjuncts.size() == 1) return lower_predicate(*conjuncts.front(), table, qualifier, clause);
  JsonValue::Array args;
  args.reserve(conjuncts.size());
  for (const ast::Expr* c : conjuncts) args.push_back(lower_predicate(*c, table, qualifier, clause));
  JsonValue::Object o;
  o["args"] = JsonValue(std::move(args));
  o["op"] = JsonValue("and");
  return JsonValue(std::move(o));
}

JsonValue literal_to_json(const ast::Expr& expr) {
  if (const auto* i = std::get_if<ast::IntLiteral>(&expr)) return JsonValue(i->value);
  // A fractional literal is exact, as in value expressions: 1.005 is no double.
  if (const auto* f = std::get_if<ast::FloatLiteral>(&expr)) return literal_value(*f);
  if (const auto* s = std::get_if<ast::StringLiteral>(&expr)) return JsonValue(s->value);
  if (const auto* b = std::get_if<ast::BoolLiteral>(&expr)) return JsonValue(b->value);
  // SQL NULL becomes a default-constructed JsonValue.
  if (std::holds_alternative<ast::NullLiteral>(expr)) return JsonValue();
  // PredicateLowering::literal tests for a literal first and names its own clause, so this wording
  // is met by callers that come here directly.
  bind_error("WHERE predicate RHS must be a literal", expr_loc(expr));
}

JsonValue lower_predicate(const ast::Expr& expr, const TableDef& table, std::string_view qualifier,
                          std::string_view clause) {
  return PredicateLowering(table, qualifier, clause).lower(expr);
}

// An expression of another shape gives nullopt, not an error, so the caller decides what a
// mismatch means. b.ts - 5 gives offset -5 and b.ts + 5 gives 5. The column must come first: 5 +
// b.ts does not match.
std::optional<OffsetMatch> match_ts_plus_offset(const ast::Expr& expr) {
  if (const auto* a = std::get_if<std::unique_ptr<ast::ArithOp>>(&expr)) {
    const ast::ArithOp& op = **a;
    if (op.operands.size() != 2 || !is_column(op.operands[0])) return std::nullopt;
    const auto* n = std::get_if<ast::IntLiteral>(&op.operands[1]);
    if (n == nullptr) return std::nullopt;
    auto [alias, column] = qualified_column(op.operands[0]);
    if (op.op == ast::ArithKind::Add) return OffsetMatch{std::move(alias), std::move(column), n->value};
    if (op.op == ast::ArithKind::Sub) return OffsetMatch{std::move(alias), std::move(column), -n->value};
    return std::nullopt;
  }
  if (is_column(expr)) {
    auto [alias, column] = qualified_column(expr);
    // A column alone counts as offset zero, so callers need no separate case for plain equality of
    // times.
    return OffsetMatch{std::move(alias), std::move(column), 0};
  }
  return std::nullopt;
}

namespace lowering {

// Passes no clause, so the default argument declared for lower_predicate applies.
JsonValue predicate(const ast::Expr& expr, const TableDef& table, std::string_view qualifier) {
  return lower_predicate(expr, table, qualifier);
}

}  // namespace lowering

}  // namespace rivul::sql
