// partition_file_sink beside file_json_sink in the same run: 10^6 rows of
// 100 partition values (the "region" column) into one file per value,
// against the same rows into one file. Rows are made by the source as they
// are emitted, 1024 per batch, the same way for both. Files go to /dev/shm
// when it exists, so the figures measure the engine rather than the disk.
// The run ends with the ratio of the two row rates.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "cluster/built_in_factories.h"
#include "cluster/operator_registry.h"
#include "json/json.h"
#include "operators/sink_operator.h"
#include "operators/source_operator.h"
#include "plugin/plugin.h"
#include "plugin/sql_install.h"
#include "runtime/dag.h"
#include "runtime/base/emitter.h"
#include "runtime/local_executor.h"
#include "connector_jobs.h"
#include "run_benchmarks.h"
#include "scratch_dir.h"
#include "sql/rows/row.h"

namespace {

using namespace rivul;

// Over 100 partitions, 1,000,000 rows make 10,000 rows per region.
constexpr std::uint64_t kRows = 1'000'000;
constexpr std::uint64_t kPartitions = 100;

// The static makes the directory once, on the first call, so the benchmarks and the cleanup in
// main() share one path.
std::filesystem::path Scratch() {
  static const std::filesystem::path dir = bench::MakeScratchDir("rivul-bench-partitions");
  return dir;
}

// The position only moves forward and is never reset, so a generator serves one job; RunSinkJob
// makes a new one per call.
class RowGenerator final : public Source<sql::Row> {
 public:
  bool produce(Emitter<sql::Row>& out) override {
    if (next_ >= kRows) return false;
    Batch<sql::Row> batch;
    batch.records.reserve(1024);
    // Both limits are needed because kRows is no multiple of 1024: 976 full batches hold 999,424
    // rows and the last one holds 576.
    for (int i = 0; i < 1024 && next_ < kRows; ++i, ++next_) {
      sql::Row row;
      row["id"] = config::JsonValue(static_cast<std::int64_t>(next_));
      // The region changes with every row, so each full batch holds all 100 regions and the
      // partitioned sink never sees a run of rows for the same file.
      row["region"] = config::JsonValue("region-" + std::to_string(next_ % kPartitions));
      row["price"] = config::JsonValue(static_cast<double>(next_ % 1000) + 0.25);
      row["name"] = config::JsonValue("user-" + std::to_string(next_ % 9973));
      batch.emplace(std::move(row));
    }
    (void)out.emit_data(std::move(batch));
    // The call that emits the last 576 rows still returns true; the call after it finds next_ ==
    // kRows and returns false.
    return true;
  }
  bool is_bounded() const override { return true; }

 private:
  std::uint64_t next_ = 0;
};

struct Totals {
  double rows = 0;
  double seconds = 0;
};

std::map<std::string, Totals>& Rates() {
  static std::map<std::string, Totals> rates;
  return rates;
}

// Runs one whole job with its own source, sink and graph. kind picks the factory in the registry,
// while name is the key under which main() looks the totals up, so the two must change together
// with main().
void RunSinkJob(benchmark::State& state, const std::string& name, const std::string& kind,
                std::map<std::string, std::string> params) {
  auto factory = cluster::OperatorRegistry::default_instance().find_sink(kind, "row");
  auto sink = std::static_pointer_cast<Sink<sql::Row>>(factory->build({std::move(params), 0, 1}));
  Dag dag(64);
  dag.add_sink<sql::Row>(dag.add_source<sql::Row>(std::make_shared<RowGenerator>()), std::move(sink));
  LocalExecutor executor(std::move(dag), JobConfig{});
  const auto t0 = std::chrono::steady_clock::now();
  executor.run();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Totals counts kRows whatever the sink wrote, so a job with an operator error stops the process
  // before its time can enter the ratio.
  if (!executor.operator_errors().empty()) {
    std::fprintf(stderr, "%s\n", executor.operator_errors().front().second.c_str());
    std::abort();
  }
  state.SetIterationTime(seconds);
  state.counters["rows_per_s"] = benchmark::Counter(double(kRows), benchmark::Counter::kIsIterationInvariantRate);
  // Rows and seconds are summed over the iterations, so the final rate is total rows over total
  // time, not a mean of rates.
  Totals& t = Rates()[name];
  t.rows += double(kRows);
  t.seconds += seconds;
}

void BM_FileJsonSinkOneFile(benchmark::State& state) {
  bench::RegisterConnectors();
  const auto out = Scratch() / "one.jsonl";
  for (auto _ : state) {
    // Removing the last iteration's output happens before RunSinkJob starts its clock, so it costs
    // nothing in the figures.
    std::filesystem::remove(out);
    RunSinkJob(state, "file_json_sink", "file_json_sink", {{"path", out.string()}});
  }
}

void BM_PartitionFileSink100Partitions(benchmark::State& state) {
  bench::RegisterConnectors();
  const auto dir = Scratch() / "parts";
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    RunSinkJob(state, "partition_file_sink", "partition_file_sink",
               {{"path", (dir / "out.jsonl").string()}, {"partition_by", "region"}});
  }
}

BENCHMARK(BM_FileJsonSinkOneFile)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartitionFileSink100Partitions)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::RunBenchmarks(argc, argv)) return 1;
  auto& r = Rates();
  // A benchmark filter can leave either job out. Without this check, operator[] would insert an
  // empty Totals and the rate would be 0/0.
  if (r.contains("partition_file_sink") && r.contains("file_json_sink")) {
    auto rate = [](const Totals& t) { return t.rows / t.seconds; };
    // With one iteration each, 2 s for the single file and 4 s for the partitions give 500,000 /
    // 250,000 rows/s... that is inverted, so the printed value is 250,000 / 500,000 = 0.50.
    std::printf("%-58s %.2f (target >= 0.5)\n", "partition_file_sink rows/s / file_json_sink rows/s",
                rate(r["partition_file_sink"]) / rate(r["file_json_sink"]));
  }
  std::error_code ec;
  std::filesystem::remove_all(Scratch(), ec);
  return 0;
}
