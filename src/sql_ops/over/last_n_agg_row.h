#pragma once

// "last_n_agg_row": aggregates over the latest rows of each partition by one
// order column, the SQL frame ROWS BETWEEN n PRECEDING AND CURRENT ROW over
// an input without event time. Every input row recomputes each output over
// the last frame_start + 1 rows of its partition from a fresh state, and the
// result goes out as a changelog against the partition's previous output:
// "insert" for the first, "update_before" then "update_after" for a change,
// "delete" once the partition is empty, nothing when it is unchanged.
//
// Over an input that is itself a changelog ("changelog_input"), retractions
// remove a kept row, so every live row of a partition is kept: once a row in
// the frame is retracted, the next older one comes back into it. Otherwise a
// partition keeps at most the largest frame's rows and a retraction fails.
//
// With a budget and a spill directory, or once a checkpoint was written so,
// partitions live on disk in two partitioned lists, the kept rows in
// "lastn.entries" and the last output in "lastn.prior"; a checkpoint of the
// keyed slot is moved into them at open. Otherwise partitions live in a
// state table (sql_ops/state_table.h), found by their packed key, their
// rows and last output packed, charged to the operator's budget when it has
// one and spilled whole on the first refusal; those changed since the last
// checkpoint are written to the keyed slot "lastn".
//
// Without a budget, record batches of int64, timestamp and double columns
// (and, over a changelog, the row kind) keep their partitions' rows as plain
// numbers; the rows are made only when a checkpoint writes them.
//
// With "columnar_output" naming exactly the output columns and the row kind,
// the changelog leaves as record batches, its kind a column of them, until a
// row does not fit the columns; from then on, and in order, it leaves as rows.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/codec.h"
#include "operators/build_context.h"
#include "operators/operator_base.h"
#include "sql/rows/row.h"
#include "sql/rows/row_column.h"
#include "sql/rows/row_columnar_output.h"
#include "sql/rows/row_columnar_batcher.h"
#include "sql_ops/aggregate/agg_spec.h"
#include "sql_ops/aggregate/agg_state.h"
#include "sql_ops/aggregate/changelog_cells.h"
#include "sql_ops/key_text.h"
#include "sql_ops/packed_row.h"
#include "sql_ops/partitioned_list.h"
#include "sql_ops/over/over_spec.h"
#include "sql_ops/state_table.h"
#include "state/keyed_state.h"

namespace rivul::sql {

// One partition: its kept rows in order (oldest first, arrival order among
// equal order values) and the output row it emitted last.
struct LastNPartState {
  std::vector<Row> rows;
  std::optional<Row> prior;
};

// The byte form (slot "lastn" and the working set's spill store): a u32 LE
// row count, each row as a u32 LE length and its row_json_codec text, a
// prior flag byte (non-zero: a prior follows) and the prior the same way.
// Anything cut short, or a text that is not an object, does not decode;
// bytes after the prior are ignored.
Codec<LastNPartState> last_n_part_state_codec();

class LastNAggRowOp final : public Operator<Row, Row> {
 public:
  using PartState = LastNPartState;

  struct Params {
    std::vector<std::string> partition_columns;
    std::string order_column;
    std::vector<OverSpec> specs;
    bool changelog_input = false;
    // The batches' columns, the row kind among them; empty: rows only.
    std::vector<RowColumn> columnar_output;
  };

  explicit LastNAggRowOp(Params params);

  void open() override;
  void process(const Input& element, Output& out) override;
  void process(Input&& element, Output& out) override;
  // Without a budget, a record batch of exactly the partition column, the
  // order column and the folded columns, int64, timestamp and double cells
  // without a null (and over a changelog its row kind), is read column by
  // column; anything else goes the way of rows.
  bool supports_columnar() const override;
  bool process_columnar(const Input& element, Output& out) override;
  // The parts of shuffled batches are read where they are.
  bool reads_cut_runs() const override { return true; }
  void snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) override;
  std::string name() const override;

