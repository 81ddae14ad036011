// Scripts with dialect islands through the parse entry: the trees they give,
// where errors in and behind islands point in the text as written, and the
// bounds on what an island may make the front end do.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics/metrics_registry.h"
#include "sql/front/errors.h"
#include "sql/front/parse.h"
#include "support/ast_dump.h"

namespace rivul::sql {
namespace {

using testing::dump;

TEST(SqlIslandParse, ScriptsWithIslands) {
  struct Case {
    std::string_view sql;
    std::string_view script;
  };
  const Case cases[] = {
      {"SELECT * FROM trades MATCH_RECOGNIZE (PARTITION BY sym ORDER BY ts MEASURES LAST(B.price) AS p "
       "PATTERN (A B+) DEFINE B AS price > PREV(price)) AS m WHERE p > 1",
       "(select * from (match-recognize trades (partition sym) order ts (measures [LAST(B.price) as p]) "
       "(pattern A{1,1} B{1,-1}) (define [B: price > PREV(price)]) as m) where (> p 1))"},
      {"INSERT INTO s SELECT * FROM ml_predict(TABLE t, MODEL m, DESCRIPTOR(a, b)) p",
       "(insert s (select * from (ml-predict t model m (a b) as p)))"},
      {"EXPLAIN SELECT * FROM Vector_Search(TABLE q, emb, docs, DESCRIPTOR(vec), 3, metric = 'l2')",
       "(explain (select * from (vector-search q in docs query emb index vec top 3 (with metric='l2'))))"},
      {"WITH c AS (SELECT * FROM dedup(TABLE t PARTITION BY k)) SELECT * FROM c",
       "(select (with c (select * from (ptf dedup t (partition k)))) * from c)"},
      {"CREATE TABLE t (a ROW<x INT, y MAP<TEXT, ARRAY<BIGINT>>>[], b MULTISET<TEXT>, c INT)",
       "(create-table t (a row<x pg_catalog.int4, y map<text, pg_catalog.int8[]>>[], b multiset<text>, "
       "c pg_catalog.int4))"},
      {"CREATE MODEL IF NOT EXISTS ml.scorer INPUT (f1 DOUBLE PRECISION, f2 DOUBLE PRECISION) OUTPUT (score "
       "DOUBLE PRECISION) WITH ('provider' = 'x');\nCREATE MODEL m2 INPUT (v ARRAY<REAL>) OUTPUT (c TEXT)",
       "(create-model if-not-exists ml.scorer (input f1 pg_catalog.float8 f2 pg_catalog.float8) (output score "
       "pg_catalog.float8) (with provider='x')); (create-model m2 (input v pg_catalog.float4[]) (output c text))"},
      {"analyze table events; ANALYZE TABLE s.t (a, b)", "(analyze events); (analyze t (a b))"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(parse(c.sql)), c.script) << c.sql;
}

// Where an error points: the first occurrence of `at` in sql (the last one
// with `last`), or the end of the text when `at` is empty.
struct Located {
  std::string_view sql;
  std::string_view message;
  std::string_view at = {};
  bool last = false;

  size_t byte() const {
    if (at.empty()) return sql.size();
    const size_t pos = last ? sql.rfind(at) : sql.find(at);
    EXPECT_NE(pos, std::string_view::npos) << at;
    return pos;
  }
  int32_t offset() const { return static_cast<int32_t>(byte()); }
  // 1-based, in characters, as the grammar counts.
  int32_t position() const {
    int32_t characters = 1;
    for (size_t i = 0; i < byte(); ++i) characters += (static_cast<unsigned char>(sql[i]) & 0xC0) != 0x80 ? 1 : 0;
    return characters;
  }
};

void expect_syntax_error(const Located& c) {
  SCOPED_TRACE(std::string(c.sql));
  try {
    parse(c.sql);
    ADD_FAILURE() << "accepted";
  } catch (const ParseError& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
    EXPECT_EQ(e.position(), c.position());
  } catch (const TranslationError& e) {
    ADD_FAILURE() << "refused: " << e.what();
  }
}

void expect_refusal(const Located& c) {
  SCOPED_TRACE(std::string(c.sql));
  try {
    parse(c.sql);
    ADD_FAILURE() << "accepted";
  } catch (const TranslationError& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
    EXPECT_EQ(e.location(), c.offset());
  } catch (const ParseError& e) {
    ADD_FAILURE() << "syntax error: " << e.what();
  }
}

// The grammar's syntax errors behind islands point where the user wrote them,
// although each island left a placeholder of another length in its place.
TEST(SqlIslandParse, SyntaxErrorsBehindIslandsPointIntoTheTextAsWritten) {
  const Located cases[] = {
      {"SELECT * FROM t MATCH_RECOGNIZE (PARTITION BY k ORDER BY ts PATTERN (A B) DEFINE A AS x > 1) AS m "
       "WHERE WHERE",
       "syntax error at or near \"WHERE\"", "WHERE", true},
      {"SELECT 'é' FROM f(TABLE t PARTITION BY k) AS p, ml_predict(TABLE t, MODEL m, DESCRIPTOR(a)) q FROM",
       "syntax error at or near \"FROM\"", "FROM", true},
      {"SELECT 'é', * FROM vector_search(TABLE q, emb, docs, DESCRIPTOR(v), 1, metric = 'é') x y",
       "syntax error at or near \"y\"", "y", true},
      {"CREATE TABLE t (a ROW<x INT, y VARCHAR(5) /* é */>, b MAP<TEXT, INT> NOT NULL, c INT PRIMARY) WITH ('k' = "
       "'v')",
       "syntax error at or near \")\"", ") WITH"},
      {"CREATE MODEL m INPUT (a INT) OUTPUT (b INT); SELEKT 1", "syntax error at or near \"SELEKT\"", "SELEKT"},
      {"ANALYZE TABLE t; SELECT 1 FROM FROM", "syntax error at or near \"FROM\"", "FROM", true},
      {"SELECT * FROM t MATCH_RECOGNIZE (PARTITION BY k ORDER BY ts PATTERN (A) DEFINE A AS x) m, u "
       "MATCH_RECOGNIZE (PARTITION BY k ORDER BY ts PATTERN (A) DEFINE A AS x) n WHERE a = ",
       "syntax error at end of input"},
  };
  for (const auto& c : cases) expect_syntax_error(c);
}

// Refusals of the clause grammars, and syntax errors in the types and
// conditions they parse, point at the offending bytes of the island.
TEST(SqlIslandParse, ErrorsInsideIslandsPointIntoTheTextAsWritten) {
  const Located refused[] = {
      {"SELECT * FROM t MATCH_RECOGNIZE (PARTITION BY k ORDER BY ts PATTERN (A B{,3}) DEFINE A AS x)",
       "MATCH_RECOGNIZE: bad quantifier '{,3}'", "{,3}"},
      {"SELECT * FROM t MATCH_RECOGNIZE (PARTITION BY k ORDER BY ts PATTERN (A) DEFINE A x)",
       "MATCH_RECOGNIZE: DEFINE item requires 'var AS predicate': A x", "A x"},
      {"SELECT * FROM t MATCH_RECOGNIZE (PARTITION k ORDER BY ts PATTERN (A) DEFINE A AS x)",
       "MATCH_RECOGNIZE: expected 'by'", "k ORDER"},
      {"SELECT * FROM t MATCH_RECOGNIZE (ORDER BY ts PATTERN (A) DEFINE A AS x)",
       "MATCH_RECOGNIZE: PARTITION BY is required in v1", "ORDER"},
      {"SELECT * FROM t MATCH_RECOGNIZE (PATTERN (a)", "MATCH_RECOGNIZE: unbalanced parentheses", "("},
      // Islands earlier in the script, rewritten by earlier steps, do not shift the position.
      {"CREATE MODEL m INPUT (a INT) OUTPUT (b INT); analyze table t;\nSELECT 'é', * FROM f(TABLE t) x, ML_PREDICT(TABLE "
       "t, MODEL m, DESCRIPTOR(a.b)) y",
       "ML_PREDICT: DESCRIPTOR columns must be simple identifiers", "a.b"},
      {"SELECT * FROM t MATCH_RECOGNIZE (PARTITION BY k ORDER BY ts PATTERN (A) DEFINE A AS x) m, vector_search("
       "TABLE q, emb, docs, DESCRIPTOR(v), five)",
       "VECTOR_SEARCH: top_k must be an integer literal", "five"},
      {"SELECT * FROM my_fn(TABLE t, 10)",
       "process table function: scalar arguments are not supported in v1 (only TABLE t PARTITION BY ...)", ", 10"},
      {"SELECT 1;\nCREATE MODEL m INPUT (a INT) OUTPUT (b INT) extra", "CREATE MODEL 'm': unexpected trailing tokens",
       "extra"},
      {"CREATE TABLE x (a INT); CREATE TABLE t (a ROW<x INT, y MAP<TEXT>>)",
       "pre-parser: MAP<k,v> requires exactly two type arguments", "MAP<TEXT>"},
      {"CREATE TABLE t (a ROW<x INT, y ARRAY<INT>", "pre-parser: unbalanced '<' in composite type", "<x"},
      // An island inside an island's condition is refused where it stands.
      {"SELECT * FROM t MATCH_RECOGNIZE (PARTITION BY k ORDER BY ts PATTERN (A) DEFINE A AS x IN (SELECT y FROM u "
       "MATCH_RECOGNIZE (ORDER BY y)))",
       "MATCH_RECOGNIZE: not supported inside a composite type, a CREATE MODEL column or a MATCH_RECOGNIZE condition "
       "or measure",
       "u MATCH"},
  };
  for (const auto& c : refused) expect_refusal(c);

  const Located syntax[] = {
      {"SELECT * FROM t MATCH_RECOGNIZE (PARTITION BY k ORDER BY ts PATTERN (A) DEFINE A AS 'é' < x AND AND y)",
       "syntax error at or near \"AND\"", "AND y"},
      {"SELECT * FROM t MATCH_RECOGNIZE (PARTITION BY k ORDER BY ts MEASURES LAST(A.x) * AS p PATTERN (A) DEFINE A "
       "AS x)",
       "syntax error at end of input", " AS p"},
      {"CREATE TABLE t (é INT, a ROW<x DECIMAL(10 2)>)", "syntax error at or near \"2\"", "2)"},
      {"CREATE MODEL m INPUT (a INT, b ARRAY<FOO BAR>) OUTPUT (c INT)", "syntax error at or near \"BAR\"", "BAR"},
  };
  for (const auto& c : syntax) expect_syntax_error(c);
}

// Translation refusals and syntax-tree locations behind islands point into
// the text as written, so the binder's refusals do as well.
TEST(SqlIslandParse, LocationsBehindIslands) {
  const std::string_view sql =
      "SELECT * FROM f(TABLE t PARTITION BY k) AS p WHERE score > 1; INSERT INTO t SELECT a FROM u ON CONFLICT DO "
      "NOTHING";
  expect_refusal({sql, "unsupported SQL construct: INSERT ... ON CONFLICT is not supported", "ON CONFLICT"});

  const ast::Script script =
      parse("CREATE TABLE t (a ROW<x INT>); SELECT * FROM t MATCH_RECOGNIZE (PARTITION BY k ORDER BY ts "
            "PATTERN (A) DEFINE A AS x) m WHERE score > 1");
  const std::string text = dump(script.statements[1], true);
  const std::string_view written =
      "CREATE TABLE t (a ROW<x INT>); SELECT * FROM t MATCH_RECOGNIZE (PARTITION BY k ORDER BY ts "
      "PATTERN (A) DEFINE A AS x) m WHERE score > 1";
  EXPECT_NE(text.find("score@" + std::to_string(written.find("score"))), std::string::npos) << text;
}

TEST(SqlIslandParse, BoundsOfIslands) {
  // Composite types nest at most as deep as expressions may.
  std::string deep = "CREATE TABLE t (a ";
  for (int i = 0; i < 1001; ++i) deep += "ROW<f ";
  deep += "INT";
  deep.append(1001, '>');
  deep += ')';
  const size_t level_1001 = deep.rfind("ROW<");
  expect_refusal({deep, "pre-parser: composite type nested deeper than 1000 levels", deep.substr(level_1001)});

  // Each type text inside composite types is parsed once per script (the
  // others are looked up), and a script may hold at most 1000 of them.
  std::string wide = "CREATE TABLE t (a ROW<";
  for (int i = 1; i <= 1001; ++i) wide += (i > 1 ? ", f" : "f") + std::to_string(i) + " VARCHAR(" + std::to_string(i) + ")";
  wide += ">, b ROW<x INT, y INT, z INT>)";
  expect_refusal({wide, "SQL text holds more than 1000 types, conditions and measures inside its dialect clauses",
                  "VARCHAR(1001)"});
  std::string same = "CREATE TABLE t (a ROW<";
  for (int i = 1; i <= 5000; ++i) same += (i > 1 ? ", f" : "f") + std::to_string(i) + " INT";
  same += ">)";
  EXPECT_EQ(std::get<ast::CreateTableStmt>(parse(same).statements[0]).columns[0].type.type_args.size(), 5000u);

  // An island's text passes the nesting estimate the script itself passes.
  std::string pattern = "SELECT * FROM t MATCH_RECOGNIZE (PARTITION BY k ORDER BY ts PATTERN (";
  for (int i = 0; i < 20000; ++i) pattern += "A ";
  pattern += ") DEFINE A AS x)";
  try {
    parse(pattern);
    ADD_FAILURE() << "accepted";
  } catch (const TranslationError& e) {
    EXPECT_NE(std::string(e.what()).find("nested too deeply"), std::string::npos) << e.what();
    EXPECT_GT(e.location(), static_cast<int32_t>(pattern.find("PATTERN")));
  }
}

// The parses an island starts for its types and conditions are part of the
// one parse the caller asked for.
TEST(SqlIslandParse, OneParseIsCounted) {
  auto& registry = MetricsRegistry::global();
  auto& parses = registry.counter("rivul_sql_parses_total");
  auto& errors = registry.counter("rivul_sql_parse_errors_total");
  const uint64_t parses_before = parses.value();
  const uint64_t errors_before = errors.value();
  parse("CREATE TABLE t (a ROW<x INT, y TEXT, z MAP<TEXT, BIGINT>>); SELECT * FROM t MATCH_RECOGNIZE (PARTITION "
        "BY k ORDER BY ts MEASURES LAST(A.x) AS p PATTERN (A) DEFINE A AS x > 1)");
  EXPECT_EQ(parses.value() - parses_before, 1u);
  EXPECT_THROW(parse("CREATE TABLE t (a ROW<x FOO BAR>)"), ParseError);
  EXPECT_EQ(errors.value() - errors_before, 0u);  // the pre-parser's errors are not counted
}

// Every byte of the script is checked, the islands' too: their names and
// options reach the catalog's files.
TEST(SqlIslandParse, EncodingOfIslandText) {
  expect_syntax_error({"CREATE MODEL m INPUT (a INT) OUTPUT (b INT) WITH ('k' = 'é\xff')",
                       "invalid byte sequence for encoding \"UTF8\": 0xff", "\xff"});
}

}  // namespace
}  // namespace rivul::sql
