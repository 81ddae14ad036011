#include "sql_ops/topn/top_n_per_key_row.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "core/leading_int64.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_schema.h"
#include "sql/rows/spill_store.h"
#include "sql_ops/damaged_state.h"
#include "sql_ops/insert_only.h"
#include "sql_ops/operator_kinds.h"
#include "sql_ops/row_operator_support.h"

namespace rivul::sql {

namespace {

constexpr char kPerKeySlot[] = "topn";
constexpr char kTopNEntries[] = "topn.entries";
// In the entry layout changes go out in batches of this many.
constexpr std::size_t kEntryBatchRows = 64;

std::uint64_t rows_bytes(const std::vector<Row>& rows) {
  std::uint64_t n = sizeof(rows) + rows.capacity() * sizeof(Row);
  for (const Row& row : rows) n += ValueRetainedBytes<Row>::of(row);
  return n;
}

void encode_key_rows(const std::vector<Row>& rows, Bytes& out) {
  static const Codec<Row> row_codec = row_json_codec();
  rivul::detail::append_u32_le(out, static_cast<std::uint32_t>(rows.size()));
  for (const Row& row : rows) encode_append_lp(row_codec, row, out);
}

std::optional<std::vector<Row>> decode_key_rows(std::span<const std::byte> in) {
  static const Codec<Row> row_codec = row_json_codec();
  if (in.size() < 4) return std::nullopt;
  const std::uint32_t count = rivul::detail::read_u32_le(in.data());
  std::size_t at = 4;
  std::vector<Row> rows;
  rows.reserve(std::min<std::size_t>(count, (in.size() - 4) / 6));
  for (std::uint32_t i = 0; i < count; ++i) {
    if (in.size() - at < 4) return std::nullopt;
    const std::uint32_t length = rivul::detail::read_u32_le(in.data() + at);
    at += 4;
    if (in.size() - at < length) return std::nullopt;
    auto row = row_codec.decode(in.subspan(at, length));
    if (!row) return std::nullopt;
    rows.push_back(std::move(*row));
    at += length;
  }
  return rows;
}

// A partition's list in memory: positions are vector indexes.
struct VectorList {
  std::vector<Row>& rows;

  std::uint64_t size() const { return rows.size(); }
  std::reference_wrapper<const Row> at(std::uint64_t i) const { return rows[i]; }
  void insert(std::uint64_t p, const Row& row) { rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(p), row); }
  Row release(std::uint64_t i) { return std::move(rows[i]); }
  void truncate(std::uint64_t keep) { rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(keep), rows.end()); }
};

// A partition's list as spill-store cells, read one at a time.
struct EntryList {
  PartitionedList<Row>& list;
  std::string_view group;

  std::uint64_t size() const { return list.size(group); }
  PartitionedList<Row>::Entry at(std::uint64_t i) const { return list.at(group, i); }
  void insert(std::uint64_t p, const Row& row) { list.insert(group, p, row); }
  Row release(std::uint64_t i) { return std::move(list.at(group, i).value); }
  void truncate(std::uint64_t keep) { list.truncate(group, keep); }
};

const Row& row_of(std::reference_wrapper<const Row> row) { return row.get(); }
const Row& row_of(const PartitionedList<Row>::Entry& entry) { return entry.value; }

}  // namespace

Codec<std::vector<Row>> topn_rows_codec() {
  Codec<std::vector<Row>> c;
  c.encode = [](const std::vector<Row>& rows) {
    Bytes out;
    encode_key_rows(rows, out);
    return out;
  };
  c.decode = decode_key_rows;
  c.encode_into = encode_key_rows;
  return c;
}

// The changes of a batch, emitted at its end, or every 64 in the entry layout.
class TopNPerKeyRowOp::Changes {
 public:
  Changes(Output& out, bool eager) : out_(out), eager_(eager) {}

  void add(Row row, std::string_view kind) {
    set_row_kind(row, kind);
    rows_.push_back(Record<Row>{std::move(row), std::nullopt, std::nullopt});
    if (eager_ && rows_.size() >= kEntryBatchRows) flush();
  }
  void flush() {
    if (rows_.empty()) return;
    out_.emit_data(Batch<Row>(std::move(rows_)));
    rows_ = {};
  }

 private:
  Output& out_;
  bool eager_;
  Batch<Row>::Rows rows_;
};

TopNPerKeyRowOp::TopNPerKeyRowOp(Params params)
    : partition_columns_(std::move(params.partition_columns)),
      partition_keys_(partition_columns_),
      order_(params.sort_columns, std::move(params.sort_descending)),
      count_(static_cast<std::uint64_t>(std::max<std::int64_t>(1, params.count))),
      rank_kind_(params.rank) {}

std::string TopNPerKeyRowOp::name() const { return sql_ops::kind::top_n_per_key_row; }

