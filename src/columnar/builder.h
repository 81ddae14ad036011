#pragma once

// Builders append values into growing buffers and finish into immutable
// arrays. Capacity grows to max(2 * capacity, needed) (at least 32 slots),
// so n appends cost O(log n) allocations. The validity bitmap is only
// allocated once a null is appended. Finish resets the builder for reuse.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "columnar/array.h"
#include "columnar/bit_util.h"
#include "columnar/buffer.h"
#include "columnar/memory_pool.h"
#include "columnar/status.h"
#include "columnar/type.h"

namespace rivul::columnar {

class ArrayBuilder {
 public:
  static constexpr int64_t kMinBuilderCapacity = 32;

  explicit ArrayBuilder(MemoryPool* pool) : pool_(pool) {}
  virtual ~ArrayBuilder() = default;
  ArrayBuilder(const ArrayBuilder&) = delete;
  ArrayBuilder& operator=(const ArrayBuilder&) = delete;

  virtual const std::shared_ptr<DataType>& type() const = 0;
  int64_t length() const { return length_; }
  int64_t capacity() const { return capacity_; }
  int64_t null_count() const { return null_count_; }
  MemoryPool* memory_pool() const { return pool_; }

  // Room for `additional` more values: grows to max(2 * capacity, needed).
  Status Reserve(int64_t additional) {
    if (additional < 0) return Status::Invalid("Reserve: negative count ", additional);
    const int64_t needed = length_ + additional;
    if (needed <= capacity_) return Status::OK();
    return Resize(needed > 2 * capacity_ ? needed : 2 * capacity_);
  }
  // Capacity of exactly max(capacity, 32) values; never below length().
  Status Resize(int64_t capacity);

  virtual Status AppendNull() = 0;
  virtual Status AppendNulls(int64_t n) = 0;

  Status Finish(std::shared_ptr<Array>* out);
  Result<std::shared_ptr<Array>> Finish();
  // Drops everything appended and the buffers.
  virtual void Reset();

  virtual int num_children() const { return 0; }
  virtual ArrayBuilder* child(int) { return nullptr; }

 protected:
  // Grows the builder's own value buffers to `capacity` slots.
  virtual Status ResizeValues(int64_t capacity) = 0;
  // Hands over the built data; the base then resets the builder.
  virtual Status FinishInternal(std::shared_ptr<ArrayData>* out) = 0;

  // Marks the next slot valid or null. Requires capacity; the bitmap must
  // exist before a null is marked (MaterializeBitmap).
  void UnsafeAppendToBitmap(bool valid) {
    if (bitmap_data_ != nullptr) bit_util::SetBitTo(bitmap_data_, length_, valid);
    null_count_ += !valid;
    ++length_;
  }
  void UnsafeAppendValid() {
    if (bitmap_data_ != nullptr) bit_util::SetBit(bitmap_data_, length_);
    ++length_;
  }
  void UnsafeAppendToBitmap(const uint8_t* valid_bytes, int64_t n);
  void UnsafeAppendNulls(int64_t n);
  // Creates the validity bitmap with every slot so far valid.
  Status MaterializeBitmap();
  // The finished bitmap (null when there is no null), and the builder's
  // validity state cleared.
  Result<std::shared_ptr<Buffer>> FinishBitmap();

  MemoryPool* pool_;
  int64_t length_ = 0;
  int64_t capacity_ = 0;
  int64_t null_count_ = 0;

