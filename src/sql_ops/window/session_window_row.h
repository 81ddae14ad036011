#pragma once

// "session_window_row": the event-time session windows of a GROUP BY over
// SESSION(t, gap). Each group keeps its sessions; a row within the gap of a
// session joins it, a row within the gap of two merges them, and a session
// fires, one output row, once the watermark reaches its last time plus the
// gap plus the allowed lateness. A row that would open a session the
// watermark has already closed is late and dropped.
//
// The sessions live in one of three places, chosen at open: in memory under
// the operator's budget, spilling to disk when it runs short, and written to
// the keyed slot "session" at checkpoints; in partitioned lists on local disk
// ("sesswin.entries", with the values of value-splitting aggregates in
// "sesswin.values") when the job has a budget and a spill directory; or, on
// a backend that reads asynchronously, in the slot "session" alone, read and
// written per row, firing through event-time timers.

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <span>
#include <vector>

#include "json/interned_name.h"
#include "json/string_hash.h"
#include "operators/build_context.h"
#include "operators/operator_base.h"
#include "sql/rows/row.h"
#include "sql/rows/row_column.h"
#include "sql/rows/row_columnar_output.h"
#include "sql_ops/aggregate/agg_spec.h"
#include "sql_ops/aggregate/columnar_fold.h"
#include "sql_ops/aggregate/compact_states.h"
#include "sql_ops/key_text.h"
#include "sql_ops/row_operator_support.h"
#include "sql_ops/partitioned_list.h"
#include "sql_ops/state_table.h"
#include "sql_ops/window/session_state.h"
#include "sql_ops/window/window_columnar.h"
#include "sql_ops/window/window_value_cell.h"
#include "state/keyed_state.h"

namespace rivul::sql {

class SessionWindowRowOp final : public Operator<Row, Row> {
 public:
  using Session = sql::Session;
  using SessionMap = sql::SessionMap;

  // What the factory read from the parameters.
  struct Params {
    std::string time_column;
    std::int64_t gap_ms = 0;  // at least 1
    std::vector<std::string> group_keys;
    std::vector<std::string> group_key_outputs;  // one per group key, else the keys' own names
    std::string window_start_output = "window_start";
    std::string window_end_output = "window_end";
    std::vector<AggSpec> aggs;
    std::int64_t allowed_lateness_ms = 0;  // never negative
    bool late_records_to_dlq = false;
    // The columns of the output rows as record batches; empty: rows only.
    std::vector<RowColumn> output_schema;
  };

  // Throws std::runtime_error for a gap below 1.
  explicit SessionWindowRowOp(Params params);

  void open() override;
  void process(const Input& element, Output& out) override;
  bool supports_columnar() const override { return !async_state_; }
  bool process_columnar(const Input& element, Output& out) override;
  bool supports_async() const override { return async_state_; }
  void process_async(const Input& element, Output& out, AsyncExecutionController& controller) override;
  bool coalesce_reads() const override { return true; }
  bool fires_state_touching_timers() const override { return async_state_; }
  bool fires_async_event_time_timers() const override { return async_state_; }
  void on_watermark(Watermark watermark, Output& out) override;
  void on_watermark_observed(Watermark watermark) override;
  void on_event_time_timer(std::int64_t time, const std::string& key, Output& out) override;
  async::Task<void> on_event_time_timers_async(std::vector<std::int64_t> times, std::string key,
                                               Output& out) override;
  void snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) override;
  void restore_timers(StateBackend& backend, OperatorId op, const std::string& suffix) override;
  std::string name() const override { return "session_window_row"; }
  // Says how many rows were dropped for their event time.
  void close() override { time_drops_.report(ctx_, name()); }

 private:
  // One group's sessions in memory.
  struct SessionGroup {
    SessionMap sessions;
    // The columnar fold's place of the group in the batch it is at.
    std::uint64_t fold_epoch = 0;
    std::uint32_t fold_place = 0;
    // The firing bound of its first session as of its last change; the
    // lowest int64 when that is to be read from the session.
    std::int64_t due = std::numeric_limits<std::int64_t>::min();
    // Under a budget: what its sessions held of the heap at its last commit.
    std::uint64_t apart = 0;
  };
  // The groups in memory by their packed keys (sql_ops/packed_key.h).
  using Groups = sql_ops::StateTable<SessionGroup>;
  using GroupId = Groups::Id;
  // What the columnar fold of one batch reads.
  struct ColumnarFold;

