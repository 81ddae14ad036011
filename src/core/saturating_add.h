#pragma once

#include <cstdint>
#include <limits>

namespace rivul::detail {

// a + b, held at the ends of the signed 64-bit range instead of wrapping:
// a deadline or expiry past the range never comes.
inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace rivul::detail
