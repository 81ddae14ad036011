#pragma once

// Array data in the columnar memory layout, and typed read-only views of it.
//
// Buffers per layout (buffers[0] is always the validity bitmap, or null when
// no value is null):
//   null                    {null}
//   fixed width, bool       {validity, values}
//   binary, string          {validity, int32 offsets, data}
//   list, map               {validity, int32 offsets} + one child
//   fixed_size_list         {validity} + one child
//   struct                  {validity} + one child per field
// `offset` shifts every buffer of this level (bitmaps by bits); children of
// lists are addressed through the offsets and are not shifted.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/bit_util.h"
#include "columnar/buffer.h"
#include "columnar/decimal.h"
#include "columnar/memory_pool.h"
#include "columnar/status.h"
#include "columnar/type.h"

namespace rivul::columnar {

constexpr int64_t kUnknownNullCount = -1;

// An array's buffers: a table of two or three, made for every array of every
// batch, so it comes from the small-object pool.
using BufferVector = std::vector<std::shared_ptr<Buffer>, SmallObjectAllocator<std::shared_ptr<Buffer>>>;

struct ArrayData {
  ArrayData() = default;
  ArrayData(std::shared_ptr<DataType> type, int64_t length,
            BufferVector buffers, int64_t null_count = kUnknownNullCount,
            int64_t offset = 0)
      : type(std::move(type)),
        length(length),
        null_count(null_count),
        offset(offset),
        buffers(std::move(buffers)) {}
  ArrayData(std::shared_ptr<DataType> type, int64_t length,
            BufferVector buffers,
            std::vector<std::shared_ptr<ArrayData>> child_data,
            int64_t null_count = kUnknownNullCount, int64_t offset = 0)
      : type(std::move(type)),
        length(length),
        null_count(null_count),
        offset(offset),
        buffers(std::move(buffers)),
        child_data(std::move(child_data)) {}
  ArrayData(const ArrayData& other)
      : type(other.type),
        length(other.length),
        null_count(other.null_count.load(std::memory_order_relaxed)),
        offset(other.offset),
        buffers(other.buffers),
        child_data(other.child_data),
        dictionary(other.dictionary) {}
  ArrayData& operator=(const ArrayData& other) {
    type = other.type;
    length = other.length;
    null_count.store(other.null_count.load(std::memory_order_relaxed), std::memory_order_relaxed);
    offset = other.offset;
    buffers = other.buffers;
    child_data = other.child_data;
    dictionary = other.dictionary;
    return *this;
  }

  static std::shared_ptr<ArrayData> Make(std::shared_ptr<DataType> type, int64_t length,
                                         BufferVector buffers,
                                         int64_t null_count = kUnknownNullCount,
                                         int64_t offset = 0) {
    return make_pooled<ArrayData>(std::move(type), length, std::move(buffers), null_count,
                                       offset);
  }
  static std::shared_ptr<ArrayData> Make(std::shared_ptr<DataType> type, int64_t length,
                                         BufferVector buffers,
                                         std::vector<std::shared_ptr<ArrayData>> child_data,
                                         int64_t null_count = kUnknownNullCount,
                                         int64_t offset = 0) {
    return make_pooled<ArrayData>(std::move(type), length, std::move(buffers),
                                       std::move(child_data), null_count, offset);
  }

  std::shared_ptr<ArrayData> Copy() const { return make_pooled<ArrayData>(*this); }
  // Zero-copy view of [off, off + len), clamped to this array.
  std::shared_ptr<ArrayData> Slice(int64_t off, int64_t len) const;

  // The null count, computed from the bitmap (once) when unknown.
  int64_t GetNullCount() const;
  // False only when no value can be null.
  bool MayHaveNulls() const {
    return null_count.load(std::memory_order_relaxed) != 0 && buffers.size() > 0 &&
           buffers[0] != nullptr;
  }

  // Typed pointer into buffer i, shifted by the array offset.
  template <typename T>
  const T* GetValues(int i) const {
    return buffers[size_t(i)] ? buffers[size_t(i)]->data_as<T>() + offset : nullptr;
  }

