#pragma once

// The groups of a single int64 key column by the key's value: one flat
// open-addressed table of (value, entry) pairs, so that a lookup reads one
// slot of 16 bytes (and, on a collision, its neighbours) where a node map
// reads a bucket and then a node elsewhere in memory. An entry is a pointer
// or a number; its zero value marks a free slot, so it is never stored.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/prefetch.h"
#include "state/snapshot_stream.h"

namespace rivul::sql {

template <typename V>
class IntKeyIndex {
 public:
  // The table starts at `first_slots` slots (a power of two) when it first
  // takes a value: small for the many small tables of value sets.
  explicit IntKeyIndex(std::size_t first_slots = 64) noexcept : first_(first_slots) {}

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }

  // The entry of the value, or zero.
  V find(std::int64_t value) const noexcept {
    const Slot* slot = find_slot_(value);
    return slot == nullptr ? V{} : slot->entry;
  }

  // The entry of the value in its slot, or null; valid until the next change.
  V* find_entry(std::int64_t value) noexcept {
    const Slot* slot = find_slot_(value);
    return slot == nullptr ? nullptr : &slots_[static_cast<std::size_t>(slot - slots_.data())].entry;
  }

  // Asks the processor for the value's home slot ahead of a find (both
  // lines of a slot that straddles two).
  void prefetch(std::int64_t value) const noexcept {
    if (size_ == 0) return;
    const Slot* slot = &slots_[home_(value)];
    prefetch_line(slot);
    if constexpr (64 % sizeof(Slot) != 0) prefetch_line(reinterpret_cast<const char*>(slot + 1) - 1);
  }

  // Keeps the entry for the value; an entry held for it already stays.
  void insert(std::int64_t value, V entry) {
    bool added = false;
    V& slot = find_or_add(value, added);
    if (added) slot = entry;
  }

  // The entry of the value; a value not held yet gets a slot, which the
  // caller fills with a nonzero entry before the next change.
  V& find_or_add(std::int64_t value, bool& added) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow_();
    for (std::size_t i = home_(value);; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.entry == V{}) {
        slot.value = value;
        ++size_;
        added = true;
        return slot.entry;
      }
      if (slot.value == value) {
        added = false;
        return slot.entry;
      }
    }
  }

  void erase(std::int64_t value) noexcept {
    if (size_ == 0) return;
    std::size_t hole = home_(value);
    for (;; hole = (hole + 1) & mask_) {
      if (slots_[hole].entry == V{}) return;
      if (slots_[hole].value == value) break;
    }
    // Later slots of the run move back into the hole when their home is
    // not between the hole and them, so that no find stops early.
    for (std::size_t next = (hole + 1) & mask_; slots_[next].entry != V{}; next = (next + 1) & mask_) {
      const std::size_t home = home_(slots_[next].value);
      if (((next - home) & mask_) >= ((next - hole) & mask_)) {
        slots_[hole] = slots_[next];
        hole = next;
      }
    }
    slots_[hole] = Slot{};
    --size_;
  }

  // Calls f(value, entry) for every value held, in no particular order.
  template <typename F>
  void for_each(F&& f) const {
    for (const Slot& slot : slots_) {
      if (slot.entry != V{}) f(slot.value, slot.entry);
    }
  }

  // The bytes its slots take.
  std::size_t slot_bytes() const noexcept { return slots_.capacity() * sizeof(Slot); }

  // Lets the table go, so that a clear costs no pass over its slots.
  void clear() noexcept {
    slots_ = {};
    mask_ = 0;
    shift_ = 63;
    size_ = 0;
  }

 private:
  struct Slot {
    std::int64_t value = 0;
    V entry{};  // zero: free
  };

  const Slot* find_slot_(std::int64_t value) const noexcept {
    if (size_ == 0) return nullptr;
    for (std::size_t i = home_(value);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.entry == V{}) return nullptr;
      if (slot.value == value) return &slot;
    }
  }

  std::size_t home_(std::int64_t value) const noexcept {
    // Fibonacci hashing: the high bits of the product spread nearby values.
    return static_cast<std::size_t>((static_cast<std::uint64_t>(value) * 0x9E3779B97F4A7C15ULL) >> shift_) & mask_;
  }

  void grow_() {
    std::vector<Slot> old = std::move(slots_);
    const std::size_t capacity = old.empty() ? first_ : old.size() * 2;
    // A large table is reached at random: huge pages spare a page walk per look-up.
    rivul::detail::reserve_huge(slots_, capacity);
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    size_ = 0;
    for (const Slot& slot : old) {
      if (slot.entry != V{}) insert(slot.value, slot.entry);
    }
  }

  std::vector<Slot> slots_;
  std::size_t first_ = 64;
  std::size_t mask_ = 0;
  unsigned shift_ = 63;
  std::size_t size_ = 0;
};

}  // namespace rivul::sql
