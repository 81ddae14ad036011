/*
 * Counts, copies, fills and compares runs of bits that may start and end anywhere within a byte.
 * The functions keep no state and share one pattern: the bulk goes by words, bytes or a library
 * memory call, and ragged ends go bit by bit. CopyBitmap and BitmapEquals read through LoadWord
 * when either offset is not byte-aligned. A length of zero or less touches no memory and gives 0
 * set bits or equality.
 */
#include "columnar/bit_util.h"

#include <algorithm>

namespace rivul::columnar::bit_util {

int64_t CountSetBits(const uint8_t* bits, int64_t offset, int64_t length) {
  if (length <= 0) return 0;
  int64_t count = 0;
  int64_t i = offset;
  const int64_t end = offset + length;
  // Leading bits up to a byte boundary.
  while (i < end && (i & 7)) count += GetBit(bits, i++);
  // Whole 64-bit words.
  const uint8_t* p = bits + (i >> 3);
  // With offset 5 and length 80, 3 leading bits bring i to 8, one word brings it to 72, one byte
  // to 80, and the last 5 bits are counted singly.
  while (end - i >= 64) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    count += PopCount64(w);
    p += 8;
    i += 64;
  }
  while (end - i >= 8) {
    count += PopCount64(*p++);
    i += 8;
  }
  while (i < end) count += GetBit(bits, i++);
  return count;
}

void CopyBitmap(const uint8_t* src, int64_t src_offset, int64_t length, uint8_t* dst,
                int64_t dst_offset) {
  if (length <= 0) return;
  if ((src_offset & 7) == 0 && (dst_offset & 7) == 0) {
    const int64_t whole = length >> 3;
    std::memcpy(dst + (dst_offset >> 3), src + (src_offset >> 3), size_t(whole));
    // The tail goes bit by bit, since copying its whole byte would overwrite destination bits past
    // the range.
    for (int64_t i = whole * 8; i < length; ++i)
      SetBitTo(dst, dst_offset + i, GetBit(src, src_offset + i));
    return;
  }
  int64_t i = 0;
  // Align the destination to a byte boundary bit by bit.
  while (i < length && ((dst_offset + i) & 7)) {
    SetBitTo(dst, dst_offset + i, GetBit(src, src_offset + i));
    ++i;
  }
  // Limits LoadWord to the bytes that hold the source range, so a shifted read near the end does
  // not run past them.
  const int64_t src_bytes = BytesForBits(src_offset + length);
  // Then write 8 destination bytes at a time from shifted source words.
  while (length - i >= 64) {
    const uint64_t w = LoadWord(src, src_offset + i, src_bytes);
    std::memcpy(dst + ((dst_offset + i) >> 3), &w, 8);
    i += 64;
  }
  while (length - i >= 8) {
    const uint64_t w = LoadWord(src, src_offset + i, src_bytes);
    dst[(dst_offset + i) >> 3] = uint8_t(w);
    i += 8;
  }
  for (; i < length; ++i) SetBitTo(dst, dst_offset + i, GetBit(src, src_offset + i));
}

void SetBitsTo(uint8_t* bits, int64_t offset, int64_t length, bool value) {
  if (length <= 0) return;
  int64_t i = offset;
  const int64_t end = offset + length;
  while (i < end && (i & 7)) SetBitTo(bits, i++, value);
  const int64_t whole = (end - i) >> 3;
  std::memset(bits + (i >> 3), value ? 0xFF : 0, size_t(whole));
  i += whole * 8;
  while (i < end) SetBitTo(bits, i++, value);
}

bool BitmapEquals(const uint8_t* left, int64_t left_offset, const uint8_t* right,
                  int64_t right_offset, int64_t length) {
  if (length <= 0) return true;
  if ((left_offset & 7) == 0 && (right_offset & 7) == 0) {
    const int64_t whole = length >> 3;
    if (std::memcmp(left + (left_offset >> 3), right + (right_offset >> 3), size_t(whole)) != 0)
      return false;
    for (int64_t i = whole * 8; i < length; ++i)
      if (GetBit(left, left_offset + i) != GetBit(right, right_offset + i)) return false;
    return true;
  }
  const int64_t lbytes = BytesForBits(left_offset + length);
  const int64_t rbytes = BytesForBits(right_offset + length);
  int64_t i = 0;
  for (; length - i >= 64; i += 64) {
    if (LoadWord(left, left_offset + i, lbytes) != LoadWord(right, right_offset + i, rbytes))
      return false;
  }
  // LoadWord does not mask bits past the range, so the last bits, fewer than 64, are compared
  // singly.
  for (; i < length; ++i)
    if (GetBit(left, left_offset + i) != GetBit(right, right_offset + i)) return false;
  return true;
}

}  // namespace rivul::columnar::bit_util
