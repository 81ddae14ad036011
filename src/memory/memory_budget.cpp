/*
 * Counts memory against limits that can be chained through parents, and ties each reserved amount
 * to an owner that gives it back. A request climbs from a budget to its ancestors and is counted
 * on the way back down, so a refusal anywhere leaves the reported usage unchanged.
 * MemoryReservation turns size changes into acquire and release calls, and MemoryBudgetScope
 * selects a budget for the current thread. The counters are relaxed atomics: each is exact by
 * itself, but they are not updated together.
 */
#include "memory/memory_budget.h"

#include <limits>
#include <utility>

namespace rivul {

namespace {

std::size_t category_index(MemoryCategory category) {
  const auto i = static_cast<std::size_t>(category);
  // An enum can hold any cast integer, so the range is checked before it indexes an array; acquire
  // and release do this before changing a counter.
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
  // Bytes are counted in `used_` only once the whole chain has taken them, so
  // what is reported and the peak never include a reservation that an
  // ancestor then refuses.
  std::uint64_t before = 0;
  if (!parent_) {
    before = used_.load(std::memory_order_relaxed);
    do {
      // A failed exchange reloads the current value into its first argument, so the limit is
      // checked again against what other threads have taken.
      if (!fits_(bytes, before)) refuse_(bytes, category, before);
    } while (!used_.compare_exchange_weak(before, before + bytes, std::memory_order_relaxed));
  } else if (limit_ == 0) {
    // Unlimited under a parent that holds at least as much: only the parent
    // can refuse (also an overflow), and it does so before anything here.
    parent_->acquire(bytes, category);
    before = used_.fetch_add(bytes, std::memory_order_relaxed);
  } else {
    // Held against this limit while the parent decides.
    std::uint64_t held = reserved_.load(std::memory_order_relaxed);
    do {
      // Tests reserved_, not used_, so requests still waiting on the parent count too. With limit
      // 100, 40 used and 60 held, a request for 50 is refused and the message says used=60.
      if (!fits_(bytes, held)) refuse_(bytes, category, held);
    } while (!reserved_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    try {
      parent_->acquire(bytes, category);
    } catch (...) {
      reserved_.fetch_sub(bytes, std::memory_order_relaxed);
      throw;
    }
    before = used_.fetch_add(bytes, std::memory_order_relaxed);
  }
  by_category_[c].fetch_add(bytes, std::memory_order_relaxed);
  const std::uint64_t now = before + bytes;
  std::uint64_t peak = peak_.load(std::memory_order_relaxed);
  // Ends when this thread stores its value or another has already recorded a peak at least as
  // high.
  while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

bool MemoryBudget::fits_(std::uint64_t bytes, std::uint64_t used) const noexcept {
  // Checked first so that the sum cannot wrap, even with no limit. With limit 100 and 70 used, 30
  // fits and 31 does not.
  if (bytes > std::numeric_limits<std::uint64_t>::max() - used) return false;
  return limit_ == 0 || bytes <= limit_ - used;
}

void MemoryBudget::refuse_(std::uint64_t bytes, MemoryCategory category, std::uint64_t used) {
  // Counted on the budget that refuses, not on the descendants the request came through.
  refused_.fetch_add(1, std::memory_order_relaxed);
  std::string msg = "MEMORY_LIMIT_EXCEEDED budget=";
  msg += name_;
  msg += " category=";
  msg += memory_category_name(category);
  msg += " requested=" + std::to_string(bytes) + " used=" + std::to_string(used) + " limit=" + std::to_string(limit_);
  throw MemoryLimitExceeded(msg);
}

void MemoryBudget::release(std::uint64_t bytes, MemoryCategory category) {
  const std::size_t c = category_index(category);
  used_.fetch_sub(bytes, std::memory_order_relaxed);
  if (parent_ && limit_ != 0) reserved_.fetch_sub(bytes, std::memory_order_relaxed);
  by_category_[c].fetch_sub(bytes, std::memory_order_relaxed);
  // The parent is lowered last, mirroring acquire, so it does not drop below what this budget
  // still counts; the unlimited path in acquire relies on that.
  if (parent_) parent_->release(bytes, category);
}

MemoryBudget::Stats MemoryBudget::stats() const {
  Stats s;
  s.used = used();
  s.peak = peak();
  s.refused = refused();
  // Each counter is loaded separately, so while other threads allocate, the categories need not
  // add up to used.
  for (std::size_t i = 0; i < kMemoryCategoryCount; ++i) s.by_category[i] = by_category_[i].load(std::memory_order_relaxed);
  return s;
}

std::uint64_t MemoryBudget::used() const { return used_.load(std::memory_order_relaxed); }

std::uint64_t MemoryBudget::peak() const { return peak_.load(std::memory_order_relaxed); }

std::uint64_t MemoryBudget::refused() const { return refused_.load(std::memory_order_relaxed); }

std::uint64_t MemoryBudget::used_in(MemoryCategory category) const {
  return by_category_[category_index(category)].load(std::memory_order_relaxed);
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

// Passes on just the difference: 100 to 130 acquires 30, 130 to 50 releases 80. If acquire throws,
// bytes_ keeps its old value. Without a budget the number is merely remembered.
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

// Puts back the budget that was current before, so nested scopes must end in reverse order and on
// the thread that opened them.
MemoryBudgetScope::~MemoryBudgetScope() { current_memory_budget = std::move(previous_); }

std::uint64_t parse_memory_limit_bytes(std::string_view text) {
  auto refuse = [] { return std::invalid_argument("memory limit must be an unsigned decimal byte count"); };
  if (text.empty()) throw refuse();
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char ch : text) {
    if (ch < '0' || ch > '9') throw refuse();
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Tests for overflow before multiplying. In a type with maximum 255, 25 followed by 5 passes
    // since (255 - 5) / 10 = 25, but 25 followed by 6 is refused since 249 / 10 rounds down to 24.
    if (value > (kMax - digit) / 10) throw refuse();
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace rivul
