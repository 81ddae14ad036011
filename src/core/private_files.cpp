/*
 * Creates, replaces, lists, reads and removes files, much of it relative to open directory
 * descriptors, with path forms that pass AT_FDCWD to the `_at` forms. The writers fill an
 * exclusively created temporary file and move it to the target only after write and close have
 * succeeded. A ScratchDirectory keeps its marker file locked for as long as it lives, and
 * remove_stale_scratch_directories takes a directory for abandoned when it can get that lock
 * itself. Many of the functions report through errno, so cleanup calls that could overwrite it
 * come after it has been saved.
 */
#include "core/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "core/durable_file_write.h"

namespace rivul {

namespace {

// Repeats the open while a signal interrupts it. Any other failure gives -1 with errno as openat
// left it; `mode` counts only with O_CREAT.
int open_retrying_at(int dir_fd, const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir_fd, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int open_retrying(const char* path, int flags, mode_t mode = 0) { return open_retrying_at(AT_FDCWD, path, flags, mode); }

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Everything inside the open directory `dir_fd`, never through a link.
void remove_contents_at(int dir_fd) {
  // The whole list is taken before the first removal, so unlinking does not disturb a directory
  // stream still being read.
  const auto entries = list_directory_at(dir_fd);
  if (!entries) return;
  for (const DirectoryEntry& entry : *entries) {
    // The type is that of the entry itself: a link to a directory takes the else branch, and only
    // the link goes.
    if (entry.type == S_IFDIR) {
      const int sub = open_retrying_at(dir_fd, entry.name.c_str(), kDirectoryFlags);
      // Failures are passed over. A directory that could not be emptied makes its own AT_REMOVEDIR
      // fail and stays, while its siblings are still removed.
      if (sub >= 0) {
        remove_contents_at(sub);
        ::close(sub);
      }
      ::unlinkat(dir_fd, entry.name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dir_fd, entry.name.c_str(), 0);
    }
  }
}

// A single write may take fewer bytes than asked: if 4 of 10 go out, the next call starts 4 bytes
// further with 6 left. An empty span succeeds without a call. After false, errno is that of the
// failed write.
bool write_all(int fd, std::span<const std::byte> bytes) {
  const auto* p = reinterpret_cast<const char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Moves `from` to `to` unless something is at `to` already (EEXIST).
int place_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The kernel checks and renames in one step, so nothing can appear at `to` in between. The
  // result is 0 or the errno value itself.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL and ENOSYS mean that the flag or the call is not supported, and lead to the hard link;
  // other errors, EEXIST among them, are final.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace rename: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// Everything from the start of the regular file open as `fd`.
std::optional<std::vector<std::byte>> read_open_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  // fstat asks about the file already open, so a swap of the path cannot change the answer. errno
  // is set by hand because no call has failed here.
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return std::nullopt;
  }
  std::vector<std::byte> bytes;
  // The size is only a hint for the reservation. Reading goes on until pread returns 0, so a file
  // that has grown, or one in /proc that reports size 0, is still read to its end.
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::byte chunk[1 << 16];
  off_t offset = 0;
  while (true) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
    offset += n;
  }
  return bytes;
}

}  // namespace

std::filesystem::path make_private_directory(const std::filesystem::path& parent, std::string_view prefix) {
  // mkdtemp overwrites the six X in place, so `pattern` holds the real path afterwards and must be
  // a writable buffer.
  std::string pattern = (parent / std::string(prefix)).native() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a private directory in " + parent.native() + ": " +
                             std::strerror(errno));
  }
  return std::filesystem::path(pattern);
}

unsigned published_file_mode() {
  // The umask is read from /proc: umask(2) reads it only by changing it,
  // which other threads creating files at that moment would see.
  unsigned mask = 022;
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      if (std::strncmp(line, "Umask:", 6) == 0) {
        // The field is octal: 0027 gives the mask 027 and the result 0666 & ~027 = 0640. Without
        // /proc or without the line, 022 stands and the result is 0644.
        mask = static_cast<unsigned>(std::strtoul(line + 6, nullptr, 8)) & 0777u;
        break;
      }
    }
    std::fclose(status);
  }
  return 0666u & ~mask;
}

std::string create_private_directory(const std::filesystem::path& dir) {
  struct stat st {};
  // Success says only that something is at `dir`, be it a file or a dangling link. Whether it is a
  // private directory is for private_directory_problem to tell.
  if (::lstat(dir.c_str(), &st) == 0) return {};
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return ec.message();
  // EEXIST means that something took the name after the lstat, which counts like finding it there
  // at first.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::strerror(errno);
  return {};
}

