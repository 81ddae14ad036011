/*
 * Reads back what the logging tests left on disk: compressed files go through zstd's streaming
 * decoder, fed until the input runs out and then drained, and directory listings are sorted
 * because iteration order is unspecified.
 */
#include "support/files.h"

#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace rivul::logtest {

namespace fs = std::filesystem;

std::optional<std::string> zstd_read_file(const std::string& path) {
  const std::string packed = read_file(path);
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  ZSTD_inBuffer in{packed.data(), packed.size(), 0};
  std::string out;
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  std::size_t last = 1;  // an empty input is not a frame
  while (in.pos < in.size) {
    ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(dctx.get(), &ob, &in);
    if (ZSTD_isError(last)) return std::nullopt;
    out.append(chunk.data(), ob.pos);
  }
  // Drain what the decoder still holds once the input is consumed.
  while (last != 0) {
    ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(dctx.get(), &ob, &in);
    // No output while the decoder still expects data means that the file was cut short: last stays
    // non-zero and the result is nullopt. An empty file ends here too.
    if (ZSTD_isError(last) || ob.pos == 0) break;
    out.append(chunk.data(), ob.pos);
  }
  if (last != 0) return std::nullopt;
  return out;
}

std::vector<std::string> list_dir(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace rivul::logtest
