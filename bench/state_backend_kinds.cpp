// Every kind of state backend as the factory builds it: put and get of
// existing keys at 1 and 4 threads beside a plain std::unordered_map per
// thread (no lock, no sharing: the ceiling), and put stalls while a million
// entries are checkpointed every 100 ms under 4 putting threads, beside the
// same puts into the same kind without checkpoints (the target: the longest
// stall under 10 ms); reads that miss the remote-read backend's hot tier.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "state_bench.h"
#include "state/remote_read_backend.h"
#include "state/state_backend_factory.h"

namespace rivul {
namespace {

using bench::keys_of;
using bench::make_key;
constexpr std::size_t kMillion = 1'000'000;
const std::string& kValue = bench::value64();

struct Kind {
  const char* name;
  const char* scheme;  // with a directory when it writes files
  bool on_disk;
};

const Kind kKinds[] = {
    {"memory", "memory", false},
    {"file", "file", true},
    {"sharded", "memory+sharded", false},
    {"changelog", "changelog", false},
    {"remote_read", "disagg-local", false},
};

// Removed at exit; never destroyed itself, so the exit handler still reads it.
const std::filesystem::path& scratch_root() {
  static const std::filesystem::path* root = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rivul-bench-XXXXXX").native();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_root(), ec);
    });
    return new std::filesystem::path(tmpl);
  }();
  return *root;
}

std::shared_ptr<StateBackend> build(const Kind& kind) {
  static std::uint32_t generation = 0;
  StateBackendSpec spec;
  spec.uri = std::string(kind.scheme) + "://";
  if (kind.on_disk) spec.uri += scratch_root().native();
  spec.generation = ++generation;
  return StateBackendFactory::default_instance().build(spec).backend;
}

std::shared_ptr<StateBackend> g_backend;

// Thread 0 builds the backend with every thread's keys before the timed loop.
void fill_shared_backend(const benchmark::State& state, const Kind& kind) {
  if (state.thread_index() != 0) return;
  g_backend = build(kind);
  for (std::size_t t = 0; t < static_cast<std::size_t>(state.threads()); ++t)
    for (const auto& k : keys_of(t)) g_backend->put(1, k, kValue);
}

void BM_Put(benchmark::State& state, const Kind& kind) {
  fill_shared_backend(state, kind);
  const auto keys = keys_of(static_cast<std::size_t>(state.thread_index()));
  std::size_t i = 0;
  for (auto _ : state) {
    g_backend->put(1, keys[i], kValue);
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) g_backend.reset();
}

