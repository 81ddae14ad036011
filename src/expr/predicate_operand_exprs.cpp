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
  auto it = o.find(key);
  if (it == o.end()) return;
  exprs.push_back(std::move(it->second));
  o.erase(it);
  o[column_key] = JsonValue(synthetic_name(exprs.size() - 1));
}

}  // namespace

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
  JsonValue rewritten = program;
  std::vector<JsonValue> exprs;
  lift_predicate_operand_exprs(rewritten, exprs);
  auto node = std::make_unique<PredWithOperandExprsNode>();
  for (const JsonValue& e : exprs) node->operands.push_back(compile_value_expr(e));
  node->inner = pred_detail::compile_pred(rewritten);
  return node;
}

pred_detail::PredResult PredWithOperandExprsNode::eval(const ColumnLookup& lookup) const {
  const auto resolve = [&](const std::string& name) -> JsonValue {
    if (auto n = synthetic_operand_index(name)) return *n < operands.size() ? operands[*n]->eval(lookup) : JsonValue();
    return lookup(name);
  };
  return inner->eval(ColumnLookup(resolve));
}

}  // namespace value_expr_detail

JsonValue SynthOperandResolver::operator()(const std::string& name) const {
  if (auto n = value_expr_detail::synthetic_operand_index(name)) {
    return *n < exprs_.size() ? exprs_[*n].eval(inner_) : JsonValue();
  }
  return inner_(name);
}

PredicateOperandExprs PredicateOperandExprs::build(const JsonValue& program) {
  PredicateOperandExprs out{program, {}};
  std::vector<JsonValue> exprs;
  value_expr_detail::lift_predicate_operand_exprs(out.predicate, exprs);
  for (const JsonValue& e : exprs) out.exprs.push_back(CompiledValueExpr{value_expr_detail::compile_value_expr(e)});
  return out;
}

}  // namespace rivul::operators
