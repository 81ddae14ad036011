#pragma once

// "equi_join_row": the regular equality join of two changelog streams of
// rows, inner, left, right or full outer. Each side keeps every live row per
// join key; a row that adds meets the other side's rows of its key, one that
// retracts withdraws the pairs its stored twin made, and a row of a preserved
// side without partners stands null-padded until one arrives. The output is
// a changelog of inserts and deletes. State lives in one of four modes fixed
// in open: in memory (charged to the job's budget when it has one), in
// partitioned lists on local disk (a budget and a spill directory), or per
// key in keyed state when the backend reads asynchronously. Keys of no
// change for the state time-to-live are dropped without output.
//
// In memory each side is a state table (sql_ops/state_table.h): a key's rows
// found by its packed key (an integer key as its 8 bytes) and held packed in
// the table's slab, rows of record batches packed straight from their
// columns; a joined row is written once, from the cells of the two packed
// rows, into the columnar output or a Row.

#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "async/task.h"
#include "columnar/memory_pool.h"
#include "core/codec.h"
#include "expr/column_lookup.h"
#include "expr/json_predicate.h"
#include "json/interned_name.h"
#include "json/string_hash.h"
#include "operators/build_context.h"
#include "operators/co_operator.h"
#include "sql/rows/row.h"
#include "sql/rows/row_column.h"
#include "sql_ops/async_key_expiry.h"
#include "sql_ops/join/join_state.h"
#include "sql_ops/packed_row.h"
#include "sql_ops/partitioned_list.h"
#include "sql_ops/state_table.h"
#include "sql_ops/state_ttl.h"
#include "state/keyed_state.h"

namespace rivul::sql {

enum class EquiJoinKind : std::int32_t { inner = 0, left_outer = 1, right_outer = 2, full_outer = 3 };

class EquiJoinRowOp final : public CoOperator<Row, Row, Row> {
 public:
  // One stored row of a side: the input row as it arrived, and whether its
  // null-padded outer row currently stands downstream.
  struct Entry {
    Row row;
    bool padded = false;
  };
  using Entries = std::vector<Entry>;

  struct Params {
    std::string left_key_column;
    std::string right_key_column;
    std::string left_alias;  // prefix of the side's output names; empty: none
    std::string right_alias;
    EquiJoinKind kind = EquiJoinKind::inner;
    std::vector<std::string> left_columns;  // copied into joined rows, in order
    std::vector<std::string> right_columns;
    std::vector<RowColumn> columnar_schema;  // empty: rows only
    // Of an inner join, comparisons of a left and a right output column
    // (a predicate program) that a pair must pass to leave.
    std::string pair_filter;
    std::int64_t ttl_ms = 0;
    bool ttl_event_time = true;
  };

  explicit EquiJoinRowOp(Params params, columnar::MemoryPool* pool = columnar::default_memory_pool());
  ~EquiJoinRowOp() override;

  void open() override;
  void process_element1(Input1& element, Output& out) override;
  void process_element2(Input2& element, Output& out) override;
  bool supports_async() const override { return mode_ == sql_ops::StateMode::async; }
  void process_async1(const Input1& element, Output& out, AsyncExecutionController& controller) override;
  void process_async2(const Input2& element, Output& out, AsyncExecutionController& controller) override;
  bool coalesce_reads() const override { return true; }
  bool reads_cut_runs() const override { return true; }
  // The second side is mostly the one that comes later or changes (a table
  // looked up, an aggregate over the first side's rows behind one more
  // exchange): read first, the first side's rows meet its newest rows rather
  // than ones about to be withdrawn, each withdrawal taking back its pairs.
  bool drains_second_input() const override { return true; }
  // Of an inner join whose state is never restored: once one side ended,
  // the other's rows can meet nothing that comes later, and are no longer
  // stored (see PackedSide).
  void on_input_ended(bool first) override;
  void on_watermark(Watermark watermark, Output& out) override;
  void snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) override;
  std::string name() const override { return "equi_join_row"; }

  // The stored forms. A key's entries: the compact JSON array of one object
  // {"n": padded, "r": row} per entry; a list that does not parse, is not an
  // array of such objects or holds an "r" that is not an object does not
  // decode. One entry (a cell of a partitioned list): a list of exactly one.
  static Codec<Entries> entry_list_codec();
  static Codec<Entry> entry_codec();

 private:
  struct OutCol {
    config::InternedName name;
    bool from_left;
    operators::ColumnHandle column;
  };
  // A side in memory: per key its rows, the padded flag each row's flag 0.
  using Held = sql_ops::SlabVector<sql_ops::HeldRow>;
  using Table = sql_ops::StateTable<Held>;
  class TableSide;
  class ListSide;
  class PackedSide;

