// A 4-way hash split of int64 batches of 1024 records, run on the local
// executor (source -> stage -> sinks that drop what they get), beside a plain
// pass-through stage (a fork of one branch: pop, push, no routing) in the same
// run.
//
// - BM_Split_rows: batches of records; the split computes each record's key
//   group and moves it into one of four branch batches.
// - BM_Split_columnar: Arrow-backed batches; the split asks a columnar key
//   extractor for all keys at once and cuts the record batch with one take per
//   branch, building no record.
//
// records/s (items_per_second) is end to end. stage_cpu_ns_per_batch is the
// CPU time of the stage's own thread per input batch (popping, routing,
// pushing, wake-ups), the cost the split adds over the pass-through.
//
// BM_SplitBesidePassThrough_columnar runs the two columnar jobs in turns,
// alternating which goes first, and reports the medians of each one's
// stage_cpu_ns_per_batch and of the split's over the pass-through's per pair
// of turns (split_vs_pass_through): on a shared machine two benchmarks run
// one after the other see different loads.
//
// BM_ColumnarSplitterOnly cuts one batch on one thread with no stage around
// it, beside BM_HandPartition, the same routing written by hand (the same key
// group hash, then both columns scattered into four fresh vectors sized by a
// count first), and BM_MemcpyTwoColumns, a copy of the batch's two columns.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "columnar/array.h"
#include "columnar/builder.h"
#include "columnar/record_batch.h"
#include "core/arrow_batcher.h"
#include "operators/sink_operator.h"
#include "operators/source_operator.h"
#include "runtime/columnar_split.h"
#include "runtime/dag.h"
#include "runtime/key_routing.h"
#include "runtime/local_executor.h"
#include "core/key_group.h"
#include "median.h"

namespace {

using rivul::Batch;
using rivul::Emitter;

constexpr std::uint64_t kRecords = 1024;
constexpr std::uint64_t kBatches = 4000;
constexpr std::uint32_t kBranches = 4;

std::vector<std::int64_t> value_column(const rivul::columnar::RecordBatch& rb) {
  const rivul::columnar::Int64Array values(rb.column_data(1));
  return std::vector<std::int64_t>(values.raw_values(), values.raw_values() + rb.num_rows());
}

// The same 1024 distinct keys in every batch, as records or as one shared
// record batch ("event_time" all null, "value").
class BatchSource final : public rivul::Source<std::int64_t> {
 public:
  explicit BatchSource(bool columnar) : columnar_(columnar) {
    for (std::uint64_t i = 0; i < kRecords; ++i) {
      rows_.push_back(rivul::Record<std::int64_t>{static_cast<std::int64_t>(i * 7919), std::nullopt, std::nullopt});
    }
    if (!columnar) return;
    rivul::columnar::Int64Builder times;
    rivul::columnar::Int64Builder values;
    for (const auto& r : rows_) {
      (void)times.AppendNull();
      (void)values.Append(r.value);
    }
    arrow_ = rivul::columnar::RecordBatch::Make(
        rivul::columnar::schema(
            {rivul::arrow_event_time_field(), rivul::columnar::field("value", rivul::columnar::int64(), false)}),
        static_cast<std::int64_t>(kRecords), rivul::columnar::ArrayVector{*times.Finish(), *values.Finish()});
  }

  bool produce(Emitter<std::int64_t>& out) override {
    if (columnar_) {
      out.emit_data(Batch<std::int64_t>(arrow_, kRecords, [](const rivul::columnar::RecordBatch& rb) {
        Batch<std::int64_t>::Rows rows;
        for (std::int64_t v : value_column(rb)) rows.push_back({v, std::nullopt, std::nullopt});
        return rows;
      }));
    } else {
      out.emit_data(Batch<std::int64_t>(rows_));
    }
    return ++batches_ < kBatches;
  }
  bool is_bounded() const override { return true; }
  std::string name() const override { return "bench_source"; }

