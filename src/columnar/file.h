#pragma once

// Local files as byte streams: a random-access reader over pread, and an
// output stream that buffers small writes before they reach the kernel.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "columnar/io.h"
#include "columnar/memory_pool.h"
#include "columnar/status.h"

namespace rivul::columnar::io {

class ReadableFile final : public RandomAccessFile {
 public:
  // IOError when the path cannot be opened or names a directory.
  static Result<std::shared_ptr<ReadableFile>> Open(const std::string& path,
                                                    MemoryPool* pool = default_memory_pool());
  ~ReadableFile() override;

  Result<int64_t> Read(int64_t nbytes, void* out) override;
  Result<std::shared_ptr<Buffer>> Read(int64_t nbytes) override;
  Status Close() override;
  bool closed() const override { return fd_ < 0; }
  Result<int64_t> Tell() const override;

  Result<int64_t> GetSize() override;
  Status Seek(int64_t position) override;
  // Safe to call from several threads at once.
  Result<int64_t> ReadAt(int64_t position, int64_t nbytes, void* out) override;
  Result<std::shared_ptr<Buffer>> ReadAt(int64_t position, int64_t nbytes) override;

  const std::string& path() const { return path_; }

 private:
  ReadableFile(int fd, std::string path, int64_t size, MemoryPool* pool)
      : fd_(fd), path_(std::move(path)), size_(size), pool_(pool) {}
  Status CheckOpen() const;

  int fd_;
  std::string path_;
  int64_t size_;
  MemoryPool* pool_;
  int64_t position_ = 0;
};

// Writes go through a 64 KiB buffer; Flush and Close hand it to the kernel.
// Abort closes the file without writing what is still buffered. A stream
// dropped while open is closed.
class FileOutputStream final : public OutputStream {
 public:
  // Creates the file (mode 0600) or truncates it; `append` keeps its bytes.
  // Unless `follow_link`, a symbolic link at `path` is refused
  // ("<path> is a symbolic link; refusing to write through it").
  static Result<std::shared_ptr<FileOutputStream>> Open(const std::string& path,
                                                        bool append = false, bool follow_link = true);
  ~FileOutputStream() override;

  Status Write(const void* data, int64_t nbytes) override;
  using OutputStream::Write;
  Status Flush() override;
  Status Close() override;
  Status Abort() override;
  bool closed() const override { return fd_ < 0; }
  Result<int64_t> Tell() const override;

  const std::string& path() const { return path_; }

 private:
  FileOutputStream(int fd, std::string path, int64_t position)
      : fd_(fd), path_(std::move(path)), position_(position) {}
  Status WriteAll(const uint8_t* data, int64_t nbytes);

  static constexpr int64_t kBufferSize = 64 * 1024;
  int fd_;
  std::string path_;
  int64_t position_;  // bytes written, the buffered ones included
  std::vector<uint8_t> buffer_;
};

}  // namespace rivul::columnar::io
