// Put stalls of the remote-read state backend while its checkpoints commit to
// the pool and a worker's retention purges them: a million entries already
// committed, 4 threads overwriting their own keys for ten seconds, and every
// 100 ms a checkpoint captured, persisted to the pool, and the checkpoint it
// replaces purged, as a worker keeping one checkpoint does after each commit
// (then every older id still listed). Beside it in the same run the same
// puts into the same backend without checkpoints, so that the stalls the
// machine alone causes show. The target: the longest put under 50 ms.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "state/remote_pool.h"
#include "state/remote_read_backend.h"
#include "state_bench.h"

namespace rivul {
namespace {

constexpr std::size_t kMillion = 1'000'000;
// measure_put_stall numbers its checkpoints from 1000; the filled state is
// committed as the one before.
constexpr std::uint64_t kBase = 999;

std::shared_ptr<RemoteReadBackend> committed_million() {
  auto backend = std::make_shared<RemoteReadBackend>(std::make_shared<InMemoryRemotePool>(), 1, 0);
  for (std::size_t i = 0; i < kMillion; ++i) backend->put(1, bench::make_key(i / 100000, i), bench::value64());
  (void)backend->snapshot(kBase);
  return backend;
}

// Ten seconds, so that a slow machine still commits and purges a few
// dozen checkpoints.
bench::PutStallRun four_putters() {
  bench::PutStallRun run;
  run.duration = std::chrono::seconds(10);
  for (std::size_t t = 0; t < 4; ++t) run.keys_per_thread.push_back(bench::keys_of(20 + t));
  run.value = bench::value64();
  return run;
}

void BM_RemoteReadPutsWithoutCheckpoints(benchmark::State& state) {
  auto backend = committed_million();
  bench::PutStallRun run = four_putters();
  run.checkpoint = [](std::uint64_t) {};
  for (auto _ : state) bench::measure_put_stall(state, *backend, run);
}
BENCHMARK(BM_RemoteReadPutsWithoutCheckpoints)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RemoteReadPutsWhileCommittingAndPurging(benchmark::State& state) {
  auto backend = committed_million();
  bench::PutStallRun run = four_putters();
  run.checkpoint = [&](std::uint64_t id) {
    (void)backend->persist(backend->capture(id));
    // Retention keeping one: the previous checkpoint goes, then whatever
    // older one is still listed.
    backend->purge_checkpoint(id - 1);
    for (const CheckpointId old : backend->list_checkpoints())
      if (old.value() < id) backend->purge_checkpoint(old);
  };
  for (auto _ : state) bench::measure_put_stall(state, *backend, run);
}
BENCHMARK(BM_RemoteReadPutsWhileCommittingAndPurging)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rivul

BENCHMARK_MAIN();
