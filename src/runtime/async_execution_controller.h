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
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "async/task.h"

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
  // Any thread.
  void schedule_resume(std::coroutine_handle<> handle, std::uint64_t deadline);

  // Stage thread. Submits, waiting out a full controller: poll, flush batched
  // reads, else wait for a resumption. False when `cancel_check` said stop.
  bool submit_with_retry(std::string key, TaskFactory make_task);

  // Stage thread, on a failed or cancelled run. Drops parked records and held
  // watermarks and lets the started ones run to their end, so that no read
  // still on its way completes into a destroyed coroutine. False when they
  // did not all end within `grace`; the caller must then keep the controller
  // alive. Record errors are dropped.
  bool quiesce(std::chrono::milliseconds grace) noexcept;

  std::size_t in_flight() const noexcept { return in_flight_.size(); }
  std::uint64_t parked() const noexcept { return parked_count_; }
  std::size_t peak_in_flight() const noexcept { return peak_in_flight_; }

  ResumeOrder resume_order = ResumeOrder::kArrival;
  // Set when the stage reads through a coalescing backend: launches the
  // batched reads queued so far, true when there were any.
  std::function<bool()> read_flush_hook;
  // Set by the stage: waits for resumptions wake up now and then and give up
  // once it answers true.
  std::function<bool()> cancel_check;

 private:
  struct Record {
    std::string key;
    std::uint64_t order = 0;
    async::Task<void> task;  // the wrapper coroutine
  };
  struct ParkedRecord {
    std::uint64_t order = 0;
    TaskFactory make_task;
  };
  struct PendingWatermark {
    std::uint64_t order = 0;
    std::function<void()> release;
  };
  struct ReadyEntry {
    std::coroutine_handle<> handle;
    std::uint64_t deadline = 0;
  };

  // submit, taking the key and factory only when the record is accepted.
  bool offer_(std::string& key, TaskFactory& make_task);
  void start_record_(std::string key, TaskFactory make_task, std::uint64_t order);
  bool finish_record_(std::uint64_t id);
  std::size_t retire_completed_();
  void try_release_();
  async::Task<void> wrap_(TaskFactory make_task, std::uint64_t id);
  // Waits until a resumption is ready; false when cancel_check stopped it.
  bool wait_ready_();

  std::uint64_t capacity_;
  std::uint64_t next_id_ = 0;
  std::uint64_t watermarks_seen_ = 0;
  std::unordered_map<std::uint64_t, Record> in_flight_;
  std::unordered_set<std::string> in_flight_keys_;
  std::unordered_map<std::string, std::deque<ParkedRecord>> parked_;
  std::uint64_t parked_count_ = 0;
  std::vector<std::uint64_t> completed_;
  std::vector<std::uint64_t> retiring_;  // spare buffer for retire_completed_
  std::exception_ptr first_error_;
  std::unordered_map<std::uint64_t, std::uint64_t> unfinished_by_order_;
  std::deque<PendingWatermark> pending_watermarks_;
  std::size_t peak_in_flight_ = 0;

  std::mutex ready_mutex_;
  std::condition_variable ready_cv_;
  std::vector<ReadyEntry> ready_;
  std::vector<ReadyEntry> resuming_;  // spare buffer for poll
};

}  // namespace rivul
