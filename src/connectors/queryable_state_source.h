#pragma once

// "queryable_state_row_source": one scan of another job's queryable state
// through the coordinator's HTTP interface, each entry's value object one
// row, emitted in batches; then the source is finished. It bears the token of
// RIVUL_AUTH_TOKEN, or else, to an endpoint of this process on the loopback
// interface, that endpoint's own. Once it scanned, its
// checkpoints say so, and a source restored from one emits nothing again.

#include <cstdint>
#include <memory>
#include <string>

#include "operators/build_context.h"
#include "operators/source_operator.h"
#include "sql/rows/row.h"
#include "sql/rows/row_text_format.h"

namespace rivul::sql {

class QueryableStateSource final : public Source<Row> {
 public:
  QueryableStateSource(std::string host, std::uint16_t port, std::string job_id, std::string role, std::string slot,
                       std::int64_t limit, std::int64_t batch_size, DeclaredNumericColumns numeric);
  ~QueryableStateSource() override;

  bool produce(Emitter<Row>& out) override;
  bool is_bounded() const override { return true; }
  void snapshot_offset(StateBackend& backend, OperatorId op, CheckpointId checkpoint) override;
  bool restore_offset(StateBackend& backend, OperatorId op) override;

  // The request path: the segments percent-encoded.
  std::string scan_path() const;

 private:
  std::string host_;
  std::uint16_t port_;
  std::string job_id_;
  std::string role_;
  std::string slot_;
  std::int64_t limit_;
  std::int64_t batch_size_;
  DeclaredNumericColumns numeric_;
  bool done_ = false;
};

}  // namespace rivul::sql

namespace rivul::connectors {

// "coordinator_host" (127.0.0.1), "coordinator_port" (required, 1..65535),
// "job_id" (required), "role" (__rivul_subtask), "slot" (agg), "limit"
// (100000), "batch_size" (256), "schema_columns". Every subtask scans.
std::shared_ptr<Source<sql::Row>> make_queryable_state_row_source(const plugin::BuildContext& ctx);

}  // namespace rivul::connectors
