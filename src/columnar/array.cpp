/*
 * Implements slicing, construction, validation, comparison and text output for in-memory columnar
 * arrays. ArrayData describes an array through its type, length, offset, buffers and children,
 * while the Array classes are typed views that cache raw pointers into it and are chosen by type
 * id in MakeArray. A slice shares the buffers of its source and differs only in offset, length and
 * null count, so code that reads a buffer has to add the offset itself. Validation, equality and
 * printing recurse over ArrayData rather than over the views. Equality and printing trust the
 * offsets they read, so data of uncertain shape has to pass validation before it reaches them.
 */
#include "columnar/array.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace rivul::columnar {

// ---------------------------------------------------------------- ArrayData

std::shared_ptr<ArrayData> ArrayData::Slice(int64_t off, int64_t len) const {
  // Out-of-range requests shrink instead of failing. With length 10, Slice(8, 5) yields 2 slots
  // from 8, and Slice(12, 5) yields an empty slice at 10. The start must be clamped first because
  // the limit on the length depends on it.
  off = std::clamp<int64_t>(off, 0, length);
  len = std::clamp<int64_t>(len, 0, length - off);
  // The copy holds the same shared buffers and children, so no values are moved. Children are not
  // sliced along with the parent; readers apply the parent's offset when they descend.
  auto copy = make_pooled<ArrayData>(*this);
  // Offsets add up across nested slices: slicing at 3 an array that already starts at 5 gives
  // offset 8.
  copy->offset = offset + off;
  copy->length = len;
  // Only the extremes carry over without reading the bitmap: no nulls stays none, and all null
  // stays all null. With 3 nulls in 10 slots, a slice of 4 may hold anything from 0 to 3, so its
  // count is left unknown until asked for.
  const int64_t nc = null_count.load(std::memory_order_relaxed);
  if (nc == 0 || len == 0) {
    copy->null_count = 0;
  } else if (nc == length) {
    copy->null_count = len;
  } else {
    copy->null_count = kUnknownNullCount;
  }
  return copy;
}

// Counts on first use and caches the answer, even through a const object. Two threads may both do
// the count, but they store the same number as long as the bitmap is not being changed, so relaxed
// atomics are enough.
int64_t ArrayData::GetNullCount() const {
  int64_t nc = null_count.load(std::memory_order_relaxed);
  if (nc != kUnknownNullCount) return nc;
  // The null type carries no bitmap, so this test must come before the bitmap tests, which would
  // otherwise report zero nulls.
  if (type != nullptr && type->id() == Type::NA) {
    nc = length;
  } else if (!buffers.empty() && buffers[0] != nullptr) {
    // A set bit means a valid slot: 8 slots with 5 bits set have 3 nulls.
    nc = length - bit_util::CountSetBits(buffers[0]->data(), offset, length);
  } else {
    nc = 0;
  }
  null_count.store(nc, std::memory_order_relaxed);
  return nc;
}

// -------------------------------------------------------------------- arrays

namespace {
// Lets Array::buffer return a reference even for an index the array does not have. It needs static
// lifetime because callers may keep that reference.
const std::shared_ptr<Buffer> kNoBuffer;
}  // namespace

// The cached bitmap pointer is the start of the buffer, not shifted by the array's offset. Without
// a bitmap the null count costs nothing to settle, so it is done here; with one, the count stays
// lazy because it needs a scan.
Array::Array(std::shared_ptr<ArrayData> data) : data_(std::move(data)) {
  if (buffer(0) != nullptr) {
    null_bitmap_data_ = data_->buffers[0]->data();
  } else if (data_->null_count.load(std::memory_order_relaxed) == kUnknownNullCount) {
    data_->GetNullCount();
  }
}

const std::shared_ptr<Buffer>& Array::buffer(size_t i) const {
  return i < data_->buffers.size() ? data_->buffers[i] : kNoBuffer;
}

// Going back through MakeArray gives the slice the same typed view class as its source.
std::shared_ptr<Array> Array::Slice(int64_t offset, int64_t length) const {
  return MakeArray(data_->Slice(offset, length));
}

std::shared_ptr<Array> Array::Slice(int64_t offset) const {
  // The length may come out negative or too large here, and the clamping in ArrayData::Slice
  // settles it. For length 10, an offset of 12 gives -2, which becomes 0.
  return Slice(offset, data_->length - offset);
}

bool Array::Equals(const Array& other) const {
  if (this == &other) return true;
  // ArrayRangeEquals takes the layout from its left argument alone, so the types must be known to
  // match before it is called.
  if (length() != other.length() || !type()->Equals(*other.type())) return false;
  // A cheap way out when the counts differ. The first call may scan the bitmap, but the result is
  // cached for later comparisons.
  if (null_count() != other.null_count()) return false;
  return ArrayRangeEquals(*data_, *other.data_, 0, 0, length());
}

Status Array::Validate() const { return ValidateArrayData(*data_); }
Status Array::ValidateFull() const { return ValidateArrayDataFull(*data_); }

// The single empty buffer slot and a null count equal to the length are what ValidateArrayData
// demands of this type.
NullArray::NullArray(int64_t length)
    : Array(ArrayData::Make(null(), length, {nullptr}, length)) {}

// The cached pointer is the start of the values buffer, so users of it must add offset(). It is
// null when the array has no values buffer.
PrimitiveArray::PrimitiveArray(std::shared_ptr<ArrayData> data) : Array(std::move(data)) {
  raw_values_ = buffer(1) ? buffer(1)->data() : nullptr;
}

int64_t BooleanArray::true_count() const {
  // With no nulls the value bits can be counted in bulk. Otherwise each slot is tested, because
  // the value bit beneath a null slot may be set and must not be counted.
  if (!data_->MayHaveNulls()) return bit_util::CountSetBits(raw_values_, offset(), length());
  int64_t count = 0;
  for (int64_t i = 0; i < length(); ++i) count += IsValid(i) && Value(i);
  return count;
}

