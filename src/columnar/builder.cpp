/*
 * Grows column data slot by slot and turns it into arrays. A value or offset is written at the
 * position given by length_, and only then does a bitmap helper mark the slot and advance length_,
 * so that order has to be kept. Reserve leads to ArrayBuilder::Resize, which has the derived
 * ResizeValues make room and keeps the validity bitmap, if one exists, at the same capacity.
 * Finish runs the derived FinishInternal, which moves the buffers into an ArrayData, wraps that in
 * an array and resets the builder. List and struct builders finish their child builders on the
 * way.
 */
#include "columnar/builder.h"

#include <algorithm>

namespace rivul::columnar {

// ------------------------------------------------------------------ helpers

namespace detail {

// Creates the buffer on first use, otherwise resizes it without giving memory back. Growing may
// move the block, so each caller reads its raw pointer again afterwards.
Status GrowBuffer(std::shared_ptr<ResizableBuffer>& buffer, int64_t size, MemoryPool* pool) {
  if (buffer == nullptr) {
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(buffer, AllocateSharedResizableBuffer(size, pool));
    return Status::OK();
  }
  return buffer->Resize(size, false);
}

// Takes the buffer by reference and empties it on success, so the finished array holds the memory
// and the builder starts its next array with a new block. With a capacity of 256 bytes, 80 used
// bytes are shrunk (160 < 256), while 160 used bytes stay in place (320 is not below 256).
Result<std::shared_ptr<Buffer>> FinishBuffer(std::shared_ptr<ResizableBuffer>& buffer,
                                             int64_t size, MemoryPool* pool) {
  if (buffer == nullptr) {
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(buffer, AllocateSharedResizableBuffer(size, pool));
  } else {
    // Shrinking copies the bytes into a fresh block: worth it only for a
    // buffer that holds less than half of its room (a builder grows by
    // doubling, and a reserved room is most often about filled).
    RIVUL_COLUMNAR_RETURN_NOT_OK(buffer->Resize(size, 2 * size < buffer->capacity()));
  }
  // Has to follow the resize, because the padding is whatever lies between the final size and the
  // final capacity.
  buffer->ZeroPadding();
  return std::shared_ptr<Buffer>(std::move(buffer));
}

}  // namespace detail

// ------------------------------------------------------------- ArrayBuilder

Status ArrayBuilder::Resize(int64_t capacity) {
  // Dropping slots already appended is refused, but a capacity below the current one is accepted
  // as long as it still covers length_.
  if (capacity < 0)
    return Status::Invalid("Resize capacity must be positive (requested: ", capacity, ")");
  if (capacity < length_)
    return Status::Invalid("Resize cannot downsize (requested: ", capacity,
                           ", current length: ", length_, ")");
  capacity = std::max(capacity, kMinBuilderCapacity);
  // capacity_ is stored only after both resizes succeed. If either fails, the builder still
  // reports its old capacity and never promises room it lacks.
  RIVUL_COLUMNAR_RETURN_NOT_OK(ResizeValues(capacity));
  if (bitmap_ != nullptr) {
    RIVUL_COLUMNAR_RETURN_NOT_OK(bitmap_->Resize(bit_util::BytesForBits(capacity), false));
    bitmap_data_ = bitmap_->mutable_data();
  }
  capacity_ = capacity;
  return Status::OK();
}

// Does nothing if the bitmap exists, so it can be called before every null. The bitmap is sized
// for capacity_, not length_, because later slots are marked without another size check.
Status ArrayBuilder::MaterializeBitmap() {
  if (bitmap_ != nullptr) return Status::OK();
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(
      bitmap_, AllocateSharedResizableBuffer(bit_util::BytesForBits(capacity_), pool_));
  bitmap_data_ = bitmap_->mutable_data();
  // Until now valid slots were only counted, so their bits are filled in here. With 5 values
  // appended before the first null, bits 0 to 4 are set.
  bit_util::SetBitsTo(bitmap_data_, 0, length_, true);
  return Status::OK();
}

// A null valid_bytes means all n values are valid; without a bitmap that only moves length_. The
// byte loop also runs without a bitmap, provided no byte is 0, since a null counted there would
// have no bit to show it.
void ArrayBuilder::UnsafeAppendToBitmap(const uint8_t* valid_bytes, int64_t n) {
  if (valid_bytes == nullptr) {
    if (bitmap_data_ != nullptr) bit_util::SetBitsTo(bitmap_data_, length_, n, true);
    length_ += n;
    return;
  }
  for (int64_t i = 0; i < n; ++i) UnsafeAppendToBitmap(valid_bytes[i] != 0);
}

// Writes to the bitmap without checking that it exists, so it needs both Reserve and
// MaterializeBitmap first.
void ArrayBuilder::UnsafeAppendNulls(int64_t n) {
  bit_util::SetBitsTo(bitmap_data_, length_, n, false);
  length_ += n;
  null_count_ += n;
}

// Leaves length_ and null_count_ alone, because the FinishInternal methods still read them after
// this call.
Result<std::shared_ptr<Buffer>> ArrayBuilder::FinishBitmap() {
  std::shared_ptr<Buffer> out;
  // A bitmap can exist with no null in it, for example after AppendNulls(0); it is dropped and the
  // result is null. Otherwise the last partial byte is masked: for 13 slots, 13 & 7 is 5, so byte
  // 1 is masked with 31 and keeps just the bits of slots 8 to 12.
  if (null_count_ > 0 && bitmap_ != nullptr) {
    // Bits past the length are cleared so that the bytes are deterministic.
    if (length_ & 7) bitmap_data_[length_ >> 3] &= uint8_t((1u << (length_ & 7)) - 1);
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(out, detail::FinishBuffer(bitmap_, bit_util::BytesForBits(length_), pool_));
  }
  bitmap_.reset();
  bitmap_data_ = nullptr;
  return out;
}

// Reset comes last, since the array is built from data FinishInternal gathered from the builder's
// state. An error returns before Reset, and *out is then left untouched.
Status ArrayBuilder::Finish(std::shared_ptr<Array>* out) {
  std::shared_ptr<ArrayData> data;
  RIVUL_COLUMNAR_RETURN_NOT_OK(FinishInternal(&data));
  *out = MakeArray(std::move(data));
  Reset();
  return Status::OK();
}

Result<std::shared_ptr<Array>> ArrayBuilder::Finish() {
  std::shared_ptr<Array> out;
  RIVUL_COLUMNAR_RETURN_NOT_OK(Finish(&out));
  return out;
}

// Overrides call this first and then drop their own buffers and raw pointers. The pool is kept, so
// the builder can be used again.
void ArrayBuilder::Reset() {
  bitmap_.reset();
  bitmap_data_ = nullptr;
  length_ = capacity_ = null_count_ = 0;
}

namespace {
// Taking the builder as ArrayBuilder& selects the base Finish; calling it on the derived type
// could lead back to the typed overload that called this. The cast is not checked at run time, so
// it relies on MakeArray building an ArrayType for the builder's type.
template <typename ArrayType>
Status finish_typed(ArrayBuilder& builder, std::shared_ptr<ArrayType>* out) {
  std::shared_ptr<Array> array;
  RIVUL_COLUMNAR_RETURN_NOT_OK(builder.Finish(&array));
  *out = std::static_pointer_cast<ArrayType>(std::move(array));
  return Status::OK();
}
}  // namespace

// ----------------------------------------------------------- NumericBuilder

template <typename T>
Status NumericBuilder<T>::ResizeValues(int64_t capacity) {
  RIVUL_COLUMNAR_RETURN_NOT_OK(
      detail::GrowBuffer(buffer_, capacity * int64_t(sizeof(value_type)), pool_));
  // The old pointer may refer to a released block once the buffer has grown.
  values_ = buffer_->mutable_data_as<value_type>();
  return Status::OK();
}

template <typename T>
Status NumericBuilder<T>::AppendNulls(int64_t n) {
  if (n < 0) return Status::Invalid("AppendNulls: negative count ", n);
  RIVUL_COLUMNAR_RETURN_NOT_OK(Reserve(n));
  RIVUL_COLUMNAR_RETURN_NOT_OK(MaterializeBitmap());
  // Zeroes the values under the nulls so that the finished bytes don't depend on old memory. The n
  // > 0 test matters on a fresh builder, where Reserve(0) allocates nothing and values_ is still
  // null.
  if (n > 0) std::memset(values_ + length_, 0, size_t(n) * sizeof(value_type));
  UnsafeAppendNulls(n);
  return Status::OK();
}

// Copies every value, including those marked null. The source must not lie in this builder's own
// buffer, because Reserve may move it.
template <typename T>
Status NumericBuilder<T>::AppendValues(const value_type* values, int64_t n,
                                       const uint8_t* valid_bytes) {
  if (n < 0) return Status::Invalid("AppendValues: negative count ", n);
  RIVUL_COLUMNAR_RETURN_NOT_OK(Reserve(n));
  if (n > 0) std::memcpy(values_ + length_, values, size_t(n) * sizeof(value_type));
  return AppendWritten(n, valid_bytes);
}

// Takes over values already stored at values_ + length_, so it can only check the room, not make
// it: growing now would be too late for bytes written past the end.
template <typename T>
Status NumericBuilder<T>::AppendWritten(int64_t n, const uint8_t* valid_bytes) {
  if (n < 0 || length_ + n > capacity_) return Status::Invalid("AppendWritten: ", n, " values past the room");
  // The bitmap is created only if some byte is 0, so an all-valid batch costs a scan but no
  // allocation. It must happen before length_ moves, since MaterializeBitmap marks the slots up to
  // length_ as valid.
  if (valid_bytes != nullptr && std::find(valid_bytes, valid_bytes + n, 0) != valid_bytes + n)
    RIVUL_COLUMNAR_RETURN_NOT_OK(MaterializeBitmap());
  UnsafeAppendToBitmap(valid_bytes, n);
  return Status::OK();
}

template <typename T>
Status NumericBuilder<T>::AppendValues(const std::vector<value_type>& values,
                                       const std::vector<bool>& is_valid) {
  if (values.size() != is_valid.size())
    return Status::Invalid("AppendValues: ", values.size(), " values but ", is_valid.size(),
                           " validity flags");
  // std::vector<bool> packs its flags and offers no pointer to bytes, so they are spread out to
  // one byte per value, as the pointer overload expects.
  std::vector<uint8_t> bytes(is_valid.begin(), is_valid.end());
  return AppendValues(values.data(), int64_t(values.size()), bytes.data());
}

template <typename T>
Status NumericBuilder<T>::FinishInternal(std::shared_ptr<ArrayData>* out) {
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto bitmap, FinishBitmap());
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(
      auto values, detail::FinishBuffer(buffer_, length_ * int64_t(sizeof(value_type)), pool_));
  *out = ArrayData::Make(type_, length_, {std::move(bitmap), std::move(values)}, null_count_);
  // The bytes now belong to the array, which must not be written through this pointer.
  values_ = nullptr;
  return Status::OK();
}

