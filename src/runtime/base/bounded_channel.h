#pragma once

// The blocking bounded FIFO between two stages. Member definitions live in
// runtime/bounded_channel_impl.h; the channels of int64 and string stream
// elements are instantiated once in the library. A translation unit that needs
// another element type includes the _impl header and instantiates it
// (`template class rivul::BoundedChannel<MyType>;`).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/stream_element.h"
#include "memory/memory_budget.h"

namespace rivul {

namespace detail {

// What a channel does with an element it hands out: a batch still owing its
// cut or its decoding is resolved; false when it came to no rows.
template <typename T>
bool settle_taken(T&) {
  return true;
}
template <typename U>
bool settle_taken(StreamElement<U>& element) {
  if (!element.is_data() || !element.batch().is_deferred()) return true;
  element.batch().resolve();
  return !element.batch().empty();
}

// Whether the element is parts gathered uncut, read as their runs
// (DeferredBatch::cut_runs) by a consumer that asked for them so.
template <typename T>
bool holds_cut_runs(const T&) {
  return false;
}
template <typename U>
bool holds_cut_runs(const StreamElement<U>& element) {
  return element.is_data() && element.batch().is_deferred() && !element.batch().deferred->cut_runs().empty();
}

// For a stage that hands parts on uncut: a part that is most of a batch of
// some size gains little from being cut together with the parts queued
// behind it, so it is cut here, off the thread of the reader further on (a
// skewed key sends that reader nearly every row). Small parts, of small
// batches too, are left to be cut together. Finding the part's rows routes
// its batch here. False when it came to no rows.
inline constexpr std::uint64_t kLargePartRows = 128;
template <typename T>
bool settle_large_part(T&) {
  return true;
}
template <typename U>
bool settle_large_part(StreamElement<U>& element) {
  if (!element.is_data() || !element.batch().is_deferred()) return true;
  const Batch<U>& batch = element.batch();
  const Batch<U>* from = batch.deferred->cut_source();
  if (from == nullptr) return true;
  const std::uint64_t rows = batch.size();
  if (rows == 0) return false;
  if (rows >= kLargePartRows && 2 * rows >= from->size()) batch.resolve();
  return true;
}

// Clock, timed wait and output of the stall reports. The default uses the
// steady clock and writes to standard error; tests substitute their own.
class ChannelStallHooks {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~ChannelStallHooks() = default;
  virtual Clock::time_point now() = 0;
  // Waits on `cv` (lock held) until notified or `deadline`; false when the
  // deadline passed.
  virtual bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          Clock::time_point deadline) = 0;
  // One complete line, written at once.
  virtual void write(std::string_view line) = 0;
};

ChannelStallHooks& default_channel_stall_hooks() noexcept;

}  // namespace detail

// Wakes a stage that reads several channels without blocking on any one of
// them. A channel attached to the signal bumps it when an element arrives in
// its empty queue and when it closes; the stage reads epoch() before a pass
// over its inputs and, when the pass found nothing, waits for a newer epoch.
class ChannelReadySignal {
 public:
  std::uint64_t epoch() const noexcept { return epoch_.load(std::memory_order_seq_cst); }
  void notify() noexcept;
  // Until the epoch differs from `seen` or the timeout passed; true when it
  // differs.
  bool wait_for(std::uint64_t seen, std::chrono::milliseconds timeout);

 private:
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<std::int32_t> waiters_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
};

// A stage that runs on the thread of the stage feeding it, inside that
// stage's loop: the channel between them hands each element pushed to it on
// the pushing thread instead of queueing it, one loop over the batch instead
// of a hand-off and a wake-up. Only one stage pushes to such a channel.
template <typename T>
class InlineConsumer {
 public:
  virtual ~InlineConsumer() = default;
  // The element pushed; false when the consumer takes nothing more.
  virtual bool take(T element) = 0;
  // The pusher is about to wait for its own input (or pushed without
  // deferring a wake): what the consumer handed on without waking its own
  // reader is owed that wake now.
  virtual void idle() = 0;
  // The pusher wakes what it deferred after a run of pushes and goes on
  // pushing, without waiting: what the consumer handed on is owed its wake,
  // while what it gathers to hand on in one piece may wait for the rest.
  virtual void wake() { idle(); }
  // Whether it takes batches still to be cut or decoded as they are.
  virtual bool takes_uncut() const { return false; }
  // Whether parts gathered for it may reach it uncut, as their runs
  // (DeferredBatch::cut_runs).
  virtual bool reads_cut_runs() const { return false; }
  // From a host that runs its consumer's timers (Dag: a union), between the
  // elements it pushes: fires what is due and answers how long the host may
  // wait for input before it asks again; none without timers.
  virtual std::optional<std::chrono::milliseconds> tick() { return std::nullopt; }
};

