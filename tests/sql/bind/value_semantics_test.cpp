// Values and conditions from SQL text, lowered by the binder and evaluated
// over rows: literals keep their exact value, casts and value operations keep
// the meaning of their inputs.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/decimal.h"
#include "expr/column_lookup.h"
#include "expr/json_predicate.h"
#include "expr/json_value_expr.h"
#include "expr/predicate_operand_exprs.h"
#include "sql/bind/lowering.h"
#include "sql/rows/row.h"
#include "support/bind_fixture.h"
#include "support/rows.h"

namespace rivul::sql::testing {
namespace {

using config::JsonValue;

// A cell as the test reads it: decimals as "dec:<text>", anything else as JSON.
std::string show_value(const JsonValue& v) {
  // A decimal cell is a string with a one-character marker in front, which substr(1) drops. This
  // test has to come first, or a decimal would be printed as a quoted JSON string.
  if (config::is_dec_cell(v)) return "dec:" + v.get<std::string>().substr(1);
  // The "f:" prefix keeps a double apart from an integer: 7 as a double shows as "f:7", as an
  // integer as "7".
  if (v.kind() == JsonValue::double_kind) return "f:" + v.serialize(0);
  return v.serialize(0);
}

// Fixture whose helpers take a piece of SQL text through parsing, lowering and evaluation over the
// orders table. value() shows what an expression yields and type() what the binder declares for
// it, so tests can hold one against the other; condition() does the same for WHERE clauses.
class ValueSemantics : public BindFixture {
 protected:
  const TableDef& orders() { return *catalog_.get_table("orders"); }

