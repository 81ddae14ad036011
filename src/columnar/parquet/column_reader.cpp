/*
 * Reads one Parquet column chunk held in memory and hands out its levels and decoded values.
 * LeafReader::Next walks the chunk page by page, loading a dictionary or a data page and then
 * decoding levels one window at a time. Consume moves the cursor through that window and has the
 * page's ValueDecoder append values to a PoolBytes or a BinaryValues. MakeDecoder picks the
 * decoder from the page's encoding and the column's physical type. Decoders keep raw pointers into
 * buffers the reader holds, so those buffers must outlive them.
 */
#include "columnar/parquet/column_reader.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "columnar/parquet/codec.h"
#include "columnar/parquet/encoding.h"

namespace rivul::columnar::parquet {

// ------------------------------------------------------------------ buffers

Status BatchBudget::Charge(int64_t bytes) {
  if (bytes > left)
    return Status::CapacityError("Column '", column, "' holds more than ", kMaxColumnBatchBytes >> 30,
                                 " GiB in one batch: read it in smaller batches");
  left -= bytes;
  return Status::OK();
}

// The argument is the full size wanted, not an increase. The size of buffer_ serves as the
// capacity, while size_ counts the bytes in use.
Status PoolBytes::Reserve(int64_t total) {
  if (total < 0) return Status::Invalid("Negative buffer size");
  const int64_t capacity = buffer_ ? buffer_->size() : 0;
  if (buffer_ != nullptr && total <= capacity) return Status::OK();
  // Doubling, unless that passes the budget where the exact size does not.
  int64_t want = std::max<int64_t>({total, capacity * 2, 64});
  // Only the growth is charged. With a capacity of 64 and a total of 65, want is 128 and 64 bytes
  // are charged; if just 10 are left, want falls back to 65 and 1 byte is charged. The charge
  // comes first, so memory over the budget is not requested.
  if (budget_ != nullptr) {
    if (want - capacity > budget_->left) want = total;
    RIVUL_COLUMNAR_RETURN_NOT_OK(budget_->Charge(want - capacity));
  }
  if (buffer_ == nullptr) {
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(buffer_, AllocateResizableBuffer(want, pool_));
    return Status::OK();
  }
  return buffer_->Resize(want, /*shrink_to_fit=*/false);
}

Status PoolBytes::Append(const void* bytes, int64_t n) {
  if (n > INT64_MAX - size_) return Status::CapacityError("Buffer overflow");
  RIVUL_COLUMNAR_RETURN_NOT_OK(Reserve(size_ + n));
  // The address is computed after Reserve, which may have moved the block. An empty value may come
  // with a null pointer, which memcpy does not permit even for 0 bytes.
  if (n > 0) std::memcpy(buffer_->mutable_data() + size_, bytes, size_t(n));
  size_ += n;
  return Status::OK();
}

// Without any append the result is still a buffer, of size 0, and not null. The buffer is moved
// out and size_ cleared, so the object can be filled again from the start.
Result<std::shared_ptr<Buffer>> PoolBytes::Finish() {
  if (buffer_ == nullptr) RIVUL_COLUMNAR_RETURN_NOT_OK(Reserve(0));
  RIVUL_COLUMNAR_RETURN_NOT_OK(buffer_->Resize(size_, /*shrink_to_fit=*/false));
  buffer_->ZeroPadding();
  std::shared_ptr<Buffer> out = std::move(buffer_);
  size_ = 0;
  return out;
}

// Both arguments are increases, unlike that of PoolBytes::Reserve, and each value takes 4 bytes in
// lengths. The limit applies to the sum of all bytes held: with INT32_MAX - 10 in data, an 11-byte
// value is refused.
Status BinaryValues::Reserve(int64_t values, int64_t bytes) {
  if (bytes > int64_t(INT32_MAX) - data.size())
    return Status::CapacityError("More than 2 GiB of byte arrays in one batch: read it in smaller batches");
  RIVUL_COLUMNAR_RETURN_NOT_OK(data.Reserve(data.size() + bytes));
  return lengths.Reserve(lengths.size() + values * 4);
}

Status BinaryValues::Append(const uint8_t* bytes, int64_t n) {
  RIVUL_COLUMNAR_RETURN_NOT_OK(Reserve(1, n));
  UnsafeAppend(bytes, int32_t(n));
  return Status::OK();
}

namespace {

Status Truncated(const char* what) { return Status::Invalid("Corrupt Parquet page: ", what, " ends early"); }

uint32_t LoadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

Status NotFor(const char* what) {
  return Status::Invalid("Parquet page encoding cannot hold ", what);
}

// ------------------------------------------------------------------ decoders

// Room for `bytes` more at the end of `out`; UnsafeGrow counts them.
Result<uint8_t*> Room(PoolBytes* out, int64_t bytes) {
  // The returned pointer holds until the next Reserve on out. The size stays as it was until
  // UnsafeGrow, so a decoder that fails in between has added nothing.
  RIVUL_COLUMNAR_RETURN_NOT_OK(out->Reserve(out->size() + bytes));
  return out->data() + out->size();
}

// PLAIN stores values one after the other: booleans as single bits, byte arrays each behind a
// 4-byte length. Successive calls continue from bit_ for booleans and from pos_ for everything
// else.
class PlainDecoder final : public ValueDecoder {
 public:
  PlainDecoder(const uint8_t* data, int64_t size, PhysicalType physical, int32_t width)
      : p_(data), size_(size), physical_(physical), width_(width) {}

