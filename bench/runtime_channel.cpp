// Throughput of a bounded channel carrying batches of 1024 int64 records, with
// and without a memory budget, from 1 and 4 producer threads into one
// consumer. Batches are built once and recycled between iterations, so the
// figures are the channel's own cost (push, pop, budget accounting), not that
// of building records.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/stream_element.h"
#include "runtime/base/bounded_channel.h"
#include "memory/memory_budget.h"

namespace {

using rivul::Batch;
using rivul::BoundedChannel;
using rivul::StreamElement;
using Element = StreamElement<std::int64_t>;

constexpr std::size_t kRecords = 1024;
constexpr std::size_t kChunk = 256;  // batches per producer per iteration

Batch<std::int64_t> make_batch() {
  Batch<std::int64_t> b;
  b.records.reserve(kRecords);
  for (std::size_t i = 0; i < kRecords; ++i) b.emplace(static_cast<std::int64_t>(i), 1000);
  return b;
}

class Harness {
 public:
  Harness(int producers, bool budgeted) : pools_(static_cast<std::size_t>(producers)) {
    if (budgeted) {
      budget_ = std::make_shared<rivul::MemoryBudget>(0, "execution");
      channel_.set_memory_budget(budget_, [](const Element& e) { return rivul::stream_element_retained_bytes(e); });
    }
    for (auto& pool : pools_) {
      for (std::size_t i = 0; i < kChunk; ++i) pool.push_back(make_batch());
    }
    for (int p = 0; p < producers; ++p) threads_.emplace_back([this, p] { produce_(static_cast<std::size_t>(p)); });
  }
  ~Harness() {
    {
      std::lock_guard g(m_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Lets every producer push its chunk.
  void go() {
    done_.store(0);
    {
      std::lock_guard g(m_);
      ++generation_;
    }
    cv_.notify_all();
  }
  BoundedChannel<Element>& channel() { return channel_; }
  std::size_t total() const { return pools_.size() * kChunk; }

  // Gives the popped batches back to the producers once they are all done.
  void recycle(std::vector<Batch<std::int64_t>>& returned) {
    while (done_.load() != static_cast<int>(pools_.size())) std::this_thread::yield();
    std::size_t k = 0;
    for (auto& pool : pools_) {
      for (auto& b : pool) b = std::move(returned[k++]);
    }
    returned.clear();
  }
  std::uint64_t budget_used() const { return budget_ ? budget_->used() : 0; }

 private:
  void produce_(std::size_t p) {
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock g(m_);
        cv_.wait(g, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
      }
      for (auto& b : pools_[p]) channel_.push(Element::data(std::move(b)));
      done_.fetch_add(1);
    }
  }

  BoundedChannel<Element> channel_{1024};
  std::shared_ptr<rivul::MemoryBudget> budget_;
  std::vector<std::vector<Batch<std::int64_t>>> pools_;
  std::vector<std::thread> threads_;
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
  std::atomic<int> done_{0};
};

void BM_ChannelBatches(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const bool budgeted = state.range(1) != 0;
  Harness h(producers, budgeted);
  std::vector<Batch<std::int64_t>> returned;
  returned.reserve(h.total());
  std::uint64_t batches = 0;
  for (auto _ : state) {
    h.go();
    for (std::size_t i = 0; i < h.total(); ++i) {
      auto e = h.channel().pop();
      returned.push_back(std::move(e->batch()));
    }
    batches += h.total();
    state.PauseTiming();
    h.recycle(returned);
    state.ResumeTiming();
  }
  if (h.budget_used() != 0) state.SkipWithError("budget did not return to 0");
  state.counters["batches/s"] = benchmark::Counter(static_cast<double>(batches), benchmark::Counter::kIsRate);
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(batches * kRecords), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ChannelBatches)
    ->ArgNames({"producers", "budget"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({4, 0})
    ->Args({4, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Push and pop on one thread: the uncontended cost of one batch's trip
// through a channel (lock, queue slot, and with a budget the estimate and the
// reservation), without any thread hand-off.
void BM_ChannelUncontended(benchmark::State& state) {
  BoundedChannel<Element> ch(1024);
  std::shared_ptr<rivul::MemoryBudget> budget;
  if (state.range(0) != 0) {
    budget = std::make_shared<rivul::MemoryBudget>(0, "execution");
    ch.set_memory_budget(budget, [](const Element& e) { return rivul::stream_element_retained_bytes(e); });
  }
  Batch<std::int64_t> b = make_batch();
  for (auto _ : state) {
    ch.push(Element::data(std::move(b)));
    b = std::move(ch.pop()->batch());
  }
  state.counters["batches/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kRecords), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChannelUncontended)->ArgName("budget")->Arg(0)->Arg(1);

// One element at a time between two threads, without recycling overhead: the
// producer pushes watermarks (no allocation) and the consumer pops them.
void BM_ChannelControlElements(benchmark::State& state) {
  BoundedChannel<Element> ch(1024);
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    std::int64_t t = 0;
    while (!stop.load(std::memory_order_relaxed)) ch.push(rivul::Watermark{t++, false});
  });
  std::uint64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ch.pop());
    ++n;
  }
  stop = true;
  ch.close();
  producer.join();
  state.counters["elements/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChannelControlElements)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
