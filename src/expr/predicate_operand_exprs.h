#pragma once

// Comparison operands that are value expressions ("col_expr", "rhs_expr"):
// they are lifted out of the predicate into synthetic columns "$expr<N>",
// which a lookup wrapper evaluates on demand.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expr/json_predicate.h"
#include "expr/json_value_expr.h"

namespace rivul::operators {

namespace value_expr_detail {

// The position N of a synthetic column name "$expr<N>".
std::optional<std::size_t> synthetic_operand_index(std::string_view name);

class PredWithOperandExprsNode final : public pred_detail::PredNode {
 public:
  std::unique_ptr<pred_detail::PredNode> inner;
  std::vector<std::unique_ptr<ValueNode>> operands;
  pred_detail::PredResult eval(const ColumnLookup& lookup) const override;
};

bool predicate_has_operand_exprs(const config::JsonValue& program);
// Rewrites program in place and appends the lifted expressions to exprs, in
// pre-order, "col_expr" before "rhs_expr" at each node.
void lift_predicate_operand_exprs(config::JsonValue& program, std::vector<config::JsonValue>& exprs);
// The plain tree when the program has no operand expression.
std::unique_ptr<pred_detail::PredNode> compile_pred_with_operand_exprs(const config::JsonValue& program);

}  // namespace value_expr_detail

// The message of the first fault a compiled program holds, depth first, or
// none: for operators that refuse a faulty program when they are built
// rather than fail on the first row that reaches the fault.
std::optional<std::string> first_fault(const pred_detail::PredNode& program);
std::optional<std::string> first_fault(const value_expr_detail::ValueNode& program);

// Answers synthetic names from the expressions (evaluated with the inner lookup
// each time), every other name from the inner lookup.
class SynthOperandResolver {
 public:
  SynthOperandResolver(const std::vector<CompiledValueExpr>& exprs, const ColumnLookup& inner)
      : exprs_(exprs), inner_(inner) {}
  config::JsonValue operator()(const std::string& name) const;

 private:
  const std::vector<CompiledValueExpr>& exprs_;
  ColumnLookup inner_;
};

// The operand expressions of one predicate, for operators that keep the
// compiled predicate apart.
struct PredicateOperandExprs {
  config::JsonValue predicate;  // rewritten: "$expr<N>" columns in place of the expressions
  std::vector<CompiledValueExpr> exprs;

  static PredicateOperandExprs build(const config::JsonValue& program);
};

}  // namespace rivul::operators