template <typename T>
class BoundedChannel;

// The byte bound the channels into one subtask's input share: what they
// queue together, and the pushers waiting for room in any of them, so that
// a pop in one member that brings the total down wakes those held back by
// the others' bytes.
template <typename T>
class SharedByteBound {
 public:
  explicit SharedByteBound(std::uint64_t bytes) : bytes_(bytes) {}
  SharedByteBound(const SharedByteBound&) = delete;
  SharedByteBound& operator=(const SharedByteBound&) = delete;
  std::uint64_t bytes() const noexcept { return bytes_; }
  std::uint64_t queued() const noexcept { return queued_.load(std::memory_order_seq_cst); }

 private:
  friend class BoundedChannel<T>;
  // After a pop in `from` left the total at half the bound or less.
  void wake_others_(const BoundedChannel<T>* from);

  const std::uint64_t bytes_;
  std::atomic<std::uint64_t> queued_{0};
  // Pushers waiting in any member; read by every pop, so that the members
  // are locked only when someone waits.
  std::atomic<std::int32_t> waiting_{0};
  std::mutex mutex_;  // guards members_; taken before a member's own lock
  std::vector<BoundedChannel<T>*> members_;
};

// The wake a pusher owes its channel's reader after pushes that deferred it.
struct OwedWake {
  // The pushes a pusher that goes on pushing defers its reader's wake for,
  // at most: a reader that keeps up then wakes once per run of them.
  static constexpr int kRun = 32;
  bool owed = false;
  // A wake that let the pusher go on still owes the wake of its next wait:
  // a reader in its loop may hold back what it gathers until then.
  bool wait_owed = false;
  // Whether to wake the reader now; `pusher_waits` as BoundedChannel::wake_pop.
  bool take(bool pusher_waits) noexcept {
    if (!owed && !(pusher_waits && wait_owed)) return false;
    owed = false;
    wait_owed = !pusher_waits;
    return true;
  }
};

template <typename T>
class BoundedChannel {
 public:
  using ElementBytes = std::function<std::uint64_t(const T&)>;

  static constexpr std::int64_t kDefaultStuckReportMs = 3000;
  // The byte bound of the channels between stages: some column batches,
  // enough to keep a consumer busy. A stage behind an exchange at
  // parallelism p reads p such channels, p^2 of them in all, so this bound
  // is most of what a job at parallelism 4 holds in flight.
  static constexpr std::uint64_t kStageByteBound = std::uint64_t{1} << 20;
  // The byte bound the p channels into one subtask's input share
  // (share_byte_bound): what a producer keeps queued for it then stays the
  // same at any parallelism instead of growing with p.
  static constexpr std::uint64_t kSharedStageByteBound = std::uint64_t{1} << 20;
  static constexpr std::int64_t kMaxStuckReportMs = 300000;
  // The parts a resolving pop takes together with the front one, at most:
  // the parts of one upstream batch per branch are a fraction of it, and an
  // operator pays for each batch it is handed.
  static constexpr std::size_t kJoinedParts = 16;

