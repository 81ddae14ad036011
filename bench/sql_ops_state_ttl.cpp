// The state time-to-live tracker's expiry check, run at every accepted
// watermark: 10^6 tracked keys of which 1% are due, found by the tracker
// beside one pass over every deadline of a plain hash map of the same keys
// (items: keys found due per second).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "sql_ops/state_ttl.h"

namespace {

constexpr std::int64_t kKeys = 1'000'000;
constexpr std::int64_t kDue = kKeys / 100;
constexpr std::int64_t kTtl = 1000;
constexpr std::int64_t kWatermark = 1000;

std::string key_of(std::int64_t i) { return "key-" + std::to_string(i); }

// Keys 0 .. kDue-1 touched at time 0 (deadline 1000), the others at 5000.
rivul::sql::StateTtlTracker& tracker() {
  static rivul::sql::StateTtlTracker* t = [] {
    auto* made = new rivul::sql::StateTtlTracker(kTtl, true);
    for (std::int64_t i = 0; i < kKeys; ++i) {
      made->observe_event_time(i < kDue ? 0 : 5000);
      made->touch(key_of(i));
    }
    made->advance_watermark(kWatermark);
    return made;
  }();
  return *t;
}

void BM_TrackerExpired(benchmark::State& state) {
  rivul::sql::StateTtlTracker& t = tracker();
  std::size_t found = 0;
  for (auto _ : state) {
    std::vector<std::string> due = t.expired();
    found = due.size();
    benchmark::DoNotOptimize(due);
  }
  if (found != static_cast<std::size_t>(kDue)) state.SkipWithError("the tracker found another number of due keys");
  state.SetItemsProcessed(static_cast<std::int64_t>(found) * state.iterations());
}
BENCHMARK(BM_TrackerExpired)->Unit(benchmark::kMillisecond);

// The reference: every deadline looked at once per check.
void BM_PassOverEveryDeadline(benchmark::State& state) {
  std::unordered_map<std::string, std::int64_t> deadlines;
  deadlines.reserve(kKeys);
  for (std::int64_t i = 0; i < kKeys; ++i) deadlines.emplace(key_of(i), (i < kDue ? 0 : 5000) + kTtl);
  std::size_t found = 0;
  for (auto _ : state) {
    std::vector<std::string> due;
    for (const auto& [key, at] : deadlines) {
      if (at <= kWatermark) due.push_back(key);
    }
    found = due.size();
    benchmark::DoNotOptimize(due);
  }
  if (found != static_cast<std::size_t>(kDue)) state.SkipWithError("the pass found another number of due keys");
  state.SetItemsProcessed(static_cast<std::int64_t>(found) * state.iterations());
}
BENCHMARK(BM_PassOverEveryDeadline)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
