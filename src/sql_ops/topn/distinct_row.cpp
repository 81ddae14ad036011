/*
 * Passes a row on when its key is first seen and drops repeats until the key expires. The key is
 * the row's JSON or the joined values of chosen columns, and a keyed-state slot records the keys
 * seen. process handles rows in a loop, whereas process_async submits a task per record, which
 * awaits the state read and must first apply the expiries of earlier watermarks. on_watermark
 * expires keys through the tracker, and a checkpoint stores the changed deadlines.
 */
#include "sql_ops/topn/distinct_row.h"

#include <utility>

#include "core/codec.h"
#include "runtime/base/async_execution_controller.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_schema.h"
#include "sql_ops/damaged_state.h"
#include "sql_ops/insert_only.h"
#include "sql_ops/operator_kinds.h"
#include "sql_ops/row_operator_support.h"
#include "state/keyed_state.h"

namespace rivul::sql {

namespace {
// open reads the stored state back by these names, so after a rename the old entries would go
// unread and their rows would pass again.
constexpr char kDistinctSlot[] = "distinct";
constexpr char kDistinctDeadlineSlot[] = "distinct_ttl";

KeyedState<std::string, std::string> distinct_seen(const RuntimeContext& ctx) {
  return ctx.keyed_state<std::string, std::string>(kDistinctSlot, string_codec(), string_codec());
}
}  // namespace

DistinctRowOp::DistinctRowOp(const std::vector<std::string>& columns, std::int64_t ttl_ms, bool ttl_event_time)
    : whole_row_(columns.empty()), columns_(columns), ttl_(ttl_ms, ttl_event_time) {}

std::string DistinctRowOp::name() const { return sql_ops::kind::distinct_row; }

void DistinctRowOp::state_key_(const Row& row) {
  if (whole_row_) {
    key_ = config::JsonValue(to_json_object(row)).serialize(0);
  } else {
    columns_.joined_into(row, key_);
  }
}

void DistinctRowOp::open() {
  // Bound before the restore below, since the tracker charges nothing while unbound.
  ttl_.bind(ctx_ != nullptr ? ctx_->memory_budget : nullptr);
  StateBackend* backend = ctx_ != nullptr ? ctx_->state_backend : nullptr;
  async_reads_ = backend != nullptr && backend->supports_async_get();
  if (!ttl_.on() || backend == nullptr) return;
  ttl_.restore(StateTtlTracker::deadline_slot(*ctx_, kDistinctDeadlineSlot));
  // A key stored without a deadline gets one at the next accepted watermark.
  sql_ops::strict_scan(distinct_seen(*ctx_), [&](const std::string& key, const std::string&) { ttl_.track_restored(key); });
}

void DistinctRowOp::observe_event_times_(const Batch<Row>& batch) {
  if (!ttl_.on() || !ttl_.event_time()) return;
  // The whole batch is read before a row is touched. With a time-to-live of 1000 and event times
  // 100 and 900, both rows get the deadline 1900, unless the watermark or an earlier event time is
  // above 900.
  for (const auto& record : batch.rows()) {
    if (record.event_time) ttl_.observe_event_time(*record.event_time);
  }
}

void DistinctRowOp::process(const Input& element, Output& out) {
  if (!element.is_data()) return sql_ops::forward_control(*this, element, out);
  const auto& rows = element.batch().rows();
  observe_event_times_(element.batch());
  auto seen = distinct_seen(*ctx_);
  Batch<Row>::Rows passed;
  for (const auto& record : rows) {
    sql_ops::require_insert_only(sql_ops::kind::distinct_row, record.value);
    state_key_(record.value);
    // A repeat leaves the deadline alone, so the time-to-live runs from the row that passed: with
    // the clock at 1000 and a time-to-live of 500, the key is due at 1500 even if repeated at
    // 1400.
    if (seen.get(key_)) continue;
    // Written inside the loop so that a repeat later in the same batch is found.
    seen.put(key_, "1");
    ttl_.touch(key_);
    passed.push_back(record);
  }
  if (!passed.empty()) out.emit_data(Batch<Row>(std::move(passed)));
}

void DistinctRowOp::process_async(const Input& element, Output& out, AsyncExecutionController& controller) {
  if (!element.is_data()) return;
  controller_ = &controller;
  observe_event_times_(element.batch());
  (void)distinct_seen(*ctx_);  // fails at once without a backend
  for (const auto& record : element.batch().rows()) {
    sql_ops::require_insert_only(sql_ops::kind::distinct_row, record.value);
    state_key_(record.value);
    // The next record overwrites key_, and later batches raise the tracker's largest event time,
    // so the task carries its own copy of both.
    std::string key = key_;
    const std::uint64_t after = controller.watermarks_queued();
    const std::int64_t seen = ttl_.max_seen();
    const bool submitted = controller.submit_with_retry(key, [this, record, key, after, seen, &out]() mutable {
      return task_(std::move(record), key, after, seen, out);
    });
    if (!submitted) return;  // stopped
  }
}

async::Task<void> DistinctRowOp::task_(Record<Row> record, std::string key, std::uint64_t after, std::int64_t seen,
                                       Output& out) {
  // Expiries from watermarks queued ahead of the record go first; otherwise the read could find an
  // expired key and drop the row as a repeat.
  if (ttl_.on()) co_await expiry_.after(after);
  take_expired_(key);
  auto slot = distinct_seen(*ctx_);
  const std::optional<std::string> stored = co_await slot.get_async(key);
  if (stored) co_return;
  slot.put(key, "1");
  // With seen at 900 and a time-to-live of 1000 the deadline is 1900, even if 5000 has been
  // observed since, as long as the watermark is not above 900.
  ttl_.touch(key, seen);
  Batch<Row>::Rows passed;
  passed.push_back(std::move(record));
  out.emit_data(Batch<Row>(std::move(passed)));
}

// A key that expired at a watermark before the record, whose erasure waits
// behind it: it goes now.
void DistinctRowOp::take_expired_(const std::string& key) {
  if (!expiry_.take(key)) return;
  // Both slots are cleared together; a deadline left alone would be restored in open for a key
  // that has no state.
  distinct_seen(*ctx_).erase(key);
  StateTtlTracker::deadline_slot(*ctx_, kDistinctDeadlineSlot).erase(key);
}

async::Task<void> DistinctRowOp::expire_task_(std::string key) {
  take_expired_(key);
  co_return;
}

void DistinctRowOp::on_watermark(Watermark watermark, Output& out) {
  // Behind the key's records before the watermark, by a task of its own.
  const bool queued = async_reads_ && controller_ != nullptr;
  const std::vector<std::string> expired = expire_at_watermark(
      ttl_, watermark.timestamp, queued ? &expiry_ : nullptr,
      [this](const std::string& key) {
        if (ctx_ == nullptr || ctx_->state_backend == nullptr) return;
        distinct_seen(*ctx_).erase(key);
        StateTtlTracker::deadline_slot(*ctx_, kDistinctDeadlineSlot).erase(key);
      },
      ctx_ != nullptr ? ctx_->operator_id.value() : id().value(), ctx_ != nullptr ? ctx_->metrics : nullptr);
  fire_due_event_time_timers(out, watermark.timestamp);
  out.emit_watermark(watermark);
  if (!async_reads_) return;
  expiry_.release(controller_, expired, [this](std::string key) { return expire_task_(std::move(key)); });
}

// The deadlines go in with the checkpoint they belong to.
void DistinctRowOp::snapshot_timers(StateBackend& backend, OperatorId op, const std::string& name) {
  Operator::snapshot_timers(backend, op, name);
  if (!ttl_.on()) return;
  // The slot name and codecs must match those open uses through deadline_slot, or the entries
  // could not be read back.
  StateTtlTracker::DeadlineSlot deadlines(backend, op, kDistinctDeadlineSlot, string_codec(), int64_codec());
  ttl_.flush(deadlines);
}

}  // namespace rivul::sql

namespace rivul::sql_ops {

// Without state_ttl_ms the time-to-live is 0, so the tracker is off and seen keys do not expire.
std::shared_ptr<Operator<sql::Row, sql::Row>> make_distinct_row(const plugin::BuildContext& ctx) {
  const auto [ttl_ms, event_time] = sql::read_ttl_params(ctx);
  return std::make_shared<sql::DistinctRowOp>(sql::projection_from_csv(param(ctx, "columns").value_or("")),
                                              ttl_ms, event_time);
}

}  // namespace rivul::sql_ops