  Status Fixed(int64_t n, PoolBytes* out) override {
    if (physical_ == PhysicalType::BOOLEAN) {
      // Compares with the bits not yet read. Each boolean becomes one output byte, taken from the
      // lowest bit up: with bit_ at 10 the next value is bit 2 of byte 1.
      if (n > size_ * 8 - bit_) return Truncated("PLAIN boolean data");
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(uint8_t* o, Room(out, n));
      for (int64_t i = 0; i < n; ++i, ++bit_) o[i] = (p_[bit_ >> 3] >> (bit_ & 7)) & 1;
      out->UnsafeGrow(n);
      return Status::OK();
    }
    // Dividing what is left avoids a product n * width_ that could overflow: with 10 bytes left
    // and a width of 4, at most 2 values pass. The test on width_ prevents a division by zero.
    if (width_ > 0 && n > (size_ - pos_) / width_) return Truncated("PLAIN data");
    RIVUL_COLUMNAR_RETURN_NOT_OK(out->Append(p_ + pos_, n * width_));
    pos_ += n * width_;
    return Status::OK();
  }
  Status Binary(int64_t n, BinaryValues* out) override {
    // Checks every length first, then copies into room reserved once.
    int64_t pos = pos_;
    for (int64_t i = 0; i < n; ++i) {
      if (size_ - pos < 4) return Truncated("PLAIN byte array");
      const uint32_t len = LoadU32(p_ + pos);
      pos += 4;
      if (len > uint64_t(size_ - pos)) return Truncated("PLAIN byte array");
      pos += len;
    }
    // The span from pos_ to pos includes the length fields, so 4 bytes per value come off: "ab"
    // and "cde" span 13 bytes and need 5. pos_ has not moved yet, so a failure up to here consumes
    // nothing.
    RIVUL_COLUMNAR_RETURN_NOT_OK(out->Reserve(n, pos - pos_ - 4 * n));
    for (int64_t i = 0; i < n; ++i) {
      const uint32_t len = LoadU32(p_ + pos_);
      out->UnsafeAppend(p_ + pos_ + 4, int32_t(len));
      pos_ += 4 + len;
    }
    return Status::OK();
  }

 private:
  const uint8_t* p_;
  int64_t size_;
  PhysicalType physical_;
  int32_t width_;
  int64_t pos_ = 0;
  int64_t bit_ = 0;
};

// Booleans as runs of bit width 1 behind a 4-byte length. The length may be less than the rest of
// the page; bytes after it are not read.
class RleBoolDecoder final : public ValueDecoder {
 public:
  static Result<std::unique_ptr<ValueDecoder>> Make(const uint8_t* data, int64_t size) {
    if (size < 4) return Truncated("RLE boolean data");
    const uint32_t len = LoadU32(data);
    if (len > uint64_t(size - 4)) return Truncated("RLE boolean data");
    auto d = std::make_unique<RleBoolDecoder>();
    d->rle_.Reset(data + 4, len, 1);
    return std::unique_ptr<ValueDecoder>(std::move(d));
  }
  Status Fixed(int64_t n, PoolBytes* out) override {
    uint32_t tmp[1024];
    // The run decoder yields uint32_t where the output holds bytes, hence the scratch array. Room
    // is taken for a block only once it is decoded, so a page with too few values fails before it
    // claims memory for the missing ones.
    for (int64_t done = 0; done < n;) {
      const int64_t k = std::min<int64_t>(1024, n - done);
      if (rle_.GetBatch(tmp, k) != k) return Truncated("RLE boolean data");
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(uint8_t* o, Room(out, k));
      for (int64_t i = 0; i < k; ++i) o[i] = uint8_t(tmp[i]);
      out->UnsafeGrow(k);
      done += k;
    }
    return Status::OK();
  }
  Status Binary(int64_t, BinaryValues*) override { return NotFor("byte arrays"); }

