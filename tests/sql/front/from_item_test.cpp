/*
 * Checks how FROM items, that is tables, joins and derived tables, are translated. first_from
 * translates and dumps the first entry of a FROM list; a join with the joins nested in it is one
 * such entry, so one call covers a whole join tree. Further tests check source offsets and which
 * error wins when a hand-built tree is malformed.
 */
#include <gtest/gtest.h>

#include "sql/front/parse_tree.h"
#include "support/ast_dump.h"
#include "support/cases.h"
#include "support/fixtures.h"

namespace rivul::sql::testing {
namespace {

constexpr std::string_view kFromItemsFile = "from_items.jsonl";

// Entries after a comma in FROM are not looked at, so cases for this helper combine their tables
// with joins.
std::string first_from(std::string_view sql) {
  auto tree = fixture_tree(kFromItemsFile, sql);
  return dump(translate_from_item(
      select_of(tree).at("fromClause").get<config::JsonValue::Array>().at(0)));
}

// The dump shows how joins group: a JOIN b ON p JOIN c ON q joins a and b first, while a
// parenthesised join stays whole as the right side. An alias reads "as o" with or without AS in
// the SQL. A refusal in an ON condition or in one side of a join surfaces unchanged.
TEST(SqlFromItemTranslation, TablesJoinsAndSubqueries) {
  check_cases(
      {
          {"SELECT * FROM orders", "orders"},
          {"SELECT * FROM orders AS o", "orders as o"},
          {"SELECT * FROM orders o", "orders as o"},
          {"SELECT * FROM s.orders", "s.orders"},
          {"SELECT * FROM cat.s.orders", "s.orders"},
          {"SELECT * FROM ONLY orders", "orders"},
          {"SELECT * FROM a JOIN b ON a.k = b.k", "(inner-join a b on (= a.k b.k))"},
          {"SELECT * FROM a INNER JOIN b ON true", "(inner-join a b on true)"},
          {"SELECT * FROM a LEFT OUTER JOIN b ON p", "(left-join a b on p)"},
          {"SELECT * FROM a LEFT JOIN b ON p", "(left-join a b on p)"},
          {"SELECT * FROM a RIGHT JOIN b ON p", "(right-join a b on p)"},
          {"SELECT * FROM a FULL JOIN b ON p", "(full-join a b on p)"},
          {"SELECT * FROM a JOIN b USING (k)", "(inner-join a b)"},
          {"SELECT * FROM a CROSS JOIN b", "(inner-join a b)"},
          {"SELECT * FROM a NATURAL JOIN b", "(inner-join a b)"},
          {"SELECT * FROM a JOIN b ON p JOIN c ON q", "(inner-join (inner-join a b on p) c on q)"},
          {"SELECT * FROM a x JOIN (b y JOIN c z ON q) ON p",
           "(inner-join a as x (inner-join b as y c as z on q) on p)"},
          {"SELECT * FROM (SELECT 1) AS s", "(subquery s (select 1))"},
          {"SELECT * FROM LATERAL (SELECT k FROM t) s", "(subquery s (select k from t))"},
          {"SELECT * FROM a JOIN (SELECT k FROM t) s ON a.k = s.k",
           "(inner-join a (subquery s (select k from t)) on (= a.k s.k))"},
      },
      {
          {"SELECT * FROM generate_series(1, 3)", "FROM-clause source kind RangeFunction"},
          {"SELECT * FROM t TABLESAMPLE SYSTEM (10)", "FROM-clause source kind RangeTableSample"},
          {"SELECT * FROM a JOIN b ON x ILIKE 'a'", "ILIKE", "ILIKE"},
          {"SELECT * FROM a JOIN generate_series(1, 3) g ON true",
           "FROM-clause source kind RangeFunction"},
      },
      first_from);
}

TEST(SqlFromItemTranslation, Locations) {
  // The offsets expected below are counted in this string: a at 14, s.b at 21 and true at 33.
  // Changing the text moves them.
  const std::string sql = "SELECT * FROM a JOIN s.b AS x ON true";
  auto tree = fixture_tree(kFromItemsFile, sql);
  auto item = translate_from_item(select_of(tree).at("fromClause").get<config::JsonValue::Array>().at(0));
  // The parser gives a join no location of its own: the item it joins stands for it.
  EXPECT_EQ(dump(item, true), "(inner-join a@14 s.b as x@21 on true@33)@21");
}

// Forms the grammar does not produce, built by hand.
TEST(SqlFromItemTranslation, MalformedTrees) {
  auto refused = [](std::string_view json, std::string_view message, int32_t loc) {
    SCOPED_TRACE(std::string(json));
    try {
      translate_from_item(config::parse(json));
      // Reached when nothing was thrown; the checks in the catch block would then be skipped and
      // the case would pass.
      ADD_FAILURE() << "translated";
    } catch (const TranslationError& e) {
      EXPECT_EQ(std::string(e.what()), "unsupported SQL construct: " + std::string(message));
      EXPECT_EQ(e.location(), loc);
    }
  };
  // PostgreSQL 15 itself requires the alias; the translation refuses its absence too.
  refused(R"({"RangeSubselect":{"subquery":{"SelectStmt":{"targetList":[{"ResTarget":{"val":{"A_Const":{"ival":{"ival":1}}}}}]}},"location":14}})",
          "derived table requires an alias (use 'AS sub_name')", 14);
  // The subquery is translated before the alias is looked at.
  refused(R"({"RangeSubselect":{"subquery":{"SelectStmt":{"targetList":[{"ResTarget":{"val":{"ParamRef":{"location":22}}}}]}},"location":14}})",
          "expression kind ParamRef", 22);
  // There is no alias here either, yet the message is about the body: its kind is checked before
  // the alias.
  refused(R"({"RangeSubselect":{"subquery":{"InsertStmt":{}},"location":14}})",
          "derived-table body must be a SelectStmt: InsertStmt", 14);
  refused(R"({"RangeSubselect":{"location":14}})", "RangeSubselect missing subquery", 14);
  // Both sides are well formed, so the join type alone causes the refusal; an unknown type must
  // not fall back to an inner join.
  refused(R"({"JoinExpr":{"jointype":"JOIN_SEMI","larg":{"RangeVar":{"relname":"a"}},"rarg":{"RangeVar":{"relname":"b"}},"location":3}})",
          "join type JOIN_SEMI", 3);
  // The left side is present and the right one absent; the one message names both.
  refused(R"({"JoinExpr":{"larg":{"RangeVar":{"relname":"a"}},"location":3}})",
          "JoinExpr missing larg/rarg", 3);
  refused(R"({"RangeVar":{"location":7}})", "RangeVar missing relname", 7);
}

TEST(SqlFromItemTranslation, FixturesMatchTheInstalledParser) {
  EXPECT_EQ(stale_fixture_cases(kFromItemsFile), "");
}

}  // namespace
}  // namespace rivul::sql::testing
