// One metric update with 4 threads updating the same metric at once.
#include <benchmark/benchmark.h>

#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"

namespace {

rivul::MetricsRegistry& registry() {
  static rivul::MetricsRegistry r;
  return r;
}

// Through a kept reference: the path components use on hot loops.
void BM_CounterInc(benchmark::State& state) {
  rivul::Counter& c = registry().counter("rivul_op_records_in_total{op_id=\"1\"}");
  for (auto _ : state) c.inc(64);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterInc)->Threads(4)->UseRealTime();

void BM_HistogramObserve(benchmark::State& state) {
  rivul::Histogram& h = registry().histogram("rivul_op_process_latency_ns{op_id=\"1\"}");
  double v = 750.0 + state.thread_index();
  for (auto _ : state) {
    h.observe(v);
    v = v < 2e9 ? v * 1.7 : 750.0;  // walk across all buckets
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(4)->UseRealTime();

// For comparison: building the name and looking it up on every update.
void BM_CounterIncByName(benchmark::State& state) {
  for (auto _ : state) registry().counter(rivul::metrics::op_metric_name("records_in_total", 1)).inc(64);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterIncByName)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