 private:
  RleBitPackedDecoder rle_;
};

// Every value of a page may name the dictionary's longest entry: the
// indices are decoded first, and room for what they name is taken (and
// checked against the batch's bound) before anything is copied.
class DictDecoder final : public ValueDecoder {
 public:
  // The first byte of the page is the bit width of the indices, and the runs follow. A constructor
  // cannot return a Status, so a width over 32 is remembered here and reported by Indices before
  // rle_ is used.
  DictDecoder(const uint8_t* data, int64_t size, int64_t count, int32_t width, const uint8_t* fixed,
              const uint8_t* bytes, const int64_t* ranges)
      : count_(count), width_(width), fixed_(fixed), bytes_(bytes), ranges_(ranges) {
    // An empty page has no bit-width byte.
    bad_width_ = size > 0 && data[0] > 32;
    if (size > 0 && !bad_width_) rle_.Reset(data + 1, size - 1, data[0]);
  }
  Status Fixed(int64_t n, PoolBytes* out) override {
    RIVUL_COLUMNAR_RETURN_NOT_OK(Indices(n));
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(uint8_t* o, Room(out, n * width_));
    const uint32_t* idx = idx_.data();
    // With a constant size the compiler can turn memcpy into a plain load and store. The last loop
    // serves the other widths, such as the 12 bytes of INT96.
    if (width_ == 4) {
      for (int64_t i = 0; i < n; ++i) std::memcpy(o + 4 * i, fixed_ + 4 * int64_t(idx[i]), 4);
    } else if (width_ == 8) {
      for (int64_t i = 0; i < n; ++i) std::memcpy(o + 8 * i, fixed_ + 8 * int64_t(idx[i]), 8);
    } else {
      for (int64_t i = 0; i < n; ++i) std::memcpy(o + width_ * i, fixed_ + int64_t(width_) * idx[i], size_t(width_));
    }
    out->UnsafeGrow(n * width_);
    return Status::OK();
  }
  Status Binary(int64_t n, BinaryValues* out) override {
    RIVUL_COLUMNAR_RETURN_NOT_OK(Indices(n));
    const uint32_t* idx = idx_.data();
    int64_t bytes = 0;
    // Entry k runs from ranges_[2k] up to ranges_[2k + 1] in bytes_. For entries of 3, 1 and 5
    // bytes, the indices 0, 2, 0 add up to 11.
    for (int64_t i = 0; i < n; ++i) {
      const int64_t* r = ranges_ + 2 * int64_t(idx[i]);
      bytes += r[1] - r[0];
    }
    RIVUL_COLUMNAR_RETURN_NOT_OK(out->Reserve(n, bytes));
    for (int64_t i = 0; i < n; ++i) {
      const int64_t* r = ranges_ + 2 * int64_t(idx[i]);
      out->UnsafeAppend(bytes_ + r[0], int32_t(r[1] - r[0]));
    }
    return Status::OK();
  }

 private:
  Status Indices(int64_t n) {
    if (bad_width_) return Status::Invalid("Corrupt dictionary page indices: bit width over 32");
    idx_.resize(size_t(n));
    if (rle_.GetBatch(idx_.data(), n) != n) return Truncated("dictionary index data");
    // One comparison with the largest index stands for a test of each, and the callers then index
    // without checks. Against an empty dictionary even index 0 is refused, since 0 >= 0.
    uint32_t max = 0;
    for (int64_t i = 0; i < n; ++i) max = std::max(max, idx_[size_t(i)]);
    if (n > 0 && int64_t(max) >= count_)
      return Status::Invalid("Corrupt Parquet page: dictionary index ", max, " out of range for a dictionary of ",
                             count_, " values");
    return Status::OK();
  }

  RleBitPackedDecoder rle_;
  bool bad_width_;
  int64_t count_;
  int32_t width_;
  // Borrowed from the reader's dictionary buffers, which are not replaced because LoadDictionary
  // accepts one dictionary per chunk. Fixed reads fixed_; Binary reads bytes_ through ranges_.
  const uint8_t* fixed_;
  const uint8_t* bytes_;
  const int64_t* ranges_;
  std::vector<uint32_t> idx_;
};

// T has the width of the column's values, so decoded blocks are appended as raw bytes. A batch
// shorter than asked means that the page holds fewer values than its levels call for.
template <typename T>
class DeltaIntDecoder final : public ValueDecoder {
 public:
  Status Init(const uint8_t* data, int64_t size) { return delta_.Init(data, size); }
  Status Fixed(int64_t n, PoolBytes* out) override {
    T tmp[512];
    for (int64_t done = 0; done < n;) {
      const int64_t k = std::min<int64_t>(512, n - done);
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int64_t got, delta_.GetBatch(tmp, k));
      if (got != k) return Truncated("DELTA_BINARY_PACKED data");
      RIVUL_COLUMNAR_RETURN_NOT_OK(out->Append(tmp, k * int64_t(sizeof(T))));
      done += k;
    }
    return Status::OK();
  }
  Status Binary(int64_t, BinaryValues*) override { return NotFor("byte arrays"); }

 private:
  DeltaBitPackDecoder<T> delta_;
};

// DELTA_LENGTH_BYTE_ARRAY: all lengths first, then all bytes.
class DeltaLengthDecoder {
 public:
  Status Init(const uint8_t* data, int64_t size) {
    RIVUL_COLUMNAR_RETURN_NOT_OK(lengths_.Init(data, size));
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int64_t end, lengths_.EncodedSize());
    bytes_ = data + end;
    left_ = size - end;
    return Status::OK();
  }
  // The next value.
  Status Next(const uint8_t** value, int64_t* n) {
    // Both counters start at 0, so the first call fills buf_. The last batch may be short; an
    // empty one means that more values were asked for than there are lengths.
    if (pos_ == have_) {
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(have_, lengths_.GetBatch(buf_, 256));
      pos_ = 0;
      if (have_ == 0) return Truncated("DELTA_LENGTH_BYTE_ARRAY lengths");
    }
    const int32_t len = buf_[pos_++];
    // left_ shrinks with each value, so the pointer handed out never runs past the page. The value
    // is not copied and lasts only as long as the page's memory.
    if (len < 0 || len > left_) return Truncated("DELTA_LENGTH_BYTE_ARRAY data");
    *value = bytes_;
    *n = len;
    bytes_ += len;
    left_ -= len;
    return Status::OK();
  }

