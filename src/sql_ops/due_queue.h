#pragma once

// Keys by the earliest event time at which each has work waiting, so that a
// watermark visits only the keys it makes due, not every key an operator
// holds. Each key gets a small id the owner keeps beside its state, so that
// a watermark finds the due keys without a lookup by key; a key has one due
// time at most, and keys of equal time leave in the order of their bytes,
// so the order does not depend on how the keys came in (a run restored from
// a checkpoint visits them as the uninterrupted run does). Ids stay for as
// long as the queue lives. Used by one operator on its stage thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/string_hash.h"
#include "memory/memory_budget.h"

namespace rivul::sql_ops {

class DueQueue {
 public:
  using Id = std::uint32_t;

  // Charges the queue to the budget's state category from now on (null:
  // not charged), in steps, so that most changes touch no counter.
  void bind(std::shared_ptr<MemoryBudget> budget);

  // The id of a key, given on first sight.
  Id id(std::string_view key);
  const std::string& key(Id id) const { return keys_[id]; }

  // The key is due at t, or at the time it has when that is earlier.
  void lower(Id id, std::int64_t t);
  // The key is due at t; nothing: the key has nothing waiting.
  void set(Id id, std::optional<std::int64_t> t);
  // Takes the earliest key due at or before w out of the queue.
  std::optional<Id> pop_due(std::int64_t w);

 private:
  struct Entry {
    std::int64_t t;
    Id id;
  };
  struct Due {
    std::int64_t t = 0;
    bool set = false;
  };

  // Whether entry a leaves before entry b.
  bool before_(const Entry& a, const Entry& b) const {
    return a.t != b.t ? a.t < b.t : keys_[a.id] < keys_[b.id];
  }
  void push_(std::int64_t t, Id id);
  void pop_top_();
  void charge_();

  // Every key, by id; a deque, so that the views of ids_ stay put.
  std::deque<std::string> keys_;
  std::unordered_map<std::string_view, Id, TransparentStringHash, std::equal_to<>> ids_;
  std::vector<Due> due_;  // by id
  // A heap of (time, id), earliest first. An entry whose time is no
  // longer its key's due time is passed over when it comes up.
  std::vector<Entry> heap_;
  std::uint64_t key_bytes_ = 0;
  MemoryReservation reservation_;
};

}  // namespace rivul::sql_ops