  // Rows: the event time, the group key and the key cells of a new session.
  std::optional<std::int64_t> event_time_(const Row& row) const;
  std::string_view group_key_scratch_(const Row& row);
  // The row's packed key, in packed_scratch_.
  std::string_view packed_key_(const Row& row);
  Session new_session_(std::int64_t t, Row key_row) const;
  Row key_row_of_(const Row& row) const;
  void key_cells_into_(const Row& row, Row& keys) const;
  // Puts a new session at t into the map, in a spare node when there is one,
  // its key cells left for the caller to set.
  SessionMap::iterator open_session_(SessionMap& sessions, std::int64_t t);
  // Keeps the nodes of sessions that fired for the sessions that open next;
  // in memory without a budget only, and as many as a few batches open.
  void keep_spares_();
  // A fired session's key row takes room for its output row's other cells:
  // a session held keeps only its key cells.
  std::size_t output_width_() const noexcept { return group_key_outputs_.size() + aggs_.size() + 2; }
  std::int64_t lateness_threshold_() const;
  bool is_late_(std::int64_t t, std::int64_t threshold) const;
  std::int64_t firing_bound_(const Session& session) const;
  void emit_late_(const Row& row);
  // In memory, for aggregates that compact words hold, a session keeps the
  // words until a path needs its states: these make them (exactly from the
  // words), fold a row or a run of rows into whichever it keeps, and read
  // its states (from the words into room the next call reuses).
  void general_(Session& session) const;
  void fold_row_into_(Session& session, const Row& row) const;
  void fold_run_into_(Session& session, std::span<const VecAggCol> columns, std::span<const std::int64_t> rows) const;
  std::span<const AggState> states_of_(const Session& session) const;
  // A restored session takes words when they stand for its states exactly.
  void compact_restored_(Session& session) const;
  // Folds `from` into `into`, word by word while both keep words and the
  // merged ones stay exact, else as states.
  void merge_(Session& into, Session& from) const;

  // Session assignment and firing, shared by the modes.
  void handle_record_(const Row& row);
  void handle_record_loaded_(const Row& row, std::int64_t t);
  // The start of the session now holding the row, or nothing for a late row.
  std::optional<std::int64_t> fold_session_(SessionMap& sessions, const Row& row, std::int64_t t,
                                            std::int64_t threshold);
  // Gathers the sessions within the gap of t into one, earliest first; end
  // when there was none.
  SessionMap::iterator gather_(SessionMap& sessions, std::int64_t t);
  bool fire_due_sessions_(SessionMap& sessions, std::int64_t watermark, Batch<Row>::Rows& out) const;
  void fire_due_(std::int64_t watermark, Output& out);
  // The output row of a session that fires, taking its key cells.
  Record<Row> output_record_(Session&& session) const;
  // Appends a fired session to the columnar output; false when its cells do
  // not fit the columns, and nothing was appended.
  bool append_columnar_(const Session& session);
  // A group that changed, or left: its next firing is read anew, and the
  // slot "session" follows at the next checkpoint.
  void mark_dirty_(GroupId group);
  // Charges the table after a change of the group, with what its sessions
  // hold of the heap; the id is not the caller's after (once spilled).
  void commit_(GroupId group);
  // The group leaves, and its sessions' charge with it.
  void erase_(GroupId group);
  void release_(SessionGroup& group);
  // Folds the rows of one group of a batch straight from its columns.
  void fold_columns_(GroupId group, const columnar::RecordBatch& batch, std::span<const std::int64_t> rows,
                     ColumnarFold& fold);
  // Folds the rows of the batch's groups a group at a time, by their places.
  void fold_by_place_(const columnar::RecordBatch& batch, ColumnarFold& fold);

  // The partitioned layout.
  void handle_entry_record_(const Row& row, std::int64_t t);
  void merge_value_owner_(std::string_view key, std::int64_t from, std::int64_t to);
  void migrate_values_(std::string_view key, std::int64_t start, Session& session);
  void fire_entries_(std::int64_t watermark, Output& out);
  void open_partitioned_(bool migrate);

  // Columnar input.
  void vectorised_fold_(const columnar::RecordBatch& batch);
  void materialising_fold_(const columnar::RecordBatch& batch);

  // The asynchronous mode.
  // Folds a row in, after firing the sessions due by `due`, the watermark the row came after.
  async::Task<void> fold_async_(KeyedState<std::string, SessionMap> slot, std::string key, Row row, std::int64_t t,
                                std::int64_t due, std::int64_t threshold, Output& out);
  // Fires the key's sessions due by `due`.
  async::Task<void> fire_async_(std::string key, std::int64_t due, Output& out);
  // Writes the group's remaining sessions back, or erases the key when none is left.
  void store_group_(KeyedState<std::string, SessionMap>& slot, const std::string& key, const SessionMap& sessions);

  KeyedState<std::string, SessionMap> keyed_state_() const;
  // The sessions as they are stored: with the key cells of those that keep
  // only their int64 key written out (in a copy, when there are such).
  const SessionMap& stored_form_(const SessionMap& sessions);
  SessionMap stored_scratch_;
  void check_stored_(const std::string& slot, const std::string& key, const SessionMap& sessions) const;

