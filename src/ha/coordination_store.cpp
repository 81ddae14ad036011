/*
 * Stores small records under string keys, as files below a root directory or through a factory
 * registered for the root's scheme. Writes that must not land twice or from an outdated leader
 * stage their bytes first, then take a lock file beside the record, check, commit, and sync after
 * letting go of the lock. The lock is a flock on the record's path plus ".wlock"; the fenced
 * writes and KeyLock must agree on that name to exclude each other. Fencing compares the epoch
 * read from a stored body with the writer's own. Stores are cached per root in a registry guarded
 * by one mutex.
 */
#include "ha/coordination_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/durable_file_write.h"
#include "core/names.h"
#include "logging/logging.h"

namespace rivul::cluster {

namespace {

namespace fs = std::filesystem;

std::string errno_text(int error) { return std::system_category().message(error); }

// Creates the missing directories of `dir` one level at a time with mode
// 0700; directories already there keep their mode. Failures are ignored:
// the write that follows reports what matters.
void create_private_parents(const fs::path& dir) {
  if (dir.empty()) return;
  fs::path at;
  for (const fs::path& part : dir) {
    at /= part;
    // The root itself needs no mkdir, and a trailing slash makes an empty last part.
    if (part == at.root_path() || part.empty()) continue;
    // EEXIST is the normal case, also when another process creates the same level at the same
    // moment.
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

// Every failure of the fenced write other than a refusal, with the errno
// of the call that failed.
class CasFailure : public state::DurableWriteError {
 public:
  using state::DurableWriteError::DurableWriteError;
};

// Gives the errno carried by a durable write's failure, or 0 for other exceptions, so that
// CasFailure can pass it on.
int error_of(const std::exception& e) {
  const auto* write = dynamic_cast<const state::DurableWriteError*>(&e);
  return write != nullptr ? write->error() : 0;
}

// Writes body if the record's stored epoch is not above epoch, and returns the stored epoch, with
// written telling which way it went. Failures to open, lock, stage or commit leave as CasFailure;
// what the reader throws passes through unchanged.
std::uint64_t cas_write(const fs::path& path, const std::string& body, std::uint64_t epoch,
                        const StoredEpochReader& reader, bool& written) {
  create_private_parents(path.parent_path());
  const std::string lock_path = path.string() + ".wlock";
  std::optional<state::detail::StagedWrite> staged;
  std::uint64_t stored = 0;
  {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
      throw CasFailure("cannot open write lock " + lock_path + "; refusing an unfenced metadata write", errno);
    // Closing the descriptor is what releases the flock, on every way out of this block,
    // exceptions included.
    struct Close {
      int fd;
      ~Close() { ::close(fd); }
    } close_on_exit{fd};
    // The bytes reach the disk before the lock is taken: a writer stopped
    // there (SIGSTOP, a stalled disk) must not hold up a newer one.
    try {
      staged.emplace(path, body);
    } catch (const std::exception& e) {
      throw CasFailure("durable write failed for " + path.string() + ": " + e.what(), error_of(e));
    }
    // Blocks until the current holder is done; a signal only restarts the wait.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      throw CasFailure("cannot take write lock " + lock_path + "; refusing an unfenced metadata write", errno);
    }
    if (!reader) throw std::bad_function_call();
    // Must be read under the lock. Read earlier, the epoch could be raised by another fenced
    // writer before the commit, which would then overwrite a newer record.
    stored = reader(path.string());
    // An equal epoch may write, so a leader can update its own record: with 5 stored, epoch 5
    // writes and epoch 4 is refused.
    written = stored <= epoch;
    if (written) {
      try {
        staged->commit();
      } catch (const std::exception& e) {
        throw CasFailure("durable write failed for " + path.string() + ": " + e.what(), error_of(e));
      }
    }
  }
  // Runs after the block has released the lock, so others do not wait for this disk.
  staged->sync();
  return stored;
}

// The exclusive lock of a key's record (path + ".wlock"), the one the fenced
// write takes, held for the object's life.
class KeyLock {
 public:
  explicit KeyLock(const fs::path& path) {
    create_private_parents(path.parent_path());
    const std::string lock_path = path.string() + ".wlock";
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0)
      throw std::runtime_error("coordination store: cannot open lock " + lock_path + ": " + errno_text(errno));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno. The descriptor is closed by hand because a
      // constructor that throws gets no destructor call.
      const int error = errno;
      ::close(fd_);
      throw std::runtime_error("coordination store: cannot lock " + lock_path + ": " + errno_text(error));
    }
  }
  ~KeyLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  // A copy would close the same descriptor twice and drop the lock early.
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;

