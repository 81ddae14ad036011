/*
 * Computes INTERSECT and EXCEPT, with or without ALL, over two inputs that may add and retract
 * rows. Rows equal in the set columns share a bucket, which holds a count for each side, the first
 * row added on each side and the number of copies emitted so far. Each record changes one count,
 * target_ says how many copies should now be out, and the difference leaves as inserts or deletes.
 * The batch path keeps buckets packed in held_ and writes changed ones back at checkpoints or
 * under memory pressure, while the async path reads and writes the backend in one task per record.
 * With a TTL, watermarks expire whole buckets.
 */
#include "sql_ops/setops/set_op_row.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "core/codec.h"
#include "runtime/base/async_execution_controller.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_kind.h"
#include "sql_ops/damaged_state.h"
#include "sql_ops/operator_kinds.h"
#include "sql_ops/packed_key.h"
#include "sql_ops/partitioned_list.h"
#include "sql_ops/row_operator_support.h"
#include "state/keyed_state.h"

namespace rivul::sql {

namespace {

// Both names locate stored state, the buckets and their TTL deadlines; under a changed name a
// restored operator would not find what it had written.
constexpr char kSetOpSlot[] = "setop";
constexpr char kSetOpDeadlineSlot[] = "setop_ttl";
// The most the held buckets take in memory.
constexpr std::uint64_t kSetOpHeldCap = std::uint64_t{64} << 20;

// The key is the array text of the row's set columns and the value is what encode_bucket writes.
// Both processing paths share this format.
KeyedState<std::string, std::string> setop_buckets(const RuntimeContext& ctx) {
  return ctx.keyed_state<std::string, std::string>(kSetOpSlot, string_codec(), string_codec());
}

// Cut at every ','; an empty value gives no column, a trailing ',' adds
// nothing, and an empty piece elsewhere names a column no row has.
std::vector<std::string> split_set_op_columns(const std::string& text) {
  // "a,b," gives a and b; "a,,b" gives a, an empty name and b.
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
    // Checked before the cast, which is undefined outside the int64 range. 2^63 itself is refused
    // because the largest int64 is one less, while -2^63 fits. A value of 2.9 reads as 2.
    if (!std::isfinite(*d) || *d < -0x1p63 || *d >= 0x1p63) return std::nullopt;
    return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

}  // namespace

// Keys of both sides go into one table, which takes its number of key cells from the left columns.
// The two column lists therefore pair by position: the first left column is compared with the
// first right one.
SetOpRowOp::SetOpRowOp(Params params)
    : except_(params.except),
      all_(params.all),
      left_columns_(params.left_columns),
      right_columns_(params.right_columns),
      ttl_(params.ttl_ms, params.ttl_event_time),
      held_(params.left_columns.size()) {}

std::string SetOpRowOp::name() const { return sql_ops::kind::set_op_row; }

void SetOpRowOp::encode_bucket(const Bucket& bucket, std::string& out) {
  config::JsonValue::Object object;
  object["em"] = config::JsonValue(bucket.emitted);
  object["lc"] = config::JsonValue(bucket.left_count);
  object["rc"] = config::JsonValue(bucket.right_count);
  // A side's row is written only when there is one; decode_bucket reads a missing field as no row
  // yet.
  if (bucket.has_left_row) object["lr"] = config::JsonValue(to_json_object(bucket.left_row));
  if (bucket.has_right_row) object["rr"] = config::JsonValue(to_json_object(bucket.right_row));
  out.clear();
  config::JsonValue(std::move(object)).serialize_kind_preserving_into(out);
}

// Gives nothing for text that does not parse, a count that is missing or negative, or a row that
// is not an object. Callers report that as damaged state instead of starting the key again from
// zero.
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
  // apply_ never lets a count fall below zero and target_ is never negative, so a negative number
  // cannot come from encode_bucket.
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
  const std::shared_ptr<MemoryBudget> budget = ctx_ != nullptr ? ctx_->memory_budget : nullptr;
  ttl_.bind(budget);
  StateBackend* backend = ctx_ != nullptr ? ctx_->state_backend : nullptr;
  mode_ = sql_ops::choose_state_mode(ctx_, false, true);
  async_reads_ = mode_ == sql_ops::StateMode::async;
  held_.clear();
  // write_back_ relies on this tracking to write the buckets changed since it last ran instead of
  // the whole table.
  held_.track_changes(true);
  held_limit_ = partitioned_list_detail::memory_limit_under(budget, kSetOpHeldCap);
  held_reservation_ = MemoryReservation(budget, MemoryCategory::State, 0);
  // Without a TTL nothing is read here: hold_ and task_ fetch each bucket when its key first comes
  // up. With one, every stored key has to be known to the tracker, or a key that gets no more
  // records would never expire.
  if (!ttl_.on() || backend == nullptr) return;
  ttl_.restore(StateTtlTracker::deadline_slot(*ctx_, kSetOpDeadlineSlot));
  // A bucket stored without a deadline gets one at the next accepted watermark.
  sql_ops::strict_scan(setop_buckets(*ctx_), [&](const std::string& key, const std::string& bytes) {
    if (!decode_bucket(bytes)) throw std::runtime_error(sql_ops::damaged_state_text(kSetOpSlot, key));
    ttl_.track_restored(key);
  });
}

// With 3 left and 2 right copies, INTERSECT ALL gives 2, INTERSECT 1, EXCEPT ALL 1 and EXCEPT 0.
// The result depends only on the counts, so the order in which the two sides arrive does not
// change the final number of copies.
std::int64_t SetOpRowOp::target_(const Bucket& b) const {
  const std::int64_t l = b.left_count;
  const std::int64_t r = b.right_count;
  if (!except_) return all_ ? std::min(l, r) : (l >= 1 && r >= 1 ? 1 : 0);
  return all_ ? std::max<std::int64_t>(l - r, 0) : (l >= 1 && r == 0 ? 1 : 0);
}

// Under INTERSECT, a left addition gives target 0 and emits nothing, a right addition then gives 1
// and inserts the left row, and a right retraction gives 0 again and deletes it.
void SetOpRowOp::apply_(Bucket& bucket, Row& row, bool left, Batch<Row>::Rows& emitted) const {
  std::int64_t& count = left ? bucket.left_count : bucket.right_count;
  if (is_retraction(row)) {
    // A retraction with nothing to take back leaves the count at zero, so a later addition still
    // counts as one.
    count = std::max<std::int64_t>(count - 1, 0);
  } else {
    ++count;
    bool& has = left ? bucket.has_left_row : bucket.has_right_row;
    // The first row of a side is kept for the life of the bucket, even when it is retracted
    // itself. Later deletes thus carry the same row as the inserts they undo.
    if (!has) {
      (left ? bucket.left_row : bucket.right_row) = std::move(row);
      has = true;
    }
  }
  const std::int64_t target = target_(bucket);
  if (target == bucket.emitted || (!bucket.has_left_row && !bucket.has_right_row)) return;
  // The left row is preferred. A target above zero needs a left addition, which stores that row,
  // so the output carries the left side's columns.
  emit_copies_(target, bucket.emitted, bucket.has_left_row ? bucket.left_row : bucket.right_row, emitted);
  bucket.emitted = target;
}

// The same steps as for a Bucket, on a table entry whose rows stay packed. A change to the rules
// has to be made in both, or the two processing paths would give different results.
void SetOpRowOp::apply_(Held& held, Row& row, bool left, Batch<Row>::Rows& emitted) {
  std::int64_t& count = left ? held.left_count : held.right_count;
  if (is_retraction(row)) {
    count = std::max<std::int64_t>(count - 1, 0);
  } else {
    ++count;
    sql_ops::HeldRow& first = left ? held.left_row : held.right_row;
    // Only a side's first row is packed; later additions touch the count alone.
    if (!first) first = pack_(row);
  }
  // target_ reads nothing but the counts, so the temporary bucket needs no rows.
  const std::int64_t target = target_(Bucket{held.left_count, held.right_count, held.emitted});
  if (target == held.emitted || (!held.left_row && !held.right_row)) return;
  emit_copies_(target, held.emitted, sql_ops::unpack_row((held.left_row ? held.left_row : held.right_row).row(), shapes_),
               emitted);
  held.emitted = target;
}

// Going from 1 emitted copy to 3 gives two inserts, from 2 to 0 two deletes. One row goes out even
// when the numbers are equal, so callers return before that. The stored row may still have the
// kind and row key it arrived with, which is why both are settled here.
void SetOpRowOp::emit_copies_(std::int64_t target, std::int64_t emitted, Row row, Batch<Row>::Rows& out) const {
  row.erase(kRowKeyColumn);
  set_row_kind(row, target > emitted ? "insert" : "delete");
  for (std::int64_t n = std::abs(target - emitted); n > 1; --n) out.push_back(Record<Row>{row, std::nullopt, std::nullopt});
  out.push_back(Record<Row>{std::move(row), std::nullopt, std::nullopt});
}

sql_ops::HeldRow SetOpRowOp::pack_(const Row& row) {
  sql_ops::pack_row(row, shapes_, pack_scratch_);
  return sql_ops::HeldRow::hold(held_.slab(), pack_scratch_);
}

// The packed rows live in the table's slab and have to be given back before their entry is erased.
// Resetting the entry leaves no handle that could be released a second time.
void SetOpRowOp::release_(Held& held) {
  for (const sql_ops::HeldRow row : {held.left_row, held.right_row}) {
    if (row) row.release(held_.slab());
  }
  held = Held();
}

// The bucket, its stored deadline and its tracker entry go together; a deadline left behind would
// later expire a bucket built anew for the same key.
void SetOpRowOp::erase_(const std::string& key) {
  setop_buckets(*ctx_).erase(key);
  if (!ttl_.on()) return;
  StateTtlTracker::deadline_slot(*ctx_, kSetOpDeadlineSlot).erase(key);
  ttl_.untrack(key);
}

void SetOpRowOp::put_(const std::string& key, const Bucket& bucket, std::int64_t seen) {
  encode_bucket(bucket, value_);
  setop_buckets(*ctx_).put(key, value_);
  ttl_.touch(key, seen);
}

// Finds or loads the bucket of the key packed in key_scratch_, which the caller fills first. key_
// gets the key's text only when the entry is new; process_ clears it beforehand and so can tell
// whether it still has to be made.
std::uint32_t SetOpRowOp::hold_(const KeyedState<std::string, std::string>& buckets) {
  bool added = false;
  const auto id = held_.find_or_add(key_scratch_, added);
  if (!added) return id;
  sql_ops::PackedKey::array_text(key_scratch_, key_);
  if (const auto stored = buckets.get(key_)) {
    auto decoded = decode_bucket(*stored);
    if (!decoded) {
      // Without this, the entry just added would stay behind as an empty bucket and hide the
      // damaged one from a later lookup.
      held_.erase(id);
      throw std::runtime_error(sql_ops::damaged_state_text(kSetOpSlot, key_));
    }
    Held& held = held_.value(id);
    held.left_count = decoded->left_count;
    held.right_count = decoded->right_count;
    held.emitted = decoded->emitted;
    if (decoded->has_left_row) held.left_row = pack_(decoded->left_row);
    if (decoded->has_right_row) held.right_row = pack_(decoded->right_row);
  }
  return id;
}

void SetOpRowOp::write_back_(StateBackend& backend, OperatorId op, bool release) {
  // Opened on the backend passed in, because a checkpoint may write to another one than the
  // context's.
  KeyedState<std::string, std::string> buckets(backend, op, kSetOpSlot, string_codec(), string_codec());
  // A bucket emptied was erased from the slot as it emptied.
  held_.take_changes(
      [&](std::string_view, const Held* held, std::uint32_t id) {
        // No entry means that the key left the table, and its stored bucket was dealt with at that
        // moment.
        if (held == nullptr) return;
        Bucket bucket{held->left_count, held->right_count, held->emitted};
        if (held->left_row) {
          bucket.left_row = sql_ops::unpack_row(held->left_row.row(), shapes_);
          bucket.has_left_row = true;
        }
        if (held->right_row) {
          bucket.right_row = sql_ops::unpack_row(held->right_row.row(), shapes_);
          bucket.has_right_row = true;
        }
        encode_bucket(bucket, value_);
        sql_ops::PackedKey::array_text(held_.key(id), key_);
        buckets.put(key_, value_);
      },
      [](std::string_view, std::span<const std::byte>) {});
  // A checkpoint stops here and keeps the buckets for the next batch. Under memory pressure the
  // table is emptied, but only after the changes are written.
  if (!release) return;
  held_.clear();
  held_reservation_.resize(0);
}

// Both paths call this before they handle any record of the batch, so the times of the whole batch
// are known when its keys are touched.
void SetOpRowOp::observe_event_times_(const Batch<Row>& batch) {
  if (!ttl_.on() || !ttl_.event_time()) return;
  for (const auto& record : batch.rows()) {
    if (record.event_time) ttl_.observe_event_time(*record.event_time);
  }
}

void SetOpRowOp::process_element1(Input1& element, Output& out) { process_(element, true, out); }
void SetOpRowOp::process_element2(Input2& element, Output& out) { process_(element, false, out); }

void SetOpRowOp::process_(Input1& element, bool left, Output& out) {
  if (!element.is_data()) return;
  auto& rows = element.batch().rows();
  observe_event_times_(element.batch());
  const auto buckets = setop_buckets(*ctx_);
  const sql_ops::KeyColumns& columns = left ? left_columns_ : right_columns_;
  Batch<Row>::Rows emitted;
  for (auto& record : rows) {
    sql_ops::PackedKey key(key_scratch_);
    for (std::size_t i = 0; i < columns.size(); ++i) key.add(columns.cell(record.value, i));
    // Empty now means "not rendered yet": the text is made below only if hold_ did not make it and
    // a TTL or a drop needs it.
    key_.clear();
    const auto id = hold_(buckets);
    Held& held = held_.value(id);
    apply_(held, record.value, left, emitted);
    const bool drop = empty_(held);
    if (ttl_.on() || drop) {
      if (key_.empty()) sql_ops::PackedKey::array_text(key_scratch_, key_);
      if (drop) {
        // The rows go back to the slab first, then the entry, then the stored state. The record is
        // finished at that point, since its id no longer names an entry that could be marked as
        // changed.
        release_(held);
        held_.erase(id);
        erase_(key_);
        continue;
      }
      ttl_.touch(key_);
    }
    // Without this mark write_back_ would pass the bucket over, and a checkpoint would keep its
    // old counts.
    held_.changed(id);
  }
  // Past their share, or refused by the budget, the buckets go back to the
  // backend and are read again when their keys come back.
  bool release = held_.bytes() > held_limit_;
  if (!release) {
    try {
      // By now the whole batch is applied, so a refusal loses nothing: the changed buckets are
      // written back and the reservation drops to zero.
      held_reservation_.resize(held_.bytes());
    } catch (const MemoryLimitExceeded&) {
      release = true;
    }
  }
  if (release) write_back_(*ctx_->state_backend, ctx_->operator_id, true);
  if (!emitted.empty()) out.emit_data(Batch<Row>(std::move(emitted)));
}

void SetOpRowOp::process_async1(const Input1& element, Output& out, AsyncExecutionController& controller) {
  if (element.is_data()) process_async_(element.batch(), true, out, controller);
}

void SetOpRowOp::process_async2(const Input2& element, Output& out, AsyncExecutionController& controller) {
  if (element.is_data()) process_async_(element.batch(), false, out, controller);
}

void SetOpRowOp::process_async_(const Batch<Row>& batch, bool left, Output& out,
                                AsyncExecutionController& controller) {
  // Kept for on_watermark, which gets no controller of its own but has to queue expiry tasks on
  // the same one.
  controller_ = &controller;
  observe_event_times_(batch);
  (void)setop_buckets(*ctx_);  // fails at once without a backend
  const sql_ops::KeyColumns& columns = left ? left_columns_ : right_columns_;
  for (const auto& record : batch.rows()) {
    columns.array_into(record.value, key_);
    // A copy, because key_ is overwritten for the next record while this task may still be
    // waiting.
    std::string key = key_;
    // Both values are taken at submission. By the time the task runs, later batches may have
    // raised the highest time seen and more watermarks may be queued, and neither belongs to this
    // record.
    const std::uint64_t after = controller.watermarks_queued();
    const std::int64_t seen = ttl_.max_seen();
    const bool submitted =
        controller.submit_with_retry(key, [this, row = record.value, key, left, after, seen, &out]() mutable {
          return task_(std::move(row), key, left, after, seen, out);
        });
    if (!submitted) return;  // stopped
  }
}

async::Task<void> SetOpRowOp::task_(Row row, std::string key, bool left, std::uint64_t after, std::int64_t seen,
                                    Output& out) {
  // Comes before the state is read, so that a key expired by an earlier watermark starts from an
  // empty bucket and not from its old counts.
  if (ttl_.on()) co_await expiry_.after(after);
  take_expired_(key);
  const auto buckets = setop_buckets(*ctx_);
  // The read, the change and the write form one step for the key. Two tasks of the same key must
  // not overlap here, or the later write would undo the earlier one; the key is passed to the
  // controller with each task.
  const std::optional<std::string> stored = co_await buckets.get_async(key);
  Bucket bucket;
  if (stored) {
    auto decoded = decode_bucket(*stored);
    if (!decoded) throw std::runtime_error(sql_ops::damaged_state_text(kSetOpSlot, key));
    bucket = std::move(*decoded);
  }
  Batch<Row>::Rows emitted;
  apply_(bucket, row, left, emitted);
  if (empty_(bucket)) {
    erase_(key);
  } else {
    put_(key, bucket, seen);
  }
  if (!emitted.empty()) out.emit_data(Batch<Row>(std::move(emitted)));
}

// Drops the in-memory copy of an expired key without writing it. If it stayed, the next record
// would go on from the expired counts.
void SetOpRowOp::forget_(const std::string& key) {
  // The tracker's keys are array texts, whose cells pack as the table's key.
  if (!sql_ops::PackedKey::from_array_text(key, key_scratch_)) return;
  const auto id = held_.find(key_scratch_);
  if (id == sql_ops::StateTable<Held>::kNone) return;
  release_(held_.value(id));
  held_.erase(id);
}

// A key that expired at a watermark before the record, whose erasure waits
// behind it: its state goes now.
void SetOpRowOp::take_expired_(const std::string& key) {
  if (!expiry_.take(key)) return;
  setop_buckets(*ctx_).erase(key);
  StateTtlTracker::deadline_slot(*ctx_, kSetOpDeadlineSlot).erase(key);
}

// Queued behind the key's earlier records. If a newer record's task has already taken the expiry,
// nothing is left to take and the bucket it wrote stays.
async::Task<void> SetOpRowOp::expire_task_(std::string key) {
  take_expired_(key);
  co_return;
}

void SetOpRowOp::on_watermark(Watermark watermark, Output& out) {
  // Behind the key's records before the watermark, by a task of its own.
  // What was emitted for an expired key stays emitted.
  const bool queued = async_reads_ && controller_ != nullptr;
  // On the async path the expired keys are handed to expiry_, because tasks for them may still be
  // running; otherwise the callback erases each key at once, first from the table and then from
  // the backend.
  const std::vector<std::string> expired = expire_at_watermark(
      ttl_, watermark.timestamp, queued ? &expiry_ : nullptr,
      [this](const std::string& key) {
        if (ctx_ == nullptr || ctx_->state_backend == nullptr) return;
        forget_(key);
        setop_buckets(*ctx_).erase(key);
        StateTtlTracker::deadline_slot(*ctx_, kSetOpDeadlineSlot).erase(key);
      },
      ctx_ != nullptr ? ctx_->operator_id.value() : id().value(), ctx_ != nullptr ? ctx_->metrics : nullptr);
  fire_due_event_time_timers(out, watermark.timestamp);
  out.emit_watermark(watermark);
  if (!async_reads_) return;
  // Started only after the watermark has been passed on; one task for each expired key then clears
  // its state.
  expiry_.release(controller_, expired, [this](std::string key) { return expire_task_(std::move(key)); });
}

void SetOpRowOp::snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) {
  CoOperator::snapshot_timers(backend, op, suffix);
  // Writes the changed buckets and keeps them in memory. The async path writes each bucket as its
  // task ends and puts nothing into the table.
  write_back_(backend, op, false);
  if (!ttl_.on()) return;
  StateTtlTracker::DeadlineSlot deadlines(backend, op, kSetOpDeadlineSlot, string_codec(), int64_codec());
  // Deadlines are collected in the tracker and reach their slot here, in the same checkpoint as
  // the buckets they belong to.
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
  // Only the exact text "true" turns ALL on; any other value, such as "TRUE" or "1", means
  // distinct rows.
  p.all = param(ctx, "all").value_or("false") == "true";
  std::tie(p.ttl_ms, p.ttl_event_time) = sql::read_ttl_params(ctx);
  p.left_columns = sql::split_set_op_columns(param(ctx, "left_columns").value_or(""));
  p.right_columns = sql::split_set_op_columns(param(ctx, "right_columns").value_or(""));
  return std::make_shared<sql::SetOpRowOp>(std::move(p));
}

}  // namespace rivul::sql_ops
