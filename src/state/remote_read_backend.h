#pragma once

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>
#include <tsl/ordered_set.h>

#include "async/completion_executor.h"
#include "json/string_hash.h"
#include "state/byte_arena.h"
#include "state/in_memory_state_backend.h"
#include "state/remote_pool.h"

namespace rivul {

// Working state split between a local hot tier and a remote pool. Writes land
// in the hot tier; a checkpoint commits what changed since the previous one to
// the pool as a change set, and its snapshot carries no bytes. A read that
// misses the hot tier loads the key from the pool checkpoint last committed or
// restored, and keeps it. Clean entries beyond the hot tier's byte bound are
// evicted, least recently written or loaded first; entries not yet committed
// never are. Each pool checkpoint also keeps the state versions and
// fingerprints of its capture; restore points the backend at a pool
// checkpoint and takes those.
//
// Without a pool it stores, snapshots and restores as the in-memory backend.
class RemoteReadBackend final : public StateBackend {
 public:
  // A null executor becomes a thread pool of io_threads threads. A
  // hot_max_bytes of 0 turns eviction off.
  RemoteReadBackend(std::shared_ptr<RemotePool> pool, std::size_t io_threads, std::uint64_t hot_max_bytes,
                    std::shared_ptr<async::CompletionExecutor> executor = nullptr);
  ~RemoteReadBackend() override;
  RemoteReadBackend(const RemoteReadBackend&) = delete;
  RemoteReadBackend& operator=(const RemoteReadBackend&) = delete;

  // Ignored: the hot tier is bounded by its byte bound instead.
  void set_memory_budget(std::shared_ptr<MemoryBudget> budget) override;

  void put(OperatorId op, std::string_view key, std::string_view value) override;
  std::optional<Bytes> get(OperatorId op, std::string_view key) const override;
  void erase(OperatorId op, std::string_view key) override;

  bool supports_async_get() const override;
  // A miss loads on the executor when the awaiting thread registered an
  // asynchronous resume scheduler, and resumes through that thread's
  // scheduler (the deadline one when set); otherwise it loads at once on the
  // awaiting thread. A failed load fails the read, never reads as absent.
  async::Task<std::optional<Bytes>> get_async(OperatorId op, std::string_view key) const override;
  async::Task<std::optional<Bytes>> get_async(OperatorId op, std::string_view key,
                                              std::uint64_t deadline) const override;
  // All misses in one pool read.
  async::Task<std::vector<std::optional<Bytes>>> get_many_async(
      OperatorId op, const std::vector<std::string>& keys) const override;
  async::Task<void> get_many_async_into(OperatorId op, const std::vector<std::string>& keys,
                                        std::vector<std::optional<Bytes>>& out) const override;
  // Per thread: each registers (or clears, with an empty function) its own.
  void set_async_resume_scheduler(std::function<void(std::coroutine_handle<>)> scheduler) override;
  void set_deadline_resume_scheduler(std::function<void(std::coroutine_handle<>, std::uint64_t)> scheduler) override;
  bool flush_pending_reads() override;

  // Pool entries first, then the hot tier's; a hot entry hides the pool's
  // entry of its key and tombstones hide both. fn must not call back into
  // this backend.
  void scan(OperatorId op, const ScanFn& fn) const override;

  // The operator's changes so far belong to `checkpoint`; what it writes from
  // here on goes to a later one.
  void stage_operator_rows(OperatorId op, CheckpointId checkpoint) override;
  Snapshot snapshot(CheckpointId checkpoint) override;
  bool supports_async_persist() const override;
  CaptureHandle capture(CheckpointId checkpoint) override;
  // Commits the captured change set. A commit that fails leaves its changes
  // pending: the next persist commits them together with its own.
  Snapshot persist(CaptureHandle handle) override;
  // With a pool: throws when the pool does not hold the checkpoint.
  void restore(const Snapshot& snapshot, const KeyGroupRange& range) override;
  void purge_checkpoint(CheckpointId checkpoint) override;

  void set_state_versions(StateVersionMap versions) override;
  StateVersionMap restored_state_versions() const override;
  void record_state_fingerprint(OperatorId op, const std::string& slot, std::uint64_t fingerprint) override;
  std::optional<std::uint64_t> restored_state_fingerprint(OperatorId op, const std::string& slot) const override;
  void clear_state_fingerprint(OperatorId op, const std::string& slot) override;

  // The last committed pool checkpoint overlaid with the hot tier.
  Bytes export_arrow_snapshot() const override;
  std::string description() const override;

  // Resident bytes of the tracked hot entries (each its key's and value's length).
  std::uint64_t hot_bytes() const;

