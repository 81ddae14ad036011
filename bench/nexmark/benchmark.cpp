// The Nexmark benchmark: every query the engine runs today, over 10^7
// generated events (NEXMARK_EVENTS sets another count), through the C
// interface at parallelism 1 and 4 (fewer when the machine has fewer cores),
// beside DuckDB running the query's reference over the same files with one
// thread, with as many as the wider run's subtasks and with one per core. A
// query that rivul_exec refuses is left out. Each engine run is a process of
// its own (this program, started again with --run), so that its peak RSS is
// its own. The run ends with one table; the ratio is DuckDB's time over ours
// (above 1: faster than DuckDB). Files go to /dev/shm when it exists.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "expr/async_function_registry.h"
#include "file_lookup.h"
#include "rivul/rivul.h"
#include "run_benchmarks.h"
#include "scratch_dir.h"
#include "suite.h"
#include "support/duckdb.h"
#include "test_paths.h"

namespace {

namespace nexmark = rivul::nexmark;
using bench::Since;

std::int64_t events() {
  static const std::int64_t n = [] {
    const char* text = std::getenv("NEXMARK_EVENTS");
    const long long parsed = text != nullptr ? std::atoll(text) : 0;
    return parsed > 0 ? static_cast<std::int64_t>(parsed) : std::int64_t{10'000'000};
  }();
  return n;
}
constexpr std::int64_t kSeed = 42;
constexpr int kQueries = 23;

int cores() { return static_cast<int>(std::max(std::thread::hardware_concurrency(), 1u)); }
int wide_parallelism() { return std::min(cores(), 4); }

std::string source_dir() { return nexmark::source_dir(RIVUL_SOURCE_DIR); }

// Events of each file, as the generator lays them out: event n is a person
// when n % 50 is 0, an auction when it is 1 to 3, a bid otherwise.
std::int64_t events_of(const std::string& table) {
  const std::int64_t cycles = events() / 50;
  const std::int64_t rest = events() % 50;
  if (table == "person") return cycles + (rest > 0 ? 1 : 0);
  if (table == "auction") return 3 * cycles + std::clamp<std::int64_t>(rest - 1, 0, 3);
  return 46 * cycles + std::max<std::int64_t>(rest - 4, 0);
}

// The events a query's script reads: those of every event file it names.
std::int64_t input_events(const std::string& script) {
  std::int64_t events = 0;
  for (const char* table : {"person", "auction", "bid"}) {
    if (script.find("/" + std::string(table) + ".jsonl'") != std::string::npos) events += events_of(table);
  }
  return events;
}

// The peak resident set of this process since it started, in KiB. Not
// getrusage: across exec it keeps the peak of the process that spawned it.
long peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

struct Run {
  std::string error;  // the refusal or failure; empty when the query ran
  double seconds = 0;
  long peak_rss_kb = 0;
};

// In the process started with --run: one query at one parallelism, printed as
// "ok <seconds> <peak RSS KiB>", "refused <text>" or "error <text>".
int run_query(int query, int parallelism, const std::string& data) {
  const std::string script = nexmark::suite_file(source_dir(), "queries/" + nexmark::file_name(query), data);
  // The engine's info lines would bury the table; a level set by the caller stays.
  ::setenv("RIVUL_LOG_LEVEL", "warn", 0);
  // q13's side input, looked up as the tests' user-code plugin does, in this process.
  ::setenv("NEXMARK_DATA", data.c_str(), 1);
  rivul::sql::AsyncFunctionRegistry::global().register_batch_function(
      "nexmark_side_input", rivul::testing::file_lookup::nexmark_side_input());
  rivul_engine_options options = RIVUL_ENGINE_OPTIONS_INIT;
  options.parallelism = parallelism;
  rivul_engine* engine = rivul_engine_open(&options);
  if (engine == nullptr) {
    std::printf("error %s\n", rivul_open_error());
    return 1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  if (rivul_exec(engine, script.c_str()) != 0) {
    std::string text = rivul_last_error(engine);
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::printf("refused %s\n", text.c_str());
    rivul_engine_close(engine);
    return 0;
  }
  ArrowArrayStream stream{};
  if (rivul_collect_stream(engine, nexmark::table_name(query).c_str(), &stream) != 0) {
    std::printf("error %s\n", rivul_last_error(engine));
    return 1;
  }
  for (;;) {
    ArrowArray array{};
    if (stream.get_next(&stream, &array) != 0) {
      std::printf("error %s\n", stream.get_last_error(&stream));
      return 1;
    }
    if (array.release == nullptr) break;
    array.release(&array);
  }
  stream.release(&stream);
  const double seconds = Since(t0);
  if (rivul_await_all(engine, -1) != 0) {
    std::printf("error %s\n", rivul_last_error(engine));
    return 1;
  }
  rivul_engine_close(engine);
  std::printf("ok %.6f %ld\n", seconds, peak_rss_kb());
  return 0;
}

// Starts this program again with --run and reads its last line (a script
// may print lines of its own before it).
Run run_in_child(int query, int parallelism, const std::string& data) {
  Run run;
  std::string out;
  const int status = nexmark::run_program({std::filesystem::read_symlink("/proc/self/exe").string(), "--run",
                                           std::to_string(query), std::to_string(parallelism), data},
                                          &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  const std::string line = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
  if (status != 0 || std::sscanf(line.c_str(), "ok %lf %ld", &run.seconds, &run.peak_rss_kb) != 2) {
    run.error = line.empty() ? "the query's process failed" : line;
  }
  return run;
}

const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = bench::MakeScratchDir("rivul-bench-nexmark");
  return dir;
}

struct Generated {
  double seconds = 0;
  double cpu_seconds = 0;
};

Generated& generated() {
  static Generated g;
  return g;
}

const std::string& data_dir() {
  static const std::string dir = [] {
    const std::string path = (scratch() / "data").string();
    rusage before{};
    getrusage(RUSAGE_CHILDREN, &before);
    const auto t0 = std::chrono::steady_clock::now();
    if (nexmark::generate(RIVUL_NEXMARK_GENERATE, path, events(), kSeed) != 0) {
      std::fprintf(stderr, "the generator %s failed\n", RIVUL_NEXMARK_GENERATE);
      std::exit(1);
    }
    generated().seconds = Since(t0);
    rusage after{};
    getrusage(RUSAGE_CHILDREN, &after);
    const auto cpu = [](const rusage& u) {
      return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    generated().cpu_seconds = cpu(after) - cpu(before);
    return path;
  }();
  return dir;
}

// Results by query and parallelism.
std::map<std::pair<int, int>, Run>& engine_runs() {
  static std::map<std::pair<int, int>, Run> runs;
  return runs;
}
std::map<std::pair<int, int>, double>& duckdb_seconds() {
  static std::map<std::pair<int, int>, double> seconds;
  return seconds;
}

void BM_Engine(benchmark::State& state, int query, int parallelism) {
  const std::string script = nexmark::suite_file(source_dir(), "queries/" + nexmark::file_name(query), data_dir());
  for (auto _ : state) {
    Run run = run_in_child(query, parallelism, data_dir());
    if (!run.error.empty()) {
      state.SkipWithError(run.error.c_str());
      break;
    }
    state.SetIterationTime(run.seconds);
    state.counters["events_per_s"] = double(input_events(script)) / run.seconds;
    state.counters["peak_rss_mb"] = double(run.peak_rss_kb) / 1024;
    engine_runs()[{query, parallelism}] = run;
  }
}

void BM_DuckDb(benchmark::State& state, int query, int threads) {
  std::string error;
  auto* db = rivul::interop::DuckDb::Get(&error);
  if (db == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  db->Query(nexmark::suite_file(source_dir(), "duckdb/tables.sql", data_dir()), &error);
  db->Query("SET threads = " + std::to_string(threads), &error);
  std::string reference = nexmark::suite_file(source_dir(), "duckdb/" + nexmark::file_name(query), data_dir());
  if (!error.empty() || reference.empty()) {
    state.SkipWithError(error.empty() ? "no reference" : error.c_str());
    return;
  }
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    db->Query("CREATE OR REPLACE TEMP TABLE result AS " + reference, &error);
    const double seconds = Since(t0);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(seconds);
    duckdb_seconds()[{query, threads}] = seconds;
  }
}

// The queries rivul_exec accepts, each tried at parallelism 1 over empty files.
std::vector<int> runnable_queries() {
  const std::string empty = (scratch() / "empty").string();
  if (nexmark::generate(RIVUL_NEXMARK_GENERATE, empty, 0, kSeed) != 0) std::exit(1);
  std::vector<int> queries;
  for (int q = 0; q < kQueries; ++q) {
    const Run run = run_in_child(q, 1, empty);
    if (run.error.empty()) queries.push_back(q);
  }
  return queries;
}

void print_table(const std::vector<int>& queries, const std::vector<int>& parallelisms) {
  std::printf("\nNexmark, %lld events (seed %lld) generated in %.1f s (%.1f s of CPU). The engine through the C "
              "interface at parallelism p; DuckDB over the same files with 1, p and %d threads; ratio = DuckDB's "
              "time with p threads / the engine's time at p; speed-up = events/s at p / events/s at p 1\n",
              static_cast<long long>(events()), static_cast<long long>(kSeed), generated().seconds,
              generated().cpu_seconds, cores());
  std::printf("%-6s %2s %13s %12s %8s %12s %9s %11s %11s %11s %6s\n", "query", "p", "input events", "events/s",
              "speed-up", "peak RSS MB", "engine s", "DuckDB 1 s", "DuckDB p s",
              ("DuckDB " + std::to_string(cores()) + " s").c_str(), "ratio");
  const auto duckdb = [](int query, int threads) {
    const auto it = duckdb_seconds().find({query, threads});
    return it == duckdb_seconds().end() ? 0.0 : it->second;
  };
  for (const int q : queries) {
    const std::string script = nexmark::suite_file(source_dir(), "queries/" + nexmark::file_name(q), data_dir());
    const std::int64_t events = input_events(script);
    const auto serial = engine_runs().find({q, 1});
    for (const int p : parallelisms) {
      const auto run = engine_runs().find({q, p});
      if (run == engine_runs().end()) continue;
      const double ours = run->second.seconds;
      const double theirs = duckdb(q, p);
      const double speed_up = serial == engine_runs().end() ? 0.0 : serial->second.seconds / ours;
      std::printf("%-6s %2d %13lld %12.0f %8.2f %12.0f %9.2f %11.2f %11.2f %11.2f %6.2f\n",
                  nexmark::table_name(q).c_str(), p, static_cast<long long>(events), double(events) / ours, speed_up,
                  double(run->second.peak_rss_kb) / 1024, ours, duckdb(q, 1), theirs, duckdb(q, cores()),
                  theirs > 0 ? theirs / ours : 0.0);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--run") return run_query(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  const std::vector<int> queries = runnable_queries();
  std::vector<int> parallelisms = {1};
  if (wide_parallelism() > 1) parallelisms.push_back(wide_parallelism());
  // DuckDB with one thread, with as many as the widest parallelism (the
  // reference of that run) and with one per core.
  std::vector<int> threads = {1};
  if (wide_parallelism() > 1) threads.push_back(wide_parallelism());
  if (cores() > wide_parallelism()) threads.push_back(cores());
  for (const int q : queries) {
    const auto add = [](const std::string& name, auto function, int query, int n) {
      benchmark::RegisterBenchmark(name.c_str(), function, query, n)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    };
    for (const int p : parallelisms) add("engine/" + nexmark::table_name(q) + "/p" + std::to_string(p), BM_Engine, q, p);
    for (const int t : threads) add("duckdb/" + nexmark::table_name(q) + "/t" + std::to_string(t), BM_DuckDb, q, t);
  }
  if (!bench::RunBenchmarks(argc, argv)) return 1;
  print_table(queries, parallelisms);
  std::error_code ec;
  std::filesystem::remove_all(scratch(), ec);
  return 0;
}
