#pragma once

// Exact sums of decimals of one scale run as 128-bit integers.

#include <cstdint>

#include "columnar/decimal.h"

namespace rivul::sql::agg_detail {

using int128 = __int128;

// 10^38: a decimal's unscaled value stays strictly within +-10^38.
inline constexpr int128 kTenPow38 = int128(10'000'000'000'000'000'000ULL) * int128(10'000'000'000'000'000'000ULL);

inline int128 int128_of(const columnar::Decimal128& v) noexcept {
  return static_cast<int128>((static_cast<unsigned __int128>(static_cast<std::uint64_t>(v.high_bits())) << 64) |
                             v.low_bits());
}

inline columnar::Decimal128 decimal128_of(int128 v) noexcept {
  return columnar::Decimal128(static_cast<std::int64_t>(v >> 64), static_cast<std::uint64_t>(v));
}

}  // namespace rivul::sql::agg_detail
