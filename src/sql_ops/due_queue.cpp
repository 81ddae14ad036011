#include "sql_ops/due_queue.h"

namespace rivul::sql_ops {

namespace {

// A key's entry in the map and in the order, beside its bytes.
constexpr std::uint64_t kPerKeyBytes = 112;
// The charge moves in steps of this many bytes.
constexpr std::uint64_t kChargeStep = 64 * 1024;

}  // namespace

void DueQueue::bind(std::shared_ptr<MemoryBudget> budget) {
  reservation_ = budget == nullptr ? MemoryReservation() : MemoryReservation(std::move(budget), MemoryCategory::State, 0);
  charge_();
}

void DueQueue::lower(std::string_view key, std::int64_t t) {
  auto it = times_.find(key);
  if (it == times_.end()) {
    add_(key, t);
    return;
  }
  if (t >= it->second) return;
  auto node = order_.extract({it->second, std::string_view(it->first)});
  node.value().first = t;
  order_.insert(std::move(node));
  it->second = t;
}

void DueQueue::set(std::string_view key, std::optional<std::int64_t> t) {
  auto it = times_.find(key);
  if (it == times_.end()) {
    if (t) add_(key, *t);
    return;
  }
  if (!t) {
    remove_(it);
    return;
  }
  if (*t == it->second) return;
  auto node = order_.extract({it->second, std::string_view(it->first)});
  node.value().first = *t;
  order_.insert(std::move(node));
  it->second = *t;
}

bool DueQueue::pop_due(std::int64_t w, std::string& key) {
  if (order_.empty() || order_.begin()->first > w) return false;
  key.assign(order_.begin()->second);
  remove_(times_.find(key));
  return true;
}

void DueQueue::add_(std::string_view key, std::int64_t t) {
  const auto [it, inserted] = times_.emplace(std::string(key), t);
  order_.emplace(t, std::string_view(it->first));
  bytes_ += kPerKeyBytes + key.size();
  charge_();
}

void DueQueue::remove_(Times::iterator it) {
  order_.erase({it->second, std::string_view(it->first)});
  bytes_ -= kPerKeyBytes + it->first.size();
  times_.erase(it);
  charge_();
}

void DueQueue::charge_() {
  if (reservation_.budget() == nullptr) return;
  const std::uint64_t held = reservation_.bytes();
  // Up a step as soon as the bytes pass it; down only two steps below, so
  // that a key coming and going at an edge does not charge every time.
  if (bytes_ > held) {
    reservation_.resize((bytes_ / kChargeStep + 1) * kChargeStep);
  } else if (held >= 2 * kChargeStep && bytes_ < held - 2 * kChargeStep) {
    reservation_.resize((bytes_ / kChargeStep + 1) * kChargeStep);
  }
}

}  // namespace rivul::sql_ops
