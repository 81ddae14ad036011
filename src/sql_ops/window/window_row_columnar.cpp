// The tumbling, hopping and cumulating windows over Arrow record batches.
// Each group a batch touches is committed once per batch; the aggregates
// are folded straight from the columns when all of them allow it, else
// from rows holding only the columns the operator reads. The partitioned layout reads such
// narrowed rows one at a time.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "columnar/record_batch.h"
#include "json/decimal.h"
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
  if (element.kind() != Input::kData) return false;
  if (element.batch().is_deferred()) return fold_cut_runs_(element.batch());
  if (!element.batch().is_columnar()) return false;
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

bool WindowRowOp::fold_cut_runs_(const Batch<Row>& batch) {
  // Read where they are while every run folds from its columns; else the
  // batch is cut together and handed in again.
  const auto runs = batch.deferred->cut_runs();
  if (runs.empty() || partitioned_) return false;
  for (const auto& run : runs) {
    if (run.source == nullptr || !run.source->is_columnar()) return false;
    if (!aggs_vectorisable(aggs_, *run.source->arrow)) return false;
  }
  for (const auto& run : runs) vectorised_window_fold_(*run.source->arrow, run.rows);
  return true;
}

void WindowRowOp::vectorised_window_fold_(const columnar::RecordBatch& batch, std::span<const std::int32_t> listed) {
  const auto rows = listed.empty() ? static_cast<std::size_t>(batch.num_rows()) : listed.size();
  if (rows == 0) return;
  const int time_index = batch.schema()->GetFieldIndex(time_column_.name);
  if (time_index < 0) {
    time_drops_.add(ctx_, static_cast<std::uint64_t>(rows));
    return;
  }
  const TimeColumn times(batch, time_index);
  const std::vector<VecKeyColumn> keys = resolve_key_columns(batch, group_key_names_);
  const std::vector<VecAggCol> columns = resolve_vec_agg_cols(aggs_, batch);
  const std::int64_t threshold = lateness_threshold_();
  // The batch row at place `at` of the rows folded.
  const auto row_of = [&](std::size_t at) -> std::int64_t {
    return listed.empty() ? static_cast<std::int64_t>(at) : listed[at];
  };
  if (counts_on_) {
    const std::int64_t* ints = nullptr;
    const columnar::BinaryArray* texts = nullptr;
    if (counts_columns_(batch, keys, ints, texts)) {
      std::size_t left = 0;
      {
        LateRows::Folding late(late_rows_, batch);
        std::uint64_t dropped = 0;
        left = fold_counts_(batch, listed, times, ints, texts, columns, threshold, late, dropped);
        time_drops_.add(ctx_, dropped);
      }
      if (left == rows) return;
      // The rest of the batch goes to the groups.
      uncount_();
      std::vector<std::int32_t> rest;
      rest.reserve(rows - left);
      for (std::size_t at = left; at < rows; ++at) rest.push_back(static_cast<std::int32_t>(row_of(at)));
      vectorised_window_fold_(batch, rest);
      return;
    }
    uncount_();
  }

  // Every row's packed key and its hash first: the groups are then looked
  // for some rows ahead of the row that folds. Listed rows of one integer
  // key without nulls are packed as they come.
  const std::int64_t* ints = nullptr;
  if (const columnar::Array* column = keys.size() == 1 && keys[0].index >= 0 ? batch.column(keys[0].index).get() : nullptr;
      !listed.empty() && column != nullptr && keys[0].type->id() == columnar::Type::INT64 &&
      column->type_id() == columnar::Type::INT64 && column->null_count() == 0) {
    ints = column->data()->GetValues<std::int64_t>(1);
  } else {
    batch_keys_.pack(batch, keys, listed);
  }
  char packed[16];
  const auto key_of = [&](std::size_t at) -> std::string_view {
    if (ints == nullptr) return batch_keys_.key(at);
    return {packed, sql_ops::PackedKey::int_key(ints[listed[at]], packed)};
  };
  const auto hash_of = [&](std::size_t at) -> std::uint64_t {
    return ints == nullptr ? batch_keys_.hash(at) : sql_ops::state_table_detail::hash_int(ints[listed[at]]);
  };
  LateRows::Folding late(late_rows_, batch);
  std::uint64_t dropped = 0;
  // The group of the row at place `at`: `found` when the walk ahead found
  // it, else found or made now.
  const auto group_of = [&](std::size_t at, GroupId found) -> GroupId {
    if (found != Groups::kNone) return found;
    return group_of_(key_of(at), hash_of(at));
  };

  // Panes while every key is an integer column: a group's cells are then
  // those its packed key reads back as.
  const bool pane_batch = panes_on_() && std::all_of(keys.begin(), keys.end(), [&](const VecKeyColumn& k) {
    return k.index >= 0 && k.type->id() == columnar::Type::INT64 &&
           batch.column(k.index)->type_id() == columnar::Type::INT64;
  });
  const bool budgeted = groups_.budgeted();
  std::vector<GroupId>& touched = touched_;
  touched.clear();
  ++batch_number_;
  std::size_t accepted = 0;
  if (slice_batches_) {
    // Many rows a group: each group's rows of one window fold together.
    fold_by_group_(batch, listed, times, keys, columns, threshold, late, group_of, touched, accepted, dropped);
  } else {
    // Each row goes to its group and windows as it comes. With many groups
    // a row mostly waits on memory for its group and its states: the groups
    // of the batch's rows are found first, their index lines and entries
    // fetched some rows ahead; then, some rows ahead of the row that folds,
    // the block of its group's windows, its latest window and that window's
    // states are fetched in turn, each step reading only what the step
    // before fetched.
    constexpr std::size_t kAhead = 8;
    ahead_groups_.resize(rows);
    for (std::size_t at = 0; at < rows; ++at) {
      if (at + 4 * kAhead < rows) groups_.prefetch_slot(hash_of(at + 4 * kAhead));
      if (at + 2 * kAhead < rows) groups_.prefetch_entry(hash_of(at + 2 * kAhead));
      ahead_groups_[at] = groups_.find(key_of(at), hash_of(at));
    }
    const auto latest_window = [&](std::size_t at) -> const OpenWindow* {
      if (at >= rows || ahead_groups_[at] == Groups::kNone) return nullptr;
      const WindowGroup& group = groups_.value(ahead_groups_[at]);
      return group.windows.empty() ? nullptr : &group.windows[group.windows.size() - 1];
    };
    for (std::size_t at = 0; at < rows; ++at) {
      const std::int64_t r = row_of(at);
      if (at + 4 * kAhead < rows && ahead_groups_[at + 4 * kAhead] != Groups::kNone) {
        __builtin_prefetch(&groups_.value(ahead_groups_[at + 4 * kAhead]));
      }
      // The list's size and room lie just before its first window.
      if (at + 3 * kAhead < rows && ahead_groups_[at + 3 * kAhead] != Groups::kNone) {
        __builtin_prefetch(reinterpret_cast<const char*>(groups_.value(ahead_groups_[at + 3 * kAhead]).windows.data()) - 8);
      }
      if (const OpenWindow* window = latest_window(at + 2 * kAhead)) __builtin_prefetch(window);
      if (const OpenWindow* window = latest_window(at + kAhead); window != nullptr && window->block() != nullptr) {
        const auto* states = reinterpret_cast<const char*>(window->block());
        const std::size_t bytes = window->compact() ? compact_.width() * sizeof(std::int64_t) : aggs_.size() * sizeof(AggState);
        for (std::size_t line = 0; line < bytes && line < 8 * 64; line += 64) __builtin_prefetch(states + line);
      }
      std::int64_t t = 0;
      if (!times.at(r, t)) {
        ++dropped;
        continue;
      }
      GroupId group = Groups::kNone;
      const PaneFold pane = pane_batch ? fold_pane_(batch, keys, columns, r, t, threshold, ahead_groups_[at],
                                                    ahead_groups_[at] == Groups::kNone ? key_of(at) : std::string_view(),
                                                    ahead_groups_[at] == Groups::kNone ? hash_of(at) : 0, group)
                                       : PaneFold::windows;
      if (pane == PaneFold::late) {
        late.at(r);
        late_(Row());
        continue;
      }
      if (pane == PaneFold::windows) windows_for(shape_, t, window_scratch_);
      else window_scratch_.clear();
      // The row's windows ascend by end, as the group's do.
      std::size_t place = kFromBack;
      for (const WindowBounds& window : window_scratch_) {
        if (window.end <= threshold) continue;
        if (group == Groups::kNone) group = group_of(at, ahead_groups_[at]);
        fold_slice_into_(batch_window_(group, window, batch, keys, r, place), columns, std::span(&r, 1));
      }
      if (group == Groups::kNone) {
        late.at(r);
        late_(Row());
        continue;
      }
      mark_dirty_(group);
      ++accepted;
      WindowGroup& g = groups_.value(group);
      if (g.batch != batch_number_) {
        g.batch = batch_number_;
        touched.push_back(group);
      }
    }
  }
  // Tumbling windows take a row once: the next batch folds by group when
  // this one held many rows of each.
  slice_batches_ = kind_ == Kind::tumble && touched.size() * kRowsPerGroupToSlice <= accepted;
  time_drops_.add(ctx_, dropped);
  if (budgeted) {
    for (const GroupId group : touched) commit_(group);
  }
}

