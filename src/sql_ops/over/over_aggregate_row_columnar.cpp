// The OVER aggregate operator over record batches, in memory: a batch row
// waits as its place in the batch that brought it, which is held until its
// last waiting row leaves. At release the running states fold straight from
// the batch's columns, and the released rows leave as one record batch of
// the output columns: the outputs appended cell by cell, the input columns
// copied from the held batches. A batch the output columns do not describe
// exactly goes the way of rows. Under a budget the held batches are
// charged whole, and a partition again only when its own size changed.

#include <algorithm>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "columnar/compute.h"
#include "sql/rows/row_columnar_batcher.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_schema.h"
#include "sql/rows/row_wire_batcher.h"
#include "sql_ops/over/over_aggregate_row.h"
#include "sql_ops/over/over_aggregate_row_impl.h"
#include "sql_ops/row_operator_support.h"

namespace rivul::sql {

namespace {

using config::JsonValue;
using over_detail::OutputKind;

// Child arrays are walked recursively. Whole buffers are counted, so a slice weighs as much as the
// memory it keeps alive.
std::uint64_t data_bytes(const columnar::ArrayData& data) {
  std::uint64_t n = 0;
  for (const auto& buffer : data.buffers) {
    if (buffer != nullptr) n += static_cast<std::uint64_t>(buffer->size());
  }
  for (const auto& child : data.child_data) {
    if (child != nullptr) n += data_bytes(*child);
  }
  return n;
}

std::uint64_t batch_bytes(const columnar::RecordBatch& batch) {
  std::uint64_t bytes = 0;
  for (int i = 0; i < batch.num_columns(); ++i) bytes += data_bytes(*batch.column_data(i));
  return bytes;
}

}  // namespace

// False hands the batch back untouched, so it can be taken as rows: plan_batch_ is const and
// settles every refusal before admit_batch_ changes anything. Nothing is emitted here; rows leave
// at release.
bool OverAggregateRowOp::process_columnar(const Input& element, Output&) {
  if (!supports_columnar() || element.kind() != Input::kData || !element.batch().is_columnar()) return false;
  return admit_batch_(element.batch().arrow);
}

// Settles whether the batch can be held and, if so, where each output finds its data: gather maps
// output columns to batch fields, own maps specs to their input fields, and -1 in either means no
// field.
std::optional<OverAggregateRowOp::HeldBatch> OverAggregateRowOp::plan_batch_(const columnar::RecordBatch& batch) const {
  auto readers = row_batch_readers(batch);
  if (!readers) return std::nullopt;
  const columnar::Schema& schema = *batch.schema();
  // Every cell a row of the batch holds must have its output column, or
  // leave as the key: the row form would keep it.
  std::unordered_set<std::string_view> names;
  // Field 0 stands outside the row's cells: it is skipped here, and a lookup below that yields
  // less than 1, for field 0 or a missing name, counts as not found.
  for (int i = 1; i < batch.num_columns(); ++i) {
    const std::string& name = schema.field(i)->name();
    if (!names.insert(name).second) return std::nullopt;
    if (name == kRowKeyColumn) continue;
    if (name.starts_with("__")) return std::nullopt;
    const auto column = std::find_if(output_schema_.begin(), output_schema_.end(),
                                     [&](const RowColumn& c) { return c.name == name; });
    if (column == output_schema_.end()) return std::nullopt;
  }
  HeldBatch held;
  held.gather.assign(output_schema_.size(), -1);
  for (std::size_t c = 0; c < output_schema_.size(); ++c) {
    if (output_of_column_[c] >= 0) continue;
    const int field = schema.GetFieldIndex(output_schema_[c].name);
    if (field < 1) return std::nullopt;
    // Copied as it is, so its cells are those of the rows: the batches
    // held at once agree on its type.
    const std::shared_ptr<columnar::DataType>& type = schema.field(field)->type();
    if (type->id() == columnar::Type::LIST) return std::nullopt;
    // The first batch held sets these types in admit_batch_, and they bind only while some batch
    // is held. Rows of different batches can end up in one gathered column, which has a single
    // type.
    if (held_batches_ > 0 && !type->Equals(*gather_types_[c])) return std::nullopt;
    held.gather[c] = field;
  }
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    // Only unframed running outputs fold from the columns. Framed ones are computed anew from the
    // partition's kept rows, so they set no demand on the batch here.
    if (kinds_[i] == OutputKind::running && specs_[i].frame_mode == 0 &&
        !aggs_vectorisable(std::span(&aggs_[i], 1), batch)) {
      return std::nullopt;
    }
  }
  held.readers = std::move(*readers);
  held.folds = resolve_vec_agg_cols(aggs_, batch);
  held.own.assign(specs_.size(), -1);
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    if (specs_[i].input_column.empty()) continue;
    const int field = schema.GetFieldIndex(specs_[i].input_column);
    if (field >= 1) held.own[i] = field;
  }
  return held;
}

