#pragma once

// The local disk key-value store behind the spillable state of the stateful
// SQL row operators. One file per key, named by the SHA-256 of the key and
// ending in a SHA-256 of its contents, so that a torn, foreign or misplaced
// file is caught on every read. Used by one operator on its stage thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rivul {
class ScratchDirectory;
}

namespace rivul::sql {

class SpillStore {
 public:
  using Visitor = std::function<bool(const std::string& key, const std::vector<std::byte>& value)>;

  // A new private directory base/rivul-sql-spill-XXXXXX. Directories of that
  // name left by dead processes of this user are removed first (once per
  // process and base). Throws "SQL_SPILL_ERROR: <base>" when it cannot be made.
  explicit SpillStore(const std::string& base_dir);
  // Removes the directory with every file in it.
  ~SpillStore();
  SpillStore(const SpillStore&) = delete;
  SpillStore& operator=(const SpillStore&) = delete;

  void put(std::string_view key, std::span<const std::byte> value);
  std::optional<std::vector<std::byte>> get(std::string_view key) const;
  void erase(std::string_view key);
  // Every entry, in the file system's order, until the visitor returns false.
  void scan(const Visitor& visit) const;

  const std::string& root() const noexcept { return root_; }
  std::uint64_t entries() const noexcept { return entries_; }

  std::filesystem::path path_for_(std::string_view key) const;

 private:
  // The file `name` in the open directory `dir_fd`, read and verified, or
  // nothing when no file is there; every fault is "SQL_SPILL_ERROR: <path>".
  std::optional<std::pair<std::string, std::vector<std::byte>>> read_present_(int dir_fd, const std::string& name,
                                                                              const std::filesystem::path& path) const;
  // Visits the files under the open directory `dir_fd` (at `path`); false once the visitor stopped.
  bool scan_(int dir_fd, const std::filesystem::path& path, int depth, const Visitor& visit) const;

  std::unique_ptr<ScratchDirectory> dir_;
  std::string root_;
  std::uint64_t entries_ = 0;
};

// RIVUL_SQL_SPILL_DIR: the base directory of the SQL operators' spill stores
// when an operator names none; empty when unset.
std::string spill_dir_setting();

// The error of every spill failure: "SQL_SPILL_ERROR: " followed by `what`.
[[noreturn]] void throw_spill_error(std::string_view what);

}  // namespace rivul::sql