template <typename T>
Status NumericBuilder<T>::Finish(std::shared_ptr<ArrayType>* out) {
  return finish_typed(*this, out);
}

template <typename T>
void NumericBuilder<T>::Reset() {
  ArrayBuilder::Reset();
  buffer_.reset();
  values_ = nullptr;
}

// The header declares these same instantiations extern, and the template bodies are visible only
// here. A new element type therefore needs a line in both places, or its users fail to link.
template class NumericBuilder<Int8Type>;
template class NumericBuilder<Int16Type>;
template class NumericBuilder<Int32Type>;
template class NumericBuilder<Int64Type>;
template class NumericBuilder<UInt8Type>;
template class NumericBuilder<UInt16Type>;
template class NumericBuilder<UInt32Type>;
template class NumericBuilder<UInt64Type>;
template class NumericBuilder<FloatType>;
template class NumericBuilder<DoubleType>;
template class NumericBuilder<Date32Type>;
template class NumericBuilder<TimestampType>;
template class NumericBuilder<Time64Type>;

// ----------------------------------------------------------- BooleanBuilder

Status BooleanBuilder::ResizeValues(int64_t capacity) {
  RIVUL_COLUMNAR_RETURN_NOT_OK(
      detail::GrowBuffer(buffer_, bit_util::BytesForBits(capacity), pool_));
  values_ = buffer_->mutable_data();
  return Status::OK();
}

