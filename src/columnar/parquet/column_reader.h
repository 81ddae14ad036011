#pragma once

// One column chunk, page by page: the pages' levels and the decoders of
// their values. Internal to the Parquet reader.

#include <cstdint>
#include <cstring>
#include <memory>

#include "columnar/buffer.h"
#include "columnar/memory_pool.h"
#include "columnar/parquet/format.h"
#include "columnar/parquet/schema.h"
#include "columnar/status.h"

namespace rivul::columnar::parquet {

// Growing bytes from a pool (so that a pool with a limit turns a false count
// into an error, not an abort).
class PoolBytes {
 public:
  explicit PoolBytes(MemoryPool* pool) : pool_(pool) {}
  uint8_t* data() { return buffer_ ? buffer_->mutable_data() : nullptr; }
  int64_t size() const { return size_; }
  // Room for `total` bytes in all.
  Status Reserve(int64_t total);
  Status Resize(int64_t size) {
    RIVUL_COLUMNAR_RETURN_NOT_OK(Reserve(size));
    size_ = size;
    return Status::OK();
  }
  Status Append(const void* bytes, int64_t n);
  // The bytes so far as a buffer; empty afterwards.
  Result<std::shared_ptr<Buffer>> Finish();
  void Clear() { size_ = 0; }
  // Counts `n` bytes written past size() after a Reserve.
  void UnsafeGrow(int64_t n) { size_ += n; }

 private:
  MemoryPool* pool_;
  std::unique_ptr<ResizableBuffer> buffer_;
  int64_t size_ = 0;
};

// Byte-array values: their bytes back to back and each one's length.
struct BinaryValues {
  explicit BinaryValues(MemoryPool* pool) : data(pool), lengths(pool) {}
  PoolBytes data;
  PoolBytes lengths;  // int32 each
  int64_t count = 0;
  Status Append(const uint8_t* bytes, int64_t n);
  // Room for `values` more values of `bytes` bytes in all.
  Status Reserve(int64_t values, int64_t bytes) {
    RIVUL_COLUMNAR_RETURN_NOT_OK(data.Reserve(data.size() + bytes));
    return lengths.Reserve(lengths.size() + values * 4);
  }
  // After Reserve.
  void UnsafeAppend(const uint8_t* bytes, int32_t n) {
    std::memcpy(data.data() + data.size(), bytes, size_t(n));
    std::memcpy(lengths.data() + lengths.size(), &n, 4);
    data.UnsafeGrow(n);
    lengths.UnsafeGrow(4);
    ++count;
  }
  int32_t* length_data() { return reinterpret_cast<int32_t*>(lengths.data()); }
};

class ValueDecoder {
 public:
  virtual ~ValueDecoder() = default;
  // n values of the column's physical width (booleans: a byte each).
  virtual Status Fixed(int64_t n, uint8_t* out) = 0;
  // n byte arrays.
  virtual Status Binary(int64_t n, BinaryValues* out) = 0;
};

class LeafReader {
 public:
  LeafReader(const LeafColumn& column, const ColumnMetaData& meta, std::shared_ptr<Buffer> chunk,
             MemoryPool* pool);
  ~LeafReader();

  // Loads the next data page once the current one is used up: false at the
  // end of the chunk.
  Result<bool> EnsurePage();
  // Entries (level pairs) left in the current page.
  int64_t page_left() const { return page_entries_ - cursor_; }
  // Levels of the current page from the cursor on (when the column has them).
  const int16_t* def() const { return def_levels_ + cursor_; }
  const int16_t* rep() const { return rep_levels_ + cursor_; }
  // Moves past `entries` entries whose `values` present values go to
  // `fixed` (the physical width each) or `binary`.
  Status Consume(int64_t entries, int64_t values, uint8_t* fixed, BinaryValues* binary);

  PhysicalType physical() const { return physical_; }
  int32_t width() const { return width_; }
  const LeafColumn& column() const { return column_; }

 private:
  // A page's bytes as stored: a slice of the chunk when uncompressed.
  Result<std::shared_ptr<Buffer>> PageBytes(const uint8_t* body, int64_t size, int64_t uncompressed);
  Status LoadDictionary(const PageHeader& h, const uint8_t* body, int64_t size);
  Status LoadDataPage(const PageHeader& h, const uint8_t* body, int64_t size);
  Status DecodeLevels(const uint8_t* data, int64_t size, int16_t max, int64_t n, PoolBytes* out);
  Status MakeDecoder(Encoding encoding, const uint8_t* data, int64_t size, int64_t num_values);

  const LeafColumn& column_;
  ColumnMetaData meta_;
  std::shared_ptr<Buffer> chunk_;
  MemoryPool* pool_;
  PhysicalType physical_;
  int32_t width_;

  int64_t chunk_pos_ = 0;
  int64_t entries_seen_ = 0;
  bool data_seen_ = false;

  // The dictionary, once its page was read.
  bool has_dictionary_ = false;
  int64_t dict_count_ = 0;
  std::shared_ptr<Buffer> dict_fixed_;
  std::shared_ptr<Buffer> dict_data_;     // byte arrays back to back
  std::shared_ptr<Buffer> dict_offsets_;  // int64, count + 1

  std::shared_ptr<Buffer> page_;  // decompressed page (values part for V2)
  PoolBytes def_buffer_;
  PoolBytes rep_buffer_;
  const int16_t* def_levels_ = nullptr;
  const int16_t* rep_levels_ = nullptr;
  int64_t page_entries_ = 0;
  int64_t cursor_ = 0;
  std::unique_ptr<ValueDecoder> decoder_;
};

}  // namespace rivul::columnar::parquet
