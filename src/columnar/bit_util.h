#pragma once

// Bitmaps are LSB-first, as in validity bitmaps and boolean arrays.

#include <bit>
#include <cstdint>
#include <cstring>

namespace rivul::columnar::bit_util {

// Never overflows, also for bit counts near INT64_MAX.
constexpr int64_t BytesForBits(int64_t bits) { return (bits >> 3) + ((bits & 7) != 0); }
constexpr int64_t RoundUpToMultipleOf8(int64_t n) { return (n + 7) & ~int64_t{7}; }
constexpr int64_t RoundUpToMultipleOf64(int64_t n) { return (n + 63) & ~int64_t{63}; }

// Overflow-checked arithmetic for lengths and offsets that come from outside:
// false (and *out untouched) when the exact result does not fit in int64_t.
inline bool CheckedAdd(int64_t a, int64_t b, int64_t* out) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return false;
  *out = r;
  return true;
}
inline bool CheckedMultiply(int64_t a, int64_t b, int64_t* out) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return false;
  *out = r;
  return true;
}

inline int PopCount64(uint64_t x) {
#if defined(__POPCNT__)
  return __builtin_popcountll(x);
#else
  // Without the instruction the builtin becomes a library call; this inlines.
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return int((x * 0x0101010101010101ULL) >> 56);
#endif
}

inline bool GetBit(const uint8_t* bits, int64_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }
inline void SetBit(uint8_t* bits, int64_t i) { bits[i >> 3] |= uint8_t(1u << (i & 7)); }
inline void ClearBit(uint8_t* bits, int64_t i) { bits[i >> 3] &= uint8_t(~(1u << (i & 7))); }
inline void SetBitTo(uint8_t* bits, int64_t i, bool v) {
  // Branch-free: clear, then or in the value.
  const uint8_t mask = uint8_t(1u << (i & 7));
  bits[i >> 3] = uint8_t((bits[i >> 3] & ~mask) | (uint8_t(-uint8_t(v)) & mask));
}

// Reads 64 bits starting at bit `offset` (may be unaligned); bits past
// `length` (relative to offset) are not masked. Reads only bytes covering
// [offset, offset + 64) that exist within `nbytes` of `bits`.
inline uint64_t LoadWord(const uint8_t* bits, int64_t bit_offset, int64_t total_bytes) {
  const int64_t byte = bit_offset >> 3;
  const int shift = int(bit_offset & 7);
  uint64_t w = 0;
  const int64_t avail = total_bytes - byte;
  if (avail >= 9) {
    std::memcpy(&w, bits + byte, 8);
    if (shift) w = (w >> shift) | (uint64_t(bits[byte + 8]) << (64 - shift));
    return w;
  }
  uint8_t tmp[9] = {};
  std::memcpy(tmp, bits + byte, size_t(avail > 0 ? avail : 0));
  std::memcpy(&w, tmp, 8);
  if (shift) w = (w >> shift) | (uint64_t(tmp[8]) << (64 - shift));
  return w;
}

// Number of set bits in [offset, offset + length).
int64_t CountSetBits(const uint8_t* bits, int64_t offset, int64_t length);

// Copies `length` bits from src starting at src_offset to dst at dst_offset.
// Bits of dst outside the destination range are preserved.
void CopyBitmap(const uint8_t* src, int64_t src_offset, int64_t length, uint8_t* dst,
                int64_t dst_offset);

// Sets [offset, offset + length) to `value`.
void SetBitsTo(uint8_t* bits, int64_t offset, int64_t length, bool value);

bool BitmapEquals(const uint8_t* left, int64_t left_offset, const uint8_t* right,
                  int64_t right_offset, int64_t length);

}  // namespace rivul::columnar::bit_util