template <typename GroupOf>
void WindowRowOp::fold_by_group_(const columnar::RecordBatch& batch, std::span<const std::int32_t> listed,
                                 const TimeColumn& times, std::span<const VecKeyColumn> keys,
                                 std::span<const VecAggCol> columns, std::int64_t threshold, LateRows::Folding& late,
                                 const GroupOf& group_of, std::vector<GroupId>& touched, std::size_t& accepted,
                                 std::uint64_t& dropped) {
  const auto rows = listed.empty() ? static_cast<std::size_t>(batch.num_rows()) : listed.size();
  // Each row's place among the touched groups, so that the sort below
  // reads no group again.
  constexpr std::uint32_t kNoSlot = ~std::uint32_t{0};
  std::vector<std::uint32_t>& row_slots = row_slots_;
  row_slots.assign(rows, kNoSlot);
  // By batch row: the sort below lists batch rows.
  row_windows_.resize(static_cast<std::size_t>(batch.num_rows()));
  // The rows' groups and windows in batch order, late rows reported as they come.
  for (std::size_t at = 0; at < rows; ++at) {
    const std::int64_t r = listed.empty() ? static_cast<std::int64_t>(at) : listed[at];
    std::int64_t t = 0;
    if (!times.at(r, t)) {
      ++dropped;
      continue;
    }
    windows_for(shape_, t, window_scratch_);
    const WindowBounds window = window_scratch_.front();
    if (window.end <= threshold) {
      late.at(r);
      late_(Row());
      continue;
    }
    const GroupId group = group_of(at, Groups::kNone);
    WindowGroup& g = groups_.value(group);
    if (g.batch != batch_number_) {
      g.batch = batch_number_;
      g.slot = static_cast<std::uint32_t>(touched.size());
      touched.push_back(group);
    }
    row_slots[at] = g.slot;
    row_windows_[static_cast<std::size_t>(r)] = window;
    ++accepted;
  }
  // A counting sort by group, each group's rows in batch order.
  slot_starts_.assign(touched.size() + 1, 0);
  for (std::size_t at = 0; at < rows; ++at) {
    if (row_slots[at] != kNoSlot) ++slot_starts_[row_slots[at] + 1];
  }
  for (std::size_t g = 0; g < touched.size(); ++g) slot_starts_[g + 1] += slot_starts_[g];
  by_group_.resize(accepted);
  {
    std::vector<std::uint32_t>& next = slot_fill_;
    next.assign(slot_starts_.begin(), slot_starts_.end() - 1);
    for (std::size_t at = 0; at < rows; ++at) {
      if (row_slots[at] == kNoSlot) continue;
      by_group_[next[row_slots[at]]++] = listed.empty() ? static_cast<std::int64_t>(at) : listed[at];
    }
  }
  // Each run of a group's rows in one window folds as one slice.
  for (std::size_t g = 0; g < touched.size(); ++g) {
    const GroupId group = touched[g];
    std::size_t from = slot_starts_[g];
    const std::size_t to = slot_starts_[g + 1];
    while (from < to) {
      const std::int64_t first = by_group_[from];
      const WindowBounds& window = row_windows_[static_cast<std::size_t>(first)];
      std::size_t until = from + 1;
      while (until < to && row_windows_[static_cast<std::size_t>(by_group_[until])].end == window.end) ++until;
      std::size_t place = kFromBack;
      fold_slice_into_(batch_window_(group, window, batch, keys, first, place), columns,
                       std::span(by_group_.data() + from, until - from));
      from = until;
    }
    groups_.value(group).slot = 0;
    mark_dirty_(group);
  }
}

