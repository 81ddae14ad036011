// Every built-in function from SQL text: the type the binder gives a call is
// the kind of cell the row program computes for it, over each argument type
// the function is meant for; and a table of calls with their input row, value
// and type, run through the row program and, where the function has a
// columnar kernel, the columnar one.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/array.h"
#include "core/record.h"
#include "expr/builtin_functions.h"
#include "expr/column_lookup.h"
#include "expr/columnar_expr_program.h"
#include "expr/json_value_expr.h"
#include "json/decimal.h"
#include "sql/bind/lowering.h"
#include "sql/rows/row_columnar_batcher.h"
#include "support/bind_fixture.h"
#include "support/rows.h"

namespace rivul::sql::testing {
namespace {

using config::JsonValue;
using operators::value_expr_detail::BuiltinFunction;
using operators::value_expr_detail::builtin_functions;
namespace col = rivul::columnar;

// A cell as the tables write it: decimals "dec:<text>", doubles "f:<json>",
// anything else its JSON.
std::string show(const JsonValue& v) {
  // A decimal cell is a string with a one-character marker in front, which substr(1) drops. This
  // test has to come before the general case, or a decimal would be shown as quoted JSON text.
  if (config::is_dec_cell(v)) return "dec:" + v.get<std::string>().substr(1);
  // The prefix keeps a double apart from an integer of the same value: sign(f) is expected as f:-1
  // and sign(i) as -1.
  if (v.kind() == JsonValue::double_kind) return "f:" + v.serialize(0);
  return v.serialize(0);
}

// Whether a cell is what a column of the type holds: its kind, and for a
// decimal a value that fits the precision and scale.
bool holds(const JsonValue& cell, const col::DataType& type) {
  // Null fits every type, so this check says nothing about a function that returns null for all
  // input; the first test tracks non-null results for that reason.
  if (cell.kind() == JsonValue::null_kind) return true;
  switch (type.id()) {
    case col::Type::INT8:
    case col::Type::INT16:
    case col::Type::INT32:
    case col::Type::INT64: return cell.kind() == JsonValue::int_kind;
    case col::Type::FLOAT:
    case col::Type::DOUBLE: return cell.kind() == JsonValue::double_kind;
    case col::Type::BOOL: return cell.kind() == JsonValue::bool_kind;
    // Decimal cells are strings too, so they are ruled out by their marker; otherwise a decimal
    // result would pass for a VARCHAR.
    case col::Type::STRING: return cell.kind() == JsonValue::string_kind && !config::is_dec_cell(cell);
    case col::Type::LIST: return cell.kind() == JsonValue::array_kind;
    case col::Type::MAP:
    case col::Type::STRUCT: return cell.kind() == JsonValue::object_kind;
    case col::Type::DECIMAL128: {
      const auto& t = static_cast<const col::DecimalType&>(type);
      const auto d = config::as_decimal(cell);
      if (!config::is_dec_cell(cell) || !d) return false;
      // Rescaling to the type's scale must leave the value equal, which refuses a cell with too
      // many fraction digits: -12.35 does not fit scale 1. The digits are then counted at the
      // type's scale, so -12 under decimal128(10, 2) is -1200 and uses four of the ten.
      const auto r = config::dec_rescale(*d, t.scale());
      return r && config::dec_compare(*r, *d) == 0 && r->value.FitsInPrecision(t.precision());
    }
    default: return false;
  }
}

// One row of every argument class the descriptors name (see builtin_functions.h).
const std::map<char, std::vector<std::string_view>> kColumnsOf = {
    {'n', {"i", "f", "d"}}, {'i', {"i", "i32", "one"}}, {'f', {"f"}}, {'d', {"d"}},
    {'s', {"s"}},           {'b', {"b"}},        {'k', {"i", "f", "d", "s", "b"}},
    {'t', {"t"}},           {'u', {"u"}},        {'w', {"w"}},
    {'j', {"j"}},           {'p', {"p", "q"}},        {'l', {"l"}},
    {'m', {"m"}},           {'r', {"r"}},
};

// Holds one table with a column for each argument the signatures can ask for, and a row to match.
// run() takes SQL text through parsing, lowering and evaluation, so both tests compare the bound
// type with the computed cell.
class BuiltinFunctions : public BindFixture {
 protected:
  BuiltinFunctions() {
    add_tables(
        "CREATE TABLE samples (i BIGINT, i32 INT, one BIGINT, f DOUBLE, d DECIMAL(10, 2), s VARCHAR, b BOOLEAN, t BIGINT,"
        "  u VARCHAR, w VARCHAR, j VARCHAR, p VARCHAR, q VARCHAR, l BIGINT[], m MAP<VARCHAR, BIGINT>, r ROW<a BIGINT>)");
  }

