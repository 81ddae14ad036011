/*
 * Interposes five C library functions and steers them through globals that the guard objects fill
 * in. Guards for file calls set up their data under g_mutex and then raise an atomic flag, which
 * their destructors lower. A wrapper whose flags are down goes straight to the real function,
 * looked up once with dlsym. There is one set of globals per kind of fault, so guards of the same
 * kind must not overlap: the second replaces the first's settings, and whichever ends first
 * disarms both.
 */
#include "common/syscall_faults.h"

#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace rivul::testing {
namespace {

// Constant-initialized, so a wrapped call made while other globals are still being constructed
// finds the flags down and does not touch the strings below.
std::atomic<bool> g_close_armed{false};
std::atomic<bool> g_fsync_armed{false};
std::atomic<bool> g_fsync_delay_armed{false};
std::atomic<bool> g_rename_armed{false};
std::atomic<bool> g_write_armed{false};
std::atomic<int> g_thread_error{0};
std::mutex g_mutex;
std::string g_close_marker;
int g_close_error = 0;
std::string g_rename_marker;
int g_rename_error = 0;
std::string g_write_marker;
int g_write_error = 0;
std::vector<std::string> g_fsynced;
std::string g_fsync_delay_marker;
std::chrono::milliseconds g_fsync_delay{0};
std::atomic<bool> g_hold_armed{false};
std::string g_hold_marker;
// The two halves of the hold handshake, guarded by g_mutex: fsync() sets g_hold_waiting for
// wait_held(), and release() sets g_hold_released for fsync().
bool g_hold_waiting = false;
bool g_hold_released = false;
std::condition_variable g_hold_cv;

// Resolves a descriptor through its /proc link, for example /proc/self/fd/7 for 7, so it needs fd
// to be still open. The result is empty when the link cannot be read. readlink adds no terminator,
// hence the explicit length.
std::string path_of(int fd) {
  char link[64];
  char target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

template <typename Fn>
Fn next_symbol(const char* name) {
  // RTLD_NEXT searches past the object holding this code; an ordinary lookup could find the
  // wrapper again and recurse without end.
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

CloseFailure::CloseFailure(std::string marker, int error) {
  std::lock_guard lock(g_mutex);
  g_close_marker = std::move(marker);
  g_close_error = error;
  g_close_armed.store(true);
}

CloseFailure::~CloseFailure() { g_close_armed.store(false); }

RenameFailure::RenameFailure(std::string marker, int error) {
  std::lock_guard lock(g_mutex);
  g_rename_marker = std::move(marker);
  g_rename_error = error;
  g_rename_armed.store(true);
}

RenameFailure::~RenameFailure() { g_rename_armed.store(false); }

WriteFailure::WriteFailure(std::string marker, int error) {
  std::lock_guard lock(g_mutex);
  g_write_marker = std::move(marker);
  g_write_error = error;
  g_write_armed.store(true);
}

WriteFailure::~WriteFailure() { g_write_armed.store(false); }

FsyncDelay::FsyncDelay(std::string marker, std::chrono::milliseconds delay) {
  std::lock_guard lock(g_mutex);
  g_fsync_delay_marker = std::move(marker);
  g_fsync_delay = delay;
  g_fsync_delay_armed.store(true);
}

FsyncDelay::~FsyncDelay() { g_fsync_delay_armed.store(false); }

FsyncLog::FsyncLog() {
  std::lock_guard lock(g_mutex);
  g_fsynced.clear();
  g_fsync_armed.store(true);
}

FsyncLog::~FsyncLog() { g_fsync_armed.store(false); }

FsyncHold::FsyncHold(std::string marker) {
  std::lock_guard lock(g_mutex);
  g_hold_marker = std::move(marker);
  g_hold_waiting = false;
  g_hold_released = false;
  g_hold_armed.store(true);
}

FsyncHold::~FsyncHold() {
  // Releasing first wakes an fsync that is already blocked, and one that saw the flag up but has
  // not waited yet finds g_hold_released set and goes on.
  release();
  g_hold_armed.store(false);
}

bool FsyncHold::wait_held(std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_mutex);
  // Returns at once if an fsync was caught before this call, since g_hold_waiting stays set until
  // the next FsyncHold; false on timeout.
  return g_hold_cv.wait_for(lock, timeout, [] { return g_hold_waiting; });
}

void FsyncHold::release() {
  {
    std::lock_guard lock(g_mutex);
    g_hold_released = true;
  }
  g_hold_cv.notify_all();
}

ThreadStartFailure::ThreadStartFailure(int error) { g_thread_error.store(error); }

ThreadStartFailure::~ThreadStartFailure() { g_thread_error.store(0); }

std::vector<std::string> FsyncLog::paths() const {
  std::lock_guard lock(g_mutex);
  return g_fsynced;
}

}  // namespace rivul::testing

using rivul::testing::g_close_armed;
using rivul::testing::g_fsync_armed;

extern "C" __attribute__((visibility("default"))) int close(int fd) {
  static const auto real = rivul::testing::next_symbol<int (*)(int)>("close");
  if (!g_close_armed.load()) return real(fd);
  // Must be read before the real close, after which the link is gone or may name another file.
  const std::string path = rivul::testing::path_of(fd);
  int error = 0;
  {
    std::lock_guard lock(rivul::testing::g_mutex);
    // A substring match: marker "part-1" also hits "part-10". Searching for an empty string
    // succeeds at position 0 of any path, so an empty marker is ruled out first.
    if (!rivul::testing::g_close_marker.empty() && path.find(rivul::testing::g_close_marker) != std::string::npos) {
      error = rivul::testing::g_close_error;
    }
  }
  const int result = real(fd);
  // A real failure keeps its own errno. The injected error replaces only a success, and by then
  // the descriptor is already released, so the caller must not close it again.
  if (result != 0 || error == 0) return result;
  errno = error;
  return -1;
}

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  static const auto real = rivul::testing::next_symbol<int (*)(int)>("fsync");
  if (g_fsync_armed.load()) {
    const std::string path = rivul::testing::path_of(fd);
    std::lock_guard lock(rivul::testing::g_mutex);
    // Recorded before the flush, so a path is listed even while its fsync is delayed or held, or
    // if it fails. Flushing a file twice lists it twice.
    rivul::testing::g_fsynced.push_back(path);
  }
  if (rivul::testing::g_fsync_delay_armed.load()) {
    const std::string path = rivul::testing::path_of(fd);
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(rivul::testing::g_mutex);
      if (path.find(rivul::testing::g_fsync_delay_marker) != std::string::npos) delay = rivul::testing::g_fsync_delay;
    }
    // Sleeps without g_mutex, so other wrapped calls and guards are not slowed. A path that does
    // not match sleeps for zero.
    std::this_thread::sleep_for(delay);
  }
  if (rivul::testing::g_hold_armed.load()) {
    const std::string path = rivul::testing::path_of(fd);
    std::unique_lock lock(rivul::testing::g_mutex);
    if (!rivul::testing::g_hold_marker.empty() && path.find(rivul::testing::g_hold_marker) != std::string::npos) {
      rivul::testing::g_hold_waiting = true;
      rivul::testing::g_hold_cv.notify_all();
      // The wait gives up g_mutex, which release() needs to set the flag. The flag then stays set,
      // so later matching calls pass without stopping.
      rivul::testing::g_hold_cv.wait(lock, [] { return rivul::testing::g_hold_released; });
    }
  }
  return real(fd);
}

