// A graph run on the local executor: a bounded source of int64 batches of
// 1024 records, N identity operators, and a sink that drops what it gets. The
// sink hands each batch's storage back to the source, which refills it, so
// the figures are the runtime's cost and not that of the allocator (a fresh
// 32 KiB block per batch, freed on another thread, costs page faults that
// dwarf everything else).
//
// - BM_Pipeline_identity_copy: source -> identity -> sink, the source writing
//   every record and the identity written against the reading form of the
//   operator interface (its input is const, so it copies each batch on): the
//   figure every forwarding operator had before the stage handed elements
//   over. Records per second end to end.
// - BM_Pipeline_identity_move: the same with an identity written against the
//   moving form of the interface, which takes each batch over and forwards it.
// - BM_Pipeline_hops/hops:N: a source that writes only one record of each
//   recycled batch, N moving identity stages, and the sink. Each added stage
//   adds the cost of one stage hop per batch: channel push and pop, the stage
//   loop, the emitter and the thread wake-ups. cpu_ns_per_batch (process CPU
//   time) at N+1 minus N is that cost; hop_cpu_ns_per_batch measures it
//   directly as the CPU time of an identity stage's thread per batch, which
//   the machine's load disturbs less.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "operators/operator_base.h"
#include "operators/sink_operator.h"
#include "operators/source_operator.h"
#include "runtime/dag.h"
#include "runtime/local_executor.h"

namespace {

using rivul::Batch;
using rivul::Emitter;

constexpr std::uint64_t kRecords = 1024;
constexpr std::uint64_t kBatches = 20000;

using Rows = Batch<std::int64_t>::Rows;

// Record storage returned by the sink for the source to refill; holds at
// most what it was filled with, the rest is freed.
class RowPool {
 public:
  void fill(std::size_t n) {
    std::lock_guard lock(mu_);
    limit_ = n;
    while (free_.size() < n) free_.emplace_back(kRecords);
  }
  Rows take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return Rows(kRecords);
    Rows rows = std::move(free_.back());
    free_.pop_back();
    return rows;
  }
  void give(Rows rows) {
    std::lock_guard lock(mu_);
    if (free_.size() < limit_) free_.push_back(std::move(rows));
  }

 private:
  std::mutex mu_;
  std::vector<Rows> free_;
  std::size_t limit_ = 0;
};

// With `fill` every record gets its value; without, only the first does and
// the rest keep what the recycled storage held, so that the source costs
// little and the stages behind it, not the source, set the pace.
class BatchSource final : public rivul::Source<std::int64_t> {
 public:
  BatchSource(std::shared_ptr<RowPool> pool, bool fill) : pool_(std::move(pool)), fill_(fill) {}
  bool produce(Emitter<std::int64_t>& out) override {
    Rows rows = pool_->take();
    rows.resize(kRecords);
    const std::uint64_t n = fill_ ? kRecords : 1;
    for (std::uint64_t i = 0; i < n; ++i) rows[i].value = static_cast<std::int64_t>(next_ + i);
    next_ += kRecords;
    out.emit_data(Batch<std::int64_t>(std::move(rows)));
    return ++batches_ < kBatches;
  }
  bool is_bounded() const override { return true; }
  std::string name() const override { return "bench_source"; }

 private:
  std::shared_ptr<RowPool> pool_;
  const bool fill_;
  std::uint64_t next_ = 0;
  std::uint64_t batches_ = 0;
};

double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Keeps the CPU time its stage thread spent between open and close: popping,
// the stage loop, the operator call, emitting and pushing, and the wake-ups.
// With Move its moving form takes each batch over; without, it behaves as an
// operator that has only the reading form and copies each batch on.
template <bool Move>
class Identity final : public rivul::Operator<std::int64_t, std::int64_t> {
 public:
  void open() override { cpu_ns = -thread_cpu_ns(); }
  void close() override { cpu_ns += thread_cpu_ns(); }
  double cpu_ns = 0;

  void process(const Input& e, Output& out) override {
    if (e.is_data()) {
      out.emit_data(e.batch());
    } else {
      forward_control(e, out);
    }
  }
  void process(Input&& e, Output& out) override {
    if (Move && e.is_data()) {
      out.emit_data(std::move(e.batch()));
      return;
    }
    process(static_cast<const Input&>(e), out);  // what the interface does by default
  }
  std::string name() const override { return "identity"; }

 private:
  void forward_control(const Input& e, Output& out) {
    if (e.kind() == Input::kWatermark) on_watermark(e.watermark(), out);
    if (e.kind() == Input::kBarrier) on_barrier(e.barrier(), out);
  }
};

class DropSink final : public rivul::Sink<std::int64_t> {
 public:
  explicit DropSink(std::shared_ptr<RowPool> pool) : pool_(std::move(pool)) {}
  void on_data(const Batch<std::int64_t>& b) override { records += b.size(); }
  void on_data(Batch<std::int64_t>&& b) override {
    records += b.size();
    pool_->give(std::move(b.records));
  }
  std::string name() const override { return "bench_sink"; }
  std::uint64_t records = 0;

 private:
  std::shared_ptr<RowPool> pool_;
};

double process_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Enough storage for every batch a full pipeline holds (1024 per channel),
// allocated and touched before anything is timed.
std::shared_ptr<RowPool> filled_pool(int channels) {
  auto pool = std::make_shared<RowPool>();
  pool->fill(static_cast<std::size_t>(channels) * 1024 + 64);
  return pool;
}

template <bool Move>
void run_pipeline(benchmark::State& state, int stages, bool fill) {
  auto pool = filled_pool(stages + 1);
  double cpu_ns = 0;
  double stage_cpu_ns = 0;
  for (auto _ : state) {
    rivul::Dag dag(1024);
    auto sink = std::make_shared<DropSink>(pool);
    auto handle = dag.add_source<std::int64_t>(std::make_shared<BatchSource>(pool, fill));
    std::vector<std::shared_ptr<Identity<Move>>> ops;
    for (int i = 0; i < stages; ++i) {
      ops.push_back(std::make_shared<Identity<Move>>());
      handle = dag.add_operator<std::int64_t, std::int64_t>(handle, ops.back());
    }
    dag.add_sink<std::int64_t>(handle, sink);
    rivul::LocalExecutor executor(std::move(dag), rivul::JobConfig{});
    const double t0 = process_cpu_ns();
    executor.run_to_completion();
    cpu_ns += process_cpu_ns() - t0;
    for (const auto& op : ops) stage_cpu_ns += op->cpu_ns;
    if (sink->records != kBatches * kRecords) state.SkipWithError("records lost");
  }
  const double batches = static_cast<double>(state.iterations()) * kBatches;
  state.SetItemsProcessed(static_cast<std::int64_t>(batches) * kRecords);
  state.counters["batches_per_s"] = benchmark::Counter(batches, benchmark::Counter::kIsRate);
  state.counters["cpu_ns_per_batch"] = cpu_ns / batches;
  if (stages > 0) state.counters["hop_cpu_ns_per_batch"] = stage_cpu_ns / batches / stages;
}

void BM_Pipeline_identity_copy(benchmark::State& state) { run_pipeline<false>(state, 1, true); }
void BM_Pipeline_identity_move(benchmark::State& state) { run_pipeline<true>(state, 1, true); }
void BM_Pipeline_hops(benchmark::State& state) { run_pipeline<true>(state, static_cast<int>(state.range(0)), false); }

BENCHMARK(BM_Pipeline_identity_copy)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pipeline_identity_move)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pipeline_hops)->ArgName("hops")->DenseRange(0, 4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
