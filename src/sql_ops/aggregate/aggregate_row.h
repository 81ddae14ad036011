#pragma once

// The unwindowed GROUP BY: every input row is folded into (or, for a
// retracting row, taken out of) the running aggregates of its group, and the
// group's change is emitted after the row, optionally as an insert /
// update_before / update_after changelog. A group lives from its first
// accumulating row until as many rows were retracted as were added (it then
// emits a delete and is gone), or until its time-to-live runs out.
//
// The groups live in one of three places, chosen once in open: in memory
// (written to keyed state at checkpoints), in spill-backed lists on local
// disk when the job has a memory budget and a spill directory, or straight
// in keyed state when the backend reads asynchronously. While it runs, the
// operator serves each group's current row to readers on other threads
// through the queryable-state registry.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tsl/ordered_map.h>

#include "async/task.h"
#include "columnar/array.h"
#include "core/codec.h"
#include "core/prefetch.h"
#include "json/json.h"
#include "json/string_hash.h"
#include "memory/keyed_memory_account.h"
#include "operators/build_context.h"
#include "operators/operator_base.h"
#include "sql/rows/row.h"
#include "sql/rows/row_column.h"
#include "sql/rows/row_columnar_output.h"
#include "sql_ops/aggregate/agg_spec.h"
#include "sql_ops/aggregate/case_inputs.h"
#include "sql_ops/aggregate/changelog_cells.h"
#include "sql_ops/aggregate/columnar_fold.h"
#include "sql_ops/aggregate/compact_states.h"
#include "sql_ops/aggregate/agg_state.h"
#include "sql_ops/aggregate/shared_distinct.h"
#include "sql_ops/key_text.h"
#include "sql_ops/partitioned_list.h"
#include "sql_ops/queryable_state.h"
#include "sql_ops/state_table.h"
#include "sql_ops/state_ttl.h"
#include "state/keyed_state.h"

namespace rivul::sql {

// The state of one group, or one part of a group in the spill-backed lists.
struct AggBucket {
  // What a group holds beyond its counts, made on its first write: a group
  // in memory whose compact words stand for its states and whose packed key
  // stands for its key row holds none of it.
  struct Held {
    // The group key cells under their output names; in memory empty when
    // key_packed, the cells then read from the group's packed key.
    Row key_row;
    std::vector<AggState> states;  // one per aggregate
    std::optional<Row> prior_row;  // the last result emitted, with changelog output
    // In memory only: the values of the count DISTINCTs that share them, one
    // set per sharing (their states then hold none); empty until the group
    // first folds a row.
    std::vector<SharedDistinct> shared;
    // In memory only: the bytes its account holds for it.
    std::uint64_t charged = 0;
    // The group's block and flags (AggBucket's own).
    std::uint64_t bits = 0;
    // Accumulating rows less retracting rows folded into the group; a group
    // in compact words keeps them among its words instead.
    std::int64_t live_rows = 0;
  };

  AggBucket() = default;
  AggBucket(const AggBucket& other) : word_(other.word_) {
    if (const Held* held = other.held_()) word_ = reinterpret_cast<std::uintptr_t>(new Held(*held));
  }
  AggBucket& operator=(const AggBucket& other) {
    if (this != &other) *this = AggBucket(other);
    return *this;
  }
  AggBucket(AggBucket&& other) noexcept : word_(std::exchange(other.word_, 0)) {}
  AggBucket& operator=(AggBucket&& other) noexcept {
    if (this != &other) {
      delete held_();
      word_ = std::exchange(other.word_, 0);
    }
    return *this;
  }
  ~AggBucket() { delete held_(); }

