#pragma once

// "tumbling_window_row", "hopping_window_row" and "cumulate_window_row": the
// event-time window aggregates of a GROUP BY over TUMBLE, HOP or CUMULATE.
// Each row is folded into the aggregate states of every open window its
// time falls in, per group; a window fires, one output row per group, once
// the watermark passes its end plus the allowed lateness, and a row no open
// window accepts is late and dropped. The open windows live in memory,
// charged to the operator's memory budget, and are written to the keyed
// slot "win" at checkpoints; or, with a budget and a spill directory (or
// once a checkpoint was written so), on disk in the partitioned lists
// "win.entries" (one window an element) and "win.values" (the value cells
// of value-splitting aggregates). Arrow batches are folded from their
// columns where the aggregates allow it, else from rows narrowed to the
// columns the operator reads. On a backend that reads asynchronously the
// windows live in the slot "win" alone, read and written per row, and fire
// through event-time timers at their end plus the allowed lateness; the
// windows a watermark fired leave before it as one batch, by end then group.

#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

#include "columnar/memory_pool.h"
#include "json/interned_name.h"
#include "json/string_hash.h"
#include "operators/build_context.h"
#include "operators/operator_base.h"
#include "sql/rows/row.h"
#include "sql/rows/row_column.h"
#include "sql/rows/row_columnar_output.h"
#include "sql_ops/aggregate/agg_spec.h"
#include "sql_ops/aggregate/columnar_fold.h"
#include "sql_ops/aggregate/compact_states.h"
#include "sql_ops/key_text.h"
#include "sql_ops/packed_key.h"
#include "sql_ops/row_operator_support.h"
#include "sql_ops/partitioned_list.h"
#include "sql_ops/state_table.h"
#include "sql_ops/window/window_assign.h"
#include "sql_ops/window/window_columnar.h"
#include "sql_ops/window/window_pane_counts.h"
#include "sql_ops/window/window_state.h"
#include "sql_ops/window/window_value_cell.h"
#include "state/keyed_state.h"

namespace rivul::sql {

// One open window of a group in memory: its bounds and its states in a
// block of the groups' slab: an AggState per aggregate, after its own key
// cells when they are not its group's, or while they fit the operator's
// compact words (compact_states.h) those words; one word is held in the
// window itself.
struct OpenWindow {
  std::int64_t end = 0;
  std::int64_t start = 0;

  bool compact() const noexcept { return (block_ & kCompact) != 0; }
  // Its one compact word is in the window, not in a block.
  bool inline_word() const noexcept { return (block_ & kInline) != 0; }
  // Null: its group's.
  Row* keys() const noexcept { return (block_ & kOwnKeys) != 0 ? *reinterpret_cast<Row**>(raw_()) : nullptr; }
  AggState* states() const noexcept {  // when not compact
    return reinterpret_cast<AggState*>(raw_() + ((block_ & kOwnKeys) != 0 ? sizeof(Row*) : 0));
  }
  std::int64_t* words() const noexcept {
    return inline_word() ? const_cast<std::int64_t*>(&word_) : reinterpret_cast<std::int64_t*>(raw_());
  }
  // Null for an inline word.
  std::byte* block() const noexcept { return raw_(); }
  // A block of words, the one word inline, or a block of `keys` (when not
  // null) and then the states.
  void set_words(std::int64_t* words) noexcept { block_ = reinterpret_cast<std::uintptr_t>(words) | kCompact; }
  void set_inline_word() noexcept {
    word_ = 0;
    block_ = kCompact | kInline;
  }
  void set_block(std::byte* block, Row* keys) noexcept {
    block_ = reinterpret_cast<std::uintptr_t>(block);
    if (keys != nullptr) {
      *reinterpret_cast<Row**>(block) = keys;
      block_ |= kOwnKeys;
    }
  }

