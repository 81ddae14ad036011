// Fan-out of batches of 1024 int64 records to 4 downstream subtasks through a
// keyed subtask emitter, row form versus columnar form. The subtask channels
// are drained on the benchmark thread after each batch, so the figures are the
// emitter's own cost without thread scheduling. Each emitted batch is built
// fresh: the row form copies 1024 records, the columnar form shares one record
// batch whose rows the emitter materializes to compute the keys and then cuts
// with filter masks.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "columnar/api.h"
#include "core/stream_element.h"
#include "runtime/base/bounded_channel.h"
#include "runtime/base/emitter.h"

namespace {

using rivul::Batch;
using rivul::BoundedChannel;
using rivul::Emitter;
using rivul::Record;
using rivul::Records;
using rivul::StreamElement;
using rivul::SubtaskEmitter;
using Element = StreamElement<std::int64_t>;
namespace col = rivul::columnar;

constexpr std::size_t kRecords = 1024;
constexpr int kTargets = 4;

Records<std::int64_t> template_rows() {
  Records<std::int64_t> rows;
  rows.reserve(kRecords);
  for (std::size_t i = 0; i < kRecords; ++i) rows.push_back({static_cast<std::int64_t>(i * 7919), 1000, {}});
  return rows;
}

std::shared_ptr<col::RecordBatch> template_arrow(const Records<std::int64_t>& rows) {
  col::Int64Builder ts, values;
  for (const auto& r : rows) {
    (void)ts.Append(*r.event_time);
    (void)values.Append(r.value);
  }
  auto schema = col::schema({col::field("event_time", col::int64()), col::field("value", col::int64(), false)});
  return col::RecordBatch::Make(schema, static_cast<std::int64_t>(rows.size()),
                                col::ArrayVector{*ts.Finish(), *values.Finish()});
}

Records<std::int64_t> materialize(const col::RecordBatch& rb) {
  const col::Int64Array ts(rb.column_data(0));
  const col::Int64Array values(rb.column_data(1));
  const std::int64_t* t = ts.raw_values();
  const std::int64_t* v = values.raw_values();
  Records<std::int64_t> out(static_cast<std::size_t>(rb.num_rows()));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].value = v[i];
    out[i].event_time = t[i];
  }
  return out;
}

class FanOut {
 public:
  FanOut() {
    std::vector<std::shared_ptr<BoundedChannel<Element>>> targets;
    for (int i = 0; i < kTargets; ++i) targets.push_back(std::make_shared<BoundedChannel<Element>>(1024));
    fan_.attach(std::move(targets), [](const std::int64_t& v) { return static_cast<std::uint64_t>(v); });
    emitter_.fanout = &fan_;
  }
  Emitter<std::int64_t>& emitter() { return emitter_; }
  // Takes everything out of the subtask channels, as their stages would.
  std::uint64_t drain() {
    std::uint64_t records = 0;
    for (auto& t : fan_.targets) {
      while (auto e = t->try_pop()) records += e->batch().size();
    }
    return records;
  }

 private:
  SubtaskEmitter<std::int64_t> fan_;
  Emitter<std::int64_t> emitter_;
};

void BM_FanOutRows(benchmark::State& state) {
  const auto rows = template_rows();
  FanOut f;
  std::uint64_t n = 0;
  for (auto _ : state) {
    f.emitter().emit_data(Batch<std::int64_t>(rows));
    benchmark::DoNotOptimize(f.drain());
    ++n;
  }
  state.counters["batches/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(n * kRecords), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FanOutRows);

void BM_FanOutColumnar(benchmark::State& state) {
  const auto rb = template_arrow(template_rows());
  FanOut f;
  std::uint64_t n = 0;
  for (auto _ : state) {
    f.emitter().emit_data(Batch<std::int64_t>(rb, kRecords, materialize));
    benchmark::DoNotOptimize(f.drain());
    ++n;
  }
  state.counters["batches/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(n * kRecords), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FanOutColumnar);

}  // namespace

BENCHMARK_MAIN();
