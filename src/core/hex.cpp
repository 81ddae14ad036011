/*
 * Looks up two digits per byte, high half first, so 0x0A becomes "0a" and empty input an empty
 * string.
 */
#include "core/hex.h"

namespace rivul {

std::string hex_lower(std::span<const std::byte> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::byte b : bytes) {
    const auto v = std::to_integer<unsigned>(b);
    out.push_back(kDigits[v >> 4]);
    out.push_back(kDigits[v & 0xF]);
  }
  return out;
}

}  // namespace rivul
