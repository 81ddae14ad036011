// The tumbling, hopping and cumulating windows over Arrow record batches.
// The rows of a batch are grouped by key and window first, so that each
// group is committed once per batch; the aggregates are folded straight
// from the columns when all of them allow it, else from rows holding only
// the columns the operator reads. The partitioned layout reads such
// narrowed rows one at a time.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "columnar/record_batch.h"
#include "sql/rows/row_columnar_batcher.h"
#include "sql_ops/aggregate/columnar_fold.h"
#include "sql_ops/row_operator_support.h"
#include "sql_ops/window/window_row.h"
#include "sql_ops/window/window_support.h"

namespace rivul::sql {

namespace {

// The rows of one group in one window of a batch, in batch order.
struct WindowSlice {
  std::int64_t end = 0;
  std::int64_t start = 0;
  std::vector<std::int64_t> rows;
};

// One group's slices of a batch, ascending by end once sorted.
struct SliceGroup {
  std::string key;
  std::vector<WindowSlice> slices;

  WindowSlice& of(std::int64_t start, std::int64_t end) {
    // Rows mostly reach the window the last one did.
    for (auto it = slices.rbegin(); it != slices.rend(); ++it) {
      if (it->end == end) return *it;
    }
    slices.push_back(WindowSlice{end, start, {}});
    return slices.back();
  }
};

}  // namespace

bool WindowRowOp::process_columnar(const Input& element, Output&) {
  if (element.kind() != Input::kData || !element.batch().is_columnar()) return false;
  const columnar::RecordBatch& batch = *element.batch().arrow;
  if (partitioned_) {
    LateRows::Folding late(late_rows_, batch);
    for (std::int64_t r = 0; r < batch.num_rows(); ++r) {
      late.at(r);
      handle_record_(read_spill_input_row(batch, r, input_columns_));
    }
    return true;
  }
  if (aggs_vectorisable(aggs_, batch)) {
    vectorised_window_fold_(batch);
    return true;
  }
  // Rows narrowed to the columns read would be the rows themselves.
  if (batch.num_columns() == 0 || input_columns_.size() >= data_fields(batch)) return false;
  narrow_row_fold_(batch);
  return true;
}

void WindowRowOp::vectorised_window_fold_(const columnar::RecordBatch& batch) {
  if (batch.num_rows() == 0) return;
  const int time_index = batch.schema()->GetFieldIndex(time_column_.name);
  if (time_index < 0) {
    sql_ops::count_dropped(ctx_, static_cast<std::uint64_t>(batch.num_rows()));
    return;
  }
  const TimeColumn times(batch, time_index);
  const std::vector<VecKeyColumn> keys = resolve_key_columns(batch, group_key_names_);
  const std::vector<VecAggCol> columns = resolve_vec_agg_cols(aggs_, batch);
  const std::int64_t threshold = lateness_threshold_();

  // One int64 key column: its values find their groups without the key text.
  const columnar::Array* int_key_column = nullptr;
  const std::int64_t* int_keys = nullptr;
  if (keys.size() == 1 && keys[0].index >= 0 && keys[0].type->id() == columnar::Type::INT64 &&
      batch.column(keys[0].index)->type_id() == columnar::Type::INT64) {
    int_key_column = batch.column(keys[0].index).get();
    int_keys = int_key_column->data()->GetValues<std::int64_t>(1);
  }
  std::vector<SliceGroup> groups;
  std::unordered_map<std::string, std::size_t, TransparentStringHash, std::equal_to<>> by_text;
  std::unordered_map<std::int64_t, std::size_t> by_value;
  LateRows::Folding late(late_rows_, batch);
  std::uint64_t dropped = 0;
  for (std::int64_t r = 0; r < batch.num_rows(); ++r) {
    const std::optional<std::int64_t> t = times.at(r);
    if (!t) {
      ++dropped;
      continue;
    }
    windows_for(shape_, *t, window_scratch_);
    SliceGroup* group = nullptr;
    for (const WindowBounds& window : window_scratch_) {
      if (window.end <= threshold) continue;
      if (group == nullptr) {
        std::size_t index = 0;
        if (int_keys != nullptr && !int_key_column->IsNull(r)) {
          const auto [it, inserted] = by_value.try_emplace(int_keys[r], groups.size());
          if (inserted) groups.push_back(SliceGroup{std::string(columnar_group_key_into(batch, keys, r, key_scratch_)), {}});
          index = it->second;
        } else {
          columnar_group_key_into(batch, keys, r, key_scratch_);
          const auto [it, inserted] = by_text.try_emplace(key_scratch_, groups.size());
          if (inserted) groups.push_back(SliceGroup{key_scratch_, {}});
          index = it->second;
        }
        group = &groups[index];
      }
      group->of(window.start, window.end).rows.push_back(r);
    }
    if (group == nullptr) {
      late.at(r);
      late_(Row());
    }
  }
  sql_ops::count_dropped(ctx_, dropped);

  for (SliceGroup& slices : groups) {
    auto group = windows_.find(slices.key);
    if (group == windows_.end()) group = windows_.try_emplace(slices.key).first;
    WindowMap& windows = group->second.windows;
    for (WindowSlice& slice : slices.slices) {
      auto at = windows.end();
      while (at != windows.begin() && std::prev(at)->first >= slice.end) --at;
      if (at == windows.end() || at->first != slice.end) {
        Row key_values;
        const std::int64_t first = slice.rows.front();
        for (std::size_t j = 0; j < keys.size(); ++j) {
          if (keys[j].index < 0) continue;
          key_values[group_key_outputs_[j]] =
              row_columnar_detail::read_cell(*keys[j].type, *batch.column(keys[j].index), first);
        }
        at = windows.emplace(at, slice.end, new_bucket_(slice.start, std::move(key_values)));
        pend_(slice.end, group->first);
      }
      vectorised_fold_slice(aggs_, columns, slice.rows, at->second.states);
    }
    mark_dirty_(group->second, group->first);
    working_set_.commit(group->first);
  }
}

void WindowRowOp::narrow_row_fold_(const columnar::RecordBatch& batch) {
  std::vector<Row> rows(static_cast<std::size_t>(batch.num_rows()));
  std::vector<std::int64_t> time_of(rows.size());
  BatchGroups groups;
  std::uint64_t dropped = 0;
  for (std::int64_t r = 0; r < batch.num_rows(); ++r) {
    Row& row = rows[static_cast<std::size_t>(r)];
    row = read_spill_input_row(batch, r, input_columns_);
    const std::optional<std::int64_t> t = event_time_(row);
    if (!t) {
      ++dropped;
      continue;
    }
    time_of[static_cast<std::size_t>(r)] = *t;
    group_keys_.joined_into(row, key_scratch_);
    groups.add(key_scratch_, r);
  }
  sql_ops::count_dropped(ctx_, dropped);
  const std::int64_t threshold = lateness_threshold_();
  LateRows::Folding late(late_rows_, batch);
  for (BatchGroups::Group& rows_of : groups.groups()) {
    auto group = windows_.find(rows_of.key);
    for (const std::int64_t r : rows_of.rows) {
      const Row& row = rows[static_cast<std::size_t>(r)];
      if (fold_row_(group, rows_of.key, row, time_of[static_cast<std::size_t>(r)], threshold)) continue;
      late.at(r);
      late_(row);
    }
    if (group == windows_.end()) continue;
    mark_dirty_(group->second, group->first);
    working_set_.commit(group->first);
  }
}

}  // namespace rivul::sql
