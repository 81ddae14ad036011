/*
 * Helpers for folding a record batch: rows are gathered under their key, event times are read from
 * one column, and a late row is rebuilt from the batch before it is reported. The time reader
 * picks its path once per column, so that a row costs little more than an array read. Late
 * reporting has two sources: the batch row last pointed at while a batch is being folded,
 * otherwise the row passed in.
 */
#include "sql_ops/window/window_columnar.h"

#include "logging/logging.h"
#include "metrics/metrics_registry.h"
#include "sql/rows/row_columnar_batcher.h"
#include "sql_ops/aggregate/columnar_fold.h"
#include "sql_ops/window/window_support.h"

namespace rivul::sql {

namespace {

using columnar::Type;

bool is_data_field(const std::string& name) { return name != "event_time" && !name.starts_with("__"); }

}  // namespace

BatchGroups::Group& BatchGroups::of(std::string_view key) {
  auto it = index_.find(key);
  if (it == index_.end()) {
    // The index holds positions because groups_ may move as it grows. For the same reason a
    // returned reference is good only until the next new key.
    it = index_.emplace(std::string(key), groups_.size()).first;
    groups_.push_back(Group{std::string(key), {}});
  }
  return groups_[it->second];
}

TimeColumn::TimeColumn(const columnar::RecordBatch& batch, int index) : type_(batch.schema()->field(index)->type()) {
  // A bare pointer into the batch, which must outlive this object.
  array_ = batch.column(index).get();
  if (array_->type_id() == Type::INT64 && type_->id() == Type::INT64) {
    // GetValues already applies the array's offset, so a sliced column is still indexed from 0.
    ints_ = array_->data()->GetValues<std::int64_t>(1);
    if (array_->null_count() == 0) plain_ = ints_;
  } else if (array_->type_id() == Type::DOUBLE && type_->id() == Type::DOUBLE) {
    doubles_ = array_->data()->GetValues<double>(1);
  }
}

std::optional<std::int64_t> TimeColumn::at_(std::int64_t r) const {
  // Tested first: the value buffer holds nothing meaningful under a null.
  if (array_->IsNull(r)) return std::nullopt;
  if (ints_ != nullptr) return ints_[r];
  if (doubles_ != nullptr) return event_time_of(config::JsonValue(doubles_[r]));
  return event_time_of(row_columnar_detail::read_cell(*type_, *array_, r));
}

std::size_t data_fields(const columnar::RecordBatch& batch) {
  std::size_t n = 0;
  for (int i = 0; i < batch.num_columns(); ++i) {
    if (is_data_field(batch.column_name(i))) ++n;
  }
  return n;
}

Row batch_data_row(const columnar::RecordBatch& batch, std::int64_t r) {
  std::vector<std::string> names;
  for (int i = 0; i < batch.num_columns(); ++i) {
    if (is_data_field(batch.column_name(i))) names.push_back(batch.column_name(i));
  }
  return read_spill_input_row(batch, r, names);
}

void LateRows::open(const RuntimeContext* ctx, const std::string& op, std::string category) {
  op_ = op + " " + (ctx != nullptr ? std::to_string(ctx->operator_id.value()) : std::string("?"));
  category_ = std::move(category);
  if (ctx != nullptr && ctx->metrics != nullptr) {
    failures_ = &ctx->metrics->counter(op + "." + std::to_string(ctx->operator_id.value()) +
                                       ".late_report_failures_total");
  }
}

void LateRows::report(const RuntimeContext* ctx, const Row& row) {
  // While a batch is set, `row` is ignored, as it may hold only some columns.
  const bool reported = batch_ != nullptr ? report_late_row(ctx, batch_data_row(*batch_, row_), error_, origin_)
                                          : report_late_row(ctx, row, error_, origin_);
  if (reported) return;
  // Counted before the warned_ check, so refusals after the first still count.
  if (failures_ != nullptr) failures_->inc();
  if (warned_) return;
  warned_ = true;
  log::warn(category_, op_ + ": the dead-letter queue refused a late row; later refusals are only counted");
}

}  // namespace rivul::sql
