// One watchdog tick over 1024 worker sessions and 256 jobs, beside a loop
// that only walks the same tables under the same lock: what judging
// everybody's deadlines adds to merely visiting them.
#include <benchmark/benchmark.h>

#include "control/outbox.h"
#include "coordinator/coordinator.h"
#include "coordinator/job_state.h"
#include "coordinator/worker_session.h"

namespace rivul::cluster {

struct CoordinatorProbe {
  static void populate(Coordinator& c, std::size_t sessions, std::size_t jobs) {
    std::lock_guard lock(c.state_mutex_);
    for (std::size_t i = 0; i < sessions; ++i) {
      auto s = std::make_shared<Coordinator::WorkerConnection>();
      s->id = "w" + std::to_string(i);
      s->outbox = std::make_shared<Outbox>(nullptr, "worker '" + s->id + "'", OutboxLimits{});
      s->last_heard.store(steady_now_ns(), std::memory_order_release);
      s->slots_total = 4;
      s->session_number = i + 1;
      c.sessions_[s->id] = s;
    }
    for (std::size_t j = 1; j <= jobs; ++j) {
      auto job = std::make_shared<Coordinator::JobState>();
      job->job_id = j;
      for (std::uint32_t k = 0; k < 4; ++k) {
        const std::string worker = "w" + std::to_string((j * 4 + k) % sessions);
        DeploymentTask task;
        task.subtask_idx = k;
        job->tasks_by_worker[worker].push_back(task);
        job->placements_by_worker[worker].emplace_back(task.role, k);
      }
      job->tasks_total = 4;
      c.jobs_[j] = job;
    }
  }
  static void tick(Coordinator& c) { c.watchdog_tick_(); }
  // Visits what a tick visits: every session's liveness and every job's flags.
  static std::uint64_t walk(Coordinator& c) {
    std::lock_guard lock(c.state_mutex_);
    std::uint64_t seen = 0;
    for (const auto& [id, s] : c.sessions_) {
      if (s->lost.load(std::memory_order_acquire)) continue;
      seen += static_cast<std::uint64_t>(s->last_heard.load(std::memory_order_acquire)) & 1;
    }
    for (const auto& [id, job] : c.jobs_)
      seen += job->restarting + job->completed + job->cancel_requested + job->failing +
              (job->transport_hold_deadline != Coordinator::JobState::SteadyTime{});
    return seen;
  }
};

namespace {

Coordinator::Config bench_config() {
  Coordinator::Config config;
  config.heartbeat_timeout = std::chrono::hours(1);  // nobody is lost while it runs
  return config;
}

void BM_WatchdogTick(benchmark::State& state) {
  Coordinator coordinator(bench_config());
  CoordinatorProbe::populate(coordinator, 1024, 256);
  CoordinatorProbe::tick(coordinator);  // the first tick may report the time since construction
  for (auto _ : state) CoordinatorProbe::tick(coordinator);
}
BENCHMARK(BM_WatchdogTick)->Unit(benchmark::kMicrosecond);

void BM_WalkSameTables(benchmark::State& state) {
  Coordinator coordinator(bench_config());
  CoordinatorProbe::populate(coordinator, 1024, 256);
  for (auto _ : state) benchmark::DoNotOptimize(CoordinatorProbe::walk(coordinator));
}
BENCHMARK(BM_WalkSameTables)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace rivul::cluster

BENCHMARK_MAIN();
