#pragma once

// "top_n_row": a global ORDER BY ... LIMIT ... OFFSET over one row stream,
// run as one subtask. It keeps the best `count` + `offset` rows seen and,
// once the input ends (the end-of-input watermark or the stage's flush),
// emits them in order without the first `offset`, once. Every input row is
// an arrival; a retraction fails the stage.
//
// The candidates stay in memory, charged to the operator's budget; on the
// first refusal, with RIVUL_SQL_SPILL_DIR set, they move to a SpillHeap on
// disk until the end. At every checkpoint the candidates and whether the
// result went out are written to the operator-state record
// "topn_row.candidates", which open reads back.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "memory/memory_budget.h"
#include "operators/build_context.h"
#include "operators/operator_base.h"
#include "sql/rows/row.h"
#include "sql_ops/topn/sort_order.h"
#include "sql_ops/topn/spill_heap.h"

namespace rivul::sql {

class TopNRowOp final : public Operator<Row, Row> {
 public:
  struct Params {
    std::vector<std::string> sort_columns;
    std::vector<bool> sort_descending;  // one per sort column
    std::uint64_t count = 0;
    std::uint64_t offset = 0;
  };

  explicit TopNRowOp(Params params);

  void open() override;
  void process(const Input& element, Output& out) override;
  void process(Input&& element, Output& out) override;
  void flush(Output& out) override;
  void snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) override;
  std::string name() const override;

 private:
  struct Before {
    const SortOrder* order;
    bool operator()(const Row& a, const Row& b) const { return order->before(a, b); }
  };
  struct KeyBefore {
    const SortOrder* order;
    bool operator()(const spill_heap_detail::Key& a, const spill_heap_detail::Key& b) const {
      return order->compare_keys(a, b) < 0;
    }
  };
  using Heap = SpillHeap<KeyBefore>;

  template <bool Movable, typename Rows>
  void process_rows_(Rows& rows);
  void consider_(const Row& row, Row* owned);
  // Brings the reservation to the candidates' footprint; spills on a refusal.
  void account_();
  void spill_();
  void restore_();
  void emit_(std::vector<Row>& rows, Output& out) const;

  SortOrder order_;
  std::uint64_t count_;
  std::uint64_t offset_;
  std::uint64_t limit_;  // count + offset

  std::shared_ptr<MemoryBudget> budget_;
  std::string spill_dir_;
  MemoryReservation reservation_;
  // The candidates as a heap whose top sorts last.
  std::vector<Row> candidates_;
  std::uint64_t candidate_bytes_ = 0;  // the rows' own, beyond the list's entries
  std::unique_ptr<Heap> heap_;
  bool flushed_ = false;
  // Chunk records the last checkpoint wrote.
  std::uint32_t written_chunks_ = 0;
};

}  // namespace rivul::sql

namespace rivul::sql_ops {

// Parameters as written: "count" (required, >= 0) and "offset" (default 0,
// >= 0), each the leading integer of its text; "sort_columns" and
// "sort_descending" (comma lists; a flag is descending when it reads "1" or
// "true"). Refuses a parallelism above 1.
std::shared_ptr<Operator<sql::Row, sql::Row>> make_top_n_row(const plugin::BuildContext& ctx);

}  // namespace rivul::sql_ops