void BM_Get(benchmark::State& state, const Kind& kind) {
  fill_shared_backend(state, kind);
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

// The reference: each thread overwrites (or reads) its own map's values.
void BM_ReferenceMapPut(benchmark::State& state) {
  const auto keys = keys_of(static_cast<std::size_t>(state.thread_index()));
  std::unordered_map<std::string, std::string> map;
  for (const auto& k : keys) map[k] = kValue;
  std::size_t i = 0;
  for (auto _ : state) {
    map.find(keys[i])->second.assign(kValue);
    benchmark::ClobberMemory();
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceMapPut)->Threads(1)->Threads(4)->UseRealTime();

void BM_ReferenceMapGet(benchmark::State& state) {
  const auto keys = keys_of(static_cast<std::size_t>(state.thread_index()));
  std::unordered_map<std::string, std::string> map;
  for (const auto& k : keys) map[k] = kValue;
  std::size_t i = 0;
  for (auto _ : state) {
    // A copy of the value, as a backend's get returns one.
    std::string v = map.find(keys[i])->second;
    benchmark::DoNotOptimize(v);
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceMapGet)->Threads(1)->Threads(4)->UseRealTime();

// Reads that miss the remote-read backend's hot tier: every key was committed
// to its pool and a one-byte hot tier keeps none of them, so each read loads
// from the pool (point reads one key at a time, batch reads 64 at once, both
// on the reading thread). Beside BM_Get/memory: a read that finds its key.
std::shared_ptr<StateBackend> remote_read_all_cold() {
  auto pool = std::make_shared<InMemoryRemotePool>();
  {
    RemoteReadBackend writer(pool, 1, 0);
    for (const auto& k : keys_of(0)) writer.put(1, k, kValue);
    writer.snapshot(1);
  }
  auto backend = std::make_shared<RemoteReadBackend>(pool, 1, 1);
  backend->restore(Snapshot{1, {}}, {});
  return backend;
}

void BM_RemoteReadMiss(benchmark::State& state) {
  auto backend = remote_read_all_cold();
  const auto keys = keys_of(0);
  std::size_t i = 0;
  for (auto _ : state) {
    auto v = backend->get(1, keys[i]);
    benchmark::DoNotOptimize(v);
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RemoteReadMiss);

void BM_RemoteReadBatchMiss(benchmark::State& state) {
  constexpr std::size_t kBatch = 64;
  auto backend = remote_read_all_cold();
  const auto all = keys_of(0);
  std::vector<std::vector<std::string>> batches;
  for (std::size_t i = 0; i + kBatch <= all.size(); i += kBatch)
    batches.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(i), all.begin() + static_cast<std::ptrdiff_t>(i + kBatch));
  std::size_t b = 0;
  for (auto _ : state) {
    auto task = backend->get_many_async(1, batches[b]);
    task.resume();
    auto values = task.get();
    benchmark::DoNotOptimize(values);
    if (++b == batches.size()) b = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_RemoteReadBatchMiss);

std::shared_ptr<StateBackend> with_a_million_entries(const Kind& kind) {
  auto backend = build(kind);
  for (std::size_t i = 0; i < kMillion; ++i) backend->put(1, make_key(i / 100000, i), kValue);
  return backend;
}

// Four threads, each overwriting its own 10000 keys.
bench::PutStallRun four_putters() {
  bench::PutStallRun run;
  for (std::size_t t = 0; t < 4; ++t) run.keys_per_thread.push_back(keys_of(20 + t));
  run.value = kValue;
  return run;
}

// The reference: the same puts into the same kind of backend with no
// checkpoint at all, so that the stalls scheduling alone causes on this
// machine show beside those of the checkpoints.
void BM_PutWithoutCheckpoints(benchmark::State& state, const Kind& kind) {
  auto backend = with_a_million_entries(kind);
  bench::PutStallRun run = four_putters();
  run.checkpoint = [](std::uint64_t) {};
  for (auto _ : state) bench::measure_put_stall(state, *backend, run);
}

// A million entries checkpointed every 100 ms, as the runtime takes a
// checkpoint (capture and persist where the backend persists on its own
// thread, else snapshot), while 4 threads put for three seconds.
void BM_PutWhileCheckpointing(benchmark::State& state, const Kind& kind) {
  auto backend = with_a_million_entries(kind);
  bench::PutStallRun run = four_putters();
  run.checkpoint = [&](std::uint64_t id) {
    if (backend->supports_async_persist())
      (void)backend->persist(backend->capture(id));
    else
      (void)backend->snapshot(id);
    backend->purge_checkpoint(id - 1);
  };
  for (auto _ : state) bench::measure_put_stall(state, *backend, run);
}

const bool registered = [] {
  ::setenv("RIVUL_STATE_FSYNC", "0", 1);
  for (const Kind& kind : kKinds) {
    benchmark::RegisterBenchmark((std::string("BM_Put/") + kind.name).c_str(), BM_Put, kind)
        ->Threads(1)
        ->Threads(4)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("BM_Get/") + kind.name).c_str(), BM_Get, kind)
        ->Threads(1)
        ->Threads(4)
        ->UseRealTime();
  }
  for (const Kind& kind : kKinds) {
    benchmark::RegisterBenchmark((std::string("BM_PutWithoutCheckpoints/") + kind.name).c_str(),
                                 BM_PutWithoutCheckpoints, kind)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_PutWhileCheckpointing/") + kind.name).c_str(),
                                 BM_PutWhileCheckpointing, kind)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
}  // namespace rivul

BENCHMARK_MAIN();
