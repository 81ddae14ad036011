// The integer job (a range source x2, multiply x3 keyed by value, a file
// sink x2) deployed by a coordinator on one worker, in this process or in a
// child process, whose edges use the in-process data plane, beside the same
// graph on the local executor in the same run (at the job's parallelism, and
// with one subtask per operator); and on two worker processes (children of
// this binary) whose every edge is TCP. Records per second of the job; an
// argument is the records of one run (1024 shows what a job costs besides
// its records: deployment, listeners, the peer exchange, the reports). The
// ratios to hold on to are BM_BesideLocalExecutor's: the job and its
// reference in turns within one run, medians over the turns.
//
// Run as "bench_worker_job --rivul-worker <id> <port>" it is one such child.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cluster/built_in_factories.h"
#include "cluster/built_in_io.h"
#include "cluster/built_in_operators.h"
#include "cluster/job_planner.h"
#include "cluster/operator_registry.h"
#include "cluster/runner_registry.h"
#include "cluster/typed_wiring.h"
#include "coordinator/coordinator.h"
#include "logging/logging.h"
#include "runtime/dag.h"
#include "runtime/local_executor.h"
#include "runtime/parallel_stage_impl.h"
#include "worker/worker.h"
#include "int64_job.h"
#include "median.h"
#include "run_benchmarks.h"

extern char** environ;

namespace rivul::cluster {
namespace {

using namespace std::chrono_literals;
using bench::int64_graph;

// Records of one job run; the benchmarks' argument.
std::uint64_t records_of(const benchmark::State& state) { return static_cast<std::uint64_t>(state.range(0)); }

std::string bench_dir() {
  static const std::string dir = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "rivul-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return templ;
  }();
  return dir;
}

JobPlan int64_plan(const std::string& out, std::uint64_t records) {
  ensure_built_ins_registered();
  return plan_job(int64_graph(out, records), OperatorRegistry::default_instance(), RunnerRegistry::default_instance());
}

plugin::BuildContext context(const OperatorSpec& o, std::uint32_t subtask, std::uint32_t parallelism) {
  plugin::BuildContext ctx;
  ctx.params = o.params;
  ctx.subtask_index = subtask;
  ctx.parallelism = parallelism;
  return ctx;
}

// The same graph on the local executor at the job's parallelism: two source
// subtasks, three multiply subtasks fed by value, two file sink subtasks
// fed in turn through a pass-through stage (the executor's parallel sinks
// take one upstream subtask each). The first operator error, or empty.
std::string run_local_parallel(const JobGraphSpec& graph) {
  const auto by_value = [](const std::int64_t& v) { return static_cast<std::uint64_t>(v); };
  Dag dag(1024);
  auto sources = dag.add_parallel_source<std::int64_t>(
      [&](std::uint64_t i) { return make_int64_range_source(context(graph.ops[0], static_cast<std::uint32_t>(i), 2)); },
      2);
  auto multiplied = dag.add_parallel_operator_shuffled<std::int64_t, std::int64_t>(
      std::move(sources),
      [&](std::uint64_t i) { return make_multiply_int64(context(graph.ops[1], static_cast<std::uint32_t>(i), 3)); },
      3, by_value);
  std::uint64_t turn = 0;
  auto passed = dag.add_parallel_operator_shuffled<std::int64_t, std::int64_t>(
      std::move(multiplied), [&](std::uint64_t) { return make_identity_int64(plugin::BuildContext{}); }, 2,
      [turn](const std::int64_t&) mutable { return turn++; });
  dag.add_parallel_sink<std::int64_t>(
      std::move(passed),
      [&](std::uint64_t i) { return make_file_int64_sink(context(graph.ops[2], static_cast<std::uint32_t>(i), 2)); },
      2);
  LocalExecutor executor(std::move(dag), JobConfig{});
  executor.run();
  return executor.operator_errors().empty() ? std::string() : executor.operator_errors().front().second;
}

void BM_LocalExecutorParallel(benchmark::State& state) {
  ensure_built_ins_registered();
  const JobGraphSpec graph = int64_graph(bench_dir() + "/parallel.out", records_of(state));
  for (auto _ : state) {
    if (const std::string error = run_local_parallel(graph); !error.empty()) state.SkipWithError(error.c_str());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records_of(state)));
}
BENCHMARK(BM_LocalExecutorParallel)->Arg(1 << 10)->Arg(1 << 22)->Arg(1 << 24)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same operators on the local executor one subtask each: both sources
// through one union, one multiply, one file sink.
void BM_LocalExecutor(benchmark::State& state) {
  ensure_built_ins_registered();
  const JobGraphSpec graph = int64_graph(bench_dir() + "/local.out", records_of(state));
  for (auto _ : state) {
    Dag dag(1024);
    std::vector<std::shared_ptr<void>> sources;
    for (std::uint32_t i = 0; i < 2; ++i) sources.push_back(make_int64_range_source(context(graph.ops[0], i, 2)));
    const auto merged = build_typed_input_stage<std::int64_t>(dag, sources, nullptr, nullptr, {});
    const auto multiplied = dag.add_operator(merged, make_multiply_int64(context(graph.ops[1], 0, 1)));
    dag.add_sink(multiplied, make_file_int64_sink(context(graph.ops[2], 0, 1)));
    LocalExecutor executor(std::move(dag), JobConfig{});
    executor.run();
    if (!executor.operator_errors().empty()) state.SkipWithError(executor.operator_errors().front().second.c_str());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records_of(state)));
}
BENCHMARK(BM_LocalExecutor)->Arg(1 << 10)->Arg(1 << 22)->Arg(1 << 24)->Unit(benchmark::kMillisecond)->UseRealTime();

