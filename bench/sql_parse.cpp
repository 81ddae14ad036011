// Parse time of a 200-statement script (items per second = statements per
// second), and the share of its steps: pre-parsing, the PostgreSQL grammar,
// and translation of the grammar's JSON tree.

#include <benchmark/benchmark.h>
#include <pg_query.h>

#include <string>

#include "sql/parse.h"
#include "sql/parse_tree.h"
#include "sql/preparse.h"

namespace {

constexpr int kStatements = 200;

// Tables, windowed aggregates, joins, inserts, views and DDL in a typical mix.
std::string script() {
  std::string sql;
  for (int i = 0; i < kStatements; ++i) {
    const std::string n = std::to_string(i);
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
  static const std::string sql = script();
  return sql;
}

void BM_ParseScript(benchmark::State& state) {
  for (auto _ : state) {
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
BENCHMARK(BM_Preparse)->Unit(benchmark::kMicrosecond);

void BM_PostgresGrammar(benchmark::State& state) {
  for (auto _ : state) {
    PgQueryParseResult result = pg_query_parse(text().c_str());
    benchmark::DoNotOptimize(result.parse_tree);
    pg_query_free_parse_result(result);
  }
  state.SetItemsProcessed(state.iterations() * kStatements);
}
BENCHMARK(BM_PostgresGrammar)->Unit(benchmark::kMillisecond);

void BM_TranslateTree(benchmark::State& state) {
  PgQueryParseResult result = pg_query_parse(text().c_str());
  const std::string tree = result.parse_tree;
  pg_query_free_parse_result(result);
  for (auto _ : state) {
    auto parsed = rivul::sql::translate_to_ast(tree, text());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations() * kStatements);
  state.counters["tree_bytes"] = static_cast<double>(tree.size());
}
BENCHMARK(BM_TranslateTree)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
