// Parse time of a 200-statement script (items per second = statements per
// second), and the share of its steps: pre-parsing, the PostgreSQL grammar,
// and translation of the grammar's JSON tree. Then single statements (some
// with dialect clauses), the pre-parser on a hostile text, and hostile
// scripts, each beside a reference.

#include <benchmark/benchmark.h>
#include <pg_query.h>

#include <string>
#include <utility>

#include "sql/front/parse.h"
#include "sql/front/parse_tree.h"
#include "sql/front/preparse.h"

namespace {

// Both the loop bound in script() and the factor behind every items-per-second figure of the
// whole-script benchmarks, so each turn of that loop has to append exactly one statement.
constexpr int kStatements = 200;

// Tables, windowed aggregates, joins, inserts, views and DDL in a typical mix.
std::string script() {
  std::string sql;
  for (int i = 0; i < kStatements; ++i) {
    const std::string n = std::to_string(i);
    // With 200 statements and 8 kinds, each kind occurs 25 times. The number in n only varies the
    // names: events_1 in a SELECT is not a table this script creates, which does not matter to
    // steps that parse without looking names up.
    switch (i % 8) {
      case 0:
        sql += "CREATE TABLE IF NOT EXISTS events_" + n +
               " (id BIGINT NOT NULL, user_id BIGINT, amount DECIMAL(12, 2), tags TEXT[], ts TIMESTAMP(3)) "
               "WITH (connector = 'file', path = '/data/events_" + n +
               ".jsonl', format = 'json', event_time = 'ts', watermark_delay = '5 seconds');\n";
        break;
      case 1:
        sql += "SELECT user_id, window_start, count(*) AS n, sum(amount) AS total FROM events_" + n +
               " WHERE amount > -10 AND tags IS NOT NULL GROUP BY user_id, TUMBLE(ts, INTERVAL '1' MINUTE) "
               "HAVING count(*) > 2;\n";
        break;
      case 2:
        sql += "INSERT INTO sink_" + n +
               " (id, name, total) SELECT e.id, u.name, e.amount * 1.1 FROM events e JOIN users u ON e.user_id = "
               "u.id AND e.ts BETWEEN u.ts - INTERVAL '5' MINUTE AND u.ts WHERE u.name LIKE 'a%';\n";
        break;
      case 3:
        sql += "SELECT id, CASE WHEN amount >= 100 THEN 'big' WHEN amount >= 10 THEN 'mid' ELSE 'small' END AS "
               "size, coalesce(user_id, 0), row_number() OVER (PARTITION BY user_id ORDER BY ts DESC) AS rn FROM "
               "events_" + n + " WHERE id IN (SELECT id FROM flagged) ORDER BY id LIMIT 10;\n";
        break;
      case 4:
        sql += "CREATE OR REPLACE VIEW recent_" + n +
               " AS SELECT id, amount FROM events WHERE ts > 1000 UNION ALL SELECT id, amount FROM archive;\n";
        break;
      case 5:
        sql += "CREATE MATERIALIZED VIEW totals_" + n +
               " WITH (state_ttl = '1 hour') AS SELECT user_id, sum(amount) AS total FROM events GROUP BY "
               "user_id;\n";
        break;
      case 6:
        sql += "ALTER TABLE events_" + n + " ADD COLUMN note TEXT, SET (path = '/data/other.jsonl');\n";
        break;
      default:
        sql += "WITH big AS (SELECT * FROM events WHERE amount > 1000) SELECT b.user_id, max(b.amount) FROM big b "
               "GROUP BY b.user_id;\n";
        break;
    }
  }
  return sql;
}

const std::string& text() {
  // Built once, on the first call, and kept until the process ends, so the references and c_str()
  // pointers handed out below stay valid across iterations.
  static const std::string sql = script();
  return sql;
}

void BM_ParseScript(benchmark::State& state) {
  for (auto _ : state) {
    // The result lives inside the loop body, so the time includes destroying the tree as well as
    // building it.
    auto parsed = rivul::sql::parse(text());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations() * kStatements);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text().size()));
}
BENCHMARK(BM_ParseScript)->Unit(benchmark::kMillisecond);

void BM_Preparse(benchmark::State& state) {
  for (auto _ : state) {
    auto result = rivul::sql::preparse::preparse(text());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * kStatements);
}
// Reported in microseconds where the grammar and the translation use milliseconds; items per
// second is the figure to compare directly across the steps.
BENCHMARK(BM_Preparse)->Unit(benchmark::kMicrosecond);

