#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "state/in_memory_state_backend.h"
#include "state/state_backend.h"

namespace rivul {

// Sixteen in-memory backends, each behind its own lock, so that stages working
// on keys of different shards do not contend. A key's shard is its key group
// modulo 16; operator state and empty keys live in shard 0. Snapshots are the
// merge of the shards' payloads, in the in-memory backend's format, so either
// backend restores the other's checkpoints.
class ShardedInMemoryStateBackend : public StateBackend {
 public:
  static constexpr std::size_t kShardCount = 16;

  ShardedInMemoryStateBackend();
  ~ShardedInMemoryStateBackend() override;
  ShardedInMemoryStateBackend(const ShardedInMemoryStateBackend&) = delete;
  ShardedInMemoryStateBackend& operator=(const ShardedInMemoryStateBackend&) = delete;

  void put(OperatorId op, std::string_view key, std::string_view value) override;
  std::optional<Bytes> get(OperatorId op, std::string_view key) const override;
  void erase(OperatorId op, std::string_view key) override;
  // Shard 0's entries first, then shard 1's, and so on.
  void scan(OperatorId op, const ScanFn& fn) const override;

  // Every shard stages its part of the operator's rows.
  void stage_operator_rows(OperatorId op, CheckpointId checkpoint) override;
  // Every shard fixed at one point in time, then read out one after another
  // while writes go on.
  Snapshot snapshot(CheckpointId checkpoint) override;
  // Adds the restored entries to the shards; versions and fingerprints are
  // replaced in every shard.
  void restore(const Snapshot& snapshot, const KeyGroupRange& range) override;
  Snapshot combine_snapshots(std::vector<Snapshot> snapshots) const override;

  void set_state_versions(StateVersionMap versions) override;
  StateVersionMap restored_state_versions() const override;
  void record_state_fingerprint(OperatorId op, const std::string& slot, std::uint64_t fingerprint) override;
  std::optional<std::uint64_t> restored_state_fingerprint(OperatorId op, const std::string& slot) const override;
  void clear_state_fingerprint(OperatorId op, const std::string& slot) override;

  Bytes export_arrow_snapshot() const override;
  std::string description() const override;

  // The shard of a key: the first byte as a signed value, clamped at 0, low
  // four bits.
  static std::size_t shard_of(std::string_view key) noexcept;

 private:
  std::array<InMemoryStateBackend, kShardCount> shards_;
};

}  // namespace rivul
