#pragma once

// Definitions of the keyed interval join, an operator of two inputs, and
// Dag::interval_join; include only where a type combination is explicitly
// instantiated (its value types need the record capture instantiated too).

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <queue>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/arrow_batcher.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "operators/co_operator.h"
#include "runtime/co_operator_stage_impl.h"
#include "runtime/dag.h"
#include "runtime/interval_join.h"
#include "runtime/base/runtime_context.h"
#include "state/keyed_state.h"

namespace rivul {

namespace detail {

inline constexpr char kIntervalJoinLeftInflight[] = "__interval_join_left_inflight__";
inline constexpr char kIntervalJoinRightInflight[] = "__interval_join_right_inflight__";

template <typename L, typename R, typename K, typename Out>
struct IntervalJoinConfig {
  std::function<K(const L&)> left_key;
  std::function<K(const R&)> right_key;
  std::int64_t lower = 0;
  std::int64_t upper = 0;
  std::function<Out(const std::optional<L>&, const std::optional<R>&)> out_fn;
  Dag::JoinType join_type = Dag::JoinType::inner;
  std::optional<Codec<L>> left_codec;
  std::optional<Codec<R>> right_codec;
  std::optional<Codec<K>> key_codec;
  Dag::LateArrivalPolicy late_policy = Dag::LateArrivalPolicy::keep;
};

// The buffer of one side: per key its entries in arrival order. Which keys
// have something to expire is found one of two ways. While a watermark
// reaches few keys, a queue of keys by the earliest time one of their entries
// expires lets it visit only those, earliest first. Once a watermark reaches a
// good share of the keys, as a steady stream's do, a heap operation per key
// costs more than one pass over them all, so the side passes over every key
// and keeps only the earliest expiry overall, until a pass finds few due.
template <typename K, typename V>
struct IntervalJoinSide {
  using Entry = IntervalJoinEntry<V>;
  struct Bucket {
    std::vector<Entry> entries;
    std::int64_t due = 0;      // the earliest expiry time of its entries
    std::uint64_t queued = 0;  // the ticket of its live place in `dues`
    bool dirty = false;        // changed since it was last written to keyed state
  };
  struct Due {
    std::int64_t at;
    std::uint64_t ticket;  // order of scheduling, so equal times stay in order
    K key;
    bool operator>(const Due& o) const noexcept { return at != o.at ? at > o.at : ticket > o.ticket; }
  };
  using Buckets = std::unordered_map<K, Bucket>;

  Buckets buckets;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> dues;  // while `queued_` only
  std::uint64_t next_ticket = 1;
  std::int64_t bound = 0;  // upper for the left side, lower for the right
  std::optional<KeyedState<K, std::vector<Entry>>> slot;
  // Keys whose stored buffer is out of date (state-backed mode only). Each
  // changed key is written once per checkpoint, not once per record.
  std::vector<K> dirty;

  std::int64_t expiry_of(std::int64_t ts) const noexcept { return saturating_add(ts, bound); }

  void schedule(const K& key, Bucket& bucket, std::int64_t due) {
    bucket.due = due;
    bucket.queued = next_ticket++;
    if (queued_) {
      dues.push(Due{due, bucket.queued, key});
    } else {
      earliest_ = std::min(earliest_, due);
    }
  }

  void mark(const K& key, Bucket& bucket) {
    if (!slot || bucket.dirty) return;
    bucket.dirty = true;
    dirty.push_back(key);
  }

  void append(const K& key, Entry entry) {
    const std::int64_t due = expiry_of(entry.ts);
    auto [it, fresh] = buckets.try_emplace(key);
    it->second.entries.push_back(std::move(entry));
    mark(key, it->second);
    // A stale place left behind is skipped when it comes up.
    if (fresh || due < it->second.due) schedule(key, it->second, due);
  }