std::string private_directory_problem(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "it is not a directory";
  if (st.st_uid != ::geteuid()) {
    return "it is owned by user " + std::to_string(st.st_uid) + ", not by this process's user " +
           std::to_string(::geteuid());
  }
  // 0077 covers every bit of group and others: 0750 & 0077 leaves 0050, so that mode is refused
  // and shown as "0750". The wider 07777 keeps setuid, setgid and sticky in the text.
  if ((st.st_mode & 0077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("other users may use it (mode ") + mode + ")";
  }
  return {};
}

NewFileResult write_new_private_file(const std::filesystem::path& target, std::span<const std::byte> bytes) {
  struct stat st {};
  // An early answer that spares writing the temporary file. The check that binds is the no-replace
  // move below, which catches a target that turns up in the meantime.
  if (::lstat(target.c_str(), &st) == 0) return {NewFileResult::Status::exists, 0};

  const std::filesystem::path temporary = state::detail::temporary_path_for(target);
  const int fd = open_retrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {NewFileResult::Status::open_failed, errno};
  const bool written = write_all(fd, bytes);
  // errno is saved before close can change it, and the first error wins. A failed close counts as
  // a failed write, since some file systems report lost data only there.
  int error = written ? 0 : errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return {NewFileResult::Status::write_failed, error};
  }
  // The target gets its name only once the bytes are written and the descriptor is closed, so a
  // reader does not open a half-filled file.
  error = place_without_replacing(temporary, target);
  if (error == 0) return {NewFileResult::Status::written, 0};
  ::unlink(temporary.c_str());
  if (error == EEXIST) return {NewFileResult::Status::exists, 0};
  return {NewFileResult::Status::write_failed, error};
}

NewFileResult replace_private_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                                   std::span<const std::byte> bytes) {
  return replace_private_file_at(AT_FDCWD, target, temporary, bytes);
}

NewFileResult replace_private_file_at(int dir_fd, const std::filesystem::path& target,
                                      const std::filesystem::path& temporary, std::span<const std::byte> bytes) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = open_retrying_at(dir_fd, temporary.c_str(), kFlags, 0600);
  if (fd < 0 && errno == EEXIST) {
    // Only a write of ours that died can have left it in our own directory.
    ::unlinkat(dir_fd, temporary.c_str(), 0);
    // Tried once more only; a second EEXIST ends as open_failed. Writers running at the same time
    // need different `temporary` names, or one would unlink the other's file here.
    fd = open_retrying_at(dir_fd, temporary.c_str(), kFlags, 0600);
  }
  if (fd < 0) return {NewFileResult::Status::open_failed, errno};
  const bool written = write_all(fd, bytes);
  int error = written ? 0 : errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  // The rename swaps the name in one step: an open of `target` gets the old file or the new one,
  // and a link there is replaced, not followed.
  if (error == 0 && ::renameat(dir_fd, temporary.c_str(), dir_fd, target.c_str()) != 0) error = errno;
  if (error == 0) return {NewFileResult::Status::written, 0};
  ::unlinkat(dir_fd, temporary.c_str(), 0);
  return {NewFileResult::Status::write_failed, error};
}

int open_private_directory_at(int dir_fd, const std::filesystem::path& name, bool create) {
  return open_own_directory_at(dir_fd, name, create, 0700);
}

