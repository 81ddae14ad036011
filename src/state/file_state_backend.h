#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "state/in_memory_state_backend.h"
#include "state/state_backend.h"

namespace rivul {

// Live state in memory; each checkpoint is one payload file in the snapshot
// format, "checkpoint-<id>.snap" in the backend's directory, published by its
// integrity sidecar "<payload>.meta". Only persist, restore, purge and listing
// touch the disk. Persist may run on a snapshot worker thread while the stages
// keep working on the in-memory state.
class FileBackedStateBackend : public StateBackend {
 public:
  // Creates the directory with its parents.
  explicit FileBackedStateBackend(std::filesystem::path dir);
  ~FileBackedStateBackend() override;
  FileBackedStateBackend(const FileBackedStateBackend&) = delete;
  FileBackedStateBackend& operator=(const FileBackedStateBackend&) = delete;

  void set_memory_budget(std::shared_ptr<MemoryBudget> budget) override;

  void put(OperatorId op, std::string_view key, std::string_view value) override;
  std::optional<Bytes> get(OperatorId op, std::string_view key) const override;
  void erase(OperatorId op, std::string_view key) override;
  void scan(OperatorId op, const ScanFn& fn) const override;

  void stage_operator_rows(OperatorId op, CheckpointId checkpoint) override;
  // Capture and persist on the calling thread; the returned snapshot has no
  // bytes: the state is on disk and a restore of that id finds it by name.
  Snapshot snapshot(CheckpointId checkpoint) override;
  bool supports_async_persist() const override;
  CaptureHandle capture(CheckpointId checkpoint) override;
  Snapshot persist(CaptureHandle handle) override;
  // Bytes in the snapshot: restored as they are. No bytes: the payload of that
  // checkpoint in this backend's directory, verified first.
  void restore(const Snapshot& snapshot, const KeyGroupRange& range) override;
  void purge_checkpoint(CheckpointId checkpoint) override;
  // Ids of the payload files in the directory, in directory order.
  std::vector<CheckpointId> list_checkpoints() const override;

  void set_state_versions(StateVersionMap versions) override;
  StateVersionMap restored_state_versions() const override;
  void record_state_fingerprint(OperatorId op, const std::string& slot, std::uint64_t fingerprint) override;
  std::optional<std::uint64_t> restored_state_fingerprint(OperatorId op, const std::string& slot) const override;
  void clear_state_fingerprint(OperatorId op, const std::string& slot) override;

  Bytes export_arrow_snapshot() const override;
  std::optional<std::size_t> last_snapshot_bytes() const override;
  std::string description() const override;

  std::filesystem::path path_for(CheckpointId checkpoint) const;
  const std::filesystem::path& dir() const noexcept { return dir_; }

 private:
  void write_and_rename_(CheckpointId checkpoint, const Bytes& bytes);
  std::vector<std::uint64_t> snapshot_ids_on_disk_(std::uint64_t max_id) const;

  static constexpr std::uint64_t kNoSnapshot = UINT64_MAX;

  // Written by the snapshot worker, read by anyone.
  std::atomic<std::uint64_t> last_snapshot_bytes_{kNoSnapshot};
  std::filesystem::path dir_;
  InMemoryStateBackend inner_;
  std::atomic<std::uint64_t> part_counter_{0};
};

}  // namespace rivul
