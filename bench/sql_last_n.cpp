// The last-N aggregate through the C interface, as a host runs it: the
// average price over each row and its 10 preceding rows per seller, by ts,
// over a JSON-lines file of 10^7 sales (5000 sellers, ts ascending) of a
// table without an event-time column, at parallelism 1, its changelog read
// back from a collect table as an Arrow C stream. Beside it in the same run:
// DuckDB's avg(price) OVER (PARTITION BY seller ORDER BY ts ROWS BETWEEN 10
// PRECEDING AND CURRENT ROW) over the same file on one thread. Rates are
// input rows per second on both sides. The run ends with the ratio the
// target names. Files go to /dev/shm when it exists.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "collect_query.h"
#include "duckdb_view.h"
#include "rivul/rivul.h"
#include "rate_totals.h"
#include "run_benchmarks.h"
#include "scratch_dir.h"
#include "support/duckdb.h"

namespace {

constexpr std::int64_t kRows = 10'000'000;
constexpr std::int64_t kSellers = 5000;

using bench::Since;

std::filesystem::path Scratch() {
  static const std::filesystem::path dir = bench::MakeScratchDir("rivul-bench-last-n");
  return dir;
}

const std::string& SalesFile() {
  static const std::string path = [] {
    const auto file = (Scratch() / "sales.jsonl").string();
    std::ofstream out(file, std::ios::binary);
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    std::string line;
    for (std::int64_t i = 0; i < kRows; ++i) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      line = "{\"seller\":" + std::to_string(state % kSellers) + ",\"price\":" +
             std::to_string(1 + (state >> 20) % 100000) + ",\"ts\":" + std::to_string(1'765'000'000'000 + i) + "}\n";
      out << line;
    }
    return file;
  }();
  return path;
}

constexpr char kFrame[] = "avg(price) OVER (PARTITION BY seller ORDER BY ts ROWS BETWEEN 10 PRECEDING AND CURRENT ROW)";

void BM_Engine(benchmark::State& state) {
  ::setenv("RIVUL_LOG_LEVEL", "warn", 0);
  rivul_engine_options options = RIVUL_ENGINE_OPTIONS_INIT;
  options.parallelism = 1;
  rivul_engine* engine = rivul_engine_open(&options);
  if (engine == nullptr) {
    state.SkipWithError(rivul_open_error());
    return;
  }
  const std::string ddl = "CREATE TABLE sales (seller BIGINT, price BIGINT, ts BIGINT) WITH (connector = 'file', "
                          "format = 'json', path = '" + SalesFile() + "');";
  if (rivul_exec(engine, ddl.c_str()) != 0) std::abort();
  int run = 0;
  for (auto _ : state) {
    const std::string table = "averages_" + std::to_string(run++);
    const auto t0 = std::chrono::steady_clock::now();
    const std::int64_t rows =
        bench::RunCollectQuery(engine, table, "seller BIGINT, avg_price DOUBLE",
                               std::string("SELECT seller, ") + kFrame + " AS avg_price FROM sales",
                               "connector = 'collect', changelog = 'true'");
    if (rows < 0) {
      state.SkipWithError(rivul_last_error(engine));
      break;
    }
    const double seconds = Since(t0);
    // An insert per seller, then an update pair for most rows.
    if (rows < kRows) {
      state.SkipWithError("rows lost");
      break;
    }
    state.counters["changelog_rows"] = double(rows);
    bench::Report(state, "engine_last_n", double(kRows), seconds);
  }
  rivul_engine_close(engine);
}

void BM_DuckDb(benchmark::State& state) {
  auto* db = bench::DuckDbOneThreadView(state, "sales", SalesFile(), "seller: 'BIGINT', price: 'BIGINT', ts: 'BIGINT'");
  if (db == nullptr) return;
  std::string error;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    db->Query(std::string("CREATE OR REPLACE TEMP TABLE result AS SELECT seller, ") + kFrame +
                  " AS avg_price FROM sales",
              &error);
    const double seconds = Since(t0);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    bench::Report(state, "duckdb_last_n", double(kRows), seconds);
  }
  db->Query("DROP TABLE IF EXISTS result", &error);
}

BENCHMARK(BM_Engine)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DuckDb)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::RunBenchmarks(argc, argv)) return 1;
  auto& r = bench::RowsPerSecond();
  if (r.contains("engine_last_n") && r.contains("duckdb_last_n")) {
    std::printf("%-72s %.2f\n", "last-N average per seller / DuckDB's, input rows per second (target >= 0.5)",
                r["engine_last_n"].rate() / r["duckdb_last_n"].rate());
  }
  std::error_code ec;
  std::filesystem::remove_all(Scratch(), ec);
  return 0;
}