 private:
  // Slab blocks are 8-byte aligned: the low bits say what the block holds.
  static constexpr std::uintptr_t kCompact = 1;
  static constexpr std::uintptr_t kOwnKeys = 2;
  static constexpr std::uintptr_t kInline = 4;
  std::byte* raw_() const noexcept {
    return reinterpret_cast<std::byte*>(block_ & ~(kCompact | kOwnKeys | kInline));
  }
  std::uintptr_t block_ = 0;
  std::int64_t word_ = 0;
};

// One group's windows in memory, ascending by end, each end once.
struct WindowGroup {
  sql_ops::SlabVector<OpenWindow> windows;
  // The key cells its windows take, from the row that opened the first of
  // them (once keys_set): null when its packed key reads back as them.
  Row* keys = nullptr;
  std::uint64_t batch = 0;  // the last Arrow batch that touched it
  // The first eight bytes of its key text as a big-endian number: they
  // decide most orders of a firing without the whole text.
  std::uint64_t prefix = 0;
  // Its key's hash: the group leaves the index without its key read again.
  std::uint64_t hash = 0;
  // The waiting windows that point at this group: it stays in memory,
  // empty if need be, while one does.
  std::uint32_t pending = 0;
  // While a batch folds by group, its place among the batch's groups;
  // during a firing, how many of its first windows fired; else 0.
  std::uint32_t slot = 0;
  bool idle = false;  // emptied, and listed to leave at the next firing
  bool keys_set = false;
  // Its windows are panes (see WindowRowOp::pane_ms_), a window's states
  // summed from its panes' words at its firing.
  bool panes = false;
  // Under a budget: what its windows held of the heap beside the slab at
  // its last commit (saturating).
  std::uint32_t apart = 0;
  // While a firing orders its windows: its place among the firing's groups.
  static constexpr std::uint32_t kUnranked = ~std::uint32_t{0};
  std::uint32_t rank = kUnranked;
};

class WindowRowOp final : public Operator<Row, Row> {
 public:
  using Kind = WindowKind;

  // What the factory read from the parameters.
  struct Params {
    WindowShape shape;
    std::string time_column;
    std::vector<std::string> group_keys;
    std::vector<std::string> group_key_outputs;  // one per group key
    std::string window_start_output = "window_start";  // empty: no such column
    std::string window_end_output = "window_end";
    std::vector<AggSpec> aggs;
    std::vector<RowColumn> output_schema;  // empty: rows only
    std::int64_t allowed_lateness_ms = 0;  // never negative
    bool late_to_dlq = false;
  };

  // Throws std::runtime_error for a window shape that is not one. Columnar
  // output batches are built from `pool`.
  explicit WindowRowOp(Params params, columnar::MemoryPool* pool = columnar::default_memory_pool());
  ~WindowRowOp() override;
  WindowRowOp(const WindowRowOp&) = delete;
  WindowRowOp& operator=(const WindowRowOp&) = delete;

  void open() override;
  void process(const Input& element, Output& out) override;
  bool supports_columnar() const override { return !async_; }
  bool process_columnar(const Input& element, Output& out) override;
  // The parts of shuffled batches are folded where they are.
  bool reads_cut_runs() const override { return true; }
  bool supports_async() const override { return async_; }
  void process_async(const Input& element, Output& out, AsyncExecutionController& controller) override;
  void process_async(Input&& element, Output& out, AsyncExecutionController& controller) override;
  bool coalesce_reads() const override { return true; }
  bool fires_state_touching_timers() const override { return async_; }
  bool fires_async_event_time_timers() const override { return async_; }
  void on_watermark(Watermark watermark, Output& out) override;
  void on_watermark_observed(Watermark watermark) override;
  void on_event_time_timer(std::int64_t time, const std::string& key, Output& out) override;
  async::Task<void> on_event_time_timers_async(std::vector<std::int64_t> times, std::string key,
                                               Output& out) override;
  void snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) override;
  void restore_timers(StateBackend& backend, OperatorId op, const std::string& suffix) override;
  std::string name() const override;
  // Says how many rows were dropped for their event time.
  void close() override { time_drops_.report(ctx_, name()); }

 private:
  // The groups in memory by their packed keys (sql_ops/packed_key.h).
  using Groups = sql_ops::StateTable<WindowGroup>;
  using GroupId = Groups::Id;
  // A window waiting to fire: its group, whose key text orders the windows
  // of one end (the group stays while a window points at it).
  struct Pending {
    std::uint64_t prefix;  // the group's
    GroupId group;
    std::uint32_t rank = 0;  // while a firing orders its windows
  };
  using PendingMap = std::map<std::int64_t, std::vector<Pending>>;
  // Whether a fires before b among the windows of one end: by the groups' key texts.
  bool earlier_(const Pending& a, const Pending& b) const;
  // The rows and the columnar batch of one firing.
  struct Firing;

