// The tumbling window query through the C interface, as a host runs it: 10
// second windows of count, sum and max per auction over a JSON-lines file
// of 10^7 bids (ten a millisecond, 5000 auctions), read back from a collect
// table as an Arrow C stream, at parallelism 1. Beside it in the same run:
// DuckDB's read_json with the equal GROUP BY over the same file on one
// thread, and the decode alone, the file through the JSON file source into
// a blackhole table beside DuckDB's read_json of every column into a table.
// The run ends with the ratios the targets name. Files go to /dev/shm when
// it exists.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "collect_query.h"
#include "duckdb_view.h"
#include "rivul/rivul.h"
#include "rate_totals.h"
#include "run_benchmarks.h"
#include "scratch_dir.h"
#include "support/duckdb.h"

namespace {

// Runs the same window query and the same full read in two engines over one generated file and
// compares their rates. The file is written on the first call of Input(), which also counts the
// distinct auction and window pairs; both engines' window results are checked against that count.
// Each benchmark reports its time under a fixed name, and main divides the rates it finds under
// those names, so a name changed in one place must be changed in the other. The scratch directory
// lives until main removes it.
constexpr std::int64_t kBids = 10'000'000;
constexpr std::int64_t kBidsPerMs = 10;
constexpr std::int64_t kAuctions = 5000;
// A multiple of 10,000, so the first bid opens a window exactly. The 10^6 ms of bids fill 100
// whole windows, which makes at most 500,000 auction and window pairs.
constexpr std::int64_t kStart = 1'765'000'000'000;  // ms

using bench::Since;

std::filesystem::path Scratch() {
  static const std::filesystem::path dir = bench::MakeScratchDir("rivul-bench-window-query");
  return dir;
}

// The file, and the number of (auction, window) pairs in it.
const std::pair<std::string, std::int64_t>& Input() {
  // Runs once. The benchmarks first reach it while opening their engine or view, before a clock
  // starts, so writing the file is not timed.
  static const std::pair<std::string, std::int64_t> input = [] {
    static const char* const kChannels[] = {"Google", "Facebook", "Baidu", "Apple", "channel-7"};
    const auto path = (Scratch() / "bids.jsonl").string();
    std::ofstream out(path, std::ios::binary);
    std::set<std::pair<std::int64_t, std::int64_t>> windows;
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    std::string line;
    for (std::int64_t i = 0; i < kBids; ++i) {
      // Three xorshift steps from a fixed start give the same file in every run. The start must
      // not be zero, because a zero state stays zero.
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      const std::uint64_t r = state;
      const std::int64_t auction = 1000 + static_cast<std::int64_t>(r % kAuctions);
      const std::int64_t time = kStart + i / kBidsPerMs;
      // The window's index stands for its start: 1765000012345 gives 176500001, the window from
      // 1765000010000. The set keeps each pair once, and its size is the number of result rows to
      // expect.
      windows.emplace(auction, time / 10000);
      // The fields take different shifts of the one draw. The line is joined by hand without
      // escaping, which holds only while the texts contain no quotes or backslashes.
      line = "{\"auction\":" + std::to_string(auction) +
             ",\"bidder\":" + std::to_string(100000 + static_cast<std::int64_t>((r >> 13) % 90000)) +
             ",\"price\":" + std::to_string(1 + static_cast<std::int64_t>((r >> 29) % 10000000)) + ",\"channel\":\"" +
             kChannels[(r >> 47) % 5] + "\",\"url\":\"https://auctions.example.com/item.htm?query=" +
             std::to_string(r % 97) + "&channel_id=" + std::to_string(r % 1013) +
             "\",\"date_time\":" + std::to_string(time) + ",\"extra\":\"" + ((r >> 7) % 3 == 0 ? "gift" : "") + "\"}\n";
      out << line;
    }
    // The stream is a local of this lambda, so it is flushed and closed on return, before a caller
    // gets the path.
    return std::pair(path, static_cast<std::int64_t>(windows.size()));
  }();
  return input;
}

constexpr char kColumns[] =
    "auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, url VARCHAR, date_time TIMESTAMP(3), extra VARCHAR";
constexpr char kWindowColumns[] =
    "auction BIGINT, window_start BIGINT, window_end BIGINT, n BIGINT, total BIGINT, top BIGINT";
constexpr char kWindowQuery[] =
    "SELECT auction, window_start, window_end, count(*), sum(price), max(price) FROM bids "
    "GROUP BY auction, TUMBLE(date_time, INTERVAL '10' SECOND)";
// The // operator divides integers: 1765000012345 gives the start 1765000010000 and the end
// 1765000020000. GROUP BY ALL groups by the columns that are not aggregates, here the auction and
// the two bounds.
constexpr char kDuckDbWindowQuery[] =
    "SELECT auction, date_time // 10000 * 10000 AS ws, date_time // 10000 * 10000 + 10000 AS we, count(*), "
    "sum(price), max(price) FROM bids GROUP BY ALL";

// The rate counts the bids read, not the rows returned, so the window query and the decode are on
// one scale.
void Report(benchmark::State& state, const std::string& name, double seconds) {
  bench::Report(state, name, double(kBids), seconds);
}

// The caller owns the engine and closes it. On null the benchmark has already been marked as
// failed, so the caller only returns.
rivul_engine* OpenEngine(benchmark::State& state) {
  rivul_engine_options options = RIVUL_ENGINE_OPTIONS_INIT;
  options.parallelism = 1;
  rivul_engine* engine = rivul_engine_open(&options);
  if (engine == nullptr) {
    state.SkipWithError(rivul_open_error());
    return nullptr;
  }
  const std::string ddl = std::string("CREATE TABLE bids (") + kColumns +
                          ") WITH (connector = 'file', format = 'json', path = '" + Input().first +
                          "', event_time_column = 'date_time', watermark_delay_ms = '0');";
  if (rivul_exec(engine, ddl.c_str()) != 0) {
    // The message is asked of the engine, so it has to be read before the close.
    state.SkipWithError(rivul_last_error(engine));
    rivul_engine_close(engine);
    return nullptr;
  }
  return engine;
}

void BM_EngineWindow(benchmark::State& state) {
  rivul_engine* engine = OpenEngine(state);
  if (engine == nullptr) return;
  int run = 0;
  for (auto _ : state) {
    // A new table for each run (windows_0, then windows_1), so that a second run does not meet the
    // table of the first.
    const std::string table = "windows_" + std::to_string(run++);
    const auto t0 = std::chrono::steady_clock::now();
    const std::int64_t rows = bench::RunCollectQuery(engine, table, kWindowColumns, kWindowQuery);
    const double seconds = Since(t0);
    if (rows != Input().second) {
      // A negative count means the query failed and the engine has the message; another count
      // means it ran but gave a different result. The break, unlike a return, still reaches the
      // close below.
      state.SkipWithError(rows < 0 ? rivul_last_error(engine) : "another number of windows");
      break;
    }
    Report(state, "engine_window", seconds);
    state.counters["windows"] = double(rows);
  }
  rivul_engine_close(engine);
}

void BM_EngineDecode(benchmark::State& state) {
  rivul_engine* engine = OpenEngine(state);
  if (engine == nullptr) return;
  int run = 0;
  for (auto _ : state) {
    const std::string table = "drop_" + std::to_string(run++);
    const std::string script = "CREATE TABLE " + table + " (" + kColumns + ") WITH (connector = 'blackhole'); " +
                               "INSERT INTO " + table + " SELECT * FROM bids;";
    const auto t0 = std::chrono::steady_clock::now();
    // The insert counts as done only once the wait returns zero, so the wait is inside the timed
    // part.
    if (rivul_exec(engine, script.c_str()) != 0 || rivul_await_all(engine, 600'000) != 0) {
      state.SkipWithError(rivul_last_error(engine));
      break;
    }
    Report(state, "engine_decode", Since(t0));
  }
  rivul_engine_close(engine);
}

// range(0): 0 the window query, 1 the decode alone.
void BM_DuckDb(benchmark::State& state) {
  auto* db = bench::DuckDbOneThreadView(state, "bids", Input().first, bench::kBidColumns);
  if (db == nullptr) return;
  std::string error;
  const bool window = state.range(0) == 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // Storing the result in a table makes DuckDB produce every row, and OR REPLACE lets the next
    // run use the same name.
    db->Query(std::string("CREATE OR REPLACE TEMP TABLE result AS ") + (window ? kDuckDbWindowQuery : "SELECT * FROM bids"),
              &error);
    const double seconds = Since(t0);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    if (window) {
      // Counted after the time was taken, so the check costs the measurement nothing. The cell
      // comes back as text and is compared with the expected number as text.
      const auto count = db->Query("SELECT count(*) FROM result", &error);
      if (count.size() != 1 || count[0].at(0) != std::to_string(Input().second)) {
        state.SkipWithError("DuckDB finds another number of windows");
        break;
      }
    }
    Report(state, window ? "duckdb_window" : "duckdb_decode", seconds);
  }
  // Also reached after a break, so the result, which for the decode is a copy of all the bids,
  // does not stay behind for a later benchmark.
  db->Query("DROP TABLE IF EXISTS result", &error);
}

BENCHMARK(BM_EngineWindow)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DuckDb)->Arg(0)->ArgName("window")->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineDecode)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DuckDb)->Arg(1)->ArgName("window")->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::RunBenchmarks(argc, argv)) return 1;
  auto& r = bench::RowsPerSecond();
  const auto ratio = [&](const char* what, const std::string& ours, const std::string& ref) {
    // A benchmark that was filtered out or failed has no entry and its ratio is left out. The
    // check also keeps r[...] from adding an empty entry.
    if (!r.contains(ours) || !r.contains(ref)) return;
    std::printf("%-60s %.2f\n", what, r[ours].rate() / r[ref].rate());
  };
  ratio("window query / duckdb (target >= 1.0, >= 0.7 when decode < 1)", "engine_window", "duckdb_window");
  ratio("decode / duckdb read_json", "engine_decode", "duckdb_decode");
  std::error_code ec;
  std::filesystem::remove_all(Scratch(), ec);
  return 0;
}
