/*
 * Drops rows whose key is already stored and, with a time-to-live, forgets keys as watermarks
 * advance. process() stores a key and starts its deadline in the tracker; on_watermark() removes
 * expired keys from state and tracker alike; snapshot_timers() writes the deadlines out, and
 * open() reads them back. The tracker and the keyed slot must therefore change together.
 */
#include "sql_ops/distinct_row.h"

#include <utility>

#include "core/codec.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_schema.h"
#include "sql_ops/damaged_state.h"
#include "sql_ops/insert_only.h"
#include "sql_ops/operator_kinds.h"
#include "sql_ops/row_operator_support.h"
#include "state/keyed_state.h"

namespace rivul::sql {

namespace {
constexpr char kDistinctSlot[] = "distinct";
constexpr char kDistinctDeadlineSlot[] = "distinct_ttl";
}  // namespace

DistinctRowOp::DistinctRowOp(const std::vector<std::string>& columns, std::int64_t ttl_ms, bool ttl_event_time)
    : whole_row_(columns.empty()), columns_(columns), ttl_(ttl_ms, ttl_event_time) {}

std::string DistinctRowOp::name() const { return sql_ops::kind::distinct_row; }

// Leaves the result in key_, which holds only until the next call.
void DistinctRowOp::state_key_(const Row& row) {
  if (whole_row_) {
    key_ = config::JsonValue(to_json_object(row)).serialize(0);
  } else {
    columns_.joined_into(row, key_);
  }
}

void DistinctRowOp::open() {
  ttl_.bind(ctx_ != nullptr ? ctx_->memory_budget : nullptr);
  if (!ttl_.on() || ctx_ == nullptr || ctx_->state_backend == nullptr) return;
  // Stored deadlines are loaded before the scan, which then offers every remembered key to the
  // tracker. An entry that does not decode makes open() throw.
  ttl_.restore(StateTtlTracker::deadline_slot(*ctx_, kDistinctDeadlineSlot));
  // A key stored without a deadline gets one at the next accepted watermark.
  const auto seen = ctx_->keyed_state<std::string, std::string>(kDistinctSlot, string_codec(), string_codec());
  sql_ops::strict_scan(seen, [&](const std::string& key, const std::string&) { ttl_.track_restored(key); });
}

void DistinctRowOp::process(const Input& element, Output& out) {
  if (!element.is_data()) return sql_ops::forward_control(*this, element, out);
  const auto& rows = element.batch().rows();
  // The whole batch's event times are observed before any of its keys is touched.
  if (ttl_.on() && ttl_.event_time()) {
    for (const auto& record : rows) {
      if (record.event_time) ttl_.observe_event_time(*record.event_time);
    }
  }
  auto seen = ctx_->keyed_state<std::string, std::string>(kDistinctSlot, string_codec(), string_codec());
  Batch<Row>::Rows passed;
  for (const auto& record : rows) {
    sql_ops::require_insert_only(sql_ops::kind::distinct_row, record.value);
    state_key_(record.value);
    // A repeat leaves before touch(), so it does not renew the deadline: a key's lifetime runs
    // from the row that passed. The put comes before the next row's get, so keys a, b, a within
    // one batch pass as a, b.
    if (seen.get(key_)) continue;
    seen.put(key_, "1");
    ttl_.touch(key_);
    passed.push_back(record);
  }
  if (!passed.empty()) out.emit_data(Batch<Row>(std::move(passed)));
}

void DistinctRowOp::on_watermark(Watermark watermark, Output& out) {
  if (ttl_.on() && ttl_.advance_watermark(watermark.timestamp)) {
    // A local list, so forget() can change the tracker during the loop.
    const std::vector<std::string> expired = ttl_.expired();
    if (!expired.empty() && ctx_ != nullptr && ctx_->state_backend != nullptr) {
      auto seen = ctx_->keyed_state<std::string, std::string>(kDistinctSlot, string_codec(), string_codec());
      auto deadlines = StateTtlTracker::deadline_slot(*ctx_, kDistinctDeadlineSlot);
      for (const std::string& key : expired) {
        seen.erase(key);
        // The stored deadline goes too, or a later restore would load one for a key no longer
        // remembered.
        deadlines.erase(key);
        ttl_.forget(key);
      }
    }
    if (ctx_ != nullptr) ttl_.report_metrics(ctx_->operator_id.value(), ctx_->metrics);
  }
  // Timers fire before the watermark is passed on, so what they emit goes out ahead of it.
  fire_due_event_time_timers(out, watermark.timestamp);
  out.emit_watermark(watermark);
}

// The deadlines go in with the checkpoint they belong to.
void DistinctRowOp::snapshot_timers(StateBackend& backend, OperatorId op, const std::string& name) {
  Operator::snapshot_timers(backend, op, name);
  if (!ttl_.on()) return;
  // Opened on the backend passed in, not through ctx_, so the deadlines land where the snapshot is
  // being written.
  StateTtlTracker::DeadlineSlot deadlines(backend, op, kDistinctDeadlineSlot, string_codec(), int64_codec());
  ttl_.flush(deadlines);
}

}  // namespace rivul::sql

namespace rivul::sql_ops {

std::shared_ptr<Operator<sql::Row, sql::Row>> make_distinct_row(const plugin::BuildContext& ctx) {
  const auto [ttl_ms, event_time] = sql::read_ttl_params(ctx);
  // A missing "columns" reads as an empty list, which selects whole-row comparison.
  return std::make_shared<sql::DistinctRowOp>(sql::projection_from_csv(param(ctx, "columns").value_or("")),
                                              ttl_ms, event_time);
}

}  // namespace rivul::sql_ops