  // A comparison of a pair's cells: the left column's index among the left
  // columns, the right one's among the right columns.
  struct PairCheck {
    operators::pred_detail::CmpNode::Op op = operators::pred_detail::CmpNode::Op::Eq;
    std::size_t left = 0;
    std::size_t right = 0;
    bool left_first = true;  // the comparison's first column is the left one
  };

 public:
  // A checked cell: an integer, a null, or anything else (which the filter
  // above the join judges).
  struct CheckCell {
    enum class Kind : std::uint8_t { null, integer, other } kind = Kind::null;
    std::int64_t i = 0;
  };

 private:
  bool preserved_(bool left) const noexcept;
  void plan_pair_checks_(const std::string& program);
  // A side's row of a pair: its cells of the checks and, of a packed row,
  // of its output columns (left_cells_ or right_cells_).
  void side_cells_(const Row& row, bool left);
  void side_cells_(sql_ops::PackedRow row, bool left);
  // The i-th partner's cells: a held list's from the cache of its key's
  // partners, any other's through side_cells_.
  template <typename Side, typename Partner>
  void partner_cells_(const Side& side, std::size_t i, const Partner& partner, bool left);
  void partner_cells_(const PackedSide& side, std::size_t i, sql_ops::HeldRow partner, bool left);
  // The key's entry on a side changed its rows or went: its partners
  // cached for the other side's changes are read again.
  void forget_partners_(bool left, Table::Id id) noexcept;
  struct Partners;
  // The cells of all the side's rows of the key, cached; null, caching
  // nothing, when they are too many to keep.
  const Partners* cache_partners_(const PackedSide& side, bool left);
  // Whether the pair whose sides side_cells_ took may pass the checks.
  bool pair_kept_() const;
  // Into kept_, the places of the partners (of `rows`) whose pairs with the
  // probe's checks pass, in order.
  void keep_paired_(const Partners& partners, std::size_t rows, const CheckCell* probe, bool partner_left);
  // The pairs of the row whose cells side_cells_ took with each of the
  // other side's rows, in their order, built a column at a time (an
  // insert's few left in pending_); false, emitting nothing, where only the
  // pair-by-pair path applies.
  bool emit_pairs_(const PackedSide& other, bool probe_left, const char* kind, Batch<Row>::Rows& out);
  // The pending pairs into the columnar output. Before anything else is
  // emitted, before a held row that they point at may be freed, and before
  // the batch of fresh_pairs_ goes.
  void write_pending_(Batch<Row>::Rows& out);
  void write_fresh_pairs_(Batch<Row>::Rows& out);
  // The cells of the fresh row of a packer's batch into left_cells_ or
  // right_cells_ (left_at_ or right_at_).
  void read_fresh_(const sql_ops::BatchRowPacker& packer, std::int64_t row, bool left);
  // Of that row, only the cells of the pair checks into left_checks_ or
  // right_checks_ (left_check_at_ or right_check_at_).
  void read_fresh_checks_(const sql_ops::BatchRowPacker& packer, std::int64_t row, bool left);
  // The join key of the row into key_buf_; false when its key cell is
  // absent or null.
  bool key_of_(const Row& row, bool left);
  void handle_(Row&& row, bool left, Batch<Row>::Rows& out, Output& emitter);
  void handle_entries_(Row&& row, bool left, bool retraction, Batch<Row>::Rows& out, Output& emitter);
  // A packed row in memory, its key cell and whether it retracts; `held`:
  // the row's block when it is one of its side's slab already.
  void handle_packed_(sql_ops::PackedRow row, sql_ops::CellView key, bool retraction, bool left,
                      Batch<Row>::Rows& out, const std::byte* held = nullptr);
  // The record algorithm over the key's two lists, whatever holds them;
  // `after` runs at each point where a partitioned run may send a batch.
  template <typename Input, typename Own, typename Other, typename After>
  void apply_(Input&& row, bool left, bool retraction, Own& own, Other& other, Batch<Row>::Rows& out, After&& after);
  void process_(Batch<Row>& batch, bool left, Output& out);
  // The rows of column_runs_ packed by packers_ and handled, in order.
  void pack_columns_(bool left, Batch<Row>::Rows& output);
  void process_async_(const Batch<Row>& batch, bool left, Output& out, AsyncExecutionController& controller);
  // `after`: the watermarks queued before the record; `seen`: the largest
  // event time observed with its batch.
  async::Task<void> record_async_(Row row, std::string key, bool left, bool retraction, std::uint64_t after,
                                  std::int64_t seen, Output& out);
  async::Task<Entries> read_async_(bool left, std::string key);
  async::Task<void> expire_async_(std::string key);
  void emit_no_key_(const Row& row, bool left, bool retraction, Batch<Row>::Rows& out);