Status BooleanBuilder::AppendNulls(int64_t n) {
  if (n < 0) return Status::Invalid("AppendNulls: negative count ", n);
  RIVUL_COLUMNAR_RETURN_NOT_OK(Reserve(n));
  RIVUL_COLUMNAR_RETURN_NOT_OK(MaterializeBitmap());
  bit_util::SetBitsTo(values_, length_, n, false);
  UnsafeAppendNulls(n);
  return Status::OK();
}

Status BooleanBuilder::AppendValues(const std::vector<bool>& values) {
  // One reservation covers the whole batch, which lets the loop use UnsafeAppend with no check per
  // value.
  RIVUL_COLUMNAR_RETURN_NOT_OK(Reserve(int64_t(values.size())));
  for (bool v : values) UnsafeAppend(v);
  return Status::OK();
}

Status BooleanBuilder::FinishInternal(std::shared_ptr<ArrayData>* out) {
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto bitmap, FinishBitmap());
  // ZeroPadding clears whole bytes only, so the unused bits of the last byte are cleared here. For
  // 10 values, 10 & 7 is 2 and byte 1 is masked with 3, keeping slots 8 and 9.
  if (values_ != nullptr && (length_ & 7))
    values_[length_ >> 3] &= uint8_t((1u << (length_ & 7)) - 1);
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(
      auto values, detail::FinishBuffer(buffer_, bit_util::BytesForBits(length_), pool_));
  *out = ArrayData::Make(boolean(), length_, {std::move(bitmap), std::move(values)}, null_count_);
  values_ = nullptr;
  return Status::OK();
}

