/*
 * Joins two inputs by key and event time, buffering the records of both sides. An arriving record
 * is matched against the other side's buffer and then appended to its own, so a pair is found when
 * its second record arrives. Watermarks expire buffered entries, and only then are single records
 * emitted, as outer, semi and anti joins need. Results gather in one output batch, flushed after
 * each input element and before a watermark is passed on. With a state backend and all three
 * codecs, open restores the buffers, and snapshots and close write them back.
 */
#pragma once

// Definitions of the keyed interval join, an operator of two inputs, and
// Dag::interval_join; include only where a type combination is explicitly
// instantiated (its value types need the record capture instantiated too).

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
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
  // Both bounds are in milliseconds and relative to the left record: with lower 5 and upper 10, a
  // left record at 100 meets right records from 95 to 110, both ends included.
  std::int64_t lower = 0;
  std::int64_t upper = 0;
  // Gets both sides for a matched pair; for a record emitted on expiry the other side is empty.
  std::function<Out(const std::optional<L>&, const std::optional<R>&)> out_fn;
  Dag::JoinType join_type = Dag::JoinType::inner;
  // Buffers are stored only when all three codecs are set; with one missing they stay in memory
  // alone.
  std::optional<Codec<L>> left_codec;
  std::optional<Codec<R>> right_codec;
  std::optional<Codec<K>> key_codec;
  Dag::LateArrivalPolicy late_policy = Dag::LateArrivalPolicy::keep;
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
    // The bounds cross over, since each side waits for the latest partner it could meet. With
    // lower 5 and upper 10, a left record at 100 can meet a right one up to 110, while a right
    // record at 100 can meet a left one up to 105. Swapping them would expire entries that can
    // still match.
    left_.bound = c_.upper;
    right_.bound = c_.lower;
  }

  void open() override;
  void process_element1(StreamElement<L>& element, Output& out) override {
    for (Record<L>& r : element.batch().rows()) {
      // A record without an event time is joined as if it had time 0.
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

  // Semi and anti joins emit no pairs; for them a match only sets the flags that expiry reads.
  bool emits_matches_() const noexcept {
    const JoinType t = c_.join_type;
    return t == JoinType::inner || t == JoinType::left_outer || t == JoinType::right_outer ||
           t == JoinType::full_outer;
  }
  // Decides for a left record leaving its buffer. Waiting until then lets a semi join emit a
  // record once however many partners it met, and lets outer and anti joins be sure that none
  // came.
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
    // Rebuilds the buckets and their expiry schedule. The matched flags come back too, so an outer
    // join does not emit a record as unmatched after a restore when it had already met a partner.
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
  // An element that produced nothing sends no batch.
  if (out_.empty()) return;
  if constexpr (std::is_same_v<Out, std::string>) {
    (void)out.emit_data(out_.finish());
  } else {
    Batch<Out> batch;
    // The fresh batch gets the room of the one going out, so the next element's output can fill it
    // without growing step by step.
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
  if (c_.late_policy == Dag::LateArrivalPolicy::drop && own.expiry_of(t) < watermark_) {
    // With upper 10 and the watermark at 111, a left record at 100 is dropped (110 < 111) and one
    // at 101 is kept. A dropped record is only counted: it is neither matched nor buffered, so
    // outer and anti joins do not emit it as unmatched.
    if (Counter* late = Left ? late_left_ : late_right_) late->inc();
    return;
  }
  // Taken before the value is moved into the buffer below.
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
    // One copy serves every call of out_fn in the loop.
    const std::optional<V> mine(value);
    for (IntervalJoinEntry<W>& e : it->second.entries) {
      // Entries lie in arrival order, not by time, so each one is checked. The left time goes
      // first whichever side the new record is on.
      if (!(Left ? interval_matches(t, e.ts, c_.lower, c_.upper) : interval_matches(e.ts, t, c_.lower, c_.upper))) {
        continue;
      }
      any = true;
      if (emits_matches_()) {
        if constexpr (Left) {
          // A pair carries the later of its two event times: left 100 and right 95 give 100.
          emit_(c_.out_fn(mine, std::optional<W>(e.value)), std::max(t, e.ts));
        } else {
          emit_(c_.out_fn(std::optional<W>(e.value), mine), std::max(t, e.ts));
        }
        if (matches_ != nullptr) matches_->inc();
      }
      // Set only when an entry matches for the first time, so a key whose flags did not change is
      // not written to state again.
      flagged = flagged || !e.matched;
      e.matched = true;
    }
    // Entries flagged just now change the other side's stored buffer.
    if (flagged) other.mark(key, it->second);
  }
  // Appended after the scan, with its own flag already set if it met a partner. It is buffered
  // even then, because later records of the other side may still match it.
  own.append(key, IntervalJoinEntry<V>{t, std::move(value), any});
}

template <typename L, typename R, typename K, typename Out>
void IntervalJoinOperator<L, R, K, Out>::expire_(std::int64_t watermark) {
  // Key order is asked for only when this join type can emit records of this side; otherwise
  // expiry merely discards entries and needs no sorting. An emitted record keeps its own event
  // time, not the time it expired.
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
  // The record codecs are copied because add_co_operator below takes them as well; the key codec
  // is used by the join alone and can be moved.
  config.left_codec = left_codec;
  config.right_codec = right_codec;
  config.key_codec = std::move(key_codec);
  config.late_policy = late_policy;
  auto op = std::make_shared<detail::IntervalJoinOperator<L, R, K, Out>>(std::move(config), std::move(name));
  return add_co_operator<L, R, Out>(left, right, std::move(op), std::move(left_codec), std::move(right_codec));
}

}  // namespace rivul
