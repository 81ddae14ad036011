#pragma once

// "over_aggregate_row": the running aggregates of SQL OVER windows in event
// time. Each row waits in its partition until the watermark reaches its
// time, then leaves once, in time order within the partition (arrival order
// among equal times), with one column added per output: sum, count, avg,
// min, max or array_agg over the partition so far, over a ROWS frame of the
// latest rows or a RANGE frame of the latest milliseconds; lag, first_value
// or last_value. A row without a time, or with a time the watermark has
// passed, is dropped and counted. Nothing is ever retracted.
//
// The partitions live in one of three places, chosen at open: in memory, in
// the state table by their packed keys, written to the keyed slot "over" at
// checkpoints; the same under the operator's memory budget; or, with a budget and RIVUL_SQL_SPILL_DIR (and
// ever after once a checkpoint holds them), in three partitioned lists on
// local disk ("over.entries.meta", ".pending" and ".history"). A watermark
// visits only the partitions it makes due. On a backend that reads
// asynchronously the partitions live in the slot "over" alone, read and
// written per row, and release their rows through event-time timers at the
// rows' times.
//
// Given its output columns, the operator in memory (with or without a
// budget) takes record batches as they come: a batch row waits as its place
// in the batch, running states fold from the batch's columns at release,
// and the released rows leave as record batches. A row is made of a batch
// row only where a state keeps it (the first row, lag and frames), or at a
// checkpoint, which stores the waiting batch rows as the rows they are. A
// watermark releases the batch rows due in order of time and arrival across
// the batches held, without visiting their partitions first. A partition
// keeps its first row only where a first_value output reads it.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/record_batch.h"
#include "json/interned_name.h"
#include "memory/memory_budget.h"
#include "operators/build_context.h"
#include "operators/operator_base.h"
#include "sql/rows/row.h"
#include "sql/rows/row_column.h"
#include "sql/rows/row_columnar_batcher.h"
#include "sql/rows/row_columnar_output.h"
#include "sql_ops/aggregate/agg_spec.h"
#include "sql_ops/aggregate/columnar_fold.h"
#include "sql_ops/due_queue.h"
#include "sql_ops/key_text.h"
#include "sql_ops/row_operator_support.h"
#include "sql_ops/over/over_part_state.h"
#include "sql_ops/over/over_spec.h"
#include "sql_ops/over/over_support.h"
#include "sql_ops/partitioned_list.h"
#include "sql_ops/state_table.h"
#include "state/keyed_state.h"


namespace rivul::sql {

class OverAggregateRowOp final : public Operator<Row, Row> {
 public:
  using PartState = OverPartState;

  // What the factory read and checked.
  struct Params {
    std::string time_column;
    std::vector<std::string> partition_columns;
    std::vector<OverSpec> specs;
    // The columns of the output rows; empty: the output goes as rows.
    std::vector<RowColumn> output_schema;
  };

  explicit OverAggregateRowOp(Params params);
  ~OverAggregateRowOp() override;

  void open() override;
  void process(const Input& element, Output& out) override;
  void process(Input&& element, Output& out) override;
  bool supports_columnar() const override {
    return columnar_out_.has_value() && !async_backend_ && mode_ != sql_ops::StateMode::entries;
  }
  bool process_columnar(const Input& element, Output& out) override;
  bool supports_async() const override { return async_backend_; }
  void process_async(const Input& element, Output& out, AsyncExecutionController& controller) override;
  bool coalesce_reads() const override { return true; }
  bool fires_state_touching_timers() const override { return async_backend_; }
  bool fires_async_event_time_timers() const override { return async_backend_; }
  async::Task<void> on_event_time_timers_async(std::vector<std::int64_t> times, std::string key,
                                               Output& out) override;
  void on_watermark(Watermark watermark, Output& out) override;
  void on_watermark_observed(Watermark watermark) override;
  void snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) override;
  void restore_timers(StateBackend& backend, OperatorId op, const std::string& suffix) override;
  std::string name() const override { return "over_aggregate_row"; }
  // Says how many rows were dropped for their event time.
  void close() override { time_drops_.report(ctx_, name()); }

  static Codec<PartState> part_state_codec() { return over_part_state_codec(); }

