// The partitioned layout of the tumbling, hopping and cumulating windows:
// each group's open windows one element each, ascending by end, in
// "win.entries", and the inputs of value-splitting aggregates as value cells
// owned by a window's end in "win.values". Only the window a row folds into
// is held while it is folded.

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "sql_ops/aggregate/agg_kernels.h"
#include "sql_ops/damaged_state.h"
#include "sql_ops/window/window_row.h"
#include "sql_ops/window/window_support.h"

namespace rivul::sql {

namespace {

constexpr char kWindowValues[] = "win.values";
// Fired windows leave in batches of this many rows.
constexpr std::size_t kEntryFiringBatch = 64;

std::int64_t end_of(const WindowMap& element) {
  if (element.size() != 1) throw std::logic_error("window_row: a stored element holds no single window");
  return element.front().first;
}

}  // namespace

void WindowRowOp::open_partitioned_() {
  if (std::any_of(aggs_.begin(), aggs_.end(), [](const AggSpec& spec) { return splits_aggregate_values(spec); })) {
    values_.keep_in_memory();
    values_bound_ = values_.bind(ctx_, kWindowValues, window_value_cell_codec(), window_value_cell_retained_bytes,
                                 std::string(), true);
    if (values_.restored_layout() && !entries_.restored_layout()) {
      throw_spill_error("window value format has no pane metadata");
    }
  }
  StateBackend* backend = ctx_->state_backend;
  const OperatorId op = ctx_->operator_id;
  // The lists were copied from the checkpoint without a look inside: what
  // this operator cannot fold into fails here, not at a later watermark.
  if (backend != nullptr && entries_.restored_layout()) {
    const std::string rows = std::string(kEntriesList) + ".rows";
    sql_ops::strict_scan(KeyedState<std::string, WindowMap>(*backend, op, rows, string_codec(), window_map_codec()),
                         [&](const std::string& cell, const WindowMap& element) {
                           if (element.size() != 1 || element.front().second.states.size() != aggs_.size()) {
                             throw std::runtime_error(sql_ops::damaged_state_text(rows, cell));
                           }
                         });
  }
  if (backend != nullptr && values_bound_ && values_.restored_layout()) {
    const std::string rows = std::string(kWindowValues) + ".rows";
    sql_ops::strict_scan(
        KeyedState<std::string, WindowValueCell>(*backend, op, rows, string_codec(), window_value_cell_codec()),
        [&](const std::string& cell, const WindowValueCell& value) {
          if (value.agg_index >= aggs_.size() || !splits_aggregate_values(aggs_[value.agg_index])) {
            throw std::runtime_error(sql_ops::damaged_state_text(rows, cell));
          }
        });
  }
  if (keyed_ && !entries_.restored_layout()) {
    // The windows of the keyed slot, one element each; they leave the slot
    // at the next checkpoint.
    sql_ops::strict_scan(window_slot_(*backend, op), [&](const std::string& key, const WindowMap& windows) {
      for (const auto& [end, bucket] : windows) {
        if (bucket.states.size() != aggs_.size()) {
          throw std::runtime_error(sql_ops::damaged_state_text("win", key));
        }
      }
      for (const auto& [end, stored] : windows) {
        WindowMap element{{end, stored}};
        migrate_values_(key, end, element.front().second);
        entries_.append(key, element);
      }
      migrated_.push_back(key);
    });
  } else if (entries_.restored_layout() && values_bound_ && !values_.restored_layout()) {
    // Windows stored before their values moved to cells.
    entries_.groups([&](const std::string& key, std::uint64_t n) {
      for (std::uint64_t i = 0; i < n; ++i) {
        WindowMap element = entries_.at(key, i).value;
        migrate_values_(key, end_of(element), element.front().second);
        entries_.put(key, i, element);
      }
    });
  }
}

void WindowRowOp::migrate_values_(std::string_view key, std::int64_t end, WindowBucket& bucket) {
  if (!values_bound_) return;
  for (std::size_t j = 0; j < aggs_.size() && j < bucket.states.size(); ++j) {
    move_values_to_cells(values_, aggs_[j], j, key, end, bucket.states[j]);
  }
}

void WindowRowOp::handle_entry_record_(const Row& row, std::int64_t t) {
  group_keys_.joined_into(row, key_scratch_);
  const std::string key = key_scratch_;
  const std::int64_t threshold = lateness_threshold_();
  windows_for(shape_, t, window_scratch_);
  bool accepted = false;
  for (const WindowBounds& window : window_scratch_) {
    if (window.end <= threshold) continue;
    accepted = true;
    // From the back: rows mostly reach the latest windows. Elements before
    // i end before this window.
    const std::uint64_t n = entries_.size(key);
    std::uint64_t i = n;
    while (i > 0 && end_of(entries_.peek(key, i - 1)) >= window.end) --i;
    if (i < n && end_of(entries_.peek(key, i)) == window.end) {
      auto element = entries_.at(key, i);
      fold_entry_(key, window.end, element.value.front().second, row);
      entries_.put(key, i, element.value);
      continue;
    }
    WindowMap element{{window.end, new_bucket_(window.start, key_values_of_(row))}};
    fold_entry_(key, window.end, element.front().second, row);
    entries_.insert(key, i, element);
  }
  if (!accepted) late_(row);
}

void WindowRowOp::fold_entry_(std::string_view key, std::int64_t end, WindowBucket& bucket, const Row& row) {
  for (std::size_t j = 0; j < aggs_.size(); ++j) {
    const AggSpec& spec = aggs_[j];
    if (!values_bound_ || !splits_aggregate_values(spec)) {
      update_agg(bucket.states[j], spec, row);
      continue;
    }
    if (auto cell = value_cell_of(spec, j, end, row)) add_value_cell(values_, aggs_, key, std::move(*cell));
  }
}

void WindowRowOp::fire_entries_(std::int64_t watermark, Output& out) {
  Batch<Row>::Rows batch;
  WindowMap fired;
  entries_.visit_groups([&](const std::string& key, std::uint64_t n) {
    // The due windows are the first ones.
    std::uint64_t due = 0;
    while (due < n && due_(end_of(entries_.peek(key, due)), watermark)) ++due;
    if (due == 0) return;
    fired.clear();
    for (std::uint64_t i = 0; i < due; ++i) fired.push_back(std::move(entries_.at(key, i).value.front()));
    for (std::uint64_t i = due; i < n; ++i) entries_.put(key, i - due, entries_.at(key, i).value);
    if (values_bound_) {
      take_value_cells(values_, aggs_, key, [&](std::int64_t end) -> std::vector<AggState>* {
        for (auto& [fired_end, bucket] : fired) {
          if (fired_end == end) return &bucket.states;
        }
        return nullptr;
      });
    }
    for (auto& [end, bucket] : fired) {
      batch.push_back(Record<Row>{finalize_window_(bucket.start, end, bucket.states, bucket.key_values, true),
                                  saturating_sub(end, 1), std::nullopt});
      if (batch.size() >= kEntryFiringBatch) out.emit_data(Batch<Row>(std::exchange(batch, {})));
    }
    if (due < n) {
      entries_.truncate(key, n - due);
    } else {
      entries_.erase_group(key);
    }
  });
  if (!batch.empty()) out.emit_data(Batch<Row>(std::move(batch)));
}

}  // namespace rivul::sql
