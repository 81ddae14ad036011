// Allocations of a decode -> filter -> project -> collect run through the C
// interface: 10^6 generated bids read from a JSON-lines file, those above a
// price kept, the price converted, read back from a collect table as an
// Arrow C stream, at job parallelism 1 and 4. Every operator new of the
// process is counted (bench/allocation_counter.h) from rivul_exec until the
// stream is drained, so the figure includes what the job costs besides its
// rows: planning, deployment, threads, reports. Beside it, the same job over
// an empty file gives that fixed part alone.
//
// Counters: allocs (the whole run), allocs_per_batch (per batch of the
// source, 256 lines by default; the target is below 16), net_allocs_per_batch
// (less the empty run's), allocs_per_row, and empty_job_ms, what a job
// costs besides its rows.
//
// Beside it, the stateful Nexmark queries q3, q4, q5, q8, q18, q19 and q20 over 10^5
// generated events (NEXMARK_EVENTS sets another count), each query's script
// as the Nexmark benchmark runs it: allocs_per_event counts every allocation
// of the run over the events of the files the query reads, and
// net_allocs_per_event the same less the run over empty files; the target of
// each is at most 2. Its own binary: the counter's atomic would slow every
// other benchmark of the same process.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "allocation_counter.h"
#include "rivul/rivul.h"
#include "run_benchmarks.h"
#include "scratch_dir.h"
#include "suite.h"
#include "support/auction_bids.h"
#include "test_paths.h"

