// Compilation of a 200-statement script of INSERTs into job graphs (parse,
// bind and physical planning of every statement), beside parse and bind alone
// of the same script in the same run; per_statement is the time per statement.

#include <benchmark/benchmark.h>

#include <string>
#include <variant>

#include "sql/bind/binder.h"
#include "sql/catalog/catalog.h"
#include "sql/front/parse.h"
#include "sql/plan/physical_planner.h"

namespace {

// Also the divisor for the time per statement, so script() has to append exactly one statement for
// each i.
constexpr int kStatements = 200;

// Filters and projections with arithmetic and CASE, DISTINCT, ORDER BY with
// LIMIT, a CTE, UNION ALL, GROUP BY, a join and a tumbling window.
std::string script() {
  std::string sql;
  for (int i = 0; i < kStatements; ++i) {
    const std::string n = std::to_string(i);
    // Each of the 8 kinds occurs 25 times. Every kind puts n into a literal, so no two statements
    // have the same text: the LIMIT of the third kind, for example, runs 2, 10, 18 up to 194.
    switch (i % 8) {
      case 0:
        sql += "INSERT INTO sized SELECT id, amount * 2 AS gross, CASE WHEN amount >= 100 THEN 'big' WHEN amount >= "
               "10 THEN 'mid' ELSE 'small' END AS size FROM events WHERE amount > -" + n + " AND name IS NOT NULL;\n";
        break;
      case 1:
        sql += "INSERT INTO users_out SELECT DISTINCT user_id FROM events WHERE name LIKE 'a%' AND id IN (1, 2, " + n +
               ");\n";
        break;
      case 2:
        sql += "INSERT INTO tagged SELECT id, upper(name) || '-' || CAST(user_id AS TEXT) AS tag FROM events "
               "ORDER BY id DESC LIMIT " + n + ";\n";
        break;
      case 3:
        sql += "INSERT INTO pairs WITH big AS (SELECT * FROM events WHERE amount > 1000) SELECT b.user_id, b.amount "
               "FROM big b WHERE b.ts BETWEEN 0 AND " + n + ";\n";
        break;
      case 4:
        sql += "INSERT INTO pairs SELECT id, amount FROM events WHERE ts > " + n +
               " UNION ALL SELECT id, amount FROM archive WHERE amount < 0;\n";
        break;
      case 5:
        sql += "INSERT INTO totals SELECT user_id, count(*) AS n, sum(id) AS total FROM events WHERE ts > " + n +
               " GROUP BY user_id;\n";
        break;
      case 6:
        sql += "INSERT INTO named SELECT e.id, u.name FROM events e JOIN users u ON e.user_id = u.id WHERE e.ts > " +
               n + ";\n";
        break;
      default:
        // The window width is a plain integer here, as ts is declared BIGINT in the catalog. The
        // four outputs follow the order of the columns of windows, whose names for the bounds
        // differ (ws and we).
        sql += "INSERT INTO windows SELECT user_id, window_start, window_end, count(*) AS n FROM events WHERE id <> " +
               n + " GROUP BY user_id, TUMBLE(ts, 60000);\n";
        break;
    }
  }
  return sql;
}

const std::string& text() {
  static const std::string sql = script();
  return sql;
}

const rivul::sql::Catalog& catalog() {
  // Created on first use and deliberately not deleted, so the reference stays valid for every
  // binder until the process ends.
  static const rivul::sql::Catalog* c = [] {
    auto* cat = new rivul::sql::Catalog();
    // The adjacent literals join into one script, so every CREATE TABLE needs its own semicolon. A
    // table that script() reads or writes has to be declared here: three sources, then seven
    // sinks.
    const rivul::sql::ast::Script ddl = rivul::sql::parse(
        "CREATE TABLE events (id BIGINT, user_id BIGINT, amount DECIMAL(12, 2), name VARCHAR, ts BIGINT) WITH ("
        "  connector = 'file', format = 'json', path = '/data/events.jsonl', event_time_column = 'ts');"
        "CREATE TABLE archive (id BIGINT, amount DECIMAL(12, 2)) WITH (connector = 'parquet', prefix = '/a/');"
        "CREATE TABLE users (id BIGINT, name VARCHAR) WITH (connector = 'file', format = 'json', path = '/u');"
        "CREATE TABLE sized (id BIGINT, gross DECIMAL(38, 2), size VARCHAR) WITH (connector = 'blackhole');"
        "CREATE TABLE users_out (user_id BIGINT) WITH (connector = 'changelog', format = 'json', path = '/o/u');"
        "CREATE TABLE tagged (id BIGINT, tag VARCHAR) WITH (connector = 'file', path = '/o/t');"
        "CREATE TABLE pairs (id BIGINT, amount DECIMAL(12, 2)) WITH (connector = 'file', path = '/o/p');"
        "CREATE TABLE totals (user_id BIGINT, n BIGINT, total BIGINT) WITH (connector = 'changelog', path = '/o/n');"
        "CREATE TABLE named (id BIGINT, name VARCHAR) WITH (connector = 'file', path = '/o/j');"
        "CREATE TABLE windows (user_id BIGINT, ws BIGINT, we BIGINT, n BIGINT) WITH (connector = 'blackhole');");
    // std::get throws on any other kind of statement, so this DDL may hold CREATE TABLE only.
    for (const auto& s : ddl.statements) cat->register_table(std::get<rivul::sql::ast::CreateTableStmt>(s));
    return cat;
  }();
  return *c;
}

void per_statement(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kStatements);
  // The rate flag gives statements per second and the invert flag turns that into seconds per
  // statement. For 10 iterations in 2 s, 200 * 10 / 2 = 1000 per second, shown as 1 ms.
  state.counters["per_statement"] =
      benchmark::Counter(kStatements, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

const rivul::sql::ast::InsertStmt& insert_of(const rivul::sql::ast::Statement& statement) {
  // Returns a reference into the given statement, which must outlive its use. Anything but an
  // INSERT makes std::get throw.
  return std::get<rivul::sql::ast::InsertStmt>(statement);
}

void BM_ParseAndBindScript(benchmark::State& state) {
  // The catalog is built by this call, ahead of the loop, so declaring the tables is not timed.
  const rivul::sql::Binder binder(catalog());
  for (auto _ : state) {
    const auto parsed = rivul::sql::parse(text());
    for (const auto& statement : parsed.statements) {
      auto plan = binder.bind_insert(insert_of(statement));
      benchmark::DoNotOptimize(plan);
    }
  }
  per_statement(state);
}
BENCHMARK(BM_ParseAndBindScript)->Unit(benchmark::kMillisecond);

void BM_ParseBindAndCompileScript(benchmark::State& state) {
  const rivul::sql::Binder binder(catalog());
  const rivul::sql::PhysicalPlanner planner;
  for (auto _ : state) {
    const auto parsed = rivul::sql::parse(text());
    for (const auto& statement : parsed.statements) {
      auto plan = binder.bind_insert(insert_of(statement));
      // The cast is unchecked: it relies on bind_insert returning a plan whose root is a
      // LogicalSink. Apart from this compile step and the planner's construction the benchmark
      // matches BM_ParseAndBindScript, so the difference of the two times is the cost of planning.
      auto graph = planner.compile(static_cast<const rivul::sql::LogicalSink&>(*plan));
      benchmark::DoNotOptimize(graph);
    }
  }
  per_statement(state);
}
BENCHMARK(BM_ParseBindAndCompileScript)->Unit(benchmark::kMillisecond);

// The two parts apart: binding the parsed script, and compiling its bound plans.
void BM_BindParsedScript(benchmark::State& state) {
  const rivul::sql::Binder binder(catalog());
  // Parsed once before the loop and kept alive through it, since every round binds the same const
  // statements again.
  const auto parsed = rivul::sql::parse(text());
  for (auto _ : state) {
    for (const auto& statement : parsed.statements) {
      auto plan = binder.bind_insert(insert_of(statement));
      benchmark::DoNotOptimize(plan);
    }
  }
  per_statement(state);
}
BENCHMARK(BM_BindParsedScript)->Unit(benchmark::kMillisecond);

void BM_CompileBoundScript(benchmark::State& state) {
  const rivul::sql::Binder binder(catalog());
  const rivul::sql::PhysicalPlanner planner;
  const auto parsed = rivul::sql::parse(text());
  std::vector<rivul::sql::PlanPtr> plans;
  // All 200 plans are bound before timing starts and compiled again in each round through a const
  // reference. Being declared after parsed, they are also destroyed before it.
  for (const auto& statement : parsed.statements) plans.push_back(binder.bind_insert(insert_of(statement)));
  for (auto _ : state) {
    for (const auto& plan : plans) {
      auto graph = planner.compile(static_cast<const rivul::sql::LogicalSink&>(*plan));
      benchmark::DoNotOptimize(graph);
    }
  }
  per_statement(state);
}
BENCHMARK(BM_CompileBoundScript)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, as bench/sql_parse.cpp does too, so each has to be linked into its own executable.
BENCHMARK_MAIN();
