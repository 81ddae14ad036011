/*
 * Translates DDL statements from stored parse trees into the syntax tree and compares the result
 * as dumped text. Each test gives a list of statements that must translate, with their dump, and a
 * list that must be refused, with the message. The same function runs both lists, so a refusal is
 * expected to come out of translation itself. The last test compares the stored trees with the
 * parser that is installed, because the other tests would otherwise go on checking against
 * outdated input.
 */
#include <gtest/gtest.h>

#include "sql/front/parse_tree.h"
#include "support/ast_dump.h"
#include "support/cases.h"
#include "support/fixtures.h"

namespace rivul::sql::testing {
namespace {

// Names the fixture file for both the lookups and the staleness check, so the two cannot drift
// apart.
constexpr std::string_view kDdlFile = "ddl.jsonl";

// The SQL text is the key to its stored tree, so a case and its fixture must agree on the text.
// Changing a statement in a test therefore needs a matching fixture entry. The dump makes the
// whole tree comparable as one string.
std::string script(std::string_view sql) { return dump(translate_script(fixture_tree(kDdlFile, sql))); }

// Covers CREATE, DROP, ALTER and RENAME. Types appear as the parser names them: INT becomes
// pg_catalog.int4, while TEXT stays a plain text without a schema. Options keep their written
// order and their duplicates, so k = 'v', k = 'w' yields both entries, and the bare word true
// becomes the string 'true'. Several ALTER actions in one statement stay together, in order, under
// one node, whereas a rename becomes a node of its own.
TEST(SqlDdlTranslation, Tables) {
  // The first list must translate and the second must be refused. Some refusals have a third
  // string, a piece of the statement that begins at the table or option concerned: 't (' for the
  // storage clauses, 'flag' for an option without a value. Option values must reach the translator
  // as strings, so parallelism = 4 fails on the integer. ALTER SET uses the same option reader as
  // CREATE, which is why its message for a missing value speaks of CREATE TABLE. Enum names such
  // as OBJECT_INDEX or AT_AddConstraint are part of the expected text.
  check_cases(
      {
          {"CREATE TABLE t ()", "(create-table t ())"},
          {"CREATE TABLE IF NOT EXISTS s.t (a INT) WITH (connector = 'x')",
           "(create-table if-not-exists s.t (a pg_catalog.int4) (with connector='x'))"},
          {"CREATE TABLE t (a INT PRIMARY KEY, b TEXT NOT NULL) WITH (k = 'v', k = 'w', flag = true)",
           "(create-table t (a pg_catalog.int4 [PRIMARY KEY CONSTR_PRIMARY], b text [NOT NULL CONSTR_NOTNULL]) "
           "(with k='v' k='w' flag='true'))"},
          {"DROP TABLE IF EXISTS s.t, u", "(drop-table if-exists t u)"},
          {"DROP TABLE t CASCADE", "(drop-table t)"},
          {"DROP MATERIALIZED VIEW m", "(drop-matview m)"},
          {"DROP VIEW v", "(drop-view v)"},
          {"ALTER TABLE t ADD COLUMN c INT, DROP COLUMN IF EXISTS d",
           "(alter-table t (add-column c pg_catalog.int4) (drop-column if-exists d))"},
          {"ALTER TABLE IF EXISTS s.t ALTER COLUMN c TYPE BIGINT",
           "(alter-table if-exists s.t (alter-type c pg_catalog.int8))"},
          {"ALTER TABLE t ADD COLUMN c INT NOT NULL", "(alter-table t (add-column c pg_catalog.int4))"},
          {"ALTER TABLE t SET (k = 'v', m = 'w')", "(alter-table t (set k='v' m='w'))"},
          {"ALTER TABLE t RESET (k, n)", "(alter-table t (reset k='' n=''))"},
          {"ALTER TABLE t RENAME TO u", "(rename-table t u)"},
          {"ALTER TABLE IF EXISTS s.t RENAME COLUMN a TO b", "(rename-column if-exists s.t a b)"},
      },
      {
          {"CREATE TABLE t (a INT, PRIMARY KEY (a))",
           "table-level constraints are not supported; for a primary key (including composite keys) use WITH "
           "(primary_key='col1,col2'), and enforce other constraints in the source system or in the pipeline"},
          {"CREATE TABLE t (LIKE u)", "table element kind TableLikeClause"},
          // Storage clauses a streaming table cannot honour are refused by name, not dropped.
          {"CREATE TEMPORARY TABLE t (a INT)",
           "TEMP / TEMPORARY in CREATE TABLE t (a streaming table is defined by its WITH options)", "t ("},
          {"CREATE UNLOGGED TABLE t (a INT)",
           "UNLOGGED in CREATE TABLE t (a streaming table is defined by its WITH options)", "t ("},
          {"CREATE TABLE t (a INT) INHERITS (u)",
           "INHERITS in CREATE TABLE t (a streaming table is defined by its WITH options)", "t ("},
          {"CREATE TABLE t (a INT) PARTITION BY RANGE (a)",
           "PARTITION BY in CREATE TABLE t (a streaming table is defined by its WITH options)", "t ("},
          {"CREATE TABLE t PARTITION OF u FOR VALUES IN (1)",
           "PARTITION OF in CREATE TABLE t (a streaming table is defined by its WITH options)", "t "},
          {"CREATE TABLE t (a INT) TABLESPACE fast",
           "TABLESPACE in CREATE TABLE t (a streaming table is defined by its WITH options)", "t ("},
          {"CREATE TABLE t (a INT) WITH (flag)", "CREATE TABLE storage option requires a value", "flag"},
          {"CREATE TABLE t (a INT) WITH (parallelism = 4)", "expected String atom, got Integer"},
          {"DROP INDEX i", "only DROP TABLE, DROP MATERIALIZED VIEW and DROP VIEW are supported; got OBJECT_INDEX"},
          {"DROP TABLE a.b.c", "DROP TABLE: unsupported qualified-name length"},
          {"ALTER TABLE t ALTER COLUMN c TYPE BIGINT USING c::BIGINT",
           "ALTER COLUMN TYPE ... USING is not supported (a streaming table has no stored data to transform)"},
          {"ALTER TABLE t ADD CONSTRAINT k UNIQUE (a)",
           "unsupported ALTER TABLE action: AT_AddConstraint (v1 supports ADD COLUMN / DROP COLUMN / ALTER COLUMN "
           "TYPE / SET / RESET)"},
          {"ALTER TABLE t SET (flag)", "CREATE TABLE storage option requires a value", "flag"},
          {"ALTER VIEW v SET (k = 'v')", "only ALTER TABLE is supported; got ALTER OBJECT_VIEW"},
          {"ALTER INDEX i SET (k = 'v')", "only ALTER TABLE is supported; got ALTER OBJECT_INDEX"},
          {"ALTER VIEW v RENAME TO w",
           "unsupported RENAME: OBJECT_VIEW (v1 supports ALTER TABLE RENAME TO / RENAME COLUMN)"},
          {"ALTER VIEW v RENAME COLUMN a TO b",
           "only ALTER TABLE ... RENAME COLUMN is supported (not ALTER OBJECT_VIEW)"},
          {"ALTER TABLE t RENAME CONSTRAINT a TO b",
           "unsupported RENAME: OBJECT_TABCONSTRAINT (v1 supports ALTER TABLE RENAME TO / RENAME COLUMN)"},
      },
      script);
}

// The defining query is translated in full and nested in the view's node, so a UNION ALL appears
// there as a set operation over two selects.
TEST(SqlDdlTranslation, Views) {
  // A plain view and a materialized view differ on column names: v (x, y) keeps them in the tree,
  // while m (x, y) is refused and the user is told to put aliases in the query. WITH NO DATA is
  // accepted and leaves no mark in the dump. CREATE TABLE AS is refused although it resembles the
  // materialized form, so the translator has to tell the two apart by the kind of object created.
  // Row locking is refused even inside a view's query.
  check_cases(
      {
          {"CREATE MATERIALIZED VIEW m WITH (k = 'v') AS SELECT a FROM t",
           "(create-matview m (with k='v') (select a from t))"},
          {"CREATE MATERIALIZED VIEW s.m AS SELECT a FROM t WITH NO DATA", "(create-matview s.m (select a from t))"},
          {"REFRESH MATERIALIZED VIEW s.m", "(refresh-matview s.m)"},
          {"CREATE OR REPLACE VIEW v (x, y) AS SELECT a, b FROM t", "(create-view or-replace v (x y) (select a b from t))"},
          {"CREATE VIEW s.v AS SELECT 1 UNION ALL SELECT 2", "(create-view s.v (union-all (select 1) (select 2)))"},
      },
      {
          {"CREATE TABLE t2 AS SELECT a FROM t", "CREATE TABLE AS / SELECT INTO (only CREATE MATERIALIZED VIEW is supported)"},
          {"CREATE MATERIALIZED VIEW m (x, y) AS SELECT a, b FROM t",
           "column names after the materialized view name are not supported; name the columns in the defining "
           "query (SELECT a AS x, ...)"},
          {"CREATE VIEW v AS SELECT a FROM t FOR UPDATE",
           "FOR UPDATE / FOR SHARE row locking is not supported: a streaming SELECT reads a flow of records, not "
           "lockable table rows"},
      },
      script);
}

// Functions and aggregates share one shape: name, parameters, result type, language and a list of
// AS strings. An unnamed parameter prints as its type alone. DROP AGGREGATE gives the same node as
// DROP FUNCTION, and the argument types after the name do not appear in it.
TEST(SqlDdlTranslation, Functions) {
  // For an aggregate the parts come from options in any order. The module is placed first in the
  // AS list and the exports follow as written, so export 'e1', module 'm', export 'e2' gives 'm'
  // 'e1' 'e2'. The result type is a string that the translator reads itself, hence bigint in lower
  // case and without a schema, unlike pg_catalog.int4 from the parser. RETURNS TABLE fails the
  // parameter check because the parser lists its columns as parameters of another mode. A
  // procedure goes through the function path and stops at the missing RETURNS.
  check_cases(
      {
          {"CREATE FUNCTION f(a INT) RETURNS INT LANGUAGE x AS 'body'",
           "(create-function f (a pg_catalog.int4) returns pg_catalog.int4 language x (as 'body'))"},
          {"CREATE OR REPLACE FUNCTION s.f(INT, b IN TEXT) RETURNS TEXT IMMUTABLE LANGUAGE wasm AS 'mod', 'fn'",
           "(create-function or-replace f (pg_catalog.int4, b text) returns text language wasm (as 'mod' 'fn'))"},
          {"CREATE FUNCTION f() RETURNS INT AS $$ body $$ LANGUAGE sql",
           "(create-function f () returns pg_catalog.int4 language sql (as ' body '))"},
          {"CREATE AGGREGATE g(INT) (language = 'x', export = 'e1', module = 'm', result_type = 'BIGINT', "
           "export = 'e2')",
           "(create-aggregate g (pg_catalog.int4) returns bigint language x (as 'm' 'e1' 'e2'))"},
          {"CREATE OR REPLACE AGGREGATE s.g(v DOUBLE PRECISION, w INT) (language = 'x', module = '', "
           "result_type = 'Double')",
           "(create-aggregate or-replace g (v pg_catalog.float8, w pg_catalog.int4) returns double language x (as ''))"},
          {"DROP FUNCTION IF EXISTS f(INT), s.g", "(drop-function if-exists f g)"},
          {"DROP AGGREGATE g(INT)", "(drop-function g)"},
      },
      {
          {"CREATE FUNCTION f(OUT b INT) RETURNS INT LANGUAGE x AS 'b'", "CREATE FUNCTION only supports IN parameters"},
          {"CREATE FUNCTION f(VARIADIC a INT[]) RETURNS INT LANGUAGE x AS 'b'",
           "CREATE FUNCTION only supports IN parameters"},
          {"CREATE FUNCTION f() RETURNS TABLE (a INT) LANGUAGE x AS 'b'", "CREATE FUNCTION only supports IN parameters"},
          {"CREATE FUNCTION f() RETURNS INT AS 'b'", "CREATE FUNCTION requires LANGUAGE <name>"},
          {"CREATE FUNCTION f() RETURNS INT LANGUAGE x", "CREATE FUNCTION requires AS '<definition>'"},
          {"CREATE PROCEDURE p() LANGUAGE x AS 'b'", "CREATE FUNCTION requires RETURNS <type>"},
          {"CREATE AGGREGATE g(INT) (language = 'x', export = 'e', result_type = 'INT')",
           "CREATE AGGREGATE requires module = '<definition>'"},
          {"CREATE AGGREGATE g(INT) (module = 'm', result_type = 'INT')", "CREATE AGGREGATE requires language = '<name>'"},
          {"CREATE AGGREGATE g(INT) (language = 'x', module = 'm')",
           "CREATE AGGREGATE requires result_type = '<sql type>'"},
          {"CREATE AGGREGATE g(INT) (sfunc = f, stype = int)",
           "CREATE AGGREGATE: unknown option 'sfunc' (supported: language, module, result_type, export)"},
      },
      script);
}

// Comparing with an empty string, instead of testing a flag, makes a failure print what the check
// returned. If it fails, bring the fixtures up to date before trusting the other results here.
TEST(SqlDdlTranslation, FixturesMatchTheInstalledParser) { EXPECT_EQ(stale_fixture_cases(kDdlFile), ""); }

}  // namespace
}  // namespace rivul::sql::testing
