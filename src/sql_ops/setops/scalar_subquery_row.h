#pragma once

// The two operators of an uncorrelated scalar subquery, input 1 the main
// query's rows and input 2 the subquery's: "scalar_broadcast_filter_row"
// keeps the main rows whose test column compares true with the scalar, and
// "scalar_project_row" adds the scalar to every main row as one more column.
// Both hold the main rows until both inputs end, and keep the subquery's live
// rows (an addition adds one, a retraction takes one away), so the scalar is
// known only at the end: no live row or a null scalar passes no row through
// the filter and projects null, and more than one live row fails the stage.
// The main rows and the live scalar rows are written at every checkpoint and
// read back in open.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "json/json.h"
#include "memory/memory_budget.h"
#include "operators/build_context.h"
#include "operators/co_operator.h"
#include "sql/rows/row.h"

namespace rivul::sql {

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
  // Emits the result for the main rows given the scalar (null when none).
  virtual void finish_(std::vector<Row>& main, const config::JsonValue& scalar, Output& out) = 0;
  // Rows of one output batch.
  static constexpr std::size_t kBatchRows = 64;

 private:
  void account_();

  std::string kind_;
  std::string record_;  // the operator-state record of the main rows; ".scalar" after it the live scalars
  std::string scalar_column_;
  std::vector<Row> main_;
  std::vector<config::JsonValue> live_;  // the scalar cells of the live subquery rows
  std::uint64_t main_bytes_ = 0;
  MemoryReservation reservation_;
};

class ScalarBroadcastFilterRowOp final : public ScalarSubqueryRowOp {
 public:
  enum class Comparison : std::uint8_t { eq, ne, lt, le, gt, ge };
  ScalarBroadcastFilterRowOp(std::string test_column, Comparison op, std::string scalar_column);

 private:
  void finish_(std::vector<Row>& main, const config::JsonValue& scalar, Output& out) override;
  std::string test_column_;
  Comparison op_;
};

class ScalarProjectRowOp final : public ScalarSubqueryRowOp {
 public:
  ScalarProjectRowOp(std::string output_column, std::string scalar_column);

 private:
  void finish_(std::vector<Row>& main, const config::JsonValue& scalar, Output& out) override;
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