 private:
  sql_ops::TimeDrops time_drops_;
  // The in-memory layouts emit what a watermark releases in batches of this many rows.
  static constexpr std::size_t kOverReleaseBatch = 4096;
  static constexpr sql_ops::DueQueue::Id kNoDueId = std::numeric_limits<sql_ops::DueQueue::Id>::max();
  // A batch row waiting: the held batch and its row there.
  struct BatchRow {
    std::uint32_t batch = 0;
    std::int32_t row = 0;
  };
  // A row waiting in a partition in memory: its key and its block in the table's slab.
  struct PendingRow {
    std::int64_t t;
    std::uint64_t seq;
    sql_ops::HeldRow row;
    OverPendingRows::Key key() const noexcept { return {t, seq}; }
  };
  // A released row kept for frames: its time and its block in the table's slab.
  struct FrameRow {
    std::int64_t t;
    sql_ops::HeldRow row;
  };
  // A partition in memory: its running states; its rows packed in the
  // table's slab: the first released (where an output reads it), the
  // latest released for lag and for frames, oldest first from their heads
  // on, and those waiting, ascending by key from `head` on; the sequence its
  // stored state carried; its id among the partitions due, given once rows
  // (not batch rows) wait in it; the last batch that added a batch row, and
  // the size its states were last charged at under a budget (0: never).
  struct Partition {
    std::vector<AggState> aggs;
    sql_ops::HeldRow first;
    sql_ops::SlabVector<sql_ops::HeldRow> history;
    sql_ops::SlabVector<FrameRow> frames;
    sql_ops::SlabVector<PendingRow> pending;
    std::uint32_t history_head = 0;
    std::uint32_t frame_head = 0;
    std::uint32_t head = 0;
    bool waiting() const noexcept { return head < pending.size(); }
    OverPendingRows::Key front_key() const noexcept { return pending[head].key(); }
    std::size_t lag_count() const noexcept { return history.size() - history_head; }
    std::size_t frame_count() const noexcept { return frames.size() - frame_head; }
    std::uint64_t next_seq = 0;
    sql_ops::DueQueue::Id due_id = kNoDueId;
    std::uint64_t batch = 0;
    std::uint64_t charged = 0;
  };
  // Found by their packed keys; never removed, so an id stays its partition's.
  using Parts = sql_ops::StateTable<Partition>;
  using PartId = Parts::Id;
  // A batch row waiting, with its time, arrival and partition.
  struct Waiting {
    std::int64_t t = 0;
    std::uint64_t seq = 0;
    PartId part = Parts::kNone;
    BatchRow at;
    bool operator<(const Waiting& o) const { return t != o.t ? t < o.t : seq < o.seq; }
  };
  // A record batch some of whose rows wait, with what reading them needs.
  struct HeldBatch {
    std::shared_ptr<columnar::RecordBatch> batch;
    // Its rows that wait or waited, in order of time then arrival; those
    // from next on wait still.
    std::vector<Waiting> entries;
    std::size_t next = 0;
    std::uint64_t waiting = 0;
    std::uint64_t bytes = 0;  // what holding it is charged
    std::vector<VecAggCol> folds;  // one per output
    std::vector<int> own;  // per output: the field of its input column, or -1
    std::vector<int> gather;  // per output column: the field it copies, or -1 for an output
    std::vector<row_columnar_detail::ColumnReader> readers;  // its rows' cells
  };
  // What one watermark releases, in order: rows, or batch rows whose
  // output columns are appended.
  struct Release {
    Batch<Row>::Rows rows;
    std::vector<std::int32_t> from;
    std::vector<std::int32_t> at;
  };
  // One meta entry read back: the state it holds, with its charge.
  using MetaEntry = PartitionedList<PartState>::Entry;
  using RowEntry = PartitionedList<Row>::Entry;

  // Rows: the event time and the partition key.
  std::optional<std::int64_t> ts_of_(const Row& row) const;
  std::string_view partition_key_(const Row& row);
  // The row's packed partition key, into key_scratch_.
  std::string_view pack_key_(const Row& row);
  // False when the row is dropped for want of a time or for being late.
  bool admissible_(const Row& row, std::int64_t& t) const;
  void admit_(Batch<Row>::Rows& rows);
  void control_(const Input& element, Output& out);