  const Row& key_row() const noexcept { return held_() ? held_()->key_row : kEmpty.key_row; }
  const std::vector<AggState>& states() const noexcept { return held_() ? held_()->states : kEmpty.states; }
  const std::optional<Row>& prior_row() const noexcept { return held_() ? held_()->prior_row : kEmpty.prior_row; }
  const std::vector<SharedDistinct>& shared() const noexcept { return held_() ? held_()->shared : kEmpty.shared; }
  std::uint64_t charged() const noexcept { return held_() ? held_()->charged : 0; }
  // Of a group that is not compact.
  std::int64_t live_rows() const noexcept { return held_() ? held_()->live_rows : 0; }
  bool holds() const noexcept { return held_() != nullptr; }
  // Asks for every line of what the group holds, which the bucket's word
  // points to elsewhere in memory.
  void prefetch_held() const noexcept {
    const Held* held = held_();
    if (held == nullptr) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(held) & ~std::uintptr_t{63};
    for (std::uintptr_t line = begin; line < reinterpret_cast<std::uintptr_t>(held + 1); line += 64) {
      prefetch_line(reinterpret_cast<const void*>(line));
    }
  }
  // For writing: made empty on first use.
  Held& held() {
    if (Held* held = held_()) return *held;
    auto made = std::make_unique<Held>();
    made->bits = word_;
    word_ = reinterpret_cast<std::uintptr_t>(made.release());
    return *held_();
  }

  // In memory only: the place + 1 of the group's block in the operator's
  // compact words, which then stand for the states (states is empty).
  std::uint32_t compact() const noexcept { return static_cast<std::uint32_t>(bits_() >> 32); }
  void set_compact(std::uint32_t compact) noexcept {
    set_bits_((bits_() & 0xFFFFFFFFu) | (std::uint64_t{compact} << 32));
  }
  // In memory only: the prior row is the group's current result and is made
  // from the states when it is needed (prior_row is then empty).
  bool prior_is_result() const noexcept { return (bits_() & kPriorIsResult) != 0; }
  void set_prior_is_result(bool on) noexcept { set_bit_(kPriorIsResult, on); }
  bool key_packed() const noexcept { return (bits_() & kKeyPacked) != 0; }
  void set_key_packed(bool on) noexcept { set_bit_(kKeyPacked, on); }

 private:
  // One word: the address of what the group holds, or with the low bit
  // set, its block and flags in place; a group that holds something keeps
  // them in Held::bits.
  static constexpr std::uint64_t kInPlace = 1;
  static constexpr std::uint64_t kPriorIsResult = 2;
  static constexpr std::uint64_t kKeyPacked = 4;
  static_assert(alignof(Held) > kKeyPacked);
  Held* held_() const noexcept { return (word_ & kInPlace) != 0 ? nullptr : reinterpret_cast<Held*>(word_); }
  std::uint64_t bits_() const noexcept {
    if (const Held* held = held_()) return held->bits;
    return word_;
  }
  void set_bits_(std::uint64_t bits) noexcept {
    if (Held* held = held_()) {
      held->bits = bits;
    } else {
      word_ = static_cast<std::uintptr_t>(bits | kInPlace);
    }
  }
  void set_bit_(std::uint64_t bit, bool on) noexcept { set_bits_(on ? bits_() | bit : bits_() & ~bit); }

  static const Held kEmpty;
  std::uintptr_t word_ = 0;
};
static_assert(sizeof(AggBucket) == sizeof(void*));

// Key row as a 32-bit length and its kind-preserving compact JSON object,
// a 32-bit count of states and each state, a 32-bit prior-row flag (and,
// when 1, the prior row as the key row), then the live-row count as 8 bytes;
// little-endian. Anything short or unreadable does not decode.
Codec<AggBucket> agg_bucket_codec();

// The bytes a bucket is charged for in the memory accounts.
std::uint64_t aggregate_bucket_retained_bytes(const AggBucket& bucket);

class AggregateRowOp final : public Operator<Row, Row> {
 public:
  // One distinct value of a value-list aggregate of one group, in the
  // spill-backed lists.
  struct ValueCount {
    std::uint64_t agg_index = 0;
    std::string key;          // value key (count DISTINCT, string_agg), else empty
    config::JsonValue value;  // the value (the others), else null
    std::int64_t count = 1;   // multiplicity, at least 1
  };