KeyedState<std::string, std::vector<Row>> TopNPerKeyRowOp::slot_(StateBackend& backend, OperatorId op) const {
  return KeyedState<std::string, std::vector<Row>>(backend, op, kPerKeySlot, string_codec(), topn_rows_codec());
}

void TopNPerKeyRowOp::open() {
  StateBackend* backend = ctx_ != nullptr ? ctx_->state_backend : nullptr;
  if (ctx_ != nullptr && entries_.bind(ctx_, kTopNEntries, row_json_codec(), held_row_bytes, std::string(), false)) {
    mode_ = Mode::entries;
    if (entries_.restored_layout()) {
      check_entry_cells_();
    } else if (backend != nullptr) {
      sql_ops::strict_scan(slot_(*backend, ctx_->operator_id), [&](const std::string& key, const std::vector<Row>& rows) {
        for (const Row& row : rows) entries_.append(key, row);
        migrated_ = true;
      });
    }
    return;
  }
  std::shared_ptr<MemoryBudget> budget = ctx_ != nullptr ? ctx_->memory_budget : nullptr;
  mode_ = budget != nullptr ? Mode::working_set : Mode::memory;
  Codec<Partition> codec;
  codec.encode = [](const Partition& p) {
    Bytes out;
    encode_key_rows(p.rows, out);
    return out;
  };
  codec.decode = [](std::span<const std::byte> in) -> std::optional<Partition> {
    auto rows = decode_key_rows(in);
    if (!rows) return std::nullopt;
    return Partition{std::move(*rows), false};
  };
  working_set_.bind(std::move(budget), std::move(codec), [](const Partition& p) { return rows_bytes(p.rows); },
                    spill_dir_setting());
  if (backend != nullptr && partitions_.empty()) restore_slot_();
}

void TopNPerKeyRowOp::restore_slot_() {
  sql_ops::strict_scan(slot_(*ctx_->state_backend, ctx_->operator_id),
                       [&](const std::string& key, const std::vector<Row>& rows) {
                         if (rows.empty()) return;
                         working_set_.restore(key, Partition{rows, false});
                       });
}

void TopNPerKeyRowOp::check_entry_cells_() const {
  // The list reads a cell only when a row reaches its partition: a cell that
  // cannot be read back fails the restore instead.
  sql_ops::strict_scan(entries_.groups_slot_(), [](const std::string&, const std::uint64_t&) {});
  const Codec<Row> codec = row_json_codec();
  std::optional<std::string> damaged;
  entries_.rows_slot_().scan([&](const std::string& key, const std::string& text) {
    if (!damaged && !codec.decode(rivul::detail::as_bytes(text))) damaged = key;
  });
  if (damaged) throw std::runtime_error(sql_ops::damaged_state_text(std::string(kTopNEntries) + ".rows", *damaged));
}

void TopNPerKeyRowOp::process(const Input& element, Output& out) {
  if (!element.is_data()) return sql_ops::forward_control(*this, element, out);
  process_rows_<false>(element.batch().rows(), out);
}

void TopNPerKeyRowOp::process(Input&& element, Output& out) {
  if (!element.is_data()) return sql_ops::forward_control(*this, element, out);
  process_rows_<true>(element.batch().rows(), out);
}

template <bool Movable, typename Rows>
void TopNPerKeyRowOp::process_rows_(Rows& rows, Output& out) {
  Changes changes(out, mode_ == Mode::entries);
  for (auto& record : rows) {
    const Row& row = record.value;
    sql_ops::require_insert_only(sql_ops::kind::top_n_per_key_row, row);
    Row* owned = nullptr;
    if constexpr (Movable) owned = &record.value;
    if (mode_ == Mode::entries) {
      handle_entries_(row, owned, changes);
    } else {
      handle_loaded_(row, owned, changes);
    }
  }
  changes.flush();
}

void TopNPerKeyRowOp::handle_loaded_(const Row& row, Row* owned, Changes& changes) {
  partition_keys_.joined_into(row, key_scratch_);
  const bool budgeted = mode_ == Mode::working_set;
  if (budgeted) working_set_.load(key_scratch_);
  auto it = partitions_.find(key_scratch_);
  if (it == partitions_.end()) it = partitions_.try_emplace(key_scratch_).first;
  VectorList list{it->second.rows};
  if (rank_(list, row, owned, changes) && !it->second.dirty) {
    it->second.dirty = true;
    dirty_keys_.push_back(it->first);
  }
  // Charged after every change; once spilled, written back and dropped.
  if (budgeted) working_set_.commit(key_scratch_);
}

void TopNPerKeyRowOp::handle_entries_(const Row& row, Row* owned, Changes& changes) {
  partition_keys_.joined_into(row, key_scratch_);
  EntryList list{entries_, key_scratch_};
  rank_(list, row, owned, changes);
}

