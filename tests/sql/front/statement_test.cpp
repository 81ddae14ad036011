/*
 * Translates whole scripts and checks each statement kind, the refusals and the reported
 * positions. Most tests take a tree from the fixture file through translate_script and compare its
 * dump; the root test instead feeds small hand-written JSON to translate_to_ast, because a parser
 * would not produce such broken trees. Refusals arrive as TranslationError, and the first one ends
 * the script without a partial result. The final test guards the fixture file against drifting
 * from the parser.
 */
#include <gtest/gtest.h>

#include "sql/front/parse.h"
#include "sql/front/parse_tree.h"
#include "support/ast_dump.h"
#include "support/cases.h"
#include "support/fixtures.h"

namespace rivul::sql::testing {
namespace {

constexpr std::string_view kStatementsFile = "statements.jsonl";

std::string statement_script(std::string_view sql) { return dump(translate_script(fixture_tree(kStatementsFile, sql))); }

TEST(SqlStatementTranslation, RootOfTheTree) {
  // Requires the exact message and location 0, as these trees hold no position to report.
  // ADD_FAILURE is not fatal, so the remaining inputs still run, and the trace adds the JSON to a
  // failure.
  auto refused = [](std::string_view json, std::string_view message) {
    SCOPED_TRACE(std::string(json));
    try {
      translate_to_ast(json, "");
      ADD_FAILURE() << "accepted";
    } catch (const TranslationError& e) {
      EXPECT_EQ(std::string(e.what()), message);
      EXPECT_EQ(e.location(), 0);
    }
  };
  // The inputs get one level deeper step by step: the root, the stmts array, the stmt wrapper of
  // an entry, and the single key that names the node type. With two keys the type would be
  // ambiguous.
  refused("[]", "libpg_query JSON root must be an object");
  refused(R"({"version":150001})", "libpg_query JSON missing stmts array");
  refused(R"({"stmts":{}})", "libpg_query JSON missing stmts array");
  refused(R"({"stmts":[{"stmt_len":3}]})", "unsupported SQL construct: missing stmt wrapper");
  refused(R"({"stmts":[{"stmt":{"SelectStmt":{},"InsertStmt":{}}}]})",
          "unsupported SQL construct: node wrapper must have exactly one key");

  // An empty list is a valid script with no statements, in contrast to a missing one.
  EXPECT_TRUE(translate_to_ast(R"({"version":150001,"stmts":[]})", "").statements.empty());
  // Text that is not well-formed JSON fails in the reading step, with config::ParseError instead
  // of a translation refusal.
  EXPECT_THROW(translate_to_ast("{\"stmts\": [", ""), config::ParseError);
}

TEST(SqlStatementTranslation, Statements) {
  // EXPLAIN translates the statement it wraps by the same rules, so DELETE is refused under it too
  // and a bad LIMIT keeps its message. SHOW TABLES matches in either case. The RETURNING case
  // gives the offset 40 directly: it is the a after RETURNING, and searching for that letter would
  // find the one at 21 first. Similarly, "a[" picks out the subscripted column.
  check_cases(
      {
          {"SELECT 1; SELECT a FROM t", "(select 1); (select a from t)"},
          {"INSERT INTO s.t (a, b) SELECT x, y FROM u", "(insert s.t (a b) (select x y from u))"},
          {"INSERT INTO t SELECT * FROM u", "(insert t (select * from u))"},
          // VALUES lists are not read; the binder refuses the empty query.
          {"INSERT INTO t VALUES (1)", "(insert t (select))"},
          {"SHOW TABLES", "(show-tables)"},
          {"show tables", "(show-tables)"},
          {"ANALYZE t", "(analyze t)"},
          {"ANALYZE t (a, b)", "(analyze t (a b))"},
          {"ANALYZE s.t", "(analyze t)"},
          {"EXPLAIN SELECT 1", "(explain (select 1))"},
          {"EXPLAIN INSERT INTO t SELECT a FROM u", "(explain (insert t (select a from u)))"},
          {"EXPLAIN (VERBOSE) CREATE MATERIALIZED VIEW m AS SELECT 1", "(explain (create-matview m (select 1)))"},
      },
      {
          {"UPDATE t SET a = 1", "statement kind UpdateStmt"},
          {"DELETE FROM t", "statement kind DeleteStmt"},
          {"EXPLAIN DELETE FROM t", "statement kind DeleteStmt"},
          {"CREATE OPERATOR === (LEFTARG = int, RIGHTARG = int, FUNCTION = f)", "statement kind DefineStmt"},
          {"CREATE INDEX i ON t (a)", "statement kind IndexStmt"},
          {"SHOW search_path", "only SHOW TABLES is supported; got SHOW search_path"},
          {"VACUUM t", "VACUUM is not supported; use ANALYZE <table>"},
          {"ANALYZE", "ANALYZE requires a table name"},
          {"ANALYZE t, u", "ANALYZE supports a single table in v1"},
          {"INSERT INTO t DEFAULT VALUES", "INSERT requires a SELECT source"},
          // Clauses the engine cannot honour are refused, never ignored.
          {"INSERT INTO t SELECT a FROM u ON CONFLICT DO NOTHING", "INSERT ... ON CONFLICT is not supported",
           "ON CONFLICT"},
          {"INSERT INTO t SELECT a FROM u ON CONFLICT (a) DO UPDATE SET a = 1",
           "INSERT ... ON CONFLICT is not supported", "ON CONFLICT"},
          {"INSERT INTO t SELECT a FROM u RETURNING a", "INSERT ... RETURNING is not supported", {}, 40},
          {"WITH c AS (SELECT 1) INSERT INTO t SELECT * FROM c",
           "WITH before INSERT is not supported; write the WITH list inside the source query: INSERT INTO t "
           "WITH ... SELECT ..."},
          {"INSERT INTO t (a[1]) SELECT 1",
           "INSERT column-list entry a with a subscript or field selection is not supported; name whole columns",
           "a["},
          // Query refusals reach the statement level unchanged, also under INSERT and EXPLAIN.
          {"INSERT INTO t SELECT a FROM u UNION SELECT a FROM v ORDER BY a",
           "ORDER BY on the result of UNION is not supported"},
          {"EXPLAIN SELECT a FROM t LIMIT -1", "LIMIT must be a non-negative integer literal", "-1"},
      },
      statement_script);
}

TEST(SqlStatementTranslation, WithInsideTheInsertedQueryIsKept) {
  // The counterpart of the refused WITH before INSERT: here the list belongs to the source query,
  // and the dump must show it inside the select.
  EXPECT_EQ(statement_script("INSERT INTO t WITH c AS (SELECT 1) SELECT * FROM c"),
            "(insert t (select (with c (select 1)) * from c))");
}

TEST(SqlStatementTranslation, FirstErrorEndsTheScript) {
  try {
    // The third statement would be refused as well, so getting the VACUUM message shows that
    // translation stopped at the second. The valid first statement does not reach the caller.
    statement_script("SELECT 1; VACUUM t; SHOW x");
    ADD_FAILURE() << "accepted";
  } catch (const TranslationError& e) {
    // Compares the complete text, including the "unsupported SQL construct: " prefix that the case
    // table leaves out.
    EXPECT_STREQ(e.what(), "unsupported SQL construct: VACUUM is not supported; use ANALYZE <table>");
  }
}

TEST(SqlStatementTranslation, Locations) {
  // Statements carry no location in this parser's trees; their parts do.
  const std::string sql = "INSERT INTO t (a) SELECT b FROM u";
  // Offsets count from the start of the SQL: t is at 12, b at 25 and u at 32. The column list (a)
  // prints none, and both the query and the INSERT print 0.
  EXPECT_EQ(dump(translate_script(fixture_tree(kStatementsFile, sql)), true),
            "(insert t@12 (a) (select b@25@25 from u@32)@0)@0");
}

TEST(SqlStatementTranslation, FixturesMatchTheInstalledParser) { EXPECT_EQ(stale_fixture_cases(kStatementsFile), ""); }

}  // namespace
}  // namespace rivul::sql::testing