  void handle_record_(const Row& row);
  // Folds the row, of time t, into the windows of the group of packed key
  // `key` (made at its first accepted window); false when every window was
  // late.
  bool fold_row_(GroupId& group, std::string_view key, const Row& row, std::int64_t t, std::int64_t threshold);
  // The row's packed key, in packed_scratch_.
  std::string_view packed_key_(const Row& row);
  // A row no window accepted: dropped, and reported when so configured.
  void late_(const Row& row);
  WindowBucket new_bucket_(std::int64_t start, Row key_values = {}) const;
  Row key_values_of_(const Row& row) const;
  void key_values_into_(const Row& row, Row& out) const;
  // Whether key_values_of_(row), or the key cells of batch row r, would be
  // `keys`: a window that takes them shares its group's.
  bool row_has_keys_(const Row& row, const Row& keys) const;
  bool batch_row_has_keys_(const columnar::RecordBatch& batch, std::span<const VecKeyColumn> columns,
                           std::int64_t r, const Row& keys) const;
  // The key cells of batch row r under their output names.
  Row batch_key_values_(const columnar::RecordBatch& batch, std::span<const VecKeyColumn> columns,
                        std::int64_t r) const;
  // A group's key cells set from batch row r when it has none yet; true
  // when they are those its packed key reads back as.
  bool settle_batch_keys_(WindowGroup& group, const columnar::RecordBatch& batch,
                          std::span<const VecKeyColumn> columns, std::int64_t r);
  // Whether the packed key of batch row r reads back as the row's key cells,
  // one under each output name (group_keys_of_ of a group that keeps none).
  bool packed_keys_read_back_(const columnar::RecordBatch& batch, std::span<const VecKeyColumn> columns,
                              std::int64_t r) const;
  std::optional<std::int64_t> event_time_(const Row& row) const;
  // The threshold at or below which a window end is closed to rows.
  std::int64_t lateness_threshold_() const;
  bool due_(std::int64_t end, std::int64_t watermark) const;
  // The group's window (start, end), opened from the row when the group has
  // none.
  OpenWindow& window_for_(GroupId group, std::int64_t start, std::int64_t end, const Row& row);
  // Puts a new window into the group's windows before place `at`, its states
  // fresh in the slab (compact words when the aggregates allow them); `keys`
  // its own key cells (null: its group's).
  // `pend`: the window waits to fire (a pane or a window made of panes does not).
  OpenWindow& open_window_(GroupId group, std::size_t at, std::int64_t start, std::int64_t end, Row* keys,
                           bool pend = true);
  // The window's AggStates, made from its words first while it is compact.
  AggState* general_(OpenWindow& window);
  // The bytes of a block of states (and of own keys).
  std::size_t states_bytes_(bool own_keys) const noexcept {
    return aggs_.size() * sizeof(AggState) + (own_keys ? sizeof(Row*) : 0);
  }
  // Folds the row, or the listed rows of a batch, into the window: into its
  // words while they take them, else into its states.
  void fold_into_(OpenWindow& window, const Row& row);
  void fold_slice_into_(OpenWindow& window, std::span<const VecAggCol> columns, std::span<const std::int64_t> rows);
  // Gives back what the window holds.
  void close_window_(OpenWindow& window);
  // Gives back what the group holds; it is empty after.
  void release_group_(WindowGroup& group);
  // The place of the first of the group's windows that ends at or after
  // `end`, looked for from the back: rows mostly reach the latest windows;
  // or, from place `from` on, when every window before `from` ends before `end`.
  static constexpr std::size_t kFromBack = ~std::size_t{0};
  static std::size_t window_place_(const WindowGroup& group, std::int64_t end, std::size_t from = kFromBack);
  // Sets the group's key cells from a row's when it has none yet.
  void set_group_keys_(WindowGroup& group, Row key_values);
  // The key cells of the group's windows: its own, or read from its packed
  // key into room that a call for another group reuses.
  const Row& group_keys_of_(const WindowGroup& group) const;
  // The window's states: its own, or made from its words into room the
  // next call for a compact window reuses.
  std::span<AggState> states_of_(const OpenWindow& window) const;
  // The bucket of window (start, end) in the map, made from the row when
  // the map has none; `made` tells which.
  WindowBucket& bucket_in_(WindowMap& windows, std::int64_t start, std::int64_t end, const Row& row,
                           bool& made);
  void emit_late_(const Row& row);
  void fire_due_(std::int64_t watermark, Output& out);
  // Puts each end's windows of the firing in firing_scratch_ in the order
  // they fire: by their groups' key texts.
  // True when it ranked the firing's groups: then by_rank_ lists the
  // windows group after group (by key text, each group's by end), and
  // rank_places_ the place each of them took in firing_scratch_.
  bool order_due_();
  // A firing of typed rows from groups of panes alone, when order_due_
  // ranked its groups: each group's windows are summed in one visit of
  // its panes and written at their places among the firing's rows. False,
  // with nothing changed, when some window cannot go so.
  bool fire_ranked_panes_(Firing& firing);
  // Panes. A hopping window of counts overlaps the next ones: each row
  // goes into the one pane (of the greatest common divisor of size and
  // slide) its time falls in, and a window's counts are its panes' sums.
  // A group holds panes or windows; its waiting windows are listed in
  // pending_ alike, and a checkpoint stores a group of panes as the
  // windows they sum to.
  enum class PaneFold { folded, late, windows };
  // Folds batch row r of time t into its pane, opening the pane (and
  // listing the windows it makes) when the group has none; `windows`: the
  // row goes the windows' way, the group turned to windows if need be.
  // The group is `found`, else that of the packed key and hash.
  PaneFold fold_pane_(const columnar::RecordBatch& batch, std::span<const VecKeyColumn> keys,
                      std::span<const VecAggCol> columns, std::int64_t r, std::int64_t t, std::int64_t threshold,
                      GroupId found, std::string_view key, std::uint64_t hash, GroupId& group);
  // The window ending at `end` summed from the group's panes at and after
  // place `from`, in pane_words_; false when no pane lies in it.
  bool sum_panes_(const WindowGroup& group, std::size_t from, std::int64_t end, OpenWindow& out);
  // Each waiting window of a group of panes, ascending by end, summed.
  template <typename Fn>
  void each_pane_window_(const WindowGroup& group, Fn&& fn);
  // Turns a group of panes into the windows they sum to.
  void unpane_(GroupId group);
  void fire_panes_(Firing& firing, GroupId id, std::int64_t end);
  // Pane counts (counts_on_): tumbling or hopping windows of counts over
  // a key of one integer, or of an integer and a text, outside a budget,
  // keep their panes (a tumbling window's one pane is itself) as tables of
  // key -> counts (window_pane_counts.h) while every row so far came in an
  // Arrow batch whose key columns hold no null, and every text escapes to
  // itself: no group entries nor waiting windows at all. Any other row, a
  // timer or a checkpoint turns them into the groups the rest of the
  // operator keeps, for good.
  // Folds the batch's rows (the listed ones when listed); the place of the
  // first row left to the groups (the row count when none). `texts`: the
  // key's text column, with texts.
  std::size_t fold_counts_(const columnar::RecordBatch& batch, std::span<const std::int32_t> listed,
                           const TimeColumn& times, const std::int64_t* keys, const columnar::BinaryArray* texts,
                           std::span<const VecAggCol> columns, std::int64_t threshold, LateRows::Folding& late,
                           std::uint64_t& dropped);
  // The integer and text columns of a batch whose rows the pane counts take.
  bool counts_columns_(const columnar::RecordBatch& batch, std::span<const VecKeyColumn> keys,
                       const std::int64_t*& ints, const columnar::BinaryArray*& texts) const;
  void fire_counts_(std::int64_t watermark, Output& out);
  // The staged windows' rows into room made for them, column by column.
  void write_staged_(Firing& firing, std::int64_t** rooms, std::uint32_t* picks);
  // The pane tables turned into groups (of panes, when hopping).
  void uncount_();
  // The least window end after `time`.
  std::int64_t end_after_(std::int64_t time) const;
  // After the group's window ending at `end` fired from its panes at and
  // after place `first`: `slot` moved past the panes in no later window,
  // and what is left to do for the group, by whether these are its first
  // panes to leave in this firing (then it is listed in fired_groups_), or
  // none left yet (after_firing_ then), or more.
  enum class PanesFired : std::uint8_t { more = 0, none_yet = 1, first = 2 };
  PanesFired panes_fired_(WindowGroup& group, std::size_t first, std::int64_t end);
  void after_panes_fired_(GroupId id, PanesFired fired);
  // The window's output: its key cells `keys` (`own`: the window's, to be
  // taken), its states and bounds.
  void fire_window_(Firing& firing, std::int64_t start, std::int64_t end, std::span<AggState> states, Row& keys,
                    bool own);
  // Emits the firing's columnar batch, then its rows.
  void emit_firing_(Firing& firing, Output& out);
  bool try_columnar_(std::int64_t start, std::int64_t end, std::span<const AggState> states, const Row& keys);
  // With typed_output_: whether the packed key's cells go straight into the
  // builders (read into typed_key_cells_), and the window of such a key so.
  bool typed_key_(std::string_view packed);
  // Writes the window's row into the builders' room, which the firing
  // made: an integer column's cell where the builder takes it, a text as
  // it goes.
  void append_typed_(Firing& firing, const OpenWindow& window, std::int64_t end);
  // The builders' room of the firing's next typed rows, found once until
  // take_typed_.
  void typed_room_(Firing& firing);
  // Per typed column, its room and which of a row's values goes there: the
  // key, the start, the end, then its counts.
  void typed_picks_(std::int64_t** rooms, std::uint32_t* picks) const;
  // The builders take the rows written in their room: before a row goes in
  // another way, and before the batch is finished.
  void take_typed_(Firing& firing);
  // The builders of the columns of typed rows, taken at each firing.
  struct TypedColumn {
    std::uint8_t source = 0;  // as in output_plan_
    std::size_t index = 0;
    columnar::Int64Builder* ints = nullptr;
    columnar::TimestampBuilder* times = nullptr;
    columnar::StringBuilder* texts = nullptr;  // a group key's
    std::int64_t* room = nullptr;  // an integer column's next cells
  };
  void plan_typed_columns_();
  Row finalize_window_(std::int64_t start, std::int64_t end, std::span<AggState> states, Row& keys, bool own) const;
  // After a window of the group fired. A group with none left stays, empty,
  // until the next firing, so that a group whose rows go on finds itself
  // again instead of being made anew for each window.
  void after_firing_(GroupId group);
  // The groups emptied before this firing and empty still leave memory
  // (and the slot at the next checkpoint), unless a waiting window points
  // at them.
  void sweep_idle_();
  // The group of the packed key, made when there is none.
  GroupId group_of_(std::string_view key, std::uint64_t hash);
  // Charges the table after a change of the group, with what its windows
  // hold of the heap beside the slab.
  void commit_(GroupId group);
  void mark_dirty_(GroupId group);
  void pend_(std::int64_t end, GroupId group);
  // The waiting windows of the end, listed empty when there are none.
  PendingMap::iterator pending_end_(std::int64_t end);
  // An empty list for a new end, with the room of one fired before.
  std::vector<Pending> spare_pending_list_();
  void count_firing_(std::uint64_t rows);

