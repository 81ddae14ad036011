#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace rivul {

// Bucketed distribution of observed values. The bounds are fixed at creation;
// bucket i counts values v with v <= bounds[i] not counted by an earlier
// bucket, and one last bucket counts everything above every bound (and NaN).
//
// Parallel subtasks of one operator share a histogram, so updates are spread
// over a few cache-line-aligned shards picked by the current CPU; a snapshot adds
// them up. Like any snapshot taken while others observe, its count, sum and
// buckets may differ by the observations in flight.
class Histogram {
 public:
  struct Snapshot {
    std::vector<double> bounds;
    std::vector<std::uint64_t> bucket_counts;  // bounds.size() + 1 entries
    double sum = 0;
    std::uint64_t count = 0;
  };

  // Nanoseconds from one microsecond to one second, 13 bounds.
  static const std::vector<double>& default_bounds();

  Histogram();
  explicit Histogram(std::vector<double> bounds);
  ~Histogram();
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void observe(double value) noexcept;
  Snapshot snapshot() const;
  const std::vector<double>& bounds() const noexcept { return bounds_; }

 private:
  struct alignas(64) Line {
    std::atomic<std::uint64_t> word[8];
  };
  // Per shard: word 0 the count, word 1 the sum's bits, then the buckets.
  static constexpr std::size_t kShards = 8;
  static constexpr std::size_t kCount = 0;
  static constexpr std::size_t kSum = 1;
  static constexpr std::size_t kFirstBucket = 2;

  std::atomic<std::uint64_t>& word_(std::size_t shard, std::size_t i) const noexcept {
    return lines_[shard * lines_per_shard_ + i / 8].word[i % 8];
  }

  const std::vector<double> bounds_;
  const std::size_t lines_per_shard_;
  const std::unique_ptr<Line[]> lines_;
};

}  // namespace rivul
