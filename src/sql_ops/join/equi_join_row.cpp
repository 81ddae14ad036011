#include "sql_ops/join/equi_join_row.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <numeric>
#include <span>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/prefetch.h"
#include "json/json.h"
#include "runtime/base/async_execution_controller.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_schema.h"
#include "sql/rows/row_wire_batcher.h"
#include "sql_ops/damaged_state.h"
#include "sql_ops/join/join_state.h"
#include "sql_ops/key_text.h"
#include "sql_ops/packed_key.h"
#include "sql_ops/row_operator_support.h"

namespace rivul::sql {

namespace {

using config::JsonValue;
using Entry = EquiJoinRowOp::Entry;
using Entries = EquiJoinRowOp::Entries;

constexpr char kLeftSlot[] = "ejL";
constexpr char kRightSlot[] = "ejR";
constexpr char kDeadlineSlot[] = "ej_ttl";
constexpr char kLeftList[] = "join.left.entries";
constexpr char kRightList[] = "join.right.entries";
// A partitioned run sends its output once this many rows have gathered.
constexpr std::size_t kFlushRows = 64;
// An insert's pairs, from this many on, are written straight from the
// partners' cells (a run of their own already) rather than copied to wait.
constexpr std::size_t kDirectPairs = 32;
std::uint64_t entry_bytes(const Entry& entry) { return 8 + 24 + join_detail::row_bytes(entry.row); }

bool same_text(const JsonValue& a, const JsonValue& b) {
  if (a == b) return true;
  // 1 and 1.0 print alike, and NaN equals NaN by its text.
  std::string x, y;
  a.serialize_into(x);
  b.serialize_into(y);
  return x == y;
}

// Whether the two rows have the same cells, their row kinds aside: the
// identity by which a retraction finds its stored twin.
bool rows_match(const Row& a, const Row& b) {
  const config::InternedName kind = row_kind_name();
  auto i = a.begin();
  auto j = b.begin();
  for (;;) {
    while (i != a.end() && i->first == kind) ++i;
    while (j != b.end() && j->first == kind) ++j;
    if (i == a.end() || j == b.end()) return i == a.end() && j == b.end();
    if (i->first != j->first || !same_text(i->second, j->second)) return false;
    ++i;
    ++j;
  }
}

// A stored row of a side and its padded flag, whatever holds it.
const Row& row_of(const Entry& entry) { return entry.row; }
bool padded_of(const Entry& entry) { return entry.padded; }
const Row& row_of(const PartitionedList<Entry>::Entry& held) { return held.value.row; }
bool padded_of(const PartitionedList<Entry>::Entry& held) { return held.value.padded; }
sql_ops::PackedRow row_of(sql_ops::HeldRow held) { return held.row(); }
bool padded_of(sql_ops::HeldRow held) { return held.flag(0); }

bool is_retraction_kind(const sql_ops::CellView& kind) {
  return kind.tag == sql_ops::CellTag::text && (kind.s == "update_before" || kind.s == "delete");
}

// Whether two cells print alike: most are told apart by their bytes, the
// rest (an integer beside a double, doubles, nested values) by their texts.
bool same_cell(const sql_ops::CellView& a, const sql_ops::CellView& b) {
  using sql_ops::CellTag;
  if (a.tag == b.tag) {
    switch (a.tag) {
      case CellTag::null:
      case CellTag::no:
      case CellTag::yes: return true;
      case CellTag::int64: return a.i == b.i;
      case CellTag::text: return a.s == b.s;
      case CellTag::float64:
        if (std::memcmp(&a.d, &b.d, sizeof a.d) == 0) return true;
        break;
      case CellTag::json:
        if (a.s == b.s) return true;
        break;
    }
  }
  return same_text(a.value(), b.value());
}

// rows_match over packed rows.
bool packed_rows_match(sql_ops::PackedRow a, sql_ops::PackedRow b, const sql_ops::RowShapes& shapes) {
  const config::InternedName kind = row_kind_name();
  const auto& an = shapes.names(a.shape());
  const auto& bn = shapes.names(b.shape());
  sql_ops::CellCursor ca(a);
  sql_ops::CellCursor cb(b);
  std::size_t i = 0;
  std::size_t j = 0;
  for (;;) {
    while (i < an.size() && an[i] == kind) {
      ca.skip();
      ++i;
    }
    while (j < bn.size() && bn[j] == kind) {
      cb.skip();
      ++j;
    }
    if (i == an.size() || j == bn.size()) return i == an.size() && j == bn.size();
    if (an[i] != bn[j] || !same_cell(ca.next(), cb.next())) return false;
    ++i;
    ++j;
  }
}

// A packed row's bytes into its block: most are a few dozen to a few
// hundred, copied 16 at a time inline, the last 16 overlapping the ones
// before, rather than by a call each.
void copy_block(std::byte* to, const char* from, std::size_t n) noexcept {
  if (n < 16 || n > 512) {
    std::memcpy(to, from, n);
    return;
  }
  const auto copy16 = [&](std::size_t at) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, from + at, 8);
    std::memcpy(&b, from + at + 8, 8);
    std::memcpy(to + at, &a, 8);
    std::memcpy(to + at + 8, &b, 8);
  };
  std::size_t at = 0;
  for (; at + 16 <= n; at += 16) copy16(at);
  if (at < n) copy16(n - 16);
}

config::InternedName output_name(const std::string& alias, const std::string& column) {
  return config::InternedName::intern(alias.empty() ? column : alias + "_" + column);
}

}  // namespace

// One key's list of a side read from keyed state in the asynchronous mode.
class EquiJoinRowOp::TableSide {
 public:
  explicit TableSide(Entries& entries) : entries_(entries) {}

  std::size_t size() const noexcept { return entries_.size(); }
  const Entry& get(std::size_t i) const { return entries_[i]; }
  void set_padded(std::size_t i, const Entry&, bool padded) {
    entries_[i].padded = padded;
    changed = true;
  }
  const Row& append(Row&& row, bool padded) {
    entries_.push_back(Entry{std::move(row), padded});
    changed = true;
    return entries_.back().row;
  }
  std::optional<std::size_t> find(const Row& row) const {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (rows_match(entries_[i].row, row)) return i;
    }
    return std::nullopt;
  }
  Entry remove(std::size_t i) {
    Entry removed = std::move(entries_[i]);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    changed = true;
    return removed;
  }

  bool changed = false;

 private:
  Entries& entries_;
};

// One key's rows of a side in its state table (none when the table lacks
// the key). A removed row's block goes back to the slab with the side, after
// the pairs it made were emitted.
class EquiJoinRowOp::PackedSide {
 public:
  // `adopt`: a block of the table's slab that already holds the row to be
  // appended, taken as it is (and cleared) rather than copied. A side that
  // stores no more (`unstored`, with no entry) keeps nothing: the row that
  // adds only meets the other side, and one that retracts takes back its
  // pairs with the other side as if its twin had been held. Of an inner join
  // of a changelog that takes back only what it added, that is what the held
  // twin would have given: the other side ended, so its pairs are the ones
  // the twin made, and their cells are the twin's.
  PackedSide(EquiJoinRowOp& op, Table& table, Table::Id id, bool left, const std::byte** adopt = nullptr,
             bool unstored = false)
      : op_(op),
        table_(table),
        held_(id == Table::kNone ? nullptr : &table.value(id)),
        id_(id),
        left_(left),
        adopt_(adopt),
        unstored_(unstored && id == Table::kNone) {}
  PackedSide(const PackedSide&) = delete;
  PackedSide& operator=(const PackedSide&) = delete;
  ~PackedSide() {
    if (removed_) {
      table_.slab().deallocate(const_cast<std::byte*>(removed_.block()), removed_.row().size());
    }
  }

  std::size_t size() const noexcept { return held_ == nullptr ? 0 : held_->size(); }
  Table::Id id() const noexcept { return id_; }
  sql_ops::HeldRow get(std::size_t i) const { return (*held_)[i]; }
  void set_padded(std::size_t i, sql_ops::HeldRow, bool padded) {
    (*held_)[i].set_flag(0, padded);
    changed = true;
  }
  sql_ops::PackedRow append(sql_ops::PackedRow row, bool padded) {
    if (unstored_) return row;
    sql_ops::StateSlab& slab = table_.slab();
    sql_ops::HeldRow held;
    if (adopt_ != nullptr && *adopt_ == row.block()) {
      held = sql_ops::HeldRow(row.block());
      *adopt_ = nullptr;
    } else {
      std::byte* block = slab.allocate(row.size());
      std::memcpy(block, row.block(), row.size());
      held = sql_ops::HeldRow(block);
    }
    held.set_flag(0, padded);
    held_->push_back(slab, held);
    changed = true;
    op_.forget_partners_(left_, id_);
    return held.row();
  }
  std::optional<std::size_t> find(sql_ops::PackedRow row) {
    if (unstored_) {
      // Copied to a block aligned as a held one is.
      twin_.assign((row.size() + 7) / 8, 0);
      std::memcpy(twin_.data(), row.block(), row.size());
      return 0;
    }
    for (std::size_t i = 0; i < size(); ++i) {
      if (packed_rows_match((*held_)[i].row(), row, op_.shapes_)) return i;
    }
    return std::nullopt;
  }
  sql_ops::HeldRow remove(std::size_t i) {
    if (unstored_) return sql_ops::HeldRow(reinterpret_cast<const std::byte*>(twin_.data()));
    removed_ = (*held_)[i];
    held_->erase(i);
    changed = true;
    op_.forget_partners_(left_, id_);
    return removed_;
  }

