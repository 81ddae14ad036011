// The keyed interval join: matches per second over 10^6 records per side with
// 1000 keys, as a graph on the executor, beside a hand-written symmetric hash
// join loop over the same elements in the same order (items: matches found).
// Left record i has key i % 1000 and time i, right record i the same key and
// time i + 500; bounds of 1000 ms on both sides give about two matches per
// left record. Each side sends batches of 1000 records, each followed by a
// watermark at its last time, so the buffers stay a few entries per key.
// State-backed, the join keeps its buffers in the keyed state of an in-memory
// backend, and both sides carry a checkpoint barrier every 10 batches: 100
// checkpoints, each storing the changed buffers and taking a snapshot. A
// reader stage behind the join reads every value of its output.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/codec.h"
#include "runtime/dag.h"
#include "runtime/local_executor.h"
#include "runtime/base/runtime_context.h"
#include "state/in_memory_state_backend.h"

namespace {

using rivul::Batch;
using rivul::BoundedChannel;
using rivul::StreamElement;
using Element = StreamElement<std::int64_t>;
using Channel = BoundedChannel<Element>;

constexpr std::int64_t kRecords = 1'000'000;
constexpr std::int64_t kKeys = 1000;
constexpr std::int64_t kBatch = 1000;
constexpr std::int64_t kBound = 1000;
constexpr std::int64_t kRightValueBase = 1'000'000'000;  // a multiple of kKeys: same key as the left
constexpr std::int64_t kBatchesPerCheckpoint = 10;

// With `checkpoints`, a barrier follows every kBatchesPerCheckpoint-th
// watermark.
std::vector<Element> side(std::int64_t value_base, std::int64_t time_shift, bool checkpoints) {
  std::vector<Element> out;
  std::uint64_t checkpoint = 0;
  for (std::int64_t first = 0; first < kRecords; first += kBatch) {
    Batch<std::int64_t> b;
    b.records.reserve(kBatch);
    for (std::int64_t i = first; i < first + kBatch; ++i) b.emplace(value_base + i, i + time_shift);
    out.push_back(Element::data(std::move(b)));
    out.emplace_back(rivul::Watermark{first + kBatch - 1 + time_shift, false});
    if (checkpoints && (first / kBatch + 1) % kBatchesPerCheckpoint == 0) {
      out.emplace_back(rivul::CheckpointBarrier{++checkpoint, false, rivul::CheckpointBarrier::Mode::Aligned});
    }
  }
  return out;
}

const std::vector<Element>& left_elements(bool checkpoints = false) {
  static const std::vector<Element> plain = side(0, 0, false);
  static const std::vector<Element> with_barriers = side(0, 0, true);
  return checkpoints ? with_barriers : plain;
}
const std::vector<Element>& right_elements(bool checkpoints = false) {
  static const std::vector<Element> plain = side(kRightValueBase, 500, false);
  static const std::vector<Element> with_barriers = side(kRightValueBase, 500, true);
  return checkpoints ? with_barriers : plain;
}

std::int64_t key_of(const std::int64_t& v) { return v % kKeys; }

std::string joined(const std::optional<std::int64_t>& l, const std::optional<std::int64_t>& r) {
  return std::to_string(l.value_or(0)) + ":" + std::to_string(r.value_or(0));
}

std::shared_ptr<Channel> filled(const std::vector<Element>& elements) {
  auto channel = std::make_shared<Channel>(elements.size());
  for (const Element& e : elements) channel->push(e);
  channel->close(false);
  return channel;
}

// The same elements through a plain symmetric hash join on one thread: per key
// a vector of (time, value) per side, probing the other side on arrival and
// purging at each advance of the smaller watermark. Builds the same output
// text per match; returns the number of matches.
std::uint64_t hand_written_hash_join() {
  using Entries = std::vector<std::pair<std::int64_t, std::int64_t>>;
  std::unordered_map<std::int64_t, Entries> left, right;
  std::int64_t left_wm = INT64_MIN, right_wm = INT64_MIN, combined = INT64_MIN;
  std::uint64_t matches = 0;
  auto purge = [](std::unordered_map<std::int64_t, Entries>& side, std::int64_t below) {
    for (auto it = side.begin(); it != side.end();) {
      std::erase_if(it->second, [&](const auto& e) { return e.first + kBound < below; });
      it = it->second.empty() ? side.erase(it) : std::next(it);
    }
  };
  auto step = [&](const Element& e, bool is_left) {
    if (!e.is_data()) {
      (is_left ? left_wm : right_wm) = e.watermark().timestamp;
      const std::int64_t w = std::min(left_wm, right_wm);
      if (w > combined) {
        combined = w;
        purge(left, w);
        purge(right, w);
      }
      return;
    }
    for (const auto& r : e.batch().records) {
      const std::int64_t t = *r.event_time;
      const std::int64_t k = key_of(r.value);
      auto& other = is_left ? right : left;
      if (auto it = other.find(k); it != other.end()) {
        for (const auto& [ot, ov] : it->second) {
          const std::int64_t lt = is_left ? t : ot;
          const std::int64_t rt = is_left ? ot : t;
          if (rt < lt - kBound || rt > lt + kBound) continue;
          std::string out = is_left ? joined(r.value, ov) : joined(ov, r.value);
          benchmark::DoNotOptimize(out);
          ++matches;
        }
      }
      (is_left ? left : right)[k].emplace_back(t, r.value);
    }
  };
  const auto& ls = left_elements();
  const auto& rs = right_elements();
  for (std::size_t i = 0; i < ls.size(); ++i) {
    step(ls[i], true);
    step(rs[i], false);
  }
  return matches;
}

std::uint64_t expected_matches() {
  static const std::uint64_t n = hand_written_hash_join();
  return n;
}

void BM_HandWrittenHashJoin(benchmark::State& state) {
  std::uint64_t matches = 0;
  for (auto _ : state) matches = hand_written_hash_join();
  state.counters["matches"] = static_cast<double>(matches);
  state.SetItemsProcessed(static_cast<std::int64_t>(matches) * state.iterations());
}
BENCHMARK(BM_HandWrittenHashJoin)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_IntervalJoinOnExecutor(benchmark::State& state) {
  const auto type = static_cast<rivul::Dag::JoinType>(state.range(0));
  const bool state_backed = state.range(1) != 0;
  std::uint64_t emitted = 0;
  std::uint64_t acknowledged = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rivul::Dag dag(1024);
    std::optional<rivul::Codec<std::int64_t>> codec;
    if (state_backed) codec = rivul::int64_codec();
    auto out = dag.interval_join<std::int64_t, std::int64_t, std::int64_t, std::string>(
        {filled(left_elements(state_backed)), 0}, {filled(right_elements(state_backed)), 0}, key_of, key_of,
        std::chrono::milliseconds(kBound), std::chrono::milliseconds(kBound), joined, type, "join", codec, codec,
        codec);
    auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
    rivul::detail::OperatorRunner reader;
    reader.name = "count";
    reader.id = dag.derive_id(reader.name);
    reader.run = [channel = out.channel, count](rivul::RuntimeContext&, const rivul::detail::StopPredicate&) {
      // Reads every value, as a stage behind the join would.
      std::uint64_t n = 0;
      std::uint64_t bytes = 0;
      while (auto e = channel->pop()) {
        if (!e->is_data()) continue;
        for (const auto& r : e->batch().rows()) bytes += r.value.size();
        n += e->batch().size();
      }
      benchmark::DoNotOptimize(bytes);
      count->store(n);
    };
    reader.cancel = [channel = out.channel] { channel->close(true); };
    (void)dag.append_runner_(std::move(reader));
    rivul::JobConfig config;
    auto acks = std::make_shared<std::atomic<std::uint64_t>>(0);
    if (state_backed) {
      config.state_backend = std::make_shared<rivul::InMemoryStateBackend>();
      config.on_checkpoint_ack = [acks](rivul::CheckpointId, bool ok, std::string) {
        if (ok) acks->fetch_add(1);
      };
    }
    rivul::LocalExecutor executor(std::move(dag), std::move(config));
    state.ResumeTiming();
    executor.run();
    state.PauseTiming();
    if (!executor.operator_errors().empty()) state.SkipWithError("the join failed");
    emitted = count->load();
    acknowledged = acks->load();
    state.ResumeTiming();
  }
  if (type == rivul::Dag::JoinType::inner && emitted != expected_matches()) {
    state.SkipWithError("the join and the hand-written loop disagree");
  }
  if (state_backed && acknowledged != static_cast<std::uint64_t>(kRecords / kBatch / kBatchesPerCheckpoint)) {
    state.SkipWithError("not every checkpoint was acknowledged");
  }
  state.counters["emitted"] = static_cast<double>(emitted);
  state.counters["checkpoints"] = static_cast<double>(acknowledged);
  state.SetItemsProcessed(static_cast<std::int64_t>(expected_matches()) * state.iterations());
}
// inner: every match is emitted. left_anti: the same pairs are found but none
// is emitted, which shows the join's own cost apart from its output channel.
// state_backed 1: buffers in keyed state, 100 checkpoints.
BENCHMARK(BM_IntervalJoinOnExecutor)
    ->ArgNames({"join_type", "state_backed"})
    ->Args({static_cast<int>(rivul::Dag::JoinType::inner), 0})
    ->Args({static_cast<int>(rivul::Dag::JoinType::left_anti), 0})
    ->Args({static_cast<int>(rivul::Dag::JoinType::inner), 1})
    ->Args({static_cast<int>(rivul::Dag::JoinType::left_anti), 1})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
