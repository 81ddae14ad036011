/*
 * Holds rows back until a watermark reaches their event time, then releases them per partition in
 * (time, arrival number) order, with lags, first values and aggregates added. Data goes from
 * process through admit_, which drops late rows, into a partition's sorted pending list, and the
 * due queue remembers the partition's earliest waiting time. A watermark runs fire_due_, which
 * pops due partitions, drains them through emit_one_ and queues them again for what still waits.
 * The state mode chosen in open decides whether rows go to this table or to the entry lists, and
 * snapshot_timers writes whichever is in use. Watermark and arrival counter are stored beside
 * both.
 */
#include "sql_ops/over/over_aggregate_row.h"

#include "sql_ops/over/over_aggregate_row_impl.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "json/json.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_schema.h"
#include "sql/rows/spill_store.h"
#include "sql_ops/aggregate/agg_kernels.h"
#include "sql_ops/damaged_state.h"
#include "sql_ops/over/over_support.h"
#include "sql_ops/row_operator_support.h"

namespace rivul::sql {

namespace {

using config::JsonValue;
using over_detail::OutputKind;

// Takes the front item of a list read from `head` on; the items taken leave
// the front once they are a quarter of the list, so that a list kept at one
// length (a frame's rows) needs little room past it, and a list left empty
// gives its room back: a partition drained at a watermark would keep room
// for the most rows it ever waited with.
template <typename T>
void drop_front(sql_ops::SlabVector<T>& items, std::uint32_t& head, sql_ops::StateSlab& slab) {
  // The caller must have released or copied what the front item refers to, since only the slot is
  // given up here. With 100 items the first 24 calls just advance `head`; the 25th finds 25 * 4 =
  // 100, moves the remaining 75 to the front and resets `head` to 0. Readers must therefore start
  // at `head`, not at index 0.
  ++head;
  if (head * 4 < items.size()) return;
  const std::size_t left = items.size() - head;
  if (left == 0) {
    items.release(slab);
  } else {
    std::memmove(static_cast<void*>(items.data()), items.data() + head, left * sizeof(T));
    items.truncate(left);
  }
  head = 0;
}



}  // namespace

// Derives from the outputs what a partition has to keep: the largest lag offset, whether the first
// row is needed, and the widest row and range frames. One set of kept rows then serves all the
// outputs.
OverAggregateRowOp::OverAggregateRowOp(Params p)
    : time_column_(std::move(p.time_column)),
      partition_columns_(std::move(p.partition_columns)),
      specs_(std::move(p.specs)),
      parts_(partition_columns_.size()),
      time_handle_(time_column_),
      partition_key_columns_(partition_columns_),
      row_key_name_(config::InternedName::intern(kRowKeyColumn)) {
  aggs_.reserve(specs_.size());
  for (const OverSpec& spec : specs_) {
    const OutputKind kind = over_detail::output_kind(spec.fn);
    kinds_.push_back(kind);
    if (kind == OutputKind::lag) max_lag_ = std::max(max_lag_, spec.lag_offset);
    if (kind == OutputKind::first_value) keeps_first_row_ = true;
    // aggs_ gets an entry for the other kinds too, so that aggs_, kinds_, specs_ and cells_ share
    // one index per output.
    if (kind == OutputKind::running) {
      aggs_.push_back(make_agg_spec(spec.name.view(), spec.fn, spec.input_column));
    } else {
      // Read through its input handle only; never folded.
      AggSpec placeholder;
      placeholder.name = spec.name;
      placeholder.fn = spec.fn;
      placeholder.input_column = spec.input_column;
      placeholder.input = operators::ColumnHandle(spec.input_column);
      aggs_.push_back(std::move(placeholder));
    }
    // Mode 1 counts preceding rows and mode 2 measures a distance in time. The two maxima are kept
    // apart because eviction must satisfy both.
    if (spec.frame_mode == 1) {
      has_frames_ = true;
      max_rows_frame_ = std::max(max_rows_frame_, spec.frame_start);
    } else if (spec.frame_mode == 2) {
      has_frames_ = true;
      max_range_frame_ = std::max(max_range_frame_, spec.frame_start);
    }
  }
  cells_.resize(specs_.size());

  // Record batches out when every output has a column: each column holds
  // the output a row of the row form would hold under its name (of two
  // outputs of one name the later, a lag only when no other has it) or the
  // input column of that name.
  if (p.output_schema.empty()) return;
  std::vector<RowColumn> outputs;
  std::vector<bool> placed(specs_.size(), false);
  for (const RowColumn& column : p.output_schema) {
    int source = -1;
    for (std::size_t i = 0; i < specs_.size(); ++i) {
      if (specs_[i].name.view() != column.name) continue;
      // Picks the same winner as assemble_row_ does for rows. With output 0 a sum and output 1 a
      // lag, both named x, the lag finds a source that is not a lag and leaves it at 0; in the
      // opposite order the sum replaces the lag.
      if (kinds_[i] != OutputKind::lag || source < 0 || kinds_[static_cast<std::size_t>(source)] == OutputKind::lag) {
        source = static_cast<int>(i);
      }
      placed[i] = true;
    }
    output_of_column_.push_back(source);
    if (source >= 0) outputs.push_back(column);
  }
  // An output without a column would be lost in a record batch, so a single one turns the columnar
  // form off and the operator emits rows. An output hidden behind another of its name counts as
  // placed. A source of -1 marks a column copied from the input.
  if (std::find(placed.begin(), placed.end(), false) != placed.end()) {
    output_of_column_.clear();
    return;
  }
  output_schema_ = std::move(p.output_schema);
  cell_ptrs_.resize(outputs.size());
  columnar_out_.emplace(std::move(outputs));
}

OverAggregateRowOp::~OverAggregateRowOp() = default;

KeyedState<std::string, OverPartState> OverAggregateRowOp::keyed_state_() const {
  return ctx_->keyed_state<std::string, PartState>(over_detail::kSlot, string_codec(), part_state_codec());
}

// --- Rows -------------------------------------------------------------------

std::optional<std::int64_t> OverAggregateRowOp::ts_of_(const Row& row) const {
  return over_detail::event_time(*operators::row_cell(row, time_handle_));
}

// The returned view points into key_scratch_ and holds only until that buffer is written again,
// which pack_key_ and load_keyed_slot_ also do.
std::string_view OverAggregateRowOp::partition_key_(const Row& row) {
  partition_key_columns_.joined_into(row, key_scratch_);
  return key_scratch_;
}

// Builds the key under which the table finds a partition, in the order of the partition columns.
// Without partition columns no cell is added, so all rows share one partition. The view lives in
// key_scratch_, as for partition_key_.
std::string_view OverAggregateRowOp::pack_key_(const Row& row) {
  sql_ops::PackedKey key(key_scratch_);
  for (std::size_t i = 0; i < partition_key_columns_.size(); ++i) key.add(partition_key_columns_.cell(row, i));
  return key_scratch_;
}

// A row at the watermark itself is already late, because that time has been released: with the
// watermark at 100, time 100 is refused and 101 admitted. `t` is set only when the result is true.
bool OverAggregateRowOp::admissible_(const Row& row, std::int64_t& t) const {
  const std::optional<std::int64_t> time = ts_of_(row);
  if (!time || (has_wm_ && *time <= wm_)) return false;
  t = *time;
  return true;
}

// --- Open, checkpoints and restore ------------------------------------------

void OverAggregateRowOp::open() {
  // restore_timers only notes a record that is too short; the failure is raised here, before any
  // state is bound.
  if (damaged_record_) throw std::runtime_error(sql_ops::damaged_state_text(*damaged_record_, ""));
  StateBackend* backend = ctx_ != nullptr ? ctx_->state_backend : nullptr;
  async_backend_ = backend != nullptr && backend->supports_async_get();
  sync_backend_ = backend != nullptr && !async_backend_;
  persist_ = sync_backend_;
  if (ctx_ == nullptr) return;
  const std::shared_ptr<MemoryBudget>& budget = ctx_->memory_budget;
  const bool entries =
      entries_meta_.bind(ctx_, over_detail::kMeta, part_state_codec(), over_meta_bytes, std::string(), false);
  mode_ = sql_ops::choose_state_mode(ctx_, entries, true);
  // The three lists describe the same partitions, so they must all bind and must agree on whether
  // a stored layout was restored. A mixture would pair the aggregates of one checkpoint with the
  // rows of another.
  if (mode_ == sql_ops::StateMode::entries) {
    const bool pending = entries_pending_.bind(ctx_, over_detail::kPending, row_json_codec(), over_row_bytes,
                                               std::string(), false);
    const bool history = entries_history_.bind(ctx_, over_detail::kHistory, row_json_codec(), over_row_bytes,
                                               std::string(), false);
    const bool stored = entries_meta_.restored_layout();
    if (!pending || !history || entries_pending_.restored_layout() != stored ||
        entries_history_.restored_layout() != stored) {
      throw_spill_error("inconsistent OVER entry format");
    }
    due_.bind(budget);
    open_entries_(sync_backend_ && !stored);
    return;
  }
  // The row lists' markers without the meta list's are no layout at all.
  if (backend != nullptr) {
    // Both spellings of the marker's key are looked up, the prefixed one and the bare one, as
    // restore_timers does for the watermark record.
    for (const char* list : {over_detail::kPending, over_detail::kHistory}) {
      const std::string marker = std::string(list) + ".format";
      if (backend->get(ctx_->operator_id, StateBackend::prefix_operator_key_(marker)) ||
          backend->get(ctx_->operator_id, marker)) {
        throw_spill_error("inconsistent OVER entry format");
      }
    }
  }
  due_.bind(budget);
  if (mode_ == sql_ops::StateMode::async) return open_async_();
  // Without a spill directory the table never spills: it charges the
  // partitions to the budget, and a refusal fails the stage.
  if (mode_ == sql_ops::StateMode::budgeted) {
    // The budget and the change tracking are set up before the keyed slot is loaded, since loading
    // already commits partitions and commit_ does nothing on a table without a budget.
    parts_.bind(budget);
    held_charge_.emplace(budget, MemoryCategory::State, 0);
  }
  parts_.track_changes(persist_);
  // Loads only into an empty table, so partitions already held are not overlaid with their stored
  // form.
  if (persist_ && parts_.empty()) load_keyed_slot_();
}

// Rebuilds the table from the checkpoint: the stored rows are packed into the slab, aggregates are
// moved over, and a partition with waiting rows is put back in the due queue. Empty stored states
// create no partition.
void OverAggregateRowOp::load_keyed_slot_() {
  parts_.restore(keyed_state_(), [&](std::string_view packed, const PartState& stored) {
    if (stored.empty()) return;
    PartState state = stored;
    sql_ops::PackedKey::key_text(packed, key_scratch_);
    adopt_stored_aggs_(state, over_detail::kSlot, key_scratch_);
    state.pending.for_each([&](const OverPendingRows::Key& k, const Row&) {
      // Keeps new arrival numbers above all restored ones, even when the watermark record carried
      // no counter. A waiting row numbered 41 raises next_seq_ to 42; a reused number at the same
      // time would be taken for a duplicate by add_pending_ and the row lost.
      if (k.second + 1 > next_seq_) next_seq_ = k.second + 1;
    });
    const PartId id = partition_(packed);
    Partition& part = parts_.value(id);
    sql_ops::StateSlab& slab = parts_.slab();
    part.aggs = std::move(state.aggs);
    part.next_seq = state.next_seq;
    if (state.first_row) part.first = hold_(*state.first_row);
    for (const Row& row : state.history) part.history.push_back(slab, hold_(row));
    for (const auto& [time, row] : state.frame_rows) part.frames.push_back(slab, FrameRow{time, hold_(row)});
    state.pending.for_each([&](const OverPendingRows::Key& k, const Row& row) { add_pending_(part, k, row); });
    if (part.waiting()) due_.lower(due_id_(id), part.front_key().first);
    commit_(id);
  });
}

// A new partition gets one aggregate state per output at once, because the emitting code indexes
// aggs by output without checking the size.
OverAggregateRowOp::PartId OverAggregateRowOp::partition_(std::string_view key, std::uint64_t hash) {
  bool added = false;
  const PartId id = parts_.find_or_add(key, hash, added);
  if (added) parts_.value(id).aggs.resize(specs_.size());
  return id;
}

// Gives the partition its handle in the due queue on first use and remembers it in the partition.
// by_due_id_ holds the way back, which fire_due_ needs to get from a popped id to its partition.
sql_ops::DueQueue::Id OverAggregateRowOp::due_id_(PartId part) {
  sql_ops::DueQueue::Id& id = parts_.value(part).due_id;
  if (id != kNoDueId) return id;
  // Partitions of one due time leave in the order of their key texts.
  std::string text;
  parts_.key_text(part, text);
  id = due_.id(text);
  if (id >= by_due_id_.size()) by_due_id_.resize(id + 1, Parts::kNone);
  by_due_id_[id] = part;
  return id;
}

// Three outputs accept a stored list of no states, which becomes three fresh ones, or of exactly
// three. Two or four stored states are reported as damaged, since states are matched to outputs by
// position alone.
void OverAggregateRowOp::adopt_stored_aggs_(PartState& state, std::string_view slot, std::string_view key) const {
  // A partition stored before its first release has no states yet; one
  // stored for other outputs is not state these outputs can go on from.
  if (state.aggs.empty()) {
    state.aggs.resize(specs_.size());
  } else if (state.aggs.size() != specs_.size()) {
    throw std::runtime_error(sql_ops::damaged_state_text(slot, key));
  }
}

void OverAggregateRowOp::snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) {
  Operator::snapshot_timers(backend, op, suffix);
  if (mode_ == sql_ops::StateMode::entries) {
    entries_meta_.snapshot();
    entries_pending_.snapshot();
    entries_history_.snapshot();
    // The lists are written first and the old slot's keys erased after them, within the same
    // checkpoint, so a migrated partition is not left in both forms for a later restore.
    if (sync_backend_ && !migrated_.empty()) {
      auto slot = keyed_state_();
      for (const std::string& key : migrated_) slot.erase(key);
      migrated_.clear();
    }
  } else if (persist_) {
    // Has to precede write_changes, whose callback writes only what the partitions themselves
    // hold.
    materialize_batch_rows_();
    KeyedState<std::string, PartState> slot(backend, op, over_detail::kSlot, string_codec(), part_state_codec());
    const Codec<PartState> codec = part_state_codec();
    // Stored with the rows it keeps as the rows they are.
    PartState state;
    // `state` is reused for one partition after another, so the callback must assign or clear each
    // of its fields; a field left alone would carry the previous partition's rows into this
    // record. The loops begin at the heads because slots before them were already taken and their
    // blocks released.
    parts_.write_changes(slot, [&](const Partition& part, Bytes& out) {
      state.aggs = part.aggs;
      state.first_row.reset();
      if (part.first) state.first_row = sql_ops::unpack_row(part.first.row(), shapes_);
      state.history.clear();
      for (std::uint32_t i = part.history_head; i < part.history.size(); ++i) {
        state.history.push_back(sql_ops::unpack_row(part.history[i].row(), shapes_));
      }
      state.frame_rows.clear();
      for (std::uint32_t i = part.frame_head; i < part.frames.size(); ++i) {
        state.frame_rows.emplace_back(part.frames[i].t, sql_ops::unpack_row(part.frames[i].row.row(), shapes_));
      }
      state.next_seq = part.next_seq;
      state.pending = OverPendingRows();
      for (std::uint32_t i = part.head; i < part.pending.size(); ++i) {
        state.pending.insert(part.pending[i].key(), sql_ops::unpack_row(part.pending[i].row.row(), shapes_));
      }
      codec.encode_into(state, out);
    });
  }
  // The record is the watermark in bytes 0 to 7, a flag in byte 8 telling whether there is one,
  // and the arrival counter from byte 9, both numbers little endian. A counter of 258 puts 2 in
  // byte 9 and 1 in byte 10. It is written in all state modes.
  Bytes mark(over_detail::kWatermarkRecordBytes);
  detail::write_i64_le(mark.data(), wm_);
  mark[8] = std::byte{has_wm_ ? std::uint8_t{1} : std::uint8_t{0}};
  for (int i = 0; i < 8; ++i) mark[9 + static_cast<std::size_t>(i)] = std::byte(next_seq_ >> (8 * i));
  backend.put(op, StateBackend::prefix_operator_key_(over_detail::kWatermarkRecord + suffix), detail::chars(mark));
}