  // The asynchronous mode. The rows of one batch, taken over from the
  // element or copied, with its accepted rows listed in order of their
  // group (each group's rows in arrival order), and the groups in order of
  // their first row: one task per group reads its stored windows once,
  // folds its rows, writes them back once, and registers a timer for each
  // window it opens.
  struct AsyncBatch;
  struct AsyncGroup {
    AsyncBatch* batch = nullptr;
    std::string key;
    std::uint32_t first = 0;  // its rows in the batch's order
    std::uint32_t count = 0;
  };
  // An accepted row: its index in records, and its windows that were not
  // late at the submission, at [window, window + windows) of the batch's.
  struct AsyncRow {
    std::uint32_t record = 0;
    std::uint32_t window = 0;
    std::uint32_t windows = 0;
  };
  struct AsyncBatch {
    Batch<Row>::Rows records;
    // Accepted rows group after group; those past the groups' rows are left
    // from an earlier batch.
    std::vector<AsyncRow> order;
    // The windows of the accepted rows, assigned once at the submission.
    std::vector<WindowBounds> windows;
    std::vector<AsyncGroup> groups;
    std::int64_t threshold = 0;  // the lateness threshold at its submission
    std::size_t unfinished = 0;  // groups whose task has not ended
  };
  // Folds the group's rows into its stored windows with the lateness
  // threshold of their batch.
  async::Task<void> fold_async_(AsyncGroup& group);
  // Groups the rows of batch.records and submits one task per group.
  void submit_async_(AsyncBatch& batch, AsyncExecutionController& controller);
  // A group's stored windows, decoded into async_windows_, whose room the
  // tasks share: between its read and its end a task does not suspend.
  // With `key_texts`, their key cells are left as the stored texts there
  // (see decode_window_states_into). Throws the damaged-state text for
  // windows it cannot fold into.
  WindowMap& async_windows_of_(const StateBackend::ReadValue& stored, const std::string& key,
                               std::vector<std::string_view>* key_texts = nullptr);
  // Writes a group's windows under its key already encoded, as the slot's put
  // would (key_texts as encode_window_map_into takes them).
  void put_async_windows_(OperatorId op, const std::string& stored_key, const WindowMap& windows,
                          std::span<const std::string_view> key_texts);
  // The fired windows due at `watermark`, as one firing.
  void emit_async_fired_(std::int64_t watermark, Output& out);
  // The batch the next rows are grouped into, after the batches whose
  // groups all ended are taken back.
  AsyncBatch& next_async_batch_();
  void open_async_(StateBackend& backend);
  // The key when a stored group holds states of other aggregates.
  std::optional<std::string> mismatched_(const std::string& key, const WindowMap& windows) const;

