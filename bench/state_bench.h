#pragma once

// What the state backend benchmarks share: their keys and values, and put
// latency while checkpoints run, the longest put stall beside the longest
// checkpoint of the same run (the stall a lock held for the whole checkpoint
// would cause).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "state/state_backend.h"

namespace bench {

inline constexpr std::size_t kKeysPerThread = 10000;

inline const std::string& value64() {
  static const std::string value(64, 'v');
  return value;
}

// A 16-byte key: a keyed-state-like group byte, the thread, the index.
inline std::string make_key(std::size_t thread, std::size_t i) {
  std::string key(16, '0');
  key[0] = static_cast<char>(i % 128);
  key[1] = static_cast<char>('a' + thread % 26);
  for (std::size_t p = 15; i != 0 && p > 1; --p, i /= 10) key[p] = static_cast<char>('0' + i % 10);
  return key;
}

inline std::vector<std::string> keys_of(std::size_t thread) {
  std::vector<std::string> keys;
  keys.reserve(kKeysPerThread);
  for (std::size_t i = 0; i < kKeysPerThread; ++i) keys.push_back(make_key(thread, i));
  return keys;
}

struct PutStallRun {
  // Each thread overwrites its own keys round-robin.
  std::vector<std::vector<std::string>> keys_per_thread;
  std::string value;
  std::chrono::milliseconds duration{3000};
  std::chrono::milliseconds checkpoint_interval{100};
  // One checkpoint of the given id, as the runtime takes it.
  std::function<void(std::uint64_t)> checkpoint;
};

// Runs the puts on one thread per key set while another thread checkpoints
// every interval, and reports: puts_per_s, worst_put_ms (the longest put, the
// target is under 10 ms), puts_over_10ms (how many), blocked_fraction (the
// share of put time spent in puts over 1 ms, per thread), checkpoints,
// longest_checkpoint_ms and stall_per_checkpoint (worst put / longest
// checkpoint).
inline void measure_put_stall(benchmark::State& state, rivul::StateBackend& backend, const PutStallRun& run) {
  using clock = std::chrono::steady_clock;
  std::atomic<bool> stop{false};
  std::uint64_t checkpoints = 0;
  std::int64_t checkpoint_ns = 0;
  std::thread checkpointer([&] {
    std::uint64_t id = 1000;
    while (!stop.load()) {
      const auto t0 = clock::now();
      run.checkpoint(id++);
      checkpoint_ns = std::max<std::int64_t>(checkpoint_ns, (clock::now() - t0).count());
      ++checkpoints;
      std::this_thread::sleep_for(run.checkpoint_interval);
    }
  });
  struct PerThread {
    std::uint64_t puts = 0, over_10ms = 0;
    std::int64_t worst_ns = 0, blocked_ns = 0;
  };
  std::vector<PerThread> results(run.keys_per_thread.size());
  const auto begin = clock::now();
  std::vector<std::thread> putters;
  for (std::size_t t = 0; t < run.keys_per_thread.size(); ++t) {
    putters.emplace_back([&, t] {
      const auto& keys = run.keys_per_thread[t];
      PerThread& r = results[t];
      std::size_t i = 0;
      while (clock::now() - begin < run.duration) {
        const auto t0 = clock::now();
        backend.put(1, keys[i], run.value);
        const std::int64_t ns = (clock::now() - t0).count();
        r.worst_ns = std::max(r.worst_ns, ns);
        if (ns > 1'000'000) r.blocked_ns += ns;
        if (ns > 10'000'000) ++r.over_10ms;
        ++r.puts;
        if (++i == keys.size()) i = 0;
      }
    });
  }
  for (auto& p : putters) p.join();
  const double elapsed_ns = static_cast<double>((clock::now() - begin).count());
  stop = true;
  checkpointer.join();
  PerThread total;
  for (const auto& r : results) {
    total.puts += r.puts;
    total.over_10ms += r.over_10ms;
    total.worst_ns = std::max(total.worst_ns, r.worst_ns);
    total.blocked_ns += r.blocked_ns;
  }
  const double threads = static_cast<double>(std::max<std::size_t>(1, results.size()));
  state.counters["puts_per_s"] = static_cast<double>(total.puts) / elapsed_ns * 1e9;
  state.counters["worst_put_ms"] = static_cast<double>(total.worst_ns) / 1e6;
  state.counters["puts_over_10ms"] = static_cast<double>(total.over_10ms);
  state.counters["blocked_fraction"] = static_cast<double>(total.blocked_ns) / elapsed_ns / threads;
  state.counters["checkpoints"] = static_cast<double>(checkpoints);
  state.counters["longest_checkpoint_ms"] = static_cast<double>(checkpoint_ns) / 1e6;
  state.counters["stall_per_checkpoint"] = static_cast<double>(total.worst_ns) / static_cast<double>(checkpoint_ns);
}

}  // namespace bench
