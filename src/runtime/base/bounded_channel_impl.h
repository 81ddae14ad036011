#pragma once

// Member definitions of BoundedChannel; include only where a channel type is
// explicitly instantiated.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

#include "columnar/compute.h"
#include "runtime/base/bounded_channel.h"

namespace rivul {

namespace detail {

// Whether `next`, queued right behind `front`, is cut out together with it:
// both parts still to be cut from columnar batches of one schema that can
// build their rows. Asked under the channel's lock, so nothing is routed.
template <typename T>
bool joins_taken(const T&, const T&) {
  return false;
}
template <typename U>
bool joins_taken(const StreamElement<U>& front, const StreamElement<U>& next) {
  if (!front.is_data() || !next.is_data()) return false;
  const Batch<U>& a = front.batch();
  const Batch<U>& b = next.batch();
  if (!a.is_deferred() || !b.is_deferred()) return false;
  const Batch<U>* from_a = a.deferred->cut_source();
  const Batch<U>* from_b = b.deferred->cut_source();
  if (from_a == nullptr || from_b == nullptr || !from_a->arrow || !from_b->arrow) return false;
  if (!from_a->materializer || !from_b->materializer) return false;
  const auto& schema = from_a->arrow->schema();
  return schema == from_b->arrow->schema() || schema->Equals(*from_b->arrow->schema());
}

// The parts of `parts` (in order) as one batch: the rows of each cut out of
// its batch, gathered column by column in one pass. Parts routed by their
// rows, or columns the gather does not take, join as rows instead.
template <typename U>
Batch<U> cut_together(std::vector<StreamElement<U>>& parts) {
  std::vector<const Batch<U>*> sources;
  std::vector<std::int32_t> from;
  std::vector<std::int32_t> rows;
  bool cut = true;
  for (StreamElement<U>& part : parts) {
    const Batch<U>& batch = part.batch();
    const std::size_t before = rows.size();
    if (!batch.deferred->cut_rows(batch.deferred_part, rows)) {
      cut = false;
      break;
    }
    if (rows.size() == before) continue;
    sources.push_back(batch.deferred->cut_source());
    from.resize(rows.size(), static_cast<std::int32_t>(sources.size() - 1));
  }
  if (cut && sources.empty()) return Batch<U>();
  // One part with every row of its batch (a part's rows ascend): the batch.
  if (cut && sources.size() == 1 && rows.size() == sources.front()->size()) {
    return sources.front()->with_arrow(sources.front()->arrow, rows.size());
  }
  if (cut) {
    const columnar::RecordBatch& first = *sources.front()->arrow;
    const auto count = static_cast<std::int64_t>(rows.size());
    columnar::ArrayVector columns;
    columns.reserve(static_cast<std::size_t>(first.num_columns()));
    std::vector<const columnar::Array*> values(sources.size());
    for (int c = 0; c < first.num_columns() && cut; ++c) {
      for (std::size_t k = 0; k < sources.size(); ++k) values[k] = sources[k]->arrow->column(c).get();
      auto gathered = columnar::compute::TakeFrom(values, from.data(), rows.data(), count);
      if (gathered.ok()) {
        columns.push_back(std::move(gathered).ValueUnsafe());
      } else {
        cut = false;
      }
    }
    if (cut) {
      return sources.front()->with_arrow(columnar::RecordBatch::Make(first.schema(), count, std::move(columns)),
                                         rows.size());
    }
  }
  Batch<U> joined;
  for (StreamElement<U>& part : parts) {
    auto& taken = part.batch().rows();
    joined.records.insert(joined.records.end(), std::make_move_iterator(taken.begin()),
                          std::make_move_iterator(taken.end()));
  }
  return joined;
}

// settle_taken for the front element and the parts taken behind it.
template <typename T>
bool settle_joined(T& front, std::vector<T>&) {
  return settle_taken(front);
}
template <typename U>
bool settle_joined(StreamElement<U>& front, std::vector<StreamElement<U>>& joined) {
  if (joined.empty()) return settle_taken(front);
  joined.insert(joined.begin(), std::move(front));
  front = StreamElement<U>::data(cut_together(joined));
  return !front.batch().empty();
}

}  // namespace detail

template <typename T>
BoundedChannel<T>::BoundedChannel(std::uint64_t capacity, std::string name)
    : capacity_(capacity), name_(std::move(name)), hooks_(&detail::default_channel_stall_hooks()) {
  // A channel without room would block every push until closed.
  if (capacity == 0) throw std::invalid_argument("bounded channel capacity must be at least 1");
}

template <typename T>
void SharedByteBound<T>::wake_others_(const BoundedChannel<T>* from) {
  std::lock_guard lock(mutex_);
  for (BoundedChannel<T>* member : members_) {
    if (member != from) member->wake_pusher_();
  }
}

template <typename T>
void BoundedChannel<T>::wake_pusher_() {
  {
    std::lock_guard lock(mutex_);
    if (push_waiters_ == 0 || (full_() && !closed_)) return;
  }
  not_full_.notify_all();
}

template <typename T>
BoundedChannel<T>::~BoundedChannel() {
  if (shared_) {
    std::lock_guard lock(shared_->mutex_);
    std::erase(shared_->members_, this);
  }
  while (count_ != 0) {
    Entry& e = slots_[head_].entry;
    const std::uint64_t bytes = e.bytes;
    e.~Entry();
    release_(bytes);
    head_ = head_ + 1 == slot_count_ ? 0 : head_ + 1;
    --count_;
  }
}

template <typename T>
void BoundedChannel<T>::grow_() {
  // Slots grow geometrically up to the capacity and are never given back, so a
  // channel in steady state does not allocate.
  const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, SIZE_MAX / sizeof(Slot)));
  std::size_t n = slot_count_ == 0 ? std::min<std::size_t>(cap, 16) : std::min(cap, slot_count_ * 2);
  auto fresh = std::make_unique<Slot[]>(n);
  for (std::size_t i = 0; i < count_; ++i) {
    Entry& from = slots_[(head_ + i) % slot_count_].entry;
    new (&fresh[i].entry) Entry{from.bytes, std::move(from.value)};
    from.~Entry();
  }
  slots_ = std::move(fresh);
  slot_count_ = n;
  head_ = 0;
}

