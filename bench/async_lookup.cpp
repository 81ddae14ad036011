// The asynchronous call operator against a hand loop: 10^5 lookups of a
// service that answers each on a pool thread 1 ms after it came (as a client
// library's own thread answers its requests), at most 64 outstanding. The
// hand loop makes the same calls and keeps a window of 64 futures, waiting for
// the oldest; the operator's calls await an async::Completion that the pool
// thread completes. rows_per_s of each, the operator's ratio to the hand
// loop's (vs_hand_loop, from the hand loop run just before it) and the calling
// thread's CPU time per second of wall time (stage_cores).
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "async/completion.h"
#include "async/completion_executor.h"
#include "async/task.h"
#include "operators/async_lookup_operator.h"

namespace rivul {
namespace {

constexpr std::int64_t kLookups = 100'000;
constexpr std::size_t kInFlight = 64;
constexpr std::int64_t kBatch = 256;
constexpr auto kLatency = std::chrono::milliseconds(1);

// Requests in the order they came, each answered once it is 1 ms old, by one
// loop that runs on a pool thread and sleeps until the oldest is due.
class DelayedService {
 public:
  DelayedService() : pool_(1) {
    pool_.submit_blocking([this] { loop_(); });
  }
  ~DelayedService() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_one();
  }

  void call(std::function<void()> answer) {
    bool was_empty = false;
    {
      std::lock_guard lock(mutex_);
      was_empty = requests_.empty();
      requests_.push_back({std::chrono::steady_clock::now() + kLatency, std::move(answer)});
    }
    // Later requests are due later: the loop only sleeps on an empty queue
    // without a deadline.
    if (was_empty) cv_.notify_one();
  }

 private:
  struct Request {
    std::chrono::steady_clock::time_point due;
    std::function<void()> answer;
  };

  void loop_() {
    std::unique_lock lock(mutex_);
    std::vector<Request> due;
    while (!stopping_) {
      if (requests_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      if (requests_.front().due > now) {
        cv_.wait_until(lock, requests_.front().due);
        continue;
      }
      while (!requests_.empty() && requests_.front().due <= now) {
        due.push_back(std::move(requests_.front()));
        requests_.pop_front();
      }
      lock.unlock();
      for (Request& r : due) r.answer();
      due.clear();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Request> requests_;
  bool stopping_ = false;
  async::ThreadPoolCompletionExecutor pool_;  // last: joined before the rest goes
};

DelayedService& service() {
  static DelayedService instance;
  return instance;
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Wall and calling-thread CPU time of one run.
struct Measure {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = thread_cpu_seconds();
  double seconds = 0;
  double cpu_used = 0;
  void stop() {
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    cpu_used = thread_cpu_seconds() - cpu;
  }
};

double g_hand_loop_rows_per_s = 0;

void report(benchmark::State& state, double seconds, double cpu, std::int64_t rows) {
  const double rate = static_cast<double>(rows) / seconds;
  state.counters["rows_per_s"] = rate;
  state.counters["stage_cores"] = cpu / seconds;
  state.SetItemsProcessed(rows);
  if (rows != kLookups * static_cast<std::int64_t>(state.iterations())) state.SkipWithError("rows were lost");
}

void BM_HandLoopOfFutures(benchmark::State& state) {
  double seconds = 0;
  double cpu = 0;
  std::int64_t rows = 0;
  for (auto _ : state) {
    Measure m;
    std::deque<std::future<std::int64_t>> window;
    const auto take_oldest = [&] {
      benchmark::DoNotOptimize(window.front().get());
      window.pop_front();
      ++rows;
    };
    for (std::int64_t i = 0; i < kLookups; ++i) {
      if (window.size() == kInFlight) take_oldest();
      auto promise = std::make_shared<std::promise<std::int64_t>>();
      window.push_back(promise->get_future());
      service().call([promise, i] { promise->set_value(i * 2); });
    }
    while (!window.empty()) take_oldest();
    m.stop();
    seconds += m.seconds;
    cpu += m.cpu_used;
  }
  report(state, seconds, cpu, rows);
  g_hand_loop_rows_per_s = static_cast<double>(rows) / seconds;
}

async::Task<std::int64_t> look_up(std::int64_t key) {
  auto answer = std::make_shared<std::int64_t>(0);
  async::Completion done;
  service().call([answer, done, key] {
    *answer = key * 2;
    done.complete();
  });
  co_await done;
  co_return *answer;
}

void BM_AsyncLookupOperator(benchmark::State& state) {
  double seconds = 0;
  double cpu = 0;
  std::int64_t rows = 0;
  for (auto _ : state) {
    AsyncLookupOperator<std::int64_t, std::int64_t> op([](const std::int64_t& key) { return look_up(key); },
                                                       kInFlight, true, "lookup");
    Emitter<std::int64_t> out([&rows](StreamElement<std::int64_t> e) {
      if (e.is_data()) rows += static_cast<std::int64_t>(e.batch().rows().size());
      return true;
    });
    Measure m;
    for (std::int64_t first = 0; first < kLookups; first += kBatch) {
      Batch<std::int64_t>::Rows batch;
      for (std::int64_t i = first; i < first + kBatch && i < kLookups; ++i) {
        batch.push_back(Record<std::int64_t>{i, i, std::nullopt});
      }
      op.process(StreamElement<std::int64_t>::data(Batch<std::int64_t>(std::move(batch))), out);
    }
    op.flush(out);
    m.stop();
    seconds += m.seconds;
    cpu += m.cpu_used;
  }
  report(state, seconds, cpu, rows);
  if (g_hand_loop_rows_per_s > 0) {
    state.counters["vs_hand_loop"] = (static_cast<double>(rows) / seconds) / g_hand_loop_rows_per_s;
  }
}

BENCHMARK(BM_HandLoopOfFutures)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AsyncLookupOperator)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace rivul

BENCHMARK_MAIN();
