// In-memory state backend: put and get throughput under its single mutex at
// 1 and 4 threads, snapshot and restore of a million entries, keyed-state
// allocations per put, and put latency while a snapshot runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "core/codec.h"
#include "state/in_memory_state_backend.h"
#include "state/keyed_state.h"

namespace rivul {
namespace {

constexpr std::size_t kKeysPerThread = 10000;

// A 16-byte key: a keyed-state-like group byte, the thread, the index.
std::string make_key(std::size_t thread, std::size_t i) {
  std::string key(16, '0');
  key[0] = static_cast<char>(i % 128);
  key[1] = static_cast<char>('a' + thread % 26);
  for (std::size_t p = 15; i != 0 && p > 1; --p, i /= 10) key[p] = static_cast<char>('0' + i % 10);
  return key;
}

const std::string kValue(64, 'v');

std::unique_ptr<InMemoryStateBackend> g_backend;

void setup_backend(std::size_t threads) {
  g_backend = std::make_unique<InMemoryStateBackend>();
  for (std::size_t t = 0; t < threads; ++t)
    for (std::size_t i = 0; i < kKeysPerThread; ++i) g_backend->put(1, make_key(t, i), kValue);
}

std::vector<std::string> keys_of(std::size_t thread) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < kKeysPerThread; ++i) keys.push_back(make_key(thread, i));
  return keys;
}

// Overwrites of existing 16-byte keys with 64-byte values; every thread has
// its own keys, so all contention is the backend's mutex.
void BM_InMemoryPut(benchmark::State& state) {
  if (state.thread_index() == 0) setup_backend(static_cast<std::size_t>(state.threads()));
  const auto keys = keys_of(static_cast<std::size_t>(state.thread_index()));
  std::size_t i = 0;
  for (auto _ : state) {
    g_backend->put(1, keys[i], kValue);
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) g_backend.reset();
}
BENCHMARK(BM_InMemoryPut)->Threads(1)->Threads(4)->UseRealTime();

void BM_InMemoryGet(benchmark::State& state) {
  if (state.thread_index() == 0) setup_backend(static_cast<std::size_t>(state.threads()));
  const auto keys = keys_of(static_cast<std::size_t>(state.thread_index()));
  std::size_t i = 0;
  for (auto _ : state) {
    auto v = g_backend->get(1, keys[i]);
    benchmark::DoNotOptimize(v);
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) g_backend.reset();
}
BENCHMARK(BM_InMemoryGet)->Threads(1)->Threads(4)->UseRealTime();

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
// rows waits for the copy (not for the encoding). worst_put_ms is the longest
// put stall (target under 50 ms), beside the longest snapshot of the same run
// (the stall a lock held for the whole snapshot would cause) and their ratio;
// blocked_fraction the share of time spent in puts that took over 1 ms. Runs
// three seconds of puts.
void BM_PutWhileSnapshotting(benchmark::State& state) {
  InMemoryStateBackend& b = million_backend();
  const auto keys = keys_of(7);
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::uint64_t snapshots = 0;
    std::int64_t snapshot_ns = 0;  // the longest snapshot: what a lock held throughout would stall
    std::thread snapshotter([&] {
      std::uint64_t id = 1000;
      while (!stop.load()) {
        const auto t0 = std::chrono::steady_clock::now();
        b.snapshot(id++);
        const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
        snapshot_ns = std::max<std::int64_t>(snapshot_ns, took.count());
        ++snapshots;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    using clock = std::chrono::steady_clock;
    const auto begin = clock::now();
    std::uint64_t puts = 0;
    std::int64_t worst_ns = 0, blocked_ns = 0;
    std::size_t i = 0;
    while (clock::now() - begin < std::chrono::seconds(3)) {
      const auto t0 = clock::now();
      b.put(1, keys[i], kValue);
      const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - t0).count();
      worst_ns = std::max(worst_ns, ns);
      if (ns > 1'000'000) blocked_ns += ns;
      ++puts;
      if (++i == keys.size()) i = 0;
    }
    const double elapsed_ns = static_cast<double>((clock::now() - begin).count());
    stop = true;
    snapshotter.join();
    state.counters["puts_per_s"] = static_cast<double>(puts) / elapsed_ns * 1e9;
    state.counters["worst_put_ms"] = static_cast<double>(worst_ns) / 1e6;
    state.counters["blocked_fraction"] = static_cast<double>(blocked_ns) / elapsed_ns;
    state.counters["snapshots"] = static_cast<double>(snapshots);
    state.counters["longest_snapshot_ms"] = static_cast<double>(snapshot_ns) / 1e6;
    state.counters["stall_per_snapshot"] = static_cast<double>(worst_ns) / static_cast<double>(snapshot_ns);
  }
}
BENCHMARK(BM_PutWhileSnapshotting)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rivul

BENCHMARK_MAIN();
