#pragma once

// The buffers of an interval join, shared by the keyed join of the dataflow
// interface (runtime/interval_join.h) and the SQL join of rows: each side's
// entries per key in arrival order, with the keys queued by the time their
// first entry expires, so that a watermark visits only the keys that have
// something due. A side may also keep its entries elsewhere (on disk) and
// use the queue alone, or charge each key's entries to a memory budget.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "memory/keyed_memory_account.h"
#include "state/keyed_state.h"

namespace rivul::detail {

// One buffered record of one side. `matched` is set once the record took
// part in a match and never cleared.
template <typename V>
struct IntervalJoinEntry {
  std::int64_t ts = 0;
  V value{};
  bool matched = false;
};

// Whether a left record at `l` and a right record at `r` meet: l - lower <= r
// <= l + upper, both ends included, computed without overflow.
inline bool interval_matches(std::int64_t l, std::int64_t r, __int128 lower, __int128 upper) noexcept {
  const __int128 d = static_cast<__int128>(r) - l;
  return d >= -lower && d <= upper;
}

// t + bound, held at the ends of the signed 64-bit range.
inline std::int64_t interval_clamped_add(std::int64_t t, __int128 bound) noexcept {
  const __int128 sum = static_cast<__int128>(t) + bound;
  if (sum > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (sum < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(sum);
}

// Which keys of one side have something to expire at a watermark, found one
// of two ways. While a watermark reaches few keys, the keys queued by the
// earliest time one of their entries expires let it visit only those,
// earliest first, by time and then in the order they were queued. A
// stream's rising times go to the end of a sorted run and are read from its
// front; only a time below the run's last waits in a heap beside it, so
// queueing a key allocates nothing once the run has grown. Once a watermark
// reaches a good share of the keys, as a steady stream's do, a queue
// operation per key costs more than one pass over them all, so the side
// passes over every key and keeps only the earliest expiry overall, until
// passes find few due. Sorting every key back into the queue costs as much
// as many passes: when the queue gives way again soon after, as it does
// while watermarks reach about as many keys as the switch asks, the side
// waits for twice as many calm passes in a row before it queues its keys
// the next time.
//
// A key is queued by its handle H; its place (due time and ticket) lives
// (IntervalDuePlace) beside its entries, where the owner keeps them. The owner's `Keys` gives,
// for a key it holds by a reference R (which may differ from H):
//   std::optional<R> find(const H&)   the key's reference, if it is held
//   Place& place(R)                   its place
//   const H& handle(R)                its handle
//   std::size_t size()                the number of keys held
//   void each(fn)                     fn(R) for every key held
//   void visit(R)                     expires the key's due entries and
//                                     either drops the key or schedules it
//                                     again at its next due time
struct IntervalDuePlace {
  std::int64_t due = 0;      // the earliest expiry time of its entries
  std::uint64_t queued = 0;  // the ticket of its live place in the queue
};

template <typename H, typename R = H>
class IntervalDueKeys {
 public:
  using Place = IntervalDuePlace;

  void schedule(const H& key, Place& place, std::int64_t due) {
    place.due = due;
    place.queued = next_ticket_++;
    if (queued_) {
      push_(Due{due, place.queued, key});
    } else {
      earliest_ = std::min(earliest_, due);
    }
  }

  // Hands keys.visit each key with something due at `watermark` (every key
  // at the largest watermark), keys earliest first when `ordered` (in any
  // order otherwise).
  template <typename Keys>
  void expire(std::int64_t watermark, bool ordered, Keys& keys) {
    const bool final = watermark == std::numeric_limits<std::int64_t>::max();
    if (!queued_) {
      if (final || earliest_ < watermark) sweep_(watermark, final, ordered, keys);
      return;
    }
    ++queued_for_;
    const std::size_t sweep_after = std::max<std::size_t>(kFewDue, keys.size() / 8);
    std::size_t popped = 0;
    // What a key's visit queues again lies at or after the watermark, so
    // it is not taken again here.
    while (const Due* next = front_()) {
      if (!final && next->at >= watermark) break;
      if (++popped > sweep_after) {
        calm_needed_ = queued_for_ < kSteadyQueue ? std::min(2 * calm_needed_, kMostCalm) : 1;
        calm_ = 0;
        // The keys still due are among those the pass visits.
        sweep_(watermark, final, ordered, keys);
        return;
      }
      const Due due = pop_();
      const std::optional<R> ref = keys.find(due.key);
      if (!ref || keys.place(*ref).queued != due.ticket) continue;
      keys.visit(*ref);
    }
  }

 private:
  static constexpr std::size_t kFewDue = 8;
  // Watermarks the queue lasts for it to count as steady, and the most calm
  // passes a side waits for.
  static constexpr std::uint64_t kSteadyQueue = 64;
  static constexpr std::uint32_t kMostCalm = 64;

  // A key queued at one time; its ticket tells a live place from a stale one.
  struct Due {
    std::int64_t at;
    std::uint64_t ticket;
    H key;
  };
  static bool before_(const Due& a, const Due& b) noexcept {
    return a.at != b.at ? a.at < b.at : a.ticket < b.ticket;
  }
  // For the std heap functions: a min-heap by time, then ticket. A type
  // rather than a function pointer, so that the comparison is inlined.
  struct After {
    bool operator()(const Due& a, const Due& b) const noexcept { return before_(b, a); }
  };
  struct Ready {
    std::int64_t at;
    std::uint64_t ticket;
    R ref;
  };

  // One pass over every key; afterwards the side keeps passing while many
  // keys come due at once, and queues its keys again when few did in as many
  // passes in a row as it waits for.
  template <typename Keys>
  void sweep_(std::int64_t watermark, bool final, bool ordered, Keys& keys) {
    queued_ = false;
    clear_queue_();
    earliest_ = std::numeric_limits<std::int64_t>::max();
    ready_.clear();
    keys.each([&](R ref) {
      const Place& place = keys.place(ref);
      if (final || place.due < watermark) {
        ready_.push_back(Ready{place.due, place.queued, ref});
      } else {
        earliest_ = std::min(earliest_, place.due);
      }
    });
    if (ordered) {
      std::sort(ready_.begin(), ready_.end(),
                [](const Ready& a, const Ready& b) { return a.at != b.at ? a.at < b.at : a.ticket < b.ticket; });
    }
    const std::size_t due_now = ready_.size();
    for (const Ready& r : ready_) keys.visit(r.ref);
    ready_.clear();
    // A calm pass found few due.
    if (due_now > std::max<std::size_t>(kFewDue, keys.size() / 8)) {
      calm_ = 0;
    } else if (++calm_ >= calm_needed_) {
      calm_ = 0;
      queued_for_ = 0;
      requeue_(keys);
    }
  }

  // Back to the queue: one place per key, stale places gone, each time's
  // keys in the order they were last queued.
  template <typename Keys>
  void requeue_(Keys& keys) {
    struct Live {
      std::int64_t at;
      std::uint64_t ticket;
      R ref;
    };
    std::vector<Live> live;
    live.reserve(keys.size());
    keys.each([&](R ref) {
      const Place& place = keys.place(ref);
      live.push_back(Live{place.due, place.queued, ref});
    });
    std::sort(live.begin(), live.end(),
              [](const Live& a, const Live& b) { return a.at != b.at ? a.at < b.at : a.ticket < b.ticket; });
    clear_queue_();
    run_.reserve(live.size());
    for (const Live& l : live) run_.push_back(Due{l.at, l.ticket, keys.handle(l.ref)});
    queued_ = true;
  }

  // The queue is the sorted run from run_head_ on merged with the heap of
  // times queued below the run's last; both keep their room when emptied.
  void push_(Due due) {
    if (run_head_ == run_.size() || run_.back().at <= due.at) {
      run_.push_back(std::move(due));
    } else {
      late_.push_back(std::move(due));
      std::push_heap(late_.begin(), late_.end(), After{});
    }
  }
  // Whether the heap's top comes before the run's front.
  bool late_first_() const noexcept {
    return !late_.empty() && (run_head_ == run_.size() || before_(late_.front(), run_[run_head_]));
  }
  const Due* front_() const noexcept {
    if (late_first_()) return &late_.front();
    return run_head_ < run_.size() ? &run_[run_head_] : nullptr;
  }
  // Requires front_().
  Due pop_() {
    if (late_first_()) {
      std::pop_heap(late_.begin(), late_.end(), After{});
      Due due = std::move(late_.back());
      late_.pop_back();
      return due;
    }
    Due due = std::move(run_[run_head_++]);
    // The read front moves back to the start once it passed half the run.
    if (run_head_ == run_.size()) {
      run_.clear();
      run_head_ = 0;
    } else if (run_head_ > run_.size() / 2 && run_head_ >= kFewDue) {
      run_.erase(run_.begin(), run_.begin() + static_cast<std::ptrdiff_t>(run_head_));
      run_head_ = 0;
    }
    return due;
  }
  void clear_queue_() noexcept {
    run_.clear();
    run_head_ = 0;
    late_.clear();
  }

  // While `queued_` only.
  std::vector<Due> run_;
  std::size_t run_head_ = 0;
  std::vector<Due> late_;
  std::uint64_t next_ticket_ = 1;
  bool queued_ = true;  // keys queued by due time, or else passed over
  std::uint64_t queued_for_ = 0;  // watermarks since the keys were last queued
  std::uint32_t calm_needed_ = 1;  // calm passes in a row before the keys are queued
  std::uint32_t calm_ = 0;         // calm passes in a row so far
  std::int64_t earliest_ = std::numeric_limits<std::int64_t>::max();  // while passing over
  std::vector<Ready> ready_;  // kept from pass to pass
};

// The buffer of one side: per key its entries in arrival order, and the
// keys by the time their first entry expires (IntervalDueKeys). An entry at
// ts expires once the watermark passes ts + bound (every entry at the
// largest watermark, after which nothing can arrive).
template <typename K, typename V>
struct IntervalJoinSide {
  using Entry = IntervalJoinEntry<V>;
  struct Bucket {
    std::vector<Entry> entries;  // empty for a key whose entries are kept elsewhere
    IntervalDuePlace place;
    std::uint64_t bytes = 0;     // what its entries are charged, with an account
    bool dirty = false;          // changed since it was last written to keyed state
  };
  using Buckets = std::unordered_map<K, Bucket>;
  using EntryBytes = std::function<std::uint64_t(const Entry&)>;

  Buckets buckets;
  __int128 bound = 0;
  std::optional<KeyedState<K, std::vector<Entry>>> slot;
  // Keys whose stored buffer is out of date (state-backed mode only). Each
  // changed key is written once per checkpoint, not once per record.
  std::vector<K> dirty;
  // With both set (text keys only), each key is charged its entries' bytes.
  KeyedMemoryAccount* account = nullptr;
  EntryBytes entry_bytes;

  std::int64_t expiry_of(std::int64_t ts) const noexcept { return interval_clamped_add(ts, bound); }
  // Whether an entry at ts expires at `watermark`.
  bool expires(std::int64_t ts, std::int64_t watermark) const noexcept {
    return watermark == std::numeric_limits<std::int64_t>::max() || expiry_of(ts) < watermark;
  }

  void mark(const K& key, Bucket& bucket) {
    if (!slot || bucket.dirty) return;
    bucket.dirty = true;
    dirty.push_back(key);
  }

  void append(const K& key, Entry entry) {
    const std::int64_t due = expiry_of(entry.ts);
    auto [it, fresh] = buckets.try_emplace(key);
    Bucket& bucket = it->second;
    if (charging_()) bucket.bytes += entry_bytes(entry);
    bucket.entries.push_back(std::move(entry));
    mark(key, bucket);
    // A stale place left behind is skipped when it comes up.
    if (fresh || due < bucket.place.due) dues_.schedule(it->first, bucket.place, due);
    charge_(it->first, bucket);
  }

  // A key whose entries are kept elsewhere gained one at ts.
  void track(const K& key, std::int64_t ts) {
    const std::int64_t due = expiry_of(ts);
    auto [it, fresh] = buckets.try_emplace(key);
    if (fresh || due < it->second.place.due) dues_.schedule(it->first, it->second.place, due);
  }

  void adopt(const K& key, std::vector<Entry> entries) {
    if (entries.empty()) return;
    auto [it, fresh] = buckets.try_emplace(key);
    Bucket& bucket = it->second;
    bucket.entries = std::move(entries);
    std::int64_t due = std::numeric_limits<std::int64_t>::max();
    bucket.bytes = 0;
    for (const Entry& e : bucket.entries) {
      due = std::min(due, expiry_of(e.ts));
      if (charging_()) bucket.bytes += entry_bytes(e);
    }
    dues_.schedule(it->first, bucket.place, due);
    charge_(it->first, bucket);
  }

  // Writes every changed buffer to keyed state: the whole buffer of a key
  // that has entries, an erase for one that has none left.
  void persist() {
    if (!slot) return;
    for (const K& key : dirty) {
      auto it = buckets.find(key);
      if (it == buckets.end()) {
        slot->erase(key);
      } else if (it->second.dirty) {
        slot->put(key, it->second.entries);
        it->second.dirty = false;
      }
    }
    dirty.clear();
  }

  // Removes every entry that expires at `watermark`, handing each to
  // `expired` in arrival order, keys earliest first when `ordered` (in any
  // key order otherwise).
  template <typename OnExpired>
  void expire(std::int64_t watermark, bool ordered, OnExpired&& expired) {
    expire_keys(watermark, ordered, [&](const K&, Bucket& bucket) { return expire_bucket_(bucket, watermark, expired); });
  }

  // Hands `visit` (key, bucket) each key with something due at `watermark`,
  // in the order `expire` gives; it expires what is due and answers the
  // earliest expiry left, or nothing when the key has no entry left, which
  // then leaves the side.
  template <typename Visit>
  void expire_keys(std::int64_t watermark, bool ordered, Visit&& visit) {
    Keys<Visit> keys{*this, visit};
    dues_.expire(watermark, ordered, keys);
  }

 private:
  using Ref = typename Buckets::iterator;

  // The buckets as the due keys see them.
  template <typename Visit>
  struct Keys {
    IntervalJoinSide& side;
    Visit& visit_key;
    std::optional<Ref> find(const K& key) {
      auto it = side.buckets.find(key);
      return it == side.buckets.end() ? std::nullopt : std::optional<Ref>(it);
    }
    IntervalDuePlace& place(Ref it) { return it->second.place; }
    const K& handle(Ref it) { return it->first; }
    std::size_t size() const { return side.buckets.size(); }
    template <typename Fn>
    void each(Fn&& fn) {
      for (auto it = side.buckets.begin(); it != side.buckets.end(); ++it) fn(it);
    }
    void visit(Ref it) {
      const std::optional<std::int64_t> next_due = visit_key(it->first, it->second);
      if (side.settle_(it, next_due)) side.dues_.schedule(it->first, it->second.place, *next_due);
    }
  };

  bool charging_() const noexcept { return account != nullptr && entry_bytes; }

  void charge_(const K& key, const Bucket& bucket) {
    if constexpr (std::is_convertible_v<const K&, std::string_view>) {
      if (charging_()) account->update(std::string_view(key), bucket.bytes);
    }
  }

  // Hands the entries of `bucket` that expire at `watermark` to `expired`
  // and keeps the rest in order; answers the earliest expiry left.
  template <typename OnExpired>
  std::optional<std::int64_t> expire_bucket_(Bucket& bucket, std::int64_t watermark, OnExpired& expired) {
    const bool final = watermark == std::numeric_limits<std::int64_t>::max();
    std::int64_t next_due = std::numeric_limits<std::int64_t>::max();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < bucket.entries.size(); ++i) {
      Entry& e = bucket.entries[i];
      const std::int64_t at = expiry_of(e.ts);
      if (!final && at >= watermark) {
        next_due = std::min(next_due, at);
        if (kept != i) bucket.entries[kept] = std::move(e);
        ++kept;
      } else {
        if (charging_()) bucket.bytes -= entry_bytes(e);
        expired(e);
      }
    }
    bucket.entries.resize(kept);
    if (kept == 0) return std::nullopt;
    return next_due;
  }

  // Erases a bucket left without entries (answering false) or marks it
  // changed.
  bool settle_(Ref it, const std::optional<std::int64_t>& next_due) {
    if (!next_due) {
      // Still listed when it was dirty; the key is erased from the slot.
      if (slot && !it->second.dirty) dirty.push_back(it->first);
      if constexpr (std::is_convertible_v<const K&, std::string_view>) {
        if (charging_()) account->erase(std::string_view(it->first));
      }
      buckets.erase(it);
      return false;
    }
    mark(it->first, it->second);
    charge_(it->first, it->second);
    return true;
  }

  IntervalDueKeys<K, Ref> dues_;
};

}  // namespace rivul::detail
