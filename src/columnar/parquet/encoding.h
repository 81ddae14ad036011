#pragma once

// The bit-level encodings of Parquet pages: the RLE/bit-packed hybrid
// (levels, dictionary indices, booleans) and DELTA_BINARY_PACKED. Decoders
// never read outside their input; running out of input shows as fewer
// values than asked for, which callers turn into an error.

#include <cstdint>
#include <vector>

#include "columnar/status.h"

namespace rivul::columnar::parquet {

// Bits needed for values up to max_value (0 for 0).
inline int BitWidth(uint64_t max_value) {
  return max_value == 0 ? 0 : 64 - __builtin_clzll(max_value);
}

// Values of `width` bits packed LSB first, starting at bit 0 of `in`
// (`in_bytes` long). Reads only bytes that exist; values past the input are
// not produced. Returns the count unpacked.
int64_t UnpackBits32(const uint8_t* in, int64_t in_bytes, int width, int64_t n, uint32_t* out);
int64_t UnpackBits64(const uint8_t* in, int64_t in_bytes, int width, int64_t n, uint64_t* out);

class RleBitPackedDecoder {
 public:
  RleBitPackedDecoder() = default;
  RleBitPackedDecoder(const uint8_t* data, int64_t size, int bit_width) {
    Reset(data, size, bit_width);
  }
  void Reset(const uint8_t* data, int64_t size, int bit_width);

  // Up to n values; fewer when the input ends.
  int64_t GetBatch(uint32_t* out, int64_t n);

 private:
  bool NextRun();

  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  int bit_width_ = 0;
  int64_t repeat_left_ = 0;
  uint32_t repeat_value_ = 0;
  int64_t literal_left_ = 0;
  // Literal values unpacked ahead of use.
  uint32_t literal_buf_[64];
  int literal_pos_ = 0;
  int literal_count_ = 0;
  const uint8_t* literal_p_ = nullptr;  // next packed byte of the literal run
};

// Appends the hybrid encoding of values[0, n) at `bit_width` to *out.
void EncodeRleBitPacked(const uint32_t* values, int64_t n, int bit_width, std::vector<uint8_t>* out);

// DELTA_BINARY_PACKED over 32- or 64-bit integers (arithmetic wraps, as the
// encoding defines it).
template <typename T>
class DeltaBitPackDecoder {
 public:
  // Reads the header.
  Status Init(const uint8_t* data, int64_t size);
  int64_t total_values() const { return total_; }
  // Up to n values; fewer at the end of the values or an error for damaged
  // blocks.
  Result<int64_t> GetBatch(T* out, int64_t n);
  // The position just past the encoded values, found by walking the block
  // headers (nothing is decoded).
  Result<int64_t> EncodedSize() const;

 private:
  Status NextBlock();
  Status NextMiniblock();

  const uint8_t* begin_ = nullptr;
  const uint8_t* header_end_ = nullptr;
  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  int64_t block_size_ = 0;
  int64_t miniblocks_ = 0;
  int64_t per_miniblock_ = 0;
  int64_t total_ = 0;
  int64_t emitted_ = 0;  // values handed out, the first included
  uint64_t last_ = 0;
  uint64_t min_delta_ = 0;
  std::vector<uint8_t> widths_;
  int64_t miniblock_index_ = 0;
  int64_t miniblock_left_ = 0;
  uint64_t deltas_[32];
  int delta_pos_ = 32;
  const uint8_t* miniblock_p_ = nullptr;
  int width_ = 0;
  int64_t miniblock_groups_left_ = 0;  // groups of 32 deltas left in the miniblock
};

extern template class DeltaBitPackDecoder<int32_t>;
extern template class DeltaBitPackDecoder<int64_t>;

}  // namespace rivul::columnar::parquet
