#pragma once

// Byte streams the IPC writer and reader work on: an output stream into one
// growing in-memory buffer, and a reader over a buffer that hands out
// zero-copy slices of it.

#include <cstdint>
#include <memory>
#include <string_view>

#include "columnar/buffer.h"
#include "columnar/memory_pool.h"
#include "columnar/status.h"

namespace rivul::columnar::io {

class OutputStream {
 public:
  virtual ~OutputStream() = default;

  virtual Status Write(const void* data, int64_t nbytes) = 0;
  virtual Status Write(const std::shared_ptr<Buffer>& data) {
    return Write(data->data(), data->size());
  }
  virtual Status Flush() { return Status::OK(); }
  virtual Status Close() = 0;
  // Closes without finishing: whatever the stream still buffers may be lost.
  virtual Status Abort() { return Close(); }
  virtual bool closed() const = 0;
  // Bytes written so far.
  virtual Result<int64_t> Tell() const = 0;
  // A hint that `nbytes` more bytes follow; a stream that can make room for
  // them at once does.
  virtual Status Reserve(int64_t /*nbytes*/) { return Status::OK(); }
};

class InputStream {
 public:
  virtual ~InputStream() = default;

  // Reads up to `nbytes` into `out`; fewer only at the end of the stream.
  virtual Result<int64_t> Read(int64_t nbytes, void* out) = 0;
  // Up to `nbytes` in a buffer; fewer only at the end of the stream. Streams
  // that support zero copy return a slice of their own memory.
  virtual Result<std::shared_ptr<Buffer>> Read(int64_t nbytes) = 0;
  virtual Status Close() = 0;
  virtual bool closed() const = 0;
  virtual Result<int64_t> Tell() const = 0;
  virtual bool supports_zero_copy() const { return false; }
};

class RandomAccessFile : public InputStream {
 public:
  virtual Result<int64_t> GetSize() = 0;
  virtual Status Seek(int64_t position) = 0;
  // Reads at `position` without moving the stream position.
  virtual Result<int64_t> ReadAt(int64_t position, int64_t nbytes, void* out) = 0;
  virtual Result<std::shared_ptr<Buffer>> ReadAt(int64_t position, int64_t nbytes) = 0;
};

// Appends into one buffer from a pool; Finish hands the buffer over.
class BufferOutputStream final : public OutputStream {
 public:
  static Result<std::shared_ptr<BufferOutputStream>> Create(
      int64_t initial_capacity = 4096, MemoryPool* pool = default_memory_pool());

  Status Write(const void* data, int64_t nbytes) override;
  using OutputStream::Write;
  Status Close() override;
  bool closed() const override { return !is_open_; }
  Result<int64_t> Tell() const override { return position_; }

  // Closes the stream and returns the bytes written, without copying them.
  Result<std::shared_ptr<Buffer>> Finish();

  // Room for `nbytes` more bytes without growing.
  Status Reserve(int64_t nbytes) override;
  int64_t capacity() const { return capacity_; }

 private:
  explicit BufferOutputStream(std::unique_ptr<ResizableBuffer> buffer);
  Status Grow(int64_t needed);

  std::unique_ptr<ResizableBuffer> buffer_;
  uint8_t* data_ = nullptr;
  int64_t position_ = 0;
  int64_t capacity_ = 0;
  bool is_open_ = true;
};

// Reads a buffer in place: Read(n) and ReadAt return slices that keep the
// buffer alive, so arrays read from it reference its memory.
class BufferReader final : public RandomAccessFile {
 public:
  explicit BufferReader(std::shared_ptr<Buffer> buffer);
  // Non-owning: the caller keeps the bytes alive while anything read is used.
  BufferReader(const uint8_t* data, int64_t size);
  explicit BufferReader(std::string_view data);

  Result<int64_t> Read(int64_t nbytes, void* out) override;
  Result<std::shared_ptr<Buffer>> Read(int64_t nbytes) override;
  Status Close() override;
  bool closed() const override { return !is_open_; }
  Result<int64_t> Tell() const override;
  bool supports_zero_copy() const override { return true; }

  Result<int64_t> GetSize() override;
  Status Seek(int64_t position) override;
  Result<int64_t> ReadAt(int64_t position, int64_t nbytes, void* out) override;
  Result<std::shared_ptr<Buffer>> ReadAt(int64_t position, int64_t nbytes) override;

  const std::shared_ptr<Buffer>& buffer() const { return buffer_; }

 private:
  Status CheckOpen() const;
  // Clamps [position, position + nbytes) to the buffer; the clamped length.
  Result<int64_t> Available(int64_t position, int64_t nbytes) const;

  std::shared_ptr<Buffer> buffer_;
  int64_t position_ = 0;
  bool is_open_ = true;
};

}  // namespace rivul::columnar::io