Status BooleanBuilder::Finish(std::shared_ptr<BooleanArray>* out) {
  return finish_typed(*this, out);
}

void BooleanBuilder::Reset() {
  ArrayBuilder::Reset();
  buffer_.reset();
  values_ = nullptr;
}

// ------------------------------------------------------------ BinaryBuilder

Status BinaryBuilder::ResizeValues(int64_t capacity) {
  // Read before GrowBuffer, which creates the buffer. Only a new buffer needs the leading 0; each
  // append then writes just the end of its value. "ab", null, "cde" gives offsets 0, 2, 2, 5,
  // which is why there is one more offset than slots.
  const bool fresh = offsets_buffer_ == nullptr;
  RIVUL_COLUMNAR_RETURN_NOT_OK(
      detail::GrowBuffer(offsets_buffer_, (capacity + 1) * int64_t(sizeof(offset_type)), pool_));
  offsets_ = offsets_buffer_->mutable_data_as<offset_type>();
  if (fresh) offsets_[0] = 0;
  return Status::OK();
}

Status BinaryBuilder::ReserveData(int64_t additional) {
  if (additional < 0) return Status::Invalid("ReserveData: negative size ", additional);
  // The sum is 64-bit, so it can be compared with the limit before any offset is narrowed to 32
  // bits.
  const int64_t needed = data_length_ + additional;
  if (needed > kMemoryLimit)
    return Status::CapacityError("array cannot contain more than ", kMemoryLimit, " bytes, have ",
                                 needed);
  if (needed <= data_capacity_ && data_buffer_ != nullptr) return Status::OK();
  // Doubling keeps repeated appends cheap: with 90 of 100 bytes used, asking for 20 more needs 110
  // and grows to 200. The cap can't cut below needed, which has already been checked against the
  // limit.
  const int64_t grown = std::min(std::max(needed, 2 * data_capacity_), kMemoryLimit);
  RIVUL_COLUMNAR_RETURN_NOT_OK(detail::GrowBuffer(data_buffer_, grown, pool_));
  data_ = data_buffer_->mutable_data();
  data_capacity_ = grown;
  return Status::OK();
}