  std::shared_ptr<DataType> type;
  int64_t length = 0;
  mutable std::atomic<int64_t> null_count{0};
  int64_t offset = 0;
  BufferVector buffers;
  std::vector<std::shared_ptr<ArrayData>> child_data;
  // Values of a dictionary-encoded array (indices live in buffers).
  std::shared_ptr<ArrayData> dictionary;
};

class Array {
 public:
  explicit Array(std::shared_ptr<ArrayData> data);
  virtual ~Array() = default;
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;

  int64_t length() const { return data_->length; }
  int64_t offset() const { return data_->offset; }
  int64_t null_count() const { return data_->GetNullCount(); }
  const std::shared_ptr<DataType>& type() const { return data_->type; }
  Type::type type_id() const { return data_->type->id(); }
  const std::shared_ptr<ArrayData>& data() const { return data_; }
  int num_fields() const { return data_->type->num_fields(); }

  // The validity bitmap (not shifted by offset), or null.
  const std::shared_ptr<Buffer>& null_bitmap() const { return buffer(0); }
  const uint8_t* null_bitmap_data() const { return null_bitmap_data_; }

  // With a bitmap: its bit at offset + i. Without one, a value is null only
  // when every value is (null_count == length), as for the null type.
  bool IsNull(int64_t i) const {
    return null_bitmap_data_ != nullptr
               ? !bit_util::GetBit(null_bitmap_data_, i + data_->offset)
               : data_->null_count.load(std::memory_order_relaxed) == data_->length;
  }
  bool IsValid(int64_t i) const { return !IsNull(i); }

  // Zero-copy; out-of-range bounds are clamped.
  std::shared_ptr<Array> Slice(int64_t offset, int64_t length) const;
  std::shared_ptr<Array> Slice(int64_t offset) const;

  // Same type (metadata ignored), length, nulls and valid values. Fixed-width
  // values compare bitwise.
  bool Equals(const Array& other) const;
  bool Equals(const std::shared_ptr<Array>& other) const {
    return other != nullptr && Equals(*other);
  }

  // Buffer sizes and counts in O(1) per level.
  Status Validate() const;
  // Also every offset, UTF-8 text, decimal precision and the null count.
  Status ValidateFull() const;

  // Readable dump for diagnostics: "[\n  1,\n  null\n]".
  std::string ToString() const;

 protected:
  // buffers[i], or a null pointer when the data has fewer buffers.
  const std::shared_ptr<Buffer>& buffer(size_t i) const;

  std::shared_ptr<ArrayData> data_;
  const uint8_t* null_bitmap_data_ = nullptr;
};

// A batch's columns, pooled as a buffer table is.
using ArrayVector = std::vector<std::shared_ptr<Array>, SmallObjectAllocator<std::shared_ptr<Array>>>;

class NullArray final : public Array {
 public:
  using TypeClass = NullType;
  explicit NullArray(std::shared_ptr<ArrayData> data) : Array(std::move(data)) {}
  explicit NullArray(int64_t length);
};

class PrimitiveArray : public Array {
 public:
  explicit PrimitiveArray(std::shared_ptr<ArrayData> data);
  const std::shared_ptr<Buffer>& values() const { return buffer(1); }

 protected:
  const uint8_t* raw_values_ = nullptr;  // not shifted by offset
};

template <typename TYPE>
class NumericArray final : public PrimitiveArray {
 public:
  using TypeClass = TYPE;
  using value_type = typename TYPE::c_type;

  explicit NumericArray(std::shared_ptr<ArrayData> data) : PrimitiveArray(std::move(data)) {}