int open_own_directory_at(int dir_fd, const std::filesystem::path& name, bool create, unsigned mode) {
  // On EEXIST the open below decides whether the thing there is a directory. An existing directory
  // keeps its own permission bits; `mode` shapes only a new one.
  if (create && ::mkdirat(dir_fd, name.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return -1;
  const int fd = open_retrying_at(dir_fd, name.c_str(), kDirectoryFlags);
  // Linux answers ENOTDIR for a link opened with O_DIRECTORY and O_NOFOLLOW, so the name is looked
  // at again to report links as ELOOP.
  if (fd < 0 && errno != ELOOP && is_symbolic_link_at(dir_fd, name)) errno = ELOOP;
  return fd;
}

int open_own_file_at(int dir_fd, const std::filesystem::path& path, bool append, unsigned mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  // `error` is taken by value before the lookup, which may itself change errno; errno is then
  // assigned last. The -1 lets callers return the result directly.
  const auto link_or = [&](int error) {
    errno = is_symbolic_link_at(dir_fd, path) ? ELOOP : error;
    return -1;
  };
  if (append) {
    const int fd = open_retrying_at(dir_fd, path.c_str(), kFlags | O_APPEND, static_cast<mode_t>(mode));
    return fd >= 0 ? fd : link_or(errno);
  }
  struct stat st {};
  if (::fstatat(dir_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Passing ELOOP keeps that answer even if the link is gone when link_or looks again.
    if (S_ISLNK(st.st_mode)) return link_or(ELOOP);
    // Unlinking drops this name only, so a file that is also hard-linked elsewhere keeps its
    // contents, where truncating would empty it. ENOENT means that it went by itself. A directory
    // or FIFO is left and makes the O_EXCL open fail with EEXIST.
    if (S_ISREG(st.st_mode) && ::unlinkat(dir_fd, path.c_str(), 0) != 0 && errno != ENOENT) return -1;
  }
  const int fd = open_retrying_at(dir_fd, path.c_str(), kFlags | O_EXCL, static_cast<mode_t>(mode));
  // Something took its place since: a link is refused, anything else reported.
  return fd >= 0 ? fd : link_or(errno);
}

bool is_symbolic_link_at(int dir_fd, const std::filesystem::path& path) {
  struct stat st {};
  return ::fstatat(dir_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

std::string symbolic_link_refusal(std::string_view who, std::string_view shown) {
  std::string text(who);
  text += ": ";
  text += shown;
  text += " is a symbolic link; refusing to write through it";
  return text;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Without the self check, moving an object onto itself would close the descriptor and then keep
// its number. release() empties `other`, so the descriptor has one owner.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

std::optional<std::vector<DirectoryEntry>> list_directory_at(int dir_fd) {
  // A descriptor of its own: a dup would share the position with `dir_fd`.
  const int fd = open_retrying_at(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // From here on a successful stream owns `fd`, and closedir closes it; after a failure it must be
  // closed by hand, with errno kept across the close.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return std::nullopt;
  }
  std::vector<DirectoryEntry> entries;
  int error = 0;
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared on each round because the fstatat below may have left ENOENT in it.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // The type is asked for here and not taken from d_type, which some file systems leave unknown.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      error = errno;
      break;
    }
    entries.push_back({std::string(name), static_cast<unsigned>(st.st_mode & S_IFMT)});
  }
  ::closedir(dir);
  // An error discards the entries gathered so far, so a caller does not take a partial list for a
  // full one. errno is restored after closedir.
  if (error != 0) {
    errno = error;
    return std::nullopt;
  }
  return entries;
}

ScratchDirectory::ScratchDirectory(const std::filesystem::path& parent, std::string_view prefix)
    : path_(make_private_directory(parent, prefix)) {
  // The marker is locked before it gets its name, so that no cleaner can
  // take a directory in the making for one whose owner died.
  const std::string pending = std::string(kMarker) + ".new";
  const std::string marker(kMarker);
  dir_fd_ = open_retrying(path_.c_str(), kDirectoryFlags);
  // Each step below runs only while `error` is 0, so the first failure is the one reported and one
  // block cleans up after all of them.
  int error = dir_fd_ < 0 ? errno : 0;
  struct stat st {};
  if (error == 0 && ::fstat(dir_fd_, &st) != 0) error = errno;
  // Only one of ours, made just now, is private.
  if (error == 0 && (st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0)) error = EPERM;
  if (error == 0) {
    lock_fd_ = open_retrying_at(dir_fd_, pending.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) error = errno;
  }
  // The lock belongs to the open file and not to its name, so it outlasts the rename. The kernel
  // drops it once a dying process's descriptors are closed, which is how a cleaner can tell.
  if (error == 0 && ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) error = errno;
  if (error == 0 && ::renameat(dir_fd_, pending.c_str(), dir_fd_, marker.c_str()) != 0) error = errno;
  if (error != 0) {
    // The destructor does not run for an object whose constructor throws, so both descriptors are
    // closed here.
    if (lock_fd_ >= 0) ::close(lock_fd_);
    if (dir_fd_ >= 0) ::close(dir_fd_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    throw std::runtime_error("cannot mark the scratch directory " + path_.native() + ": " + std::strerror(error));
  }
}

ScratchDirectory::~ScratchDirectory() {
  remove_contents_at(dir_fd_);
  // The path goes only while it still names the held directory.
  struct stat held {};
  struct stat named {};
  // Device and inode together identify a directory. lstat does not follow a link put at the path,
  // so that never matches, and rmdir fails if anything is left inside.
  if (::fstat(dir_fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino) {
    ::rmdir(path_.c_str());
  }
  ::close(lock_fd_);
  ::close(dir_fd_);
}

std::size_t remove_stale_scratch_directories(const std::filesystem::path& parent, std::string_view prefix) {
  std::size_t removed = 0;
  std::error_code ec;
  // An error on opening or stepping through `parent` ends the loop; the count so far is still
  // returned.
  for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path dir = it->path();
    if (!dir.filename().native().starts_with(prefix)) continue;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const std::filesystem::path marker = dir / std::string(ScratchDirectory::kMarker);
    const int fd = open_retrying(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // A directory whose marker still has its ".new" name is in the making and is passed over here
    // too.
    if (fd < 0) continue;
    // A live owner's lock makes LOCK_NB fail at once instead of waiting, and the directory is
    // skipped.
    struct stat mst {};
    // Held while removing, so that nothing mistakes the directory for a stale
    // one of its own in between.
    if (::fstat(fd, &mst) == 0 && S_ISREG(mst.st_mode) && mst.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code rm;
      std::filesystem::remove_all(dir, rm);
      // A removal that failed part of the way is not counted.
      if (!rm) ++removed;
    }
    ::close(fd);
  }
  return removed;
}

std::optional<std::vector<std::byte>> read_regular_file(const std::filesystem::path& path, bool follow_symlink) {
  return read_regular_file_at(AT_FDCWD, path, follow_symlink);
}

std::optional<std::vector<std::byte>> read_regular_file_at(int dir_fd, const std::filesystem::path& path,
                                                           bool follow_symlink) {
  const int fd = open_retrying_at(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC | (follow_symlink ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::nullopt;
  auto bytes = read_open_file(fd);
  // close may change errno, which the caller reads when there are no bytes.
  const int error = errno;
  ::close(fd);
  errno = error;
  return bytes;
}

}  // namespace rivul
