/*
 * Reads and writes local files through POSIX descriptors. Reading rests on a positioned read that
 * leaves the stream position alone; the sequential reads call it with position_ and then advance
 * by what arrived. Writing gathers small pieces in buffer_ and hands them to one loop that copes
 * with partial writes, on Flush, on Close or when the buffer would overflow. In both classes fd_
 * carries the open state: closing sets it to -1, after which another close does nothing and reads
 * or writes return an error.
 */
#include "columnar/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rivul::columnar::io {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace

// ------------------------------------------------------------------ ReadableFile

Result<std::shared_ptr<ReadableFile>> ReadableFile::Open(const std::string& path,
                                                         MemoryPool* pool) {
  if (path.empty()) return Status::Invalid("Cannot open a file with an empty path");
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Status::IOError("Failed to open local file '", path, "': ", ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the cause is saved first.
    const int err = errno;
    ::close(fd);
    return Status::IOError("Failed to stat local file '", path, "': ", ErrnoText(err));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Status::IOError("Cannot open for reading: path '", path, "' is a directory");
  }
  // The size is taken once, here, and is not refreshed if the file grows; -1 marks something other
  // than a regular file, such as a device.
  return std::shared_ptr<ReadableFile>(
      new ReadableFile(fd, path, S_ISREG(st.st_mode) ? int64_t(st.st_size) : -1, pool));
}

ReadableFile::~ReadableFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status ReadableFile::CheckOpen() const {
  if (fd_ < 0) [[unlikely]]
    return Status::Invalid("Operation on closed file '", path_, "'");
  return Status::OK();
}

Status ReadableFile::Close() {
  if (fd_ < 0) return Status::OK();
  const int rc = ::close(fd_);
  // The descriptor is given up even when close reports an error; a second attempt could hit a
  // number the system has since given to another open file.
  fd_ = -1;
  if (rc != 0) return Status::IOError("Failed to close '", path_, "': ", ErrnoText(errno));
  return Status::OK();
}

Result<int64_t> ReadableFile::Tell() const {
  RIVUL_COLUMNAR_RETURN_NOT_OK(CheckOpen());
  return position_;
}

Result<int64_t> ReadableFile::GetSize() {
  RIVUL_COLUMNAR_RETURN_NOT_OK(CheckOpen());
  if (size_ < 0) return Status::IOError("'", path_, "' is not a regular file: no size");
  return size_;
}

Status ReadableFile::Seek(int64_t position) {
  RIVUL_COLUMNAR_RETURN_NOT_OK(CheckOpen());
  if (position < 0) return Status::Invalid("Negative seek position ", position);
  position_ = position;
  return Status::OK();
}

Result<int64_t> ReadableFile::ReadAt(int64_t position, int64_t nbytes, void* out) {
  RIVUL_COLUMNAR_RETURN_NOT_OK(CheckOpen());
  if (position < 0 || nbytes < 0)
    return Status::Invalid("Invalid read of ", nbytes, " bytes at ", position);
  auto* p = static_cast<uint8_t*>(out);
  int64_t done = 0;
  // pread may return fewer bytes than asked, so the loop runs until nbytes are in or the end is
  // reached. Asking for 100 bytes at 950 of a 1000-byte file gets 50, then 0, and returns 50
  // without an error.
  while (done < nbytes) {
    const ssize_t n = ::pread(fd_, p + done, size_t(nbytes - done), off_t(position + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::IOError("Failed to read '", path_, "' at ", position + done, ": ",
                             ErrnoText(errno));
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

Result<std::shared_ptr<Buffer>> ReadableFile::ReadAt(int64_t position, int64_t nbytes) {
  RIVUL_COLUMNAR_RETURN_NOT_OK(CheckOpen());
  if (position < 0 || nbytes < 0)
    return Status::Invalid("Invalid read of ", nbytes, " bytes at ", position);
  // Never allocate past the end of a regular file, whatever was asked.
  if (size_ >= 0) nbytes = std::max<int64_t>(0, std::min(nbytes, size_ - position));
  // With size_ 100, a request for 50 bytes at 90 has been cut to 10 by now; one at 120 gives -20,
  // raised to 0 for an empty buffer.
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto buffer, AllocateResizableBuffer(nbytes, pool_));
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int64_t n,
                                 ReadAt(position, nbytes, buffer->mutable_data()));
  // Fewer bytes can still arrive if the file has shrunk since it was opened or has no known size.
  if (n < nbytes) RIVUL_COLUMNAR_RETURN_NOT_OK(buffer->Resize(n));
  return std::shared_ptr<Buffer>(std::move(buffer));
}

Result<int64_t> ReadableFile::Read(int64_t nbytes, void* out) {
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int64_t n, ReadAt(position_, nbytes, out));
  // A failed read has returned before this, leaving the position where it was.
  position_ += n;
  return n;
}

Result<std::shared_ptr<Buffer>> ReadableFile::Read(int64_t nbytes) {
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto out, ReadAt(position_, nbytes));
  position_ += out->size();
  return out;
}

