#pragma once

// The built-in SQL functions, each described once: its names, the arguments
// it takes, the type of its result, and its kernels over single rows and,
// where it has one, over whole columns. The binder types a call from this
// table, the program compiler finds its operation here, and the row and
// columnar evaluators call its kernels, so a result cell always has the kind
// its type says. docs/adding-a-sql-function.md shows how to add one.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/type.h"
#include "expr/json_value_expr.h"

namespace rivul::columnar {
class Array;
}

namespace rivul::operators::value_expr_detail {

// What the binder knows of an argument before any row is seen.
struct ArgType {
  std::shared_ptr<columnar::DataType> type;
  bool null_literal = false;                    // NULL as written
  std::optional<std::int64_t> integer_literal;  // the value of an integer literal
};

// The type of a call's result from its arguments'. Throws
// std::invalid_argument with the refusal for an argument list no row can make
// valid.
using TypeRule = std::shared_ptr<columnar::DataType> (*)(const std::vector<ArgType>& args);

// One call over its evaluated arguments, which the kernel may take apart.
using RowKernel = config::JsonValue (*)(std::vector<config::JsonValue>& args, const OpExtras& extras);

// Reads the keys beside "args" the operation takes from its program node;
// the fault's message, or null.
using ExtrasReader = const char* (*)(const config::JsonValue& program, std::size_t arg_count, OpExtras& extras);

// One operand of a columnar kernel: a value per row, or one for every row.
struct ColumnarOperand {
  const double* values = nullptr;
  bool scalar = false;
  double scalar_value = 0;
};

// One operand of a columnar decimal kernel: unscaled values at a scale, read
// from 128-bit values, from 64-bit integers, or one for every row.
struct DecimalOperand {
  const __int128* values = nullptr;
  const std::int64_t* integers = nullptr;
  bool scalar = false;
  __int128 scalar_value = 0;
  std::int32_t scale = 0;

  __int128 at(std::size_t i) const noexcept {
    return scalar ? scalar_value : (values != nullptr ? values[i] : __int128(integers[i]));
  }
};

// An argument of a call over whole columns of any kind: the column of the
// batch's rows, or one literal for every row (the literal set, array null).
struct BatchArg {
  const columnar::Array* array = nullptr;
  const config::JsonValue* literal = nullptr;
};

// The same argument before any batch is seen: the column's type, or the
// literal.
struct BatchArgType {
  std::shared_ptr<columnar::DataType> type;
  const config::JsonValue* literal = nullptr;
};

// The same function over whole columns, for calls of one or two numeric
// arguments: `real` over doubles (y null for one argument), and `integer`
// over 64-bit integers where the function keeps integers exact, clearing
// valid[i] where it has no value. Either may be absent; both absent is no
// columnar kernel.
struct ColumnarKernel {
  void (*real)(const ColumnarOperand& x, const ColumnarOperand* y, std::int64_t n, double* out) = nullptr;
  void (*integer)(const std::int64_t* x, const std::int64_t* y, std::size_t n, std::int64_t* out,
                  std::uint8_t* valid) = nullptr;
  // An integer first argument gives an integer whatever the second is (the
  // digits of round); such calls with a double second have no columnar form.
  bool integer_by_first = false;
  // Over exact decimals (an integer is one of scale 0), with the row-wise
  // results: unscaled values at `scale` (the sum of the operands' scales when
  // product_scale, else the larger), valid[i] cleared where the exact result
  // passes 38 digits.
  void (*decimal)(const DecimalOperand& x, const DecimalOperand* y, std::int32_t scale, std::size_t n, __int128* out,
                  std::uint8_t* valid) = nullptr;
  bool product_scale = false;
  // Over columns of texts and times with literals beside them: whether a call
  // over arguments of these kinds has the form (a call the row kernel would
  // fail keeps it row by row, with its message), and the values, an array of
  // the type the function's type rule gives for them. `batch` gives null when
  // an allocation fails or a row holds a value the loop does not take; the
  // row kernel then runs the batch.
  bool (*batch_fits)(std::span<const BatchArgType> args) = nullptr;
  std::shared_ptr<columnar::Array> (*batch)(std::span<const BatchArg> args, std::int64_t n) = nullptr;
};

// A kernel over whole columns of texts and times alone.
constexpr ColumnarKernel batch_kernel(bool (*fits)(std::span<const BatchArgType>),
                                      std::shared_ptr<columnar::Array> (*run)(std::span<const BatchArg>, std::int64_t)) {
  ColumnarKernel k;
  k.batch_fits = fits;
  k.batch = run;
  return k;
}

inline constexpr std::uint8_t kAnyCount = 255;

// The argument counts a call may have, and the end of its message when it has
// another: "json_value_expr: '" + name + tail.
struct Arity {
  std::uint8_t min = 0;
  std::uint8_t max = kAnyCount;
  const char* tail = nullptr;
  bool even = false;
  const char* fixed_name = nullptr;  // the name in the message whatever the program wrote
};

// The argument lists a function is meant for, one letter per argument:
// n a number (i, f or d), i an integer, f a double, d a decimal, s a text,
// b a boolean, k any of these, t a time in epoch milliseconds, u a time unit
// or field name, w a date-time text, j a JSON text, p a JSON path, l a list,
// m a map, r a row; "-" is a call without arguments. Other arguments give
// null, never an error.
using Signatures = std::array<std::string_view, 3>;

struct BuiltinFunction {
  std::string_view name;
  std::string_view alias;  // a second name of the same function, or empty
  Arity arity;
  Signatures accepts;
  // What the function reference (docs/functions.md) says of it: how SQL
  // writes a call when not only as name(args), and what the call gives, in
  // one line.
  std::string_view written;
  std::string_view meaning;
  TypeRule result_type;
  RowKernel row;
  ColumnarKernel columnar = {};
  ExtrasReader extras = nullptr;
  // Each argument is converted to the result's type before the call, so the
  // result has it whichever argument it came from.
  bool coerces_arguments = false;
};

// Every built-in function, at the position of its ValueOp.
std::span<const BuiltinFunction> builtin_functions();
const BuiltinFunction& builtin_function(ValueOp op);
// By name or alias (exact match); null for any other name.
const BuiltinFunction* find_builtin_function(std::string_view name);

// The one type of the values of arguments that meet in one result
// (COALESCE, GREATEST, LEAST): their type when they agree, else the numeric
// type that holds them all (a double when any is one, else a decimal when any
// is one, else BIGINT); the first argument's type when they are not all
// numbers. NULL takes any type and an integer literal within 32 bits the type
// of the integers beside it.
std::shared_ptr<columnar::DataType> common_value_type(const std::vector<ArgType>& args);

// DECIMAL(precision, scale) brought into 1 to 38 digits and a scale of 0 to
// the precision.
std::shared_ptr<columnar::DataType> clamped_decimal(std::int64_t precision, std::int64_t scale);

}  // namespace rivul::operators::value_expr_detail
