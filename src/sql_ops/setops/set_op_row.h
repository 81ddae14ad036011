#pragma once

// "set_op_row": INTERSECT and EXCEPT, with set or ALL semantics, over two
// changelogs of rows (input 1 the left query, input 2 the right). Rows of both
// sides that agree on their compared columns share one bucket in the keyed
// slot "setop": the live rows of each side, the copies emitted so far and the
// first row seen on each side. After every input row the operator emits
// inserts or deletes of that first row until the emitted copies are what the
// set operation asks of the new counts, so its output, read as a changelog,
// always holds the result. Buckets may expire by a time-to-live, whose
// deadlines are kept in "setop_ttl" at checkpoints. Over a backend that reads
// asynchronously each row runs as a task of its key; otherwise the buckets a
// run reads stay in a state table (sql_ops/state_table.h), found by their
// packed key with their rows packed, and those it changed are written back
// at the next checkpoint, or sooner when they outgrow their share of memory.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "async/task.h"
#include "memory/memory_budget.h"
#include "operators/build_context.h"
#include "operators/co_operator.h"
#include "sql/rows/row.h"
#include "sql_ops/async_key_expiry.h"
#include "sql_ops/key_text.h"
#include "sql_ops/packed_row.h"
#include "sql_ops/state_table.h"
#include "sql_ops/state_ttl.h"
#include "state/keyed_state.h"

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
    Row left_row{};
    Row right_row{};
  };

  explicit SetOpRowOp(Params params);

  void open() override;
  void process_element1(Input1& element, Output& out) override;
  void process_element2(Input2& element, Output& out) override;
  bool supports_async() const override { return async_reads_; }
  void process_async1(const Input1& element, Output& out, AsyncExecutionController& controller) override;
  void process_async2(const Input2& element, Output& out, AsyncExecutionController& controller) override;
  bool coalesce_reads() const override { return true; }
  void on_watermark(Watermark watermark, Output& out) override;
  void snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) override;
  std::string name() const override;

  // The bucket's stored bytes, and back; none when they do not decode.
  static void encode_bucket(const Bucket& bucket, std::string& out);
  static std::optional<Bucket> decode_bucket(std::string_view bytes);

 private:
  // A bucket held between checkpoints: its counts and first rows, packed
  // in the table's slab.
  struct Held {
    std::int64_t left_count = 0;
    std::int64_t right_count = 0;
    std::int64_t emitted = 0;
    sql_ops::HeldRow left_row;
    sql_ops::HeldRow right_row;
  };

  void process_(Input1& element, bool left, Output& out);
  void process_async_(const Batch<Row>& batch, bool left, Output& out, AsyncExecutionController& controller);
  async::Task<void> task_(Row row, std::string key, bool left, std::uint64_t after, std::int64_t seen, Output& out);
  void observe_event_times_(const Batch<Row>& batch);
  std::int64_t target_(const Bucket& bucket) const;
  // Counts the row into its bucket (moving it in when it becomes the
  // representative) and appends the copies that brings.
  void apply_(Bucket& bucket, Row& row, bool left, Batch<Row>::Rows& emitted) const;
  void apply_(Held& held, Row& row, bool left, Batch<Row>::Rows& emitted);
  // The copies that bring the emitted count to the target, of `row`.
  void emit_copies_(std::int64_t target, std::int64_t emitted, Row row, Batch<Row>::Rows& out) const;
  template <typename B>
  static bool empty_(const B& bucket) {
    return bucket.left_count == 0 && bucket.right_count == 0 && bucket.emitted == 0;
  }
  // Erases the key of an empty bucket with its deadline.
  void erase_(const std::string& key);
  // Writes the bucket under the key and re-arms its deadline.
  void put_(const std::string& key, const Bucket& bucket, std::int64_t seen);
  // The held bucket of the packed key in key_scratch_, read from the
  // backend when the table lacks it; its array key text in key_ then.
  std::uint32_t hold_(const KeyedState<std::string, std::string>& buckets);
  sql_ops::HeldRow pack_(const Row& row);
  void release_(Held& held);
  void write_back_(StateBackend& backend, OperatorId op, bool release);
  // Lets go of the held bucket of an array key text, which expired.
  void forget_(const std::string& key);
  void take_expired_(const std::string& key);
  async::Task<void> expire_task_(std::string key);

  bool except_;
  bool all_;
  sql_ops::KeyColumns left_columns_;
  sql_ops::KeyColumns right_columns_;
  StateTtlTracker ttl_;
  bool async_reads_ = false;
  AsyncExecutionController* controller_ = nullptr;
  AsyncKeyExpiry expiry_;
  sql_ops::StateMode mode_ = sql_ops::StateMode::memory;
  sql_ops::StateTable<Held> held_;
  sql_ops::RowShapes shapes_;
  std::uint64_t held_limit_ = 0;
  MemoryReservation held_reservation_;
  std::string key_scratch_;  // the packed key, reused from row to row
  std::string pack_scratch_;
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
