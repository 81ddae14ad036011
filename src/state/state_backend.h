#pragma once

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/task.h"
#include "core/key_group.h"
#include "core/strong_id.h"
#include "state/schema_version.h"

namespace rivul {

class MemoryBudget;

inline constexpr std::uint16_t kKeyGroupCount = 128;
// First key byte of operator (non-keyed) state.
inline constexpr unsigned char kOperatorStateKeyByte = 0xFF;

// The key groups a subtask owns, half-open. {0, 128} is everything.
struct KeyGroupRange {
  std::uint16_t first = 0;
  std::uint16_t end = kKeyGroupCount;
  // The snapshot restored under this range was written under it too (a
  // restart, not a rescale): a keyed entry outside it was written by a
  // subtask that did not own its key, and leaving it out would resume on
  // partial state, so the restore fails instead.
  bool exact = false;

  bool is_full() const noexcept { return first == 0 && end == kKeyGroupCount; }
  bool contains(std::uint16_t group) const noexcept { return group >= first && group < end; }
  bool operator==(const KeyGroupRange&) const = default;
};

// The state a backend produced for one checkpoint; empty bytes mean no state.
struct Snapshot {
  CheckpointId checkpoint_id{};
  std::vector<std::byte> bytes;
};

// State captured on the stage thread at a barrier, persisted later.
struct CaptureHandle {
  CheckpointId checkpoint_id{};
  std::vector<std::byte> bytes;
};

// The per-operator byte key-value store behind every stateful stage of one
// subtask. Keys whose first byte is 0..127 are keyed state (the byte is the key
// group); keys beginning with 0xFF are operator state, kept by every subtask.
// Implementations accept concurrent calls from several threads.
class StateBackend {
 public:
  using Bytes = std::vector<std::byte>;
  using ScanFn = std::function<void(std::string_view key, std::string_view value)>;

  virtual ~StateBackend();

  virtual void set_memory_budget(std::shared_ptr<MemoryBudget> budget);

  virtual void put(OperatorId op, std::string_view key, std::string_view value) = 0;
  virtual std::optional<Bytes> get(OperatorId op, std::string_view key) const = 0;
  virtual void erase(OperatorId op, std::string_view key) = 0;

  virtual bool supports_async_get() const;
  // The base reads with get() on the thread that first resumes the task. The
  // key is a view: its bytes must outlive the task.
  virtual async::Task<std::optional<Bytes>> get_async(OperatorId op, std::string_view key) const;
  virtual async::Task<std::optional<Bytes>> get_async(OperatorId op, std::string_view key,
                                                      std::uint64_t deadline) const;
  // One result per key, in key order. The keys must outlive the task.
  virtual async::Task<std::vector<std::optional<Bytes>>> get_many_async(
      OperatorId op, const std::vector<std::string>& keys) const;
  // The same into `out`, resized to the keys: a backend may write a value
  // into the buffer `out` already holds at its position. The base moves in
  // what get_many_async gives. `out` must outlive the task.
  virtual async::Task<void> get_many_async_into(OperatorId op, const std::vector<std::string>& keys,
                                                std::vector<std::optional<Bytes>>& out) const;

  // A value read asynchronously: absent, held, or lent by the backend. A
  // lent value stays valid until the task that awaited it next suspends or
  // ends; one read to be kept longer must be copied.
  class ReadValue {
   public:
    ReadValue() = default;
    explicit ReadValue(std::optional<Bytes> held) : held_(std::move(held)), found_(held_.has_value()) {
      if (held_) view_ = *held_;
    }
    static ReadValue lent(std::span<const std::byte> bytes) {
      ReadValue v;
      v.view_ = bytes;
      v.found_ = true;
      return v;
    }
    ReadValue(ReadValue&& other) noexcept { *this = std::move(other); }
    ReadValue& operator=(ReadValue&& other) noexcept {
      // A held buffer keeps its bytes where they are when moved.
      held_ = std::move(other.held_);
      view_ = other.view_;
      found_ = other.found_;
      return *this;
    }
    explicit operator bool() const noexcept { return found_; }
    std::span<const std::byte> bytes() const noexcept { return view_; }
    // The bytes as a buffer of the caller's: the held one, or a copy.
    std::optional<Bytes> take() && {
      if (!found_) return std::nullopt;
      if (held_) return std::move(held_);
      return Bytes(view_.begin(), view_.end());
    }