  // The in-memory map and the working set.
  void handle_record_loaded_(Row&& row, std::int64_t t);
  void fire_due_(std::int64_t watermark, Output& out);
  void drain_due_(PartState& state, std::int64_t limit, Batch<Row>::Rows& out);
  // The rows due before the key (the limit's end when none), in order.
  void drain_partition_(Partition& part, std::int64_t limit, std::optional<OverPendingRows::Key> before,
                        Release& release, Output& out);
  void emit_one_(PartState& state, Row row, std::int64_t t, Batch<Row>::Rows& out);
  void emit_one_(Partition& part, Row row, std::int64_t t, Batch<Row>::Rows& out);
  // A row released from a partition in memory kept where its outputs read
  // it: among the frames and as the first row before its output is made
  // (which reads it as its last frame row); and for lag after, by the block
  // given for it.
  sql_ops::HeldRow keep_released_(Partition& part, const Row& row, std::int64_t t);
  void keep_for_lag_(Partition& part, sql_ops::HeldRow held);
  // A row packed in a block of the table's slab.
  sql_ops::HeldRow hold_(const Row& row);
  // fn(first_cell, lag_count, lag_cell, frame_count, frame_fold,
  // frame_time) over the rows a partition in memory keeps (output_row_).
  template <typename Fn>
  void with_partition_rows_(const Partition& part, const Fn& fn) const;
  // A packed row's cell of a column, null where it has none.
  config::JsonValue packed_cell_(sql_ops::PackedRow row, const operators::ColumnHandle& column) const;
  // The batch rows due, in order of time then arrival across the held
  // batches, each after the rows of its partition due before it.
  void release_batch_rows_(std::int64_t watermark, Release& release, Output& out);
  // The partition's id among the partitions due, given at first use.
  sql_ops::DueQueue::Id due_id_(PartId part);

  // Record batches.
  bool admit_batch_(const std::shared_ptr<columnar::RecordBatch>& batch);
  std::optional<HeldBatch> plan_batch_(const columnar::RecordBatch& batch) const;
  void release_batch_row_(Partition& part, BatchRow entry, std::int64_t t, Release& release, Output& out);
  Row batch_row_(const HeldBatch& held, std::int32_t row) const;
  void unhold_(std::uint32_t batch);
  // A held batch's slot made free, keeping its room for waiting rows.
  static void let_go_(HeldBatch& held);
  void flush_rows_(Release& release, Output& out);
  void flush_columns_(Release& release, Output& out);
  // The waiting batch rows become the rows they are.
  void materialize_batch_rows_();
  void load_keyed_slot_();
  void adopt_stored_aggs_(PartState& state, std::string_view slot, std::string_view key) const;
  // A row waiting in a partition in memory: packed in (false, keeping the
  // first, when its key waits already), and taken out as its Row.
  bool add_pending_(Partition& part, OverPendingRows::Key at, const Row& row);
  Row take_pending_(Partition& part);
  // Charges a partition after a change, under a budget.
  void commit_(PartId part);
  // The partition of a packed key, made with its states when it is new.
  PartId partition_(std::string_view key, std::uint64_t hash);
  PartId partition_(std::string_view key) { return partition_(key, Parts::hash(key)); }
  // The held batches and the partitions' rows, which the table does not hold, charged.
  void charge_held_();
  // The partition's first row where an output reads it, else an empty row.
  const Row& first_row_(const std::optional<Row>& first) const { return first ? *first : no_row_; }
  // The cells of rows kept as Rows, for output_row_: row_at(i) the i-th.
  static auto row_first_cell_(const Row& row) {
    return [&row](const operators::ColumnHandle& c) { return *operators::row_cell(row, c); };
  }
  template <typename RowAt>
  static auto row_lag_cell_(const RowAt& row_at) {
    return [&row_at](std::size_t i, const operators::ColumnHandle& c) { return *operators::row_cell(row_at(i), c); };
  }
  template <typename RowAt>
  static auto row_frame_fold_(const RowAt& row_at) {
    return [&row_at](AggState& s, const AggSpec& a, std::size_t j) { update_agg(s, a, row_at(j)); };
  }

  // The entry lists.
  void open_entries_(bool migrate);
  void admit_entry_(Row&& row, std::int64_t t);
  void fire_entries_(std::int64_t watermark, Output& out);
  void drain_entries_(sql_ops::DueQueue::Id id, std::int64_t limit, Batch<Row>::Rows& batch, Output& out);
  std::int64_t stored_time_(const Row& row, std::string_view list, std::string_view key) const;

  // What every layout shares: the output row of one released row at time t.
  // running_at(i) is output i's cumulative state, folded with the row here;
  // first_cell(column) the partition's first row's cell; lag_cell(i,
  // column) that of the i-th of the lag_count rows released before it,
  // oldest first; frame_fold(state, spec, i) folds the i-th of the
  // frame_count rows of its frames (oldest first and itself the last) into
  // a state, and frame_time(i) is its time. A frame's state is charged to
  // frame_charge while it is built, when one is given.
  template <typename RunningAt, typename FirstCell, typename LagCell, typename FrameFold, typename FrameTime>
  Row output_row_(Row row, std::int64_t t, const RunningAt& running_at, const FirstCell& first_cell,
                  std::size_t lag_count, const LagCell& lag_cell, std::size_t frame_count,
                  const FrameFold& frame_fold, const FrameTime& frame_time, MemoryReservation* frame_charge);
  // The cells of the outputs into cells_: own(i) is output i's input cell
  // of the released row, fold(i) its cumulative state folded with the row
  // and finalized; the rest as for output_row_.
  template <typename Own, typename Fold, typename FirstCell, typename LagCell, typename FrameFold, typename FrameTime>
  void output_cells_(const Own& own, const Fold& fold, std::int64_t t, const FirstCell& first_cell,
                     std::size_t lag_count, const LagCell& lag_cell, std::size_t frame_count,
                     const FrameFold& frame_fold, const FrameTime& frame_time, MemoryReservation* frame_charge);
  // The released row with the cells of cells_, without its key.
  void assemble_row_(Row& row);

