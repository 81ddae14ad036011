/*
 * Holds the table of built-in functions and answers lookups on it by name and by ValueOp. Each row
 * of the table joins a name, the argument counts it takes, its help text, a rule giving the result
 * type from the argument types, the function that evaluates one row and, for some, loops over
 * whole columns and a reader of extra program members. A row's position in the table is its
 * ValueOp number, so the order of the rows is part of the contract. The type rules look only at
 * types and literals, while the column loops get values with a validity byte per row and turn a
 * row null by clearing it. The table is constant and the two lookup indexes are built from it on
 * first use.
 */
#include "expr/builtin_functions.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "expr/json_value_ops_internal.h"
#include "json/decimal.h"

namespace rivul::operators::value_expr_detail {

namespace {

namespace col = rivul::columnar;
using Type = col::Type;
using DataTypePtr = std::shared_ptr<col::DataType>;
using config::JsonValue;
using Args = std::vector<ArgType>;

// ---- types ----

bool integer_class(const col::DataType& t) {
  // Unsigned types and TIMESTAMP are not in this class, so rules that test it treat them as other
  // types; arithmetic_type has to handle times before it asks.
  switch (t.id()) {
    case Type::INT8:
    case Type::INT16:
    case Type::INT32:
    case Type::INT64: return true;
    default: return false;
  }
}

bool decimal(const col::DataType& t) { return t.id() == Type::DECIMAL128; }

// The cast is unchecked: call it only after decimal(t) has returned true.
const col::DecimalType& as_decimal_type(const col::DataType& t) { return static_cast<const col::DecimalType&>(t); }

// The type of the first argument, or the given type when there are no arguments, so that rules of
// functions without a fixed count need no check of their own.
DataTypePtr first_or(const Args& args, DataTypePtr otherwise) {
  return args.empty() ? std::move(otherwise) : args.front().type;
}

DataTypePtr text(const Args&) { return col::utf8(); }
DataTypePtr integer(const Args&) { return col::int64(); }
DataTypePtr real(const Args&) { return col::float64(); }
DataTypePtr boolean(const Args&) { return col::boolean(); }
DataTypePtr first_argument(const Args& args) { return first_or(args, col::utf8()); }
// The empty case is caught here because common_value_type reads the first argument when no type is
// left to compare.
DataTypePtr common(const Args& args) { return args.empty() ? col::utf8() : common_value_type(args); }

// A decimal is read as (precision, scale), an integer as (19, 0).
std::optional<std::pair<std::int64_t, std::int64_t>> exact_digits(const col::DataType& t) {
  // The largest BIGINT, 9223372036854775807, has 19 digits. The narrower integers are counted as
  // 19 too, which gives a wider result type than they need.
  if (integer_class(t)) return std::pair<std::int64_t, std::int64_t>{19, 0};
  if (decimal(t)) return std::pair<std::int64_t, std::int64_t>{as_decimal_type(t).precision(), as_decimal_type(t).scale()};
  return std::nullopt;
}

// Decimal arithmetic: the type that holds every exact result.
DataTypePtr decimal_arithmetic(ValueOp op, const col::DataType& left, const col::DataType& right) {
  const auto l = exact_digits(left);
  const auto r = exact_digits(right);
  // Null means that this rule does not apply: one side is neither integer nor decimal, or both are
  // integers. arithmetic_type then goes on to BIGINT or DOUBLE.
  if (!l || !r || (!decimal(left) && !decimal(right))) return nullptr;
  const auto [p1, s1] = *l;
  const auto [p2, s2] = *r;
  switch (op) {
    case ValueOp::Add:
    case ValueOp::Sub: {
      // The finer scale is kept, and the wider whole part gets one digit for the carry.
      // DECIMAL(10, 2) + DECIMAL(8, 4) has s = 4 and whole parts of 8 and 4 digits, so it becomes
      // DECIMAL(13, 4).
      const std::int64_t s = std::max(s1, s2);
      return clamped_decimal(s + std::max(p1 - s1, p2 - s2) + 1, s);
    }
    // Scales add up in a product: DECIMAL(10, 2) * DECIMAL(8, 4) is DECIMAL(19, 6). Past 38 digits
    // the clamp keeps the scale and gives up whole digits: two DECIMAL(38, 9) ask for (77, 18) and
    // get (38, 18).
    case ValueOp::Mul: return clamped_decimal(p1 + p2 + 1, s1 + s2);
    case ValueOp::Div: {
      // A quotient keeps at least six digits after the point. Dividing by a value as small as
      // 10^-s2 adds s2 whole digits, hence p1 + s2 before the point: DECIMAL(10, 2) / DECIMAL(8,
      // 4) is DECIMAL(20, 6).
      const std::int64_t s = std::max({s1, s2, std::int64_t{6}});
      return clamped_decimal(p1 + s2 + s, s);
    }
    default: {
      // A remainder is smaller than both operands: it has the integer digits
      // of the smaller and the fraction digits of the finer.
      const std::int64_t s = std::max(s1, s2);
      // DECIMAL(10, 2) % DECIMAL(8, 4) has whole parts of 8 and 4 digits and a finer scale of 4,
      // so it becomes DECIMAL(8, 4).
      return clamped_decimal(std::min(p1 - s1, p2 - s2) + s, s);
    }
  }
}

// The result type of a two-argument operation. A wrong number of arguments gives DOUBLE instead of
// reading past the list; this rule reports no error for it.
template <ValueOp Op>
DataTypePtr arithmetic_type(const Args& args) {
  if (args.size() != 2) return col::float64();
  const col::DataType& l = *args[0].type;
  const col::DataType& r = *args[1].type;
  // A time moved by milliseconds is a time; two times apart are milliseconds.
  if constexpr (Op == ValueOp::Add || Op == ValueOp::Sub) {
    // These cases come first because a TIMESTAMP is neither integer nor decimal and would end as
    // DOUBLE below. That is still what happens to pairs without a rule here, such as the sum of
    // two times or an integer minus a time.
    const bool lt = l.id() == Type::TIMESTAMP;
    const bool rt = r.id() == Type::TIMESTAMP;
    if (lt && rt && Op == ValueOp::Sub) return col::int64();
    if (lt && integer_class(r)) return args[0].type;
    if (rt && integer_class(l) && Op == ValueOp::Add) return args[1].type;
  }
  if (DataTypePtr d = decimal_arithmetic(Op, l, r)) return d;
  return integer_class(l) && integer_class(r) ? col::int64() : col::float64();
}

// Narrow integers widen to BIGINT, while a decimal keeps its type because changing the sign adds
// no digit. same_number uses this rule as well, so a change here also reaches abs, sign, floor and
// ceil.
DataTypePtr negation(const Args& args) {
  if (args.size() != 1) return col::float64();
  if (decimal(*args[0].type)) return args[0].type;
  return integer_class(*args[0].type) ? col::int64() : col::float64();
}

// An integer stays an integer, a decimal keeps its type, anything else is a double.
DataTypePtr same_number(const Args& args) { return args.size() == 1 ? negation(args) : col::float64(); }

DataTypePtr floor_ceil(const Args& args) {
  if (args.size() == 1 && decimal(*args[0].type)) {
    const auto& d = as_decimal_type(*args[0].type);
    // The whole part gets one digit for the carry: ceil of 999.99 in DECIMAL(5, 2) is 1000, which
    // needs 5 - 2 + 1 = 4 digits. With scale 0 nothing is rounded and the type stays.
    return d.scale() == 0 ? args[0].type : clamped_decimal(d.precision() - d.scale() + 1, 0);
  }
  return same_number(args);
}

// Rounded or cut at digits after the point: a decimal keeps the digits asked
// for, with room for the carry that rounding left of the point may add.
DataTypePtr round_trunc(const Args& args) {
  if (args.empty() || args.size() > 2) return col::float64();
  const col::DataType& t = *args[0].type;
  if (integer_class(t)) return col::int64();
  if (!decimal(t)) return col::float64();
  const std::int64_t p = as_decimal_type(t).precision();
  const std::int64_t s = as_decimal_type(t).scale();
  // With one argument the digits are 0. With two they are known only when the second is an integer
  // literal; otherwise the optional is empty and each row may ask for another number.
  std::optional<std::int64_t> digits = 0;
  if (args.size() == 2) digits = args[1].integer_literal;
  // Digits that vary by row may reach the full scale in one row and carry into a new whole digit
  // in another, so the scale stays and the precision grows by one.
  if (!digits) return clamped_decimal(p + 1, s);
  if (*digits >= s) return args[0].type;
  // The dropped fraction digits leave room for the carry: 999.99 in DECIMAL(5, 2) rounded to one
  // digit is 1000.0, which fits DECIMAL(5, 1).
  if (*digits >= 0) return clamped_decimal(p, *digits);
  // Rounding left of the point can carry too: 99 in DECIMAL(2, 0) at -1 becomes 100 and needs a
  // third digit. With a scale above 0 the fraction digits given up already provide it.
  return clamped_decimal(s == 0 ? p + 1 : p, 0);
}

// A decimal sign is -1, 0 or 1, so one digit is enough whatever the precision of the argument.
DataTypePtr sign_type(const Args& args) {
  if (args.size() == 1 && decimal(*args[0].type)) return col::decimal128(1, 0);
  return same_number(args);
}

// A type rule sees the arguments but not the scale and precision members that decimal_extras
// reads, so it can only give the type of a plain DECIMAL.
DataTypePtr cast_decimal_type(const Args&) { return col::decimal128(38, 9); }

// An array without elements has nothing to take a type from and becomes a list of the null type.
DataTypePtr array_type(const Args& args) { return col::list(first_or(args, col::null())); }

DataTypePtr list_element(const Args& args) {
  if (!args.empty() && args[0].type->id() == Type::LIST) {
    return static_cast<const col::ListType&>(*args[0].type).value_type();
  }
  return col::utf8();
}

// An argument that is not a list passes its own type through, unlike in list_element, where it
// gives text.
DataTypePtr element_type(const Args& args) {
  if (args.size() != 1) return col::utf8();
  return args[0].type->id() == Type::LIST ? list_element(args) : args[0].type;
}

// The field names and types are not worked out here: the struct comes back with no fields,
// whatever the arguments are.
DataTypePtr row_type(const Args&) { return col::struct_({}); }

DataTypePtr map_type(const Args& args) {
  // This check must come before args[1] is read below: once the count is even and not zero, there
  // are at least two arguments. Only the first pair decides the key and value types.
  if (args.size() % 2 != 0) throw std::invalid_argument("MAP(...) requires an even number of arguments (key/value pairs)");
  if (args.empty()) return col::map(col::utf8(), col::null());
  return col::map(args[0].type, args[1].type);
}

DataTypePtr map_item(const Args& args) {
  if (!args.empty() && args[0].type->id() == Type::MAP) return static_cast<const col::MapType&>(*args[0].type).item_type();
  return col::utf8();
}

// ---- extras ----

const JsonValue* program_member(const JsonValue& object, std::string_view key) {
  // The pointer returned points into the object given, so use it only while that object lives and
  // is not changed. Null means the key is absent; a key that holds a JSON null still gives a
  // pointer.
  const auto& o = object.get<JsonValue::Object>();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

// A number member as a 32-bit integer, doubles truncated toward zero.
std::optional<std::int32_t> int32_member(const JsonValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v.value)) {
    // Values out of range stop at the nearest limit instead of wrapping: 5000000000 becomes
    // 2147483647.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(*i, std::numeric_limits<std::int32_t>::min(),
                                                               std::numeric_limits<std::int32_t>::max()));
  }
  if (const auto* d = std::get_if<double>(&v.value)) {
    // NaN passes through clamp unchanged, and converting it to an integer is undefined, so it
    // needs its own answer.
    if (std::isnan(*d)) return 0;
    return static_cast<std::int32_t>(std::clamp(std::trunc(*d), double(std::numeric_limits<std::int32_t>::min()),
                                                double(std::numeric_limits<std::int32_t>::max())));
  }
  return std::nullopt;
}