  void adopt(const K& key, std::vector<Entry> entries) {
    if (entries.empty()) return;
    Bucket& bucket = buckets[key];
    bucket.entries = std::move(entries);
    std::int64_t due = std::numeric_limits<std::int64_t>::max();
    for (const Entry& e : bucket.entries) due = std::min(due, expiry_of(e.ts));
    schedule(key, bucket, due);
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

  // Removes every entry whose expiry lies below `watermark` (every entry at
  // the largest watermark, after which nothing can arrive), handing each to
  // `expired` in arrival order, keys earliest first when `ordered` (in any
  // key order otherwise).
  template <typename OnExpired>
  void expire(std::int64_t watermark, bool ordered, OnExpired&& expired) {
    const bool final = watermark == std::numeric_limits<std::int64_t>::max();
    if (!queued_) {
      if (final || earliest_ < watermark) sweep_(watermark, final, ordered, expired);
      return;
    }
    const std::size_t sweep_after = std::max<std::size_t>(kFewDue, buckets.size() / 8);
    std::size_t popped = 0;
    while (!dues.empty() && (final || dues.top().at < watermark)) {
      if (++popped > sweep_after) {
        sweep_(watermark, final, ordered, expired);
        return;
      }
      const Due due = dues.top();
      dues.pop();
      auto it = buckets.find(due.key);
      if (it == buckets.end() || it->second.queued != due.ticket) continue;
      const std::int64_t next_due = expire_bucket_(it->second, watermark, final, expired);
      if (settle_(it)) schedule(due.key, it->second, next_due);
    }
  }

 private:
  static constexpr std::size_t kFewDue = 64;

  struct Ready {
    std::int64_t at;
    std::uint64_t ticket;
    typename Buckets::iterator it;
  };

  // Hands the entries of `bucket` that expire below `watermark` to `expired`
  // and keeps the rest in order; answers the earliest expiry left.
  template <typename OnExpired>
  std::int64_t expire_bucket_(Bucket& bucket, std::int64_t watermark, bool final, OnExpired& expired) {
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
        expired(e);
      }
    }
    bucket.entries.resize(kept);
    return next_due;
  }

  // Erases a bucket left empty (answering false) or marks it changed.
  bool settle_(typename Buckets::iterator it) {
    if (it->second.entries.empty()) {
      // Still listed when it was dirty; the key is erased from the slot.
      if (slot && !it->second.dirty) dirty.push_back(it->first);
      buckets.erase(it);
      return false;
    }
    mark(it->first, it->second);
    return true;
  }

  // One pass over every key; afterwards the side keeps passing while many
  // keys come due at once, and queues its keys again when few did.
  template <typename OnExpired>
  void sweep_(std::int64_t watermark, bool final, bool ordered, OnExpired& expired) {
    queued_ = false;
    dues = {};
    earliest_ = std::numeric_limits<std::int64_t>::max();
    ready_.clear();
    for (auto it = buckets.begin(); it != buckets.end(); ++it) {
      if (final || it->second.due < watermark) {
        ready_.push_back(Ready{it->second.due, it->second.queued, it});
      } else {
        earliest_ = std::min(earliest_, it->second.due);
      }
    }
    if (ordered) {
      std::sort(ready_.begin(), ready_.end(),
                [](const Ready& a, const Ready& b) { return a.at != b.at ? a.at < b.at : a.ticket < b.ticket; });
    }
    const std::size_t due_now = ready_.size();
    for (const Ready& r : ready_) {
      const std::int64_t next_due = expire_bucket_(r.it->second, watermark, final, expired);
      if (settle_(r.it)) schedule(r.it->first, r.it->second, next_due);
    }
    ready_.clear();
    if (due_now <= std::max<std::size_t>(kFewDue, buckets.size() / 8)) requeue_();
  }

  // Back to the queue: one place per key, stale places gone.
  void requeue_() {
    std::vector<Due> live;
    live.reserve(buckets.size());
    for (const auto& [key, bucket] : buckets) live.push_back(Due{bucket.due, bucket.queued, key});
    dues = decltype(dues)(std::greater<Due>{}, std::move(live));
    queued_ = true;
  }

  bool queued_ = true;  // keys queued by due time, or else passed over
  std::int64_t earliest_ = std::numeric_limits<std::int64_t>::max();  // while passing over
  std::vector<Ready> ready_;  // kept from pass to pass
};

// The join as an operator of two inputs: its buffers and counters, used on
// the stage thread.
template <typename L, typename R, typename K, typename Out>
class IntervalJoinOperator final : public CoOperator<L, R, Out> {
 public:
  using Config = IntervalJoinConfig<L, R, K, Out>;
  using JoinType = Dag::JoinType;
  using Output = Emitter<Out>;

  IntervalJoinOperator(Config config, std::string name) : c_(std::move(config)), name_(std::move(name)) {
    left_.bound = c_.upper;
    right_.bound = c_.lower;
  }

