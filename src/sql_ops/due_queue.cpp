#include "sql_ops/due_queue.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace rivul::sql_ops {

namespace {

// A key's entries in the tables, beside its bytes.
constexpr std::uint64_t kPerKeyBytes = 96;
// Children per node of the heap: four entries of 16 bytes share a cache
// line or two, and the heap is half as deep as a binary one.
constexpr std::size_t kArity = 4;
// The charge moves in steps of this many bytes.
constexpr std::uint64_t kChargeStep = 64 * 1024;

}  // namespace

void DueQueue::bind(std::shared_ptr<MemoryBudget> budget) {
  reservation_ = budget == nullptr ? MemoryReservation() : MemoryReservation(std::move(budget), MemoryCategory::State, 0);
  charge_();
}

DueQueue::Id DueQueue::id(std::string_view key) {
  if (const auto it = ids_.find(key); it != ids_.end()) return it->second;
  if (keys_.size() >= std::numeric_limits<Id>::max()) throw std::length_error("DueQueue: too many keys");
  const auto id = static_cast<Id>(keys_.size());
  const std::string& kept = keys_.emplace_back(key);
  ids_.emplace(std::string_view(kept), id);
  due_.emplace_back();
  key_bytes_ += kPerKeyBytes + kept.size();
  charge_();
  return id;
}

void DueQueue::lower(Id id, std::int64_t t) {
  Due& due = due_[id];
  if (due.set && due.t <= t) return;
  due = {t, true};
  push_(t, id);
}

void DueQueue::set(Id id, std::optional<std::int64_t> t) {
  Due& due = due_[id];
  if (!t) {
    due.set = false;
    return;
  }
  if (due.set && due.t == *t) return;
  due = {*t, true};
  push_(*t, id);
}

std::optional<DueQueue::Id> DueQueue::pop_due(std::int64_t w) {
  while (!heap_.empty() && heap_.front().t <= w) {
    const Entry top = heap_.front();
    pop_top_();
    Due& due = due_[top.id];
    if (!due.set || due.t != top.t) continue;
    due.set = false;
    return top.id;
  }
  return std::nullopt;
}

void DueQueue::push_(std::int64_t t, Id id) {
  heap_.push_back({t, id});
  std::size_t at = heap_.size() - 1;
  while (at > 0) {
    const std::size_t parent = (at - 1) / kArity;
    if (!before_(heap_[at], heap_[parent])) break;
    std::swap(heap_[at], heap_[parent]);
    at = parent;
  }
  charge_();
}

void DueQueue::pop_top_() {
  heap_.front() = heap_.back();
  heap_.pop_back();
  const std::size_t n = heap_.size();
  std::size_t at = 0;
  for (;;) {
    const std::size_t child = kArity * at + 1;
    if (child >= n) break;
    std::size_t first = child;
    const std::size_t last = std::min(n, child + kArity);
    for (std::size_t c = child + 1; c < last; ++c) {
      if (before_(heap_[c], heap_[first])) first = c;
    }
    if (!before_(heap_[first], heap_[at])) break;
    std::swap(heap_[at], heap_[first]);
    at = first;
  }
}

void DueQueue::charge_() {
  if (reservation_.budget() == nullptr) return;
  const std::uint64_t bytes = key_bytes_ + sizeof(Entry) * heap_.capacity();
  const std::uint64_t held = reservation_.bytes();
  // Up a step as soon as the bytes pass it; down only two steps below, so
  // that bytes moving at an edge do not charge every time.
  if (bytes > held || (held >= 2 * kChargeStep && bytes < held - 2 * kChargeStep)) {
    reservation_.resize((bytes / kChargeStep + 1) * kChargeStep);
  }
}

}  // namespace rivul::sql_ops