// One zero offset describes an array with no slots, since n slots take n + 1 offsets.
const BinaryArray::offset_type BinaryArray::kEmptyOffsets[1] = {0};
const ListArray::offset_type ListArray::kEmptyOffsets[1] = {0};

BinaryArray::BinaryArray(std::shared_ptr<ArrayData> data) : Array(std::move(data)) {
  // Zero-length arrays may come without offsets; keep reads of offset 0 valid.
  if (buffer(1) != nullptr && buffer(1)->size() > 0)
    raw_value_offsets_ = buffer(1)->data_as<offset_type>();
  if (buffer(2) != nullptr) raw_data_ = buffer(2)->data();
}

// The base class is constructed before byte_width_, so data_ is already set when the width is
// read. The parameter itself has been moved from by then and cannot be used.
FixedSizeBinaryArray::FixedSizeBinaryArray(std::shared_ptr<ArrayData> data)
    : PrimitiveArray(std::move(data)), byte_width_(data_->type->byte_width()) {}

// A value is 16 bytes with the low word first, so the high word starts at byte 8 and carries the
// sign. The copy through memcpy avoids any demand on alignment.
int64_t Decimal128Array::high_bits(int64_t i) const {
  int64_t v;
  std::memcpy(&v, GetValue(i) + 8, 8);
  return v;
}

// Unsigned, since the sign lives in the high word: the value -1 has high bits -1 and low bits 2^64
// - 1.
uint64_t Decimal128Array::low_bits(int64_t i) const {
  uint64_t v;
  std::memcpy(&v, GetValue(i), 8);
  return v;
}

// The scale belongs to the type and is not stored with the values, so it has to be supplied for
// each conversion.
std::string Decimal128Array::FormatValue(int64_t i) const {
  return Value(i).ToString(static_cast<const Decimal128Type&>(*type()).scale());
}

ListArray::ListArray(std::shared_ptr<ArrayData> data) : Array(std::move(data)) {
  if (buffer(1) != nullptr && buffer(1)->size() > 0)
    raw_value_offsets_ = buffer(1)->data_as<offset_type>();
  // The child is wrapped whole, not cut to the range this array uses, so offsets index values_
  // directly. Nested lists build their views recursively here.
  if (!data_->child_data.empty()) values_ = MakeArray(data_->child_data[0]);
}

const std::shared_ptr<DataType>& ListArray::value_type() const {
  return static_cast<const ListType&>(*data_->type).value_type();
}

// Explicit instantiation emits the members of each numeric array class in this translation unit.
template class NumericArray<Int8Type>;
template class NumericArray<Int16Type>;
template class NumericArray<Int32Type>;
template class NumericArray<Int64Type>;
template class NumericArray<UInt8Type>;
template class NumericArray<UInt16Type>;
template class NumericArray<UInt32Type>;
template class NumericArray<UInt64Type>;
template class NumericArray<HalfFloatType>;
template class NumericArray<FloatType>;
template class NumericArray<DoubleType>;
template class NumericArray<Date32Type>;
template class NumericArray<Date64Type>;
template class NumericArray<TimestampType>;
template class NumericArray<Time32Type>;
template class NumericArray<Time64Type>;
template class NumericArray<DurationType>;

// Requires data and its type to be non-null. The id is read before the pointer is moved into the
// chosen view.
std::shared_ptr<Array> MakeArray(std::shared_ptr<ArrayData> data) {
  switch (data->type->id()) {
    case Type::NA: return make_pooled<NullArray>(std::move(data));
    case Type::BOOL: return make_pooled<BooleanArray>(std::move(data));
    case Type::INT8: return make_pooled<Int8Array>(std::move(data));
    case Type::INT16: return make_pooled<Int16Array>(std::move(data));
    case Type::INT32: return make_pooled<Int32Array>(std::move(data));
    case Type::INT64: return make_pooled<Int64Array>(std::move(data));
    case Type::UINT8: return make_pooled<UInt8Array>(std::move(data));
    case Type::UINT16: return make_pooled<UInt16Array>(std::move(data));
    case Type::UINT32: return make_pooled<UInt32Array>(std::move(data));
    case Type::UINT64: return make_pooled<UInt64Array>(std::move(data));
    case Type::HALF_FLOAT: return make_pooled<HalfFloatArray>(std::move(data));
    case Type::FLOAT: return make_pooled<FloatArray>(std::move(data));
    case Type::DOUBLE: return make_pooled<DoubleArray>(std::move(data));
    case Type::DATE32: return make_pooled<Date32Array>(std::move(data));
    case Type::DATE64: return make_pooled<Date64Array>(std::move(data));
    case Type::TIMESTAMP: return make_pooled<TimestampArray>(std::move(data));
    case Type::TIME32: return make_pooled<Time32Array>(std::move(data));
    case Type::TIME64: return make_pooled<Time64Array>(std::move(data));
    case Type::DURATION: return make_pooled<DurationArray>(std::move(data));
    case Type::STRING: return make_pooled<StringArray>(std::move(data));
    case Type::BINARY: return make_pooled<BinaryArray>(std::move(data));
    case Type::DECIMAL128: return make_pooled<Decimal128Array>(std::move(data));
    case Type::FIXED_SIZE_BINARY:
    // 256-bit decimals have no view class of their own here and are exposed as raw fixed-width
    // bytes.
    case Type::DECIMAL256: return make_pooled<FixedSizeBinaryArray>(std::move(data));
    case Type::LIST: return make_pooled<ListArray>(std::move(data));
    // Structs, maps, fixed-size lists and dictionaries end up here as plain Array objects; their
    // children and dictionary are reached through the ArrayData.
    default: return make_pooled<Array>(std::move(data));
  }
}

// --------------------------------------------------------------- null arrays

