#pragma once

// "distinct_row": SELECT DISTINCT over one row stream. A row passes when its
// key (the key text of the chosen columns, a missing and a null cell alike,
// or the whole row when none is chosen) is not remembered yet in the keyed
// slot "distinct"; the first row of every key passes unchanged and nothing is
// retracted, so the input must be insert-only. With a time-to-live a key is
// forgotten once its deadline passes, and its next row passes again; the
// deadlines are written to "distinct_ttl" at every checkpoint.

#include <memory>
#include <string>
#include <vector>

#include "operators/build_context.h"
#include "operators/operator_base.h"
#include "sql/rows/row.h"
#include "sql_ops/key_text.h"
#include "sql_ops/state_ttl.h"

namespace rivul::sql {

class DistinctRowOp final : public Operator<Row, Row> {
 public:
  DistinctRowOp(const std::vector<std::string>& columns, std::int64_t ttl_ms, bool ttl_event_time);

  void open() override;
  void process(const Input& element, Output& out) override;
  void on_watermark(Watermark watermark, Output& out) override;
  void snapshot_timers(StateBackend& backend, OperatorId op, const std::string& name) override;
  std::string name() const override;

 private:
  void state_key_(const Row& row);

  bool whole_row_;
  sql_ops::KeyColumns columns_;
  StateTtlTracker ttl_;
  std::string key_;  // reused from row to row
};

}  // namespace rivul::sql

namespace rivul::sql_ops {

// Parameters: "columns" (comma list; empty pieces are dropped), and the
// time-to-live of read_ttl_params. Never fails.
std::shared_ptr<Operator<sql::Row, sql::Row>> make_distinct_row(const plugin::BuildContext& ctx);

}  // namespace rivul::sql_ops
