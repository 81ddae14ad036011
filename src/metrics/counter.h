#pragma once

#include <atomic>
#include <cstdint>

namespace rivul {

// A monotonic count. Updates are relaxed: a counter orders nothing.
class Counter {
 public:
  void inc(std::uint64_t amount = 1) noexcept { value_.fetch_add(amount, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

}  // namespace rivul
