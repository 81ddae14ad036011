#pragma once

// Definitions of the keyed interval join stage and Dag::interval_join;
// include only where a type combination is explicitly instantiated (its value
// types need the record capture instantiated too).

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "capture/capture.h"
#include "core/arrow_batcher.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "runtime/dag.h"
#include "runtime/interval_join.h"
#include "runtime/aligned_inputs.h"
#include "runtime/multi_input_alignment.h"
#include "runtime/base/runtime_context.h"
#include "state/keyed_state.h"

namespace rivul {

namespace detail {

inline constexpr char kIntervalJoinLeftInflight[] = "__interval_join_left_inflight__";
inline constexpr char kIntervalJoinRightInflight[] = "__interval_join_right_inflight__";

template <typename L, typename R, typename K, typename Out>
struct IntervalJoinConfig {
  std::shared_ptr<BoundedChannel<StreamElement<L>>> left;
  std::shared_ptr<BoundedChannel<StreamElement<R>>> right;
  std::shared_ptr<BoundedChannel<StreamElement<Out>>> out;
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

template <typename L, typename R, typename K, typename Out>
class IntervalJoinStage {
 public:
  using Config = IntervalJoinConfig<L, R, K, Out>;

  IntervalJoinStage(Config config, std::shared_ptr<ChainBarrierEpoch> epoch, std::size_t member)
      : config_(std::move(config)), epoch_(std::move(epoch)), member_(member) {}

  void run(RuntimeContext& ctx, const StopPredicate& stop);

  void cancel() {
    epoch_->cancel();
    config_.left->close(true);
    config_.right->close(true);
    config_.out->close(true);
  }
  InputLevels input_levels() const { return InputLevels{}.add(*config_.left).add(*config_.right); }

 private:
  Config config_;
  std::shared_ptr<ChainBarrierEpoch> epoch_;
  std::size_t member_;
};

// One run of the join: its buffers, alignment and counters, owned by the
// stage thread.
template <typename L, typename R, typename K, typename Out>
class IntervalJoinRun {
 public:
  using Config = IntervalJoinConfig<L, R, K, Out>;
  using JoinType = Dag::JoinType;

  IntervalJoinRun(const Config& config, RuntimeContext& ctx, ChainBarrierEpoch& epoch, std::size_t member)
      : c_(config), ctx_(ctx), epoch_(epoch), member_(member), alignment_(2, false) {
    left_.bound = c_.upper;
    right_.bound = c_.lower;
  }

  // Whether the run ended cleanly (neither stopped nor cut short).
  bool run(const StopPredicate& stop);

 private:
  void open_();
  template <typename V>
  void load_inflight_(const char* key, const Codec<V>& codec, std::deque<StreamElement<V>>& pending);
  void barrier_(const CheckpointBarrier& barrier);
  void watermark_(const Watermark& watermark);
  // One record of the left (Left) or right side at event time t.
  template <bool Left, typename V, typename W>
  void record_(IntervalJoinSide<K, V>& own, IntervalJoinSide<K, W>& other, V value, std::int64_t t);
  void emit_(Out value, std::int64_t time);
  // Sends what one input element produced as one batch, ahead of anything
  // that follows it.
  void flush_out_();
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