template <typename T>
std::uint64_t BoundedChannel<T>::bytes_of_(const T& value) const {
  if (budget_) return element_bytes_(value);
  return byte_bound_ != 0 ? bound_bytes_(value) : 0;
}

template <typename T>
void BoundedChannel<T>::release_(std::uint64_t bytes) noexcept {
  if (bytes == 0) return;
  queued_bytes_ -= bytes;
  if (shared_) shared_->queued_.fetch_sub(bytes, std::memory_order_seq_cst);
  if (budget_) budget_->release(bytes, MemoryCategory::Queue);
}

template <typename T>
bool BoundedChannel<T>::push(T value) {
  return push_(std::move(value), nullptr);
}

template <typename T>
bool BoundedChannel<T>::push_deferring_wake(T value, bool& owed) {
  return push_(std::move(value), &owed);
}

template <typename T>
bool BoundedChannel<T>::push_run_deferring_wake(std::span<T> values, bool& owed) {
  owed = false;
  if (inline_ != nullptr) {
    for (T& value : values) {
      if (!push_inline_(std::move(value), &owed)) return false;
    }
    return true;
  }
  constexpr std::size_t kChunk = 16;
  std::size_t i = 0;
  while (i < values.size()) {
    // Estimated before the lock, as push does. An element whose estimate
    // failed goes alone through push, which tells whether it counts.
    std::uint64_t bytes[kChunk];
    std::size_t n = 0;
    for (; n < kChunk && i + n < values.size(); ++n) {
      bytes[n] = 0;
      if (!budget_ && byte_bound_ == 0) continue;
      try {
        bytes[n] = bytes_of_(values[i + n]);
      } catch (...) {
        break;
      }
    }
    std::size_t taken = 0;
    bool wake = false;
    std::shared_ptr<ChannelReadySignal> signal;
    std::exception_ptr refused;
    {
      std::unique_lock lock(mutex_);
      if (closed_) return false;
      for (; taken < n && !full_(); ++taken) {
        if (count_ == slot_count_) grow_();
        if (bytes[taken] != 0 && budget_) {
          try {
            budget_->acquire(bytes[taken], MemoryCategory::Queue);
          } catch (...) {
            refused = std::current_exception();
            break;
          }
        }
        place_back_(bytes[taken], std::move(values[i + taken]));
        if (count_ == 1 && ready_signal_) signal_owed_ = true;
      }
      if (count_ > high_water_.load(std::memory_order_relaxed)) high_water_.store(count_, std::memory_order_relaxed);
      wake = taken > 0 && (pop_waiters_ > 0 || signal_owed_);
      if (refused && signal_owed_) {
        signal_owed_ = false;
        signal = ready_signal_;
      }
    }
    i += taken;
    if (refused) {
      // What was taken before the refusal is not left unseen.
      if (wake) not_empty_.notify_one();
      if (signal) signal->notify();
      std::rethrow_exception(refused);
    }
    if (wake) owed = true;
    if (taken == n && n != 0) continue;
    // Full, or an estimate failed: push waits for room, waking a pop left
    // asleep first.
    bool one_owed = false;
    if (!push_(std::move(values[i]), &one_owed)) return false;
    if (one_owed) owed = true;
    ++i;
  }
  return true;
}