  const TableDef& samples() { return *catalog_.get_table("samples"); }

  // The cells are chosen to work together. p leads to the 2 inside j, s is the key of the one
  // entry in m, and w is the same moment as t: 1704164645000 milliseconds is 2024-01-02 03:04:05
  // UTC. Changing one of them changes expected values in the table of calls and may leave a
  // function with nothing but nulls.
  static Row sample_row() {
    return row_of({{"i", JsonValue(std::int64_t{-7})},
                   {"i32", JsonValue(std::int64_t{3})},
                   {"one", JsonValue(std::int64_t{1})},
                   {"f", JsonValue(-2.5)},
                   {"d", dec("-12.35")},
                   {"s", JsonValue("Hello World")},
                   {"b", JsonValue(true)},
                   {"t", JsonValue(std::int64_t{1704164645000})},
                   {"u", JsonValue("day")},
                   {"w", JsonValue("2024-01-02 03:04:05")},
                   {"j", JsonValue(R"({"a":{"b":[1,2]}})")},
                   {"p", JsonValue("$.a.b[1]")},
                   {"q", JsonValue("$.a")},
                   {"l", JsonValue(JsonValue::Array{JsonValue(std::int64_t{5})})},
                   {"m", config::parse(R"({"Hello World":1})")},
                   {"r", config::parse(R"({"a":1})")}});
  }

  struct Outcome {
    JsonValue value;
    DataTypePtr type;
    JsonValue program;
  };

