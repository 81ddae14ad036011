#pragma once

// Shared between the operation files of value expressions.

#include <cmath>
#include <cstdint>
#include <limits>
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
// add..mod of two integers: null (nothing) on overflow and division by zero.
inline std::optional<std::int64_t> integer_op(ValueOp op, std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  switch (op) {
    case ValueOp::Add:
      if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
      return r;
    case ValueOp::Sub:
      if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
      return r;
    case ValueOp::Mul:
      if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
      return r;
    case ValueOp::Div:
      if (b == 0 || (a == std::numeric_limits<std::int64_t>::min() && b == -1)) return std::nullopt;
      return a / b;
    default:
      if (b == 0) return std::nullopt;
      if (b == -1) return std::int64_t{0};
      return a % b;
  }
}

// add..mod of two doubles; a division by zero is NaN.
inline double double_op(ValueOp op, double a, double b) {
  switch (op) {
    case ValueOp::Add: return a + b;
    case ValueOp::Sub: return a - b;
    case ValueOp::Mul: return a * b;
    case ValueOp::Div: return b == 0 ? std::numeric_limits<double>::quiet_NaN() : a / b;
    default: return b == 0 ? std::numeric_limits<double>::quiet_NaN() : std::fmod(a, b);
  }
}

// arithmetic() over two unboxed numbers (integer or real), without boxing either.
inline void number_arithmetic(ValueOp op, const Operand& a, const Operand& b, Operand& out) {
  if (a.kind == Operand::Kind::integer && b.kind == Operand::Kind::integer) {
    if (const auto r = integer_op(op, a.integer, b.integer)) {
      out.kind = Operand::Kind::integer;
      out.integer = *r;
    } else {
      out.set_null();
    }
    return;
  }
  out.kind = Operand::Kind::real;
  out.real = double_op(op, a.kind == Operand::Kind::integer ? double(a.integer) : a.real,
                       b.kind == Operand::Kind::integer ? double(b.integer) : b.real);
}

// The string, time and JSON operations; argument counts are already checked.
config::JsonValue eval_text_op(ValueOp op, std::vector<config::JsonValue>& args);

}  // namespace rivul::operators::value_expr_detail
