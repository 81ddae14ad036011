#pragma once

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

#include "async/task.h"
#include "json/string_hash.h"

namespace rivul {

// Runs the records of one asynchronous operator stage as coroutines: records
// of one key one after another in submission order, each watermark held until
// every record submitted before it has finished, at most `capacity` records in
// flight or waiting for their key. Every coroutine starts and resumes on the
// stage thread; other threads only hand handles in through schedule_resume.
class AsyncExecutionController {
 public:
  using TaskFactory = std::function<async::Task<void>()>;
  enum class ResumeOrder : std::uint32_t { kArrival = 0, kDeadline = 1 };

  explicit AsyncExecutionController(std::uint64_t capacity);
  // Destroys the coroutines of started records, parked factories, held
  // watermarks and ready handles without running any of them.
  ~AsyncExecutionController();
  AsyncExecutionController(const AsyncExecutionController&) = delete;
  AsyncExecutionController& operator=(const AsyncExecutionController&) = delete;

  // Stage thread. False, changing nothing, when the controller is full.
  bool submit(std::string key, TaskFactory make_task);
  // As submit, with the record's coroutine made already: it is lazy, and its
  // body begins when the record starts (a refused one goes unstarted). Saves
  // a factory per record.
  bool submit(std::string key, async::Task<void> task);
  // Stage thread. Calls `release` once every record submitted before it has
  // finished, possibly inside this call.
  void on_watermark(std::function<void()> release);
  // Stage thread. Resumes the handles handed in since the last poll, retires
  // finished records, releases watermarks, and rethrows the first record
  // error (once). Returns the number of records retired.
  std::size_t poll();
  // Stage thread. Polls until no record is in flight or parked, waiting for
  // resumptions in between. False when `cancel_check` stopped the wait first.
  bool drain();
  // Stage thread. Polls until at least one record retired or none is left,
  // waiting for resumptions in between. False when `cancel_check` stopped
  // the wait first.
  bool wait_for_retirement();
  // Any thread.
  void schedule_resume(std::coroutine_handle<> handle, std::uint64_t deadline);

  // Stage thread. Submits, waiting out a full controller: poll, flush batched
  // reads, else wait for a resumption. False when `cancel_check` said stop.
  bool submit_with_retry(std::string key, TaskFactory make_task);
  bool submit_with_retry(std::string key, async::Task<void> task);

  // Stage thread, on a failed or cancelled run. Drops parked records and held
  // watermarks and lets the started ones run to their end, so that no read
  // still on its way completes into a destroyed coroutine. False when they
  // did not all end within `grace`; the caller must then keep the controller
  // alive. Record errors are dropped.
  bool quiesce(std::chrono::milliseconds grace) noexcept;

  // The watermarks handed to on_watermark so far: a record submitted now
  // comes after that many.
  std::uint64_t watermarks_queued() const noexcept { return watermarks_seen_; }
  std::size_t in_flight() const noexcept { return in_flight_count_; }
  std::uint64_t parked() const noexcept { return parked_count_; }
  std::size_t peak_in_flight() const noexcept { return peak_in_flight_; }