namespace {

// Bytes of zeros needed so that one buffer can serve as every buffer of an
// all-null array of `type` and `length`, children included.
Result<int64_t> zero_bytes_needed(const DataType& type, int64_t length) {
  // The result is the largest single need, not the sum, because all the buffers alias one block.
  // For 10 int32 slots the bitmap takes 2 bytes and the values 40, so 40 is enough.
  const int64_t bitmap = bit_util::BytesForBits(length);
  auto too_long = [&]() {
    return Status::CapacityError("cannot make an array of ", length, " nulls of type ",
                                 type.ToString(), ": its buffers would exceed INT64_MAX bytes");
  };
  int64_t n = 0;
  switch (type.id()) {
    case Type::NA: return int64_t{0};
    // Booleans take one bit each, so their values need exactly as much room as the bitmap.
    case Type::BOOL: return bitmap;
    case Type::STRING:
    case Type::BINARY:
    case Type::LIST:
    case Type::MAP:
      // There is one more 4-byte offset than there are slots: 10 strings need 44 bytes. The child
      // of a null list is empty, so it asks for no more than this.
      if (!bit_util::CheckedAdd(length, 1, &n) || !bit_util::CheckedMultiply(n, 4, &n))
        return too_long();
      return std::max(bitmap, n);
    case Type::STRUCT: {
      n = bitmap;
      for (const auto& f : type.fields()) {
        // Struct children are as long as the struct itself, so the recursion keeps the same
        // length.
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(int64_t child, zero_bytes_needed(*f->type(), length));
        n = std::max(n, child);
      }
      return n;
    }
    case Type::FIXED_SIZE_LIST: {
      const auto& fsl = static_cast<const FixedSizeListType&>(type);
      // The child has list_size slots for each parent slot: 10 lists of 3 int64 values need 30 * 8
      // = 240 bytes. null_data repeats this multiplication unchecked and relies on the overflow
      // being caught here.
      if (!bit_util::CheckedMultiply(length, fsl.list_size(), &n)) return too_long();
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(int64_t child, zero_bytes_needed(*fsl.value_type(), n));
      return std::max(bitmap, child);
    }
    case Type::DICTIONARY: {
      const auto& dict = static_cast<const DictionaryType&>(type);
      // Only the indices need room, as the dictionary of an all-null array is empty.
      if (!bit_util::CheckedMultiply(length, dict.index_type()->byte_width(), &n)) return too_long();
      return std::max(bitmap, n);
    }
    default:
      if (is_fixed_width(type.id())) {
        if (!bit_util::CheckedMultiply(length, type.byte_width(), &n)) return too_long();
        return std::max(bitmap, n);
      }
      return Status::NotImplemented("cannot make an array of nulls of type ", type.ToString());
  }
}

// Zero bytes serve every role at once: cleared validity bits mean null, equal offsets mean empty,
// and zero is a harmless value. The buffer must hold at least the bytes computed by
// zero_bytes_needed for the outermost type and length.
Result<std::shared_ptr<ArrayData>> null_data(const std::shared_ptr<DataType>& type,
                                             int64_t length,
                                             const std::shared_ptr<Buffer>& zeros,
                                             MemoryPool* pool) {
  switch (type->id()) {
    case Type::NA: return ArrayData::Make(type, length, {nullptr}, length);
    case Type::STRING:
    case Type::BINARY: return ArrayData::Make(type, length, {zeros, zeros, zeros}, length);
    case Type::LIST:
    case Type::MAP: {
      // All offsets are zero, so no slot refers to an element and the child can have length 0.
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto child,
                                     null_data(type->field(0)->type(), 0, zeros, pool));
      return ArrayData::Make(type, length, {zeros, zeros}, {child}, length);
    }
    case Type::FIXED_SIZE_LIST: {
      const auto& fsl = static_cast<const FixedSizeListType&>(*type);
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(
          auto child, null_data(fsl.value_type(), length * fsl.list_size(), zeros, pool));
      return ArrayData::Make(type, length, {zeros}, {child}, length);
    }
    case Type::STRUCT: {
      std::vector<std::shared_ptr<ArrayData>> children;
      for (const auto& f : type->fields()) {
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto child, null_data(f->type(), length, zeros, pool));
        children.push_back(std::move(child));
      }
      return ArrayData::Make(type, length, {zeros}, std::move(children), length);
    }
    case Type::DICTIONARY: {
      const auto& dict = static_cast<const DictionaryType&>(*type);
      auto out = ArrayData::Make(type, length, {zeros, zeros}, length);
      // An empty dictionary is consistent here because every index sits under a null slot, and
      // full validation skips those.
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(out->dictionary, null_data(dict.value_type(), 0, zeros, pool));
      return out;
    }
    default:
      if (is_fixed_width(type->id())) return ArrayData::Make(type, length, {zeros, zeros}, length);
      return Status::NotImplemented("cannot make an array of nulls of type ", type->ToString());
  }
}

}  // namespace

Result<std::shared_ptr<Array>> MakeArrayOfNull(const std::shared_ptr<DataType>& type,
                                               int64_t length, MemoryPool* pool) {
  if (length < 0) return Status::Invalid("negative array length ", length);
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(int64_t nbytes, zero_bytes_needed(*type, length));
  std::shared_ptr<Buffer> zeros;
  // An array of the null type has no buffers, so nothing is allocated and null_data ignores the
  // empty pointer.
  if (type->id() != Type::NA) {
    // All buffers of the result are this one block, so it must be treated as read-only afterwards:
    // a write to the values would also alter the bitmap and the offsets.
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(zeros, AllocateBuffer(nbytes, pool));
    if (nbytes > 0) std::memset(zeros->mutable_data(), 0, size_t(nbytes));
  }
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto data, null_data(type, length, zeros, pool));
  return MakeArray(std::move(data));
}

Result<std::shared_ptr<Array>> MakeEmptyArray(const std::shared_ptr<DataType>& type,
                                              MemoryPool* pool) {
  // An empty array still gets the buffers its layout calls for; a string array of length 0 has 4
  // bytes, holding its single zero offset.
  return MakeArrayOfNull(type, 0, pool);
}

// ---------------------------------------------------------------- validation

