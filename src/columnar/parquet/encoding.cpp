/*
 * Decodes the integer encodings of Parquet pages, the RLE/bit-packed hybrid and
 * DELTA_BINARY_PACKED, and encodes the hybrid. Both decoders read their headers with ReadUleb and
 * their packed values with the UnpackBits functions. Reset or Init must come first and points a
 * decoder at bytes it does not copy, so they have to outlive it. GetBatch then goes on where the
 * last call stopped, opening the next run or miniblock once the current one is used up. The hybrid
 * decoder shows short input by a smaller count, the delta decoder by an error Status. Multi-byte
 * loads rely on a little-endian host.
 */
#include "columnar/parquet/encoding.h"

#include <algorithm>
#include <cstring>

namespace rivul::columnar::parquet {
namespace {

// Unsigned LEB128; false when the input ends or the value passes 64 bits.
bool ReadUleb(const uint8_t*& p, const uint8_t* end, uint64_t* out) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p >= end) return false;
    const uint8_t b = *p++;
    v |= uint64_t(b & 0x7F) << shift;
    if ((b & 0x80) == 0) {
      *out = v;
      return true;
    }
  }
  return false;
}

// Low seven bits first, the high bit marking that more follow: 300 becomes 0xAC 0x02. Zero still
// writes one byte.
void WriteUleb(uint64_t v, std::vector<uint8_t>* out) {
  while (v >= 0x80) {
    out->push_back(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out->push_back(uint8_t(v));
}

// Bytes past the input count as zero, so the last values can be loaded without reading beyond the
// end.
inline uint64_t Load64(const uint8_t* p, int64_t avail) {
  uint64_t x = 0;
  if (avail >= 8) {
    std::memcpy(&x, p, 8);
  } else if (avail > 0) {
    std::memcpy(&x, p, size_t(avail));
  }
  return x;
}

}  // namespace

// Values are packed from the lowest bit up. The count returned is below n when the input holds
// fewer whole values. After a shift of at most 7, an 8-byte load still has 57 good bits, enough
// for any width up to 32.
int64_t UnpackBits32(const uint8_t* in, int64_t in_bytes, int width, int64_t n, uint32_t* out) {
  if (width == 0) {
    std::fill(out, out + n, 0u);
    return n;
  }
  n = std::min(n, in_bytes * 8 / width);
  const uint64_t mask = width == 32 ? 0xFFFFFFFFull : (uint64_t(1) << width) - 1;
  int64_t i = 0;
  // Whole 8-byte loads while they stay inside the input.
  const int64_t fast = in_bytes < 8 ? 0 : std::min(n, ((in_bytes - 8) * 8) / width + 1);
  for (int64_t bit = 0; i < fast; ++i, bit += width) {
    uint64_t x;
    std::memcpy(&x, in + (bit >> 3), 8);
    out[i] = uint32_t((x >> (bit & 7)) & mask);
  }
  for (int64_t bit = i * width; i < n; ++i, bit += width) {
    const int64_t byte = bit >> 3;
    out[i] = uint32_t((Load64(in + byte, in_bytes - byte) >> (bit & 7)) & mask);
  }
  return n;
}

int64_t UnpackBits64(const uint8_t* in, int64_t in_bytes, int width, int64_t n, uint64_t* out) {
  if (width == 0) {
    std::fill(out, out + n, uint64_t(0));
    return n;
  }
  n = std::min(n, in_bytes * 8 / width);
  // A shift by 64 is undefined, hence the separate case for the full width.
  const uint64_t mask = width == 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1;
  for (int64_t i = 0, bit = 0; i < n; ++i, bit += width) {
    const int64_t byte = bit >> 3;
    const int shift = int(bit & 7);
    uint64_t x = Load64(in + byte, in_bytes - byte) >> shift;
    // A wide value can span nine bytes. At width 63, value 1 starts at bit 63, so byte 7 with
    // shift 7: the load gives 57 bits and byte 15 the remaining 6.
    if (shift != 0 && shift + width > 64 && byte + 8 < in_bytes)
      x |= uint64_t(in[byte + 8]) << (64 - shift);
    out[i] = x & mask;
  }
  return n;
}

// ------------------------------------------------------------ RLE / bit-packed

void RleBitPackedDecoder::Reset(const uint8_t* data, int64_t size, int bit_width) {
  p_ = data;
  end_ = data + size;
  bit_width_ = bit_width;
  repeat_left_ = 0;
  literal_left_ = 0;
  literal_pos_ = literal_count_ = 0;
}

// Opens the next run that holds values; GetBatch calls it only when the current one is used up.
// The header's low bit picks the kind: 0x03 is one bit-packed group of 8 values, 0x08 is one value
// repeated 4 times. Empty runs are skipped, and false ends the decoding.
bool RleBitPackedDecoder::NextRun() {
  for (;;) {
    uint64_t header;
    if (!ReadUleb(p_, end_, &header)) return false;
    const uint64_t count = header >> 1;
    if (header & 1) {
      const int64_t avail = end_ - p_;
      // The cap keeps the products with 8 and the bit width within 64 bits, whatever count the
      // header claims.
      const uint64_t groups = std::min<uint64_t>(count, uint64_t(INT32_MAX));
      literal_p_ = p_;
      if (bit_width_ == 0) {
        literal_left_ = int64_t(groups * 8);
      } else {
        // A run cut short yields the whole values it still has: 2 groups of width 3 need 6 bytes,
        // but with 4 left they give 32 / 3 = 10 values, not 16.
        const int64_t bytes = std::min<int64_t>(int64_t(groups) * bit_width_, avail);
        literal_left_ = std::min<int64_t>(int64_t(groups) * 8, bytes * 8 / bit_width_);
        p_ += bytes;
      }
      if (literal_left_ > 0) return true;
      if (groups == 0) continue;
      return false;
    }
    const int value_bytes = (bit_width_ + 7) / 8;
    if (end_ - p_ < value_bytes) return false;
    uint32_t v = 0;
    std::memcpy(&v, p_, size_t(value_bytes));
    p_ += value_bytes;
    if (bit_width_ < 32) v &= (uint32_t(1) << bit_width_) - 1;
    repeat_value_ = v;
    repeat_left_ = int64_t(std::min<uint64_t>(count, uint64_t(INT64_MAX)));
    if (repeat_left_ > 0) return true;
  }
}

int64_t RleBitPackedDecoder::GetBatch(uint32_t* out, int64_t n) {
  int64_t done = 0;
  while (done < n) {
    // Buffered literals come before the rest of their run in the stream, so they must be handed
    // out first.
    if (literal_pos_ < literal_count_) {
      const int k = int(std::min<int64_t>(literal_count_ - literal_pos_, n - done));
      std::memcpy(out + done, literal_buf_ + literal_pos_, size_t(k) * 4);
      literal_pos_ += k;
      done += k;
      continue;
    }
    if (repeat_left_ > 0) {
      const int64_t k = std::min(repeat_left_, n - done);
      std::fill(out + done, out + done + k, repeat_value_);
      repeat_left_ -= k;
      done += k;
      continue;
    }
    if (literal_left_ > 0) {
      const int64_t avail = end_ - literal_p_;
      const int64_t want = n - done;
      // Whole groups go straight to the output. A group of 8 takes exactly bit_width_ bytes, so
      // literal_p_ stays on a byte boundary. A smaller request unpacks one group into
      // literal_buf_: asked for 5 values, it keeps 3 for the next call.
      if (want >= 8 && literal_left_ >= 8) {
        const int64_t groups = std::min(want, literal_left_) / 8;
        UnpackBits32(literal_p_, avail, bit_width_, groups * 8, out + done);
        literal_p_ += groups * bit_width_;
        literal_left_ -= groups * 8;
        done += groups * 8;
      } else {
        const int k = int(std::min<int64_t>(8, literal_left_));
        UnpackBits32(literal_p_, avail, bit_width_, k, literal_buf_);
        literal_p_ += std::min<int64_t>(bit_width_, avail);
        literal_left_ -= k;
        literal_count_ = k;
        literal_pos_ = 0;
      }
      continue;
    }
    if (!NextRun()) break;
  }
  return done;
}

// Appends runs of 8 or more equal values as repeats and everything between them as bit-packed
// groups. Neither the length nor the value count is written, and the last group may be padded with
// zeros, so the reader must know n.
void EncodeRleBitPacked(const uint32_t* values, int64_t n, int bit_width, std::vector<uint8_t>* out) {
  const int value_bytes = (bit_width + 7) / 8;
  auto literal = [&](int64_t begin, int64_t end) {
    const int64_t groups = (end - begin + 7) / 8;
    WriteUleb(uint64_t(groups) << 1 | 1, out);
    uint64_t acc = 0;
    int bits = 0;
    for (int64_t i = begin; i < begin + groups * 8; ++i) {
      // At most 7 bits wait in acc before a value is added, so 64 bits are ample. Eight values
      // fill whole bytes, leaving nothing behind at the end of a group.
      acc |= uint64_t(i < end ? values[i] : 0) << bits;
      bits += bit_width;
      while (bits >= 8) {
        out->push_back(uint8_t(acc));
        acc >>= 8;
        bits -= 8;
      }
    }
  };
  auto repeated = [&](uint32_t value, int64_t count) {
    WriteUleb(uint64_t(count) << 1, out);
    for (int b = 0; b < value_bytes; ++b) out->push_back(uint8_t(value >> (8 * b)));
  };
  int64_t literal_start = 0;
  int64_t i = 0;
  while (i < n) {
    int64_t run = 1;
    while (i + run < n && values[i + run] == values[i]) ++run;
    // Too short for a repeat: the values stay pending from literal_start on.
    if (run < 8) {
      i += run;
      continue;
    }
    if (i > literal_start) {
      // A literal run holds whole groups of 8: borrow from this run to fill it.
      const int64_t pad = (8 - (i - literal_start) % 8) % 8;
      // With 5 values pending and a run of 10, pad is 3: the literal run gets 8 values and the
      // repeat keeps 7.
      literal(literal_start, i + pad);
      i += pad;
      run -= pad;
    }
    if (run > 0) repeated(values[i], run);
    i += run;
    literal_start = i;
  }
  if (n > literal_start) literal(literal_start, n);
}

// ---------------------------------------------------------- DELTA_BINARY_PACKED

template <typename T>
Status DeltaBitPackDecoder<T>::Init(const uint8_t* data, int64_t size) {
  begin_ = p_ = data;
  end_ = data + size;
  uint64_t block = 0, miniblocks = 0, total = 0, first = 0;
  if (!ReadUleb(p_, end_, &block) || !ReadUleb(p_, end_, &miniblocks) ||
      !ReadUleb(p_, end_, &total) || !ReadUleb(p_, end_, &first))
    return Status::Invalid("Corrupt DELTA_BINARY_PACKED header");
  // Miniblocks of a multiple of 32 values let GetBatch unpack 32 deltas at a time from a byte
  // boundary. The limits also hold widths_ to 32768 entries at most.
  if (block == 0 || block % 128 != 0 || block > (1u << 20) || miniblocks == 0 ||
      block % miniblocks != 0 || (block / miniblocks) % 32 != 0 || total > uint64_t(INT32_MAX))
    return Status::Invalid("Corrupt DELTA_BINARY_PACKED header: block of ", block, " values in ",
                           miniblocks, " miniblocks, ", total, " values");
  block_size_ = int64_t(block);
  miniblocks_ = int64_t(miniblocks);
  per_miniblock_ = block_size_ / miniblocks_;
  total_ = int64_t(total);
  // Zigzag: 0, 1, 2, 3 stand for 0, -1, 1, -2. The unsigned arithmetic wraps instead of
  // overflowing.
  last_ = (first >> 1) ^ (~(first & 1) + 1);
  emitted_ = 0;
  widths_.assign(size_t(miniblocks_), 0);
  miniblock_index_ = miniblocks_;  // no block read yet
  miniblock_left_ = 0;
  // 32 means that no unpacked deltas are waiting.
  delta_pos_ = 32;
  header_end_ = p_;
  return Status::OK();
}

template <typename T>
Status DeltaBitPackDecoder<T>::NextBlock() {
  uint64_t zz;
  if (!ReadUleb(p_, end_, &zz)) return Status::Invalid("Corrupt DELTA_BINARY_PACKED block header");
  min_delta_ = (zz >> 1) ^ (~(zz & 1) + 1);
  if (end_ - p_ < miniblocks_) return Status::Invalid("Corrupt DELTA_BINARY_PACKED block header");
  // The widths are checked as each miniblock is opened, so those of unused trailing miniblocks do
  // not matter.
  std::memcpy(widths_.data(), p_, size_t(miniblocks_));
  p_ += miniblocks_;
  miniblock_index_ = 0;
  return Status::OK();
}

template <typename T>
Status DeltaBitPackDecoder<T>::NextMiniblock() {
  if (miniblock_index_ >= miniblocks_) RIVUL_COLUMNAR_RETURN_NOT_OK(NextBlock());
  width_ = widths_[size_t(miniblock_index_++)];
  // Some writers compute the deltas of 32-bit columns in 64 bits (33-bit
  // widths); the values wrap back into 32 bits all the same.
  if (width_ > 64)
    return Status::Invalid("Corrupt DELTA_BINARY_PACKED miniblock: bit width ", width_);
  // Only the values still due must be present: 5 deltas of width 3 need 2 bytes, although a full
  // miniblock of 32 takes 12. This relies on emitted_ being up to date.
  const int64_t needed = std::min(per_miniblock_, total_ - emitted_);
  const int64_t bytes = (needed * width_ + 7) / 8;
  if (end_ - p_ < bytes) return Status::Invalid("DELTA_BINARY_PACKED data ends early");
  miniblock_p_ = p_;
  // Padding of the last miniblock may be left out; never step past the end.
  p_ += std::min<int64_t>(per_miniblock_ * width_ / 8, end_ - p_);
  miniblock_left_ = needed;
  delta_pos_ = 32;
  return Status::OK();
}

template <typename T>
Result<int64_t> DeltaBitPackDecoder<T>::GetBatch(T* out, int64_t n) {
  int64_t k = 0;
  // The first value comes from the header and has no delta.
  if (emitted_ == 0 && total_ > 0 && n > 0) {
    out[k++] = T(last_);
    emitted_ = 1;
  }
  while (k < n && emitted_ < total_) {
    if (miniblock_left_ == 0) RIVUL_COLUMNAR_RETURN_NOT_OK(NextMiniblock());
    if (delta_pos_ == 32) {
      const int64_t count = std::min<int64_t>(32, miniblock_left_);
      const int64_t avail = end_ - miniblock_p_;
      UnpackBits64(miniblock_p_, avail, width_, count, deltas_);
      miniblock_p_ += std::min<int64_t>(4 * width_, avail);
      // Five last deltas go to positions 27 to 31, so delta_pos_ reaches 32 just as they run out.
      delta_pos_ = int(32 - count);
      // Keep the unpacked deltas at the end of the buffer.
      if (count < 32) std::memmove(deltas_ + delta_pos_, deltas_, size_t(count) * 8);
    }
    const int64_t take = std::min<int64_t>({int64_t(32 - delta_pos_), n - k, miniblock_left_});
    for (int64_t i = 0; i < take; ++i) {
      // Deltas are stored relative to the block's minimum: after 7, with a minimum of -2, stored 3
      // and 0 give 8 and 6.
      last_ += min_delta_ + deltas_[delta_pos_ + i];
      out[k + i] = T(last_);
    }
    delta_pos_ += int(take);
    miniblock_left_ -= take;
    emitted_ += take;
    k += take;
  }
  return k;
}

// Finds where the encoded data ends by walking block headers from header_end_, without unpacking
// values or moving the decoder. Miniblocks past the last value are not counted: 40 values in
// miniblocks of 32 leave 39 deltas, so two miniblocks.
template <typename T>
Result<int64_t> DeltaBitPackDecoder<T>::EncodedSize() const {
  const uint8_t* p = header_end_;
  int64_t left = total_ > 0 ? total_ - 1 : 0;
  while (left > 0) {
    uint64_t zz;
    if (!ReadUleb(p, end_, &zz) || end_ - p < miniblocks_)
      return Status::Invalid("Corrupt DELTA_BINARY_PACKED block header");
    const uint8_t* widths = p;
    p += miniblocks_;
    for (int64_t m = 0; m < miniblocks_ && left > 0; ++m) {
      if (widths[m] > 64)
        return Status::Invalid("Corrupt DELTA_BINARY_PACKED miniblock: bit width ", int(widths[m]));
      p += std::min<int64_t>(per_miniblock_ * widths[m] / 8, end_ - p);
      left -= std::min(left, per_miniblock_);
    }
  }
  return int64_t(p - begin_);
}

// The member templates are defined in this source file, so other files can link only against the
// types instantiated here.
template class DeltaBitPackDecoder<int32_t>;
template class DeltaBitPackDecoder<int64_t>;

}  // namespace rivul::columnar::parquet