Status BinaryBuilder::AppendNulls(int64_t n) {
  if (n < 0) return Status::Invalid("AppendNulls: negative count ", n);
  RIVUL_COLUMNAR_RETURN_NOT_OK(Reserve(n));
  RIVUL_COLUMNAR_RETURN_NOT_OK(MaterializeBitmap());
  // Each null repeats the current end of the data, giving it a length of zero while keeping the
  // offsets in order.
  for (int64_t i = 1; i <= n; ++i) offsets_[length_ + i] = offset_type(data_length_);
  UnsafeAppendNulls(n);
  return Status::OK();
}

Status BinaryBuilder::AppendValues(const std::vector<std::string>& values) {
  // Summing the sizes first means the data grows at most once. Both reservations come before the
  // first append, so if either fails no value has been added.
  int64_t total = 0;
  for (const auto& v : values) total += int64_t(v.size());
  RIVUL_COLUMNAR_RETURN_NOT_OK(Reserve(int64_t(values.size())));
  RIVUL_COLUMNAR_RETURN_NOT_OK(ReserveData(total));
  for (const auto& v : values) UnsafeAppend(v);
  return Status::OK();
}

Status BinaryBuilder::FinishInternal(std::shared_ptr<ArrayData>* out) {
  // Even an array with no slots has one offset, so an unused builder makes its buffer here,
  // holding the single 0.
  if (offsets_buffer_ == nullptr) RIVUL_COLUMNAR_RETURN_NOT_OK(ResizeValues(0));
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto bitmap, FinishBitmap());
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(
      auto offsets,
      detail::FinishBuffer(offsets_buffer_, (length_ + 1) * int64_t(sizeof(offset_type)), pool_));
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto data, detail::FinishBuffer(data_buffer_, data_length_, pool_));
  *out = ArrayData::Make(type_, length_, {std::move(bitmap), std::move(offsets), std::move(data)},
                         null_count_);
  return Status::OK();
}

Status BinaryBuilder::Finish(std::shared_ptr<BinaryArray>* out) { return finish_typed(*this, out); }
Status StringBuilder::Finish(std::shared_ptr<StringArray>* out) { return finish_typed(*this, out); }

void BinaryBuilder::Reset() {
  ArrayBuilder::Reset();
  offsets_buffer_.reset();
  data_buffer_.reset();
  offsets_ = nullptr;
  data_ = nullptr;
  // The sizes must be cleared along with data_. A leftover capacity would make Append believe
  // there is room behind a null pointer.
  data_length_ = data_capacity_ = 0;
}

// -------------------------------------------------------- Decimal128Builder

Status Decimal128Builder::ResizeValues(int64_t capacity) {
  RIVUL_COLUMNAR_RETURN_NOT_OK(detail::GrowBuffer(buffer_, capacity * 16, pool_));
  values_ = buffer_->mutable_data();
  return Status::OK();
}

Status Decimal128Builder::AppendNulls(int64_t n) {
  if (n < 0) return Status::Invalid("AppendNulls: negative count ", n);
  RIVUL_COLUMNAR_RETURN_NOT_OK(Reserve(n));
  RIVUL_COLUMNAR_RETURN_NOT_OK(MaterializeBitmap());
  // Offsets into values_ are in bytes, so slot numbers are scaled by 16: slot 3 starts at byte 48.
  if (n > 0) std::memset(values_ + length_ * 16, 0, size_t(n) * 16);
  UnsafeAppendNulls(n);
  return Status::OK();
}