template <typename T>
void BoundedChannel<T>::wake_pop(bool pusher_waits) {
  if (inline_ != nullptr) {
    if (pusher_waits) {
      inline_->idle();
    } else {
      inline_->wake();
    }
    return;
  }
  std::shared_ptr<ChannelReadySignal> signal;
  {
    std::lock_guard lock(mutex_);
    if (signal_owed_) signal = ready_signal_;
    signal_owed_ = false;
  }
  not_empty_.notify_one();
  if (signal) signal->notify();
}

template <typename T>
bool BoundedChannel<T>::push_inline_(T value, bool* owed) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
  }
  if (!inline_->takes_uncut() && !(detail::holds_cut_runs(value) && inline_->reads_cut_runs()) &&
      !detail::settle_taken(value)) {
    return true;
  }
  const bool taken = inline_->take(std::move(value));
  // A pusher that defers wakes owes one before it waits; any other wakes now.
  if (owed != nullptr) {
    *owed = true;
  } else {
    inline_->idle();
  }
  return taken;
}

template <typename T>
bool BoundedChannel<T>::push_(T value, bool* owed) {
  if (owed != nullptr) *owed = false;
  if (inline_ != nullptr) return push_inline_(std::move(value), owed);
  // The estimate walks the element (every record, every Arrow buffer): done
  // before the lock, so the consumer never waits for it. The budget is fixed
  // before any thread pushes, so reading it here needs no lock.
  // A failed estimate counts only for an element the channel would take.
  std::uint64_t bytes = 0;
  std::exception_ptr estimate_failed;
  if (budget_ || byte_bound_ != 0) {
    try {
      bytes = bytes_of_(value);
    } catch (...) {
      estimate_failed = std::current_exception();
    }
  }
  std::unique_lock lock(mutex_);
  if (full_() && !closed_) {
    // A reader left asleep by deferred pushes must drain what it was not
    // woken for.
    if (owed != nullptr && pop_waiters_ > 0) not_empty_.notify_one();
    if (signal_owed_) {
      signal_owed_ = false;
      if (ready_signal_) ready_signal_->notify();
    }
    wait_reporting_(Side::Push, lock);
  }
  if (closed_) return false;
  if (estimate_failed) std::rethrow_exception(estimate_failed);
  if (count_ == slot_count_) grow_();
  if (bytes != 0 && budget_) budget_->acquire(bytes, MemoryCategory::Queue);
  place_back_(bytes, std::move(value));
  if (count_ > high_water_.load(std::memory_order_relaxed)) high_water_.store(count_, std::memory_order_relaxed);
  // A reader of several channels only waits after finding this one empty, so
  // only the arrival in an empty queue needs to wake it; a deferring pusher
  // owes that wake as it owes a pop's.
  std::shared_ptr<ChannelReadySignal> signal;
  if (ready_signal_ && owed != nullptr) {
    if (count_ == 1) signal_owed_ = true;
  } else if (ready_signal_ && (count_ == 1 || signal_owed_)) {
    signal_owed_ = false;
    signal = ready_signal_;
  }
  const bool wake = pop_waiters_ > 0 || (owed != nullptr && signal_owed_);
  lock.unlock();
  if (wake && owed != nullptr) {
    *owed = true;
  } else if (wake) {
    not_empty_.notify_one();
  }
  if (signal) signal->notify();
  return true;
}

