// Queries through the C interface, as a host runs them: a pass-through and a
// currency conversion over a generated file of bids, read back from a collect
// table as an Arrow C stream, at job parallelism 1 and 4 (the file source
// stays at 1). Beside them in the same run: the JSON-lines decode rate of the
// same file (read(2), memchr and parse_object) and DuckDB running the same
// queries over the same file. The run ends with the ratios the target names;
// the ratio of parallelism 4 to 1 to hold on to is BM_ParallelismInTurns's,
// both run in turns within one benchmark. Files go to /dev/shm when it
// exists.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collect_query.h"
#include "columnar/record_batch.h"
#include "json/json.h"
#include "median.h"
#include "rivul/rivul.h"
#include "rate_totals.h"
#include "run_benchmarks.h"
#include "scratch_dir.h"
#include "support/auction_bids.h"
#include "support/duckdb.h"

namespace {

constexpr std::int64_t kBids = 1'000'000;

using bench::Since;

std::filesystem::path Scratch() {
  static const std::filesystem::path dir = bench::MakeScratchDir("rivul-bench-embed");
  return dir;
}

const std::string& Input() {
  static const std::string path = [] {
    const auto p = (Scratch() / "bids.jsonl").string();
    std::ofstream(p, std::ios::binary) << rivul::interop::auction_bid_lines(kBids);
    return p;
  }();
  return path;
}

struct Query {
  const char* columns;
  const char* ours;
  const char* duckdb;
};

const Query kQueries[] = {
    {"auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, url VARCHAR, date_time VARCHAR, extra VARCHAR",
     "SELECT auction, bidder, price, channel, url, date_time, extra FROM bids",
     "SELECT auction, bidder, price, channel, url, date_time, extra FROM bids"},
    {"auction BIGINT, bidder BIGINT, price BIGINT, date_time VARCHAR",
     "SELECT auction, bidder, price * 908 / 1000 AS price, date_time FROM bids",
     "SELECT auction, bidder, (price * 908) // 1000 AS price, date_time FROM bids"},
};
const char* const kQueryNames[] = {"pass_through", "currency"};

using bench::Report;
using bench::RowsPerSecond;
using bench::Totals;

// An engine of the given job parallelism with the table of bids; null,
// having skipped the benchmark, when it does not open.
rivul_engine* OpenEngine(benchmark::State& state, std::int64_t parallelism) {
  rivul_engine_options options = RIVUL_ENGINE_OPTIONS_INIT;
  options.parallelism = static_cast<std::int32_t>(parallelism);
  rivul_engine* engine = rivul_engine_open(&options);
  if (engine == nullptr) {
    state.SkipWithError(rivul_open_error());
    return nullptr;
  }
  const std::string ddl =
      "CREATE TABLE bids (auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, url VARCHAR, date_time "
      "VARCHAR, extra VARCHAR) WITH (connector = 'file', format = 'json', path = '" +
      Input() + "');";
  if (rivul_exec(engine, ddl.c_str()) != 0) std::abort();
  return engine;
}

// The seconds of one run of `q` into a new collect table; -1 when it fails.
double TimeQuery(rivul_engine* engine, const Query& q, int& run) {
  const std::string table = "out_" + std::to_string(run++);
  const auto t0 = std::chrono::steady_clock::now();
  const std::int64_t rows = bench::RunCollectQuery(engine, table, q.columns, q.ours);
  if (rows < 0) return -1;
  if (rows != kBids) std::abort();
  return Since(t0);
}

// range(0): the query; range(1): the job parallelism.
void BM_Engine(benchmark::State& state) {
  const auto query = state.range(0);
  rivul_engine* engine = OpenEngine(state, state.range(1));
  if (engine == nullptr) return;
  int run = 0;
  for (auto _ : state) {
    const double seconds = TimeQuery(engine, kQueries[query], run);
    if (seconds < 0) {
      state.SkipWithError(rivul_last_error(engine));
      break;
    }
    Report(state, std::string("engine_") + kQueryNames[query] + "_p" + std::to_string(state.range(1)), double(kBids),
           seconds);
  }
  rivul_engine_close(engine);
}

// range(0): the query, at parallelism 1 and 4 in turns: each iteration times
// one run of both, in alternating order, so that both meet the same load of a
// shared machine; one untimed run of each comes first. The time shown is
// parallelism 4's; the counters give the median rows/s of each and the median
// of the iterations' ratios.
void BM_ParallelismInTurns(benchmark::State& state) {
  const Query& q = kQueries[state.range(0)];
  rivul_engine* p1 = OpenEngine(state, 1);
  if (p1 == nullptr) return;
  rivul_engine* p4 = OpenEngine(state, 4);
  if (p4 == nullptr) {
    rivul_engine_close(p1);
    return;
  }
  int run = 0;
  bool failed = TimeQuery(p1, q, run) < 0 || TimeQuery(p4, q, run) < 0;
  std::vector<double> p1_rates, p4_rates, ratios;
  bool p4_first = false;
  for (auto _ : state) {
    if (failed) break;
    const double first = TimeQuery(p4_first ? p4 : p1, q, run);
    const double second = TimeQuery(p4_first ? p1 : p4, q, run);
    const double p4_s = p4_first ? first : second;
    const double p1_s = p4_first ? second : first;
    if (p1_s < 0 || p4_s < 0) {
      failed = true;
      break;
    }
    state.SetIterationTime(p4_s);
    p1_rates.push_back(double(kBids) / p1_s);
    p4_rates.push_back(double(kBids) / p4_s);
    ratios.push_back(p1_s / p4_s);
    p4_first = !p4_first;
  }
  if (failed) state.SkipWithError("a run of the query failed");
  rivul_engine_close(p4);
  rivul_engine_close(p1);
  state.counters["p1_per_s"] = bench::median(p1_rates);
  state.counters["p4_per_s"] = bench::median(p4_rates);
  state.counters["p4_vs_p1"] = bench::median(ratios);
}

// The decode reference: the same lines found by memchr in blocks of read(2)
// and parsed by parse_object, the objects dropped.
void BM_JsonDecodeLoop(benchmark::State& state) {
  const auto& input = Input();
  std::vector<char> buffer(256 * 1024);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    std::string carry;
    std::int64_t rows = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
      const char* p = buffer.data();
      const char* end = p + n;
      while (const void* nl = std::memchr(p, '\n', std::size_t(end - p))) {
        const char* e = static_cast<const char*>(nl);
        std::string_view line(p, std::size_t(e - p));
        if (!carry.empty()) {
          carry.append(line);
          line = carry;
        }
        if (auto object = rivul::config::parse_object(line)) {
          benchmark::DoNotOptimize(object);
          ++rows;
        }
        carry.clear();
        p = e + 1;
      }
      carry.append(p, std::size_t(end - p));
    }
    ::close(fd);
    Report(state, "decode", double(rows), Since(t0));
  }
}