  bool changed = false;

 private:
  EquiJoinRowOp& op_;
  Table& table_;
  Held* held_;
  Table::Id id_;
  bool left_;
  const std::byte** adopt_;
  bool unstored_;
  std::vector<std::uint64_t> twin_;  // of an unstored side, the row that retracts
  sql_ops::HeldRow removed_;
};

// One key's list of a side in a partitioned list on disk, read an entry at a
// time.
class EquiJoinRowOp::ListSide {
 public:
  ListSide(PartitionedList<Entry>& list, const std::string& key) : list_(list), key_(key), size_(list.size(key)) {}

  std::uint64_t size() const noexcept { return size_; }
  PartitionedList<Entry>::Entry get(std::uint64_t i) const { return list_.at(key_, i); }
  void set_padded(std::uint64_t i, const PartitionedList<Entry>::Entry& current, bool padded) {
    Entry changed = current.value;
    changed.padded = padded;
    list_.put(key_, i, changed);
  }
  const Row& append(Row&& row, bool padded) {
    last_ = Entry{std::move(row), padded};
    list_.put(key_, size_, last_);
    list_.set_size_(key_, size_ + 1);
    ++size_;
    return last_.row;
  }
  std::optional<std::uint64_t> find(const Row& row) {
    for (std::uint64_t i = 0; i < size_; ++i) {
      auto held = list_.at(key_, i);
      if (rows_match(held.value.row, row)) {
        found_ = std::move(held.value);
        return i;
      }
    }
    return std::nullopt;
  }
  // The entry find found last.
  Entry remove(std::uint64_t i) {
    list_.erase(key_, i);
    --size_;
    return std::move(found_);
  }

 private:
  PartitionedList<Entry>& list_;
  const std::string& key_;
  std::uint64_t size_;
  Entry last_;
  Entry found_;
};

EquiJoinRowOp::EquiJoinRowOp(Params params, columnar::MemoryPool* pool)
    : left_key_column_(std::move(params.left_key_column)),
      right_key_column_(std::move(params.right_key_column)),
      left_alias_(std::move(params.left_alias)),
      right_alias_(std::move(params.right_alias)),
      kind_(params.kind),
      left_columns_(std::move(params.left_columns)),
      right_columns_(std::move(params.right_columns)),
      left_key_(left_key_column_),
      right_key_(right_key_column_),
      left_key_name_(config::InternedName::intern(left_key_column_)),
      right_key_name_(config::InternedName::intern(right_key_column_)),
      ttl_(params.ttl_ms, params.ttl_event_time),
      columnar_schema_(std::move(params.columnar_schema)),
      left_in_(std::vector<std::string>{left_key_column_, std::string(kRowKindColumn)}),
      right_in_(std::vector<std::string>{right_key_column_, std::string(kRowKindColumn)}),
      left_out_(left_columns_),
      right_out_(right_columns_),
      list_codec_(entry_list_codec()) {
  out_cols_.reserve(left_columns_.size() + right_columns_.size());
  for (const auto& column : left_columns_) {
    out_cols_.push_back(OutCol{output_name(left_alias_, column), true, operators::ColumnHandle(column)});
  }
  for (const auto& column : right_columns_) {
    out_cols_.push_back(OutCol{output_name(right_alias_, column), false, operators::ColumnHandle(column)});
  }
  by_name_.resize(out_cols_.size());
  for (std::size_t i = 0; i < by_name_.size(); ++i) by_name_[i] = i;
  std::stable_sort(by_name_.begin(), by_name_.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = out_cols_[a].name;
    const auto& y = out_cols_[b].name;
    return x != y && x.view() < y.view();
  });
  for (std::size_t i = 1; i < by_name_.size(); ++i) {
    if (out_cols_[by_name_[i - 1]].name == out_cols_[by_name_[i]].name) duplicate_names_ = true;
  }
  if (kind_ == EquiJoinKind::inner && !duplicate_names_ && !params.pair_filter.empty()) {
    plan_pair_checks_(params.pair_filter);
  }

  // Columnar output when the schema names every output column.
  if (columnar_schema_.empty() || duplicate_names_) return;
  std::vector<RowColumn> columns;
  const auto kinds = std::find_if(columnar_schema_.begin(), columnar_schema_.end(),
                                  [](const RowColumn& c) { return c.name == kRowKindColumn; });
  for (const std::size_t i : by_name_) {
    const auto found = std::find_if(columnar_schema_.begin(), columnar_schema_.end(),
                                    [&](const RowColumn& c) { return c.name == out_cols_[i].name.view(); });
    if (found == columnar_schema_.end()) {
      columnar_index_.clear();
      return;
    }
    columns.push_back(*found);
    columnar_index_.push_back(i);
  }
  // The kind column last, its cell the pair's kind.
  columnar_kinds_ = kinds != columnar_schema_.end();
  if (columnar_kinds_) columns.push_back(*kinds);
  columnar_.emplace(std::move(columns), pool);
  columnar_cells_.resize(columnar_index_.size() + (columnar_kinds_ ? 1 : 0));
  pending_.reset(out_cols_.size());
}

EquiJoinRowOp::~EquiJoinRowOp() = default;

void EquiJoinRowOp::plan_pair_checks_(const std::string& program) {
  JsonValue parsed;
  try {
    parsed = config::parse(program);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("equi_join_row: 'pair_filter' is not a predicate program: ") + e.what());
  }
  const auto out_col = [&](const std::string& name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < out_cols_.size(); ++i) {
      if (out_cols_[i].name.view() == name) return i;
    }
    return std::nullopt;
  };
  // Anything else is left to the filter above the join.
  const std::size_t on_left = left_columns_.size();
  for (const join_detail::ColumnComparison& comparison : join_detail::column_comparisons(parsed)) {
    const auto first = out_col(comparison.first);
    const auto second = out_col(comparison.second);
    if (!first || !second || (*first < on_left) == (*second < on_left)) continue;
    PairCheck check;
    check.op = comparison.op;
    check.left_first = *first < on_left;
    check.left = check.left_first ? *first : *second;
    check.right = (check.left_first ? *second : *first) - on_left;
    pair_checks_.push_back(std::move(check));
  }
  left_checks_.resize(pair_checks_.size());
  right_checks_.resize(pair_checks_.size());
}

namespace {

EquiJoinRowOp::CheckCell check_cell(const JsonValue& cell) {
  using Kind = EquiJoinRowOp::CheckCell::Kind;
  if (cell.kind() == JsonValue::null_kind) return {};
  if (cell.kind() == JsonValue::int_kind) return {Kind::integer, cell.get<std::int64_t>()};
  return {Kind::other, 0};
}

EquiJoinRowOp::CheckCell check_cell(const sql_ops::CellView& cell) {
  using Kind = EquiJoinRowOp::CheckCell::Kind;
  if (cell.tag == sql_ops::CellTag::null) return {};
  if (cell.tag == sql_ops::CellTag::int64) return {Kind::integer, cell.i};
  return {Kind::other, 0};
}

}  // namespace

void EquiJoinRowOp::side_cells_(const Row& row, bool left) {
  std::vector<CheckCell>& checks = left ? left_checks_ : right_checks_;
  for (std::size_t k = 0; k < pair_checks_.size(); ++k) {
    const PairCheck& check = pair_checks_[k];
    const OutCol& column = out_cols_[left ? check.left : left_columns_.size() + check.right];
    checks[k] = check_cell(*operators::row_cell(row, column.column));
  }
  (left ? left_check_at_ : right_check_at_) = checks.data();
}

void EquiJoinRowOp::read_fresh_(const sql_ops::BatchRowPacker& packer, std::int64_t row, bool left) {
  std::vector<sql_ops::CellView>& cells = left ? left_cells_ : right_cells_;
  // From the batch's columns: a direct packer reads every cell.
  fresh_cells_.resize(shapes_.names(packer.shape()).size());
  for (std::size_t c = 0; c < fresh_cells_.size(); ++c) packer.cell(c, row, fresh_cells_[c]);
  (left ? left_out_ : right_out_).cells_of(fresh_cells_, packer.shape(), shapes_, cells);
  (left ? left_at_ : right_at_) = cells.data();
}