void OverAggregateRowOp::restore_timers(StateBackend& backend, OperatorId op, const std::string& suffix) {
  Operator::restore_timers(backend, op, suffix);
  const std::string name = over_detail::kWatermarkRecord + suffix;
  auto mark = backend.get(op, StateBackend::prefix_operator_key_(name));
  if (!mark) mark = backend.get(op, name);
  if (!mark) return;
  // 9 bytes: a record written before the arrival counter was kept.
  if (mark->size() < 9) {
    damaged_record_ = name;
    return;
  }
  wm_ = detail::read_i64_le(mark->data());
  has_wm_ = (*mark)[8] != std::byte{0};
  if (mark->size() < over_detail::kWatermarkRecordBytes) return;
  std::uint64_t seq = 0;
  for (std::size_t i = 0; i < 8; ++i) seq |= std::to_integer<std::uint64_t>((*mark)[9 + i]) << (8 * i);
  // The maximum keeps the counter from moving back below numbers already given out.
  next_seq_ = std::max(next_seq_, seq);
}

// --- The record path ----------------------------------------------------------

void OverAggregateRowOp::process(const Input& element, Output& out) {
  // admit_ moves the rows out of the list it gets, so a const element's rows are copied first,
  // while the overload below hands over the element's own.
  if (element.is_data()) {
    Batch<Row>::Rows rows = element.batch().rows();
    admit_(rows);
    return;
  }
  control_(element, out);
}

