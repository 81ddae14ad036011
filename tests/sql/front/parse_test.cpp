/*
 * Drives parse() from SQL text to the finished script and checks three results: the dumped
 * statements, the error with its place in the text, and the change in the parse metrics. Text the
 * grammar rejects raises ParseError with a position counted from 1, while constructs refused by
 * the front end raise TranslationError with a location counted from 0. The metrics live in a
 * process-wide registry, so tests read them before and after a call and compare the difference.
 * The last test runs the same script from several threads.
 */
#include "sql/front/parse.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "metrics/metrics_registry.h"
#include "sql/front/errors.h"
#include "support/ast_dump.h"
#include "support/cases.h"

namespace rivul::sql {
namespace {

using testing::dump;

// The parse metrics, read before and after a call.
struct ParseMetrics {
  // Calls that returned a script, an empty one included.
  uint64_t parses;
  // Texts refused for their syntax, their encoding or during translation; a refusal by the
  // pre-parser leaves it unchanged.
  uint64_t errors;
  // Durations recorded in the histogram; a refused text adds none.
  uint64_t timed;

  // The values include whatever ran earlier in the process, so one reading says nothing by itself.
  // The three reads are separate steps, and a parse on another thread between them would blur the
  // result.
  static ParseMetrics now() {
    auto& registry = MetricsRegistry::global();
    return {registry.counter("rivul_sql_parses_total").value(), registry.counter("rivul_sql_parse_errors_total").value(),
            registry.histogram("rivul_sql_parse_duration_ns").snapshot().count};
  }
  // The later reading goes on the left: the fields are unsigned, and a smaller value minus a
  // larger one would wrap round to a huge number.
  ParseMetrics operator-(const ParseMetrics& before) const {
    return {parses - before.parses, errors - before.errors, timed - before.timed};
  }
  bool operator==(const ParseMetrics&) const = default;
};

// GoogleTest finds this operator through the namespace of its argument and prints the three
// numbers when a comparison fails.
std::ostream& operator<<(std::ostream& out, const ParseMetrics& m) {
  return out << "{parses " << m.parses << ", errors " << m.errors << ", timed " << m.timed << "}";
}

TEST(SqlParse, EveryStatementKind) {
  const ast::Script script = parse(R"sql(
    CREATE TABLE IF NOT EXISTS events (id BIGINT NOT NULL, v DOUBLE PRECISION, ts TIMESTAMP(3))
      WITH (connector = 'file', path = '/tmp/in', format = 'json');
    SELECT id, sum(v) AS total FROM events WHERE v > -5 GROUP BY id;
    INSERT INTO sink (id, total) SELECT id, v FROM events;
    DROP TABLE IF EXISTS old;
    SHOW TABLES;
    CREATE MATERIALIZED VIEW mv WITH (k = 'v') AS SELECT id FROM events;
    REFRESH MATERIALIZED VIEW mv;
    CREATE OR REPLACE VIEW v (a) AS SELECT id FROM events;
    CREATE FUNCTION f(x INT) RETURNS INT LANGUAGE wasm AS 'mod.wasm', 'f';
    CREATE AGGREGATE g(DOUBLE PRECISION) (language = 'wasm', module = 'm', result_type = 'DOUBLE');
    DROP FUNCTION f;
    ALTER TABLE events ADD COLUMN w INT, SET (path = '/tmp/other');
    ALTER TABLE events RENAME COLUMN w TO w2;
    ANALYZE events (id);
    EXPLAIN SELECT 1;
  )sql");
  // Each number is the position of a statement's type in the statement variant, so reordering the
  // alternatives breaks this list. CREATE FUNCTION and CREATE AGGREGATE share 9, while the two
  // ALTER TABLE forms differ: 11 for a list of actions, 12 for a rename.
  const std::vector<size_t> kinds = {0, 2, 3, 4, 5, 6, 7, 8, 9, 9, 10, 11, 12, 13, 14};
  // A fatal check, because the loop and the lookups below index into the statements and would run
  // past the end of a shorter script.
  ASSERT_EQ(script.statements.size(), kinds.size()) << dump(script);
  for (size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(script.statements[i].index(), kinds[i]) << i;
  EXPECT_FALSE(script.allow_unbounded_state);
  EXPECT_EQ(dump(script.statements[1]), "(select id (call sum v) as total from events where (> v -5) group id)");
  // Both actions, ADD COLUMN and SET, stay in one statement and keep their written order.
  EXPECT_EQ(dump(script.statements[11]),
            "(alter-table events (add-column w pg_catalog.int4) (set path='/tmp/other'))");
}

TEST(SqlParse, EmptyScripts) {
  // Block comments nest: in the last text the first closing mark ends the inner comment, and the
  // word after it is still comment, not a statement.
  for (std::string_view sql : {"", "  \n\t", "-- nothing\n", ";;", "/* a /* nested */ comment */ ;"}) {
    const ParseMetrics before = ParseMetrics::now();
    const ast::Script script = parse(sql);
    EXPECT_TRUE(script.statements.empty()) << sql;
    EXPECT_FALSE(script.allow_unbounded_state);
    // A text without statements is a successful parse: it is counted and timed like any other,
    // with no error.
    EXPECT_EQ(ParseMetrics::now() - before, (ParseMetrics{1, 0, 1})) << sql;
  }
}

TEST(SqlParse, WholeScriptShapes) {
  EXPECT_EQ(dump(parse("EXPLAIN SELECT 1")), "(explain (select 1))");
  EXPECT_EQ(dump(parse("SELECT 1 UNION ALL SELECT 2")), "(union-all (select 1) (select 2))");
  EXPECT_EQ(dump(parse("CREATE TABLE t ()")), "(create-table t ())");
  // Signs are restored on the path through parse() too, also where parentheses separate the minus
  // from its number.
  EXPECT_EQ(dump(parse("SELECT a FROM t WHERE a > -5 AND b < - (7)")), "(select a from t where (and (> a -5) (< b -7)))");
}

TEST(SqlParse, AllowUnboundedState) {
  // The clause is still the end of the script when a semicolon and blanks follow it. It sets the
  // flag and adds no statement.
  ast::Script script = parse("INSERT INTO s SELECT a FROM t;\nALLOW UNBOUNDED STATE;  ");
  EXPECT_TRUE(script.allow_unbounded_state);
  EXPECT_EQ(dump(script), "(insert s (select a from t)); allow-unbounded-state");
  script = parse("allow unbounded state");
  EXPECT_TRUE(script.allow_unbounded_state);
  EXPECT_TRUE(script.statements.empty());

  // Anywhere but at the very end the words are the grammar's to judge.
  EXPECT_THROW(parse("SELECT 1 ALLOW UNBOUNDED STATE; SELECT 2"), ParseError);
  // The clause has to begin at a word boundary; cutting it out of xallow would leave the valid
  // query SELECT x.
  EXPECT_THROW(parse("SELECT xallow unbounded state"), ParseError);
}

// Every scan of the text reads strings, names and comments as the grammar
// does: the trailing clause is found, or not, where the grammar's tokens say.
TEST(SqlParse, OneReadingOfQuotesAndComments) {
  struct Case {
    std::string_view sql;
    bool allow_unbounded;
    std::string_view dump;
  };
  // In the first case the backslash makes the next quote part of the string, and the one after it
  // closes. Read as a plain string, those two quotes would be one doubled quote, and the string
  // would swallow the trailing clause. The third case keeps the escape rules across a continuation
  // on a new line. A dollar sign inside a name such as a$b opens no dollar-quoted string, and text
  // in comments does not set the flag.
  const Case cases[] = {
      {"SELECT E'a\\'' FROM t ALLOW UNBOUNDED STATE", true, "(select 'a'' from t); allow-unbounded-state"},
      {"SELECT e'\\\\' FROM t; allow unbounded state;", true, "(select '\\' from t); allow-unbounded-state"},
      {"SELECT E'x'\n '\\'' FROM t ALLOW UNBOUNDED STATE", true, "(select 'x'' from t); allow-unbounded-state"},
      {"SELECT 'a' \n\n 'b' FROM t ALLOW UNBOUNDED STATE", true, "(select 'ab' from t); allow-unbounded-state"},
      {"SELECT $q$ ' $q$ FROM t ALLOW UNBOUNDED STATE", true, "(select ' ' ' from t); allow-unbounded-state"},
      {"SELECT a$b FROM t ALLOW UNBOUNDED STATE", true, "(select a$b from t); allow-unbounded-state"},
      {"SELECT 'x' FROM t /* ALLOW UNBOUNDED STATE */", false, "(select 'x' from t)"},
      {"SELECT 'x' FROM t /* /* */ ALLOW UNBOUNDED STATE */", false, "(select 'x' from t)"},
      {"SELECT 'x' FROM t -- ALLOW UNBOUNDED STATE", false, "(select 'x' from t)"},
  };
  for (const auto& c : cases) {
    ast::Script script = parse(c.sql);
    EXPECT_EQ(script.allow_unbounded_state, c.allow_unbounded) << c.sql;
    EXPECT_EQ(dump(script), c.dump) << c.sql;
  }
  // A comment ends a string's continuation on the next line, blanked or not.
  EXPECT_THROW(parse("SELECT 'a' /* c */\n'b' FROM t"), ParseError);
  EXPECT_THROW(parse("SELECT 'a' -- c\n'b' FROM t"), ParseError);
  EXPECT_THROW(parse("SELECT 'a'\n-- c\n'b' FROM t"), ParseError);
  // There the next quote opens a plain string, where a backslash escapes nothing.
  EXPECT_THROW(parse("SELECT E'x' -- c\n '\\'' FROM t ALLOW UNBOUNDED STATE"), ParseError);
  // Here the string ends before FROM, and the last quote opens a new one that has no end. A scan
  // that took the literal for a plain string would see one closed string reaching to the end of
  // the text.
  EXPECT_THROW(parse("SELECT E'\\'' FROM t ALLOW UNBOUNDED STATE '"), ParseError);
}

TEST(SqlParse, SyntaxErrors) {
  struct Case {
    std::string_view sql;
    std::string_view message;
    int32_t position;
  };
  // Positions count characters, not bytes. In the third case 16 characters stand before the second
  // FROM, which gives 17, though é takes two bytes. In the last case two three-byte characters, a
  // blank and an x follow the seven characters of "SELECT ", so the bad byte is number 12. Input
  // that stops too early is reported one past its end: 13 characters give 14.
  const Case cases[] = {
      {"SELECT 1 FROM", "syntax error at end of input", 14},
      {"SELECT 1; SELEKT 2", "syntax error at or near \"SELEKT\"", 11},
      {"SELECT 'é' FROM FROM", "syntax error at or near \"FROM\"", 17},
      // Not an island: the word is left to the grammar, here as the alias of t.
      {"SELECT * FROM t MATCH_RECOGNIZE x", "syntax error at or near \"x\"", 33},
      {"SELECT 'unterminated", "unterminated quoted string at or near \"'unterminated\"", 8},
      // Bytes that are not UTF-8, at the position of the bad sequence, which is shown.
      {"SELECT 'a\xff'", "invalid byte sequence for encoding \"UTF8\": 0xff", 10},
      {"SELECT 'é\x80' FROM t", "invalid byte sequence for encoding \"UTF8\": 0x80", 10},
      {"SELECT 'é', '\xc3\x28'", "invalid byte sequence for encoding \"UTF8\": 0xc3 0x28", 14},
      {"SELECT '\xc0\xaf'", "invalid byte sequence for encoding \"UTF8\": 0xc0 0xaf", 9},          // overlong
      {"SELECT '\xed\xa0\x80'", "invalid byte sequence for encoding \"UTF8\": 0xed 0xa0 0x80", 9},  // surrogate
      {"SELECT '\xf4\x90\x80\x80'", "invalid byte sequence for encoding \"UTF8\": 0xf4 0x90 0x80 0x80", 9},
      {"SELECT 1 -- trailing \xe2\x82", "invalid byte sequence for encoding \"UTF8\": 0xe2 0x82", 22},
      {"SELECT \xe2\x82\xac\xe2\x82\xac x\xf0", "invalid byte sequence for encoding \"UTF8\": 0xf0", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sql));
    const ParseMetrics before = ParseMetrics::now();
    try {
      parse(c.sql);
      // Records the failure without leaving the function, so the metrics check and the remaining
      // cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const ParseError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.position(), c.position);
    }
    // A rejected text counts as an error only: it is neither a parse nor a timed one.
    EXPECT_EQ(ParseMetrics::now() - before, (ParseMetrics{0, 1, 0}));
  }
}

TEST(SqlParse, FourByteCharactersAreText) {
  // This sequence is well formed, unlike F4 90 80 80 above, which would encode a value past
  // U+10FFFF, the last code point.
  EXPECT_EQ(dump(parse("SELECT '\xf0\x9f\x98\x80'")), "(select '\xf0\x9f\x98\x80')");
}

TEST(SqlParse, NulByteIsASyntaxErrorNotTheEndOfTheScript) {
  // The length is given because construction from a bare literal stops at its first zero byte. It
  // counts bytes: 12 up to the semicolon with é as two, then the zero byte, then 13 more, which
  // makes 26.
  const std::string sql("SELECT 'é';\0 DROP TABLE t", 26);
  try {
    parse(sql);
    ADD_FAILURE() << "accepted";
  } catch (const ParseError& e) {
    EXPECT_STREQ(e.what(), "invalid byte sequence for encoding \"UTF8\": 0x00");
    // Eleven characters come before the zero byte, so it is number 12; counted in bytes it would
    // be 13.
    EXPECT_EQ(e.position(), 12);
  }
}

TEST(SqlParse, RefusalsAndTheirMetrics) {
  struct Case {
    std::string_view sql;
    std::string_view message;
    int32_t location;
    ParseMetrics delta;
  };
  // Locations are offsets into the whole script, not into the statement: ON CONFLICT belongs to
  // the second statement, and its 40 includes the ten characters before INSERT. The delta shows
  // the stage of the refusal: one error when the grammar accepted the text and translation did
  // not, no change at all when the pre-parser stopped it.
  const Case cases[] = {
      {"VACUUM t", "unsupported SQL construct: VACUUM is not supported; use ANALYZE <table>", 0, {0, 1, 0}},
      {"SELECT 1; INSERT INTO t SELECT a FROM u ON CONFLICT DO NOTHING",
       "unsupported SQL construct: INSERT ... ON CONFLICT is not supported", 40, {0, 1, 0}},
      {"SELECT a FROM t LIMIT -1", "unsupported SQL construct: LIMIT must be a non-negative integer literal", 22,
       {0, 1, 0}},
      // The pre-parser's own refusals happen before parsing and are not counted.
      {"SELECT * FROM t MATCH_RECOGNIZE (PATTERN (a)", "MATCH_RECOGNIZE: unbalanced parentheses", 32, {0, 0, 0}},
      {"SELECT * FROM __rivul_mr_0",
       "the name __rivul_mr_0 is reserved: names beginning with __rivul_ stand for clauses the SQL front end lifts "
       "out of the text; choose another name",
       14,
       {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sql));
    const ParseMetrics before = ParseMetrics::now();
    try {
      parse(c.sql);
      ADD_FAILURE() << "accepted";
    } catch (const TranslationError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.location(), c.location);
    }
    EXPECT_EQ(ParseMetrics::now() - before, c.delta);
  }
}

// Clauses the syntax tree has no place for are refused, never dropped: each
// would otherwise run another query than the one written.
TEST(SqlParse, ConstructsThatWouldBeIgnoredAreRefused) {
  // The first list holds clauses that spell out a default or lose nothing, such as EXCLUDE NO
  // OTHERS. INTERVAL ' 90 ' SECOND is trimmed and becomes 90 * 1000 = 90000 milliseconds. A quoted
  // "A" keeps its case and so differs from a, whereas a declared twice is refused at the second
  // declaration. Cases with an empty fragment and -1 expect a refusal that carries no known place.
  testing::check_cases(
      {
          // The default null order, written out, is the one followed.
          {"SELECT a FROM t ORDER BY a DESC NULLS FIRST, b NULLS LAST", "(select a from t (order a desc b))"},
          {"SELECT sum(v) OVER (ORDER BY ts ASC NULLS LAST) FROM t", "(select (call sum v (over (order ts) unbounded)) from t)"},
          {"SELECT sum(v) OVER (ORDER BY ts ROWS 5 PRECEDING EXCLUDE NO OTHERS) FROM t",
           "(select (call sum v (over (order ts) rows 5)) from t)"},
          {"SELECT INTERVAL ' 90 ' SECOND", "(select 90000)"},
          {"CREATE TABLE t (a INT, \"A\" INT)", "(create-table t (a pg_catalog.int4, A pg_catalog.int4))"},
          {"SELECT 1 -- ALLOW UNBOUNDED STATE", "(select 1)"},
      },
      {
          {"WITH c(b, a) AS (SELECT 1, 2) SELECT * FROM c",
           "column names after a WITH query name (WITH c(...) AS ...) are not supported; name the columns in its "
           "SELECT list",
           "c(b"},
          {"SELECT * FROM t AS s(x, y)",
           "column names in an alias (AS s(...)) are not supported; rename the columns in a derived table's SELECT "
           "list",
           "t AS"},
          {"SELECT * FROM (SELECT 1) AS s(x)",
           "column names in an alias (AS s(...)) are not supported; rename the columns in a derived table's SELECT "
           "list"},
          {"SELECT * FROM (t JOIN u ON true) AS j(x)",
           "column names in an alias (AS j(...)) are not supported; rename the columns in a derived table's SELECT "
           "list"},
          {"SELECT a FROM t ORDER BY a NULLS FIRST",
           "NULLS FIRST with an ascending order is not supported (nulls sort last ascending and first descending)",
           {}, -1},
          {"SELECT a FROM t ORDER BY a DESC NULLS LAST",
           "NULLS LAST with a descending order is not supported (nulls sort last ascending and first descending)",
           {}, -1},
          {"SELECT sum(v) OVER (ORDER BY ts ASC NULLS FIRST) FROM t",
           "NULLS FIRST with an ascending order is not supported (nulls sort last ascending and first descending)",
           {}, -1},
          {"SELECT sum(v) OVER (ORDER BY ts ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW EXCLUDE CURRENT ROW) FROM t",
           "window frame EXCLUDE (CURRENT ROW / GROUP / TIES) is not supported", "(ORDER"},
          {"SELECT sum(v) OVER (ORDER BY ts RANGE 5 PRECEDING EXCLUDE TIES) FROM t",
           "window frame EXCLUDE (CURRENT ROW / GROUP / TIES) is not supported", "(ORDER"},
          {"SELECT sum(v) OVER (ORDER BY ts ROWS 5 PRECEDING EXCLUDE GROUP) FROM t",
           "window frame EXCLUDE (CURRENT ROW / GROUP / TIES) is not supported", "(ORDER"},
          {"SELECT INTERVAL '1.5' HOUR",
           "INTERVAL '1.5' HOUR: with a field qualifier only a whole number of that unit is supported (e.g. INTERVAL "
           "'90' HOUR)",
           "'1.5'"},
          {"SELECT INTERVAL '1 day' HOUR",
           "INTERVAL '1 day' HOUR: with a field qualifier only a whole number of that unit is supported (e.g. "
           "INTERVAL '90' HOUR)",
           "'1 day'"},
          {"SELECT sum(v) OVER (ORDER BY ts RANGE INTERVAL '90 seconds' MINUTE PRECEDING) FROM t",
           "INTERVAL '90 seconds' MINUTE: with a field qualifier only a whole number of that unit is supported "
           "(e.g. INTERVAL '90' MINUTE)",
           "'90 seconds'"},
          {"CREATE FUNCTION f(x INT) RETURNS SETOF INT LANGUAGE wasm AS 'm', 'f'",
           "SETOF types (RETURNS SETOF ...) are not supported", "INT LANGUAGE"},
          {"CREATE FUNCTION f(x INT DEFAULT 1) RETURNS INT LANGUAGE wasm AS 'm', 'f'",
           "CREATE FUNCTION parameter defaults (DEFAULT / = value) are not supported; parameter x"},
          {"CREATE FUNCTION f(x INT, y INT = 1) RETURNS INT LANGUAGE wasm AS 'm', 'f'",
           "CREATE FUNCTION parameter defaults (DEFAULT / = value) are not supported; parameter y"},
          {"CREATE TABLE t (a INT, b INT, a BIGINT)", "column 'a' is declared more than once in CREATE TABLE t",
           "a BIGINT"},
      },
      [](std::string_view sql) { return dump(parse(sql)); });
}

TEST(SqlParse, ConcurrentParsesAgree) {
  const std::string sql =
      "CREATE TABLE t (a INT) WITH (k = 'v'); SELECT a, count(*) FROM t WHERE a > -3 GROUP BY a; "
      "INSERT INTO u SELECT * FROM t";
  // Parsed before any thread starts, as the answer the threads are measured against.
  const std::string expected = dump(parse(sql));
  // Sized before the threads start and not resized afterwards. Each thread writes its own element,
  // so no lock is needed.
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run;
    // the rest is shared by reference and outlives them.
    threads.emplace_back([&, i] {
      for (int n = 0; n < 50; ++n) {
        results[i] = dump(parse(sql));
        // Stopping at the first difference leaves the wrong dump in place for the check after the
        // joins; another round could overwrite it with a correct one.
        if (results[i] != expected) return;
      }
    });
  }
  // Joining comes before reading: it makes the threads' writes visible here, and destroying a
  // thread that is still joinable would end the program.
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
}  // namespace rivul::sql