  struct Settings {
    std::vector<std::string> group_keys;
    std::vector<std::string> group_key_outputs;  // one per group key
    std::vector<AggSpec> aggs;
    // The counts' input columns computed from their CASE (an entry's
    // "input_case") rather than read.
    std::vector<CaseInputs::Input> case_inputs;
    bool async_state = false;
    bool emit_changelog = false;
    // The input never retracts: min and max keep only their extremes, and a
    // retraction fails the stage.
    bool insert_only = false;
    std::int64_t ttl_ms = 0;
    bool ttl_event_time = true;
    // The changelog leaves as record batches of these columns (the row kind
    // among them) while every change fits them; empty: rows only.
    std::vector<RowColumn> columnar_output;
  };

  // Scans return at most this many entries.
  static constexpr std::size_t kMaxScanEntries = 100000;
  // A longer lookup key names no group.
  static constexpr std::size_t kMaxLookupKeyBytes = 64 * 1024;

  explicit AggregateRowOp(Settings settings);
  ~AggregateRowOp() override;
  AggregateRowOp(const AggregateRowOp&) = delete;
  AggregateRowOp& operator=(const AggregateRowOp&) = delete;

  void open() override;
  void close() override;
  void process(const Input& element, Output& out) override;
  bool supports_columnar() const override { return mode_ != sql_ops::StateMode::async; }
  bool process_columnar(const Input& element, Output& out) override;
  // The parts of shuffled batches are read where they lie by the typed changelog.
  bool reads_cut_runs() const override {
    return typed_changelog_ && mode_ != sql_ops::StateMode::entries && !append_fast_path_;
  }
  bool supports_async() const override { return mode_ == sql_ops::StateMode::async; }
  void process_async(const Input& element, Output& out, AsyncExecutionController& controller) override;
  bool coalesce_reads() const override { return true; }
  void on_watermark(Watermark watermark, Output& out) override;
  void on_watermark_observed(Watermark watermark) override;
  void snapshot_timers(StateBackend& backend, OperatorId op, const std::string& name) override;
  std::string name() const override { return "aggregate_row"; }

  // What the queryable-state endpoints answer: the group's current row as
  // compact JSON (a bare text also names a one-column text key), and up to
  // `limit` (at most kMaxScanEntries) groups with their rows.
  std::optional<std::string> serve_lookup(const std::string& key);
  queryable_state::JsonScanResult serve_scan(std::size_t limit);

  static Codec<ValueCount> value_count_codec_();

 private:
  // The groups in memory by their packed keys (sql_ops/packed_key.h).
  using Groups = sql_ops::StateTable<AggBucket>;
  using GroupId = Groups::Id;
  using Slot = KeyedState<std::string, std::string>;

