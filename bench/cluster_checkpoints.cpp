// The integer job (a range source x2, multiply x3 keyed by value, a file
// sink x2) submitted to a coordinator and run by one worker, both in this
// process: records per second with a checkpoint every 100 ms (each recorded,
// acknowledged, marked COMPLETED and committed, the bounded sources ending on
// their final checkpoint) beside the same job without checkpoints in the
// same run. The target: at least 0.8 of the rate without checkpoints. The
// counters give the checkpoints each run completed.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "cluster/built_in_factories.h"
#include "cluster/job_graph.h"
#include "cluster/operator_registry.h"
#include "coordinator/checkpoint_ids.h"
#include "coordinator/coordinator.h"
#include "int64_job.h"
#include "run_benchmarks.h"
#include "scratch_dir.h"
#include "worker/worker.h"

namespace rivul::cluster {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = bench::MakeScratchDir("rivul-bench-ckpt");
  return dir;
}

JobGraphSpec int64_graph(std::uint64_t records) {
  JobGraphSpec graph = bench::int64_graph((scratch() / "out").string(), records);
  graph.name = "int64";
  return graph;
}

// Runs the job once per iteration; interval 0: no checkpoint directory.
void run_job(benchmark::State& state, std::int64_t interval_ms) {
  ensure_built_ins_registered();
  Coordinator::Config config;
  config.heartbeat_timeout = 10s;
  Coordinator coordinator(config);
  const std::uint16_t port = coordinator.start(0);
  Worker::Config worker_config;
  worker_config.slots = 16;
  Worker worker("w1", "127.0.0.1", worker_config);
  worker.connect_to_coordinator("127.0.0.1", port);
  coordinator.expect_workers({"w1"});
  if (!coordinator.await_registrations(10s)) state.SkipWithError("the worker did not register");
  const std::uint64_t records = static_cast<std::uint64_t>(state.range(0));
  const JobGraphSpec graph = int64_graph(records);
  std::uint64_t checkpoints = 0;
  std::uint64_t run = 0;
  for (auto _ : state) {
    CheckpointConfig checkpoint;
    if (interval_ms > 0) {
      checkpoint.checkpoint_dir = (scratch() / ("ckpt-" + std::to_string(interval_ms) + "-" + std::to_string(++run))).string();
      checkpoint.interval_ms = interval_ms;
    }
    const std::uint64_t job =
        coordinator.submit_job(graph, OperatorRegistry::default_instance(), {}, checkpoint);
    if (!coordinator.await_job_completion(job, 600s)) {
      state.SkipWithError("the job did not complete");
      break;
    }
    if (const auto errors = coordinator.job_errors(job); !errors.empty()) {
      state.SkipWithError(errors.front().c_str());
      break;
    }
    if (interval_ms > 0) {
      state.PauseTiming();
      checkpoints += latest_marker_id_on_disk(checkpoint.checkpoint_dir, job, "COMPLETED-");
      std::filesystem::remove_all(checkpoint.checkpoint_dir);
      state.ResumeTiming();
    }
  }
  worker.stop();
  coordinator.stop();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records));
  state.counters["checkpoints_per_run"] =
      state.iterations() == 0 ? 0.0 : static_cast<double>(checkpoints) / static_cast<double>(state.iterations());
}

// The reference: no checkpoint directory, so no trigger, barrier or commit.
void BM_Int64JobWithoutCheckpoints(benchmark::State& state) { run_job(state, 0); }
BENCHMARK(BM_Int64JobWithoutCheckpoints)->Arg(1 << 22)->Arg(1 << 24)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Int64JobCheckpointEvery100ms(benchmark::State& state) { run_job(state, 100); }
BENCHMARK(BM_Int64JobCheckpointEvery100ms)->Arg(1 << 22)->Arg(1 << 24)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace rivul::cluster

int main(int argc, char** argv) {
  if (!bench::RunBenchmarks(argc, argv)) return 1;
  std::error_code ec;
  std::filesystem::remove_all(rivul::cluster::scratch(), ec);
  return 0;
}
