#pragma once

// When the state of a key of a stateful SQL operator has gone unchanged for
// its time-to-live. The tracker keeps one deadline per key, moves it whenever
// the owner changes the key's state, names the keys past their deadline at a
// watermark, and keeps the deadlines in one keyed-state slot of the owner. It
// drops nothing itself: the owner removes an expired key's state and calls
// forget. One tracker per operator instance, used on its stage thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>
#include <tsl/ordered_set.h>

#include "json/string_hash.h"
#include "memory/keyed_memory_account.h"
#include "operators/build_context.h"
#include "runtime/base/runtime_context.h"
#include "state/keyed_state.h"

namespace rivul {
class Gauge;
class MemoryBudget;
class MetricsRegistry;
}  // namespace rivul

namespace rivul::sql {

// "state_ttl_ms" (the leading integer of the raw text; absent, unparsable, 0
// or less turns the tracker off) and whether "state_ttl_domain" is anything
// but "processing_time" (event time).
std::pair<std::int64_t, bool> read_ttl_params(const plugin::BuildContext& ctx);

class StateTtlTracker {
 public:
  // The owner's deadline slot: key text to deadline in ms, 8 bytes
  // little-endian.
  using DeadlineSlot = KeyedState<std::string, std::int64_t>;

  StateTtlTracker(std::int64_t ttl_ms, bool event_time);
  StateTtlTracker(const StateTtlTracker&) = delete;
  StateTtlTracker& operator=(const StateTtlTracker&) = delete;

  // Off with a time-to-live of 0 or less: every operation but forget returns
  // at once.
  bool on() const noexcept { return ttl_ms_ > 0; }
  bool event_time() const noexcept { return event_time_; }
  // Charges the tracker's bookkeeping to the owner's budget (null: none).
  void bind(std::shared_ptr<MemoryBudget> budget);
  // The owner's deadline slot `name` over the context's state backend.
  static DeadlineSlot deadline_slot(const RuntimeContext& ctx, std::string name);

  // The event time of one input record, for every record of a batch before
  // its first row is handled.
  void observe_event_time(std::int64_t ts) noexcept {
    if (on() && event_time_ && ts > max_seen_) max_seen_ = ts;
  }
  // The key's state changed: its deadline moves to the clock plus the
  // time-to-live. In event time before any clock value is known, the key
  // waits for the first watermark.
  void touch(std::string_view key);
  // As touch, with `max_seen` (an earlier max_seen()) as the largest event
  // time observed: for an owner that changes a key's state after it has
  // observed later records, as a task of the key does.
  void touch(std::string_view key, std::int64_t max_seen);
  // The largest event time observed so far; the minimum value when none.
  std::int64_t max_seen() const noexcept { return max_seen_; }
  // The owner restored state for the key: without a deadline, it gets one at
  // the next accepted watermark.
  void track_restored(std::string_view key);
  // True when the owner must now expire keys and report the gauges: every
  // watermark in processing time, a rising one in event time. The first
  // watermark arms the waiting keys, never lowering a deadline.
  bool advance_watermark(std::int64_t watermark);
  // The keys whose deadline is at or before the clock (the watermark in event
  // time, none before the first). Costs the due keys, not all of them.
  std::vector<std::string> expired();
  // The key's state is gone: it leaves every table and its charge, and the
  // expired count grows (also for a key not held).
  void forget(std::string_view key);
  // As forget, for state the owner removed for another reason: not counted
  // as expired.
  void untrack(std::string_view key);

  // At a checkpoint: writes the deadlines that changed since the last flush.
  void flush(DeadlineSlot& slot);
  // In open: the stored deadlines; an entry that does not decode fails with
  // the damaged-state error.
  void restore(const DeadlineSlot& slot);
  // Sets rivul_state_ttl_tracked_keys and rivul_state_ttl_expired_total of
  // the operator in `metrics` (null: the process-wide registry).
  void report_metrics(std::uint64_t op_id, MetricsRegistry* metrics = nullptr);

  std::size_t tracked_keys() const noexcept { return deadlines_.size(); }
  std::uint64_t expired_count() const noexcept { return expired_count_; }

 private:
  struct Deadline {
    std::int64_t at = 0;
    std::int64_t queued_at = 0;  // the time of its place in the queue
    std::uint64_t ticket = 0;    // its live place; older places are skipped
  };
  struct Due {
    std::int64_t at;
    std::uint64_t ticket;
    std::string key;
    bool operator>(const Due& o) const noexcept { return at > o.at; }
  };
  using Deadlines = tsl::ordered_map<std::string, Deadline, TransparentStringHash, std::equal_to<>>;
  using KeySet = tsl::ordered_set<std::string, TransparentStringHash, std::equal_to<>>;

  // Sets the key's deadline; a later one keeps its place in the queue and is
  // found there when that place comes up.
  void arm_(std::string_view key, std::int64_t at);
  std::optional<std::int64_t> touch_clock_(std::int64_t max_seen) const;
  void account_key_(std::string_view key);

  KeyedMemoryAccount memory_account_;
  std::int64_t ttl_ms_;
  bool event_time_;
  std::optional<std::int64_t> watermark_;
  std::int64_t max_seen_;
  Deadlines deadlines_;
  KeySet dirty_;
  KeySet pending_;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> queue_;
  // Places found due, kept out of the queue until their key is forgotten or
  // its deadline moves on: an owner that keeps a due key costs one lookup a
  // check, not two operations on the whole queue.
  std::vector<Due> due_;
  std::uint64_t next_ticket_ = 1;
  std::uint64_t expired_count_ = 0;
  // Gauges of the last report, found again when the registry or id change.
  MetricsRegistry* gauges_for_ = nullptr;
  std::uint64_t gauges_op_ = 0;
  Gauge* tracked_gauge_ = nullptr;
  Gauge* expired_gauge_ = nullptr;
};

}  // namespace rivul::sql