void BM_PostgresGrammar(benchmark::State& state) {
  for (auto _ : state) {
    // The grammar gets the raw text, without the pre-parser in front. A statement added to
    // script() therefore has to be one that PostgreSQL's grammar accepts as written.
    PgQueryParseResult result = pg_query_parse(text().c_str());
    benchmark::DoNotOptimize(result.parse_tree);
    // The C library allocates the result, so it is released in every iteration, and that release
    // is part of the measured time.
    pg_query_free_parse_result(result);
  }
  state.SetItemsProcessed(state.iterations() * kStatements);
}
BENCHMARK(BM_PostgresGrammar)->Unit(benchmark::kMillisecond);

void BM_TranslateTree(benchmark::State& state) {
  PgQueryParseResult result = pg_query_parse(text().c_str());
  // The JSON tree is copied into a string before the next line frees the buffer it came from;
  // swapping the two lines would read freed memory. Parsing happens once, ahead of the loop, so
  // only the translation is timed.
  const std::string tree = result.parse_tree;
  pg_query_free_parse_result(result);
  for (auto _ : state) {
    auto parsed = rivul::sql::translate_to_ast(tree, text());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations() * kStatements);
  // A plain value, not a rate: the size of the JSON input, to set the translation time against.
  state.counters["tree_bytes"] = static_cast<double>(tree.size());
}
BENCHMARK(BM_TranslateTree)->Unit(benchmark::kMillisecond);

// ---- one statement: the caller's thread for a shallow tree, the large-stack
// thread for a deep one; each beside the grammar alone on the same text.

const std::string kSmall = "SELECT a, b + 1 FROM t WHERE c > 2 AND d LIKE 'x%'";
// The lambda runs at once and yields 100 times "+1", so the text is 208 characters long. Addition
// groups to the left, ((1+1)+1)+..., which makes the expression tree about 100 levels deep
// although the statement is short.
const std::string kDeep = "SELECT 1" + [] {
  std::string s;
  for (int i = 0; i < 100; ++i) s += "+1";
  return s;
}();

void BM_ParseStatement(benchmark::State& state, const std::string& sql) {
  for (auto _ : state) {
    auto parsed = rivul::sql::parse(sql);
    benchmark::DoNotOptimize(parsed);
  }
}
void BM_GrammarStatement(benchmark::State& state, const std::string& sql) {
  for (auto _ : state) {
    PgQueryParseResult result = pg_query_parse(sql.c_str());
    benchmark::DoNotOptimize(result.parse_tree);
    pg_query_free_parse_result(result);
  }
}
// Each pair runs on the same text, so the gap between the two times is what parse() adds around
// the grammar.
BENCHMARK_CAPTURE(BM_ParseStatement, shallow, kSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_GrammarStatement, shallow, kSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ParseStatement, deep_sum_of_100, kDeep)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_GrammarStatement, deep_sum_of_100, kDeep)->Unit(benchmark::kMicrosecond);

// ---- statements with dialect clauses, each beside the statement the
// grammar sees once the clause is lifted (a plain table or column type). A
// MATCH_RECOGNIZE parses its condition and measure as well.

const std::string kMatchRecognize =
    "SELECT * FROM trades MATCH_RECOGNIZE (PARTITION BY sym ORDER BY ts MEASURES LAST(B.price) AS p "
    "PATTERN (A B+ C?) DEFINE B AS price > PREV(price)) AS m WHERE p > 1";
// The clause is gone but its alias m and the outer WHERE remain, as they belong to the surrounding
// query.
const std::string kMatchRecognizeLifted = "SELECT * FROM trades AS m WHERE p > 1";
const std::string kCompositeTable =
    "CREATE TABLE t (a ROW<x INT, y MAP<TEXT, ARRAY<BIGINT>>>, b MULTISET<TEXT>, c INT)";
// Columns a and b take the plain type TEXT in place of their composite types, while c is
// unchanged, so both statements declare three columns.
const std::string kCompositeLifted = "CREATE TABLE t (a TEXT, b TEXT, c INT)";
// Here the reference goes through parse() too, not through the bare grammar, so pre-parsing and
// translation are in both times and the difference is the work for the dialect clause.
BENCHMARK_CAPTURE(BM_ParseStatement, match_recognize, kMatchRecognize)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ParseStatement, match_recognize_lifted, kMatchRecognizeLifted)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ParseStatement, composite_types, kCompositeTable)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ParseStatement, composite_types_lifted, kCompositeLifted)->Unit(benchmark::kMicrosecond);

// ---- the pre-parser on a run of MATCH_RECOGNIZE words without a clause
// (512 KiB), beside the same length of text without the keyword and a plain
// copy of it.