  Row build_(const Row* left, const Row* right) const;
  void emit_pair_(const Row& left, const Row& right, const char* kind, Batch<Row>::Rows& out);
  void emit_outer_(const Row& row, bool left, const char* kind, Batch<Row>::Rows& out);
  // An output column's cell of the pair whose sides side_cells_ took.
  const sql_ops::CellView& pair_cell_(std::size_t column) const;
  // The joined row of the cells of each output column (out_cells_).
  Row build_packed_() const;
  // The pair whose sides side_cells_ took.
  void emit_pair_(sql_ops::PackedRow left, sql_ops::PackedRow right, const char* kind, Batch<Row>::Rows& out);
  void emit_outer_(sql_ops::PackedRow row, bool left, const char* kind, Batch<Row>::Rows& out);
  void emit_joined_(Batch<Row>::Rows& out, Output& emitter);
  void bail_columnar_to_rows_(Batch<Row>::Rows& out);

  // A side's rows in the keyed slot's form, and a stored list held.
  void encode_held_(const Held& held, Bytes& out) const;
  void hold_(Table& table, Held& held, const Row& row, bool padded);
  void restore_table_(Table& table, StateBackend& backend, OperatorId op, bool left);
  void drop_key_(const std::string& key);
  void erase_slots_(StateBackend& backend, OperatorId op, const std::string& key);
  KeyedState<std::string, Entries> slot_(StateBackend& backend, OperatorId op, bool left) const;
  StateTtlTracker::DeadlineSlot deadline_slot_(StateBackend& backend, OperatorId op) const;