  // Capacity counts elements and must be at least 1.
  explicit BoundedChannel(std::uint64_t capacity, std::string name = {});
  ~BoundedChannel();
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // Blocks while full: `capacity` elements queued or, with a byte bound, at
  // least that many bytes (an empty channel takes any element). False when the channel is closed (the element is
  // dropped). With a budget, the element's bytes are reserved in category queue
  // until it is popped; a refusal throws MemoryLimitExceeded and queues nothing.
  bool push(T value);
  // As push, but a pop waiting on the empty queue, or a reader of several
  // channels waiting on the ready signal, is left asleep and the caller owes
  // it a wake_pop(); `owed` tells whether it does. A push that has to wait
  // for room wakes the reader first, so a deferred wake never holds the
  // pusher up.
  bool push_deferring_wake(T value, bool& owed);
  // As push_deferring_wake for each of `values` in order (moving from them),
  // taking the lock once for as many as there is room for instead of once
  // each. False when the channel was closed before it took them all: the
  // rest are dropped.
  bool push_run_deferring_wake(std::span<T> values, bool& owed);
  // Wakes a pop waiting on this channel, and the ready signal when a
  // deferred push owes it: the wake a deferred push owes. `pusher_waits`
  // false: the pusher goes on pushing (an inline consumer's wake, not idle).
  void wake_pop(bool pusher_waits = true);
  // Blocks while empty and open; empty once closed and drained. A batch that
  // is a part still to be resolved (Batch::resolve) is resolved on the
  // calling thread, together with the parts queued right behind it that are
  // cut from batches of its schema (up to kJoinedParts, one batch of their
  // rows in order), and dropped when it comes to no rows.
  std::optional<T> pop();
  std::optional<T> try_pop();
  std::optional<T> pop_for(std::int64_t timeout_ms);
  // As pop and try_pop, but parts are handed out as they are: for a stage
  // that spreads batches over channels of its own.
  std::optional<T> pop_unresolved();
  std::optional<T> try_pop_unresolved();
  // As try_pop_unresolved for up to `max` elements under one lock, appended
  // to `out` in order; how many it took.
  std::size_t try_pop_run_unresolved(std::vector<T>& out, std::size_t max);

  // The first close decides `aborted`; every waiter wakes.
  void close(bool aborted = false);
  bool is_closed() const;
  bool closed_aborted() const;

  std::uint64_t size() const;
  std::uint64_t capacity() const noexcept { return capacity_; }
  std::uint64_t high_water() const noexcept { return high_water_.load(std::memory_order_relaxed); }
  const std::string& name() const noexcept { return name_; }

  // Throws std::logic_error "cannot budget a non-empty channel" when elements
  // are queued. Attach before any thread pushes: push reads the budget and
  // estimates the element's bytes before it takes the lock.
  void set_memory_budget(std::shared_ptr<MemoryBudget> budget, ElementBytes element_bytes);
  // Bounds the bytes queued as well as the elements, by `element_bytes`
  // (the budget's estimate instead when there is a budget): a producer
  // faster than its consumer waits instead of queueing `capacity` large
  // batches. Attach before any thread pushes; 0 bytes: no bound.
  void set_byte_bound(std::uint64_t bytes, ElementBytes element_bytes);
  // After set_byte_bound, even while a thread pushes: the byte bound becomes
  // `shared`'s, held against all that the channels sharing it hold, what is
  // queued already included (an empty channel still takes any element, so a
  // reader holding back one of them never starves the others). A pusher
  // waiting for room goes on once its own channel has drained or a pop in
  // any of them has brought the total down to half. Nothing on a channel
  // without a byte bound or already sharing one.
  void share_byte_bound(std::shared_ptr<SharedByteBound<T>> shared);
  void set_pop_stall_reports(bool on);
  void set_stuck_report_ms(std::int64_t ms);
  void set_stall_hooks(detail::ChannelStallHooks* hooks);
  // Set while the graph is built, before any thread pushes: every push then
  // goes to `consumer` on the pushing thread (a part still to be resolved is
  // resolved first), and the queue, its budget and its pops stay unused.
  // Closing still refuses later pushes. Not owned.
  void set_inline_consumer(InlineConsumer<T>* consumer) noexcept { inline_ = consumer; }
  bool is_inline() const noexcept { return inline_ != nullptr; }
  InlineConsumer<T>* inline_consumer() const noexcept { return inline_; }
  // Null detaches. The channel holds the signal until detached or destroyed.
  void set_ready_signal(std::shared_ptr<ChannelReadySignal> signal);

 private:
  struct Entry {
    std::uint64_t bytes;
    T value;
  };
  union Slot {
    Slot() noexcept {}
    ~Slot() {}
    Entry entry;
  };
  enum class Side { Push, Pop };

