#pragma once

// Page compression: the codecs a Parquet column chunk may name.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "columnar/buffer.h"
#include "columnar/memory_pool.h"
#include "columnar/parquet/format.h"
#include "columnar/status.h"

namespace rivul::columnar::parquet {

// The codec's name as the format spells it ("BROTLI"); "codec <n>" for a
// number the format does not name.
std::string CodecName(CompressionCodec codec);

// Whether this build decompresses pages of the codec.
bool CodecReadable(CompressionCodec codec);

// Compresses pages with one codec, reusing its context between pages.
class Compressor {
 public:
  // NotImplemented for codecs that are read but not written.
  static Result<std::unique_ptr<Compressor>> Make(CompressionCodec codec, int level = 1);
  virtual ~Compressor() = default;
  // Replaces *out with the compressed form of [data, data + n).
  virtual Status Compress(const uint8_t* data, int64_t n, std::vector<uint8_t>* out) = 0;
};

// Decompresses [data, data + n) into exactly `uncompressed_size` bytes. A
// result of any other size is an error. Memory grows with what the data
// really expands to, so a false size in a page header allocates nothing
// beyond a small multiple of the input.
Result<std::shared_ptr<Buffer>> Decompress(CompressionCodec codec, const uint8_t* data, int64_t n,
                                           int64_t uncompressed_size, MemoryPool* pool);

}  // namespace rivul::columnar::parquet