Coordinator::Config coordinator_config() {
  Coordinator::Config config;
  config.heartbeat_timeout = 10s;
  return config;
}

// One deployment of `plan` to its end: the failure, or empty.
std::string run_job(Coordinator& coordinator, const JobPlan& plan) {
  coordinator.deploy(plan);
  if (!coordinator.await_completion(300s)) return "the job did not complete";
  const auto errors = coordinator.errors();
  return errors.empty() ? std::string() : errors.front();
}

void run_jobs(benchmark::State& state, Coordinator& coordinator) {
  const JobPlan plan = int64_plan(bench_dir() + "/cluster.out", records_of(state));
  for (auto _ : state) {
    if (const std::string error = run_job(coordinator, plan); !error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records_of(state)));
}

// Coordinator and one worker in this process: every edge in process.
void BM_OneWorkerLocalPlane(benchmark::State& state) {
  Coordinator coordinator(coordinator_config());
  const std::uint16_t port = coordinator.start(0);
  Worker::Config config;
  config.slots = 16;
  Worker worker("w1", "127.0.0.1", config);
  worker.connect_to_coordinator("127.0.0.1", port);
  coordinator.expect_workers({"w1"});
  if (!coordinator.await_registrations(10s)) state.SkipWithError("the worker did not register");
  run_jobs(state, coordinator);
  worker.stop();
  coordinator.stop();
}
BENCHMARK(BM_OneWorkerLocalPlane)->Arg(1 << 10)->Arg(1 << 22)->Arg(1 << 24)->Unit(benchmark::kMillisecond)->UseRealTime();

enum class DataPlane : std::uint8_t { local, tcp_only };