// Reads the members one operation needs from its program into extras. Such readers return null
// when all is well, or an error text with static lifetime. Here a missing field name, or one that
// is not a string, is no error and leaves extras as it was.
const char* field_extras(const JsonValue& program, std::size_t, OpExtras& extras) {
  if (const JsonValue* f = program_member(program, "field"); f != nullptr && f->is<std::string>()) {
    extras.field = f->get<std::string>();
  }
  return nullptr;
}

const char* fields_extras(const JsonValue& program, std::size_t arg_count, OpExtras& extras) {
  if (const JsonValue* f = program_member(program, "fields"); f != nullptr && f->is<JsonValue::Array>()) {
    const auto& names = f->get<JsonValue::Array>();
    // Each name is kept with its argument index, as entries that are not strings are skipped:
    // ["a", null, "c"] over three arguments gives (0, "a") and (2, "c"). Names beyond the last
    // argument are ignored.
    for (std::size_t i = 0; i < names.size() && i < arg_count; ++i) {
      if (names[i].is<std::string>()) extras.fields.emplace_back(i, names[i].get<std::string>());
    }
  }
  return nullptr;
}

// Only the kind of the members is checked here, not their range. The scale is stored before the
// precision is read, so extras may be partly filled when an error comes back.
const char* decimal_extras(const JsonValue& program, std::size_t, OpExtras& extras) {
  if (const JsonValue* s = program_member(program, "scale")) {
    auto v = int32_member(*s);
    if (!v) return "json_value_expr: 'cast_decimal' scale must be a number";
    extras.scale = *v;
  }
  if (const JsonValue* p = program_member(program, "precision")) {
    auto v = int32_member(*p);
    if (!v) return "json_value_expr: 'cast_decimal' precision must be a number";
    extras.precision = *v;
  }
  return nullptr;
}