   private:
    std::optional<Bytes> held_;
    std::span<const std::byte> view_;
    bool found_ = false;
  };
  // get_async whose value may be lent instead of copied. The base holds
  // what get_async gives.
  virtual async::Task<ReadValue> get_async_lent(OperatorId op, std::string_view key) const;
  virtual void set_async_resume_scheduler(std::function<void(std::coroutine_handle<>)> scheduler);
  virtual void set_deadline_resume_scheduler(std::function<void(std::coroutine_handle<>, std::uint64_t)> scheduler);
  virtual bool flush_pending_reads();

  // Every entry of the operator, in no guaranteed order.
  virtual void scan(OperatorId op, const ScanFn& fn) const = 0;

  virtual void stage_operator_rows(OperatorId op, CheckpointId checkpoint);
  virtual Snapshot snapshot(CheckpointId checkpoint) = 0;
  virtual bool supports_async_persist() const;
  virtual CaptureHandle capture(CheckpointId checkpoint);
  virtual Snapshot persist(CaptureHandle handle);
  // The backend that persists this one's captures and lives as long as the
  // subtask: a wrapper that goes with its stage names the backend it wraps,
  // since a persist may run on the snapshot worker after the stage is gone.
  virtual StateBackend& persisting_backend();
  virtual void restore(const Snapshot& snapshot, const KeyGroupRange& range) = 0;
  virtual Snapshot combine_snapshots(std::vector<Snapshot> snapshots) const;
  virtual void purge_checkpoint(CheckpointId checkpoint);
  virtual std::vector<CheckpointId> list_checkpoints() const;

  virtual bool supports_expiry_compaction() const;
  virtual void set_expiry_filter(std::function<bool(OperatorId, std::string_view, std::string_view)> filter);
  virtual std::pair<std::uint64_t, std::uint64_t> compact_expired(OperatorId op);

  virtual void set_state_versions(StateVersionMap versions) = 0;
  virtual StateVersionMap restored_state_versions() const = 0;
  virtual void record_state_fingerprint(OperatorId op, const std::string& slot, std::uint64_t fingerprint) = 0;
  virtual std::optional<std::uint64_t> restored_state_fingerprint(OperatorId op, const std::string& slot) const = 0;
  virtual void clear_state_fingerprint(OperatorId op, const std::string& slot) = 0;

  // Live state of all operators in the snapshot format, without a checkpoint.
  virtual Bytes export_arrow_snapshot() const;
  virtual void set_restore_base(const std::string& location);
  virtual std::optional<std::size_t> last_snapshot_bytes() const;
  virtual std::string description() const = 0;

  // 0xFF followed by the name: the key of an operator-state entry.
  static std::string prefix_operator_key_(std::string_view name);
  // Calls fn with every 0xFF-prefixed entry of the operator, the name without
  // its 0xFF byte.
  void scan_operator_state(OperatorId op, const ScanFn& fn) const;
};

namespace detail {

// A stored value's bytes as characters, and back.
inline std::string_view chars(const StateBackend::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
inline StateBackend::Bytes bytes_of(std::string_view s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return StateBackend::Bytes(p, p + s.size());
}

// Locks a backend's state lock for an operator's read or write, trying again
// for a while before it sleeps. Holds last microseconds, but a waiter put to
// sleep can take milliseconds to run again once woken (4-12 ms on a loaded
// VM while a checkpoint ran), and the waiters behind it wait as long.
inline std::unique_lock<std::mutex> lock_trying_first(std::mutex& mutex) {
  std::unique_lock lock(mutex, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
  do {
    for (int i = 0; i < 64; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (lock.try_lock()) return lock;
  } while (std::chrono::steady_clock::now() < until);
  lock.lock();
  return lock;
}

}  // namespace detail

}  // namespace rivul