Status Decimal128Builder::FinishInternal(std::shared_ptr<ArrayData>* out) {
  // The constructor accepts any type, so it is checked here, before any buffer is moved out; on
  // this error the appended values are still in the builder.
  if (type_ == nullptr || type_->id() != Type::DECIMAL128)
    return Status::TypeError("Decimal128Builder needs a decimal128 type, got ",
                             type_ ? type_->ToString() : std::string("none"));
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto bitmap, FinishBitmap());
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto values, detail::FinishBuffer(buffer_, length_ * 16, pool_));
  *out = ArrayData::Make(type_, length_, {std::move(bitmap), std::move(values)}, null_count_);
  values_ = nullptr;
  return Status::OK();
}

Status Decimal128Builder::Finish(std::shared_ptr<Decimal128Array>* out) {
  return finish_typed(*this, out);
}

void Decimal128Builder::Reset() {
  ArrayBuilder::Reset();
  buffer_.reset();
  values_ = nullptr;
}

// -------------------------------------------------------------- ListBuilder

ListBuilder::ListBuilder(MemoryPool* pool, std::shared_ptr<ArrayBuilder> value_builder,
                         std::shared_ptr<DataType> type)
    : ArrayBuilder(pool),
      value_builder_(std::move(value_builder)),
      type_(type ? std::move(type) : list(value_builder_->type())) {}

// Unlike BinaryBuilder, no first offset is written, because each list stores its own start when it
// is opened. The extra entry is for the closing offset that FinishInternal adds.
Status ListBuilder::ResizeValues(int64_t capacity) {
  if (capacity > kMaximumElements)
    return Status::CapacityError("List array cannot reserve space for more than ",
                                 kMaximumElements, " child elements, got ", capacity);
  RIVUL_COLUMNAR_RETURN_NOT_OK(
      detail::GrowBuffer(offsets_buffer_, (capacity + 1) * int64_t(sizeof(int32_t)), pool_));
  offsets_ = offsets_buffer_->mutable_data_as<int32_t>();
  return Status::OK();
}

// Stores the child's current length as the start of slot length_, without advancing length_.
// Opening a list, adding 2 values, opening another and adding 3 gives starts 0 and 2, and the same
// call at finish adds the closing 5. The limit check keeps the cast to int32_t exact.
Status ListBuilder::AppendNextOffset() {
  const int64_t n = value_builder_->length();
  if (n > kMaximumElements)
    return Status::CapacityError("List array cannot contain more than ", kMaximumElements,
                                 " elements, have ", n);
  offsets_[length_] = int32_t(n);
  return Status::OK();
}

// Only opens the list: child values appended from now until the next Append belong to it. The
// offset is stored before the slot is counted, so a capacity error adds no list.
Status ListBuilder::Append(bool is_valid) {
  if (length_ == capacity_) [[unlikely]]
    RIVUL_COLUMNAR_RETURN_NOT_OK(Reserve(1));
  if (!is_valid) RIVUL_COLUMNAR_RETURN_NOT_OK(MaterializeBitmap());
  RIVUL_COLUMNAR_RETURN_NOT_OK(AppendNextOffset());
  UnsafeAppendToBitmap(is_valid);
  return Status::OK();
}

Status ListBuilder::AppendNulls(int64_t n) {
  if (n < 0) return Status::Invalid("AppendNulls: negative count ", n);
  RIVUL_COLUMNAR_RETURN_NOT_OK(Reserve(n));
  RIVUL_COLUMNAR_RETURN_NOT_OK(MaterializeBitmap());
  // The child gets no values in between, so all n slots start at the same offset and are empty.
  for (int64_t i = 0; i < n; ++i) {
    RIVUL_COLUMNAR_RETURN_NOT_OK(AppendNextOffset());
    UnsafeAppendToBitmap(false);
  }
  return Status::OK();
}

