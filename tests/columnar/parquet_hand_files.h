/*
 * Builds Parquet files in memory from the innermost bytes outward. The encoders turn values and
 * levels into page bodies, V1, V2 and Dictionary put a page header before a body, and
 * HandFile::Build lays the pages between the magics, works out their offsets and appends the
 * footer. Nothing here checks that the parts agree, so a caller can state counts, sizes or types
 * that the bytes do not bear out. The two edit hooks, on a page header and on the file metadata,
 * run just before encoding and override what was worked out.
 */
#pragma once

// Parquet files built by hand, page by page: the encodings and page kinds
// other writers use, and damaged or crafted ones.

#include <brotli/encode.h>
#include <lz4.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "columnar/buffer.h"
#include "columnar/parquet/encoding.h"
#include "columnar/parquet/format.h"

namespace rivul::columnar::parquet::hand {

inline std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Seven bits a byte, lowest first, with the top bit set on every byte but the last: 300 gives AC
// 02. Zero still takes one byte.
inline std::string Uleb(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += char(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out += char(v);
  return out;
}

// The arithmetic shift yields all ones for a negative value, so small magnitudes stay short: -1
// becomes 1, 1 becomes 2, -2 becomes 3.
inline std::string Zigzag(int64_t v) { return Uleb((uint64_t(v) << 1) ^ uint64_t(v >> 63)); }

// Hybrid RLE/bit-packed runs, as levels and indices are stored.
inline std::string Rle(const std::vector<uint32_t>& values, int width) {
  std::vector<uint8_t> out;
  EncodeRleBitPacked(values.data(), int64_t(values.size()), width, &out);
  return std::string(out.begin(), out.end());
}

// DELTA_BINARY_PACKED: blocks of 128 values in 4 miniblocks; 32-bit
// columns wrap their deltas at 32 bits.
inline std::string Delta(const std::vector<int64_t>& v, int bits = 64) {
  // The stated count includes the first value, which sits in the header, so one delta fewer
  // follows. An empty input states a count of 0 and a first value of 0.
  std::string out = Uleb(128) + Uleb(4) + Uleb(v.size()) + Zigzag(v.empty() ? 0 : v[0]);
  std::vector<uint64_t> deltas;
  for (size_t i = 1; i < v.size(); ++i) {
    // Unsigned subtraction makes the wrap well defined: from INT64_MAX to INT64_MIN the delta is
    // 1.
    const uint64_t d = uint64_t(v[i]) - uint64_t(v[i - 1]);
    // Keeps the low 32 bits and sign-extends them, so the minimum below compares wrapped deltas as
    // signed numbers.
    deltas.push_back(bits == 32 ? uint64_t(int64_t(int32_t(uint32_t(d)))) : d);
  }
  for (size_t b = 0; b < deltas.size(); b += 128) {
    const size_t end = std::min(deltas.size(), b + 128);
    int64_t min = int64_t(deltas[b]);
    for (size_t i = b; i < end; ++i) min = std::min(min, int64_t(deltas[i]));
    // Deltas are packed as their distance from the block's smallest one, which leaves no negative
    // number to pack.
    out += Zigzag(min);
    std::string widths, bodies;
    for (size_t m = 0; m < 4; ++m) {
      const size_t mb = b + m * 32;
      uint64_t max = 0;
      for (size_t i = mb; i < std::min(end, mb + 32); ++i) {
        const uint64_t x = deltas[i] - uint64_t(min);
        max = std::max(max, bits == 32 ? uint64_t(uint32_t(x)) : x);
      }
      const int w = BitWidth(max);
      widths += char(w);
      // A miniblock past the last delta keeps its width byte, since each block lists four, but
      // gets no body.
      if (mb >= end) continue;
      // Up to 7 bits can be left over when a value of up to 64 bits is added, more than a 64-bit
      // accumulator holds.
      unsigned __int128 acc = 0;
      int filled = 0;
      for (size_t i = mb; i < mb + 32; ++i) {
        // Zeros fill the last miniblock up to 32 values, so a body is exactly 4 * w bytes and no
        // bits are left over at its end.
        uint64_t x = i < end ? deltas[i] - uint64_t(min) : 0;
        if (bits == 32) x = uint32_t(x);
        acc |= (unsigned __int128)x << filled;
        filled += w;
        while (filled >= 8) {
          bodies += char(uint8_t(acc));
          acc >>= 8;
          filled -= 8;
        }
      }
    }
    out += widths + bodies;
  }
  return out;
}

inline std::string LengthPrefixed(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) out += U32(uint32_t(v.size())) + v;
  return out;
}

// Levels of a V1 page: their length, then their runs.
inline std::string Levels(const std::vector<uint32_t>& v, int width = 1) {
  const std::string r = Rle(v, width);
  return U32(uint32_t(r.size())) + r;
}

inline std::string Lz4(const std::string& data) {
  // Sized for the worst case, then cut to the length the call returns. The result is a bare LZ4
  // block without frame or stated size, so the page header must give the uncompressed size.
  std::string out(size_t(LZ4_compressBound(int(data.size()))), '\0');
  out.resize(size_t(LZ4_compress_default(data.data(), out.data(), int(data.size()), int(out.size()))));
  return out;
}

inline std::string Brotli(const std::string& data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  std::string out(size, '\0');
  // `size` goes in as the room available and comes back as the bytes written.
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const uint8_t*>(data.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// An INT96 timestamp: nanoseconds of the day, then the Julian day.
inline std::string Int96(int64_t nanos, int32_t day) {
  return std::string(reinterpret_cast<const char*>(&nanos), 8) + std::string(reinterpret_cast<const char*>(&day), 4);
}

inline std::string Gzip(const std::string& data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, uLong(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

using HeaderEdit = std::function<void(PageHeader&)>;

inline std::string Page(PageHeader h, const std::string& body, const HeaderEdit& edit = nullptr) {
  h.uncompressed_page_size = h.compressed_page_size = int32_t(body.size());
  // Runs after both sizes were set to the body's length, so an edit can replace either. Compressed
  // pages need this to state their uncompressed size.
  if (edit) edit(h);
  std::string out;
  EncodePageHeader(h, &out);
  return out + body;
}

inline std::string V1(int32_t n, Encoding e, const std::string& body, const HeaderEdit& edit = nullptr) {
  PageHeader h;
  h.type = PageType::DATA_PAGE;
  h.data_page_header = DataPageHeader{n, e, Encoding::RLE, Encoding::RLE};
  return Page(h, body, edit);
}

inline std::string V2(int32_t n, int32_t nulls, Encoding e, const std::string& rep, const std::string& def,
               const std::string& values, const HeaderEdit& edit = nullptr) {
  PageHeader h;
  h.type = PageType::DATA_PAGE_V2;
  // The header names the definition length before the repetition length, though the repetition
  // levels come first in the page. The row count is set to `n`, which fits columns without
  // repetition.
  h.data_page_header_v2 = DataPageHeaderV2{n, nulls, n, e, int32_t(def.size()), int32_t(rep.size()), false};
  return Page(h, rep + def + values, edit);
}

inline std::string Dictionary(int32_t n, const std::string& body, Encoding e = Encoding::PLAIN_DICTIONARY) {
  PageHeader h;
  h.type = PageType::DICTIONARY_PAGE;
  h.dictionary_page_header = DictionaryPageHeader{n, e};
  return Page(h, body);
}

inline SchemaElement Leaf(PhysicalType type, Repetition repetition, const std::string& name = "x") {
  SchemaElement e;
  e.name = name;
  e.type = type;
  e.repetition = repetition;
  return e;
}

// A file of one row group: one column chunk made of `pages`, and the chunks
// of `more` columns after it.
struct HandFile {
  // Must not be empty and must end in a typed leaf: Build takes the first column's type and path
  // from it even when `schema` is set.
  std::vector<SchemaElement> leaf_path;  // from the top-level field down to the leaf
  CompressionCodec codec = CompressionCodec::UNCOMPRESSED;
  int64_t num_rows = 0;
  int64_t num_values = -1;  // num_rows when negative
  std::vector<std::string> pages;
  // Says that pages[0] is a dictionary page, so that the chunk states a dictionary offset and its
  // data pages start after it.
  bool dictionary_first = false;
  // Instead of leaf_path: the whole schema below the root, of `top_level`
  // fields, for files of several columns.
  std::vector<SchemaElement> schema;
  int32_t top_level = 1;
  struct Column {
    PhysicalType type;
    std::vector<std::string> path;
    int64_t num_values;
    std::vector<std::string> pages;
  };
  std::vector<Column> more;
  std::function<void(FileMetaData&)> edit;

  std::shared_ptr<Buffer> Build() const {
    FileMetaData md;
    md.version = 1;
    SchemaElement root;
    root.name = "schema";
    root.num_children = top_level;
    md.schema.push_back(root);
    for (const auto& e : schema.empty() ? leaf_path : schema) md.schema.push_back(e);
    md.num_rows = num_rows;
    std::vector<Column> columns{{*leaf_path.back().type, {}, num_values < 0 ? num_rows : num_values, pages}};
    for (const auto& e : leaf_path) columns[0].path.push_back(e.name);
    columns.insert(columns.end(), more.begin(), more.end());
    RowGroup rg;
    rg.num_rows = num_rows;
    std::string body;
    for (size_t c = 0; c < columns.size(); ++c) {
      // Offsets count from the start of the file, hence the 4 bytes of the leading magic.
      const int64_t start = 4 + int64_t(body.size());
      for (const auto& p : columns[c].pages) body += p;
      ColumnMetaData m;
      m.type = columns[c].type;
      m.encodings = {Encoding::PLAIN};
      m.path_in_schema = columns[c].path;
      m.codec = codec;
      m.num_values = columns[c].num_values;
      m.total_compressed_size = m.total_uncompressed_size = 4 + int64_t(body.size()) - start;
      m.data_page_offset = start;
      if (c == 0 && dictionary_first) {
        m.dictionary_page_offset = start;
        m.data_page_offset = start + int64_t(pages[0].size());
      }
      ColumnChunk chunk;
      chunk.file_offset = start;
      chunk.meta_data = m;
      rg.columns.push_back(chunk);
    }
    rg.total_byte_size = int64_t(body.size());
    md.row_groups.push_back(rg);
    if (edit) edit(md);
    const std::string footer = EncodeFileMetaData(md);
    // The length is taken from the encoded footer, after `edit`, so an edited footer is still
    // found and decoded.
    return Buffer::FromString("PAR1" + body + footer + U32(uint32_t(footer.size())) + "PAR1");
  }
};

inline HandFile File(std::vector<SchemaElement> leaf_path, int64_t rows, int64_t values = -1) {
  HandFile f;
  f.leaf_path = std::move(leaf_path);
  f.num_rows = rows;
  f.num_values = values;
  return f;
}

// `count` copies of `value` as one run of the hybrid encoding: a few bytes
// for any count.
inline std::string Run(uint64_t count, uint32_t value, int width) {
  // A low bit of 0 marks a repeated run, followed by the value in whole bytes: width 1 takes one
  // byte, width 0 none.
  return Uleb(count << 1) + std::string(reinterpret_cast<const char*>(&value), size_t((width + 7) / 8));
}

}  // namespace rivul::columnar::parquet::hand
