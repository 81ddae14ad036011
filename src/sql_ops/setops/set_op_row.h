#pragma once

// "set_op_row": INTERSECT and EXCEPT, with set or ALL semantics, over two
// changelogs of rows (input 1 the left query, input 2 the right). Rows of both
// sides that agree on their compared columns share one bucket in the keyed
// slot "setop": the live rows of each side, the copies emitted so far and the
// first row seen on each side. After every input row the operator emits
// inserts or deletes of that first row until the emitted copies are what the
// set operation asks of the new counts, so its output, read as a changelog,
// always holds the result. Buckets may expire by a time-to-live, whose
// deadlines are kept in "setop_ttl" at checkpoints.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "operators/build_context.h"
#include "operators/co_operator.h"
#include "sql/rows/row.h"
#include "sql_ops/key_text.h"
#include "sql_ops/state_ttl.h"

namespace rivul::sql {

class SetOpRowOp final : public CoOperator<Row, Row, Row> {
 public:
  struct Params {
    bool except = false;
    bool all = false;
    std::int64_t ttl_ms = 0;
    bool ttl_event_time = true;
    std::vector<std::string> left_columns;
    std::vector<std::string> right_columns;
  };

  // What one key holds. Counts are of live rows and never go below 0.
  struct Bucket {
    std::int64_t left_count = 0;
    std::int64_t right_count = 0;
    std::int64_t emitted = 0;
    bool has_left_row = false;
    bool has_right_row = false;
    Row left_row;
    Row right_row;
  };

  explicit SetOpRowOp(Params params);

  void open() override;
  void process_element1(Input1& element, Output& out) override;
  void process_element2(Input2& element, Output& out) override;
  void on_watermark(Watermark watermark, Output& out) override;
  void snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) override;
  std::string name() const override;

  // The bucket's stored bytes, and back; none when they do not decode.
  static void encode_bucket(const Bucket& bucket, std::string& out);
  static std::optional<Bucket> decode_bucket(std::string_view bytes);

 private:
  void process_(Input1& element, bool left, Output& out);
  std::int64_t target_(const Bucket& bucket) const;

  bool except_;
  bool all_;
  sql_ops::KeyColumns left_columns_;
  sql_ops::KeyColumns right_columns_;
  StateTtlTracker ttl_;
  std::string key_;    // reused from row to row
  std::string value_;  // reused from row to row
};

}  // namespace rivul::sql

namespace rivul::sql_ops {

// Parameters as written: "mode" ("intersect", the default, or "except"),
// "all" ("true" for ALL semantics), "left_columns" and "right_columns"
// (comma lists, the i-th left column compared with the i-th right one), and
// the time-to-live of read_ttl_params.
std::shared_ptr<CoOperator<sql::Row, sql::Row, sql::Row>> make_set_op_row(const plugin::BuildContext& ctx);

}  // namespace rivul::sql_ops
