// The session window over Arrow record batches. The rows of a batch are
// grouped by key first, so that each group is loaded and committed once per
// batch; the aggregates are folded straight from the columns when all of
// them allow it, else from rows holding only the columns the operator reads.
// The partitioned layout reads such narrowed rows one at a time.

#include <algorithm>
#include <span>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "columnar/record_batch.h"
#include "core/saturating_add.h"
#include "json/string_hash.h"
#include "sql/rows/row_columnar_batcher.h"
#include "sql_ops/aggregate/columnar_fold.h"
#include "sql_ops/row_operator_support.h"
#include "sql_ops/window/session_window_row.h"
#include "sql_ops/window/window_columnar.h"
#include "sql_ops/window/window_support.h"

namespace rivul::sql {

namespace {

using columnar::Type;

}  // namespace

bool SessionWindowRowOp::process_columnar(const Input& element, Output&) {
  if (element.kind() != Input::kData || !element.batch().is_columnar()) return false;
  const columnar::RecordBatch& batch = *element.batch().arrow;
  if (partitioned_) {
    each_narrowed_row(late_rows_, batch, input_columns_, [this](const Row& row) { handle_record_(row); });
    return true;
  }
  if (aggs_vectorisable(aggs_, batch)) {
    vectorised_fold_(batch);
    return true;
  }
  // Rows narrowed to the columns read would be the rows themselves.
  if (input_columns_.size() >= data_fields(batch)) return false;
  materialising_fold_(batch);
  return true;
}

struct SessionWindowRowOp::ColumnarFold {
  std::vector<VecKeyColumn> keys;
  std::vector<VecAggCol> columns;
  std::vector<std::int64_t> time_of;  // by row
  std::int64_t threshold = 0;
  std::vector<std::int64_t> run;      // rows of one session, folded as one slice
  // Where late rows go to be reported after the batch, in its order; null:
  // reported as they come.
  std::vector<std::int64_t>* late = nullptr;
  // The values of the batch's one int64 key column, without a budget: the
  // sessions a row of a value opens keep the value, not key cells.
  const std::int64_t* int_keys = nullptr;
  const columnar::Array* int_key_column = nullptr;
};

void SessionWindowRowOp::vectorised_fold_(const columnar::RecordBatch& batch) {
  const int time_index = batch.schema()->GetFieldIndex(time_column_);
  if (batch.num_rows() == 0) return;
  if (time_index < 0) {
    time_drops_.add(ctx_, static_cast<std::uint64_t>(batch.num_rows()));
    return;
  }
  const TimeColumn times(batch, time_index);
  ColumnarFold fold;
  // The buffers of the last batch, whose room the next one reuses.
  fold.time_of.swap(fold_times_);
  fold.run.swap(fold_run_);
  fold.keys = resolve_key_columns(batch, group_keys_);
  fold.columns = resolve_vec_agg_cols(aggs_, batch);
  fold.time_of.resize(static_cast<std::size_t>(batch.num_rows()));
  fold.threshold = lateness_threshold_();
  std::uint64_t dropped = 0;
  // Without a budget loading and committing a group cost nothing, so each
  // row finds its group as it comes; with one, each group is loaded and
  // committed once per batch. Either way a group's rows are folded together.
  const bool grouped = groups_.budgeted();
  if (!grouped && fold.keys.size() == 1 && fold.keys[0].index >= 0 && fold.keys[0].type->id() == Type::INT64 &&
      batch.column(fold.keys[0].index)->type_id() == Type::INT64) {
    fold.int_key_column = batch.column(fold.keys[0].index).get();
    fold.int_keys = fold.int_key_column->data()->GetValues<std::int64_t>(1);
  }
  batch_keys_.pack(batch, fold.keys);
  BatchGroups groups;
  // Each group the batch reaches gets a place, in order of its first row.
  ++fold_epoch_;
  batch_groups_.clear();
  const auto n = static_cast<std::size_t>(batch.num_rows());
  row_places_.resize(n);
  for (std::int64_t r = 0; r < batch.num_rows(); ++r) {
    const auto at = static_cast<std::size_t>(r);
    row_places_[at] = kNoPlace;
    if (!times.at(r, fold.time_of[at])) {
      ++dropped;
      continue;
    }
    if (grouped) {
      groups.add(batch_keys_.key(at), r);
      continue;
    }
    // With many groups the index is mostly out of cache: the slot of the row
    // 32 ahead, then the entry of the row 16 ahead, whose slot came meanwhile.
    if (at + 32 < n) groups_.prefetch_slot(batch_keys_.hash(at + 32));
    if (at + 16 < n) groups_.prefetch_entry(batch_keys_.hash(at + 16));
    bool added = false;
    const GroupId id = groups_.find_or_add(batch_keys_.key(at), batch_keys_.hash(at), added);
    SessionGroup& g = groups_.value(id);
    if (g.fold_epoch != fold_epoch_) {
      g.fold_epoch = fold_epoch_;
      g.fold_place = static_cast<std::uint32_t>(batch_groups_.size());
      batch_groups_.push_back(id);
    }
    row_places_[at] = g.fold_place;
  }
  time_drops_.add(ctx_, dropped);
  if (!batch_groups_.empty()) fold_by_place_(batch, fold);
  for (BatchGroups::Group& group : groups.groups()) {
    bool added = false;
    const GroupId id = groups_.load(group.key, added);
    fold_columns_(id, batch, group.rows, fold);
    if (groups_.value(id).sessions.empty()) {
      erase_(id);
      continue;
    }
    commit_(id);
  }
  fold_times_.swap(fold.time_of);
  fold_run_.swap(fold.run);
}

// The rows of each place in batch order (a counting sort of the rows by
// place), folded a group at a time; late rows are reported after, in the
// order of the batch, as a row at a time would report them.
void SessionWindowRowOp::fold_by_place_(const columnar::RecordBatch& batch, ColumnarFold& fold) {
  place_starts_.assign(batch_groups_.size() + 1, 0);
  for (const std::uint32_t place : row_places_) {
    if (place != kNoPlace) ++place_starts_[place + 1];
  }
  for (std::size_t p = 1; p < place_starts_.size(); ++p) place_starts_[p] += place_starts_[p - 1];
  place_rows_.resize(place_starts_.back());
  place_fill_.assign(place_starts_.begin(), place_starts_.end() - 1);
  for (std::size_t r = 0; r < row_places_.size(); ++r) {
    if (const std::uint32_t place = row_places_[r]; place != kNoPlace) {
      place_rows_[place_fill_[place]++] = static_cast<std::int64_t>(r);
    }
  }
  late_places_.clear();
  fold.late = &late_places_;
  for (std::size_t p = 0; p < batch_groups_.size(); ++p) {
    const std::span<const std::int64_t> rows(place_rows_.data() + place_starts_[p],
                                             place_starts_[p + 1] - place_starts_[p]);
    fold_columns_(batch_groups_[p], batch, rows, fold);
  }
  fold.late = nullptr;
  for (const GroupId id : batch_groups_) {
    // Its only rows were late.
    if (groups_.value(id).sessions.empty()) erase_(id);
  }
  batch_groups_.clear();
  std::sort(late_places_.begin(), late_places_.end());
  for (const std::int64_t r : late_places_) emit_late_(batch_data_row(batch, r));
}

void SessionWindowRowOp::fold_columns_(GroupId id, const columnar::RecordBatch& batch,
                                       std::span<const std::int64_t> rows, ColumnarFold& fold) {
  SessionMap& sessions = groups_.value(id).sessions;
  std::vector<std::int64_t>& run = fold.run;
  auto target = sessions.end();
  const auto fold_run = [&] {
    if (!run.empty()) fold_run_into_(target->second, fold.columns, run);
    run.clear();
  };
  bool folded = false;
  for (const std::int64_t r : rows) {
    const std::int64_t t = fold.time_of[static_cast<std::size_t>(r)];
    // Most rows land in the session the last one did, and change no other.
    if (target != sessions.end() && t >= target->first && t <= detail::saturating_add(target->second.end, gap_ms_)) {
      const auto next = std::next(target);
      if (next == sessions.end() || detail::saturating_add(t, gap_ms_) < next->first) {
        target->second.end = std::max(target->second.end, t);
        run.push_back(r);
        folded = true;
        continue;
      }
    }
    fold_run();
    target = gather_(sessions, t);
    if (target == sessions.end()) {
      if (is_late_(t, fold.threshold)) {
        if (fold.late != nullptr) {
          fold.late->push_back(r);
        } else {
          emit_late_(batch_data_row(batch, r));
        }
        continue;
      }
      target = open_session_(sessions, t);
      Session& opened = target->second;
      opened.has_int_key = fold.int_keys != nullptr && !fold.int_key_column->IsNull(r);
      opened.int_key = opened.has_int_key ? fold.int_keys[r] : 0;
      Row& key_row = opened.row;
      for (std::size_t i = 0; i < fold.keys.size() && !opened.has_int_key; ++i) {
        if (fold.keys[i].index < 0) continue;
        key_row[group_key_outputs_[i]] =
            row_columnar_detail::read_cell(*fold.keys[i].type, *batch.column(fold.keys[i].index), r);
      }
    }
    Session& session = target->second;
    session.start = std::min(session.start, t);
    session.end = std::max(session.end, t);
    if (target->first != session.start) {
      auto node = sessions.extract(target);
      node.key() = node.mapped().start;
      target = sessions.insert(std::move(node)).position;
    }
    run.push_back(r);
    folded = true;
  }
  fold_run();
  if (folded) mark_dirty_(id);
}

void SessionWindowRowOp::materialising_fold_(const columnar::RecordBatch& batch) {
  struct Column {
    config::InternedName name;
    const columnar::Array* array;
    std::shared_ptr<columnar::DataType> type;
  };
  std::vector<Column> columns;
  for (const std::string& name : input_columns_) {
    const int index = batch.schema()->GetFieldIndex(name);
    if (index < 0) continue;
    const auto interned = config::InternedName::intern(name);
    const bool seen = std::any_of(columns.begin(), columns.end(), [&](const Column& c) { return c.name == interned; });
    if (!seen) columns.push_back(Column{interned, batch.column(index).get(), batch.schema()->field(index)->type()});
  }
  std::vector<Row> rows(static_cast<std::size_t>(batch.num_rows()));
  std::vector<std::int64_t> time_of(rows.size());
  BatchGroups groups;
  std::uint64_t dropped = 0;
  for (std::int64_t r = 0; r < batch.num_rows(); ++r) {
    Row& row = rows[static_cast<std::size_t>(r)];
    for (const Column& c : columns) row[c.name] = row_columnar_detail::read_cell(*c.type, *c.array, r);
    const std::optional<std::int64_t> t = event_time_(row);
    if (!t) {
      ++dropped;
      continue;
    }
    time_of[static_cast<std::size_t>(r)] = *t;
    groups.add(packed_key_(row), r);
  }
  time_drops_.add(ctx_, dropped);
  const std::int64_t threshold = lateness_threshold_();
  LateRows::Folding late(late_rows_, batch);
  for (BatchGroups::Group& group : groups.groups()) {
    bool added = false;
    const GroupId id = groups_.load(group.key, added);
    for (const std::int64_t r : group.rows) {
      late.at(r);
      fold_session_(groups_.value(id).sessions, rows[static_cast<std::size_t>(r)],
                    time_of[static_cast<std::size_t>(r)], threshold);
    }
    if (groups_.value(id).sessions.empty()) {
      erase_(id);
      continue;
    }
    mark_dirty_(id);
    commit_(id);
  }
}

}  // namespace rivul::sql