  void open() override;
  void process_element1(StreamElement<L>& element, Output& out) override {
    for (Record<L>& r : element.batch().rows()) {
      record_<true>(left_, right_, std::move(r.value), r.event_time.value_or(0));
    }
    flush_out_(out);
  }
  void process_element2(StreamElement<R>& element, Output& out) override {
    for (Record<R>& r : element.batch().rows()) {
      record_<false>(right_, left_, std::move(r.value), r.event_time.value_or(0));
    }
    flush_out_(out);
  }
  // What expires goes out ahead of the watermark that expired it.
  void on_watermark(Watermark watermark, Output& out) override {
    watermark_ = watermark.timestamp;
    expire_(watermark.timestamp);
    flush_out_(out);
    (void)out.emit_watermark(watermark);
  }
  // The buffers as they stand behind every element before the barrier go
  // into the state; the join has no timers of its own.
  void snapshot_timers(StateBackend&, OperatorId, const std::string&) override {
    left_.persist();
    right_.persist();
  }
  // The buffers as they ended, for a savepoint taken after the run.
  void close() override {
    left_.persist();
    right_.persist();
  }
  std::string name() const override { return name_; }
  std::string left_inflight_key() const override { return kIntervalJoinLeftInflight; }
  std::string right_inflight_key() const override { return kIntervalJoinRightInflight; }

 private:
  // One record of the left (Left) or right side at event time t.
  template <bool Left, typename V, typename W>
  void record_(IntervalJoinSide<K, V>& own, IntervalJoinSide<K, W>& other, V value, std::int64_t t);
  void emit_(Out value, std::int64_t time);
  // Sends what one input element produced as one batch, ahead of anything
  // that follows it.
  void flush_out_(Output& out);
  void expire_(std::int64_t watermark);

  bool emits_matches_() const noexcept {
    const JoinType t = c_.join_type;
    return t == JoinType::inner || t == JoinType::left_outer || t == JoinType::right_outer ||
           t == JoinType::full_outer;
  }
  bool emits_left_(bool matched) const noexcept {
    const JoinType t = c_.join_type;
    if (matched) return t == JoinType::left_semi;
    return t == JoinType::left_outer || t == JoinType::full_outer || t == JoinType::left_anti;
  }
  bool emits_right_(bool matched) const noexcept {
    const JoinType t = c_.join_type;
    if (matched) return t == JoinType::right_semi;
    return t == JoinType::right_outer || t == JoinType::full_outer || t == JoinType::right_anti;
  }

