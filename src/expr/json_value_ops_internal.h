#pragma once

// Shared between the operation files of value expressions.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "expr/builtin_functions.h"
#include "expr/json_value_expr.h"

namespace rivul::operators::value_expr_detail {

// A count, position, index, length or timestamp argument: an integer, or a
// double truncated toward zero; any other cell gives nothing.
std::optional<std::int64_t> integer_arg(const config::JsonValue& cell);
// A time argument in epoch milliseconds: an integer as integer_arg reads it,
// or a timestamp's text (as a Parquet or text-timestamp row carries it);
// nothing for any other cell.
std::optional<std::int64_t> time_arg(const config::JsonValue& cell);

// The digits round and trunc take, either side of the point.
inline constexpr std::int64_t kMaxRoundDigits = 1000;
// An integer rounded (half away from zero) or cut at digits after the point,
// exactly: itself unless digits is negative; nothing when the result leaves
// the int64 range or digits is beyond kMaxRoundDigits.
std::optional<std::int64_t> round_int64(bool round, std::int64_t x, std::int64_t digits);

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

// The row kernels of the built-in functions (builtin_functions.cpp lists
// them); argument counts are already checked. Numeric, conditional, cast and
// collection kernels are in json_value_ops.cpp, string, time and JSON kernels
// in json_value_text_ops.cpp.
namespace kernels {

using Args = std::vector<config::JsonValue>;
using config::JsonValue;

JsonValue neg(Args& args, const OpExtras& extras);
JsonValue abs(Args& args, const OpExtras& extras);
JsonValue floor(Args& args, const OpExtras& extras);
JsonValue ceil(Args& args, const OpExtras& extras);
JsonValue round(Args& args, const OpExtras& extras);
JsonValue trunc(Args& args, const OpExtras& extras);
JsonValue sign(Args& args, const OpExtras& extras);
JsonValue sqrt(Args& args, const OpExtras& extras);
JsonValue exp(Args& args, const OpExtras& extras);
JsonValue ln(Args& args, const OpExtras& extras);
JsonValue log10(Args& args, const OpExtras& extras);
JsonValue power(Args& args, const OpExtras& extras);

JsonValue coalesce(Args& args, const OpExtras& extras);
JsonValue nullif(Args& args, const OpExtras& extras);
JsonValue greatest(Args& args, const OpExtras& extras);
JsonValue least(Args& args, const OpExtras& extras);

JsonValue cast_int(Args& args, const OpExtras& extras);
JsonValue cast_float(Args& args, const OpExtras& extras);
JsonValue cast_str(Args& args, const OpExtras& extras);
JsonValue cast_bool(Args& args, const OpExtras& extras);
JsonValue cast_decimal(Args& args, const OpExtras& extras);

JsonValue make_array(Args& args, const OpExtras& extras);
JsonValue element_at(Args& args, const OpExtras& extras);
JsonValue make_row(Args& args, const OpExtras& extras);
JsonValue field_at(Args& args, const OpExtras& extras);
JsonValue map(Args& args, const OpExtras& extras);
JsonValue map_get(Args& args, const OpExtras& extras);
JsonValue cardinality(Args& args, const OpExtras& extras);
JsonValue element(Args& args, const OpExtras& extras);

JsonValue concat(Args& args, const OpExtras& extras);
JsonValue upper(Args& args, const OpExtras& extras);
JsonValue lower(Args& args, const OpExtras& extras);
JsonValue char_length(Args& args, const OpExtras& extras);
JsonValue substring(Args& args, const OpExtras& extras);
JsonValue position(Args& args, const OpExtras& extras);
JsonValue replace(Args& args, const OpExtras& extras);
JsonValue btrim(Args& args, const OpExtras& extras);
JsonValue ltrim(Args& args, const OpExtras& extras);
JsonValue rtrim(Args& args, const OpExtras& extras);
JsonValue regexp_extract(Args& args, const OpExtras& extras);
JsonValue split_index(Args& args, const OpExtras& extras);
JsonValue split_part(Args& args, const OpExtras& extras);
JsonValue starts_with(Args& args, const OpExtras& extras);
JsonValue left(Args& args, const OpExtras& extras);
JsonValue right(Args& args, const OpExtras& extras);
JsonValue lpad(Args& args, const OpExtras& extras);
JsonValue rpad(Args& args, const OpExtras& extras);
JsonValue repeat(Args& args, const OpExtras& extras);
JsonValue reverse(Args& args, const OpExtras& extras);
JsonValue initcap(Args& args, const OpExtras& extras);
JsonValue ascii(Args& args, const OpExtras& extras);
JsonValue chr(Args& args, const OpExtras& extras);

JsonValue extract(Args& args, const OpExtras& extras);
JsonValue date_trunc(Args& args, const OpExtras& extras);
JsonValue date_format(Args& args, const OpExtras& extras);
JsonValue to_timestamp(Args& args, const OpExtras& extras);

JsonValue json_value(Args& args, const OpExtras& extras);
JsonValue json_query(Args& args, const OpExtras& extras);
JsonValue json_exists(Args& args, const OpExtras& extras);
JsonValue json_object(Args& args, const OpExtras& extras);

// Over whole columns (json_value_text_ops.cpp): whether a call has the form,
// and its values.
bool text_column_fits(std::span<const BatchArgType> args);
std::shared_ptr<columnar::Array> char_length_batch(std::span<const BatchArg> args, std::int64_t n);
template <bool Upper>
std::shared_ptr<columnar::Array> ascii_case_batch(std::span<const BatchArg> args, std::int64_t n);
bool replace_fits(std::span<const BatchArgType> args);
std::shared_ptr<columnar::Array> replace_batch(std::span<const BatchArg> args, std::int64_t n);
bool split_index_fits(std::span<const BatchArgType> args);
std::shared_ptr<columnar::Array> split_index_batch(std::span<const BatchArg> args, std::int64_t n);
bool regexp_extract_fits(std::span<const BatchArgType> args);
std::shared_ptr<columnar::Array> regexp_extract_batch(std::span<const BatchArg> args, std::int64_t n);
bool extract_fits(std::span<const BatchArgType> args);
std::shared_ptr<columnar::Array> extract_batch(std::span<const BatchArg> args, std::int64_t n);

}  // namespace kernels

}  // namespace rivul::operators::value_expr_detail
