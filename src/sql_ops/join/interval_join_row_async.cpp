// The asynchronous mode of the interval join: the buffers live in the slots
// "ijL" and "ijR" alone, a task per row reads and writes its key's two
// vectors, and each row expires through an event-time timer under its key
// at the first watermark that expires it.

#include <limits>
#include <set>
#include <tuple>
#include <utility>

#include "runtime/base/async_execution_controller.h"
#include "sql_ops/damaged_state.h"
#include "sql_ops/join/interval_join_row.h"

namespace rivul::sql {

void IntervalJoinRowOp::register_evict_timer_(std::int64_t t, bool left, const std::string& key) {
  if (ctx_ == nullptr) return;
  // The first watermark past the row's expiry, or the end of input.
  std::int64_t at = buffer_(left).expiry_of(t);
  if (at != std::numeric_limits<std::int64_t>::max()) ++at;
  ctx_->timers.register_event_time_timer(at, key);
}

void IntervalJoinRowOp::open_async_() {
  // Rows a checkpoint of another mode holds carry no timers: each gets its
  // own here, as its arrival in this mode would have given it (a timer the
  // restore brought along is not registered twice).
  for (const bool left : {true, false}) {
    sql_ops::strict_scan(kv_(left), [&](const std::string& key, const std::vector<Buffered>& entries) {
      std::set<std::int64_t> times;
      for (const Buffered& e : entries) times.insert(e.ts);
      for (const std::int64_t t : times) register_evict_timer_(t, left, key);
    });
  }
}

void IntervalJoinRowOp::process_async1(const Input1& element, Output& out, AsyncExecutionController& controller) {
  process_async_(element, true, out, controller);
}

void IntervalJoinRowOp::process_async2(const Input2& element, Output& out, AsyncExecutionController& controller) {
  process_async_(element, false, out, controller);
}

void IntervalJoinRowOp::process_async_(const StreamElement<Row>& element, bool left, Output& out,
                                       AsyncExecutionController& controller) {
  if (!element.is_data()) return;
  Side& side = side_(left);
  Batch<Row>::Rows unmatchable;
  for (const Record<Row>& record : element.batch().rows()) {
    Row row = record.value;
    const std::optional<std::int64_t> t = ts_value_(row, side);
    if (!t) {
      unmatchable_(pack_(row, pack_scratch_), left, true, unmatchable);
      continue;
    }
    side.key.joined_into(row, key_scratch_);
    if (key_scratch_.empty()) {
      unmatchable_(pack_(row, pack_scratch_), left, false, unmatchable);
      continue;
    }
    std::string key = key_scratch_;
    register_evict_timer_(*t, left, key);
    AsyncExecutionController::TaskFactory make = [this, key, row = std::move(row), t = *t, left, &out]() {
      return handle_async_(key, row, t, left, out);
    };
    // Refused only when the stage is cancelled meanwhile.
    if (!controller.submit_with_retry(std::move(key), std::move(make))) break;
  }
  if (!unmatchable.empty()) out.emit_data(Batch<Row>(std::move(unmatchable)));
}

async::Task<void> IntervalJoinRowOp::handle_async_(std::string key, Row row, std::int64_t t, bool left,
                                                   Output& out) {
  Slot other = kv_(!left);
  Slot own = kv_(left);
  std::optional<std::vector<Buffered>> stored = co_await other.get_async(key);
  bool any = false;
  if (stored) {
    Batch<Row>::Rows rows;
    bool flagged = false;
    for (Buffered& e : *stored) {
      if (!(left ? matches_(t, e.ts) : matches_(e.ts, t))) continue;
      if (auto joined = left ? joined_kept_(row, e.value) : joined_kept_(e.value, row)) {
        rows.push_back(output_record_(std::move(*joined)));
      }
      any = true;
      flagged = flagged || !e.matched;
      e.matched = true;
    }
    if (!rows.empty()) out.emit_data(Batch<Row>(std::move(rows)));
    if (flagged) other.put(key, *stored);
  }
  std::optional<std::vector<Buffered>> mine = co_await own.get_async(key);
  std::vector<Buffered> entries = mine ? std::move(*mine) : std::vector<Buffered>{};
  entries.push_back(Buffered{t, std::move(row), any});
  own.put(key, entries);
}

async::Task<void> IntervalJoinRowOp::on_event_time_timers_async(std::vector<std::int64_t> times, std::string key,
                                                                Output& out) {
  if (times.empty()) co_return;
  // Rows whose own timers lie later stay until those come due.
  const std::int64_t reference = times.back();
  Slot left = kv_(true);
  Slot right = kv_(false);
  std::optional<std::vector<Buffered>> left_entries = co_await left.get_async(key);
  std::optional<std::vector<Buffered>> right_entries = co_await right.get_async(key);
  Batch<Row>::Rows rows;
  const bool left_changed = left_entries && evict_(*left_entries, reference, true, rows);
  const bool right_changed = right_entries && evict_(*right_entries, reference, false, rows);
  if (!rows.empty()) out.emit_data(Batch<Row>(std::move(rows)));
  for (auto [slot, entries, changed] : {std::tuple{&left, &left_entries, left_changed},
                                        std::tuple{&right, &right_entries, right_changed}}) {
    if (!changed) continue;
    if ((*entries)->empty()) {
      slot->erase(key);
    } else {
      slot->put(key, **entries);
    }
  }
}

}  // namespace rivul::sql