bool OverAggregateRowOp::admit_batch_(const std::shared_ptr<columnar::RecordBatch>& batch) {
  std::optional<HeldBatch> planned = plan_batch_(*batch);
  if (!planned) return false;
  const std::int64_t rows = batch->num_rows();
  if (rows == 0) return true;
  std::uint32_t slot = 0;
  // Waiting rows refer to their batch by slot number, so slots are reused and never shifted, and
  // held_ grows only when no slot is free. The reference into held_ is taken after that growth,
  // which may move its elements.
  if (!free_held_.empty()) {
    slot = free_held_.back();
    free_held_.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(held_.size());
    held_.emplace_back();
  }
  if (held_batches_++ == 0) {
    gather_types_.assign(output_schema_.size(), nullptr);
    for (std::size_t c = 0; c < output_schema_.size(); ++c) {
      if (planned->gather[c] >= 0) gather_types_[c] = batch->schema()->field(planned->gather[c])->type();
    }
  }
  HeldBatch& held = held_[slot];
  // The slot's room for waiting rows stays from batch to batch.
  std::vector<Waiting> entries = std::move(held.entries);
  held = std::move(*planned);
  held.batch = batch;
  held.entries = std::move(entries);
  held.entries.clear();

  const int time_field = batch->schema()->GetFieldIndex(time_column_);
  const columnar::Array* times = time_field >= 1 ? batch->column(time_field).get() : nullptr;
  const std::shared_ptr<columnar::DataType> time_type =
      times != nullptr ? batch->schema()->field(time_field)->type() : nullptr;
  const std::int64_t* plain_times =
      times != nullptr && times->type_id() == columnar::Type::INT64 && time_type->id() == columnar::Type::INT64
          ? times->data()->GetValues<std::int64_t>(1)
          : nullptr;
  const std::vector<VecKeyColumn> keys = resolve_key_columns(*batch, partition_columns_);
  batch_keys_.pack(*batch, keys);
  const bool budgeted = parts_.budgeted();
  std::vector<PartId> touched;
  // Stamps the partitions this batch touches, so under a budget each is listed once however many
  // rows it got: three rows for one partition lead to a single commit_ at the end.
  ++batch_number_;
  std::uint64_t dropped = 0;
  held.entries.reserve(static_cast<std::size_t>(rows));
  // Partitions are found some rows ahead of their use.
  constexpr std::int64_t kAhead = 8;
  for (std::int64_t r = 0; r < rows; ++r) {
    if (r + kAhead < rows) parts_.prefetch_slot(batch_keys_.hash(static_cast<std::size_t>(r + kAhead)));
    std::optional<std::int64_t> t;
    if (times != nullptr && !times->IsNull(r)) {
      t = plain_times != nullptr ? std::optional(plain_times[r])
                                 : over_detail::event_time(row_columnar_detail::read_cell(*time_type, *times, r));
    }
    // Rows without a time, or at or before the watermark, are counted and left out, since release
    // has already passed that point: at watermark 100 a row of 100 is dropped and one of 101
    // waits. Dropped rows take no sequence number.
    if (!t || (has_wm_ && *t <= wm_)) {
      ++dropped;
      continue;
    }
    const auto at = static_cast<std::size_t>(r);
    const PartId found = partition_(batch_keys_.key(at), batch_keys_.hash(at));
    // The sequence number orders rows of equal time and is compared with front_key() at release,
    // so batch rows and rows waiting in the partition keep one common order.
    held.entries.push_back(Waiting{*t, next_seq_++, found, BatchRow{slot, static_cast<std::int32_t>(r)}});
    parts_.changed(found);
    Partition& part = parts_.value(found);
    if (budgeted && part.batch != batch_number_) {
      part.batch = batch_number_;
      touched.push_back(found);
    }
  }
  time_drops_.add(ctx_, dropped);
  held.waiting = held.entries.size();
  // Rows arrive mostly in time order, so a sort is seldom needed.
  if (!std::is_sorted(held.entries.begin(), held.entries.end())) std::sort(held.entries.begin(), held.entries.end());
  // With every row dropped no unhold_ will follow, so the slot is given back here.
  if (held.waiting == 0) {
    let_go_(held);
    free_held_.push_back(slot);
    --held_batches_;
  } else if (held_charge_) {
    held.bytes = batch_bytes(*batch);
    held_bytes_ += held.bytes;
    charge_held_();
  }
  for (const PartId part : touched) commit_(part);
  return true;
}

