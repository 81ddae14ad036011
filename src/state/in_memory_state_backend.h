#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

#include "core/string_hash.h"
#include "memory/keyed_memory_account.h"
#include "memory/memory_budget.h"
#include "state/state_backend.h"

namespace rivul {

// Every operator's entries in hash maps in this process; snapshots are the
// Arrow snapshot stream. One mutex serializes all stage threads and the
// snapshot worker; a snapshot holds it only while it copies out the rows of
// its point in time, and encodes them without it. Also the toolbox of rescaling: merging several former
// subtasks' payloads and picking out their operator state.
class InMemoryStateBackend : public StateBackend {
 public:
  using OperatorStateKeySet = std::set<std::pair<std::uint64_t, std::string>>;

  InMemoryStateBackend();
  ~InMemoryStateBackend() override;
  InMemoryStateBackend(const InMemoryStateBackend&) = delete;
  InMemoryStateBackend& operator=(const InMemoryStateBackend&) = delete;

  void set_memory_budget(std::shared_ptr<MemoryBudget> budget) override;

  void put(OperatorId op, std::string_view key, std::string_view value) override;
  std::optional<Bytes> get(OperatorId op, std::string_view key) const override;
  void erase(OperatorId op, std::string_view key) override;
  // Calls fn on a copy of the operator's entries, after unlocking: fn may call
  // back into this backend.
  void scan(OperatorId op, const ScanFn& fn) const override;

  void stage_operator_rows(OperatorId op, CheckpointId checkpoint) override;
  Snapshot snapshot(CheckpointId checkpoint) override;
  void restore(const Snapshot& snapshot, const KeyGroupRange& range) override;
  Snapshot combine_snapshots(std::vector<Snapshot> snapshots) const override;

  void set_state_versions(StateVersionMap versions) override;
  StateVersionMap restored_state_versions() const override;
  void record_state_fingerprint(OperatorId op, const std::string& slot, std::uint64_t fingerprint) override;
  std::optional<std::uint64_t> restored_state_fingerprint(OperatorId op, const std::string& slot) const override;
  void clear_state_fingerprint(OperatorId op, const std::string& slot) override;
  StateFingerprintMap state_fingerprints() const;

  Bytes export_arrow_snapshot() const override;
  std::optional<std::size_t> last_snapshot_bytes() const override;
  std::string description() const override;

  // Operators that have a table, empty ones included, in table order.
  std::vector<OperatorId> operator_ids() const;
  // Drops all entries and staged copies; keeps versions, fingerprints, the
  // budget and the last snapshot size.
  void clear();
  // Replaces this backend's versions and fingerprints by copies of another's,
  // each read and written under its own backend's lock.
  void copy_versions_and_fingerprints(const InMemoryStateBackend& from);

  // One payload holding every row of every input, in order, under the schema
  // and metadata of the first non-empty one.
  static Bytes merge_snapshot_bytes(std::span<const Bytes> payloads);
  // The (operator id, key) pairs of a payload's operator-state rows.
  static OperatorStateKeySet operator_state_keys(std::span<const std::byte> payload);
  // A payload of the operator-state rows not in `exclude` (may be null).
  static Bytes extract_operator_state_bytes(std::span<const std::byte> payload, const OperatorStateKeySet* exclude);

  // The decimal operator id, ':' and the key: the name of an entry's charge.
  static std::string memory_key_(OperatorId op, std::string_view key);

 private:
  using Entry = std::pair<std::string, Bytes>;
  // Dense: entries in one vector in insertion order; an erase moves the last
  // entry into the hole.
  using Table = tsl::ordered_map<std::string, Bytes, TransparentStringHash, std::equal_to<>, std::allocator<Entry>, std::vector<Entry>>;
  using TableSet = tsl::ordered_map<std::uint64_t, Table, std::hash<std::uint64_t>, std::equal_to<std::uint64_t>,
                                    std::allocator<std::pair<std::uint64_t, Table>>,
                                    std::vector<std::pair<std::uint64_t, Table>>>;

  // The rows of one point in time, taken under the lock in a form that stays
  // valid after it: keys copied, values referenced. While a capture runs, no
  // value it may reference is changed in place or freed (see retire_).
  struct CapturedRow {
    std::uint64_t op;
    std::size_t key_end;  // in CapturedRows::keys
    const std::byte* value;
    std::size_t value_size;
  };
  struct CapturedRows {
    std::vector<CapturedRow> rows;
    std::size_t count = 0;
    std::string keys;
    std::size_t key_bytes = 0;
    std::size_t value_bytes = 0;
    StateVersionMap versions;
    StateFingerprintMap fingerprints;
    MemoryReservation charge;
  };
  class CaptureScope;

  void charge_locked_(OperatorId op, std::string_view key, std::uint64_t retained);
  // Each operator's rows at a snapshot of `checkpoint` (its staged copy for
  // that checkpoint when there is one, else its live table); the live tables
  // alone for none.
  std::vector<std::pair<std::uint64_t, const Table*>> tables_locked_(std::optional<CheckpointId> checkpoint) const;
  // Sizes the buffers outside the lock from a first count, then copies under
  // it. The caller holds a CaptureScope from before the call until the rows
  // are no longer read.
  void capture_rows_(std::optional<CheckpointId> checkpoint, CapturedRows& out) const;
  bool is_live_locked_(std::uint64_t op, const Table* table) const;
  Bytes encode_(const CapturedRows& captured) const;
  // While a capture runs: keeps what it may still read alive until the last
  // capture ends, instead of freeing it.
  void retire_locked_(Bytes& value) const;
  void retire_locked_(TableSet& tables) const;
  std::size_t live_entries_locked_() const;

  std::shared_ptr<MemoryBudget> memory_budget_;
  KeyedMemoryAccount account_;
  std::map<std::uint64_t, std::map<std::uint64_t, MemoryReservation>> staged_reservations_;
  mutable std::mutex mutex_;
  TableSet operators_;
  std::map<std::uint64_t, TableSet> staged_;
  StateVersionMap state_versions_;
  StateFingerprintMap state_fingerprints_;
  std::int64_t last_snapshot_bytes_ = -1;
  std::size_t live_key_bytes_ = 0;  // of every live table's keys
  // Captures running, and what was replaced or dropped while they ran.
  mutable int captures_ = 0;
  mutable std::vector<Bytes> retired_values_;
  mutable std::vector<Table> retired_tables_;
  mutable std::vector<TableSet> retired_sets_;
};

}  // namespace rivul
