// Parse and bind of a 200-statement script of queries (per_statement is the
// time per statement), beside parsing alone and binding alone of the same
// script in the same run; and the binding of WITH lists of chained CTEs of
// growing length.

#include <benchmark/benchmark.h>

#include <string>
#include <variant>

#include "sql/bind/binder.h"
#include "sql/catalog/catalog.h"
#include "sql/front/parse.h"

namespace {

// Also the divisor in per_statement(), so script() has to emit exactly one statement per pass.
// With eight shapes, 200 gives 25 statements of each; a count that is no multiple of 8 would tilt
// the mix.
constexpr int kStatements = 200;

// Projections with arithmetic, CASE and functions, filters, DISTINCT, ORDER BY
// with LIMIT, CTEs, unions, a scalar subquery and a view.
std::string script() {
  std::string sql;
  for (int i = 0; i < kStatements; ++i) {
    const std::string n = std::to_string(i);
    // The index picks the shape and is also written into the text as a literal, so statements of
    // one shape still differ: i = 10 takes case 2 and ends in LIMIT 10, i = 18 takes it again with
    // LIMIT 18.
    switch (i % 8) {
      case 0:
        sql += "SELECT id, amount * 1.1 AS gross, CASE WHEN amount >= 100 THEN 'big' WHEN amount >= 10 THEN 'mid' "
               "ELSE 'small' END AS size FROM events WHERE amount > -" + n + " AND name IS NOT NULL;\n";
        break;
      case 1:
        sql += "SELECT DISTINCT user_id FROM events WHERE name LIKE 'a%' AND id IN (1, 2, " + n + ");\n";
        break;
      case 2:
        sql += "SELECT id, upper(name) || '-' || CAST(user_id AS TEXT) AS tag FROM events ORDER BY id DESC LIMIT " +
               n + ";\n";
        break;
      case 3:
        sql += "WITH big AS (SELECT * FROM events WHERE amount > 1000) SELECT b.user_id, b.amount FROM big b WHERE "
               "b.ts BETWEEN 0 AND " + n + ";\n";
        break;
      case 4:
        sql += "SELECT id, amount FROM events WHERE ts > " + n +
               " UNION ALL SELECT id, amount FROM archive WHERE amount < 0;\n";
        break;
      case 5:
        sql += "SELECT id, (SELECT max(amount) FROM events) AS top FROM events WHERE user_id = " + n + ";\n";
        break;
      case 6:
        // Reads the logical view, so the name and the amount column must match what catalog()
        // registers.
        sql += "SELECT * FROM recent WHERE amount BETWEEN 10 AND 20.5 LIMIT " + n + ";\n";
        break;
      default:
        sql += "SELECT coalesce(user_id, 0), abs(amount), round(amount), substring(name, 1, 3) FROM events WHERE "
               "NOT (id = " + n + " OR ts < 0);\n";
        break;
    }
  }
  return sql;
}

// Built once and shared, so the three script benchmarks work on identical text.
const std::string& text() {
  static const std::string sql = script();
  return sql;
}

// Built on the first call and never deleted, so the returned reference stays valid until the
// process ends.
const rivul::sql::Catalog& catalog() {
  static const rivul::sql::Catalog* c = [] {
    auto* cat = new rivul::sql::Catalog();
    const rivul::sql::ast::Script ddl = rivul::sql::parse(
        "CREATE TABLE events (id BIGINT, user_id BIGINT, amount DECIMAL(12, 2), name VARCHAR, ts BIGINT);"
        "CREATE TABLE archive (id BIGINT, amount DECIMAL(12, 2));");
    // std::get throws std::bad_variant_access on anything but CREATE TABLE, so the DDL text may
    // hold no other statement. The tables go in before the view, whose column types are read back
    // from events below.
    for (const auto& s : ddl.statements) cat->register_table(std::get<rivul::sql::ast::CreateTableStmt>(s));
    rivul::sql::ast::Script view = rivul::sql::parse("SELECT id, amount, ts FROM events WHERE ts > 0");
    rivul::sql::TableDef def;
    def.name = "recent";
    // Positions in the events DDL: 0 is id, 2 is amount, 4 is ts. Reordering that table's columns
    // would give the view wrong types without an error.
    def.columns = {{"id", cat->get_table("events")->columns[0].type},
                   {"amount", cat->get_table("events")->columns[2].type},
                   {"ts", cat->get_table("events")->columns[4].type}};
    def.properties["view_kind"] = "logical";
    // The parsed SELECT is moved out of the script, which is why view, unlike ddl, is not const.
    cat->register_logical_view(std::move(def), std::move(std::get<rivul::sql::ast::SelectStmt>(view.statements[0])));
    return cat;
  }();
  return *c;
}

// Call after the timing loop, when state.iterations() holds the full count.
void per_statement(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kStatements);
  // The rate is 200 times the iterations over the measured time, and kInvert turns it into seconds
  // per statement: 2 ms per iteration reads as 10 microseconds.
  state.counters["per_statement"] =
      benchmark::Counter(kStatements, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ParseScript(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = rivul::sql::parse(text());
    benchmark::DoNotOptimize(parsed);
  }
  per_statement(state);
}
BENCHMARK(BM_ParseScript)->Unit(benchmark::kMillisecond);

void BM_ParseAndBindScript(benchmark::State& state) {
  // Made before the loop, so building the catalog on first use is not timed.
  const rivul::sql::Binder binder(catalog());
  for (auto _ : state) {
    const auto parsed = rivul::sql::parse(text());
    for (const auto& statement : parsed.statements) {
      // Every shape in script(), WITH and UNION ALL included, must parse to a SelectStmt, or
      // std::get throws.
      auto plan = binder.bind_select(std::get<rivul::sql::ast::SelectStmt>(statement));
      benchmark::DoNotOptimize(plan);
    }
  }
  per_statement(state);
}
BENCHMARK(BM_ParseAndBindScript)->Unit(benchmark::kMillisecond);

void BM_BindParsedScript(benchmark::State& state) {
  const rivul::sql::Binder binder(catalog());
  // Parsed once outside the loop; each iteration binds the same const trees again.
  const auto parsed = rivul::sql::parse(text());
  for (auto _ : state) {
    for (const auto& statement : parsed.statements) {
      auto plan = binder.bind_select(std::get<rivul::sql::ast::SelectStmt>(statement));
      benchmark::DoNotOptimize(plan);
    }
  }
  per_statement(state);
}
BENCHMARK(BM_BindParsedScript)->Unit(benchmark::kMillisecond);

// WITH c0 AS (...), c1 AS (SELECT ... FROM c0), ...: each CTE reads the one
// before it. The time per CTE stays flat as the list doubles.
std::string cte_chain(int n) {
  // cte_chain(2) gives c0 over events, c1 over c0, then SELECT * FROM c1. n must be at least 1,
  // since 0 would select from c-1.
  std::string sql = "WITH c0 AS (SELECT id, amount FROM events)";
  for (int i = 1; i < n; ++i) {
    sql += ", c" + std::to_string(i) + " AS (SELECT id, amount FROM c" + std::to_string(i - 1) + ")";
  }
  return sql + " SELECT * FROM c" + std::to_string(n - 1);
}

void BM_BindCteChain(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const rivul::sql::Binder binder(catalog());
  const auto parsed = rivul::sql::parse(cte_chain(n));
  // A reference into parsed, which has to outlive the loop.
  const auto& select = std::get<rivul::sql::ast::SelectStmt>(parsed.statements.front());
  for (auto _ : state) {
    auto plan = binder.bind_select(select);
    benchmark::DoNotOptimize(plan);
  }
  state.counters["per_cte"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// With each size double the last, a quadratic bind would show as per_cte doubling at each step.
BENCHMARK(BM_BindCteChain)->Arg(4000)->Arg(8000)->Arg(16000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
