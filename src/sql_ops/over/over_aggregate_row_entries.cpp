// The entry lists of the OVER aggregate operator: per partition, a header
// and one running state per output in "over.entries.meta", the waiting rows
// in time order (arrival order among equal times) in "over.entries.pending",
// and the latest released rows, for lag and frames alike, in
// "over.entries.history". Only the partition a row or a release touches is
// read, and what is read is charged while it is held.

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "sql/rows/spill_store.h"
#include "sql_ops/damaged_state.h"
#include "sql_ops/over/over_aggregate_row.h"
#include "sql_ops/over/over_aggregate_row_impl.h"

namespace rivul::sql {

namespace {

// What a release emits goes out in batches of this many rows.
constexpr std::size_t kOverEntriesBatch = 64;

}  // namespace

std::int64_t OverAggregateRowOp::stored_time_(const Row& row, std::string_view list, std::string_view key) const {
  const std::optional<std::int64_t> t = ts_of_(row);
  if (!t) throw std::runtime_error(sql_ops::damaged_state_text(std::string(list) + ".rows", key));
  return *t;
}

void OverAggregateRowOp::open_entries_(bool migrate) {
  const std::uint64_t entries = 1 + specs_.size();
  entries_meta_.groups([&](const std::string& key, std::uint64_t n) {
    // Stored for other outputs: not state these outputs can go on from.
    if (n != entries) throw std::runtime_error(sql_ops::damaged_state_text(std::string(over_detail::kMeta) + ".groups", key));
  });
  if (migrate) {
    // Each partition of the slot "over" becomes its lists; it leaves the
    // slot at the next checkpoint. Arrival sequences are not kept: the
    // pending list is in their order already.
    sql_ops::strict_scan(keyed_state_(), [&](const std::string& key, const PartState& stored) {
      PartState state = stored;
      adopt_stored_aggs_(state, over_detail::kSlot, key);
      state.pending.for_each([&](const OverPendingRows::Key&, const Row& row) { entries_pending_.append(key, row); });
      // The longer of the two holds the other's rows: both are the latest released.
      if (state.frame_rows.size() < state.history.size()) {
        for (const Row& row : state.history) entries_history_.append(key, row);
      } else {
        for (const auto& [time, row] : state.frame_rows) entries_history_.append(key, row);
      }
      PartState header;
      header.first_row = state.first_row;
      entries_meta_.append(key, header);
      for (AggState& agg : state.aggs) {
        PartState running;
        running.aggs.push_back(std::move(agg));
        entries_meta_.append(key, running);
      }
      migrated_.push_back(key);
    });
  }
  entries_pending_.groups([&](const std::string& key, std::uint64_t n) {
    if (n == 0) return;
    due_.lower(due_.id(key), stored_time_(entries_pending_.at(key, 0).value, over_detail::kPending, key));
  });
}

void OverAggregateRowOp::admit_entry_(Row&& row, std::int64_t t) {
  const std::string key(partition_key_(row));
  if (entries_meta_.size(key) == 0) {
    entries_meta_.append(key, PartState{});
    PartState running;
    running.aggs.emplace_back();
    for (std::size_t i = 0; i < specs_.size(); ++i) entries_meta_.append(key, running);
  }
  // After every row of its time or earlier: rows mostly come in time order,
  // so the place is found from the back.
  std::uint64_t at = entries_pending_.size(key);
  while (at > 0 && stored_time_(entries_pending_.at(key, at - 1).value, over_detail::kPending, key) > t) --at;
  entries_pending_.insert(key, at, row);
  ++next_seq_;
  if (at == 0) due_.lower(due_.id(key), t);
}

void OverAggregateRowOp::fire_entries_(std::int64_t watermark, Output& out) {
  Batch<Row>::Rows batch;
  while (const auto id = due_.pop_due(watermark)) drain_entries_(*id, watermark, batch, out);
  if (!batch.empty()) out.emit_data(Batch<Row>(std::move(batch)));
}

void OverAggregateRowOp::drain_entries_(sql_ops::DueQueue::Id id, std::int64_t limit, Batch<Row>::Rows& batch,
                                        Output& out) {
  const std::string& key = due_.key(id);
  if (entries_meta_.size(key) != 1 + specs_.size()) throw_spill_error("missing partition entry");
  MetaEntry header = entries_meta_.at(key, 0);
  std::vector<MetaEntry> running;
  running.reserve(specs_.size());
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    running.push_back(entries_meta_.at(key, i + 1));
    if (running.back().value.aggs.size() != 1) throw_spill_error("invalid partition entry");
  }
  const bool keeps_history = has_frames_ || max_lag_ > 0;
  Ring<std::pair<std::int64_t, RowEntry>> history;
  const std::uint64_t stored_history = keeps_history ? entries_history_.size(key) : 0;
  for (std::uint64_t i = 0; i < stored_history; ++i) {
    RowEntry entry = entries_history_.at(key, i);
    const std::int64_t t = stored_time_(entry.value, over_detail::kHistory, key);
    history.emplace_back(t, std::move(entry));
  }
  // The rows kept: the frames' bound and the deepest lag, whichever is more.
  const std::uint64_t bound = std::max(has_frames_ ? static_cast<std::uint64_t>(max_rows_frame_) + 1 : 0,
                                       static_cast<std::uint64_t>(max_lag_));
  MemoryReservation frame_charge(ctx_->memory_budget, MemoryCategory::State, 0);
  bool first_changed = false;

