#pragma once

// The pattern-matching operator's map from a key's 8 little-endian bytes to
// the key's value: the entries side by side in one vector and an open
// addressed index of the keys beside it, so that a lookup touches one index
// slot and one entry, hashing a key is one multiply, and a key's entry can
// be loaded ahead of use. Erasing moves the last entry into the
// hole: iteration order is not kept, and erase(it) returns the position of
// the entry that took its place. References to entries last until the next
// insert or erase.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rivul::cep {

template <typename V>
class KeyTable {
 public:
  using mapped_type = V;
  struct Entry {
    std::string first;
    V second;
  };
  using iterator = typename std::vector<Entry>::iterator;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }

  void clear() {
    entries_.clear();
    slots_.clear();
  }

  iterator find(std::string_view key) {
    if (key.size() != 8 || slots_.empty()) return end();
    const std::uint64_t k = load_(key);
    for (std::size_t s = home_(k);; s = (s + 1) & mask_()) {
      const Slot& slot = slots_[s];
      if (slot.index == 0) return end();
      if (slot.key == k) return entries_.begin() + static_cast<std::ptrdiff_t>(slot.index - 1);
    }
  }

  // Inserts when the key is absent; answers the key's entry and whether it
  // was inserted. A key that is not 8 bytes long is a programming error.
  std::pair<iterator, bool> emplace(const std::string& key, V value) {
    if (key.size() != 8) throw std::logic_error("KeyTable: a key is 8 bytes");
    if (auto it = find(key); it != end()) return {it, false};
    if ((entries_.size() + 1) * 4 > slots_.size() * 3) grow_();
    entries_.push_back(Entry{key, std::move(value)});
    place_(load_(key), static_cast<std::uint32_t>(entries_.size()));
    return {entries_.end() - 1, true};
  }

  std::pair<iterator, bool> insert_or_assign(const std::string& key, V value) {
    auto [it, inserted] = emplace(key, V{});
    it->second = std::move(value);
    return {it, inserted};
  }

  std::size_t erase(std::string_view key) {
    auto it = find(key);
    if (it == end()) return 0;
    erase(it);
    return 1;
  }

  iterator erase(iterator it) {
    const auto index = static_cast<std::size_t>(it - entries_.begin());
    unplace_(load_(it->first));
    const std::size_t last = entries_.size() - 1;
    if (index != last) {
      // The last entry moves into the hole; its slot follows it.
      slot_of_(load_(entries_[last].first)).index = static_cast<std::uint32_t>(index + 1);
      entries_[index] = std::move(entries_[last]);
    }
    entries_.pop_back();
    return entries_.begin() + static_cast<std::ptrdiff_t>(index);
  }

  // For loading a key's entry ahead of use: the index slot first, then,
  // once that is in cache, the entry it names. Neither changes the table.
  void prefetch_slot(std::uint64_t key) const noexcept {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home_(key)]);
  }
  // The entry of a key given as `load_` reads its bytes, or null.
  const Entry* peek(std::uint64_t key) const noexcept {
    if (slots_.empty()) return nullptr;
    for (std::size_t s = home_(key);; s = (s + 1) & mask_()) {
      const Slot& slot = slots_[s];
      if (slot.index == 0) return nullptr;
      if (slot.key == key) return &entries_[slot.index - 1];
    }
  }

  static std::uint64_t load_(std::string_view key) noexcept {
    std::uint64_t k;
    std::memcpy(&k, key.data(), 8);
    return k;
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t index = 0;  // of the entry, plus one; 0 when free
  };

  std::size_t mask_() const noexcept { return slots_.size() - 1; }
  // The key bytes are a hash already, but not necessarily in their low bits.
  std::size_t home_(std::uint64_t k) const noexcept {
    return static_cast<std::size_t>(((k ^ (k >> 31)) * 0x9e3779b97f4a7c15ULL) >> 20) & mask_();
  }

  void place_(std::uint64_t k, std::uint32_t index) {
    std::size_t s = home_(k);
    while (slots_[s].index != 0) s = (s + 1) & mask_();
    slots_[s] = Slot{k, index};
  }

  Slot& slot_of_(std::uint64_t k) {
    std::size_t s = home_(k);
    while (slots_[s].key != k || slots_[s].index == 0) s = (s + 1) & mask_();
    return slots_[s];
  }

  // Frees the key's slot and moves later slots of the run back into it, so
  // that every key stays reachable from its home slot without tombstones.
  void unplace_(std::uint64_t k) {
    std::size_t hole = home_(k);
    while (slots_[hole].key != k || slots_[hole].index == 0) hole = (hole + 1) & mask_();
    for (std::size_t s = (hole + 1) & mask_(); slots_[s].index != 0; s = (s + 1) & mask_()) {
      const std::size_t home = home_(slots_[s].key);
      // The slot may move back when its home is not in (hole, s].
      const bool stays = hole < s ? (home > hole && home <= s) : (home > hole || home <= s);
      if (stays) continue;
      slots_[hole] = slots_[s];
      hole = s;
    }
    slots_[hole] = Slot{};
  }

  void grow_() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    for (const Slot& slot : old) {
      if (slot.index != 0) place_(slot.key, slot.index);
    }
  }

  std::vector<Entry> entries_;
  std::vector<Slot> slots_;
};

}  // namespace rivul::cep