 private:
  std::shared_ptr<ResizableBuffer> bitmap_;
  uint8_t* bitmap_data_ = nullptr;
};

namespace detail {
// Sizes `buffer` to `size` bytes (shrunk when that frees over half its
// room), zeroes its padding and hands it over; a missing buffer becomes an
// empty one.
Result<std::shared_ptr<Buffer>> FinishBuffer(std::shared_ptr<ResizableBuffer>& buffer,
                                             int64_t size, MemoryPool* pool);
Status GrowBuffer(std::shared_ptr<ResizableBuffer>& buffer, int64_t size, MemoryPool* pool);
template <typename T>
constexpr bool kIsParametric = std::is_same_v<T, TimestampType> || std::is_same_v<T, Time32Type> ||
                               std::is_same_v<T, Time64Type> || std::is_same_v<T, DurationType>;
template <typename T>
const std::shared_ptr<DataType>& TypeSingleton() {
  if constexpr (std::is_same_v<T, Int8Type>) return int8();
  else if constexpr (std::is_same_v<T, Int16Type>) return int16();
  else if constexpr (std::is_same_v<T, Int32Type>) return int32();
  else if constexpr (std::is_same_v<T, Int64Type>) return int64();
  else if constexpr (std::is_same_v<T, UInt8Type>) return uint8();
  else if constexpr (std::is_same_v<T, UInt16Type>) return uint16();
  else if constexpr (std::is_same_v<T, UInt32Type>) return uint32();
  else if constexpr (std::is_same_v<T, UInt64Type>) return uint64();
  else if constexpr (std::is_same_v<T, FloatType>) return float32();
  else if constexpr (std::is_same_v<T, DoubleType>) return float64();
  else if constexpr (std::is_same_v<T, Date32Type>) return date32();
  else {
    // clang 14 instantiates the default constructor of parametric builders
    // on explicit instantiation despite its constraint; they never call this.
    static_assert(kIsParametric<T>, "no singleton for this type");
    return null();
  }
}
}  // namespace detail

template <typename T>
class NumericBuilder final : public ArrayBuilder {
 public:
  using TypeClass = T;
  using value_type = typename T::c_type;
  using ArrayType = NumericArray<T>;

  explicit NumericBuilder(MemoryPool* pool = default_memory_pool())
    requires(!detail::kIsParametric<T>)
      : ArrayBuilder(pool), type_(detail::TypeSingleton<T>()) {}
  // For parametric types (timestamp with unit and zone, ...).
  explicit NumericBuilder(std::shared_ptr<DataType> type,
                          MemoryPool* pool = default_memory_pool())
      : ArrayBuilder(pool), type_(std::move(type)) {}

  const std::shared_ptr<DataType>& type() const override { return type_; }

  Status Append(value_type value) {
    if (length_ == capacity_) [[unlikely]]
      RIVUL_COLUMNAR_RETURN_NOT_OK(Reserve(1));
    UnsafeAppend(value);
    return Status::OK();
  }
  void UnsafeAppend(value_type value) {
    values_[length_] = value;
    UnsafeAppendValid();
  }
  Status AppendNull() override { return AppendNulls(1); }
  Status AppendNulls(int64_t n) override;
  // `valid_bytes`, when given, holds one byte per value, 0 for null.
  Status AppendValues(const value_type* values, int64_t n, const uint8_t* valid_bytes = nullptr);
  Status AppendValues(const std::vector<value_type>& values) {
    return AppendValues(values.data(), int64_t(values.size()));
  }
  Status AppendValues(const std::vector<value_type>& values, const std::vector<bool>& is_valid);
  // Values made where they are kept: room for the next values after
  // Reserve, which AppendWritten then takes (`valid_bytes` as in
  // AppendValues). No copy through a block of one's own.
  value_type* UnsafeRoom() { return values_ + length_; }
  Status AppendWritten(int64_t n, const uint8_t* valid_bytes = nullptr);

  value_type GetValue(int64_t i) const { return values_[i]; }

  using ArrayBuilder::Finish;
  Status Finish(std::shared_ptr<ArrayType>* out);

  void Reset() override;

 protected:
  Status ResizeValues(int64_t capacity) override;
  Status FinishInternal(std::shared_ptr<ArrayData>* out) override;