// A worker child of this binary; killed and reaped however the run ends.
class WorkerProcess {
 public:
  WorkerProcess(const std::string& id, std::uint16_t port, std::uint32_t slots, DataPlane plane) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    stdin_ = in[1];
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    if (plane == DataPlane::tcp_only) env.emplace_back("RIVUL_DISABLE_LOCAL_DATA_PLANE=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", flag = "--rivul-worker", port_text = std::to_string(port),
                slot_text = std::to_string(slots), name = id;
    char* argv[] = {self.data(), flag.data(), name.data(), port_text.data(), slot_text.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (::posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
  }
  ~WorkerProcess() {
    if (stdin_ >= 0) ::close(stdin_);  // its cue to stop
    if (pid_ <= 0) return;
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// The worker processes of a job beside this process's coordinator: one
// with every subtask and its edges in process, or two whose every edge is
// TCP. Empty when they did not register.
std::vector<std::unique_ptr<WorkerProcess>> start_workers(Coordinator& coordinator, std::uint16_t port, int count) {
  std::vector<std::unique_ptr<WorkerProcess>> workers;
  std::vector<std::string> ids;
  for (int i = 1; i <= count; ++i) {
    ids.push_back("w" + std::to_string(i));
    workers.push_back(count == 1 ? std::make_unique<WorkerProcess>(ids.back(), port, 16, DataPlane::local)
                                 : std::make_unique<WorkerProcess>(ids.back(), port, 4, DataPlane::tcp_only));
  }
  coordinator.expect_workers(ids);
  if (!coordinator.await_registrations(30s)) workers.clear();
  return workers;
}

void run_on_worker_processes(benchmark::State& state, int count) {
  Coordinator coordinator(coordinator_config());
  const std::uint16_t port = coordinator.start(0);
  const auto workers = start_workers(coordinator, port, count);
  if (workers.empty()) {
    state.SkipWithError("the workers did not register");
  } else {
    run_jobs(state, coordinator);
  }
  coordinator.stop();
}

// Coordinator here, every subtask on one worker process: its edges in process.
void BM_OneWorkerProcessLocalPlane(benchmark::State& state) { run_on_worker_processes(state, 1); }
BENCHMARK(BM_OneWorkerProcessLocalPlane)
    ->Arg(1 << 10)
    ->Arg(1 << 22)
    ->Arg(1 << 24)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Coordinator here, the subtasks on two worker processes over TCP edges.
void BM_TwoWorkerProcessesTcp(benchmark::State& state) { run_on_worker_processes(state, 2); }
BENCHMARK(BM_TwoWorkerProcessesTcp)->Arg(1 << 10)->Arg(1 << 22)->Arg(1 << 24)->Unit(benchmark::kMillisecond)->UseRealTime();

// An empty directory of its own for one side's files.
std::string fresh_dir(const std::string& name) {
  const std::string dir = bench_dir() + "/" + name;
  std::filesystem::create_directories(dir);
  return dir;
}

// The time of one run; its files are deleted after it, untimed, so that
// neither side truncates the other run's output when it opens its files,
// and the page cache is not left to write back hundreds of megabytes
// while the next run is timed.
double seconds_of(const std::function<std::string()>& run, const std::string& dir, std::string& error) {
  const auto start = std::chrono::steady_clock::now();
  error = run();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const auto& file : std::filesystem::directory_iterator(dir)) std::filesystem::remove(file.path());
  return seconds;
}

// The job on one or two worker processes (the first argument) and its
// reference, the local executor at the job's parallelism, in turns within
// one run: each iteration times one run of both, the two in alternating
// order, so that both meet the same load of a shared machine. Both times
// span the same: building the subtasks and opening the files, the records,
// and the end of every subtask (for the job also its deployment and the
// report of its end); the worker processes start and each side takes one
// run before the first timed one, so neither pays for first use of its
// memory. The time shown is the job's; the counters give the median
// records/s of each side and the median of the iterations' ratios. Pin it
// to idle cores: where other programs run, the job's forty-odd threads take
// a larger share of the cores from them than the reference's nine do, and
// the ratio flatters the job.
void BM_BesideLocalExecutor(benchmark::State& state) {
  ensure_built_ins_registered();
  const std::uint64_t records = static_cast<std::uint64_t>(state.range(1));
  Coordinator coordinator(coordinator_config());
  const std::uint16_t port = coordinator.start(0);
  const auto workers = start_workers(coordinator, port, static_cast<int>(state.range(0)));
  if (workers.empty()) {
    state.SkipWithError("the workers did not register");
    coordinator.stop();
    return;
  }
  const std::string local_dir = fresh_dir("beside-local"), job_dir = fresh_dir("beside-job");
  const JobGraphSpec graph = int64_graph(local_dir + "/out", records);
  const JobPlan plan = int64_plan(job_dir + "/out", records);
  const std::function<std::string()> local = [&] { return run_local_parallel(graph); };
  const std::function<std::string()> job = [&] { return run_job(coordinator, plan); };
  std::string error;
  if (seconds_of(local, local_dir, error); error.empty()) seconds_of(job, job_dir, error);
  std::vector<double> local_rates, job_rates, ratios;
  bool job_first = false;
  for (auto _ : state) {
    if (!error.empty()) break;
    std::string other;
    const double first = seconds_of(job_first ? job : local, job_first ? job_dir : local_dir, error);
    const double second = seconds_of(job_first ? local : job, job_first ? local_dir : job_dir, other);
    if (error.empty()) error = other;
    const double job_s = job_first ? first : second;
    const double local_s = job_first ? second : first;
    state.SetIterationTime(job_s);
    local_rates.push_back(static_cast<double>(records) / local_s);
    job_rates.push_back(static_cast<double>(records) / job_s);
    ratios.push_back(local_s / job_s);
    job_first = !job_first;
  }
  if (!error.empty()) state.SkipWithError(error.c_str());
  coordinator.stop();
  state.counters["local_per_s"] = bench::median(local_rates);
  state.counters["job_per_s"] = bench::median(job_rates);
  state.counters["vs_local"] = bench::median(ratios);
}
BENCHMARK(BM_BesideLocalExecutor)
    ->ArgNames({"workers", "records"})
    ->Args({1, 1 << 22})
    ->Args({2, 1 << 22})
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_BesideLocalExecutor)
    ->ArgNames({"workers", "records"})
    ->Args({1, 1 << 24})
    ->Args({2, 1 << 24})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

int run_worker_process(const std::string& id, std::uint16_t port, std::uint32_t slots) {
  Worker::Config config;
  config.slots = slots;
  Worker worker(id, "127.0.0.1", config);
  worker.connect_to_coordinator("127.0.0.1", port);
  char buf[64];
  while (::read(0, buf, sizeof(buf)) > 0) {
  }
  worker.stop();
  return 0;
}

}  // namespace
}  // namespace rivul::cluster

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--rivul-worker") == 0) {
    return rivul::cluster::run_worker_process(argv[2], static_cast<std::uint16_t>(std::stoul(argv[3])),
                                              static_cast<std::uint32_t>(std::stoul(argv[4])));
  }
  if (!bench::RunBenchmarks(argc, argv)) return 1;
  std::filesystem::remove_all(rivul::cluster::bench_dir());
  return 0;
}
