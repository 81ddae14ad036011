#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace rivul::state {

// A durable write that failed, with the errno of the call that failed (0
// when none did).
class DurableWriteError : public std::runtime_error {
 public:
  DurableWriteError(const std::string& what, int error) : std::runtime_error(what), error_(error) {}
  int error() const noexcept { return error_; }

 private:
  int error_;
};

// Whether a failed write's errno says the file system has no room for it:
// no space left, the quota spent, or the file larger than allowed.
bool is_out_of_space(int error) noexcept;

// Replaces `target` by the bytes entirely or not at all, as a file of mode 0600
// (owner only): the bytes go to a temporary file beside it, are flushed with
// fsync, moved over the target by an atomic rename, and the directory is flushed. RIVUL_STATE_FSYNC set to exactly
// "0" or "false" skips both flushes. Throws DurableWriteError on failure; the
// target is then untouched unless the rename succeeded.
void durable_write_file(const std::filesystem::path& target, std::span<const std::byte> bytes);
void durable_write_file(const std::filesystem::path& target, std::string_view text);

// Writes `text` as the new file `target`, durably, never replacing anything:
// a temporary file beside it (mode `mode`) is written, flushed with fsync and
// hard-linked to `target`, then the directory is flushed. False, with the
// existing entry untouched, when something is already at `target`. Throws
// std::runtime_error on any other failure; no temporary file is left behind.
bool durable_write_new_file(const std::filesystem::path& target, std::string_view text, unsigned mode = 0600);

// Flushes the file `file` with fsync, when durable writes fsync. The failure,
// empty on success.
std::error_code sync_file(const std::filesystem::path& file);

// Creates `dir` with its missing parents and, when durable writes fsync,
// flushes the parent of every directory it created, so the new directories
// survive a crash as the files later written into them do. Failures go to `ec`.
void create_directories_durably(const std::filesystem::path& dir, std::error_code& ec);
// The missing directories above `file`, made as create_directories_durably
// makes them; what went wrong, for the file's open to report when it fails.
std::error_code make_parent_directories(const std::filesystem::path& file);

// Removes a file and, when durable writes fsync, flushes its directory, so
// the removal survives a crash. False when nothing was removed (a missing
// file included); never throws.
bool remove_file_durably(const std::filesystem::path& file) noexcept;

// Flushes the directory `dir` itself, so that entries renamed into or out
// of it survive a crash; nothing when durable writes do not fsync. The
// failure, empty on success.
std::error_code sync_directory(const std::filesystem::path& dir);

// Whether durable writes fsync (RIVUL_STATE_FSYNC, read on every call).
bool state_fsync_enabled();

namespace detail {

// The durable write through a temporary path of the caller's choosing, which
// must be in the target's directory. A failed write leaves the temporary file.
void write_fsync_rename(const std::filesystem::path& target, const std::filesystem::path& temporary,
                        const std::byte* data, std::size_t size);

// write_fsync_rename with `target` and `temporary` names in the open
// directory `dir_fd`, which is flushed after the rename: a directory the
// writer holds open cannot be redirected by a link or a swap. The temporary
// is made anew, never through a link. `shown_dir` names the directory in
// messages.
void write_fsync_rename_at(int dir_fd, const std::filesystem::path& target, const std::filesystem::path& temporary,
                           const std::byte* data, std::size_t size, const std::filesystem::path& shown_dir);

// The durable write of a text through the generated temporary name
// target + ".tmp." + process id + "." + a process-wide counter.
void write_string_fsync_rename(const std::filesystem::path& target, std::string_view text);

// The next generated temporary name for `target`.
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// The durable write of a text in two steps, for writers that replace a file
// under a lock: the constructor writes and flushes a temporary file beside
// `target` (throws as the durable write does), commit() renames it over the
// target, and sync() then flushes the directory, best effort. Only the
// rename needs the lock, so a writer stopped while its bytes reach the disk
// holds up nobody. A temporary never committed is removed on destruction.
class StagedWrite {
 public:
  StagedWrite(std::filesystem::path target, std::string_view text);
  ~StagedWrite();
  StagedWrite(const StagedWrite&) = delete;
  StagedWrite& operator=(const StagedWrite&) = delete;
  // Throws std::runtime_error when the rename fails; the temporary stays
  // for the destructor to remove.
  void commit();
  void sync() const;

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  bool committed_ = false;
};

}  // namespace detail

}  // namespace rivul::state