void OverAggregateRowOp::process(Input&& element, Output& out) {
  if (element.is_data()) {
    admit_(element.batch().rows());
    return;
  }
  control_(element, out);
}

void OverAggregateRowOp::control_(const Input& element, Output& out) {
  sql_ops::forward_firing(*this, element, out, [this](Watermark w, Output& o) {
    if (mode_ == sql_ops::StateMode::entries) {
      fire_entries_(w.timestamp, o);
    } else {
      fire_due_(w.timestamp, o);
    }
  });
}

void OverAggregateRowOp::on_watermark(Watermark watermark, Output& out) {
  // Asynchronously the stage ran the due timers as tasks before this
  // watermark; an idle one leaves them registered.
  if (async_backend_) {
    out.emit_watermark(watermark);
    return;
  }
  Operator::on_watermark(watermark, out);
}

// The watermark only moves forward, and idle ones do not count. has_wm_ lets the first be accepted
// whatever value wm_ starts with, and until then admissible_ treats no row as late.
void OverAggregateRowOp::on_watermark_observed(Watermark watermark) {
  if (watermark.idle) return;
  if (!has_wm_ || watermark.timestamp > wm_) wm_ = watermark.timestamp;
  has_wm_ = true;
}

// Rows without a usable time and late rows are counted together and reported once per batch. The
// others are moved on to the storage of the current mode.
void OverAggregateRowOp::admit_(Batch<Row>::Rows& rows) {
  std::uint64_t dropped = 0;
  for (Record<Row>& record : rows) {
    std::int64_t t = 0;
    if (!admissible_(record.value, t)) {
      ++dropped;
      continue;
    }
    if (mode_ == sql_ops::StateMode::entries) {
      admit_entry_(std::move(record.value), t);
    } else {
      handle_record_loaded_(std::move(record.value), t);
    }
  }
  time_drops_.add(ctx_, dropped);
}

