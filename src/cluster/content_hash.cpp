/*
 * Hashes bytes with the shared FNV-1a routine and renders the result as text.
 */
#include "cluster/content_hash.h"

#include <string_view>

#include "json/intern_table.h"

namespace rivul::cluster {

std::uint64_t fnv1a_64(std::span<const std::byte> bytes) noexcept {
  return config::detail::fnv1a64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string fnv1a_64_hex(std::span<const std::byte> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::uint64_t h = fnv1a_64(bytes);
  std::string out(16, '0');
  // Fills from the right, lowest four bits first, so leading zeros stay: 0x1a ends in "1a" after
  // fourteen zeros.
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = digits[h & 15];
  return out;
}

}  // namespace rivul::cluster
