#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tsl/ordered_map.h>

#include "json/string_hash.h"
#include "state/state_backend.h"

namespace rivul {

// Keeps materializations outside the changelog blobs; a blob then carries
// only the handle a materialization was stored under.
class ExternalMaterializationStore {
 public:
  virtual ~ExternalMaterializationStore();
  // Stores the bytes durably; returns the handle that reads them back.
  virtual std::string write(CheckpointId checkpoint, std::span<const std::byte> bytes) = 0;
  virtual std::vector<std::byte> read(const std::string& handle) = 0;
  virtual void erase(const std::string& handle) = 0;
  virtual std::string description() const = 0;
};

// "mat-<id>.bin" files in one directory; the handle is the file's path. A
// write goes through a temporary file, fsync and rename, and never replaces
// an existing file: when the name is taken it writes "mat-<id>-<n>.bin".
class FileMaterializationStore : public ExternalMaterializationStore {
 public:
  // Creates the directory with its parents; a failure shows at the first write.
  explicit FileMaterializationStore(const std::filesystem::path& dir);

  std::string write(CheckpointId checkpoint, std::span<const std::byte> bytes) override;
  std::vector<std::byte> read(const std::string& handle) override;
  void erase(const std::string& handle) override;
  std::string description() const override;

 private:
  std::filesystem::path dir_;
  std::atomic<std::uint64_t> part_counter_{0};
};

// Wraps a backend that holds the working state and answers every read, and
// logs the latest change of each (operator, key) pair since the last
// materialization, a full snapshot of that backend. A checkpoint is one blob:
// an IPC stream whose first row is the materialization (its bytes, or its
// store handle) and whose further rows are the log, so that one blob restores
// the state. The log is materialized at a checkpoint that finds it at the
// threshold, and at the end of every restore.
class ChangelogStateBackend : public StateBackend {
 public:
  static constexpr std::uint64_t kMaterializeThresholdBytes = 65536;
  // What a log entry counts beyond its key and value.
  static constexpr std::uint64_t kLogEntryOverhead = 64;

  // Row kinds of a blob.
  static constexpr std::uint8_t kInBlobMaterialization = 0;
  static constexpr std::uint8_t kPutRow = 1;
  static constexpr std::uint8_t kEraseRow = 2;
  static constexpr std::uint8_t kExternalMaterialization = 3;

  // Over a new in-memory backend, materializations in the blobs.
  ChangelogStateBackend();
  explicit ChangelogStateBackend(std::shared_ptr<StateBackend> inner,
                                 std::shared_ptr<ExternalMaterializationStore> store = nullptr);
  ~ChangelogStateBackend() override;
  ChangelogStateBackend(const ChangelogStateBackend&) = delete;
  ChangelogStateBackend& operator=(const ChangelogStateBackend&) = delete;

  // Set before the first checkpoint: persist then writes "changelog-<id>.snap"
  // files there, and purge removes them with the materializations that no
  // remaining blob names.
  void set_blob_dir(std::filesystem::path dir);
  const std::filesystem::path& blob_dir() const noexcept { return blob_dir_; }

  void put(OperatorId op, std::string_view key, std::string_view value) override;
  std::optional<Bytes> get(OperatorId op, std::string_view key) const override;
  void erase(OperatorId op, std::string_view key) override;
  void scan(OperatorId op, const ScanFn& fn) const override;

  // The operator's rows as they are now are what the checkpoint's blob holds
  // of it, whatever the operator writes before that checkpoint is taken.
  void stage_operator_rows(OperatorId op, CheckpointId checkpoint) override;
  Snapshot snapshot(CheckpointId checkpoint) override;
  bool supports_async_persist() const override;
  CaptureHandle capture(CheckpointId checkpoint) override;
  Snapshot persist(CaptureHandle handle) override;
  // One blob, or several in the multi-blob frame; keyed changes outside the
  // range are not replayed.
  void restore(const Snapshot& snapshot, const KeyGroupRange& range) override;
  void purge_checkpoint(CheckpointId checkpoint) override;