  value_type Value(int64_t i) const { return raw_values()[i]; }
  value_type GetView(int64_t i) const { return Value(i); }
  // Shifted by the offset: raw_values()[0] is element 0.
  const value_type* raw_values() const {
    return reinterpret_cast<const value_type*>(raw_values_) + data_->offset;
  }
  std::span<const value_type> values_span() const {
    return {raw_values(), size_t(data_->length)};
  }
};

using Int8Array = NumericArray<Int8Type>;
using Int16Array = NumericArray<Int16Type>;
using Int32Array = NumericArray<Int32Type>;
using Int64Array = NumericArray<Int64Type>;
using UInt8Array = NumericArray<UInt8Type>;
using UInt16Array = NumericArray<UInt16Type>;
using UInt32Array = NumericArray<UInt32Type>;
using UInt64Array = NumericArray<UInt64Type>;
using HalfFloatArray = NumericArray<HalfFloatType>;
using FloatArray = NumericArray<FloatType>;
using DoubleArray = NumericArray<DoubleType>;
using Date32Array = NumericArray<Date32Type>;
using Date64Array = NumericArray<Date64Type>;
using TimestampArray = NumericArray<TimestampType>;
using Time32Array = NumericArray<Time32Type>;
using Time64Array = NumericArray<Time64Type>;
using DurationArray = NumericArray<DurationType>;

class BooleanArray final : public PrimitiveArray {
 public:
  using TypeClass = BooleanType;
  explicit BooleanArray(std::shared_ptr<ArrayData> data) : PrimitiveArray(std::move(data)) {}

  bool Value(int64_t i) const { return bit_util::GetBit(raw_values_, i + data_->offset); }
  bool GetView(int64_t i) const { return Value(i); }
  // Valid values that are true / false.
  int64_t true_count() const;
  int64_t false_count() const { return length() - null_count() - true_count(); }
};

class BinaryArray : public Array {
 public:
  using TypeClass = BinaryType;
  using offset_type = int32_t;
  explicit BinaryArray(std::shared_ptr<ArrayData> data);

  std::string_view GetView(int64_t i) const {
    const offset_type* o = raw_value_offsets_ + data_->offset + i;
    return {reinterpret_cast<const char*>(raw_data_) + o[0], size_t(o[1] - o[0])};
  }
  std::string_view Value(int64_t i) const { return GetView(i); }
  std::string GetString(int64_t i) const { return std::string(GetView(i)); }
  const uint8_t* GetValue(int64_t i, offset_type* out_length) const {
    const offset_type* o = raw_value_offsets_ + data_->offset + i;
    *out_length = o[1] - o[0];
    return raw_data_ + o[0];
  }
  offset_type value_offset(int64_t i) const { return raw_value_offsets_[data_->offset + i]; }
  offset_type value_length(int64_t i) const {
    const offset_type* o = raw_value_offsets_ + data_->offset + i;
    return o[1] - o[0];
  }
  // Shifted by the offset: length() + 1 entries.
  const offset_type* raw_value_offsets() const { return raw_value_offsets_ + data_->offset; }
  // Not shifted: offsets index into it directly.
  const uint8_t* raw_data() const { return raw_data_; }
  const std::shared_ptr<Buffer>& value_offsets() const { return buffer(1); }
  const std::shared_ptr<Buffer>& value_data() const { return buffer(2); }
  // Bytes spanned by this (possibly sliced) array's values.
  int64_t total_values_length() const {
    return length() == 0 ? 0 : int64_t(value_offset(length())) - value_offset(0);
  }

 private:
  static const offset_type kEmptyOffsets[1];
  const offset_type* raw_value_offsets_ = kEmptyOffsets;
  const uint8_t* raw_data_ = nullptr;
};

class StringArray final : public BinaryArray {
 public:
  using TypeClass = StringType;
  explicit StringArray(std::shared_ptr<ArrayData> data) : BinaryArray(std::move(data)) {}
};

// Fixed-size byte values: fixed_size_binary, decimal128, decimal256.
class FixedSizeBinaryArray : public PrimitiveArray {
 public:
  explicit FixedSizeBinaryArray(std::shared_ptr<ArrayData> data);