void OverAggregateRowOp::handle_record_loaded_(Row&& row, std::int64_t t) {
  const PartId id = partition_(pack_key_(row));
  Partition& part = parts_.value(id);
  // The arrival number breaks ties between equal times, so such rows leave in the order they came.
  const OverPendingRows::Key at{t, next_seq_++};
  // Must be worked out before the insert, which may change the front. If the front is (50, 3), a
  // row at 40 lowers the due time to 40, while another at 50 gets a higher number, sorts behind
  // and leaves the queue alone.
  const bool first = !part.waiting() || at < part.front_key();
  add_pending_(part, at, row);
  if (first) due_.lower(due_id_(id), t);
  parts_.changed(id);
  commit_(id);
}

// Keeps `pending` sorted by (time, arrival number) from `head` on. Adding (20, 2) to (10, 0), (30,
// 1) fails the check against the last key, and the search over the live part yields place 1. A key
// already present returns false before the row is packed, so no block is left without an owner.
bool OverAggregateRowOp::add_pending_(Partition& part, OverPendingRows::Key at, const Row& row) {
  sql_ops::SlabVector<PendingRow>& pending = part.pending;
  // Rows mostly come in time order: most go to the end.
  std::size_t place = pending.size();
  if (part.waiting() && !(part.pending[place - 1].key() < at)) {
    const auto found = std::lower_bound(pending.begin() + part.head, pending.end(), at,
                                        [](const PendingRow& p, const OverPendingRows::Key& k) { return p.key() < k; });
    if (found != pending.end() && found->key() == at) return false;
    place = static_cast<std::size_t>(found - pending.begin());
  }
  pending.insert(parts_.slab(), place, PendingRow{at.first, at.second, hold_(row)});
  return true;
}

