// Value expressions, conditions and select lists lowered from SQL text, with
// their types.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "columnar/type.h"
#include "expr/agg_function_registry.h"
#include "expr/scalar_function_registry.h"
#include "sql/bind/binder_internal.h"
#include "sql/bind/lowering.h"
#include "support/ast_dump.h"
#include "support/bind_fixture.h"

namespace rivul::sql::testing {
namespace {

using config::JsonValue;

// Each helper wraps a fragment in a complete statement over orders, parses it and hands the parsed
// part straight to one lowering function, so a case tests that function without the rest of the
// binder. The tests that call bind or bind_refusal take the full path instead. Offsets in refusals
// count from the start of the wrapped statement, so an expression behind "SELECT " begins after
// seven characters.
class Lowering : public BindFixture {
 protected:
  // The lookup result is dereferenced unchecked, so the fixture's catalog has to hold a table
  // called orders.
  const TableDef& orders() { return *catalog_.get_table("orders"); }

  // The expression parsed from "SELECT <expr> FROM orders <alias>".
  JsonValue value(std::string_view expr, std::string_view qualifier = "orders") {
    // The statement is held in a named local so that it outlives the call that lowers its first
    // item.
    const ast::SelectStmt s = select_of("SELECT " + std::string(expr) + " FROM orders");
    return lowering::value_expr(first_item(s), orders(), qualifier);
  }
  // Types are compared by their printed form, which puts precision, scale and nested field names
  // in the failure text. The qualifier is fixed to orders, so any other prefix in a case follows
  // the rule for flattened join columns.
  std::string type(std::string_view expr) {
    const ast::SelectStmt s = select_of("SELECT " + std::string(expr) + " FROM orders");
    return lowering::expr_type(first_item(s), orders(), "orders")->ToString();
  }
  // The wrapper text always contains a WHERE clause, which is what allows s.where to be
  // dereferenced below without a test.
  JsonValue predicate(std::string_view where, std::string_view qualifier = "orders") {
    const ast::SelectStmt s = select_of("SELECT * FROM orders WHERE " + std::string(where));
    return lowering::predicate(*s.where, orders(), qualifier);
  }
  // Where sql refuses: the message, and the offset of marker in the full
  // statement text (the statement is "SELECT <expr> FROM orders").
  Refusal value_refusal(std::string_view expr) {
    // The lowered value is dropped because just the refusal matters here. Going through value()
    // means that the reported offset refers to the same "SELECT <expr> FROM orders" text that the
    // callers rebuild.
    return refusal_of([&] { value(expr); });
  }
};

// Both views point at string literals in the tables below, which live as long as the program, so
// the cases own nothing.
struct ValueCase {
  std::string_view expr;
  std::string_view program;
};

TEST_F(Lowering, EachConstructBecomesItsProgram) {
  // A decimal literal is written as a string with U+0001 in front, which keeps 1.50 apart from the
  // text '1.50' and preserves its trailing zero. A CASE without ELSE has no "else" key, while ELSE
  // NULL writes a null literal. ROW fields take the column's name, or f plus the position counted
  // from one, so qty + 1 in second place becomes f2. A plain DECIMAL means precision 38 and scale
  // 9.
  const ValueCase cases[] = {
      {"price * 2", R"({"op":"mul","args":[{"col":"price"},{"lit":2}]})"},
      {"1.50", R"({"lit":"\u00011.50"})"},
      // More digits than a decimal holds: the literal stays a double.
      {"1.000000000000000000000000000000000000000001", R"({"lit":1.0})"},
      {"'x'", R"({"lit":"x"})"},
      {"NULL", R"({"lit":null})"},
      {"TRUE", R"({"lit":true})"},
      {"-qty", R"({"op":"neg","args":[{"col":"qty"}]})"},
      {"name || 'x'", R"({"op":"concat","args":[{"col":"name"},{"lit":"x"}]})"},
      {"qty % 3 - id / 2", R"({"op":"sub","args":[{"op":"mod","args":[{"col":"qty"},{"lit":3}]},
                                                  {"op":"div","args":[{"col":"id"},{"lit":2}]}]})"},
      {"upper(name)", R"({"op":"upper","args":[{"col":"name"}]})"},
      {"coalesce(qty, 0)", R"({"op":"coalesce","args":[{"col":"qty"},{"lit":0}]})"},
      {"CAST(qty AS DECIMAL)", R"({"op":"cast_decimal","args":[{"col":"qty"}],"precision":38,"scale":9})"},
      {"CAST(qty AS DECIMAL(10, 2))", R"({"op":"cast_decimal","args":[{"col":"qty"}],"precision":10,"scale":2})"},
      {"CAST(qty AS TEXT)", R"({"op":"cast_str","args":[{"col":"qty"}]})"},
      {"CAST(name AS BIGINT)", R"({"op":"cast_int","args":[{"col":"name"}]})"},
      {"CASE WHEN qty > 1 THEN 'a' END",
       R"({"op":"case","branches":[{"when":{"op":"gt","col":"qty","literal":1},"then":{"lit":"a"}}]})"},
      {"CASE WHEN qty > 1 THEN 'a' ELSE NULL END",
       R"({"op":"case","branches":[{"when":{"op":"gt","col":"qty","literal":1},"then":{"lit":"a"}}],
           "else":{"lit":null}})"},
      {"m['k']", R"({"op":"map_get","args":[{"col":"m"},{"lit":"k"}]})"},
      {"tags[1]", R"({"op":"element_at","args":[{"col":"tags"},{"lit":1}]})"},
      {"ARRAY[qty, 2]", R"({"op":"make_array","args":[{"col":"qty"},{"lit":2}]})"},
      {"ROW(id, qty + 1, orders.name)",
       R"({"op":"make_row","fields":["id","f2","name"],
           "args":[{"col":"id"},{"op":"add","args":[{"col":"qty"},{"lit":1}]},{"col":"name"}]})"},
      {"(r).a", R"({"op":"field_at","field":"a","args":[{"col":"r"}]})"},
      // A qualifier that is neither the table nor the alias names a flattened join column.
      {"o.id", R"({"col":"o_id"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expr));
    try {
      // Both sides are JSON values rather than text, so the line breaks and indentation inside the
      // longer raw strings make no difference.
      EXPECT_EQ(value(c.expr), json(c.program));
    } catch (const TranslationError& e) {
      // A refusal is recorded as a non-fatal failure for this case and the loop goes on. Left
      // uncaught, the exception would end the test and hide the results of the later cases.
      ADD_FAILURE() << "refused: " << e.what();
    }
  }
}