namespace {

constexpr std::int64_t kBids = 1'000'000;
// The file source's default batch size.
constexpr std::int64_t kSourceBatch = 256;

const std::filesystem::path& Scratch() {
  static const std::filesystem::path dir = bench::MakeScratchDir("rivul-bench-allocations");
  return dir;
}

std::string Input(std::int64_t bids) {
  const auto path = (Scratch() / ("bids_" + std::to_string(bids) + ".jsonl")).string();
  if (!std::filesystem::exists(path)) std::ofstream(path, std::ios::binary) << rivul::interop::auction_bid_lines(bids);
  return path;
}

struct Run {
  std::uint64_t allocations = 0;
  std::int64_t rows = 0;
  double seconds = 0;
};

// A script's allocations from rivul_exec to the end of the stream of its
// collect table.
Run RunScript(rivul_engine* engine, const std::string& script, const std::string& table) {
  Run run;
  const std::uint64_t before = bench::allocations();
  const auto t0 = std::chrono::steady_clock::now();
  if (rivul_exec(engine, script.c_str()) != 0) {
    std::fprintf(stderr, "%s\n", rivul_last_error(engine));
    std::abort();
  }
  ArrowArrayStream stream{};
  if (rivul_collect_stream(engine, table.c_str(), &stream) != 0) std::abort();
  for (;;) {
    ArrowArray array{};
    if (stream.get_next(&stream, &array) != 0) {
      std::fprintf(stderr, "%s\n", stream.get_last_error(&stream));
      std::abort();
    }
    if (array.release == nullptr) break;
    run.rows += array.length;
    array.release(&array);
  }
  stream.release(&stream);
  run.seconds = bench::Since(t0);
  run.allocations = bench::allocations() - before;
  return run;
}

// One job of the decode -> filter -> project -> collect run.
Run RunJob(rivul_engine* engine, const std::string& table, const std::string& input) {
  const std::string script =
      "CREATE TABLE " + table + "_in (auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, url VARCHAR, " +
      "date_time VARCHAR, extra VARCHAR) WITH (connector = 'file', format = 'json', path = '" + input + "'); " +
      "CREATE TABLE " + table + " (auction BIGINT, bidder BIGINT, price BIGINT, date_time VARCHAR) " +
      "WITH (connector = 'collect'); INSERT INTO " + table + " SELECT auction, bidder, price * 908 / 1000 AS price, " +
      "date_time FROM " + table + "_in WHERE price > 5000000;";
  return RunScript(engine, script, table);
}

// range(0): the job parallelism.
void BM_Allocations(benchmark::State& state) {
  rivul_engine_options options = RIVUL_ENGINE_OPTIONS_INIT;
  options.parallelism = static_cast<std::int32_t>(state.range(0));
  rivul_engine* engine = rivul_engine_open(&options);
  if (engine == nullptr) {
    state.SkipWithError(rivul_open_error());
    return;
  }
  const std::string input = Input(kBids);
  const std::string empty = Input(0);
  int job = 0;
  Run full;
  Run fixed;
  for (auto _ : state) {
    full = RunJob(engine, "full_" + std::to_string(job), input);
    fixed = RunJob(engine, "empty_" + std::to_string(job), empty);
    ++job;
    state.SetIterationTime(full.seconds);
  }
  rivul_engine_close(engine);
  const double batches = double((kBids + kSourceBatch - 1) / kSourceBatch);
  state.counters["allocs"] = double(full.allocations);
  state.counters["empty_job_allocs"] = double(fixed.allocations);
  state.counters["empty_job_ms"] = fixed.seconds * 1e3;
  state.counters["allocs_per_batch"] = double(full.allocations) / batches;
  state.counters["net_allocs_per_batch"] = (double(full.allocations) - double(fixed.allocations)) / batches;
  state.counters["allocs_per_row"] = double(full.allocations) / double(kBids);
  state.counters["rows_out"] = double(full.rows);
}
BENCHMARK(BM_Allocations)->Arg(1)->Arg(4)->ArgName("parallelism")->Iterations(2)->UseManualTime()->Unit(
    benchmark::kMillisecond);

std::int64_t NexmarkEvents() {
  const char* text = std::getenv("NEXMARK_EVENTS");
  const long long parsed = text != nullptr ? std::atoll(text) : 0;
  return parsed > 0 ? static_cast<std::int64_t>(parsed) : std::int64_t{100'000};
}

// The generated files of `events` events, made once.
const std::string& NexmarkData(std::int64_t events) {
  static std::map<std::int64_t, std::string> dirs;
  auto [it, fresh] = dirs.try_emplace(events);
  if (fresh) {
    it->second = (Scratch() / ("nexmark_" + std::to_string(events))).string();
    if (rivul::nexmark::generate(RIVUL_NEXMARK_GENERATE, it->second, events, 42) != 0) std::abort();
  }
  return it->second;
}

// The events of the files a query's script reads, counted line by line.
std::int64_t InputEvents(const std::string& script, const std::string& data) {
  std::int64_t events = 0;
  for (const char* table : {"person", "auction", "bid"}) {
    const std::string file = data + "/" + table + ".jsonl";
    if (script.find("/" + std::string(table) + ".jsonl'") == std::string::npos) continue;
    std::ifstream in(file, std::ios::binary);
    for (std::string line; std::getline(in, line);) ++events;
  }
  return events;
}

// range(0): the Nexmark query; range(1): the job parallelism.
void BM_NexmarkAllocations(benchmark::State& state) {
  const int query = static_cast<int>(state.range(0));
  rivul_engine_options options = RIVUL_ENGINE_OPTIONS_INIT;
  options.parallelism = static_cast<std::int32_t>(state.range(1));
  rivul_engine* engine = rivul_engine_open(&options);
  if (engine == nullptr) {
    state.SkipWithError(rivul_open_error());
    return;
  }
  const std::string source = rivul::nexmark::source_dir(RIVUL_SOURCE_DIR);
  const std::string relative = "queries/" + rivul::nexmark::file_name(query);
  const std::string& data = NexmarkData(NexmarkEvents());
  const std::string& empty = NexmarkData(0);
  const std::string script = rivul::nexmark::suite_file(source, relative, data);
  const std::string table = rivul::nexmark::table_name(query);
  const std::int64_t events = InputEvents(script, data);
  Run full;
  Run fixed;
  for (auto _ : state) {
    // Each run in an engine of its own: the scripts create their tables.
    full = RunScript(engine, script, table);
    rivul_engine_close(engine);
    engine = rivul_engine_open(&options);
    fixed = RunScript(engine, rivul::nexmark::suite_file(source, relative, empty), table);
    state.SetIterationTime(full.seconds);
  }
  rivul_engine_close(engine);
  state.counters["allocs"] = double(full.allocations);
  state.counters["empty_job_allocs"] = double(fixed.allocations);
  state.counters["input_events"] = double(events);
  state.counters["allocs_per_event"] = double(full.allocations) / double(events);
  state.counters["net_allocs_per_event"] = (double(full.allocations) - double(fixed.allocations)) / double(events);
  state.counters["rows_out"] = double(full.rows);
}
BENCHMARK(BM_NexmarkAllocations)
    ->ArgsProduct({{3, 4, 5, 8, 18, 19, 20}, {1, 4}})
    ->ArgNames({"query", "parallelism"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const bool ran = bench::RunBenchmarks(argc, argv);
  std::error_code ec;
  std::filesystem::remove_all(Scratch(), ec);
  return ran ? 0 : 1;
}