Row WindowRowOp::batch_key_values_(const columnar::RecordBatch& batch, std::span<const VecKeyColumn> keys,
                                   std::int64_t r) const {
  Row values;
  for (std::size_t j = 0; j < keys.size(); ++j) {
    if (keys[j].index < 0) continue;
    values[group_key_outputs_[j]] = row_columnar_detail::read_cell(*keys[j].type, *batch.column(keys[j].index), r);
  }
  return values;
}

bool WindowRowOp::settle_batch_keys_(WindowGroup& group, const columnar::RecordBatch& batch,
                                     std::span<const VecKeyColumn> keys, std::int64_t r) {
  if (group.keys_set) return false;
  // A new group whose packed key reads back as this row's cells keeps
  // none: nothing to build or compare.
  if (packed_keys_read_back_(batch, keys, r)) {
    group.keys_set = true;
    return true;
  }
  set_group_keys_(group, batch_key_values_(batch, keys, r));
  return false;
}

OpenWindow& WindowRowOp::batch_window_(GroupId id, const WindowBounds& window, const columnar::RecordBatch& batch,
                                       std::span<const VecKeyColumn> keys, std::int64_t r, std::size_t& place) {
  unpane_(id);
  WindowGroup& group = groups_.value(id);
  // A row's first window is mostly its group's first: the earlier ones fired.
  const bool first = place == kFromBack && !group.windows.empty() && group.windows[0].end >= window.end;
  const std::size_t at = first ? 0 : window_place_(group, window.end, place);
  place = at;
  if (at < group.windows.size() && group.windows[at].end == window.end) return group.windows[at];
  const auto key_values = [&] { return batch_key_values_(batch, keys, r); };
  // A new group's first window shares the cells its packed key reads back as.
  if (settle_batch_keys_(group, batch, keys, r)) return open_window_(id, at, window.start, window.end, nullptr);
  // Mostly a group's windows share its key cells: they are kept once, in the
  // group. Cells of int64 columns read as their packed key reads back, so a
  // group that keeps none of its own shares them without a look.
  const bool ints = std::all_of(keys.begin(), keys.end(), [&](const VecKeyColumn& k) {
    return k.index >= 0 && k.type->id() == columnar::Type::INT64 &&
           batch.column(k.index)->type_id() == columnar::Type::INT64;
  });
  const bool shared = (ints && group.keys == nullptr) || batch_row_has_keys_(batch, keys, r, group_keys_of_(group));
  return open_window_(id, at, window.start, window.end, shared ? nullptr : new Row(key_values()));
}