void EquiJoinRowOp::read_fresh_checks_(const sql_ops::BatchRowPacker& packer, std::int64_t row, bool left) {
  if (pair_checks_.empty()) return;
  FreshChecks& at = fresh_checks_[left];
  if (!at.valid || at.shape != packer.shape()) {
    at.places.resize(pair_checks_.size());
    for (std::size_t k = 0; k < pair_checks_.size(); ++k) {
      const std::string& name = left ? left_columns_[pair_checks_[k].left] : right_columns_[pair_checks_[k].right];
      at.places[k] = shapes_.place(packer.shape(), config::InternedName::intern(name));
    }
    at.shape = packer.shape();
    at.valid = true;
  }
  std::vector<CheckCell>& checks = left ? left_checks_ : right_checks_;
  for (std::size_t k = 0; k < pair_checks_.size(); ++k) {
    sql_ops::CellView cell;  // a column the row lacks reads as null
    if (at.places[k] >= 0) packer.cell(static_cast<std::size_t>(at.places[k]), row, cell);
    checks[k] = check_cell(cell);
  }
  (left ? left_check_at_ : right_check_at_) = checks.data();
}

void EquiJoinRowOp::side_cells_(sql_ops::PackedRow row, bool left) {
  std::vector<sql_ops::CellView>& cells = left ? left_cells_ : right_cells_;
  sql_ops::PackedColumns& columns = left ? left_out_ : right_out_;
  if (fresh_ != nullptr && row.block() == fresh_block_) {
    // An insert's pairs may read the row's cells from the batch's columns
    // as they are written, and a row whose checks keep no pair reads none
    // but its checks' (most rows of a join on a window's maximum).
    if (columnar_ && kind_ == EquiJoinKind::inner) {
      read_fresh_checks_(*fresh_, fresh_row_, left);
      probe_waits_ = true;
      return;
    }
    read_fresh_(*fresh_, fresh_row_, left);
  } else {
    columns.cells_of(row, shapes_, cells);
  }
  std::vector<CheckCell>& checks = left ? left_checks_ : right_checks_;
  for (std::size_t k = 0; k < pair_checks_.size(); ++k) {
    checks[k] = check_cell(cells[left ? pair_checks_[k].left : pair_checks_[k].right]);
  }
  (left ? left_at_ : right_at_) = cells.data();
  (left ? left_check_at_ : right_check_at_) = checks.data();
}

template <typename Side, typename Partner>
void EquiJoinRowOp::partner_cells_(const Side&, std::size_t, const Partner& partner, bool left) {
  side_cells_(row_of(partner), left);
}

void EquiJoinRowOp::partner_cells_(const PackedSide& side, std::size_t i, sql_ops::HeldRow, bool left) {
  const Partners* cached = cache_partners_(side, left);
  if (cached == nullptr) {
    side_cells_(side.get(i).row(), left);
    return;
  }
  const Partners& partners = *cached;
  (left ? left_at_ : right_at_) = partners.cells.data() + i * (left ? left_out_ : right_out_).size();
  (left ? left_check_at_ : right_check_at_) = partners.checks.data() + i * pair_checks_.size();
}

void EquiJoinRowOp::forget_partners_(bool left, Table::Id id) noexcept {
  PartnerCache& cache = partners_[left];
  if (cache.many.id == id) cache.many.id = Table::kNone;
  Partners& few = cache.few[id % kCachedKeys];
  if (few.id == id) few.id = Table::kNone;
}

const EquiJoinRowOp::Partners* EquiJoinRowOp::cache_partners_(const PackedSide& side, bool left) {
  const std::size_t width = (left ? left_out_ : right_out_).size();
  const std::size_t checks = pair_checks_.size();
  // A key of very many rows is read row by row: the cache stays small.
  constexpr std::size_t kMostCells = 16384;
  const std::size_t cells = side.size() * (width + checks);
  if (cells > kMostCells) return nullptr;
  PartnerCache& cache = partners_[left];
  Partners& partners = cells <= kShortList ? cache.few[side.id() % kCachedKeys] : cache.many;
  if (partners.id == side.id()) return &partners;
  // The whole list at its first partner; the checks are what most pairs
  // stop at.
  partners.cells.resize(side.size() * width);
  partners.checks.resize(side.size() * checks);
  sql_ops::PackedColumns& columns = left ? left_out_ : right_out_;
  for (std::size_t r = 0; r < side.size(); ++r) {
    sql_ops::CellView* cells = partners.cells.data() + r * width;
    columns.cells_of(side.get(r).row(), shapes_, cells);
    for (std::size_t k = 0; k < checks; ++k) {
      partners.checks[r * checks + k] = check_cell(cells[left ? pair_checks_[k].left : pair_checks_[k].right]);
    }
  }
  partners.id = side.id();
  return &partners;
}

bool EquiJoinRowOp::emit_pairs_(const PackedSide& other, bool probe_left, const char* kind, Batch<Row>::Rows& out) {
  // A fresh row's cells unread yet are read here unless its pairs wait in fresh_pairs_.
  const bool waits = std::exchange(probe_waits_, false);
  const auto read_probe = [&] {
    if (waits) read_fresh_(*fresh_, fresh_row_, probe_left);
  };
  const bool partner_left = !probe_left;
  const Partners* cached = nullptr;
  if (!columnar_ || kind_ != EquiJoinKind::inner || (kind != nullptr && !columnar_kinds_) ||
      (cached = cache_partners_(other, partner_left)) == nullptr) {
    read_probe();
    return false;
  }
  const Partners& partners = *cached;
  const std::size_t width = (partner_left ? left_out_ : right_out_).size();
  keep_paired_(partners, other.size(), probe_left ? left_check_at_ : right_check_at_, partner_left);
  if (kept_.empty()) return true;
  if (waits && kind == nullptr && kept_.size() < kDirectPairs) {
    // The partners' cells copied to wait, the row's read from its batch as they are written.
    if (pending_.size() > 0 ||
        (fresh_pairs_.size() > 0 && (fresh_pairs_packer_ != fresh_ || fresh_pairs_left_ != probe_left))) {
      write_pending_(out);
    }
    if (fresh_pairs_.size() == 0) {
      fresh_pairs_.reset(width);
      fresh_pair_rows_.clear();
      fresh_pairs_packer_ = fresh_;
      fresh_pairs_left_ = probe_left;
      const std::vector<std::string>& names = probe_left ? left_columns_ : right_columns_;
      fresh_places_.resize(names.size());
      for (std::size_t j = 0; j < names.size(); ++j) {
        fresh_places_[j] = shapes_.place(fresh_->shape(), config::InternedName::intern(names[j]));
      }
    }
    for (const std::uint32_t i : kept_) {
      const sql_ops::CellView* partner = partners.cells.data() + i * width;
      fresh_pairs_.add(partner);
      fresh_pair_rows_.push_back(fresh_row_);
    }
    if (fresh_pairs_.full()) write_pending_(out);
    return true;
  }
  read_probe();
  const sql_ops::CellView* probe_cells = probe_left ? left_at_ : right_at_;
  if (kind == nullptr && kept_.size() < kDirectPairs) {
    if (fresh_pairs_.size() > 0) write_pending_(out);
    // An insert's few pairs wait, their cells copied, to be written with
    // the rest of the batch's a column at a time.
    const std::size_t on_left = left_columns_.size();
    const std::size_t on_right = out_cols_.size() - on_left;
    for (const std::uint32_t i : kept_) {
      const sql_ops::CellView* partner = partners.cells.data() + i * width;
      const sql_ops::CellView* left_cells = probe_left ? probe_cells : partner;
      const sql_ops::CellView* right_cells = probe_left ? partner : probe_cells;
      sql_ops::CellView* cells = pending_.add();
      std::copy(left_cells, left_cells + on_left, cells);
      std::copy(right_cells, right_cells + on_right, cells + on_left);
    }
    if (pending_.full()) write_pending_(out);
    return true;
  }
  write_pending_(out);
  // The partner's cells from the cache, row by row; the probe's one cell repeated.
  const std::size_t on_left = left_columns_.size();
  pair_columns_.assign(columnar_cells_.size(), {});
  for (std::size_t k = 0; k < columnar_index_.size(); ++k) {
    const std::size_t column = columnar_index_[k];
    const bool from_left = column < on_left;
    const std::size_t at = from_left ? column : column - on_left;
    using CellColumn = sql_ops::PackedColumnarOutput::CellColumn;
    pair_columns_[k] = from_left == partner_left ? CellColumn{partners.cells.data() + at, width}
                                                 : CellColumn{probe_cells + at, 0};
  }
  const std::string_view written = !columnar_kinds_ ? std::string_view() : kind != nullptr ? kind : "insert";
  if (columnar_->append_rows(pair_columns_, kept_, written)) return true;
  // A cell the columns do not take: pair by pair, the columns giving way
  // to rows where it comes.
  for (const std::uint32_t i : kept_) {
    (partner_left ? left_at_ : right_at_) = partners.cells.data() + i * width;
    emit_pair_(sql_ops::PackedRow(), sql_ops::PackedRow(), kind, out);
  }
  return true;
}

