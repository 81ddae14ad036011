#pragma once

// Files and directories that other users of the machine must not plant,
// replace or redirect: the one helper for private directories and for new
// files written under a temporary name and moved into place.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rivul {

// A new directory `parent`/`prefix`XXXXXX made by mkdtemp: mode 0700, owned by
// this process's user. Throws std::runtime_error with the system's reason.
std::filesystem::path make_private_directory(const std::filesystem::path& parent, std::string_view prefix);

// Creates `dir` (missing parents with the default mode, `dir` itself 0700)
// when it does not exist. The system's reason for a failure; empty on success.
std::string create_private_directory(const std::filesystem::path& dir);

// The permission bits of published output (files users read: committed
// sink files, tables): 0666 less the process umask, as any program's output.
// A staged file of mode 0600 gets them before the rename that publishes it.
unsigned published_file_mode();

// Why `dir` is not private: not a directory, a symbolic link, owned by
// another user, or open to group or others. Empty when it is private.
std::string private_directory_problem(const std::filesystem::path& dir);

struct NewFileResult {
  enum class Status { written, exists, open_failed, write_failed };
  Status status = Status::written;
  int error = 0;  // errno of a failure
};

// Writes `bytes` as the new file `target`: created with O_CREAT|O_EXCL|
// O_NOFOLLOW and mode 0600 under a temporary name in the same directory, then
// linked into place without replacing anything. `exists` when something
// (a file, a link, anything) is already at `target`; it is left alone. No
// temporary file is left behind.
NewFileResult write_new_private_file(const std::filesystem::path& target, std::span<const std::byte> bytes);

// Writes `bytes` as `target`, replacing a file that is there: created with
// O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600 as `temporary` (in the target's
// directory), then renamed over the target. Nothing is flushed to stable
// storage: this is for scratch files that no restart reads. A failure leaves
// the target as it was and no temporary file behind.
NewFileResult replace_private_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                                   std::span<const std::byte> bytes);

// The `_at` forms work relative to the open directory `dir_fd` (AT_FDCWD: the
// working directory), so that a directory renamed or swapped for a link after
// it was opened cannot redirect them. Their last path component is never
// followed through a symbolic link.

// replace_private_file with `target` and `temporary` relative to `dir_fd`.
NewFileResult replace_private_file_at(int dir_fd, const std::filesystem::path& target,
                                      const std::filesystem::path& temporary, std::span<const std::byte> bytes);

// Opens the directory `name` in `dir_fd`, first making it with mode 0700 when
// `create` and it is missing. The descriptor, or -1 with errno set (also for
// a link or anything else that is not a directory).
int open_private_directory_at(int dir_fd, const std::filesystem::path& name, bool create);

// open_private_directory_at for a directory of mode `mode` (less the umask).
int open_own_directory_at(int dir_fd, const std::filesystem::path& name, bool create, unsigned mode);

// Opens for writing a file that a writer makes for itself, `path` relative to
// `dir_fd`, never through a symbolic link. `append`: to append, made when
// missing. Otherwise a regular file there is removed and the file made anew
// (O_EXCL), so that nothing planted in its place, a hard link included, is
// written through. `mode` (less the umask) for a new file. The descriptor,
// or -1 with errno set: ELOOP when a symbolic link is in its place.
int open_own_file_at(int dir_fd, const std::filesystem::path& path, bool append, unsigned mode);

// Whether `path` itself, not what it may point to, is a symbolic link.
bool is_symbolic_link_at(int dir_fd, const std::filesystem::path& path);

// "<who>: <shown> is a symbolic link; refusing to write through it": the
// refusal of an output of the engine's own that a link stands in for.
std::string symbolic_link_refusal(std::string_view who, std::string_view shown);

// An open descriptor, closed with the object.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

struct DirectoryEntry {
  std::string name;
  unsigned type = 0;  // the S_IFMT bits as lstat sees the entry
};

// The entries of the open directory `dir_fd` but "." and "..", in the file
// system's order; none (errno set) when it cannot be read.
std::optional<std::vector<DirectoryEntry>> list_directory_at(int dir_fd);

// A private directory for scratch files that lives exactly as long as the
// object: `parent`/`prefix`XXXXXX made by mkdtemp (0700), holding a marker
// file that the object keeps locked. Recursive deletes only ever touch
// directories that carry such a marker.
class ScratchDirectory {
 public:
  // The marker's file name inside every scratch directory.
  static constexpr std::string_view kMarker = ".rivul-scratch";

  // Throws std::runtime_error with the system's reason.
  ScratchDirectory(const std::filesystem::path& parent, std::string_view prefix);
  // Removes everything in the held directory, then the directory itself when
  // its path still names it; errors are ignored.
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  // The directory, held open from its creation: work relative to it stays in
  // it when its path is renamed away or swapped for a link afterwards.
  int fd() const noexcept { return dir_fd_; }

 private:
  std::filesystem::path path_;
  int dir_fd_ = -1;
  int lock_fd_ = -1;
};

// Removes the directories `parent`/`prefix`* left behind by processes that
// died: only directories (not links) of this process's user whose marker
// no live ScratchDirectory holds locked. Directories without a marker are
// left alone. The number removed.
std::size_t remove_stale_scratch_directories(const std::filesystem::path& parent, std::string_view prefix);

// The bytes of the regular file at `path`, opened without following a
// symbolic link there unless `follow_symlink`; none (errno set) when it
// cannot be read or is not a regular file.
std::optional<std::vector<std::byte>> read_regular_file(const std::filesystem::path& path, bool follow_symlink);
// read_regular_file with `path` relative to `dir_fd`.
std::optional<std::vector<std::byte>> read_regular_file_at(int dir_fd, const std::filesystem::path& path,
                                                           bool follow_symlink);

}  // namespace rivul
