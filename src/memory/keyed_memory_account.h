#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "json/string_hash.h"
#include "memory/memory_budget.h"

namespace rivul {

// Charges a state store's bytes per key (key length + value bytes + a fixed
// overhead) to one budget in category state. Not thread-safe: the owning store
// serializes calls.
class KeyedMemoryAccount {
 public:
  static constexpr std::uint64_t kPerKeyOverhead = 65;

  KeyedMemoryAccount() = default;
  KeyedMemoryAccount(KeyedMemoryAccount&&) noexcept = default;
  // Releases this account's bytes, then takes over the other's.
  KeyedMemoryAccount& operator=(KeyedMemoryAccount&&) noexcept = default;

  // Throws std::logic_error while keys are charged. A null budget makes the
  // account inactive.
  void bind(std::shared_ptr<MemoryBudget> budget);
  void update(std::string_view key, std::uint64_t value_bytes);
  void erase(std::string_view key);

  bool bound() const noexcept { return bound_; }
  std::uint64_t total() const noexcept { return reservation_.bytes(); }
  std::size_t keys() const noexcept { return charges_.size(); }

 private:
  bool bound_ = false;
  MemoryReservation reservation_;
  std::unordered_map<std::string, std::uint64_t, TransparentStringHash, std::equal_to<>> charges_;
};

}  // namespace rivul
