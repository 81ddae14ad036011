// An operator rescaled from 2 to 4 while its job runs: a coordinator and two
// workers in this process run a paced keyed job (a range source x2, multiply
// x2 keyed by value, a sink x3 that notes when each batch reaches it) with a
// checkpoint every 100 ms; the sink's other count makes both edges of the
// operator fan edges, which a cutover in place needs. Each iteration submits
// the job, waits for its first checkpoint, asks for the operator at 4 and
// follows its rescale status to Complete. Counters (medians over the iterations):
//   gap_ms       the longest pause in the sink's output from the last batch
//                before the request to the first one 300 ms after Complete
//                (the new subtasks may still be getting their peers then);
//   complete_ms  the time from the request to Complete;
//   steady_gap_ms the longest pause before the request, for reference;
//   in_place     the share of the rescales that cut over in place.
// The replan (the whole job drained and restored at the new parallelism)
// beside the hot cutover (the operator swapped in place while the rest of the
// job runs) in the same run. The target: the cutover's gap at most 0.5 of the
// replan's. Where the coordinator cannot cut over in place it replans, logs
// it, and in_place shows it.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "cluster/built_in_factories.h"
#include "cluster/job_graph.h"
#include "cluster/operator_registry.h"
#include "coordinator/coordinator.h"
#include "int64_job.h"
#include "median.h"
#include "operators/sink_operator.h"
#include "plugin/plugin.h"
#include "run_benchmarks.h"
#include "scratch_dir.h"
#include "worker/worker.h"

namespace rivul::cluster {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::median;

const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = bench::MakeScratchDir("rivul-bench-rescale");
  return dir;
}

