#include "cluster/built_in_operators_impl.h"

#include <limits>
#include <stdexcept>
#include <vector>

#include "config/json.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "expr/column_lookup.h"
#include "expr/json_predicate.h"
#include "expr/predicate_operand_exprs.h"

namespace rivul {

template class MapOperator<std::int64_t, std::int64_t>;
template class MapOperator<std::string, std::string>;
template class MapOperator<std::int64_t, std::string>;
template class MapOperator<std::string, std::int64_t>;
template class FilterOperator<std::int64_t>;
template class FilterOperator<std::string>;

namespace cluster {

std::optional<std::int64_t> parse_leading_int64(std::string_view text) noexcept {
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < text.size() && space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !digit(text[i])) return std::nullopt;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : std::numeric_limits<std::int64_t>::max();
  std::uint64_t value = 0;
  for (; i < text.size() && digit(text[i]); ++i) {
    const auto d = static_cast<std::uint64_t>(text[i] - '0');
    if (value > (limit - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  // -(2^63) has no positive counterpart: negate in unsigned arithmetic.
  return negative ? static_cast<std::int64_t>(~value + 1) : static_cast<std::int64_t>(value);
}

std::shared_ptr<Operator<std::int64_t, std::int64_t>> make_identity_int64(const plugin::BuildContext&) {
  return std::make_shared<MapOperator<std::int64_t, std::int64_t>>([](const std::int64_t& v) { return v; },
                                                                   "identity_int64");
}

std::shared_ptr<Operator<std::int64_t, std::int64_t>> make_multiply_int64(const plugin::BuildContext& ctx) {
  std::int64_t factor = 1;
  if (auto it = ctx.params.find("factor"); it != ctx.params.end()) factor = parse_leading_int64(it->second).value_or(1);
  const auto by = static_cast<std::uint64_t>(factor);
  return std::make_shared<MapOperator<std::int64_t, std::int64_t>>(
      [by](const std::int64_t& v) { return static_cast<std::int64_t>(static_cast<std::uint64_t>(v) * by); },
      "multiply_int64");
}

std::shared_ptr<Operator<std::int64_t, std::int64_t>> make_even_filter_int64(const plugin::BuildContext&) {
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
  auto operands = std::make_shared<const operators::PredicateOperandExprs>(operators::PredicateOperandExprs::build(program));
  std::shared_ptr<const operators::pred_detail::PredNode> predicate =
      operators::pred_detail::compile_pred(operands->predicate);
  return std::make_shared<FilterOperator<std::string>>(
      [operands, predicate](const std::string& value) {
        // A record has no columns: every name reads as the whole value.
        auto whole = [&value](const std::string&) { return config::JsonValue(value); };
        const operators::SynthOperandResolver resolver(operands->exprs, whole);
        return predicate->eval(resolver) == operators::pred_detail::PredResult::True;
      },
      "filter_string_predicate");
}

}  // namespace cluster

}  // namespace rivul