  std::string left_key_column_;
  std::string right_key_column_;
  std::string left_alias_;
  std::string right_alias_;
  EquiJoinKind kind_;
  std::vector<std::string> left_columns_;
  std::vector<std::string> right_columns_;
  operators::ColumnHandle left_key_;
  operators::ColumnHandle right_key_;
  config::InternedName left_key_name_;
  config::InternedName right_key_name_;
  StateTtlTracker ttl_;
  sql_ops::StateMode mode_ = sql_ops::StateMode::memory;
  // Whether the side's new rows are stored (on_input_ended); [left].
  bool stores_[2] = {true, true};
  bool migrated_ = false;  // the lists took the keyed slots' state; the next checkpoint clears those
  Table left_;
  Table right_;
  // The shapes of the rows both tables hold.
  sql_ops::RowShapes shapes_;
  // In the partitioned mode, the keys moved into the lists from the keyed
  // slots, which the next checkpoint clears.
  std::vector<std::string> dirty_left_;
  std::vector<std::string> dirty_right_;
  PartitionedList<Entry> left_list_;
  PartitionedList<Entry> right_list_;
  std::string key_buf_;
  // The output plan: every column in parameter order (left, then right), and
  // their order by output name, which is the order of a joined row.
  std::vector<OutCol> out_cols_;
  std::vector<std::size_t> by_name_;
  bool duplicate_names_ = false;
  std::vector<RowColumn> columnar_schema_;
  std::optional<sql_ops::PackedColumnarOutput> columnar_;
  std::vector<std::size_t> columnar_index_;  // per columnar column, its place in out_cols_
  bool columnar_kinds_ = false;             // the batches carry each pair's kind
  // Of a packed row being handled: its key and kind cells, per side; of a
  // pair, the cells of each side's columns and of each output column.
  sql_ops::PackedColumns left_in_;
  sql_ops::PackedColumns right_in_;
  sql_ops::PackedColumns left_out_;
  sql_ops::PackedColumns right_out_;
  std::vector<sql_ops::CellView> in_cells_;
  // A row just packed from a batch, whose cells its packer reads from the
  // batch's columns: the block need not be walked again.
  const sql_ops::BatchRowPacker* fresh_ = nullptr;
  // Of a batch being packed: the record batches its rows are in, and their packers.
  std::vector<join_detail::ColumnRun> column_runs_;
  std::vector<sql_ops::BatchRowPacker> packers_;
  const std::byte* fresh_block_ = nullptr;
  std::byte unpacked_{};  // the address of a fresh row that is not packed
  std::int64_t fresh_row_ = 0;  // its row in its packer's batch
  std::vector<sql_ops::CellView> fresh_cells_;
  // Of a stretch of a run being packed: the rows that add, their blocks
  // packed one after another (each one's start and bytes), and for each
  // row of the stretch whether it adds.
  std::vector<std::int64_t> stretch_rows_;
  std::vector<char> stretch_bytes_;
  std::vector<std::size_t> stretch_starts_;
  std::vector<std::size_t> stretch_sizes_;
  std::vector<std::uint8_t> stretch_adds_;
  std::vector<sql_ops::CellView> left_cells_;
  std::vector<sql_ops::CellView> right_cells_;
  std::vector<sql_ops::CellView> out_cells_;
  std::vector<sql_ops::CellView> columnar_cells_;
  std::vector<sql_ops::CellView> outer_cells_;
  // Of emit_pairs_: the partners whose pairs pass, and each columnar
  // column's source.
  std::vector<std::uint32_t> kept_;
  std::vector<sql_ops::PackedColumnarOutput::CellColumn> pair_columns_;
  // Inserted pairs not yet written: per pair a cell per output column, in
  // out_cols_ order, pointing into held rows or the batch's columns.
  join_detail::PendingPairs pending_;
  // Inserted pairs of rows just packed from one batch (fresh_pairs_packer_'s),
  // not yet written, while pending_ holds none: per pair the partner's cells
  // and the row's place in its batch, whose columns give the row's cells as
  // the pairs are written, a column at a time.
  join_detail::PendingPairs fresh_pairs_;
  std::vector<std::int64_t> fresh_pair_rows_;
  const sql_ops::BatchRowPacker* fresh_pairs_packer_ = nullptr;
  bool fresh_pairs_left_ = true;  // the packed rows are the left side's
  std::vector<int> fresh_places_;  // per column of their side, its place in the packer's shape
  std::vector<sql_ops::PackedColumnarOutput::CellColumn> fresh_columns_;
  std::vector<std::uint32_t> fresh_index_;  // 0, 1, 2, ...
  // side_cells_ of a fresh row left its cells unread, but for its checks':
  // emit_pairs_ reads them only where a pair is kept that does not go to
  // fresh_pairs_.
  bool probe_waits_ = false;
  // Per side, the places of the pair checks' columns in the shape of the
  // fresh rows read last.
  struct FreshChecks {
    bool valid = false;
    sql_ops::RowShapes::Id shape = 0;
    std::vector<int> places;
  };
  FreshChecks fresh_checks_[2];  // [left]
  std::vector<PairCheck> pair_checks_;
  // Per check, a pair's cell of each side.
  std::vector<CheckCell> left_checks_;
  std::vector<CheckCell> right_checks_;
  // The cells and checks of the pair being judged: in the vectors above or
  // in a partner cache.
  const sql_ops::CellView* left_at_ = nullptr;
  const sql_ops::CellView* right_at_ = nullptr;
  const CheckCell* left_check_at_ = nullptr;
  const CheckCell* right_check_at_ = nullptr;
  // Per side, the decoded rows of keys whose partners were met lately: a
  // run of changes on a key of the other side (a maximum that moves, say)
  // meets the same rows each time, and rows spread over a few keys (bids on
  // the auctions open now) meet those keys' rows again and again. Held rows
  // do not move while held. A key of few rows takes the slot of its id
  // among kCachedKeys, one of more rows the one slot for a long list: the
  // cache holds at most one long list.
  struct Partners {
    Table::Id id = Table::kNone;
    std::vector<sql_ops::CellView> cells;  // per row, the side's columns
    std::vector<CheckCell> checks;         // per row, one per pair check
  };
  static constexpr std::size_t kCachedKeys = 64;
  static constexpr std::size_t kShortList = 64;  // the most cells and checks of a key of few rows
  struct PartnerCache {
    std::vector<Partners> few = std::vector<Partners>(kCachedKeys);
    Partners many;
    void forget() noexcept {
      many.id = Table::kNone;
      for (Partners& partners : few) partners.id = Table::kNone;
    }
  };
  PartnerCache partners_[2];  // [left]
  // Of the batch being handled, the entries of both sides under the
  // integer key of the row handled last (other: kNone where that side has
  // none).
  struct LastKey {
    bool valid = false;
    std::int64_t key = 0;
    Table::Id own = Table::kNone;
    Table::Id other = Table::kNone;
  };
  LastKey last_key_;
  std::string row_scratch_;
  std::string hold_scratch_;
  std::string packed_key_;
  std::string key_text_;
  // The controller of the asynchronous mode, once a batch brought it, and
  // the keys expired whose erasure waits behind the records in flight.
  AsyncExecutionController* controller_ = nullptr;
  AsyncKeyExpiry expiry_;
  Codec<Entries> list_codec_;
};

}  // namespace rivul::sql

namespace rivul::sql_ops {

// Parameters "join_type" ("inner", the default, "left_outer", "right_outer"
// or "full_outer"), "left_key_column" and "right_key_column" (required),
// "left_alias" and "right_alias", "left_columns" and "right_columns" (comma
// lists), "pair_filter" (a predicate program of comparisons, each of a left
// and a right output column, that an inner join's pairs must pass),
// "columnar_output" with "row_layout" (the row-schema text of columnar
// output), and the time-to-live parameters "state_ttl_ms" and
// "state_ttl_domain". Throws std::runtime_error naming a bad one.
std::shared_ptr<CoOperator<sql::Row, sql::Row, sql::Row>> make_equi_join_row(const plugin::BuildContext& ctx);

}  // namespace rivul::sql_ops