void EquiJoinRowOp::write_fresh_pairs_(Batch<Row>::Rows& out) {
  const std::size_t n = fresh_pairs_.take();
  if (n == 0) return;
  const std::size_t on_left = left_columns_.size();
  const std::size_t width = fresh_pairs_left_ ? out_cols_.size() - on_left : on_left;
  static const sql_ops::CellView null_cell;
  using CellColumn = sql_ops::PackedColumnarOutput::CellColumn;
  fresh_columns_.assign(columnar_cells_.size(), {});
  for (std::size_t k = 0; k < columnar_index_.size(); ++k) {
    const std::size_t column = columnar_index_[k];
    const bool from_left = column < on_left;
    const std::size_t at = from_left ? column : column - on_left;
    if (from_left != fresh_pairs_left_) {
      fresh_columns_[k] = CellColumn{fresh_pairs_.pair(0) + at, width};
    } else if (fresh_places_[at] < 0) {
      fresh_columns_[k] = CellColumn{&null_cell, 0};
    } else {
      fresh_columns_[k] = CellColumn{nullptr, 0, fresh_pairs_packer_, static_cast<std::size_t>(fresh_places_[at]),
                                     fresh_pair_rows_.data()};
    }
  }
  if (fresh_index_.size() < n) {
    const std::size_t had = fresh_index_.size();
    fresh_index_.resize(n);
    std::iota(fresh_index_.begin() + static_cast<std::ptrdiff_t>(had), fresh_index_.end(),
              static_cast<std::uint32_t>(had));
  }
  const std::string_view written = columnar_kinds_ ? "insert" : std::string_view();
  if (!columnar_->append_rows(fresh_columns_, std::span(fresh_index_.data(), n), written)) {
    // Pair by pair, as write_pending_ does, each row's cells read from its batch.
    const sql_ops::CellView* const left_was = left_at_;
    const sql_ops::CellView* const right_was = right_at_;
    for (std::size_t p = 0; p < n; ++p) {
      read_fresh_(*fresh_pairs_packer_, fresh_pair_rows_[p], fresh_pairs_left_);
      (fresh_pairs_left_ ? right_at_ : left_at_) = fresh_pairs_.pair(p);
      emit_pair_(sql_ops::PackedRow(), sql_ops::PackedRow(), nullptr, out);
    }
    left_at_ = left_was;
    right_at_ = right_was;
  }
  fresh_pairs_.clear();
  fresh_pair_rows_.clear();
}

void EquiJoinRowOp::write_pending_(Batch<Row>::Rows& out) {
  write_fresh_pairs_(out);
  if (pending_.size() == 0) return;
  const std::size_t n = pending_.take();
  const std::string_view written = columnar_kinds_ ? "insert" : std::string_view();
  if (!pending_.write(*columnar_, n, columnar_index_, written)) {
    // As emit_pairs_ does: pair by pair, the cells of the pair being
    // emitted when this was called kept.
    const sql_ops::CellView* const left_was = left_at_;
    const sql_ops::CellView* const right_was = right_at_;
    for (std::size_t p = 0; p < n; ++p) {
      left_at_ = pending_.pair(p);
      right_at_ = left_at_ + left_columns_.size();
      emit_pair_(sql_ops::PackedRow(), sql_ops::PackedRow(), nullptr, out);
    }
    left_at_ = left_was;
    right_at_ = right_was;
  }
  pending_.clear();
}

bool EquiJoinRowOp::pair_kept_() const {
  using Kind = CheckCell::Kind;
  for (std::size_t k = 0; k < pair_checks_.size(); ++k) {
    const PairCheck& check = pair_checks_[k];
    const CheckCell& a = left_check_at_[k];
    const CheckCell& b = right_check_at_[k];
    // A null compares to nothing, and the filter keeps only a true outcome.
    if (a.kind == Kind::null || b.kind == Kind::null) return false;
    if (a.kind != Kind::integer || b.kind != Kind::integer) continue;
    const std::int64_t x = check.left_first ? a.i : b.i;
    const std::int64_t y = check.left_first ? b.i : a.i;
    if (!join_detail::with_comparison(check.op, [&](auto holds) { return holds(x, y); })) return false;
  }
  return true;
}

void EquiJoinRowOp::keep_paired_(const Partners& partners, std::size_t rows, const CheckCell* probe,
                                 bool partner_left) {
  using Kind = CheckCell::Kind;
  const std::size_t checks = pair_checks_.size();
  kept_.resize(rows);
  if (checks == 0) {
    std::iota(kept_.begin(), kept_.end(), 0U);
    return;
  }
  // The same as pair_kept_, a check at a time: the first over all the
  // partners, each other over those kept before it.
  std::size_t n = rows;
  for (std::size_t k = 0; k < checks && n > 0; ++k) {
    const CheckCell& own = probe[k];
    if (own.kind == Kind::null) {
      n = 0;
      break;
    }
    const CheckCell* cells = partners.checks.data() + k;
    const bool partner_first = pair_checks_[k].left_first == partner_left;
    const bool integer = own.kind == Kind::integer;
    join_detail::with_comparison(pair_checks_[k].op, [&](auto holds) {
      const auto keep = [&](std::uint32_t i) {
        const CheckCell& cell = cells[i * checks];
        if (cell.kind != Kind::integer || !integer) return cell.kind != Kind::null;
        return partner_first ? holds(cell.i, own.i) : holds(own.i, cell.i);
      };
      // Each place written and kept by moving past it: no branch on the outcome.
      std::size_t to = 0;
      for (std::size_t j = 0; j < n; ++j) {
        const std::uint32_t i = k == 0 ? static_cast<std::uint32_t>(j) : kept_[j];
        kept_[to] = i;
        to += keep(i) ? 1 : 0;
      }
      n = to;
      return true;
    });
  }
  kept_.resize(n);
}

Codec<EquiJoinRowOp::Entries> EquiJoinRowOp::entry_list_codec() {
  return join_detail::flagged_list_codec<Entry>("n", &Entry::padded);
}

Codec<EquiJoinRowOp::Entry> EquiJoinRowOp::entry_codec() {
  return join_detail::flagged_entry_codec<Entry>("n", &Entry::padded);
}

bool EquiJoinRowOp::preserved_(bool left) const noexcept {
  switch (kind_) {
    case EquiJoinKind::left_outer: return left;
    case EquiJoinKind::right_outer: return !left;
    case EquiJoinKind::full_outer: return true;
    case EquiJoinKind::inner: break;
  }
  return false;
}

KeyedState<std::string, EquiJoinRowOp::Entries> EquiJoinRowOp::slot_(StateBackend& backend, OperatorId op,
                                                                      bool left) const {
  return KeyedState<std::string, Entries>(backend, op, left ? kLeftSlot : kRightSlot, string_codec(), list_codec_);
}

StateTtlTracker::DeadlineSlot EquiJoinRowOp::deadline_slot_(StateBackend& backend, OperatorId op) const {
  return StateTtlTracker::DeadlineSlot(backend, op, kDeadlineSlot, string_codec(), int64_codec());
}

void EquiJoinRowOp::open() {
  for (PartnerCache& cache : partners_) cache.forget();
  pending_.clear();
  fresh_pairs_.clear();
  fresh_pair_rows_.clear();
  StateBackend* backend = ctx_ != nullptr ? ctx_->state_backend : nullptr;
  ttl_.bind(ctx_ != nullptr ? ctx_->memory_budget : nullptr);
  // Both lists are bound: a checkpoint that holds the marker of one only
  // (the right one too) is refused, not read as the other modes' state.
  const bool left_bound = left_list_.bind(ctx_, kLeftList, entry_codec(), entry_bytes, std::string(), false);
  const bool right_bound = right_list_.bind(ctx_, kRightList, entry_codec(), entry_bytes, std::string(), false);
  if (left_bound != right_bound || (left_bound && left_list_.restored_layout() != right_list_.restored_layout())) {
    throw std::runtime_error("SQL_SPILL_ERROR: inconsistent join entry format");
  }
  mode_ = sql_ops::choose_state_mode(ctx_, left_bound, true);
  const bool async = mode_ == sql_ops::StateMode::async;
  if (mode_ == sql_ops::StateMode::entries) {
    columnar_.reset();
    if (backend != nullptr) {
      const OperatorId op = ctx_->operator_id;
      if (!left_list_.restored_layout()) {
        // State of the other modes moves into the lists; its slots go at the
        // next checkpoint.
        for (const bool left : {true, false}) {
          PartitionedList<Entry>& list = left ? left_list_ : right_list_;
          std::vector<std::string>& moved = left ? dirty_left_ : dirty_right_;
          sql_ops::strict_scan(slot_(*backend, op, left), [&](const std::string& key, const Entries& entries) {
            for (const Entry& entry : entries) list.append(key, entry);
            moved.push_back(key);
          });
        }
        migrated_ = true;
      }
      if (ttl_.on()) ttl_.restore(deadline_slot_(*backend, op));
    }
    if (ttl_.on()) {
      const auto track = [&](const std::string& key, std::uint64_t) { ttl_.track_restored(key); };
      left_list_.visit_groups(track);
      right_list_.visit_groups(track);
    }
    return;
  }

  // No spill directory: with one and a budget the lists hold the state.
  for (Table* table : {&left_, &right_}) {
    table->track_changes(backend != nullptr && !async);
    if (mode_ == sql_ops::StateMode::budgeted) table->bind(ctx_->memory_budget);
  }
  if (backend == nullptr) return;
  const OperatorId op = ctx_->operator_id;

  if (async) {
    columnar_.reset();
    // Each record reads its key's lists; only the deadlines are read here,
    // and the keys of stored state that have none.
    if (!ttl_.on()) return;
    ttl_.restore(deadline_slot_(*backend, op));
    for (const bool left : {true, false}) {
      sql_ops::strict_scan(slot_(*backend, op, left),
                           [&](const std::string& key, const Entries&) { ttl_.track_restored(key); });
    }
    return;
  }
  restore_table_(left_, *backend, op, true);
  restore_table_(right_, *backend, op, false);
  if (!ttl_.on()) return;
  ttl_.restore(deadline_slot_(*backend, op));
  for (Table* table : {&left_, &right_}) {
    table->each([&](Table::Id id, const Held&) {
      table->key_text(id, key_text_);
      ttl_.track_restored(key_text_);
    });
  }
}

