#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/interned_name.h"

namespace rivul::config {

// How a key type of FlatMap exposes its text and is made from one.
template <typename K>
struct FlatMapKey;

template <>
struct FlatMapKey<std::string> {
  static std::string_view text(const std::string& k) noexcept { return k; }
  static std::string make(std::string_view t) { return std::string(t); }
};

template <>
struct FlatMapKey<InternedName> {
  static std::string_view text(const InternedName& k) noexcept { return k.view(); }
  static InternedName make(std::string_view t) { return InternedName::intern(t); }
};

// A map kept as one vector of (key, value) pairs sorted by the bytes of the key
// texts, one entry per key. Lookups take the key as a string view and allocate
// nothing. Instantiated in flat_map.cpp for JsonValue values with string and
// InternedName keys; other instantiations include config/flat_map_impl.h.
template <typename V, typename K = std::string>
class FlatMap {
  using Key = FlatMapKey<K>;

 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  using container_type = std::vector<value_type>;
  using iterator = typename container_type::iterator;
  using const_iterator = typename container_type::const_iterator;
  using size_type = std::size_t;

  FlatMap() = default;

  // Takes the entries over, sorts them stably by key and keeps the first entry
  // of each key. Input already strictly ascending costs one pass.
  static FlatMap from_entries(container_type&& entries);
  // Takes over entries the caller knows to be strictly ascending by key.
  static FlatMap from_ascending_entries(container_type&& entries) noexcept {
    FlatMap m;
    m.entries_ = std::move(entries);
    return m;
  }

  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const_iterator cbegin() const noexcept { return entries_.cbegin(); }
  const_iterator cend() const noexcept { return entries_.cend(); }
  size_type size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  size_type capacity() const noexcept { return entries_.capacity(); }
  void reserve(size_type n) { entries_.reserve(n); }
  void clear() noexcept { entries_.clear(); }

  const_iterator find(std::string_view key) const noexcept {
    auto it = lower_bound_(key);
    return matches_(it, key) ? it : entries_.end();
  }
  iterator find(std::string_view key) noexcept {
    auto it = lower_bound_(key);
    return matches_(it, key) ? entries_.begin() + (it - entries_.cbegin()) : entries_.end();
  }
  bool contains(std::string_view key) const noexcept { return matches_(lower_bound_(key), key); }
  // By handle: the search compares handles before texts, and only the same
  // handle matches.
  template <typename KK = K>
    requires std::same_as<KK, InternedName>
  const_iterator find(const InternedName& key) const noexcept {
    auto it = lower_bound_(key);
    return it != entries_.cend() && it->first == key ? it : entries_.cend();
  }
  template <typename KK = K>
    requires std::same_as<KK, InternedName>
  iterator find(const InternedName& key) noexcept {
    auto it = lower_bound_(key);
    return it != entries_.cend() && it->first == key ? entries_.begin() + (it - entries_.cbegin()) : entries_.end();
  }

  const V& at(std::string_view key) const {
    auto it = find(key);
    if (it == end()) throw_missing_(key);
    return it->second;
  }
  V& at(std::string_view key) {
    auto it = find(key);
    if (it == end()) throw_missing_(key);
    return it->second;
  }

  // The value at key, inserting a value-initialized one at the sorted position
  // when absent. With InternedName keys the text is interned only on insert.
  V& operator[](std::string_view key) {
    auto it = lower_bound_(key);
    if (matches_(it, key)) return entries_[it - entries_.cbegin()].second;
    return insert_at_(it, Key::make(key), V())->second;
  }
  // A template so that map types with string keys never instantiate it.
  template <typename KK = K>
    requires std::same_as<KK, InternedName>
  V& operator[](const InternedName& key) {
    auto it = lower_bound_(key);
    if (it != entries_.cend() && it->first == key) return entries_[it - entries_.cbegin()].second;
    return insert_at_(it, key, V())->second;
  }

  // Inserts (key, value) when key is absent; an existing entry is left unchanged.
  std::pair<iterator, bool> emplace(K key, V value) {
    auto it = lower_bound_(Key::text(key));
    if (matches_(it, Key::text(key))) return {entries_.begin() + (it - entries_.cbegin()), false};
    return {insert_at_(it, std::move(key), std::move(value)), true};
  }
  // As above; the key object is made (and, for InternedName, interned) only on insert.
  std::pair<iterator, bool> emplace(std::string_view key, V value) {
    auto it = lower_bound_(key);
    if (matches_(it, key)) return {entries_.begin() + (it - entries_.cbegin()), false};
    return {insert_at_(it, Key::make(key), std::move(value)), true};
  }
  std::pair<iterator, bool> emplace(const char* key, V value) {
    return emplace(std::string_view(key), std::move(value));
  }

  // Removes the entry with key; false when there is none.
  bool erase(std::string_view key);
  // Removes the entry at pos; returns the entry that followed it.
  iterator erase(const_iterator pos) { return entries_.erase(pos); }

  const container_type& entries() const noexcept { return entries_; }

  friend bool operator==(const FlatMap& a, const FlatMap& b) { return a.entries_ == b.entries_; }

 private:
  const_iterator lower_bound_(std::string_view key) const noexcept {
    return std::lower_bound(entries_.cbegin(), entries_.cend(), key,
                            [](const value_type& e, std::string_view k) { return Key::text(e.first) < k; });
  }
  template <typename KK = K>
    requires std::same_as<KK, InternedName>
  const_iterator lower_bound_(const InternedName& key) const noexcept {
    const std::string_view text = key.view();
    return std::lower_bound(entries_.cbegin(), entries_.cend(), key,
                            [text](const value_type& e, const InternedName& k) {
                              return e.first != k && e.first.view() < text;
                            });
  }
  bool matches_(const_iterator it, std::string_view key) const noexcept {
    return it != entries_.cend() && Key::text(it->first) == key;
  }
  iterator insert_at_(const_iterator pos, K key, V value);
  [[noreturn]] static void throw_missing_(std::string_view key);

  container_type entries_;
};

}  // namespace rivul::config
