#include "sql_ops/window/session_window_row.h"

#include <algorithm>
#include <bit>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/leading_int64.h"
#include "core/prefetch.h"
#include "core/saturating_add.h"
#include "json/json.h"
#include "runtime/base/async_execution_controller.h"
#include "sql/rows/row_schema.h"
#include "sql/rows/row_wire_batcher.h"
#include "sql/rows/spill_store.h"
#include "sql_ops/aggregate/agg_kernels.h"
#include "sql_ops/damaged_state.h"
#include "sql_ops/row_operator_support.h"
#include "sql_ops/window/window_support.h"

namespace rivul::sql {

namespace {

using config::JsonValue;

constexpr std::int64_t kNoThreshold = std::numeric_limits<std::int64_t>::min();

constexpr char kSessionSlot[] = "session";
constexpr char kWatermarkRecord[] = "sesswin.wm";

// The fewest sessions one watermark fires that go out as a record batch.
constexpr std::size_t kColumnarFiring = 64;
// The fewest fired sessions put in order of their ends by a radix sort, and
// the bits of an end's offset one pass of it takes.
constexpr std::size_t kRadixSort = 256;
constexpr int kRadixBits = 11;
// How far ahead of the one read a firing fetches a session's node, and the blocks it points to.
constexpr std::size_t kFetchNodes = 16;
constexpr std::size_t kFetchBlocks = 8;
// How far down the spare nodes one that opens a session fetches the next.
constexpr std::size_t kFetchSpares = 4;

KeyedState<std::string, SessionMap> session_slot(StateBackend& backend, OperatorId op) {
  return KeyedState<std::string, SessionMap>(backend, op, kSessionSlot, string_codec(), session_map_codec());
}

// The spill files of the groups belong to the operator, so without a
// configured base they go to the system's temporary directory.
std::string working_spill_dir() {
  std::string dir = spill_dir_setting();
  if (dir.empty()) dir = std::filesystem::temp_directory_path().native();
  return dir;
}

}  // namespace

SessionWindowRowOp::SessionWindowRowOp(Params p)
    : time_column_(p.time_column),
      gap_ms_(p.gap_ms),
      allowed_lateness_ms_(std::max<std::int64_t>(0, p.allowed_lateness_ms)),
      late_records_to_dlq_(p.late_records_to_dlq),
      group_keys_(p.group_keys),
      aggs_(std::move(p.aggs)),
      window_start_output_(config::InternedName::intern(p.window_start_output)),
      window_end_output_(config::InternedName::intern(p.window_end_output)),
      groups_(p.group_keys.size()),
      time_handle_(p.time_column),
      group_key_columns_(p.group_keys) {
  if (gap_ms_ < 1) throw std::runtime_error("session_window_row: gap_ms must be > 0");
  const std::vector<std::string>& outputs =
      p.group_key_outputs.size() == group_keys_.size() ? p.group_key_outputs : group_keys_;
  for (const auto& name : outputs) group_key_outputs_.push_back(config::InternedName::intern(name));
  for (const auto& name : group_keys_) group_key_inputs_.push_back(config::InternedName::intern(name));
  // The cells a fired session's row takes after its key cells, set in this
  // order: the aggregates, then the bounds, a later one replacing an earlier
  // of its name. They are kept in the order of their names, so that each
  // goes in behind the last.
  for (std::size_t i = 0; i < aggs_.size(); ++i) output_cells_.push_back(OutputCell{aggs_[i].name, std::int32_t(i)});
  output_cells_.push_back(OutputCell{window_start_output_, OutputCell::kStart});
  output_cells_.push_back(OutputCell{window_end_output_, OutputCell::kEnd});
  for (std::size_t i = output_cells_.size(); i-- > 0;) {
    const auto first = output_cells_.begin();
    const auto replaced = std::find_if(first, first + std::ptrdiff_t(i), [&](const OutputCell& c) {
      return c.name.view() == output_cells_[i].name.view();
    });
    if (replaced != first + std::ptrdiff_t(i)) output_cells_.erase(replaced);
  }
  std::stable_sort(output_cells_.begin(), output_cells_.end(),
                   [](const OutputCell& a, const OutputCell& b) { return a.name.view() < b.name.view(); });
  // Columnar output when each column is one cell of the output row and each
  // cell has its column.
  std::vector<std::string_view> names;
  for (const OutputCell& cell : output_cells_) names.push_back(cell.name.view());
  for (const auto& key : group_key_outputs_) {
    if (std::find(names.begin(), names.end(), key.view()) == names.end()) names.push_back(key.view());
  }
  for (const RowColumn& column : p.output_schema) {
    const auto named = [&](const auto& name) { return name.view() == column.name; };
    const auto cell = std::find_if(output_cells_.begin(), output_cells_.end(),
                                   [&](const OutputCell& c) { return named(c.name); });
    const auto key = std::find_if(group_key_outputs_.begin(), group_key_outputs_.end(), named);
    const bool taken = std::any_of(p.output_schema.begin(), p.output_schema.end(), [&](const RowColumn& other) {
      return &other < &column && other.name == column.name;
    });
    if (taken || (cell == output_cells_.end() && key == group_key_outputs_.end())) {
      output_plan_.clear();
      break;
    }
    output_plan_.push_back(cell != output_cells_.end()
                               ? OutputSource{false, static_cast<std::size_t>(cell - output_cells_.begin())}
                               : OutputSource{true, static_cast<std::size_t>(key - group_key_outputs_.begin())});
  }
  if (!output_plan_.empty() && output_plan_.size() == names.size()) {
    columnar_out_.emplace(p.output_schema);
    cell_scratch_.resize(output_plan_.size());
    cell_ptrs_.resize(output_plan_.size());
    typed_output_ = group_key_outputs_.size() == 1;
    for (std::size_t c = 0; c < output_plan_.size() && typed_output_; ++c) {
      const OutputSource source = output_plan_[c];
      bool int64 = columnar_out_->type(c).id() == columnar::Type::INT64;
      if (!source.key && output_cells_[source.index].agg >= 0) {
        const AggSpec& spec = aggs_[static_cast<std::size_t>(output_cells_[source.index].agg)];
        int64 = int64 && spec.kind == AggFn::count && !(spec.distinct && !spec.input_column.empty());
      }
      typed_output_ = int64;
    }
  } else {
    output_plan_.clear();
  }
  compact_.plan(aggs_);
  compact_accs_.resize(aggs_.size());
  merge_accs_.resize(aggs_.size());
  // Each column the operator reads, once.
  std::vector<std::string> read = {time_column_};
  read.insert(read.end(), group_keys_.begin(), group_keys_.end());
  for (std::string& column : agg_input_columns(aggs_)) read.push_back(std::move(column));
  for (std::string& column : read) {
    if (std::find(input_columns_.begin(), input_columns_.end(), column) == input_columns_.end()) {
      input_columns_.push_back(std::move(column));
    }
  }
}

KeyedState<std::string, SessionMap> SessionWindowRowOp::keyed_state_() const {
  return ctx_->keyed_state<std::string, SessionMap>(kSessionSlot, string_codec(), session_map_codec());
}

void SessionWindowRowOp::check_stored_(const std::string& slot, const std::string& key,
                                       const SessionMap& sessions) const {
  for (const auto& [start, session] : sessions) {
    // Stored for other aggregates: not state this operator can fold into.
    if (session.accs.size() != aggs_.size()) throw std::runtime_error(sql_ops::damaged_state_text(slot, key));
  }
}

void SessionWindowRowOp::open() {
  StateBackend* backend = ctx_ != nullptr ? ctx_->state_backend : nullptr;
  async_state_ = backend != nullptr && backend->supports_async_get();
  use_keyed_state_ = backend != nullptr && !async_state_;
  if (damaged_record_) throw std::runtime_error(sql_ops::damaged_state_text(*damaged_record_, ""));
  late_rows_.open(ctx_, name(), "sql.session_window");
  bool entries = false;
  if (ctx_ != nullptr) {
    entries = entries_.bind(ctx_, "sesswin.entries", session_map_codec(), session_map_retained_bytes, std::string(),
                            false);
  }
  mode_ = sql_ops::choose_state_mode(ctx_, entries, true);
  partitioned_ = mode_ == sql_ops::StateMode::entries;
  compact_on_ = !async_state_ && mode_ == sql_ops::StateMode::memory && CompactStates::suits(aggs_);
  int_keys_on_ = !async_state_ && mode_ == sql_ops::StateMode::memory && group_keys_.size() == 1;
  if (partitioned_) {
    open_partitioned_(use_keyed_state_ && !entries_.restored_layout());
    return;
  }
  if (mode_ == sql_ops::StateMode::budgeted) {
    // A group spilled leaves memory in the session map's byte form.
    const Codec<SessionMap> codec = session_map_codec();
    groups_.bind(
        ctx_->memory_budget, working_spill_dir(),
        [codec](std::string_view, const SessionGroup& group, Bytes& out) { codec.encode_into(group.sessions, out); },
        [codec](std::span<const std::byte> bytes, SessionGroup& group) {
          auto sessions = codec.decode(bytes);
          if (!sessions) return false;
          group.sessions = std::move(*sessions);
          return true;
        },
        [this](SessionGroup& group, sql_ops::StateSlab&) { release_(group); });
  }
  groups_.track_changes(use_keyed_state_);
  if (backend == nullptr) return;
  auto slot = session_slot(*backend, ctx_->operator_id);
  if (async_state_) {
    // The sessions stay in the slot; each needs its timer, which a checkpoint
    // of another mode did not store.
    sql_ops::strict_scan(slot, [&](const std::string& key, const SessionMap& sessions) {
      check_stored_(kSessionSlot, key, sessions);
      for (const auto& [start, session] : sessions) ctx_->timers.register_event_time_timer(firing_bound_(session), key);
    });
    return;
  }
  if (!groups_.empty()) return;
  std::string text;
  groups_.restore(slot, [&](std::string_view packed, const SessionMap& sessions) {
    sql_ops::PackedKey::key_text(packed, text);
    check_stored_(kSessionSlot, text, sessions);
    if (sessions.empty()) return;
    bool added = false;
    const GroupId id = groups_.find_or_add(packed, added);
    SessionMap& held = groups_.value(id).sessions;
    held = sessions;
    for (auto& [start, session] : held) compact_restored_(session);
    commit_(id);
  });
}

void SessionWindowRowOp::process(const Input& element, Output& out) {
  if (element.is_data()) {
    for (const Record<Row>& record : element.batch().rows()) handle_record_(record.value);
    return;
  }
  sql_ops::forward_firing(*this, element, out, [this](Watermark w, Output& o) {
    if (partitioned_) {
      fire_entries_(w.timestamp, o);
    } else {
      fire_due_(w.timestamp, o);
    }
  });
}

void SessionWindowRowOp::on_watermark(Watermark watermark, Output& out) {
  // Asynchronously the stage ran the due timers as tasks before this
  // watermark; an idle one leaves them registered.
  if (async_state_) {
    out.emit_watermark(watermark);
    return;
  }
  Operator::on_watermark(watermark, out);
}

void SessionWindowRowOp::on_watermark_observed(Watermark watermark) {
  if (watermark.idle) return;
  if (!has_watermark_ || watermark.timestamp > watermark_) watermark_ = watermark.timestamp;
  has_watermark_ = true;
}

std::optional<std::int64_t> SessionWindowRowOp::event_time_(const Row& row) const {
  return event_time_of(*operators::row_cell(row, time_handle_));
}

std::string_view SessionWindowRowOp::group_key_scratch_(const Row& row) {
  group_key_columns_.joined_into(row, key_scratch_);
  return key_scratch_;
}

std::string_view SessionWindowRowOp::packed_key_(const Row& row) {
  group_key_columns_.packed_into(row, packed_scratch_);
  return packed_scratch_;
}

Row SessionWindowRowOp::key_row_of_(const Row& row) const {
  Row keys;
  key_cells_into_(row, keys);
  return keys;
}

void SessionWindowRowOp::key_cells_into_(const Row& row, Row& keys) const {
  for (std::size_t i = 0; i < group_key_inputs_.size(); ++i) {
    // A key column the row lacks stays out of the session's row; a null one is kept.
    const auto cell = row.find(group_key_inputs_[i]);
    if (cell != row.end()) keys[group_key_outputs_[i]] = cell->second;
  }
}

SessionMap::iterator SessionWindowRowOp::open_session_(SessionMap& sessions, std::int64_t t) {
  if (spare_sessions_.empty()) {
    const auto opened = sessions.emplace(t, new_session_(t, Row())).first;
    if (compact_on_) opened->second.accs.make_words(compact_.width());
    return opened;
  }
  SessionMap::node_type node = std::move(spare_sessions_.back());
  spare_sessions_.pop_back();
  // The spares left memory's nearer levels since they fired: the one a few
  // sessions on is fetched now, for the writes that make it a new session.
  if (spare_sessions_.size() > kFetchSpares) {
    const auto* ahead = reinterpret_cast<const char*>(&spare_sessions_[spare_sessions_.size() - 1 - kFetchSpares].mapped());
    for (std::size_t line = 0; line < sizeof(Session); line += 64) __builtin_prefetch(ahead + line, 1);
  }
  node.key() = t;
  Session& session = node.mapped();
  session.start = t;
  session.end = t;
  session.has_int_key = false;
  if (compact_on_) {
    session.accs.make_words(compact_.width());
  } else {
    for (AggState& acc : session.accs) acc.reset();
    session.accs.resize(aggs_.size());
  }
  session.row.clear();
  return sessions.insert(std::move(node)).position;
}

void SessionWindowRowOp::keep_spares_() {
  if (!groups_.budgeted()) {
    for (SessionMap::node_type& node : fired_) {
      if (spare_sessions_.size() >= kSpareNodes) break;
      spare_sessions_.push_back(std::move(node));
    }
  }
  fired_.clear();
}

Session SessionWindowRowOp::new_session_(std::int64_t t, Row key_row) const {
  Session session;
  session.start = t;
  session.end = t;
  session.accs.resize(aggs_.size());
  session.row = std::move(key_row);
  return session;
}

void SessionWindowRowOp::general_(Session& session) const {
  if (!session.accs.compact()) return;
  word_scratch_.assign(session.accs.words(), session.accs.words() + session.accs.width());
  session.accs.drop_words();
  session.accs.resize(aggs_.size());
  compact_.states_of(word_scratch_.data(), nullptr, session.accs.data(), compact_accs_.data());
}

void SessionWindowRowOp::fold_row_into_(Session& session, const Row& row) const {
  if (session.accs.compact() && compact_.fold_row(session.accs.words(), nullptr, row, compact_accs_.data())) return;
  general_(session);
  for (std::size_t i = 0; i < aggs_.size(); ++i) update_agg(session.accs[i], aggs_[i], row);
}

void SessionWindowRowOp::fold_run_into_(Session& session, std::span<const VecAggCol> columns,
                                        std::span<const std::int64_t> rows) const {
  if (session.accs.compact() &&
      compact_.fold_slice(session.accs.words(), nullptr, columns, rows, compact_accs_.data())) {
    return;
  }
  general_(session);
  vectorised_fold_slice(aggs_, columns, rows, session.accs);
}

std::span<const AggState> SessionWindowRowOp::states_of_(const Session& session) const {
  if (!session.accs.compact()) return session.accs;
  states_scratch_.resize(aggs_.size());
  compact_.states_of(session.accs.words(), nullptr, states_scratch_.data(), compact_accs_.data());
  return states_scratch_;
}

void SessionWindowRowOp::compact_restored_(Session& session) const {
  if (!compact_on_ || session.accs.compact() || session.accs.size() != aggs_.size()) return;
  word_scratch_.assign(compact_.width(), 0);
  if (!compact_.block_of(session.accs, word_scratch_.data(), compact_accs_.data())) return;
  session.accs.make_words(compact_.width());
  std::copy(word_scratch_.begin(), word_scratch_.end(), session.accs.words());
}

void SessionWindowRowOp::merge_(Session& into, Session& from) const {
  if (into.accs.compact() && from.accs.compact()) {
    compact_.load(into.accs.words(), nullptr, compact_accs_.data());
    compact_.load(from.accs.words(), nullptr, merge_accs_.data());
    bool exact = true;
    for (std::size_t j = 0; j < aggs_.size() && exact; ++j) {
      CompactAcc& a = compact_accs_[j];
      const CompactAcc& b = merge_accs_[j];
      exact = !__builtin_add_overflow(a.count, b.count, &a.count);
      // As states merge: the double sums add, which store() refuses unless
      // they are still the exact sum's double.
      a.exact += b.exact;
      a.sum += b.sum;
      if (b.has_extreme &&
          (!a.has_extreme || (aggs_[j].kind == AggFn::min ? b.extreme < a.extreme : b.extreme > a.extreme))) {
        a.extreme = b.extreme;
      }
      a.has_extreme = a.has_extreme || b.has_extreme;
    }
    // store() leaves the block as it was when it refuses.
    if (exact && compact_.store(into.accs.words(), nullptr, compact_accs_.data())) {
      into.start = std::min(into.start, from.start);
      into.end = std::max(into.end, from.end);
      return;
    }
  }
  general_(into);
  general_(from);
  merge_session_into(into, from, aggs_, false);
}

std::int64_t SessionWindowRowOp::lateness_threshold_() const {
  return has_watermark_ ? saturating_sub(watermark_, allowed_lateness_ms_) : kNoThreshold;
}

bool SessionWindowRowOp::is_late_(std::int64_t t, std::int64_t threshold) const {
  return threshold >= detail::saturating_add(t, gap_ms_);
}

std::int64_t SessionWindowRowOp::firing_bound_(const Session& session) const {
  return detail::saturating_add(detail::saturating_add(session.end, gap_ms_), allowed_lateness_ms_);
}

void SessionWindowRowOp::emit_late_(const Row& row) {
  time_drops_.add(ctx_, 1);
  if (late_records_to_dlq_) late_rows_.report(ctx_, row);
}

void SessionWindowRowOp::handle_record_(const Row& row) {
  const std::optional<std::int64_t> t = event_time_(row);
  if (!t) {
    time_drops_.add(ctx_, 1);
    return;
  }
  if (partitioned_) {
    handle_entry_record_(row, *t);
    return;
  }
  handle_record_loaded_(row, *t);
}

void SessionWindowRowOp::handle_record_loaded_(const Row& row, std::int64_t t) {
  bool added = false;
  const GroupId id = groups_.load(packed_key_(row), added);
  const auto start = fold_session_(groups_.value(id).sessions, row, t, lateness_threshold_());
  if (!start) {
    // The only row of a new group was late: no group is left.
    if (groups_.value(id).sessions.empty()) {
      erase_(id);
    } else {
      commit_(id);
    }
    return;
  }
  mark_dirty_(id);
  commit_(id);
}

SessionMap::iterator SessionWindowRowOp::gather_(SessionMap& sessions, std::int64_t t) {
  // Sessions never lie within the gap of each other, so at most two are
  // within the gap of t: the last starting at or before t, and the first
  // starting after it.
  auto after = sessions.upper_bound(t);
  auto target = sessions.end();
  if (after != sessions.begin()) {
    auto before = std::prev(after);
    if (detail::saturating_add(before->second.end, gap_ms_) >= t) target = before;
  }
  if (after != sessions.end() && detail::saturating_add(t, gap_ms_) >= after->first) {
    if (target == sessions.end()) return after;
    merge_(target->second, after->second);
    sessions.erase(after);
  }
  return target;
}

std::optional<std::int64_t> SessionWindowRowOp::fold_session_(SessionMap& sessions, const Row& row, std::int64_t t,
                                                              std::int64_t threshold) {
  auto target = gather_(sessions, t);
  if (target == sessions.end()) {
    if (is_late_(t, threshold)) {
      emit_late_(row);
      return std::nullopt;
    }
    target = open_session_(sessions, t);
    Session& opened = target->second;
    const auto* int_key = int_keys_on_ ? std::get_if<std::int64_t>(&group_key_columns_.cell(row, 0).value) : nullptr;
    opened.has_int_key = int_key != nullptr;
    if (int_key != nullptr) {
      opened.int_key = *int_key;
    } else {
      key_cells_into_(row, opened.row);
    }
  }
  Session& session = target->second;
  session.start = std::min(session.start, t);
  session.end = std::max(session.end, t);
  fold_row_into_(session, row);
  if (target->first != session.start) {
    auto node = sessions.extract(target);
    node.key() = node.mapped().start;
    sessions.insert(std::move(node));
  }
  return session.start;
}

Record<Row> SessionWindowRowOp::output_record_(Session&& session) const {
  const std::int64_t end = detail::saturating_add(session.end, gap_ms_);
  Row row = std::move(session.row);
  row.reserve(output_width_());
  if (session.has_int_key) row[group_key_outputs_.front()] = JsonValue(session.int_key);
  const std::span<const AggState> states = states_of_(session);
  // An aggregate or bound named as a key column replaces it.
  for (const OutputCell& cell : output_cells_) {
    if (cell.agg >= 0) {
      const auto i = static_cast<std::size_t>(cell.agg);
      row[cell.name] = finalize_agg(states[i], aggs_[i]);
    } else {
      row[cell.name] = JsonValue(cell.agg == OutputCell::kStart ? session.start : end);
    }
  }
  return Record<Row>{std::move(row), saturating_sub(end, 1), std::nullopt};
}

bool SessionWindowRowOp::fire_due_sessions_(SessionMap& sessions, std::int64_t watermark,
                                            Batch<Row>::Rows& out) const {
  bool fired = false;
  // Later sessions end later: the first one not due ends the walk.
  for (auto it = sessions.begin(); it != sessions.end() && watermark >= firing_bound_(it->second);) {
    out.push_back(output_record_(std::move(it->second)));
    it = sessions.erase(it);
    fired = true;
  }
  return fired;
}

void SessionWindowRowOp::fire_due_(std::int64_t watermark, Output& out) {
  // One batch per watermark, in order of window end, then group.
  fired_order_.clear();
  fired_.clear();
  fired_keys_.clear();
  fired_key_copies_.clear();
  const auto fire_group = [&](GroupId id, SessionGroup& group) {
    // Nothing is due before the group's first session: most groups are
    // passed over without a look at their sessions.
    if (watermark < group.due) return true;
    SessionMap& sessions = group.sessions;
    // Later sessions end later: the first one not due ends the walk.
    auto it = sessions.begin();
    if (it == sessions.end()) return false;
    if (watermark < firing_bound_(it->second)) {
      group.due = firing_bound_(it->second);
      return true;
    }
    // The key text outlives the group, which may leave before the sort reads it.
    std::string& key = fired_key_copies_.emplace_back();
    groups_.key_text(id, key);
    const std::size_t hash = TransparentStringHash{}(key);
    const std::string* held = &key;
    while (it != sessions.end() && watermark >= firing_bound_(it->second)) {
      const auto index = static_cast<std::uint32_t>(fired_.size());
      fired_order_.push_back(FiredOrder{detail::saturating_add(it->second.end, gap_ms_), hash, index});
      fired_.push_back(sessions.extract(it++));
      fired_keys_.push_back(held);
    }
    mark_dirty_(id);
    return !sessions.empty();
  };
  groups_.visit(fire_group);
  if (fired_.empty()) {
    keep_spares_();
    return;
  }
  sort_fired_();
  std::size_t next = 0;
  // The sessions are read in an order other than the one they fired in: each
  // is fetched ahead, its node first and then the block of its key cells, so
  // that reading it does not wait on memory.
  const auto fetch_ahead = [&](std::size_t i) {
    if (i + kFetchNodes < fired_order_.size()) {
      const Session& session = fired_[fired_order_[i + kFetchNodes].index].mapped();
      prefetch_line(&session);
      prefetch_line(&session.accs);
    }
    if (i + kFetchBlocks < fired_order_.size()) {
      const Session& session = fired_[fired_order_[i + kFetchBlocks].index].mapped();
      if (!session.row.empty()) prefetch_line(&*session.row.begin());
    }
  };
  // A few rows go out cheaper as rows. From the first session whose cells
  // the columns cannot hold on, the rest follow as rows, in order.
  if (columnar_out_ && fired_.size() >= kColumnarFiring) {
    if (typed_output_) {
      const columnar::Status room = columnar_out_->reserve_rows(static_cast<std::int64_t>(fired_order_.size()));
      if (!room.ok()) throw std::runtime_error("session_window_row: columnar output: " + room.ToString());
    }
    for (; next < fired_order_.size(); ++next) {
      fetch_ahead(next);
      if (!append_columnar_(fired_[fired_order_[next].index].mapped())) break;
    }
    if (auto batch = columnar_out_->finish()) {
      const auto count = static_cast<std::uint64_t>(batch->num_rows());
      out.emit_data(Batch<Row>(std::move(batch), count, row_materialize_fn()));
    }
  }
  if (next < fired_order_.size()) {
    Batch<Row>::Rows rows;
    rows.reserve(fired_order_.size() - next);
    for (; next < fired_order_.size(); ++next) {
      fetch_ahead(next);
      rows.push_back(output_record_(std::move(fired_[fired_order_[next].index].mapped())));
    }
    out.emit_data(Batch<Row>(std::move(rows)));
  }
  keep_spares_();
}

void SessionWindowRowOp::sort_fired_() {
  const auto before = [&](const FiredOrder& x, const FiredOrder& y) {
    if (x.end != y.end) return x.end < y.end;
    if (x.key_hash != y.key_hash) return x.key_hash < y.key_hash;
    if (const int c = fired_keys_[x.index]->compare(*fired_keys_[y.index]); c != 0) return c < 0;
    return x.index < y.index;
  };
  // Many sessions are put in order of their ends by a radix sort of the
  // ends' offsets from the first, and only those of one end are compared.
  const auto [low, high] = std::minmax_element(fired_order_.begin(), fired_order_.end(),
                                               [](const FiredOrder& x, const FiredOrder& y) { return x.end < y.end; });
  const std::size_t n = fired_order_.size();
  const auto span = static_cast<std::uint64_t>(high->end) - static_cast<std::uint64_t>(low->end);
  if (n < kRadixSort) {
    std::sort(fired_order_.begin(), fired_order_.end(), before);
    return;
  }
  const std::int64_t first = low->end;
  const auto offset = [first](const FiredOrder& f) {
    return static_cast<std::uint64_t>(f.end) - static_cast<std::uint64_t>(first);
  };

  // Ends spread wider than three passes of digits take a comparison sort.
  const int passes = (std::bit_width(span) + kRadixBits - 1) / kRadixBits;
  if (passes > 3) {
    std::sort(fired_order_.begin(), fired_order_.end(), before);
    return;
  }
  sorted_fired_.resize(n);
  std::vector<FiredOrder>* from = &fired_order_;
  std::vector<FiredOrder>* to = &sorted_fired_;
  end_starts_.resize(std::size_t{1} << kRadixBits);
  for (int pass = 0; pass < passes; ++pass) {
    const int shift = pass * kRadixBits;
    const auto digit = [&](const FiredOrder& f) {
      return static_cast<std::size_t>((offset(f) >> shift) & ((1u << kRadixBits) - 1));
    };
    std::fill(end_starts_.begin(), end_starts_.end(), 0);
    for (const FiredOrder& f : *from) ++end_starts_[digit(f)];
    std::uint32_t sum = 0;
    for (std::uint32_t& count : end_starts_) sum += std::exchange(count, sum);
    for (const FiredOrder& f : *from) (*to)[end_starts_[digit(f)]++] = f;
    std::swap(from, to);
  }
  if (from != &fired_order_) fired_order_.swap(sorted_fired_);
  // Equal ends kept the order they came in; those are now compared.
  for (std::size_t from_end = 0; from_end < n;) {
    std::size_t to_end = from_end + 1;
    while (to_end < n && fired_order_[to_end].end == fired_order_[from_end].end) ++to_end;
    if (to_end - from_end > 1) {
      std::sort(fired_order_.begin() + std::ptrdiff_t(from_end), fired_order_.begin() + std::ptrdiff_t(to_end), before);
    }
    from_end = to_end;
  }
}

void SessionWindowRowOp::append_typed_(const Session& session) {
  const std::int64_t end = detail::saturating_add(session.end, gap_ms_);
  for (std::size_t c = 0; c < output_plan_.size(); ++c) {
    const OutputSource source = output_plan_[c];
    std::int64_t value = session.int_key;
    if (!source.key) {
      const std::int32_t agg = output_cells_[source.index].agg;
      if (agg < 0) {
        value = agg == OutputCell::kStart ? session.start : end;
      } else if (session.accs.compact()) {
        value = session.accs.words()[compact_.count_at(static_cast<std::size_t>(agg))];
      } else {
        value = session.accs[static_cast<std::size_t>(agg)].count;
      }
    }
    static_cast<columnar::Int64Builder&>(columnar_out_->builder(c)).UnsafeAppend(value);
  }
  columnar_out_->end_typed_row(saturating_sub(end, 1));
}

bool SessionWindowRowOp::append_columnar_(const Session& session) {
  if (typed_output_ && session.has_int_key) {
    append_typed_(session);
    return true;
  }
  const std::int64_t end = detail::saturating_add(session.end, gap_ms_);
  const std::span<const AggState> states = states_of_(session);
  for (std::size_t c = 0; c < output_plan_.size(); ++c) {
    const OutputSource source = output_plan_[c];
    if (source.key && session.has_int_key) {
      cell_scratch_[c] = JsonValue(session.int_key);
      cell_ptrs_[c] = &cell_scratch_[c];
      continue;
    }
    if (source.key) {
      // A null key cell reads back from a column as no cell at all.
      const auto cell = session.row.find(group_key_outputs_[source.index]);
      if (cell == session.row.end() || cell->second.kind() == JsonValue::null_kind) return false;
      cell_ptrs_[c] = &cell->second;
      continue;
    }
    const OutputCell& cell = output_cells_[source.index];
    if (cell.agg >= 0) {
      const auto i = static_cast<std::size_t>(cell.agg);
      cell_scratch_[c] = finalize_agg(states[i], aggs_[i]);
    } else {
      cell_scratch_[c] = JsonValue(cell.agg == OutputCell::kStart ? session.start : end);
    }
    cell_ptrs_[c] = &cell_scratch_[c];
  }
  return columnar_out_->try_append_row(cell_ptrs_, saturating_sub(end, 1));
}

const SessionMap& SessionWindowRowOp::stored_form_(const SessionMap& sessions) {
  const bool compact = std::any_of(sessions.begin(), sessions.end(), [](const auto& entry) {
    return entry.second.has_int_key || entry.second.accs.compact();
  });
  if (!compact) return sessions;
  stored_scratch_ = sessions;
  for (auto& [start, session] : stored_scratch_) {
    general_(session);
    if (!session.has_int_key) continue;
    session.row[group_key_outputs_.front()] = JsonValue(session.int_key);
    session.has_int_key = false;
  }
  return stored_scratch_;
}

void SessionWindowRowOp::commit_(GroupId id) {
  if (!groups_.budgeted()) return;
  SessionGroup& group = groups_.value(id);
  groups_.commit(id, group.apart, session_map_retained_bytes(group.sessions));
}

void SessionWindowRowOp::release_(SessionGroup& group) { groups_.release_apart(group.apart); }

void SessionWindowRowOp::erase_(GroupId id) {
  release_(groups_.value(id));
  groups_.erase(id);
}

void SessionWindowRowOp::mark_dirty_(GroupId id) {
  SessionGroup& group = groups_.value(id);
  group.due = group.sessions.empty() ? std::numeric_limits<std::int64_t>::min()
                                     : firing_bound_(group.sessions.begin()->second);
  groups_.changed(id);
}

// A timer fires the sessions due by its own time, not by the watermark the
// operator has seen last: asynchronously that may have moved on while the
// task waited for its read, past sessions that the records queued behind the
// task still extend. Every session has a timer at its firing bound, so the
// latest due time fires what the watermark that made it due fires.
void SessionWindowRowOp::on_event_time_timer(std::int64_t time, const std::string& key, Output& out) {
  // Only the asynchronous mode fires by timer; the others fire from their
  // own state on the watermark, and a timer a restore brought along is moot.
  if (!async_state_) return;
  auto slot = keyed_state_();
  std::optional<SessionMap> sessions = slot.get(key);
  if (!sessions) return;
  Batch<Row>::Rows rows;
  const bool fired = fire_due_sessions_(*sessions, time, rows);
  if (!rows.empty()) out.emit_data(Batch<Row>(std::move(rows)));
  if (fired) store_group_(slot, key, *sessions);
}

async::Task<void> SessionWindowRowOp::on_event_time_timers_async(std::vector<std::int64_t> times, std::string key,
                                                                 Output& out) {
  const auto latest = std::max_element(times.begin(), times.end());
  const std::int64_t due = latest != times.end() ? *latest : std::numeric_limits<std::int64_t>::min();
  return fire_async_(std::move(key), due, out);
}

void SessionWindowRowOp::store_group_(KeyedState<std::string, SessionMap>& slot, const std::string& key,
                                      const SessionMap& sessions) {
  if (sessions.empty()) {
    slot.erase(key);
  } else {
    slot.put(key, sessions);
  }
}

async::Task<void> SessionWindowRowOp::fire_async_(std::string key, std::int64_t due, Output& out) {
  auto slot = keyed_state_();
  std::optional<SessionMap> sessions = co_await sql_ops::strict_get_async(slot, key);
  if (!sessions) co_return;
  check_stored_(kSessionSlot, key, *sessions);
  Batch<Row>::Rows rows;
  const bool fired = fire_due_sessions_(*sessions, due, rows);
  if (!rows.empty()) out.emit_data(Batch<Row>(std::move(rows)));
  if (fired) store_group_(slot, key, *sessions);
}

// A row that came after a watermark may run before that watermark's timers
// of its key: they are queued once every row before the watermark is done,
// behind the rows of the key already submitted. So the row first fires what
// the watermark before it made due, as the synchronous path had by then.
async::Task<void> SessionWindowRowOp::fold_async_(KeyedState<std::string, SessionMap> slot, std::string key, Row row,
                                                  std::int64_t t, std::int64_t due, std::int64_t threshold,
                                                  Output& out) {
  std::optional<SessionMap> stored = co_await sql_ops::strict_get_async(slot, key);
  SessionMap sessions = stored ? std::move(*stored) : SessionMap{};
  check_stored_(kSessionSlot, key, sessions);
  Batch<Row>::Rows rows;
  const bool fired = fire_due_sessions_(sessions, due, rows);
  if (!rows.empty()) out.emit_data(Batch<Row>(std::move(rows)));
  const auto start = fold_session_(sessions, row, t, threshold);
  if (!start) {
    if (fired) store_group_(slot, key, sessions);
    co_return;
  }
  slot.put(key, sessions);
  ctx_->timers.register_event_time_timer(firing_bound_(sessions.at(*start)), key);
}

void SessionWindowRowOp::process_async(const Input& element, Output& out, AsyncExecutionController& controller) {
  if (element.kind() != Input::kData) return;
  const std::int64_t due = has_watermark_ ? watermark_ : kNoThreshold;
  const std::int64_t threshold = lateness_threshold_();
  for (const Record<Row>& record : element.batch().rows()) {
    const std::optional<std::int64_t> t = event_time_(record.value);
    if (!t) {
      time_drops_.add(ctx_, 1);
      continue;
    }
    std::string key(group_key_scratch_(record.value));
    AsyncExecutionController::TaskFactory make = [this, slot = keyed_state_(), key, row = record.value, t = *t, due,
                                                  threshold, &out]() {
      return fold_async_(slot, key, row, t, due, threshold, out);
    };
    // Refused only when the stage is cancelled meanwhile.
    if (!controller.submit_with_retry(std::move(key), std::move(make))) return;
  }
}

void SessionWindowRowOp::snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) {
  Operator::snapshot_timers(backend, op, suffix);
  put_watermark_record(backend, op, kWatermarkRecord + suffix, watermark_, has_watermark_);
  if (partitioned_) {
    entries_.snapshot();
    if (values_bound_) values_.snapshot();
    if (!migrated_.empty()) {
      auto slot = session_slot(backend, op);
      for (const std::string& key : migrated_) slot.erase(key);
      migrated_.clear();
    }
    return;
  }
  if (!use_keyed_state_) return;
  auto slot = session_slot(backend, op);
  const Codec<SessionMap> codec = session_map_codec();
  std::string text;
  groups_.take_changes(
      [&](std::string_view key, const SessionGroup* group) {
        text.assign(key);
        if (group == nullptr || group->sessions.empty()) {
          slot.erase(text);
        } else {
          slot.put(text, stored_form_(group->sessions));
        }
      },
      [&](std::string_view key, std::span<const std::byte> bytes) {
        // A spilled group is stored as it was spilled.
        text.assign(key);
        if (auto sessions = codec.decode(bytes)) slot.put(text, *sessions);
      });
}