template <typename T>
void BoundedChannel<T>::place_back_(std::uint64_t bytes, T&& value) {
  std::size_t tail = head_ + count_;
  if (tail >= slot_count_) tail -= slot_count_;
  new (&slots_[tail].entry) Entry{bytes, std::move(value)};
  ++count_;
  queued_bytes_ += bytes;
  if (shared_ && bytes != 0) shared_->queued_.fetch_add(bytes, std::memory_order_seq_cst);
}

template <typename T>
T BoundedChannel<T>::take_slot_(std::uint64_t& bytes) {
  Entry& e = slots_[head_].entry;
  T value(std::move(e.value));
  bytes = e.bytes;
  e.~Entry();
  head_ = head_ + 1 == slot_count_ ? 0 : head_ + 1;
  --count_;
  return value;
}

template <typename T>
std::optional<T> BoundedChannel<T>::take_front_(std::unique_lock<std::mutex>& lock, std::vector<T>* joined) {
  std::uint64_t bytes = 0;
  std::optional<T> out(std::in_place, take_slot_(bytes));
  if (joined != nullptr) {
    while (count_ != 0 && joined->size() + 1 < kJoinedParts && detail::joins_taken(*out, slots_[head_].entry.value)) {
      std::uint64_t one = 0;
      joined->push_back(take_slot_(one));
      bytes += one;
    }
  }
  release_(bytes);
  // A blocked pusher is woken once the queue has drained to half, not by
  // every pop: it then pushes many elements in a row instead of waking
  // once per element.
  const bool wake = push_waiters_ > 0 && drained_();
  lock.unlock();
  if (wake) not_full_.notify_one();
  wake_sharing_();
  return out;
}

template <typename T>
bool BoundedChannel<T>::wait_element_(std::unique_lock<std::mutex>& lock) {
  if (count_ != 0) return true;
  if (closed_) return false;
  if (pop_stall_reports_) {
    wait_reporting_(Side::Pop, lock);
  } else {
    ++pop_waiters_;
    not_empty_.wait(lock, [&] { return count_ != 0 || closed_; });
    --pop_waiters_;
  }
  return count_ != 0;
}

template <typename T>
std::optional<T> BoundedChannel<T>::take_settled_(std::unique_lock<std::mutex>& lock) {
  std::vector<T> joined;
  std::optional<T> value = take_front_(lock, &joined);
  if (!detail::settle_joined(*value, joined)) value.reset();
  return value;
}

template <typename T>
std::optional<T> BoundedChannel<T>::pop() {
  for (;;) {
    std::unique_lock lock(mutex_);
    if (!wait_element_(lock)) return std::nullopt;
    if (std::optional<T> value = take_settled_(lock)) return value;
  }
}