  // The keyed slot "win" of a group's windows.
  static KeyedState<std::string, WindowMap> window_slot_(StateBackend& backend, OperatorId op);
  static constexpr char kEntriesList[] = "win.entries";

  // The partitioned layout.
  void open_partitioned_();
  void handle_entry_record_(const Row& row, std::int64_t t);
  void fold_entry_(std::string_view key, std::int64_t end, WindowBucket& bucket, const Row& row);
  // Moves the values of value-splitting aggregates out of the bucket's
  // states into cells of window `end`.
  void migrate_values_(std::string_view key, std::int64_t end, WindowBucket& bucket);
  void fire_entries_(std::int64_t watermark, Output& out);

  // Arrow input: the listed rows of the batch, all of them when none are.
  void vectorised_window_fold_(const columnar::RecordBatch& batch, std::span<const std::int32_t> listed = {});
  // The runs of parts gathered uncut, folded where they are; false when the
  // batch is to be cut together first.
  bool fold_cut_runs_(const Batch<Row>& batch);
  // The states of window (start, end) in the group, opened from batch row
  // r when the group has none. `place` is where it is looked for from, as
  // window_place_ takes it, and is left at the window: a later window of the
  // row lies after it.
  OpenWindow& batch_window_(GroupId group, const WindowBounds& window, const columnar::RecordBatch& batch,
                            std::span<const VecKeyColumn> keys, std::int64_t r, std::size_t& place);
  // The rows of a batch of tumbling windows put in order of their group, and
  // each group's rows of one window folded as one slice; the groups touched
  // in order of their first row.
  template <typename GroupOf>
  void fold_by_group_(const columnar::RecordBatch& batch, std::span<const std::int32_t> listed, const TimeColumn& times,
                      std::span<const VecKeyColumn> keys, std::span<const VecAggCol> columns, std::int64_t threshold,
                      LateRows::Folding& late,
                      const GroupOf& group_of, std::vector<GroupId>& touched, std::size_t& accepted,
                      std::uint64_t& dropped);
  void narrow_row_fold_(const columnar::RecordBatch& batch);

