// The tumbling, hopping and cumulating windows over Arrow record batches.
// Each group a batch touches is committed once per batch; the aggregates
// are folded straight from the columns when all of them allow it, else
// from rows holding only the columns the operator reads. The partitioned layout reads such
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

// Rows a group of a batch that make the next batch fold by group.
constexpr std::size_t kRowsPerGroupToSlice = 8;

}  // namespace

bool WindowRowOp::process_columnar(const Input& element, Output&) {
  if (element.kind() != Input::kData || !element.batch().is_columnar()) return false;
  const columnar::RecordBatch& batch = *element.batch().arrow;
  if (partitioned_) {
    each_narrowed_row(late_rows_, batch, input_columns_, [this](const Row& row) { handle_record_(row); });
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
    time_drops_.add(ctx_, static_cast<std::uint64_t>(batch.num_rows()));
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
  LateRows::Folding late(late_rows_, batch);
  std::uint64_t dropped = 0;
  // The group of row r, found by its key's value when it has one (`found`
  // when the walk before found it), else made by an earlier row or new.
  const auto group_of = [&](std::int64_t r, Groups::value_type* found) -> Groups::value_type* {
    const bool by_value = int_keys != nullptr && !int_key_column->IsNull(r);
    if (by_value) {
      if (found == nullptr) found = int_groups_.find(int_keys[r]);
      if (found != nullptr) return found;
    }
    columnar_group_key_into(batch, keys, r, key_scratch_);
    auto it = windows_.find(key_scratch_);
    if (it == windows_.end()) it = new_group_(key_scratch_);
    if (by_value) int_groups_.insert(int_keys[r], &*it);
    return &*it;
  };

  // Under a budget every group the batch touched is committed once at its end.
  const bool budgeted = working_set_.budgeted();
  std::vector<Groups::value_type*>& touched = touched_;
  touched.clear();
  ++batch_number_;
  std::size_t accepted = 0;
  if (slice_batches_) {
    // Many rows a group: each group's rows of one window fold together.
    fold_by_group_(batch, times, keys, columns, threshold, late, group_of, touched, accepted, dropped);
  } else {
    // Each row goes to its group and windows as it comes. With many groups
    // a row mostly waits on memory for its group and its
    // states: the groups of the batch's int64 keys are found first, their
    // slots fetched some keys ahead, and then, some rows ahead of the row
    // that folds, its group, the group's latest window, that window's states
    // and what the states hold apart are fetched in turn, each step reading
    // only what the step before fetched.
    const auto rows = static_cast<std::size_t>(batch.num_rows());
    constexpr std::size_t kAhead = 8;
    if (int_keys != nullptr) {
      ahead_groups_.resize(rows);
      for (std::size_t r = 0; r < rows; ++r) {
        if (r + 2 * kAhead < rows) int_groups_.prefetch(int_keys[r + 2 * kAhead]);
        Groups::value_type* group = nullptr;
        if (!int_key_column->IsNull(static_cast<std::int64_t>(r))) group = int_groups_.find(int_keys[r]);
        ahead_groups_[r] = group;
      }
    }
    const auto latest_window = [this, rows](std::size_t at) -> const WindowBucket* {
      if (at >= rows || ahead_groups_[at] == nullptr) return nullptr;
      const WindowMap& windows = ahead_groups_[at]->second.windows;
      return windows.empty() ? nullptr : &windows.back().second;
    };
    for (std::int64_t r = 0; r < batch.num_rows(); ++r) {
      if (int_keys != nullptr) {
        const auto at = static_cast<std::size_t>(r);
        if (at + 4 * kAhead < rows && ahead_groups_[at + 4 * kAhead] != nullptr) {
          __builtin_prefetch(&ahead_groups_[at + 4 * kAhead]->second);
        }
        if (at + 3 * kAhead < rows && ahead_groups_[at + 3 * kAhead] != nullptr) {
          const WindowMap& windows = ahead_groups_[at + 3 * kAhead]->second.windows;
          if (!windows.empty()) __builtin_prefetch(&windows.back());
        }
        if (const WindowBucket* bucket = latest_window(at + 2 * kAhead)) {
          const auto* states = reinterpret_cast<const char*>(bucket->states.data());
          const std::size_t bytes = bucket->states.size() * sizeof(AggState);
          for (std::size_t line = 0; line < bytes && line < 8 * 64; line += 64) __builtin_prefetch(states + line);
        }
        if (const WindowBucket* bucket = latest_window(at + kAhead)) {
          for (const AggState& state : bucket->states) {
            if (state.has_extras()) __builtin_prefetch(&state.extras_read().dec_sum);
          }
        }
      }
      const std::optional<std::int64_t> t = times.at(r);
      if (!t) {
        ++dropped;
        continue;
      }
      windows_for(shape_, *t, window_scratch_);
      Groups::value_type* group = nullptr;
      for (const WindowBounds& window : window_scratch_) {
        if (window.end <= threshold) continue;
        if (group == nullptr) group = group_of(r, int_keys != nullptr ? ahead_groups_[static_cast<std::size_t>(r)] : nullptr);
        vectorised_fold_slice(aggs_, columns, std::span(&r, 1), batch_bucket_(*group, window, batch, keys, r).states);
      }
      if (group == nullptr) {
        late.at(r);
        late_(Row());
        continue;
      }
      mark_dirty_(group->second, group->first);
      ++accepted;
      if (group->second.batch != batch_number_) {
        group->second.batch = batch_number_;
        touched.push_back(group);
      }
    }
  }
  // Tumbling windows take a row once: the next batch folds by group when
  // this one held many rows of each.
  slice_batches_ = kind_ == Kind::tumble && touched.size() * kRowsPerGroupToSlice <= accepted;
  time_drops_.add(ctx_, dropped);
  if (budgeted) {
    for (Groups::value_type* group : touched) working_set_.commit(group->first);
  }
}

template <typename GroupOf>
void WindowRowOp::fold_by_group_(const columnar::RecordBatch& batch, const TimeColumn& times,
                                 std::span<const VecKeyColumn> keys, std::span<const VecAggCol> columns,
                                 std::int64_t threshold, LateRows::Folding& late, const GroupOf& group_of,
                                 std::vector<Groups::value_type*>& touched, std::size_t& accepted,
                                 std::uint64_t& dropped) {
  const auto rows = static_cast<std::size_t>(batch.num_rows());
  ahead_groups_.assign(rows, nullptr);
  row_windows_.resize(rows);
  // The rows' groups and windows in batch order, late rows reported as they come.
  for (std::size_t at = 0; at < rows; ++at) {
    const auto r = static_cast<std::int64_t>(at);
    const std::optional<std::int64_t> t = times.at(r);
    if (!t) {
      ++dropped;
      continue;
    }
    windows_for(shape_, *t, window_scratch_);
    const WindowBounds window = window_scratch_.front();
    if (window.end <= threshold) {
      late.at(r);
      late_(Row());
      continue;
    }
    Groups::value_type* group = group_of(r, nullptr);
    if (group->second.batch != batch_number_) {
      group->second.batch = batch_number_;
      group->second.slot = static_cast<std::uint32_t>(touched.size());
      touched.push_back(group);
    }
    ahead_groups_[at] = group;
    row_windows_[at] = window;
    ++accepted;
  }
  // A counting sort by group, each group's rows in batch order.
  slot_starts_.assign(touched.size() + 1, 0);
  for (std::size_t at = 0; at < rows; ++at) {
    if (ahead_groups_[at] != nullptr) ++slot_starts_[ahead_groups_[at]->second.slot + 1];
  }
  for (std::size_t g = 0; g < touched.size(); ++g) slot_starts_[g + 1] += slot_starts_[g];
  by_group_.resize(accepted);
  {
    std::vector<std::uint32_t>& next = slot_fill_;
    next.assign(slot_starts_.begin(), slot_starts_.end() - 1);
    for (std::size_t at = 0; at < rows; ++at) {
      if (ahead_groups_[at] != nullptr) by_group_[next[ahead_groups_[at]->second.slot]++] = static_cast<std::int64_t>(at);
    }
  }
  // Each run of a group's rows in one window folds as one slice.
  for (std::size_t g = 0; g < touched.size(); ++g) {
    Groups::value_type& group = *touched[g];
    std::size_t from = slot_starts_[g];
    const std::size_t to = slot_starts_[g + 1];
    while (from < to) {
      const std::int64_t first = by_group_[from];
      const WindowBounds& window = row_windows_[static_cast<std::size_t>(first)];
      std::size_t until = from + 1;
      while (until < to && row_windows_[static_cast<std::size_t>(by_group_[until])].end == window.end) ++until;
      vectorised_fold_slice(aggs_, columns, std::span(by_group_.data() + from, until - from),
                            batch_bucket_(group, window, batch, keys, first).states);
      from = until;
    }
    mark_dirty_(group.second, group.first);
  }
}

WindowBucket& WindowRowOp::batch_bucket_(Groups::value_type& group, const WindowBounds& window,
                                         const columnar::RecordBatch& batch, std::span<const VecKeyColumn> keys,
                                         std::int64_t r) {
  WindowMap& windows = group.second.windows;
  // From the back: rows mostly reach the latest windows.
  auto at = windows.end();
  while (at != windows.begin() && std::prev(at)->first >= window.end) --at;
  if (at != windows.end() && at->first == window.end) return at->second;
  const auto key_values_into = [&](Row& values) {
    values.clear();
    for (std::size_t j = 0; j < keys.size(); ++j) {
      if (keys[j].index < 0) continue;
      values[group_key_outputs_[j]] = row_columnar_detail::read_cell(*keys[j].type, *batch.column(keys[j].index), r);
    }
  };
  WindowGroup& g = group.second;
  if (!g.keys_set) {
    key_values_into(g.keys);
    g.keys_set = true;
  }
  // Mostly a group's windows share its key cells: they are kept once, in the group.
  const bool shared = batch_row_has_keys_(batch, keys, r, g.keys);
  Row own;
  if (!shared) key_values_into(own);
  at = windows.emplace(at, window.end, new_bucket_(window.start, std::move(own)));
  at->second.group_keys = shared;
  pend_(window.end, group);
  return at->second;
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
  time_drops_.add(ctx_, dropped);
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
