/*
 * Wraps small per-record functions in map and filter operators. Parameters are read and converted
 * once, when the factory runs, and the function captures the result, so no record pays for parsing
 * them. The functions keep nothing from one record to the next. Number parameters and number texts
 * fall back to a default when unreadable, whereas a missing predicate stops the build.
 */
#include "cluster/built_in_operators.h"

#include <stdexcept>
#include <vector>

#include "json/json.h"
#include "core/leading_int64.h"
#include "expr/column_lookup.h"
#include "expr/json_predicate.h"
#include "expr/predicate_operand_exprs.h"

namespace rivul::cluster {

std::shared_ptr<Operator<std::int64_t, std::int64_t>> make_identity_int64(const plugin::BuildContext&) {
  return std::make_shared<MapOperator<std::int64_t, std::int64_t>>([](const std::int64_t& v) { return v; },
                                                                   "identity_int64");
}

std::shared_ptr<Operator<std::int64_t, std::int64_t>> make_multiply_int64(const plugin::BuildContext& ctx) {
  std::int64_t factor = 1;
  // "3x" gives 3; "x" gives 1, which passes values through unchanged.
  if (auto it = ctx.params.find("factor"); it != ctx.params.end()) factor = parse_leading_int64(it->second).value_or(1);
  // Multiplied as unsigned, because signed overflow is undefined: the largest 64-bit value times 2
  // gives -2.
  const auto by = static_cast<std::uint64_t>(factor);
  return std::make_shared<MapOperator<std::int64_t, std::int64_t>>(
      [by](const std::int64_t& v) { return static_cast<std::int64_t>(static_cast<std::uint64_t>(v) * by); },
      "multiply_int64");
}

std::shared_ptr<Operator<std::int64_t, std::int64_t>> make_even_filter_int64(const plugin::BuildContext&) {
  // The bit test holds for negative values too: -4 stays and -3 is dropped.
  return std::make_shared<FilterOperator<std::int64_t>>([](const std::int64_t& v) { return (v & 1) == 0; },
                                                        "even_filter_int64");
}

std::shared_ptr<Operator<std::string, std::string>> make_identity_string(const plugin::BuildContext&) {
  return std::make_shared<MapOperator<std::string, std::string>>([](const std::string& v) { return v; },
                                                                 "identity_string");
}

std::shared_ptr<Operator<std::int64_t, std::string>> make_int64_to_string(const plugin::BuildContext&) {
  return std::make_shared<MapOperator<std::int64_t, std::string>>([](const std::int64_t& v) { return std::to_string(v); },
                                                                  "int64_to_string");
}

// Text without a leading integer still yields a record, and its 0 looks the same downstream as a
// real "0".
std::shared_ptr<Operator<std::string, std::int64_t>> make_string_to_int64(const plugin::BuildContext&) {
  return std::make_shared<MapOperator<std::string, std::int64_t>>(
      [](const std::string& v) { return parse_leading_int64(v).value_or(0); }, "string_to_int64");
}

std::shared_ptr<Operator<std::string, std::string>> make_filter_string_predicate(const plugin::BuildContext& ctx) {
  // The predicate is data: an "env://" text stays as it is.
  auto it = ctx.params.find("predicate");
  if (it == ctx.params.end() || it->second.empty()) {
    throw std::runtime_error("filter_string_predicate: 'predicate' param is required");
  }
  const config::JsonValue program = config::parse(it->second);
  // Held by shared pointer, so copies of the filter function share one parsed program, and the
  // expressions live as long as any copy that reads them.
  auto operands = std::make_shared<const operators::PredicateOperandExprs>(operators::PredicateOperandExprs::build(program));
  std::shared_ptr<const operators::pred_detail::PredNode> predicate =
      operators::pred_detail::compile_pred(operands->predicate);
  return std::make_shared<FilterOperator<std::string>>(
      [operands, predicate](const std::string& value) {
        // A record has no columns: every name reads as the whole value.
        auto whole = [&value](const std::string&) { return config::JsonValue(value); };
        // Built anew for each record, since it reads through a lambda that refers to the current
        // value.
        const operators::SynthOperandResolver resolver(operands->exprs, whole);
        // Only True keeps the record; any other result drops it.
        return predicate->eval(resolver) == operators::pred_detail::PredResult::True;
      },
      "filter_string_predicate");
}

}  // namespace rivul::cluster
