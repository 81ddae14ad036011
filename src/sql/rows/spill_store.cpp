/*
 * Stores each key in a file of its own inside a private scratch directory and verifies a file
 * before trusting its contents. put, get and erase hash the key, open its subdirectory relative to
 * the held descriptor and pass any file found there through read_present_; scan walks the tree
 * with the same check. A missing file or subdirectory means an absent key, while a damaged file
 * throws. put and erase learn from that read whether the key existed, which keeps entries_ right.
 */
#include "sql/rows/spill_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/private_files.h"
#include "core/sha256.h"

namespace rivul::sql {

namespace {

constexpr std::string_view kPrefix = "rivul-sql-spill-";
constexpr std::size_t kLengthBytes = 8;
constexpr std::size_t kDigestBytes = 32;
// A file is key length, key, value and digest, so an empty key with an empty value still takes 8 +
// 32 = 40 bytes.
constexpr std::size_t kSmallestFile = kLengthBytes + kDigestBytes;

std::span<const std::byte> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// The key's file name and the directory (inside the store's) that holds it.
struct KeyFile {
  std::string dir;
  std::string name;
};

KeyFile key_file(std::string_view key) {
  std::string name = sha256_hex(as_bytes(key));
  // Braced initializers run left to right, so substr reads the name before it is moved from. A
  // hash starting "ab3f" goes into directory "ab" under its full name.
  return {name.substr(0, 2), std::move(name)};
}

// Stale directories are looked for once per process and base directory.
void remove_stale_once(const std::filesystem::path& base) {
  static std::mutex mutex;
  static std::set<std::string> done;
  std::error_code ec;
  // Different spellings of one directory should count as one base; if resolving fails, the path is
  // used as given.
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(base, ec);
  const std::lock_guard lock(mutex);
  // The lock is held through the removal, so a second store on the same base waits until it is
  // over.
  if (!done.insert((ec ? base : canonical).native()).second) return;
  remove_stale_scratch_directories(base, kPrefix);
}

}  // namespace

std::string spill_dir_setting() {
  const char* value = std::getenv("RIVUL_SQL_SPILL_DIR");
  return value != nullptr ? std::string(value) : std::string();
}

void throw_spill_error(std::string_view what) { throw std::runtime_error("SQL_SPILL_ERROR: " + std::string(what)); }

SpillStore::SpillStore(const std::string& base_dir) {
  struct stat st {};
  if (::stat(base_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw_spill_error(base_dir);
  // Whoever may rename entries of the base could swap the store's directory
  // for one of their own and forge its files: only its owner (this user or
  // root), and others only where the sticky bit stops them.
  const bool shared_writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
  // Mode 1777 owned by root passes because of the sticky bit; 0777 and 0775 are refused whoever
  // owns the directory.
  if (shared_writable || (st.st_uid != ::geteuid() && st.st_uid != 0)) {
    throw_spill_error(base_dir + " (a base directory others may write to without the sticky bit, or of another "
                                 "user)");
  }
  // Comes after the checks, so nothing is removed under a base that was refused.
  remove_stale_once(base_dir);
  try {
    dir_ = std::make_unique<ScratchDirectory>(base_dir, kPrefix);
  } catch (const std::runtime_error&) {
    throw_spill_error(base_dir);
  }
  root_ = dir_->path().native();
}

// Defined here because the header only declares ScratchDirectory, and unique_ptr needs the
// complete type to delete it.
SpillStore::~SpillStore() = default;

// Every file is opened, made, renamed and removed relative to the held
// directory, never by its path: once the store's directory or its base is
// renamed or swapped for a link, its files still go to the directory it made.

std::filesystem::path SpillStore::path_for_(std::string_view key) const {
  // put, get and erase use this path only to name the file in errors.
  const KeyFile file = key_file(key);
  return std::filesystem::path(root_) / file.dir / file.name;
}

std::optional<std::pair<std::string, std::vector<std::byte>>> SpillStore::read_present_(
    int dir_fd, const std::string& name, const std::filesystem::path& path) const {
  auto bytes = read_regular_file_at(dir_fd, name, false);
  // errno must still be the one the read left, so no other call may come between.
  if (!bytes && errno == ENOENT) return std::nullopt;
  if (!bytes || bytes->size() < kSmallestFile) throw_spill_error(path.native());
  std::uint64_t key_length = 0;
  // The length is little-endian: bytes 5, 1 and then zeros give 5 + 256 = 261.
  for (std::size_t i = 0; i < kLengthBytes; ++i) key_length |= std::to_integer<std::uint64_t>((*bytes)[i]) << (8 * i);
  const std::size_t payload = bytes->size() - kDigestBytes;
  // The size is at least kSmallestFile here, so the subtraction cannot wrap, while adding to a
  // corrupt key_length could. A 50-byte file allows a key of at most 10 bytes.
  if (key_length > bytes->size() - kSmallestFile) throw_spill_error(path.native());
  const Sha256Digest digest = sha256_digest(std::span<const std::byte>(bytes->data(), payload));
  if (std::memcmp(digest.data(), bytes->data() + payload, kDigestBytes) != 0) throw_spill_error(path.native());
  std::string key(reinterpret_cast<const char*>(bytes->data()) + kLengthBytes, key_length);
  // The digest still matches when an intact file sits under another name; hashing the stored key
  // catches that.
  if (sha256_hex(as_bytes(key)) != name) throw_spill_error(path.native());
  std::vector<std::byte> value(bytes->begin() + static_cast<std::ptrdiff_t>(kLengthBytes + key_length),
                               bytes->begin() + static_cast<std::ptrdiff_t>(payload));
  return std::pair{std::move(key), std::move(value)};
}

void SpillStore::put(std::string_view key, std::span<const std::byte> value) {
  const KeyFile names = key_file(key);
  const std::filesystem::path path = path_for_(key);
  const UniqueFd dir(open_private_directory_at(dir_->fd(), names.dir, true));
  if (dir.get() < 0) throw_spill_error(path.native());
  // Reading the old entry first tells a replacement from a new key, and makes put fail on a
  // damaged file instead of overwriting it.
  const auto present = read_present_(dir.get(), names.name, path);
  // The stored key already hashes to this name, so a different key here means two keys with the
  // same SHA-256.
  if (present && present->first != key) throw_spill_error(path.native());
  std::vector<std::byte> file(kLengthBytes + key.size() + value.size() + kDigestBytes);
  std::uint64_t length = key.size();
  for (std::size_t i = 0; i < kLengthBytes; ++i) file[i] = std::byte(length >> (8 * i));
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!key.empty()) std::memcpy(file.data() + kLengthBytes, key.data(), key.size());
  if (!value.empty()) std::memcpy(file.data() + kLengthBytes + key.size(), value.data(), value.size());
  const std::size_t payload = file.size() - kDigestBytes;
  const Sha256Digest digest = sha256_digest(std::span<const std::byte>(file.data(), payload));
  std::memcpy(file.data() + payload, digest.data(), kDigestBytes);
  // The temporary name ends in ".tmp", which scan_ skips, so a leftover is not taken for an entry.
  if (replace_private_file_at(dir.get(), names.name, names.name + ".tmp", file).status !=
      NewFileResult::Status::written) {
    throw_spill_error(path.native());
  }
  if (!present) ++entries_;
}

std::optional<std::vector<std::byte>> SpillStore::get(std::string_view key) const {
  const KeyFile names = key_file(key);
  const std::filesystem::path path = path_for_(key);
  const UniqueFd dir(open_private_directory_at(dir_->fd(), names.dir, false));
  if (dir.get() < 0) {
    // Only put creates subdirectories, so a missing one means no key with this hash prefix is
    // stored.
    if (errno == ENOENT) return std::nullopt;
    throw_spill_error(path.native());
  }
  auto entry = read_present_(dir.get(), names.name, path);
  if (!entry) return std::nullopt;
  if (entry->first != key) throw_spill_error(path.native());
  return std::move(entry->second);
}

void SpillStore::erase(std::string_view key) {
  const KeyFile names = key_file(key);
  const std::filesystem::path path = path_for_(key);
  const UniqueFd dir(open_private_directory_at(dir_->fd(), names.dir, false));
  if (dir.get() < 0) {
    if (errno == ENOENT) return;
    throw_spill_error(path.native());
  }
  const auto entry = read_present_(dir.get(), names.name, path);
  if (!entry) return;
  if (entry->first != key) throw_spill_error(path.native());
  // A file that is already gone is accepted, since the key is absent either way.
  if (::unlinkat(dir.get(), names.name.c_str(), 0) != 0 && errno != ENOENT) throw_spill_error(path.native());
  if (entries_ > 0) --entries_;
}

void SpillStore::scan(const Visitor& visit) const { scan_(dir_->fd(), root_, 0, visit); }

bool SpillStore::scan_(int dir_fd, const std::filesystem::path& path, int depth, const Visitor& visit) const {
  const auto entries = list_directory_at(dir_fd);
  if (!entries) throw_spill_error(path.native());
  for (const DirectoryEntry& entry : *entries) {
    const std::filesystem::path file = path / entry.name;
    if (entry.type == S_IFDIR) {
      const UniqueFd sub(open_private_directory_at(dir_fd, entry.name, false));
      if (sub.get() < 0) throw_spill_error(file.native());
      // Passing false up through each level ends the whole scan, not just this subdirectory.
      if (!scan_(sub.get(), file, depth + 1, visit)) return false;
      continue;
    }
    if (depth == 0 && entry.name == ScratchDirectory::kMarker) continue;
    if (file.extension() == ".tmp") continue;
    // A link or anything else that is not a plain file was not written here.
    if (entry.type != S_IFREG) throw_spill_error(file.native());
    auto present = read_present_(dir_fd, entry.name, file);
    if (!present) continue;  // removed meanwhile
    if (!visit(present->first, present->second)) return false;
  }
  return true;
}

}  // namespace rivul::sql
