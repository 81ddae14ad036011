#pragma once

// Keys by the earliest event time at which each has work waiting, so that a
// watermark visits only the keys it makes due, not every key an operator
// holds. A key has one time; keys of equal time leave in the order of their
// bytes, so the order does not depend on how the keys came in (a run
// restored from a checkpoint visits them as the uninterrupted run does).
// Used by one operator on its stage thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "json/string_hash.h"
#include "memory/memory_budget.h"

namespace rivul::sql_ops {

class DueQueue {
 public:
  // Charges the queue to the budget's state category from now on (null:
  // not charged), in steps, so that most changes touch no counter.
  void bind(std::shared_ptr<MemoryBudget> budget);

  // The key is due at t, or at the time it has when that is earlier.
  void lower(std::string_view key, std::int64_t t);
  // The key is due at t; nothing: the key has nothing waiting.
  void set(std::string_view key, std::optional<std::int64_t> t);
  // Takes the earliest key due at or before w out of the queue into `key`;
  // false when no key is due.
  bool pop_due(std::int64_t w, std::string& key);

  std::size_t size() const noexcept { return times_.size(); }
  bool empty() const noexcept { return times_.empty(); }

 private:
  using Times = std::unordered_map<std::string, std::int64_t, TransparentStringHash, std::equal_to<>>;

  void add_(std::string_view key, std::int64_t t);
  void remove_(Times::iterator it);
  void charge_();

  Times times_;
  // (time, key) of every key, the key viewing the map's own copy.
  std::set<std::pair<std::int64_t, std::string_view>> order_;
  std::uint64_t bytes_ = 0;
  MemoryReservation reservation_;
};

}  // namespace rivul::sql_ops
