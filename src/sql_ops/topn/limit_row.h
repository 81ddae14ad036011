#pragma once

// "limit_row": LIMIT with an optional OFFSET over one row stream, in arrival
// order: drops the first `offset` rows, passes the next `count` unchanged and
// drops everything after them. It runs as one subtask, so the limit holds for
// the whole stream, and takes insert-only input: a retraction would use up a
// place as if it were a row. Its two counters are written at every checkpoint
// under the operator-state record "limit_row.remaining", so a restored job
// never passes more than `count` rows in all.

#include <cstdint>
#include <memory>
#include <string>

#include "operators/build_context.h"
#include "operators/operator_base.h"
#include "sql/rows/row.h"

namespace rivul::sql {

class LimitRowOp final : public Operator<Row, Row> {
 public:
  LimitRowOp(std::int64_t count, std::int64_t offset) : to_pass_(count), to_skip_(offset) {}

  void open() override;
  void process(const Input& element, Output& out) override;
  void snapshot_timers(StateBackend& backend, OperatorId op, const std::string& name) override;
  std::string name() const override;

 private:
  std::int64_t to_pass_;
  std::int64_t to_skip_;
};

}  // namespace rivul::sql

namespace rivul::sql_ops {

// Parameters as written: "count" (required, the leading integer of its text,
// >= 0) and "offset" (absent or unparsable: 0; >= 0). Refuses a parallelism
// above 1.
std::shared_ptr<Operator<sql::Row, sql::Row>> make_limit_row(const plugin::BuildContext& ctx);

}  // namespace rivul::sql_ops