  Kind kind_;
  WindowShape shape_;
  operators::ColumnHandle time_column_;
  sql_ops::KeyColumns group_keys_;
  std::vector<config::InternedName> group_key_outputs_;
  bool distinct_key_outputs_ = true;  // no two group keys under one output name
  std::vector<config::InternedName> group_key_inputs_;
  std::vector<std::string> group_key_names_;
  std::optional<config::InternedName> window_start_output_;
  std::optional<config::InternedName> window_end_output_;
  std::vector<AggSpec> aggs_;
  std::int64_t allowed_lateness_ms_;
  bool late_to_dlq_;

  bool keyed_ = false;  // a state backend holds the windows between runs
  sql_ops::StateMode mode_ = sql_ops::StateMode::memory;
  bool async_ = false;  // the windows live in the slot alone, read per row
  // The slot the tasks read and write, on the stage thread only.
  std::optional<KeyedState<std::string, WindowMap>> async_slot_;
  StateBackend* async_backend_ = nullptr;  // the slot's
  // Batches with groups in flight, oldest first, and spare ones; each is
  // where the tasks of its groups find them.
  std::deque<std::unique_ptr<AsyncBatch>> async_batches_;
  std::vector<std::unique_ptr<AsyncBatch>> spare_async_batches_;
  WindowMap async_windows_;
  // Beside async_windows_ in a fold: the stored key text of each window.
  std::vector<std::string_view> async_key_texts_;
  Bytes async_value_;  // the bytes a fold writes
  std::vector<std::int64_t> async_opened_;
  // Windows the timer tasks took out of their groups, waiting for the
  // watermark that fired them.
  struct FiredWindow {
    std::int64_t end;
    std::string key;
    WindowBucket bucket;
  };
  std::vector<FiredWindow> async_fired_;
  // Per row of the batch being grouped, its group and windows; the groups by key.
  std::vector<std::uint32_t> async_row_groups_;
  std::vector<AsyncRow> async_rows_;
  tsl::ordered_map<std::string, std::uint32_t, TransparentStringHash, std::equal_to<>> async_group_index_;
  bool watermark_seen_ = false;
  std::int64_t watermark_ = 0;