void BM_DuckDb(benchmark::State& state) {
  std::string error;
  auto* db = rivul::interop::DuckDb::Get(&error);
  if (db == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  const auto query = state.range(0);
  db->Query("CREATE OR REPLACE VIEW bids AS SELECT * FROM read_json('" + Input() +
                "', format = 'newline_delimited', columns = {auction: 'BIGINT', bidder: 'BIGINT', price: 'BIGINT', "
                "channel: 'VARCHAR', url: 'VARCHAR', date_time: 'VARCHAR', extra: 'VARCHAR'})",
            &error);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    db->Query(std::string("CREATE OR REPLACE TEMP TABLE result AS ") + kQueries[query].duckdb, &error);
    const double seconds = Since(t0);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    Report(state, std::string("duckdb_") + kQueryNames[query], double(kBids), seconds);
  }
}

BENCHMARK(BM_JsonDecodeLoop)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Engine)
    ->ArgsProduct({{0, 1}, {1, 4}})
    ->ArgNames({"query", "parallelism"})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DuckDb)->Arg(0)->Arg(1)->ArgName("query")->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParallelismInTurns)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("query")
    ->Iterations(9)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::RunBenchmarks(argc, argv)) return 1;
  auto& r = RowsPerSecond();
  auto ratio = [&](const std::string& what, const std::string& ours, const std::string& ref) {
    if (!r.contains(ours) || !r.contains(ref)) return;
    const auto rate = [](const Totals& t) { return t.rows / t.seconds; };
    std::printf("%-60s %.2f\n", what.c_str(), rate(r[ours]) / rate(r[ref]));
  };
  for (const char* q : kQueryNames) {
    for (const char* p : {"1", "4"}) {
      const std::string engine = std::string("engine_") + q + "_p" + p;
      ratio(engine + " / decode loop (target >= 0.5 at p1)", engine, "decode");
      ratio(engine + " / duckdb", engine, std::string("duckdb_") + q);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(Scratch(), ec);
  return 0;
}