 private:
  std::shared_ptr<DataType> type_;
  std::shared_ptr<ResizableBuffer> buffer_;
  value_type* values_ = nullptr;
};

using Int8Builder = NumericBuilder<Int8Type>;
using Int16Builder = NumericBuilder<Int16Type>;
using Int32Builder = NumericBuilder<Int32Type>;
using Int64Builder = NumericBuilder<Int64Type>;
using UInt8Builder = NumericBuilder<UInt8Type>;
using UInt16Builder = NumericBuilder<UInt16Type>;
using UInt32Builder = NumericBuilder<UInt32Type>;
using UInt64Builder = NumericBuilder<UInt64Type>;
using FloatBuilder = NumericBuilder<FloatType>;
using DoubleBuilder = NumericBuilder<DoubleType>;
using Date32Builder = NumericBuilder<Date32Type>;
using TimestampBuilder = NumericBuilder<TimestampType>;
using Time64Builder = NumericBuilder<Time64Type>;

extern template class NumericBuilder<Int8Type>;
extern template class NumericBuilder<Int16Type>;
extern template class NumericBuilder<Int32Type>;
extern template class NumericBuilder<Int64Type>;
extern template class NumericBuilder<UInt8Type>;
extern template class NumericBuilder<UInt16Type>;
extern template class NumericBuilder<UInt32Type>;
extern template class NumericBuilder<UInt64Type>;
extern template class NumericBuilder<FloatType>;
extern template class NumericBuilder<DoubleType>;
extern template class NumericBuilder<Date32Type>;
extern template class NumericBuilder<TimestampType>;
extern template class NumericBuilder<Time64Type>;

class BooleanBuilder final : public ArrayBuilder {
 public:
  using ArrayType = BooleanArray;
  explicit BooleanBuilder(MemoryPool* pool = default_memory_pool()) : ArrayBuilder(pool) {}

  const std::shared_ptr<DataType>& type() const override { return boolean(); }

  Status Append(bool value) {
    if (length_ == capacity_) [[unlikely]]
      RIVUL_COLUMNAR_RETURN_NOT_OK(Reserve(1));
    UnsafeAppend(value);
    return Status::OK();
  }
  void UnsafeAppend(bool value) {
    bit_util::SetBitTo(values_, length_, value);
    UnsafeAppendValid();
  }
  Status AppendNull() override { return AppendNulls(1); }
  Status AppendNulls(int64_t n) override;
  Status AppendValues(const std::vector<bool>& values);

  using ArrayBuilder::Finish;
  Status Finish(std::shared_ptr<BooleanArray>* out);
  void Reset() override;

 protected:
  Status ResizeValues(int64_t capacity) override;
  Status FinishInternal(std::shared_ptr<ArrayData>* out) override;

 private:
  std::shared_ptr<ResizableBuffer> buffer_;
  uint8_t* values_ = nullptr;
};

// Variable-length values with 32-bit offsets. The value bytes of one array
// are limited to 2^31 - 1; going past that is a capacity error.
class BinaryBuilder : public ArrayBuilder {
 public:
  using ArrayType = BinaryArray;
  using offset_type = int32_t;
  static constexpr int64_t kMemoryLimit = INT32_MAX;

  explicit BinaryBuilder(MemoryPool* pool = default_memory_pool())
      : BinaryBuilder(binary(), pool) {}

  const std::shared_ptr<DataType>& type() const override { return type_; }

