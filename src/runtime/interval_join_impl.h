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
#include <unordered_map>
#include <utility>
#include <vector>

#include "capture/capture.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "runtime/dag.h"
#include "runtime/interval_join.h"
#include "runtime/multi_input_alignment.h"
#include "runtime/runtime_context.h"
#include "state/keyed_state.h"

namespace rivul {

namespace detail {

inline constexpr char kIntervalJoinLeftInflight[] = "__interval_join_left_inflight__";
inline constexpr char kIntervalJoinRightInflight[] = "__interval_join_right_inflight__";
// How long a join with nothing to read waits before it looks again on its
// own; arrivals and closes on either input wake it at once.
inline constexpr std::chrono::milliseconds kIntervalJoinIdleWait{50};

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

// The buffer of one side: per key its entries in arrival order, and a queue
// of keys by the earliest time one of their entries expires, so that a
// watermark visits only keys with something to expire, earliest first.
template <typename K, typename V>
struct IntervalJoinSide {
  using Entry = IntervalJoinEntry<V>;
  struct Bucket {
    std::vector<Entry> entries;
    std::int64_t due = 0;     // the earliest expiry time of its entries
    std::uint64_t queued = 0;  // the ticket of its live place in `dues`
  };
  struct Due {
    std::int64_t at;
    std::uint64_t ticket;  // order of scheduling, so equal times stay in order
    K key;
    bool operator>(const Due& o) const noexcept { return at != o.at ? at > o.at : ticket > o.ticket; }
  };

  std::unordered_map<K, Bucket> buckets;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> dues;
  std::uint64_t next_ticket = 1;
  std::int64_t bound = 0;  // upper for the left side, lower for the right
  std::optional<KeyedState<K, std::vector<Entry>>> slot;

  std::int64_t expiry_of(std::int64_t ts) const noexcept { return saturating_add(ts, bound); }

  void schedule(const K& key, Bucket& bucket, std::int64_t due) {
    bucket.due = due;
    bucket.queued = next_ticket++;
    dues.push(Due{due, bucket.queued, key});
  }

  void append(const K& key, Entry entry) {
    const std::int64_t due = expiry_of(entry.ts);
    auto [it, fresh] = buckets.try_emplace(key);
    it->second.entries.push_back(std::move(entry));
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

  void persist(const K& key) {
    if (!slot) return;
    auto it = buckets.find(key);
    if (it != buckets.end() && !it->second.entries.empty()) {
      slot->put(key, it->second.entries);
    } else {
      slot->erase(key);
    }
  }

  // Removes every entry whose expiry lies below `watermark` (every entry at
  // the largest watermark, after which nothing can arrive), handing each to
  // `expired` in arrival order, keys earliest first. Returns the keys changed.
  template <typename OnExpired>
  std::vector<K> expire(std::int64_t watermark, OnExpired&& expired) {
    const bool final = watermark == std::numeric_limits<std::int64_t>::max();
    std::vector<K> changed;
    while (!dues.empty() && (final || dues.top().at < watermark)) {
      const Due due = dues.top();
      dues.pop();
      auto it = buckets.find(due.key);
      if (it == buckets.end() || it->second.queued != due.ticket) continue;
      Bucket& bucket = it->second;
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
      changed.push_back(due.key);
      if (kept == 0) {
        buckets.erase(it);
      } else {
        schedule(due.key, bucket, next_due);
      }
    }
    return changed;
  }
};

template <typename L, typename R, typename K, typename Out>
class IntervalJoinStage {
 public:
  using Config = IntervalJoinConfig<L, R, K, Out>;

  explicit IntervalJoinStage(Config config) : config_(std::move(config)) {}

  void run(RuntimeContext& ctx, const StopPredicate& stop);

  void cancel() {
    config_.left->close(true);
    config_.right->close(true);
    config_.out->close(true);
  }
  std::uint64_t input_depth() const { return config_.left->size() + config_.right->size(); }
  std::uint64_t input_capacity() const { return config_.left->capacity() + config_.right->capacity(); }
  std::uint64_t input_depth_high_water() const {
    return std::max(config_.left->high_water(), config_.right->high_water());
  }