void EquiJoinRowOp::restore_table_(Table& table, StateBackend& backend, OperatorId op, bool left) {
  table.restore(slot_(backend, op, left), [&](std::string_view key, const Entries& entries) {
    bool added = false;
    const Table::Id id = table.find_or_add(key, added);
    Held& held = table.value(id);
    for (const Entry& entry : entries) hold_(table, held, entry.row, entry.padded);
    // Charged as it comes back: state beyond the budget fails the open.
    table.commit(id);
  });
}

void EquiJoinRowOp::hold_(Table& table, Held& held, const Row& row, bool padded) {
  sql_ops::pack_row(row, shapes_, hold_scratch_);
  sql_ops::HeldRow entry = sql_ops::HeldRow::hold(table.slab(), hold_scratch_);
  entry.set_flag(0, padded);
  held.push_back(table.slab(), entry);
}

void EquiJoinRowOp::encode_held_(const Held& held, Bytes& out) const {
  join_detail::append_text(out, "[");
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (i > 0) join_detail::append_text(out, ",");
    join_detail::append_flagged_row(out, "n", held[i].flag(0), held[i].row(), shapes_);
  }
  join_detail::append_text(out, "]");
}

void EquiJoinRowOp::process_element1(Input1& element, Output& out) {
  if (element.is_data()) process_(element.batch(), true, out);
}

void EquiJoinRowOp::process_element2(Input2& element, Output& out) {
  if (element.is_data()) process_(element.batch(), false, out);
}

void EquiJoinRowOp::pack_columns_(bool left, Batch<Row>::Rows& output) {
  for (std::size_t k = 0; k < column_runs_.size(); ++k) {
    const join_detail::ColumnRun& run = column_runs_[k];
    const sql_ops::BatchRowPacker* packer = &packers_[k];
    const std::int64_t rows = run.size();
    const auto row_at = [&](std::int64_t i) { return run.row(i); };
    // The key and kind cells from their columns, not from a walk over
    // each packed row.
    const int key_place = shapes_.place(packer->shape(), left ? left_key_name_ : right_key_name_);
    const int kind_place = shapes_.place(packer->shape(), row_kind_name());
    const auto cell_at = [&](int place, std::int64_t i, sql_ops::PackedRow row) {
      sql_ops::CellView cell;
      if (place >= 0 && !packer->cell(static_cast<std::size_t>(place), i, cell)) {
        cell = row.cell(static_cast<std::size_t>(place));
      }
      return cell;
    };
    // Each row's key cell is read once, kRing rows ahead. Integer keys
    // ahead have their index slots and then their entries asked for, so
    // that the probes of a batch overlap their misses; a key equal to the
    // row's before it (rows of windows that fired together) is in cache
    // already.
    constexpr std::int64_t kAhead = 8;
    constexpr std::size_t kRing = 4 * kAhead;
    std::array<sql_ops::CellView, kRing> keys;
    std::array<std::uint64_t, kRing> hashes;
    std::array<bool, kRing> ask{};
    // Of the keys whose entries were asked for, the ids of their first
    // matches on the row's own side and on the other: the later steps read
    // them rather than the index lines again.
    std::array<Table::Id, kRing> own_ids;
    std::array<Table::Id, kRing> other_ids;
    const auto read_key = [&](std::int64_t n) {
      const std::size_t at = static_cast<std::size_t>(n) % kRing;
      sql_ops::CellView& key = keys[at];
      key = sql_ops::CellView{};
      ask[at] = false;
      if (n >= rows || key_place < 0) return;
      // Only a direct packer's are used; any other's come from the packed row.
      if (!packer->cell(static_cast<std::size_t>(key_place), row_at(n), key)) return;
      if (key.tag != sql_ops::CellTag::int64) return;
      const sql_ops::CellView& before = keys[static_cast<std::size_t>(n + kRing - 1) % kRing];
      if (n > 0 && before.tag == sql_ops::CellTag::int64 && before.i == key.i) return;
      ask[at] = true;
      hashes[at] = sql_ops::state_table_detail::hash_int(key.i);
    };
    Table& own_side = left ? left_ : right_;
    Table& other_side = left ? right_ : left_;
    const auto prefetch = [&](std::int64_t n, bool entry) {
      const std::size_t at = static_cast<std::size_t>(n) % kRing;
      if (n >= rows || !ask[at]) return;
      if (entry) {
        own_ids[at] = own_side.prefetch_entry(hashes[at]);
        other_ids[at] = other_side.prefetch_entry(hashes[at]);
      } else {
        own_side.prefetch_slot(hashes[at]);
        other_side.prefetch_slot(hashes[at]);
      }
    };
    // Later still, what the first matches' lists hold there: the head of
    // the own side's (an add reads its size and room before it writes
    // behind them); of the other side's, the head or, of a list of one
    // row in place, that row, whose cells its pairs read; and then the
    // first rows of a longer one.
    const auto list_head = [](const Held& held) {
      return reinterpret_cast<const char*>(held.data()) - sizeof(std::uint64_t);
    };
    // Known from the list's word alone: its head is not read for it.
    const auto in_place = [](const Held& held) {
      return static_cast<const void*>(held.data()) == static_cast<const void*>(&held);
    };
    const auto prefetch_lists = [&](std::int64_t n) {
      const std::size_t at = static_cast<std::size_t>(n) % kRing;
      if (n >= rows || !ask[at]) return;
      if (const Held* held = own_side.guessed_value(own_ids[at])) prefetch_line(list_head(*held));
      if (const Held* held = other_side.guessed_value(other_ids[at])) {
        if (!in_place(*held)) {
          prefetch_line(list_head(*held));
        } else if (const std::byte* row = held->data()->block(); row != nullptr) {
          prefetch_line(row);
        }
      }
    };
    const auto prefetch_partners = [&](std::int64_t n) {
      const std::size_t at = static_cast<std::size_t>(n) % kRing;
      if (n >= rows || !ask[at]) return;
      const Held* held = other_side.guessed_value(other_ids[at]);
      if (held == nullptr || in_place(*held)) return;
      const std::size_t first = std::min<std::size_t>(held->size(), 4);
      for (std::size_t r = 0; r < first; ++r) prefetch_line((*held)[r].block());
    };
    for (std::int64_t i = 0; i < 2 * kAhead; ++i) {
      read_key(i);
      prefetch(i, false);
    }
    for (std::int64_t i = 0; i < kAhead; ++i) prefetch(i, true);
    // Without a budget, the rows that add are packed a stretch at a time,
    // in one pass over their cells, and each copied into a block of its
    // side's slab that holds it from then on; with one, a row is packed
    // as it is handled.
    const bool stretches = packer->direct() && key_place >= 0 && mode_ == sql_ops::StateMode::memory;
    // The run's keys may all be new: the index grows for them at once.
    const bool stores = stores_[left];
    if (mode_ == sql_ops::StateMode::memory && stores) own_side.reserve_keys(static_cast<std::size_t>(rows));
    sql_ops::StateSlab& slab = own_side.slab();
    constexpr std::int64_t kStretch = 256;
    std::int64_t stretch_start = 0;
    std::int64_t stretch_end = 0;
    std::size_t next_block = 0;
    // The stretch's rows that add packed one after another into stretch_bytes_,
    // each copied into a block of its exact size as it is handled.
    const auto pack_stretch = [&](std::int64_t from) {
      stretch_start = from;
      stretch_end = std::min(rows, from + kStretch);
      stretch_rows_.clear();
      stretch_adds_.clear();
      for (std::int64_t m = from; m < stretch_end; ++m) {
        const std::int64_t i = row_at(m);
        sql_ops::CellView key;
        sql_ops::CellView kind;
        packer->cell(static_cast<std::size_t>(key_place), i, key);
        if (kind_place >= 0) packer->cell(static_cast<std::size_t>(kind_place), i, kind);
        const bool adds = key.tag != sql_ops::CellTag::null && !is_retraction_kind(kind);
        stretch_adds_.push_back(adds);
        if (adds && stores) stretch_rows_.push_back(i);
      }
      stretch_sizes_.resize(stretch_rows_.size());
      stretch_starts_.resize(stretch_rows_.size());
      if (stores) packer->pack_rows(stretch_rows_, stretch_bytes_, stretch_starts_.data(), stretch_sizes_.data());
      next_block = 0;
    };
    const auto take_block = [&] {
      const std::size_t size = stretch_sizes_[next_block];
      std::byte* block = slab.allocate(size);
      copy_block(block, stretch_bytes_.data() + stretch_starts_[next_block], size);
      ++next_block;
      return block;
    };
    // A row that adds, packed into a block of its side's slab.
    // Not stored, the row is never packed: its cells are read from its batch,
    // and the block stands for it only by its address.
    const auto handle_fresh = [&](std::int64_t i, const sql_ops::CellView& key, std::byte* block) {
      fresh_ = packer;
      fresh_row_ = i;
      fresh_block_ = block != nullptr ? block : &unpacked_;
      handle_packed_(sql_ops::PackedRow(fresh_block_), key, false, left, output, block);
      fresh_ = nullptr;
      probe_waits_ = false;
    };
    // Rows of a part, spread over their batch, have their cells asked for too.
    const bool spread = !run.rows.empty();
    for (std::int64_t n = 0; n < rows; ++n) {
      read_key(n + 2 * kAhead);
      prefetch(n + 2 * kAhead, false);
      prefetch(n + kAhead, true);
      prefetch_lists(n + kAhead / 2);
      prefetch_partners(n + kAhead / 4);
      const std::int64_t i = row_at(n);
      const sql_ops::CellView& key_cell = keys[static_cast<std::size_t>(n) % kRing];
      if (stretches) {
        if (n == stretch_end) pack_stretch(n);
        if (stretch_adds_[static_cast<std::size_t>(n - stretch_start)] != 0) {
          handle_fresh(i, key_cell, stores ? take_block() : nullptr);
          continue;
        }
      } else if (spread && n + kAhead < rows) {
        packer->prefetch(row_at(n + kAhead));
      }
      if (packer->direct() && !stretches) {
        // A row that adds is packed straight into a block of its side's
        // slab, which holds it from then on.
        sql_ops::CellView kind;
        if (kind_place >= 0) packer->cell(static_cast<std::size_t>(kind_place), i, kind);
        if (key_cell.tag != sql_ops::CellTag::null && !is_retraction_kind(kind)) {
          const std::size_t size = packer->measure(i);
          std::byte* block = (left ? left_ : right_).slab().allocate(size);
          packer->write(block, size);
          handle_fresh(i, key_cell, block);
          continue;
        }
      }
      packer->pack(i, row_scratch_);
      const sql_ops::PackedRow row(reinterpret_cast<const std::byte*>(row_scratch_.data()));
      handle_packed_(row, cell_at(key_place, i, row), is_retraction_kind(cell_at(kind_place, i, row)), left, output);
    }
    // The next run's packer takes this one's place.
    write_fresh_pairs_(output);
  }
}