  // The asynchronous mode: the stored partitions checked, and a timer for
  // each time rows wait at; a row put among its partition's pending rows.
  void open_async_();
  async::Task<void> admit_async_(std::string key, std::int64_t t, Row row);

  KeyedState<std::string, PartState> keyed_state_() const;

  std::string time_column_;
  std::vector<std::string> partition_columns_;
  std::vector<OverSpec> specs_;
  std::vector<AggSpec> aggs_;  // one per output; only those of running outputs fold
  std::vector<over_detail::OutputKind> kinds_;  // one per output
  std::int64_t max_lag_ = 0;
  // A partition keeps its first row only for a first_value output.
  bool keeps_first_row_ = false;
  Row no_row_;
  bool has_frames_ = false;
  std::int64_t max_rows_frame_ = 0;
  std::int64_t max_range_frame_ = 0;

  bool async_backend_ = false;
  // The slot the tasks read and write, on the stage thread only.
  std::optional<KeyedState<std::string, PartState>> async_slot_;
  bool sync_backend_ = false;
  std::uint64_t next_seq_ = 0;
  bool has_wm_ = false;
  std::int64_t wm_ = 0;

  sql_ops::StateMode mode_ = sql_ops::StateMode::memory;
  // Partitions are written to the slot "over" at checkpoints.
  bool persist_ = false;
  Parts parts_;
  PartitionedList<PartState> entries_meta_;
  PartitionedList<Row> entries_pending_;
  PartitionedList<Row> entries_history_;
  // Partitions the entry lists took over from the slot "over": they leave
  // it at the next checkpoint.
  std::vector<std::string> migrated_;
  // Partitions with rows waiting, by their earliest time; in memory each
  // partition by its id. Batch rows wait in their held batches instead.
  sql_ops::DueQueue due_;
  std::vector<PartId> by_due_id_;

  operators::ColumnHandle time_handle_;
  sql_ops::KeyColumns partition_key_columns_;
  config::InternedName row_key_name_;
  std::string key_scratch_;
  PackedBatchKeys batch_keys_;  // of the record batch being held
  // The shapes of the rows waiting in memory, and a row's block while it is packed.
  sql_ops::RowShapes shapes_;
  std::string pack_scratch_;
  std::vector<config::JsonValue> cells_;  // one per output, while a row is emitted
  // Record batches: the output columns, and for each the output it holds
  // or -1 for an input column; the output columns' builder; the batches
  // held and the free places among them.
  std::vector<RowColumn> output_schema_;
  std::vector<int> output_of_column_;
  std::optional<RowColumnarOutput> columnar_out_;
  std::vector<const config::JsonValue*> cell_ptrs_;
  std::vector<HeldBatch> held_;
  std::vector<std::uint32_t> free_held_;
  // The batches held, and the types of the input columns they copy.
  std::size_t held_batches_ = 0;
  // The held batches' bytes and the partitions' rows', charged under a budget.
  std::uint64_t held_bytes_ = 0;
  std::uint64_t part_bytes_ = 0;
  std::optional<MemoryReservation> held_charge_;
  // The batch rows one watermark releases.
  std::vector<Waiting> due_batch_rows_;
  std::vector<std::shared_ptr<columnar::DataType>> gather_types_;
  std::uint64_t batch_number_ = 0;
  // A stored watermark record that was not whole: the open fails with it.
  std::optional<std::string> damaged_record_;
};

}  // namespace rivul::sql

namespace rivul::sql_ops {

// The factory of "over_aggregate_row". Parameters, read as written:
// "time_column" (required), "partition_columns" (a comma list, pieces
// untrimmed, empty ones dropped) and "outputs" (see read_over_outputs).
// Besides the refusals of read_over_outputs, an output is refused, naming
// it, for a function other than sum, count, avg, min, max, array_agg, lag,
// first_value and last_value, a lag offset below 1, a frame mode other than
// 0, 1 and 2, and a negative frame start. "columnar_output" with
// "row_layout": the output row schema of record batches.
std::shared_ptr<Operator<sql::Row, sql::Row>> make_over_aggregate_row(const plugin::BuildContext& ctx);

}  // namespace rivul::sql_ops