  // SELECT <expr> FROM samples, typed and evaluated over row.
  Outcome run(std::string_view expr, const Row& row) {
    const ast::SelectStmt s = select_of("SELECT " + std::string(expr) + " FROM samples");
    Outcome out;
    out.program = lowering::value_expr(s.targets.at(0).expr, samples(), "samples");
    out.type = lowering::expr_type(s.targets.at(0).expr, samples(), "samples");
    const auto node = operators::value_expr_detail::compile_value_expr(out.program);
    const operators::RowColumnReader reader{row};
    out.value = node->eval(operators::ColumnLookup(reader));
    return out;
  }
};

// Every argument list one signature stands for, as column names.
std::vector<std::vector<std::string_view>> expand(std::string_view signature) {
  // Starts from one empty list, not from no lists: each letter extends what is there, and
  // extending nothing would give nothing. It is also the right answer for "-", a call without
  // arguments.
  std::vector<std::vector<std::string_view>> lists{{}};
  if (signature == "-") return lists;
  // Builds the cross product letter by letter. For "ns", n turns the empty list into {i}, {f} and
  // {d}, and s extends these to {i, s}, {f, s} and {d, s}. The number of lists is the product of
  // the columns per letter, so "pn" gives 2 * 3 = 6.
  for (const char letter : signature) {
    std::vector<std::vector<std::string_view>> next;
    for (const auto& list : lists) {
      // at() throws for a letter with no entry in kColumnsOf, so a new argument class needs its
      // columns there before a descriptor can use it.
      for (const std::string_view column : kColumnsOf.at(letter)) {
        next.push_back(list);
        next.back().push_back(column);
      }
    }
    lists = std::move(next);
  }
  return lists;
}

// SQL spellings of the functions the grammar reads in its own syntax.
std::string call_text(std::string_view name, const std::vector<std::string_view>& args) {
  std::string list;
  for (const auto& a : args) list += (list.empty() ? "" : ", ") + std::string(a);
  // The argument order is turned round: the function takes the text to search first, while the SQL
  // form starts with the text to find.
  if (name == "position") return "position(" + std::string(args.at(1)) + " IN " + std::string(args.at(0)) + ")";
  // The field is a keyword in this syntax, not an expression, so the first argument is dropped and
  // DAY stands in for it.
  if (name == "extract") return "extract(DAY FROM " + std::string(args.at(1)) + ")";
  return std::string(name) + "(" + list + ")";
}

TEST_F(BuiltinFunctions, EveryFunctionGivesTheKindOfCellItsTypeSays) {
  const Row row = sample_row();
  for (const BuiltinFunction& f : builtin_functions()) {
    bool some_value = false;
    for (const std::string_view signature : f.accepts) {
      // An empty entry is skipped, which is different from "-", the signature that expands to one
      // call without arguments.
      if (signature.empty()) continue;
      for (const auto& args : expand(signature)) {
        const std::string sql = call_text(f.name, args);
        SCOPED_TRACE(sql);
        const Outcome out = run(sql, row);
        EXPECT_TRUE(holds(out.value, *out.type)) << show(out.value) << " typed " << out.type->ToString();
        some_value = some_value || out.value.kind() != JsonValue::null_kind;
      }
    }
    // field_at reads a member only in its SQL form, (row).field.
    if (f.name != "field_at") { EXPECT_TRUE(some_value) << f.name << " gave null for every argument list"; }
  }
}

// The row evaluator and the columnar compiler are given the same lowered program. Both results are
// rendered by show() and held against one expected text and one expected type, so a difference in
// value, kind or scale between the two shows up.
TEST_F(BuiltinFunctions, CallsGiveTheirValuesAndTypesRowByRowAndByColumns) {
  struct Case {
    std::string_view sql;
    std::vector<std::pair<std::string_view, JsonValue>> input;  // over the sample row
    std::string_view value;
    std::string_view type;
    bool columnar;  // the call has a columnar program over this row's columns
  };
  // The smallest int64 has no positive counterpart in 64 bits, so abs() of it is expected to be
  // null by row and by column.
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // Decimal types follow from the operands, with an integer column counted as 19 digits. d + i has
  // 19 digits before the point, 2 after it and 1 for a carry: decimal128(22, 2); coalesce(i, d)
  // needs no carry and has 21. A product adds the precisions and one more, so d * d is 10 + 10 + 1
  // = 21 with scale 2 + 2 = 4. Precision stops at 38: d plus a 38-digit integer would need 40
  // digits at scale 2 and is null, while the 35-digit one needs 37 and keeps its value.
  const Case cases[] = {
      // numbers keep their kind: integers and decimals stay exact
      {"abs(d)", {}, "dec:12.35", "decimal128(10, 2)", false},
      {"abs(i)", {}, "7", "int64", true},
      {"abs(i32)", {{"i32", JsonValue(std::int64_t{-3})}}, "3", "int64", true},
      {"abs(i)", {{"i", JsonValue(min)}}, "null", "int64", true},
      {"abs(f)", {}, "f:2.5", "double", true},
      {"sign(d)", {}, "dec:-1", "decimal128(1, 0)", false},
      {"sign(i)", {}, "-1", "int64", true},
      {"sign(f)", {}, "f:-1", "double", true},
      {"floor(d)", {}, "dec:-13", "decimal128(9, 0)", false},
      {"ceil(d)", {}, "dec:-12", "decimal128(9, 0)", false},
      {"ceiling(i)", {}, "-7", "int64", true},
      {"floor(f)", {}, "f:-3", "double", true},
      {"round(d, 1)", {}, "dec:-12.4", "decimal128(10, 1)", false},
      {"trunc(d)", {}, "dec:-12", "decimal128(10, 0)", false},
      {"trunc(i, -1)", {{"i", JsonValue(std::int64_t{-79})}}, "-70", "int64", true},
      {"round(d, -1)", {}, "dec:-10", "decimal128(10, 0)", false},
      {"round(i, -1)", {}, "-10", "int64", true},
      {"round(i, i32)", {}, "-7", "int64", true},
      {"round(f)", {}, "f:-3", "double", true},
      {"round(f, 1)", {{"f", JsonValue(2.25)}}, "f:2.3", "double", true},
      {"sqrt(i32)", {{"i32", JsonValue(std::int64_t{9})}}, "f:3", "double", true},
      {"power(i32, 2)", {}, "f:9", "double", true},
      {"ln(d)", {{"d", dec("1.00")}}, "f:0", "double", false},
      // arithmetic
      {"i / 2", {}, "-3", "int64", true},
      {"i % 3", {}, "-1", "int64", true},
      {"f * 2", {}, "f:-5", "double", true},
      {"-i", {}, "7", "int64", true},
      {"d + i", {}, "dec:-19.35", "decimal128(22, 2)", true},
      {"d - 1.005", {}, "dec:-13.355", "decimal128(12, 3)", true},
      {"0.908 * i", {}, "dec:-6.356", "decimal128(24, 3)", true},
      {"d * d", {}, "dec:152.5225", "decimal128(21, 4)", true},
      {"-d", {}, "dec:12.35", "decimal128(10, 2)", true},
      {"(i + 1) * 0.5", {}, "dec:-3.0", "decimal128(22, 1)", true},
      {"d * i32", {{"i32", JsonValue()}}, "null", "decimal128(30, 2)", true},
      // past 38 digits a decimal result has no value, whether its operands
      // fit 128 bits when aligned or not
      {"d * 123456789012345678901234567890123456", {}, "null", "decimal128(38, 2)", true},
      {"d + 12345678901234567890123456789012345678", {}, "null", "decimal128(38, 2)", true},
      {"d + 12345678901234567890123456789012345", {}, "dec:12345678901234567890123456789012332.65",
       "decimal128(38, 2)", true},
      {"d + f", {}, "f:-14.85", "double", false},
      {"d * f", {}, "f:30.875", "double", false},
      {"d % 2.5", {}, "dec:-2.35", "decimal128(3, 2)", false},
      {"1.005 % 0.1", {}, "dec:0.005", "decimal128(4, 3)", false},
      {"mod(i, 2.5)", {}, "dec:-2.0", "decimal128(2, 1)", false},
      {"d / 3", {}, "dec:-4.116667", "decimal128(16, 6)", false},
      // conditionals take one type
      {"coalesce(s, i)", {{"s", JsonValue()}}, "\"-7\"", "string", false},
      {"coalesce(i, d)", {}, "dec:-7.00", "decimal128(21, 2)", false},
      {"greatest(i, f)", {}, "f:-2.5", "double", false},
      {"nullif(i, -7)", {}, "null", "int64", false},
      // texts, times, JSON and collections
      {"upper(s)", {}, "\"HELLO WORLD\"", "string", false},
      {"char_length(s)", {}, "11", "int64", false},
      {"substring(s, 7, 3)", {}, "\"Wor\"", "string", false},
      {"starts_with(s, 'He')", {}, "true", "bool", false},
      {"extract(HOUR FROM t)", {}, "3", "int64", false},
      {"date_trunc('day', t)", {}, "1704153600000", "int64", false},
      {"to_timestamp(w)", {}, "1704164645000", "int64", false},
      {"json_value(j, p)", {}, "\"2\"", "string", false},
      {"json_exists(j, '$.x')", {}, "false", "bool", false},
      {"cardinality(l)", {}, "1", "int64", false},
      {"element(l)", {}, "5", "int64", false},
      {"m['Hello World']", {}, "1", "int64", false},
      {"(r).a", {}, "1", "int64", false},
      {"CAST(d AS DOUBLE)", {}, "f:-12.35", "double", false},
      {"CAST(i AS DECIMAL(4, 1))", {}, "dec:-7.0", "decimal128(4, 1)", false},
  };
  // Only these four columns reach the columnar side. i32 is a true 32-bit column here, so abs(i32)
  // also checks that the result is widened to int64.
  const auto batcher = make_row_columnar_arrow_batcher(
      {{"i", col::int64()}, {"i32", col::int32()}, {"f", col::float64()}, {"d", col::decimal128(10, 2)}});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sql));
    Row row = sample_row();
    for (const auto& [name, cell] : c.input) row[name] = cell;
    const Outcome out = run(c.sql, row);
    EXPECT_EQ(show(out.value), c.value);
    EXPECT_EQ(out.type->ToString(), c.type);
    EXPECT_TRUE(holds(out.value, *out.type));