  Groups groups_;
  // In memory, for aggregates that compact words hold: each window starts as
  // a block of words, and keeps it until a value they cannot take arrives.
  CompactStates compact_;
  bool compact_on_ = false;
  // The pane of hopping windows of counts; 0: none. Panes are used while
  // the memory layout holds compact words.
  std::int64_t pane_ms_ = 0;
  bool panes_on_() const noexcept { return compact_on_ && pane_ms_ > 0; }
  // The pane of the row folded last (none before the first), the start of
  // the latest window it lies in, and its windows.
  std::int64_t pane_at_ = std::numeric_limits<std::int64_t>::max();
  std::int64_t pane_latest_ = 0;
  std::vector<WindowBounds> pane_at_windows_;
  std::vector<std::int64_t> pane_words_;
  std::vector<std::int64_t> pane_ends_;
  std::vector<WindowBounds> pane_windows_;
  mutable std::vector<CompactAcc> compact_accs_;
  bool counts_on_ = false;
  // Every aggregate a count: a hopping window sums its panes' counts.
  bool counts_only_ = false;
  // Every aggregate a count of rows: a row adds one to each count.
  bool counts_rows_only_ = false;
  // The pane and the slide of the pane counts: a tumbling window is its
  // own one pane.
  std::int64_t counts_pane_ = 0;
  std::int64_t counts_slide_ = 0;
  // The pane of the row counted last, and the start of its latest window.
  std::int64_t counts_at_ = std::numeric_limits<std::int64_t>::max();
  std::int64_t counts_latest_ = 0;
  PaneCounts counts_;
  // A firing's windows of typed keys of one integer, staged: their keys and
  // words one window after another, and each window's bounds and rows.
  struct StagedWindow {
    std::int64_t start;
    std::int64_t end;
    std::size_t rows;
  };
  std::vector<std::int64_t> staged_keys_;
  std::vector<std::int64_t> staged_words_;
  std::vector<StagedWindow> staged_windows_;
  // Every window ending before it fired.
  std::int64_t counts_next_end_ = std::numeric_limits<std::int64_t>::min();
  mutable std::vector<AggState> compact_scratch_;
  // Every window not fired yet, by end, each end's in the order they
  // opened: a firing sorts one end's windows at once, which costs less than
  // keeping all of them in order as they open.
  PendingMap pending_;
  // The ends windows opened at lately, each in the place its end hashes
  // to: the ends the batches of several inputs span at once find their
  // lists without a walk of the map. An entry is free while it holds
  // pending_.end().
  static constexpr unsigned kPendCacheBits = 10;
  std::array<std::pair<std::int64_t, PendingMap::iterator>, std::size_t{1} << kPendCacheBits> pend_cache_{};
  static std::size_t pend_place_(std::int64_t end) noexcept {
    // Ends a slide apart land in far apart places.
    return static_cast<std::size_t>((static_cast<std::uint64_t>(end) * 0x9E3779B97F4A7C15ull) >> (64 - kPendCacheBits));
  }
  // The waiting windows of a firing, end after end (due_starts_ the first
  // of each end's, and one past the last), and what order_due_ sorts them with.
  // Its counting sorts share the room of fold_by_group_'s (slot_starts_,
  // slot_fill_).
  std::vector<Pending> firing_scratch_;
  std::vector<std::int64_t> due_ends_;
  std::vector<std::uint32_t> due_starts_;
  std::vector<Pending> ranked_;
  std::vector<std::uint32_t> rank_of_;
  std::vector<std::uint32_t> ends_of_;
  std::vector<std::uint32_t> by_rank_;
  std::vector<std::uint32_t> rank_places_;
  // Per place of a ranked firing, what the window left its group to do, in
  // the order the windows fire (see fire_ranked_panes_).
  std::vector<std::uint8_t> place_steps_;
  std::vector<Pending> ordered_;
  std::vector<std::vector<Pending>> spare_pending_;
  // Emptied groups, each once, that leave at the next firing if still empty.
  std::vector<GroupId> idle_;
  std::vector<GroupId> sweeping_;
  // The groups the batch being folded touched.
  std::vector<GroupId> touched_;
  // The groups whose first windows the firing under way fired.
  std::vector<GroupId> fired_groups_;