  ResumeOrder resume_order = ResumeOrder::kArrival;
  // Run by every wait before it blocks: work of the stage's own that can move
  // records on without a resumption being handed in, true when there was
  // any. A stage that reads through a coalescing backend launches the batched
  // reads queued so far; an operator that polls its calls resumes them.
  std::function<bool()> read_flush_hook;
  // Set by the stage: waits for resumptions wake up now and then and give up
  // once it answers true.
  std::function<bool()> cancel_check;

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // The coroutine a record's task hands over to when it ends after having
  // suspended: it frees the task's frame and lists the record as completed.
  // One per slot, made when the slot is first used and kept for its later
  // records.
  struct Notifier {
    std::coroutine_handle<> handle;
    Notifier() = default;
    Notifier(Notifier&& other) noexcept : handle(std::exchange(other.handle, {})) {}
    Notifier& operator=(Notifier&& other) noexcept {
      if (this != &other) {
        reset();
        handle = std::exchange(other.handle, {});
      }
      return *this;
    }
    ~Notifier() { reset(); }
    void reset() noexcept {
      if (handle) handle.destroy();
      handle = {};
    }
  };
  // Records live in slots of flat vectors that are reused, so that a record
  // in steady state allocates nothing here; a slot's index is the record's id.
  struct Record {
    std::string key;
    // Its key's entry in keys_, valid while no drop of idle keys moved the
    // entries since it started (key_moves_ then as now).
    std::uint32_t key_place = kNone;
    std::uint64_t key_moves = 0;
    std::uint64_t order = 0;
    async::Task<void> task;  // the record's own coroutine; empty when its factory failed
    Notifier notifier;
    bool in_use = false;
    std::uint32_t next_free = kNone;
  };
  // A record waiting for an earlier one of its key, linked in submission
  // order behind the other parked records of that key.
  struct ParkedRecord {
    std::uint64_t order = 0;
    TaskFactory make_task;    // empty when the task was made at submission
    async::Task<void> task;
    std::uint32_t next = kNone;  // next of the same key, or the next free slot
  };
  // A key seen lately: whether a record of it is in flight, and the records
  // waiting behind that one.
  struct KeyState {
    bool busy = false;
    std::uint32_t parked_head = kNone;
    std::uint32_t parked_tail = kNone;
  };
  struct PendingWatermark {
    std::uint64_t order = 0;
    std::function<void()> release;
  };
  struct ReadyEntry {
    std::coroutine_handle<> handle;
    std::uint64_t deadline = 0;
  };

  // submit, taking the key and the factory or task only when the record is
  // accepted.
  bool offer_(std::string& key, TaskFactory& make_task, async::Task<void>& task);
  bool submit_with_retry_(std::string& key, TaskFactory& make_task, async::Task<void>& task);
  void start_record_(std::string key, std::uint32_t key_place, TaskFactory make_task, async::Task<void> task,
                     std::uint64_t order);
  // Called by a record's notifier when its task ended after suspending.
  void task_ended_(std::uint32_t id);
  // Takes the task's error, unless an earlier one was kept, and frees its frame.
  void end_task_(Record& record);
  friend struct AsyncTaskEnd;
  bool finish_record_(std::uint32_t id);
  // Fetches what finish_record_(id) reads first.
  void prefetch_record_(std::uint32_t id) const;
  std::size_t retire_completed_();
  void try_release_();
  // Waits until a resumption is ready; false when cancel_check stopped it.
  bool wait_ready_();
  void drop_parked_();
  void drop_idle_keys_();
  void count_unfinished_(std::uint64_t order, int delta);
  bool has_unfinished_(std::uint64_t order) const;

  std::uint64_t capacity_;
  std::uint64_t watermarks_seen_ = 0;
  std::vector<Record> records_;
  std::uint32_t free_record_ = kNone;
  std::size_t in_flight_count_ = 0;
  std::vector<ParkedRecord> parked_records_;
  std::uint32_t free_parked_ = kNone;
  std::uint64_t parked_count_ = 0;
  tsl::ordered_map<std::string, KeyState, TransparentStringHash, std::equal_to<>,
                   std::allocator<std::pair<std::string, KeyState>>,
                   std::vector<std::pair<std::string, KeyState>>>
      keys_;
  std::uint64_t idle_keys_ = 0;  // entries of keys_ that are not busy
  std::uint64_t key_moves_ = 0;  // drops of idle keys so far
  std::vector<std::uint32_t> completed_;
  std::vector<std::uint32_t> retiring_;  // spare buffer for retire_completed_
  std::exception_ptr first_error_;
  // Records submitted and not finished, per order number from
  // unfinished_base_ on (orders only grow).
  std::deque<std::uint64_t> unfinished_;
  std::uint64_t unfinished_base_ = 0;
  std::deque<PendingWatermark> pending_watermarks_;
  std::size_t peak_in_flight_ = 0;

  std::mutex ready_mutex_;
  std::condition_variable ready_cv_;
  std::vector<ReadyEntry> ready_;
  std::vector<ReadyEntry> resuming_;  // spare buffer for poll
};

}  // namespace rivul
