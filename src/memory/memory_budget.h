#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace rivul {

enum class MemoryCategory : std::uint8_t {
  State = 0,
  Queue = 1,
  Arrow = 2,
  Checkpoint = 3,
};

inline constexpr std::size_t kMemoryCategoryCount = 4;

// "state", "queue", "arrow", "checkpoint"; throws std::invalid_argument for
// anything else.
std::string_view memory_category_name(MemoryCategory category);

// Thrown when a budget refuses a reservation. Components that can spill catch
// it; everywhere else it fails the stage.
class MemoryLimitExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A named byte budget in a tree: a child charges every reservation to its
// parent too, and a refusal anywhere in the chain leaves every counter as it
// was. The counters are atomics, so the channels and stores of every stage can
// charge one root without serialising on it; a counter read while others
// charge is a recent value, and the counters agree with each other once the
// charging stops.
class MemoryBudget {
 public:
  struct Stats {
    std::uint64_t used = 0;
    std::uint64_t peak = 0;
    std::uint64_t refused = 0;
    std::array<std::uint64_t, kMemoryCategoryCount> by_category{};
  };

  // limit 0 means unlimited.
  MemoryBudget(std::uint64_t limit, std::string name, std::shared_ptr<MemoryBudget> parent = nullptr);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  void acquire(std::uint64_t bytes, MemoryCategory category);
  void release(std::uint64_t bytes, MemoryCategory category);

  Stats stats() const;
  std::uint64_t used() const;
  std::uint64_t peak() const;
  std::uint64_t refused() const;
  std::uint64_t used_in(MemoryCategory category) const;

  std::uint64_t limit() const noexcept { return limit_; }
  const std::string& name() const noexcept { return name_; }
  const std::shared_ptr<MemoryBudget>& parent() const noexcept { return parent_; }

 private:
  bool fits_(std::uint64_t bytes, std::uint64_t used) const noexcept;
  [[noreturn]] void refuse_(std::uint64_t bytes, MemoryCategory category, std::uint64_t used);

  const std::uint64_t limit_;
  const std::string name_;
  const std::shared_ptr<MemoryBudget> parent_;
  std::atomic<std::uint64_t> used_{0};
  // A limited child's bytes including those its parent is still deciding on.
  std::atomic<std::uint64_t> reserved_{0};
  std::atomic<std::uint64_t> peak_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::array<std::atomic<std::uint64_t>, kMemoryCategoryCount> by_category_{};
};

// Owns bytes already acquired from a budget and gives them back when destroyed.
class MemoryReservation {
 public:
  MemoryReservation() noexcept = default;
  // Takes over `bytes` that the caller has already acquired from `budget`.
  MemoryReservation(std::shared_ptr<MemoryBudget> budget, MemoryCategory category, std::uint64_t bytes) noexcept
      : budget_(std::move(budget)), category_(category), bytes_(bytes) {}
  MemoryReservation(MemoryReservation&& other) noexcept;
  MemoryReservation& operator=(MemoryReservation&& other) noexcept;
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;
  ~MemoryReservation();

  // Acquires or releases the difference; a refusal throws and keeps bytes().
  void resize(std::uint64_t bytes);

  std::uint64_t bytes() const noexcept { return bytes_; }
  MemoryCategory category() const noexcept { return category_; }
  const std::shared_ptr<MemoryBudget>& budget() const noexcept { return budget_; }

 private:
  void release_all() noexcept;

  std::shared_ptr<MemoryBudget> budget_;
  MemoryCategory category_ = MemoryCategory::State;
  std::uint64_t bytes_ = 0;
};

// The budget of the stage running on this thread; null outside stages.
extern thread_local std::shared_ptr<MemoryBudget> current_memory_budget;

// Installs a budget as the thread's current one for its lifetime.
class MemoryBudgetScope {
 public:
  explicit MemoryBudgetScope(std::shared_ptr<MemoryBudget> budget);
  ~MemoryBudgetScope();
  MemoryBudgetScope(const MemoryBudgetScope&) = delete;
  MemoryBudgetScope& operator=(const MemoryBudgetScope&) = delete;

 private:
  std::shared_ptr<MemoryBudget> previous_;
};

// Digits only, up to 2^64-1; anything else throws std::invalid_argument.
std::uint64_t parse_memory_limit_bytes(std::string_view text);

}  // namespace rivul
