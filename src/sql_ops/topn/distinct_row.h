#pragma once

// "distinct_row": SELECT DISTINCT over one row stream. A row passes when its
// key (the key text of the chosen columns, a missing and a null cell alike,
// or the whole row when none is chosen) is not remembered yet in the keyed
// slot "distinct"; the first row of every key passes unchanged and nothing is
// retracted, so the input must be insert-only. With a time-to-live a key is
// forgotten once its deadline passes, and its next row passes again; the
// deadlines are written to "distinct_ttl" at every checkpoint. Over a backend
// that reads asynchronously each row runs as a task of its key.

#include <memory>
#include <string>
#include <vector>

#include "async/task.h"
#include "operators/build_context.h"
#include "operators/operator_base.h"
#include "sql/rows/row.h"
#include "sql_ops/async_key_expiry.h"
#include "sql_ops/key_text.h"
#include "sql_ops/state_ttl.h"

namespace rivul::sql {

class DistinctRowOp final : public Operator<Row, Row> {
 public:
  DistinctRowOp(const std::vector<std::string>& columns, std::int64_t ttl_ms, bool ttl_event_time);

  void open() override;
  void process(const Input& element, Output& out) override;
  bool supports_async() const override { return async_reads_; }
  void process_async(const Input& element, Output& out, AsyncExecutionController& controller) override;
  bool coalesce_reads() const override { return true; }
  void on_watermark(Watermark watermark, Output& out) override;
  void snapshot_timers(StateBackend& backend, OperatorId op, const std::string& name) override;
  std::string name() const override;

 private:
  void state_key_(const Row& row);
  void observe_event_times_(const Batch<Row>& batch);
  async::Task<void> task_(Record<Row> record, std::string key, std::uint64_t after, std::int64_t seen, Output& out);
  void take_expired_(const std::string& key);
  async::Task<void> expire_task_(std::string key);

  bool whole_row_;
  sql_ops::KeyColumns columns_;
  StateTtlTracker ttl_;
  bool async_reads_ = false;
  AsyncExecutionController* controller_ = nullptr;
  AsyncKeyExpiry expiry_;
  std::string key_;  // reused from row to row
};

}  // namespace rivul::sql

namespace rivul::sql_ops {

// Parameters: "columns" (comma list; empty pieces are dropped), and the
// time-to-live of read_ttl_params. Never fails.
std::shared_ptr<Operator<sql::Row, sql::Row>> make_distinct_row(const plugin::BuildContext& ctx);

}  // namespace rivul::sql_ops
