#pragma once

// "interval_join_row": the time-bounded equality join of two append-only row
// streams. A left row at l and a right row at r join when their keys are
// equal and lower_offset_ms <= l - r <= upper_offset_ms; each side buffers
// its rows per key until the watermark shows that nothing still to come can
// meet them, and an outer side then emits a row that never joined once,
// with nulls for the other side's columns.
//
// The buffers live in one of three places, chosen at open: in memory (each
// key charged to the job's budget when it has one) and written to the keyed
// slots "ijL"/"ijR" at checkpoints, only the keys that changed; in the
// partitioned lists "interval.left.entries"/"interval.right.entries" on local
// disk when the job has a budget and a spill directory; or, on a backend that
// reads asynchronously, in the slots alone, read and written per row, each
// row expiring through an event-time timer. In memory and on disk a
// watermark visits only the keys with something due.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/codec.h"
#include "expr/column_lookup.h"
#include "json/interned_name.h"
#include "memory/keyed_memory_account.h"
#include "operators/build_context.h"
#include "operators/co_operator.h"
#include "runtime/interval_buffers.h"
#include "sql/rows/row.h"
#include "sql_ops/key_text.h"
#include "sql_ops/row_operator_support.h"
#include "sql_ops/partitioned_list.h"
#include "state/keyed_state.h"

namespace rivul {
class AsyncExecutionController;
}

namespace rivul::sql {

enum class IntervalJoinKind : std::int32_t { inner = 0, left_outer = 1, right_outer = 2, full_outer = 3 };

class IntervalJoinRowOp final : public CoOperator<Row, Row, Row> {
 public:
  // One buffered row: its event time, the row as received, and whether it
  // joined a row of the other side.
  using Buffered = rivul::detail::IntervalJoinEntry<Row>;

  // What the factory read from the parameters.
  struct Params {
    IntervalJoinKind kind = IntervalJoinKind::inner;
    std::string left_key_column;
    std::string right_key_column;
    std::string left_ts_column;
    std::string right_ts_column;
    std::string left_alias;
    std::string right_alias;
    std::int64_t lower_offset_ms = 0;
    std::int64_t upper_offset_ms = 0;  // never below the lower
    std::vector<std::string> left_columns;
    std::vector<std::string> right_columns;
  };

  explicit IntervalJoinRowOp(Params params);

  void open() override;
  void process_element1(Input1& element, Output& out) override;
  void process_element2(Input2& element, Output& out) override;
  bool supports_async() const override { return async_; }
  void process_async1(const Input1& element, Output& out, AsyncExecutionController& controller) override;
  void process_async2(const Input2& element, Output& out, AsyncExecutionController& controller) override;
  bool coalesce_reads() const override { return true; }
  bool fires_state_touching_timers() const override { return async_; }
  bool fires_async_event_time_timers() const override { return async_; }
  void on_watermark(Watermark watermark, Output& out) override;
  async::Task<void> on_event_time_timers_async(std::vector<std::int64_t> times, std::string key,
                                               Output& out) override;
  void snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) override;
  std::string name() const override { return "interval_join_row"; }
  // Says how many rows were dropped for their event time.
  void close() override { time_drops_.report(ctx_, name()); }

 private:
  sql_ops::TimeDrops time_drops_;
  using Buffer = rivul::detail::IntervalJoinSide<std::string, Row>;
  using Slot = KeyedState<std::string, std::vector<Buffered>>;

  // The output names of one side's columns, "<alias>_<column>", interned
  // once per input name; a stream of rows of one shape finds them without
  // a lookup.
  class AliasedNames {
   public:
    explicit AliasedNames(const std::string& alias) : prefix_(alias + "_") {}
    // The aliased entries of the row, in the row's order (which the prefix keeps).
    void append(const Row& row, Row::container_type& out);
    config::InternedName of(config::InternedName input);

   private:
    std::string prefix_;
    std::unordered_map<const std::string*, config::InternedName> names_;
    std::vector<const std::string*> shape_in_;
    std::vector<config::InternedName> shape_out_;
  };

