// The OVER aggregate operator.
//
// A cumulative sum per auction through the C interface at parallelism 1, over
// the first 10^7 bids of the Nexmark generator's bid file, read back from a
// collect table as an Arrow C stream; beside it in the same run DuckDB's
// sum(price) OVER (PARTITION BY auction ORDER BY date_time) over the same
// file with one thread, and the JSON decode alone: the bids passed through
// the engine, beside DuckDB's read_json of them. Both sides read and return
// every column of the bids.
//
// The cost of a watermark that makes one partition due, among 10^3, 10^4
// and 10^5 partitions each with a row waiting: every partition keeps one row
// waiting, and a watermark releases the earliest of them (best of 7 passes
// of 20,000 watermarks).
//
// The run ends with the ratios the targets name. Files go to /dev/shm when
// it exists.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_rows.h"
#include "collect_query.h"
#include "duckdb_view.h"
#include "operators/build_context.h"
#include "rivul/rivul.h"
#include "rate_totals.h"
#include "run_benchmarks.h"
#include "scratch_dir.h"
#include "sql_ops/over/over_aggregate_row.h"
#include "suite.h"
#include "support/duckdb.h"
#include "test_paths.h"

namespace {

using ::bench::Since;
using namespace rivul;  // NOLINT(google-build-using-namespace)

constexpr std::int64_t kBids = 10'000'000;
// Events the generator needs for kBids bids: 46 of every 50 are bids.
constexpr std::int64_t kEvents = kBids / 46 * 50 + 50;

std::filesystem::path Scratch() {
  static const std::filesystem::path dir = ::bench::MakeScratchDir("rivul-bench-over");
  return dir;
}

// The generator's bid file cut to its first kBids lines.
const std::string& BidFile() {
  static const std::string path = [] {
    const std::string dir = (Scratch() / "nexmark").string();
    if (nexmark::generate(RIVUL_NEXMARK_GENERATE, dir, kEvents, 42) != 0) std::abort();
    const std::string file = dir + "/bid.jsonl";
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) std::abort();
    std::vector<char> buffer(1 << 20);
    std::int64_t lines = 0;
    off_t at = 0;
    for (ssize_t n; lines < kBids && (n = ::pread(fd, buffer.data(), buffer.size(), at)) > 0; at += n) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[static_cast<std::size_t>(i)] == '\n' && ++lines == kBids) {
          if (::ftruncate(fd, at + i + 1) != 0) std::abort();
          break;
        }
      }
    }
    ::close(fd);
    if (lines != kBids) std::abort();
    for (const char* other : {"person.jsonl", "auction.jsonl", "side_input.jsonl"}) {
      std::filesystem::remove(dir + "/" + other);
    }
    return file;
  }();
  return path;
}

using ::bench::Report;
using ::bench::RowsPerSecond;
using ::bench::Totals;

struct Query {
  const char* name;
  const char* columns;  // of the collect table
  const char* ours;
  const char* duckdb;
};

// The bids as the suite declares them, every field the lines hold: lines
// with fields a table does not declare are decoded into rows, which keep
// those fields, instead of into columns.
constexpr char kBidColumns[] =
    "auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, url VARCHAR, date_time TIMESTAMP(3), extra "
    "VARCHAR";

const Query kQueries[] = {
    {"cumulative_sum",
     "auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, url VARCHAR, date_time TIMESTAMP(3), extra "
     "VARCHAR, run_sum BIGINT",
     "SELECT *, sum(price) OVER (PARTITION BY auction ORDER BY date_time) AS run_sum FROM bid",
     "SELECT *, sum(price) OVER (PARTITION BY auction ORDER BY date_time) AS run_sum FROM bid"},
    {"decode", kBidColumns, "SELECT * FROM bid", "SELECT * FROM bid"},
};

// range(0): the query.
void BM_Engine(benchmark::State& state) {
  const Query& q = kQueries[state.range(0)];
  ::setenv("RIVUL_LOG_LEVEL", "warn", 0);
  rivul_engine_options options = RIVUL_ENGINE_OPTIONS_INIT;
  options.parallelism = 1;
  rivul_engine* engine = rivul_engine_open(&options);
  if (engine == nullptr) {
    state.SkipWithError(rivul_open_error());
    return;
  }
  const std::string ddl =
      std::string("CREATE TABLE bid (") + kBidColumns + ") WITH (connector = 'file', format = 'json', path = '" +
      BidFile() + "', event_time_column = 'date_time', watermark_delay_ms = '2000');";
  if (rivul_exec(engine, ddl.c_str()) != 0) std::abort();
  int run = 0;
  for (auto _ : state) {
    const std::string table = "out_" + std::to_string(run++);
    const auto t0 = std::chrono::steady_clock::now();
    const std::int64_t rows = ::bench::RunCollectQuery(engine, table, q.columns, q.ours);
    if (rows < 0) {
      state.SkipWithError(rivul_last_error(engine));
      break;
    }
    const double seconds = Since(t0);
    if (rows != kBids) {
      state.SkipWithError("rows lost");
      break;
    }
    Report(state, std::string("engine_") + q.name, double(rows), seconds);
  }
  rivul_engine_close(engine);
}

