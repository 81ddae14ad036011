#pragma once

#include <atomic>
#include <cstdint>

namespace rivul {

// A signed level that is stored, raised or lowered. Updates are relaxed.
class Gauge {
 public:
  void set(std::int64_t value) noexcept { value_.store(value, std::memory_order_relaxed); }
  void add(std::int64_t amount) noexcept { value_.fetch_add(amount, std::memory_order_relaxed); }
  void sub(std::int64_t amount) noexcept { value_.fetch_sub(amount, std::memory_order_relaxed); }
  std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

}  // namespace rivul