 private:
  // One partition, in the table's slab: its kept rows packed, oldest first
  // (arrival order among equal order values), and the output row it emitted
  // last. Compact (`slots` not empty): the kept rows are `kept` rows of the
  // 8-byte values (a double by its bits) of the compact layout's cells, with
  // the partition's int64 key, made again when the record path touches the
  // partition or a checkpoint writes it; up to max_rows_ rows, oldest first,
  // once full a ring whose oldest row is at `head`. Over a changelog every
  // live row is kept, oldest first, and there is no ring.
  struct Partition {
    sql_ops::SlabVector<sql_ops::HeldRow> rows;
    sql_ops::HeldRow prior;
    sql_ops::SlabVector<std::int64_t> slots;
    std::uint32_t kept = 0;
    std::uint32_t head = 0;
    bool compact() const noexcept { return !slots.empty(); }
  };

  template <typename Rows>
  void process_rows_(Rows& rows, Output& out);
  void handle_(Row&& row, Batch<Row>::Rows& out);
  // What ends every batch: the columnar changelog, then the rows after it.
  void finish_batch_(Batch<Row>::Rows& changes, Output& out);
  // Whether the batch's rows can be kept compact: its readers are the
  // layout's, which the first such batch fixes.
  bool plan_compact_(std::span<const row_columnar_detail::ColumnReader> readers);
  // Row `r` of the batch into a compact partition of the key, or out of it
  // for a retraction; false when nothing changed.
  bool handle_compact_(Partition& part, std::int64_t key, std::int64_t r, bool retraction, Batch<Row>::Rows& out);
  // Whether two kept rows of the compact layout have the same text.
  bool same_compact_row_(const std::int64_t* a, const std::int64_t* b);
  // The rows a compact partition holds at most: past them the oldest goes.
  std::size_t compact_cap_() const noexcept;
  // The kept rows of a compact partition of the key, oldest first.
  std::vector<Row> compact_rows_(const Partition& part, std::int64_t key) const;
  // Holds a compact partition's rows packed again, for the record path.
  void expand_(Partition& part, std::int64_t key);
  // Keeps a partition of rows compact when the layout makes its rows again
  // exactly, as after a restore; false leaves it as it was.
  bool compact_from_rows_(Partition& part, std::int64_t key);
  // The record path over the lists.
  void handle_entry_(Row&& row, Batch<Row>::Rows& out);
  // Moves the partitions of the keyed slot into the lists.
  void migrate_keyed_slot_();
  // The output row's partition cells, taken from the input row.
  Row output_of_(const Row& row) const;
  // Places or removes the row; false when nothing changed.
  bool apply_(Partition& part, Row&& kept, bool retraction);
  // Adds each output's aggregate over its frame, folded from the kept rows' cells.
  void fill_from_cells_(Row& output, const Partition& part);
  // Adds each output's aggregate over its frame of the `w` kept rows that
  // `at` gives by index, oldest first; each state is charged to `charge`
  // while it is built, when one is given.
  template <typename At>
  void fill_outputs_(Row& out, std::size_t w, const At& at, MemoryReservation* charge) const;
  // Emits the row against the prior; false when its text is the prior's.
  bool emit_(std::optional<Row>& prior, Row&& row, Batch<Row>::Rows& out);
  // The same for a partition's packed prior, which the row replaces.
  bool emit_held_(Partition& part, Row&& row, Batch<Row>::Rows& out);
  // Whether the two rows' texts differ.
  bool differs_(const Row& a, const Row& b);
  // One changelog row: into the pending batch while it fits, else as a row.
  void push_(Row&& row, const config::JsonValue& kind, Batch<Row>::Rows& out);
  void push_copy_(const Row& row, const config::JsonValue& kind, Batch<Row>::Rows& out);
  // A held row: into the pending batch from its block while it fits.
  void push_held_(sql_ops::PackedRow row, const config::JsonValue& kind, Batch<Row>::Rows& out);
  bool append_columnar_(const Row& row, const config::JsonValue& kind, Batch<Row>::Rows& out);
  // Takes the shape of a compact partition's prior as the outputs' own,
  // when it holds the partition column and the outputs alone.
  void learn_compact_shape_(sql_ops::RowShapes::Id shape);
  // The packed key of the row's partition cells, over key_scratch_.
  void pack_key_(const Row& row);
  // A block of the slab holding the packed row; and back.
  sql_ops::HeldRow hold_(const std::string& packed);
  void drop_(sql_ops::HeldRow held);
  static void release_(Partition& part, sql_ops::StateSlab& slab);
  // A partition held under `key` in the byte form of the slot "lastn".
  void encode_partition_(std::string_view key, const Partition& part, Bytes& out) const;
  bool decode_partition_(std::span<const std::byte> in, Partition& part);

