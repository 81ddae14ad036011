/*
 * Runs each record as a coroutine, with one record per key in flight, and holds a watermark's
 * release back until the records submitted before it have finished. A record starts inside submit
 * or parks behind its key; once suspended it comes back through schedule_resume, and poll resumes
 * it, retires what completed and releases watermarks. Only ready_ is guarded by the mutex, so
 * schedule_resume may come from other threads while the other methods belong to a single stage
 * thread.
 */
#include "runtime/async_execution_controller.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace rivul {

namespace {

// How often a wait for resumptions looks at the cancel check.
constexpr std::chrono::milliseconds kCancelCheckInterval{50};

}  // namespace

AsyncExecutionController::AsyncExecutionController(std::uint64_t capacity) : capacity_(capacity) {}

AsyncExecutionController::~AsyncExecutionController() {
  // Record coroutines first: their frames may refer to nothing else here, but
  // they must be gone before the handles in ready_ are forgotten.
  in_flight_.clear();
}

bool AsyncExecutionController::submit(std::string key, TaskFactory make_task) { return offer_(key, make_task); }

// Key and factory are moved from only on acceptance, so submit_with_retry can offer the same pair
// again after a refusal. Parked records use capacity too: with a capacity of 4, three in flight
// and one parked refuse the next.
bool AsyncExecutionController::offer_(std::string& key, TaskFactory& make_task) {
  if (static_cast<std::uint64_t>(in_flight_.size()) + parked_count_ >= capacity_) return false;
  const std::uint64_t order = watermarks_seen_;
  // A record's order is the number of watermarks seen before it. One submitted after two
  // watermarks gets order 2 and holds back the third watermark, which is also numbered 2, but not
  // the first two.
  ++unfinished_by_order_[order];
  if (in_flight_keys_.contains(key)) {
    parked_[std::move(key)].push_back(ParkedRecord{order, std::move(make_task)});
    ++parked_count_;
    return true;
  }
  start_record_(std::move(key), std::move(make_task), order);
  retire_completed_();
  try_release_();
  return true;
}

void AsyncExecutionController::start_record_(std::string key, TaskFactory make_task, std::uint64_t order) {
  const std::uint64_t id = next_id_;
  async::Task<void> wrapper = wrap_(std::move(make_task), id);
  ++next_id_;
  in_flight_keys_.insert(key);
  // Stored before the first resume, since a task that never suspends completes inside resume() and
  // finish_record_ must then find its id.
  auto it = in_flight_.try_emplace(id, Record{std::move(key), order, std::move(wrapper)}).first;
  peak_in_flight_ = std::max(peak_in_flight_, in_flight_.size());
  const auto handle = it->second.task.handle();
  handle.resume();
}

// The factory is taken by value so that it lives in this coroutine's frame, keeping its captures
// alive while the task it made runs.
async::Task<void> AsyncExecutionController::wrap_(TaskFactory make_task, std::uint64_t id) {
  try {
    async::Task<void> task = make_task();
    if (!task.valid()) throw std::logic_error("asynchronous record: the task factory made an empty task");
    co_await std::move(task);
  } catch (...) {
    if (!first_error_) first_error_ = std::current_exception();
  }
  // Reached after a failure too, so the key and the order count are still given back. Only the id
  // is noted, because a running coroutine cannot destroy its own frame; finish_record_ does that
  // later.
  completed_.push_back(id);
}

bool AsyncExecutionController::finish_record_(std::uint64_t id) {
  auto it = in_flight_.find(id);
  if (it == in_flight_.end()) return false;
  std::string key = std::move(it->second.key);
  const std::uint64_t order = it->second.order;
  in_flight_.erase(it);
  auto parked = parked_.find(key);
  if (parked == parked_.end()) {
    in_flight_keys_.erase(key);
  } else {
    // The key stays in flight: its oldest parked record starts now, with the
    // order number it was submitted under.
    ParkedRecord next = std::move(parked->second.front());
    parked->second.pop_front();
    --parked_count_;
    if (parked->second.empty()) parked_.erase(parked);
    // A parked record was counted under its order when it was submitted, so it is not counted
    // again here. If it completes at once, its id lands in completed_ for the next turn of
    // retire_completed_ rather than recursing.
    start_record_(std::move(key), std::move(next.make_task), next.order);
  }
  auto count = unfinished_by_order_.find(order);
  if (count != unfinished_by_order_.end() && --count->second == 0) unfinished_by_order_.erase(count);
  return true;
}

std::size_t AsyncExecutionController::retire_completed_() {
  std::size_t retired = 0;
  while (!completed_.empty()) {
    std::vector<std::uint64_t> ids = std::move(retiring_);
    ids.clear();
    // Finishing a record can append to completed_, so the batch is moved aside before it is
    // walked. If one record finishes and two parked behind it complete without suspending, the
    // loop takes three turns and returns 3. The two vectors trade buffers to reuse their storage.
    ids.swap(completed_);
    for (std::uint64_t id : ids) retired += finish_record_(id) ? 1 : 0;
    retiring_ = std::move(ids);
  }
  return retired;
}

void AsyncExecutionController::try_release_() {
  while (!pending_watermarks_.empty()) {
    PendingWatermark& oldest = pending_watermarks_.front();
    if (unfinished_by_order_.contains(oldest.order)) return;
    // Moved out and popped before the call, so a release that re-enters the controller does not
    // find this entry again.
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
    // The lock covers only the swap: a resumed coroutine may call schedule_resume on this same
    // thread, which would deadlock on a held mutex.
    std::lock_guard<std::mutex> lock(ready_mutex_);
    ready.swap(ready_);
  }
  if (resume_order == ResumeOrder::kDeadline && ready.size() >= 2) {
    // Stable, so equal deadlines keep their arrival order.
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
  // An error raised while submit starts a record also waits for this point. The exchange clears
  // it, so it is thrown once.
  if (first_error_) std::rethrow_exception(std::exchange(first_error_, nullptr));
  return retired;
}

// Returns false only when cancel_check says so; a queued resumption is noticed first. The check
// runs unlocked so that it does not hold up schedule_resume.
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
    if (in_flight_.empty() && parked_count_ == 0) return true;
    // A hook that returns true leads straight to another poll; only when it has nothing to do does
    // the thread sleep.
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
  while (!offer_(key, make_task)) {
    // Each retired record frees one place even when a parked one takes over its key, so the offer
    // is worth repeating.
    if (poll() > 0) continue;
    if (read_flush_hook && read_flush_hook()) continue;
    // Nothing can finish before a resumption arrives: wait for one instead of
    // spinning.
    if (!wait_ready_()) return false;
  }
  return true;
}

// Parked records are dropped first, so finishing a record starts no new one, and pending
// watermarks are discarded without being released.
bool AsyncExecutionController::quiesce(std::chrono::milliseconds grace) noexcept {
  parked_.clear();
  parked_count_ = 0;
  pending_watermarks_.clear();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    try {
      poll();
    } catch (...) {
      // The run has already failed or been cancelled.
    }
    if (in_flight_.empty()) return true;
    try {
      if (read_flush_hook && read_flush_hook()) continue;
    } catch (...) {
    }
    std::unique_lock<std::mutex> lock(ready_mutex_);
    // The deadline ends only a wait with nothing ready. On false, suspended records remain in
    // in_flight_ and their resumptions may still arrive.
    if (!ready_cv_.wait_until(lock, deadline, [this] { return !ready_.empty(); })) return false;
  }
}

}  // namespace rivul