WindowRowOp::PaneFold WindowRowOp::fold_pane_(const columnar::RecordBatch& batch, std::span<const VecKeyColumn> keys,
                                              std::span<const VecAggCol> columns, std::int64_t r, std::int64_t t,
                                              std::int64_t threshold, GroupId found, std::string_view key,
                                              std::uint64_t hash, GroupId& id) {
  constexpr std::int64_t kNarrow = std::int64_t{1} << 60;
  if (t <= -kNarrow || t >= kNarrow) return PaneFold::windows;
  // Rows come mostly in time order: the pane of the row before, its latest
  // window's start and its windows serve the rows after without a division.
  if (t < pane_at_ || t - pane_at_ >= pane_ms_) {
    pane_at_ = narrow_floor_div(t, pane_ms_) * pane_ms_;
    // The latest window starts at the last slide at or before t.
    pane_latest_ = narrow_floor_div(t, shape_.slide) * shape_.slide;
    // Window edges are multiples of the pane: its start lies in t's windows.
    windows_for(shape_, pane_at_, pane_at_windows_);
  }
  if (pane_latest_ + shape_.size <= threshold) return PaneFold::late;
  id = found != Groups::kNone ? found : group_of_(key, hash);
  WindowGroup& group = groups_.value(id);
  if (!group.panes) {
    // A group holding no window, nor waiting for one, may take panes.
    if (!group.windows.empty() || group.pending != 0) return PaneFold::windows;
    settle_batch_keys_(group, batch, keys, r);
    if (group.keys != nullptr) return PaneFold::windows;
    group.panes = true;
  }
  const std::int64_t start = pane_at_;
  std::size_t at = group.windows.size();
  while (at > 0 && group.windows[at - 1].start >= start) --at;
  if (at == group.windows.size() || group.windows[at].start != start) {
    // Of the pane's open windows, those no other pane of the group lies in
    // are new: the nearest pane before lies in a window that starts at or
    // before it, the nearest after in one that ends after it.
    const bool before = at > 0;
    const bool after = at < group.windows.size();
    const std::int64_t prev = before ? group.windows[at - 1].start : 0;
    const std::int64_t next = after ? group.windows[at].start : 0;
    open_window_(id, at, start, start + pane_ms_, nullptr, false);
    for (const WindowBounds& window : pane_at_windows_) {
      if (window.end <= threshold || (before && prev >= window.start) || (after && next < window.end)) continue;
      pend_(window.end, id);
    }
  }
  OpenWindow& pane = groups_.value(id).windows[at];
  if (compact_.fold_slice(pane.words(), nullptr, columns, std::span(&r, 1), compact_accs_.data())) {
    return PaneFold::folded;
  }
  unpane_(id);
  return PaneFold::windows;
}