// The field builders become the children of the finished array in this order, so they must be in
// the order of the type's fields.
StructBuilder::StructBuilder(std::shared_ptr<DataType> type, MemoryPool* pool,
                             std::vector<std::shared_ptr<ArrayBuilder>> field_builders)
    : ArrayBuilder(pool), type_(std::move(type)), fields_(std::move(field_builders)) {}

// A struct has no value buffer, so the room reserved here matters only for the bitmap. The fields
// are not touched: even for Append(false) the caller must add one value to each of them.
Status StructBuilder::Append(bool is_valid) {
  if (length_ == capacity_) [[unlikely]]
    RIVUL_COLUMNAR_RETURN_NOT_OK(Reserve(1));
  if (!is_valid) RIVUL_COLUMNAR_RETURN_NOT_OK(MaterializeBitmap());
  UnsafeAppendToBitmap(is_valid);
  return Status::OK();
}

// Fields get a placeholder null because a null struct still takes up a slot in every child.
Status StructBuilder::AppendNull() {
  for (const auto& f : fields_) RIVUL_COLUMNAR_RETURN_NOT_OK(f->AppendNull());
  return Append(false);
}

Status StructBuilder::AppendNulls(int64_t n) {
  if (n < 0) return Status::Invalid("AppendNulls: negative count ", n);
  // Goes slot by slot through AppendNull, so the fields advance together with the struct.
  for (int64_t i = 0; i < n; ++i) RIVUL_COLUMNAR_RETURN_NOT_OK(AppendNull());
  return Status::OK();
}

void StructBuilder::Reset() {
  ArrayBuilder::Reset();
  for (const auto& f : fields_) f->Reset();
}

Status StructBuilder::FinishInternal(std::shared_ptr<ArrayData>* out) {
  std::vector<std::shared_ptr<ArrayData>> children;
  for (const auto& f : fields_) {
    // Children are matched to struct slots by position, so a field that is too short or too long
    // would misalign the rows.
    if (f->length() != length_)
      return Status::Invalid("StructBuilder: field builder has ", f->length(), " values for ", length_, " slots");
    std::shared_ptr<Array> values;
    RIVUL_COLUMNAR_RETURN_NOT_OK(f->Finish(&values));
    children.push_back(values->data());
  }
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto bitmap, FinishBitmap());
  *out = ArrayData::Make(type_, length_, {std::move(bitmap)}, std::move(children), null_count_);
  return Status::OK();
}

Status ListBuilder::FinishInternal(std::shared_ptr<ArrayData>* out) {
  // Makes room for the closing offset when no list was ever reserved; the result is then one
  // offset of 0.
  if (offsets_buffer_ == nullptr) RIVUL_COLUMNAR_RETURN_NOT_OK(ResizeValues(0));
  // Must run before the child is finished, because Finish resets the child's length to 0 and the
  // last list would lose its end.
  RIVUL_COLUMNAR_RETURN_NOT_OK(AppendNextOffset());  // closing offset at [length_]
  std::shared_ptr<Array> values;
  RIVUL_COLUMNAR_RETURN_NOT_OK(value_builder_->Finish(&values));
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto bitmap, FinishBitmap());
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(
      auto offsets,
      detail::FinishBuffer(offsets_buffer_, (length_ + 1) * int64_t(sizeof(int32_t)), pool_));
  *out = ArrayData::Make(type_, length_, {std::move(bitmap), std::move(offsets)},
                         {values->data()}, null_count_);
  offsets_ = nullptr;
  return Status::OK();
}

Status ListBuilder::Finish(std::shared_ptr<ListArray>* out) { return finish_typed(*this, out); }

void ListBuilder::Reset() {
  ArrayBuilder::Reset();
  // The child must be emptied too: its length supplies the next offset, so leftover values would
  // make the first new list start past 0.
  value_builder_->Reset();
  offsets_buffer_.reset();
  offsets_ = nullptr;
}

}  // namespace rivul::columnar