  void grow_();
  // Under the lock: no room for another element.
  bool full_() const noexcept {
    return count_ >= capacity_ || (byte_bound_ != 0 && count_ != 0 && bounded_bytes_() >= bound_());
  }
  // Under the lock, after a pop: a waiting pusher is woken once the queue
  // has drained to half, not by every pop.
  bool drained_() const noexcept {
    return count_ <= capacity_ / 2 && (byte_bound_ == 0 || count_ == 0 || bounded_bytes_() <= bound_() / 2);
  }
  // Under the lock: the bytes the byte bound is held against, and the bound.
  std::uint64_t bounded_bytes_() const noexcept { return shared_ ? shared_->queued() : queued_bytes_; }
  std::uint64_t bound_() const noexcept { return shared_ ? shared_->bytes_ : byte_bound_; }
  // Outside the lock, after a pop: the pushers of the other channels
  // sharing the bound, once it has room again.
  void wake_sharing_() {
    if (shared_ && shared_->waiting_.load(std::memory_order_seq_cst) > 0 && shared_->queued() <= shared_->bytes_ / 2) {
      shared_->wake_others_(this);
    }
  }
  friend class SharedByteBound<T>;
  // A pusher of this channel waiting for room, woken if it has room now.
  void wake_pusher_();
  // The bytes an element is charged and counted for: the budget's estimate,
  // else the byte bound's, else none.
  std::uint64_t bytes_of_(const T& value) const;
  // Under the lock: a counted entry left the queue.
  void release_(std::uint64_t bytes) noexcept;
  bool push_(T value, bool* owed);
  bool push_inline_(T value, bool* owed);
  // The ring's slots, under the lock: an entry placed behind the last (room
  // made by the caller), and the first taken out with its charged bytes.
  void place_back_(std::uint64_t bytes, T&& value);
  T take_slot_(std::uint64_t& bytes);
  // The front element, and with `joined` the parts queued right behind it
  // that can be cut out together with it (detail::joins_taken).
  std::optional<T> take_front_(std::unique_lock<std::mutex>& lock, std::vector<T>* joined = nullptr);
  // Under the lock: waits while the queue is empty and open; false when it
  // stays empty (closed).
  bool wait_element_(std::unique_lock<std::mutex>& lock);
  // take_front_ with the parts behind it, resolved as one element; empty
  // when they came to no rows.
  std::optional<T> take_settled_(std::unique_lock<std::mutex>& lock);
  void wait_reporting_(Side side, std::unique_lock<std::mutex>& lock);
  void report_(Side side, bool unblocked, long long held_s, int warns);

  mutable std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::unique_ptr<Slot[]> slots_;
  std::size_t slot_count_ = 0;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::shared_ptr<MemoryBudget> budget_;
  ElementBytes element_bytes_;
  std::uint64_t byte_bound_ = 0;
  ElementBytes bound_bytes_;
  std::uint64_t queued_bytes_ = 0;
  // Set under the lock, read under it: a sender may push while the graph
  // reading the channel is still being built.
  std::shared_ptr<SharedByteBound<T>> shared_;
  const std::uint64_t capacity_;
  const std::string name_;
  std::int64_t stuck_report_ms_ = kDefaultStuckReportMs;
  bool pop_stall_reports_ = true;
  bool closed_ = false;
  bool aborted_ = false;
  std::int32_t push_waiters_ = 0;
  std::int32_t pop_waiters_ = 0;
  std::atomic<std::uint64_t> high_water_{0};
  detail::ChannelStallHooks* hooks_;
  std::shared_ptr<ChannelReadySignal> ready_signal_;
  // An element a deferring push placed in the empty queue: the ready signal
  // is owed its notify until wake_pop().
  bool signal_owed_ = false;
  InlineConsumer<T>* inline_ = nullptr;
};

// The channels into one subtask's input share kSharedStageByteBound.
template <typename T>
void share_byte_bound(const std::vector<std::shared_ptr<BoundedChannel<T>>>& channels) {
  if (channels.size() < 2) return;
  auto shared = std::make_shared<SharedByteBound<T>>(BoundedChannel<T>::kSharedStageByteBound);
  for (const auto& channel : channels) channel->share_byte_bound(shared);
}

extern template class BoundedChannel<StreamElement<std::int64_t>>;
extern template class BoundedChannel<StreamElement<std::string>>;

}  // namespace rivul
