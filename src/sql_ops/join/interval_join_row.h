#pragma once

// "interval_join_row": the time-bounded equality join of two append-only row
// streams. A left row at l and a right row at r join when their keys are
// equal and lower_offset_ms <= l - r <= upper_offset_ms; each side buffers
// its rows per key until the watermark shows that nothing still to come can
// meet them, and an outer side then emits a row that never joined once,
// with nulls for the other side's columns.
//
// The buffers live in one of three places, chosen at open: in a state table
// per side (sql_ops/state_table.h), found by their packed key and holding
// their rows packed, charged to the job's budget when it has one, and
// written to the keyed slots "ijL"/"ijR" at checkpoints, only the keys that
// changed (without a budget, a side whose rows leave as soon as the
// watermark passes their own time keeps them in the record batches they
// came in, and, when it is no outer side, in one list in arrival order;
// an inner join's table keeps out the rows no row of the other side come
// so far can meet, until one can); in the partitioned lists
// "interval.left.entries"/"interval.right.entries" on local disk when the
// job has a budget and a spill directory; or, on a backend that reads
// asynchronously, in the slots alone, read and written per row, each row
// expiring through an event-time timer. In memory and on disk a watermark
// visits only the keys with something due. Every joined or outer row is
// built from the cells of packed or held rows in one pass, by a layout
// learnt once per pair of input shapes.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/codec.h"
#include "expr/column_lookup.h"
#include "json/interned_name.h"
#include "operators/build_context.h"
#include "operators/co_operator.h"
#include "runtime/interval_buffers.h"
#include "sql/rows/row.h"
#include "sql_ops/join/join_state.h"
#include "sql_ops/key_text.h"
#include "sql_ops/packed_row.h"
#include "sql_ops/row_operator_support.h"
#include "sql_ops/partitioned_list.h"
#include "sql_ops/state_table.h"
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
    // The output columns read above the join; empty: every one.
    std::vector<std::string> read_columns;
    // The columns of the record batches an inner join's pairs leave in;
    // empty: rows only.
    std::vector<RowColumn> columnar_schema;
    // The WHERE over an inner join's pairs, its predicate program; empty:
    // every pair.
    std::string pair_filter;
  };

  explicit IntervalJoinRowOp(Params params);

  void open() override;
  void process_element1(Input1& element, Output& out) override;
  void process_element2(Input2& element, Output& out) override;
  bool supports_async() const override { return async_; }
  void process_async1(const Input1& element, Output& out, AsyncExecutionController& controller) override;
  void process_async2(const Input2& element, Output& out, AsyncExecutionController& controller) override;
  bool coalesce_reads() const override { return true; }
  bool reads_cut_runs() const override { return true; }
  bool fires_state_touching_timers() const override { return async_; }
  bool fires_async_event_time_timers() const override { return async_; }
  void on_watermark(Watermark watermark, Output& out) override;
  async::Task<void> on_event_time_timers_async(std::vector<std::int64_t> times, std::string key,
                                               Output& out) override;
  void snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) override;
  std::string name() const override { return "interval_join_row"; }
  // The keys both sides' tables hold, which every probe walks.
  std::size_t keys_held() const noexcept { return left_kept_.table.size() + right_kept_.table.size(); }
  // Says how many rows were dropped for their event time.
  void close() override { time_drops_.report(ctx_, name()); }

 private:
  sql_ops::TimeDrops time_drops_;
  using Buffer = rivul::detail::IntervalJoinSide<std::string, Row>;
  using Slot = KeyedState<std::string, std::vector<Buffered>>;

  // What one input reads of its rows and how they come out.
  struct Side {
    Side(const std::string& key_column, const std::string& ts_column, const std::string& alias, bool is_outer)
        : key(std::vector<std::string>{key_column}),
          ts(ts_column),
          cells(std::vector<std::string>{key_column, ts_column}),
          prefix(alias + "_"),
          outer(is_outer) {}
    sql_ops::KeyColumns key;
    operators::ColumnHandle ts;
    // The key and the time cells of a packed row.
    sql_ops::PackedColumns cells;
    std::string prefix;  // of its columns in the output
    // The other side's columns under its alias, sorted, each once: the
    // nulls of this side's outer rows.
    std::vector<config::InternedName> nulls;
    bool outer;
    // Its rows stay where they arrived, in their record batches: they leave
    // as soon as the watermark passes their own time, so a batch is freed
    // soon after it came.
    bool in_batches = false;
    // Such rows of a side that is no outer side are held in one list in
    // arrival order (Arrivals), not per key: they come and go too fast for
    // a table entry and a due time per key to pay.
    bool in_arrivals = false;
    // Its rows held in its table wait outside it while no row of the other
    // side come so far can meet them (Parked).
    bool parks = false;
  };

  // A row held in a side's table: its event time and either its packed row
  // (a HeldRow's bits, flag 1 never set) or its place in one of the side's
  // held batches. Bit 0 says it joined a row of the other side.
  struct Held {
    static constexpr std::uint64_t kInBatch = 2;
    std::int64_t ts;
    std::uint64_t word;

    static Held packed(std::int64_t t, sql_ops::HeldRow row) noexcept { return {t, std::bit_cast<std::uint64_t>(row)}; }
    static Held of_batch(std::int64_t t, std::uint32_t batch, std::int64_t row) noexcept {
      return {t, (static_cast<std::uint64_t>(row) << 32) | (std::uint64_t{batch} << 2) | kInBatch};
    }
    bool in_batch() const noexcept { return (word & kInBatch) != 0; }
    sql_ops::HeldRow row() const noexcept { return std::bit_cast<sql_ops::HeldRow>(word); }
    std::uint32_t batch() const noexcept { return static_cast<std::uint32_t>(word) >> 2; }
    std::int64_t at() const noexcept { return static_cast<std::int64_t>(word >> 32); }
    bool joined() const noexcept { return (word & 1) != 0; }
    void set_joined(bool on) noexcept { word = (word & ~std::uint64_t{1}) | (on ? 1 : 0); }
  };
  // A record batch some of a side's held rows are in, read through its
  // packer, and how many of them are held.
  struct HeldBatch {
    std::shared_ptr<columnar::RecordBatch> batch;
    std::optional<sql_ops::BatchRowPacker> packer;
    std::uint32_t live = 0;
  };
  // A row of either form: packed, or a row of a batch read through its packer.
  struct RowRef {
    RowRef() = default;
    RowRef(sql_ops::PackedRow row) noexcept : packed(row) {}  // NOLINT: either form passes as one
    RowRef(const sql_ops::BatchRowPacker* p, std::int64_t row) noexcept : packer(p), at(row) {}
    sql_ops::RowShapes::Id shape() const { return packer != nullptr ? packer->shape() : packed.shape(); }
    bool none() const noexcept { return packer == nullptr && packed.block() == nullptr; }
    sql_ops::PackedRow packed;
    const sql_ops::BatchRowPacker* packer = nullptr;
    std::int64_t at = 0;
    // A packed row held in a side's slab, whose block stays its own until
    // an expiry (not one packed into scratch room).
    bool held = false;
  };
  // The cells a layout read of held packed rows met lately, by their
  // blocks: a row that meets many rows of the other side (an auction its
  // bids) is walked once, not once per pair. A block is forgotten as it
  // goes back to its slab.
  // A slot's cells lie in memo_cells_, as many to a slot as the most any
  // layout read of such a row so far, so that they take no more lines than
  // they fill.
  struct CellMemo {
    static constexpr std::size_t kCells = 16;
    static constexpr int kSlotBits = 8;
    static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
    const std::byte* block = nullptr;
    const void* layout = nullptr;
  };
  CellMemo& memo_of_(const std::byte* block) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    return memo_[static_cast<std::size_t>(((at >> 3) * 0x9E3779B97F4A7C15ULL) >> (64 - CellMemo::kSlotBits))];
  }
  sql_ops::CellView* memo_cells_of_(const CellMemo& memo) noexcept {
    return memo_cells_.data() + static_cast<std::size_t>(&memo - memo_.data()) * memo_width_;
  }
  void forget_block_(const std::byte* block) noexcept {
    if (memo_.empty()) return;
    CellMemo& memo = memo_of_(block);
    if (memo.block == block) memo.block = nullptr;
  }
  // One key's held rows in arrival order: a key's only row in place, so
  // that a probe finds its time in the key's entry; two or more in a block
  // of the slab, whose list's word then takes the place of the row's time
  // and a zero that of its word (a held row's word is never zero).
  class HeldRows {
    using Many = sql_ops::SlabVector<Held>;
    static_assert(sizeof(Many) == sizeof(std::int64_t) && std::is_trivially_copyable_v<Many>);

   public:
    std::uint32_t size() const noexcept {
      if (one_.word != 0) return 1;
      return one_.ts == 0 ? 0 : many_().size();
    }
    Held* data() noexcept { return one_.word != 0 || one_.ts == 0 ? &one_ : many_().data(); }
    const Held* data() const noexcept { return one_.word != 0 || one_.ts == 0 ? &one_ : many_().data(); }
    Held& operator[](std::size_t i) noexcept { return data()[i]; }
    Held* begin() noexcept { return data(); }
    Held* end() noexcept { return data() + size(); }
    const Held* begin() const noexcept { return data(); }
    const Held* end() const noexcept { return data() + size(); }
    void push_back(sql_ops::StateSlab& slab, const Held& held) {
      if (one_.word == 0 && one_.ts == 0) {
        one_ = held;
        return;
      }
      Many many;
      if (one_.word != 0) {
        many.reserve(slab, 2);
        many.push_back(slab, one_);
      } else {
        many = many_();
      }
      many.push_back(slab, held);
      set_many_(many);
    }
    // The first n rows kept, n at least 1.
    void truncate(std::size_t n) noexcept {
      if (one_.word != 0) return;
      Many many = many_();
      many.truncate(n);
      set_many_(many);
    }
    void release(sql_ops::StateSlab& slab) noexcept {
      if (one_.word == 0) {
        Many many = many_();
        many.release(slab);
      }
      one_ = Held{};
    }

   private:
    Many many_() const noexcept {
      Many many;
      std::memcpy(static_cast<void*>(&many), &one_.ts, sizeof many);
      return many;
    }
    void set_many_(const Many& many) noexcept {
      std::memcpy(&one_.ts, static_cast<const void*>(&many), sizeof many);
      one_.word = 0;
    }

    Held one_{};
  };
  // One key's held rows of one side and its place among the keys due.
  struct Bucket {
    HeldRows rows;
    rivul::detail::IntervalDuePlace place;
  };
  using Table = sql_ops::StateTable<Bucket>;
  // A side's held rows in arrival order, each with its key's hash, chained
  // per hash from the newest back so that a probe walks only the rows of its
  // key; rows are chained when a probe comes, all those come since at once.
  // A watermark visits only the runs of rows (kRun each) with something due
  // and marks what expired as gone; the list closes up once as many are gone
  // as held. With checkpoints, the rows changed since the last one say which
  // keys it writes, as a table's changed entries do.
  struct Arrivals {
    static constexpr std::uint32_t kEnd = 0xFFFFFFFFu;
    static constexpr std::size_t kRun = 256;
    struct Entry {
      Held held;
      std::uint64_t hash;
      std::uint32_t next;  // the row before it in its chain, or kEnd
      bool changed;        // since the last checkpoint
      bool stored;         // held at the last checkpoint
      bool gone;
    };
    std::vector<Entry> rows;
    std::vector<std::uint32_t> newest;        // per chain (hash & mask)
    std::size_t chained = 0;                  // the rows before it are chained
    std::vector<std::int64_t> run_earliest;  // the earliest expiry of each run's held rows
    std::size_t held = 0;
    std::size_t gone_rows = 0;
    std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
    bool tracking = false;
    // The key texts a checkpoint holds, and those of rows gone since the last.
    std::unordered_set<std::string> stored;
    std::vector<std::string> gone;
  };
  // A side's rows, packed in its slab, that no row of the other side come
  // so far can meet, in arrival order in runs of kRun with each run's
  // earliest time: they go into the table, in that order, once a row of the
  // other side can meet one of them, a watermark expires one, a row of the
  // side goes into the table before them, or a checkpoint is taken. Until
  // then nothing can probe them, so a side far ahead of the other in event
  // time does not fill the table every probe walks. None could have met
  // them on arrival either, so they go in without a probe.
  struct Parked {
    static constexpr std::size_t kRun = 256;
    struct Row {
      Held held;
      std::uint64_t hash;
    };
    struct Run {
      std::vector<Row> rows;
      std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
    };
    std::deque<Run> runs;
    std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
    // The latest time of this side that a row of the other side come so
    // far (or restored) can meet.
    std::int64_t reach = std::numeric_limits<std::int64_t>::min();
  };
  struct Kept {
    Table table;
    rivul::detail::IntervalDueKeys<Table::Id> dues;
    std::vector<HeldBatch> batches;
    std::vector<std::uint32_t> free_batches;
    Arrivals arrivals;
    Parked parked;
  };
  class DueKeys;

  // The output row of a pair of shapes (a joined row) or of one shape and
  // none (an outer row): its names, sorted, and where each cell comes from.
  struct Layout {
    std::vector<config::InternedName> names;
    // A place among the first row's cells, the first row's count plus a
    // place among the second's, or kNullCell.
    std::vector<std::uint32_t> from;
    std::uint32_t first_cells = 0;
    // How many leading cells of each row the names read: the rest is skipped.
    std::uint32_t first_read = 0;
    std::uint32_t second_read = 0;
    // Of those, the places the names and the checks take, ascending.
    std::vector<std::uint32_t> first_need;
    std::vector<std::uint32_t> second_need;
    // Per column of the columnar output, where its cell comes from; whether
    // the row has no column beside them, so that a batch can carry it.
    std::vector<std::uint32_t> columnar_from;
    bool columnar = false;
    // Per comparison of the WHERE, the places of its left and its right
    // column among the pair's cells (kNullCell: the row lacks it).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> check_from;
  };
  // A comparison of a left and a right column of the WHERE, by the names
  // they have in their own rows.
  struct PairCheck {
    operators::pred_detail::CmpNode::Op op;
    config::InternedName left;
    config::InternedName right;
    bool left_first;  // the left column is the one under "col"
  };
  static constexpr std::uint32_t kNullCell = 0xFFFFFFFFu;
  static constexpr sql_ops::RowShapes::Id kNoShape = 0xFFFFFFFFu;

  // An output row: an insert without an event time.
  static Record<Row> output_record_(Row row);
  std::optional<std::int64_t> ts_value_(const Row& row, const Side& side) const;
  const Layout& layout_(sql_ops::RowShapes::Id left, sql_ops::RowShapes::Id right);
  Row build_(const RowRef& first, const RowRef& second, const Layout& layout);
  // The cells of both rows that the layout reads, at first_ and second_.
  void read_cells_(const RowRef& first, const RowRef& second, const Layout& layout);
  // A joined pair that the WHERE keeps: into the columnar output while its
  // cells fit, else a row.
  void emit_pair_(const RowRef& left, const RowRef& right, Batch<Row>::Rows& out);
  // Whether the WHERE keeps the pair whose cells read_cells_ read: judged
  // on integer cells where it can, else on the joined row.
  bool pair_kept_(const RowRef& left, const RowRef& right, const Layout& layout);
  // The joined row of a pair of rows, or none when the WHERE drops it.
  std::optional<Row> joined_kept_(const Row& left, const Row& right);
  // The layout of a pair's row with the columns the WHERE reads beside those read above.
  const Layout& where_layout_(sql_ops::RowShapes::Id left, sql_ops::RowShapes::Id right);
  void plan_layout_(sql_ops::RowShapes::Id left, sql_ops::RowShapes::Id right,
                    const std::vector<config::InternedName>& read, Layout& layout);
  // The pending pairs into the columnar output, or as rows where a cell
  // does not fit. Before anything else is emitted and before a row they
  // point at can go: an expiry, the release of a held batch, a row's pair.
  void write_pending_(Batch<Row>::Rows& out);
  // The joined row of a pair's columnar cells.
  Row columnar_row_(const sql_ops::CellView* cells) const;
  // The rows of the element's output: the columnar batch first, then `rows`.
  void emit_(Batch<Row>::Rows& rows, Output& out);
  Row joined_(sql_ops::PackedRow left, sql_ops::PackedRow right);
  Row outer_(RowRef row, bool left);
  // The same of rows, packed first.
  Row outer_row_(const Row& row, bool left);
  sql_ops::PackedRow pack_(const Row& row, std::string& out);
  // A row that can meet nothing: an outer side emits it at once; a row
  // without a time is otherwise counted as dropped.
  void unmatchable_(sql_ops::PackedRow row, bool left, bool timeless, Batch<Row>::Rows& out);
  // Each record of the element through the record path of the mode.
  void process_(StreamElement<Row>& element, bool left, Output& out);
  // The row packed in pack_scratch_ through the state tables; with its
  // packed key (never empty) and that key's hash when they are at hand.
  void handle_held_(bool left, Batch<Row>::Rows& out, std::string_view key = {}, std::uint64_t hash = 0);
  // A row already in a block of its side's slab or in one of its held
  // batches, under its key: its pairs with the other side's rows, then held.
  void probe_and_hold_(bool left, Held held, std::string_view key, std::uint64_t hash, Batch<Row>::Rows& out);
  // The row a held row stands for.
  RowRef row_of_(bool left, const Held& held) const;
  // A place among a side's held batches for the batch of a run, and the place given back.
  std::uint32_t hold_batch_(bool left, const std::shared_ptr<columnar::RecordBatch>& batch,
                            const sql_ops::BatchRowPacker& packer);
  void release_batch_(bool left, std::uint32_t batch);
  // The rows of a run through handle_held_, the index lines and entries of
  // their keys asked for some rows ahead of each.
  void handle_batch_(const sql_ops::BatchRowPacker& packer, const join_detail::ColumnRun& run, bool left,
                     Batch<Row>::Rows& out);
  void handle_entries_(Row& row, bool left, Batch<Row>::Rows& out, Output& emitter);
  // Expiry at a watermark in memory and on disk; outer rows into `out`.
  void expire_held_(std::int64_t watermark, Batch<Row>::Rows& out);
  void expire_key_(bool left, Table::Id id, std::int64_t watermark, Batch<Row>::Rows& out);
  void expire_entries_(std::int64_t watermark, Batch<Row>::Rows& out, Output& emitter);
  // Removes the entries of `entries` that expire at `reference`, outer rows into `out`; whether any left.
  bool evict_(std::vector<Buffered>& entries, std::int64_t reference, bool left, Batch<Row>::Rows& out);
  // A key's held rows in the stored form of "ijL" and "ijR" (buffered_list_codec).
  void encode_held_(bool left, std::span<const Held> rows, Bytes& out) const;
  // The packed key of a held row.
  void key_of_(bool left, const Held& held, std::string& out);
  // A side held in arrival order: a row added, a probe of the other side's
  // row, expiry, the keys changed since the last checkpoint written, and the
  // rows a checkpoint holds restored.
  void arrive_(bool left, Held held, std::uint64_t hash);
  bool probe_arrivals_(bool left, RowRef row, std::int64_t t, std::string_view key, std::uint64_t hash,
                       Batch<Row>::Rows& out);
  void expire_arrivals_(bool left, std::int64_t watermark);
  // Chains the rows not chained yet, or every row anew once the chains are too few.
  void chain_arrivals_(Arrivals& arrivals);
  void write_arrivals_(bool left);
  void restore_arrivals_(bool left);
  void hold_(Kept& kept, Bucket& bucket, Held held, bool matched);
  // A row into its side's table under its key, after its probe.
  void hold_keyed_(bool left, Held held, std::string_view key, std::uint64_t hash, bool matched);
  // The latest time of the other side a row of this side at t can meet.
  std::int64_t meets_(bool left, std::int64_t t) const noexcept;
  // The side's parked rows up to the last run whose earliest time `due`
  // holds for go into the table.
  template <typename Due>
  void let_in_(bool left, Due due);
  // Those a row of the other side that reaches `reach` can meet.
  void let_in_reached_(bool left, std::int64_t reach);
  void let_in_all_(bool left);

  // The asynchronous mode.
  void process_async_(const StreamElement<Row>& element, bool left, Output& out,
                      AsyncExecutionController& controller);
  async::Task<void> handle_async_(std::string key, Row row, std::int64_t t, bool left, Output& out);
  void register_evict_timer_(std::int64_t t, bool left, const std::string& key);

  void open_partitioned_(bool migrate);
  void open_held_();
  void open_async_();

  Slot kv_(bool left) const;
  Buffer& buffer_(bool left) { return left ? left_buf_ : right_buf_; }
  Kept& kept_(bool left) { return left ? left_kept_ : right_kept_; }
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
  // The expiry bound of each side; in the partitioned lists' mode also
  // their keys by due time (the rows are on disk).
  Buffer left_buf_;
  Buffer right_buf_;
  Kept left_kept_;
  Kept right_kept_;
  sql_ops::RowShapes shapes_;
  std::vector<config::InternedName> read_;  // sorted; empty: every column
  std::vector<PairCheck> checks_;
  // The WHERE taken into the join; whether its comparisons are all of it.
  std::optional<sql_ops::RowPredicate> where_;
  bool checks_whole_ = false;
  // read_ with the columns the WHERE reads (empty: every column), and the
  // layouts of the rows it judges.
  std::vector<config::InternedName> where_read_;
  std::unordered_map<std::uint64_t, Layout> where_layouts_;
  std::unordered_map<std::uint64_t, Layout> layouts_;
  std::uint64_t last_layout_id_ = ~std::uint64_t{0};
  const Layout* last_layout_ = nullptr;
  // A row just packed from a batch into fresh_block_, whose cells its
  // packer still holds: the block need not be walked again.
  const sql_ops::BatchRowPacker* fresh_ = nullptr;
  const std::byte* fresh_block_ = nullptr;
  // A row just held in a batch, and which of its cells are in fresh_cells_
  // (read as the layouts ask for them): those marked with this row's round.
  const sql_ops::BatchRowPacker* fresh_in_batch_ = nullptr;
  std::int64_t fresh_at_ = 0;
  std::uint32_t fresh_round_ = 0;
  std::vector<std::uint32_t> fresh_read_;
  std::vector<sql_ops::CellView> fresh_cells_;
  // The key of a row held in arrival order, and its cells.
  std::string arrival_key_;
  std::vector<sql_ops::CellView> arrival_cells_;
  std::vector<std::uint32_t> arrival_hits_;
  // The cells read_cells_ read: in first_cells_ and second_cells_, or a
  // fresh row's in its packer.
  std::vector<sql_ops::CellView> first_cells_;
  std::vector<sql_ops::CellView> second_cells_;
  const sql_ops::CellView* first_ = nullptr;
  const sql_ops::CellView* second_ = nullptr;
  std::vector<CellMemo> memo_;  // kSlots once used
  std::vector<sql_ops::CellView> memo_cells_;
  std::size_t memo_width_ = 0;
  bool memo_on_ = false;
  std::vector<sql_ops::CellView> key_cells_;
  std::vector<RowColumn> columnar_schema_;
  std::optional<sql_ops::PackedColumnarOutput> columnar_;
  // Pairs kept for the columnar output, a cell per column; its columns by name.
  join_detail::PendingPairs pending_;
  std::vector<std::pair<config::InternedName, std::uint32_t>> columnar_by_name_;
  // Of a batch being packed: the record batches its rows are in, and their packers.
  std::vector<join_detail::ColumnRun> column_runs_;
  std::vector<sql_ops::BatchRowPacker> packers_;
  std::string pack_scratch_;
  std::string other_scratch_;
  PartitionedList<Buffered> left_list_;
  PartitionedList<Buffered> right_list_;
  // Keys the partitioned lists took over from "ijL" and "ijR": they leave
  // the slots at the next checkpoint.
  std::vector<std::string> migrated_left_;
  std::vector<std::string> migrated_right_;
  std::string key_scratch_;
  // The key of a parked row going into its table, apart from key_scratch_,
  // which may hold the key of the row that lets it in.
  std::string let_in_key_;
  // Keys other than integers of the rows of a batch some rows ahead of the
  // one being handled.
  static constexpr std::int64_t kKeysAhead = 8;
  std::array<std::string, kKeysAhead> ahead_keys_;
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
// "right_columns" (comma lists, empty pieces dropped); "read_columns" (a
// comma list of the output columns read above the join: its joined and
// outer rows carry those alone; absent, every column); "columnar_output" with
// "row_layout" (the row-schema text of an inner join's columnar output);
// "pair_filter" (an inner join's WHERE: only the pairs it holds for leave).
std::shared_ptr<CoOperator<sql::Row, sql::Row, sql::Row>> make_interval_join_row(const plugin::BuildContext& ctx);

}  // namespace rivul::sql_ops