// Packs the row through the shared scratch buffer into a slab block. The block belongs to the
// caller, which must store it in a partition or release it.
sql_ops::HeldRow OverAggregateRowOp::hold_(const Row& row) {
  sql_ops::pack_row(row, shapes_, pack_scratch_);
  return sql_ops::HeldRow::hold(parts_.slab(), pack_scratch_);
}

// Needs a waiting row. The row is unpacked before its block is released, because the packed form
// is read from that block, and the slot is dropped last.
Row OverAggregateRowOp::take_pending_(Partition& part) {
  sql_ops::SlabVector<PendingRow>& pending = part.pending;
  const sql_ops::HeldRow held = pending[part.head].row;
  // With room for the outputs the row leaves with.
  Row row = sql_ops::unpack_row(held.row(), shapes_, {}, specs_.size());
  held.release(parts_.slab());
  drop_front(pending, part.head, parts_.slab());
  return row;
}

// Brings the budget up to date after a partition changed; call it once the change is complete.
// Unlike the table's own charge, the size of the aggregate states has to be measured here.
void OverAggregateRowOp::commit_(PartId id) {
  if (!parts_.budgeted()) return;
  Partition& part = parts_.value(id);
  // The table charges its entries and slab; the rows of their states, outside it, go with the held batches.
  const std::uint64_t size = over_states_bytes(part.aggs);
  if (size != part.charged) {
    // The difference is unsigned and wraps when the states shrink, yet the sum is right: a total
    // of 500 with a partition going from 100 to 80 ends at 480.
    part_bytes_ += size - part.charged;
    part.charged = size;
    charge_held_();
  }
  parts_.commit(id);
}