template <typename T>
std::optional<T> BoundedChannel<T>::try_pop() {
  for (;;) {
    std::unique_lock lock(mutex_);
    if (count_ == 0) return std::nullopt;
    if (std::optional<T> value = take_settled_(lock)) return value;
  }
}

template <typename T>
std::optional<T> BoundedChannel<T>::pop_unresolved() {
  std::unique_lock lock(mutex_);
  if (!wait_element_(lock)) return std::nullopt;
  return take_front_(lock);
}

template <typename T>
std::optional<T> BoundedChannel<T>::try_pop_unresolved() {
  std::unique_lock lock(mutex_);
  if (count_ == 0) return std::nullopt;
  return take_front_(lock);
}

template <typename T>
std::size_t BoundedChannel<T>::try_pop_run_unresolved(std::vector<T>& out, std::size_t max) {
  std::unique_lock lock(mutex_);
  const std::size_t n = std::min<std::size_t>(count_, max);
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t one = 0;
    out.push_back(take_slot_(one));
    bytes += one;
  }
  release_(bytes);
  // As take_front_: a blocked pusher once the queue is down to half.
  const bool wake = n != 0 && push_waiters_ > 0 && drained_();
  lock.unlock();
  if (wake) not_full_.notify_one();
  if (n != 0) wake_sharing_();
  return n;
}

template <typename T>
std::optional<T> BoundedChannel<T>::pop_for(std::int64_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(timeout_ms, 0));
  for (;;) {
    std::unique_lock lock(mutex_);
    if (count_ == 0) {
      if (closed_) return std::nullopt;
      ++pop_waiters_;
      not_empty_.wait_until(lock, deadline, [&] { return count_ != 0 || closed_; });
      --pop_waiters_;
      if (count_ == 0) return std::nullopt;
    }
    if (std::optional<T> value = take_settled_(lock)) return value;
  }
}

template <typename T>
void BoundedChannel<T>::wait_reporting_(Side side, std::unique_lock<std::mutex>& lock) {
  const bool push = side == Side::Push;
  std::int32_t& waiters = push ? push_waiters_ : pop_waiters_;
  std::condition_variable& cv = push ? not_full_ : not_empty_;
  auto ready = [&] { return push ? !full_() : count_ != 0; };

  ++waiters;
  // Seen by the pops of the channels sharing the bound before they read
  // what is queued, or this sees what they took (both sequentially
  // consistent): no wake is lost.
  SharedByteBound<T>* shared = push ? shared_.get() : nullptr;
  if (shared != nullptr) shared->waiting_.fetch_add(1, std::memory_order_seq_cst);
  const auto start = hooks_->now();
  auto interval = std::chrono::milliseconds(stuck_report_ms_);
  auto deadline = start + interval;
  int warns = 0;
  while (!ready() && !closed_) {
    const bool notified = hooks_->wait_until(cv, lock, deadline);
    if (ready() || closed_) break;
    if (!notified || hooks_->now() >= deadline) {
      const auto held = std::chrono::duration_cast<std::chrono::seconds>(hooks_->now() - start).count();
      report_(side, false, static_cast<long long>(held), 0);
      ++warns;
      interval = std::min(interval * 2, std::chrono::milliseconds(kMaxStuckReportMs));
      deadline += interval;
    }
  }
  --waiters;
  if (shared != nullptr) shared->waiting_.fetch_sub(1, std::memory_order_seq_cst);
  if (warns > 0) {
    const auto held = std::chrono::duration_cast<std::chrono::seconds>(hooks_->now() - start).count();
    report_(side, true, static_cast<long long>(held), warns);
  }
}

