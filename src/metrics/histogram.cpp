#include "metrics/histogram.h"

#include <sched.h>

#include <bit>

namespace rivul {

namespace {

// The shard of the CPU the caller runs on: threads that run at the same time
// run on different CPUs, whatever threads came and went before.
std::size_t current_shard(std::size_t shards) noexcept {
  const int cpu = sched_getcpu();
  return cpu < 0 ? 0 : static_cast<std::size_t>(cpu) % shards;
}

}  // namespace

const std::vector<double>& Histogram::default_bounds() {
  static const std::vector<double> bounds{1e3, 5e3, 1e4, 5e4, 1e5, 5e5, 1e6,
                                          5e6, 1e7, 5e7, 1e8, 5e8, 1e9};
  return bounds;
}

Histogram::Histogram() : Histogram(default_bounds()) {}

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      lines_per_shard_((kFirstBucket + bounds_.size() + 1 + 7) / 8),
      lines_(std::make_unique<Line[]>(kShards * lines_per_shard_)) {
  static_assert(std::bit_cast<std::uint64_t>(0.0) == 0, "zeroed words must read as a zero sum");
}

Histogram::~Histogram() = default;

void Histogram::observe(double value) noexcept {
  // A linear scan keeps "first bound not below the value" exact even for
  // bounds a caller passed out of order; NaN compares false and overflows.
  std::size_t i = 0;
  const std::size_t n = bounds_.size();
  while (i < n && !(value <= bounds_[i])) ++i;
  const std::size_t shard = current_shard(kShards);
  word_(shard, kFirstBucket + i).fetch_add(1, std::memory_order_relaxed);
  word_(shard, kCount).fetch_add(1, std::memory_order_relaxed);
  std::atomic<std::uint64_t>& sum = word_(shard, kSum);
  std::uint64_t bits = sum.load(std::memory_order_relaxed);
  while (!sum.compare_exchange_weak(bits, std::bit_cast<std::uint64_t>(std::bit_cast<double>(bits) + value),
                                    std::memory_order_relaxed)) {
  }
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.bounds = bounds_;
  s.bucket_counts.assign(bounds_.size() + 1, 0);
  for (std::size_t shard = 0; shard < kShards; ++shard) {
    for (std::size_t b = 0; b < s.bucket_counts.size(); ++b)
      s.bucket_counts[b] += word_(shard, kFirstBucket + b).load(std::memory_order_relaxed);
    s.count += word_(shard, kCount).load(std::memory_order_relaxed);
    s.sum += std::bit_cast<double>(word_(shard, kSum).load(std::memory_order_relaxed));
  }
  return s;
}

}  // namespace rivul
