/*
 * Keeps byte streams in memory. The writing side owns a resizable buffer whose size serves as the
 * capacity; Write copies in at the current position and grows the buffer when room runs out, and
 * Finish cuts the size to the bytes written and moves the buffer out. On the reading side, Read
 * goes through ReadAt, which clamps its range in Available, and then advances the position. Reads
 * into caller memory copy, while reads that return a Buffer share the source.
 */
#include "columnar/io.h"

#include <algorithm>
#include <cstring>

namespace rivul::columnar::io {

// ------------------------------------------------------------ BufferOutputStream

BufferOutputStream::BufferOutputStream(std::unique_ptr<ResizableBuffer> buffer)
    : buffer_(std::move(buffer)),
      data_(buffer_->mutable_data()),
      capacity_(buffer_->size()) {}

Result<std::shared_ptr<BufferOutputStream>> BufferOutputStream::Create(int64_t initial_capacity,
                                                                       MemoryPool* pool) {
  if (initial_capacity < 0)
    return Status::Invalid("BufferOutputStream: negative capacity ", initial_capacity);
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto buffer, AllocateResizableBuffer(initial_capacity, pool));
  return std::shared_ptr<BufferOutputStream>(new BufferOutputStream(std::move(buffer)));
}

Status BufferOutputStream::Grow(int64_t needed) {
  // Doubling keeps the total copying proportional to the bytes written. With capacity 4096, a need
  // of 5000 gives 8192 and a need of 10000 gives 10000; from capacity 0 the need itself is taken.
  const int64_t new_capacity = std::max(needed, 2 * capacity_);
  // The buffer's size is our capacity: its bytes up to there are ours to fill.
  RIVUL_COLUMNAR_RETURN_NOT_OK(buffer_->Resize(new_capacity, /*shrink_to_fit=*/false));
  // Resizing may move the memory, so the cached pointer must be read again before anything writes
  // through it.
  data_ = buffer_->mutable_data();
  capacity_ = new_capacity;
  return Status::OK();
}

Status BufferOutputStream::Reserve(int64_t nbytes) {
  if (!is_open_) return Status::IOError("OutputStream is closed");
  if (nbytes < 0) return Status::Invalid("BufferOutputStream: negative reservation");
  // Checked by subtraction, since position_ + nbytes below would overflow for a huge request.
  if (nbytes > INT64_MAX - position_) return Status::CapacityError("BufferOutputStream overflow");
  if (position_ + nbytes <= capacity_) return Status::OK();
  return Grow(position_ + nbytes);
}

Status BufferOutputStream::Write(const void* data, int64_t nbytes) {
  if (!is_open_) [[unlikely]]
    return Status::IOError("OutputStream is closed");
  if (nbytes <= 0) {
    if (nbytes < 0) return Status::Invalid("BufferOutputStream: negative write size");
    return Status::OK();
  }
  // position_ never exceeds capacity_, so the subtraction cannot go negative.
  if (nbytes > capacity_ - position_) [[unlikely]] {
    if (nbytes > INT64_MAX - position_)
      return Status::CapacityError("BufferOutputStream overflow");
    RIVUL_COLUMNAR_RETURN_NOT_OK(Grow(position_ + nbytes));
  }
  std::memcpy(data_ + position_, data, size_t(nbytes));
  position_ += nbytes;
  return Status::OK();
}

// A second call does nothing. If the resize fails the stream stays open, so Close can be tried
// again.
Status BufferOutputStream::Close() {
  if (!is_open_) return Status::OK();
  // Keep the capacity: shrinking would copy everything once more.
  RIVUL_COLUMNAR_RETURN_NOT_OK(buffer_->Resize(position_, /*shrink_to_fit=*/false));
  is_open_ = false;
  return Status::OK();
}

Result<std::shared_ptr<Buffer>> BufferOutputStream::Finish() {
  if (!is_open_) return Status::Invalid("BufferOutputStream already finished");
  RIVUL_COLUMNAR_RETURN_NOT_OK(Close());
  // Close has already set the size to the bytes written. Clearing the cached pointer and counters
  // leaves nothing here referring to memory the caller now owns; Tell returns 0 from then on.
  std::shared_ptr<Buffer> out = std::move(buffer_);
  data_ = nullptr;
  capacity_ = 0;
  position_ = 0;
  return out;
}

// ------------------------------------------------------------------ BufferReader

BufferReader::BufferReader(std::shared_ptr<Buffer> buffer) : buffer_(std::move(buffer)) {
  // Replaced by an empty buffer so that the other methods can use buffer_ without a null check.
  if (buffer_ == nullptr) buffer_ = std::make_shared<Buffer>(nullptr, 0);
}

BufferReader::BufferReader(const uint8_t* data, int64_t size)
    : buffer_(std::make_shared<Buffer>(data, size)) {}

BufferReader::BufferReader(std::string_view data) : buffer_(std::make_shared<Buffer>(data)) {}

Status BufferReader::CheckOpen() const {
  if (!is_open_) [[unlikely]]
    return Status::Invalid("Operation forbidden on closed BufferReader");
  return Status::OK();
}

Result<int64_t> BufferReader::Available(int64_t position, int64_t nbytes) const {
  RIVUL_COLUMNAR_RETURN_NOT_OK(CheckOpen());
  if (nbytes < 0) return Status::Invalid("BufferReader: negative read size ", nbytes);
  // A position equal to the size is allowed and yields 0 bytes, which is how the end shows up. In
  // a buffer of 100 bytes, position 90 with nbytes 20 gives 10, and position 101 is an error.
  if (position < 0 || position > buffer_->size())
    return Status::IOError("BufferReader: position ", position, " is outside the buffer of ",
                           buffer_->size(), " bytes");
  return std::min(nbytes, buffer_->size() - position);
}

Result<int64_t> BufferReader::ReadAt(int64_t position, int64_t nbytes, void* out) {
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int64_t n, Available(position, nbytes));
  if (n > 0) std::memcpy(out, buffer_->data() + position, size_t(n));
  return n;
}

Result<std::shared_ptr<Buffer>> BufferReader::ReadAt(int64_t position, int64_t nbytes) {
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int64_t n, Available(position, nbytes));
  if (position == 0 && n == buffer_->size()) return buffer_;
  return SliceBuffer(buffer_, position, n);
}

Result<int64_t> BufferReader::Read(int64_t nbytes, void* out) {
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int64_t n, ReadAt(position_, nbytes, out));
  position_ += n;
  return n;
}

Result<std::shared_ptr<Buffer>> BufferReader::Read(int64_t nbytes) {
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto out, ReadAt(position_, nbytes));
  position_ += out->size();
  return out;
}

// buffer_ is kept, so buffer() still returns it after closing.
Status BufferReader::Close() {
  is_open_ = false;
  return Status::OK();
}

Result<int64_t> BufferReader::Tell() const {
  RIVUL_COLUMNAR_RETURN_NOT_OK(CheckOpen());
  return position_;
}

Result<int64_t> BufferReader::GetSize() {
  RIVUL_COLUMNAR_RETURN_NOT_OK(CheckOpen());
  return buffer_->size();
}

Status BufferReader::Seek(int64_t position) {
  RIVUL_COLUMNAR_RETURN_NOT_OK(CheckOpen());
  if (position < 0 || position > buffer_->size())
    return Status::IOError("BufferReader: seek to ", position, " outside the buffer of ",
                           buffer_->size(), " bytes");
  position_ = position;
  return Status::OK();
}

}  // namespace rivul::columnar::io