  std::string_view group_key_scratch_(const Row& row);
  // The row's packed key, in packed_scratch_.
  std::string_view packed_key_(const Row& row);
  // The key cells of a row under their output names, a missing one left out.
  Row key_row_from_(const Row& row) const;
  // A new group's key row, left to its packed key when that reads back as
  // the same cells.
  void keep_key_row_(AggBucket& bucket, std::string_view packed, Row key_row) const;
  // The key row of a group: its own, or read from its packed key into room
  // that the next call for another group reuses.
  const Row& key_row_of_(const AggBucket& bucket) const;
  // The cells a packed key reads back as under the key outputs; false for a
  // key whose cells do not read back so (a double, a decimal).
  bool unpack_key_row_(std::string_view packed, Row& out) const;
  AggBucket init_bucket_(const Row& row) const;
  Row result_of_(const AggBucket& bucket) const;
  // The result of the key cells and the given finalized cells, one per
  // entry of result_order_.
  Row result_from_(const Row& key_row, std::vector<config::JsonValue>& finals) const;
  // Learns where result_from_ puts each cell for key rows of these names.
  void learn_result_layout_(const Row& key_row) const;
  // Learns it unless it was learnt for key rows of these names.
  void know_result_layout_(const Row& key_row) const;
  // Whether the row retracts; with insert-only input a retraction fails here.
  bool retracts_(const Row& row) const;
  void fold_step_(AggBucket& bucket, const Row& row, bool retract) const;
  // The shared count DISTINCTs: the group's sets made from its states, a
  // row folded into them, aggregate i's result cell, and the states as
  // stored (each member's values written back into its own state).
  void share_(AggBucket& bucket) const;
  void fold_shared_(AggBucket& bucket, const Row& row, bool retract) const;
  config::JsonValue final_(const AggBucket& bucket, const std::vector<AggState>& states, std::size_t i) const;
  const std::vector<AggState>& stored_states_(const AggBucket& bucket) const;
  void fold_into_(AggBucket& bucket, const Row& row, bool retract, Batch<Row>& out) const;
  void emit_group_(AggBucket& bucket, bool explicit_kind, Batch<Row>& out) const;
  // `unlike_prior`: the caller found the result unlike the prior row.
  void emit_result_(std::optional<Row>& prior, Row result, bool explicit_kind, Batch<Row>& out,
                    bool unlike_prior = false) const;
  static bool rows_equal_(const Row& a, const Row& b);
  // How the prior row stands to the result of the key row and these
  // finalized cells, as rows_equal_ compares them: equal, differing only in
  // the aggregates' cells, or laid out otherwise.
  enum class Prior : std::uint8_t { equal, other_cells, other_layout };
  Prior compare_prior_(const Row& prior, const Row& key_row, const std::vector<config::JsonValue>& finals) const;
  // Appends the row's cells under the kind to the columnar output; false
  // when it gives up columns for rows (its pending rows then go to `out`).
  bool append_columnar_(const Row& row, const config::JsonValue& kind, Batch<Row>& out) const;
  void bail_columnar_(Batch<Row>& out) const;
  // The changelog of a group with a prior row through the columnar output;
  // false when the change must go out as rows.
  bool emit_columnar_change_(AggBucket& bucket, Batch<Row>& out) const;
  // Makes the prior row of a bucket that keeps it as its result.
  void settle_prior_(AggBucket& bucket) const;
  // Emits what the output holds: the columnar rows, or the rows.
  void flush_(Batch<Row>& output, Output& out, bool keep_room = true) const;
  // The delete of a group whose last live row was just retracted.
  void emit_delete_(std::optional<Row> prior, const Row& current, Batch<Row>& out) const;

  void handle_record_inmem_(const Row& row, Batch<Row>& out);
  void handle_entry_record_(const Row& row, Batch<Row>& out, bool emit);
  void update_value_cells_(const std::string& key, std::size_t agg, const Row& row, bool retract);
  std::optional<Row> entry_result_(std::string_view key) const;
  bool value_less_(const ValueCount& a, const ValueCount& b) const;
  bool ordered_values_(const AggSpec& spec) const;
  void mark_dirty_(GroupId id);
  void account_or_spill_(const std::string& key, AggBucket* bucket = nullptr);
  void migrate_values_(const std::string& key, std::size_t agg, AggState& state);
  // The group leaves every store; `expired` counts it in the gauges. `id`
  // is its group in memory when the caller has it.
  void drop_group_(const std::string& key, bool expired, GroupId id = Groups::kNone);
  void expire_(Watermark watermark);

  // The row indexes of each group, groups in the order of their first row.
  using RowsByGroup =
      tsl::ordered_map<std::string, std::vector<std::size_t>, TransparentStringHash, std::equal_to<>>;
  RowsByGroup rows_by_group_(const std::vector<Row>& rows);

  void process_rows_(const Batch<Row>& batch, Output& out);
  bool process_partitioned_columnar_(const columnar::RecordBatch& rb, Output& out);
  void process_vectorised_(const columnar::RecordBatch& rb, Output& out);
  bool process_projected_(const columnar::RecordBatch& rb, Output& out);

