#include "runtime/base/async_execution_controller.h"

#include <algorithm>
#include <atomic>
#include <coroutine>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/prefetch.h"

namespace rivul {

namespace {

// How often a wait for resumptions looks at the cancel check.
constexpr std::chrono::milliseconds kCancelCheckInterval{50};
// A slot off the free list that starts at `free` and goes on through `next`,
// or a new one when the list is empty.
template <typename Slot>
std::uint32_t take_slot(std::vector<Slot>& slots, std::uint32_t& free, std::uint32_t Slot::*next) {
  if (free == UINT32_MAX) {
    slots.emplace_back();
    return static_cast<std::uint32_t>(slots.size() - 1);
  }
  const std::uint32_t slot = free;
  free = slots[slot].*next;
  return slot;
}

// A record's notifier: each resumption lists the record as completed and
// suspends again, handing control back to what resumed the record's task.
struct NotifierCoroutine {
  struct promise_type {
    NotifierCoroutine get_return_object() noexcept {
      return NotifierCoroutine{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

// Keys without a record are kept for their next one up to this many, or
// kIdleKeysPerCapacity times the capacity, when larger: an operator's keys
// mostly come back batch after batch, and a drop at the capacity erased
// them all only for the next batch to make them again (a few tens of bytes
// each).
constexpr std::uint64_t kMinIdleKeys = 1024;
constexpr std::uint64_t kIdleKeysPerCapacity = 4;

}  // namespace

AsyncExecutionController::AsyncExecutionController(std::uint64_t capacity) : capacity_(capacity) {}

struct AsyncTaskEnd {
  static void ended(AsyncExecutionController& controller, std::uint32_t id) { controller.task_ended_(id); }
};

// The record's task has just handed over from its final suspension: its frame
// is still in the cache, so its error is taken and the frame freed now rather
// than when the record retires, mostly a whole batch of reads later.
void AsyncExecutionController::task_ended_(std::uint32_t id) {
  end_task_(records_[id]);
  completed_.push_back(id);
}

void AsyncExecutionController::end_task_(Record& record) {
  std::exception_ptr& error = record.task.handle().promise().exception;
  if (error && !first_error_) first_error_ = std::move(error);
  record.task = async::Task<void>();
}

namespace {

NotifierCoroutine notify_completion(AsyncExecutionController& controller, std::uint32_t id) {
  for (;;) {
    AsyncTaskEnd::ended(controller, id);
    co_await std::suspend_always{};
  }
}

}  // namespace

AsyncExecutionController::~AsyncExecutionController() {
  // Record coroutines first: their frames may refer to nothing else here, but
  // they must be gone before the handles in ready_ are forgotten.
  records_.clear();
}

bool AsyncExecutionController::submit(std::string key, TaskFactory make_task) {
  async::Task<void> none;
  return offer_(key, make_task, none);
}

bool AsyncExecutionController::submit(std::string key, async::Task<void> task) {
  TaskFactory none;
  return offer_(key, none, task);
}

bool AsyncExecutionController::offer_(std::string& key, TaskFactory& make_task, async::Task<void>& task) {
  if (static_cast<std::uint64_t>(in_flight_count_) + parked_count_ >= capacity_) return false;
  const std::uint64_t order = watermarks_seen_;
  count_unfinished_(order, +1);
  auto [entry, fresh] = keys_.try_emplace(key);
  KeyState& state = entry.value();
  if (!fresh && state.busy) {
    const std::uint32_t slot = take_slot(parked_records_, free_parked_, &ParkedRecord::next);
    ParkedRecord& parked = parked_records_[slot];
    parked.order = order;
    parked.make_task = std::move(make_task);
    parked.task = std::move(task);
    parked.next = kNone;
    if (state.parked_tail == kNone) {
      state.parked_head = slot;
    } else {
      parked_records_[state.parked_tail].next = slot;
    }
    state.parked_tail = slot;
    ++parked_count_;
    return true;
  }
  state.busy = true;
  if (!fresh) --idle_keys_;
  start_record_(std::move(key), static_cast<std::uint32_t>(entry - keys_.begin()), std::move(make_task),
                std::move(task), order);
  retire_completed_();
  try_release_();
  return true;
}

void AsyncExecutionController::start_record_(std::string key, std::uint32_t key_place, TaskFactory make_task,
                                             async::Task<void> task, std::uint64_t order) {
  const std::uint32_t id = take_slot(records_, free_record_, &Record::next_free);
  Record& record = records_[id];
  record.key = std::move(key);
  record.key_place = key_place;
  record.key_moves = key_moves_;
  record.order = order;
  record.in_use = true;
  record.next_free = kNone;
  if (!record.notifier.handle) record.notifier.handle = notify_completion(*this, id).handle;
  ++in_flight_count_;
  peak_in_flight_ = std::max(peak_in_flight_, in_flight_count_);
  try {
    // An empty task fails as an empty factory does.
    if (!task.valid()) task = make_task();
    if (!task.valid()) throw std::logic_error("asynchronous record: the task factory made an empty task");
  } catch (...) {
    if (!first_error_) first_error_ = std::current_exception();
    completed_.push_back(id);
    return;
  }
  record.task = std::move(task);
  // The handles, not the slot: the record may submit others, which can move
  // the slots while it runs.
  const auto handle = record.task.handle();
  auto& promise = handle.promise();
  promise.continuation = record.notifier.handle;
  handle.resume();
  // As an await does it: the side that comes second goes on. A task that
  // ended within the call did not resume the notifier.
  if (promise.arrived.exchange(true, std::memory_order_acq_rel)) completed_.push_back(id);
}

bool AsyncExecutionController::finish_record_(std::uint32_t id) {
  if (id >= records_.size() || !records_[id].in_use) return false;
  Record& record = records_[id];
  // Still there only when the task ended within its start, or never began.
  if (record.task.valid()) end_task_(record);
  std::string key = std::move(record.key);
  // Its key's entry where the record started, unless a drop moved the
  // entries since: a record's end then finds it without hashing its key.
  const bool placed = record.key_moves == key_moves_ && record.key_place < keys_.size();
  const std::uint32_t place = record.key_place;
  const std::uint64_t order = record.order;
  record.in_use = false;
  record.next_free = free_record_;
  free_record_ = id;
  --in_flight_count_;
  auto state = placed ? keys_.nth(place) : keys_.find(std::string_view(key));
  if (state != keys_.end() && state->second.parked_head != kNone) {
    // The key stays in flight: its oldest parked record starts now, with the
    // order number it was submitted under.
    const std::uint32_t slot = state->second.parked_head;
    ParkedRecord& parked = parked_records_[slot];
    state.value().parked_head = parked.next;
    if (parked.next == kNone) state.value().parked_tail = kNone;
    TaskFactory make_task = std::move(parked.make_task);
    parked.make_task = nullptr;
    async::Task<void> task = std::move(parked.task);
    const std::uint64_t parked_order = parked.order;
    parked.next = free_parked_;
    free_parked_ = slot;
    --parked_count_;
    start_record_(std::move(key), static_cast<std::uint32_t>(state - keys_.begin()), std::move(make_task),
                  std::move(task), parked_order);
  } else if (state != keys_.end()) {
    // Kept for the key's next record; dropped in bulk once many wait idle.
    state.value().busy = false;
    const std::uint64_t kept =
        capacity_ > UINT64_MAX / kIdleKeysPerCapacity ? UINT64_MAX : kIdleKeysPerCapacity * capacity_;
    if (++idle_keys_ > std::max(kept, kMinIdleKeys)) drop_idle_keys_();
  }
  count_unfinished_(order, -1);
  return true;
}

void AsyncExecutionController::prefetch_record_(std::uint32_t id) const {
  if (id >= records_.size()) return;
  const Record& record = records_[id];
  if (record.task.valid()) {
    const auto* frame = static_cast<const char*>(record.task.handle().address());
    prefetch_line(frame);
    prefetch_line(frame + 64);
  }
  if (record.key_moves == key_moves_ && record.key_place < keys_.size())
    prefetch_line(&keys_.values_container()[record.key_place]);
}

void AsyncExecutionController::count_unfinished_(std::uint64_t order, int delta) {
  const std::uint64_t at = order - unfinished_base_;
  while (unfinished_.size() <= at) unfinished_.push_back(0);
  unfinished_[at] += static_cast<std::uint64_t>(static_cast<std::int64_t>(delta));
  // Counts of orders whose watermarks have all been handed in and whose
  // records all finished are not needed any more.
  while (!unfinished_.empty() && unfinished_.front() == 0 && unfinished_base_ < watermarks_seen_) {
    unfinished_.pop_front();
    ++unfinished_base_;
  }
}

bool AsyncExecutionController::has_unfinished_(std::uint64_t order) const {
  if (order < unfinished_base_) return false;
  const std::uint64_t at = order - unfinished_base_;
  return at < unfinished_.size() && unfinished_[at] != 0;
}

std::size_t AsyncExecutionController::retire_completed_() {
  std::size_t retired = 0;
  while (!completed_.empty()) {
    std::vector<std::uint32_t> ids = std::move(retiring_);
    ids.clear();
    ids.swap(completed_);
    // The records end long after their tasks did, mostly a whole batch of
    // reads later: the slots a few ahead are fetched, and two ahead the
    // ended frame and the key entry that finish_record_ reads.
    for (std::size_t j = 0; j < ids.size(); ++j) {
      if (j + 4 < ids.size() && ids[j + 4] < records_.size()) __builtin_prefetch(&records_[ids[j + 4]]);
      if (j + 2 < ids.size()) prefetch_record_(ids[j + 2]);
      retired += finish_record_(ids[j]) ? 1 : 0;
    }
    retiring_ = std::move(ids);
  }
  return retired;
}

void AsyncExecutionController::try_release_() {
  while (!pending_watermarks_.empty()) {
    PendingWatermark& oldest = pending_watermarks_.front();
    if (has_unfinished_(oldest.order)) return;
    std::function<void()> release = std::move(oldest.release);
    pending_watermarks_.pop_front();
    if (release) release();
  }
}

void AsyncExecutionController::on_watermark(std::function<void()> release) {
  pending_watermarks_.push_back(PendingWatermark{watermarks_seen_++, std::move(release)});
  try_release_();
}

std::size_t AsyncExecutionController::poll() {
  std::vector<ReadyEntry> ready = std::move(resuming_);
  ready.clear();
  {
    std::lock_guard<std::mutex> lock(ready_mutex_);
    ready.swap(ready_);
  }
  if (resume_order == ResumeOrder::kDeadline && ready.size() >= 2) {
    std::stable_sort(ready.begin(), ready.end(),
                     [](const ReadyEntry& a, const ReadyEntry& b) { return a.deadline < b.deadline; });
  }
  for (const ReadyEntry& entry : ready) {
    if (entry.handle && !entry.handle.done()) entry.handle.resume();
  }
  ready.clear();
  resuming_ = std::move(ready);
  const std::size_t retired = retire_completed_();
  try_release_();
  if (first_error_) std::rethrow_exception(std::exchange(first_error_, nullptr));
  return retired;
}

bool AsyncExecutionController::wait_ready_() {
  std::unique_lock<std::mutex> lock(ready_mutex_);
  if (!cancel_check) {
    ready_cv_.wait(lock, [this] { return !ready_.empty(); });
    return true;
  }
  for (;;) {
    if (ready_cv_.wait_for(lock, kCancelCheckInterval, [this] { return !ready_.empty(); })) return true;
    lock.unlock();
    if (cancel_check()) return false;
    lock.lock();
  }
}

bool AsyncExecutionController::drain() {
  for (;;) {
    poll();
    if (in_flight_count_ == 0 && parked_count_ == 0) return true;
    if (read_flush_hook && read_flush_hook()) continue;
    if (!wait_ready_()) return false;
  }
}

bool AsyncExecutionController::wait_for_retirement() {
  for (;;) {
    if (poll() > 0 || (in_flight_count_ == 0 && parked_count_ == 0)) return true;
    if (read_flush_hook && read_flush_hook()) continue;
    if (!wait_ready_()) return false;
  }
}

void AsyncExecutionController::schedule_resume(std::coroutine_handle<> handle, std::uint64_t deadline) {
  // Notified under the lock: once the stage thread sees the entry it may
  // finish, quiesce and destroy the controller, so this thread must not touch
  // the condition variable after unlocking.
  std::lock_guard<std::mutex> lock(ready_mutex_);
  ready_.push_back(ReadyEntry{handle, deadline});
  ready_cv_.notify_one();
}

bool AsyncExecutionController::submit_with_retry(std::string key, TaskFactory make_task) {
  async::Task<void> none;
  return submit_with_retry_(key, make_task, none);
}

bool AsyncExecutionController::submit_with_retry(std::string key, async::Task<void> task) {
  TaskFactory none;
  return submit_with_retry_(key, none, task);
}

bool AsyncExecutionController::submit_with_retry_(std::string& key, TaskFactory& make_task,
                                                  async::Task<void>& task) {
  while (!offer_(key, make_task, task)) {
    if (poll() > 0) continue;
    if (read_flush_hook && read_flush_hook()) continue;
    // Nothing can finish before a resumption arrives: wait for one instead of
    // spinning.
    if (!wait_ready_()) return false;
  }
  return true;
}

void AsyncExecutionController::drop_idle_keys_() {
  for (auto it = keys_.begin(); it != keys_.end();) {
    if (it->second.busy) {
      ++it;
    } else {
      it = keys_.unordered_erase(it);
    }
  }
  idle_keys_ = 0;
  ++key_moves_;
}

void AsyncExecutionController::drop_parked_() {
  parked_records_.clear();
  free_parked_ = kNone;
  parked_count_ = 0;
  for (auto it = keys_.begin(); it != keys_.end(); ++it) {
    it.value().parked_head = kNone;
    it.value().parked_tail = kNone;
  }
}

bool AsyncExecutionController::quiesce(std::chrono::milliseconds grace) noexcept {
  drop_parked_();
  pending_watermarks_.clear();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    try {
      poll();
    } catch (...) {
      // The run has already failed or been cancelled.
    }
    if (in_flight_count_ == 0) return true;
    try {
      if (read_flush_hook && read_flush_hook()) continue;
    } catch (...) {
    }
    std::unique_lock<std::mutex> lock(ready_mutex_);
    if (!ready_cv_.wait_until(lock, deadline, [this] { return !ready_.empty(); })) return false;
  }
}

}  // namespace rivul