void EquiJoinRowOp::process_(Batch<Row>& batch, bool left, Output& out) {
  last_key_.valid = false;
  join_detail::observe_event_times(ttl_, batch);
  Batch<Row>::Rows output;
  if (mode_ != sql_ops::StateMode::entries) {
    // A record batch's rows packed from its columns, and gathered parts'
    // rows from their batches' columns, unless their rows were made
    // already for their event times.
    if (!(ttl_.on() && ttl_.event_time()) && join_detail::pack_runs_of(batch, shapes_, column_runs_, packers_)) {
      pack_columns_(left, output);
      emit_joined_(output, out);
      return;
    }
    for (const auto& record : batch.rows()) {
      sql_ops::pack_row(record.value, shapes_, row_scratch_);
      const sql_ops::PackedRow row(reinterpret_cast<const std::byte*>(row_scratch_.data()));
      (left ? left_in_ : right_in_).cells_of(row, shapes_, in_cells_);
      handle_packed_(row, in_cells_[0], is_retraction_kind(in_cells_[1]), left, output);
    }
    emit_joined_(output, out);
    return;
  }
  for (auto& record : batch.rows()) handle_(std::move(record.value), left, output, out);
  emit_joined_(output, out);
}

bool EquiJoinRowOp::key_of_(const Row& row, bool left) {
  const JsonValue* cell = operators::row_cell(row, left ? left_key_ : right_key_);
  if (cell->kind() == JsonValue::null_kind) return false;
  key_buf_.clear();
  sql_ops::append_key_text(key_buf_, *cell);
  return true;
}

void EquiJoinRowOp::emit_no_key_(const Row& row, bool left, bool retraction, Batch<Row>::Rows& out) {
  if (preserved_(left)) emit_outer_(row, left, retraction ? "delete" : "insert", out);
}

// The partitioned mode's record path.
void EquiJoinRowOp::handle_(Row&& row, bool left, Batch<Row>::Rows& out, Output& emitter) {
  const bool retraction = is_retraction(row);
  if (!key_of_(row, left)) {
    emit_no_key_(row, left, retraction, out);
    if (mode_ == sql_ops::StateMode::entries && out.size() >= kFlushRows) emit_joined_(out, emitter);
    return;
  }
  handle_entries_(std::move(row), left, retraction, out, emitter);
}

void EquiJoinRowOp::handle_packed_(sql_ops::PackedRow row, sql_ops::CellView key, bool retraction, bool left,
                                   Batch<Row>::Rows& out, const std::byte* held) {
  // A held block that its side did not take goes back, whatever ends this.
  struct GiveBack {
    sql_ops::StateSlab& slab;
    const std::byte*& block;
    ~GiveBack() {
      if (block != nullptr) slab.deallocate(const_cast<std::byte*>(block), sql_ops::PackedRow(block).size());
    }
  } give_back{(left ? left_ : right_).slab(), held};
  if (key.tag == sql_ops::CellTag::null) {
    if (preserved_(left)) emit_outer_(row, left, retraction ? "delete" : "insert", out);
    return;
  }
  // An integer key probes by its value's hash, its packed bytes on the stack.
  char int_key[10];
  std::string_view packed;
  std::uint64_t hash = 0;
  if (key.tag == sql_ops::CellTag::int64) {
    packed = std::string_view(int_key, sql_ops::PackedKey::int_key(key.i, int_key));
    hash = sql_ops::state_table_detail::hash_int(key.i);
  } else {
    sql_ops::PackedKey(packed_key_).add(key);
    packed = packed_key_;
    hash = Table::hash(packed);
  }
  Table& own_table = left ? left_ : right_;
  Table& other_table = left ? right_ : left_;
  // Rows of a batch come in runs of one key (the windows that fired
  // together, say): such a row finds the entries of the row before it
  // without a look-up. Without a budget no table loses an entry while a
  // batch is handled, and the other side's gains none.
  const bool same_key = last_key_.valid && key.tag == sql_ops::CellTag::int64 && last_key_.key == key.i;
  // A row of a side that stores no more only meets the other side.
  const bool probe_only = !retraction && !stores_[left];
  Table::Id own = Table::kNone;
  if (retraction) {
    // Waiting pairs point at held rows, one of which this may free.
    write_pending_(out);
    own = same_key ? last_key_.own : own_table.find(packed, hash);
    if (own == Table::kNone && stores_[left]) return;
  } else if (probe_only) {
    // No entry: nothing of the row is kept.
  } else if (same_key) {
    own = last_key_.own;
  } else {
    bool added = false;
    own = own_table.find_or_add(packed, hash, added);
  }
  const Table::Id other = same_key ? last_key_.other : other_table.find(packed, hash);
  if (key.tag == sql_ops::CellTag::int64 && mode_ == sql_ops::StateMode::memory) {
    last_key_ = LastKey{true, key.i, own, other};
  }
  {
    PackedSide own_side(*this, own_table, own, left, &held, !stores_[left]);
    PackedSide other_side(*this, other_table, other, !left);
    apply_(row, left, retraction, own_side, other_side, out, [] {});
    // Pairs waiting with the cells of a row not stored, and not read from
    // its batch, are written before the row's bytes go.
    if (probe_only && fresh_ == nullptr) write_pending_(out);
    if (own_side.changed) own_table.changed(own);
    if (other_side.changed) other_table.changed(other);
  }
  if (own != Table::kNone) own_table.commit(own);
  if (other != Table::kNone) other_table.commit(other);
  if (!retraction && ttl_.on()) {
    sql_ops::PackedKey::key_text(packed, key_text_);
    ttl_.touch(key_text_);
  }
}