 private:
  DeltaBitPackDecoder<int32_t> lengths_;
  const uint8_t* bytes_ = nullptr;
  int64_t left_ = 0;
  int32_t buf_[256];
  int64_t pos_ = 0;
  int64_t have_ = 0;
};

class DeltaLengthByteArrayDecoder final : public ValueDecoder {
 public:
  Status Init(const uint8_t* data, int64_t size) { return d_.Init(data, size); }
  Status Fixed(int64_t, PoolBytes*) override { return NotFor("fixed-width values"); }
  Status Binary(int64_t n, BinaryValues* out) override {
    // Unlike DeltaByteArrayDecoder, no measuring pass is needed: each value is its own stretch of
    // the page, so the output cannot outgrow the input.
    for (int64_t i = 0; i < n; ++i) {
      const uint8_t* v = nullptr;
      int64_t len = 0;
      RIVUL_COLUMNAR_RETURN_NOT_OK(d_.Next(&v, &len));
      RIVUL_COLUMNAR_RETURN_NOT_OK(out->Append(v, len));
    }
    return Status::OK();
  }

 private:
  DeltaLengthDecoder d_;
};

// DELTA_BYTE_ARRAY: each value shares a prefix with the one before, so a
// page of a few bytes may stand for long values: the lengths of the values
// asked for are added up on copies of the decoders, and room for them taken
// (and checked against the batch's bound) before anything is copied.
class DeltaByteArrayDecoder final : public ValueDecoder {
 public:
  explicit DeltaByteArrayDecoder(int32_t width) : width_(width) {}
  Status Init(const uint8_t* data, int64_t size) {
    RIVUL_COLUMNAR_RETURN_NOT_OK(prefixes_.Init(data, size));
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int64_t end, prefixes_.EncodedSize());
    return suffixes_.Init(data + end, size - end);
  }
  Status Fixed(int64_t n, PoolBytes* out) override {
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int64_t bytes, Measure(n));
    // Takes the larger of the two sizes, so the Append calls below find their room in place. In
    // the loop the length test must come before the copy, which reads width_ bytes from last_
    // whatever its size.
    RIVUL_COLUMNAR_RETURN_NOT_OK(out->Reserve(out->size() + std::max(bytes, n * width_)));
    for (int64_t i = 0; i < n; ++i) {
      RIVUL_COLUMNAR_RETURN_NOT_OK(Next());
      if (int64_t(last_.size()) != width_)
        return Status::Invalid("Corrupt DELTA_BYTE_ARRAY page: value of ", last_.size(), " bytes in a column of ",
                               width_);
      RIVUL_COLUMNAR_RETURN_NOT_OK(out->Append(last_.data(), width_));
    }
    return Status::OK();
  }
  Status Binary(int64_t n, BinaryValues* out) override {
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int64_t bytes, Measure(n));
    RIVUL_COLUMNAR_RETURN_NOT_OK(out->Reserve(n, bytes));
    for (int64_t i = 0; i < n; ++i) {
      RIVUL_COLUMNAR_RETURN_NOT_OK(Next());
      out->UnsafeAppend(reinterpret_cast<const uint8_t*>(last_.data()), int32_t(last_.size()));
    }
    return Status::OK();
  }

 private:
  // The bytes of the next n values, checked as they will be decoded.
  Result<int64_t> Measure(int64_t n) const {
    // Next must still find prefixes_ and suffixes_ where they are now. The running length starts
    // from the value the previous call ended with. On a fresh page, prefix lengths 0 and 2 with
    // suffix lengths 4 and 2 make two values of 4 bytes, 8 in total.
    DeltaBitPackDecoder<int32_t> prefixes = prefixes_;
    DeltaLengthDecoder suffixes = suffixes_;
    int64_t last = int64_t(last_.size());
    int64_t total = 0;
    for (int64_t i = 0; i < n; ++i) {
      int32_t prefix = 0;
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int64_t got, prefixes.GetBatch(&prefix, 1));
      if (got != 1) return Truncated("DELTA_BYTE_ARRAY prefixes");
      if (prefix < 0 || prefix > last)
        return Status::Invalid("Corrupt DELTA_BYTE_ARRAY page: prefix of ", prefix, " bytes after a value of ", last);
      const uint8_t* suffix = nullptr;
      int64_t len = 0;
      RIVUL_COLUMNAR_RETURN_NOT_OK(suffixes.Next(&suffix, &len));
      last = prefix + len;
      total += last;
      if (total > INT32_MAX)
        return Status::CapacityError("More than 2 GiB of byte arrays in one batch: read it in smaller batches");
    }
    return total;
  }

  Status Next() {
    int32_t prefix = 0;
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int64_t got, prefixes_.GetBatch(&prefix, 1));
    if (got != 1) return Truncated("DELTA_BYTE_ARRAY prefixes");
    if (prefix < 0 || size_t(prefix) > last_.size())
      return Status::Invalid("Corrupt DELTA_BYTE_ARRAY page: prefix of ", prefix, " bytes after a value of ",
                             last_.size());
    const uint8_t* suffix = nullptr;
    int64_t len = 0;
    RIVUL_COLUMNAR_RETURN_NOT_OK(suffixes_.Next(&suffix, &len));
    // Rebuilds the value in place: "axis" followed by prefix 2 and suffix "le" is cut to "ax" and
    // becomes "axle". The suffix points into the page, so changing last_ does not disturb it.
    last_.resize(size_t(prefix));
    last_.append(reinterpret_cast<const char*>(suffix), size_t(len));
    return Status::OK();
  }

  int32_t width_;
  DeltaBitPackDecoder<int32_t> prefixes_;
  DeltaLengthDecoder suffixes_;
  // Kept from call to call and empty at the start of a page, so the first prefix length must be 0.
  std::string last_;
};