  // SELECT <expr> FROM orders, evaluated over row.
  std::string value(std::string_view expr, const Row& row = {}) {
    // The expression is placed into a full SELECT, so it is read by the same grammar as a user's
    // query. The row may be left out for expressions that read no column.
    const ast::SelectStmt s = select_of("SELECT " + std::string(expr) + " FROM orders");
    // Lowering yields a JSON program, which is then compiled into an evaluable node. A mismatch
    // between the two stages would show up here and not only in a running job.
    const JsonValue program = lowering::value_expr(s.targets.at(0).expr, orders(), "orders");
    const auto node = operators::value_expr_detail::compile_value_expr(program);
    const operators::RowColumnReader reader{row};
    return show_value(node->eval(operators::ColumnLookup(reader)));
  }
  // Stops after binding and evaluates nothing, so the answer is the declared type even where the
  // value would be null.
  std::string type(std::string_view expr) {
    const ast::SelectStmt s = select_of("SELECT " + std::string(expr) + " FROM orders");
    return lowering::expr_type(s.targets.at(0).expr, orders(), "orders")->ToString();
  }
  // SELECT * FROM orders WHERE <condition>, evaluated over row: "true",
  // "false" or "unknown".
  std::string condition(std::string_view where, const Row& row) {
    const ast::SelectStmt s = select_of("SELECT * FROM orders WHERE " + std::string(where));
    const auto node = operators::value_expr_detail::compile_pred_with_operand_exprs(
        lowering::predicate(*s.where, orders(), "orders"));
    const operators::RowColumnReader reader{row};
    const auto r = node->eval(operators::ColumnLookup(reader));
    // Conditions have three outcomes. Unknown is reported separately, since folding it into false
    // would hide a comparison that met a null.
    return r == operators::pred_detail::PredResult::True    ? "true"
           : r == operators::pred_detail::PredResult::False ? "false"
                                                             : "unknown";
  }
};


TEST_F(ValueSemantics, LiteralsAreExactInConditionsAndValues) {
  // The id is 2^53 + 1, the first whole number a double cannot hold. A comparison through doubles
  // would round it to 9007199254740992 and turn the second and third cases below around.
  const Row row = row_of({{"id", JsonValue(std::int64_t{9007199254740993})},
                          {"price", dec("1.05")},
                          {"d2", dec("1.005")},
                          {"amount", JsonValue(0.1)},
                          {"qty", JsonValue(std::int64_t{3})}});
  struct Case {
    std::string_view where;
    std::string_view result;
  };
  // Decimal literals compare by numeric value, whatever their scale, so 1.05 equals 1.050 and
  // 1.005 equals 1.0050. The sum 0.1 + 0.2 equals 0.3 only because it is computed in decimals; in
  // doubles it comes out slightly above.
  const Case cases[] = {
      {"id = 9007199254740993", "true"},
      {"id = 9007199254740992", "false"},
      {"id > 9007199254740992", "true"},
      {"d2 = 1.005", "true"},
      {"1.005 = d2", "true"},
      {"price = 1.050", "true"},
      {"d2 BETWEEN 1.004 AND 1.005", "true"},
      {"d2 IN (1.0050, 2)", "true"},
      {"0.1 + 0.2 = 0.3", "true"},
      {"price * 2 = 2.1", "true"},
      // A double column against an exact literal: its nearest double.
      {"amount = 0.1", "true"},
      {"qty = 3.0", "true"},
      {"qty < 3.5", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(condition(c.where, row), c.result) << c.where;

  EXPECT_EQ(value("9007199254740993", row), "9007199254740993");
  EXPECT_EQ(type("9007199254740993"), "int64");
  // The smallest 64-bit integer. Its digits without the sign are one more than the largest BIGINT,
  // so the minus has to be taken together with the number.
  EXPECT_EQ(value("-9223372036854775808", row), "-9223372036854775808");
  EXPECT_EQ(value("0.1 + 0.2", row), "dec:0.3");
  // Integer arithmetic stays exact beyond 2^53: 9007199254740993 + 1 ends in 994.
  EXPECT_EQ(value("id + 1", row), "9007199254740994");
}

TEST_F(ValueSemantics, DecimalsConvertAndRoundExactly) {
  // The row has no amount, which is why round(amount, 1) below gives null while its declared type
  // is still double.
  const Row row = row_of({{"d2", dec("0.350")}, {"price", dec("-2.55")}, {"big", dec("12345.6789012345")}});
  struct Case {
    std::string_view expr;
    std::string_view value;
    std::string_view type;
  };
  // Casting to DOUBLE picks the nearest double: near 1.2 * 10^18 doubles lie 256 apart, so ...789
  // becomes ...768. Rounding goes half away from zero (-2.55 to -2.6, 2.5 to 3), while trunc cuts
  // towards zero (-2.55 to -2.5). Asking for more digits than the scale changes nothing, and a
  // negative count gives scale 0. NULLIF compares by value across scales, and otherwise returns
  // its first argument in that argument's own type.
  const Case cases[] = {
      {"CAST(d2 AS DOUBLE)", "f:0.35", "double"},
      {"CAST(price AS DOUBLE)", "f:-2.55", "double"},
      {"CAST(big AS DOUBLE)", "f:12345.6789012345", "double"},
      {"CAST(0.3 AS DOUBLE)", "f:0.3", "double"},
      {"CAST(90071992547409.93 AS DOUBLE)", "f:90071992547409.94", "double"},
      {"CAST(-0.00012345678901234567 AS DOUBLE)", "f:-0.00012345678901234567", "double"},
      {"CAST(1234567890123456789.0123456789 AS DOUBLE)", "f:1234567890123456768", "double"},
      {"round(1.005, 2)", "dec:1.01", "decimal128(4, 2)"},
      {"round(price, 1)", "dec:-2.6", "decimal128(10, 1)"},
      {"trunc(price, 1)", "dec:-2.5", "decimal128(10, 1)"},
      {"round(price)", "dec:-3", "decimal128(10, 0)"},
      {"trunc(price)", "dec:-2", "decimal128(10, 0)"},
      {"round(big, 4)", "dec:12345.6789", "decimal128(38, 4)"},
      {"round(big, -2)", "dec:12300", "decimal128(38, 0)"},
      {"trunc(big, -1)", "dec:12340", "decimal128(38, 0)"},
      {"round(d2, 5)", "dec:0.350", "decimal128(5, 3)"},
      {"round(2.5)", "dec:3", "decimal128(2, 0)"},
      {"round(amount, 1)", "null", "double"},
      {"NULLIF(0.00, 0)", "null", "decimal128(3, 2)"},
      {"NULLIF(1.0, 1.00)", "null", "decimal128(2, 1)"},
      {"NULLIF(2, 2.5)", "2", "int64"},
      {"NULLIF('a', 'b')", "\"a\"", "string"},
  };
  for (const auto& c : cases) {
    // Value and type are checked side by side, because a right number under a wrong declared scale
    // would still mislead the operators that read it.
    EXPECT_EQ(value(c.expr, row), c.value) << c.expr;
    EXPECT_EQ(type(c.expr), c.type) << c.expr;
  }
}

// The type declared for a value is the type of the value produced.
TEST_F(ValueSemantics, DeclaredTypesAreTheTypesOfTheValues) {
  // qty is present but null and name is absent. Both read as null, so coalesce moves on to its
  // next argument and greatest(name, 'b') returns 'b'.
  const Row row = row_of({{"id", JsonValue(std::int64_t{7})},
                          {"qty", JsonValue()},
                          {"amount", JsonValue(2.5)},
                          {"price", dec("3.10")}});
  struct Case {
    std::string_view expr;
    std::string_view value;
    std::string_view type;
  };
  // The result is converted to the common type, whichever argument wins. With id and 0.5 that type
  // needs the 19 digits of a BIGINT plus one decimal place, decimal128(20, 1), so 7 comes out as
  // 7.0. With a double among the arguments the common type is double, and 7 shows as f:7.
  // least(price, 1) picks the 1 and gives it price's two places.
  const Case cases[] = {
      {"coalesce(qty, 0.5)", "dec:0.5", "decimal128(20, 1)"},
      {"coalesce(id, 0.5)", "dec:7.0", "decimal128(20, 1)"},
      {"coalesce(id, amount)", "f:7", "double"},
      {"coalesce(qty, id)", "7", "int64"},
      {"coalesce(qty, 0)", "0", "int32"},
      {"coalesce(amount, 1)", "f:2.5", "double"},
      {"coalesce(qty, NULL, price)", "dec:3.10", "decimal128(21, 2)"},
      {"greatest(id, amount)", "f:7", "double"},
      {"least(id, amount)", "f:2.5", "double"},
      {"greatest(id, price)", "dec:7.00", "decimal128(21, 2)"},
      {"least(price, 1)", "dec:1.00", "decimal128(12, 2)"},
      {"greatest(name, 'b')", "\"b\"", "string"},
      {"NULLIF(id, 2.5)", "7", "int64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value(c.expr, row), c.value) << c.expr;
    EXPECT_EQ(type(c.expr), c.type) << c.expr;
  }
}

TEST_F(ValueSemantics, CastsAndDatesNeverChangeTheirMeaning) {
  // The é takes two bytes in UTF-8, so VARCHAR(2) below shows whether the cut counts characters: a
  // cut after two bytes would split it.
  const Row row = row_of({{"name", JsonValue("héllo")}, {"qty", JsonValue(std::int64_t{70000})}});
  struct Case {
    std::string_view expr;
    std::string_view value;
  };
  // A number outside the target range becomes null and does not wrap: 70000 is above 32767, and
  // 3000000000 above 2147483647. Impossible times give null and do not roll over, such as 30
  // February, 29 February in 2021 or hour 24. Timestamps are epoch milliseconds: noon is
  // midnight's 1582934400000 plus 43200000, and the +01:00 offset takes 3600000 off again.
  const Case cases[] = {
      {"CAST(name AS VARCHAR(2))", "\"hé\""},
      {"CAST(name AS VARCHAR(10))", "\"héllo\""},
      {"CAST(name AS TEXT)", "\"héllo\""},
      {"CAST(70000 AS SMALLINT)", "null"},
      {"CAST(32767 AS SMALLINT)", "32767"},
      {"CAST(-32768 AS INT2)", "-32768"},
      {"CAST(qty AS INTEGER)", "70000"},
      {"CAST(3000000000 AS INTEGER)", "null"},
      {"CAST(3000000000 AS BIGINT)", "3000000000"},
      {"to_timestamp('2020-02-30 00:00:00')", "null"},
      {"to_timestamp('2020-02-29 00:00:00')", "1582934400000"},
      {"to_timestamp('2021-02-29 00:00:00')", "null"},
      {"to_timestamp('2020-01-01 24:00:00')", "null"},
      {"TIMESTAMP '2020-02-29 12:00:00'", "1582977600000"},
      {"TIMESTAMP '2020-02-29T12:00:00.250'", "1582977600250"},
      {"TIMESTAMPTZ '2020-02-29 12:00:00+01:00'", "1582974000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(value(c.expr, row), c.value) << c.expr;

  // An impossible date in a TIMESTAMP literal is an error, whereas to_timestamp above turns the
  // same text into null.
  check_refusals({
      {"SELECT CAST(name AS CHAR(3)) FROM orders",
       "unsupported SQL construct: CAST to CHAR(n) (it pads and cuts to n characters); cast to VARCHAR or TEXT",
       "CAST"},
      {"SELECT TIMESTAMP '2020-02-30 00:00:00' FROM orders",
       "unsupported SQL construct: TIMESTAMP '2020-02-30 00:00:00' is not a timestamp (expected "
       "YYYY-MM-DD[ HH:MM[:SS[.fff]]])",
       "'2020"},
  });
}

// regexp_extract from SQL text: ECMAScript's meaning of its constructs, and
// a long alternation over a long text is found in linear time.
TEST_F(ValueSemantics, RegexpExtractKeepsTheScriptMeaning) {
  // The text holds the characters on which regex dialects differ: a non-ASCII letter, the line
  // separator U+2028, a no-break space and a newline.
  const Row row = row_of({{"name", JsonValue("caf\xC3\xA9 \xE2\x80\xA8 x\xC2\xA0y\nz")}});
  struct Case {
    std::string_view expr;
    std::string_view value;
  };
  // The dot stops at U+2028 as it does at a newline, while [^] matches any character, so the
  // second case returns the whole text. \s accepts the no-break space. The empty class [] matches
  // nothing and gives null. The lookahead case expects null although f does stand directly before
  // é. Named groups are counted like plain ones, so group 1 finds w.
  const Case cases[] = {
      {"regexp_extract(name, '^.+')", "\"caf\xC3\xA9 \""},
      {"regexp_extract(name, '[^]+$')", "\"caf\xC3\xA9 \xE2\x80\xA8 x\xC2\xA0y\\nz\""},
      {"regexp_extract(name, 'x\\sy')", "\"x\xC2\xA0y\""},
      {"regexp_extract(name, '\\u00e9')", "\"\xC3\xA9\""},
      {"regexp_extract(name, '(\\S+)\\s', 1)", "\"caf\xC3\xA9\""},
      {"regexp_extract(name, 'a[]')", "null"},
      {"regexp_extract(name, '(a)\\1')", "null"},
      {"regexp_extract(name, 'f(?=\xC3\xA9)')", "null"},
      {"regexp_extract(name, '(?<w>[a-z]+)', 1)", "\"caf\""},
  };
  for (const auto& c : cases) EXPECT_EQ(value(c.expr, row), c.value) << c.expr;

  // Builds (w1000q|w1001q|...|w1399q), 400 branches that all begin with the same letter.
  std::string alternation = "(";
  for (int i = 0; i < 400; ++i) alternation += (i > 0 ? "|" : "") + std::string("w") + std::to_string(1000 + i) + "q";
  alternation += ")";
  // About a million w's come before the only match, which is the last branch at the very end. Each
  // of them could start any branch, so a matcher that retries the branches at every position would
  // do hundreds of millions of steps.
  const Row long_text = row_of({{"name", JsonValue(std::string((1 << 20) - 16, 'w') + "w1399q")}});
  EXPECT_EQ(value("regexp_extract(name, '" + alternation + "', 1)", long_text), "\"w1399q\"");
}

// A timestamp column reads a TIMESTAMP literal as its time; plain text would
// compare as no time at all, so it is refused with the literal to write.
TEST_F(ValueSemantics, TimestampColumnsCompareWithTimestamps) {
  add_tables("CREATE TABLE ev (at TIMESTAMP(3), n BIGINT)");
  const TableDef& ev = *catalog_.get_table("ev");
  Row row;
  // Timestamp cells are epoch milliseconds stored as integers.
  row[std::string_view("at")] = JsonValue(std::int64_t{1582977600000});  // 2020-02-29 12:00:00
  // Holds is true only for a definite True; false and unknown both give false.
  const auto holds = [&](std::string_view where) {
    const ast::SelectStmt s = select_of("SELECT * FROM ev WHERE " + std::string(where));
    const auto node =
        operators::value_expr_detail::compile_pred_with_operand_exprs(lowering::predicate(*s.where, ev, "ev"));
    const operators::RowColumnReader reader{row};
    return node->eval(operators::ColumnLookup(reader)) == operators::pred_detail::PredResult::True;
  };
  EXPECT_TRUE(holds("at = TIMESTAMP '2020-02-29 12:00:00'"));
  // A literal without a time of day means midnight, so noon on the same date is later.
  EXPECT_TRUE(holds("at > TIMESTAMP '2020-02-29'"));
  // The lower bound is one millisecond before the cell, so the fraction of the literal has to be
  // kept.
  EXPECT_TRUE(holds("at BETWEEN TIMESTAMP '2020-02-29 11:59:59.999' AND TIMESTAMP '2020-03-01'"));
  EXPECT_FALSE(holds("at < TIMESTAMP '2020-02-29 12:00:00'"));
  // A time moved by milliseconds is a time of the column's type; two times apart are milliseconds.
  for (const auto& [expr, type] : {std::pair{"at + 1000", "timestamp[ms]"}, std::pair{"1000 + at", "timestamp[ms]"},
                                   std::pair{"at - 1000", "timestamp[ms]"}, std::pair{"at - at", "int64"}}) {
    const ast::SelectStmt s = select_of("SELECT " + std::string(expr) + " FROM ev");
    EXPECT_EQ(lowering::expr_type(s.targets.at(0).expr, ev, "ev")->ToString(), type) << expr;
  }
  // The refusal covers the column on either side of the operator, inside IN, and in BETWEEN even
  // when only one bound is plain text.
  check_refusals({
      {"SELECT * FROM ev WHERE at > '2020-01-01'",
       "timestamp column at compared with the text '2020-01-01'; write TIMESTAMP '2020-01-01'", "'2020"},
      {"SELECT * FROM ev WHERE '2020-01-01' = at",
       "timestamp column at compared with the text '2020-01-01'; write TIMESTAMP '2020-01-01'", "'2020"},
      {"SELECT * FROM ev WHERE at IN ('2020-01-01')",
       "timestamp column at compared with the text '2020-01-01'; write TIMESTAMP '2020-01-01'", "'2020"},
      {"SELECT * FROM ev WHERE at BETWEEN '2020-01-01' AND TIMESTAMP '2020-01-02'",
       "timestamp column at compared with the text '2020-01-01'; write TIMESTAMP '2020-01-01'", "'2020"},
  });
}

}  // namespace
}  // namespace rivul::sql::testing
