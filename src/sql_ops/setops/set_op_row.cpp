#include "sql_ops/setops/set_op_row.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "core/codec.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_kind.h"
#include "sql_ops/damaged_state.h"
#include "sql_ops/operator_kinds.h"
#include "sql_ops/row_operator_support.h"
#include "state/keyed_state.h"

namespace rivul::sql {

namespace {

constexpr char kSetOpSlot[] = "setop";
constexpr char kSetOpDeadlineSlot[] = "setop_ttl";

// Cut at every ','; an empty value gives no column, a trailing ',' adds
// nothing, and an empty piece elsewhere names a column no row has.
std::vector<std::string> split_set_op_columns(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t at = 0;
  while (true) {
    const std::size_t comma = text.find(',', at);
    if (comma == std::string::npos) {
      out.push_back(text.substr(at));
      break;
    }
    out.push_back(text.substr(at, comma - at));
    at = comma + 1;
    if (at == text.size()) break;
  }
  return out;
}

std::optional<std::int64_t> bucket_count_of(const config::JsonValue::Object& object, std::string_view name) {
  const auto it = object.find(std::string(name));
  if (it == object.end()) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(&it->second.value)) return *i;
  if (const auto* d = std::get_if<double>(&it->second.value)) {
    if (!std::isfinite(*d) || *d < -0x1p63 || *d >= 0x1p63) return std::nullopt;
    return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

}  // namespace

SetOpRowOp::SetOpRowOp(Params params)
    : except_(params.except),
      all_(params.all),
      left_columns_(params.left_columns),
      right_columns_(params.right_columns),
      ttl_(params.ttl_ms, params.ttl_event_time) {}

std::string SetOpRowOp::name() const { return sql_ops::kind::set_op_row; }

void SetOpRowOp::encode_bucket(const Bucket& bucket, std::string& out) {
  config::JsonValue::Object object;
  object["em"] = config::JsonValue(bucket.emitted);
  object["lc"] = config::JsonValue(bucket.left_count);
  object["rc"] = config::JsonValue(bucket.right_count);
  if (bucket.has_left_row) object["lr"] = config::JsonValue(to_json_object(bucket.left_row));
  if (bucket.has_right_row) object["rr"] = config::JsonValue(to_json_object(bucket.right_row));
  out.clear();
  config::JsonValue(std::move(object)).serialize_kind_preserving_into(out);
}

std::optional<SetOpRowOp::Bucket> SetOpRowOp::decode_bucket(std::string_view bytes) {
  config::JsonValue parsed;
  try {
    parsed = config::parse(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!parsed.is<config::JsonValue::Object>()) return std::nullopt;
  const auto& object = parsed.get<config::JsonValue::Object>();
  Bucket bucket;
  const auto left = bucket_count_of(object, "lc");
  const auto right = bucket_count_of(object, "rc");
  const auto emitted = bucket_count_of(object, "em");
  if (!left || !right || !emitted || *left < 0 || *right < 0 || *emitted < 0) return std::nullopt;
  bucket.left_count = *left;
  bucket.right_count = *right;
  bucket.emitted = *emitted;
  for (const auto& [name, has, row] : {std::tuple{"lr", &bucket.has_left_row, &bucket.left_row},
                                       std::tuple{"rr", &bucket.has_right_row, &bucket.right_row}}) {
    const auto it = object.find(std::string(name));
    if (it == object.end()) continue;
    if (!it->second.is<config::JsonValue::Object>()) return std::nullopt;
    *row = row_columns_from_json(it->second.get<config::JsonValue::Object>());
    *has = true;
  }
  return bucket;
}

void SetOpRowOp::open() {
  ttl_.bind(ctx_ != nullptr ? ctx_->memory_budget : nullptr);
  if (!ttl_.on() || ctx_ == nullptr || ctx_->state_backend == nullptr) return;
  ttl_.restore(StateTtlTracker::deadline_slot(*ctx_, kSetOpDeadlineSlot));
  // A bucket stored without a deadline gets one at the next accepted watermark.
  const auto buckets = ctx_->keyed_state<std::string, std::string>(kSetOpSlot, string_codec(), string_codec());
  sql_ops::strict_scan(buckets, [&](const std::string& key, const std::string& bytes) {
    if (!decode_bucket(bytes)) throw std::runtime_error(sql_ops::damaged_state_text(kSetOpSlot, key));
    ttl_.track_restored(key);
  });
}

std::int64_t SetOpRowOp::target_(const Bucket& b) const {
  const std::int64_t l = b.left_count;
  const std::int64_t r = b.right_count;
  if (!except_) return all_ ? std::min(l, r) : (l >= 1 && r >= 1 ? 1 : 0);
  return all_ ? std::max<std::int64_t>(l - r, 0) : (l >= 1 && r == 0 ? 1 : 0);
}

void SetOpRowOp::process_element1(Input1& element, Output& out) { process_(element, true, out); }
void SetOpRowOp::process_element2(Input2& element, Output& out) { process_(element, false, out); }

void SetOpRowOp::process_(Input1& element, bool left, Output& out) {
  if (!element.is_data()) return;
  auto& rows = element.batch().rows();
  if (ttl_.on() && ttl_.event_time()) {
    for (const auto& record : rows) {
      if (record.event_time) ttl_.observe_event_time(*record.event_time);
    }
  }
  auto buckets = ctx_->keyed_state<std::string, std::string>(kSetOpSlot, string_codec(), string_codec());
  std::unique_ptr<StateTtlTracker::DeadlineSlot> deadlines;
  const sql_ops::KeyColumns& columns = left ? left_columns_ : right_columns_;
  Batch<Row>::Rows emitted;
  for (auto& record : rows) {
    columns.array_into(record.value, key_);
    Bucket bucket;
    if (const auto stored = buckets.get(key_)) {
      auto decoded = decode_bucket(*stored);
      if (!decoded) throw std::runtime_error(sql_ops::damaged_state_text(kSetOpSlot, key_));
      bucket = std::move(*decoded);
    }
    std::int64_t& count = left ? bucket.left_count : bucket.right_count;
    if (is_retraction(record.value)) {
      count = std::max<std::int64_t>(count - 1, 0);
    } else {
      ++count;
      bool& has = left ? bucket.has_left_row : bucket.has_right_row;
      if (!has) {
        (left ? bucket.left_row : bucket.right_row) = std::move(record.value);
        has = true;
      }
    }
    const std::int64_t target = target_(bucket);
    if (target != bucket.emitted && (bucket.has_left_row || bucket.has_right_row)) {
      Row copy = bucket.has_left_row ? bucket.left_row : bucket.right_row;
      copy.erase(kRowKeyColumn);
      set_row_kind(copy, target > bucket.emitted ? "insert" : "delete");
      for (std::int64_t n = std::abs(target - bucket.emitted); n > 0; --n) {
        emitted.push_back(Record<Row>{copy, std::nullopt, std::nullopt});
      }
      bucket.emitted = target;
    }
    if (bucket.left_count == 0 && bucket.right_count == 0 && bucket.emitted == 0) {
      buckets.erase(key_);
      if (ttl_.on()) {
        if (!deadlines) deadlines = std::make_unique<StateTtlTracker::DeadlineSlot>(StateTtlTracker::deadline_slot(*ctx_, kSetOpDeadlineSlot));
        deadlines->erase(key_);
        ttl_.untrack(key_);
      }
    } else {
      encode_bucket(bucket, value_);
      buckets.put(key_, value_);
      ttl_.touch(key_);
    }
  }
  if (!emitted.empty()) out.emit_data(Batch<Row>(std::move(emitted)));
}

void SetOpRowOp::on_watermark(Watermark watermark, Output& out) {
  if (ttl_.on() && ttl_.advance_watermark(watermark.timestamp)) {
    const std::vector<std::string> expired = ttl_.expired();
    if (!expired.empty() && ctx_ != nullptr && ctx_->state_backend != nullptr) {
      auto buckets = ctx_->keyed_state<std::string, std::string>(kSetOpSlot, string_codec(), string_codec());
      auto deadlines = StateTtlTracker::deadline_slot(*ctx_, kSetOpDeadlineSlot);
      // What was emitted for an expired key stays emitted.
      for (const std::string& key : expired) {
        buckets.erase(key);
        deadlines.erase(key);
        ttl_.forget(key);
      }
    }
    if (ctx_ != nullptr) ttl_.report_metrics(ctx_->operator_id.value(), ctx_->metrics);
  }
  fire_due_event_time_timers(out, watermark.timestamp);
  out.emit_watermark(watermark);
}

void SetOpRowOp::snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) {
  CoOperator::snapshot_timers(backend, op, suffix);
  if (!ttl_.on()) return;
  StateTtlTracker::DeadlineSlot deadlines(backend, op, kSetOpDeadlineSlot, string_codec(), int64_codec());
  ttl_.flush(deadlines);
}

}  // namespace rivul::sql

namespace rivul::sql_ops {

std::shared_ptr<CoOperator<sql::Row, sql::Row, sql::Row>> make_set_op_row(const plugin::BuildContext& ctx) {
  const std::string mode = param(ctx, "mode").value_or("intersect");
  if (mode != "intersect" && mode != "except") {
    throw std::runtime_error("set_op_row: 'mode' must be 'intersect' or 'except'");
  }
  sql::SetOpRowOp::Params p;
  p.except = mode == "except";
  p.all = param(ctx, "all").value_or("false") == "true";
  std::tie(p.ttl_ms, p.ttl_event_time) = sql::read_ttl_params(ctx);
  p.left_columns = sql::split_set_op_columns(param(ctx, "left_columns").value_or(""));
  p.right_columns = sql::split_set_op_columns(param(ctx, "right_columns").value_or(""));
  return std::make_shared<sql::SetOpRowOp>(std::move(p));
}

}  // namespace rivul::sql_ops
