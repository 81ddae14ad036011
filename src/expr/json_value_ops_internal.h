#pragma once

// Shared between the operation files of value expressions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "expr/json_value_expr.h"

namespace rivul::operators::value_expr_detail {

// A count, position, index, length or timestamp argument: an integer, or a
// double truncated toward zero; any other cell gives nothing.
std::optional<std::int64_t> integer_arg(const config::JsonValue& cell);

// add, sub, mul, div and mod of two evaluated arguments.
config::JsonValue arithmetic(ValueOp op, const config::JsonValue& a, const config::JsonValue& b);

// The string, time and JSON operations; argument counts are already checked.
config::JsonValue eval_text_op(ValueOp op, std::vector<config::JsonValue>& args);

}  // namespace rivul::operators::value_expr_detail
