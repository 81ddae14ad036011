// In-memory state backend: snapshot and restore of a million entries,
// keyed-state allocations per put, and put latency while a snapshot runs. Put
// and get of every backend kind are in state_backend_kinds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "state_bench.h"
#include "core/codec.h"
#include "state/in_memory_state_backend.h"
#include "state/keyed_state.h"

namespace rivul {
namespace {

using bench::keys_of;
using bench::make_key;
const std::string& kValue = bench::value64();

// Heap allocations per KeyedState::put once the scratch buffers have grown
// (the stored entries already exist, so the backend only overwrites).
void BM_KeyedStatePutAllocations(benchmark::State& state) {
  InMemoryStateBackend backend;
  KeyedState<std::string, std::string> slot(backend, 1, "counts", string_codec(), string_codec());
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < 1000; ++i) keys.push_back("user-" + std::to_string(i * 7919) + "-session");
  for (const auto& k : keys) slot.put(k, kValue);
  std::size_t i = 0;
  const std::uint64_t before = bench::allocations();
  for (auto _ : state) {
    slot.put(keys[i], kValue);
    if (++i == keys.size()) i = 0;
  }
  const std::uint64_t allocations = bench::allocations() - before;
  state.counters["allocs_per_put"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyedStatePutAllocations);


// ---------------------------------------------------------------------------
// A million 16-byte keys with 64-byte values: the cost of a checkpoint.

constexpr std::size_t kSnapshotKeys = 1'000'000;

InMemoryStateBackend& million_backend() {
  static InMemoryStateBackend* backend = [] {
    auto* b = new InMemoryStateBackend();
    for (std::size_t i = 0; i < kSnapshotKeys; ++i) b->put(1, make_key(i / 100000, i), kValue);
    return b;
  }();
  return *backend;
}

void BM_Snapshot1M(benchmark::State& state) {
  InMemoryStateBackend& b = million_backend();
  std::uint64_t id = 1;
  std::size_t bytes = 0;
  for (auto _ : state) bytes = b.snapshot(id++).bytes.size();
  state.counters["payload_MB"] = static_cast<double>(bytes) / 1e6;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSnapshotKeys));
}
BENCHMARK(BM_Snapshot1M)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Restore1M(benchmark::State& state) {
  const Snapshot snapshot = million_backend().snapshot(1);
  InMemoryStateBackend b;
  for (auto _ : state) b.restore(snapshot, {});
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSnapshotKeys));
}
BENCHMARK(BM_Restore1M)->Unit(benchmark::kMillisecond)->UseRealTime();

// A stage thread's puts while a snapshot worker checkpoints the million
// entries every 100 ms: a put that arrives while the snapshot copies out its
// rows waits for the copy (not for the encoding). Runs three seconds of puts;
// the counters are those of bench::measure_put_stall.
void BM_PutWhileSnapshotting(benchmark::State& state) {
  InMemoryStateBackend& b = million_backend();
  bench::PutStallRun run;
  run.keys_per_thread = {keys_of(7)};
  run.value = kValue;
  run.checkpoint = [&](std::uint64_t id) { b.snapshot(id); };
  for (auto _ : state) bench::measure_put_stall(state, b, run);
}
BENCHMARK(BM_PutWhileSnapshotting)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rivul

BENCHMARK_MAIN();