  std::string key_scratch_;
  std::string packed_scratch_;
  mutable std::string order_scratch_[2];
  // The key cells group_keys_of_ read last, and the packed key they are of.
  mutable Row unpacked_keys_;
  mutable std::string unpacked_key_;
  mutable bool unpacked_ = false;
  std::vector<WindowBounds> window_scratch_;
  // Every column the operator reads, once: the time, the group keys and
  // the aggregates' inputs.
  std::vector<std::string> input_columns_;
  LateRows late_rows_{"late record dropped: window fired and purged", "sql_window"};
  sql_ops::TimeDrops time_drops_;

  // The partitioned layout: active when `partitioned_`, the value cells
  // when some aggregate keeps its values apart.
  PartitionedList<WindowMap> entries_;
  ValueCellList values_;
  bool partitioned_ = false;
  bool values_bound_ = false;
  // The packed keys of the rows of the batch being folded, and the groups
  // found ahead of the rows (kNone: to be found or made as the row folds).
  PackedBatchKeys batch_keys_;
  std::vector<GroupId> ahead_groups_;
  std::uint64_t batch_number_ = 0;
  // The last batch held many rows of each group: the next folds by group.
  bool slice_batches_ = false;
  std::vector<WindowBounds> row_windows_;
  std::vector<std::uint32_t> row_slots_;
  std::vector<std::uint32_t> slot_starts_;
  std::vector<std::uint32_t> slot_fill_;
  std::vector<std::int64_t> by_group_;

  // Groups migrated from the keyed slot: they leave it at the next checkpoint.
  std::vector<std::string> migrated_;

  // Columnar output: one entry per output column, (source, index): 0 group
  // key output, 1 aggregate, 2 window start, 3 window end.
  std::optional<RowColumnarOutput> columnar_out_;
  std::vector<std::pair<std::uint8_t, std::size_t>> output_plan_;
  std::vector<config::JsonValue> cell_scratch_;
  std::vector<const config::JsonValue*> cell_ptrs_;
  bool columnar_enabled_ = true;
  // Every column int64 or timestamp, or text for a group key, and plain
  // counts: cells need no check on their way into the builders.
  bool typed_output_ = false;
  std::vector<sql_ops::PackedKey::KeyCell> typed_key_cells_;
  std::vector<TypedColumn> typed_columns_;
  bool typed_one_int_ = false;  // and the one group key an integer column
  // Or the group keys an integer column and then a text one.
  bool typed_int_text_ = false;
  std::int32_t small_firings_ = 0;
  std::int32_t row_firings_ = 0;
};

}  // namespace rivul::sql

namespace rivul::sql_ops {

// The window factory of the three kinds. Parameters: "time_column"
// (required), "size_ms" (>= 1), "slide_ms" (hop) or "step_ms" (cumulate),
// "group_keys" and "group_key_outputs" (comma lists), "window_start_output"
// and "window_end_output" (empty: no such column), "aggregates" (a JSON
// array of aggregate entries, required), "columnar_output" with "row_layout"
// (the output schema of columnar batches), "allowed_lateness_ms" and
// "late_records_to_dlq" (exactly "true"). Integers are the leading integer
// of their text, 0 when there is none.
std::shared_ptr<Operator<sql::Row, sql::Row>> make_window_row(
    const plugin::BuildContext& ctx, sql::WindowKind kind,
    columnar::MemoryPool* pool = columnar::default_memory_pool());

}  // namespace rivul::sql_ops