  // The changelog of a columnar batch, each row's change written into the
  // columnar output from typed cells instead of rows. Only count, sum, avg,
  // min and max over integer columns (count DISTINCT too, in memory, of a
  // batch without row kinds; min and max over text columns too, outside
  // compact blocks), keyed by integer and text columns; false, before
  // anything is emitted, when the batch or a group's state does not suit it.
  // A batch with row kinds is folded as the rows fold, its retractions
  // taken out of the counts and sums.
  struct TypedPlan {
    std::vector<int> key_index;                   // per group key: its batch column
    std::vector<const columnar::BinaryArray*> texts;  // per group key: the text column, else null
    // Per group key, of the batch at hand: its array, its integers (text:
    // null) and whether it holds a null.
    std::vector<const columnar::Array*> arrays;
    std::vector<const std::int64_t*> integers;
    std::vector<char> nulls;
    // Per output column: the group key or the aggregate it holds (both -1:
    // the row kind).
    std::vector<std::pair<int, int>> sources;
    // Per output column, what it is written from, and its builder for the
    // batch at hand.
    enum class Out : std::uint8_t { kind, key_text, key_integer, integer, real, text };
    std::vector<Out> outs;
    std::vector<columnar::ArrayBuilder*> builders;
    // The key columns, and per aggregate its input column (-1: none) and,
    // of the batch at hand, its values.
    std::vector<VecKeyColumn> keys;
    std::vector<int> agg_index;
    std::vector<VecAggCol> columns;
    // Per aggregate: a min or max of a text column.
    std::vector<char> text_extreme;
    bool any_text = false;
    // The row kind column (-1: none) and, of the batch at hand, its texts.
    int kind_index = -1;
    const columnar::BinaryArray* kinds = nullptr;
  };
  // One aggregate's cell of a result: null, an integer, a double or a text
  // (in the batch or in the group's state, which keep it while the batch runs).
  // Sixteen bytes: a batch writes a result of every aggregate per row and
  // reads them back a column at a time.
  struct TypedCell {
    std::uint8_t kind = 0;  // 0 null, 1 integer, 2 double, 3 text
    std::uint32_t size = 0;  // a text's
    union {
      std::int64_t integer = 0;
      double real;
      const char* data;  // a text's
    };
    std::string_view text() const noexcept { return {data, size}; }
    void set_text(std::string_view v) noexcept {
      data = v.data();
      size = static_cast<std::uint32_t>(v.size());
    }
    bool operator==(const TypedCell& o) const noexcept {
      if (kind != o.kind) return false;
      switch (kind) {
        case 1:
          return integer == o.integer;
        case 2:
          return real == o.real;
        case 3:
          return text() == o.text();
        default:
          return true;
      }
    }
  };
  static_assert(sizeof(TypedCell) == 16);
  using TypedAcc = CompactAcc;
  std::optional<TypedPlan> typed_plan_for_(const columnar::RecordBatch& rb) const;
  // Compact states (compact_states.h): a group of the typed changelog, or
  // of any path without a changelog, keeps one block of words instead of
  // its AggStates, and its live rows among them.
  void compact_load_(std::uint32_t compact, TypedAcc* accs) const {
    compact_.load(compact_block_(compact), compact_texts_of_(compact), accs);
  }
  bool compact_store_(std::uint32_t compact, const TypedAcc* accs) {
    return compact_.store(compact_block_(compact), compact_texts_of_(compact), accs);
  }
  std::uint32_t compact_add_();
  // The group's live rows, and `n` more (saturating) after a fold: a group
  // in compact words whose count(*) counts its rows took them with it.
  std::int64_t live_rows_of_(const AggBucket& bucket) const noexcept {
    return bucket.compact() != 0 ? compact_block_(bucket.compact())[compact_live_at_] : bucket.live_rows();
  }
  void add_live_rows_(AggBucket& bucket, std::int64_t n);
  // Folds one accumulating row, or the listed rows of a batch, into a
  // compact group's block; false, with the block unchanged, when a value is
  // not an integer (or a sum passes 64 bits): the caller then makes the
  // states and folds them.
  bool compact_fold_row_(std::uint32_t compact, const Row& row);
  bool compact_fold_slice_(std::uint32_t compact, std::span<const VecAggCol> columns,
                           std::span<const std::int64_t> rows);
  // A group of the in-memory path starts as a compact block when it can:
  // false when it cannot.
  bool start_compact_(AggBucket& bucket);
  // The group's states from typed accumulators, its block given up.
  void general_from_(AggBucket& bucket, const TypedAcc* accs);
  // Makes the states of a compact group.
  void general_(AggBucket& bucket);
  // The group's states: its own or, while compact, made into scratch room
  // that the next call reuses.
  const std::vector<AggState>& states_of_(const AggBucket& bucket) const;
  // The listed rows of the batch, all of them when none are listed; rows it
  // does not write as typed cells go into `output` as rows. The caller
  // flushes. The output has room made for `room` rows taken (these and
  // those the caller hands it next) at once.
  bool process_typed_changelog_(const columnar::RecordBatch& rb, std::span<const std::int32_t> rows,
                                std::int64_t room, Batch<Row>& output);
  // False when the result passes what the column holds (a sum past 64 bits).
  static bool typed_cell_of_(const TypedAcc& acc, const AggSpec& spec, TypedCell& cell, bool text = false);
  // The change of one row: an insert of results[first], or when second is
  // given an update_before of results[first] and an update_after of
  // results[second] (results of m cells each).
  struct TypedChange {
    std::int32_t row;   // in the batch
    std::uint32_t slot;  // its touched group
    std::uint32_t first;
    std::uint32_t second;
    static constexpr std::uint32_t kNone = 0xFFFFFFFFU;
  };
  // The results of the rows as columns, one per aggregate (`stride` apart):
  // each cell's value (a double's bits; zero when null) or, for a text
  // extreme, its text, and its kind.
  struct TypedColumns {
    const std::int64_t* values = nullptr;
    const std::string_view* texts = nullptr;
    const std::uint8_t* kinds = nullptr;
    std::size_t stride = 0;
  };
  // The changes in order, written a column at a time, their results taken
  // from `results` (m cells a result) or, when given, from `columns`.
  void append_typed_(const TypedPlan& plan, std::span<const TypedChange> changes, const TypedCell* results,
                     const TypedColumns& columns) const;
  // Folds the rows of a batch an aggregate at a time and writes their
  // changes, up to the row it gives back (those from there go as rows); -1,
  // with nothing changed, when an aggregate is not a count, sum, mean or
  // (without row kinds) extreme or shared count DISTINCT, a sum could pass
  // 64 bits, a text extreme meets a text read as a decimal, or with
  // row kinds a sum's values could run out before its group's rows.
  std::int64_t fold_typed_columns_(const TypedPlan& plan, std::span<const std::int32_t> rows, std::int64_t n);
  // When every row is an update, row i's before-row and after-row are output
  // rows 2i and 2i + 1: the counts' columns the fold writes itself, in
  // typed_pairs_ (their room) and typed_written_; then their rows ended.
  void take_pairs_(const TypedPlan& plan, bool all_updates);
  void end_pairs_(const TypedPlan& plan, std::int64_t rows);
  // Text room for the listed rows' texts (all of the batch's when none are listed).
  void reserve_typed_(const TypedPlan& plan, std::int64_t rows, std::span<const std::int32_t> listed = {}) const;
  // The keyed-state step of one row, synchronous or awaited.
  void fold_keyed_(Slot& slot, const std::string& key, const std::optional<std::string>& stored, const Row& row,
                   Batch<Row>& out);
  async::Task<void> fold_async_(Slot slot, Row row, std::string key, Output* out);

