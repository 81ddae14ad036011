/*
 * Compiles JSON expression programs into node trees, evaluates them against a row and compares the
 * outcome with an expected cell or an exact error message. Programs are put together as text by
 * small helpers, and results are rendered back to text in a form that keeps integers, doubles and
 * decimals apart. One large table is checked against the engine's own list of operation names, so
 * an operation without a case fails the test. The remaining tests cover errors, case branches,
 * registered functions, nested arithmetic and evaluation from several threads. Tests that register
 * functions share one global registry and take their names out again at the end.
 */
#include "expr/json_value_expr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>

#include "common/error_of.h"
#include "json/decimal.h"
#include "expr/scalar_function_registry.h"
#include "sql/rows/row.h"

namespace rivul::operators::value_expr_detail {
namespace {

using config::JsonValue;

// A program calling op; an argument that is a JSON object is an expression,
// any other JSON text a literal.
std::string call(std::string_view op, std::initializer_list<std::string_view> args, std::string_view extra = "") {
  // The operation name and the arguments go in verbatim, so they must already be valid JSON: a
  // string argument carries its own escaped quotes. call("add", {"2", "3"}) gives
  // {"op":"add","args":[{"lit":2},{"lit":3}]}.
  std::string s = "{\"op\":\"" + std::string(op) + "\",\"args\":[";
  bool first = true;
  for (auto a : args) {
    if (!first) s += ",";
    first = false;
    // The choice rests on the very first character. An object meant as data must therefore be
    // wrapped by the caller, as in {"lit":{"a":1}}, or it would be compiled as an expression.
    s += a.starts_with("{") ? std::string(a) : "{\"lit\":" + std::string(a) + "}";
  }
  s += "]";
  // The extra text holds further members of the same object, such as "scale":2, without a leading
  // comma.
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

// The JSON text of a decimal cell literal.
std::string dec(std::string_view text) { return "\"\\u0001" + std::string(text) + "\""; }

// Cells as the table writes them: doubles keep their point (2.0), decimal
// cells read "dec:<text>", NaN "NaN".
std::string show(const JsonValue& v) {
  // A decimal cell is a string that starts with the marker character U+0001, the one dec() writes
  // as an escape. Dropping that one character leaves the digits, so a decimal 3.5 shows as dec:3.5
  // and a double as 3.5.
  if (config::is_dec_cell(v)) return "dec:" + v.get<std::string>().substr(1);
  // NaN and the infinities have no JSON spelling, so they are named before the serializer is
  // reached. Comparing text also makes NaN testable, since a NaN never equals itself.
  if (v.is<double>() && std::isnan(v.get<double>())) return "NaN";
  if (v.is<double>() && std::isinf(v.get<double>())) return v.get<double>() > 0 ? "inf" : "-inf";
  std::string out;
  v.serialize_kind_preserving_into(out);
  return out;
}

// The row most programs read. With these cells a + d is 7 + 1.50, which the table expects as
// dec:8.50.
sql::Row sample_row() {
  sql::Row r;
  r["a"] = JsonValue(7);
  // Five characters in six bytes, so an operation that counted bytes would be caught: char_length
  // must give 5, and reverse must keep the two bytes of the accented letter in order.
  r["s"] = JsonValue("h\xC3\xA9llo");
  // Unscaled digits and scale: 150 with two decimal places is 1.50.
  r["d"] = config::make_dec_value({150, 2});
  return r;
}

// Compiles the program afresh on every call, so no case depends on what an earlier evaluation left
// in a node. Tests about reusing a tree keep the node themselves and call eval repeatedly.
JsonValue run(const std::string& program, const sql::Row& row = sample_row()) {
  auto node = compile_value_expr(config::parse(program));
  const RowColumnReader reader{row};
  return node->eval(reader);
}

// Compilation and evaluation both happen inside the callable, so the message is caught whichever
// of the two steps throws. The error must be a std::runtime_error or a type derived from it.
std::string run_error(const std::string& program) {
  return rivul::testing::error_of<std::runtime_error>([&] { run(program); });
}

// The expected text is what show() prints, so the kind of the cell is part of the expectation: 5
// is an integer, 5.0 a double, dec:5 a decimal, and a string keeps its JSON quotes.
struct OpCase {
  std::string program;
  std::string expected;
};

// One table for every operation: each row is a program and the cell it gives.
const std::vector<OpCase>& op_cases() {
  // Some rows need working out. A decimal plus an integer stays a decimal, while a decimal plus a
  // double becomes a double. Integer division truncates, so 7 / -2 is -3, and a result outside 64
  // bits is null. Casting the double 1.005 to scale 2 gives 1.01, although its binary value lies
  // just below 1.005; with precision 2 the three digits no longer fit and the cell is null. A
  // scale of 40 is held to 38. Rounding goes half away from zero: -2.5 becomes -3.0, and 1250 at
  // -2 digits becomes 1300.
  static const std::vector<OpCase> cases = {
      // arithmetic: exact decimals first, then 64-bit integers, then doubles
      {call("add", {"2", "3"}), "5"},
      {call("add", {"9223372036854775807", "1"}), "null"},
      {call("add", {dec("1.5"), "2"}), "dec:3.5"},
      {call("add", {dec("1.5"), "2.0"}), "3.5"},
      {call("add", {dec("1.5"), "0.25"}), "1.75"},
      {call("add", {dec("1.5"), "null"}), "null"},
      {call("add", {"\"1\"", "1"}), "null"},
      {call("add", {"true", "1"}), "null"},
      {call("add", {"{\"col\":\"a\"}", "{\"col\":\"d\"}"}), "dec:8.50"},
      {call("sub", {"2", "3.5"}), "-1.5"},
      {call("sub", {"-9223372036854775808", "1"}), "null"},
      {call("mul", {"4", "2.5"}), "10.0"},
      {call("mul", {dec("1.5"), dec("2.25")}), "dec:3.375"},
      {call("mul", {"4294967296", "4294967296"}), "null"},
      // a product whose scale would pass 38 is rounded back to 38, or null when it does not fit
      {call("mul", {dec("0.12345678901234567890"), dec("0.12345678901234567890")}),
       "dec:0.01524157875323883675019051998750190521"},
      {call("mul", {dec("12345678901234567890.123456789012345678"), dec("1.0000000000000000000001")}), "null"},
      {call("div", {"7", "-2"}), "-3"},
      {call("div", {"1", "0"}), "null"},
      {call("div", {"-9223372036854775808", "-1"}), "null"},
      {call("div", {"1.0", "0.0"}), "NaN"},
      {call("div", {"1", "0.0"}), "NaN"},
      {call("div", {dec("1"), dec("3")}), "dec:0.333333"},
      {call("div", {dec("1.00000000"), "4"}), "dec:0.25000000"},
      {call("div", {dec("1"), "0"}), "null"},
      {call("mod", {"-7", "2"}), "-1"},
      {call("mod", {"-9223372036854775808", "-1"}), "0"},
      {call("mod", {"7.5", "2"}), "1.5"},
      {call("mod", {dec("7.5"), "2"}), "dec:1.5"},
      {call("mod", {"1.0", "0"}), "NaN"},
      {call("neg", {"5"}), "-5"},
      {call("neg", {"-9223372036854775808"}), "null"},
      {call("neg", {dec("1.50")}), "dec:-1.50"},
      {call("neg", {"2.5"}), "-2.5"},
      {call("neg", {"\"x\""}), "null"},
      // conditionals
      {call("coalesce", {"null", "null", "3", "4"}), "3"},
      {call("coalesce", {}), "null"},
      {call("nullif", {"1", "1.0"}), "null"},
      {call("nullif", {"1", "2"}), "1"},
      {call("nullif", {"null", "1"}), "null"},
      {call("nullif", {"1", "null"}), "1"},
      {call("greatest", {"1", "null", "2.5"}), "2.5"},
      {call("greatest", {"1", "\"x\""}), "1"},
      {call("greatest", {"9007199254740992", "9007199254740993"}), "9007199254740993"},
      {call("greatest", {"null"}), "null"},
      {call("least", {"\"b\"", "\"a\""}), "\"a\""},
      {call("least", {dec("1.50"), "1.5", dec("1.4")}), "dec:1.4"},
      // casts
      {call("cast_int", {"\"12abc\""}), "12"},
      {call("cast_int", {"\"  -4\""}), "-4"},
      {call("cast_int", {"\"abc\""}), "null"},
      {call("cast_int", {"\"99999999999999999999\""}), "null"},
      {call("cast_int", {"3.99"}), "3"},
      {call("cast_int", {"-3.99"}), "-3"},
      {call("cast_int", {"1e300"}), "9223372036854775807"},
      {call("cast_int", {"true"}), "1"},
      {call("cast_int", {dec("-12.9")}), "-12"},
      {call("cast_int", {"[1]"}), "null"},
      {call("cast_float", {"\"2.5x\""}), "2.5"},
      {call("cast_float", {"\"x\""}), "null"},
      {call("cast_float", {"\"1e999\""}), "null"},
      {call("cast_float", {"false"}), "0.0"},
      {call("cast_float", {dec("1.25")}), "1.25"},
      {call("cast_float", {"3"}), "3.0"},
      {call("cast_str", {"2.5"}), "\"2.500000\""},
      {call("cast_str", {"0.1"}), "\"0.100000\""},
      {call("cast_str", {"3.0"}), "\"3\""},
      {call("cast_str", {"true"}), "\"true\""},
      {call("cast_str", {"null"}), "null"},
      {call("cast_str", {dec("1.50")}), "\"1.50\""},
      {call("cast_str", {"{\"lit\":{\"b\":1,\"a\":[1]}}"}), "\"{\\\"a\\\":[1],\\\"b\\\":1}\""},
      {call("cast_bool", {"\"Yes\""}), "true"},
      {call("cast_bool", {"\" yes\""}), "null"},
      {call("cast_bool", {"\"off\""}), "false"},
      {call("cast_bool", {"0"}), "false"},
      {call("cast_bool", {"0.5"}), "true"},
      {call("cast_decimal", {"1.005"}, "\"scale\":2"), "dec:1.01"},
      {call("cast_decimal", {"1.005"}, "\"scale\":2,\"precision\":2"), "null"},
      {call("cast_decimal", {"\"12.345\""}, "\"scale\":2.9"), "dec:12.35"},
      {call("cast_decimal", {"-12.345"}, "\"scale\":2"), "dec:-12.35"},
      {call("cast_decimal", {"1e-7"}), "dec:0E-9"},
      {call("cast_decimal", {"7"}), "dec:7.000000000"},
      {call("cast_decimal", {dec("0.5")}, "\"scale\":40"), "dec:0.50000000000000000000000000000000000000"},
      {call("cast_decimal", {"\"abc\""}), "null"},
      {call("cast_decimal", {"true"}), "null"},
      // collections
      {call("make_array", {"1", "null", "\"a\""}), "[1,null,\"a\"]"},
      {call("element_at", {"[10,20]", "2"}), "20"},
      {call("element_at", {"[10,20]", "1.9"}), "10"},
      {call("element_at", {"[10,20]", "3"}), "null"},
      {call("element_at", {"[10,20]", "0"}), "null"},
      {call("element_at", {"{\"lit\":{\"a\":1}}", "1"}), "null"},
      {call("make_row", {"1", "2"}, "\"fields\":[\"x\",7,\"z\"]"), "{\"x\":1}"},
      {call("make_row", {"1", "2"}, "\"fields\":[\"b\",\"a\"]"), "{\"a\":2,\"b\":1}"},
      {call("field_at", {"{\"lit\":{\"a\":1}}"}, "\"field\":\"a\""), "1"},
      {call("field_at", {"{\"lit\":{\"a\":1}}"}, "\"field\":\"b\""), "null"},
      {call("field_at", {"{\"lit\":{\"a\":1}}", "1"}, "\"field\":\"a\""), "null"},
      {call("map", {"\"k\"", "1", "\"k\"", "2"}), "{\"k\":2}"},
      {call("map", {"null", "1"}), "null"},
      {call("map", {"2", "\"two\""}), "{\"2\":\"two\"}"},
      {call("map", {}), "{}"},
      {call("map_get", {"{\"lit\":{\"1\":2}}", "1"}), "2"},
      {call("map_get", {"{\"lit\":{\"k\":2}}", "\"x\""}), "null"},
      {call("map_get", {"{\"lit\":{\"k\":2}}"}), "null"},
      {call("cardinality", {"[1,2,3]"}), "3"},
      {call("cardinality", {"{\"lit\":{\"a\":1}}"}), "1"},
      {call("cardinality", {"\"abc\""}), "null"},
      {call("element", {"[]"}), "null"},
      {call("element", {"[5]"}), "5"},
      // math: integers and decimals stay exact, doubles stay doubles
      {call("abs", {"-3"}), "3"},
      {call("abs", {"-9223372036854775808"}), "null"},
      {call("abs", {dec("-1.50")}), "dec:1.50"},
      {call("abs", {"\"x\""}), "null"},
      {call("floor", {"-1.5"}), "-2.0"},
      {call("ceil", {"1.2"}), "2.0"},
      {call("ceiling", {dec("1.2")}), "dec:2"},
      {call("floor", {dec("-1.2")}), "dec:-2"},
      {call("floor", {"7"}), "7"},
      {call("round", {"2.5"}), "3.0"},
      {call("round", {"-2.5"}), "-3.0"},
      {call("round", {"1.2345", "2"}), "1.23"},
      {call("round", {"1250", "-2"}), "1300"},
      {call("trunc", {"-1299", "-2"}), "-1200"},
      {call("round", {"9223372036854775807", "-1"}), "null"},
      {call("round", {"1.5", "\"x\""}), "null"},
      {call("trunc", {"-1.7"}), "-1.0"},
      {call("trunc", {"1.789", "1"}), "1.7"},
      {call("sqrt", {"16"}), "4.0"},
      {call("sqrt", {"-1"}), "NaN"},
      {call("exp", {"0"}), "1.0"},
      {call("ln", {"0"}), "-inf"},
      {call("log10", {"1000"}), "3.0"},
      {call("sign", {"-2.5"}), "-1.0"},
      {call("sign", {dec("0.00")}), "dec:0"},
      {call("sign", {"0"}), "0"},
      {call("power", {"2", "10"}), "1024.0"},
      {call("pow", {dec("1.5"), "2"}), "2.25"},
      {call("power", {"2", "null"}), "null"},
      // strings, on UTF-8 characters
      {call("concat", {"\"a\"", "1", "2.5", "true", dec("1.0")}), "\"a12.500000true1.0\""},
      {call("concat", {"\"a\"", "null"}), "null"},
      {call("concat", {}), "\"\""},
      {call("upper", {"\"ab\xC3\xA9\""}), "\"AB\xC3\xA9\""},
      {call("lower", {"\"ABC\""}), "\"abc\""},
      {call("length", {"\"\xC3\xA9\""}), "1"},
      {call("length", {"null"}), "null"},
      {call("char_length", {"{\"col\":\"s\"}"}), "5"},
      {call("character_length", {"12.5"}), "9"},
      {call("substring", {"\"hello\"", "0"}), "\"hello\""},
      {call("substring", {"\"hello\"", "2", "3"}), "\"ell\""},
      {call("substring", {"\"hello\"", "9"}), "\"\""},
      {call("substring", {"\"hello\"", "1", "-1"}), "null"},
      {call("substring", {"\"hello\"", "\"2\""}), "null"},
      {call("substring", {"{\"col\":\"s\"}", "2", "2"}), "\"\xC3\xA9l\""},
      {call("position", {"\"banana\"", "\"an\""}), "2"},
      {call("position", {"\"banana\"", "\"\""}), "0"},
      {call("position", {"{\"col\":\"s\"}", "\"l\""}), "3"},
      {call("replace", {"\"aXbX\"", "\"X\"", "\"yz\""}), "\"ayzbyz\""},
      {call("replace", {"\"aaa\"", "\"aa\"", "\"b\""}), "\"ba\""},
      {call("replace", {"\"ab\"", "\"\"", "\"z\""}), "\"ab\""},
      {call("btrim", {"\"  hi \\n\""}), "\"hi\""},
      {call("ltrim", {"\"xxhixx\"", "\"x\""}), "\"hixx\""},
      {call("rtrim", {"\"\xC3\xA9h\xC3\xA9\"", "\"\xC3\xA9\""}), "\"\xC3\xA9h\""},
      {call("btrim", {"\"xx\"", "\"\""}), "\"xx\""},
      {call("btrim", {"\"xx\"", "null"}), "null"},
      {call("regexp_extract", {"\"a1b22\"", "\"[0-9]+\""}), "\"1\""},
      {call("regexp_extract", {"\"a1b22\"", "\"([a-z])([0-9]{2})\"", "2"}), "\"22\""},
      {call("regexp_extract", {"\"a1b22\"", "\"[0-9]+\"", "1"}), "null"},
      {call("regexp_extract", {"\"abc\"", "\"(\""}), "null"},
      {call("regexp_extract", {"\"x\"", "\"(a)?x\"", "1"}), "\"\""},
      {call("regexp_extract", {"\"abc\"", "\"z\""}), "null"},
      {call("regexp_extract", {"\"abc\"", "\"b\"", "-1"}), "null"},
      {call("regexp_extract", {"\"caf\xC3\xA9!\"", "\"f(.)\"", "1"}), "\"\xC3\xA9\""},
      {call("split_index", {"\"a,,b\"", "\",\"", "1"}), "\"\""},
      {call("split_index", {"\"a,,b\"", "\",\"", "3"}), "null"},
      {call("split_index", {"\"a,b\"", "\"\"", "0"}), "null"},
      {call("split_part", {"\"a,b\"", "\",\"", "2"}), "\"b\""},
      {call("split_part", {"\"a,b\"", "\",\"", "3"}), "\"\""},
      {call("split_part", {"\"a,b\"", "\",\"", "0"}), "\"\""},
      {call("starts_with", {"\"hello\"", "\"he\""}), "true"},
      {call("starts_with", {"\"he\"", "\"\""}), "true"},
      {call("starts_with", {"\"he\"", "\"hello\""}), "false"},
      {call("left", {"{\"col\":\"s\"}", "2"}), "\"h\xC3\xA9\""},
      {call("left", {"\"abc\"", "0"}), "\"\""},
      {call("right", {"{\"col\":\"s\"}", "4"}), "\"\xC3\xA9llo\""},
      {call("right", {"\"abc\"", "9"}), "\"abc\""},
      {call("lpad", {"\"abc\"", "5", "\"xy\""}), "\"xyabc\""},
      {call("lpad", {"\"abc\"", "6", "\"xy\""}), "\"xyxabc\""},
      {call("lpad", {"\"abc\"", "5"}), "\"  abc\""},
      {call("lpad", {"\"abc\"", "5", "\"\""}), "\"abc\""},
      {call("rpad", {"\"abcdef\"", "3"}), "\"abc\""},
      {call("rpad", {"\"\xC3\xA9\"", "3", "\"\xC3\xBC\""}), "\"\xC3\xA9\xC3\xBC\xC3\xBC\""},
      {call("rpad", {"{\"col\":\"s\"}", "2"}), "\"h\xC3\xA9\""},
      {call("rpad", {"\"a\"", "100000000", "\"b\""}), "null"},
      {call("repeat", {"\"ab\"", "3"}), "\"ababab\""},
      {call("repeat", {"\"ab\"", "0"}), "\"\""},
      {call("repeat", {"\"a\"", "100000000"}), "null"},
      {call("reverse", {"{\"col\":\"s\"}"}), "\"oll\xC3\xA9h\""},
      {call("initcap", {"\"hello wORLD-foo 9x\""}), "\"Hello World-Foo 9x\""},
      {call("ascii", {"\"A\""}), "65"},
      {call("ascii", {"\"\""}), "0"},
      {call("ascii", {"\"\xC3\xA9t\xC3\xA9\""}), "233"},
      {call("chr", {"65"}), "\"A\""},
      {call("chr", {"233.9"}), "\"\xC3\xA9\""},
      {call("chr", {"-1"}), "null"},
      {call("chr", {"55296"}), "null"},
      {call("chr", {"\"65\""}), "null"},
      // time: epoch milliseconds, UTC
      {call("extract", {"\"DOW\"", "0"}), "4"},
      {call("extract", {"\"epoch\"", "-1"}), "-1"},
      {call("extract", {"\"year\"", "1704164645000"}), "2024"},
      {call("extract", {"\"month\"", "1704164645000"}), "1"},
      {call("extract", {"\"day\"", "1704164645000"}), "2"},
      {call("extract", {"\"hour\"", "1704164645000"}), "3"},
      {call("extract", {"\"minute\"", "1704164645000"}), "4"},
      {call("extract", {"\"second\"", "1704164645000"}), "5"},
      {call("extract", {"\"doy\"", "1704164645000"}), "2"},
      {call("extract", {"\"quarter\"", "1704164645000"}), "1"},
      {call("extract", {"\"hour\"", "-1"}), "23"},
      {call("extract", {"null", "0"}), "null"},
      {call("extract", {"\"year\"", "\"0\""}), "null"},
      {call("date_trunc", {"\"week\"", "0"}), "-259200000"},
      {call("date_trunc", {"\"month\"", "1704164645000"}), "1704067200000"},
      {call("date_trunc", {"\"quarter\"", "1715000000000"}), "1711929600000"},
      {call("date_trunc", {"\"year\"", "1715000000000"}), "1704067200000"},
      {call("date_trunc", {"\"day\"", "1704164645000"}), "1704153600000"},
      {call("date_trunc", {"\"hour\"", "1704164645000"}), "1704164400000"},
      {call("date_trunc", {"\"minute\"", "1704164645999"}), "1704164640000"},
      {call("date_trunc", {"\"second\"", "-1"}), "-1000"},
      {call("date_trunc", {"\"second\"", "-9223372036854775808"}), "null"},
      {call("date_format", {"0", "\"dd/MM/yyyy\""}), "\"01/01/1970\""},
      {call("date_format", {"-1", "\"yyyy-MM-dd HH:mm:ss\""}), "\"1969-12-31 23:59:59\""},
      {call("date_format", {"0", "null"}), "null"},
      {call("to_timestamp", {"\"2024-01-02 03:04:05\""}), "1704164645000"},
      {call("to_timestamp", {"\"2024-01-02 03:04:05\"", "\"yyyy-MM-dd\""}), "1704153600000"},
      {call("to_timestamp", {"\"2024-1-02\"", "\"yyyy-MM-dd\""}), "null"},
      // JSON
      {call("json_value", {"\"{\\\"a\\\":{\\\"b\\\":[10,20]}}\"", "\"$.a.b[1]\""}), "\"20\""},
      {call("json_value", {"\"{\\\"x\\\":2.5}\"", "\"$.x\""}), "\"2.500000\""},
      {call("json_value", {"\"{\\\"a\\\":{\\\"b\\\":1}}\"", "\"$.a\""}), "null"},
      {call("json_value", {"\"{\\\"a\\\":1}\"", "\"a\""}), "null"},
      {call("json_value", {"{\"lit\":{\"a\":\"t\"}}", "\"$.a\""}), "\"t\""},
      {call("json_query", {"\"{\\\"a\\\":{\\\"b\\\":[10,20]}}\"", "\"$.a\""}), "\"{\\\"b\\\":[10,20]}\""},
      {call("json_query", {"\"{\\\"a\\\":1}\"", "\"$.a\""}), "null"},
      {call("json_exists", {"\"{\\\"a\\\":1}\"", "\"$.x\""}), "false"},
      {call("json_exists", {"\"{\\\"n\\\":null}\"", "\"$.n\""}), "true"},
      {call("json_exists", {"\"{\\\"a\\\":1}\"", "\"a\""}), "false"},
      {call("json_exists", {"null", "\"$\""}), "null"},
      {call("json_exists", {"\"[1,2\"", "\"$\""}), "true"},
      {call("json_object", {"\"b\"", "1", "\"a\"", "null"}), "\"{\\\"a\\\":null,\\\"b\\\":1}\""},
      {call("json_object", {"null", "1.0", "\"x\"", dec("2.50")}), "\"{\\\"\\\":1,\\\"x\\\":2.50}\""},
  };
  // In the string rows, lpad of "abc" to 6 has three characters to fill and repeats the pad as
  // "xyx", while a length of 100000000 gives null. In the time rows, values before the epoch round
  // down: -1 ms lies in hour 23 and in the second that starts at -1000. Day 0 was a Thursday, so
  // its week starts on the Monday three days earlier, 3 * 86400000 ms before the epoch. json_value
  // returns null for an object and json_query returns null for a scalar, so the two complement
  // each other.
  return cases;
}

// Runs the whole table and then checks the table itself for gaps. The expectations do not abort
// the test, so one run reports every wrong cell and every name without a case.
TEST(ValueOps, EveryOperationAgainstItsExpectedCells) {
  std::set<std::string> seen;
  for (const auto& c : op_cases()) {
    SCOPED_TRACE(c.program);
    // The name is taken from the program as written, not from the operation it resolves to. An
    // alias in the list of names therefore needs a row under its own spelling.
    seen.insert(config::parse(c.program).at("op").get<std::string>());
    EXPECT_EQ(show(run(c.program)), c.expected);
  }
  for (const std::string& name : value_op_names()) EXPECT_TRUE(seen.contains(name)) << name << " has no case";
}

// The messages are compared in full, so a change of wording in the engine shows up here. Both
// compile errors and evaluation errors are accepted, because run_error covers the two steps
// together.
TEST(ValueOps, ErrorsCarryTheirExactMessages) {
  // This is 1048576 bytes, far past the 4096 allowed for a pattern but exactly the limit for a
  // text. The text case therefore joins two copies to go over it.
  const std::string big_pattern(1 << 20, 'a');
  // An absent "args" counts as no arguments. The name in a message is not always the one written:
  // "ceiling" is reported as 'ceil', while "pow" and "character_length" keep their spelling, and
  // an unsupported unit appears in lower case. In (a{100}){200} each count is below 1000, but
  // nested they multiply to 20000 repetitions, which is what makes the pattern too complex.
  const std::pair<std::string, std::string> cases[] = {
      {call("add", {"1"}), "json_value_expr: 'add' takes two args"},
      {"{\"op\":\"add\"}", "json_value_expr: 'add' takes two args"},
      {call("neg", {}), "json_value_expr: 'neg' takes one arg"},
      {call("ceiling", {"1", "2"}), "json_value_expr: 'ceil' takes one arg"},
      {call("upper", {}), "json_value_expr: 'upper' takes one arg"},
      {call("cast_bool", {"1", "2"}), "json_value_expr: 'cast_bool' takes one arg"},
      {call("reverse", {"1", "2"}), "json_value_expr: 'reverse' takes 1 args"},
      {call("character_length", {}), "json_value_expr: 'character_length' takes 1 args"},
      {call("pow", {"1"}), "json_value_expr: 'pow' takes 2 args"},
      {call("split_part", {"1"}), "json_value_expr: 'split_part' takes 3 args"},
      {call("substring", {"1"}), "json_value_expr: 'substring' takes 2 or 3 args"},
      {call("ltrim", {}), "json_value_expr: 'ltrim' takes 1 or 2 args"},
      {call("rpad", {"1"}), "json_value_expr: 'rpad' takes 2 or 3 args"},
      {call("round", {"1", "2", "3"}), "json_value_expr: 'round' takes 1 or 2 args"},
      {call("map", {"1", "2", "3"}), "json_value_expr: 'map' takes an even number of args (key/value pairs)"},
      {call("json_object", {"1"}), "json_value_expr: 'json_object' takes an even number of args (key, value, ...)"},
      {call("json_exists", {"1"}), "json_value_expr: 'json_exists' takes 2 args"},
      {call("element", {"[1,2]"}), "ELEMENT() requires a collection of at most one element, got 2"},
      {call("extract", {"\"week\"", "0"}), "json_value_expr: extract: unsupported field 'week'"},
      {call("date_trunc", {"\"DECADE\"", "0"}), "json_value_expr: date_trunc: unsupported unit 'decade'"},
      {call("no_such_fn", {"1"}), "json_value_expr: unknown op 'no_such_fn'"},
      {call("regexp_extract", {"\"a\"", "\"" + big_pattern + "\""}),
       "json_value_expr: regexp_extract: pattern longer than 4096 bytes"},
      {call("regexp_extract", {"\"" + big_pattern + big_pattern + "\"", "\"a\""}),
       "json_value_expr: regexp_extract: text longer than 1048576 bytes"},
      {call("regexp_extract", {"\"a\"", "\"(a{100}){200}\""}),
       "json_value_expr: regexp_extract: pattern too complex (more than 1000 repetitions, or a program past 8 MiB)"},
      // faults of the program itself surface only when evaluated
      {"{\"col\":5}", "json_value_expr: 'col' must be a string"},
      {"{}", "json_value_expr: missing 'op'/'col'/'lit'"},
      {"{\"args\":[]}", "json_value_expr: missing 'op'/'col'/'lit'"},
      {"[1]", "json_value_expr: expression must be an object"},
      {"\"a\"", "json_value_expr: expression must be an object"},
      {"{\"op\":7}", "json_value_expr: 'op' must be a string"},
      {"{\"op\":\"udf\",\"args\":[]}", "json_value_expr: 'udf' needs a string 'name'"},
      {call("cast_decimal", {"1"}, "\"scale\":\"2\""), "json_value_expr: 'cast_decimal' scale must be a number"},
      {call("cast_decimal", {"1"}, "\"precision\":null"), "json_value_expr: 'cast_decimal' precision must be a number"},
      {"{\"op\":\"case\"}", "json_value_expr: 'case' needs a 'branches' array"},
      {call("add", {"1", "{\"col\":[]}"}), "json_value_expr: 'col' must be a string"},
      {call("coalesce", {"1", "{}"}), "json_value_expr: missing 'op'/'col'/'lit'"},
  };
  // Some of these programs are over a megabyte long, so a failure prints just the first 80
  // characters.
  for (const auto& [program, message] : cases) EXPECT_EQ(run_error(program), message) << program.substr(0, 80);
}

// Looks at what compilation produces: how a node reads columns and literals, which defaults its
// extras take, and how operation names are resolved.
TEST(ValueExpr, CompilesColumnsLiteralsAndExtras) {
  // "col" wins over "op"; a literal object is copied whole on every evaluation.
  EXPECT_EQ(show(run("{\"col\":\"a\",\"op\":\"neg\"}")), "7");
  // A column the row does not have reads as null and is not an error.
  EXPECT_EQ(show(run("{\"col\":\"missing\"}")), "null");
  EXPECT_EQ(show(run("{\"lit\":null}")), "null");
  auto node = compile_value_expr(config::parse("{\"lit\":{\"k\":[1,2]}}"));
  const sql::Row row;
  const RowColumnReader lookup{row};
  // The first evaluation must leave the literal in the node intact. If it moved the object out,
  // the second result would differ.
  EXPECT_EQ(node->eval(lookup), node->eval(lookup));
  EXPECT_EQ(show(node->eval(lookup)), "{\"k\":[1,2]}");

  // The concrete node type is needed to read its extras. release() passes ownership to the raw
  // pointer, which is why the test deletes the node itself.
  auto* op = dynamic_cast<OpNode*>(compile_value_expr(config::parse(call("cast_decimal", {"1"}))).release());
  ASSERT_NE(op, nullptr);
  // With no "scale" or "precision" in the program these defaults apply, which is why the table
  // expects cast_decimal of 7 to be 7.000000000.
  EXPECT_EQ(op->extras.scale, 9);
  EXPECT_EQ(op->extras.precision, 38);
  delete op;

  // An alias resolves to the same operation value as the main name, so the two cannot behave
  // differently at evaluation. The lookup is case-sensitive, as the next check but one shows.
  EXPECT_EQ(lookup_value_op("ceiling"), lookup_value_op("ceil"));
  EXPECT_EQ(lookup_value_op("pow"), lookup_value_op("power"));
  EXPECT_EQ(lookup_value_op("Add"), std::nullopt);
  const auto& names = value_op_names();
  // The exact count makes adding or removing an operation a deliberate change: this number has to
  // follow, and a new name also needs a row in op_cases().
  EXPECT_EQ(names.size(), 69u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

// Branches are tried in order, and the first whose condition is true supplies the result.
// Conditions use the predicate form with "col" and "literal", or "col_expr" for a computed
// operand, while each "then" is a value expression.
TEST(ValueExpr, CaseTakesTheFirstTrueBranch) {
  // True for the sample row, where a is 7.
  const std::string gt5 = "{\"op\":\"gt\",\"col\":\"a\",\"literal\":5}";
  // The column is absent and reads as null, so the comparison is neither true nor false. Such a
  // branch is passed over just like a false one.
  const std::string unknown = "{\"op\":\"eq\",\"col\":\"missing\",\"literal\":1}";
  // What is not reached is not evaluated. In the first program the second branch has no "when",
  // yet the first branch already answers "big". In the fourth the "then" is an empty object, which
  // would raise an error if evaluated, but its condition is unknown and the "else" gives 7.
  // Without an "else", no true branch means null.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"op\":\"case\",\"branches\":[{\"when\":" + gt5 + ",\"then\":{\"lit\":\"big\"}},{\"then\":{\"lit\":1}}]}",
       "\"big\""},
      {"{\"op\":\"case\",\"branches\":[{\"when\":" + unknown + ",\"then\":{\"lit\":1}},{\"when\":" + gt5 +
           ",\"then\":{\"lit\":2}}],\"else\":{\"lit\":3}}",
       "2"},
      {"{\"op\":\"case\",\"branches\":[{\"when\":" + unknown + ",\"then\":{\"lit\":1}}]}", "null"},
      {"{\"op\":\"case\",\"branches\":[{\"when\":" + unknown + ",\"then\":{}}],\"else\":{\"col\":\"a\"}}", "7"},
      // a condition on an operand expression: a + 1 = 8
      {"{\"op\":\"case\",\"branches\":[{\"when\":{\"op\":\"eq\",\"col_expr\":" + call("add", {"{\"col\":\"a\"}", "1"}) +
           ",\"literal\":8},\"then\":{\"lit\":\"eight\"}}]}",
       "\"eight\""},
  };
  for (const auto& [program, expected] : cases) EXPECT_EQ(show(run(program)), expected) << program;
  // Here the faulty branch is the first one tried, so its missing "when" does surface.
  EXPECT_EQ(run_error("{\"op\":\"case\",\"branches\":[{\"then\":{\"lit\":1}}]}"),
            "json_value_expr: case branch needs 'when'");
  // The condition holds for a = 7, so the branch is taken and its missing "then" is reported.
  EXPECT_EQ(run_error("{\"op\":\"case\",\"branches\":[{\"when\":" + gt5 + "}]}"),
            "json_value_expr: case branch needs 'then'");
}

// Follows one compiled tree through registration, replacement, removal and a new registration of
// the function it calls. The order matters: each expectation depends on the state of the registry
// left by the step before.
TEST(ValueExpr, RegisteredFunctionsAreCalledAndFollowTheRegistry) {
  auto& registry = ScalarFunctionRegistry::global();
  registry.register_function("test_twice", columnar::int64(), [](const std::vector<JsonValue>& args) {
    return JsonValue(args.at(0).as_int() * 2);
  });
  // A name that is no built-in operation is looked up in the registry. The "udf" form below names
  // the function explicitly and reaches the same one: 7 doubled is 14, and 4 doubled is 8.
  auto node = compile_value_expr(config::parse(call("test_twice", {"{\"col\":\"a\"}"})));
  auto udf = compile_value_expr(config::parse("{\"op\":\"udf\",\"name\":\"test_twice\",\"args\":[{\"lit\":4}]}"));
  const sql::Row row = sample_row();
  const RowColumnReader lookup{row};
  EXPECT_EQ(node->eval(lookup), JsonValue(14));
  EXPECT_EQ(udf->eval(lookup), JsonValue(8));

  // A later registration under the name replaces what the compiled program calls.
  registry.register_function("test_twice", columnar::int64(), [](const std::vector<JsonValue>& args) {
    return JsonValue(args.at(0).as_int() * 3);
  });
  // The node was compiled while the function still doubled, and now gives 7 * 3 without being
  // compiled again. A tree must not hold on to the function it found first.
  EXPECT_EQ(node->eval(lookup), JsonValue(21));
  registry.remove("test_twice");
  // Once the name is removed, the existing tree fails with the same message as a name that was
  // never registered, and does not call the function it used before.
  EXPECT_EQ(rivul::testing::error_of([&] { node->eval(lookup); }), "json_value_expr: unknown op 'test_twice'");
  // A name unknown at compile time is taken once it is registered.
  registry.register_function("test_twice", nullptr, [](const std::vector<JsonValue>&) { return JsonValue("x"); });
  // This is still the node compiled at the start. The function now has no declared result type and
  // returns a string, which eval passes on unchanged.
  EXPECT_EQ(node->eval(lookup), JsonValue("x"));
  std::vector<JsonValue> args{JsonValue(1)};
  // The enum value says just that a registered function is called, so the name has to be passed
  // along with it.
  EXPECT_EQ(eval_value_op(ValueOp::Udf, "test_twice", args, OpExtras{}), JsonValue("x"));
  // The registry outlives this test, so the name is taken out to keep it from later tests in the
  // same process.
  registry.remove("test_twice");
}

TEST(ValueExpr, NestedArithmeticKeepsTheRulesOfEachStep) {
  // Inner results pass between the nodes unboxed; each step still follows the
  // rules of a single one.
  sql::Row row = sample_row();
  // The largest 64-bit integer, so adding 1 overflows to null. Subtracting 1 afterwards must not
  // bring the original value back.
  row["big"] = JsonValue(std::int64_t{9223372036854775807});
  row["f"] = JsonValue(0.5);
  row["n"] = JsonValue();
  const std::string a = R"({"col":"a"})";
  const std::string big = R"({"col":"big"})";
  const std::string f = R"({"col":"f"})";
  // Traced with a = 7: 7 * 3 + (7 - 1) is 27, and 7 * 0.5 + 1 is 4.5. Division by integer 0 gives
  // null, while division by 0.0 gives NaN, and each survives the outer step as it is. The decimal
  // 1.50 makes 7 + 1.50 + 1 the decimal 9.50 with its two places kept. A string, a null or an
  // absent column makes the inner sum null, and with it the outer one. The last row is -7 + 3.
  const struct {
    std::string program;
    std::string expected;
  } cases[] = {
      {call("add", {call("mul", {a, "3"}), call("sub", {a, "1"})}), "27"},
      {call("add", {call("mul", {a, f}), "1"}), "4.5"},
      {call("sub", {call("add", {big, "1"}), "1"}), "null"},  // the overflow stays null
      {call("mul", {call("div", {a, "0"}), "2.5"}), "null"},
      {call("add", {call("div", {a, "0.0"}), "1"}), "NaN"},
      {call("add", {call("add", {a, R"({"col":"d"})"}), "1"}), "dec:9.50"},
      {call("mul", {call("add", {a, R"({"col":"s"})"}), "2"}), "null"},
      {call("add", {call("add", {a, R"({"col":"n"})"}), "1"}), "null"},
      {call("add", {call("add", {a, R"({"col":"absent"})"}), "1"}), "null"},
      {call("add", {call("neg", {a}), call("mod", {a, "4"})}), "-4"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(run(c.program, row)), c.expected) << c.program;

  // One program over rows of other layouts: a column sits at another place.
  const auto node = compile_value_expr(config::parse(call("sub", {R"({"col":"x"})", R"({"col":"y"})"})));
  sql::Row narrow;
  narrow["x"] = JsonValue(10);
  narrow["y"] = JsonValue(3);
  sql::Row wide;
  wide["a"] = JsonValue(1);
  wide["b"] = JsonValue(2);
  wide["x"] = JsonValue(2.5);
  wide["y"] = JsonValue(1);
  // This row has no x, and its one cell is y. Reading by a position remembered from the first row
  // would pick up 100 in place of x, where the right answer is null.
  sql::Row swapped;
  swapped["y"] = JsonValue(100);
  const RowColumnReader first{narrow};
  const RowColumnReader second{wide};
  const RowColumnReader third{swapped};
  // Going round three times brings each layout back after the others have been seen, so a column
  // position kept from an earlier row has to be checked before it is used again. The results are
  // 10 - 3, 2.5 - 1 and null - 100.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(show(node->eval(first)), "7");
    EXPECT_EQ(show(node->eval(second)), "1.5");
    EXPECT_EQ(show(node->eval(third)), "null");
  }
}

// Four threads evaluate the same tree, each over its own row, while the main thread keeps changing
// the registry. The function must be registered before the threads start and removed after they
// have joined, or an evaluation would fail with an unknown op.
TEST(ValueExpr, OneTreeEvaluatesOnSeveralThreads) {
  ScalarFunctionRegistry::global().register_function(
      "test_inc", columnar::int64(), [](const std::vector<JsonValue>& a) { return JsonValue(a.at(0).as_int() + 1); });
  const auto node = compile_value_expr(
      config::parse(call("mul", {call("test_inc", {"{\"col\":\"a\"}"}), "{\"lit\":2}"})));
  std::vector<std::thread> threads;
  // One flag per thread, each written by its own thread. Elements of a vector<int> are separate
  // objects, so this needs no lock; vector<bool> packs its flags into shared words and would race.
  std::vector<int> ok(4, 1);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      sql::Row row;
      for (int i = 0; i < 2000; ++i) {
        // The ranges of the threads do not overlap: thread 1 uses 10000 to 11999, thread 2 starts
        // at 20000. A value that leaked from one thread into another would therefore give a wrong
        // product.
        row["a"] = JsonValue(t * 10000 + i);
        const RowColumnReader reader{row};
        // For thread 1 and i = 5 the cell is 10005, so the result must be 10006 * 2 = 20012. A
        // mismatch just clears the flag, and the check itself is made once on the main thread.
        if (node->eval(reader) != JsonValue((t * 10000 + i + 1) * 2)) ok[t] = 0;
      }
    });
  }
  // Registrations of other names meanwhile make the programs check again.
  for (int i = 0; i < 50; ++i) {
    ScalarFunctionRegistry::global().register_function("test_other", nullptr,
                                                       [](const std::vector<JsonValue>&) { return JsonValue(); });
  }
  // The threads refer to ok and to the node by reference, so they must have finished before the
  // flags are read and before these locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, std::vector<int>(4, 1));
  ScalarFunctionRegistry::global().remove("test_inc");
  ScalarFunctionRegistry::global().remove("test_other");
}

}  // namespace
}  // namespace rivul::operators::value_expr_detail