const char* int_extras(const JsonValue& program, std::size_t, OpExtras& extras) {
  if (const JsonValue* b = program_member(program, "bits")) {
    auto v = int32_member(*b);
    // The test is made on the truncated number, so 32.9 passes as 32, while 8 or a string is
    // refused. Without the member, bits keeps the value it had.
    if (!v || (*v != 16 && *v != 32 && *v != 64)) return "json_value_expr: 'cast_int' bits must be 16, 32 or 64";
    extras.bits = *v;
  }
  return nullptr;
}

const char* str_extras(const JsonValue& program, std::size_t, OpExtras& extras) {
  if (const JsonValue* l = program_member(program, "length")) {
    auto v = int32_member(*l);
    // Truncation comes first here too: 0.5 becomes 0 and is refused. A length above the 32-bit
    // range is taken as 2147483647.
    if (!v || *v < 1) return "json_value_expr: 'cast_str' length must be a positive number";
    extras.length = *v;
  }
  return nullptr;
}

// ---- columnar kernels ----

template <double (*F)(double)>
void real_unary(const ColumnarOperand& x, const ColumnarOperand*, std::int64_t n, double* out) {
  // A scalar operand is computed once and copied to all n rows, without touching values. There is
  // no validity array here: F also runs on rows that are null, so it must accept whatever number
  // lies there.
  if (x.scalar) {
    std::fill(out, out + n, F(x.scalar_value));
    return;
  }
  for (std::int64_t i = 0; i < n; ++i) out[i] = F(x.values[i]);
}

// The test for scalars stands outside the loops, which leaves each loop with plain array reads.
// The second operand must be present, as b is dereferenced without a check.
template <double (*F)(double, double)>
void real_binary(const ColumnarOperand& a, const ColumnarOperand* b, std::int64_t n, double* out) {
  if (a.scalar && b->scalar) {
    std::fill(out, out + n, F(a.scalar_value, b->scalar_value));
  } else if (a.scalar) {
    const double x = a.scalar_value;
    const double* y = b->values;
    for (std::int64_t i = 0; i < n; ++i) out[i] = F(x, y[i]);
  } else if (b->scalar) {
    const double* x = a.values;
    const double y = b->scalar_value;
    for (std::int64_t i = 0; i < n; ++i) out[i] = F(x[i], y);
  } else {
    const double* x = a.values;
    const double* y = b->values;
    for (std::int64_t i = 0; i < n; ++i) out[i] = F(x[i], y[i]);
  }
}

// Runs a checked integer function over the rows, with valid both read and written. A row that is
// already null does not reach F, and one for which F gives no value, such as an overflow, becomes
// null with 0 in out. A missing second column is read as 0, which makes ROUND(x) a rounding at 0
// digits.
template <std::optional<std::int64_t> (*F)(std::int64_t, std::int64_t)>
void integer_loop(const std::int64_t* x, const std::int64_t* y, std::size_t n, std::int64_t* out,
                  std::uint8_t* valid) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::optional<std::int64_t> r = valid[i] != 0 ? F(x[i], y != nullptr ? y[i] : 0) : std::nullopt;
    valid[i] = r ? 1 : 0;
    out[i] = r.value_or(0);
  }
}

// The loops take a plain function of two numbers as a template argument, so this wrapper and the
// next fix the operation at compile time and pass it on.
template <ValueOp Op>
double real_arithmetic(double a, double b) {
  return double_op(Op, a, b);
}

template <ValueOp Op>
std::optional<std::int64_t> integer_arithmetic(std::int64_t a, std::int64_t b) {
  return integer_op(Op, a, b);
}