  const std::uint64_t pending = entries_pending_.size(key);
  std::uint64_t released = 0;
  std::optional<std::int64_t> next;
  for (; released < pending; ++released) {
    RowEntry entry = entries_pending_.at(key, released);
    const std::int64_t t = stored_time_(entry.value, over_detail::kPending, key);
    if (t > limit) {
      next = t;
      break;
    }
    const std::size_t lag_count = history.size();
    if (keeps_history) history.emplace_back(t, RowEntry{entry.value, std::move(entry.reservation)});
    if (keeps_first_row_ && !header.value.first_row) {
      header.value.first_row = entry.value;
      first_changed = true;
    }
    const auto row_at = [&](std::size_t i) -> const Row& { return history[i].second.value; };
    Row output = output_row_(
        std::move(entry.value), t, [&](std::size_t i) { return &running[i].value.aggs[0]; },
        row_first_cell_(first_row_(header.value.first_row)), lag_count, row_lag_cell_(row_at), history.size(),
        row_frame_fold_(row_at), [&](std::size_t i) { return history[i].first; }, &frame_charge);
    while (history.size() > bound &&
           (!has_frames_ || over_detail::older_than(t, history.front().first, max_range_frame_))) {
      history.pop_front();
    }
    batch.push_back(Record<Row>{std::move(output), std::nullopt, std::nullopt});
    if (batch.size() >= kOverEntriesBatch) out.emit_data(Batch<Row>(std::exchange(batch, {})));
  }
  if (next) due_.set(id, *next);
  if (released == 0) return;

  // The rows left move to the front, each once.
  for (std::uint64_t i = released; i < pending; ++i) {
    entries_pending_.put(key, i - released, entries_pending_.at(key, i).value);
  }
  entries_pending_.truncate(key, pending - released);
  if (first_changed) entries_meta_.put(key, 0, header.value);
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    if (kinds_[i] == over_detail::OutputKind::running && specs_[i].frame_mode == 0) {
      entries_meta_.put(key, i + 1, running[i].value);
    }
  }
  if (!keeps_history) return;
  for (std::uint64_t i = 0; i < history.size(); ++i) entries_history_.put(key, i, history[i].second.value);
  if (history.size() > stored_history) {
    entries_history_.set_size_(key, history.size());
  } else if (history.size() < stored_history) {
    entries_history_.truncate(key, history.size());
  }
}

}  // namespace rivul::sql