TEST_F(Lowering, SelectItemsCarryCompactProgramsAndNames) {
  // The star stands between two other items to show that outputs are numbered after it is
  // expanded: price*2 is output 0, the columns of orders fill 1 to 15, and q lands at 16.
  const PlanPtr plan = bind("SELECT price*2, *, o.qty AS q FROM orders AS o");
  // Casting to a reference throws std::bad_cast if the root of the plan is not a projection, so
  // the test cannot carry on with the wrong node.
  const auto& project = dynamic_cast<const LogicalProject&>(*plan);
  // This is an ASSERT because the lines below index up to 16; with fewer outputs they would read
  // past the end.
  ASSERT_EQ(project.outputs.size(), 17u);
  EXPECT_EQ(project.outputs[0].name, "_col0");
  // Here the program is stored as text and compared character for character, so key order and
  // spacing count: "args" comes before "op" and there are no blanks.
  EXPECT_EQ(project.outputs[0].expr, R"({"args":[{"col":"price"},{"lit":2}],"op":"mul"})");
  // The integer literal counts as 19 digits with scale 0. Multiplying decimal(10, 2) by it gives
  // precision 10 + 19 + 1 = 30 and scale 2 + 0 = 2.
  EXPECT_EQ(project.outputs[0].type->ToString(), "decimal128(30, 2)");
  EXPECT_EQ(project.outputs[1].name, "id");
  EXPECT_EQ(project.outputs[1].expr, R"({"col":"id"})");
  EXPECT_EQ(project.outputs[16].name, "q");
  EXPECT_EQ(project.outputs[16].expr, R"({"col":"qty"})");

  // After a star over four columns the next unnamed item is _col4; a column keeps its own name.
  const PlanPtr t = bind("SELECT *, v + 1 FROM t");
  // The reference points into the plan held by t, so t has to stay alive while outputs is used.
  const auto& outputs = dynamic_cast<const LogicalProject&>(*t).outputs;
  ASSERT_EQ(outputs.size(), 5u);
  EXPECT_EQ(outputs[4].name, "_col4");
  const PlanPtr named = bind("SELECT v + 1, t.s FROM t");
  EXPECT_EQ(dynamic_cast<const LogicalProject&>(*named).outputs.at(1).name, "s");
}

TEST_F(Lowering, RegisteredFunctionsTakeThePlaceOfBuiltins) {
  // The registry is global and outlives this test, so both names are removed again at the end;
  // otherwise later tests in the same process would find upper replaced. EXPECT failures do not
  // stop the test, so a mismatch still reaches the removal.
  auto& registry = ScalarFunctionRegistry::global();
  // The registered result type is int64 on purpose. The builtin upper gives a string, so the type
  // alone reveals which of the two was chosen, both here and after the removal.
  registry.register_function("upper", columnar::int64(), [](const std::vector<JsonValue>&) { return JsonValue(1); });
  registry.register_function("now", columnar::int64(), [](const std::vector<JsonValue>&) { return JsonValue(1); });
  EXPECT_EQ(value("upper(name)"), json(R"({"op":"udf","name":"upper","args":[{"col":"name"}]})"));
  EXPECT_EQ(type("upper(name)"), "int64");
  // Wall-clock names are refused whatever is registered.
  EXPECT_EQ(value_refusal("now()").message,
            "now() is not supported: rivul keeps SQL deterministic; use the event-time column or a windowing TVF");
  registry.remove("upper");
  registry.remove("now");
  EXPECT_EQ(type("upper(name)"), "string");
}

