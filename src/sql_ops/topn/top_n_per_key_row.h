#pragma once

// "top_n_per_key_row": ROW_NUMBER(), RANK() or DENSE_RANK() over a partition
// followed by a filter on the rank. For every partition (the rows that agree
// on the partition columns) it keeps the rows that rank within the first
// `count` places and emits a changelog: "insert" for a row that enters the
// top, "delete" for one that leaves it. Every input row is an arrival; a
// retraction fails the stage.
//
// The partitions live in a state table (sql_ops/state_table.h), found by
// their packed key and holding their rows packed, charged to the operator's
// budget when it has one and spilled whole to disk on the first refusal; or,
// with a budget and RIVUL_SQL_SPILL_DIR (or state written so), as one
// spill-store cell per ranked row ("topn.entries"). Outside that layout the
// partitions changed since the last checkpoint are written to the keyed slot
// "topn". Record batches are ranked from their columns, and with
// "columnar_output" the changes leave as record batches of those columns.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "columnar/memory_pool.h"
#include "core/codec.h"
#include "operators/build_context.h"
#include "operators/operator_base.h"
#include "sql/rows/row.h"
#include "sql/rows/row_column.h"
#include "sql_ops/aggregate/columnar_fold.h"
#include "sql_ops/key_text.h"
#include "sql_ops/packed_key.h"
#include "sql_ops/packed_row.h"
#include "sql_ops/partitioned_list.h"
#include "sql_ops/state_table.h"
#include "sql_ops/topn/sort_order.h"
#include "state/keyed_state.h"

namespace rivul::sql {

// The byte form of a partition's rows in the slot "topn" and the working
// set's spill store: a u32 LE row count, then each row as a u32 LE length and
// its JSON object text (row_json_codec). A row text that is not a JSON object
// does not decode.
Codec<std::vector<Row>> topn_rows_codec();

class TopNPerKeyRowOp final : public Operator<Row, Row> {
 public:
  enum class Rank : std::uint8_t { row_number, rank, dense_rank };

  struct Params {
    std::vector<std::string> partition_columns;
    std::vector<std::string> sort_columns;
    std::vector<bool> sort_descending;  // one per sort column
    std::int64_t count = 1;             // at least 1
    Rank rank = Rank::row_number;
    std::vector<RowColumn> columnar_schema;  // empty: rows only
  };

  explicit TopNPerKeyRowOp(Params params, columnar::MemoryPool* pool = columnar::default_memory_pool());

  void open() override;
  void process(const Input& element, Output& out) override;
  void process(Input&& element, Output& out) override;
  bool supports_columnar() const override { return true; }
  bool process_columnar(const Input& element, Output& out) override;
  void snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) override;
  std::string name() const override;

 private:
  // A partition's rows, best first.
  using Partition = sql_ops::SlabVector<sql_ops::HeldRow>;
  class Changes;
  class PackedList;
  class EntryList;

  template <bool Movable, typename Rows>
  void process_rows_(Rows& rows, Output& out);
  // The row packed into row_scratch_ is ranked in its partition; `owned` is
  // its Row when the caller gives it up, else null. With `keys`, its key is
  // theirs of row `r`; with `cells`, those of the packed row in its shape's
  // order. `beats_last` when the row is known to rank above a full list's last.
  void handle_packed_(Row* owned, Changes& changes, const PackedBatchKeys* keys = nullptr, std::size_t r = 0,
                      std::span<const sql_ops::CellView> cells = {}, bool beats_last = false);
  void handle_entries_(const Row& row, Row* owned, Changes& changes);
  // Whether row r of the batch, keyed by `keys`, misses the full list of its
  // partition held in memory: it changes nothing, so it is not packed. The
  // places are its sort cells'. Empty when not told by the last place.
  std::optional<bool> passed_over_(const sql_ops::BatchRowPacker& packer, const PackedBatchKeys& keys,
                                   std::int64_t r, int kind_place);
  // Places the row into the partition's list, emits what enters and leaves
  // the top and truncates the list to it; false when nothing changed.
  template <typename List>
  bool rank_(List& list, Changes& changes, bool beats_last = false);
  template <typename List>
  std::uint64_t keep_count_(List& list, std::uint64_t length) const;

  KeyedState<std::string, std::vector<Row>> slot_(StateBackend& backend, OperatorId op) const;
  void open_table_();
  void check_entry_cells_() const;
  // A partition's rows, held under `key`, in the form of the slot "topn".
  void encode_partition_(std::string_view key, const Partition& partition, Bytes& out);
  bool decode_partition_(std::span<const std::byte> in, Partition& partition);
  // Holds the row (under `key`, when known: then without its key cells).
  void hold_(Partition& partition, const Row& row, std::string_view key, sql_ops::KeylessRows::Routing& routing);
  // A held row of `held`'s bytes, flagged when they are keyless: in `reuse`
  // (of `reuse_size` bytes) when it has the same block size, else in a new
  // block (and `reuse` let go).
  sql_ops::HeldRow held_block_(const std::string& held, bool keyless, std::byte* reuse = nullptr,
                               std::size_t reuse_size = 0);
  // The block of a row held under `key` with its key cells.
  sql_ops::PackedRow whole_(sql_ops::HeldRow held, std::string_view key, sql_ops::KeylessRows::Routing& routing);
  static void release_(Partition& partition, sql_ops::StateSlab& slab);

  std::vector<std::string> partition_columns_;
  sql_ops::KeyColumns partition_keys_;
  sql_ops::PackedColumns partition_cells_;
  SortOrder order_;
  PackedSortOrder packed_order_;
  std::uint64_t count_;
  Rank rank_kind_;

  sql_ops::StateMode mode_ = sql_ops::StateMode::memory;
  sql_ops::StateTable<Partition> table_;
  sql_ops::RowShapes shapes_;
  // A held row's flag 0: held without its partition cells and routing key, which its key gives back.
  sql_ops::KeylessRows keyless_;
  PartitionedList<Row> entries_;
  // The entry lists were filled from "topn": its entries go at the next checkpoint.
  bool migrated_ = false;
  std::vector<RowColumn> columnar_schema_;
  columnar::MemoryPool* pool_;
  std::optional<sql_ops::PackedColumnarOutput> columnar_;
  // The row being ranked, packed, and its sort cells.
  std::string row_scratch_;
  std::vector<sql_ops::CellView> candidate_;
  std::vector<sql_ops::CellView> key_cells_;
  // The cells of a held row leaving the top.
  std::vector<sql_ops::CellView> held_cells_;
  // The partition keys of the record batch being ranked, and the places of
  // their cells in its rows.
  PackedBatchKeys batch_keys_;
  std::vector<int> key_places_;
  std::vector<int> sort_places_;
  std::string key_scratch_;
  // The routing key of key_scratch_, once a row held or given back under it needs it.
  sql_ops::KeylessRows::Routing key_routing_;
  std::string hold_scratch_;
  std::string keyless_scratch_;
  std::string whole_scratch_;
};

}  // namespace rivul::sql

namespace rivul::sql_ops {

// Parameters as written: "count" (the leading integer of its text, at least
// 1), "partition_columns", "sort_columns" and "sort_descending" (comma lists;
// a flag is descending when it reads "1" or "true"), "rank_kind"
// ("row_number", the default, "rank" or "dense_rank").
std::shared_ptr<Operator<sql::Row, sql::Row>> make_top_n_per_key_row(const plugin::BuildContext& ctx);

}  // namespace rivul::sql_ops
