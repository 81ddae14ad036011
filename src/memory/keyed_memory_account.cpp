/*
 * Keeps one reservation equal to the sum of the per-key charges, adjusting it as keys are updated
 * or erased.
 */
#include "memory/keyed_memory_account.h"

#include <limits>
#include <stdexcept>

namespace rivul {

namespace {

std::uint64_t checked_add(std::uint64_t a, std::uint64_t b) {
  if (b > std::numeric_limits<std::uint64_t>::max() - a) {
    throw MemoryLimitExceeded("MEMORY_LIMIT_EXCEEDED retained-size overflow");
  }
  return a + b;
}

}  // namespace

void KeyedMemoryAccount::bind(std::shared_ptr<MemoryBudget> budget) {
  // Replacing the reservation would release bytes that charges_ still lists, so later updates
  // would subtract them again.
  if (!charges_.empty()) throw std::logic_error("cannot rebind live memory account");
  bound_ = budget != nullptr;
  reservation_ = MemoryReservation(std::move(budget), MemoryCategory::State, 0);
}

void KeyedMemoryAccount::update(std::string_view key, std::uint64_t value_bytes) {
  if (!bound_) return;
  const std::uint64_t charge = checked_add(checked_add(key.size(), value_bytes), kPerKeyOverhead);
  auto it = charges_.find(key);
  const std::uint64_t previous = it == charges_.end() ? 0 : it->second;
  const std::uint64_t old_total = reservation_.bytes();
  const std::uint64_t new_total = checked_add(old_total - previous, charge);
  // Reserves before recording, so a refusal leaves the old charge intact. A 3-byte key with a
  // 32-byte value costs 3 + 32 + 65 = 100; replacing a charge of 80 moves a total of 500 to 520.
  reservation_.resize(new_total);
  if (it != charges_.end()) {
    it->second = charge;
    return;
  }
  try {
    charges_.emplace(std::string(key), charge);
  } catch (...) {
    // The key was not stored, so its bytes go back.
    reservation_.resize(old_total);
    throw;
  }
}

void KeyedMemoryAccount::erase(std::string_view key) {
  if (!bound_) return;
  auto it = charges_.find(key);
  if (it == charges_.end()) return;
  const std::uint64_t charge = it->second;
  charges_.erase(it);
  reservation_.resize(reservation_.bytes() - charge);
}

}  // namespace rivul
