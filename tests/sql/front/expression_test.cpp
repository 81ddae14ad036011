/*
 * Checks the translation of single SQL expressions, from literals to window clauses and
 * subqueries, by comparing the dumped node with an expected prefix-style text. The table tests
 * hand accepted and refused statements to check_cases, with first_target doing lookup, translation
 * and dump. The location tests switch offsets on in the dump. Malformed trees bypass the fixture
 * file and are parsed from JSON in the test itself.
 */
#include <gtest/gtest.h>

#include "sql/front/parse_tree.h"
#include "support/ast_dump.h"
#include "support/cases.h"
#include "support/fixtures.h"

namespace rivul::sql::testing {
namespace {

constexpr std::string_view kExpressionsFile = "expressions.jsonl";

// Translates the first select item alone; a statement with several needs the walk over targetList
// used in NodesCarryTheirOwnLocations.
std::string first_target(std::string_view sql) {
  return dump(translate_expression(first_target_of(fixture_tree(kExpressionsFile, sql))));
}

// A float dumps as float(text|value), the spelling beside the number read from it: .5e1 gives
// float(.5e1|5). Whole numbers stay integers up to 9223372036854775807, the largest signed 64-bit
// value; one more becomes a float whose text still has the exact digits. 1e400 is beyond the range
// of a double and is refused, not turned into infinity.
TEST(SqlExpressionTranslation, Literals) {
  check_cases(
      {
          {"SELECT 1", "1"},
          {"SELECT 0", "0"},
          {"SELECT 2.50", "float(2.50|2.5)"},
          {"SELECT .5e1", "float(.5e1|5)"},
          // An integer past 32 bits is still an integer.
          {"SELECT 3000000000", "3000000000"},
          {"SELECT 9223372036854775807", "9223372036854775807"},
          {"SELECT 9223372036854775808", "float(9223372036854775808|9.22337e+18)"},
          {"SELECT 'abc'", "'abc'"},
          {"SELECT ''", "''"},
          {"SELECT true", "true"},
          {"SELECT false", "false"},
          {"SELECT NULL", "null"},
      },
      {
          {"SELECT 1e400", "unparseable numeric literal", "1e400"},
          {"SELECT B'101'", "A_Const literal kind", "B'"},
      },
      first_target);
}

// Function names lose their schema and come out in lower case, even quoted ones: "Foo"."BAR"(x) is
// (call bar x). Column names keep their qualifiers. GREATEST, LEAST, COALESCE and NULLIF end as
// plain calls, and count(*) is a call without arguments.
TEST(SqlExpressionTranslation, ColumnsAndCalls) {
  // FILTER and ORDER BY inside an aggregate can change its result, so they have to be refused and
  // not dropped: sum(x) without its FILTER would add rows the query excludes.
  check_cases(
      {
          {"SELECT a", "a"},
          {"SELECT t.a", "t.a"},
          {"SELECT s.t.a", "s.t.a"},
          {"SELECT *", "*"},
          {"SELECT t.*", "t.*"},
          {"SELECT \"Foo\".\"BAR\"(x)", "(call bar x)"},
          {"SELECT pg_catalog.Upper(x)", "(call upper x)"},
          {"SELECT count(*)", "(call count)"},
          {"SELECT count(DISTINCT x)", "(call count distinct x)"},
          {"SELECT f(a, 1, 'x')", "(call f a 1 'x')"},
          {"SELECT GREATEST(a, b)", "(call greatest a b)"},
          {"SELECT LEAST(a, b)", "(call least a b)"},
          {"SELECT COALESCE(a, b, 1)", "(call coalesce a b 1)"},
          {"SELECT NULLIF(a, b)", "(call nullif a b)"},
      },
      {
          {"SELECT sum(x) FILTER (WHERE y > 0)",
           "aggregate FILTER clause (rewrite as CASE WHEN inside the aggregate, e.g. SUM(CASE WHEN "
           "p THEN v END))",
           "sum"},
          {"SELECT array_agg(x ORDER BY y)",
           "aggregate ORDER BY (e.g. array_agg(x ORDER BY y)) is not supported", "array_agg"},
          {"SELECT CURRENT_TIMESTAMP",
           "CURRENT_TIMESTAMP / CURRENT_DATE and other wall-clock values are not supported: rivul "
           "keeps SQL deterministic; use the event-time column or a windowing TVF",
           "CURRENT_TIMESTAMP"},
          {"SELECT $1", "expression kind ParamRef", "$1"},
          {"SELECT x IS TRUE", "expression kind BooleanTest", "IS TRUE"},
      },
      first_target);
}

// The prefix form exposes grouping: a + b * c / d % e gives (+ a (% (/ (* b c) d) e)), since *, /
// and % bind alike and group from the left. != and <> become one operator. An AND chain is one
// flat node, here with three operands. NOT IN with a value list, NOT LIKE and NOT BETWEEN are a
// NOT around the positive call.
TEST(SqlExpressionTranslation, Operators) {
  // Unary minus has its own form, neg; unary plus has none and fails for want of an operand.
  check_cases(
      {
          {"SELECT a - b", "(- a b)"},
          {"SELECT -a", "(neg a)"},
          {"SELECT a + b * c / d % e", "(+ a (% (/ (* b c) d) e))"},
          {"SELECT 'a' || b", "(|| 'a' b)"},
          {"SELECT a = 1", "(= a 1)"},
          {"SELECT a != b", "(<> a b)"},
          {"SELECT a <> b", "(<> a b)"},
          {"SELECT a < b", "(< a b)"},
          {"SELECT a <= b", "(<= a b)"},
          {"SELECT a > b", "(> a b)"},
          {"SELECT a >= b", "(>= a b)"},
          {"SELECT a AND b AND c", "(and a b c)"},
          {"SELECT a OR b AND NOT c", "(or a (and b (not c)))"},
          {"SELECT x IS NULL", "(is-null x)"},
          {"SELECT x IS NOT NULL", "(is-not-null x)"},
          {"SELECT x IN (1, 2)", "(call in x 1 2)"},
          {"SELECT x NOT IN (1, 2)", "(not (call in x 1 2))"},
          {"SELECT x LIKE 'a%'", "(call like x 'a%')"},
          {"SELECT x NOT LIKE 'a%'", "(not (call like x 'a%'))"},
          {"SELECT x BETWEEN 1 AND 5", "(call between x 1 5)"},
          {"SELECT x NOT BETWEEN 1 AND 5", "(not (call between x 1 5))"},
      },
      {
          {"SELECT +a", "A_Expr arithmetic missing operand", "+"},
          {"SELECT a ~ b", "unsupported binary operator '~'", "~"},
          {"SELECT a OPERATOR(pg_catalog.+) b", "unsupported binary operator 'pg_catalog'",
           "OPERATOR"},
          {"SELECT x ILIKE 'a'", "ILIKE", "ILIKE"},
          {"SELECT x SIMILAR TO 'a'", "SIMILAR TO", "SIMILAR"},
          {"SELECT a IS DISTINCT FROM b", "IS DISTINCT FROM", "IS"},
          {"SELECT x BETWEEN SYMMETRIC 1 AND 5", "BETWEEN SYMMETRIC", "BETWEEN"},
          {"SELECT x = ANY(ARRAY[1])", "= ANY (...)", "="},
          {"SELECT (1, 2)",
           "use ROW(...) to construct a row; the implicit (a, b) form is only allowed as the left "
           "side of an IN subquery",
           "("},
          {"SELECT (a, b) = (1, 2)",
           "use ROW(...) to construct a row; the implicit (a, b) form is only allowed as the left "
           "side of an IN subquery",
           "("},
      },
      first_target);
}

// A CASE without ELSE has no else part in its dump. Subscripts and field steps nest with the first
// one applied innermost: a[1][i + 1] is (subscript (subscript a 1) (+ i 1)), and (r).f[2] indexes
// the field f.
TEST(SqlExpressionTranslation, CaseRowsArraysAndAccess) {
  // The simple CASE must be refused: read as the searched form, the 1 after WHEN would be taken
  // for a condition instead of a value to compare with x.
  check_cases(
      {
          {"SELECT CASE WHEN a THEN 1 WHEN b THEN 2 ELSE 3 END",
           "(case (when a 1) (when b 2) (else 3))"},
          {"SELECT CASE WHEN a > 0 THEN 'p' END", "(case (when (> a 0) 'p'))"},
          {"SELECT ROW(1, b)", "(row 1 b)"},
          {"SELECT ARRAY[1, 2]", "(array 1 2)"},
          {"SELECT ARRAY[]::int[]", "(cast int (array))"},
          {"SELECT a[1]", "(subscript a 1)"},
          {"SELECT a[1][i + 1]", "(subscript (subscript a 1) (+ i 1))"},
          {"SELECT (r).f", "(field r f)"},
          {"SELECT (r).f[2]", "(subscript (field r f) 2)"},
      },
      {
          {"SELECT CASE x WHEN 1 THEN 2 END",
           "simple-form CASE <expr> WHEN ... is not supported; use searched form", "CASE"},
          {"SELECT a[1:2]", "array slice access (a[i:j]) is not supported"},
          {"SELECT (r).*", "field expansion (r).* is not supported"},
      },
      first_target);
}

// Target types shrink to a few kinds: NUMERIC and DECIMAL are both decimal, REAL and DOUBLE
// PRECISION both float. INT and SMALLINT keep their width as int(32) and int(16), while bigint is
// plain int.
TEST(SqlExpressionTranslation, CastsAndIntervals) {
  // Intervals fold to whole milliseconds: '5' MINUTE is 5 * 60 * 1000 = 300000. A sign and blanks
  // around the number are accepted. The overflow row would need 200000000000000 * 86400000, about
  // 1.7e22, while signed 64 bits end near 9.2e18.
  check_cases(
      {
          {"SELECT CAST(x AS DECIMAL(10, 2))", "(cast decimal(10,2) x)"},
          {"SELECT CAST(x AS NUMERIC)", "(cast decimal x)"},
          {"SELECT CAST(x AS VARCHAR(5))", "(cast str(5) x)"},
          {"SELECT x::text", "(cast str x)"},
          {"SELECT x::bigint", "(cast int x)"},
          {"SELECT CAST(x AS SMALLINT)", "(cast int(16) x)"},
          {"SELECT CAST(x AS INT)", "(cast int(32) x)"},
          {"SELECT CAST(x AS DOUBLE PRECISION)", "(cast float x)"},
          {"SELECT CAST(x AS REAL)", "(cast float x)"},
          {"SELECT CAST(x AS BOOLEAN)", "(cast bool x)"},
          {"SELECT INTERVAL '5' MINUTE", "300000"},
          {"SELECT INTERVAL '1' DAY", "86400000"},
          {"SELECT INTERVAL '-2' HOUR", "-7200000"},
          {"SELECT INTERVAL '10' SECOND", "10000"},
          {"SELECT INTERVAL ' +3 ' MINUTE", "180000"},
      },
      {
          {"SELECT CAST(x AS TIMESTAMP)",
           "CAST to 'timestamp' not supported (supported targets: integer / float / numeric / "
           "text / boolean)",
           "CAST"},
          // Refused at the literal itself.
          {"SELECT INTERVAL '90 seconds'",
           "INTERVAL '90 seconds' is not supported: write the unit outside the quotes, as a whole number of one "
           "unit (e.g. INTERVAL '10' SECOND, or MINUTE, HOUR, DAY)",
           "'90"},
          {"SELECT INTERVAL '1' YEAR",
           "INTERVAL '1' with this unit is not supported: an interval is a whole number of one unit, DAY, HOUR, "
           "MINUTE or SECOND, within 64 bits of milliseconds",
           "'1'"},
          {"SELECT INTERVAL '1' DAY TO SECOND",
           "INTERVAL '1' with this unit is not supported: an interval is a whole number of one unit, DAY, HOUR, "
           "MINUTE or SECOND, within 64 bits of milliseconds",
           "'1'"},
          // Only a whole number is that many units; the rest would be misread.
          {"SELECT INTERVAL ' +3 min' MINUTE",
           "INTERVAL ' +3 min' MINUTE: with a field qualifier only a whole number of that unit is supported "
           "(e.g. INTERVAL '90' MINUTE)",
           "' +3"},
          {"SELECT INTERVAL '1.5' MINUTE",
           "INTERVAL '1.5' MINUTE: with a field qualifier only a whole number of that unit is supported (e.g. "
           "INTERVAL '90' MINUTE)",
           "'1.5"},
          // Folding would overflow 64 bits: refused instead of a wrapped value.
          {"SELECT INTERVAL '200000000000000' DAY",
           "INTERVAL '200000000000000' with this unit is not supported: an interval is a whole number of one unit, "
           "DAY, HOUR, MINUTE or SECOND, within 64 bits of milliseconds",
           "'2"},
      },
      first_target);
}

TEST(SqlExpressionTranslation, IntervalCastLocation) {
  // The folded literal carries the cast's location, which the parser leaves at -1
  // for the INTERVAL '...' form.
  auto tree = fixture_tree(kExpressionsFile, "SELECT INTERVAL '5' MINUTE");
  // The second argument makes dump append "@" and the location. The -1 means an unknown place, not
  // an offset, and must come through unchanged.
  EXPECT_EQ(dump(translate_expression(first_target_of(tree)), true), "300000@-1");
}

// Accepted frames come down to three forms: unbounded, rows n and range n. A missing frame counts
// as unbounded, and BETWEEN 3 PRECEDING AND CURRENT ROW equals the short 3 PRECEDING. A RANGE
// offset may be an interval, folded as in a cast, so one hour is 3600000. DESC is dumped; ASC, the
// default, is not.
TEST(SqlExpressionTranslation, WindowClauses) {
  // Frame refusals point at the opening parenthesis of the window specification, not at the frame.
  // An interval that cannot be folded, such as '1' YEAR, gets the window's message here and not
  // the interval's own.
  check_cases(
      {
          {"SELECT sum(v) OVER (PARTITION BY k ORDER BY ts)",
           "(call sum v (over (partition k) (order ts) unbounded))"},
          {"SELECT sum(v) OVER ()", "(call sum v (over unbounded))"},
          {"SELECT sum(v) OVER (PARTITION BY a, b ORDER BY ts DESC, x ASC)",
           "(call sum v (over (partition a b) (order ts desc x) unbounded))"},
          {"SELECT sum(v) OVER (ORDER BY ts ROWS 5 PRECEDING)",
           "(call sum v (over (order ts) rows 5))"},
          {"SELECT sum(v) OVER (ORDER BY ts ROWS 0 PRECEDING)",
           "(call sum v (over (order ts) rows 0))"},
          {"SELECT sum(v) OVER (ORDER BY ts ROWS BETWEEN 3 PRECEDING AND CURRENT ROW)",
           "(call sum v (over (order ts) rows 3))"},
          {"SELECT sum(v) OVER (ORDER BY ts RANGE 10 PRECEDING)",
           "(call sum v (over (order ts) range 10))"},
          {"SELECT sum(v) OVER (ORDER BY ts RANGE INTERVAL '1' HOUR PRECEDING)",
           "(call sum v (over (order ts) range 3600000))"},
          {"SELECT sum(v) OVER (ORDER BY ts ROWS UNBOUNDED PRECEDING)",
           "(call sum v (over (order ts) unbounded))"},
          {"SELECT sum(v) OVER (ORDER BY ts ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)",
           "(call sum v (over (order ts) unbounded))"},
      },
      {
          {"SELECT sum(v) OVER (ORDER BY ts ROWS BETWEEN 5 PRECEDING AND 1 PRECEDING)",
           "window frame not supported: only UNBOUNDED PRECEDING or <n> PRECEDING (ROWS/RANGE), "
           "ending at CURRENT ROW",
           "(ORDER"},
          {"SELECT sum(v) OVER (ORDER BY ts ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED "
           "FOLLOWING)",
           "window frame not supported: only UNBOUNDED PRECEDING or <n> PRECEDING (ROWS/RANGE), "
           "ending at CURRENT ROW",
           "(ORDER"},
          {"SELECT sum(v) OVER (ORDER BY ts GROUPS 5 PRECEDING)",
           "window frame not supported: only UNBOUNDED PRECEDING or <n> PRECEDING (ROWS/RANGE), "
           "ending at CURRENT ROW",
           "(ORDER"},
          {"SELECT sum(v) OVER (ORDER BY ts ROWS 1.5 PRECEDING)",
           "window frame PRECEDING offset must be a non-negative constant", "(ORDER"},
          {"SELECT sum(v) OVER (ORDER BY ts RANGE INTERVAL '1' YEAR PRECEDING)",
           "window frame PRECEDING offset must be a non-negative constant", "(ORDER"},
          {"SELECT sum(v) OVER (ORDER BY ts USING <)", "sortby_dir SORTBY_USING", "<"},
          // Named windows cannot be defined; a reference must not read as OVER ().
          {"SELECT sum(v) OVER w",
           "named window reference in OVER; write the OVER (...) specification inline on the "
           "aggregate",
           "w"},
          {"SELECT sum(v) OVER (w ORDER BY ts)",
           "named window reference in OVER; write the OVER (...) specification inline on the "
           "aggregate",
           "(w"},
      },
      first_target);
}

// IN and = ANY give the same node, but the negated forms differ: NOT IN is (not (in ...)) and <>
// ALL is (not-in ...), though both ask the same question. IN with a subquery is an "in" node,
// unlike IN with a value list, which is a call. A row on the left, written (a, b) or ROW(a, b),
// becomes a list of operands.
TEST(SqlExpressionTranslation, Subqueries) {
  // Reading x > ANY as IN, or x = ALL as NOT IN, would change the answer, so these forms must
  // fail.
  check_cases(
      {
          {"SELECT x IN (SELECT y FROM u)", "(in x (select y from u))"},
          {"SELECT x = ANY (SELECT y FROM u)", "(in x (select y from u))"},
          {"SELECT x NOT IN (SELECT y FROM u)", "(not (in x (select y from u)))"},
          {"SELECT x <> ALL (SELECT y FROM u)", "(not-in x (select y from u))"},
          {"SELECT (a, b) IN (SELECT y, z FROM u)", "(in (a b) (select y z from u))"},
          {"SELECT ROW(a, b) IN (SELECT y, z FROM u)", "(in (a b) (select y z from u))"},
          {"SELECT EXISTS (SELECT 1 FROM u WHERE u.k = k)",
           "(exists (select 1 from u where (= u.k k)))"},
          {"SELECT (SELECT max(y) FROM u)", "(scalar (select (call max y) from u))"},
      },
      {
          {"SELECT x > ANY (SELECT y FROM u)",
           "only the `= ANY` (IN) form of ANY-subquery is supported", ">"},
          {"SELECT x = ALL (SELECT y FROM u)",
           "only the `<> ALL` (NOT IN) form of ALL-subquery is supported", "="},
          {"SELECT ARRAY(SELECT 1)", "subquery form ARRAY_SUBLINK", "ARRAY"},
          // A refusal inside the subquery surfaces with its own location.
          {"SELECT x IN (SELECT y FROM u WHERE y ILIKE 'a')", "ILIKE", "ILIKE"},
      },
      first_target);
}

TEST(SqlExpressionTranslation, NodesCarryTheirOwnLocations) {
  const std::string sql =
      "SELECT a + f(b) OVER (ORDER BY c ROWS 2 PRECEDING), x NOT IN (1), CASE WHEN p THEN 1 END";
  auto tree = fixture_tree(kExpressionsFile, sql);
  // Refers into the tree above, which has to outlive the three checks below.
  const auto& targets = select_of(tree).at("targetList").get<config::JsonValue::Array>();
  // find returns the first match, so a marker needs enough text to be unique: "1 END" is the CASE
  // result, whereas "1" alone would hit the one in IN (1).
  auto at = [&](std::string_view marker) { return "@" + std::to_string(sql.find(marker)); };
  // Worked out, this is "(+ a@7 (call f b@13 (over (order c@31@-1) rows 2)@21)@11)@9". The sum
  // sits at its sign, the call at its name, the window at its parenthesis. The sort item has -1 of
  // its own although its column has 31.
  EXPECT_EQ(dump(translate_expression(targets[0].at("ResTarget").at("val")), true),
            "(+ a" + at("a") + " (call f b" + at("b)") + " (over (order c" + at("c ") + "@-1) rows 2)" +
                at("(ORDER") + ")" + at("f(") + ")" + at("+"));
  // NOT IN is a NOT over "in", both at the operator.
  EXPECT_EQ(dump(translate_expression(targets[1].at("ResTarget").at("val")), true),
            "(not (call in x" + at("x ") + " 1" + at("1)") + ")" + at("NOT") + ")" + at("NOT"));
  // The branch is placed at WHEN, apart from the CASE around it.
  EXPECT_EQ(dump(translate_expression(targets[2].at("ResTarget").at("val")), true),
            "(case (when p" + at("p ") + " 1" + at("1 END") + ")" + at("WHEN") + ")" + at("CASE"));
}

// Forms the grammar never produces, built by hand.
TEST(SqlExpressionTranslation, MalformedTrees) {
  // Expects a hand-built node to be refused with this text, after the common prefix, and at this
  // location. Other exception types are not caught here, so a plain JSON access error fails the
  // test too.
  auto refused = [](std::string_view json, std::string_view message, int32_t loc) {
    SCOPED_TRACE(std::string(json));
    try {
      translate_expression(config::parse(json));
      ADD_FAILURE() << "translated";
    } catch (const TranslationError& e) {
      EXPECT_EQ(std::string(e.what()), "unsupported SQL construct: " + std::string(message));
      EXPECT_EQ(e.location(), loc);
    }
  };
  refused(R"({"ColumnRef":{"location":3}})", "ColumnRef missing fields", 3);
  refused(R"({"ColumnRef":{"fields":[{"String":{}}],"location":3}})", "ColumnRef field kind String", 3);
  // An empty name list counts as a missing one.
  refused(R"({"FuncCall":{"funcname":[],"location":4}})", "FuncCall missing funcname", 4);
  refused(R"({"BoolExpr":{"boolop":"NOT_EXPR","args":[],"location":5}})",
          "NOT_EXPR must have exactly one arg", 5);
  // The node has no location, and the error then reports 0, not -1.
  refused(R"({"BoolExpr":{"boolop":"XOR_EXPR","args":[]}})", "BoolExpr boolop 'XOR_EXPR'", 0);
  refused(R"({"CaseExpr":{"args":[],"location":6}})", "CASE requires at least one WHEN branch", 6);
  // The branch has a condition but no result. The CaseExpr has no location, so the 9 shows that
  // the error is placed at the branch.
  refused(R"({"CaseExpr":{"args":[{"CaseWhen":{"expr":{"ColumnRef":{"fields":[]}},"location":9}}]}})",
          "CaseWhen missing expr or result", 9);
  refused(R"({"A_Expr":{"kind":"AEXPR_IN","name":[{"String":{"sval":"="}}],"lexpr":{"ColumnRef":{"fields":[]}},"rexpr":{"ColumnRef":{"fields":[]}},"location":2}})",
          "AEXPR_IN rexpr must be a List of items", 2);
  // The list holds one item, but BETWEEN needs a lower and an upper bound, so the count has to be
  // checked before the second is read.
  refused(R"({"A_Expr":{"kind":"AEXPR_BETWEEN","lexpr":{"ColumnRef":{"fields":[]}},"rexpr":{"List":{"items":[{"ColumnRef":{"fields":[]}}]}}}})",
          "AEXPR_BETWEEN rexpr must be a List of two items", 0);
  // EXISTS is an accepted form, so the refusal comes from the body, and the message ends with the
  // statement kind found there.
  refused(R"({"SubLink":{"subLinkType":"EXISTS_SUBLINK","subselect":{"InsertStmt":{}},"location":8}})",
          "subquery body must be a SelectStmt: InsertStmt", 8);
  // Without a subLinkType the form's name is empty, which is why the expected message ends in a
  // blank.
  refused(R"({"SubLink":{"location":8}})", "subquery form ", 8);
  refused(R"({"MinMaxExpr":{"op":"IS_MEDIAN"}})", "MinMaxExpr op IS_MEDIAN", 0);

  // A parser-style row with column names keeps them, padded to the fields.
  auto row = translate_expression(config::parse(
      R"({"RowExpr":{"row_format":"COERCE_EXPLICIT_CALL","args":[{"A_Const":{"ival":{"ival":1}}},{"A_Const":{"ival":{}}},{"A_Const":{"isnull":true}}],"colnames":[{"String":{"sval":"n"}},null]}})"));
  // The name list is shorter than the row and holds a null: the first field is named n, the other
  // two dump without a name. The second constant, with its empty ival, reads as 0.
  EXPECT_EQ(dump(row), "(row n:1 0 null)");
}

// If this fails, the cases above ran on trees that differ from what the parser now gives, so their
// passing says little until the fixtures agree again.
TEST(SqlExpressionTranslation, FixturesMatchTheInstalledParser) {
  EXPECT_EQ(stale_fixture_cases(kExpressionsFile), "");
}

}  // namespace
}  // namespace rivul::sql::testing