extern "C" __attribute__((visibility("default"))) int rename(const char* from, const char* to) {
  static const auto real = rivul::testing::next_symbol<int (*)(const char*, const char*)>("rename");
  if (rivul::testing::g_rename_armed.load()) {
    std::lock_guard lock(rivul::testing::g_mutex);
    // Only the source path is tested: with marker "final", renaming "a.tmp" to "final" goes
    // through.
    if (std::string(from).find(rivul::testing::g_rename_marker) != std::string::npos) {
      errno = rivul::testing::g_rename_error;
      return -1;
    }
  }
  return real(from, to);
}

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* data, size_t size) {
  static const auto real = rivul::testing::next_symbol<ssize_t (*)(int, const void*, size_t)>("write");
  if (rivul::testing::g_write_armed.load()) {
    const std::string path = rivul::testing::path_of(fd);
    std::lock_guard lock(rivul::testing::g_mutex);
    if (path.find(rivul::testing::g_write_marker) != std::string::npos) {
      errno = rivul::testing::g_write_error;
      return -1;
    }
  }
  return real(fd, data, size);
}

// Visible to the shared libraries that start threads (the binary exports it).
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = rivul::testing::next_symbol<Create>("pthread_create");
  // pthread_create reports errors through its return value, not errno. Zero means success there,
  // so it can double as the disarmed state and no separate flag is needed.
  if (const int error = rivul::testing::g_thread_error.load(); error != 0) return error;
  return real(thread, attr, start, arg);
}