  Slot keyed_state_() const;
  StateTtlTracker::DeadlineSlot deadline_state_() const;
  std::optional<AggBucket> decode_stored_(const std::string& key, std::string_view bytes) const;
  void register_endpoints_();

  std::vector<std::string> group_keys_;
  std::vector<AggSpec> aggs_;
  // Every row and batch takes its computed input columns first.
  CaseInputs case_inputs_;
  std::vector<config::InternedName> group_key_outputs_;
  StateTtlTracker ttl_;
  PartitionedList<AggBucket> entries_;
  PartitionedList<ValueCount> values_;
  bool async_requested_ = false;
  bool emit_changelog_ = false;
  bool insert_only_ = false;
  bool append_fast_path_ = false;
  std::vector<std::string> serving_names_;  // the endpoints it registered
  std::mutex mutex_;
  bool use_keyed_state_ = false;
  KeyedMemoryAccount account_;
  // The groups changed since the last checkpoint are listed by the table.
  std::unique_ptr<Groups> groups_;
  std::string key_scratch_;
  std::string packed_scratch_;
  mutable std::string key_text_scratch_;
  // The key row last read from a packed key, and that key.
  mutable Row unpacked_row_;
  mutable std::string unpacked_key_;
  mutable bool unpacked_ = false;
  std::vector<std::string> input_columns_;
  // The aggregates that give a result cell, in the order of their names
  // (of equal names only the last, which overwrites the others).
  std::vector<std::size_t> result_order_;
  // The sums and means, whose exact totals lie apart from their states.
  std::vector<std::size_t> sum_aggs_;
  mutable std::vector<config::JsonValue> finals_;
  // The cells of a result for key rows of the names in layout_keys_: per
  // cell the place of its final in result order, or -1 less the place of
  // its key cell; ascending by name when layout_ascending_.
  mutable std::vector<config::InternedName> layout_keys_;
  mutable std::vector<int> layout_;
  mutable bool layout_known_ = false;
  mutable bool layout_ascending_ = false;
  std::vector<RowColumn> columnar_columns_;
  mutable std::optional<RowColumnarOutput> columnar_;
  mutable std::optional<ChangelogCells> columnar_cells_;