    Batch<Row> one;
    one.records.push_back(Record<Row>{row, 0, std::nullopt});
    const auto batch = batcher.build(one);
    ASSERT_NE(batch, nullptr);
    const auto program = operators::ColumnarValueProgram::compile(out.program, *batch->schema());
    // Checked in both directions: a call that loses its columnar program fails, and so does one
    // that gains it, until its flag in the table is changed. A mismatch ends the test, so the
    // remaining cases do not run.
    ASSERT_EQ(program.has_value(), c.columnar);
    if (!program) continue;
    const auto array = program->evaluate(*batch);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->type()->ToString(), c.type);
    JsonValue cell;
    if (array->IsNull(0)) {
    } else if (array->type()->id() == col::Type::DECIMAL128) {
      // The scale is not stored with the value, so it is taken from the array's type: 1235 with
      // scale 2 becomes 12.35. Making a decimal cell from the two lets show() print it like the
      // row result.
      const auto& decimals = static_cast<const col::Decimal128Array&>(*array);
      cell = config::make_dec_value(
          {col::Decimal128(decimals.GetValue(0)), static_cast<const col::DecimalType&>(*array->type()).scale()});
    } else if (program->integer_result()) {
      cell = JsonValue(static_cast<const col::Int64Array&>(*array).Value(0));
    } else {
      cell = JsonValue(static_cast<const col::DoubleArray&>(*array).Value(0));
    }
    EXPECT_EQ(show(cell), c.value) << "by columns";
  }
}

}  // namespace
}  // namespace rivul::sql::testing
