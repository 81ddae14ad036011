/*
 * Parses signed decimal text, giving none instead of wrapping round; the strict parser checks only
 * the shape of the text and leaves the value and its range to the lenient one.
 */
#include "core/leading_int64.h"

#include <limits>

namespace rivul {

std::optional<std::int64_t> parse_leading_int64(std::string_view text) noexcept {
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < text.size() && space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !digit(text[i])) return std::nullopt;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : std::numeric_limits<std::int64_t>::max();
  std::uint64_t value = 0;
  for (; i < text.size() && digit(text[i]); ++i) {
    const auto d = static_cast<std::uint64_t>(text[i] - '0');
    // Tested before multiplying, so nothing wraps: at 922337203685477580 a further 7 passes and an
    // 8 gives none, while after a minus sign the 8 still fits.
    if (value > (limit - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  // -(2^63) has no positive counterpart: negate in unsigned arithmetic.
  return negative ? static_cast<std::int64_t>(~value + 1) : static_cast<std::int64_t>(value);
}

std::optional<std::int64_t> parse_whole_int64(std::string_view text) noexcept {
  // A lone "-" passes these shape checks; the call below turns it down for want of a digit.
  if (text.empty() || !(text.front() == '-' || (text.front() >= '0' && text.front() <= '9'))) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  return parse_leading_int64(text);
}

}  // namespace rivul