template <typename T>
void BoundedChannel<T>::report_(Side side, bool unblocked, long long held_s, int warns) {
  char buf[512];
  const char* dir = side == Side::Push ? "push" : "pop ";
  int n;
  if (!unblocked) {
    n = std::snprintf(buf, sizeof buf,
                      "BOUNDED_CHANNEL_STUCK %s name=\"%s\" ch=%p size=%zu cap=%zu push_waiters=%d pop_waiters=%d "
                      "held=%llds\n",
                      dir, name_.c_str(), static_cast<const void*>(this), count_, static_cast<std::size_t>(capacity_),
                      push_waiters_, pop_waiters_, held_s);
  } else {
    n = std::snprintf(buf, sizeof buf, "BOUNDED_CHANNEL_UNBLOCKED %s name=\"%s\" ch=%p held=%llds warns=%d closed=%d\n",
                      dir, name_.c_str(), static_cast<const void*>(this), held_s, warns, closed_ ? 1 : 0);
  }
  if (n <= 0) return;
  // A name too long for the buffer is cut; the line still ends with its newline.
  if (static_cast<std::size_t>(n) >= sizeof buf) {
    n = sizeof buf - 1;
    buf[n - 1] = '\n';
  }
  hooks_->write(std::string_view(buf, static_cast<std::size_t>(n)));
}

template <typename T>
void BoundedChannel<T>::close(bool aborted) {
  std::shared_ptr<ChannelReadySignal> signal;
  {
    std::lock_guard lock(mutex_);
    if (!closed_) aborted_ = aborted;
    closed_ = true;
    signal_owed_ = false;
    signal = ready_signal_;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
  if (signal) signal->notify();
}

template <typename T>
bool BoundedChannel<T>::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

template <typename T>
bool BoundedChannel<T>::closed_aborted() const {
  std::lock_guard lock(mutex_);
  return closed_ && aborted_;
}

template <typename T>
std::uint64_t BoundedChannel<T>::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

template <typename T>
void BoundedChannel<T>::set_memory_budget(std::shared_ptr<MemoryBudget> budget, ElementBytes element_bytes) {
  std::lock_guard lock(mutex_);
  if (count_ != 0) throw std::logic_error("cannot budget a non-empty channel");
  budget_ = std::move(budget);
  element_bytes_ = std::move(element_bytes);
}

template <typename T>
void BoundedChannel<T>::set_byte_bound(std::uint64_t bytes, ElementBytes element_bytes) {
  std::lock_guard lock(mutex_);
  if (count_ != 0) throw std::logic_error("cannot bound the bytes of a non-empty channel");
  byte_bound_ = element_bytes ? bytes : 0;
  bound_bytes_ = std::move(element_bytes);
}

template <typename T>
void BoundedChannel<T>::share_byte_bound(std::shared_ptr<SharedByteBound<T>> shared) {
  if (!shared) return;
  // A member before it counts, so that no pop misses its pushers.
  std::lock_guard members(shared->mutex_);
  std::lock_guard lock(mutex_);
  if (byte_bound_ == 0 || shared_) return;
  shared->members_.push_back(this);
  // What the graph's builder queued already counts from now on.
  shared->queued_.fetch_add(queued_bytes_, std::memory_order_seq_cst);
  shared_ = std::move(shared);
}

template <typename T>
void BoundedChannel<T>::set_pop_stall_reports(bool on) {
  std::lock_guard lock(mutex_);
  pop_stall_reports_ = on;
}

template <typename T>
void BoundedChannel<T>::set_stuck_report_ms(std::int64_t ms) {
  std::lock_guard lock(mutex_);
  stuck_report_ms_ = ms;
}

template <typename T>
void BoundedChannel<T>::set_stall_hooks(detail::ChannelStallHooks* hooks) {
  std::lock_guard lock(mutex_);
  hooks_ = hooks ? hooks : &detail::default_channel_stall_hooks();
}

template <typename T>
void BoundedChannel<T>::set_ready_signal(std::shared_ptr<ChannelReadySignal> signal) {
  std::lock_guard lock(mutex_);
  ready_signal_ = std::move(signal);
  signal_owed_ = false;
}

}  // namespace rivul
