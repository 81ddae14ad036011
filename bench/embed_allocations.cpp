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
// costs besides its rows. Its own binary: the counter's
// atomic would slow every other benchmark of the same process.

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
#include "support/auction_bids.h"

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

// One job: its allocations from rivul_exec to the end of the stream.
Run RunJob(rivul_engine* engine, const std::string& table, const std::string& input) {
  const std::string script =
      "CREATE TABLE " + table + "_in (auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, url VARCHAR, " +
      "date_time VARCHAR, extra VARCHAR) WITH (connector = 'file', format = 'json', path = '" + input + "'); " +
      "CREATE TABLE " + table + " (auction BIGINT, bidder BIGINT, price BIGINT, date_time VARCHAR) " +
      "WITH (connector = 'collect'); INSERT INTO " + table + " SELECT auction, bidder, price * 908 / 1000 AS price, " +
      "date_time FROM " + table + "_in WHERE price > 5000000;";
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

}  // namespace

int main(int argc, char** argv) {
  const bool ran = bench::RunBenchmarks(argc, argv);
  std::error_code ec;
  std::filesystem::remove_all(Scratch(), ec);
  return ran ? 0 : 1;
}