 private:
  // Pairs by operator, each operator's keys in a hash set; an operator
  // without keys has no entry.
  class PairSet {
   public:
    using Keys = tsl::ordered_set<std::string, TransparentStringHash, std::equal_to<>>;
    bool contains(std::uint64_t op, std::string_view key) const;
    void insert(std::uint64_t op, std::string_view key);

   private:
    tsl::ordered_map<std::uint64_t, Keys> ops_;
  };

  // The keys each operator wrote or erased since its changes were last
  // taken: one entry per key, whose flag says which came last, so that a
  // put or an erase looks its key up once.
  class ChangeSet {
   public:
    // Each key's flag: true when erased. In a vector, so that a look-up
    // reaches its key without a deque's index arithmetic: every put and
    // erase looks one up, and the tables are sized ahead (see capture).
    using Keys = tsl::ordered_map<std::string, bool, TransparentStringHash, std::equal_to<>,
                                  std::allocator<std::pair<std::string, bool>>, std::vector<std::pair<std::string, bool>>>;
    ChangeSet() = default;
    // Its last table is one of its own.
    ChangeSet(const ChangeSet&) = delete;
    ChangeSet& operator=(const ChangeSet&) = delete;
    bool empty() const noexcept { return ops_.empty(); }
    void set(std::uint64_t op, std::string_view key, bool erased);
    // The mark the hot entries of the operator's keys written since its
    // changes were last taken carry (InMemoryStateBackend::put_marked): a
    // put of a key whose entry carries it is in the set as written already,
    // and skips the set's table. Never zero, never given twice: a take
    // gives the operator a new one, so that no entry carries it yet.
    std::uint64_t mark(std::uint64_t op) { return of_(op).mark; }
    // The key's flag, or null when the operator did not change it.
    const bool* find(std::uint64_t op, std::string_view key) const;
    // The operator's keys, leaving `room` (emptied) in their place, so that
    // a table sized off the lock takes the operator's later changes.
    Keys take(std::uint64_t op, Keys room = {});
    std::size_t size(std::uint64_t op) const;
    // Operators with at least one key.
    std::vector<std::uint64_t> ops() const;
    // Marks given before stay given: the hot tier is cleared with it.
    void clear() {
      ops_.clear();
      last_ = nullptr;
    }
    // fn(op, key) for each erased key.
    template <typename Fn>
    void each_erased(Fn&& fn) const {
      for (const auto& [op, changes] : ops_)
        for (const auto& [key, erased] : changes.keys.values_container())
          if (erased) fn(op, key);
    }

   private:
    struct OpChanges {
      Keys keys;
      std::uint64_t mark = 0;
    };
    OpChanges& of_(std::uint64_t op);

    tsl::ordered_map<std::uint64_t, OpChanges> ops_;
    // The table of the operator that changed a key last: a stage's puts
    // come from one operator mostly. The tables stay where they are (a
    // deque holds them, and no operator's entry leaves but by clear()).
    std::uint64_t last_op_ = 0;
    OpChanges* last_ = nullptr;
    std::uint64_t last_mark_ = 0;  // the last one given
  };

  struct ResumeTarget {
    std::function<void(std::coroutine_handle<>)> async_resume;
    std::function<void(std::coroutine_handle<>, std::uint64_t)> deadline_resume;
    void resume(std::coroutine_handle<> handle, std::uint64_t deadline) const;
  };
  struct LoadedMany {
    std::vector<std::optional<Bytes>> values;
    std::uint64_t from = 0;
  };
  // Where a load on an executor thread leaves its outcome. The awaiting frame
  // and the job share it, so the job never writes into a frame.
  template <typename T>
  struct LoadSlot {
    T loaded;
    std::exception_ptr error;
  };
  struct RemoteLoad;
  struct RemoteLoadMany;

  struct HotEntry {
    std::uint64_t op;
    std::string key;
    std::uint64_t bytes;
  };
  // One operator's changes taken at once from changes_: the keys written,
  // with their values then (in the keys' order), and the keys erased. While
  // a batch is staged or pending its pairs are never evicted and its erased
  // keys read as absent. A captured batch takes only its keys and copies
  // their values later, in slices; until it is complete a put or erase of a
  // key it has not copied yet first saves the key's old value.
  struct ChangeBatch {
    std::uint64_t op = 0;
    ChangeSet::Keys changes;
    // Once complete: the values, kept in `arena`, at the positions of the
    // written keys (an erased key's is empty).
    std::vector<std::optional<std::span<const std::byte>>> values;
    detail::ByteArena arena;
    bool complete = true;
    // While incomplete: the values of the keys before copied_to are in
    // `values`; a later key's old value, when it changed meanwhile, in `saved`.
    std::size_t copied_to = 0;
    tsl::ordered_map<std::string, std::optional<Bytes>, TransparentStringHash, std::equal_to<>> saved;
  };
  // Changes captured for one checkpoint (or several, after a failed commit)
  // and not committed yet, oldest batch first.
  struct PendingCommit {
    CheckpointId base{};
    std::vector<ChangeBatch> batches;
    // The state versions and fingerprints at the capture, packed.
    std::string versions;
    std::string fingerprints;
  };