// A 128-bit integer goes up to about 1.7 * 10^38, so a result can fit the bits and still have more
// digits than a decimal allows. Overflow checks alone do not catch that.
bool within_digits(__int128 v) { return config::dec_wide_fits(v, config::kDecimalMaxDigits); }
// Narrowing keeps the low 64 bits, and the value is unchanged only if it was in range: 2^63 comes
// back as -2^63 and fails the test.
bool within_int64(__int128 v) { return v == __int128(std::int64_t(v)); }

// The row-wise operation itself, for a row whose aligned operands leave 128 bits.
bool wide_decimal(ValueOp op, __int128 a, std::int32_t sa, __int128 b, std::int32_t sb, __int128& out) {
  // The operands come in at their own scales, not multiplied to the common one, because that
  // multiplication is what overflowed. False means that there is no result, and the caller makes
  // the row null.
  const config::Decimal x{config::dec_narrow(a), sa};
  const config::Decimal y{config::dec_narrow(b), sb};
  const std::optional<config::Decimal> r = op == ValueOp::Add ? config::dec_add(x, y) : config::dec_sub(x, y);
  if (!r) return false;
  out = config::dec_wide(r->value);
  return true;
}

// Add and Sub bring both operands to the result scale before they work on the raw integers, so
// that scale must be no coarser than either operand's. Mul does not read it: the raw product
// carries the sum of the two scales, as 1.25 * 0.5 is 125 * 5 = 625 at scale 3, or 0.625.
template <ValueOp Op>
void decimal_arithmetic(const DecimalOperand& x, const DecimalOperand* y, std::int32_t scale, std::size_t n,
                        __int128* out, std::uint8_t* valid) {
  static_assert(Op == ValueOp::Add || Op == ValueOp::Sub || Op == ValueOp::Mul);
  if constexpr (Op == ValueOp::Mul) {
    for (std::size_t i = 0; i < n; ++i) {
      const __int128 a = x.at(i);
      const __int128 b = y->at(i);
      __int128 r = 0;
      // Two factors within 64 bits multiply within 127.
      bool ok = within_int64(a) && within_int64(b) ? (r = a * b, true) : !__builtin_mul_overflow(a, b, &r);
      // The product is computed before the validity is looked at. Neither branch above has
      // undefined overflow, so leftover bits in a null row do not matter, and the row stays null
      // with 0 in out.
      ok = ok && valid[i] != 0 && within_digits(r);
      valid[i] = ok ? 1 : 0;
      out[i] = ok ? r : 0;
    }
  } else {
    // The factors hold for the whole column, so they are computed once. For 1.5 + 0.25 at scale 2,
    // fx is 10 and fy is 1, and the loop adds 150 and 25 to get 175, or 1.75.
    const __int128 fx = config::dec_power_of_ten(scale - x.scale);
    const __int128 fy = config::dec_power_of_ten(scale - y->scale);
    for (std::size_t i = 0; i < n; ++i) {
      // Null rows leave early, so their leftover bits cannot send them down the slow path below.
      if (valid[i] == 0) {
        out[i] = 0;
        continue;
      }
      const __int128 a = x.at(i);
      const __int128 b = y->at(i);
      __int128 ax = a, by = b, r = 0;
      bool ok = true;
      // A factor of 1 needs no multiplication, as ax and by already hold the operands. Only an
      // overflow while aligning goes to the row-wise operation; a sum that overflows, or has too
      // many digits, makes the row null directly.
      if ((fx != 1 && __builtin_mul_overflow(a, fx, &ax)) || (fy != 1 && __builtin_mul_overflow(b, fy, &by))) {
        ok = wide_decimal(Op, a, x.scale, b, y->scale, r);
      } else {
        ok = !(Op == ValueOp::Add ? __builtin_add_overflow(ax, by, &r) : __builtin_sub_overflow(ax, by, &r)) &&
             within_digits(r);
      }
      valid[i] = ok ? 1 : 0;
      out[i] = ok ? r : 0;
    }
  }
}

void decimal_neg(const DecimalOperand& x, const DecimalOperand*, std::int32_t, std::size_t n, __int128* out,
                 std::uint8_t* valid) {
  // The negative has as many digits as the value, so no row turns null and valid is only read.
  // Null rows get 0.
  for (std::size_t i = 0; i < n; ++i) out[i] = valid[i] != 0 ? -x.at(i) : 0;
}

// A quotient and a remainder of decimals have no columnar form.
template <ValueOp Op>
constexpr decltype(ColumnarKernel::decimal) decimal_kernel() {
  // The choice must be made with if constexpr: naming decimal_arithmetic for Div or Mod would
  // instantiate it and fail its static_assert.
  if constexpr (Op == ValueOp::Add || Op == ValueOp::Sub || Op == ValueOp::Mul) {
    return decimal_arithmetic<Op>;
  } else {
    return nullptr;
  }
}

// Bundles the loops of one operation: doubles, integers and, where they exist, decimals. The last
// member is true for Mul alone, the one operation whose decimal loop ignores the scale it is
// given.
template <ValueOp Op>
constexpr ColumnarKernel kArithmeticKernel{real_binary<real_arithmetic<Op>>, integer_loop<integer_arithmetic<Op>>,
                                           false, decimal_kernel<Op>(), Op == ValueOp::Mul};

