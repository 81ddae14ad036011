/*
 * Keeps one time-to-live deadline per key in memory and finds the keys past it without scanning
 * them all. Touching a key sets its deadline from the wall clock or, in event time, from the
 * watermark and the largest event time seen; with neither known, the key waits in a set of its
 * own. A min-heap holds places that may lag behind the real deadlines, and expired() corrects them
 * as they come up. Changed deadlines collect until flush writes them to the slot that restore
 * reads.
 */
#include "sql_ops/state_ttl.h"

#include <algorithm>
#include <limits>

#include "core/clock_ms.h"
#include "core/leading_int64.h"
#include "core/saturating_add.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "sql_ops/damaged_state.h"

namespace rivul::sql {

namespace {

constexpr std::int64_t kNoneSeen = std::numeric_limits<std::int64_t>::min();

// Bookkeeping bytes of a key: its deadline entry, the entry's place in the
// queue, and its entries among the changed and the waiting keys.
constexpr std::uint64_t kDeadlineEntry = 64;
constexpr std::uint64_t kQueuePlace = 48;
constexpr std::uint64_t kSetEntry = 56;

// Flat 23 bytes up to 22 characters, then the length plus one: a 10-byte key is charged 23, a
// 40-byte key 41.
std::uint64_t key_storage(std::string_view key) noexcept {
  return key.size() > 22 ? key.size() + 1 : 23;
}

}  // namespace

std::pair<std::int64_t, bool> read_ttl_params(const plugin::BuildContext& ctx) {
  std::int64_t ttl = 0;
  if (auto it = ctx.params.find("state_ttl_ms"); it != ctx.params.end()) {
    ttl = parse_leading_int64(it->second).value_or(0);
  }
  bool event_time = true;
  if (auto it = ctx.params.find("state_ttl_domain"); it != ctx.params.end()) {
    event_time = plugin::BuildContext::resolve_secret(it->second) != "processing_time";
  }
  return {ttl, event_time};
}

StateTtlTracker::StateTtlTracker(std::int64_t ttl_ms, bool event_time)
    : ttl_ms_(ttl_ms), event_time_(event_time), max_seen_(kNoneSeen) {}

void StateTtlTracker::bind(std::shared_ptr<MemoryBudget> budget) { memory_account_.bind(std::move(budget)); }

StateTtlTracker::DeadlineSlot StateTtlTracker::deadline_slot(const RuntimeContext& ctx, std::string name) {
  return ctx.keyed_state<std::string, std::int64_t>(std::move(name), string_codec(), int64_codec());
}

// In event time the larger value wins: watermark 1000 and max_seen 1500 give 1500. Empty only when
// event time has neither, which sends the key to pending_.
std::optional<std::int64_t> StateTtlTracker::touch_clock_(std::int64_t max_seen) const {
  if (!event_time_) return wall_now_ms();
  if (watermark_) return max_seen == kNoneSeen ? *watermark_ : std::max(*watermark_, max_seen);
  if (max_seen != kNoneSeen) return max_seen;
  return std::nullopt;
}

// A tracked key has one live place, the one with its current ticket, never later than its
// deadline. A place at 5000 stays there when the deadline moves to 8000; a move to 3000 pushes a
// second place, and the one at 5000 goes stale.
void StateTtlTracker::arm_(std::string_view key, std::int64_t at) {
  auto it = deadlines_.find(key);
  if (it == deadlines_.end()) {
    // A fresh ticket even for a key tracked before: a place left behind by untrack carries an
    // older one, so expired() skips it.
    const std::uint64_t ticket = next_ticket_++;
    deadlines_.emplace(std::string(key), Deadline{at, at, ticket});
    queue_.push(Due{at, ticket, std::string(key)});
    return;
  }
  Deadline& d = it.value();
  d.at = at;
  // A deadline that moved later is found at its old place and queued again
  // then; only one that moved earlier needs a place now.
  if (at < d.queued_at) {
    d.queued_at = at;
    d.ticket = next_ticket_++;
    queue_.push(Due{at, d.ticket, std::string(key)});
  }
}

void StateTtlTracker::touch(std::string_view key) { touch(key, max_seen_); }

void StateTtlTracker::touch(std::string_view key, std::int64_t max_seen) {
  if (!on()) return;
  const std::optional<std::int64_t> clock = touch_clock_(max_seen);
  if (!clock) {
    pending_.emplace(key);
    account_key_(key);
    return;
  }
  arm_(key, detail::saturating_add(*clock, ttl_ms_));
  // Armed now: the first watermark must not replace this deadline.
  pending_.unordered_erase(key);
  dirty_.emplace(key);
  account_key_(key);
}

void StateTtlTracker::track_restored(std::string_view key) {
  if (!on() || deadlines_.find(key) != deadlines_.end()) return;
  pending_.emplace(key);
  account_key_(key);
}

bool StateTtlTracker::advance_watermark(std::int64_t watermark) {
  if (!on()) return false;
  if (!event_time_) return true;
  if (watermark_ && watermark <= *watermark_) return false;
  watermark_ = watermark;
  if (pending_.empty()) return true;
  const std::int64_t at = detail::saturating_add(watermark, ttl_ms_);
  // Copied because the loop erases from pending_, which would invalidate its iterators.
  const std::vector<std::string> waiting(pending_.begin(), pending_.end());
  for (const std::string& key : waiting) {
    auto it = deadlines_.find(key);
    // With watermark 10000 and a time-to-live of 5000, a waiting key gets 15000; a restored
    // deadline of 12000 is raised to that, one of 18000 stays.
    if (it == deadlines_.end() || it->second.at < at) {
      arm_(key, at);
      dirty_.emplace(key);
    }
    pending_.unordered_erase(key);
    account_key_(key);
  }
  return true;
}

std::vector<std::string> StateTtlTracker::expired() {
  std::vector<std::string> due;
  if (!on() || deadlines_.empty()) return due;
  std::int64_t clock = 0;
  if (event_time_) {
    if (!watermark_) return due;
    clock = *watermark_;
  } else {
    clock = wall_now_ms();
  }
  // A deadline held at the end of the range never comes.
  clock = std::min(clock, std::numeric_limits<std::int64_t>::max() - 1);
  std::vector<Due> kept;
  // A place still live: due now, or queued again at the deadline it moved to.
  const auto settle = [&](Due& place) {
    auto it = deadlines_.find(place.key);
    if (it == deadlines_.end() || it->second.ticket != place.ticket) return;  // forgotten or moved earlier
    Deadline& d = it.value();
    if (d.at <= clock) {
      due.push_back(place.key);
      kept.push_back(std::move(place));  // until the owner forgets the key
    } else {
      // Must follow the place's new time, since arm_ compares against it. Left at 5000 while the
      // place moves to 8000, a later change to 6000 would get no new place and the key would come
      // up only at 8000.
      d.queued_at = d.at;
      place.at = d.at;
      queue_.push(std::move(place));
    }
  };
  for (Due& place : due_) settle(place);
  while (!queue_.empty() && queue_.top().at <= clock) {
    // The comparison reads only the time, which moving leaves in place.
    Due place = std::move(const_cast<Due&>(queue_.top()));
    queue_.pop();
    settle(place);
  }
  due_ = std::move(kept);
  return due;
}

void StateTtlTracker::forget(std::string_view key) {
  untrack(key);
  ++expired_count_;
}

void StateTtlTracker::untrack(std::string_view key) {
  // Places in queue_ and due_ stay behind and are dropped when they come up without a matching
  // deadline. Erasing the stored deadline is left to the owner.
  deadlines_.unordered_erase(key);
  dirty_.unordered_erase(key);
  pending_.unordered_erase(key);
  memory_account_.erase(key);
}

void StateTtlTracker::flush(DeadlineSlot& slot) {
  if (!on()) return;
  while (!dirty_.empty()) {
    // Copied since pop_back destroys the element. Popping after put means that a put that throws
    // leaves this key and the rest marked for the next flush.
    const std::string key = dirty_.back();
    if (auto it = deadlines_.find(key); it != deadlines_.end()) slot.put(key, it->second.at);
    dirty_.pop_back();
    account_key_(key);
  }
}

void StateTtlTracker::restore(const DeadlineSlot& slot) {
  if (!on()) return;
  sql_ops::strict_scan(slot, [&](const std::string& key, const std::int64_t& at) {
    // Not marked dirty: the slot already holds this value.
    arm_(key, at);
    pending_.unordered_erase(key);
    account_key_(key);
  });
}

void StateTtlTracker::report_metrics(std::uint64_t op_id, MetricsRegistry* metrics) {
  if (!on()) return;
  MetricsRegistry& registry = metrics != nullptr ? *metrics : MetricsRegistry::global();
  if (tracked_gauge_ == nullptr || gauges_for_ != &registry || gauges_op_ != op_id) {
    tracked_gauge_ = &registry.gauge(metrics::state::ttl_metric_name(metrics::ttl_measure::tracked_keys, op_id));
    expired_gauge_ = &registry.gauge(metrics::state::ttl_metric_name(metrics::ttl_measure::expired_total, op_id));
    gauges_for_ = &registry;
    gauges_op_ = op_id;
  }
  tracked_gauge_->set(static_cast<std::int64_t>(deadlines_.size()));
  expired_gauge_->set(static_cast<std::int64_t>(std::min<std::uint64_t>(
      expired_count_, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
}

// Recomputes the key's whole charge from the tables, so it must run after they change. A 10-byte
// key with a changed deadline costs 64 + 23 + 48 + 23 + 56 + 23 = 237 bytes, and 158 once flush
// has cleared the mark.
void StateTtlTracker::account_key_(std::string_view key) {
  if (!memory_account_.bound()) return;
  const std::uint64_t c = key_storage(key);
  std::uint64_t bytes = 0;
  if (deadlines_.find(key) != deadlines_.end()) bytes += kDeadlineEntry + c + kQueuePlace + c;
  if (dirty_.find(key) != dirty_.end()) bytes += kSetEntry + c;
  if (pending_.find(key) != pending_.end()) bytes += kSetEntry + c;
  if (bytes == 0) {
    memory_account_.erase(key);
  } else {
    memory_account_.update(key, bytes);
  }
}

}  // namespace rivul::sql
