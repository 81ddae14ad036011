#pragma once

#include <cstdint>

namespace rivul::columnar {

// Codecs a file writer can be asked for.
struct Compression {
  enum type : int8_t { UNCOMPRESSED = 0, SNAPPY = 1, GZIP = 2, ZSTD = 4 };
};

}  // namespace rivul::columnar