  const uint8_t* GetValue(int64_t i) const {
    return raw_values_ + (data_->offset + i) * byte_width_;
  }
  std::string_view GetView(int64_t i) const {
    return {reinterpret_cast<const char*>(GetValue(i)), size_t(byte_width_)};
  }
  int32_t byte_width() const { return byte_width_; }
  // Shifted by the offset.
  const uint8_t* raw_values() const { return raw_values_ + data_->offset * byte_width_; }

 private:
  int32_t byte_width_;
};

// Values are 16-byte little-endian two's complement integers, scaled by the
// type's scale.
class Decimal128Array final : public FixedSizeBinaryArray {
 public:
  using TypeClass = Decimal128Type;
  explicit Decimal128Array(std::shared_ptr<ArrayData> data)
      : FixedSizeBinaryArray(std::move(data)) {}
  Decimal128 Value(int64_t i) const { return Decimal128(GetValue(i)); }
  // Value i as text at the type's scale ("1.50", "1.5E-7").
  std::string FormatValue(int64_t i) const;
  // The two 64-bit halves of value i.
  int64_t high_bits(int64_t i) const;
  uint64_t low_bits(int64_t i) const;
};

class ListArray final : public Array {
 public:
  using TypeClass = ListType;
  using offset_type = int32_t;
  explicit ListArray(std::shared_ptr<ArrayData> data);

  const std::shared_ptr<Array>& values() const { return values_; }
  const std::shared_ptr<DataType>& value_type() const;
  offset_type value_offset(int64_t i) const { return raw_value_offsets_[data_->offset + i]; }
  offset_type value_length(int64_t i) const {
    const offset_type* o = raw_value_offsets_ + data_->offset + i;
    return o[1] - o[0];
  }
  // Shifted by the offset: length() + 1 entries.
  const offset_type* raw_value_offsets() const { return raw_value_offsets_ + data_->offset; }
  const std::shared_ptr<Buffer>& value_offsets() const { return buffer(1); }
  // The values of list i, as a zero-copy slice of values().
  std::shared_ptr<Array> value_slice(int64_t i) const {
    return values_->Slice(value_offset(i), value_length(i));
  }

 private:
  static const offset_type kEmptyOffsets[1];
  const offset_type* raw_value_offsets_ = kEmptyOffsets;
  std::shared_ptr<Array> values_;
};

extern template class NumericArray<Int8Type>;
extern template class NumericArray<Int16Type>;
extern template class NumericArray<Int32Type>;
extern template class NumericArray<Int64Type>;
extern template class NumericArray<UInt8Type>;
extern template class NumericArray<UInt16Type>;
extern template class NumericArray<UInt32Type>;
extern template class NumericArray<UInt64Type>;
extern template class NumericArray<HalfFloatType>;
extern template class NumericArray<FloatType>;
extern template class NumericArray<DoubleType>;
extern template class NumericArray<Date32Type>;
extern template class NumericArray<Date64Type>;
extern template class NumericArray<TimestampType>;
extern template class NumericArray<Time32Type>;
extern template class NumericArray<Time64Type>;
extern template class NumericArray<DurationType>;

// The typed view for `data` (a plain Array for types without one: struct,
// map, fixed_size_list, dictionary, large types).
std::shared_ptr<Array> MakeArray(std::shared_ptr<ArrayData> data);

// An array of `length` nulls of any type, sharing one zeroed buffer.
Result<std::shared_ptr<Array>> MakeArrayOfNull(const std::shared_ptr<DataType>& type,
                                               int64_t length,
                                               MemoryPool* pool = default_memory_pool());
Result<std::shared_ptr<Array>> MakeEmptyArray(const std::shared_ptr<DataType>& type,
                                              MemoryPool* pool = default_memory_pool());

// Validation of bare array data, as Array::Validate / ValidateFull.
Status ValidateArrayData(const ArrayData& data);
Status ValidateArrayDataFull(const ArrayData& data);

// Values [left_start, left_start + length) of `left` equal those from
// right_start in `right` (types assumed equal).
bool ArrayRangeEquals(const ArrayData& left, const ArrayData& right, int64_t left_start,
                      int64_t right_start, int64_t length);

}  // namespace rivul::columnar