void EquiJoinRowOp::handle_entries_(Row&& row, bool left, bool retraction, Batch<Row>::Rows& out, Output& emitter) {
  ListSide own(left ? left_list_ : right_list_, key_buf_);
  ListSide other(left ? right_list_ : left_list_, key_buf_);
  apply_(std::move(row), left, retraction, own, other, out, [&] {
    if (out.size() >= kFlushRows) emit_joined_(out, emitter);
  });
  if (!retraction) ttl_.touch(key_buf_);
}

template <typename Input, typename Own, typename Other, typename After>
void EquiJoinRowOp::apply_(Input&& row, bool left, bool retraction, Own& own, Other& other, Batch<Row>::Rows& out,
                           After&& after) {
  const bool own_kept = preserved_(left);
  const bool other_kept = preserved_(!left);
  if (!retraction) {
    const bool alone = other.size() == 0;
    const auto& added = own.append(std::forward<Input>(row), own_kept && alone);
    if (!alone) side_cells_(added, left);
    bool paired = false;
    if constexpr (std::is_same_v<Other, PackedSide>) paired = !alone && emit_pairs_(other, left, nullptr, out);
    for (std::uint64_t i = 0; !paired && i < other.size(); ++i) {
      decltype(auto) partner = other.get(i);
      if (other_kept && padded_of(partner)) {
        emit_outer_(row_of(partner), !left, "delete", out);
        other.set_padded(i, partner, false);
      }
      partner_cells_(other, i, partner, !left);
      if (pair_kept_()) {
        emit_pair_(left ? added : row_of(partner), left ? row_of(partner) : added, nullptr, out);
      }
      after();
    }
    if (alone) {
      if (own_kept) emit_outer_(added, left, "insert", out);
      after();
    }
    return;
  }
  const auto found = own.find(row);
  if (!found) return;
  const auto removed = own.remove(*found);
  if (other.size() > 0) {
    side_cells_(row_of(removed), left);
    bool paired = false;
    if constexpr (std::is_same_v<Other, PackedSide>) paired = emit_pairs_(other, left, "delete", out);
    for (std::uint64_t i = 0; !paired && i < other.size(); ++i) {
      decltype(auto) partner = other.get(i);
      partner_cells_(other, i, partner, !left);
      // The stored row, so that the delete repeats the insert's cells.
      if (pair_kept_()) {
        emit_pair_(left ? row_of(removed) : row_of(partner), left ? row_of(partner) : row_of(removed), "delete", out);
      }
      after();
    }
    if (other_kept && own.size() == 0) {
      for (std::uint64_t i = 0; i < other.size(); ++i) {
        decltype(auto) partner = other.get(i);
        if (padded_of(partner)) continue;
        emit_outer_(row_of(partner), !left, "insert", out);
        other.set_padded(i, partner, true);
        after();
      }
    }
  } else if (own_kept && padded_of(removed)) {
    emit_outer_(row_of(removed), left, "delete", out);
  }
  after();
}

Row EquiJoinRowOp::build_(const Row* left, const Row* right) const {
  static const JsonValue null_cell;
  const auto cell = [&](const OutCol& c) -> const JsonValue& {
    const Row* source = c.from_left ? left : right;
    return source == nullptr ? null_cell : *operators::row_cell(*source, c.column);
  };
  if (!duplicate_names_) {
    Row::container_type cells;
    cells.reserve(by_name_.size() + 1);  // and the row kind
    for (const std::size_t i : by_name_) cells.emplace_back(out_cols_[i].name, cell(out_cols_[i]));
    return Row::from_entries(std::move(cells));
  }
  // A later column of a name wins: the right side's over the left's.
  Row row;
  for (const OutCol& c : out_cols_) row[c.name] = cell(c);
  return row;
}

void EquiJoinRowOp::emit_pair_(const Row& left, const Row& right, const char* kind, Batch<Row>::Rows& out) {
  // Only the modes without columnar output hold Rows.
  if (columnar_) bail_columnar_to_rows_(out);
  Row joined = build_(&left, &right);
  if (kind != nullptr) {
    set_row_kind(joined, kind);
  } else if (kind_ != EquiJoinKind::inner) {
    set_row_kind(joined, "insert");
  }
  out.push_back(Record<Row>{std::move(joined), std::nullopt, std::nullopt});
}

void EquiJoinRowOp::emit_outer_(const Row& row, bool left, const char* kind, Batch<Row>::Rows& out) {
  if (columnar_) bail_columnar_to_rows_(out);
  Row joined = left ? build_(&row, nullptr) : build_(nullptr, &row);
  set_row_kind(joined, kind);
  out.push_back(Record<Row>{std::move(joined), std::nullopt, std::nullopt});
}

const sql_ops::CellView& EquiJoinRowOp::pair_cell_(std::size_t column) const {
  const std::size_t on_left = left_columns_.size();
  return column < on_left ? left_at_[column] : right_at_[column - on_left];
}

Row EquiJoinRowOp::build_packed_() const {
  if (!duplicate_names_) {
    Row::container_type cells;
    cells.reserve(by_name_.size() + 1);  // and the row kind
    for (const std::size_t i : by_name_) cells.emplace_back(out_cols_[i].name, out_cells_[i].value());
    return Row::from_entries(std::move(cells));
  }
  // A later column of a name wins: the right side's over the left's.
  Row row;
  for (std::size_t i = 0; i < out_cols_.size(); ++i) row[out_cols_[i].name] = out_cells_[i].value();
  return row;
}

void EquiJoinRowOp::emit_pair_(sql_ops::PackedRow, sql_ops::PackedRow, const char* kind, Batch<Row>::Rows& out) {
  if (columnar_) {
    write_pending_(out);
    if (kind_ == EquiJoinKind::inner && (kind == nullptr || columnar_kinds_)) {
      for (std::size_t k = 0; k < columnar_index_.size(); ++k) columnar_cells_[k] = pair_cell_(columnar_index_[k]);
      const std::string_view written = !columnar_kinds_ ? std::string_view() : kind != nullptr ? kind : "insert";
      if (columnar_->append_cells(columnar_cells_, written)) return;
    }
    bail_columnar_to_rows_(out);
  }
  out_cells_.resize(out_cols_.size());
  for (std::size_t i = 0; i < out_cols_.size(); ++i) out_cells_[i] = pair_cell_(i);
  Row joined = build_packed_();
  if (kind != nullptr) {
    set_row_kind(joined, kind);
  } else if (kind_ != EquiJoinKind::inner) {
    set_row_kind(joined, "insert");
  }
  out.push_back(Record<Row>{std::move(joined), std::nullopt, std::nullopt});
}

void EquiJoinRowOp::emit_outer_(sql_ops::PackedRow row, bool left, const char* kind, Batch<Row>::Rows& out) {
  if (columnar_) bail_columnar_to_rows_(out);
  // Cells of its own: those of a pair being emitted stay as they are.
  (left ? left_out_ : right_out_).cells_of(row, shapes_, outer_cells_);
  out_cells_.assign(out_cols_.size(), sql_ops::CellView{});
  const std::size_t base = left ? 0 : left_columns_.size();
  for (std::size_t j = 0; j < outer_cells_.size(); ++j) out_cells_[base + j] = outer_cells_[j];
  Row joined = build_packed_();
  set_row_kind(joined, kind);
  out.push_back(Record<Row>{std::move(joined), std::nullopt, std::nullopt});
}

void EquiJoinRowOp::bail_columnar_to_rows_(Batch<Row>::Rows& out) {
  write_pending_(out);
  columnar_->take_rows(out);
  columnar_.reset();
}

void EquiJoinRowOp::emit_joined_(Batch<Row>::Rows& out, Output& emitter) {
  if (columnar_) {
    write_pending_(out);
    if (auto batch = columnar_->take()) emitter.emit_data(std::move(*batch));
  }
  if (!out.empty()) {
    emitter.emit_data(Batch<Row>(std::move(out)));
    out = {};
  }
}

void EquiJoinRowOp::process_async1(const Input1& element, Output& out, AsyncExecutionController& controller) {
  if (element.is_data()) process_async_(element.batch(), true, out, controller);
}

void EquiJoinRowOp::process_async2(const Input2& element, Output& out, AsyncExecutionController& controller) {
  if (element.is_data()) process_async_(element.batch(), false, out, controller);
}

