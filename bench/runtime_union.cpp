// The union stage: the CPU an idle union takes while it waits on 8 open, empty
// inputs (counter union_cpu_percent: percent of one core), and the elements per
// second it merges from busy producers into one consumer, also beside many
// inputs that have ended. The union never touches the records of a batch, so
// the elements carry empty batches and the figure is the stage's own cost per
// element.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/dag.h"
#include "runtime/base/runtime_context.h"
#include "runtime/union_rebind.h"

namespace {

using rivul::Batch;
using rivul::BoundedChannel;
using rivul::StreamElement;
using Element = StreamElement<std::int64_t>;
using Channel = BoundedChannel<Element>;

class UnionRig {
 public:
  explicit UnionRig(std::size_t inputs) : dag_(1024) {
    std::vector<rivul::StageHandle<std::int64_t>> handles;
    for (std::size_t i = 0; i < inputs; ++i) {
      inputs_.push_back(std::make_shared<Channel>(1024));
      handles.push_back({inputs_.back(), 0});
    }
    out_ = dag_.union_streams<std::int64_t>(handles);
    thread_ = std::thread([this] {
      rivul::detail::StopPredicate stop = [this] { return stop_.load(std::memory_order_acquire); };
      dag_.runners().back().run(ctx_, stop);
    });
  }
  ~UnionRig() { shut_down(); }

  void shut_down() {
    if (!thread_.joinable()) return;
    stop_.store(true, std::memory_order_release);
    dag_.runners().back().cancel();
    thread_.join();
  }
  Channel& input(std::size_t i) { return *inputs_[i]; }
  Channel& output() { return *out_.channel; }
  double thread_cpu_seconds() {
    clockid_t clock;
    if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0) return 0;
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }

 private:
  rivul::Dag dag_;
  std::vector<std::shared_ptr<Channel>> inputs_;
  rivul::StageHandle<std::int64_t> out_;
  rivul::RuntimeContext ctx_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_UnionIdle(benchmark::State& state) {
  UnionRig rig(static_cast<std::size_t>(state.range(0)));
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const double cpu0 = rig.thread_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += rig.thread_cpu_seconds() - cpu0;
  }
  state.counters["union_cpu_percent"] = wall > 0 ? 100.0 * cpu / wall : 0;
}
BENCHMARK(BM_UnionIdle)->Arg(8)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_UnionThroughput(benchmark::State& state) {
  constexpr int kPerIteration = 4096;
  const auto inputs = static_cast<std::size_t>(state.range(0));
  UnionRig rig(inputs);
  std::vector<std::thread> producers;
  for (std::size_t i = 0; i < inputs; ++i) {
    producers.emplace_back([&rig, i] {
      while (rig.input(i).push(Element::data(Batch<std::int64_t>{}))) {
      }
    });
  }
  for (auto _ : state) {
    for (int k = 0; k < kPerIteration; ++k) benchmark::DoNotOptimize(rig.output().pop());
  }
  state.SetItemsProcessed(state.iterations() * kPerIteration);
  rig.shut_down();  // closes the inputs, so the producers' pushes fail
  for (auto& t : producers) t.join();
}
BENCHMARK(BM_UnionThroughput)->Arg(1)->Arg(3)->Arg(8)->UseRealTime();

// One busy input beside range(0) inputs that ended at the start: the figure at
// 0 is the reference of the same run. A union that kept visiting the inputs
// it ever had would lose throughput with their number.
void BM_UnionBesideEndedInputs(benchmark::State& state) {
  constexpr int kPerIteration = 4096;
  const auto ended = static_cast<std::size_t>(state.range(0));
  UnionRig rig(1 + ended);
  for (std::size_t i = 1; i <= ended; ++i) rig.input(i).close(false);
  std::thread producer([&rig] {
    while (rig.input(0).push(Element::data(Batch<std::int64_t>{}))) {
    }
  });
  for (auto _ : state) {
    for (int k = 0; k < kPerIteration; ++k) benchmark::DoNotOptimize(rig.output().pop());
  }
  state.SetItemsProcessed(state.iterations() * kPerIteration);
  rig.shut_down();
  producer.join();
}
BENCHMARK(BM_UnionBesideEndedInputs)->ArgName("ended")->Arg(0)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