  // A value loaded from the pool, and the checkpoint that was committed when
  // the load began.
  struct Loaded {
    std::optional<Bytes> value;
    std::uint64_t from = 0;
  };

  // A load reads the checkpoint committed when it begins; when that one is
  // purged meanwhile (a later one was committed), it reads the later one.
  Loaded timed_remote_load_(OperatorId op, std::string_view key) const;
  LoadedMany batch_remote_load_(OperatorId op, const std::vector<std::string>& keys) const;
  // After a read at `from` found nothing for a key: true when the key is
  // absent there, false when a later commit replaced the purged `from` (read
  // again). Throws when the checkpoint reads use was purged: its keys would
  // otherwise all read as absent.
  bool absence_holds_(std::uint64_t from) const;
  ResumeTarget sched_for_thread_() const;
  void clear_sched_field_(bool async_member);
  // Keeps a loaded value in the hot tier unless an erase, a newer write or a
  // commit or restore since the load began made it stale.
  void fill_hot_(OperatorId op, std::string_view key, const Bytes& value, std::uint64_t from) const;
  void touch_(std::uint64_t op, std::string_view key, std::size_t value_size) const;
  void forget_hot_(std::uint64_t op, std::string_view key) const;
  void maybe_evict_() const;
  bool is_deleted_(std::uint64_t op, std::string_view key) const;
  bool is_protected_(std::uint64_t op, std::string_view key) const;
  // The operator's changes so far, leaving changes_; their values copied
  // now, or (lazy) left for complete_values_.
  // `room`, when given, takes the place of the keys (see ChangeSet::take).
  ChangeBatch take_changes_(std::uint64_t op, bool lazy, ChangeSet::Keys* room = nullptr);
  // Before a key's value changes: saves it for every incomplete batch that
  // has not copied it yet.
  void preserve_(std::uint64_t op, std::string_view key);
  // Copies the values the commit's batches still lack, a slice at a time:
  // read without mu_, then, under it, replaced by saved ones where a key
  // changed since the capture.
  void complete_values_(PendingCommit& commit);
  // Every staged and pending batch of the operator.
  template <typename Fn>
  bool any_batch_(std::uint64_t op, Fn&& fn) const;
  // The tombstones a read or scan must honour, copied.
  PairSet tombstones_locked_() const;
  bool tracking_() const noexcept { return pool_ != nullptr && hot_max_bytes_ != 0; }
  // The state lock for an operator's read or write. One that has to wait for
  // it is counted, so that the copy of a commit's values, which takes the
  // locks slice after slice, lets it in between two slices: a waiter woken
  // when the lock was released found it taken again by the next slice, and
  // a put waited out the whole copy.
  std::unique_lock<std::mutex> lock_for_operator_() const;
  void let_waiting_operators_in_() const;
  // The composite key of a pair, in a buffer reused under mu_.
  const std::string& composite_(std::uint64_t op, std::string_view key) const;

  mutable std::mutex sched_mu_;
  tsl::ordered_map<std::thread::id, ResumeTarget, std::hash<std::thread::id>> resume_targets_;
  mutable std::mutex mu_;
  mutable std::atomic<std::uint64_t> waits_begun_{0};
  mutable std::atomic<std::uint64_t> waits_ended_{0};
  mutable InMemoryStateBackend hot_;
  std::shared_ptr<async::CompletionExecutor> io_;
  std::shared_ptr<RemotePool> pool_;
  std::atomic<std::uint64_t> committed_{0};
  std::uint64_t captured_ = 0;
  ChangeSet changes_;
  std::map<std::uint64_t, PendingCommit> pending_;
  std::size_t incomplete_ = 0;  // pending batches still copying values
  std::map<std::uint64_t, std::vector<ChangeBatch>> staged_;  // by checkpoint
  std::uint64_t hot_max_bytes_;
  mutable std::uint64_t hot_bytes_ = 0;
  mutable std::string composite_scratch_;
  mutable std::list<HotEntry> lru_;
  mutable tsl::ordered_map<std::string, std::list<HotEntry>::iterator, TransparentStringHash, std::equal_to<>> lru_index_;
};

}  // namespace rivul