// Byte j of all values is stored together as stream j, each stream count_ bytes long. With a width
// of 4 and 3 values, value 1 has its bytes at offsets 1, 4, 7 and 10. The width must be above 0,
// because the constructor divides by it; MakeDecoder sees to that.
class ByteStreamSplitDecoder final : public ValueDecoder {
 public:
  ByteStreamSplitDecoder(const uint8_t* data, int64_t size, int32_t width)
      : p_(data), width_(width), count_(size / width) {}
  Status Fixed(int64_t n, PoolBytes* out) override {
    if (n > count_ - pos_) return Truncated("BYTE_STREAM_SPLIT data");
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(uint8_t* o, Room(out, n * width_));
    for (int32_t j = 0; j < width_; ++j) {
      const uint8_t* stream = p_ + int64_t(j) * count_ + pos_;
      for (int64_t i = 0; i < n; ++i) o[i * width_ + j] = stream[i];
    }
    out->UnsafeGrow(n * width_);
    pos_ += n;
    return Status::OK();
  }
  Status Binary(int64_t, BinaryValues*) override { return NotFor("byte arrays"); }

 private:
  const uint8_t* p_;
  int32_t width_;
  int64_t count_;
  int64_t pos_ = 0;
};

// The bytes one decoded value takes in the output, so BOOLEAN is 1 although PLAIN pages pack it in
// bits. BYTE_ARRAY gets 0, for no fixed width, which is why code that divides by the width tests
// it first.
int32_t PhysicalWidth(PhysicalType t, int32_t type_length) {
  switch (t) {
    case PhysicalType::BOOLEAN: return 1;
    case PhysicalType::INT32:
    case PhysicalType::FLOAT: return 4;
    case PhysicalType::INT64:
    case PhysicalType::DOUBLE: return 8;
    case PhysicalType::INT96: return 12;
    case PhysicalType::FIXED_LEN_BYTE_ARRAY: return type_length;
    default: return 0;
  }
}

}  // namespace

// ------------------------------------------------------------------ LeafReader

LeafReader::LeafReader(const LeafColumn& column, const ColumnMetaData& meta, std::shared_ptr<Buffer> chunk,
                       MemoryPool* pool)
    : column_(column),
      meta_(meta),
      chunk_(std::move(chunk)),
      pool_(pool),
      physical_(*column.element.type),
      width_(PhysicalWidth(physical_, column.element.type_length.value_or(0))),
      def_buffer_(pool),
      rep_buffer_(pool) {}

LeafReader::~LeafReader() = default;

namespace {
// Levels decoded at a time: a page may claim any count, and a run of
// levels takes a few bytes whatever its length.
constexpr int64_t kLevelWindow = 4096;
}  // namespace

// Levels arrive as uint32_t and are narrowed to int16_t, so the maximum is taken before the
// narrowing and tested once per block. A column maximum of 2 needs 2 bits, which can also encode
// 3; such a level is refused here.
Status LeafReader::DecodeLevels(RleBitPackedDecoder* rle, int16_t max, int64_t n, int16_t* levels) {
  uint32_t tmp[1024];
  for (int64_t done = 0; done < n;) {
    const int64_t k = std::min<int64_t>(1024, n - done);
    if (rle->GetBatch(tmp, k) != k) return Truncated("level data");
    uint32_t high = 0;
    for (int64_t i = 0; i < k; ++i) {
      high = std::max(high, tmp[i]);
      levels[done + i] = int16_t(tmp[i]);
    }
    if (high > uint32_t(max))
      return Status::Invalid("Corrupt Parquet page: level ", high, " above the column's maximum ", max);
    done += k;
  }
  return Status::OK();
}

