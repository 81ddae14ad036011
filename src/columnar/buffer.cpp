/*
 * Provides the memory behind buffers: views into a parent, bytes owned by a string, and growable
 * blocks from a MemoryPool. The allocation functions all pass through sized, which resizes a fresh
 * PoolBuffer and zeroes its padding; CopySlice and AllocateEmptyBitmap build on AllocateBuffer.
 * Inside PoolBuffer, Resize and Reserve reach the pool through Realloc, and failures come back as
 * a Status or Result.
 */
#include "columnar/buffer.h"

#include "columnar/bit_util.h"
#include "columnar/small_object_pool.h"

namespace rivul::columnar {

// The range is not checked here, so it must lie within the parent. Holding parent_ keeps the
// viewed memory alive. It must stay declared after the other members, which read parent before it
// is moved from.
Buffer::Buffer(std::shared_ptr<Buffer> parent, int64_t offset, int64_t size)
    : data_(parent->data() + offset),
      size_(size),
      capacity_(size),
      is_mutable_(parent->is_mutable()),
      parent_(std::move(parent)) {}

namespace {

class StringBuffer final : public Buffer {
 public:
  explicit StringBuffer(std::string data) : owned_(std::move(data)) {
    // Taken from owned_ after the move, because a short string may keep its characters inside the
    // object, where a move changes their address.
    data_ = reinterpret_cast<const uint8_t*>(owned_.data());
    size_ = capacity_ = int64_t(owned_.size());
  }

 private:
  std::string owned_;
};

class PoolBuffer final : public ResizableBuffer {
 public:
  explicit PoolBuffer(MemoryPool* pool) : pool_(pool) { is_mutable_ = true; }
  ~PoolBuffer() override {
    // The pool is given the capacity, not the size, so capacity_ must match the last allocation.
    if (data_ != nullptr) pool_->Free(const_cast<uint8_t*>(data_), capacity_);
  }

  MemoryPool* memory_pool() const override { return pool_; }

  Status Reserve(int64_t new_capacity) override {
    if (new_capacity < 0) return Status::Invalid("negative buffer capacity");
    if (data_ != nullptr && new_capacity <= capacity_) return Status::OK();
    // Rounding up adds 63 before masking, so a larger request would overflow.
    if (new_capacity > INT64_MAX - 63)
      return Status::CapacityError("buffer capacity of ", new_capacity, " bytes");
    const int64_t rounded = bit_util::RoundUpToMultipleOf64(new_capacity);
    return Realloc(rounded);
  }

  Status Resize(int64_t new_size, bool shrink_to_fit) override {
    if (new_size < 0) return Status::Invalid("negative buffer size");
    if (new_size > capacity_ || data_ == nullptr) {
      RIVUL_COLUMNAR_RETURN_NOT_OK(Reserve(new_size));
    } else if (shrink_to_fit && new_size <= size_) {
      // Shrinking from 1000 bytes (capacity 1024) to 100 reallocates to 128; growth within the
      // capacity does not come here.
      const int64_t rounded = bit_util::RoundUpToMultipleOf64(new_size);
      if (rounded != capacity_) RIVUL_COLUMNAR_RETURN_NOT_OK(Realloc(rounded));
    }
    size_ = new_size;
    return Status::OK();
  }

 private:
  Status Realloc(int64_t new_capacity) {
    uint8_t* p = const_cast<uint8_t*>(data_);
    if (p == nullptr) {
      RIVUL_COLUMNAR_RETURN_NOT_OK(pool_->Allocate(new_capacity, &p));
    } else {
      RIVUL_COLUMNAR_RETURN_NOT_OK(pool_->Reallocate(capacity_, new_capacity, &p));
    }
    // Reached only on success, so a failed call leaves the members as they were.
    data_ = p;
    capacity_ = new_capacity;
    return Status::OK();
  }

  MemoryPool* pool_;
};

}  // namespace

std::shared_ptr<Buffer> Buffer::FromString(std::string data) {
  return make_pooled<StringBuffer>(std::move(data));
}

Result<std::shared_ptr<Buffer>> Buffer::CopySlice(int64_t offset, int64_t length,
                                                  MemoryPool* pool) const {
  // Comparing with size_ - offset avoids overflow in offset + length. In a 10-byte buffer, offset
  // 8 allows length 2 but not 3, and offset 10 allows only 0.
  if (offset < 0 || length < 0 || offset > size_ || length > size_ - offset)
    return Status::IndexError("buffer slice of ", length, " bytes at ", offset,
                              " out of bounds of a buffer of ", size_, " bytes");
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto out, AllocateBuffer(length, pool));
  if (length > 0) std::memcpy(out->mutable_data(), data_ + offset, size_t(length));
  return out;
}

namespace {

// A fresh pool buffer in `buffer`, sized and with its padding zeroed.
template <typename Pointer>
Result<Pointer> sized(Pointer buffer, int64_t size) {
  RIVUL_COLUMNAR_RETURN_NOT_OK(buffer->Resize(size));
  buffer->ZeroPadding();
  return buffer;
}

}  // namespace

Result<std::unique_ptr<ResizableBuffer>> AllocateResizableBuffer(int64_t size,
                                                                 MemoryPool* pool) {
  return sized<std::unique_ptr<ResizableBuffer>>(std::make_unique<PoolBuffer>(pool), size);
}

Result<std::shared_ptr<ResizableBuffer>> AllocateSharedResizableBuffer(int64_t size,
                                                                       MemoryPool* pool) {
  return sized<std::shared_ptr<ResizableBuffer>>(make_pooled<PoolBuffer>(pool), size);
}

Result<std::shared_ptr<Buffer>> AllocateBuffer(int64_t size, MemoryPool* pool) {
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto buffer, AllocateSharedResizableBuffer(size, pool));
  return std::shared_ptr<Buffer>(std::move(buffer));
}

Result<std::shared_ptr<Buffer>> AllocateEmptyBitmap(int64_t length, MemoryPool* pool) {
  const int64_t nbytes = bit_util::BytesForBits(length);
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto buffer, AllocateBuffer(nbytes, pool));
  // sized zeroes only the padding, so the bitmap's own bytes are cleared here; 10 bits take 2
  // bytes.
  if (nbytes > 0) std::memset(buffer->mutable_data(), 0, size_t(nbytes));
  return buffer;
}

}  // namespace rivul::columnar
