/*
 * Checks how a negative integer constant travels from SQL text to a translated tree. The helpers
 * take a text through parse_live, translate one part of the tree and dump it, and check_cases
 * compares the dump, or the refusal's message and the source fragment it points at, with a table.
 * Two tests leave that path: one translates the raw library output, the last hands small trees to
 * restore_negative_int_constants directly.
 */
#include <gtest/gtest.h>

#include "sql/front/parse_tree.h"
#include "support/ast_dump.h"
#include "support/cases.h"
#include "support/fixtures.h"

// The grammar library of this release writes every negative integer constant
// like a zero; these cases run the installed library live and check that the
// restored tree reads the values as written.

namespace rivul::sql::testing {
namespace {

std::string live_target(std::string_view sql) {
  return dump(translate_expression(first_target_of(parse_live(sql))));
}

std::string live_query(std::string_view sql) {
  return dump(translate_select_stmt(select_of(parse_live(sql))));
}

std::string live_column(std::string_view sql) {
  auto tree = parse_live(sql);
  return dump(translate_column_def(
      statement_of(tree).at("CreateStmt").at("tableElts").get<config::JsonValue::Array>().at(0).at("ColumnDef")));
}

TEST(SqlNegativeConstants, TheLibraryLosesThem) {
  // If this starts failing the library got fixed, and the restoring pass is
  // no longer needed (it stays harmless).
  auto raw = config::parse(parse_live_text("SELECT -5"));
  // Parsing the library's text directly skips the restoring that parse_live includes, so the
  // digits are lost along with the sign.
  EXPECT_EQ(dump(translate_expression(first_target_of(raw))), "0");
}

TEST(SqlNegativeConstants, Expressions) {
  // Minus signs add up through parentheses: three before 5 give -5, two give 5. A minus between
  // operands stays an operator, so x - -3 has one operator and one signed constant. A frame offset
  // of -1 misread as 0 would be accepted, hence the refusals beside ROWS 0.
  check_cases(
      {
          {"SELECT -5", "-5"},
          {"SELECT x > - 7", "(> x -7)"},
          {"SELECT x IN (-1, 2)", "(call in x -1 2)"},
          {"SELECT -(3)", "-3"},
          {"SELECT - ( 3 )", "-3"},
          {"SELECT -(-(-5))", "-5"},
          {"SELECT -(-5)", "5"},
          {"SELECT - /* a (comment) */ 4", "-4"},
          {"SELECT -\n-- comment\n6", "-6"},
          {"SELECT -2147483647", "-2147483647"},
          {"SELECT -2147483648", "-2147483648"},
          {"SELECT -9223372036854775808", "-9223372036854775808"},
          {"SELECT 0", "0"},
          {"SELECT -0", "0"},
          {"SELECT 5 - 0", "(- 5 0)"},
          {"SELECT x - -3", "(- x -3)"},
          {"SELECT x-1", "(- x 1)"},
          {"SELECT f(-1, -2)", "(call f -1 -2)"},
          {"SELECT x BETWEEN -10 AND -1", "(call between x -10 -1)"},
          {"SELECT CASE WHEN x < -1 THEN -2 ELSE 0 END", "(case (when (< x -1) -2) (else 0))"},
          {"SELECT sum(v) OVER (ORDER BY ts ROWS 0 PRECEDING)", "(call sum v (over (order ts) rows 0))"},
      },
      {
          {"SELECT sum(v) OVER (ORDER BY ts ROWS -1 PRECEDING)",
           "window frame PRECEDING offset must be a non-negative constant", "(ORDER"},
          {"SELECT sum(v) OVER (ORDER BY ts RANGE -3 PRECEDING)",
           "window frame PRECEDING offset must be a non-negative constant", "(ORDER"},
      },
      live_target);
}

TEST(SqlNegativeConstants, LimitsAndTypeModifiers) {
  // A lost sign would turn LIMIT -1 into LIMIT 0, an empty result in place of an error. FETCH
  // FIRST is refused in the words of LIMIT.
  check_cases(
      {
          {"SELECT a FROM t WHERE a > -5 LIMIT 0", "(select a from t where (> a -5) limit 0)"},
          {"SELECT a FROM t LIMIT 3 OFFSET 0", "(select a from t limit 3 offset 0)"},
      },
      {
          {"SELECT a FROM t LIMIT -1", "LIMIT must be a non-negative integer literal", "-1"},
          {"SELECT a FROM t LIMIT - 1", "LIMIT must be a non-negative integer literal", "- 1"},
          {"SELECT a FROM t OFFSET -1", "OFFSET must be a non-negative integer literal", "-1"},
          {"SELECT a FROM t FETCH FIRST -2 ROWS ONLY", "LIMIT must be a non-negative integer literal", "-2"},
      },
      live_query);
  // A type modifier may be negative: scale -2 must stay distinct from scale 0.
  check_cases(
      {
          {"CREATE TABLE t (x NUMERIC(10,-2))", "x pg_catalog.numeric(10,-2)"},
          {"CREATE TABLE t (x NUMERIC(10, 0))", "x pg_catalog.numeric(10,0)"},
          {"CREATE TABLE t (x TIMESTAMP(0))", "x pg_catalog.timestamp(0)"},
          {"CREATE TABLE t (x TIMESTAMP(3))", "x pg_catalog.timestamp(3)"},
      },
      {}, live_column);
}

TEST(SqlNegativeConstants, TextThatIsNotANegatedLiteralKeepsZero) {
  // Constants the grammar makes without a written minus sign stay as parsed.
  auto tree = config::parse(R"({"A_Const":{"ival":{},"location":0}})");
  restore_negative_int_constants(tree, "0");
  EXPECT_EQ(dump(translate_expression(tree)), "0");
  // Either no minus stands at offset 0 or no number follows it. Two dashes open a SQL comment, so
  // --5 is not a signed 5.
  for (std::string_view text : {"-", "- x", "--5", "-(", "abc", ""}) {
    auto t = config::parse(R"({"A_Const":{"ival":{},"location":0}})");
    restore_negative_int_constants(t, text);
    EXPECT_EQ(dump(translate_expression(t)), "0") << text;
  }
  // Offset 40 lies past the nine characters of the text, so there is nothing to look at.
  auto beyond = config::parse(R"({"A_Const":{"ival":{},"location":40}})");
  restore_negative_int_constants(beyond, "SELECT -1");
  EXPECT_EQ(dump(translate_expression(beyond)), "0");
  // Location -1 means the place is unknown, so the constant stays zero although the text is a
  // negated literal.
  auto unknown = config::parse(R"({"A_Const":{"ival":{},"location":-1}})");
  restore_negative_int_constants(unknown, "-1");
  EXPECT_EQ(dump(translate_expression(unknown)), "0");
}

}  // namespace
}  // namespace rivul::sql::testing