double real_neg(double x) { return -x; }
std::optional<std::int64_t> integer_neg(std::int64_t x, std::int64_t) {
  // The smallest BIGINT has no positive counterpart and negating it would overflow, so the row
  // becomes null. The unused second parameter gives the function the shape integer_loop expects.
  if (x == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -x;
}
double real_abs(double x) { return std::fabs(x); }
// Going through integer_neg makes the absolute value of the smallest BIGINT null as well.
std::optional<std::int64_t> integer_abs(std::int64_t x, std::int64_t y) { return x < 0 ? integer_neg(x, y) : x; }
// Serves floor and ceil, for which an integer is already its own result.
std::optional<std::int64_t> integer_same(std::int64_t x, std::int64_t) { return x; }
double real_floor(double x) { return std::floor(x); }
double real_ceil(double x) { return std::ceil(x); }
// NaN fails both comparisons and so gives 0, as does negative zero.
double real_sign(double x) { return x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0); }
std::optional<std::int64_t> integer_sign(std::int64_t x, std::int64_t) { return x > 0 ? 1 : (x < 0 ? -1 : 0); }
double real_sqrt(double x) { return std::sqrt(x); }
double real_exp(double x) { return std::exp(x); }
// Follows the C library: zero gives minus infinity and a negative number NaN, not a null. The same
// holds for log10.
double real_ln(double x) { return std::log(x); }
double real_log10(double x) { return std::log10(x); }
double real_power(double x, double y) { return std::pow(x, y); }

// round and trunc over one argument, or two with the digits after the point.
template <bool Round>
double real_round_digits(double x, double digits) {
  const auto f = [](double v) { return Round ? std::round(v) : std::trunc(v); };
  // Scales, rounds to a whole number and scales back. 0.125 at 2 digits is 12.5, which gives 13
  // and then 0.13 when rounding, or 0.12 when cutting. A negative count works alike: 1234.5 at -2
  // is 12.345, then 12, then 1200.
  const double p = std::pow(10.0, digits);
  return f(x * p) / p;
}
template <bool Round>
double real_round(double x) {
  return Round ? std::round(x) : std::trunc(x);
}
template <bool Round>
void real_round_kernel(const ColumnarOperand& x, const ColumnarOperand* y, std::int64_t n, double* out) {
  // The one-argument form has no second operand and must take the unary loop, since real_binary
  // would dereference the null pointer.
  if (y == nullptr) return real_unary<real_round<Round>>(x, y, n, out);
  real_binary<real_round_digits<Round>>(x, y, n, out);
}
template <bool Round>
std::optional<std::int64_t> integer_round(std::int64_t x, std::int64_t digits) {
  // The digits are 0 for the one-argument form, as integer_loop fills them in. An empty result
  // makes the row null.
  return round_int64(Round, x, digits);
}

// ---- the table ----

constexpr const char* kTwo = "' takes two args";
// These texts begin with the quote that closes a function name, so the message needs the opening
// quote and the name put in front. The spelled-out and the numeric wordings differ in the text
// users see and are not interchangeable.
constexpr const char* kOne = "' takes one arg";
constexpr const char* kOneOrTwo = "' takes 1 or 2 args";
constexpr const char* kTwoOrThree = "' takes 2 or 3 args";
constexpr const char* k1 = "' takes 1 args";
constexpr const char* k2 = "' takes 2 args";
constexpr const char* k3 = "' takes 3 args";

// The shared argument counts, given as least, most and the error text. The row functions index
// their arguments without a check, so the count has to be checked before they are called.
constexpr Arity one{1, 1, kOne};
constexpr Arity two{2, 2, kTwo};
constexpr Arity any{};

// Row forms of the operators: each binds one ValueOp to the common arithmetic function and needs
// two arguments in the vector.
JsonValue add_row(std::vector<JsonValue>& a, const OpExtras&) { return arithmetic(ValueOp::Add, a[0], a[1]); }
JsonValue sub_row(std::vector<JsonValue>& a, const OpExtras&) { return arithmetic(ValueOp::Sub, a[0], a[1]); }
JsonValue mul_row(std::vector<JsonValue>& a, const OpExtras&) { return arithmetic(ValueOp::Mul, a[0], a[1]); }
JsonValue div_row(std::vector<JsonValue>& a, const OpExtras&) { return arithmetic(ValueOp::Div, a[0], a[1]); }
JsonValue mod_row(std::vector<JsonValue>& a, const OpExtras&) { return arithmetic(ValueOp::Mod, a[0], a[1]); }

namespace k = kernels;