// What expr holds depends on the test: a select expression, a WHERE condition or a whole
// statement. The marker is looked up in the full statement text that the test uses.
struct LoweringRefusal {
  std::string_view expr;
  std::string_view message;
  std::string_view at = {};  // marker of the location in "SELECT <expr> FROM orders"; empty: 0
};

TEST_F(Lowering, RefusalsNameTheProblem) {
  // The messages that share this ending are built as named strings because the cases keep only
  // views of them. A temporary put directly into the table would be destroyed before the loop
  // reads it.
  const std::string tail =
      ". rivul implements a fixed set of scalar functions; register a user-defined function with CREATE FUNCTION if "
      "you need another.";
  // A hint depends on the length of the name and the number of edits. floorr is one edit from
  // floor and gets one; flor is also one edit away but too short. lenght needs two edits to become
  // length and gets none, whereas the twelve-letter to_timestmap and regexpextrac get a hint at
  // two edits.
  const std::string unknown_floorr = "floorr() is not a known function (did you mean floor()?)" + tail;
  const std::string unknown_flor = "flor() is not a known function" + tail;
  const std::string unknown_lenght = "lenght() is not a known function" + tail;
  const std::string unknown_json = "json_valeu() is not a known function" + tail;
  const std::string unknown_ts = "to_timestmap() is not a known function (did you mean to_timestamp()?)" + tail;
  const std::string unknown_re = "regexpextrac() is not a known function (did you mean regexp_extract()?)" + tail;
  // An operator expression is located at its operator, not at its left operand: qty > 1 is
  // reported at the ">", eleven characters into the statement. Calls, casts and column references
  // are located at their first character, and a qualified name at its qualifier.
  const LoweringRefusal cases[] = {
      {"\"localtimestamp\"()", "localtimestamp() is not supported: rivul keeps SQL deterministic; use the event-time "
                           "column or a windowing TVF", "\"local"},
      {"floorr(qty)", unknown_floorr, "floorr"},
      {"flor(qty)", unknown_flor, "flor"},
      {"lenght(name)", unknown_lenght, "lenght"},
      {"json_valeu(name)", unknown_json, "json_valeu"},
      {"to_timestmap(ts)", unknown_ts, "to_timestmap"},
      {"regexpextrac(name)", unknown_re, "regexpextrac"},
      {"CAST(qty AS DECIMAL(5))", "DECIMAL scale must be in [0, precision]", "CAST"},
      {"CAST(qty AS DECIMAL(39, 2))", "DECIMAL precision must be in [1, 38]", "CAST"},
      {"CAST(qty AS DECIMAL(0))", "DECIMAL precision must be in [1, 38]", "CAST"},
      {"qty > 1", "expression kind not supported in SELECT", ">"},
      {"name IS NULL", "expression kind not supported in SELECT", "IS"},
      {"1 + (SELECT max(qty) FROM orders)",
       "a scalar subquery is supported only as a whole SELECT item (SELECT (SELECT max(x) FROM s), ... FROM t) or as "
       "one side of a WHERE comparison with a column (WHERE c > (SELECT max(x) FROM s)), not inside an expression",
       "(SELECT"},
      {"x.qty", "unknown table qualifier: x", "x.qty"},
      {"a.b.qty", "schema-qualified column references not supported", "a.b.qty"},
      {"nope", "column not found in orders: nope", "nope"},
      // A window over a value would be dropped silently by the program.
      {"1 + sum(qty) OVER (ORDER BY ts)", "window function sum() OVER (...) is not supported in this position", "sum"},
      {"(MAP('a', 1, 'b'))['a']", "MAP(...) requires an even number of arguments (key/value pairs)", "MAP"},
      {"CASE WHEN nope > 1 THEN 1 END", "CASE WHEN predicate references unknown column: nope", "nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expr));
    const std::string sql = "SELECT " + std::string(c.expr) + " FROM orders";
    // Markers carry enough text to pick out one place. For the scalar subquery it is "(SELECT",
    // since a bare SELECT also stands at the very start of the statement.
    const int32_t loc = c.at.empty() ? 0 : offset_of(sql, c.at);
    // The extra parentheses around Refusal are required: the preprocessor does not treat braces as
    // grouping, so the comma inside them would split the macro's arguments.
    EXPECT_EQ(value_refusal(c.expr), (Refusal{std::string(c.message), loc}));
  }
}

TEST_F(Lowering, NearestNameBoundsGrowWithLength) {
  // Three edits are needed: k to s, e to i, and a g added at the end. With a bound of 1 the next
  // check gets 2, that is bound plus one, so a result above the bound means "too far" and not the
  // exact distance.
  EXPECT_EQ(edit_distance("kitten", "sitting", 5), 3u);
  EXPECT_EQ(edit_distance("kitten", "sitting", 1), 2u);  // cut off once past the bound
  EXPECT_EQ(edit_distance("a", "abcd", 2), 3u);          // lengths alone exceed it
  // The order matters: upperr is one edit from both upper and uppers, and upper wins because it
  // comes first.
  const std::vector<std::string> candidates = {"upper", "lower", "uppers"};
  EXPECT_EQ(nearest_name("uppr", candidates), "");         // four bytes: no hint
  EXPECT_EQ(nearest_name("upperr", candidates), "upper");  // the first at equal distance wins
  EXPECT_EQ(nearest_name("uuppeer", candidates), "");      // distance 2 over bound 1
}

struct TypeCase {
  std::string_view expr;
  std::string_view type;
};

TEST_F(Lowering, TypesFollowTheOperands) {
  // With price as decimal(10, 2) and d2 as decimal(5, 3), the product has 10 + 5 + 1 = 16 digits
  // and scale 2 + 3 = 5. A 64-bit integer counts as 19 digits, so id + price needs 19 integer
  // digits, 2 decimals and one for the carry: 22. For price % d2 the smaller integer part is 2
  // digits and the finer scale 3, giving decimal(5, 3). Precision stops at 38. An unknown column
  // has type string here, although lowering it as a value is refused.
  const TypeCase cases[] = {
      {"qty + qty", "int64"},
      {"qty + amount", "double"},
      {"id + price", "decimal128(22, 2)"},
      {"price * d2", "decimal128(16, 5)"},
      {"price / d2", "decimal128(19, 6)"},
      {"price % d2", "decimal128(5, 3)"},
      // A remainder holds the smaller operand's integer digits and the finer scale.
      {"price % 2.5", "decimal128(3, 2)"},
      {"1.005 % 0.1", "decimal128(4, 3)"},
      {"id % price", "decimal128(10, 2)"},
      {"big % 7", "decimal128(29, 10)"},
      {"big + big", "decimal128(38, 10)"},
      {"-small", "int64"},
      {"-price", "decimal128(10, 2)"},
      {"-amount", "double"},
      {"'a' || 'b'", "string"},
      {"abs(qty)", "int64"},
      {"abs(id)", "int64"},
      {"coalesce(qty, 0)", "int32"},
      {"floor(qty)", "int64"},
      {"length(name)", "int64"},
      {"starts_with(name, 'a')", "bool"},
      {"to_timestamp(name)", "int64"},
      {"MAP('a', 1)", "map<string, int64>"},
      {"123.456", "decimal128(6, 3)"},
      {"0.5", "decimal128(2, 1)"},
      {"CAST(qty AS DECIMAL(5))", "decimal128(5, 5)"},
      {"CAST(qty AS DOUBLE PRECISION)", "double"},
      {"ARRAY[qty]", "list<item: int32>"},
      {"m['k']", "int64"},
      {"tags[1]", "string"},
      {"(r).b", "string"},
      {"ROW(id, name)", "struct<id: int64, name: string>"},
      {"CASE WHEN qty > 1 THEN id ELSE 0 END", "int64"},
      {"nope", "string"},
      // The same rule as the lowering: the table's own name reads its own column...
      {"orders.id", "int64"},
      // ...and another qualifier the flattened column, which here is text.
      {"o.id", "string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expr));
    EXPECT_EQ(type(c.expr), c.type);
  }
}

TEST_F(Lowering, TypeRulesRefuseMismatchedCaseAndOddMaps) {
  // This calls expr_type and not value(), because the rule on equal branch types belongs to
  // typing: lowering a CASE with ELSE NULL as a value succeeds, as the first table shows.
  const auto refused = [&](std::string_view expr) {
    const ast::SelectStmt s = select_of("SELECT " + std::string(expr) + " FROM orders");
    return refusal_of([&] { lowering::expr_type(first_item(s), orders(), "orders"); });
  };
  // The text must match what the lambda builds from the same expression, or the offsets drift
  // apart. A mismatch in ELSE is reported at CASE, one between branches at the WHEN of the
  // differing branch.
  std::string sql = "SELECT CASE WHEN qty > 1 THEN 1 ELSE NULL END FROM orders";
  EXPECT_EQ(refused("CASE WHEN qty > 1 THEN 1 ELSE NULL END"),
            (Refusal{"CASE ELSE branch must have the same result type as the THEN branches", offset_of(sql, "CASE")}));
  sql = "SELECT CASE WHEN qty > 1 THEN 1 WHEN qty > 2 THEN 2.5 END FROM orders";
  EXPECT_EQ(refused("CASE WHEN qty > 1 THEN 1 WHEN qty > 2 THEN 2.5 END"),
            (Refusal{"CASE branches must have the same result type", offset_of(sql, "WHEN qty > 2")}));
  sql = "SELECT MAP('a', 1, 'b') FROM orders";
  EXPECT_EQ(refused("MAP('a', 1, 'b')"),
            (Refusal{"MAP(...) requires an even number of arguments (key/value pairs)", offset_of(sql, "MAP")}));
  // Zero arguments count as even, so an empty MAP is accepted; with no values to look at, its
  // value type is null.
  EXPECT_EQ(type("MAP()"), "map<string, null>");
}

struct PredicateCase {
  std::string_view expr;
  std::string_view program;
};

TEST_F(Lowering, ConditionsBecomePredicatePrograms) {
  // The left side is "col" for a plain column and "col_expr" otherwise; the right side is
  // "literal", "rhs_col" or "rhs_expr". A literal on the left changes sides and the operator is
  // mirrored, so 5 >= qty becomes qty le 5. With literals on both sides, as in 5 = 5, the left one
  // goes into "col_expr". BETWEEN becomes ge and le under one "and", negated forms are wrapped in
  // "not", and a chain of ANDs is one flat list.
  const PredicateCase cases[] = {
      {"5 < qty", R"({"op":"gt","col":"qty","literal":5})"},
      {"qty > 5", R"({"op":"gt","col":"qty","literal":5})"},
      {"5 >= qty", R"({"op":"le","col":"qty","literal":5})"},
      {"5 = 5", R"({"op":"eq","col_expr":{"lit":5},"literal":5})"},
      {"qty + 1 >= id", R"({"op":"ge","col_expr":{"op":"add","args":[{"col":"qty"},{"lit":1}]},"rhs_col":"id"})"},
      {"qty <> upper(name)", R"({"op":"ne","col":"qty","rhs_expr":{"op":"upper","args":[{"col":"name"}]}})"},
      {"qty = NULL", R"({"op":"eq","col":"qty","literal":null})"},
      // Past 32 bits an integer stays an integer; a fraction is an exact decimal.
      {"id = 3000000000", R"({"op":"eq","col":"id","literal":3000000000})"},
      {"id = 7", R"({"op":"eq","col":"id","literal":7})"},
      {"price BETWEEN 10 AND 20.5",
       R"({"op":"and","args":[{"op":"ge","col":"price","literal":10},{"op":"le","col":"price","literal":"\u000120.5"}]})"},
      {"qty BETWEEN id AND small",
       R"({"op":"and","args":[{"op":"ge","col":"qty","rhs_col":"id"},{"op":"le","col":"qty","rhs_col":"small"}]})"},
      {"qty NOT BETWEEN 1 AND 2",
       R"({"op":"not","arg":{"op":"and","args":[{"op":"ge","col":"qty","literal":1},
                                                {"op":"le","col":"qty","literal":2}]}})"},
      {"qty IN (1)", R"({"op":"in","col":"qty","values":[1]})"},
      {"qty NOT IN (1, 2)", R"({"op":"not","arg":{"op":"in","col":"qty","values":[1,2]}})"},
      {"name LIKE 'a%'", R"({"op":"like","col":"name","pattern":"a%"})"},
      {"name IS NOT NULL", R"({"op":"is_not_null","col":"name"})"},
      {"qty > 1 AND qty < 5 AND id = 2",
       R"({"op":"and","args":[{"op":"gt","col":"qty","literal":1},{"op":"lt","col":"qty","literal":5},
                              {"op":"eq","col":"id","literal":2}]})"},
      {"(qty > 1 OR qty < 0) AND flag = TRUE",
       R"({"op":"and","args":[{"op":"or","args":[{"op":"gt","col":"qty","literal":1},
                                                  {"op":"lt","col":"qty","literal":0}]},
                              {"op":"eq","col":"flag","literal":true}]})"},
      {"orders.id = 1", R"({"op":"eq","col":"id","literal":1})"},
      {"o.id = 'x'", R"({"op":"eq","col":"o_id","literal":"x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expr));
    try {
      EXPECT_EQ(predicate(c.expr), json(c.program));
    } catch (const TranslationError& e) {
      ADD_FAILURE() << "refused: " << e.what();
    }
  }
}

