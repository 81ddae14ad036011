#pragma once

// Key groups: the 128 shares of the key space that keyed state is stored
// under and that keyed routing sends to subtasks. A key's group is the low 7
// bits of the 64-bit FNV-1a hash of its encoded bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rivul {

// Only the low byte of the hash matters, so it is computed on 8 bits.
inline std::uint8_t key_group_of(const void* data, std::size_t size) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  unsigned h = 0x25;  // low byte of the offset basis 0xcbf29ce484222325
  for (std::size_t i = 0; i < size; ++i) h = ((p[i] ^ h) * 0xB3u) & 0xFFu;  // 0xB3: low byte of the prime
  return static_cast<std::uint8_t>(h & 0x7F);
}
inline std::uint8_t key_group_of(std::string_view bytes) noexcept { return key_group_of(bytes.data(), bytes.size()); }

// A 64-bit key hashed over its 8 bytes, least significant first.
inline std::uint8_t key_group_of_int64(std::int64_t key) noexcept {
  auto bits = static_cast<std::uint64_t>(key);
  unsigned h = 0x25;
  for (int i = 0; i < 8; ++i, bits >>= 8) h = ((static_cast<unsigned>(bits & 0xFFu) ^ h) * 0xB3u) & 0xFFu;
  return static_cast<std::uint8_t>(h & 0x7F);
}

// A 64-bit routing key whose key group (key_group_of_int64) is `group`: the
// low seven bytes of `bits` and a top byte chosen for the group. The hash's
// last step maps the top byte b to ((b ^ h) * 0xB3) & 0xFF, a bijection, so
// the byte is found by inverting it (0x7B * 0xB3 = 1 mod 256).
inline std::int64_t int64_key_in_group(std::uint64_t bits, std::uint8_t group) noexcept {
  unsigned h = 0x25;
  for (int i = 0; i < 7; ++i) h = ((static_cast<unsigned>((bits >> (8 * i)) & 0xFFu) ^ h) * 0xB3u) & 0xFFu;
  const unsigned top = (((group & 0x7Fu) * 0x7Bu) & 0xFFu) ^ h;
  return static_cast<std::int64_t>((bits & 0x00FFFFFFFFFFFFFFull) | (static_cast<std::uint64_t>(top) << 56));
}

// key_group_of_int64 of n keys into groups[0, n), a byte position at a time
// across all keys, which lets the compiler run many keys side by side.
inline void key_groups_of_int64(const std::int64_t* keys, std::size_t n, std::uint8_t* groups) noexcept {
  for (std::size_t i = 0; i < n; ++i) groups[i] = 0x25;
  for (int shift = 0; shift < 64; shift += 8) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto byte = static_cast<std::uint8_t>(static_cast<std::uint64_t>(keys[i]) >> shift);
      groups[i] = static_cast<std::uint8_t>((groups[i] ^ byte) * 0xB3u);
    }
  }
  for (std::size_t i = 0; i < n; ++i) groups[i] &= 0x7F;
}

}  // namespace rivul