// The evaluators name the first six by their ValueOp; the others are found by name.
const BuiltinFunction kFunctions[] = {
    // arithmetic
    {"add", {}, two, {"nn"}, "a + b",
     "the sum: exact for integers (null on overflow) and decimals, a double when either is one; a TIMESTAMP plus "
     "milliseconds (or an INTERVAL) is a TIMESTAMP",
     arithmetic_type<ValueOp::Add>, add_row, kArithmeticKernel<ValueOp::Add>},
    {"sub", {}, two, {"nn"}, "a - b",
     "the difference, typed as for +; a TIMESTAMP minus milliseconds is a TIMESTAMP, two TIMESTAMPs apart are "
     "BIGINT milliseconds",
     arithmetic_type<ValueOp::Sub>, sub_row, kArithmeticKernel<ValueOp::Sub>},
    {"mul", {}, two, {"nn"}, "a * b", "the product, typed as for +", arithmetic_type<ValueOp::Mul>, mul_row,
     kArithmeticKernel<ValueOp::Mul>},
    {"div", {}, two, {"nn"}, "a / b",
     "the quotient: integers divide to an integer cut toward zero, by zero to null; doubles by zero to NaN",
     arithmetic_type<ValueOp::Div>, div_row, kArithmeticKernel<ValueOp::Div>},
    {"mod", {}, two, {"nn"}, "a % b", "the remainder, with the sign of a; by zero null for integers, NaN for doubles",
     arithmetic_type<ValueOp::Mod>, mod_row, kArithmeticKernel<ValueOp::Mod>},
    {"neg", {}, one, {"n"}, "-a", "the number negated (null for the smallest BIGINT)", negation, k::neg,
     {real_unary<real_neg>, integer_loop<integer_neg>, false, decimal_neg}},
    // numbers
    {"abs", {}, one, {"n"}, {}, "the absolute value", same_number, k::abs,
     {real_unary<real_abs>, integer_loop<integer_abs>}},
    {"floor", {}, one, {"n"}, {}, "the largest whole number not above x", floor_ceil, k::floor,
     {real_unary<real_floor>, integer_loop<integer_same>}},
    {"ceil", "ceiling", {1, 1, kOne, false, "ceil"}, {"n"}, {}, "the smallest whole number not below x", floor_ceil,
     k::ceil, {real_unary<real_ceil>, integer_loop<integer_same>}},
    {"round", {}, {1, 2, kOneOrTwo}, {"n", "ni"}, {},
     "x rounded half away from zero, to d digits after the point (0 when not given; a negative d rounds left of it)",
     round_trunc, k::round, {real_round_kernel<true>, integer_loop<integer_round<true>>, true}},
    {"trunc", {}, {1, 2, kOneOrTwo}, {"n", "ni"}, {}, "x cut toward zero at d digits after the point, as round",
     round_trunc, k::trunc, {real_round_kernel<false>, integer_loop<integer_round<false>>, true}},
    {"sign", {}, {1, 1, k1}, {"n"}, {}, "-1, 0 or 1 as x is negative, zero or positive", sign_type, k::sign,
     {real_unary<real_sign>, integer_loop<integer_sign>}},
    {"sqrt", {}, {1, 1, k1}, {"n"}, {}, "the square root (NaN below zero)", real, k::sqrt, {real_unary<real_sqrt>}},
    {"exp", {}, {1, 1, k1}, {"n"}, {}, "e to the power x", real, k::exp, {real_unary<real_exp>}},
    {"ln", {}, {1, 1, k1}, {"n"}, {}, "the natural logarithm", real, k::ln, {real_unary<real_ln>}},
    {"log10", {}, {1, 1, k1}, {"n"}, {}, "the logarithm to base 10", real, k::log10, {real_unary<real_log10>}},
    {"power", "pow", {2, 2, k2}, {"nn"}, {}, "x to the power y", real, k::power, {real_binary<real_power>}},
    // conditionals
    {"coalesce", {}, any, {"k", "kk", "kkk"}, {}, "the first argument that is not null, in their common type", common,
     k::coalesce, {}, nullptr, true},
    {"nullif", {}, {2, 2, k2}, {"kk"}, {}, "null when a equals b (as values: NULLIF(0.00, 0) is null), else a",
     first_argument, k::nullif},
    {"greatest", {}, any, {"k", "kk", "kkk"}, {}, "the largest argument that is not null, in their common type",
     common, k::greatest, {}, nullptr, true},
    {"least", {}, any, {"k", "kk", "kkk"}, {}, "the smallest argument that is not null, in their common type", common,
     k::least, {}, nullptr, true},
    // casts
    {"cast_int", {}, one, {"k"}, "CAST(x AS BIGINT), CAST(x AS INTEGER), CAST(x AS SMALLINT), x::BIGINT",
     "x as an integer: a double cut toward zero, a text by its leading decimal digits, a boolean 1 or 0; null when "
     "no digits lead or the value does not fit the type",
     integer, k::cast_int, {}, int_extras},
    {"cast_float", {}, one, {"k"}, "CAST(x AS DOUBLE), CAST(x AS REAL)",
     "x as a double, a text by its leading number; null when none leads", real, k::cast_float},
    {"cast_str", {}, one, {"k"}, "CAST(x AS VARCHAR), CAST(x AS VARCHAR(n))",
     "x as text (a double with six digits after the point unless whole), cut to n characters when given", text,
     k::cast_str, {}, str_extras},
    {"cast_bool", {}, one, {"k"}, "CAST(x AS BOOLEAN)",
     "x as a boolean: a number is true unless 0; the texts true, t, yes, y, on, 1 and false, f, no, n, off, 0 in any "
     "case; null for another text",
     boolean, k::cast_bool},
    {"cast_decimal", {}, one, {"k"}, "CAST(x AS DECIMAL(p, s)), CAST(x AS NUMERIC)",
     "x as an exact decimal rounded to s digits (DECIMAL alone is DECIMAL(38, 9)); null when it does not fit p digits",
     cast_decimal_type, k::cast_decimal, {}, decimal_extras},
    // collections
    {"make_array", {}, any, {"-", "k", "kk"}, "ARRAY[a, b, ...]", "an array of the values, typed by the first",
     array_type, k::make_array},
    {"element_at", {}, two, {"li"}, "a[i]", "the i-th element of an array, from 1; null outside it", list_element,
     k::element_at},
    {"make_row", {}, any, {"k", "kk"}, "ROW(a, b, ...)",
     "a row of the values, typed ROW<name type, ...> with the fields named after the columns given (f1, f2, ... "
     "for other values); a call by this name has no field names",
     row_type,
     k::make_row, {}, fields_extras},
    {"field_at", {}, any, {"r"}, "(r).name",
     "the field of a row by name, typed as the field; null when it has none (a call by this name names none)", text,
     k::field_at, {}, field_extras},
    {"map", {}, {0, kAnyCount, "' takes an even number of args (key/value pairs)", true}, {"-", "kk"}, {},
     "a map of the key/value pairs map(k1, v1, k2, v2, ...); null when a key is null", map_type, k::map},
    {"map_get", {}, any, {"mk"}, "m[key]", "the value of a key in a map; null when it has none", map_item, k::map_get},
    {"cardinality", {}, one, {"l", "m"}, {}, "the number of elements of an array or entries of a map", integer,
     k::cardinality},
    {"element", {}, one, {"l"}, {},
     "the one element of an array of one; null for an empty array; an array of more fails the job", element_type,
     k::element},
    // texts
    {"concat", {}, any, {"kk", "kkk"}, "a || b",
     "the texts of the values one after the other; null when any is null", text, k::concat},
    {"upper", {}, one, {"s"}, {}, "the text with a to z in capitals (other characters unchanged)", text, k::upper,
     batch_kernel(k::text_column_fits, k::ascii_case_batch<true>)},
    {"lower", {}, one, {"s"}, {}, "the text with A to Z in small letters (other characters unchanged)", text,
     k::lower, batch_kernel(k::text_column_fits, k::ascii_case_batch<false>)},
    {"length", {}, one, {"s"}, {}, "the number of characters (not bytes)", integer, k::char_length,
     batch_kernel(k::text_column_fits, k::char_length_batch)},
    {"char_length", "character_length", {1, 1, k1}, {"s"}, {}, "the number of characters, as length", integer,
     k::char_length, batch_kernel(k::text_column_fits, k::char_length_batch)},
    {"substring", {}, {2, 3, kTwoOrThree}, {"si", "sii"}, "SUBSTRING(s FROM start FOR n)",
     "n characters of s (all the rest when n is not given) from character start, counted from 1", text, k::substring},
    {"position", {}, {2, 2, k2}, {"ss"}, "POSITION(needle IN s)",
     "the character position of the first needle in s, from 1; 0 when it is not there", integer, k::position},
    {"replace", {}, {3, 3, k3}, {"sss"}, {}, "s with every from replaced by to: replace(s, from, to)", text,
     k::replace, batch_kernel(k::replace_fits, k::replace_batch)},
    {"btrim", {}, {1, 2, kOneOrTwo}, {"s", "ss"}, "TRIM(s), TRIM(BOTH chars FROM s)",
     "s without the characters of chars (space, tab, CR and LF when not given) at both ends", text, k::btrim},
    {"ltrim", {}, {1, 2, kOneOrTwo}, {"s", "ss"}, "TRIM(LEADING chars FROM s)",
     "s without chars at its start, as btrim", text, k::ltrim},
    {"rtrim", {}, {1, 2, kOneOrTwo}, {"s", "ss"}, "TRIM(TRAILING chars FROM s)", "s without chars at its end, as btrim",
     text, k::rtrim},
    {"regexp_extract", {}, {2, 3, kTwoOrThree}, {"ss", "ssi"}, {},
     "the text the group g (0, the whole match, when not given) of the first match of the pattern holds; null when "
     "nothing matches",
     text, k::regexp_extract, batch_kernel(k::regexp_extract_fits, k::regexp_extract_batch)},
    {"split_index", {}, {3, 3, k3}, {"ssi"}, {},
     "the piece of s at index i, from 0, when split at every delimiter; null past the last", text, k::split_index,
     batch_kernel(k::split_index_fits, k::split_index_batch)},
    {"split_part", {}, {3, 3, k3}, {"ssi"}, {},
     "the piece of s at index i, from 1, when split at every delimiter; an empty text past the last", text,
     k::split_part},
    {"starts_with", {}, {2, 2, k2}, {"ss"}, {}, "whether s begins with the prefix", boolean, k::starts_with},
    {"left", {}, {2, 2, k2}, {"si"}, {}, "the first n characters", text, k::left},
    {"right", {}, {2, 2, k2}, {"si"}, {}, "the last n characters", text, k::right},
    {"lpad", {}, {2, 3, kTwoOrThree}, {"si", "sis"}, {},
     "s filled in front to n characters with the fill (a space when not given), or cut to n", text, k::lpad},
    {"rpad", {}, {2, 3, kTwoOrThree}, {"si", "sis"}, {}, "s filled at its end to n characters, as lpad", text,
     k::rpad},
    {"repeat", {}, {2, 2, k2}, {"si"}, {}, "s n times over", text, k::repeat},
    {"reverse", {}, {1, 1, k1}, {"s"}, {}, "the characters of s in reverse order", text, k::reverse},
    {"initcap", {}, {1, 1, k1}, {"s"}, {},
     "each word with a capital first letter and small letters after it (words of a to z and digits)", text,
     k::initcap},
    {"ascii", {}, {1, 1, k1}, {"s"}, {}, "the code point of the first character; 0 for an empty text", integer,
     k::ascii},
    {"chr", {}, {1, 1, k1}, {"i"}, {}, "the character of a code point; null outside Unicode", text, k::chr},
    // times
    {"extract", {}, {2, 2, k2}, {"ut"}, "EXTRACT(field FROM ts)",
     "a field of a time, in UTC: year, month, day, hour, minute, second, dow (0 is Sunday), doy, quarter or epoch "
     "(seconds)",
     integer, k::extract, batch_kernel(k::extract_fits, k::extract_batch)},
    {"date_trunc", {}, {2, 2, k2}, {"ut"}, {},
     "the time cut to the start of its unit (second, minute, hour, day, week from Monday, month, quarter, year), "
     "as epoch milliseconds",
     integer, k::date_trunc},
    {"date_format", {}, {2, 2, k2}, {"ts"}, {}, "the time as text in a pattern such as 'yyyy-MM-dd HH:mm:ss', in UTC",
     text, k::date_format},
    {"to_timestamp", {}, {1, 2, kOneOrTwo}, {"w", "ws"}, {},
     "the text read in a pattern ('yyyy-MM-dd HH:mm:ss' when not given) as epoch milliseconds; null when it does "
     "not read",
     integer, k::to_timestamp},
    // JSON
    {"json_value", {}, {2, 2, k2}, {"jp"}, {},
     "the scalar at a path such as '$.a.b[0]' of a JSON text, as text; null for an object, an array or nothing", text,
     k::json_value},
    {"json_query", {}, {2, 2, k2}, {"jp"}, {}, "the object or array at a path of a JSON text, as JSON text", text,
     k::json_query},
    {"json_exists", {}, {2, 2, k2}, {"jp"}, {}, "whether a path of a JSON text holds a value", boolean,
     k::json_exists},
    {"json_object", {}, {0, kAnyCount, "' takes an even number of args (key, value, ...)", true}, {"-", "sk"}, {},
     "a JSON object text of the key/value pairs json_object(k1, v1, k2, v2, ...)", text, k::json_object},
};

