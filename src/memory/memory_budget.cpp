#include "memory/memory_budget.h"

#include <limits>
#include <utility>

namespace rivul {

namespace {

std::size_t category_index(MemoryCategory category) {
  const auto i = static_cast<std::size_t>(category);
  if (i >= kMemoryCategoryCount) throw std::invalid_argument("invalid memory category");
  return i;
}

}  // namespace

std::string_view memory_category_name(MemoryCategory category) {
  static constexpr std::string_view kNames[kMemoryCategoryCount] = {"state", "queue", "arrow", "checkpoint"};
  return kNames[category_index(category)];
}

MemoryBudget::MemoryBudget(std::uint64_t limit, std::string name, std::shared_ptr<MemoryBudget> parent)
    : limit_(limit), name_(std::move(name)), parent_(std::move(parent)) {}

void MemoryBudget::acquire(std::uint64_t bytes, MemoryCategory category) {
  const std::size_t c = category_index(category);
  std::lock_guard lock(mutex_);
  const bool overflow = bytes > std::numeric_limits<std::uint64_t>::max() - used_;
  if (overflow || (limit_ != 0 && bytes > limit_ - used_)) {
    ++refused_;
    std::string msg = "MEMORY_LIMIT_EXCEEDED budget=";
    msg += name_;
    msg += " category=";
    msg += memory_category_name(category);
    msg += " requested=" + std::to_string(bytes) + " used=" + std::to_string(used_) +
           " limit=" + std::to_string(limit_);
    throw MemoryLimitExceeded(msg);
  }
  // A parent refusal propagates before anything here has changed.
  if (parent_) parent_->acquire(bytes, category);
  used_ += bytes;
  by_category_[c] += bytes;
  if (used_ > peak_) peak_ = used_;
}

void MemoryBudget::release(std::uint64_t bytes, MemoryCategory category) {
  const std::size_t c = category_index(category);
  std::lock_guard lock(mutex_);
  used_ -= bytes;
  by_category_[c] -= bytes;
  if (parent_) parent_->release(bytes, category);
}

MemoryBudget::Stats MemoryBudget::stats() const {
  std::lock_guard lock(mutex_);
  return Stats{used_, peak_, refused_, by_category_};
}

std::uint64_t MemoryBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::uint64_t MemoryBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

std::uint64_t MemoryBudget::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

std::uint64_t MemoryBudget::used_in(MemoryCategory category) const {
  const std::size_t c = category_index(category);
  std::lock_guard lock(mutex_);
  return by_category_[c];
}

MemoryReservation::MemoryReservation(MemoryReservation&& other) noexcept
    : budget_(std::move(other.budget_)), category_(other.category_), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& other) noexcept {
  if (this != &other) {
    release_all();
    budget_ = std::move(other.budget_);
    category_ = other.category_;
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

MemoryReservation::~MemoryReservation() { release_all(); }

void MemoryReservation::release_all() noexcept {
  if (budget_ && bytes_ != 0) budget_->release(bytes_, category_);
  bytes_ = 0;
}

void MemoryReservation::resize(std::uint64_t bytes) {
  if (budget_) {
    if (bytes > bytes_) {
      budget_->acquire(bytes - bytes_, category_);
    } else if (bytes < bytes_) {
      budget_->release(bytes_ - bytes, category_);
    }
  }
  bytes_ = bytes;
}

thread_local std::shared_ptr<MemoryBudget> current_memory_budget;

MemoryBudgetScope::MemoryBudgetScope(std::shared_ptr<MemoryBudget> budget)
    : previous_(std::exchange(current_memory_budget, std::move(budget))) {}

MemoryBudgetScope::~MemoryBudgetScope() { current_memory_budget = std::move(previous_); }

std::uint64_t parse_memory_limit_bytes(std::string_view text) {
  auto refuse = [] { return std::invalid_argument("memory limit must be an unsigned decimal byte count"); };
  if (text.empty()) throw refuse();
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char ch : text) {
    if (ch < '0' || ch > '9') throw refuse();
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    if (value > (kMax - digit) / 10) throw refuse();
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace rivul
