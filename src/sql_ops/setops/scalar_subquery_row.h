#pragma once

// The two operators of an uncorrelated scalar subquery, input 1 the main
// query's rows and input 2 the subquery's: "scalar_broadcast_filter_row"
// keeps the main rows whose test column compares true with the scalar, and
// "scalar_project_row" adds the scalar to every main row as one more column.
// Both hold the main rows until both inputs end, and keep the subquery's live
// rows (an addition adds one, a retraction takes one away), so the scalar is
// known only at the end: no live row or a null scalar passes no row through
// the filter and projects null, and more than one live row fails the stage.
// The main rows wait in memory, charged to the budget, or in a partitioned
// list on the spill store; they and the live scalar rows are written at every
// checkpoint and read back in open.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "json/json.h"
#include "memory/memory_budget.h"
#include "operators/build_context.h"
#include "operators/co_operator.h"
#include "sql/rows/row.h"
#include "sql_ops/partitioned_list.h"

namespace rivul::sql {

// The main rows of a scalar subquery operator until both inputs end: a
// partitioned list on the spill store when one binds (elements 0, 1, ... of
// the one group ""), else in memory with the whole buffer charged to the
// budget. Either way checkpoints hold them, and a restore reads them back
// whichever way the run before kept them.
class ScalarMainBuffer {
 public:
  // Binds the buffer under `slot` and reads back the rows stored there.
  void open(RuntimeContext* ctx, const std::string& slot);
  void push(Row&& row);
  // Each row in arrival order, handed over to `visit`.
  void visit(const std::function<void(Row&)>& visit);
  void clear();
  void snapshot(StateBackend& backend, OperatorId op);
  bool list_mode() const noexcept { return list_mode_; }

 private:
  void account_();

  std::string slot_;
  bool list_mode_ = false;
  PartitionedList<Row> list_;
  std::vector<Row> rows_;
  std::uint64_t row_bytes_ = 0;  // the rows' own heap bytes
  MemoryReservation reserved_;
};

// What both operators share: the buffers, their checkpoint and the scalar at
// the end.
class ScalarSubqueryRowOp : public CoOperator<Row, Row, Row> {
 public:
  ScalarSubqueryRowOp(std::string kind, std::string record, std::string scalar_column);

  void open() override;
  void process_element1(Input1& element, Output& out) override;
  void process_element2(Input2& element, Output& out) override;
  void snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) override;
  void flush(Output& out) override;
  std::string name() const override { return kind_; }

 protected:
  // The main row as it leaves given the scalar (null when none); false when
  // it does not.
  virtual bool finish_(Row& row, const config::JsonValue& scalar) const = 0;
  // Rows of one output batch in memory; read back from the list, each row
  // leaves on its own.
  static constexpr std::size_t kBatchRows = 64;

 private:
  void account_();

  std::string kind_;
  std::string record_;  // the main rows' slot; ".scalar" after it the live scalars' record
  std::string scalar_column_;
  ScalarMainBuffer main_;
  std::vector<config::JsonValue> live_;  // the scalar cells of the live subquery rows
  MemoryReservation reservation_;        // of live_
};

class ScalarBroadcastFilterRowOp final : public ScalarSubqueryRowOp {
 public:
  enum class Comparison : std::uint8_t { eq, ne, lt, le, gt, ge };
  ScalarBroadcastFilterRowOp(std::string test_column, Comparison op, std::string scalar_column);

 private:
  bool finish_(Row& row, const config::JsonValue& scalar) const override;
  std::string test_column_;
  Comparison op_;
};

class ScalarProjectRowOp final : public ScalarSubqueryRowOp {
 public:
  ScalarProjectRowOp(std::string output_column, std::string scalar_column);

 private:
  bool finish_(Row& row, const config::JsonValue& scalar) const override;
  std::string output_column_;
};

}  // namespace rivul::sql

namespace rivul::sql_ops {

// "test_column", "comparison_op" (one of eq, ne, lt, le, gt, ge) and
// "scalar_column", each required.
std::shared_ptr<CoOperator<sql::Row, sql::Row, sql::Row>> make_scalar_broadcast_filter_row(
    const plugin::BuildContext& ctx);
// "output_column" and "scalar_column", each required.
std::shared_ptr<CoOperator<sql::Row, sql::Row, sql::Row>> make_scalar_project_row(const plugin::BuildContext& ctx);

}  // namespace rivul::sql_ops
