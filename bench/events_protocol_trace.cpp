// An event site with tracing off, beside a loop of one atomic load: the cost
// a process without a trace directory pays per potential event.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>

#include "events/protocol_trace.h"

namespace {

void BM_TraceSiteOff(benchmark::State& state) {
  ::unsetenv("RIVUL_PROTOCOL_TRACE_DIR");
  rivul::protocol_trace::reset_for_tests();
  std::uint64_t ckpt = 0;
  for (auto _ : state) {
    if (rivul::protocol_trace::enabled()) {
      rivul::protocol_trace::Event("Trigger").u("job", 1).u("ckpt", ckpt).u("epoch", 0).emit();
    }
    ++ckpt;
    benchmark::DoNotOptimize(ckpt);
  }
}
BENCHMARK(BM_TraceSiteOff);

std::atomic<std::uint32_t> g_word{1};

void BM_AtomicLoadReference(benchmark::State& state) {
  std::uint64_t ckpt = 0;
  for (auto _ : state) {
    if (g_word.load(std::memory_order_acquire) == 2) benchmark::DoNotOptimize(ckpt);
    ++ckpt;
    benchmark::DoNotOptimize(ckpt);
  }
}
BENCHMARK(BM_AtomicLoadReference);

}  // namespace

BENCHMARK_MAIN();