// When each batch reached a sink subtask, across the subtasks of the job.
class Arrivals {
 public:
  void note() {
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    times_.push_back(now);
  }
  void clear() {
    std::lock_guard lock(mu_);
    times_.clear();
  }
  std::vector<Clock::time_point> sorted() const {
    std::lock_guard lock(mu_);
    std::vector<Clock::time_point> out = times_;
    std::sort(out.begin(), out.end());
    return out;
  }
  bool any_after(Clock::time_point t) const {
    std::lock_guard lock(mu_);
    return std::any_of(times_.begin(), times_.end(), [&](Clock::time_point x) { return x > t; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<Clock::time_point> times_;
};

Arrivals& arrivals() {
  static Arrivals a;
  return a;
}

class ArrivalSink final : public Sink<std::int64_t> {
 public:
  void on_data(const Batch<std::int64_t>& batch) override {
    if (!batch.empty()) arrivals().note();
  }
  std::string name() const override { return "arrival_sink"; }
};

// Through the plugin interface, as a host registers its own sink: that also
// gives the worker the subtask runner that acknowledges its barriers.
void register_arrival_sink() {
  static const bool registered = [] {
    plugin::PluginRegistry().register_sink<std::int64_t>(
        "bench_arrival_sink", [](const plugin::BuildContext&) { return std::make_shared<ArrivalSink>(); });
    return true;
  }();
  (void)registered;
}

// Long enough that the job outlives every rescale; each iteration cancels it.
JobGraphSpec paced_graph() {
  JobGraphSpec graph;
  graph.name = "rescale-gap";
  OperatorSpec mul = bench::op("mul", "multiply_int64", {"src"}, 2, {{"factor", "3"}}, "identity");
  mul.min_parallelism = 1;
  mul.max_parallelism = 4;
  graph.ops = {
      bench::op("src", "int64_range_source", {}, 2, {{"count", "100000000"}, {"delay_ms", "1"}}),
      mul,
      bench::op("sink", "bench_arrival_sink", {"mul"}, 3, {}),
  };
  return graph;
}

// Waits up to `timeout` for `done`, checking every millisecond.
template <typename F>
bool wait_for(F done, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The longest pause between consecutive arrivals from the last one at or
// before `request` to the first one after `settled`.
double longest_gap_ms(const std::vector<Clock::time_point>& times, Clock::time_point request,
                      Clock::time_point settled) {
  auto first = std::upper_bound(times.begin(), times.end(), request);
  if (first != times.begin()) --first;
  auto last = std::upper_bound(times.begin(), times.end(), settled);
  if (last == times.end() || first == times.end()) return -1.0;
  double gap = first == times.begin() && *first > request ? ms_between(request, *first) : 0.0;
  for (auto it = first; it != last; ++it) gap = std::max(gap, ms_between(*it, *std::next(it)));
  return gap;
}

// The longest pause between consecutive arrivals before `request`: the
// output's own unevenness, beside which the gaps above are read.
double steady_gap_ms(const std::vector<Clock::time_point>& times, Clock::time_point request) {
  double gap = 0.0;
  for (std::size_t i = 1; i < times.size() && times[i] <= request; ++i)
    gap = std::max(gap, ms_between(times[i - 1], times[i]));
  return gap;
}

void run_rescale(benchmark::State& state, bool hot) {
  ensure_built_ins_registered();
  register_arrival_sink();
  Coordinator::Config config;
  config.heartbeat_timeout = 10s;
  config.hot_rescale = hot;
  Coordinator coordinator(config);
  const std::uint16_t port = coordinator.start(0);
  Worker::Config worker_config;
  worker_config.slots = 6;
  Worker w1("w1", "127.0.0.1", worker_config);
  Worker w2("w2", "127.0.0.1", worker_config);
  w1.connect_to_coordinator("127.0.0.1", port);
  w2.connect_to_coordinator("127.0.0.1", port);
  coordinator.expect_workers({"w1", "w2"});
  const auto stop_all = [&] {
    w1.stop();
    w2.stop();
    coordinator.stop();
  };
  if (!coordinator.await_registrations(10s)) {
    state.SkipWithError("the workers did not register");
    stop_all();
    return;
  }
  const JobGraphSpec graph = paced_graph();
  std::vector<double> gaps;
  std::vector<double> completes;
  std::vector<double> steady;
  std::uint64_t cut_in_place = 0;
  std::uint64_t run = 0;
  const auto fail = [&](const std::string& why) { state.SkipWithError(why.c_str()); };
  for (auto _ : state) {
    arrivals().clear();
    CheckpointConfig checkpoint;
    const std::string name = std::string(hot ? "ckpt-hot-" : "ckpt-replan-") + std::to_string(++run);
    checkpoint.checkpoint_dir = (scratch() / name).string();
    checkpoint.interval_ms = 100;
    const std::uint64_t job = coordinator.submit_job(graph, OperatorRegistry::default_instance(), {}, checkpoint);
    if (!wait_for([&] { return coordinator.latest_completed_checkpoint(job) >= 1; }, 30s)) {
      fail("the job completed no checkpoint; sink batches: " + std::to_string(arrivals().sorted().size()));
      break;
    }
    const auto request = Clock::now();
    if (const auto result = coordinator.request_operator_rescale(job, "mul", 4); !result.accepted) {
      fail("rescale refused: " + result.message);
      break;
    }
    // An aborted cutover falls back to a replan, which also ends in Complete;
    // only a cutover in place completes with its cutover checkpoint on record.
    bool in_place = false;
    const bool reached = wait_for(
        [&] {
          const auto status = coordinator.operator_rescale_status(job, "mul");
          in_place = status && status->cutover_checkpoint_id != 0;
          return status && status->state == RescaleState::Complete && status->current_parallelism == 4;
        },
        60s);
    const auto complete = Clock::now();
    if (!reached) {
      fail("the rescale did not complete");
      break;
    }
    const auto settled = complete + 300ms;
    if (!wait_for([&] { return arrivals().any_after(settled); }, 30s)) {
      fail("no output after the rescale");
      break;
    }
    const auto times = arrivals().sorted();
    gaps.push_back(longest_gap_ms(times, request, settled));
    steady.push_back(steady_gap_ms(times, request));
    completes.push_back(ms_between(request, complete));
    cut_in_place += in_place ? 1 : 0;
    coordinator.cancel_job(job);
    if (!coordinator.await_job_completion(job, 60s)) {
      fail("the job did not end after its cancel");
      break;
    }
    std::error_code ec;
    std::filesystem::remove_all(checkpoint.checkpoint_dir, ec);
  }
  stop_all();
  state.counters["gap_ms"] = median(gaps);
  state.counters["complete_ms"] = median(completes);
  state.counters["steady_gap_ms"] = median(steady);
  state.counters["in_place"] =
      gaps.empty() ? 0.0 : static_cast<double>(cut_in_place) / static_cast<double>(gaps.size());
}

void BM_RescaleTwoToFourByReplan(benchmark::State& state) { run_rescale(state, false); }
BENCHMARK(BM_RescaleTwoToFourByReplan)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RescaleTwoToFourByHotCutover(benchmark::State& state) { run_rescale(state, true); }
BENCHMARK(BM_RescaleTwoToFourByHotCutover)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace rivul::cluster

int main(int argc, char** argv) {
  // Every edge over TCP, as between hosts, unless the caller set it: a
  // cutover rebinds the operator's listeners, which in-process channels
  // would bypass.
  ::setenv("RIVUL_DISABLE_LOCAL_DATA_PLANE", "1", 0);
  if (!bench::RunBenchmarks(argc, argv)) return 1;
  std::error_code ec;
  std::filesystem::remove_all(rivul::cluster::scratch(), ec);
  return 0;
}