 private:
  int fd_ = -1;
};

// Keeps each key as a file of the same relative path below the root. Every operation goes through
// resolve_, so a malformed key throws std::invalid_argument before the disk is touched.
class FilesystemCoordinationStore final : public CoordinationStore {
 public:
  explicit FilesystemCoordinationStore(const std::string& root) : root_(root), root_text_(root) {}

  void put(std::string_view key, std::string_view value) override {
    const fs::path path = resolve_(key);
    create_private_parents(path.parent_path());
    // Replaces whatever is there, with no look at an epoch; records that need fencing go through
    // the fenced calls.
    state::detail::write_string_fsync_rename(path, value);
  }

  bool put_if_absent(std::string_view key, std::string_view value) override {
    const fs::path path = resolve_(key);
    // A quick answer that saves staging a file; the check under the lock below is the one that
    // decides. symlink_status does not follow links, so a dangling link also counts as present.
    if (fs::exists(fs::symlink_status(path))) return false;
    create_private_parents(path.parent_path());
    state::detail::StagedWrite staged(path, value);
    {
      const KeyLock lock(path);
      // Repeated because another caller may have created the record while this one was staging.
      if (fs::exists(fs::symlink_status(path))) return false;
      staged.commit();
    }
    staged.sync();
    return true;
  }

  bool put_fenced_by(std::string_view fence_key, std::uint64_t epoch, const BodyEpochReader& reader,
                     std::string_view key, std::string_view value) override {
    const fs::path fence = resolve_(fence_key);
    const fs::path path = resolve_(key);
    create_private_parents(path.parent_path());
    state::detail::StagedWrite staged(path, value);
    {
      // Locks the fence's record, not the one being written. A fenced write of the fence takes the
      // same lock, so its epoch cannot be raised that way between the check and the commit.
      const KeyLock lock(fence);
      // With epoch 7 in the fence, a writer of epoch 6 is refused. A missing fence reads as 0 and
      // lets any epoch through.
      if (path_epoch_of_(reader)(fence.string()) > epoch) return false;
      staged.commit();
    }
    staged.sync();
    return true;
  }

  bool fenced_put(std::string_view key, std::string_view value, std::uint64_t epoch, const BodyEpochReader& reader,
                  const std::string& label) override {
    const fs::path path = resolve_(key);
    return fenced_metadata_cas_write(path, std::string(value), epoch, path_epoch_of_(reader), label);
  }

  bool fenced_put_quietly(std::string_view key, std::string_view value, std::uint64_t epoch,
                          const BodyEpochReader& reader) override {
    const fs::path path = resolve_(key);
    return fenced_metadata_cas_write_quietly(path, std::string(value), epoch, path_epoch_of_(reader));
  }

  std::optional<std::string> get(std::string_view key) override { return read_regular_(resolve_(key)); }

  bool exists(std::string_view key) override {
    std::error_code ec;
    // Follows links and accepts any kind of file, so a directory exists here although get gives
    // nothing for it.
    const fs::file_status status = fs::status(resolve_(key), ec);
    return !ec && fs::exists(status);
  }

  std::vector<std::string> list(std::string_view prefix) override {
    std::vector<std::string> out;
    // The prefix is a directory, not the start of a name: "a/b" lists what lies below a/b and does
    // not find "a/bc". A missing directory gives an empty list.
    const fs::path dir = resolve_(prefix);
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) return out;
    for (const fs::recursive_directory_iterator end; it != end;) {
      std::error_code status_ec;
      if (it->is_regular_file(status_ec) && !status_ec) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        // Lock files lie beside their records and are not keys, so they are left out.
        if (!(name.size() >= 6 && name.compare(name.size() - 6, 6, ".wlock") == 0)) {
          std::string text = path.string();
          // Cuts the root and the slashes after it, which leaves a key that get accepts: with root
          // "/data", "/data/x/y" becomes "x/y".
          if (text.rfind(root_text_, 0) == 0) {
            text.erase(0, root_text_.size());
            text.erase(0, text.find_first_not_of('/'));
          }
          out.push_back(std::move(text));
        }
      }
      it.increment(ec);
      // An error partway ends the walk; the keys found so far are returned.
      if (ec) break;
    }
    return out;
  }

  void remove(std::string_view key) override {
    // Failures are ignored, and removing a missing key is no error.
    std::error_code ec;
    fs::remove(resolve_(key), ec);
  }

 private:
  fs::path resolve_(std::string_view key) const {
    check_store_key(key);
    // Appending an empty path would add a trailing separator to the root.
    if (key.empty()) return root_;
    return root_ / fs::path(std::string(key));
  }

  static std::optional<std::string> read_regular_(const fs::path& path) {
    std::error_code ec;
    // Testing the type first keeps directories out, and also a FIFO, whose opening could block.
    if (!fs::is_regular_file(fs::status(path, ec)) || ec) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Refers to the caller's reader; used only during the call.
  static StoredEpochReader path_epoch_of_(const BodyEpochReader& reader) {
    return [&reader](const std::string& path) -> std::uint64_t {
      const std::optional<std::string> body = read_regular_(path);
      // A record that is missing or cannot be opened has epoch 0, which no writer's epoch is
      // below, so a first write goes through.
      if (!body) return 0;
      return reader(*body);
    };
  }

  fs::path root_;
  std::string root_text_;
};