TEST_F(Lowering, ConditionRefusals) {
  // The wording shows which path refused. An unknown column compared directly gets the WHERE
  // message, but inside upper(nope) it gets the "column not found" message that value expressions
  // use.
  const LoweringRefusal cases[] = {
      {"qty IN (1, id)", "WHERE predicate RHS must be a literal", "id)"},
      {"lower(name) LIKE 'x%'", "WHERE predicate must compare a column reference", "lower"},
      {"name LIKE upper(name)", "LIKE: pattern must be a string literal", "LIKE"},
      {"flag", "a bare column reference is not supported in a WHERE condition", "flag"},
      {"TRUE", "a bare literal is not supported in a WHERE condition", "TRUE"},
      {"qty BETWEEN id - 1 AND 5", "WHERE predicate RHS must be a literal", "- 1"},
      {"nope = 1", "WHERE predicate references unknown column: nope", "nope"},
      {"qty > 1 OR lower(name) LIKE 'x'", "WHERE predicate must compare a column reference", "lower"},
      {"upper(nope) = 'A'", "column not found in orders: nope", "nope"},
      // The qualifier rule of the SELECT list holds in WHERE too: an unknown
      // qualifier is not read as the bare column.
      {"x.qty = 1", "unknown table qualifier: x", "x.qty"},
      {"a.b.qty = 1", "schema-qualified column references not supported", "a.b.qty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expr));
    // This repeats the prefix that predicate() puts in front of the condition; if the two differ,
    // each expected offset shifts.
    const std::string sql = "SELECT * FROM orders WHERE " + std::string(c.expr);
    const int32_t loc = c.at.empty() ? 0 : offset_of(sql, c.at);
    EXPECT_EQ(refusal_of([&] { predicate(c.expr); }), (Refusal{std::string(c.message), loc}));
  }
}

// A construct this dialect leaves out is named as it was written, and a
// condition's refusal names the clause it stands in.
TEST_F(Lowering, RefusalsNameTheConstructAsWritten) {
  // These cases are whole statements, so they go through the binder and the marker is looked up in
  // expr itself. A negated operator is located at its NOT, or at IS for IS NOT DISTINCT FROM. The
  // same kind of refusal names CASE WHEN, WHERE or HAVING according to where the condition stands.
  const LoweringRefusal cases[] = {
      {"SELECT * FROM t WHERE s LIKE 'a!%' ESCAPE '!'", "unsupported SQL construct: LIKE ... ESCAPE", "LIKE"},
      {"SELECT * FROM t WHERE s NOT LIKE 'a!%' ESCAPE '!'", "unsupported SQL construct: NOT LIKE ... ESCAPE", "NOT LIKE"},
      {"SELECT * FROM t WHERE s ILIKE 'a%'", "unsupported SQL construct: ILIKE", "ILIKE"},
      {"SELECT * FROM t WHERE s NOT ILIKE 'a%'", "unsupported SQL construct: NOT ILIKE", "NOT ILIKE"},
      {"SELECT * FROM t WHERE s SIMILAR TO 'a%'", "unsupported SQL construct: SIMILAR TO", "SIMILAR"},
      {"SELECT * FROM t WHERE s NOT SIMILAR TO 'a%'", "unsupported SQL construct: NOT SIMILAR TO", "NOT SIMILAR"},
      {"SELECT * FROM t WHERE v IS DISTINCT FROM 3", "unsupported SQL construct: IS DISTINCT FROM", "IS DISTINCT"},
      {"SELECT * FROM t WHERE v IS NOT DISTINCT FROM 3", "unsupported SQL construct: IS NOT DISTINCT FROM", "IS NOT"},
      {"SELECT v IS DISTINCT FROM 3 FROM t", "unsupported SQL construct: IS DISTINCT FROM", "IS DISTINCT"},
      {"SELECT * FROM t WHERE v = ANY(ARRAY[1, 2])", "unsupported SQL construct: = ANY (...)", "= ANY"},
      {"SELECT * FROM t WHERE v BETWEEN SYMMETRIC 1 AND 2", "unsupported SQL construct: BETWEEN SYMMETRIC", "BETWEEN"},
      {"SELECT CASE WHEN k IN (SELECT k FROM u) THEN 1 ELSE 0 END FROM t",
       "IN (subquery) is not supported in a CASE WHEN condition", "IN (SELECT"},
      {"SELECT CASE WHEN EXISTS (SELECT k FROM u) THEN 1 END FROM t",
       "EXISTS (subquery) is not supported in a CASE WHEN condition", "EXISTS"},
      {"SELECT CASE WHEN v IN (1, k) THEN 1 END FROM t", "CASE WHEN predicate RHS must be a literal", "k)"},
      {"SELECT CASE WHEN v + 1 IS NULL THEN 1 END FROM t", "CASE WHEN predicate must compare a column reference",
       "+ 1"},
      {"SELECT CASE WHEN flag THEN 1 END FROM orders",
       "a bare column reference is not supported in a CASE WHEN condition", "flag THEN"},
      {"SELECT k FROM t WHERE starts_with(s, 'a')", "starts_with() is not supported in a WHERE condition",
       "starts_with"},
      {"SELECT k, count(*) FROM t GROUP BY k HAVING k + 1", "an arithmetic expression is not supported in a HAVING "
                                                            "condition", "+ 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expr));
    const int32_t loc = c.at.empty() ? 0 : offset_of(c.expr, c.at);
    EXPECT_EQ(bind_refusal(c.expr), (Refusal{std::string(c.message), loc}));
  }
}

TEST_F(Lowering, TimeBoundsOfIntervalJoins) {
  const auto match = [&](std::string_view expr) {
    // The parsed statement is a temporary that is gone once this expression ends, so the returned
    // match must hold its own alias and column text.
    return match_ts_plus_offset(first_item(select_of("SELECT " + std::string(expr) + " FROM orders")));
  };
  // Turning the optional into text lets one comparison cover alias, column and offset, with "none"
  // for no match. Offsets are in milliseconds: a bare 5000 equals INTERVAL '5' SECOND, and
  // subtracting one minute gives -60000.
  const auto text = [](const std::optional<OffsetMatch>& m) {
    return m ? m->alias + "." + m->column + "@" + std::to_string(m->offset_ms) : std::string("none");
  };
  EXPECT_EQ(text(match("o.ts")), "o.ts@0");
  EXPECT_EQ(text(match("o.ts + 5000")), "o.ts@5000");
  EXPECT_EQ(text(match("o.ts - 5000")), "o.ts@-5000");
  EXPECT_EQ(text(match("r.t + INTERVAL '5' SECOND")), "r.t@5000");
  EXPECT_EQ(text(match("r.t - INTERVAL '1' MINUTE")), "r.t@-60000");
  EXPECT_EQ(text(match("o.ts * 2")), "none");
  EXPECT_EQ(text(match("5000")), "none");
  EXPECT_EQ(text(match("o.ts + 1.5")), "none");
  const std::string sql = "SELECT ts + 5000 FROM orders";
  // A shape that does not fit, such as a product or a fractional offset, is just no match, but a
  // column without an alias is refused, since it does not say which side of the join it belongs
  // to.
  EXPECT_EQ(refusal_of([&] { match("ts + 5000"); }),
            (Refusal{"interval join condition expects qualified column refs (alias.col)", offset_of(sql, "ts")}));
}

struct AggregateCase {
  std::string_view expr;
  std::string_view described;  // fn|input|distinct|separator|percentile, or the refusal
};

TEST_F(Lowering, AggregateCallsAreRecognisedAtTheTop) {
  // The callbacks do the bare minimum because the cases check how the call is recognised and its
  // arguments are read, not what it computes.
  AggFunctionRegistry::Entry udaf;
  udaf.init = [] { return JsonValue(0); };
  udaf.accumulate = [](JsonValue a, const std::vector<JsonValue>&) { return a; };
  udaf.finalize = [](const JsonValue& a) { return a; };
  AggFunctionRegistry::global().register_function("my_agg", udaf);
  // Aliases are reported under one name: listagg as string_agg and collect as array_agg. The
  // separator defaults to a comma for string_agg and is empty for the others, count(*) has an
  // empty input, and several UDAF inputs are joined by commas. An aggregate below another
  // operator, as in sum(qty) + 1, does not count here.
  const AggregateCase cases[] = {
      {"listagg(DISTINCT name, '; ')", "string_agg|name|1|; |0"},
      {"string_agg(name)", "string_agg|name|0|,|0"},
      {"count(*)", "count||0||0"},
      {"count(DISTINCT qty)", "count|qty|1||0"},
      {"collect(qty)", "array_agg|qty|0||0"},
      {"percentile(amount, 0.25)", "percentile|amount|0||0.25"},
      {"my_agg(qty, orders.name)", "my_agg|qty,name|0||0"},
      {"upper(name)", "not an aggregate"},
      {"sum(qty) + 1", "not an aggregate"},
      {"percentile(amount, 1.5)", "percentile: fraction must be in [0, 1]"},
      {"percentile(amount, '0.5')", "percentile: fraction must be a numeric literal"},
      {"sum(DISTINCT qty)", "DISTINCT is only supported for COUNT, STRING_AGG and ARRAY_AGG"},
      {"max(qty, id)", "max takes exactly one argument"},
      {"min(qty + 1)", "min: argument must be a column reference"},
      {"string_agg(name, name)", "STRING_AGG separator must be a string literal"},
      {"my_agg(qty + 1)", "my_agg: UDAF arguments must be column references"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expr));
    const ast::SelectStmt s = select_of("SELECT " + std::string(c.expr) + " FROM orders");
    std::string got;
    try {
      const AggregateExtraction a = extract_aggregate(first_item(s), orders(), "orders");
      // The percentile is printed through JsonValue to get the short forms 0.25 and 0;
      // std::to_string would pad them with zeros.
      got = !a.is_aggregate ? "not an aggregate"
                            : a.fn + "|" + a.input_column + "|" + (a.distinct ? "1" : "0") + "|" + a.separator + "|" +
                                  JsonValue(a.percentile).serialize(0);
    } catch (const TranslationError& e) {
      // The message takes the place of the description, so accepted and refused calls can share
      // one table and one comparison.
      got = e.what();
    }
    EXPECT_EQ(got, c.described);
  }
  // The registry is global, so my_agg would still be recognised as an aggregate by later tests if
  // it stayed.
  AggFunctionRegistry::global().remove("my_agg");
}

TEST_F(Lowering, AggregateResultTypes) {
  const TableDef& o = orders();
  // The input is the column text as extraction reports it: empty for count(*), and comma-joined
  // names such as a,b for several arguments. A sum over the 32-bit qty widens to int64, while a
  // sum over a decimal keeps the column's precision and scale. A function that is not known gives
  // string.
  const auto type_of = [&](const std::string& fn, const std::string& input) {
    return lowering::aggregate_type(fn, o, input)->ToString();
  };
  EXPECT_EQ(type_of("count", ""), "int64");
  EXPECT_EQ(type_of("sum", "qty"), "int64");
  EXPECT_EQ(type_of("sum", "ratio"), "double");
  EXPECT_EQ(type_of("sum", "price"), "decimal128(10, 2)");
  EXPECT_EQ(type_of("avg", "qty"), "double");
  EXPECT_EQ(type_of("array_agg", "name"), "list<item: string>");
  EXPECT_EQ(type_of("max", "name"), "string");
  EXPECT_EQ(type_of("string_agg", "qty"), "string");
  EXPECT_EQ(type_of("my_missing", "a,b"), "string");
}

TEST_F(Lowering, SubqueryAndAggregateDetection) {
  const auto where_of = [&](std::string_view where) {
    return select_of("SELECT * FROM orders WHERE " + std::string(where));
  };
  // The search goes through AND, NOT and the sides of a comparison, and it recognises IN. It does
  // not look below arithmetic or into function arguments, as the two negative cases show, so false
  // does not mean that the condition is free of subqueries.
  EXPECT_TRUE(expr_contains_sublink(*where_of("qty > 1 AND NOT (qty > (SELECT max(qty) FROM orders))").where));
  EXPECT_TRUE(expr_contains_sublink(*where_of("id IN (SELECT k FROM t)").where));
  EXPECT_FALSE(expr_contains_sublink(*where_of("qty + (SELECT max(qty) FROM orders) > 3").where));
  EXPECT_FALSE(expr_contains_sublink(*where_of("abs((SELECT max(qty) FROM orders)) > 3").where));

  const auto aggregate_in = [&](std::string_view expr) {
    const ast::SelectStmt s = select_of("SELECT " + std::string(expr) + " FROM orders");
    // The pointer refers into s, so the name is copied into the returned string before s is
    // destroyed. A call with OVER is a window function and not an aggregate, and one inside a
    // subquery belongs to that subquery; both give none.
    const ast::FunctionCall* call = find_aggregate_call(first_item(s));
    return call != nullptr ? call->name : std::string("none");
  };
  EXPECT_EQ(aggregate_in("1 + CAST(sum(qty) AS TEXT)"), "sum");
  EXPECT_EQ(aggregate_in("sum(qty) OVER (ORDER BY ts)"), "none");
  EXPECT_EQ(aggregate_in("(SELECT max(qty) FROM orders)"), "none");
  EXPECT_EQ(aggregate_in("upper(name)"), "none");
}

TEST_F(Lowering, RewritingCopiesWhatTheCallbackLeaves) {
  // The expression nests a CASE, a cast, a negation, a call, a subscript and a field access under
  // one addition, so a copy that lost any of these would show up in the dump.
  const ast::SelectStmt s = select_of(
      "SELECT CASE WHEN qty > 1 THEN CAST(-qty AS DECIMAL(10, 2)) ELSE coalesce(m['k'], 0) END + (r).a "
      "FROM orders");
  // An empty result tells the rewriter to keep the node and go on into its children; a returned
  // expression takes the node's place.
  const auto none = [](const ast::Expr&) { return std::optional<ast::Expr>(); };
  EXPECT_EQ(dump(rewrite_expression(first_item(s), none), true), dump(first_item(s), true));

  // Replace every reference to qty by the literal 7.
  const auto seven = [](const ast::Expr& e) -> std::optional<ast::Expr> {
    const auto* ref = std::get_if<ast::ColumnRef>(&e);
    // Only the last part of the name is compared, so a qualified reference such as o.qty would be
    // replaced as well.
    if (ref == nullptr || ref->names.back() != "qty") return std::nullopt;
    // The literal takes over the location of the reference it replaces, so a later refusal can
    // still point at the original text.
    return ast::Expr(ast::IntLiteral{7, ref->loc});
  };
  // Both uses of qty have to change, the one in the WHEN condition and the one under the negation
  // in the cast, which shows that the rewriter also enters conditions.
  EXPECT_EQ(dump(rewrite_expression(first_item(s), seven)),
            "(+ (case (when (> 7 1) (cast decimal(10,2) (neg 7))) (else (call coalesce (subscript m 'k') 0))) "
            "(field r a))");

  const std::string window_sql = "SELECT 1 + rank() OVER (ORDER BY ts) FROM orders";
  // Window calls and nested subqueries are refused even when the callback leaves every node alone,
  // so a caller cannot count on them being copied unchanged.
  EXPECT_EQ(refusal_of([&] { rewrite_expression(first_item(select_of(window_sql)), none); }),
            (Refusal{"window function rank() OVER (...) is not supported in this position", offset_of(window_sql, "rank")}));
  const std::string sub_sql = "SELECT 1 + (SELECT max(qty) FROM orders) FROM orders";
  EXPECT_EQ(refusal_of([&] { rewrite_expression(first_item(select_of(sub_sql)), none); }),
            (Refusal{"a subquery is not supported in this position", offset_of(sub_sql, "(SELECT")}));
}

}  // namespace
}  // namespace rivul::sql::testing