void OverAggregateRowOp::charge_held_() {
  if (held_charge_) held_charge_->resize(held_bytes_ + part_bytes_);
}

// Releases all that is due up to and including the watermark, sending it in pieces of about
// kOverReleaseBatch so that a large release does not build up in one batch.
void OverAggregateRowOp::fire_due_(std::int64_t watermark, Output& out) {
  Release release;
  release_batch_rows_(watermark, release, out);
  while (const auto id = due_.pop_due(watermark)) {
    const PartId part = by_due_id_[*id];
    Partition& p = parts_.value(part);
    drain_partition_(p, watermark, std::nullopt, release, out);
    // After draining, the front lies past the watermark, so the partition goes back under a time
    // this loop will not pop again. Without this its remaining rows would never be released.
    if (p.waiting()) due_.set(*id, p.front_key().first);
    parts_.changed(part);
    commit_(part);
    if (release.rows.size() >= kOverReleaseBatch) flush_rows_(release, out);
    if (release.at.size() >= kOverReleaseBatch) flush_columns_(release, out);
  }
  flush_rows_(release, out);
  flush_columns_(release, out);
}

void OverAggregateRowOp::drain_due_(PartState& state, std::int64_t limit, Batch<Row>::Rows& out) {
  while (!state.pending.empty() && state.pending.front_key().first <= limit) {
    const std::int64_t t = state.pending.front_key().first;
    emit_one_(state, state.take_pending(), t, out);
  }
}

// `limit` is inclusive and `before` exclusive. With limit 100 and before (90, 7), the row (90, 6)
// leaves and the drain stops at (90, 7); without `before` only the limit counts.
void OverAggregateRowOp::drain_partition_(Partition& part, std::int64_t limit,
                                          std::optional<OverPendingRows::Key> before, Release& release,
                                          Output& out) {
  while (part.waiting()) {
    const OverPendingRows::Key next = part.front_key();
    if (next.first > limit || (before && !(next < *before))) break;
    // Column output gathered earlier goes out before a row is added, so the released order is
    // kept.
    flush_columns_(release, out);
    emit_one_(part, take_pending_(part), next.first, release.rows);
  }
}