// Table positions are used as ValueOp numbers, so they must all stay below Udf, or a built-in
// would be taken for that value. A row inserted in the middle renumbers those after it, and the
// arithmetic rows must stay first and in the order of their ValueOps.
static_assert(std::size(kFunctions) < std::size_t(ValueOp::Udf));

}  // namespace

// The precision is limited first, because the scale may not exceed the final precision: (60, 45)
// becomes (38, 38) and (0, 0) becomes (1, 0). The arguments are 64-bit so that callers can add up
// digits freely before the cut.
std::shared_ptr<col::DataType> clamped_decimal(std::int64_t precision, std::int64_t scale) {
  precision = std::clamp<std::int64_t>(precision, 1, 38);
  scale = std::min<std::int64_t>(std::max<std::int64_t>(scale, 0), precision);
  return col::decimal128(static_cast<std::int32_t>(precision), static_cast<std::int32_t>(scale));
}

std::span<const BuiltinFunction> builtin_functions() { return kFunctions; }

// Indexes without a range check: op must be a built-in's number, not Udf or anything above it.
const BuiltinFunction& builtin_function(ValueOp op) { return kFunctions[std::size_t(op)]; }

// The index is built once, on the first call, and the language makes concurrent first calls wait
// for it. Names match exactly, case included. The pointers stay valid for the whole run since they
// refer to the static table; a name that is not there gives null.
const BuiltinFunction* find_builtin_function(std::string_view name) {
  static const std::unordered_map<std::string_view, const BuiltinFunction*> by_name = [] {
    std::unordered_map<std::string_view, const BuiltinFunction*> m;
    for (const BuiltinFunction& f : kFunctions) {
      m.emplace(f.name, &f);
      // An alias leads to the same row as the name, so "pow" and "power" end up with the same
      // ValueOp.
      if (!f.alias.empty()) m.emplace(f.alias, &f);
    }
    return m;
  }();
  auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

std::optional<ValueOp> lookup_value_op(std::string_view name) {
  const BuiltinFunction* f = find_builtin_function(name);
  if (f == nullptr) return std::nullopt;
  // The distance from the start of the table is the ValueOp number. This works only because
  // find_builtin_function returns pointers into that same array.
  return ValueOp(f - kFunctions);
}

const std::vector<std::string>& value_op_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const BuiltinFunction& f : kFunctions) {
      v.emplace_back(f.name);
      // Aliases are listed as names of their own, so the list can be longer than the table and its
      // positions are not ValueOp numbers.
      if (!f.alias.empty()) v.emplace_back(f.alias);
    }
    std::sort(v.begin(), v.end());
    return v;
  }();
  return names;
}

