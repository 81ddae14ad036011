#pragma once

// Routing of records over the branches of a split. A 64-bit key falls in key
// group (FNV-1a 64 over its 8 bytes, least significant first) & 0x7f; with n
// branches key group kg goes to branch kg * n >> 7, so each branch owns a
// contiguous range of key groups. Row-wise selectors and the columnar splitter
// share this rule, so a key reaches the same branch whichever path its batch
// takes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/key_group.h"
#include "runtime/cutover_gate.h"

namespace rivul {

inline std::uint32_t key_group_target(std::uint8_t key_group, std::uint32_t branches) noexcept {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(key_group) * branches) >> 7);
}

// The branch of each of n keys among `branches`, all keys at once.
inline std::vector<int> key_group_targets(const std::int64_t* keys, std::size_t n, std::uint32_t branches) {
  std::vector<std::uint8_t> groups(n);
  key_groups_of_int64(keys, n, groups.data());
  std::vector<int> targets(n);
  for (std::size_t i = 0; i < n; ++i) targets[i] = static_cast<int>(key_group_target(groups[i], branches));
  return targets;
}

template <typename T>
using KeyFn = std::function<std::int64_t(const T&)>;
template <typename T>
using BranchSelector = std::function<int(const T&)>;

// The selectors below are function objects of their own types, so that a
// split stage that finds one behind its std::function routes a whole batch
// at once instead of calling it record by record.

// The branch of each record's key group among `branches`.
template <typename T>
struct HashSelector {
  KeyFn<T> key;
  std::uint32_t branches;
  int operator()(const T& value) const {
    return static_cast<int>(key_group_target(key_group_of_int64(key(value)), branches));
  }
};

// As HashSelector, over the gate's live branch count.
template <typename T>
struct CutoverHashSelector {
  KeyFn<T> key;
  std::shared_ptr<GroupCutoverGate> gate;
  int operator()(const T& value) const {
    return static_cast<int>(key_group_target(key_group_of_int64(key(value)), gate->live_branches()));
  }
};

// Round-robin over `branches`: records go to 0, 1, ..., branches - 1 in turn;
// copies share the turn.
template <typename T>
struct RebalanceSelector {
  std::shared_ptr<std::atomic<std::uint64_t>> next;
  std::uint32_t branches;
  int operator()(const T&) const {
    const std::uint64_t turn = next->fetch_add(1, std::memory_order_relaxed);
    return branches == 0 ? 0 : static_cast<int>(turn % branches);
  }
  // The turn of the first of `records` records in a row; the turn moves past them.
  std::uint64_t take(std::uint64_t records) const { return next->fetch_add(records, std::memory_order_relaxed); }
};

// The branch of each record's key group among `branches`. An empty key
// function throws std::bad_function_call when a record is routed.
template <typename T>
BranchSelector<T> make_hash_selector(KeyFn<T> key, std::uint32_t branches) {
  return HashSelector<T>{std::move(key), branches};
}

// As make_hash_selector, over the gate's live branch count at each record.
template <typename T>
BranchSelector<T> make_cutover_hash_selector(KeyFn<T> key, std::shared_ptr<GroupCutoverGate> gate) {
  return CutoverHashSelector<T>{std::move(key), std::move(gate)};
}

// Round-robin over `branches`: records go to 0, 1, ..., branches - 1 in turn;
// copies of the selector share the turn.
template <typename T>
BranchSelector<T> make_rebalance_selector(std::uint32_t branches) {
  return RebalanceSelector<T>{std::make_shared<std::atomic<std::uint64_t>>(0), branches};
}

}  // namespace rivul
