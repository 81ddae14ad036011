/*
 * Lets a comparison take whole expressions as operands although the predicate compiler works with
 * column names. Each expression is moved into a list, and a column name carrying its list position
 * takes its place. While the rewritten predicate runs, a wrapping lookup recognises such names and
 * evaluates the expression at that position, so lifting and compiling must keep the same order.
 * The result is either one node holding both parts, or a rewritten program with its expressions
 * beside it. The first_fault pair walks compiled trees without evaluating them.
 */
#include "expr/predicate_operand_exprs.h"

#include <charconv>
#include <limits>

namespace rivul::operators {

using config::JsonValue;

namespace value_expr_detail {

namespace {

constexpr std::string_view kSyntheticPrefix = "$expr";

std::string synthetic_name(std::size_t n) { return std::string(kSyntheticPrefix) + std::to_string(n); }

// Replaces key (holding an expression) by column_key naming its synthetic column.
void lift_key(JsonValue::Object& o, std::string_view key, std::string_view column_key, std::vector<JsonValue>& exprs) {
  // The new name is the expression's position in exprs, so a list that already holds two entries
  // yields "$expr2". A value already stored under column_key is overwritten.
  auto it = o.find(key);
  if (it == o.end()) return;
  exprs.push_back(std::move(it->second));
  o.erase(it);
  o[column_key] = JsonValue(synthetic_name(exprs.size() - 1));
}

}  // namespace

// "$expr12" gives 12, while "$expr" and "$expr1x" give nothing and are treated as ordinary column
// names.
std::optional<std::size_t> synthetic_operand_index(std::string_view name) {
  if (name.size() <= kSyntheticPrefix.size() || !name.starts_with(kSyntheticPrefix)) return std::nullopt;
  const std::string_view digits = name.substr(kSyntheticPrefix.size());
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::size_t n = 0;
  // A number too large for size_t lies past every list: it reads as null.
  if (std::from_chars(digits.data(), digits.data() + digits.size(), n).ec != std::errc()) {
    return std::numeric_limits<std::size_t>::max();
  }
  return n;
}

// Looks under the same child keys, "args" and "arg", as lift_predicate_operand_exprs. The two must
// stay in step, because compile_pred_with_operand_exprs skips lifting when this returns false.
bool predicate_has_operand_exprs(const JsonValue& program) {
  const auto* o = std::get_if<JsonValue::Object>(&program.value);
  if (o == nullptr) return false;
  if (o->contains("col_expr") || o->contains("rhs_expr")) return true;
  if (auto args = o->find("args"); args != o->end() && args->second.is<JsonValue::Array>()) {
    for (const JsonValue& a : args->second.get<JsonValue::Array>()) {
      if (predicate_has_operand_exprs(a)) return true;
    }
  }
  if (auto arg = o->find("arg"); arg != o->end()) return predicate_has_operand_exprs(arg->second);
  return false;
}

// A node's own operands are numbered before those of its children. A lifted expression is not
// searched for further operands; it leaves the tree whole.
void lift_predicate_operand_exprs(JsonValue& program, std::vector<JsonValue>& exprs) {
  auto* o = std::get_if<JsonValue::Object>(&program.value);
  if (o == nullptr) return;
  lift_key(*o, "col_expr", "col", exprs);
  lift_key(*o, "rhs_expr", "rhs_col", exprs);
  if (auto args = o->find("args"); args != o->end() && args->second.is<JsonValue::Array>()) {
    for (JsonValue& a : args->second.get<JsonValue::Array>()) lift_predicate_operand_exprs(a, exprs);
  }
  if (auto arg = o->find("arg"); arg != o->end()) lift_predicate_operand_exprs(arg->second, exprs);
}

std::unique_ptr<pred_detail::PredNode> compile_pred_with_operand_exprs(const JsonValue& program) {
  if (!predicate_has_operand_exprs(program)) return pred_detail::compile_pred(program);
  // Lifting edits the tree in place, so it works on a copy and the caller's program stays as it
  // was.
  JsonValue rewritten = program;
  std::vector<JsonValue> exprs;
  lift_predicate_operand_exprs(rewritten, exprs);
  auto node = std::make_unique<PredWithOperandExprsNode>();
  // Compiled in list order, so that operands[N] is the expression named "$expr<N>".
  for (const JsonValue& e : exprs) node->operands.push_back(compile_value_expr(e));
  node->inner = pred_detail::compile_pred(rewritten);
  return node;
}

pred_detail::PredResult PredWithOperandExprsNode::eval(const ColumnLookup& lookup) const {
  const auto resolve = [&](const std::string& name) -> JsonValue {
    // Operands read their columns through the outer lookup, not through resolve. One that the
    // inner tree never asks for is not evaluated.
    if (auto n = synthetic_operand_index(name)) return *n < operands.size() ? operands[*n]->eval(lookup) : JsonValue();
    return lookup(name);
  };
  return inner->eval(ColumnLookup(resolve));
}

}  // namespace value_expr_detail

// Node types not tested for here count as holding no fault.
std::optional<std::string> first_fault(const pred_detail::PredNode& program) {
  using namespace pred_detail;  // NOLINT(google-build-using-namespace)
  const auto first_of = [](const std::vector<std::unique_ptr<PredNode>>& children) -> std::optional<std::string> {
    for (const auto& child : children) {
      if (auto fault = first_fault(*child)) return fault;
    }
    return std::nullopt;
  };
  if (const auto* thrown = dynamic_cast<const PredThrowNode*>(&program)) return thrown->message;
  if (const auto* all = dynamic_cast<const AndNode*>(&program)) return first_of(all->children);
  if (const auto* any = dynamic_cast<const OrNode*>(&program)) return first_of(any->children);
  if (const auto* negated = dynamic_cast<const NotNode*>(&program)) return first_fault(*negated->child);
  if (const auto* lifted = dynamic_cast<const value_expr_detail::PredWithOperandExprsNode*>(&program)) {
    // The rewritten tree is searched before the operands, so its fault is the one reported when
    // both have one.
    if (auto fault = first_fault(*lifted->inner)) return fault;
    for (const auto& operand : lifted->operands) {
      if (auto fault = first_fault(*operand)) return fault;
    }
  }
  return std::nullopt;
}

std::optional<std::string> first_fault(const value_expr_detail::ValueNode& program) {
  using namespace value_expr_detail;  // NOLINT(google-build-using-namespace)
  if (const auto* thrown = dynamic_cast<const ValueThrowNode*>(&program)) return thrown->message;
  if (const auto* call = dynamic_cast<const OpNode*>(&program)) {
    for (const auto& arg : call->args) {
      if (auto fault = first_fault(*arg)) return fault;
    }
  }
  // Branches are searched in order, each condition before its result, and the optional else comes
  // last.
  if (const auto* choice = dynamic_cast<const CaseNode*>(&program)) {
    for (const auto& branch : choice->branches) {
      if (auto fault = first_fault(*branch.when)) return fault;
      if (auto fault = first_fault(*branch.then)) return fault;
    }
    if (choice->else_expr) return first_fault(*choice->else_expr);
  }
  return std::nullopt;
}

// Holds the expression list by reference, so that list must outlive the resolver.
JsonValue SynthOperandResolver::operator()(const std::string& name) const {
  if (auto n = value_expr_detail::synthetic_operand_index(name)) {
    return *n < exprs_.size() ? exprs_[*n].eval(inner_) : JsonValue();
  }
  return inner_(name);
}

// A program without operand expressions comes back unchanged with an empty list.
PredicateOperandExprs PredicateOperandExprs::build(const JsonValue& program) {
  PredicateOperandExprs out{program, {}};
  std::vector<JsonValue> exprs;
  value_expr_detail::lift_predicate_operand_exprs(out.predicate, exprs);
  for (const JsonValue& e : exprs) out.exprs.push_back(CompiledValueExpr{value_expr_detail::compile_value_expr(e)});
  return out;
}

}  // namespace rivul::operators