 private:
  const bool columnar_;
  Batch<std::int64_t>::Rows rows_;
  std::shared_ptr<rivul::columnar::RecordBatch> arrow_;
  std::uint64_t batches_ = 0;
};

// Counts and drops; takes Arrow-backed batches whole.
class DropSink final : public rivul::Sink<std::int64_t> {
 public:
  void on_data(const Batch<std::int64_t>& b) override { records += b.size(); }
  bool supports_columnar() const override { return true; }
  bool on_data_columnar(const Batch<std::int64_t>& b) override {
    records += b.size();
    return true;
  }
  std::string name() const override { return "bench_sink"; }
  std::uint64_t records = 0;
};

double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// One run of the job; the stage thread's CPU per input batch, or a negative
// figure when records were lost.
double stage_turn(bool split, bool columnar) {
  rivul::Dag dag(1024);
  auto in = dag.add_source<std::int64_t>(std::make_shared<BatchSource>(columnar));
  std::vector<rivul::StageHandle<std::int64_t>> outs;
  if (split) {
    rivul::ColumnarSplitter<std::int64_t> splitter;
    if (columnar) {
      splitter = rivul::make_keyed_columnar_split<std::int64_t>(
          [](const Batch<std::int64_t>& b) -> std::optional<std::vector<std::int64_t>> {
            return value_column(*b.arrow);
          },
          kBranches);
    }
    outs = dag.add_split<std::int64_t>(
        in, rivul::make_hash_selector<std::int64_t>([](const std::int64_t& v) { return v; }, kBranches), kBranches,
        "hash", std::move(splitter));
  } else {
    outs = dag.fork<std::int64_t>(in, 1);
  }
  // The stage's own thread time, around its run.
  double cpu = 0;
  auto& runner = dag.runners()[outs.front().index];
  runner.run = [run = runner.run, &cpu](rivul::RuntimeContext& ctx, const rivul::detail::StopPredicate& stop) {
    const double t0 = thread_cpu_ns();
    run(ctx, stop);
    cpu = thread_cpu_ns() - t0;
  };
  std::vector<std::shared_ptr<DropSink>> sinks;
  for (const auto& h : outs) {
    sinks.push_back(std::make_shared<DropSink>());
    dag.add_sink<std::int64_t>(h, sinks.back());
  }
  rivul::LocalExecutor executor(std::move(dag), rivul::JobConfig{});
  executor.run_to_completion();
  std::uint64_t records = 0;
  for (const auto& s : sinks) records += s->records;
  if (records != kBatches * kRecords) return -1;
  return cpu / static_cast<double>(kBatches);
}

void run_stage(benchmark::State& state, bool split, bool columnar) {
  double stage_cpu_ns = 0;
  for (auto _ : state) {
    const double per_batch = stage_turn(split, columnar);
    if (per_batch < 0) state.SkipWithError("records lost");
    stage_cpu_ns += per_batch;
  }
  const double batches = static_cast<double>(state.iterations()) * kBatches;
  state.SetItemsProcessed(static_cast<std::int64_t>(batches) * kRecords);
  state.counters["stage_cpu_ns_per_batch"] = stage_cpu_ns / static_cast<double>(state.iterations());
}

void BM_SplitBesidePassThrough_columnar(benchmark::State& state) {
  std::vector<double> pass_through;
  std::vector<double> split;
  std::vector<double> ratio;
  for (auto _ : state) {
    const bool split_first = split.size() % 2 == 1;
    const double first = stage_turn(split_first, true);
    const double second = stage_turn(!split_first, true);
    if (first < 0 || second < 0) state.SkipWithError("records lost");
    pass_through.push_back(split_first ? second : first);
    split.push_back(split_first ? first : second);
    ratio.push_back(split.back() / pass_through.back());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kBatches * kRecords));
  state.counters["pass_through_cpu_ns_per_batch"] = bench::median(pass_through);
  state.counters["split_cpu_ns_per_batch"] = bench::median(split);
  state.counters["split_vs_pass_through"] = bench::median(ratio);
}

// The columnar splitter alone on one thread, beside a memcpy of the batch's
// two columns: what cutting a batch costs without the stage around it.
void BM_ColumnarSplitterOnly(benchmark::State& state) {
  BatchSource source(true);
  Batch<std::int64_t> batch;
  Emitter<std::int64_t> out([&](rivul::StreamElement<std::int64_t> e) {
    batch = std::move(e.batch());
    return true;
  });
  source.produce(out);
  auto splitter = rivul::make_keyed_columnar_split<std::int64_t>(
      [](const Batch<std::int64_t>& b) -> std::optional<std::vector<std::int64_t>> { return value_column(*b.arrow); },
      kBranches);
  for (auto _ : state) {
    auto parts = splitter(batch);
    benchmark::DoNotOptimize(parts);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}

void BM_HandPartition(benchmark::State& state) {
  BatchSource source(true);
  Batch<std::int64_t> batch;
  Emitter<std::int64_t> out([&](rivul::StreamElement<std::int64_t> e) {
    batch = std::move(e.batch());
    return true;
  });
  source.produce(out);
  const std::vector<std::int64_t> keys = value_column(*batch.arrow);
  const rivul::columnar::Int64Array times(batch.arrow->column_data(0));
  const std::int64_t* time = times.raw_values();
  for (auto _ : state) {
    std::uint8_t groups[kRecords];
    rivul::key_groups_of_int64(keys.data(), kRecords, groups);
    std::uint32_t target[kRecords];
    std::size_t counts[kBranches] = {};
    for (std::uint64_t i = 0; i < kRecords; ++i) {
      target[i] = rivul::key_group_target(groups[i], kBranches);
      ++counts[target[i]];
    }
    std::vector<std::int64_t> values[kBranches];
    std::vector<std::int64_t> event_times[kBranches];
    std::int64_t* v[kBranches];
    std::int64_t* t[kBranches];
    for (std::uint32_t j = 0; j < kBranches; ++j) {
      values[j].resize(counts[j]);
      event_times[j].resize(counts[j]);
      v[j] = values[j].data();
      t[j] = event_times[j].data();
    }
    for (std::uint64_t i = 0; i < kRecords; ++i) {
      *v[target[i]]++ = keys[i];
      *t[target[i]]++ = time[i];
    }
    benchmark::DoNotOptimize(values);
    benchmark::DoNotOptimize(event_times);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}

void BM_MemcpyTwoColumns(benchmark::State& state) {
  std::vector<std::int64_t> from(2 * kRecords, 7);
  std::vector<std::int64_t> to(2 * kRecords);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size() * sizeof(std::int64_t));
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}

void BM_PassThrough_rows(benchmark::State& state) { run_stage(state, false, false); }
void BM_Split_rows(benchmark::State& state) { run_stage(state, true, false); }
void BM_PassThrough_columnar(benchmark::State& state) { run_stage(state, false, true); }
void BM_Split_columnar(benchmark::State& state) { run_stage(state, true, true); }

BENCHMARK(BM_PassThrough_rows)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Split_rows)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PassThrough_columnar)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Split_columnar)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitBesidePassThrough_columnar)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ColumnarSplitterOnly);
BENCHMARK(BM_HandPartition);
BENCHMARK(BM_MemcpyTwoColumns);

}  // namespace

BENCHMARK_MAIN();