bool WindowRowOp::counts_columns_(const columnar::RecordBatch& batch, std::span<const VecKeyColumn> keys,
                                  const std::int64_t*& ints, const columnar::BinaryArray*& texts) const {
  if (keys.size() != (counts_.texts() ? 2u : 1u)) return false;
  for (const VecKeyColumn& key : keys) {
    if (key.index < 0 || batch.column(key.index)->null_count() != 0) return false;
  }
  const columnar::Array& first = *batch.column(keys[0].index);
  if (keys[0].type->id() != columnar::Type::INT64 || first.type_id() != columnar::Type::INT64) return false;
  ints = first.data()->GetValues<std::int64_t>(1);
  if (keys.size() == 1) return true;
  const columnar::Array& second = *batch.column(keys[1].index);
  if (keys[1].type->id() != columnar::Type::STRING || second.type_id() != columnar::Type::STRING) return false;
  texts = &static_cast<const columnar::BinaryArray&>(second);
  return true;
}

std::size_t WindowRowOp::fold_counts_(const columnar::RecordBatch& batch, std::span<const std::int32_t> listed,
                                      const TimeColumn& times, const std::int64_t* keys,
                                      const columnar::BinaryArray* texts, std::span<const VecAggCol> columns,
                                      std::int64_t threshold, LateRows::Folding& late, std::uint64_t& dropped) {
  constexpr std::int64_t kNarrow = std::int64_t{1} << 60;
  const auto rows = listed.empty() ? static_cast<std::size_t>(batch.num_rows()) : listed.size();
  // Rows come mostly in time order: the pane of the row before serves the
  // rows of its time without a look for it.
  PaneCounts::Table* pane = nullptr;
  std::int64_t pane_at = 0;
  // A count of rows, the most common aggregate: its word's place once.
  const bool one_count = counts_rows_only_ && aggs_.size() == 1;
  const std::uint32_t count_at = one_count ? compact_.count_at(0) : 0;
  for (std::size_t at = 0; at < rows; ++at) {
    const std::int64_t r = listed.empty() ? static_cast<std::int64_t>(at) : listed[at];
    std::int64_t t = 0;
    if (!times.at(r, t)) {
      ++dropped;
      continue;
    }
    if (t <= -kNarrow || t >= kNarrow) return at;
    // Rows come mostly in time order: the pane of the row before and its
    // latest window's start serve the rows after without a division.
    if (t < counts_at_ || t - counts_at_ >= counts_pane_) {
      counts_at_ = narrow_floor_div(t, counts_pane_) * counts_pane_;
      counts_latest_ = narrow_floor_div(t, counts_slide_) * counts_slide_;
    }
    if (counts_latest_ + shape_.size <= threshold) {
      late.at(r);
      late_(Row());
      continue;
    }
    const auto pane_of_row = [&]() -> PaneCounts::Table& {
      if (pane == nullptr || pane_at != counts_at_) {
        pane = &counts_.open(counts_at_);
        pane_at = counts_at_;
      }
      return *pane;
    };
    std::int64_t* words = nullptr;
    if (texts == nullptr) {
      words = counts_.words(pane_of_row(), keys[r]);
      if (one_count) {
        ++words[count_at];
        continue;
      }
    } else {
      // A text ordered or read back otherwise than as itself (a decimal's,
      // one that needs an escape) leaves the row, and the rest, to the groups.
      const std::string_view text = texts->GetView(r);
      if (!config::escapes_to_itself(text)) return at;
      words = counts_.words(pane_of_row(), keys[r], text);
      if (words == nullptr) return at;
    }
    if (counts_rows_only_) {
      for (std::size_t j = 0; j < aggs_.size(); ++j) ++words[compact_.count_at(j)];
      continue;
    }
    // A value the words cannot take leaves the row, and the rest, to the
    // groups; a key it made stays with zero counts, as a pane would.
    if (!compact_.fold_slice(words, nullptr, columns, std::span(&r, 1), compact_accs_.data())) return at;
  }
  return rows;
}