void OverAggregateRowOp::let_go_(HeldBatch& held) {
  std::vector<Waiting> entries = std::move(held.entries);
  held = HeldBatch{};
  held.entries = std::move(entries);
  held.entries.clear();
}

Row OverAggregateRowOp::batch_row_(const HeldBatch& held, std::int32_t row) const {
  return row_columnar_detail::build_row(held.readers, row);
}

// Called once for each row that leaves the batch, whichever way it leaves. The last call drops the
// batch and frees the slot, so whatever is read from the batch must be read before it.
void OverAggregateRowOp::unhold_(std::uint32_t batch) {
  HeldBatch& held = held_[batch];
  if (--held.waiting > 0) return;
  if (held_charge_ && held.bytes > 0) {
    held_bytes_ -= std::min(held_bytes_, held.bytes);
    charge_held_();
  }
  let_go_(held);
  free_held_.push_back(batch);
  --held_batches_;
}

// Due rows of all held batches are merged into one order before any is released, because a running
// state must see its partition's rows in time order across batches. With times 5, 9 in one batch
// and 7, 12 in another, watermark 10 gives 5, 7, 9 and leaves 12 waiting.
void OverAggregateRowOp::release_batch_rows_(std::int64_t watermark, Release& release, Output& out) {
  if (held_batches_ == 0) return;
  std::vector<Waiting>& due = due_batch_rows_;
  due.clear();
  for (HeldBatch& held : held_) {
    const std::size_t first = held.next;
    while (held.next < held.entries.size() && held.entries[held.next].t <= watermark) ++held.next;
    if (held.next == first) continue;
    const auto merged = static_cast<std::ptrdiff_t>(due.size());
    due.insert(due.end(), held.entries.begin() + static_cast<std::ptrdiff_t>(first),
               held.entries.begin() + static_cast<std::ptrdiff_t>(held.next));
    // Each held batch's rows are in order already.
    if (merged > 0) std::inplace_merge(due.begin(), due.begin() + merged, due.end());
  }
  for (const Waiting& w : due) {
    Partition& part = parts_.value(w.part);
    if (part.waiting()) {
      // Rows of the partition that came as rows and leave before this one.
      const OverPendingRows::Key at{w.t, w.seq};
      // The drain is bounded by this row's own key: with the partition's front at {7, 3} and this
      // row at {7, 5}, the front goes first although the times are equal.
      if (part.front_key() < at) {
        drain_partition_(part, watermark, at, release, out);
        if (!part.waiting()) {
          due_.set(part.due_id, std::nullopt);
        } else {
          due_.set(part.due_id, part.front_key().first);
        }
      }
    }
    release_batch_row_(part, w.at, w.t, release, out);
    parts_.changed(w.part);
    commit_(w.part);
    if (release.rows.size() >= kOverReleaseBatch) flush_rows_(release, out);
    if (release.at.size() >= kOverReleaseBatch) flush_columns_(release, out);
  }
  due.clear();
}

void OverAggregateRowOp::release_batch_row_(Partition& part, BatchRow entry, std::int64_t t, Release& release,
                                            Output& out) {
  const HeldBatch& held = held_[entry.batch];
  const columnar::RecordBatch& batch = *held.batch;
  const std::int64_t r = entry.row;
  // A row is made only where a state keeps it.
  std::optional<Row> row;
  if (has_frames_ || max_lag_ >= 1 || (keeps_first_row_ && !part.first)) row = batch_row_(held, entry.row);
  const sql_ops::HeldRow lag = row ? keep_released_(part, *row, t) : sql_ops::HeldRow();
  with_partition_rows_(part, [&](const auto&... kept) {
    output_cells_(
        [&](std::size_t i) {
          const int field = held.own[i];
          return field < 0 ? JsonValue()
                           : row_columnar_detail::read_cell(*batch.schema()->field(field)->type(), *batch.column(field), r);
        },
        [&](std::size_t i) {
          // A fold over a slice of one row. The state is updated before it is finalised, so the
          // running output includes the current row, and calling this twice would count it twice.
          vectorised_fold_slice(std::span(&aggs_[i], 1), std::span(&held.folds[i], 1), std::span(&r, 1),
                                std::span(&part.aggs[i], 1));
          return finalize_agg(part.aggs[i], aggs_[i]);
        },
        t, kept..., nullptr);
  });

  // Rows already gathered in row form came earlier, so they go out before this one can join a
  // column batch.
  flush_rows_(release, out);
  std::size_t k = 0;
  // Computed cells are packed in output column order, not spec order: with output_of_column_ of
  // -1, 1, -1, 0 the pointers are cells 1 and 0. flush_columns_ steps through the finished columns
  // in that same order.
  for (const int output : output_of_column_) {
    if (output >= 0) cell_ptrs_[k++] = &cells_[static_cast<std::size_t>(output)];
  }
  const bool appended = columnar_out_->try_append_row(cell_ptrs_, std::nullopt);
  if (appended) {
    release.from.push_back(static_cast<std::int32_t>(entry.batch));
    release.at.push_back(entry.row);
  } else {
    // A cell the columns cannot hold exactly: this row leaves as a row,
    // after what went to columns before it.
    flush_columns_(release, out);
    Row made = row ? *row : batch_row_(held, entry.row);
    assemble_row_(made);
    release.rows.push_back(Record<Row>{std::move(made), std::nullopt, std::nullopt});
  }
  // Done after the outputs: had the row joined the lag rows earlier, a lag of 1 would read the row
  // itself.
  if (lag) keep_for_lag_(part, lag);
  // A row that went to columns still needs its batch, whose input cells are copied at the flush;
  // only a row that left in row form gives up its hold now.
  if (!appended) unhold_(entry.batch);
}