void SessionWindowRowOp::restore_timers(StateBackend& backend, OperatorId op, const std::string& suffix) {
  Operator::restore_timers(backend, op, suffix);
  const std::string name = kWatermarkRecord + suffix;
  const auto mark = read_watermark_record(backend, op, name);
  if (!mark) return;
  if (mark->size() != kWatermarkRecordBytes) {
    damaged_record_ = name;
    return;
  }
  watermark_ = detail::read_i64_le(mark->data());
  has_watermark_ = (*mark)[8] != std::byte{0};
}

}  // namespace rivul::sql

namespace rivul::sql_ops {

namespace {

// The leading integer of the parameter's text; 0 when absent or unreadable.
std::int64_t session_int_param(const plugin::BuildContext& ctx, std::string_view name) {
  const auto text = param(ctx, name);
  return text ? parse_leading_int64(*text).value_or(0) : 0;
}

}  // namespace

std::shared_ptr<Operator<sql::Row, sql::Row>> make_session_window_row(const plugin::BuildContext& ctx) {
  using config::JsonValue;
  sql::SessionWindowRowOp::Params p;
  p.time_column = param(ctx, "time_column").value_or("");
  if (p.time_column.empty()) throw std::runtime_error("session_window_row: 'time_column' param is required");
  p.gap_ms = session_int_param(ctx, "gap_ms");
  if (p.gap_ms < 1) throw std::runtime_error("session_window_row: 'gap_ms' must be > 0");
  p.group_keys = sql::projection_from_csv(param(ctx, "group_keys").value_or(""));
  p.group_key_outputs = sql::projection_from_csv(param(ctx, "group_key_outputs").value_or(""));
  if (auto start = param(ctx, "window_start_output")) p.window_start_output = *start;
  if (auto end = param(ctx, "window_end_output")) p.window_end_output = *end;

  const auto aggregates = param(ctx, "aggregates");
  if (!aggregates || aggregates->empty()) {
    throw std::runtime_error("session_window_row: 'aggregates' param is required");
  }
  const JsonValue entries = config::parse(*aggregates);
  const auto* list = std::get_if<JsonValue::Array>(&entries.value);
  if (list == nullptr) throw std::runtime_error("session_window_row: 'aggregates' must be JSON array");
  for (const JsonValue& entry : *list) {
    const bool named = entry.kind() == JsonValue::object_kind && entry.contains("name") &&
                       entry.at("name").is<std::string>() && entry.contains("fn") && entry.at("fn").is<std::string>();
    if (!named) throw std::runtime_error("session_window_row: aggregate entry needs string 'name' and 'fn'");
    p.aggs.push_back(sql::read_agg_entry(entry));
  }
  p.allowed_lateness_ms = std::max<std::int64_t>(0, session_int_param(ctx, "allowed_lateness_ms"));
  p.late_records_to_dlq = param(ctx, "late_records_to_dlq").value_or("") == "true";
  if (const std::string schema = param(ctx, "columnar_output").value_or(""); !schema.empty()) {
    p.output_schema = sql::parse_row_schema(schema, sql::row_layout_from_param(param(ctx, "row_layout").value_or("")));
  }
  return std::make_shared<sql::SessionWindowRowOp>(std::move(p));
}

}  // namespace rivul::sql_ops