// Moves the window to the next stretch of the current page: 10000 entries with levels are served
// as 4096, 4096 and 1808. window_end_ moves last, so a failed decode leaves an empty window and
// not one with half-read levels.
Status LeafReader::LoadWindow() {
  const ColumnLevels& lv = column_.levels;
  window_start_ = window_end_;
  if (lv.max_def == 0 && lv.max_rep == 0) {
    // Without levels every entry is a value: nothing to decode ahead.
    window_end_ = page_entries_;
    return Status::OK();
  }
  const int64_t n = std::min(kLevelWindow, page_entries_ - window_start_);
  if (lv.max_rep > 0) {
    // Each level takes 2 bytes. The pointer to the levels is set again after each Resize, since
    // that may move the buffer.
    RIVUL_COLUMNAR_RETURN_NOT_OK(rep_buffer_.Resize(kLevelWindow * 2));
    RIVUL_COLUMNAR_RETURN_NOT_OK(
        DecodeLevels(&rep_rle_, lv.max_rep, n, reinterpret_cast<int16_t*>(rep_buffer_.data())));
    rep_levels_ = reinterpret_cast<const int16_t*>(rep_buffer_.data());
  }
  if (lv.max_def > 0) {
    RIVUL_COLUMNAR_RETURN_NOT_OK(def_buffer_.Resize(kLevelWindow * 2));
    RIVUL_COLUMNAR_RETURN_NOT_OK(
        DecodeLevels(&def_rle_, lv.max_def, n, reinterpret_cast<int16_t*>(def_buffer_.data())));
    def_levels_ = reinterpret_cast<const int16_t*>(def_buffer_.data());
  }
  window_end_ = window_start_ + n;
  return Status::OK();
}

// Chooses by encoding, then by physical type. A break means a known encoding on a type it cannot
// hold and leads to the last return; an encoding without a case gets NotImplemented. The old
// decoder goes first, so a failure does not leave one that reads an earlier page.
Status LeafReader::MakeDecoder(Encoding encoding, const uint8_t* data, int64_t size) {
  decoder_.reset();
  const bool binary = physical_ == PhysicalType::BYTE_ARRAY;
  switch (encoding) {
    case Encoding::PLAIN:
      decoder_ = std::make_unique<PlainDecoder>(data, size, physical_, width_);
      return Status::OK();
    case Encoding::PLAIN_DICTIONARY:
    case Encoding::RLE_DICTIONARY:
      if (!has_dictionary_)
        return Status::Invalid("Column '", column_.path, "': dictionary-encoded page without a dictionary page");
      decoder_ = std::make_unique<DictDecoder>(
          data, size, dict_count_, width_, dict_fixed_ ? dict_fixed_->data() : nullptr,
          dict_data_ ? dict_data_->data() : nullptr, dict_offsets_ ? dict_offsets_->data_as<int64_t>() : nullptr);
      return Status::OK();
    case Encoding::RLE: {
      if (physical_ != PhysicalType::BOOLEAN) break;
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(decoder_, RleBoolDecoder::Make(data, size));
      return Status::OK();
    }
    case Encoding::DELTA_BINARY_PACKED:
      if (physical_ == PhysicalType::INT32) {
        auto d = std::make_unique<DeltaIntDecoder<int32_t>>();
        RIVUL_COLUMNAR_RETURN_NOT_OK(d->Init(data, size));
        decoder_ = std::move(d);
        return Status::OK();
      }
      if (physical_ == PhysicalType::INT64) {
        auto d = std::make_unique<DeltaIntDecoder<int64_t>>();
        RIVUL_COLUMNAR_RETURN_NOT_OK(d->Init(data, size));
        decoder_ = std::move(d);
        return Status::OK();
      }
      break;
    case Encoding::DELTA_LENGTH_BYTE_ARRAY: {
      if (!binary) break;
      auto d = std::make_unique<DeltaLengthByteArrayDecoder>();
      RIVUL_COLUMNAR_RETURN_NOT_OK(d->Init(data, size));
      decoder_ = std::move(d);
      return Status::OK();
    }
    case Encoding::DELTA_BYTE_ARRAY: {
      if (!binary && physical_ != PhysicalType::FIXED_LEN_BYTE_ARRAY) break;
      auto d = std::make_unique<DeltaByteArrayDecoder>(width_);
      RIVUL_COLUMNAR_RETURN_NOT_OK(d->Init(data, size));
      decoder_ = std::move(d);
      return Status::OK();
    }
    case Encoding::BYTE_STREAM_SPLIT:
      if (binary || physical_ == PhysicalType::BOOLEAN || width_ <= 0) break;
      // The decoder finds its streams by dividing the size by the width, so a remainder would put
      // every stream after the first at a wrong offset.
      if (size % width_ != 0)
        return Status::Invalid("Corrupt BYTE_STREAM_SPLIT page: ", size, " bytes for values of ", width_);
      decoder_ = std::make_unique<ByteStreamSplitDecoder>(data, size, width_);
      return Status::OK();
    default:
      return Status::NotImplemented("Column '", column_.path, "': Parquet encoding ", int(encoding),
                                    " is not supported");
  }
  return Status::Invalid("Column '", column_.path, "': encoding ", int(encoding), " cannot hold its physical type");
}

// A stored page comes back as a slice of the chunk, without a copy, so body must point into
// chunk_. For other codecs Decompress checks the size itself.
Result<std::shared_ptr<Buffer>> LeafReader::PageBytes(const uint8_t* body, int64_t size, int64_t uncompressed) {
  if (meta_.codec != CompressionCodec::UNCOMPRESSED) return Decompress(meta_.codec, body, size, uncompressed, pool_);
  if (size != uncompressed)
    return Status::Invalid("Uncompressed page of ", size, " bytes states ", uncompressed, " bytes");
  return SliceBuffer(chunk_, body - chunk_->data(), size);
}