void OverAggregateRowOp::flush_rows_(Release& release, Output& out) {
  if (!release.rows.empty()) out.emit_data(Batch<Row>(std::exchange(release.rows, {})));
}

// The form for a state held as unpacked rows. The row joins the frame, and if needed becomes the
// first row, before its output is made, so it sees itself there; it joins the lag history only
// afterwards, so a lag of 1 reads the row before it.
void OverAggregateRowOp::emit_one_(PartState& state, Row row, std::int64_t t, Batch<Row>::Rows& out) {
  if (has_frames_) {
    state.push_frame_row(t, row);
    const auto keep = static_cast<std::uint64_t>(max_rows_frame_) + 1;
    // The oldest row goes only when it is outside both the largest row frame and the largest
    // range. With 2 preceding rows at most, 3 rows stay however old they are, and more stay while
    // the range still reaches them.
    while (state.frame_rows.size() > keep &&
           over_detail::older_than(state.frame_rows.back().first, state.frame_rows.front().first, max_range_frame_)) {
      state.pop_frame_row();
    }
  }
  if (keeps_first_row_ && !state.first_row) state.set_first_row(row);
  std::optional<Row> kept;
  // The copy is needed because output_row_ takes the row itself.
  if (max_lag_ >= 1) kept = row;
  const auto& history = state.history;
  const auto& frames = state.frame_rows;
  const auto lag_at = [&](std::size_t i) -> const Row& { return history[i]; };
  const auto frame_at = [&](std::size_t i) -> const Row& { return frames[i].second; };
  out.push_back(Record<Row>{
      output_row_(
          std::move(row), t, [&](std::size_t i) { return &state.aggs[i]; }, row_first_cell_(first_row_(state.first_row)),
          history.size(), row_lag_cell_(lag_at), frames.size(), row_frame_fold_(frame_at),
          [&](std::size_t i) { return frames[i].first; }, nullptr),
      std::nullopt, std::nullopt});
  if (kept) {
    state.push_history(std::move(*kept));
    while (state.history.size() > static_cast<std::uint64_t>(max_lag_)) state.pop_history();
  }
}

// The packed counterpart, with the same order: frame and first row before the output, lag history
// after it. keep_released_ packs the row while it is still intact and returns the block that is to
// enter the history.
void OverAggregateRowOp::emit_one_(Partition& part, Row row, std::int64_t t, Batch<Row>::Rows& out) {
  const sql_ops::HeldRow lag = keep_released_(part, row, t);
  with_partition_rows_(part, [&](const auto&... kept) {
    out.push_back(Record<Row>{
        output_row_(std::move(row), t, [&](std::size_t i) { return &part.aggs[i]; }, kept..., nullptr), std::nullopt,
        std::nullopt});
  });
  if (lag) keep_for_lag_(part, lag);
}

sql_ops::HeldRow OverAggregateRowOp::keep_released_(Partition& part, const Row& row, std::int64_t t) {
  const bool first = keeps_first_row_ && !part.first;
  // When no output will look back at this row it is not packed at all. A first_value output alone
  // needs just the partition's first row.
  if (!has_frames_ && max_lag_ < 1 && !first) return {};
  sql_ops::StateSlab& slab = parts_.slab();
  const sql_ops::HeldRow held = hold_(row);
  if (has_frames_) {
    part.frames.push_back(slab, FrameRow{t, held});
    const auto keep = static_cast<std::uint64_t>(max_rows_frame_) + 1;
    // At least one row is kept, so the row just added is not evicted and `held` can still be
    // copied below.
    while (part.frame_count() > keep && over_detail::older_than(part.frames[part.frames.size() - 1].t,
                                                                part.frames[part.frame_head].t, max_range_frame_)) {
      part.frames[part.frame_head].row.release(slab);
      drop_front(part.frames, part.frame_head, slab);
    }
  }
  // One block per place that keeps the row, each given back on its own.
  const auto copy = [&] {
    return sql_ops::HeldRow::hold(slab, std::string_view(reinterpret_cast<const char*>(held.block()), held.row().size()));
  };
  const bool framed = has_frames_;
  // The original block goes to the first taker in the order frame, first row, lag, and later
  // takers get copies. A row needed by all three occupies three blocks; one needed for the lag
  // alone is returned without a copy.
  if (first) part.first = framed ? copy() : held;
  if (max_lag_ < 1) return {};
  return framed || first ? copy() : held;
}

