#pragma once

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/state_backend.h"

namespace rivul {

// Wraps the backend of one operator stage for the stage's lifetime. Every
// operation goes straight to the wrapped backend except the single-key
// asynchronous read: it parks until flush(), which turns all parked reads of
// an operator into one get_many_async on the wrapped backend and resumes the
// readers inline, in the order they parked.
//
// Stage-thread only: parking, flushing and resuming readers take no locks.
// The wrapped backend is borrowed and must outlive the wrapper.
class CoalescingBackend : public StateBackend {
 public:
  explicit CoalescingBackend(StateBackend& inner);
  // Parked readers are dropped, neither resumed nor destroyed: their frames
  // belong to the records awaiting them. Batches still in flight finish
  // without resuming their readers.
  ~CoalescingBackend() override;
  CoalescingBackend(const CoalescingBackend&) = delete;
  CoalescingBackend& operator=(const CoalescingBackend&) = delete;

  void put(OperatorId op, std::string_view key, std::string_view value) override;
  std::optional<Bytes> get(OperatorId op, std::string_view key) const override;
  void erase(OperatorId op, std::string_view key) override;

  bool supports_async_get() const override;
  // The coalesced read. The key is copied when the task is first awaited. A
  // batch that failed ends the task with the batch's exception, never with an
  // empty value.
  async::Task<std::optional<Bytes>> get_async(OperatorId op, std::string_view key) const override;
  using StateBackend::get_async;  // the deadline form parks like the plain one
  // The same, the value lent from the batch's results, which the next batch
  // of the operator reuses.
  async::Task<ReadValue> get_async_lent(OperatorId op, std::string_view key) const override;
  async::Task<std::vector<std::optional<Bytes>>> get_many_async(
      OperatorId op, const std::vector<std::string>& keys) const override;
  async::Task<void> get_many_async_into(OperatorId op, const std::vector<std::string>& keys,
                                        std::vector<std::optional<Bytes>>& out) const override;
  void set_async_resume_scheduler(std::function<void(std::coroutine_handle<>)> scheduler) override;
  void set_deadline_resume_scheduler(std::function<void(std::coroutine_handle<>, std::uint64_t)> scheduler) override;
  bool flush_pending_reads() override;

  void scan(OperatorId op, const ScanFn& fn) const override;

  void stage_operator_rows(OperatorId op, CheckpointId checkpoint) override;
  Snapshot snapshot(CheckpointId checkpoint) override;
  bool supports_async_persist() const override;
  CaptureHandle capture(CheckpointId checkpoint) override;
  Snapshot persist(CaptureHandle handle) override;
  StateBackend& persisting_backend() override;
  void restore(const Snapshot& snapshot, const KeyGroupRange& range) override;
  Snapshot combine_snapshots(std::vector<Snapshot> snapshots) const override;
  void purge_checkpoint(CheckpointId checkpoint) override;
  std::vector<CheckpointId> list_checkpoints() const override;

  void set_state_versions(StateVersionMap versions) override;
  StateVersionMap restored_state_versions() const override;
  void record_state_fingerprint(OperatorId op, const std::string& slot, std::uint64_t fingerprint) override;
  std::optional<std::uint64_t> restored_state_fingerprint(OperatorId op, const std::string& slot) const override;
  void clear_state_fingerprint(OperatorId op, const std::string& slot) override;

  Bytes export_arrow_snapshot() const override;
  void set_restore_base(const std::string& location) override;
  std::string description() const override;

  // Launches one batched read per operator with parked reads, smallest
  // operator id first. False when nothing was parked. Reads parked from here
  // on, also by readers this flush resumes, wait for the next flush.
  bool flush();

 private:
  // What get_async awaits: always suspends, parking itself in its
  // operator's batch.
  struct BatchedRead {
    const CoalescingBackend* backend;
    OperatorId op;
    std::string_view key;
    ReadValue result;
    std::exception_ptr error;

    bool await_ready() const noexcept { return false; }
    // Only the backend's own reading tasks await it; the coroutine awaiting
    // each of them is parked beside it.
    template <typename Promise>
    void await_suspend(std::coroutine_handle<Promise> reader) {
      park(reader, reader.promise().continuation);
    }
    void park(std::coroutine_handle<> reader, std::coroutine_handle<> awaiting);
    ReadValue await_resume();
  };
  struct Reader {
    std::coroutine_handle<> handle;
    BatchedRead* read;
    std::coroutine_handle<> awaiting;  // what the reader resumes when it ends
  };

  // The parked reads of one operator, then its batched read. Its vectors
  // and the buffers of its keys and values are kept for a later batch.
  struct ReadBatch {
    OperatorId op;
    std::vector<std::string> keys;
    std::vector<Reader> readers;
    std::vector<std::optional<Bytes>> results;
    // Value buffers of positions a smaller batch did not use, for the next
    // larger one: batches of an operator alternate in size (a full
    // controller's and the rest), and each change freed or made thousands.
    std::vector<Bytes> spare_values;
  };

  struct DetachedFlush;  // self-freeing coroutine nobody awaits
  DetachedFlush launch_flush_(std::unique_ptr<ReadBatch> batch) const;

  StateBackend* inner_;
  // Batches with parked reads by operator id, and those free to reuse.
  mutable std::vector<std::unique_ptr<ReadBatch>> pending_;
  mutable std::vector<std::unique_ptr<ReadBatch>> spare_;
  // Cleared by the destructor; batches in flight hold a copy and stop
  // resuming readers once the wrapper is gone.
  std::shared_ptr<bool> alive_;
};

}  // namespace rivul