void OverAggregateRowOp::flush_columns_(Release& release, Output& out) {
  if (release.at.empty()) return;
  const std::shared_ptr<columnar::RecordBatch> outputs = columnar_out_->finish();
  const auto n = static_cast<std::int64_t>(release.at.size());
  columnar::FieldVector fields{outputs->schema()->field(0)};
  columnar::ArrayVector columns{outputs->column(0)};
  std::vector<const columnar::Array*> values(held_.size(), nullptr);
  int next_output = 1;
  for (std::size_t c = 0; c < output_schema_.size(); ++c) {
    if (output_of_column_[c] >= 0) {
      fields.push_back(outputs->schema()->field(next_output));
      columns.push_back(outputs->column(next_output));
      ++next_output;
      continue;
    }
    for (const std::int32_t b : release.from) {
      const HeldBatch& held = held_[static_cast<std::size_t>(b)];
      values[static_cast<std::size_t>(b)] = held.batch->column(held.gather[c]).get();
    }
    // from and at are read in pairs: from 0, 2, 0 with at 4, 1, 5 takes row 4 of slot 0, row 1 of
    // slot 2, then row 5 of slot 0.
    auto gathered = columnar::compute::TakeFrom(values, release.from.data(), release.at.data(), n);
    if (!gathered.ok()) {
      throw std::runtime_error("over_aggregate_row: column '" + output_schema_[c].name +
                               "': " + gathered.status().ToString());
    }
    std::shared_ptr<columnar::Array> column = std::move(gathered).ValueUnsafe();
    fields.push_back(columnar::field(output_schema_[c].name, column->type(), true));
    columns.push_back(std::move(column));
  }
  auto batch = columnar::RecordBatch::Make(columnar::schema(std::move(fields)), n, std::move(columns));
  // One call per row, and only after the last column is gathered, since it may drop a batch the
  // gathering reads.
  for (const std::int32_t b : release.from) unhold_(static_cast<std::uint32_t>(b));
  release.from.clear();
  release.at.clear();
  out.emit_data(Batch<Row>(std::move(batch), static_cast<std::uint64_t>(n), row_materialize_fn()));
}

// Turns batch rows still waiting into pending rows of their partitions, under their original time
// and sequence number, so their order among rows already there does not change.
void OverAggregateRowOp::materialize_batch_rows_() {
  if (held_batches_ == 0) return;
  for (std::uint32_t b = 0; b < held_.size(); ++b) {
    const std::size_t from = held_[b].next;
    const std::size_t n = held_[b].entries.size();
    held_[b].next = n;
    // unhold_ lets the batch go with its last waiting row, the last read here.
    for (std::size_t i = from; i < n; ++i) {
      const Waiting w = held_[b].entries[i];
      Partition& part = parts_.value(w.part);
      const OverPendingRows::Key at{w.t, w.seq};
      // Compared before the insert, which may itself change the front. The due time is lowered
      // only if this row becomes the partition's earliest.
      const bool first = !part.waiting() || at < part.front_key();
      add_pending_(part, at, batch_row_(held_[b], w.at.row));
      if (first) due_.lower(due_id_(w.part), w.t);
      unhold_(b);
      commit_(w.part);
    }
  }
}

}  // namespace rivul::sql
