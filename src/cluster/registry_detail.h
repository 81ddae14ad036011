#pragma once

// Map helpers shared by the name-keyed registries: entries behind shared
// pointers in maps keyed by tuples whose first component is the type name.

#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace rivul::cluster::detail {

// Stores the entry under key; returns whether an entry was replaced.
template <typename Map, typename Key, typename Entry>
bool put_entry(Map& map, Key&& key, Entry&& entry) {
  auto ptr = std::make_shared<const std::decay_t<Entry>>(std::forward<Entry>(entry));
  auto [it, inserted] = map.try_emplace(std::forward<Key>(key));
  it->second = std::move(ptr);
  return !inserted;
}

template <typename Map, typename Key>
typename Map::mapped_type find_entry(const Map& map, const Key& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

// Whether some key's first component is type.
template <typename Map, typename Type>
bool has_type(const Map& map, const Type& type) {
  typename Map::key_type first{};
  std::get<0>(first) = type;
  auto it = map.lower_bound(first);
  return it != map.end() && std::get<0>(it->first) == type;
}

}  // namespace rivul::cluster::detail