// Takes over the block. With a largest lag of 2, adding a third row releases the oldest one's
// block and then drops its slot.
void OverAggregateRowOp::keep_for_lag_(Partition& part, sql_ops::HeldRow held) {
  sql_ops::StateSlab& slab = parts_.slab();
  part.history.push_back(slab, held);
  while (part.lag_count() > static_cast<std::uint64_t>(max_lag_)) {
    part.history[part.history_head].release(slab);
    drop_front(part.history, part.history_head, slab);
  }
}

// A column that the row's shape lacks reads as null, so rows of differing columns can share a
// partition.
config::JsonValue OverAggregateRowOp::packed_cell_(sql_ops::PackedRow row, const operators::ColumnHandle& column) const {
  const int place = shapes_.place(row.shape(), column.interned);
  return place < 0 ? config::JsonValue() : row.cell(static_cast<std::size_t>(place)).value();
}

// Turns the input row into the output row: the row key column is removed and the computed cells
// are moved in, which leaves cells_ to be filled anew for the next row. Output names that match an
// input column replace its value.
void OverAggregateRowOp::assemble_row_(Row& row) {
  row.erase(kRowKeyColumn);
  // The lags first, then the others, each in output order: of two outputs
  // of one name the later one stays.
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    if (kinds_[i] == OutputKind::lag) row[specs_[i].name] = std::move(cells_[i]);
  }
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    if (kinds_[i] != OutputKind::lag && kinds_[i] != OutputKind::unknown) row[specs_[i].name] = std::move(cells_[i]);
  }
}

}  // namespace rivul::sql

namespace rivul::sql_ops {

std::shared_ptr<Operator<sql::Row, sql::Row>> make_over_aggregate_row(const plugin::BuildContext& ctx) {
  constexpr char kKind[] = "over_aggregate_row";
  sql::OverAggregateRowOp::Params p;
  p.time_column = param(ctx, "time_column").value_or("");
  if (p.time_column.empty()) throw std::runtime_error("over_aggregate_row: 'time_column' param is required");
  p.partition_columns = sql::projection_from_csv(param(ctx, "partition_columns").value_or(""));
  p.specs = sql::read_over_outputs(ctx, kKind);
  // Bad outputs are refused here by name, before the operator exists. The constructor relies on
  // it: it does no checks of its own and would build a placeholder for an unknown function.
  for (const sql::OverSpec& spec : p.specs) {
    const std::string prefix = std::string(kKind) + ": output '" + spec.name.str() + "': ";
    if (sql::over_detail::output_kind(spec.fn) == sql::over_detail::OutputKind::unknown) {
      throw std::runtime_error(prefix + "unknown function '" + spec.fn + "'");
    }
    if (spec.fn == "lag" && spec.lag_offset < 1) {
      throw std::runtime_error(prefix + "'lag_offset' must be at least 1, got " + std::to_string(spec.lag_offset));
    }
    if (spec.frame_mode < 0 || spec.frame_mode > 2) {
      throw std::runtime_error(prefix + "'frame_mode' must be 0, 1 or 2, got " + std::to_string(spec.frame_mode));
    }
    // Checked whatever the frame mode. The eviction code converts the largest row frame plus one
    // to an unsigned count, so negative sizes must not get that far.
    if (spec.frame_start < 0) {
      throw std::runtime_error(prefix + "'frame_start' must not be negative, got " +
                               std::to_string(spec.frame_start));
    }
  }
  // Without this parameter the schema stays empty, the constructor stops before planning columns,
  // and "row_layout" is not read.
  if (const std::string schema = param(ctx, "columnar_output").value_or(""); !schema.empty()) {
    p.output_schema = sql::parse_row_schema(schema, sql::row_layout_from_param(param(ctx, "row_layout").value_or("")));
  }
  return std::make_shared<sql::OverAggregateRowOp>(std::move(p));
}

}  // namespace rivul::sql_ops
