#pragma once

// Out-of-line members of FlatMap, for the translation units that instantiate it.

#include <algorithm>
#include <stdexcept>

#include "json/flat_map.h"

namespace rivul::config {

namespace detail {
// Below this size an insertion sort beats the buffer of a merge sort.
inline constexpr std::size_t flat_map_insertion_sort_limit = 32;
}  // namespace detail

template <typename V, typename K>
FlatMap<V, K> FlatMap<V, K>::from_entries(container_type&& entries) {
  FlatMap m;
  m.entries_ = std::move(entries);
  auto& e = m.entries_;
  if (e.size() < 2) return m;

  const auto less = [](const value_type& a, const value_type& b) { return Key::text(a.first) < Key::text(b.first); };
  // Equal keys (identical handles included) also call for the sort-and-dedupe pass.
  bool strictly_ascending = true;
  for (std::size_t i = 1; i < e.size(); ++i) {
    if (!less(e[i - 1], e[i])) {
      strictly_ascending = false;
      break;
    }
  }
  if (strictly_ascending) return m;

  // Stable either way: equal keys keep their input order.
  if (e.size() <= detail::flat_map_insertion_sort_limit) {
    for (std::size_t i = 1; i < e.size(); ++i) {
      if (!less(e[i], e[i - 1])) continue;
      value_type moving = std::move(e[i]);
      std::size_t j = i;
      do {
        e[j] = std::move(e[j - 1]);
        --j;
      } while (j > 0 && less(moving, e[j - 1]));
      e[j] = std::move(moving);
    }
  } else {
    std::stable_sort(e.begin(), e.end(), less);
  }

  // Keep the first entry of each key (handles compare by identity).
  const auto same = [](const value_type& a, const value_type& b) { return a.first == b.first; };
  e.erase(std::unique(e.begin(), e.end(), same), e.end());
  return m;
}

template <typename V, typename K>
bool FlatMap<V, K>::erase(std::string_view key) {
  auto it = lower_bound_(key);
  if (!matches_(it, key)) return false;
  entries_.erase(it);
  return true;
}

template <typename V, typename K>
typename FlatMap<V, K>::iterator FlatMap<V, K>::insert_at_(const_iterator pos, K key, V value) {
  return entries_.emplace(pos, std::move(key), std::move(value));
}

template <typename V, typename K>
void FlatMap<V, K>::throw_missing_(std::string_view key) {
  throw std::out_of_range("FlatMap::at: missing key '" + std::string(key) + "'");
}

}  // namespace rivul::config
