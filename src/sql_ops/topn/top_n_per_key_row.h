#pragma once

// "top_n_per_key_row": ROW_NUMBER(), RANK() or DENSE_RANK() over a partition
// followed by a filter on the rank. For every partition (the rows that agree
// on the partition columns) it keeps the rows that rank within the first
// `count` places and emits a changelog: "insert" for a row that enters the
// top, "delete" for one that leaves it. Every input row is an arrival; a
// retraction fails the stage.
//
// The partitions live in memory, in a working set charged to the operator's
// budget that spills whole to disk on the first refusal, or, with a budget
// and RIVUL_SQL_SPILL_DIR (or state written so), as one spill-store cell per
// ranked row ("topn.entries"). Outside that layout the partitions changed
// since the last checkpoint are written to the keyed slot "topn".

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/codec.h"
#include "json/string_hash.h"
#include "operators/build_context.h"
#include "operators/operator_base.h"
#include "sql/rows/row.h"
#include "sql/rows/working_set.h"
#include "sql_ops/key_text.h"
#include "sql_ops/partitioned_list.h"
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
  };

  explicit TopNPerKeyRowOp(Params params);

  void open() override;
  void process(const Input& element, Output& out) override;
  void process(Input&& element, Output& out) override;
  void snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) override;
  std::string name() const override;

 private:
  struct Partition {
    std::vector<Row> rows;  // best first
    bool dirty = false;     // changed since the last checkpoint
  };
  using Partitions = std::unordered_map<std::string, Partition, TransparentStringHash, std::equal_to<>>;
  enum class Mode : std::uint8_t { memory, working_set, entries };
  class Changes;

  template <bool Movable, typename Rows>
  void process_rows_(Rows& rows, Output& out);
  // `owned` is the row itself when the caller gives it up, else null.
  void handle_loaded_(const Row& row, Row* owned, Changes& changes);
  void handle_entries_(const Row& row, Row* owned, Changes& changes);
  // Places the row into the partition's list, emits what enters and leaves
  // the top and truncates the list to it; false when nothing changed.
  template <typename List>
  bool rank_(List& list, const Row& row, Row* owned, Changes& changes);
  template <typename List>
  std::uint64_t keep_count_(const List& list, std::uint64_t length) const;

  KeyedState<std::string, std::vector<Row>> slot_(StateBackend& backend, OperatorId op) const;
  void restore_slot_();
  void check_entry_cells_() const;

  std::vector<std::string> partition_columns_;
  sql_ops::KeyColumns partition_keys_;
  SortOrder order_;
  std::uint64_t count_;
  Rank rank_kind_;

  Mode mode_ = Mode::memory;
  Partitions partitions_;
  WorkingSet<Partitions> working_set_{partitions_};
  std::vector<std::string> dirty_keys_;
  PartitionedList<Row> entries_;
  // The entry lists were filled from "topn": its entries go at the next checkpoint.
  bool migrated_ = false;
  std::string key_scratch_;
};

}  // namespace rivul::sql

namespace rivul::sql_ops {

// Parameters as written: "count" (the leading integer of its text, at least
// 1), "partition_columns", "sort_columns" and "sort_descending" (comma lists;
// a flag is descending when it reads "1" or "true"), "rank_kind"
// ("row_number", the default, "rank" or "dense_rank").
std::shared_ptr<Operator<sql::Row, sql::Row>> make_top_n_per_key_row(const plugin::BuildContext& ctx);

}  // namespace rivul::sql_ops
