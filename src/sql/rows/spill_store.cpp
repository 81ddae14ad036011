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
constexpr std::size_t kSmallestFile = kLengthBytes + kDigestBytes;

std::span<const std::byte> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

bool exists_nofollow(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw std::filesystem::filesystem_error("spill store", p, std::error_code(errno, std::generic_category()));
}

// Stale directories are looked for once per process and base directory.
void remove_stale_once(const std::filesystem::path& base) {
  static std::mutex mutex;
  static std::set<std::string> done;
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(base, ec);
  const std::lock_guard lock(mutex);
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
  if (shared_writable || (st.st_uid != ::geteuid() && st.st_uid != 0)) {
    throw_spill_error(base_dir + " (a base directory others may write to without the sticky bit, or of another "
                                 "user)");
  }
  remove_stale_once(base_dir);
  try {
    dir_ = std::make_unique<ScratchDirectory>(base_dir, kPrefix);
  } catch (const std::runtime_error&) {
    throw_spill_error(base_dir);
  }
  root_ = dir_->path().native();
}

SpillStore::~SpillStore() = default;

std::filesystem::path SpillStore::path_for_(std::string_view key) const {
  const std::string name = sha256_hex(as_bytes(key));
  return std::filesystem::path(root_) / name.substr(0, 2) / name;
}

std::pair<std::string, std::vector<std::byte>> SpillStore::read_(const std::filesystem::path& file) const {
  auto entry = read_present_(file);
  if (!entry) throw_spill_error(file.native());
  return std::move(*entry);
}

std::optional<std::pair<std::string, std::vector<std::byte>>> SpillStore::read_present_(
    const std::filesystem::path& file) const {
  auto bytes = read_regular_file(file, false);
  if (!bytes && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
  if (!bytes || bytes->size() < kSmallestFile) throw_spill_error(file.native());
  std::uint64_t key_length = 0;
  for (std::size_t i = 0; i < kLengthBytes; ++i) key_length |= std::to_integer<std::uint64_t>((*bytes)[i]) << (8 * i);
  const std::size_t payload = bytes->size() - kDigestBytes;
  if (key_length > bytes->size() - kSmallestFile) throw_spill_error(file.native());
  const Sha256Digest digest = sha256_digest(std::span<const std::byte>(bytes->data(), payload));
  if (std::memcmp(digest.data(), bytes->data() + payload, kDigestBytes) != 0) throw_spill_error(file.native());
  std::string key(reinterpret_cast<const char*>(bytes->data()) + kLengthBytes, key_length);
  if (sha256_hex(as_bytes(key)) != file.filename().native()) throw_spill_error(file.native());
  std::vector<std::byte> value(bytes->begin() + static_cast<std::ptrdiff_t>(kLengthBytes + key_length),
                               bytes->begin() + static_cast<std::ptrdiff_t>(payload));
  return std::pair{std::move(key), std::move(value)};
}

void SpillStore::put(std::string_view key, std::span<const std::byte> value) {
  const std::filesystem::path path = path_for_(key);
  const bool existed = exists_nofollow(path);
  if (existed && read_(path).first != key) throw_spill_error(path.native());
  if (const std::string problem = create_private_directory(path.parent_path()); !problem.empty()) {
    throw_spill_error(path.native());
  }
  std::vector<std::byte> file(kLengthBytes + key.size() + value.size() + kDigestBytes);
  std::uint64_t length = key.size();
  for (std::size_t i = 0; i < kLengthBytes; ++i) file[i] = std::byte(length >> (8 * i));
  if (!key.empty()) std::memcpy(file.data() + kLengthBytes, key.data(), key.size());
  if (!value.empty()) std::memcpy(file.data() + kLengthBytes + key.size(), value.data(), value.size());
  const std::size_t payload = file.size() - kDigestBytes;
  const Sha256Digest digest = sha256_digest(std::span<const std::byte>(file.data(), payload));
  std::memcpy(file.data() + payload, digest.data(), kDigestBytes);
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  if (replace_private_file(path, temporary, file).status != NewFileResult::Status::written) {
    throw_spill_error(path.native());
  }
  if (!existed) ++entries_;
}

std::optional<std::vector<std::byte>> SpillStore::get(std::string_view key) const {
  const std::filesystem::path path = path_for_(key);
  auto entry = read_present_(path);
  if (!entry) return std::nullopt;
  if (entry->first != key) throw_spill_error(path.native());
  return std::move(entry->second);
}

void SpillStore::erase(std::string_view key) {
  const std::filesystem::path path = path_for_(key);
  const auto entry = read_present_(path);
  if (!entry) return;
  if (entry->first != key) throw_spill_error(path.native());
  std::filesystem::remove(path);
  if (entries_ > 0) --entries_;
}

void SpillStore::scan(const Visitor& visit) const {
  const std::filesystem::path root(root_);
  // The iterator descends into real directories only, never through a link.
  for (std::filesystem::recursive_directory_iterator it(root), end; it != end; ++it) {
    const std::filesystem::file_status status = it->symlink_status();
    if (std::filesystem::is_directory(status)) continue;
    const std::filesystem::path& file = it->path();
    const std::string name = file.filename().native();
    if (it.depth() == 0 && name == ScratchDirectory::kMarker) continue;
    if (file.extension() == ".tmp") continue;
    // A link or anything else that is not a plain file was not written here.
    if (!std::filesystem::is_regular_file(status)) throw_spill_error(file.native());
    auto [key, value] = read_(file);
    if (!visit(key, value)) return;
  }
}

}  // namespace rivul::sql