namespace {

// Groups types by how their buffers and children are arranged, so validation and equality need one
// case for each arrangement instead of one for each type. Types under kOther fail validation as
// not implemented and do not compare equal over a non-empty range, unless it is the very same
// range.
enum class Layout { kNull, kFixed, kBinary, kList, kFixedSizeList, kStruct, kDictionary, kOther };

Layout layout_of(Type::type id) {
  switch (id) {
    case Type::NA: return Layout::kNull;
    case Type::STRING:
    case Type::BINARY: return Layout::kBinary;
    case Type::LIST:
    // A map is stored as a list of its entries, so it shares the list checks.
    case Type::MAP: return Layout::kList;
    case Type::FIXED_SIZE_LIST: return Layout::kFixedSizeList;
    case Type::STRUCT: return Layout::kStruct;
    case Type::DICTIONARY: return Layout::kDictionary;
    default: return is_fixed_width(id) ? Layout::kFixed : Layout::kOther;
  }
}

// The validity slot is counted even when its pointer is null, which is why the null layout has 1.
// List elements, struct fields and dictionary values live outside the buffers and are not counted.
int expected_buffers(Layout layout) {
  switch (layout) {
    case Layout::kNull: return 1;
    case Layout::kFixed: return 2;
    case Layout::kBinary: return 3;
    case Layout::kList: return 2;
    case Layout::kFixedSizeList: return 1;
    case Layout::kStruct: return 1;
    case Layout::kDictionary: return 2;
    case Layout::kOther: return 0;
  }
  return 0;
}

Status buffer_too_small(const ArrayData& d, int i, int64_t need, int64_t have) {
  return Status::Invalid("Buffer #", i, " too small in array of type ", d.type->ToString(),
                         " and length ", d.length, ": expected at least ", need,
                         " byte(s), got ", have);
}

// A length (or offset) so large that the buffer size it implies overflows.
Status size_overflows(const ArrayData& d, const char* what) {
  return Status::Invalid("Array of type ", d.type->ToString(), ", offset ", d.offset, " and length ",
                         d.length, ": the size of its ", what, " overflows");
}

// Bytes of `count + extra` values of `width` bytes, or false on overflow.
bool values_size(int64_t count, int64_t extra, int64_t width, int64_t* out) {
  // The output also holds the intermediate sum, so its content means nothing when false is
  // returned. For 10 slots plus 1 extra at width 4 it ends as 44.
  return bit_util::CheckedAdd(count, extra, out) && bit_util::CheckedMultiply(*out, width, out);
}

// A missing buffer is accepted when it is optional, as validity is, or when no bytes are needed,
// as for empty arrays. A buffer larger than needed is normal, since slices keep the whole buffer
// of their source.
Status check_buffer(const ArrayData& d, int i, int64_t need, bool required) {
  const auto& b = d.buffers[size_t(i)];
  if (b == nullptr) {
    if (required && need > 0)
      return Status::Invalid("Missing buffer #", i, " in array of type ", d.type->ToString());
    return Status::OK();
  }
  if (b->size() < need) return buffer_too_small(d, i, need, b->size());
  return Status::OK();
}

// Offsets of a binary or list array, shifted by the offset (length + 1 of them).
const int32_t* offsets_of(const ArrayData& d) {
  // Null stands for an empty array that came without offsets, so callers must check the length or
  // the pointer before reading.
  return d.buffers[1] == nullptr || d.buffers[1]->size() == 0
             ? nullptr
             : d.buffers[1]->data_as<int32_t>() + d.offset;
}

// Looks at the first and last offset only, which keeps the cost constant. Once full validation has
// shown the offsets never decrease, these two ends bound all the others. Offsets 0, 3, 5 pass for
// 5 values and fail for 4.
Status validate_offsets_ends(const ArrayData& d, int64_t values_length) {
  if (d.length == 0) return Status::OK();
  const int32_t* o = offsets_of(d);
  if (o == nullptr) return Status::Invalid("Missing offsets in array of type ", d.type->ToString());
  if (o[0] < 0 || o[0] > o[d.length])
    return Status::Invalid("Offset invariant failure: first offset ", o[0], ", last offset ",
                           o[d.length]);
  if (o[d.length] > values_length)
    return Status::Invalid("Offset invariant failure: offset for slot ", d.length, " out of bounds: ",
                           o[d.length], " > ", values_length);
  return Status::OK();
}

Status validate(const ArrayData& d, bool full);

// Checks one node without visiting its slots; validate handles the children. Later steps depend on
// earlier ones: the type is needed for the layout, and the overflow test must precede the sum of
// offset and length.
Status validate_level(const ArrayData& d) {
  if (d.type == nullptr) return Status::Invalid("Array has no type");
  if (d.length < 0) return Status::Invalid("Array length is negative");
  if (d.offset < 0) return Status::Invalid("Array offset is negative");
  // Written as a subtraction so that the test cannot overflow itself, which holds because the
  // offset is already known not to be negative.
  if (d.length > INT64_MAX - d.offset) return Status::Invalid("Array offset + length overflows");
  const int64_t nc = d.null_count.load(std::memory_order_relaxed);
  if (nc > d.length) return Status::Invalid("Null count exceeds array length");
  // kUnknownNullCount passes, as it marks a count that has not been computed yet.
  if (nc < kUnknownNullCount) return Status::Invalid("Negative null count");
  const Layout layout = layout_of(d.type->id());
  if (layout == Layout::kOther)
    return Status::NotImplemented("validation of arrays of type ", d.type->ToString());
  const int nbuf = expected_buffers(layout);
  // Once the count matches, the fixed buffer indexes used below and in the full checks are within
  // the vector.
  if (int(d.buffers.size()) != nbuf)
    return Status::Invalid("Expected ", nbuf, " buffers in array of type ", d.type->ToString(),
                           ", got ", d.buffers.size());
  // Buffers are measured from their start, not from the slice: offset 5 and length 10 need 15
  // validity bits, or 2 bytes.
  const int64_t end = d.offset + d.length;
  if (layout == Layout::kNull) {
    if (d.buffers[0] != nullptr) return Status::Invalid("Null array has a validity buffer");
    if (nc != kUnknownNullCount && nc != d.length)
      return Status::Invalid("Null array null_count must equal its length");
    return Status::OK();
  }
  RIVUL_COLUMNAR_RETURN_NOT_OK(check_buffer(d, 0, bit_util::BytesForBits(end), false));
  // An unknown count is fine without a bitmap, since it later resolves to zero.
  if (d.buffers[0] == nullptr && nc > 0)
    return Status::Invalid("Array of type ", d.type->ToString(),
                           " has nulls but no validity buffer");
  switch (layout) {
    case Layout::kFixed: {
      const int bits = d.type->bit_width();
      int64_t need = bit_util::BytesForBits(end);
      // One-bit values keep the bit-packed size computed above; dividing their width by 8 would
      // give 0 bytes.
      if (bits != 1 && !values_size(end, 0, bits / 8, &need)) return size_overflows(d, "values");
      return check_buffer(d, 1, need, true);
    }
    case Layout::kDictionary: {
      const auto& dict = static_cast<const DictionaryType&>(*d.type);
      if (!is_integer(dict.index_type()->id()))
        return Status::Invalid("Dictionary indices must be integers");
      int64_t need;
      if (!values_size(end, 0, dict.index_type()->byte_width(), &need))
        return size_overflows(d, "indices");
      RIVUL_COLUMNAR_RETURN_NOT_OK(check_buffer(d, 1, need, true));
      if (d.dictionary == nullptr) return Status::Invalid("Dictionary array has no dictionary");
      if (!d.dictionary->type->Equals(*dict.value_type()))
        return Status::Invalid("Dictionary values have type ", d.dictionary->type->ToString(),
                               ", expected ", dict.value_type()->ToString());
      return Status::OK();
    }
    case Layout::kBinary: {
      int64_t need = 0;
      // An empty array may lack offsets, so nothing is required of it. Otherwise offset 5 and
      // length 10 need 16 offsets, which is 64 bytes.
      if (d.length > 0 && !values_size(end, 1, 4, &need)) return size_overflows(d, "offsets");
      RIVUL_COLUMNAR_RETURN_NOT_OK(check_buffer(d, 1, need, true));
      // A missing data buffer counts as zero bytes, so an array whose strings are all empty can do
      // without one.
      const int64_t data_size = d.buffers[2] ? d.buffers[2]->size() : 0;
      return validate_offsets_ends(d, data_size);
    }
    case Layout::kList: {
      if (d.child_data.size() != 1 || d.child_data[0] == nullptr)
        return Status::Invalid("List array must have exactly one child");
      int64_t need = 0;
      if (d.length > 0 && !values_size(end, 1, 4, &need)) return size_overflows(d, "offsets");
      RIVUL_COLUMNAR_RETURN_NOT_OK(check_buffer(d, 1, need, true));
      // List offsets count from the child's logical start, so they are bounded by the child's
      // length and its own offset plays no part.
      return validate_offsets_ends(d, d.child_data[0]->length);
    }
    case Layout::kFixedSizeList: {
      if (d.child_data.size() != 1 || d.child_data[0] == nullptr)
        return Status::Invalid("Fixed size list array must have exactly one child");
      const int64_t size = static_cast<const FixedSizeListType&>(*d.type).list_size();
      int64_t need;
      // The child is not sliced with the parent, so skipped slots count too: offset 2, length 3
      // and list size 4 need 20 child values.
      if (!values_size(end, 0, size, &need)) return size_overflows(d, "values");
      if (d.child_data[0]->length < need)
        return Status::Invalid("Values length (", d.child_data[0]->length,
                               ") is less than the length (", end, ") multiplied by the value size (",
                               size, ")");
      return Status::OK();
    }
    case Layout::kStruct: {
      if (int(d.child_data.size()) != d.type->num_fields())
        return Status::Invalid("Struct array has ", d.child_data.size(), " children, type has ",
                               d.type->num_fields(), " fields");
      for (const auto& c : d.child_data) {
        // Parent slot i maps to child slot offset + i, so a child must reach the parent's end and
        // not merely match its length.
        if (c == nullptr || c->length < end)
          return Status::Invalid("Struct child array is shorter than its parent");
      }
      return Status::OK();
    }
    default: return Status::OK();
  }
}

// Decodes each code point instead of only checking byte patterns. C0 80 decodes to 0 and is
// refused as an overlong form, and ED A0 80 decodes to the surrogate U+D800 and is refused as
// well. Empty input is valid.
bool valid_utf8(const uint8_t* s, int64_t n) {
  int64_t i = 0;
  while (i < n) {
    // ASCII fast path, 8 bytes at a time.
    if (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      // The mask picks the top bit of each of the 8 bytes, so zero means all are ASCII. Otherwise
      // one character is decoded below and the fast path is tried again at the next one.
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int extra;
    uint32_t cp;
    // The lead byte tells how many continuation bytes follow and supplies the highest bits of the
    // code point.
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      // A continuation byte such as 0x80, or a byte from 0xF8 up, cannot start a character.
      return false;
    }
    // The remaining count includes the lead byte, so a 3-byte character with 2 bytes left is
    // truncated. This keeps the loop below inside the input.
    if (n - i <= extra) return false;
    for (int k = 1; k <= extra; ++k) {
      const uint8_t cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds 6 bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

// Every valid value fits in the type's precision.
template <typename Decimal, typename IsValid>
Status validate_decimals(const ArrayData& d, const IsValid& is_valid) {
  const int32_t precision = static_cast<const DecimalType&>(*d.type).precision();
  // The precision comes from the type and must be in range before any value is measured against
  // it.
  if (precision < 1 || precision > Decimal::kMaxPrecision)
    return Status::Invalid("Decimal precision out of range [1, ", Decimal::kMaxPrecision, "]: ", precision);
  constexpr int64_t width = Decimal::kBitWidth / 8;
  const uint8_t* values = d.buffers[1]->data() + d.offset * width;
  for (int64_t i = 0; i < d.length; ++i) {
    // The bytes under a null slot carry no meaning and may exceed the precision.
    if (!is_valid(i)) continue;
    const Decimal v(values + i * width);
    if (!v.FitsInPrecision(precision))
      return Status::Invalid("Decimal value ", v.ToIntegerString(), " does not fit in precision of ", precision);
  }
  return Status::OK();
}

// Visits the slots and assumes validate_level has already passed for this node; without that, the
// buffers and offsets read here might be missing or too short.
Status validate_full_level(const ArrayData& d) {
  const int64_t nc = d.null_count.load(std::memory_order_relaxed);
  const bool has_bitmap = !d.buffers.empty() && d.buffers[0] != nullptr;
  if (nc != kUnknownNullCount && has_bitmap) {
    // Counts the bits afresh, because GetNullCount would just return the cached number that is
    // being checked.
    const int64_t actual = d.length - bit_util::CountSetBits(d.buffers[0]->data(), d.offset, d.length);
    if (actual != nc)
      return Status::Invalid("null_count value (", nc,
                             ") doesn't match actual number of nulls in array (", actual, ")");
  }
  const uint8_t* validity = has_bitmap ? d.buffers[0]->data() : nullptr;
  auto is_valid = [&](int64_t i) {
    return validity == nullptr || bit_util::GetBit(validity, d.offset + i);
  };
  switch (layout_of(d.type->id())) {
    case Layout::kBinary:
    case Layout::kList: {
      const int32_t* o = offsets_of(d);
      for (int64_t i = 0; i < d.length; ++i) {
        // Together with the checked ends, this proves that every slot's range lies inside the
        // values.
        if (o[i + 1] < o[i])
          return Status::Invalid("Offset invariant failure: non-monotonic offset at slot ", i + 1,
                                 ": ", o[i + 1], " < ", o[i]);
      }
      if (d.type->id() == Type::MAP && d.length > 0) {
        // Keys are never null, in the entries the map's slots use.
        const ArrayData& entries = *d.child_data[0];
        const ArrayData& keys = *entries.child_data[0];
        const int64_t nulls =
            keys.Slice(entries.offset + o[0], o[d.length] - o[0])->GetNullCount();
        if (nulls > 0) return Status::Invalid("Map array keys array should have no nulls");
      }
      if (d.type->id() == Type::STRING && d.length > 0) {
        const uint8_t* data = d.buffers[2] ? d.buffers[2]->data() : nullptr;
        if (data != nullptr && !valid_utf8(data + o[0], o[d.length] - o[0])) {
          for (int64_t i = 0; i < d.length; ++i)
            if (!valid_utf8(data + o[i], o[i + 1] - o[i]))
              return Status::Invalid("Invalid UTF8 sequence at string index ", i);
          return Status::Invalid("Invalid UTF8 sequence in string data");
        }
      }
      return Status::OK();
    }
    case Layout::kFixed: {
      if (d.type->id() == Type::DECIMAL128) return validate_decimals<Decimal128>(d, is_valid);
      if (d.type->id() == Type::DECIMAL256) return validate_decimals<Decimal256>(d, is_valid);
      return Status::OK();
    }
    case Layout::kDictionary: {
      const int64_t dict_len = d.dictionary->length;
      const int width = static_cast<const DictionaryType&>(*d.type).index_type()->byte_width();
      const bool is_signed =
          is_signed_integer(static_cast<const DictionaryType&>(*d.type).index_type()->id());
      const uint8_t* idx = d.buffers[1]->data() + d.offset * width;
      for (int64_t i = 0; i < d.length; ++i) {
        // Indices under null slots are not checked, so an all-null array with an empty dictionary
        // passes.
        if (!is_valid(i)) continue;
        int64_t v = 0;
        switch (width) {
          // Signedness decides how the byte is widened: 0xFF becomes -1 for int8 and is rejected,
          // but 255 for uint8, which is fine in a dictionary of 256 values.
          case 1: v = is_signed ? int64_t(int8_t(idx[i])) : int64_t(idx[i]); break;
          case 2: {
            uint16_t x; std::memcpy(&x, idx + i * 2, 2);
            v = is_signed ? int64_t(int16_t(x)) : int64_t(x);
            break;
          }
          case 4: {
            uint32_t x; std::memcpy(&x, idx + i * 4, 4);
            v = is_signed ? int64_t(int32_t(x)) : int64_t(x);
            break;
          }
          default: {
            uint64_t x; std::memcpy(&x, idx + i * 8, 8);
            v = int64_t(x);
            // An unsigned index beyond INT64_MAX does not fit in v, so it is mapped to -1 to fail
            // the range test below.
            if (!is_signed && x > uint64_t(INT64_MAX)) v = -1;
          }
        }
        if (v < 0 || v >= dict_len)
          return Status::IndexError("Dictionary index ", v, " out of bounds at slot ", i);
      }
      return Status::OK();
    }
    default: return Status::OK();
  }
}

// The structural checks run first because the full ones dereference what they verify. Children and
// dictionaries are checked over their whole length, including parts that a sliced parent does not
// refer to.
Status validate(const ArrayData& d, bool full) {
  RIVUL_COLUMNAR_RETURN_NOT_OK(validate_level(d));
  if (full) RIVUL_COLUMNAR_RETURN_NOT_OK(validate_full_level(d));
  for (const auto& child : d.child_data) RIVUL_COLUMNAR_RETURN_NOT_OK(validate(*child, full));
  if (d.dictionary != nullptr) RIVUL_COLUMNAR_RETURN_NOT_OK(validate(*d.dictionary, full));
  return Status::OK();
}

}  // namespace

Status ValidateArrayData(const ArrayData& data) { return validate(data, false); }
Status ValidateArrayDataFull(const ArrayData& data) { return validate(data, true); }

// ------------------------------------------------------------------ equality

namespace {

// Null means that no slot needs a validity test, either for lack of a bitmap or because the cached
// count is zero. The pointer is not shifted by the offset.
const uint8_t* bitmap_of(const ArrayData& d) {
  return d.buffers.empty() || d.buffers[0] == nullptr || d.null_count.load() == 0
             ? nullptr
             : d.buffers[0]->data();
}

bool validity_equal(const ArrayData& l, const ArrayData& r, int64_t ls, int64_t rs, int64_t len) {
  if (l.type->id() == Type::NA) return true;
  const uint8_t* lb = bitmap_of(l);
  const uint8_t* rb = bitmap_of(r);
  if (lb == nullptr && rb == nullptr) return true;
  if (lb != nullptr && rb != nullptr) return bit_util::BitmapEquals(lb, l.offset + ls, rb, r.offset + rs, len);
  // The side without a bitmap is valid throughout, so the two match only if every bit in the other
  // side's range is set.
  if (lb != nullptr) return bit_util::CountSetBits(lb, l.offset + ls, len) == len;
  return bit_util::CountSetBits(rb, r.offset + rs, len) == len;
}

}  // namespace

// Both arrays must have the same type, and the ranges must lie within them. ls and rs count from
// each array's logical start, so each buffer access adds the array's own offset. Slots that are
// null on both sides are equal whatever bytes lie beneath them.
bool ArrayRangeEquals(const ArrayData& l, const ArrayData& r, int64_t ls, int64_t rs,
                      int64_t len) {
  if (len == 0) return true;
  if (&l == &r && ls == rs) return true;
  // From here on the validity of both ranges is identical, so the left bitmap answers for both.
  if (!validity_equal(l, r, ls, rs, len)) return false;
  const uint8_t* lb = bitmap_of(l);
  // Knowing that the range has no nulls allows the bulk comparisons below, even if the array has
  // nulls elsewhere.
  const bool any_nulls = lb != nullptr && bit_util::CountSetBits(lb, l.offset + ls, len) != len;
  auto valid = [&](int64_t i) { return lb == nullptr || bit_util::GetBit(lb, l.offset + ls + i); };

  switch (layout_of(l.type->id())) {
    case Layout::kNull: return true;
    case Layout::kFixed: {
      const int bits = l.type->bit_width();
      if (bits == 1) {
        const uint8_t* lv = l.buffers[1]->data();
        const uint8_t* rv = r.buffers[1]->data();
        if (!any_nulls) return bit_util::BitmapEquals(lv, l.offset + ls, rv, r.offset + rs, len);
        for (int64_t i = 0; i < len; ++i)
          if (valid(i) && bit_util::GetBit(lv, l.offset + ls + i) != bit_util::GetBit(rv, r.offset + rs + i))
            return false;
        return true;
      }
      const int64_t w = bits / 8;
      const uint8_t* lv = l.buffers[1]->data() + (l.offset + ls) * w;
      const uint8_t* rv = r.buffers[1]->data() + (r.offset + rs) * w;
      // Values are compared as bytes. For floating point this means that 0.0 and -0.0 differ,
      // while two NaNs with the same bits are equal.
      if (!any_nulls) return std::memcmp(lv, rv, size_t(len * w)) == 0;
      for (int64_t i = 0; i < len; ++i)
        if (valid(i) && std::memcmp(lv + i * w, rv + i * w, size_t(w)) != 0) return false;
      return true;
    }
    case Layout::kBinary: {
      const int32_t* lo = offsets_of(l) + ls;
      const int32_t* ro = offsets_of(r) + rs;
      const uint8_t* ld = l.buffers[2] ? l.buffers[2]->data() : nullptr;
      const uint8_t* rd = r.buffers[2] ? r.buffers[2]->data() : nullptr;
      if (!any_nulls) {
        // Lengths are compared rather than offsets, because equal strings may sit at different
        // positions: 0, 3, 5 matches 10, 13, 15.
        for (int64_t i = 0; i < len; ++i)
          if (lo[i + 1] - lo[i] != ro[i + 1] - ro[i]) return false;
        // With all lengths equal and the strings adjacent, one comparison covers the whole range.
        // The test for zero avoids passing null data pointers to memcmp.
        const int64_t n = lo[len] - lo[0];
        return n == 0 || std::memcmp(ld + lo[0], rd + ro[0], size_t(n)) == 0;
      }
      for (int64_t i = 0; i < len; ++i) {
        if (!valid(i)) continue;
        const int32_t n = lo[i + 1] - lo[i];
        if (n != ro[i + 1] - ro[i]) return false;
        if (n > 0 && std::memcmp(ld + lo[i], rd + ro[i], size_t(n)) != 0) return false;
      }
      return true;
    }
    case Layout::kList: {
      const int32_t* lo = offsets_of(l) + ls;
      const int32_t* ro = offsets_of(r) + rs;
      for (int64_t i = 0; i < len; ++i) {
        if (!valid(i)) continue;
        const int32_t n = lo[i + 1] - lo[i];
        if (n != ro[i + 1] - ro[i]) return false;
        // The offsets are logical positions in the children, so they serve directly as the start
        // arguments of the recursive call.
        if (!ArrayRangeEquals(*l.child_data[0], *r.child_data[0], lo[i], ro[i], n)) return false;
      }
      return true;
    }
    case Layout::kFixedSizeList: {
      const int64_t size = static_cast<const FixedSizeListType&>(*l.type).list_size();
      for (int64_t i = 0; i < len; ++i) {
        if (!valid(i)) continue;
        // Child positions follow from the slot number, parent offset included: offset 2, slot 1
        // and list size 4 start at child slot 12.
        if (!ArrayRangeEquals(*l.child_data[0], *r.child_data[0], (l.offset + ls + i) * size,
                              (r.offset + rs + i) * size, size))
          return false;
      }
      return true;
    }
    case Layout::kStruct: {
      for (size_t c = 0; c < l.child_data.size(); ++c) {
        if (!any_nulls) {
          if (!ArrayRangeEquals(*l.child_data[c], *r.child_data[c], l.offset + ls, r.offset + rs, len))
            return false;
          continue;
        }
        // With nulls present the fields are compared slot by slot, since children may differ under
        // a null struct slot without making the structs unequal.
        for (int64_t i = 0; i < len; ++i)
          if (valid(i) && !ArrayRangeEquals(*l.child_data[c], *r.child_data[c], l.offset + ls + i,
                                            r.offset + rs + i, 1))
            return false;
      }
      return true;
    }
    case Layout::kDictionary: {
      if (l.dictionary == nullptr || r.dictionary == nullptr) return false;
      // The dictionaries must match in full and in order, because only then can indices be
      // compared as raw bytes. The same strings encoded through the dictionaries a, b and b, a
      // therefore count as different.
      if (l.dictionary->length != r.dictionary->length ||
          !ArrayRangeEquals(*l.dictionary, *r.dictionary, 0, 0, l.dictionary->length))
        return false;
      const int64_t w = l.type->byte_width();
      const uint8_t* lv = l.buffers[1]->data() + (l.offset + ls) * w;
      const uint8_t* rv = r.buffers[1]->data() + (r.offset + rs) * w;
      for (int64_t i = 0; i < len; ++i)
        if (valid(i) && std::memcmp(lv + i * w, rv + i * w, size_t(w)) != 0) return false;
      return true;
    }
    case Layout::kOther: return false;
  }
  return false;
}

// ------------------------------------------------------------------ printing

namespace {

// std::to_chars ignores the locale and gives floating-point values their shortest text that reads
// back exactly. It writes no terminator, so the end comes from res.ptr. An int8 prints as a
// number, not as a character.
template <typename T>
std::string number_text(T v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, res.ptr);
}

// Declared ahead because the two functions call each other: array_text prints each slot through
// value_text, which returns to array_text for lists.
std::string value_text(const ArrayData& d, int64_t i, int indent);

std::string array_text(const ArrayData& d, int indent) {
  constexpr int64_t kWindow = 10;
  const std::string pad(size_t(indent), ' ');
  std::string out = "[";
  for (int64_t i = 0; i < d.length; ++i) {
    if (d.length > 2 * kWindow && i == kWindow) {
      out += "\n" + pad + "  ...";
      // Jumps to just before the tail, and the loop's increment completes the step. For length 25,
      // slots 0 to 9 are printed, then i becomes 14 and printing resumes at 15. Arrays of up to 20
      // slots are shown whole.
      i = d.length - kWindow - 1;
      continue;
    }
    if (i > 0) out += ",";
    out += "\n" + pad + "  " + value_text(d, i, indent + 2);
  }
  out += d.length > 0 ? "\n" + pad + "]" : "]";
  return out;
}

std::string value_text(const ArrayData& d, int64_t i, int indent) {
  // Validity is settled before any value is read, since a null slot's value bytes mean nothing.
  const uint8_t* validity = d.buffers.empty() || !d.buffers[0] ? nullptr : d.buffers[0]->data();
  if (d.type->id() == Type::NA || (validity && !bit_util::GetBit(validity, d.offset + i)))
    return "null";
  // The slot's position in the buffers, as opposed to its logical position in the array.
  const int64_t j = d.offset + i;
  switch (d.type->id()) {
    case Type::BOOL: return bit_util::GetBit(d.buffers[1]->data(), j) ? "true" : "false";
    case Type::INT8: return number_text(d.buffers[1]->data_as<int8_t>()[j]);
    case Type::INT16: return number_text(d.buffers[1]->data_as<int16_t>()[j]);
    case Type::INT32:
    case Type::DATE32:
    // Dates and times print as the stored number, with no unit or calendar form.
    case Type::TIME32: return number_text(d.buffers[1]->data_as<int32_t>()[j]);
    case Type::INT64:
    case Type::DATE64:
    case Type::TIMESTAMP:
    case Type::TIME64:
    case Type::DURATION: return number_text(d.buffers[1]->data_as<int64_t>()[j]);
    case Type::UINT8: return number_text(d.buffers[1]->data_as<uint8_t>()[j]);
    case Type::UINT16:
    // Half floats show their 16-bit pattern as an integer, so 1.0 appears as 15360.
    case Type::HALF_FLOAT: return number_text(d.buffers[1]->data_as<uint16_t>()[j]);
    case Type::UINT32: return number_text(d.buffers[1]->data_as<uint32_t>()[j]);
    case Type::UINT64: return number_text(d.buffers[1]->data_as<uint64_t>()[j]);
    case Type::FLOAT: return number_text(d.buffers[1]->data_as<float>()[j]);
    case Type::DOUBLE: return number_text(d.buffers[1]->data_as<double>()[j]);
    case Type::DECIMAL128:
      return Decimal128(d.buffers[1]->data() + j * 16)
          .ToString(static_cast<const Decimal128Type&>(*d.type).scale());
    case Type::STRING:
    case Type::BINARY: {
      const int32_t* o = d.buffers[1]->data_as<int32_t>() + j;
      std::string_view v(reinterpret_cast<const char*>(d.buffers[2]->data()) + o[0],
                         size_t(o[1] - o[0]));
      if (d.type->id() == Type::STRING) return "\"" + std::string(v) + "\"";
      static const char* hex = "0123456789ABCDEF";
      std::string out;
      for (unsigned char c : v) {
        // Each byte becomes two digits, high half first: 0x1F gives 1F.
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
      return out;
    }
    case Type::LIST: {
      const int32_t* o = d.buffers[1]->data_as<int32_t>() + j;
      // Slicing the child applies the child's own offset, and passing the current indent on lines
      // up the nested closing bracket with this element.
      return array_text(*d.child_data[0]->Slice(o[0], o[1] - o[0]), indent);
    }
    // Types without a case above, such as structs, maps and dictionaries, show the type's name in
    // place of the value.
    default: return "<" + d.type->ToString() + ">";
  }
}

}  // namespace

std::string Array::ToString() const { return array_text(*data_, 0); }

}  // namespace rivul::columnar