  const Config& c_;
  RuntimeContext& ctx_;
  ChainBarrierEpoch& epoch_;
  const std::size_t member_;
  MultiInputAlignment alignment_;
  IntervalJoinSide<K, L> left_;
  IntervalJoinSide<K, R> right_;
  std::deque<StreamElement<L>> left_held_;
  std::deque<StreamElement<R>> right_held_;
  // The output of the element being handled. Strings go out in columnar
  // form, so that the reading thread frees a few buffers, not every value.
  std::conditional_t<std::is_same_v<Out, std::string>, StringBatchWriter, Batch<Out>> out_;
  Counter* late_left_ = nullptr;
  Counter* late_right_ = nullptr;
  Counter* matches_ = nullptr;
  Counter* records_out_ = nullptr;
};

template <typename L, typename R, typename K, typename Out>
void IntervalJoinRun<L, R, K, Out>::open_() {
  StateBackend* backend = ctx_.state_backend;
  if (backend != nullptr && c_.left_codec && c_.right_codec && c_.key_codec) {
    left_.slot.emplace(ctx_.template keyed_state<K, std::vector<IntervalJoinEntry<L>>>(
        "left_buf", *c_.key_codec, vector_codec(interval_join_entry_codec(*c_.left_codec))));
    right_.slot.emplace(ctx_.template keyed_state<K, std::vector<IntervalJoinEntry<R>>>(
        "right_buf", *c_.key_codec, vector_codec(interval_join_entry_codec(*c_.right_codec))));
    left_.slot->scan([&](const K& k, const std::vector<IntervalJoinEntry<L>>& v) { left_.adopt(k, v); });
    right_.slot->scan([&](const K& k, const std::vector<IntervalJoinEntry<R>>& v) { right_.adopt(k, v); });
  }
  if (MetricsRegistry* m = ctx_.metrics) {
    const std::string prefix = "interval_join." + std::to_string(ctx_.operator_id.value());
    late_left_ = &m->counter(prefix + ".late_dropped.left");
    late_right_ = &m->counter(prefix + ".late_dropped.right");
    matches_ = &m->counter(metrics::op_metric_name(metrics::op_measure::join_matches_total, ctx_.operator_id.value()));
    records_out_ =
        &m->counter(metrics::op_metric_name(metrics::op_measure::records_out_total, ctx_.operator_id.value()));
  }
  if (backend != nullptr && c_.left_codec && c_.right_codec) {
    load_inflight_(kIntervalJoinLeftInflight, *c_.left_codec, left_held_);
    load_inflight_(kIntervalJoinRightInflight, *c_.right_codec, right_held_);
  }
}

template <typename L, typename R, typename K, typename Out>
template <typename V>
void IntervalJoinRun<L, R, K, Out>::load_inflight_(const char* key, const Codec<V>& codec,
                                                   std::deque<StreamElement<V>>& pending) {
  StateBackend& backend = *ctx_.state_backend;
  const auto stored = backend.get(ctx_.operator_id, key);
  if (!stored) return;
  for (Record<V>& r : capture::deserialize_records(std::span<const std::byte>(*stored), codec)) {
    Batch<V> batch;
    batch.records.push_back(std::move(r));
    pending.push_back(StreamElement<V>::data(std::move(batch)));
  }
  backend.erase(ctx_.operator_id, key);
}

template <typename L, typename R, typename K, typename Out>
void IntervalJoinRun<L, R, K, Out>::emit_(Out value, std::int64_t time) {
  if constexpr (std::is_same_v<Out, std::string>) {
    out_.append(value, time);
  } else {
    out_.emplace(std::move(value), time);
  }
}

template <typename L, typename R, typename K, typename Out>
void IntervalJoinRun<L, R, K, Out>::flush_out_() {
  if (out_.empty()) return;
  if constexpr (std::is_same_v<Out, std::string>) {
    (void)c_.out->push(StreamElement<Out>::data(out_.finish()));
  } else {
    Batch<Out> batch;
    batch.records.reserve(out_.records.capacity());
    std::swap(batch, out_);
    (void)c_.out->push(StreamElement<Out>::data(std::move(batch)));
  }
}

template <typename L, typename R, typename K, typename Out>
template <bool Left, typename V, typename W>
void IntervalJoinRun<L, R, K, Out>::record_(IntervalJoinSide<K, V>& own, IntervalJoinSide<K, W>& other, V value,
                                            std::int64_t t) {
  // Late: the record's last chance to match (t plus its side's bound) lies
  // below the combined watermark.
  if (c_.late_policy == Dag::LateArrivalPolicy::drop &&
      saturating_add(t, own.bound) < alignment_.combined_watermark()) {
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
        if (records_out_ != nullptr) records_out_->inc();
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
void IntervalJoinRun<L, R, K, Out>::expire_(std::int64_t watermark) {
  left_.expire(watermark, emits_left_(false) || emits_left_(true), [&](const IntervalJoinEntry<L>& e) {
    if (!emits_left_(e.matched)) return;
    emit_(c_.out_fn(std::optional<L>(e.value), std::nullopt), e.ts);
    if (records_out_ != nullptr) records_out_->inc();
  });
  right_.expire(watermark, emits_right_(false) || emits_right_(true), [&](const IntervalJoinEntry<R>& e) {
    if (!emits_right_(e.matched)) return;
    emit_(c_.out_fn(std::nullopt, std::optional<R>(e.value)), e.ts);
    if (records_out_ != nullptr) records_out_->inc();
  });
}

// What expires goes out ahead of the watermark that expired it.
template <typename L, typename R, typename K, typename Out>
void IntervalJoinRun<L, R, K, Out>::watermark_(const Watermark& watermark) {
  expire_(watermark.timestamp);
  flush_out_();
  (void)c_.out->push(StreamElement<Out>(watermark));
}

// The buffers as they stand behind every element before the barrier go into
// the state, the barrier goes on, and the join waits at the checkpoint rule.
template <typename L, typename R, typename K, typename Out>
void IntervalJoinRun<L, R, K, Out>::barrier_(const CheckpointBarrier& barrier) {
  flush_out_();
  left_.persist();
  right_.persist();
  (void)c_.out->push(StreamElement<Out>(barrier));
  if (!is_end_of_stream_barrier(barrier)) epoch_.arrive(member_, barrier.checkpoint_id, ctx_);
}

template <typename L, typename R, typename K, typename Out>
bool IntervalJoinRun<L, R, K, Out>::run(const StopPredicate& stop) {
  observe_alignment(alignment_, ctx_);
  open_();
  std::optional<CheckpointBarrier::Mode> mode_override;
  if (ctx_.operator_barrier_mode) mode_override = static_cast<CheckpointBarrier::Mode>(*ctx_.operator_barrier_mode);
  AlignedInputs::Handlers handlers;
  handlers.watermark = [this](const Watermark& w) { watermark_(w); };
  handlers.barrier = [this](const CheckpointBarrier& b) { barrier_(b); };
  handlers.drain = [this](std::size_t, const DrainMarker& m) {
    flush_out_();
    (void)c_.out->push(StreamElement<Out>(m));
  };
  AlignedInputs reader(alignment_, std::move(handlers), mode_override, true);
  reader.add(channel_input<L>(
      c_.left,
      [this](std::size_t, StreamElement<L> element) {
        for (Record<L>& r : element.batch().rows()) record_<true>(left_, right_, std::move(r.value), r.event_time.value_or(0));
        flush_out_();
      },
      std::move(left_held_)));
  reader.add(channel_input<R>(
      c_.right,
      [this](std::size_t, StreamElement<R> element) {
        for (Record<R>& r : element.batch().rows()) record_<false>(right_, left_, std::move(r.value), r.event_time.value_or(0));
        flush_out_();
      },
      std::move(right_held_)));
  reader.run(stop);
  // The buffers as they ended, for a savepoint taken after the run.
  left_.persist();
  right_.persist();
  const bool cut = stop() || reader.cut();
  c_.out->close(cut);
  return !cut;
}

template <typename L, typename R, typename K, typename Out>
void IntervalJoinStage<L, R, K, Out>::run(RuntimeContext& ctx, const StopPredicate& stop) {
  ParticipantExit participant(*epoch_, member_, ctx);
  const bool clean = IntervalJoinRun<L, R, K, Out>(config_, ctx, *epoch_, member_).run(stop);
  participant.finish(clean, stop());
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
  claim_input_(left.channel.get(), name);
  claim_input_(right.channel.get(), name);
  detail::IntervalJoinConfig<L, R, K, Out> config;
  config.left = left.channel;
  config.right = right.channel;
  config.out = make_budgetable_channel_<Out>();
  config.left_key = std::move(left_key);
  config.right_key = std::move(right_key);
  config.lower = lower.count();
  config.upper = upper.count();
  config.out_fn = std::move(out_fn);
  config.join_type = join_type;
  config.left_codec = std::move(left_codec);
  config.right_codec = std::move(right_codec);
  config.key_codec = std::move(key_codec);
  config.late_policy = late_policy;
  auto output = config.out;
  const OperatorId id = derive_id(name);
  auto stage = std::make_shared<detail::IntervalJoinStage<L, R, K, Out>>(std::move(config), chain_epoch_,
                                                                         chain_epoch_->add_participant());
  return StageHandle<Out>{output, append_runner_(detail::stage_runner(std::move(name), id, std::move(stage)))};
}

}  // namespace rivul
