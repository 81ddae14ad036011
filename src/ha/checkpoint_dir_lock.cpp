/*
 * Claims a directory for one process by an exclusive flock on a file inside it. The constructor
 * makes the directory, opens the file, tries the lock without blocking and then writes its own pid
 * into the file. A process that is turned away reads that pid for its message; the flock alone
 * decides who holds the directory.
 */
#include "ha/checkpoint_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace rivul::cluster {

namespace {

// The process the lock file names; 0 when it names none (yet).
long lock_holder_pid(int fd) {
  char text[32];
  const ssize_t n = ::pread(fd, text, sizeof text, 0);
  if (n <= 0) return 0;
  long pid = 0;
  const auto [end, ec] = std::from_chars(text, text + n, pid);
  // Parsing stops at the newline, so "4711\n" gives 4711.
  return ec == std::errc() && end != text && pid > 0 ? pid : 0;
}

}  // namespace

CheckpointDirLock::CheckpointDirLock(const std::string& dir) {
  const std::filesystem::path path = std::filesystem::path(dir) / kFileName;
  const auto refuse = [&](const std::string& why) {
    return std::runtime_error("cannot lock checkpoint directory " + dir + " (" + path.native() + "): " + why);
  };
  if (const std::string problem = create_private_directory(dir); !problem.empty()) throw refuse(problem);
  // There is no O_TRUNC, as opening must not erase the holder's pid. O_CLOEXEC keeps a program
  // started by exec from inheriting the descriptor and with it the lock.
  fd_ = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd_.valid()) throw refuse(std::strerror(errno));
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) throw refuse(std::strerror(errno));
    // The holder names itself right after it locks: a moment's wait for it.
    long holder = lock_holder_pid(fd_.get());
    // At most 50 waits of 2 ms, about 100 ms.
    for (int i = 0; holder == 0 && i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      holder = lock_holder_pid(fd_.get());
    }
    throw std::runtime_error("checkpoint directory " + dir + " is in use by " +
                             (holder != 0 ? "process " + std::to_string(holder) : std::string("another process")) +
                             ": one process at a time runs jobs in a checkpoint directory. Run this one once that "
                             "process has ended, or give it another checkpoint directory.");
  }
  // Truncating first drops the tail of a longer earlier pid: "99\n" written over "12345\n" would
  // leave "99\n45\n".
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_.get(), 0) != 0 || ::pwrite(fd_.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    throw refuse(std::strerror(errno));
}

}  // namespace rivul::cluster
