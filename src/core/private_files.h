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

// The bytes of the regular file at `path`, opened without following a
// symbolic link there; none (errno set) when it cannot be read or is not a
// regular file.
std::optional<std::vector<std::byte>> read_regular_file_nofollow(const std::filesystem::path& path);

// Everything from the start of the regular file open as `fd`; none (errno
// set) when it cannot be read or is not a regular file.
std::optional<std::vector<std::byte>> read_regular_file(int fd);

}  // namespace rivul
