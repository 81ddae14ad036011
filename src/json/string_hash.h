#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace rivul {

// Hashes std::string and std::string_view alike: with std::equal_to<> it lets
// a map keyed by std::string be searched with a view, without building a
// string for every lookup.
struct TransparentStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace rivul