// The mutex guards both maps. Factories are keyed by scheme, without "://", and cached stores by
// the full root text.
struct Registry {
  std::mutex mutex;
  std::map<std::string, CoordinationStoreFactory> factories;
  std::unordered_map<std::string, std::shared_ptr<CoordinationStore>> cache;
};

Registry& registry() {
  // Made on first use, so a scheme can be registered even during static initialization of another
  // source file.
  static Registry instance;
  return instance;
}

}  // namespace

void check_store_key(std::string_view key) {
  // The empty key stands for the root itself, as in a listing of everything.
  if (key.empty()) return;
  const auto refuse = [&](const char* why) {
    throw std::invalid_argument("coordination store: refusing the key '" + shown_name(key) + "': " + why);
  };
  // System calls end a path at the first NUL, so the file opened would not be the one the key
  // names.
  if (key.find('\0') != std::string_view::npos) refuse("it holds a NUL byte");
  // Joining an absolute path to the root with std::filesystem replaces the root.
  if (key.front() == '/') refuse("keys are relative");
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = key.find('/', start);
    const std::string_view segment = key.substr(start, slash == std::string_view::npos ? key.size() - start : slash - start);
    // Refuses "a//b" and also "a/", whose last segment is empty.
    if (segment.empty()) refuse("it holds an empty segment");
    if (segment == ".." || segment == ".") refuse("it climbs out of its directory");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
}

std::shared_ptr<CoordinationStore> make_coordination_store(const std::string& root) {
  Registry& reg = registry();
  std::unique_lock lock(reg.mutex);
  // The lookup is by exact text, so "/data" and "/data/" are two stores.
  if (const auto it = reg.cache.find(root); it != reg.cache.end()) return it->second;
  const std::size_t at = root.find("://");
  if (at == std::string::npos) {
    auto store = std::make_shared<FilesystemCoordinationStore>(root);
    reg.cache.emplace(root, store);
    return store;
  }
  const std::string scheme = root.substr(0, at);
  const auto factory_it = reg.factories.find(scheme);
  if (factory_it == reg.factories.end()) {
    throw std::runtime_error("coordination store: no implementation registered for scheme '" + scheme +
                             "' (root '" + root +
                             "'); a cluster must never silently coordinate on the wrong substrate");
  }
  // Copied because, once the mutex is released, a new registration may replace the map's own
  // factory.
  const CoordinationStoreFactory factory = factory_it->second;
  // The factory runs without the mutex, so a slow one holds up nobody and one that calls back into
  // this registry does not deadlock.
  lock.unlock();
  std::shared_ptr<CoordinationStore> made = factory(root);
  lock.lock();
  // Two threads may have made a store for the same root meanwhile; emplace keeps the first, and
  // both get that one.
  return reg.cache.emplace(root, std::move(made)).first->second;
}

void register_coordination_store_scheme(const std::string& scheme, CoordinationStoreFactory factory) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.factories[scheme] = std::move(factory);
  const std::string prefix = scheme + "://";
  for (auto it = reg.cache.begin(); it != reg.cache.end();) {
    if (it->first.rfind(prefix, 0) == 0)
      it = reg.cache.erase(it);
    else
      ++it;
  }
}

bool fenced_metadata_cas_write(const std::filesystem::path& path, const std::string& body, std::uint64_t epoch,
                               const StoredEpochReader& reader, const std::string& label) {
  bool written = false;
  std::uint64_t stored = 0;
  try {
    stored = cas_write(path, body, epoch, reader, written);
  } catch (const CasFailure& e) {
    log::error("coordinator.metadata", e.what());
    return false;
  }
  if (written) return true;
  std::string text = "refusing to overwrite " + path.string() + ": it was written by epoch " + std::to_string(stored) +
                     " and this coordinator is epoch " + std::to_string(epoch) +
                     ". Leadership has moved; this process is no longer authoritative.";
  if (!label.empty()) text += " " + label;
  log::error("coordinator.metadata", std::move(text));
  return false;
}

bool fenced_metadata_cas_write_quietly(const std::filesystem::path& path, const std::string& body,
                                       std::uint64_t epoch, const StoredEpochReader& reader) {
  bool written = false;
  // Failures leave as exceptions here, so false means one thing: a newer epoch holds the record.
  cas_write(path, body, epoch, reader, written);
  return written;
}

}  // namespace rivul::cluster
