#pragma once

// One column chunk, page by page: the pages' levels and the decoders of
// their values. Internal to the Parquet reader.
//
// Memory follows what a page really holds, never what its header claims:
// levels are decoded a window at a time, and values are appended as they
// are decoded, each buffer of a batch charged to the batch's budget before
// the pool is asked.

#include <cstdint>
#include <cstring>
#include <memory>

#include "columnar/buffer.h"
#include "columnar/memory_pool.h"
#include "columnar/parquet/encoding.h"
#include "columnar/parquet/format.h"
#include "columnar/parquet/schema.h"
#include "columnar/status.h"

namespace rivul::columnar::parquet {

// The bytes one column's buffers may grow by while one batch is read: the
// bound of the byte arrays an Arrow batch can address, applied to the
// whole column so that no count in a file makes the reader ask for more.
inline constexpr int64_t kMaxColumnBatchBytes = int64_t(1) << 31;

struct BatchBudget {
  int64_t left = kMaxColumnBatchBytes;
  std::string column;  // for the message
  Status Charge(int64_t bytes);
};

// Growing bytes from a pool (so that a pool with a limit turns a false count
// into an error, not an abort), charged to a budget when one is given.
class PoolBytes {
 public:
  explicit PoolBytes(MemoryPool* pool, BatchBudget* budget = nullptr) : pool_(pool), budget_(budget) {}
  uint8_t* data() { return buffer_ ? buffer_->mutable_data() : nullptr; }
  const uint8_t* data() const { return buffer_ ? buffer_->data() : nullptr; }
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
  BatchBudget* budget_;
  std::unique_ptr<ResizableBuffer> buffer_;
  int64_t size_ = 0;
};

// Byte-array values: their bytes back to back and each one's length.
struct BinaryValues {
  BinaryValues(MemoryPool* pool, BatchBudget* budget) : data(pool, budget), lengths(pool, budget) {}
  PoolBytes data;
  PoolBytes lengths;  // int32 each
  int64_t count = 0;
  Status Append(const uint8_t* bytes, int64_t n);
  // Room for `values` more values of `bytes` bytes in all; a batch's byte
  // arrays stay within what 32-bit offsets address.
  Status Reserve(int64_t values, int64_t bytes);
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
  // Appends n values of the column's physical width (booleans: a byte each).
  virtual Status Fixed(int64_t n, PoolBytes* out) = 0;
  // Appends n byte arrays.
  virtual Status Binary(int64_t n, BinaryValues* out) = 0;
};

class LeafReader {
 public:
  LeafReader(const LeafColumn& column, const ColumnMetaData& meta, std::shared_ptr<Buffer> chunk,
             MemoryPool* pool);
  ~LeafReader();

  // Makes entries (level pairs) available, loading the next window of
  // levels or the next page: false at the end of the chunk.
  Result<bool> Next();
  // Entries available from the cursor on.
  int64_t available() const { return window_end_ - cursor_; }
  // Their levels (when the column has them).
  const int16_t* def() const { return def_levels_ + (cursor_ - window_start_); }
  const int16_t* rep() const { return rep_levels_ + (cursor_ - window_start_); }
  // Moves past `entries` available entries whose `values` present values
  // are appended to `fixed` (the physical width each) or `binary`.
  Status Consume(int64_t entries, int64_t values, PoolBytes* fixed, BinaryValues* binary);

  PhysicalType physical() const { return physical_; }
  int32_t width() const { return width_; }
  const LeafColumn& column() const { return column_; }

 private:
  // A page's bytes as stored: a slice of the chunk when uncompressed.
  Result<std::shared_ptr<Buffer>> PageBytes(const uint8_t* body, int64_t size, int64_t uncompressed);
  Status LoadDictionary(const PageHeader& h, const uint8_t* body, int64_t size);
  Status LoadDataPage(const PageHeader& h, const uint8_t* body, int64_t size);
  Status LoadWindow();
  Status DecodeLevels(RleBitPackedDecoder* rle, int16_t max, int64_t n, int16_t* out);
  Status MakeDecoder(Encoding encoding, const uint8_t* data, int64_t size);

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
  std::shared_ptr<Buffer> dict_offsets_;  // int64 ranges, two per value

  std::shared_ptr<Buffer> page_;  // decompressed page (values part for V2)
  // The page's entries; levels of [window_start_, window_end_) are decoded.
  int64_t page_entries_ = 0;
  int64_t window_start_ = 0;
  int64_t window_end_ = 0;
  int64_t cursor_ = 0;
  RleBitPackedDecoder def_rle_;
  RleBitPackedDecoder rep_rle_;
  PoolBytes def_buffer_;
  PoolBytes rep_buffer_;
  const int16_t* def_levels_ = nullptr;
  const int16_t* rep_levels_ = nullptr;
  std::unique_ptr<ValueDecoder> decoder_;
};

}  // namespace rivul::columnar::parquet