Status LeafReader::LoadDictionary(const PageHeader& h, const uint8_t* body, int64_t size) {
  // DictDecoder objects hold pointers into the dictionary buffers, so replacing a dictionary after
  // a data page was loaded could leave them dangling.
  if (has_dictionary_ || data_seen_)
    return Status::Invalid("Column '", column_.path, "': dictionary page after the first page");
  const auto& d = *h.dictionary_page_header;
  if (d.encoding != Encoding::PLAIN && d.encoding != Encoding::PLAIN_DICTIONARY)
    return Status::NotImplemented("Column '", column_.path, "': dictionary page encoding ", int(d.encoding));
  if (physical_ == PhysicalType::BOOLEAN) return Status::Invalid("Boolean column with a dictionary page");
  if (d.num_values < 0) return Status::Invalid("Dictionary page with a negative value count");
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto page, PageBytes(body, size, h.uncompressed_page_size));
  const int64_t n = d.num_values;
  if (physical_ == PhysicalType::BYTE_ARRAY) {
    // Each entry has at least its 4-byte length, so a page of 40 bytes holds at most 10. This
    // keeps a false count from sizing the ranges array, which takes 16 bytes per entry.
    if (n > page->size() / 4) return Truncated("dictionary");
    PoolBytes ranges(pool_);
    RIVUL_COLUMNAR_RETURN_NOT_OK(ranges.Resize(2 * n * 8));
    auto* r = reinterpret_cast<int64_t*>(ranges.data());
    int64_t pos = 0;
    for (int64_t i = 0; i < n; ++i) {
      if (page->size() - pos < 4) return Truncated("dictionary");
      const uint32_t len = LoadU32(page->data() + pos);
      pos += 4;
      if (len > uint64_t(page->size() - pos)) return Truncated("dictionary");
      // Start and end are offsets into the page that skip the length fields: "ab" and "cde" get 4,
      // 6 and 10, 13.
      r[2 * i] = pos;
      r[2 * i + 1] = pos + len;
      pos += len;
    }
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(dict_offsets_, ranges.Finish());
    dict_data_ = page;
  } else {
    if (width_ > 0 && n > page->size() / width_) return Truncated("dictionary");
    dict_fixed_ = page;
  }
  dict_count_ = n;
  has_dictionary_ = true;
  return Status::OK();
}

// Both page versions are reduced to the same parts: level bytes, value bytes, entry count and
// encoding. In a DATA_PAGE the levels are inside the compressed body, each set behind its own
// length; in V2 they sit uncompressed in front of the values, with their lengths in the header.
Status LeafReader::LoadDataPage(const PageHeader& h, const uint8_t* body, int64_t size) {
  const ColumnLevels& lv = column_.levels;
  int64_t n;
  Encoding encoding;
  const uint8_t* rep = nullptr;
  const uint8_t* def = nullptr;
  int64_t rep_size = 0, def_size = 0;
  const uint8_t* values;
  int64_t values_size;
  if (h.type == PageType::DATA_PAGE) {
    if (!h.data_page_header) return Status::Invalid("Data page without its header");
    const auto& d = *h.data_page_header;
    n = d.num_values;
    encoding = d.encoding;
    // Held in a member because the level and value decoders read from this memory after the method
    // returns.
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(page_, PageBytes(body, size, h.uncompressed_page_size));
    const uint8_t* p = page_->data();
    int64_t left = page_->size();
    // Takes one set of levels off the front: with 100 bytes left and a length of 6, 10 bytes go
    // and 90 remain.
    auto levels = [&](Encoding e, const uint8_t** out, int64_t* out_size) -> Status {
      if (e != Encoding::RLE)
        return Status::NotImplemented("Column '", column_.path, "': level encoding ", int(e), " is not supported");
      if (left < 4) return Truncated("level data");
      const uint32_t len = LoadU32(p);
      if (len > uint64_t(left - 4)) return Truncated("level data");
      *out = p + 4;
      *out_size = len;
      p += 4 + len;
      left -= 4 + int64_t(len);
      return Status::OK();
    };
    // Repetition levels come first. A set whose maximum is 0 is not stored, and reading it would
    // eat into the values.
    if (lv.max_rep > 0) RIVUL_COLUMNAR_RETURN_NOT_OK(levels(d.repetition_level_encoding, &rep, &rep_size));
    if (lv.max_def > 0) RIVUL_COLUMNAR_RETURN_NOT_OK(levels(d.definition_level_encoding, &def, &def_size));
    values = p;
    values_size = left;
  } else {
    if (!h.data_page_header_v2) return Status::Invalid("Data page V2 without its header");
    const auto& d = *h.data_page_header_v2;
    n = d.num_values;
    encoding = d.encoding;
    rep_size = d.repetition_levels_byte_length;
    def_size = d.definition_levels_byte_length;
    // Holds the levels within both page sizes, so neither size - offset nor expected can be
    // negative below.
    if (rep_size < 0 || def_size < 0 || rep_size > size - def_size || rep_size + def_size > h.uncompressed_page_size)
      return Status::Invalid("Corrupt data page V2: level lengths ", rep_size, " and ", def_size,
                             " do not fit the page");
    rep = body;
    def = body + rep_size;
    // The levels count in both page sizes. With 50 stored and 80 uncompressed bytes and levels of
    // 4 and 6, 40 bytes must expand to 70.
    const int64_t offset = rep_size + def_size;
    const int64_t expected = int64_t(h.uncompressed_page_size) - offset;
    if (d.is_compressed && meta_.codec != CompressionCodec::UNCOMPRESSED) {
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(page_, Decompress(meta_.codec, body + offset, size - offset, expected, pool_));
    } else {
      if (size - offset != expected)
        return Status::Invalid("Corrupt data page V2: ", size - offset, " value bytes where ", expected,
                               " are stated");
      page_ = SliceBuffer(chunk_, body + offset - chunk_->data(), expected);
    }
    values = page_->data();
    values_size = page_->size();
  }
  if (n < 0) return Status::Invalid("Data page with a negative value count");
  // The count is of entries, nulls included. With 1000 stated in the metadata and 900 seen in
  // earlier pages, a page of 101 is refused.
  if (n > meta_.num_values - entries_seen_)
    return Status::Invalid("Column '", column_.path, "': pages hold more than the ", meta_.num_values,
                           " values its metadata states");
  if (lv.max_rep > 0) rep_rle_.Reset(rep, rep_size, BitWidth(uint64_t(lv.max_rep)));
  if (lv.max_def > 0) def_rle_.Reset(def, def_size, BitWidth(uint64_t(lv.max_def)));
  RIVUL_COLUMNAR_RETURN_NOT_OK(MakeDecoder(encoding, values, values_size));
  // The counters change only once the decoder exists. An empty window at 0 makes Next decode
  // levels before it offers an entry, and a page without entries is passed over.
  entries_seen_ += n;
  page_entries_ = n;
  window_start_ = window_end_ = cursor_ = 0;
  data_seen_ = true;
  return Status::OK();
}

