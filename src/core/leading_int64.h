#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace rivul {

// The base-10 integer at the start of `text`: leading white space, then an
// optional sign, then digits up to the first non-digit. None when there are
// no digits or the number lies outside the signed 64-bit range.
std::optional<std::int64_t> parse_leading_int64(std::string_view text) noexcept;

// The whole of `text` as a base-10 integer: an optional '-' and digits, with
// nothing before or after them. None otherwise, or outside the signed 64-bit
// range.
std::optional<std::int64_t> parse_whole_int64(std::string_view text) noexcept;

}  // namespace rivul
