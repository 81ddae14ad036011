#pragma once

// The small durable key/value store beside a cluster: HA records under the
// coordinator's HA directory, checkpoint markers, id records and commit
// receipts under a job's checkpoint directory. A root text with "://" names
// a store registered for its scheme; any other root is a local directory.
// One store object per root text and process.
//
// Keys are relative, '/'-separated names. A key that is absolute or holds an
// empty segment, "..", "." or NUL is refused with std::invalid_argument by
// every operation; the empty key names the root itself. Records and lock
// files the local store creates are 0600, its directories 0700.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rivul::cluster {

class CoordinationStore {
 public:
  using BodyEpochReader = std::function<std::uint64_t(const std::string& body)>;

  virtual ~CoordinationStore() = default;
  // Replaces the value durably. Throws on a failed write (the old value stays).
  virtual void put(std::string_view key, std::string_view value) = 0;
  // Writes only when nothing (file, directory, anything) is at the key; under
  // the key's lock. True when this call wrote.
  virtual bool put_if_absent(std::string_view key, std::string_view value) = 0;
  // The fenced compare-and-write: written when the epoch stored in the
  // current record (read with `reader`; 0 without a record) is at most
  // `epoch`. Refusals and failures are logged with `label`; false.
  virtual bool fenced_put(std::string_view key, std::string_view value, std::uint64_t epoch,
                          const BodyEpochReader& reader, const std::string& label) = 0;
  // The same without logging: false on a refusal, throws on a failure.
  virtual bool fenced_put_quietly(std::string_view key, std::string_view value, std::uint64_t epoch,
                                  const BodyEpochReader& reader) = 0;
  // Writes `value` at `key` while holding the fenced-write lock of
  // `fence_key`, only when the epoch stored there (read with `reader`; 0
  // without a record) is at most `epoch`. True when written; throws on a
  // failed write.
  virtual bool put_fenced_by(std::string_view fence_key, std::uint64_t epoch, const BodyEpochReader& reader,
                             std::string_view key, std::string_view value) = 0;
  // The value of a regular file at the key; nothing otherwise.
  virtual std::optional<std::string> get(std::string_view key) = 0;
  // Anything at the key (a dangling link counts as nothing).
  virtual bool exists(std::string_view key) = 0;
  // Keys of the regular files under the prefix, relative to the root, in
  // walk order; lock files are never listed.
  virtual std::vector<std::string> list(std::string_view prefix) = 0;
  // Removes a file or an empty directory; errors are ignored.
  virtual void remove(std::string_view key) = 0;
};

using CoordinationStoreFactory = std::function<std::shared_ptr<CoordinationStore>(const std::string& root)>;

// The store of `root`, cached per root text. Throws std::runtime_error for a
// scheme without a registered factory.
std::shared_ptr<CoordinationStore> make_coordination_store(const std::string& root);
// Registers (or replaces) the factory of `scheme` (without "://") and drops
// the cached stores of that scheme.
void register_coordination_store_scheme(const std::string& scheme, CoordinationStoreFactory factory);

// Throws std::invalid_argument unless `key` is a relative key as above.
void check_store_key(std::string_view key);

// The stored-epoch reader of the fenced write: given the record's path, the
// epoch stored in it; 0 when there is no record.
using StoredEpochReader = std::function<std::uint64_t(const std::string& path)>;

// Writes `body` to `path` durably when the stored epoch is at most `epoch`,
// under an exclusive flock on path + ".wlock" held across the read and the
// rename of the bytes flushed beforehand. The logging form logs refusals and failures ("coordinator.metadata")
// and answers false; the quiet form answers false on a refusal and throws
// state::DurableWriteError (with the errno of the call that failed, when
// one did) on a failure.
bool fenced_metadata_cas_write(const std::filesystem::path& path, const std::string& body, std::uint64_t epoch,
                               const StoredEpochReader& reader, const std::string& label);
bool fenced_metadata_cas_write_quietly(const std::filesystem::path& path, const std::string& body,
                                       std::uint64_t epoch, const StoredEpochReader& reader);

}  // namespace rivul::cluster