  Status Append(const uint8_t* value, int64_t length) {
    if (length_ == capacity_) [[unlikely]]
      RIVUL_COLUMNAR_RETURN_NOT_OK(Reserve(1));
    if (data_length_ + length > data_capacity_) [[unlikely]]
      RIVUL_COLUMNAR_RETURN_NOT_OK(ReserveData(length));
    UnsafeAppend(value, length);
    return Status::OK();
  }
  Status Append(std::string_view value) {
    return Append(reinterpret_cast<const uint8_t*>(value.data()), int64_t(value.size()));
  }
  Status Append(const char* value, int64_t length) {
    return Append(reinterpret_cast<const uint8_t*>(value), length);
  }
  // Requires Reserve(1) and ReserveData(length) beforehand.
  void UnsafeAppend(const uint8_t* value, int64_t length) {
    detail::CopyBytes(data_ + data_length_, value, length);
    data_length_ += length;
    offsets_[length_ + 1] = offset_type(data_length_);
    UnsafeAppendValid();
  }
  void UnsafeAppend(std::string_view value) {
    UnsafeAppend(reinterpret_cast<const uint8_t*>(value.data()), int64_t(value.size()));
  }
  // Requires Reserve(1) and ReserveData of as many bytes as `write` may put
  // at the pointer it is given; it returns how many it put. Text made where
  // it is kept: no copy, read back before its last bytes were stored.
  template <typename Write>
  void UnsafeAppendWritten(Write&& write) {
    data_length_ += int64_t(write(reinterpret_cast<char*>(data_ + data_length_)));
    offsets_[length_ + 1] = offset_type(data_length_);
    UnsafeAppendValid();
  }
  // UnsafeAppendWritten for n valid texts at once, the i-th put by
  // write(i, at): Reserve(n) and ReserveData for all of them beforehand; the
  // lengths kept in locals, as UnsafeAppendAll keeps them.
  template <typename Write>
  void UnsafeAppendAllWritten(int64_t n, Write&& write) {
    char* const data = reinterpret_cast<char*>(data_);
    offset_type* const offset = offsets_ + length_ + 1;
    int64_t at = data_length_;
    for (int64_t i = 0; i < n; ++i) {
      at += int64_t(write(i, data + at));
      offset[i] = offset_type(at);
    }
    data_length_ = at;
    UnsafeAppendToBitmap(nullptr, n);
  }
  // Requires Reserve and ReserveData for all of them: the texts that
  // fill(put) puts, each put(view) one valid text, with the lengths kept in
  // locals until it returns (a byte store could change any member).
  template <typename Fill>
  void UnsafeAppendAll(Fill&& fill) {
    uint8_t* const data = data_;
    offset_type* offset = offsets_ + length_ + 1;
    int64_t at = data_length_;
    fill([&](std::string_view v) {
      detail::CopyBytes(data + at, reinterpret_cast<const uint8_t*>(v.data()), int64_t(v.size()));
      at += int64_t(v.size());
      *offset++ = offset_type(at);
    });
    const int64_t n = offset - (offsets_ + length_ + 1);
    data_length_ = at;
    UnsafeAppendToBitmap(nullptr, n);
  }
  Status AppendNull() override { return AppendNulls(1); }
  Status AppendNulls(int64_t n) override;
  Status AppendValues(const std::vector<std::string>& values);

  // Room for `additional` more value bytes (geometric growth); a total past
  // 2^31 - 1 bytes is a capacity error.
  Status ReserveData(int64_t additional);
  int64_t value_data_length() const { return data_length_; }
  int64_t value_data_capacity() const { return data_capacity_; }
  std::string_view GetView(int64_t i) const {
    return {reinterpret_cast<const char*>(data_) + offsets_[i],
            size_t(offsets_[i + 1] - offsets_[i])};
  }

  using ArrayBuilder::Finish;
  Status Finish(std::shared_ptr<BinaryArray>* out);
  void Reset() override;

 protected:
  BinaryBuilder(std::shared_ptr<DataType> type, MemoryPool* pool)
      : ArrayBuilder(pool), type_(std::move(type)) {}
  Status ResizeValues(int64_t capacity) override;
  Status FinishInternal(std::shared_ptr<ArrayData>* out) override;

 private:
  std::shared_ptr<DataType> type_;
  std::shared_ptr<ResizableBuffer> offsets_buffer_;
  std::shared_ptr<ResizableBuffer> data_buffer_;
  offset_type* offsets_ = nullptr;  // length_ + 1 entries in use
  uint8_t* data_ = nullptr;
  int64_t data_length_ = 0;
  int64_t data_capacity_ = 0;
};

class StringBuilder final : public BinaryBuilder {
 public:
  using ArrayType = StringArray;
  explicit StringBuilder(MemoryPool* pool = default_memory_pool())
      : BinaryBuilder(utf8(), pool) {}

  using BinaryBuilder::Finish;
  Status Finish(std::shared_ptr<StringArray>* out);
};

// decimal128(p, s) values as 16-byte little-endian two's complement.
class Decimal128Builder final : public ArrayBuilder {
 public:
  using ArrayType = Decimal128Array;
  explicit Decimal128Builder(std::shared_ptr<DataType> type,
                             MemoryPool* pool = default_memory_pool())
      : ArrayBuilder(pool), type_(std::move(type)) {}

  const std::shared_ptr<DataType>& type() const override { return type_; }

