/*
 * Spreads keyed state over an array of in-memory backends and makes them act as one. Calls for one
 * key go to the shard that shard_of picks, while scans, staging and changes to versions and
 * fingerprints go to every shard, so shard 0 can answer for all when those are read. Snapshots and
 * exports take cuts of all shards first, then read each one out and merge the payloads. restore
 * takes the opposite path and sends each entry through put.
 */
#include "state/sharded_in_memory_state_backend.h"

#include <algorithm>

namespace rivul {

ShardedInMemoryStateBackend::ShardedInMemoryStateBackend() = default;
ShardedInMemoryStateBackend::~ShardedInMemoryStateBackend() = default;

std::size_t ShardedInMemoryStateBackend::shard_of(std::string_view key) noexcept {
  if (key.empty()) return 0;
  // Going through signed char gives the same shard whether plain char is signed or not. A first
  // byte of 37 gives 37 % 16 = 5; bytes from 128 up are negative and clamp to shard 0. put, get
  // and erase must share this rule, or a stored key would not be found.
  const int first = std::max(0, static_cast<int>(static_cast<signed char>(key.front())));
  return static_cast<std::size_t>(first) % kShardCount;
}

void ShardedInMemoryStateBackend::put(OperatorId op, std::string_view key, std::string_view value) {
  shards_[shard_of(key)].put(op, key, value);
}

std::optional<StateBackend::Bytes> ShardedInMemoryStateBackend::get(OperatorId op, std::string_view key) const {
  return shards_[shard_of(key)].get(op, key);
}

void ShardedInMemoryStateBackend::erase(OperatorId op, std::string_view key) { shards_[shard_of(key)].erase(op, key); }

void ShardedInMemoryStateBackend::scan(OperatorId op, const ScanFn& fn) const {
  for (const auto& shard : shards_) shard.scan(op, fn);
}

void ShardedInMemoryStateBackend::stage_operator_rows(OperatorId op, CheckpointId checkpoint) {
  for (auto& shard : shards_) shard.stage_operator_rows(op, checkpoint);
}

Snapshot ShardedInMemoryStateBackend::snapshot(CheckpointId checkpoint) {
  // Every shard is fixed at once, so that the snapshot is one point in
  // time; then each is read out while writes go on.
  std::array<InMemoryStateBackend*, kShardCount> shards;
  for (std::size_t i = 0; i < kShardCount; ++i) shards[i] = &shards_[i];
  std::vector<InMemoryStateBackend::Cut> cuts = InMemoryStateBackend::begin_snapshots(shards, checkpoint);
  std::vector<Bytes> payloads;
  payloads.reserve(kShardCount);
  // Each cut goes back to the shard it was taken from; the shared index keeps the pairs together.
  for (std::size_t i = 0; i < kShardCount; ++i)
    payloads.push_back(shards_[i].finish_snapshot(std::move(cuts[i])).bytes);
  return Snapshot{checkpoint, InMemoryStateBackend::merge_snapshot_bytes(payloads)};
}

void ShardedInMemoryStateBackend::restore(const Snapshot& snapshot, const KeyGroupRange& range) {
  // Read and checked in full before any shard changes, so a refused payload
  // leaves the shards as they were.
  InMemoryStateBackend restored;
  restored.restore(snapshot, range);
  // All shards get the same versions and fingerprints, which lets the restored_ getters ask shard
  // 0 alone.
  for (auto& shard : shards_) shard.copy_versions_and_fingerprints(restored);
  for (const OperatorId op : restored.operator_ids()) {
    // The scan runs over the local backend while put writes to the shards, so no shard is changed
    // while it is being scanned. Entries already in the shards under other keys stay.
    restored.scan(op, [&](std::string_view key, std::string_view value) { put(op, key, value); });
  }
}

Snapshot ShardedInMemoryStateBackend::combine_snapshots(std::vector<Snapshot> snapshots) const {
  // The result takes the id of the last snapshot in the list, or 0 for an empty list, so the order
  // of the list matters.
  const CheckpointId id = snapshots.empty() ? CheckpointId(0) : snapshots.back().checkpoint_id;
  std::vector<Bytes> payloads;
  payloads.reserve(snapshots.size());
  for (auto& s : snapshots) payloads.push_back(std::move(s.bytes));
  return Snapshot{id, InMemoryStateBackend::merge_snapshot_bytes(payloads)};
}

void ShardedInMemoryStateBackend::set_state_versions(StateVersionMap versions) {
  for (auto& shard : shards_) shard.set_state_versions(versions);
}

StateVersionMap ShardedInMemoryStateBackend::restored_state_versions() const {
  return shards_[0].restored_state_versions();
}

void ShardedInMemoryStateBackend::record_state_fingerprint(OperatorId op, const std::string& slot,
                                                           std::uint64_t fingerprint) {
  for (auto& shard : shards_) shard.record_state_fingerprint(op, slot, fingerprint);
}

std::optional<std::uint64_t> ShardedInMemoryStateBackend::restored_state_fingerprint(OperatorId op,
                                                                                     const std::string& slot) const {
  return shards_[0].restored_state_fingerprint(op, slot);
}

void ShardedInMemoryStateBackend::clear_state_fingerprint(OperatorId op, const std::string& slot) {
  for (auto& shard : shards_) shard.clear_state_fingerprint(op, slot);
}

StateBackend::Bytes ShardedInMemoryStateBackend::export_arrow_snapshot() const {
  std::array<const InMemoryStateBackend*, kShardCount> shards;
  for (std::size_t i = 0; i < kShardCount; ++i) shards[i] = &shards_[i];
  // All cuts are requested in one call before the first shard is read out, as in snapshot; the
  // export carries no checkpoint id.
  std::vector<InMemoryStateBackend::Cut> cuts = InMemoryStateBackend::begin_exports(shards);
  std::vector<Bytes> payloads;
  payloads.reserve(kShardCount);
  for (std::size_t i = 0; i < kShardCount; ++i) payloads.push_back(shards_[i].finish_export(std::move(cuts[i])));
  return InMemoryStateBackend::merge_snapshot_bytes(payloads);
}

std::string ShardedInMemoryStateBackend::description() const {
  return "sharded in-memory state backend (" + std::to_string(kShardCount) + " shards)";
}

}  // namespace rivul
