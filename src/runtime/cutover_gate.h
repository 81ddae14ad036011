#pragma once

// The rendezvous of one hash-routed output group while its downstream peers
// change at a checkpoint (a hot cutover). The worker arms the gate with the
// cutover checkpoint; the group's split forwards that checkpoint's barrier to
// every branch and holds; each branch counts itself once it has passed the
// barrier on; the cutover hook waits for all branches, re-points them and
// releases the gate with the new number of live branches, over which the
// split's selector routes from then on.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace rivul {

class GroupCutoverGate {
 public:
  using CancelFn = std::function<bool()>;

  explicit GroupCutoverGate(std::uint32_t live_branches) noexcept : live_(live_branches) {}
  GroupCutoverGate(const GroupCutoverGate&) = delete;
  GroupCutoverGate& operator=(const GroupCutoverGate&) = delete;

  // Arms the gate for checkpoint `id`: the flushed count restarts at 0 and
  // the gate is no longer released. An id of 0 or an armed gate changes
  // nothing.
  void arm(std::uint64_t checkpoint_id);
  // A branch has passed on the barrier of `checkpoint_id`; counted only when
  // it is the armed checkpoint.
  void count_flushed(std::uint64_t checkpoint_id);
  // The branches now point at `live_branches` peers: routes over that many
  // from now on, marks the gate released, disarms it and wakes every waiter.
  // Refused (false, nothing changed) when the split behind the gate has fewer
  // branches: records routed past its last branch would be lost.
  bool release(std::uint32_t live_branches);
  // Ends every wait of the gate for good.
  void abort();
  // Wakes the waiters so that they look at their cancel predicates again.
  // Whoever turns a predicate true that a wait was given calls this.
  void wake_waiters();

  // True once the gate is released; false when it was aborted, `cancel`
  // answered true or `timeout` passed first.
  bool wait_released(std::chrono::milliseconds timeout, const CancelFn& cancel);
  // True once at least `n` branches passed the armed checkpoint's barrier;
  // false as wait_released.
  bool await_all_flushed(std::uint32_t n, std::chrono::milliseconds timeout, const CancelFn& cancel);

  // 0 when not armed.
  std::uint64_t armed_checkpoint() const;
  std::uint32_t flushed_branches() const;
  bool is_released() const;
  bool is_aborted() const;
  // The divisor of the group's key routing; read without the lock.
  std::uint32_t live_branches() const noexcept { return live_.load(std::memory_order_acquire); }

  // The split built on the gate tells it how many branches it has (0: not
  // bound, nothing is refused).
  void bind_branches_(std::uint32_t branches);

 private:
  template <typename Done>
  bool timed_wait_(std::chrono::milliseconds timeout, const CancelFn& cancel, Done done);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t armed_ = 0;
  std::uint32_t flushed_ = 0;
  std::uint32_t branches_ = 0;
  bool released_ = false;
  bool aborted_ = false;
  std::atomic<std::uint32_t> live_;
};

// The bound of the cutover hold and of the peer-swap wait:
// RIVUL_CUTOVER_HOLD_TIMEOUT_MS, read once per process.
std::chrono::milliseconds cutover_hold_timeout();

namespace detail {

inline constexpr std::chrono::milliseconds kDefaultCutoverHoldTimeout{300000};

// The bound a given variable text stands for (null: unset): a base-10 number
// with optional leading blanks and sign, trailing text ignored; no number or
// one out of range gives the default; 0 and negative values are kept.
std::chrono::milliseconds cutover_hold_timeout_from_env(const char* text) noexcept;

}  // namespace detail

}  // namespace rivul
