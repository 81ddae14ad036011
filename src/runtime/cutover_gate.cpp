/*
 * Coordinates threads through one mutex and one condition variable: arm opens a round,
 * count_flushed tallies branches, and release closes the round and publishes the new branch count.
 * Those that can end a wait change state under the lock and notify after dropping it. Both waits
 * run through timed_wait_ and differ only in their condition.
 */
#include "runtime/cutover_gate.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace rivul {

namespace {

// Far enough for any real bound, near enough that now + bound cannot overflow
// the steady clock.
constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24 * 365 * 100);

}  // namespace

void GroupCutoverGate::arm(std::uint64_t checkpoint_id) {
  std::lock_guard lock(mutex_);
  // Arming again during a round would otherwise wipe the count of branches that have already
  // passed the barrier.
  if (checkpoint_id == 0 || armed_ != 0) return;
  armed_ = checkpoint_id;
  flushed_ = 0;
  released_ = false;
}

void GroupCutoverGate::count_flushed(std::uint64_t checkpoint_id) {
  {
    std::lock_guard lock(mutex_);
    if (armed_ == 0 || checkpoint_id != armed_) return;
    ++flushed_;
  }
  cv_.notify_all();
}

bool GroupCutoverGate::release(std::uint32_t live_branches) {
  {
    std::lock_guard lock(mutex_);
    // With 4 bound branches, release(5) is refused and the gate stays armed, while release(4) goes
    // through.
    if (branches_ != 0 && live_branches > branches_) return false;
    live_.store(live_branches, std::memory_order_release);
    released_ = true;
    // From here late count_flushed calls are ignored; flushed_ keeps its total until the next arm.
    armed_ = 0;
  }
  cv_.notify_all();
  return true;
}

void GroupCutoverGate::abort() {
  {
    std::lock_guard lock(mutex_);
    aborted_ = true;
  }
  cv_.notify_all();
}

void GroupCutoverGate::wake_waiters() {
  // Taking the lock orders the wake after a waiter's look at its predicate.
  { std::lock_guard lock(mutex_); }
  cv_.notify_all();
}

void GroupCutoverGate::bind_branches_(std::uint32_t branches) {
  std::lock_guard lock(mutex_);
  branches_ = branches;
}

template <typename Done>
bool GroupCutoverGate::timed_wait_(std::chrono::milliseconds timeout, const CancelFn& cancel, Done done) {
  // Taken before the lock, so time spent getting the mutex counts against the timeout.
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  // Looked at first, so a condition already met gives true even with a zero timeout or after an
  // abort.
  if (done()) return true;
  if (timeout.count() <= 0) return false;
  const auto deadline = start + std::min(timeout, kLongestWait);
  const auto cancelled = [&] { return cancel && cancel(); };
  while (!aborted_) {
    if (cancelled()) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Abort and cancel end this wait too, but the condition is checked first on waking and wins
    // over both and over the deadline.
    cv_.wait_until(lock, deadline, [&] { return done() || aborted_ || cancelled(); });
    if (done()) return true;
  }
  return false;
}

bool GroupCutoverGate::wait_released(std::chrono::milliseconds timeout, const CancelFn& cancel) {
  return timed_wait_(timeout, cancel, [this] { return released_; });
}

bool GroupCutoverGate::await_all_flushed(std::uint32_t n, std::chrono::milliseconds timeout, const CancelFn& cancel) {
  return timed_wait_(timeout, cancel, [this, n] { return flushed_ >= n; });
}

std::uint64_t GroupCutoverGate::armed_checkpoint() const {
  std::lock_guard lock(mutex_);
  return armed_;
}

std::uint32_t GroupCutoverGate::flushed_branches() const {
  std::lock_guard lock(mutex_);
  return flushed_;
}

bool GroupCutoverGate::is_released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

bool GroupCutoverGate::is_aborted() const {
  std::lock_guard lock(mutex_);
  return aborted_;
}

std::chrono::milliseconds cutover_hold_timeout() {
  static const std::chrono::milliseconds bound =
      detail::cutover_hold_timeout_from_env(std::getenv("RIVUL_CUTOVER_HOLD_TIMEOUT_MS"));
  return bound;
}

namespace detail {

std::chrono::milliseconds cutover_hold_timeout_from_env(const char* text) noexcept {
  if (text == nullptr || *text == '\0') return kDefaultCutoverHoldTimeout;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  // "250ms" gives 250 and "abc" the default; "-5" stays -5, which timed_wait_ treats as a single
  // look without blocking.
  if (end == text || errno == ERANGE) return kDefaultCutoverHoldTimeout;
  return std::chrono::milliseconds(value);
}

}  // namespace detail

}  // namespace rivul