// Finds one type for the arguments of functions such as coalesce and greatest. The list must not
// be empty. Null literals have no say, and small integer literals are only noted, so that an INT32
// column with the literal 0 stays INT32 instead of widening to BIGINT.
DataTypePtr common_value_type(const std::vector<ArgType>& args) {
  std::vector<DataTypePtr> types;
  bool small_literal = false;
  for (const auto& arg : args) {
    if (arg.null_literal) continue;
    // Only literals in the 32-bit range are set aside; a larger one takes part with its own type
    // like a column.
    if (arg.integer_literal && *arg.integer_literal >= std::numeric_limits<std::int32_t>::min() &&
        *arg.integer_literal <= std::numeric_limits<std::int32_t>::max()) {
      small_literal = true;
      continue;
    }
    types.push_back(arg.type);
  }
  // Nothing but literals was given: BIGINT if at least one was a small integer, otherwise all are
  // null literals and the first one's type has to do.
  if (types.empty()) return small_literal ? col::int64() : args.front().type;
  bool same = true, all_integer = true, numeric = true, any_float = false;
  // A small literal needs up to 10 whole digits, as 2147483647 has. A DECIMAL(5, 2) with the
  // literal 0 therefore has whole = 10 and scale = 2 and becomes DECIMAL(12, 2).
  std::int64_t whole = small_literal ? 10 : 0, scale = 0;  // digits before and after the point a decimal needs
  for (const auto& t : types) {
    same = same && t->Equals(*types.front());
    if (integer_class(*t)) {
      whole = std::max<std::int64_t>(whole, 19);
      continue;
    }
    all_integer = false;
    if (decimal(*t)) {
      const auto& d = as_decimal_type(*t);
      // Whole and fraction digits are maximised apart, as the widest precision alone may not hold
      // both: DECIMAL(10, 0) and DECIMAL(6, 4) need 10 + 4 digits, so DECIMAL(14, 4).
      whole = std::max<std::int64_t>(whole, d.precision() - d.scale());
      scale = std::max<std::int64_t>(scale, d.scale());
    } else if (t->id() == Type::DOUBLE || t->id() == Type::FLOAT) {
      any_float = true;
    } else {
      numeric = false;
    }
  }
  // One argument that is not a number, such as a text or a time, ends the search for a numeric
  // type. The first type that is not a set-aside literal wins, so the order of the arguments
  // matters here.
  if (!numeric) return types.front();
  if (all_integer) return same ? types.front() : col::int64();
  // One floating type makes the result floating, even next to decimals. FLOAT survives only when
  // all the types are FLOAT and no small literal was set aside; otherwise the result is DOUBLE.
  if (any_float) return same && !small_literal ? types.front() : col::float64();
  // Integer columns count with 19 whole digits, so DECIMAL(10, 2) with a BIGINT becomes
  // DECIMAL(21, 2). When all the types are the same decimal and the computed type equals it, the
  // existing type object is returned.
  DataTypePtr d = clamped_decimal(whole + scale, scale);
  return same && d->Equals(*types.front()) ? types.front() : d;
}

}  // namespace rivul::operators::value_expr_detail