template <typename List>
bool TopNPerKeyRowOp::rank_(List& list, const Row& row, Row* owned, Changes& changes) {
  const std::uint64_t size = list.size();
  // Past the last place of a full list a row changes nothing: most rows
  // cost this one comparison.
  const bool full = rank_kind_ == Rank::row_number && size == count_;
  if (full && order_.before(row_of(list.at(size - 1)), row)) return false;
  // Before every row it ties with, so among equals the newest ranks first:
  // the first place whose row is not better, found by halving.
  std::uint64_t p = 0;
  for (std::uint64_t end = size; p < end;) {
    const std::uint64_t mid = p + (end - p) / 2;
    if (order_.before(row_of(list.at(mid)), row)) {
      p = mid + 1;
    } else {
      end = mid;
    }
  }
  list.insert(p, row);
  const std::uint64_t length = size + 1;
  const std::uint64_t keep = keep_count_(list, length);
  for (std::uint64_t j = keep; j < length; ++j) {
    if (j != p) changes.add(list.release(j), "delete");
  }
  list.truncate(keep);
  if (p < keep) changes.add(owned != nullptr ? std::move(*owned) : row, "insert");
  return true;
}

template <typename List>
std::uint64_t TopNPerKeyRowOp::keep_count_(const List& list, std::uint64_t length) const {
  if (rank_kind_ == Rank::row_number) return std::min(count_, length);
  // The rank of position j is its tie group's first position + 1; the dense
  // rank is one more than the number of groups before it.
  std::uint64_t group_start = 0;
  std::uint64_t groups_before = 0;
  auto previous = list.at(0);
  for (std::uint64_t j = 1; j < length; ++j) {
    auto current = list.at(j);
    if (order_.compare(row_of(previous), row_of(current)) != 0) {
      group_start = j;
      ++groups_before;
    }
    const std::uint64_t place = rank_kind_ == Rank::rank ? group_start : groups_before;
    if (place + 1 > count_) return j;
    previous = std::move(current);
  }
  return length;
}

void TopNPerKeyRowOp::snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) {
  Operator::snapshot_timers(backend, op, suffix);
  auto slot = slot_(backend, op);
  if (mode_ == Mode::entries) {
    entries_.snapshot();
    // Partitions read from "topn" at open are in the lists now.
    if (migrated_) entries_.visit_groups([&](const std::string& group, std::uint64_t) { slot.erase(group); });
    migrated_ = false;
    return;
  }
  // A spilled partition comes back undirtied from disk and may be listed twice.
  std::unordered_set<std::string> written;
  std::string stored;
  for (const std::string& key : dirty_keys_) {
    auto it = partitions_.find(key);
    if (it != partitions_.end()) {
      if (!it->second.dirty) continue;
      slot.put(key, it->second.rows);
      it->second.dirty = false;
      continue;
    }
    if (!working_set_.spilled() || !written.insert(key).second) continue;
    if (auto bytes = working_set_.store()->get(key)) {
      slot.encode_key_into(key, stored);
      backend.put(op, stored, rivul::detail::as_chars(*bytes));
    }
  }
  dirty_keys_.clear();
}

}  // namespace rivul::sql

namespace rivul::sql_ops {

std::shared_ptr<Operator<sql::Row, sql::Row>> make_top_n_per_key_row(const plugin::BuildContext& ctx) {
  using Op = sql::TopNPerKeyRowOp;
  Op::Params p;
  const auto count = param(ctx, "count");
  p.count = count ? parse_leading_int64(*count).value_or(-1) : -1;
  if (p.count < 1) throw std::runtime_error("top_n_per_key_row: 'count' must be >= 1");
  p.partition_columns = sql::projection_from_csv(param(ctx, "partition_columns").value_or(""));
  p.sort_columns = sql::projection_from_csv(param(ctx, "sort_columns").value_or(""));
  for (const std::string& flag : sql::projection_from_csv(param(ctx, "sort_descending").value_or(""))) {
    p.sort_descending.push_back(flag == "1" || flag == "true");
  }
  if (p.sort_columns.empty() || p.sort_columns.size() != p.sort_descending.size()) {
    throw std::runtime_error("top_n_per_key_row: 'sort_columns' must be non-empty and match 'sort_descending' arity");
  }
  const std::string rank = param(ctx, "rank_kind").value_or("row_number");
  if (rank == "rank") {
    p.rank = Op::Rank::rank;
  } else if (rank == "dense_rank") {
    p.rank = Op::Rank::dense_rank;
  } else if (rank != "row_number") {
    throw std::runtime_error("top_n_per_key_row: unknown rank_kind '" + rank + "'");
  }
  return std::make_shared<Op>(std::move(p));
}

}  // namespace rivul::sql_ops
