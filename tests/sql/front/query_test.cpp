/*
 * Translates SELECT statements from parser trees into the front end's own tree and compares a
 * printed form of the result. The query helper does the chain for one statement: it gets the tree
 * for the SQL text from the fixture file, takes the SELECT, translates it and dumps it. The block
 * test covers what is accepted and what is refused with which message; the others look at the
 * plain table list and at source locations. Since the trees come from a file, the last test
 * compares that file with the parser in use.
 */
#include <gtest/gtest.h>

#include "sql/front/parse_tree.h"
#include "support/ast_dump.h"
#include "support/cases.h"
#include "support/fixtures.h"

namespace rivul::sql::testing {
namespace {

constexpr std::string_view kQueriesFile = "queries.jsonl";

// Passed to check_cases as the function under test, so a refusal leaves it as an exception instead
// of a string.
std::string query(std::string_view sql) {
  return dump(translate_select_stmt(select_of(fixture_tree(kQueriesFile, sql))));
}

TEST(SqlQueryTranslation, Blocks) {
  // LIMIT 0 must stay visible as a limit, since losing it would turn an empty result into an
  // unbounded one. FETCH FIRST 3 gives the same tree as LIMIT 3. Chained UNIONs nest to the left.
  // ORDER BY and LIMIT over a union work when it is a subquery, because they then belong to the
  // outer block; written directly on the union they are refused. A third string in a refused case
  // names the piece of SQL at fault, such as 1.5. The FOR UPDATE case inside IN shows that nested
  // queries follow the same rules.
  check_cases(
      {
          {"SELECT a AS x, b + 1 FROM t WHERE a > 1", "(select a as x (+ b 1) from t where (> a 1))"},
          {"SELECT k, count(*) FROM t GROUP BY k HAVING count(*) > 1",
           "(select k (call count) from t group k having (> (call count) 1))"},
          {"SELECT DISTINCT a FROM t", "(select a from t distinct)"},
          {"SELECT a FROM t ORDER BY a DESC, b LIMIT 10 OFFSET 5",
           "(select a from t (order a desc b) limit 10 offset 5)"},
          {"SELECT a FROM t LIMIT 0", "(select a from t limit 0)"},
          {"SELECT a FROM t FETCH FIRST 3 ROWS ONLY", "(select a from t limit 3)"},
          {"SELECT * FROM a, b", "(select * from a b)"},
          {"WITH c AS (SELECT 1), d AS (SELECT 2) SELECT * FROM c",
           "(select (with c (select 1)) (with d (select 2)) * from c)"},
          {"SELECT 1 UNION ALL SELECT 2", "(union-all (select 1) (select 2))"},
          {"SELECT a FROM t UNION SELECT a FROM u", "(union (select a from t) (select a from u))"},
          {"SELECT 1 UNION SELECT 2 UNION SELECT 3", "(union (union (select 1) (select 2)) (select 3))"},
          {"SELECT 1 INTERSECT SELECT 2", "(intersect (select 1) (select 2))"},
          {"SELECT 1 INTERSECT ALL SELECT 2", "(intersect-all (select 1) (select 2))"},
          {"SELECT 1 EXCEPT SELECT 2", "(except (select 1) (select 2))"},
          {"SELECT 1 EXCEPT ALL SELECT 2", "(except-all (select 1) (select 2))"},
          {"SELECT * FROM (SELECT a FROM t UNION ALL SELECT a FROM u) s ORDER BY a LIMIT 3",
           "(select * from (subquery s (union-all (select a from t) (select a from u))) (order a) "
           "limit 3)"},
      },
      {
          {"SELECT * FROM t FOR UPDATE",
           "FOR UPDATE / FOR SHARE row locking is not supported: a streaming SELECT reads a flow "
           "of records, not lockable table rows"},
          {"SELECT a INTO t2 FROM t",
           "SELECT INTO is not supported; create the target with CREATE TABLE ... WITH (...) and "
           "write to it with INSERT INTO ... SELECT"},
          {"SELECT sum(a) OVER w FROM t WINDOW w AS (ORDER BY b)",
           "named WINDOW definitions are not supported; write the OVER (...) specification "
           "inline on the aggregate"},
          {"WITH RECURSIVE r AS (SELECT 1) SELECT * FROM r", "WITH RECURSIVE is not supported"},
          {"SELECT count(*) FROM t HAVING count(*) > 1",
           "HAVING without GROUP BY is not supported: a streaming SELECT has no single-group "
           "result to filter; add a GROUP BY (for example a window) or move the predicate to "
           "WHERE"},
          {"SELECT a FROM t LIMIT ALL", "LIMIT must be a non-negative integer literal", "ALL"},
          {"SELECT a FROM t LIMIT NULL", "LIMIT must be a non-negative integer literal", "NULL"},
          {"SELECT a FROM t LIMIT 1.5", "LIMIT must be a non-negative integer literal", "1.5"},
          {"SELECT a FROM t LIMIT -1", "LIMIT must be a non-negative integer literal", "-1"},
          {"SELECT a FROM t LIMIT n", "LIMIT must be a non-negative integer literal", "n"},
          {"SELECT a FROM t OFFSET -1", "OFFSET must be a non-negative integer literal", "-1"},
          {"SELECT a FROM t ORDER BY a FETCH FIRST 3 ROWS WITH TIES", "FETCH ... WITH TIES"},
          {"SELECT DISTINCT ON (a) a FROM t", "SELECT DISTINCT ON (...) is not supported yet"},
          {"SELECT a FROM t ORDER BY a USING <", "sortby_dir SORTBY_USING", "<"},
          // Clauses after the last operand of a set operation would otherwise be dropped.
          {"SELECT a FROM t UNION SELECT a FROM u ORDER BY a",
           "ORDER BY on the result of UNION is not supported"},
          {"SELECT a FROM t UNION ALL SELECT a FROM u LIMIT 5",
           "LIMIT on the result of UNION is not supported"},
          {"SELECT a FROM t EXCEPT SELECT a FROM u OFFSET 5",
           "OFFSET on the result of EXCEPT is not supported"},
          {"SELECT a FROM t WHERE a IN (SELECT b FROM u FOR UPDATE)",
           "FOR UPDATE / FOR SHARE row locking is not supported: a streaming SELECT reads a flow "
           "of records, not lockable table rows"},
      },
      query);
}

TEST(SqlQueryTranslation, TablesCopyThePlainFromItems) {
  auto stmt = translate_select_stmt(
      select_of(fixture_tree(kQueriesFile, "SELECT * FROM a AS x, (SELECT 1) s, b JOIN c ON p, d")));
  // Four FROM items but two tables: a and d stand on their own, while the subquery s and the join
  // of b and c appear just in from. Code that reads tables alone therefore does not see joined
  // tables.
  ASSERT_EQ(stmt.tables.size(), 2u);
  EXPECT_EQ(stmt.tables[0].name, "a");
  EXPECT_EQ(stmt.tables[0].alias, "x");
  EXPECT_EQ(stmt.tables[1].name, "d");
  EXPECT_EQ(stmt.from.size(), 4u);
}

TEST(SqlQueryTranslation, Locations) {
  const std::string sql = "SELECT a FROM t WHERE b IN (SELECT c FROM u) ORDER BY a";
  auto stmt = translate_select_stmt(select_of(fixture_tree(kQueriesFile, sql)));
  // Turns the first occurrence of a marker into the printed form of its offset. Markers carry the
  // following character, as in "u)", to hit the intended name.
  auto at = [&](std::string_view marker) { return "@" + std::to_string(sql.find(marker)); };
  // The name a occurs twice and find would return the one at 7, so the sort key is searched from
  // the end.
  const std::string order_a = "@" + std::to_string(sql.rfind('a'));
  // The parser gives query blocks no location (0), and a sort item -1 unless
  // USING is written; a sub-link points at its operator.
  EXPECT_EQ(dump(stmt, true), "(select a" + at("a ") + at("a ") + " from t" + at("t ") +
                                  " where (in b" + at("b ") + " (select c" + at("c ") + at("c ") +
                                  " from u" + at("u)") + ")@0)" + at("IN") + " (order a" + order_a +
                                  "@-1))@0");
}

TEST(SqlQueryTranslation, FixturesMatchTheInstalledParser) {
  // An empty string means no stale case. Otherwise the returned text appears in the failure
  // message, which helps to find what to regenerate.
  EXPECT_EQ(stale_fixture_cases(kQueriesFile), "");
}

}  // namespace
}  // namespace rivul::sql::testing