bool WindowRowOp::packed_keys_read_back_(const columnar::RecordBatch& batch, std::span<const VecKeyColumn> columns,
                                         std::int64_t r) const {
  if (!distinct_key_outputs_ || columns.size() != group_key_outputs_.size()) return false;
  for (const VecKeyColumn& k : columns) {
    if (k.index < 0) return false;
    const columnar::Array& array = *batch.column(k.index);
    if (array.type_id() != k.type->id() || array.IsNull(r)) return false;
    if (array.type_id() == columnar::Type::INT64) continue;
    if (array.type_id() != columnar::Type::STRING) return false;
    // A string packs as its JSON text, which reads back as itself unless it
    // is a decimal's or needs an escape.
    const std::string_view text = static_cast<const columnar::BinaryArray&>(array).GetView(r);
    if ((!text.empty() && text[0] == config::kDecimalTag) || !config::escapes_to_itself(text)) return false;
  }
  return true;
}

void WindowRowOp::narrow_row_fold_(const columnar::RecordBatch& batch) {
  uncount_();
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
    groups.add(packed_key_(row), r);
  }
  time_drops_.add(ctx_, dropped);
  const std::int64_t threshold = lateness_threshold_();
  LateRows::Folding late(late_rows_, batch);
  for (BatchGroups::Group& rows_of : groups.groups()) {
    GroupId group = groups_.find(rows_of.key);
    for (const std::int64_t r : rows_of.rows) {
      const Row& row = rows[static_cast<std::size_t>(r)];
      if (fold_row_(group, rows_of.key, row, time_of[static_cast<std::size_t>(r)], threshold)) continue;
      late.at(r);
      late_(row);
    }
    if (group == Groups::kNone) continue;
    mark_dirty_(group);
    commit_(group);
  }
}

}  // namespace rivul::sql
