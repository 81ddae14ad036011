// The OVER aggregate operator over a backend that reads asynchronously:
// each row and each partition's due timers run as a task of the stage's
// controller under the partition key, reading the partition from the slot
// "over" and writing it back.

#include <algorithm>
#include <utility>

#include "runtime/base/async_execution_controller.h"
#include "sql_ops/damaged_state.h"
#include "sql_ops/over/over_aggregate_row.h"
#include "sql_ops/over/over_support.h"
#include "sql_ops/row_operator_support.h"

namespace rivul::sql {

void OverAggregateRowOp::open_async_() {
  async_slot_.emplace(keyed_state_());
  KeyedState<std::string, PartState>& slot = *async_slot_;
  // Partitions a checkpoint of another mode wrote: their rows wait without
  // timers, and their sequences come from an operator-wide counter that the
  // partition's own must pass.
  std::vector<std::pair<std::string, PartState>> renumbered;
  sql_ops::strict_scan(slot, [&](const std::string& key, const PartState& stored) {
    if (!stored.aggs.empty() && stored.aggs.size() != specs_.size()) {
      throw std::runtime_error(sql_ops::damaged_state_text(over_detail::kSlot, key));
    }
    std::uint64_t next = stored.next_seq;
    stored.pending.for_each([&](const OverPendingRows::Key& k, const Row&) {
      next = std::max(next, k.second + 1);
      ctx_->timers.register_event_time_timer(k.first, key);
    });
    if (next == stored.next_seq) return;
    PartState state = stored;
    state.next_seq = next;
    renumbered.emplace_back(key, std::move(state));
  });
  for (const auto& [key, state] : renumbered) slot.put(key, state);
}

void OverAggregateRowOp::process_async(const Input& element, Output&, AsyncExecutionController& controller) {
  if (element.kind() != Input::kData) return;
  std::uint64_t dropped = 0;
  for (const Record<Row>& record : element.batch().rows()) {
    std::int64_t t = 0;
    if (!admissible_(record.value, t)) {
      ++dropped;
      continue;
    }
    const std::string_view key = partition_key_(record.value);
    // Made once, when the controller starts the record.
    AsyncExecutionController::TaskFactory make = [this, key = std::string(key), t, row = record.value]() mutable {
      return admit_async_(std::move(key), t, std::move(row));
    };
    // Refused only when the stage is cancelled meanwhile.
    if (!controller.submit_with_retry(std::string(key), std::move(make))) break;
  }
  time_drops_.add(ctx_, dropped);
}

async::Task<void> OverAggregateRowOp::admit_async_(std::string key, std::int64_t t, Row row) {
  KeyedState<std::string, PartState>& slot = *async_slot_;
  std::optional<PartState> stored = co_await sql_ops::strict_get_async(slot, key);
  PartState state = stored ? std::move(*stored) : PartState{};
  adopt_stored_aggs_(state, over_detail::kSlot, key);
  state.add_pending({t, state.next_seq++}, std::move(row));
  slot.put(key, state);
  ctx_->timers.register_event_time_timer(t, key);
}

async::Task<void> OverAggregateRowOp::on_event_time_timers_async(std::vector<std::int64_t> times, std::string key,
                                                                 Output& out) {
  KeyedState<std::string, PartState>& slot = *async_slot_;
  std::optional<PartState> state = co_await sql_ops::strict_get_async(slot, key);
  if (!state) co_return;
  adopt_stored_aggs_(*state, over_detail::kSlot, key);
  // Up to the latest due time: rows later than it wait for their own timers.
  const std::int64_t limit = times.empty() ? wm_ : times.back();
  Batch<Row>::Rows rows;
  drain_due_(*state, limit, rows);
  if (!rows.empty()) out.emit_data(Batch<Row>(std::move(rows)));
  slot.put(key, *state);
}

}  // namespace rivul::sql