  const Config c_;
  const std::string name_;
  IntervalJoinSide<K, L> left_;
  IntervalJoinSide<K, R> right_;
  // The combined watermark of both inputs so far.
  std::int64_t watermark_ = std::numeric_limits<std::int64_t>::min();
  // The output of the element being handled. Strings go out in columnar
  // form, so that the reading thread frees a few buffers, not every value.
  std::conditional_t<std::is_same_v<Out, std::string>, StringBatchWriter, Batch<Out>> out_;
  Counter* late_left_ = nullptr;
  Counter* late_right_ = nullptr;
  Counter* matches_ = nullptr;
};

template <typename L, typename R, typename K, typename Out>
void IntervalJoinOperator<L, R, K, Out>::open() {
  RuntimeContext& ctx = *this->ctx_;
  if (ctx.state_backend != nullptr && c_.left_codec && c_.right_codec && c_.key_codec) {
    left_.slot.emplace(ctx.template keyed_state<K, std::vector<IntervalJoinEntry<L>>>(
        "left_buf", *c_.key_codec, vector_codec(interval_join_entry_codec(*c_.left_codec))));
    right_.slot.emplace(ctx.template keyed_state<K, std::vector<IntervalJoinEntry<R>>>(
        "right_buf", *c_.key_codec, vector_codec(interval_join_entry_codec(*c_.right_codec))));
    left_.slot->scan([&](const K& k, const std::vector<IntervalJoinEntry<L>>& v) { left_.adopt(k, v); });
    right_.slot->scan([&](const K& k, const std::vector<IntervalJoinEntry<R>>& v) { right_.adopt(k, v); });
  }
  if (MetricsRegistry* m = ctx.metrics) {
    const std::string prefix = "interval_join." + std::to_string(ctx.operator_id.value());
    late_left_ = &m->counter(prefix + ".late_dropped.left");
    late_right_ = &m->counter(prefix + ".late_dropped.right");
    matches_ = &m->counter(metrics::op_metric_name(metrics::op_measure::join_matches_total, ctx.operator_id.value()));
  }
}

template <typename L, typename R, typename K, typename Out>
void IntervalJoinOperator<L, R, K, Out>::emit_(Out value, std::int64_t time) {
  if constexpr (std::is_same_v<Out, std::string>) {
    out_.append(value, time);
  } else {
    out_.emplace(std::move(value), time);
  }
}

template <typename L, typename R, typename K, typename Out>
void IntervalJoinOperator<L, R, K, Out>::flush_out_(Output& out) {
  if (out_.empty()) return;
  if constexpr (std::is_same_v<Out, std::string>) {
    (void)out.emit_data(out_.finish());
  } else {
    Batch<Out> batch;
    batch.records.reserve(out_.records.capacity());
    std::swap(batch, out_);
    (void)out.emit_data(std::move(batch));
  }
}

template <typename L, typename R, typename K, typename Out>
template <bool Left, typename V, typename W>
void IntervalJoinOperator<L, R, K, Out>::record_(IntervalJoinSide<K, V>& own, IntervalJoinSide<K, W>& other, V value,
                                                 std::int64_t t) {
  // Late: the record's last chance to match (t plus its side's bound) lies
  // below the combined watermark.
  if (c_.late_policy == Dag::LateArrivalPolicy::drop && saturating_add(t, own.bound) < watermark_) {
    if (Counter* late = Left ? late_left_ : late_right_) late->inc();
    return;
  }
  const K key = [&] {
    if constexpr (Left) {
      return c_.left_key(value);
    } else {
      return c_.right_key(value);
    }
  }();
  bool any = false;
  if (auto it = other.buckets.find(key); it != other.buckets.end()) {
    bool flagged = false;
    const std::optional<V> mine(value);
    for (IntervalJoinEntry<W>& e : it->second.entries) {
      if (!(Left ? interval_matches(t, e.ts, c_.lower, c_.upper) : interval_matches(e.ts, t, c_.lower, c_.upper))) {
        continue;
      }
      any = true;
      if (emits_matches_()) {
        if constexpr (Left) {
          emit_(c_.out_fn(mine, std::optional<W>(e.value)), std::max(t, e.ts));
        } else {
          emit_(c_.out_fn(std::optional<W>(e.value), mine), std::max(t, e.ts));
        }
        if (matches_ != nullptr) matches_->inc();
      }
      flagged = flagged || !e.matched;
      e.matched = true;
    }
    // Entries flagged just now change the other side's stored buffer.
    if (flagged) other.mark(key, it->second);
  }
  own.append(key, IntervalJoinEntry<V>{t, std::move(value), any});
}

template <typename L, typename R, typename K, typename Out>
void IntervalJoinOperator<L, R, K, Out>::expire_(std::int64_t watermark) {
  left_.expire(watermark, emits_left_(false) || emits_left_(true), [&](const IntervalJoinEntry<L>& e) {
    if (emits_left_(e.matched)) emit_(c_.out_fn(std::optional<L>(e.value), std::nullopt), e.ts);
  });
  right_.expire(watermark, emits_right_(false) || emits_right_(true), [&](const IntervalJoinEntry<R>& e) {
    if (emits_right_(e.matched)) emit_(c_.out_fn(std::nullopt, std::optional<R>(e.value)), e.ts);
  });
}

}  // namespace detail

template <typename L, typename R, typename K, typename Out>
StageHandle<Out> Dag::interval_join(const StageHandle<L>& left, const StageHandle<R>& right,
                                    std::function<K(const L&)> left_key, std::function<K(const R&)> right_key,
                                    std::chrono::milliseconds lower, std::chrono::milliseconds upper,
                                    std::function<Out(const std::optional<L>&, const std::optional<R>&)> out_fn,
                                    JoinType join_type, std::string name, std::optional<Codec<L>> left_codec,
                                    std::optional<Codec<R>> right_codec, std::optional<Codec<K>> key_codec,
                                    LateArrivalPolicy late_policy) {
  if (!left.channel || !right.channel) {
    throw std::invalid_argument("Dag::interval_join: an input handle has no channel");
  }
  detail::IntervalJoinConfig<L, R, K, Out> config;
  config.left_key = std::move(left_key);
  config.right_key = std::move(right_key);
  config.lower = lower.count();
  config.upper = upper.count();
  config.out_fn = std::move(out_fn);
  config.join_type = join_type;
  config.left_codec = left_codec;
  config.right_codec = right_codec;
  config.key_codec = std::move(key_codec);
  config.late_policy = late_policy;
  auto op = std::make_shared<detail::IntervalJoinOperator<L, R, K, Out>>(std::move(config), std::move(name));
  return add_co_operator<L, R, Out>(left, right, std::move(op), std::move(left_codec), std::move(right_codec));
}

}  // namespace rivul
