#pragma once

// Exact SQL decimals: an unscaled 128-bit integer and a scale, at most 38
// significant digits. In rows a decimal travels as a decimal cell, a string of
// the tag byte 0x01 followed by the decimal text. No operation throws: one
// that cannot give an exact result gives no value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "columnar/decimal.h"
#include "json/json.h"

namespace rivul::config {

struct Decimal {
  columnar::Decimal128 value;
  std::int32_t scale = 0;

  friend bool operator==(const Decimal&, const Decimal&) = default;
};

inline constexpr char kDecimalTag = '\x01';
// Digits of every result, and the largest scale one may have: a result whose
// scale would pass it is rounded back to it, half away from zero.
inline constexpr std::int32_t kDecimalMaxDigits = 38;

// Whether the cell is a decimal cell: a string whose first byte is the tag.
inline bool is_dec_cell(const JsonValue& cell) noexcept {
  const auto* s = std::get_if<std::string>(&cell.value);
  return s != nullptr && !s->empty() && (*s)[0] == kDecimalTag;
}

// Text with or without the tag byte: sign, digits, optional point and fraction,
// optional exponent; no white space.
std::optional<Decimal> dec_parse(std::string_view text);
std::string dec_format(const Decimal& d);
JsonValue make_dec_value(const Decimal& d);
// int64 cells, decimal cells and integral doubles within the int64 range.
std::optional<Decimal> as_decimal(const JsonValue& cell);
// Rounds half away from zero when the scale goes down; a negative target means 0.
std::optional<Decimal> dec_rescale(const Decimal& d, std::int32_t scale);
// -1, 0 or 1, exactly, whatever the scales.
int dec_compare(const Decimal& a, const Decimal& b);
std::optional<Decimal> dec_add(const Decimal& a, const Decimal& b);
std::optional<Decimal> dec_sub(const Decimal& a, const Decimal& b);
// Scale of the product: the sum of the scales.
std::optional<Decimal> dec_mul(const Decimal& a, const Decimal& b);
// a / b rounded half away from zero at the result scale.
std::optional<Decimal> dec_div(const Decimal& a, const Decimal& b, std::int32_t scale);
// Remainder of the truncating division, with the sign of a.
std::optional<Decimal> dec_mod(const Decimal& a, const Decimal& b);
// The text without trailing fraction zeros, equal for equal numbers.
std::string dec_canonical_key(const Decimal& d);
// The value when the scale is 0 and it fits.
std::optional<std::int64_t> dec_to_int64(const Decimal& d);
// The nearest double.
double dec_to_double(const Decimal& d);

// Unscaled values as native 128-bit integers, for loops over whole columns.
inline __int128 dec_wide(const columnar::Decimal128& d) noexcept {
  return static_cast<__int128>((static_cast<unsigned __int128>(static_cast<std::uint64_t>(d.high_bits())) << 64) |
                               d.low_bits());
}
inline columnar::Decimal128 dec_narrow(__int128 v) noexcept {
  const auto u = static_cast<unsigned __int128>(v);
  return columnar::Decimal128(static_cast<std::int64_t>(static_cast<std::uint64_t>(u >> 64)),
                              static_cast<std::uint64_t>(u));
}
// 10^digits for 0 to 38 digits.
__int128 dec_power_of_ten(std::int32_t digits) noexcept;
// Whether an unscaled value has at most `digits` digits (1 to 38).
inline bool dec_wide_fits(__int128 v, std::int32_t digits) noexcept {
  const __int128 bound = dec_power_of_ten(digits);
  return v < bound && v > -bound;
}

}  // namespace rivul::config
