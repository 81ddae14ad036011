#pragma once

// Shared by the test binaries; included as "common/held_fifo.h".

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>

namespace rivul::testing {

// A FIFO a job reads from: held open read-write by the test so the job's
// open never blocks and its reads wait for lines until the test closes it.
class Fifo {
 public:
  explicit Fifo(std::string path) : path_(std::move(path)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
  }
  ~Fifo() { close(); }
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;
  void write(const std::string& text) { ASSERT_EQ(::write(fd_, text.data(), text.size()), ssize_t(text.size())); }
  // Writes `text`, at most PIPE_BUF bytes so that it goes in whole, once the
  // FIFO has room for it; false when it had none within `timeout` (a reader
  // that stopped reading).
  bool write_within(const std::string& text, std::chrono::milliseconds timeout) {
    pollfd out{fd_, POLLOUT, 0};
    if (::poll(&out, 1, static_cast<int>(timeout.count())) != 1) return false;
    write(text);
    return true;
  }
  // The job's source sees the end of its input.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace rivul::testing
