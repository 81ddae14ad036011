#pragma once

#include <atomic>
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

#include "json/string_hash.h"
#include "memory/keyed_memory_account.h"
#include "memory/memory_budget.h"
#include "state/state_backend.h"

namespace rivul {

// Every operator's entries in hash maps in this process; snapshots are the
// Arrow snapshot stream. One mutex serializes the stage threads. A snapshot
// fixes its point in time under the lock in O(operators) and then copies the
// rows out a slice per hold of the lock while stages keep writing: a write to
// an entry the snapshot has not copied yet hands the entry's old value to it
// first (copy-on-write per entry). Also the toolbox of rescaling: merging
// several former subtasks' payloads and picking out their operator state.
class InMemoryStateBackend : public StateBackend {
 public:
  using OperatorStateKeySet = std::set<std::pair<std::uint64_t, std::string>>;

  InMemoryStateBackend();
  ~InMemoryStateBackend() override;
  InMemoryStateBackend(const InMemoryStateBackend&) = delete;
  InMemoryStateBackend& operator=(const InMemoryStateBackend&) = delete;

  void set_memory_budget(std::shared_ptr<MemoryBudget> budget) override;

  void put(OperatorId op, std::string_view key, std::string_view value) override;
  // put, which also leaves `mark` (non-zero) on the entry; true when the
  // entry carried it already. Nothing else sets or reads a mark, and a new
  // entry carries none: a layer above keeps a fact about the key there
  // (the remote-read backend: written since its changes were last taken)
  // and learns it without a table of its own.
  bool put_marked(OperatorId op, std::string_view key, std::string_view value, std::uint64_t mark);
  std::optional<Bytes> get(OperatorId op, std::string_view key) const override;
  void erase(OperatorId op, std::string_view key) override;
  // Calls fn(i, value) for each of the keys key_at(0) .. key_at(count - 1)
  // under one hold of the lock, with a null value for an absent key. fn
  // must not call back into this backend; every other thread waits for it.
  void read_many(OperatorId op, std::size_t count, const std::function<std::string_view(std::size_t)>& key_at,
                 const std::function<void(std::size_t, const std::string_view*)>& fn) const;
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

  // A snapshot in two steps, so that several backends (the shards of one
  // state) can be fixed at one point in time before any is read out.
  // begin_snapshots fixes, for each backend, the rows snapshot(checkpoint)
  // would write, holding every backend's lock at once for O(operators);
  // finish_snapshot reads one out, encodes it, prunes and reports as
  // snapshot does. A cut that ends unfinished writes nothing. One cut at a
  // time per backend: a second one, a restore or a clear waits until it has
  // ended.
  class Cut;
  static std::vector<Cut> begin_snapshots(std::span<InMemoryStateBackend* const> backends, CheckpointId checkpoint);
  Snapshot finish_snapshot(Cut cut);
  // The same for export_arrow_snapshot: the live rows only, nothing pruned
  // or reported.
  static std::vector<Cut> begin_exports(std::span<const InMemoryStateBackend* const> backends);
  Bytes finish_export(Cut cut) const;

  // Operators that have a table, empty ones included, in table order.
  std::vector<OperatorId> operator_ids() const;
  // Drops all entries and staged copies; keeps versions, fingerprints, the
  // budget and the last snapshot size.
  void clear();
  // Replaces this backend's versions and fingerprints.
  void set_versions_and_fingerprints(StateVersionMap versions, StateFingerprintMap fingerprints);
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
  struct Walk;