  void set_state_versions(StateVersionMap versions) override;
  StateVersionMap restored_state_versions() const override;
  void record_state_fingerprint(OperatorId op, const std::string& slot, std::uint64_t fingerprint) override;
  std::optional<std::uint64_t> restored_state_fingerprint(OperatorId op, const std::string& slot) const override;
  void clear_state_fingerprint(OperatorId op, const std::string& slot) override;

  Bytes export_arrow_snapshot() const override;
  std::optional<std::size_t> last_snapshot_bytes() const override;
  std::string description() const override;

  // No blob: empty; one: a copy; more: "RVMB", the count and each blob behind
  // its length, all little-endian 32-bit.
  static Bytes frame_blobs(std::span<const Bytes> blobs);
  std::filesystem::path blob_path_for(CheckpointId checkpoint) const;

 private:
  // Keyed by the operator id (8 bytes, most significant first) and the key,
  // in order of each pair's first change since the last materialization.
  struct LogEntry {
    Bytes value;
    bool erased = false;
  };
  using Log = tsl::ordered_map<std::string, LogEntry, TransparentStringHash, std::equal_to<>,
                               std::allocator<std::pair<std::string, LogEntry>>,
                               std::vector<std::pair<std::string, LogEntry>>>;
  // An operator's rows at its barrier: every pair changed since the
  // materialization, and every pair changed after the barrier, at their
  // values then (absent: no value).
  using StagedRows = tsl::ordered_map<std::string, std::optional<Bytes>, TransparentStringHash, std::equal_to<>,
                                      std::allocator<std::pair<std::string, std::optional<Bytes>>>,
                                      std::vector<std::pair<std::string, std::optional<Bytes>>>>;
  struct BlobRows;

  void log_change_(OperatorId op, std::string_view key, std::string_view value, bool erased);
  bool needs_prior_locked_(const std::string& index_key) const;
  void log_locked_(std::string index_key, std::string_view value, bool erased);
  // Takes a materialization for the checkpoint with the stages running: the
  // segments and the live log are set aside first, and put back in front of
  // what came meanwhile when the materialization fails.
  void materialize_(CheckpointId checkpoint, std::size_t logged);
  Bytes encode_(const BlobRows& rows) const;
  void remove_unreferenced_materializations_locked_(std::vector<std::string>& doomed);

  static constexpr std::uint64_t kNoSnapshot = UINT64_MAX;

  std::atomic<std::uint64_t> last_snapshot_bytes_{kNoSnapshot};
  std::shared_ptr<StateBackend> inner_;
  std::shared_ptr<ExternalMaterializationStore> store_;
  std::filesystem::path blob_dir_;
  std::atomic<std::uint64_t> part_counter_{0};
  // Orders captures, restores and purges among themselves; never taken by
  // reads or writes of state.
  std::mutex checkpoint_mu_;
  // What a capture reads out of the log, kept from capture to capture under
  // checkpoint_mu_.
  std::unique_ptr<BlobRows> capture_rows_;

  mutable std::mutex mu_;
  CheckpointId materialized_id_{};
  std::shared_ptr<const Bytes> materialized_bytes_;
  std::string materialized_handle_;
  // The changes since the last materialization: segments frozen by earlier
  // captures, oldest first, then the live log that writes go to. A capture
  // freezes the live log under the lock, a move, and reads the segments
  // after it; a frozen segment never changes.
  std::vector<std::shared_ptr<const Log>> frozen_;
  Log log_;
  // Of the frozen segments and the live log; a pair in several counts in each.
  std::uint64_t log_bytes_ = 0;
  // The segments a running materialization set aside, oldest first.
  std::vector<std::shared_ptr<const Log>> setting_aside_;
  std::map<std::uint64_t, std::map<std::uint64_t, StagedRows>> staged_;
  std::atomic<std::size_t> staged_count_{0};
  // The state's versions and fingerprints, which every blob carries; the
  // inner backend gets every change too, for its materializations.
  StateVersionMap versions_;
  StateFingerprintMap fingerprints_;
  // External mode: the handles this backend wrote, the handle each persisted
  // blob names, and those of captured blobs not persisted yet.
  std::set<std::string> written_handles_;
  std::map<std::uint64_t, std::string> blob_handles_;
  std::multimap<std::uint64_t, std::string> captured_handles_;
};

}  // namespace rivul
