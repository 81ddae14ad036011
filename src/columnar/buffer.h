#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "columnar/memory_pool.h"
#include "columnar/small_object_pool.h"
#include "columnar/status.h"

namespace rivul::columnar {

namespace detail {
// The bytes of one value, the short texts (kinds, dates, names) of a row at
// a time as two overlapping words without a call.
inline void CopyBytes(uint8_t* to, const uint8_t* from, int64_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &tail, 4);
  } else if (n > 0) {
    std::memcpy(to, from, size_t(n));
  }
}
}  // namespace detail

// A contiguous byte region. A plain Buffer does not own its bytes: it either
// wraps memory kept alive by someone else, or is a slice whose `parent()`
// keeps the owning buffer alive. Buffers from AllocateBuffer own pool memory.
// `capacity()` is the size of the memory held (>= size()); walking parent()
// to the root and summing root capacities gives the memory a value retains.
class Buffer {
 public:
  // Non-owning wrap; the caller keeps `data` alive.
  Buffer(const uint8_t* data, int64_t size)
      : data_(data), size_(size), capacity_(size) {}
  explicit Buffer(std::string_view bytes)
      : Buffer(reinterpret_cast<const uint8_t*>(bytes.data()), int64_t(bytes.size())) {}
  // A zero-copy slice of `parent`.
  Buffer(std::shared_ptr<Buffer> parent, int64_t offset, int64_t size);

  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  virtual ~Buffer() = default;

  // Takes the string over and exposes its bytes (no copy).
  static std::shared_ptr<Buffer> FromString(std::string data);

  const uint8_t* data() const { return data_; }
  uint8_t* mutable_data() { return is_mutable_ ? const_cast<uint8_t*>(data_) : nullptr; }
  template <typename T>
  const T* data_as() const {
    return reinterpret_cast<const T*>(data_);
  }
  template <typename T>
  T* mutable_data_as() {
    return reinterpret_cast<T*>(mutable_data());
  }
  template <typename T>
  std::span<const T> span_as() const {
    return {data_as<T>(), size_t(size_ / int64_t(sizeof(T)))};
  }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(data_), size_t(size_)};
  }
  std::string ToString() const { return std::string(view()); }

  int64_t size() const { return size_; }
  int64_t capacity() const { return capacity_; }
  bool is_mutable() const { return is_mutable_; }
  const std::shared_ptr<Buffer>& parent() const { return parent_; }
  // The pool the bytes came from, or null for wraps and slices.
  virtual MemoryPool* memory_pool() const { return nullptr; }

  bool Equals(const Buffer& other) const {
    return size_ == other.size_ &&
           (data_ == other.data_ || size_ == 0 ||
            std::memcmp(data_, other.data_, size_t(size_)) == 0);
  }
  bool Equals(const Buffer& other, int64_t nbytes) const {
    return size_ >= nbytes && other.size_ >= nbytes &&
           (data_ == other.data_ || nbytes == 0 ||
            std::memcmp(data_, other.data_, size_t(nbytes)) == 0);
  }

  // A copy of [offset, offset + length) in a new buffer from `pool`.
  Result<std::shared_ptr<Buffer>> CopySlice(int64_t offset, int64_t length,
                                            MemoryPool* pool = default_memory_pool()) const;

 protected:
  Buffer() = default;

  const uint8_t* data_ = nullptr;
  int64_t size_ = 0;
  int64_t capacity_ = 0;
  bool is_mutable_ = false;
  std::shared_ptr<Buffer> parent_;
};

// A buffer that owns memory and can change size. Resize and Reserve keep the
// capacity a multiple of 64 bytes.
class ResizableBuffer : public Buffer {
 public:
  // Sets size to new_size, growing the capacity when needed. With
  // shrink_to_fit a smaller size also gives memory back.
  virtual Status Resize(int64_t new_size, bool shrink_to_fit = true) = 0;
  // Ensures capacity() >= new_capacity without changing size().
  virtual Status Reserve(int64_t new_capacity) = 0;
  // Zeroes the bytes between size() and capacity(), so that padding never
  // carries stale memory into files or onto the wire.
  void ZeroPadding() {
    if (capacity_ > size_) std::memset(mutable_data() + size_, 0, size_t(capacity_ - size_));
  }

 protected:
  ResizableBuffer() = default;
};

// A new owning buffer of `size` bytes (contents undefined, padding zeroed).
// Shared from the start: the buffer and its count are one allocation, where
// a unique buffer made shared later costs two.
Result<std::shared_ptr<Buffer>> AllocateBuffer(int64_t size,
                                               MemoryPool* pool = default_memory_pool());
Result<std::unique_ptr<ResizableBuffer>> AllocateResizableBuffer(
    int64_t size, MemoryPool* pool = default_memory_pool());
// As AllocateResizableBuffer, shared from the start (see AllocateBuffer).
Result<std::shared_ptr<ResizableBuffer>> AllocateSharedResizableBuffer(
    int64_t size, MemoryPool* pool = default_memory_pool());
// A bitmap of `length` bits, all zero.
Result<std::shared_ptr<Buffer>> AllocateEmptyBitmap(int64_t length,
                                                    MemoryPool* pool = default_memory_pool());

inline std::shared_ptr<Buffer> SliceBuffer(std::shared_ptr<Buffer> buffer, int64_t offset,
                                           int64_t length) {
  return make_pooled<Buffer>(std::move(buffer), offset, length);
}

}  // namespace rivul::columnar