  // What one input reads of its rows and how they come out.
  struct Side {
    Side(const std::string& key_column, const std::string& ts_column, const std::string& alias, bool is_outer)
        : key(std::vector<std::string>{key_column}), ts(ts_column), names(alias), outer(is_outer) {}
    sql_ops::KeyColumns key;
    operators::ColumnHandle ts;
    AliasedNames names;
    // The other side's columns under its alias, sorted, each once: the
    // nulls of this side's outer rows.
    std::vector<config::InternedName> nulls;
    bool outer;
  };

  // An output row: an insert without an event time.
  static Record<Row> output_record_(Row row);
  std::optional<std::int64_t> ts_value_(const Row& row, const Side& side) const;
  Row build_joined_(const Row& left, const Row& right);
  Row build_outer_(const Row& row, bool left);
  // A row that can meet nothing: an outer side emits it at once; a row
  // without a time is otherwise counted as dropped.
  void unmatchable_(Row& row, bool left, bool timeless, Batch<Row>::Rows& out);
  // Each record of the element through the record path of the mode.
  void process_(StreamElement<Row>& element, bool left, Output& out);
  void handle_loaded_(Row& row, bool left, Batch<Row>::Rows& out);
  void handle_entries_(Row& row, bool left, Batch<Row>::Rows& out, Output& emitter);
  // Expiry at a watermark in memory and on disk; outer rows into `out`.
  void expire_loaded_(std::int64_t watermark, Batch<Row>::Rows& out);
  void expire_entries_(std::int64_t watermark, Batch<Row>::Rows& out, Output& emitter);
  // Removes the entries of `entries` that expire at `reference`, outer rows into `out`; whether any left.
  bool evict_(std::vector<Buffered>& entries, std::int64_t reference, bool left, Batch<Row>::Rows& out);

  // The asynchronous mode.
  void process_async_(const StreamElement<Row>& element, bool left, Output& out,
                      AsyncExecutionController& controller);
  async::Task<void> handle_async_(std::string key, Row row, std::int64_t t, bool left, Output& out);
  async::Task<void> evict_async_(std::int64_t reference, std::string key, Output& out);
  void register_evict_timer_(std::int64_t t, bool left, const std::string& key);

  void open_partitioned_(bool migrate);
  void open_loaded_();
  void open_async_();

  Slot kv_(bool left) const;
  Buffer& buffer_(bool left) { return left ? left_buf_ : right_buf_; }
  PartitionedList<Buffered>& list_(bool left) { return left ? left_list_ : right_list_; }
  Side& side_(bool left) { return left ? left_side_ : right_side_; }
  bool matches_(std::int64_t l, std::int64_t r) const noexcept {
    return rivul::detail::interval_matches(l, r, upper_, -static_cast<__int128>(lower_));
  }

  std::int64_t lower_;
  std::int64_t upper_;
  IntervalJoinKind kind_;
  Side left_side_;
  Side right_side_;
  bool async_ = false;
  bool partitioned_ = false;
  Buffer left_buf_;
  Buffer right_buf_;
  KeyedMemoryAccount left_account_;
  KeyedMemoryAccount right_account_;
  PartitionedList<Buffered> left_list_;
  PartitionedList<Buffered> right_list_;
  // Keys the partitioned lists took over from "ijL" and "ijR": they leave
  // the slots at the next checkpoint.
  std::vector<std::string> migrated_left_;
  std::vector<std::string> migrated_right_;
  std::string key_scratch_;
};

// The stored form of a side's buffered rows under one key, and of one
// partitioned list element: the compact JSON array of
// {"m": matched, "r": row, "t": event time} objects. A value that is not
// such an array, or an element without an integer or double "t" or an
// object "r", decodes to nothing.
Codec<std::vector<IntervalJoinRowOp::Buffered>> buffered_list_codec();

}  // namespace rivul::sql

namespace rivul::sql_ops {

// The factory of "interval_join_row". Parameters, read as written:
// "left_key_column", "right_key_column", "left_ts_column", "right_ts_column",
// "left_alias" and "right_alias" required; "join_type" (inner, left_outer,
// right_outer, full_outer; default inner); "lower_offset_ms" and
// "upper_offset_ms" (the leading integer of their text, 0 when there is
// none; the lower never above the upper); "left_columns" and
// "right_columns" (comma lists, empty pieces dropped).
std::shared_ptr<CoOperator<sql::Row, sql::Row, sql::Row>> make_interval_join_row(const plugin::BuildContext& ctx);

}  // namespace rivul::sql_ops