  std::string time_column_;
  std::int64_t gap_ms_;
  bool has_watermark_ = false;
  std::int64_t watermark_ = 0;
  std::int64_t allowed_lateness_ms_;
  bool late_records_to_dlq_;
  std::vector<std::string> group_keys_;
  std::vector<AggSpec> aggs_;
  std::vector<config::InternedName> group_key_outputs_;
  config::InternedName window_start_output_;
  config::InternedName window_end_output_;
  // A cell of a fired session's row besides its key cells: an aggregate's
  // value (by its index) or a bound.
  struct OutputCell {
    static constexpr std::int32_t kStart = -1;
    static constexpr std::int32_t kEnd = -2;
    config::InternedName name;
    std::int32_t agg;
  };
  std::vector<OutputCell> output_cells_;  // by name, each name once
  // The columnar output's columns in order, each a key cell (by its index
  // in group_key_outputs_) or an output cell (by its index in output_cells_).
  struct OutputSource {
    bool key;
    std::size_t index;
  };
  std::vector<OutputSource> output_plan_;
  // Whether every output column is int64 and each takes an int64 known
  // without a JSON value: the int64 key, a bound or a plain count. Then a
  // session keeping its int64 key goes straight into the builders.
  bool typed_output_ = false;
  // Appends such a session; the builders hold room for it.
  void append_typed_(const Session& session);
  CompactStates compact_;
  bool compact_on_ = false;
  // In memory, a session of one int64 key cell keeps the int64 alone.
  bool int_keys_on_ = false;
  mutable std::vector<CompactAcc> compact_accs_;
  mutable std::vector<CompactAcc> merge_accs_;
  mutable std::vector<std::int64_t> word_scratch_;
  mutable std::vector<AggState> states_scratch_;
  std::optional<RowColumnarOutput> columnar_out_;
  std::vector<config::JsonValue> cell_scratch_;
  std::vector<const config::JsonValue*> cell_ptrs_;
  sql_ops::StateMode mode_ = sql_ops::StateMode::memory;
  bool async_state_ = false;
  bool use_keyed_state_ = false;
  Groups groups_;
  PartitionedList<SessionMap> entries_;
  PartitionedList<WindowValueCell> values_;
  std::string key_scratch_;
  std::string packed_scratch_;
  // The packed keys of the rows of the batch being folded.
  PackedBatchKeys batch_keys_;
  std::vector<std::string> input_columns_;  // each once

  operators::ColumnHandle time_handle_;
  sql_ops::KeyColumns group_key_columns_;
  std::vector<config::InternedName> group_key_inputs_;
  bool partitioned_ = false;
  bool values_bound_ = false;
  // Groups the partitioned layout took over from the slot "session": they
  // leave it at the next checkpoint.
  std::vector<std::string> migrated_;
  // A stored watermark record that was not whole: the open fails with it.
  std::optional<std::string> damaged_record_;
  LateRows late_rows_{"late record dropped: session fired and purged", "sql_session_window"};
  sql_ops::TimeDrops time_drops_;
  // What orders the sessions one watermark fires: window end, then group
  // (by the key's hash, which orders as well as the key itself and is
  // cheaper to compare), then key; `index` is the session's place in the
  // order they were fired in.
  struct FiredOrder {
    std::int64_t end;
    std::size_t key_hash;
    std::uint32_t index;
  };
  std::vector<FiredOrder> fired_order_;
  // Puts fired_order_ in that order.
  void sort_fired_();
  std::vector<std::uint32_t> end_starts_;
  std::vector<FiredOrder> sorted_fired_;
  // The group keys of the fired sessions by that place, for ties of hash:
  // each fired group's key text once.
  std::vector<const std::string*> fired_keys_;
  std::deque<std::string> fired_key_copies_;
  // The sessions one watermark fires, by that place, in the nodes they left.
  std::vector<SessionMap::node_type> fired_;
  // Nodes of fired sessions, with the room their states and key cells had,
  // so that new ones cost no allocation.
  static constexpr std::size_t kSpareNodes = 4096;
  std::vector<SessionMap::node_type> spare_sessions_;
  // The columnar fold's times by row and run of rows, kept for their room.
  std::vector<std::int64_t> fold_times_;
  std::vector<std::int64_t> fold_run_;
  // Without a budget: the groups one batch reaches by place, each row's
  // place (kNoPlace: dropped), the rows by place from place_starts_ on, and
  // the late rows met.
  static constexpr std::uint32_t kNoPlace = UINT32_MAX;
  std::uint64_t fold_epoch_ = 0;
  std::vector<GroupId> batch_groups_;
  std::vector<std::uint32_t> row_places_;
  std::vector<std::uint32_t> place_starts_;
  std::vector<std::uint32_t> place_fill_;
  std::vector<std::int64_t> place_rows_;
  std::vector<std::int64_t> late_places_;
};

}  // namespace rivul::sql

namespace rivul::sql_ops {

// The factory of "session_window_row". Parameters, read as written:
// "time_column" and "aggregates" (a JSON array of aggregate entries)
// required, "gap_ms" (>= 1), "group_keys" and "group_key_outputs" (comma
// lists), "window_start_output" and "window_end_output",
// "allowed_lateness_ms" (negative reads as 0), "late_records_to_dlq"
// (exactly "true") and "columnar_output" with "row_layout" (the row-schema
// text of the output batches). Integers are the leading integer of their text, 0 when
// there is none.
std::shared_ptr<Operator<sql::Row, sql::Row>> make_session_window_row(const plugin::BuildContext& ctx);

}  // namespace rivul::sql_ops