  bool typed_changelog_ = false;  // the aggregates suit the typed changelog
  std::shared_ptr<columnar::Schema> typed_schema_;
  std::optional<TypedPlan> typed_plan_;
  std::vector<TypedAcc> typed_accs_;
  // Results of m cells: first per touched group the one it stands at, then
  // those of the changes not yet written.
  std::vector<TypedCell> typed_cells_;
  std::vector<std::uint32_t> typed_at_;  // per touched group: its last result
  std::vector<TypedChange> typed_changes_;
  mutable std::vector<std::uint32_t> typed_ats_;  // append_typed_'s, kept for its room
  // fold_typed_columns_'s: per aggregate the results of the rows and then
  // those the groups stood at, per row the place of its group's result
  // before it, and whether it changed that result.
  std::vector<std::int64_t> typed_values_;
  std::vector<std::string_view> typed_texts_;
  std::vector<std::uint8_t> typed_kinds_;
  std::vector<std::uint32_t> typed_before_;
  std::vector<std::uint32_t> typed_last_;
  std::vector<std::uint8_t> typed_changed_;
  std::vector<std::uint8_t> typed_retracts_;
  mutable std::vector<std::uint8_t> typed_valid_;  // append_typed_'s
  // fold_typed_columns_'s: the output columns it wrote itself, which
  // append_typed_ passes over, and per aggregate the room it wrote into.
  std::vector<std::uint8_t> typed_written_;
  std::vector<std::int64_t*> typed_pairs_;
  std::vector<char> typed_prior_;        // per touched group: it has a prior row
  std::vector<std::uint32_t> row_slot_;  // per batch row: its touched group
  std::vector<SharedDistinct*> typed_shared_;  // per touched group and sharing: its values
  std::vector<std::int64_t> typed_rows_;  // per touched group: the rows it took
  std::vector<std::int64_t> typed_live_;  // per touched group: its live rows after them
  PackedBatchKeys batch_keys_;
  // Each batch row's group into row_slot_, by the packed keys of its key
  // columns: the places of rows some way ahead are fetched while a row
  // looks for its own. A new group's key row is read from the batch.
  // Of the listed rows only, when some are listed (row_slot_[k] is row rows[k]'s).
  void find_batch_groups_(const columnar::RecordBatch& rb, std::span<const VecKeyColumn> keys,
                          std::span<const std::int32_t> rows = {});
  // Whether the packed key of batch row r reads back as the row's own key
  // cells (as keep_key_row_ finds), told from the cells where they lie for
  // integer and plain text cells; false when that cannot be told so.
  bool key_reads_as_cells_(std::string_view packed, const columnar::RecordBatch& rb,
                           std::span<const VecKeyColumn> keys, std::int64_t r);
  std::vector<sql_ops::PackedKey::KeyCell> key_views_;
  // Only in memory without a budget, for the typed changelog's aggregates:
  // under the typed changelog, or without a changelog on every path.
  bool compact_on_ = false;
  CompactStates compact_;
  std::size_t compact_width_ = 0;  // words per block: the states' and the live rows' when apart
  // The word of a block that holds its group's live rows: the first
  // count(*)'s when there is one (compact_live_shared_), else its own.
  std::size_t compact_live_at_ = 0;
  bool compact_live_shared_ = false;
  // The blocks, kCompactChunk to a chunk that never moves nor grows.
  static constexpr std::size_t kCompactChunk = 1024;
  std::vector<std::unique_ptr<std::int64_t[]>> compact_chunks_;
  std::size_t compact_blocks_ = 0;
  std::int64_t* compact_block_(std::uint32_t compact) const noexcept {
    const std::size_t b = compact - 1;
    return compact_chunks_[b / kCompactChunk].get() + (b % kCompactChunk) * compact_width_;
  }
  // The texts of a min or max written to a text column: block b's from
  // b * compact_.texts() on.
  std::vector<std::string> compact_texts_;
  std::string* compact_texts_of_(std::uint32_t compact) const noexcept {
    return compact_.texts() == 0 ? nullptr
                                 : const_cast<std::string*>(compact_texts_.data()) + std::size_t(compact - 1) * compact_.texts();
  }
  std::vector<std::uint32_t> compact_free_;     // blocks of groups gone
  mutable std::vector<AggState> compact_scratch_;
  mutable std::vector<TypedAcc> compact_accs_;