  KeyedState<std::string, PartState> keyed_state_(StateBackend& backend, OperatorId op) const;

  std::vector<std::string> partition_columns_;
  std::string order_column_;
  std::vector<OverSpec> specs_;
  std::vector<AggSpec> aggs_;
  std::int64_t max_rows_ = 1;
  bool changelog_input_ = false;
  bool sync_backend_ = false;
  bool partitioned_ = false;

  sql_ops::KeyColumns partition_keys_;
  std::vector<config::InternedName> partition_names_;
  sql_ops::KeyColumns order_key_;
  // The order column and then every column an output folds: the cells a
  // compact row holds first, and how many there are.
  std::vector<std::string> cell_names_;
  std::size_t stride_ = 1;
  bool folds_cells_ = true;  // no output reads columns of its own
  // Per output, which of a kept row's cells it folds.
  std::vector<std::size_t> spec_cells_;
  // Per cell, whether an output reads it (count(*) reads none).
  std::vector<bool> cell_needed_;
  // The states fill_from_cells_ folds into, made once and reset per frame.
  std::vector<AggState> fold_states_;
  bool budgeted_ = false;
  sql_ops::StateMode mode_ = sql_ops::StateMode::memory;
  sql_ops::StateTable<Partition> table_;
  sql_ops::RowShapes shapes_;
  // The order cell, and the cells of cell_names_, of a packed row.
  sql_ops::PackedColumns order_cells_;
  sql_ops::PackedColumns fold_cells_;
  std::vector<sql_ops::CellView> views_;
  // The partitioned layout: kept rows and the last output per partition.
  PartitionedList<Row> entries_;
  PartitionedList<Row> priors_;
  // Partitions moved in from the keyed slot, erased from it at the next checkpoint.
  std::vector<std::string> migrated_;
  // The columnar changelog: its columns (none unless they are the output's
  // and the row kind), the batch being made and the cells of a row.
  std::vector<RowColumn> columnar_columns_;
  std::optional<sql_ops::PackedColumnarOutput> columnar_;
  std::optional<ChangelogCells> columnar_cells_;
  // The compact layout: the readers' names in order and where each cell
  // comes from (kFromKey: the partition key; else a slot of the row: first
  // those of cell_names_, then any other column the rows hold, such as the
  // routing key), and which slots hold doubles.
  static constexpr int kFromKey = -1;
  struct CompactLayout {
    std::vector<config::InternedName> names;
    std::vector<int> source;
    std::vector<bool> is_double;
  };
  std::optional<CompactLayout> layout_;
  // The batch being read compact: per slot its column's values (null for a
  // cell no output reads that the batch lacks), and the partition column's.
  std::vector<const std::byte*> slot_values_;
  const std::int64_t* key_values_ = nullptr;
  // The batch's row kinds over a changelog (null: all inserts), and row r's
  // cells as a kept row holds them.
  const columnar::ArrayData* kinds_ = nullptr;
  std::vector<std::int64_t> row_slots_;
  std::vector<config::JsonValue> results_;
  // The shape of the compact path's output rows and, per cell, its output
  // (-1: the partition cell; none until learnt); the prior read in it.
  sql_ops::RowShapes::Id compact_shape_ = 0;
  std::vector<int> compact_places_;
  Row compact_prior_;
  Row frame_row_;
  std::string pack_scratch_;
  std::string key_scratch_;
  std::string text_scratch_;
  std::string other_scratch_;
};

}  // namespace rivul::sql

namespace rivul::sql_ops {

// The factory of "last_n_agg_row". Parameters, as written: "order_column"
// (required), "partition_columns" (a comma list, pieces untrimmed, empty ones
// dropped), "outputs" (see read_over_outputs; each entry's name, fn,
// input_column and frame_start, the function refused as the aggregate module
// refuses an unknown name) and "changelog_input" ("true" or "1").
std::shared_ptr<Operator<sql::Row, sql::Row>> make_last_n_agg_row(const plugin::BuildContext& ctx);

}  // namespace rivul::sql_ops
