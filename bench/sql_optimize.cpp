// The optimizer on join chains: a 12-relation chain (its join order found by
// the subset search) and a 30-relation chain (the greedy search), each beside
// binding the same statement in the same run. Tables differ in size and key
// distinct counts so that the search has a real choice and the tree is
// rebuilt. The run ends with optimize time / bind time per chain (target: the
// 12-relation search under 20 times the bind).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <variant>

#include "sql/bind/binder.h"
#include "sql/catalog/catalog.h"
#include "sql/front/parse.h"
#include "sql/plan/optimizer.h"
#include "run_benchmarks.h"

namespace {

constexpr int kMaxRelations = 30;

const rivul::sql::Catalog& catalog() {
  static const rivul::sql::Catalog* c = [] {
    auto* cat = new rivul::sql::Catalog();
    std::string ddl;
    for (int i = 0; i < kMaxRelations; ++i) {
      const std::string n = std::to_string(i);
      // Sizes from 10 to 10^6 in a scattered order, keys with a tenth as many values.
      double rows = 10;
      for (int p = 0; p < (i * 7) % 6; ++p) rows *= 10;
      const std::string r = std::to_string(static_cast<long long>(rows));
      const std::string d = std::to_string(static_cast<long long>(rows / 10 + 1));
      ddl += "CREATE TABLE t" + n + " (k BIGINT, j BIGINT, v BIGINT) WITH (connector = 'file', format = 'json', " +
             "path = '/t" + n + ".jsonl', row_count = '" + r + "', ndv_k = '" + d + "', ndv_j = '" + d + "');";
    }
    for (const auto& s : rivul::sql::parse(ddl).statements) {
      cat->register_table(std::get<rivul::sql::ast::CreateTableStmt>(s));
    }
    return cat;
  }();
  return *c;
}

// t0 JOIN t1 ON t0.j = t1.k JOIN t2 ON t1.j = t2.k ...
const rivul::sql::ast::SelectStmt& chain(int relations) {
  static std::map<int, rivul::sql::ast::Script> scripts;
  auto it = scripts.find(relations);
  if (it == scripts.end()) {
    std::string sql = "SELECT t0.v AS first, t" + std::to_string(relations - 1) + ".v AS last FROM t0";
    for (int i = 1; i < relations; ++i) {
      const std::string a = std::to_string(i - 1);
      const std::string b = std::to_string(i);
      sql += " JOIN t" + b + " ON t" + a + ".j = t" + b + ".k";
    }
    it = scripts.emplace(relations, rivul::sql::parse(sql + ";")).first;
  }
  return std::get<rivul::sql::ast::SelectStmt>(it->second.statements.at(0));
}

std::map<std::string, double>& seconds_per_op() {
  static std::map<std::string, double> out;
  return out;
}

// Only the optimizer is timed; each iteration binds a fresh plan first.
void BM_Optimize(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const rivul::sql::Binder binder(catalog());
  const auto& stmt = chain(n);
  double total = 0;
  for (auto _ : state) {
    rivul::sql::PlanPtr plan = binder.bind_select(stmt);
    const auto start = std::chrono::steady_clock::now();
    plan = rivul::sql::optimize(std::move(plan));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(plan);
    state.SetIterationTime(seconds);
    total += seconds;
  }
  seconds_per_op()["optimize_" + std::to_string(n)] = total / static_cast<double>(state.iterations());
}

// The bind reference with the same manual clock as the optimizer.
void BM_BindTimed(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const rivul::sql::Binder binder(catalog());
  const auto& stmt = chain(n);
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    rivul::sql::PlanPtr plan = binder.bind_select(stmt);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(plan);
    state.SetIterationTime(seconds);
    total += seconds;
  }
  seconds_per_op()["bind_" + std::to_string(n)] = total / static_cast<double>(state.iterations());
}

BENCHMARK(BM_BindTimed)->Arg(12)->Arg(30)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Optimize)->Arg(12)->Arg(30)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::RunBenchmarks(argc, argv)) return 1;
  auto& s = seconds_per_op();
  for (const char* n : {"12", "30"}) {
    const std::string bind = std::string("bind_") + n;
    const std::string opt = std::string("optimize_") + n;
    if (!s.contains(bind) || !s.contains(opt) || s[bind] <= 0) continue;
    std::printf("optimize / bind, %s relations%s %.2f\n", n, std::string(n) == "12" ? " (target < 20)" : "",
                s[opt] / s[bind]);
  }
  return 0;
}