// Returns true when the window has an entry to consume and false at the end of the chunk. Each
// turn decodes another window of the current page or, when that is used up, takes one more page,
// so dictionary and empty pages just lead to another turn.
Result<bool> LeafReader::Next() {
  while (cursor_ >= window_end_) {
    if (window_end_ < page_entries_) {
      RIVUL_COLUMNAR_RETURN_NOT_OK(LoadWindow());
      continue;
    }
    const int64_t left = chunk_->size() - chunk_pos_;
    if (left <= 0) return false;
    PageHeader h;
    int64_t header_size = 0;
    RIVUL_COLUMNAR_RETURN_NOT_OK(DecodePageHeader(chunk_->data() + chunk_pos_, left, &h, &header_size)
                                     .WithPrefix("Column '", column_.path, "': "));
    // Compares with what remains after the header, so body and its size stay inside the chunk; the
    // page loaders rely on this.
    if (h.compressed_page_size < 0 || h.uncompressed_page_size < 0 || h.compressed_page_size > left - header_size)
      return Status::Invalid("Column '", column_.path, "': page of ", h.compressed_page_size,
                             " bytes runs past the end of its column chunk");
    const uint8_t* body = chunk_->data() + chunk_pos_ + header_size;
    chunk_pos_ += header_size + h.compressed_page_size;
    // Tested only for page types that are read, so an index page is stepped over whatever the
    // codec.
    if (!CodecReadable(meta_.codec) && (h.type == PageType::DICTIONARY_PAGE || h.type == PageType::DATA_PAGE ||
                                         h.type == PageType::DATA_PAGE_V2))
      return Status::NotImplemented("column '", column_.path, "': pages compressed with ", CodecName(meta_.codec),
                                    " cannot be read by this build");
    switch (h.type) {
      case PageType::DICTIONARY_PAGE:
        if (!h.dictionary_page_header) return Status::Invalid("Dictionary page without its header");
        RIVUL_COLUMNAR_RETURN_NOT_OK(LoadDictionary(h, body, h.compressed_page_size));
        break;
      case PageType::DATA_PAGE:
      case PageType::DATA_PAGE_V2:
        RIVUL_COLUMNAR_RETURN_NOT_OK(LoadDataPage(h, body, h.compressed_page_size));
        break;
      default: break;  // index pages carry nothing we read
    }
  }
  return true;
}

// Definition levels 1, 0, 1 with a maximum of 1 are 3 entries but 2 values, because nulls take no
// room in the page. Values go to `binary` for BYTE_ARRAY and to `fixed` for other types; the
// pointer not chosen is left alone. A caller that has used up the window calls Next again.
Status LeafReader::Consume(int64_t entries, int64_t values, PoolBytes* fixed, BinaryValues* binary) {
  if (entries > available() || values > entries)
    return Status::UnknownError("Parquet reader consumed past its levels");
  cursor_ += entries;
  if (values == 0) return Status::OK();
  if (physical_ == PhysicalType::BYTE_ARRAY) return decoder_->Binary(values, binary);
  return decoder_->Fixed(values, fixed);
}

}  // namespace rivul::columnar::parquet