 private:
  Config config_;
};

// One run of the join: its buffers, alignment and counters, owned by the
// stage thread.
template <typename L, typename R, typename K, typename Out>
class IntervalJoinRun {
 public:
  using Config = IntervalJoinConfig<L, R, K, Out>;
  using JoinType = Dag::JoinType;

  IntervalJoinRun(const Config& config, RuntimeContext& ctx) : c_(config), ctx_(ctx), alignment_(2, false) {
    left_.bound = c_.upper;
    right_.bound = c_.lower;
  }

  void run(const StopPredicate& stop);

 private:
  template <typename T>
  struct Input {
    std::shared_ptr<BoundedChannel<StreamElement<T>>> channel;
    std::deque<StreamElement<T>> pending;
  };

  void open_();
  template <typename V>
  void load_inflight_(const char* key, const Codec<V>& codec, std::deque<StreamElement<V>>& pending);
  // One turn over input i; true when an element was taken.
  template <typename T, typename OnRecord>
  bool poll_(std::size_t i, Input<T>& in, bool& ended, OnRecord&& on_record);
  template <typename T, typename OnRecord>
  void element_(std::size_t i, StreamElement<T> element, OnRecord&& on_record);
  void input_closed_(std::size_t i, bool aborted);
  void release_watermark_(const WatermarkUpdate& update);
  // One record of the left (Left) or right side at event time t.
  template <bool Left, typename V, typename W>
  void record_(IntervalJoinSide<K, V>& own, IntervalJoinSide<K, W>& other, V value, std::int64_t t);
  void emit_(Out value, std::int64_t time);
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
  MultiInputAlignment alignment_;
  IntervalJoinSide<K, L> left_;
  IntervalJoinSide<K, R> right_;
  Input<L> left_in_;
  Input<R> right_in_;
  std::optional<CheckpointBarrier::Mode> mode_override_;
  Counter* late_left_ = nullptr;
  Counter* late_right_ = nullptr;
  Counter* matches_ = nullptr;
  Counter* records_out_ = nullptr;
};

template <typename L, typename R, typename K, typename Out>
void IntervalJoinRun<L, R, K, Out>::open_() {
  left_in_.channel = c_.left;
  right_in_.channel = c_.right;
  if (ctx_.operator_barrier_mode) mode_override_ = static_cast<CheckpointBarrier::Mode>(*ctx_.operator_barrier_mode);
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
    load_inflight_(kIntervalJoinLeftInflight, *c_.left_codec, left_in_.pending);
    load_inflight_(kIntervalJoinRightInflight, *c_.right_codec, right_in_.pending);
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
  Batch<Out> batch;
  batch.emplace(std::move(value), time);
  (void)c_.out->push(StreamElement<Out>::data(std::move(batch)));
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
  bool flagged = false;
  if (auto it = other.buckets.find(key); it != other.buckets.end()) {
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
  }
  // Entries flagged just now change the other side's stored buffer.
  if (flagged) other.persist(key);
  own.append(key, IntervalJoinEntry<V>{t, std::move(value), any});
  own.persist(key);
}

template <typename L, typename R, typename K, typename Out>
void IntervalJoinRun<L, R, K, Out>::expire_(std::int64_t watermark) {
  const std::vector<K> left_changed = left_.expire(watermark, [&](const IntervalJoinEntry<L>& e) {
    if (!emits_left_(e.matched)) return;
    emit_(c_.out_fn(std::optional<L>(e.value), std::nullopt), e.ts);
    if (records_out_ != nullptr) records_out_->inc();
  });
  const std::vector<K> right_changed = right_.expire(watermark, [&](const IntervalJoinEntry<R>& e) {
    if (!emits_right_(e.matched)) return;
    emit_(c_.out_fn(std::nullopt, std::optional<R>(e.value)), e.ts);
    if (records_out_ != nullptr) records_out_->inc();
  });
  for (const K& k : left_changed) left_.persist(k);
  for (const K& k : right_changed) right_.persist(k);
}

template <typename L, typename R, typename K, typename Out>
void IntervalJoinRun<L, R, K, Out>::release_watermark_(const WatermarkUpdate& update) {
  if (!update.emit) return;
  expire_(update.watermark.timestamp);
  (void)c_.out->push(StreamElement<Out>(update.watermark));
}

template <typename L, typename R, typename K, typename Out>
void IntervalJoinRun<L, R, K, Out>::input_closed_(std::size_t i, bool aborted) {
  const AlignmentOutcome outcome = alignment_.on_input_closed(i, aborted);
  if (outcome.forward) (void)c_.out->push(StreamElement<Out>(outcome.barrier));
  release_watermark_(alignment_.recompute_watermark_());
}

template <typename L, typename R, typename K, typename Out>
template <typename T, typename OnRecord>
void IntervalJoinRun<L, R, K, Out>::element_(std::size_t i, StreamElement<T> element, OnRecord&& on_record) {
  switch (element.kind()) {
    case StreamElement<T>::kData:
      for (Record<T>& r : element.batch().rows()) on_record(std::move(r.value), r.event_time.value_or(0));
      break;
    case StreamElement<T>::kWatermark:
      release_watermark_(alignment_.on_watermark(i, element.watermark()));
      break;
    case StreamElement<T>::kBarrier: {
      CheckpointBarrier barrier = element.barrier();
      if (mode_override_) barrier.mode = *mode_override_;
      const AlignmentOutcome outcome = alignment_.on_barrier(i, barrier);
      if (outcome.forward) (void)c_.out->push(StreamElement<Out>(outcome.barrier));
      break;
    }
    default:
      alignment_.on_drain_marker(i);
      (void)c_.out->push(StreamElement<Out>(element.drain()));
      break;
  }
}

template <typename L, typename R, typename K, typename Out>
template <typename T, typename OnRecord>
bool IntervalJoinRun<L, R, K, Out>::poll_(std::size_t i, Input<T>& in, bool& ended, OnRecord&& on_record) {
  BoundedChannel<StreamElement<T>>& channel = *in.channel;
  // Closed first, then empty: a closed channel takes no more elements.
  auto drained = [&] { return channel.is_closed() && channel.size() == 0; };
  if (alignment_.is_blocked(i)) {
    // A held input is not read, but its end may complete the alignment.
    if (!alignment_.is_closed(i) && in.pending.empty() && drained()) {
      ended = true;
      input_closed_(i, channel.closed_aborted());
    }
    return false;
  }
  if (alignment_.is_closed(i)) return false;
  if (!in.pending.empty()) {
    StreamElement<T> element = std::move(in.pending.front());
    in.pending.pop_front();
    element_(i, std::move(element), on_record);
    return true;
  }
  if (auto element = channel.try_pop()) {
    element_(i, std::move(*element), on_record);
    return true;
  }
  if (drained()) {
    ended = true;
    input_closed_(i, channel.closed_aborted());
  }
  return false;
}

template <typename L, typename R, typename K, typename Out>
void IntervalJoinRun<L, R, K, Out>::run(const StopPredicate& stop) {
  observe_alignment(alignment_, ctx_);
  open_();
  auto signal = std::make_shared<ChannelReadySignal>();
  c_.left->set_ready_signal(signal);
  c_.right->set_ready_signal(signal);
  auto on_left = [this](L&& v, std::int64_t t) { record_<true>(left_, right_, std::move(v), t); };
  auto on_right = [this](R&& v, std::int64_t t) { record_<false>(right_, left_, std::move(v), t); };
  while (!stop()) {
    // Read before the turn: anything arriving after it moves the epoch on.
    const std::uint64_t epoch = signal->epoch();
    bool ended = false;
    const bool left_progress = poll_(0, left_in_, ended, on_left);
    const bool right_progress = poll_(1, right_in_, ended, on_right);
    if (!alignment_.any_open()) break;
    if (!left_progress && !right_progress && !ended) signal->wait_for(epoch, kIntervalJoinIdleWait);
  }
  c_.left->set_ready_signal(nullptr);
  c_.right->set_ready_signal(nullptr);
  c_.out->close(stop() || c_.left->closed_aborted() || c_.right->closed_aborted());
}

template <typename L, typename R, typename K, typename Out>
void IntervalJoinStage<L, R, K, Out>::run(RuntimeContext& ctx, const StopPredicate& stop) {
  IntervalJoinRun<L, R, K, Out>(config_, ctx).run(stop);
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
  auto stage = std::make_shared<detail::IntervalJoinStage<L, R, K, Out>>(std::move(config));
  return StageHandle<Out>{output, append_runner_(detail::stage_runner(std::move(name), id, std::move(stage)))};
}

}  // namespace rivul