std::string repeated(std::string_view head, std::string_view piece, std::size_t bytes) {
  // Whole pieces are appended until the length reaches bytes, so the result can overshoot. For
  // kKeywords, 15 bytes of head and 32768 pieces of 16 bytes give 524303 bytes, 15 more than
  // asked. The piece must not be empty, or the loop would not end.
  std::string out(head);
  while (out.size() < bytes) out += piece;
  return out;
}
const std::string kKeywords = repeated("SELECT * FROM x", ".MATCH_RECOGNIZE", 512 * 1024);
// One letter differs (S for Z), so length and number of dots equal those of kKeywords and only the
// keyword itself can make the times differ.
const std::string kNoKeywords = repeated("SELECT * FROM x", ".MATCH_RECOGNISE", 512 * 1024);

void BM_PreparseText(benchmark::State& state, const std::string& sql) {
  for (auto _ : state) {
    auto result = rivul::sql::preparse::preparse(sql);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sql.size()));
}
void BM_CopyText(benchmark::State& state, const std::string& sql) {
  for (auto _ : state) {
    std::string copy = sql;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sql.size()));
}
BENCHMARK_CAPTURE(BM_PreparseText, match_recognize_words_512k, kKeywords)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PreparseText, same_length_without_keyword, kNoKeywords)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CopyText, same_length_copy, kKeywords)->Unit(benchmark::kMicrosecond);

// ---- hostile scripts: each ends in an error; bytes per second beside the
// ordinary script of BM_ParseScript.

std::string times(std::string_view piece, int n) {
  // Repeats by count, where repeated() fills up to a length; a count of zero gives an empty
  // string.
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

void BM_HostileScript(benchmark::State& state, const std::string& sql) {
  for (auto _ : state) {
    try {
      rivul::sql::parse(sql);
      // A script that parses fails its benchmark instead of reporting a time for the wrong path.
      // The return also skips the byte count below.
      state.SkipWithError("accepted");
      return;
    } catch (const std::exception& e) {
      // Throwing, unwinding and catching are inside the measured time, since an error is the
      // expected end of every iteration.
      benchmark::DoNotOptimize(e.what());
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sql.size()));
}

// The initializer is run for its side effect, registering the benchmarks before main starts; the 0
// it returns has no meaning. It must stay below kKeywords, because strings at namespace scope are
// constructed in order of definition and this one is copied here.
const int kHostileRegistered = [] {
  // Several shapes come in two sizes, such as 100000 and 9000 NOTs or 3000 and 600 subqueries. The
  // byte 0xff never occurs in valid UTF-8. The last text has 12 bytes up to the comment's body
  // plus 16 MiB - 11, which is 16 MiB and one byte.
  const std::pair<const char*, std::string> cases[] = {
      {"sum_of_100000_terms", "SELECT 1" + times("+1", 100000)},
      {"chain_of_100000_joins", "SELECT * FROM t" + times(" JOIN t ON true", 100000)},
      {"subscripts_400000", "SELECT a" + times("[1]", 400000)},
      {"field_steps_400000", "SELECT (r)" + times(".f", 400000)},
      {"nots_100000", "SELECT " + times("NOT ", 100000) + "true"},
      {"nots_9000", "SELECT " + times("NOT ", 9000) + "true"},
      {"sum_of_7900_terms", "SELECT 1" + times("+1", 7900)},
      {"subqueries_3000", times("SELECT (", 3000) + "SELECT 1" + times(")", 3000)},
      {"subqueries_600", times("SELECT (", 600) + "SELECT 1" + times(")", 600)},
      {"between_chain_100000", "SELECT x BETWEEN 1 AND 2" + times(" IS NULL = y BETWEEN 1 AND 2", 100000)},
      {"match_recognize_words_512k", kKeywords},
      {"invalid_utf8", "SELECT 'a" + times("b", 100000) + "\xff'"},
      {"oversized_16mib", "SELECT 1 -- " + std::string((std::size_t{16} << 20) - 11, 'x')},
  };
  for (const auto& [name, sql] : cases) {
    // The init-capture gives each benchmark its own copy of the text. The array is gone when this
    // lambda returns, long before the benchmarks run, so a reference would dangle.
    benchmark::RegisterBenchmark((std::string("BM_HostileScript/") + name).c_str(),
                                 [sql = sql](benchmark::State& state) { BM_HostileScript(state, sql); })
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

}  // namespace

// Stands outside the unnamed namespace because it defines main, which runs what the static
// initializers above have registered.
BENCHMARK_MAIN();