  // A value and the write epoch that last set it.
  struct Value {
    Bytes bytes;
    std::uint64_t stamp = 0;
    std::uint64_t mark = 0;  // see put_marked
  };
  using Entry = std::pair<std::string, Value>;
  // Dense: entries in one vector in insertion order; an erase moves the last
  // entry into the hole.
  using Table = tsl::ordered_map<std::string, Value, TransparentStringHash, std::equal_to<>, std::allocator<Entry>, std::vector<Entry>>;
  using TableSet = tsl::ordered_map<std::uint64_t, Table, std::hash<std::uint64_t>, std::equal_to<std::uint64_t>,
                                    std::allocator<std::pair<std::uint64_t, Table>>,
                                    std::vector<std::pair<std::uint64_t, Table>>>;
  // A staged copy never changes once made, so a snapshot reads it without
  // the copy-on-write of live tables.
  struct Staged {
    std::shared_ptr<const Table> table;
    std::size_t key_bytes = 0;
    std::size_t value_bytes = 0;
  };
  using StagedSet = tsl::ordered_map<std::uint64_t, Staged>;

  void charge_locked_(OperatorId op, std::string_view key, std::uint64_t retained);
  // put and put_marked (a zero mark leaves the entry's); the caller holds mutex_.
  bool put_locked_(OperatorId op, std::string_view key, std::string_view value, std::uint64_t mark);
  static std::vector<Cut> begin_cuts_(std::span<const InMemoryStateBackend* const> backends,
                                      std::optional<CheckpointId> checkpoint);
  // Fixes the walk's rows; the caller holds cut_mutex_ and mutex_.
  void fix_cut_locked_(Walk& walk) const;
  // Reads the cut's rows out a slice at a time and encodes them.
  Bytes read_cut_(Walk& walk) const;
  // Before a write changes or moves the entry at `index` of the operator's
  // live table: the running snapshot gets a copy of its old value if it
  // still needs it.
  void hand_over_locked_(std::uint64_t op, std::size_t index, const Entry& entry) const;
  std::size_t live_entries_locked_() const;
  // A snapshot's thread takes mutex_ once per slice against writers that
  // take it back-to-back; an unfair mutex would let them keep it for
  // seconds. While the snapshot waits, writers and readers queue behind it
  // on snapshot_gate_, so each waits one slice at most and a snapshot ends
  // in the time its copying takes.
  void let_snapshot_first_() const;
  std::unique_lock<std::mutex> lock_ahead_of_writers_() const;

  std::shared_ptr<MemoryBudget> memory_budget_;
  KeyedMemoryAccount account_;
  std::map<std::uint64_t, std::map<std::uint64_t, MemoryReservation>> staged_reservations_;
  // Held by a snapshot from its start to its end, and by restore and clear;
  // taken before mutex_.
  mutable std::mutex cut_mutex_;
  mutable std::mutex mutex_;
  mutable std::mutex snapshot_gate_;
  mutable std::atomic<bool> snapshot_waiting_{false};
  TableSet operators_;
  std::map<std::uint64_t, StagedSet> staged_;
  StateVersionMap state_versions_;
  StateFingerprintMap state_fingerprints_;
  std::int64_t last_snapshot_bytes_ = -1;
  std::size_t live_key_bytes_ = 0;    // of every live table's keys
  std::size_t live_value_bytes_ = 0;  // and values
  // Writes stamp their entries with it; a snapshot takes everything stamped
  // up to the epoch it ends.
  mutable std::uint64_t epoch_ = 1;
  mutable Walk* walk_ = nullptr;  // of the running snapshot
  // The row buffers of the last snapshot, with their memory, for the next
  // one; held under cut_mutex_.
  struct KeptRows;
  mutable std::unique_ptr<KeptRows> kept_rows_;
};

// A snapshot's point in time, held until it is read out or dropped.
class InMemoryStateBackend::Cut {
 public:
  Cut(Cut&& other) noexcept;
  Cut& operator=(Cut&&) = delete;
  ~Cut();

 private:
  friend class InMemoryStateBackend;
  Cut(const InMemoryStateBackend& backend, std::unique_lock<std::mutex> serial, std::unique_ptr<Walk> walk);

  const InMemoryStateBackend* backend_;
  std::unique_lock<std::mutex> serial_;
  std::unique_ptr<Walk> walk_;
};

}  // namespace rivul
