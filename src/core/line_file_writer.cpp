/*
 * Collects output in a memory buffer and passes it to a file descriptor, with failures thrown
 * under the label and shown name. Opening comes first: writing, syncing or changing the mode
 * without a descriptor fails with EBADF. Buffered and large writes reach the file through one loop
 * that reports how much got out, so after an error the unwritten rest can be kept.
 */
#include "core/line_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/durable_file_write.h"
#include "core/private_files.h"

namespace rivul {

namespace {
constexpr std::size_t kBufferBytes = 64 * 1024;
}

LineFileWriter::LineFileWriter(std::string path, std::string label, std::string shown)
    : path_(std::move(path)), label_(std::move(label)), shown_(shown.empty() ? path_ : std::move(shown)) {}

// Bytes still buffered are dropped here; close() must run first for them to be written and errors
// reported.
LineFileWriter::~LineFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void LineFileWriter::fail_(const char* what, int error) const {
  throw std::runtime_error(label_ + ": failed to " + what + " " + shown_ + ": " + std::strerror(error));
}

void LineFileWriter::open(bool append, Owner owner, int dir_fd) {
  const int error = try_open(append, owner, dir_fd);
  // On a path the user named, links are followed, so ELOOP there is an ordinary open failure.
  if (error == ELOOP && owner != Owner::user) throw std::runtime_error(symbolic_link_refusal(label_, shown_));
  if (error != 0) fail_("open", error);
}

int LineFileWriter::try_open(bool append, Owner owner, int dir_fd) {
  static_assert(kWorkingDirectory == AT_FDCWD);
  // An open writer keeps its present file and reports success, whatever the arguments.
  if (fd_ >= 0) return 0;
  // A file of its own directory: made when missing, as every sink does.
  const std::error_code dir_error =
      dir_fd == AT_FDCWD ? state::make_parent_directories(path_) : std::error_code();
  int fd;
  if (owner == Owner::user) {
    do {
      fd = ::openat(dir_fd, path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
    } while (fd < 0 && errno == EINTR);
  } else {
    const bool private_file = owner == Owner::own_private;
    fd = open_own_file_at(dir_fd, path_, append, private_file ? 0600 : 0666);
    // A file appended to keeps the mode it was made with.
    if (fd >= 0 && private_file && ::fchmod(fd, 0600) != 0) {
      // Saved first, since close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return error;
    }
  }
  // When the directory could not be made, the open sees only ENOENT; the earlier error tells why.
  if (fd < 0) return errno == ENOENT && dir_error ? dir_error.value() : errno;
  fd_ = fd;
  buffer_.reserve(kBufferBytes);
  return 0;
}

void LineFileWriter::write(std::string_view bytes) {
  if (fd_ < 0) fail_("write", EBADF);
  // With 60000 bytes held, 10000 more cause a flush and are then buffered, while 70000 go straight
  // to the file after it.
  if (buffer_.size() + bytes.size() > kBufferBytes) {
    flush();
    if (bytes.size() >= kBufferBytes) {
      int error = 0;
      const std::size_t written = write_out_(bytes, error);
      if (error != 0) {
        buffer_.assign(bytes.substr(written));
        fail_("write", error);
      }
      return;
    }
  }
  buffer_.append(bytes);
}

std::size_t LineFileWriter::write_out_(std::string_view bytes, int& error) {
  std::size_t written = 0;
  error = 0;
  // One call may take only part of the bytes, so the loop carries on from there.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  return written;
}

void LineFileWriter::flush() {
  if (fd_ < 0 || buffer_.empty()) return;
  int error = 0;
  // What did not reach the file stays buffered, so a retry repeats nothing.
  buffer_.erase(0, write_out_(buffer_, error));
  if (error != 0) fail_("write", error);
}

void LineFileWriter::sync() {
  if (fd_ < 0) fail_("sync", EBADF);
  flush();
  if (::fsync(fd_) != 0) fail_("sync", errno);
}

void LineFileWriter::set_mode(unsigned mode) {
  if (fd_ < 0) fail_("change the mode of", EBADF);
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) fail_("change the mode of", errno);
}

void LineFileWriter::close() {
  if (fd_ < 0) return;
  flush();
  // Given up before closing, so the destructor cannot close the same number again. If the flush
  // throws, the file stays open with its unwritten bytes buffered.
  const int fd = std::exchange(fd_, -1);
  // The descriptor is released even when close reports an error.
  if (::close(fd) != 0 && errno != EINTR) fail_("close", errno);
}

}  // namespace rivul
