#pragma once

// Faults and observations at the system-call boundary of file writers and
// thread creation: a test binary linked with this defines close(2), fsync(2),
// rename(2), write(2) and pthread_create(3) itself, forwarding to the C library's, so that a test
// can make the close of a chosen file fail (as a deferred write error would),
// see which files and directories were flushed or make their flush slow, and
// make threads fail to start. All pass straight through unless a test arms
// them.

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace rivul::testing {

// For one scope: close() of a file whose path contains `marker` closes the
// file and then fails with `error`.
class CloseFailure {
 public:
  CloseFailure(std::string marker, int error = EIO);
  ~CloseFailure();
  CloseFailure(const CloseFailure&) = delete;
  CloseFailure& operator=(const CloseFailure&) = delete;
};

// For one scope: rename() of a path containing `marker` fails with `error`
// and moves nothing.
class RenameFailure {
 public:
  RenameFailure(std::string marker, int error = EIO);
  ~RenameFailure();
  RenameFailure(const RenameFailure&) = delete;
  RenameFailure& operator=(const RenameFailure&) = delete;
};

// For one scope: write() to a file whose path contains `marker` writes
// nothing and fails with `error`, as on a full disk.
class WriteFailure {
 public:
  WriteFailure(std::string marker, int error = ENOSPC);
  ~WriteFailure();
  WriteFailure(const WriteFailure&) = delete;
  WriteFailure& operator=(const WriteFailure&) = delete;
};

// For one scope: fsync() of a file whose path contains `marker` takes
// `delay` longer, as on a slow disk.
class FsyncDelay {
 public:
  FsyncDelay(std::string marker, std::chrono::milliseconds delay);
  ~FsyncDelay();
  FsyncDelay(const FsyncDelay&) = delete;
  FsyncDelay& operator=(const FsyncDelay&) = delete;
};

// For one scope: the paths of every file and directory given to fsync().
class FsyncLog {
 public:
  FsyncLog();
  ~FsyncLog();
  FsyncLog(const FsyncLog&) = delete;
  FsyncLog& operator=(const FsyncLog&) = delete;
  std::vector<std::string> paths() const;
};

// For one scope: fsync() of a file whose path contains `marker` waits until
// release() or the end of the scope, as on a slow disk.
class FsyncHold {
 public:
  explicit FsyncHold(std::string marker);
  ~FsyncHold();
  FsyncHold(const FsyncHold&) = delete;
  FsyncHold& operator=(const FsyncHold&) = delete;
  // True once an fsync of such a file is waiting.
  bool wait_held(std::chrono::milliseconds timeout);
  void release();
};

// For one scope: every pthread_create fails with `error`, as when the
// process is out of threads. Meant for a child process of its own.
class ThreadStartFailure {
 public:
  explicit ThreadStartFailure(int error = EAGAIN);
  ~ThreadStartFailure();
  ThreadStartFailure(const ThreadStartFailure&) = delete;
  ThreadStartFailure& operator=(const ThreadStartFailure&) = delete;
};

}  // namespace rivul::testing