void EquiJoinRowOp::process_async_(const Batch<Row>& batch, bool left, Output& out,
                                   AsyncExecutionController& controller) {
  controller_ = &controller;
  join_detail::observe_event_times(ttl_, batch);
  for (const auto& record : batch.rows()) {
    const bool retraction = is_retraction(record.value);
    if (!key_of_(record.value, left)) {
      Batch<Row>::Rows rows;
      emit_no_key_(record.value, left, retraction, rows);
      if (!rows.empty()) out.emit_data(Batch<Row>(std::move(rows)));
      continue;
    }
    std::string key = key_buf_;
    const std::uint64_t after = controller.watermarks_queued();
    const std::int64_t seen = ttl_.max_seen();
    const bool submitted = controller.submit_with_retry(
        key, [this, row = record.value, key, left, retraction, after, seen, &out]() mutable {
          return record_async_(std::move(row), key, left, retraction, after, seen, out);
        });
    if (!submitted) return;  // stopped
  }
}

async::Task<EquiJoinRowOp::Entries> EquiJoinRowOp::read_async_(bool left, std::string key) {
  StateBackend& backend = *ctx_->state_backend;
  const OperatorId op = ctx_->operator_id;
  const auto slot = slot_(backend, op, left);
  std::string stored;
  slot.encode_key_into(key, stored);
  std::optional<Bytes> raw = co_await backend.get_async(op, stored);
  if (!raw) co_return Entries{};
  auto entries = list_codec_.decode(*raw);
  if (!entries) throw std::runtime_error(sql_ops::damaged_state_text(slot.slot(), key));
  co_return std::move(*entries);
}

async::Task<void> EquiJoinRowOp::record_async_(Row row, std::string key, bool left, bool retraction,
                                               std::uint64_t after, std::int64_t seen, Output& out) {
  // A watermark before the record may still expire its key: it is read only
  // after that, as the synchronous path reads it.
  if (ttl_.on()) co_await expiry_.after(after);
  // Each read into a variable of its own: a co_await inside a braced
  // initializer is not one the compiler keeps its temporaries alive across.
  Entries own = co_await read_async_(left, key);
  Entries other = co_await read_async_(!left, key);
  StateBackend& backend = *ctx_->state_backend;
  const OperatorId op = ctx_->operator_id;
  if (expiry_.expiring(key)) {
    // The key expired at a watermark that came before this record, and its
    // erasure waits behind it: what was read is gone.
    if (retraction) co_return;
    expiry_.take(key);
    erase_slots_(backend, op, key);
    own.clear();
    other.clear();
  }
  TableSide own_side(own);
  TableSide other_side(other);
  if (retraction && !own_side.find(row)) co_return;
  Batch<Row>::Rows rows;
  apply_(std::move(row), left, retraction, own_side, other_side, rows, [] {});
  // Touched as of the record's batch, not of the batches read since.
  if (!retraction) ttl_.touch(key, seen);
  if (own_side.changed) slot_(backend, op, left).put(key, own);
  if (other_side.changed) slot_(backend, op, !left).put(key, other);
  if (!rows.empty()) out.emit_data(Batch<Row>(std::move(rows)));
}

async::Task<void> EquiJoinRowOp::expire_async_(std::string key) {
  // A record of the key after the watermark may have erased it already.
  if (expiry_.take(key)) erase_slots_(*ctx_->state_backend, ctx_->operator_id, key);
  co_return;
}

void EquiJoinRowOp::erase_slots_(StateBackend& backend, OperatorId op, const std::string& key) {
  slot_(backend, op, true).erase(key);
  slot_(backend, op, false).erase(key);
  deadline_slot_(backend, op).erase(key);
}

void EquiJoinRowOp::drop_key_(const std::string& key) {
  last_key_.valid = false;
  if (mode_ == sql_ops::StateMode::entries) {
    left_list_.erase_group(key);
    right_list_.erase_group(key);
  }
  if (!left_.empty() || !right_.empty()) {
    if (sql_ops::PackedKey::from_key_text(key, 1, packed_key_)) {
      for (Table* table : {&left_, &right_}) {
        const Table::Id id = table->find(packed_key_);
        if (id == Table::kNone) continue;
        Held& held = table->value(id);
        for (const sql_ops::HeldRow& row : held) {
          table->slab().deallocate(const_cast<std::byte*>(row.block()), row.row().size());
        }
        held.release(table->slab());
        forget_partners_(table == &left_, id);
        table->erase(id);
        table->commit(id);
      }
    }
  }
  StateBackend* backend = ctx_ != nullptr ? ctx_->state_backend : nullptr;
  if (backend != nullptr) erase_slots_(*backend, ctx_->operator_id, key);
}

void EquiJoinRowOp::on_input_ended(bool first) {
  const bool left = !first;  // the side whose rows nothing can meet now
  if (ctx_ == nullptr || ctx_->state_restorable || kind_ != EquiJoinKind::inner ||
      mode_ != sql_ops::StateMode::memory || ttl_.on() || !stores_[left]) {
    return;
  }
  // Between batches: no pair waits on a held row.
  stores_[left] = false;
  (left ? left_ : right_).clear();
  partners_[left].forget();
}

void EquiJoinRowOp::on_watermark(Watermark watermark, Output& out) {
  // Asynchronously by a task of the key's own, so that it comes after the
  // key's records before the watermark.
  const bool queued = mode_ == sql_ops::StateMode::async && controller_ != nullptr;
  const std::vector<std::string> expired = expire_at_watermark(
      ttl_, watermark.timestamp, queued ? &expiry_ : nullptr, [this](const std::string& key) { drop_key_(key); },
      ctx_ != nullptr ? ctx_->operator_id.value() : id().value(), ctx_ != nullptr ? ctx_->metrics : nullptr);
  fire_due_event_time_timers(out, watermark.timestamp);
  out.emit_watermark(watermark);
  if (mode_ != sql_ops::StateMode::async) return;
  // Each watermark the stage queued on the controller is released here once.
  expiry_.release(controller_, expired, [this](std::string key) { return expire_async_(std::move(key)); });
}

void EquiJoinRowOp::snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) {
  CoOperator::snapshot_timers(backend, op, suffix);
  if (ctx_ == nullptr) return;
  switch (mode_) {
    case sql_ops::StateMode::entries:
      left_list_.snapshot();
      right_list_.snapshot();
      if (migrated_) {
        for (const bool left : {true, false}) {
          auto slot = slot_(backend, op, left);
          for (const std::string& key : left ? dirty_left_ : dirty_right_) slot.erase(key);
        }
        dirty_left_.clear();
        dirty_right_.clear();
        migrated_ = false;
      }
      break;
    case sql_ops::StateMode::memory:
    case sql_ops::StateMode::budgeted:
      for (const bool left : {true, false}) {
        auto slot = slot_(backend, op, left);
        (left ? left_ : right_).write_changes(slot, [&](const Held& held, Bytes& out) { encode_held_(held, out); });
      }
      break;
    case sql_ops::StateMode::async:
      break;
  }
  auto deadlines = deadline_slot_(backend, op);
  ttl_.flush(deadlines);
}

}  // namespace rivul::sql

namespace rivul::sql_ops {

std::shared_ptr<CoOperator<sql::Row, sql::Row, sql::Row>> make_equi_join_row(const plugin::BuildContext& ctx) {
  sql::EquiJoinRowOp::Params p;
  const std::string join_type = param(ctx, "join_type").value_or("inner");
  if (join_type == "inner") {
    p.kind = sql::EquiJoinKind::inner;
  } else if (join_type == "left_outer") {
    p.kind = sql::EquiJoinKind::left_outer;
  } else if (join_type == "right_outer") {
    p.kind = sql::EquiJoinKind::right_outer;
  } else if (join_type == "full_outer") {
    p.kind = sql::EquiJoinKind::full_outer;
  } else {
    throw std::runtime_error("equi_join_row: unknown join_type '" + join_type + "'");
  }
  p.left_key_column = param(ctx, "left_key_column").value_or("");
  if (p.left_key_column.empty()) throw std::runtime_error("equi_join_row: 'left_key_column' param is required");
  p.right_key_column = param(ctx, "right_key_column").value_or("");
  if (p.right_key_column.empty()) throw std::runtime_error("equi_join_row: 'right_key_column' param is required");
  p.left_alias = param(ctx, "left_alias").value_or("");
  p.right_alias = param(ctx, "right_alias").value_or("");
  p.left_columns = sql::projection_from_csv(param(ctx, "left_columns").value_or(""));
  p.right_columns = sql::projection_from_csv(param(ctx, "right_columns").value_or(""));
  p.pair_filter = param(ctx, "pair_filter").value_or("");
  if (const std::string schema = param(ctx, "columnar_output").value_or(""); !schema.empty()) {
    p.columnar_schema =
        sql::parse_row_schema(schema, sql::row_layout_from_param(param(ctx, "row_layout").value_or("")));
  }
  std::tie(p.ttl_ms, p.ttl_event_time) = sql::read_ttl_params(ctx);
  return std::make_shared<sql::EquiJoinRowOp>(std::move(p));
}

}  // namespace rivul::sql_ops
