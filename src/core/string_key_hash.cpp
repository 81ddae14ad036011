/*
 * Hashes a byte string to 64 bits with one of four routines chosen by length: up to 16, 17 to 32,
 * 33 to 64, and longer. They load from both ends of the string, letting loads overlap, so every
 * byte counts without a separate tail loop. Each routine relies on the minimum length its branch
 * guarantees to stay inside the string. Arithmetic is unsigned and wraps modulo 2^64, and a
 * changed constant, rotation or step order changes the hash.
 */
#include "core/string_key_hash.h"

#include <utility>

namespace rivul {

namespace {

constexpr std::uint64_t K0 = 0xc3a5c85c97cb3127ULL;
constexpr std::uint64_t K1 = 0xb492b66fbe98f273ULL;
constexpr std::uint64_t K2 = 0x9ae16a3b2f90404fULL;
constexpr std::uint64_t K3 = 0xc949d7c7509e6557ULL;
constexpr std::uint64_t KM = 0x9ddfea08eb382d69ULL;

// Loads are little-endian whatever the host order, so ids match across hosts.
inline std::uint64_t load64(const unsigned char* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline std::uint32_t load32(const unsigned char* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
// Rotates right. Zero returns early because shifting a 64-bit value by 64 is undefined.
inline std::uint64_t rot(std::uint64_t v, unsigned r) noexcept {
  r &= 63;
  return r == 0 ? v : (v >> r) | (v << (64 - r));
}
inline std::uint64_t mix(std::uint64_t v) noexcept { return v ^ (v >> 47); }

inline std::uint64_t h16(std::uint64_t u, std::uint64_t v) noexcept {
  std::uint64_t a = mix((u ^ v) * KM);
  std::uint64_t b = mix((v ^ a) * KM);
  return b * KM;
}

// Folds 32 bytes at p into the running pair (a, b); the caller must ensure all 32 are readable.
inline std::pair<std::uint64_t, std::uint64_t> w32(const unsigned char* p, std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t w = load64(p), x = load64(p + 8), y = load64(p + 16), z = load64(p + 24);
  a += w;
  b = rot(b + a + z, 21);
  const std::uint64_t c = a;
  a += x + y;
  b += rot(a, 44);
  return {a + z, b + c};
}

std::uint64_t hash_0_to_16(const unsigned char* s, std::uint64_t len) noexcept {
  if (len > 8) {
    // At length 9 the loads start at offsets 0 and 1; at 16 they just meet.
    const std::uint64_t a = load64(s), b = load64(s + len - 8);
    return h16(a, rot(b + len, static_cast<unsigned>(len))) ^ b;
  }
  if (len >= 4) {
    // The shift stays in 32 bits, dropping the top three; widening before it would change the
    // hash.
    const std::uint32_t t = static_cast<std::uint32_t>(load32(s) << 3);
    return h16(len + t, load32(s + len - 4));
  }
  if (len > 0) {
    // Length 3 picks offsets 0, 1 and 2; length 1 picks the same byte three times.
    const std::uint8_t a = s[0], b = s[len >> 1], c = s[len - 1];
    const std::uint32_t y = static_cast<std::uint32_t>(a) + (static_cast<std::uint32_t>(b) << 8);
    const std::uint32_t z = static_cast<std::uint32_t>(len) + (static_cast<std::uint32_t>(c) << 2);
    return mix(y * K2 ^ z * K3) * K2;
  }
  return K2;
}

std::uint64_t hash_17_to_32(const unsigned char* s, std::uint64_t len) noexcept {
  const std::uint64_t a = load64(s) * K1, b = load64(s + 8);
  const std::uint64_t c = load64(s + len - 8) * K2, d = load64(s + len - 16) * K0;
  return h16(rot(a - b, 43) + rot(c, 30) + d, a + rot(b ^ K3, 20) - c + len);
}

// Mixes the first 32 bytes into vf and vs and the last 32 into wf and ws, overlapping below length
// 64.
std::uint64_t hash_33_to_64(const unsigned char* s, std::uint64_t len) noexcept {
  std::uint64_t z = load64(s + 24);
  std::uint64_t a = load64(s) + (len + load64(s + len - 16)) * K0;
  std::uint64_t b = rot(a + z, 52);
  std::uint64_t c = rot(a, 37);
  a += load64(s + 8);
  c += rot(a, 7);
  a += load64(s + 16);
  const std::uint64_t vf = a + z;
  const std::uint64_t vs = b + rot(a, 31) + c;
  a = load64(s + 16) + load64(s + len - 32);
  z += load64(s + len - 8);
  b = rot(a + z, 52);
  c = rot(a, 37);
  a += load64(s + len - 24);
  c += rot(a, 7);
  a += load64(s + len - 16);
  const std::uint64_t wf = a + z;
  const std::uint64_t ws = b + rot(a, 31) + c;
  const std::uint64_t r = mix((vf + ws) * K2 + (wf + vs) * K0);
  return mix(r * K0 + vs) * K2;
}

std::uint64_t hash_long(const unsigned char* s, std::uint64_t len) noexcept {
  // The last 64 bytes seed the state, so the loop below need not handle a partial block.
  std::uint64_t x = load64(s + len - 40);
  std::uint64_t y = load64(s + len - 16) + load64(s + len - 56);
  std::uint64_t z = h16(load64(s + len - 48) + len, load64(s + len - 24));
  auto v = w32(s + len - 64, len, z);
  auto w = w32(s + len - 32, y + K1, x);
  x = x * K1 + load64(s);
  // Rounds len - 1 down to a multiple of 64: 65 and 128 both give 64, one pass, while 129 gives
  // 128, two passes.
  const std::uint64_t end = (len - 1) & ~static_cast<std::uint64_t>(63);
  for (std::uint64_t p = 0; p < end; p += 64) {
    const unsigned char* b = s + p;
    x = rot(x + y + v.first + load64(b + 8), 37) * K1;
    y = rot(y + v.second + load64(b + 48), 42) * K1;
    x ^= w.second;
    y += v.first + load64(b + 40);
    z = rot(z + w.first, 33) * K1;
    // v must be replaced first: it takes the old w.first, which the next line overwrites.
    v = w32(b, v.second * K1, x + w.first);
    w = w32(b + 32, z + w.second, y + load64(b + 16));
    std::swap(z, x);
  }
  return h16(h16(v.first, w.first) + mix(y) * K1 + z, h16(v.second, w.second) + x);
}

}  // namespace

std::uint64_t string_key_hash(std::string_view bytes) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::uint64_t len = bytes.size();
  if (len <= 16) return hash_0_to_16(s, len);
  if (len <= 32) return hash_17_to_32(s, len);
  if (len <= 64) return hash_33_to_64(s, len);
  return hash_long(s, len);
}

}  // namespace rivul
