// The partitioned layout of the session window: each group's sessions one
// element each, ascending by start, in "sesswin.entries", and the inputs of
// value-splitting aggregates as value cells owned by a session's start in
// "sesswin.values". Only the session a row gathers is held in memory.

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/saturating_add.h"
#include "memory/memory_budget.h"
#include "sql/rows/spill_store.h"
#include "sql_ops/aggregate/agg_kernels.h"
#include "sql_ops/damaged_state.h"
#include "sql_ops/window/session_window_row.h"
#include "sql_ops/window/window_support.h"

namespace rivul::sql {

namespace {

constexpr char kSessionEntries[] = "sesswin.entries";
constexpr char kValues[] = "sesswin.values";
// Fired sessions leave in batches of this many rows.
constexpr std::size_t kFiringBatch = 64;

Session& only_session(SessionMap& element) {
  if (element.size() != 1) throw std::logic_error("session_window_row: a stored element holds no single session");
  return element.begin()->second;
}

}  // namespace

void SessionWindowRowOp::open_partitioned_(bool migrate) {
  if (std::any_of(aggs_.begin(), aggs_.end(), [](const AggSpec& spec) { return splits_aggregate_values(spec); })) {
    values_bound_ = values_.bind(ctx_, kValues, window_value_cell_codec(), window_value_cell_retained_bytes,
                                 std::string(), true);
    if (values_.restored_layout() && !entries_.restored_layout()) {
      throw_spill_error("session value format has no session metadata");
    }
  }
  StateBackend* backend = ctx_->state_backend;
  const OperatorId op = ctx_->operator_id;
  // The lists were copied from the checkpoint without a look inside: what
  // does not decode fails here, not at a later watermark.
  if (backend != nullptr && entries_.restored_layout()) {
    const std::string rows = std::string(kSessionEntries) + ".rows";
    sql_ops::strict_scan(KeyedState<std::string, SessionMap>(*backend, op, rows, string_codec(), session_map_codec()),
                         [&](const std::string& cell, const SessionMap& element) {
                           if (element.size() != 1) throw std::runtime_error(sql_ops::damaged_state_text(rows, cell));
                           check_stored_(rows, cell, element);
                         });
  }
  if (backend != nullptr && values_bound_ && values_.restored_layout()) {
    const std::string rows = std::string(kValues) + ".rows";
    sql_ops::strict_scan(
        KeyedState<std::string, WindowValueCell>(*backend, op, rows, string_codec(), window_value_cell_codec()),
        [&](const std::string& cell, const WindowValueCell& value) {
          if (value.agg_index >= aggs_.size()) throw std::runtime_error(sql_ops::damaged_state_text(rows, cell));
        });
  }
  if (migrate) {
    // The sessions of the keyed slot, one element each; they leave the slot
    // at the next checkpoint.
    sql_ops::strict_scan(keyed_state_(), [&](const std::string& key, const SessionMap& sessions) {
      check_stored_("session", key, sessions);
      for (const auto& [start, stored] : sessions) {
        Session session = stored;
        migrate_values_(key, start, session);
        SessionMap element;
        element.emplace(start, std::move(session));
        entries_.append(key, element);
      }
      migrated_.push_back(key);
    });
  } else if (entries_.restored_layout() && values_bound_ && !values_.restored_layout()) {
    // Sessions stored before their values moved to cells.
    entries_.groups([&](const std::string& key, std::uint64_t n) {
      for (std::uint64_t i = 0; i < n; ++i) {
        SessionMap element = entries_.at(key, i).value;
        Session& session = only_session(element);
        migrate_values_(key, session.start, session);
        entries_.put(key, i, element);
      }
    });
  }
}

void SessionWindowRowOp::handle_entry_record_(const Row& row, std::int64_t t) {
  const std::string key(group_key_scratch_(row));
  // Covers the one session held in memory while the row is folded.
  MemoryReservation held(ctx_->memory_budget, MemoryCategory::State, 0);
  std::optional<Session> gathered;
  std::int64_t owner = 0;
  std::uint64_t i = 0;
  for (std::uint64_t n = entries_.size(key); i < n;) {
    auto element = entries_.at(key, i);
    Session& session = only_session(element.value);
    if (detail::saturating_add(session.end, gap_ms_) < t) {
      ++i;
      continue;
    }
    if (detail::saturating_add(t, gap_ms_) < session.start) break;
    if (!gathered) {
      gathered = std::move(session);
      owner = gathered->start;
    } else {
      merge_session_into(*gathered, session, aggs_, values_bound_);
      merge_value_owner_(key, session.start, owner);
    }
    held.resize(session_retained_bytes(*gathered));
    entries_.erase(key, i);
    n = entries_.size(key);
  }
  if (!gathered) {
    if (is_late_(t, lateness_threshold_())) {
      emit_late_(row);
      return;
    }
    gathered = new_session_(t, key_row_of_(row));
    owner = t;
  }
  gathered->start = std::min(gathered->start, t);
  gathered->end = std::max(gathered->end, t);
  if (gathered->start != owner) merge_value_owner_(key, owner, gathered->start);
  for (std::size_t j = 0; j < aggs_.size(); ++j) {
    const AggSpec& spec = aggs_[j];
    if (!values_bound_ || !splits_aggregate_values(spec)) {
      update_agg(gathered->accs[j], spec, row);
      continue;
    }
    if (auto cell = value_cell_of(spec, j, gathered->start, row)) add_value_cell(values_, aggs_, key, std::move(*cell));
  }
  held.resize(session_retained_bytes(*gathered));
  // Sessions before i end more than the gap before t, those from i on start
  // more than the gap after it: i is the gathered session's place.
  SessionMap element;
  element.emplace(gathered->start, std::move(*gathered));
  entries_.insert(key, i, element);
}

void SessionWindowRowOp::merge_value_owner_(std::string_view key, std::int64_t from, std::int64_t to) {
  if (from == to || !values_bound_) return;
  // A cell moved to `to` never lands before the next cell of `from`, so the
  // search goes on where the last one was taken.
  std::uint64_t i = 0;
  while (i < values_.size(key)) {
    WindowValueCell cell = values_.at(key, i).value;
    if (cell.window_end != from) {
      ++i;
      continue;
    }
    values_.erase(key, i);
    cell.window_end = to;
    add_value_cell(values_, aggs_, key, std::move(cell));
  }
}

void SessionWindowRowOp::migrate_values_(std::string_view key, std::int64_t start, Session& session) {
  if (!values_bound_) return;
  for (std::size_t j = 0; j < aggs_.size() && j < session.accs.size(); ++j) {
    move_values_to_cells(values_, aggs_[j], j, key, start, session.accs[j]);
  }
}

void SessionWindowRowOp::fire_entries_(std::int64_t watermark, Output& out) {
  Batch<Row>::Rows batch;
  entries_.visit_groups([&](const std::string& key, std::uint64_t n) {
    std::vector<Session> due;
    std::uint64_t kept = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      auto element = entries_.at(key, i);
      Session& session = only_session(element.value);
      if (watermark >= firing_bound_(session)) {
        due.push_back(std::move(session));
        continue;
      }
      if (i != kept) entries_.put(key, kept, element.value);
      ++kept;
    }
    if (due.empty()) return;
    if (values_bound_) {
      take_value_cells(values_, aggs_, key, [&](std::int64_t owner, std::size_t agg) -> AggState* {
        for (Session& session : due) {
          if (session.start == owner) return &session.accs.at(agg);
        }
        return nullptr;
      });
    }
    for (Session& session : due) {
      batch.push_back(output_record_(std::move(session)));
      if (batch.size() >= kFiringBatch) out.emit_data(Batch<Row>(std::exchange(batch, {})));
    }
    if (kept > 0) {
      entries_.truncate(key, kept);
      return;
    }
    entries_.erase_group(key);
  });
  if (!batch.empty()) out.emit_data(Batch<Row>(std::move(batch)));
}

}  // namespace rivul::sql