  // 16 bytes, little-endian.
  Status Append(const uint8_t* bytes) {
    if (length_ == capacity_) [[unlikely]]
      RIVUL_COLUMNAR_RETURN_NOT_OK(Reserve(1));
    std::memcpy(values_ + length_ * 16, bytes, 16);
    UnsafeAppendValid();
    return Status::OK();
  }
  Status Append(int64_t high_bits, uint64_t low_bits) {
    uint8_t bytes[16];
    std::memcpy(bytes, &low_bits, 8);
    std::memcpy(bytes + 8, &high_bits, 8);
    return Append(bytes);
  }
  // Any decimal value type that writes its 16 little-endian bytes.
  template <typename D>
    requires requires(const D& d, uint8_t* p) { d.ToBytes(p); }
  Status Append(const D& value) {
    uint8_t bytes[16];
    value.ToBytes(bytes);
    return Append(bytes);
  }
  Status AppendNull() override { return AppendNulls(1); }
  Status AppendNulls(int64_t n) override;

  using ArrayBuilder::Finish;
  Status Finish(std::shared_ptr<Decimal128Array>* out);
  void Reset() override;

 protected:
  Status ResizeValues(int64_t capacity) override;
  Status FinishInternal(std::shared_ptr<ArrayData>* out) override;

 private:
  std::shared_ptr<DataType> type_;
  std::shared_ptr<ResizableBuffer> buffer_;
  uint8_t* values_ = nullptr;
};

// list<T> over a child builder: Append() opens a list, then values go to
// value_builder(); AppendNull() adds a null (empty) list.
class ListBuilder final : public ArrayBuilder {
 public:
  using ArrayType = ListArray;
  static constexpr int64_t kMaximumElements = INT32_MAX;

  // `type` defaults to list<item: value type>.
  ListBuilder(MemoryPool* pool, std::shared_ptr<ArrayBuilder> value_builder,
              std::shared_ptr<DataType> type = nullptr);

  const std::shared_ptr<DataType>& type() const override { return type_; }

  Status Append(bool is_valid = true);
  Status AppendNull() override { return Append(false); }
  Status AppendNulls(int64_t n) override;
  ArrayBuilder* value_builder() const { return value_builder_.get(); }

  int num_children() const override { return 1; }
  ArrayBuilder* child(int) override { return value_builder_.get(); }

  using ArrayBuilder::Finish;
  Status Finish(std::shared_ptr<ListArray>* out);
  void Reset() override;

 protected:
  Status ResizeValues(int64_t capacity) override;
  Status FinishInternal(std::shared_ptr<ArrayData>* out) override;

 private:
  Status AppendNextOffset();

  std::shared_ptr<ArrayBuilder> value_builder_;
  std::shared_ptr<DataType> type_;
  std::shared_ptr<ResizableBuffer> offsets_buffer_;
  int32_t* offsets_ = nullptr;  // start of each list
};

// A struct's slots; each field's builder gets one value per slot, appended
// beside Append (AppendNull appends a null to every field itself). A map is
// a ListBuilder of the map type over a StructBuilder of its entries.
class StructBuilder final : public ArrayBuilder {
 public:
  StructBuilder(std::shared_ptr<DataType> type, MemoryPool* pool,
                std::vector<std::shared_ptr<ArrayBuilder>> field_builders);

  const std::shared_ptr<DataType>& type() const override { return type_; }

  Status Append(bool is_valid = true);
  Status AppendNull() override;
  Status AppendNulls(int64_t n) override;
  ArrayBuilder* field_builder(int i) const { return fields_[size_t(i)].get(); }

  int num_children() const override { return int(fields_.size()); }
  ArrayBuilder* child(int i) override { return fields_[size_t(i)].get(); }
  void Reset() override;

 protected:
  Status ResizeValues(int64_t) override { return Status::OK(); }
  Status FinishInternal(std::shared_ptr<ArrayData>* out) override;

 private:
  std::shared_ptr<DataType> type_;
  std::vector<std::shared_ptr<ArrayBuilder>> fields_;
};

}  // namespace rivul::columnar