// -------------------------------------------------------------- FileOutputStream

Result<std::shared_ptr<FileOutputStream>> FileOutputStream::Open(const std::string& path,
                                                                 bool append, bool follow_link) {
  if (path.empty()) return Status::Invalid("Cannot open a file with an empty path");
  // O_NOFOLLOW concerns the last path component only; links among the parent directories are still
  // followed.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC) | (follow_link ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ELOOP && !follow_link)
    return Status::IOError(path, " is a symbolic link; refusing to write through it");
  if (fd < 0)
    return Status::IOError("Failed to open local file '", path, "' for writing: ",
                           ErrnoText(errno));
  // Appending starts from the current file size, so Tell gives an offset in the file, not a count
  // since opening.
  int64_t position = 0;
  if (append) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) position = int64_t(st.st_size);
  }
  return std::shared_ptr<FileOutputStream>(new FileOutputStream(fd, path, position));
}

FileOutputStream::~FileOutputStream() {
  if (fd_ >= 0) (void)Close();
}

Status FileOutputStream::WriteAll(const uint8_t* data, int64_t nbytes) {
  while (nbytes > 0) {
    const ssize_t n = ::write(fd_, data, size_t(nbytes));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::IOError("Failed to write '", path_, "': ", ErrnoText(errno));
    }
    data += n;
    nbytes -= n;
  }
  return Status::OK();
}

Status FileOutputStream::Write(const void* data, int64_t nbytes) {
  if (fd_ < 0) [[unlikely]]
    return Status::IOError("OutputStream is closed");
  if (nbytes < 0) return Status::Invalid("Negative write size ", nbytes);
  const auto* p = static_cast<const uint8_t*>(data);
  // With 60000 bytes held, 5000 more fit within the 65536; 6000 more would not, so the 60000 are
  // flushed and the 6000 start a new buffer.
  if (int64_t(buffer_.size()) + nbytes <= kBufferSize) {
    buffer_.insert(buffer_.end(), p, p + nbytes);
  } else {
    // Older bytes must reach the file before the new ones, or a large direct write would overtake
    // them.
    RIVUL_COLUMNAR_RETURN_NOT_OK(Flush());
    if (nbytes >= kBufferSize) {
      RIVUL_COLUMNAR_RETURN_NOT_OK(WriteAll(p, nbytes));
    } else {
      buffer_.assign(p, p + nbytes);
    }
  }
  position_ += nbytes;
  return Status::OK();
}

Status FileOutputStream::Flush() {
  if (fd_ < 0) return Status::IOError("OutputStream is closed");
  if (buffer_.empty()) return Status::OK();
  Status st = WriteAll(buffer_.data(), int64_t(buffer_.size()));
  // Cleared even after a failure: part of the data may already be in the file, and a later Flush
  // or Close would write it twice.
  buffer_.clear();
  return st;
}

Status FileOutputStream::Close() {
  if (fd_ < 0) return Status::OK();
  Status st = Flush();
  const int rc = ::close(fd_);
  fd_ = -1;
  // The flush error comes first and takes precedence; a close error is reported only if flushing
  // succeeded.
  if (st.ok() && rc != 0)
    st = Status::IOError("Failed to close '", path_, "': ", ErrnoText(errno));
  return st;
}

Status FileOutputStream::Abort() {
  if (fd_ < 0) return Status::OK();
  // Emptied without a flush. Bytes that already reached the file stay there, and removing the file
  // is left to the caller.
  buffer_.clear();
  ::close(fd_);
  fd_ = -1;
  return Status::OK();
}

Result<int64_t> FileOutputStream::Tell() const {
  if (fd_ < 0) return Status::IOError("OutputStream is closed");
  return position_;
}

}  // namespace rivul::columnar::io
