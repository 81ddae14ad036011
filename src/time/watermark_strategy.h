/*
 * Turns record event times into watermarks that trail the highest times seen by a fixed bound.
 * on_record and set_idle_partitions only update state and set dirty_; current_watermark does the
 * computing, and returns nothing unless something changed and the result is higher than before.
 */
#pragma once

// Watermark strategies: how the event times of records become watermarks.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/record.h"
#include "core/stream_element.h"

namespace rivul {

template <typename T>
class WatermarkStrategy {
 public:
  virtual ~WatermarkStrategy() = default;
  virtual void on_record(const Record<T>& record) = 0;
  // The next watermark to send, when there is one.
  virtual std::optional<Watermark> current_watermark() = 0;
  virtual void set_idle_partitions(std::vector<std::int32_t> partitions) = 0;
};

// Event-time maxima per source partition minus a bound; the watermark follows
// the slowest partition that is not idle, and never moves back.
template <typename T>
class PartitionAwareBoundedOutOfOrdernessStrategy final : public WatermarkStrategy<T> {
 public:
  static constexpr std::int64_t kUnreadable = std::numeric_limits<std::int64_t>::min();

  explicit PartitionAwareBoundedOutOfOrdernessStrategy(std::int64_t bound) : bound_(std::max<std::int64_t>(bound, 0)) {}

  void on_record(const Record<T>& record) override {
    if (!record.event_time) return;
    const std::int64_t time = *record.event_time;
    if (record.partition) {
      auto [it, added] = partition_maxima_.try_emplace(*record.partition, time);
      if (!added) it->second = std::max(it->second, time);
      // A record shows that its partition is active again, so the watermark must wait for it once
      // more.
      idle_.erase(*record.partition);
    } else {
      global_max_ = global_max_ ? std::max(*global_max_, time) : time;
    }
    dirty_ = true;
  }

  std::optional<Watermark> current_watermark() override {
    if (!dirty_) return std::nullopt;
    dirty_ = false;
    std::optional<std::int64_t> candidate;
    if (partition_maxima_.empty()) {
      candidate = global_max_;
    } else {
      std::optional<std::int64_t> slowest;
      for (const auto& [partition, max] : partition_maxima_) {
        if (idle_.count(partition) != 0) continue;
        slowest = slowest ? std::min(*slowest, max) : max;
      }
      if (slowest) {
        // Maxima 100 and 60 with a global maximum of 80 give 60; if the partition at 60 is idle,
        // the result is 80.
        candidate = global_max_ ? std::min(*slowest, *global_max_) : *slowest;
      } else {
        // With every partition idle, only records that carried no partition can move the
        // watermark.
        candidate = global_max_;
      }
    }
    if (!candidate) return std::nullopt;
    // A partition that joins late or leaves idleness can lower the candidate; nothing is sent
    // until it passes the last one.
    if (last_candidate_ && *candidate <= *last_candidate_) return std::nullopt;
    last_candidate_ = candidate;
    // Clamps instead of overflowing. The sum kUnreadable + bound_ cannot overflow itself, because
    // the constructor keeps bound_ at 0 or more.
    const std::int64_t time = *candidate < kUnreadable + bound_ ? kUnreadable : *candidate - bound_;
    return Watermark{time, false};
  }

  void set_idle_partitions(std::vector<std::int32_t> partitions) override {
    std::set<std::int32_t> idle(partitions.begin(), partitions.end());
    // The list replaces the whole idle set; an unchanged one leaves dirty_ alone, so no
    // recomputation follows.
    if (idle == idle_) return;
    idle_ = std::move(idle);
    dirty_ = true;
  }

  std::int64_t bound() const noexcept { return bound_; }

 private:
  std::int64_t bound_;
  std::map<std::int32_t, std::int64_t> partition_maxima_;
  std::set<std::int32_t> idle_;
  std::optional<std::int64_t> global_max_;
  std::optional<std::int64_t> last_candidate_;
  bool dirty_ = false;
};

}  // namespace rivul