  // The count DISTINCTs of one column under several filters, by the column
  // their values come from: per sharing its aggregates, and per aggregate
  // its sharing and place among them (-1: none). Only in memory.
  std::vector<std::vector<std::size_t>> sharings_;
  std::vector<std::pair<int, int>> sharing_of_;
  bool share_on_ = false;
  mutable std::vector<AggState> shared_scratch_;

  sql_ops::KeyColumns key_columns_;
  sql_ops::StateMode mode_ = sql_ops::StateMode::memory;
  // The groups in groups_, charged to the budget or not.
  bool in_memory_() const noexcept {
    return mode_ == sql_ops::StateMode::memory || mode_ == sql_ops::StateMode::budgeted;
  }
  bool values_active_ = false;
  bool splits_any_ = false;
  // The groups a columnar batch touched, by their ids, in the order of
  // their first row, and their places among them by id in an
  // open-addressed table sized to the batch, which next_batch_ empties.
  std::size_t touch_(std::size_t group);
  void touch_rows_(std::int64_t n);
  // Called for t = 0, 1, ... in turn.
  void prefetch_touched_(std::size_t t);
  // Starts the touches of a batch of `rows` rows.
  void next_batch_(std::int64_t rows);
  std::vector<std::uint32_t> touched_;
  struct Touch {
    std::uint32_t id = 0;  // the group's id + 1; 0: free
    std::uint32_t slot = 0;
  };
  std::vector<Touch> touches_;
  std::size_t touch_home_(std::size_t group) const noexcept {
    return static_cast<std::size_t>((std::uint64_t(group) * 0x9E3779B97F4A7C15ULL) >> 32) & (touches_.size() - 1);
  }
  // The batch rows by touched group: the t-th group's from member_start_[t]
  // to member_start_[t + 1] in member_rows_.
  std::vector<std::int64_t> member_rows_;
  std::vector<std::uint32_t> member_start_;
  std::vector<std::uint32_t> member_fill_;
  std::vector<char> kinded_;  // per touched group: its last row had a kind
  // Watermarks come to on_watermark_observed first when rows run as tasks.
  bool observed_watermarks_ = false;
  AsyncExecutionController* controller_ = nullptr;
};

}  // namespace rivul::sql

namespace rivul::sql_ops {

// The factory of "aggregate_row".
std::shared_ptr<Operator<sql::Row, sql::Row>> make_aggregate_row(const plugin::BuildContext& ctx);

}  // namespace rivul::sql_ops