void BM_DuckDb(benchmark::State& state) {
  const Query& q = kQueries[state.range(0)];
  auto* db = ::bench::DuckDbOneThreadView(state, "bid", BidFile(), ::bench::kBidColumns);
  if (db == nullptr) return;
  std::string error;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    db->Query(std::string("CREATE OR REPLACE TEMP TABLE result AS ") + q.duckdb, &error);
    const double seconds = Since(t0);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    Report(state, std::string("duckdb_") + q.name, double(kBids), seconds);
  }
  db->Query("DROP TABLE IF EXISTS result", &error);
}

// range(0): the partitions. Timed: the watermarks alone.
void BM_WatermarkOfOneDuePartition(benchmark::State& state) {
  const std::int64_t partitions = state.range(0);
  constexpr std::int64_t kWatermarks = 20'000;
  auto op = sql_ops::make_over_aggregate_row(plugin::BuildContext{
      {{"time_column", "ts"}, {"partition_columns", "k"}, {"outputs", R"([{"name":"s","fn":"sum","input_column":"v"}])"}}});
  op->open();
  std::int64_t released = 0;
  Emitter<sql::Row> out = rivul::bench::counting_output(released);
  static const auto k = config::InternedName::intern("k");
  static const auto ts = config::InternedName::intern("ts");
  static const auto v = config::InternedName::intern("v");
  // Partition p's waiting row is at p, then at p + partitions, and so on.
  const auto row_at = [&](std::int64_t t) {
    sql::Row row;
    row.reserve(3);
    row[k] = config::JsonValue(t % partitions);
    row[ts] = config::JsonValue(t);
    row[v] = config::JsonValue(t % 1000);
    Batch<sql::Row>::Rows rows;
    rows.push_back(Record<sql::Row>{std::move(row), std::nullopt, std::nullopt});
    return StreamElement<sql::Row>::data(Batch<sql::Row>(std::move(rows)));
  };
  for (std::int64_t t = 0; t < partitions; ++t) op->process(row_at(t), out);
  std::int64_t next = 0;
  // The best pass: the machine is shared, and other work only adds time.
  double best = 0;
  for (auto _ : state) {
    double seconds = 0;
    for (std::int64_t i = 0; i < kWatermarks; ++i, ++next) {
      const StreamElement<sql::Row> watermark(Watermark{next, false});
      const auto t0 = std::chrono::steady_clock::now();
      op->process(watermark, out);
      seconds += Since(t0);
      op->process(row_at(next + partitions), out);
    }
    if (best == 0 || seconds < best) best = seconds;
  }
  if (released != next) state.SkipWithError("not one row a watermark");
  state.counters["ns_per_watermark"] = best * 1e9 / kWatermarks;
  Totals& t = RowsPerSecond()["watermark_" + std::to_string(partitions)];
  t.rows = kWatermarks;
  t.seconds = best;
}

BENCHMARK(BM_WatermarkOfOneDuePartition)->Arg(1000)->Arg(10'000)->Arg(100'000)->Iterations(7)->Unit(
    benchmark::kMicrosecond);
BENCHMARK(BM_Engine)->Arg(0)->Arg(1)->ArgName("query")->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DuckDb)->Arg(0)->Arg(1)->ArgName("query")->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!::bench::RunBenchmarks(argc, argv)) return 1;
  auto& r = RowsPerSecond();
  const auto rate = [&](const std::string& name) { return r[name].rows / r[name].seconds; };
  const auto ratio = [&](const std::string& what, const std::string& ours, const std::string& ref) {
    if (!r.contains(ours) || !r.contains(ref)) return;
    std::printf("%-72s %.2f\n", what.c_str(), rate(ours) / rate(ref));
  };
  ratio("cumulative sum per auction / DuckDB's, rows per second (target >= 1.0, or 0.7)", "engine_cumulative_sum",
        "duckdb_cumulative_sum");
  ratio("JSON decode alone / DuckDB's read_json, rows per second", "engine_decode", "duckdb_decode");
  ratio("cumulative sum per auction / the decode alone, rows per second", "engine_cumulative_sum", "engine_decode");
  // Watermarks per second fall as partitions grow; the cost per watermark
  // at 10^5 over that at 10^3 is the inverse.
  ratio("cost of a watermark, 10^5 partitions / 10^3 (target <= 2.0)", "watermark_1000", "watermark_100000");
  std::error_code ec;
  std::filesystem::remove_all(Scratch(), ec);
  return 0;
}
