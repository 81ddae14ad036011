/*
 * Writes files so that a crash leaves either the old content or the new, not a mixture. Bytes go
 * to a uniquely named temporary beside the target, which is flushed, closed and then renamed over
 * the target, or linked to it when an existing file must be kept. The directory is flushed last,
 * because the new name is stored there. One environment setting turns the flushes off without
 * changing the other steps. Failures of the file writes are thrown as DurableWriteError with the
 * errno value, while the directory and sync helpers report error codes.
 */
#include "core/durable_file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/private_files.h"

namespace rivul::state {
namespace {

// Keeps the temporary names of one process apart, across threads too. Only uniqueness matters, so
// relaxed increments are enough.
std::atomic<std::uint64_t> g_temporary_counter{0};

std::string errno_text(int err) { return std::strerror(err); }

// Writes all `size` bytes at `p`, again after an interrupted write: 0, or
// the errno of the write that failed. The caller closes the descriptor.
int write_all(int fd, const char* p, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write() may take fewer bytes than asked, so the loop goes on from where it stopped.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Flushes the directory that holds `entry`, so that the entry itself survives
// a crash. Best effort: what the entry names is already durable.
void fsync_directory(const std::filesystem::path& entry) {
  const std::filesystem::path parent = entry.parent_path();
  if (parent.empty()) return;
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

bool is_out_of_space(int error) noexcept { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// Flushing is on unless the variable is exactly "0" or "false"; unset, empty or "FALSE" leaves it
// on. The environment is read at each call.
bool state_fsync_enabled() {
  const char* v = std::getenv("RIVUL_STATE_FSYNC");
  if (v == nullptr) return true;
  return std::strcmp(v, "0") != 0 && std::strcmp(v, "false") != 0;
}

std::error_code make_parent_directories(const std::filesystem::path& file) {
  std::error_code ec;
  const std::filesystem::path parent = file.parent_path();
  if (parent.empty()) return ec;
  std::error_code status_ec;
  if (std::filesystem::is_directory(parent, status_ec)) return ec;
  create_directories_durably(parent, ec);
  return ec;
}

// Walks up from `dir` to the nearest existing ancestor, then creates the missing levels from the
// top down, since create_directory needs the parent to exist. For a/b/c with only a present, it
// makes a/b and then a/b/c.
void create_directories_durably(const std::filesystem::path& dir, std::error_code& ec) {
  ec.clear();
  // The missing directories, deepest first.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    std::error_code status_ec;
    // A path whose status cannot be read also ends the walk; creating the level below it then
    // reports the error.
    if (std::filesystem::exists(p, status_ec) || status_ec) break;
    missing.push_back(p);
    // A root is its own parent, so without this the walk would not end.
    if (p == p.parent_path()) break;
  }
  std::vector<std::filesystem::path> created;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // False without an error means the directory was already there; such a level is not flushed
    // below, as this call did not make it.
    if (std::filesystem::create_directory(*it, ec)) created.push_back(*it);
    if (ec) return;
  }
  // Made by another writer meanwhile, or not a directory: as create_directories reports it.
  if (!std::filesystem::is_directory(dir, ec)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return;
  }
  if (!state_fsync_enabled()) return;
  // Flushes the parent of each new directory, where its entry is stored.
  for (const auto& d : created) fsync_directory(d);
}

// Unlike fsync_directory, reports a failed open or flush to the caller. With flushing off it
// succeeds without touching the path.
std::error_code sync_directory(const std::filesystem::path& dir) {
  if (!state_fsync_enabled()) return {};
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  std::error_code ec;
  if (::fsync(fd) != 0) ec = std::error_code(errno, std::generic_category());
  ::close(fd);
  return ec;
}

// Flushes a file that is already written; a read-only descriptor is enough for fsync. The first
// error is the one returned, so a failing close does not hide a failed flush.
std::error_code sync_file(const std::filesystem::path& file) {
  if (!state_fsync_enabled()) return {};
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  std::error_code ec;
  if (::fsync(fd) != 0) ec = std::error_code(errno, std::generic_category());
  if (::close(fd) != 0 && !ec && errno != EINTR) ec = std::error_code(errno, std::generic_category());
  return ec;
}

// Returns false, leaving the target alone, when something already has that name. The content is
// complete and flushed before link() makes it visible, so a reader that finds the target finds all
// of it.
bool durable_write_new_file(const std::filesystem::path& target, std::string_view text, unsigned mode) {
  const std::filesystem::path temporary = detail::temporary_path_for(target);
  // Takes the error as an argument because close() and unlink() may overwrite errno. It always
  // throws, so the steps after a call to it do not run.
  const auto fail = [&](const std::string& what, int err) -> void {
    ::unlink(temporary.c_str());
    throw DurableWriteError("durable_write: " + what + " " + temporary.native() + ": " + errno_text(err), err);
  };
  int fd;
  do {
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    // The temporary is not unlinked here: with O_EXCL a failed open may mean that the file belongs
    // to someone else.
    throw DurableWriteError("durable_write: cannot open " + temporary.native() + ": " + errno_text(err), err);
  }
  // The mode given to open() is narrowed by the umask; fchmod sets exactly the requested one.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    ::close(fd);
    fail("chmod failed for", err);
  }
  if (const int err = write_all(fd, text.data(), text.size()); err != 0) {
    ::close(fd);
    fail("write failed for", err);
  }
  if (state_fsync_enabled() && ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    fail("fsync failed for", err);
  }
  if (::close(fd) != 0 && errno != EINTR) fail("close failed for", errno);
  // link(2), unlike rename(2), refuses to replace what is at the target.
  if (::link(temporary.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    if (err == EEXIST) return false;
    throw DurableWriteError("durable_write: link to " + target.native() + " failed: " + errno_text(err), err);
  }
  ::unlink(temporary.c_str());
  if (state_fsync_enabled()) {
    if (const std::error_code ec = sync_directory(target.parent_path().empty() ? "." : target.parent_path())) {
      // The target already exists by now, so this error means that its name may not survive a
      // crash, not that nothing was written.
      throw DurableWriteError("durable_write: fsync failed for the directory of " + target.native() + ": " +
                                  ec.message(),
                              ec.value());
    }
  }
  return true;
}

// False covers both a file that was not there and a removal that failed; a failed directory flush
// is not reported.
bool remove_file_durably(const std::filesystem::path& file) noexcept {
  std::error_code ec;
  if (!std::filesystem::remove(file, ec)) return false;
  if (state_fsync_enabled()) fsync_directory(file);
  return true;
}

void durable_write_file(const std::filesystem::path& target, std::span<const std::byte> bytes) {
  detail::write_fsync_rename(target, detail::temporary_path_for(target), bytes.data(), bytes.size());
}

void durable_write_file(const std::filesystem::path& target, std::string_view text) {
  detail::write_string_fsync_rename(target, text);
}

namespace detail {

// Appends to the full target path, so the temporary lies in the same directory and rename or link
// stays within one file system. Target "x" in process 42 with the counter at 7 gives "x.tmp.42.7".
std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
  std::string name = target.native();
  name += ".tmp.";
  name += std::to_string(static_cast<long long>(::getpid()));
  name += '.';
  name += std::to_string(g_temporary_counter.fetch_add(1, std::memory_order_relaxed));
  return std::filesystem::path(std::move(name));
}

namespace {

// Writes the bytes to the open temporary `fd` (named `temporary` in
// messages), flushed when durable writes fsync, and closes it.
void fill_temporary(int fd, const std::filesystem::path& temporary, const std::byte* data, std::size_t size);

// Writes the bytes to `temporary` as a new file of mode 0600, flushed when
// durable writes fsync.
void write_temporary(const std::filesystem::path& temporary, const std::byte* data, std::size_t size) {
  int fd;
  do {
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    throw DurableWriteError("durable_write: cannot open " + temporary.native() + ": " + errno_text(err), err);
  }
  fill_temporary(fd, temporary, data, size);
}

// Takes over `fd`: it is closed on every path, whether this returns or throws. The temporary
// itself stays, and removing it is left to the callers.
void fill_temporary(int fd, const std::filesystem::path& temporary, const std::byte* data, std::size_t size) {
  // Owner only: these files hold state and catalogs. A temporary left behind
  // by an earlier crash keeps its old mode through O_TRUNC, so set it here.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    throw DurableWriteError("durable_write: chmod failed for " + temporary.native() + ": " + errno_text(err), err);
  }

  if (const int err = write_all(fd, reinterpret_cast<const char*>(data), size); err != 0) {
    ::close(fd);
    throw DurableWriteError("durable_write: write failed for " + temporary.native() + ": " + errno_text(err), err);
  }

  if (state_fsync_enabled() && ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    throw DurableWriteError("durable_write: fsync failed for " + temporary.native() + ": " + errno_text(err), err);
  }
  // Without the fsync, a write error the file system deferred shows only
  // here; the descriptor is gone either way, so it is never closed twice.
  if (::close(fd) != 0) {
    const int err = errno;
    throw DurableWriteError("durable_write: close failed for " + temporary.native() + ": " + errno_text(err), err);
  }
}

// The rename replaces an existing target in one step, so readers see the old file or the new one.
void rename_over(const std::filesystem::path& temporary, const std::filesystem::path& target) {
  std::error_code ec;
  std::filesystem::rename(temporary, target, ec);
  if (ec) throw DurableWriteError("durable_write: rename to " + target.native() + " failed: " + ec.message(), ec.value());
}

}  // namespace

// The order matters: were the rename to come before the flush, a crash could leave the target's
// name on incomplete content. The directory flush comes last to make the rename itself durable.
void write_fsync_rename(const std::filesystem::path& target, const std::filesystem::path& temporary,
                        const std::byte* data, std::size_t size) {
  write_temporary(temporary, data, size);
  rename_over(temporary, target);
  if (state_fsync_enabled()) fsync_directory(target);
}

// Both names are resolved against the open directory `dir_fd`, so the write stays in that
// directory even if its path is renamed meanwhile. `shown_dir` serves only the error messages.
void write_fsync_rename_at(int dir_fd, const std::filesystem::path& target, const std::filesystem::path& temporary,
                           const std::byte* data, std::size_t size, const std::filesystem::path& shown_dir) {
  const std::filesystem::path shown_temporary = shown_dir / temporary;
  const int fd = open_own_file_at(dir_fd, temporary, false, 0600);
  if (fd < 0) {
    const int err = errno;
    throw DurableWriteError("durable_write: cannot open " + shown_temporary.native() + ": " + errno_text(err), err);
  }
  fill_temporary(fd, shown_temporary, data, size);
  if (::renameat(dir_fd, temporary.c_str(), dir_fd, target.c_str()) != 0) {
    const int err = errno;
    throw DurableWriteError("durable_write: rename to " + (shown_dir / target).native() + " failed: " + errno_text(err),
                            err);
  }
  if (state_fsync_enabled()) (void)::fsync(dir_fd);
}

void write_string_fsync_rename(const std::filesystem::path& target, std::string_view text) {
  write_fsync_rename(target, temporary_path_for(target), reinterpret_cast<const std::byte*>(text.data()),
                     text.size());
}

// Writes and flushes the content at once but leaves the target untouched until commit(). The
// temporary's name is derived from target_, which must therefore be initialised first.
StagedWrite::StagedWrite(std::filesystem::path target, std::string_view text)
    : target_(std::move(target)), temporary_(temporary_path_for(target_)) {
  // The destructor does not run for an object whose constructor throws, so the temporary is
  // removed here.
  try {
    write_temporary(temporary_, reinterpret_cast<const std::byte*>(text.data()), text.size());
  } catch (...) {
    ::unlink(temporary_.c_str());
    throw;
  }
}

StagedWrite::~StagedWrite() {
  if (!committed_) ::unlink(temporary_.c_str());
}

// If the rename throws, committed_ stays false and the destructor still removes the temporary.
void StagedWrite::commit() {
  rename_over(temporary_, target_);
  committed_ = true;
}

// commit() does not flush the directory, so the rename is made durable only by calling this
// afterwards; before commit() it does nothing.
void StagedWrite::sync() const {
  if (committed_ && state_fsync_enabled()) fsync_directory(target_);
}

}  // namespace detail

}  // namespace rivul::state
