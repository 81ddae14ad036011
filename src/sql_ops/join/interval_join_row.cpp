/*
 * Joins two row streams on a key when their event times lie within an interval of each other. An
 * arriving row is packed, probed against the rows held for the other side and then held itself,
 * until the watermark shows that no partner can still come. Held rows sit in a keyed table, in an
 * arrival list or parked ahead of the table; in the partitioned mode they are entries of a list.
 * open picks the mode and the later calls follow it. Watermarks expire rows, sending unmatched
 * rows of an outer side with nulls, and snapshot_timers writes the changes to the backend.
 */
#include "sql_ops/join/interval_join_row.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "core/leading_int64.h"
#include "core/prefetch.h"
#include "json/json.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_schema.h"
#include "sql/rows/spill_store.h"
#include "sql_ops/damaged_state.h"
#include "sql_ops/join/join_state.h"
#include "sql_ops/packed_key.h"
#include "sql_ops/row_operator_support.h"

namespace rivul::sql {

namespace {

using config::InternedName;
using config::JsonValue;

constexpr char kIntervalLeftSlot[] = "ijL";
constexpr char kIntervalRightSlot[] = "ijR";
constexpr char kLeftEntries[] = "interval.left.entries";
constexpr char kRightEntries[] = "interval.right.entries";
// The partitioned lists' output leaves in batches of this many rows.
constexpr std::size_t kEntryBatch = 64;

using Buffered = IntervalJoinRowOp::Buffered;

// The exchange leaves the caller's vector empty, so a loop that sends every kEntryBatch rows can
// go on filling the same one. With no rows, nothing is sent rather than an empty batch.
void emit_rows(Batch<Row>::Rows& rows, Emitter<Row>& out) {
  if (rows.empty()) return;
  out.emit_data(Batch<Row>(std::exchange(rows, {})));
}

// A stored entry is an object of r (the row's columns), t (its event time) and m (matched yet). A
// missing r or t, a time that is not a number or a row that is not an object refuses the entry; a
// missing or non-boolean m merely reads as false.
std::optional<Buffered> decode_element(const JsonValue& element) {
  const auto* object = std::get_if<JsonValue::Object>(&element.value);
  if (object == nullptr) return std::nullopt;
  const auto t = object->find(std::string_view("t"));
  const auto r = object->find(std::string_view("r"));
  if (t == object->end() || r == object->end()) return std::nullopt;
  std::optional<std::int64_t> ts;
  if (t->second.is<std::int64_t>() || t->second.is<double>()) ts = sql_ops::event_time_of(t->second);
  const auto* row = std::get_if<JsonValue::Object>(&r->second.value);
  if (!ts || row == nullptr) return std::nullopt;
  Buffered out;
  out.ts = *ts;
  out.value = row_columns_from_json(*row);
  const auto m = object->find(std::string_view("m"));
  out.matched = m != object->end() && m->second.is<bool>() && m->second.get<bool>();
  return out;
}

// encode_held_ writes this same text directly from packed rows, and decode_list reads both back. A
// change to the member names, their order or the kind-preserving form has to be made in both
// places.
std::string encode_list(const std::vector<Buffered>& entries) {
  JsonValue::Array array;
  array.reserve(entries.size());
  for (const Buffered& e : entries) {
    JsonValue::Object object;
    object["m"] = JsonValue(e.matched);
    object["r"] = JsonValue(to_json_object(e.value));
    object["t"] = JsonValue(e.ts);
    array.emplace_back(std::move(object));
  }
  std::string text;
  JsonValue(std::move(array)).serialize_kind_preserving_into(text);
  return text;
}

Bytes to_bytes(const std::string& text) {
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  return Bytes(p, p + text.size());
}

// All or nothing: text that does not parse, a value that is no array or a single refused element
// gives nullopt for the whole list, so that a part of a key's rows is not taken for all of them.
std::optional<std::vector<Buffered>> decode_list(std::span<const std::byte> bytes) {
  JsonValue parsed;
  try {
    parsed = config::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (...) {
    return std::nullopt;
  }
  const auto* array = std::get_if<JsonValue::Array>(&parsed.value);
  if (array == nullptr) return std::nullopt;
  std::vector<Buffered> out;
  out.reserve(array->size());
  for (const JsonValue& element : *array) {
    auto e = decode_element(element);
    if (!e) return std::nullopt;
    out.push_back(std::move(*e));
  }
  return out;
}

// A partitioned list's element: a list of exactly one.
Codec<Buffered> entry_codec() {
  Codec<Buffered> c;
  c.encode = [](const Buffered& e) { return to_bytes(encode_list({e})); };
  // Sharing the list format lets decode_list read both kinds of state. A list of zero or two
  // entries is refused, since a place in a partitioned list stands for one row.
  c.decode = [](std::span<const std::byte> bytes) -> std::optional<Buffered> {
    auto list = decode_list(bytes);
    if (!list || list->size() != 1) return std::nullopt;
    return std::move(list->front());
  };
  return c;
}

// The bytes one buffered row holds: the entry, its row's cells and what
// each cell keeps beyond its inline part.
std::uint64_t buffered_bytes(const Buffered& e) {
  // With a row capacity of 4 and one cell retaining 50 bytes this gives 40 + 160 + 18 = 218.
  // Capacity counts instead of size because spare places are allocated too. A cell retaining 32
  // bytes or less adds nothing of its own.
  std::uint64_t bytes = 40 + e.value.capacity() * 40;
  for (const auto& [name, cell] : e.value) {
    const std::size_t retained = cell.retained_bytes();
    bytes += retained > 32 ? retained - 32 : 0;
  }
  return bytes;
}

// The event time of a packed cell, as event_time_of reads the cell.
std::optional<std::int64_t> time_of(const sql_ops::CellView& cell) {
  // An integer is the time itself, which spares building a value for event_time_of. Tags other
  // than the three named here, null among them, have no time, and the callers then treat the row
  // as one without a partner.
  if (cell.tag == sql_ops::CellTag::int64) return cell.i;
  if (cell.tag != sql_ops::CellTag::float64 && cell.tag != sql_ops::CellTag::text) return std::nullopt;
  return sql_ops::event_time_of(cell.value());
}

}  // namespace

Codec<std::vector<IntervalJoinRowOp::Buffered>> buffered_list_codec() {
  Codec<std::vector<Buffered>> c;
  c.encode = [](const std::vector<Buffered>& entries) { return to_bytes(encode_list(entries)); };
  c.decode = decode_list;
  // Appends to out, which may already hold other bytes, whereas encode returns a buffer of its
  // own.
  c.encode_into = [](const std::vector<Buffered>& entries, Bytes& out) {
    const std::string text = encode_list(entries);
    const auto* p = reinterpret_cast<const std::byte*>(text.data());
    out.insert(out.end(), p, p + text.size());
  };
  return c;
}

// Sets the value alone; the record's other members keep their defaults, whichever input rows the
// value was built from.
Record<Row> IntervalJoinRowOp::output_record_(Row row) {
  Record<Row> record;
  record.value = std::move(row);
  return record;
}

// A side's keys as its due keys visit them: by entry id.
class IntervalJoinRowOp::DueKeys {
 public:
  // Adapter through which expire_held_ lets a side's due queue walk its table. It refers to the
  // operator and to the caller's output rows, so it is meant to live for one expire call.
  DueKeys(IntervalJoinRowOp& op, bool left, std::int64_t watermark, Batch<Row>::Rows& out)
      : op_(op), table_(op.kept_(left).table), left_(left), watermark_(watermark), out_(out) {}

  // A stale place is told by its ticket: an id given up keeps none.
  std::optional<Table::Id> find(Table::Id id) const { return id; }
  // The place lies inside the table's entry, so the due queue and hold_keyed_ work on the same due
  // time for a key.
  rivul::detail::IntervalDuePlace& place(Table::Id id) { return table_.value(id).place; }
  Table::Id handle(Table::Id id) const { return id; }
  std::size_t size() const { return table_.size(); }
  template <typename Fn>
  void each(Fn&& fn) {
    table_.each([&](Table::Id id, Bucket&) { fn(id); });
  }
  // expire_key_ may erase the entry or schedule it anew, so a reference obtained from place must
  // not be used after this call.
  void visit(Table::Id id) { op_.expire_key_(left_, id, watermark_, out_); }

 private:
  IntervalJoinRowOp& op_;
  Table& table_;
  bool left_;
  std::int64_t watermark_;
  Batch<Row>::Rows& out_;
};

IntervalJoinRowOp::IntervalJoinRowOp(Params p)
    : lower_(p.lower_offset_ms),
      upper_(p.upper_offset_ms),
      kind_(p.kind),
      left_side_(p.left_key_column, p.left_ts_column, p.left_alias,
                 p.kind == IntervalJoinKind::left_outer || p.kind == IntervalJoinKind::full_outer),
      right_side_(p.right_key_column, p.right_ts_column, p.right_alias,
                  p.kind == IntervalJoinKind::right_outer || p.kind == IntervalJoinKind::full_outer) {
  // Equal offsets are allowed and ask for one exact distance: with both at 5, a left row at 105
  // meets right rows at 100.
  if (lower_ > upper_) throw std::runtime_error("interval_join_row: lower_offset_ms must be <= upper_offset_ms");
  // A left row at l expires once the watermark passes l - lower, a right
  // row at r once it passes r + upper: no row still to come can meet it.
  left_buf_.bound = -static_cast<__int128>(lower_);
  // With lower -5 and upper 10, a left row at 100 can meet right rows from 90 to 105 and is due at
  // 105; a right row at 100 can meet left rows from 95 to 110 and is due at 110. The negation for
  // the left bound is done in 128 bits because the smallest int64 has no positive counterpart in
  // 64.
  right_buf_.bound = upper_;
  // Builds the names that an unmatched row of one side carries for the other, so left_side_.nulls
  // holds the right side's names. They come from the declared columns because there is no partner
  // row to take them from. A column listed twice yields one null cell.
  const auto nulls = [](const std::string& alias, const std::vector<std::string>& columns) {
    std::vector<InternedName> out;
    for (const std::string& c : columns) out.push_back(InternedName::intern(alias + "_" + c));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  left_side_.nulls = nulls(p.right_alias, p.right_columns);
  right_side_.nulls = nulls(p.left_alias, p.left_columns);
  for (const std::string& c : p.read_columns) read_.push_back(InternedName::intern(c));
  // The filter is taken for inner joins only. A held row is flagged as joined on key and time
  // alone, whatever the filter decides, and an outer side relies on that flag to tell which rows
  // leave with nulls.
  if (kind_ == IntervalJoinKind::inner && !p.pair_filter.empty()) {
    JsonValue program;
    try {
      program = config::parse(p.pair_filter);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("interval_join_row: 'pair_filter' is not a predicate program: ") + e.what());
    }
    where_.emplace(program);
    // A column of a side by its name in the output: the name after the side's prefix.
    const auto own_name = [](const std::string& name, const std::string& prefix) -> std::optional<InternedName> {
      if (name.size() <= prefix.size() || !name.starts_with(prefix)) return std::nullopt;
      return InternedName::intern(std::string_view(name).substr(prefix.size()));
    };
    bool whole = false;
    // Comparisons between a left and a right column become checks that pair_kept_ can run on two
    // cells without building a row. whole stays true only if the checks cover the whole program; a
    // pair that passes them then needs no run of the program itself.
    for (const join_detail::ColumnComparison& c : join_detail::column_comparisons(program, &whole)) {
      const auto first_left = own_name(c.first, left_side_.prefix);
      const auto first_right = own_name(c.first, right_side_.prefix);
      const auto second_left = own_name(c.second, left_side_.prefix);
      const auto second_right = own_name(c.second, right_side_.prefix);
      // Of one side each, told apart by their prefixes alone.
      if (first_left && !first_right && second_right && !second_left) {
        checks_.push_back(PairCheck{c.op, *first_left, *second_right, true});
      } else if (first_right && !first_left && second_left && !second_right) {
        // The operator stays as written and the last member records the order of its operands. For
        // right.x < left.y the check holds left y, right x and false, and pair_kept_ then puts the
        // right cell first.
        checks_.push_back(PairCheck{c.op, *second_left, *first_right, false});
      } else {
        whole = false;
      }
    }
    checks_whole_ = whole;
    // The filter may read columns that the output leaves out, so it gets a wider list of its own:
    // output columns b and a with a filter on c give a, b and c. Without a read list the output
    // layout already takes every column, and where_read_ stays empty.
    if (!read_.empty()) {
      where_read_ = read_;
      operators::for_each_column_ref(program, [&](const std::string& name) { where_read_.push_back(InternedName::intern(name)); });
      std::sort(where_read_.begin(), where_read_.end());
      where_read_.erase(std::unique(where_read_.begin(), where_read_.end()), where_read_.end());
    }
  }
  // plan_layout_ looks names up by binary search, so the list must be sorted and not in the order
  // the plan gave.
  std::sort(read_.begin(), read_.end());
  if (kind_ == IntervalJoinKind::inner) columnar_schema_ = std::move(p.columnar_schema);
}

// Both forms of in-memory holding and the move into partitioned lists go through these slots, so
// the slot name and the codec decide what a restart can read back.
IntervalJoinRowOp::Slot IntervalJoinRowOp::kv_(bool left) const {
  return ctx_->keyed_state<std::string, std::vector<Buffered>>(left ? kIntervalLeftSlot : kIntervalRightSlot, string_codec(),
                                                                 buffered_list_codec());
}

std::optional<std::int64_t> IntervalJoinRowOp::ts_value_(const Row& row, const Side& side) const {
  return sql_ops::event_time_of(*operators::row_cell(row, side.ts));
}

// Keeps one plan per pair of row shapes, keyed with the left shape in the upper half: shapes 2 and
// 5 give 2 * 2^32 + 5 = 8589934597. kNoShape on one side stands for an unmatched row. last_layout_
// points into layouts_, and read_cells_ tells layouts apart by address, so an entry has to stay
// where it is once planned.
const IntervalJoinRowOp::Layout& IntervalJoinRowOp::layout_(sql_ops::RowShapes::Id left,
                                                            sql_ops::RowShapes::Id right) {
  const std::uint64_t id = (std::uint64_t{left} << 32) | right;
  // Most pairs have the shapes of the pair before.
  if (id == last_layout_id_) return *last_layout_;
  auto [it, fresh] = layouts_.try_emplace(id);
  Layout& layout = it->second;
  last_layout_id_ = id;
  last_layout_ = &layout;
  if (fresh) plan_layout_(left, right, read_, layout);
  return layout;
}

const IntervalJoinRowOp::Layout& IntervalJoinRowOp::where_layout_(sql_ops::RowShapes::Id left,
                                                                  sql_ops::RowShapes::Id right) {
  // With no list of its own the filter reads the row exactly as it goes out, so both share one
  // plan.
  if (where_read_.empty()) return layout_(left, right);
  auto [it, fresh] = where_layouts_.try_emplace((std::uint64_t{left} << 32) | right);
  if (fresh) plan_layout_(left, right, where_read_, it->second);
  return it->second;
}

// from numbers the cells of both rows in one sequence, the second row's after the first's. With a
// first row of 3 cells, 1 is its second cell and 4 is the second row's cell 4 - 3 = 1; kNullCell
// is neither and yields a null. build_, emit_pair_ and read_cells_ all depend on this numbering.
void IntervalJoinRowOp::plan_layout_(sql_ops::RowShapes::Id left, sql_ops::RowShapes::Id right,
                                     const std::vector<InternedName>& read, Layout& layout) {
  // The first row's cells, then the second's (or the other side's nulls),
  // each under its alias; of two equal names the later is kept.
  // Only the columns read above, when the plan named them.
  std::vector<std::pair<InternedName, std::uint32_t>> cells;
  const auto add = [&](InternedName name, std::uint32_t from) {
    if (read.empty() || std::binary_search(read.begin(), read.end(), name)) cells.emplace_back(name, from);
  };
  const auto add_row = [&](sql_ops::RowShapes::Id shape, const std::string& prefix, std::uint32_t base) {
    std::uint32_t place = 0;
    for (const InternedName& name : shapes_.names(shape)) add(InternedName::intern(prefix + name.str()), base + place++);
    return place;
  };
  if (left != kNoShape) {
    layout.first_cells = add_row(left, left_side_.prefix, 0);
    if (right != kNoShape) {
      add_row(right, right_side_.prefix, layout.first_cells);
    } else {
      for (const InternedName& name : left_side_.nulls) add(name, kNullCell);
    }
  } else {
    // An unmatched right row takes the place of the first row, so first_cells counts its cells and
    // no second row exists. outer_ passes it to build_ in the same place.
    layout.first_cells = add_row(right, right_side_.prefix, 0);
    for (const InternedName& name : right_side_.nulls) add(name, kNullCell);
  }
  // The sort has to be stable: the loop below skips a cell whose successor has the same name, and
  // it is the order of adding that makes the survivor the later one.
  std::stable_sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i + 1 < cells.size() && cells[i].first == cells[i + 1].first) continue;
    layout.names.push_back(cells[i].first);
    layout.from.push_back(cells[i].second);
    const std::uint32_t from = cells[i].second;
    if (from == kNullCell) continue;
    // Two forms of the same need. A packed row is walked from its start, so it needs the count up
    // to the last cell taken; a row in a batch is read by place. Taking cells 0 and 4 of the first
    // row gives first_read 5 and first_need 0, 4.
    if (from < layout.first_cells) {
      layout.first_read = std::max(layout.first_read, from + 1);
      layout.first_need.push_back(from);
    } else {
      layout.second_read = std::max(layout.second_read, from - layout.first_cells + 1);
      layout.second_need.push_back(from - layout.first_cells);
    }
  }
  if (left != kNoShape && right != kNoShape) {
    const auto place_of = [&](sql_ops::RowShapes::Id shape, InternedName name) {
      std::uint32_t place = 0;
      for (const InternedName& n : shapes_.names(shape)) {
        if (n == name) return place;
        ++place;
      }
      return kNullCell;
    };
    // Checked columns are read even if the output leaves them out. check_from gets one entry per
    // check in the order of checks_, because pair_kept_ uses one index for both. A column the
    // shape lacks is marked kNullCell, and the check then fails as it does on a null.
    for (const PairCheck& check : checks_) {
      const std::uint32_t l = place_of(left, check.left);
      const std::uint32_t r = place_of(right, check.right);
      if (l != kNullCell) {
        layout.first_read = std::max(layout.first_read, l + 1);
        layout.first_need.push_back(l);
      }
      if (r != kNullCell) {
        layout.second_read = std::max(layout.second_read, r + 1);
        layout.second_need.push_back(r);
      }
      layout.check_from.emplace_back(l, r);
    }
  }
  // A cell may be wanted by the output and by a check, or by several checks; once in the list is
  // enough.
  for (std::vector<std::uint32_t>* need : {&layout.first_need, &layout.second_need}) {
    std::sort(need->begin(), need->end());
    need->erase(std::unique(need->begin(), need->end()), need->end());
  }
  // A pair goes into the batch when its row has exactly the batch's
  // columns; else it leaves as a row, as it would have been written.
  if (!columnar_schema_.empty()) {
    std::size_t found = 0;
    layout.columnar_from.reserve(columnar_schema_.size());
    for (const RowColumn& column : columnar_schema_) {
      const InternedName name = InternedName::intern(column.name);
      const auto at = std::lower_bound(layout.names.begin(), layout.names.end(), name);
      const bool present = at != layout.names.end() && *at == name;
      found += present ? 1 : 0;
      layout.columnar_from.push_back(present ? layout.from[static_cast<std::size_t>(at - layout.names.begin())]
                                             : kNullCell);
    }
    // Both counts have to agree. A layout of 4 names against a schema of 3 columns finds at most
    // 3, which is not 4, so its pairs leave as rows instead of losing a column.
    layout.columnar = found == layout.names.size() && found == columnar_schema_.size();
  }
}

// Points first_ and second_ at the cells of the two rows, from the first source that applies: the
// batch a row still lies in, the packer that has just measured it, the memo of held rows, or a new
// walk over the packed bytes. The pointers refer to storage that is used again, so they count
// until the next call, and cells the layout does not take may be left over from another row.
void IntervalJoinRowOp::read_cells_(const RowRef& first, const RowRef& second, const Layout& layout) {
  if (memo_on_) {
    // Slots wide enough for both rows before either is read: widening
    // moves the cells.
    std::size_t wide = first.held ? layout.first_read : 0;
    if (second.held) wide = std::max<std::size_t>(wide, layout.second_read);
    // A need beyond kCells does not widen the memo. A row that needs more cells than a slot has is
    // walked into its own vector instead, by the test on n further down.
    if (wide > memo_width_ && wide <= CellMemo::kCells) {
      // What the narrower slots held is read again.
      memo_width_ = wide;
      memo_.assign(CellMemo::kSlots, CellMemo{});
      memo_cells_.assign(CellMemo::kSlots * wide, sql_ops::CellView{});
    }
  }
  // The first row's memo slot, which the second must not take from under it.
  const CellMemo* first_memo = nullptr;
  const auto read = [this, &layout, &first_memo](const RowRef& row, std::size_t n,
                                                 const std::vector<std::uint32_t>& need,
                                                 std::vector<sql_ops::CellView>& own) {
    if (row.packer != nullptr) {
      // A row in its batch reads only the cells the layout takes; a row
      // just held reads each of them once, whichever layouts ask.
      if (row.packer == fresh_in_batch_ && row.at == fresh_at_) {
        // The round number is the read mark: a cell whose mark differs from the current round
        // belongs to an earlier row. Moving to the next row thus needs one increment and no
        // clearing.
        for (const std::uint32_t i : need) {
          if (fresh_read_[i] == fresh_round_) continue;
          fresh_read_[i] = fresh_round_;
          row.packer->cell(i, row.at, fresh_cells_[i]);
        }
        return static_cast<const sql_ops::CellView*>(fresh_cells_.data());
      }
      // Only grown: cells past n are never read.
      if (own.size() < n) own.resize(n);
      for (const std::uint32_t i : need) row.packer->cell(i, row.at, own[i]);
      return static_cast<const sql_ops::CellView*>(own.data());
    }
    // A row just packed from a batch: its packer holds its cells still, read in place.
    if (fresh_ != nullptr && row.packed.block() == fresh_block_) return fresh_->measured().data();
    if (row.held && memo_on_ && n != 0 && n <= memo_width_) {
      CellMemo& memo = memo_of_(row.packed.block());
      // Two held rows may fall on the same slot. Filling it for the second would overwrite the
      // cells first_ already points to, so the second row goes to its own vector.
      if (&memo != first_memo) {
        sql_ops::CellView* cells = memo_cells_of_(memo);
        // The layout is compared as well, since another one may need more leading cells of the
        // same row than the slot was filled with.
        if (memo.block != row.packed.block() || memo.layout != &layout) {
          sql_ops::CellCursor cursor(row.packed);
          for (std::size_t i = 0; i < n; ++i) cells[i] = cursor.next();
          memo.block = row.packed.block();
          memo.layout = &layout;
        }
        first_memo = &memo;
        return static_cast<const sql_ops::CellView*>(cells);
      }
    }
    if (own.size() < n) own.resize(n);
    sql_ops::CellCursor cursor(row.packed);
    for (std::size_t i = 0; i < n; ++i) own[i] = cursor.next();
    return static_cast<const sql_ops::CellView*>(own.data());
  };
  first_ = read(first, layout.first_read, layout.first_need, first_cells_);
  // For an unmatched row second_ is left alone: its layout has nulls where second cells would be,
  // so it is not read.
  if (!second.none()) second_ = read(second, layout.second_read, layout.second_need, second_cells_);
}

// The entries follow the layout, whose names plan_layout_ has sorted and freed of duplicates; that
// is the ascending order from_ascending_entries asks for.
Row IntervalJoinRowOp::build_(const RowRef& first, const RowRef& second, const Layout& layout) {
  read_cells_(first, second, layout);
  Row::container_type entries;
  entries.reserve(layout.names.size());
  for (std::size_t i = 0; i < layout.names.size(); ++i) {
    const std::uint32_t from = layout.from[i];
    if (from == kNullCell) {
      entries.emplace_back(layout.names[i], JsonValue());
    } else if (from < layout.first_cells) {
      entries.emplace_back(layout.names[i], first_[from].value());
    } else {
      entries.emplace_back(layout.names[i], second_[from - layout.first_cells].value());
    }
  }
  return Row::from_ascending_entries(std::move(entries));
}

Row IntervalJoinRowOp::joined_(sql_ops::PackedRow left, sql_ops::PackedRow right) {
  return build_(left, right, layout_(left.shape(), right.shape()));
}

// Expects first_ and second_ to hold the pair's cells for this layout, and they do so again when
// it returns true, so emit_pair_ can use them at once. Integer checks can reject a pair without a
// row being built; where they do not settle it, the whole program runs over a built row.
bool IntervalJoinRowOp::pair_kept_(const RowRef& left, const RowRef& right, const Layout& layout) {
  using sql_ops::CellTag;
  bool judged = checks_whole_;
  for (std::size_t k = 0; k < checks_.size(); ++k) {
    const auto [l, r] = layout.check_from[k];
    const sql_ops::CellView a = l == kNullCell ? sql_ops::CellView{} : first_[l];
    const sql_ops::CellView b = r == kNullCell ? sql_ops::CellView{} : second_[r];
    // A null compares to nothing, and the WHERE keeps only a true outcome.
    if (a.tag == CellTag::null || b.tag == CellTag::null) return false;
    // A comparison of other kinds is left to the program, but the loop goes on, as a later integer
    // check may still reject the pair cheaply.
    if (a.tag != CellTag::int64 || b.tag != CellTag::int64) {
      judged = false;
      continue;
    }
    const PairCheck& check = checks_[k];
    const std::int64_t x = check.left_first ? a.i : b.i;
    const std::int64_t y = check.left_first ? b.i : a.i;
    if (!join_detail::with_comparison(check.op, [&](auto holds) { return holds(x, y); })) return false;
  }
  if (judged) return true;
  const bool holds = where_->holds(build_(left, right, where_layout_(left.shape(), right.shape())));
  // The cells of the pair's own row again, for the columns it goes into.
  read_cells_(left, right, layout);
  return holds;
}

// Serves the partitioned mode, whose lists give back Rows. The two rows are packed into separate
// strings because a PackedRow only points into the string it was packed to.
std::optional<Row> IntervalJoinRowOp::joined_kept_(const Row& left, const Row& right) {
  const sql_ops::PackedRow l = pack_(left, pack_scratch_);
  const sql_ops::PackedRow r = pack_(right, other_scratch_);
  if (where_ && !where_->holds(build_(l, r, where_layout_(l.shape(), r.shape())))) return std::nullopt;
  return joined_(l, r);
}

// Sends one pair, to the columns if its layout fits them and as a row otherwise. The order of
// pairs survives the switch: waiting pairs are written first, then what the columns hold moves to
// out, and this pair comes after.
void IntervalJoinRowOp::emit_pair_(const RowRef& left, const RowRef& right, Batch<Row>::Rows& out) {
  const Layout& layout = layout_(left.shape(), right.shape());
  if (where_) {
    read_cells_(left, right, layout);
    if (!pair_kept_(left, right, layout)) return;
  }
  if (columnar_) {
    if (layout.columnar) {
      if (!where_) read_cells_(left, right, layout);
      // Its cells wait, to be written with the others a column at a time.
      sql_ops::CellView* cells = pending_.add();
      for (std::size_t c = 0; c < layout.columnar_from.size(); ++c) {
        const std::uint32_t from = layout.columnar_from[c];
        cells[c] = from < layout.first_cells ? first_[from] : second_[from - layout.first_cells];
      }
      if (pending_.full()) write_pending_(out);
      return;
    }
    write_pending_(out);
  }
  // Tested again because write_pending_ may itself have given the columns up.
  if (columnar_) {
    // From here on, in order, every pair leaves as a row.
    columnar_->take_rows(out);
    // Only open sets the columns up again, so one pair of another layout ends columnar output
    // until then.
    columnar_.reset();
  }
  out.push_back(output_record_(build_(left, right, layout)));
}

// Tries the waiting pairs a column at a time; if that is refused, the same pairs are appended one
// by one. With 5 pairs and the third refused, pairs 1 and 2 leave through take_rows behind the
// earlier ones, and 3 to 5 are built as rows after them.
void IntervalJoinRowOp::write_pending_(Batch<Row>::Rows& out) {
  const std::size_t n = pending_.take();
  if (n == 0 || pending_.write(*columnar_, n, {}, {})) {
    pending_.clear();
    return;
  }
  // A cell the columns do not take: pair by pair, the columns giving way to
  // rows where it comes.
  for (std::size_t p = 0; p < n; ++p) {
    const sql_ops::CellView* cells = pending_.pair(p);
    if (columnar_) {
      if (columnar_->append_cells(std::span(cells, columnar_schema_.size()), {})) continue;
      columnar_->take_rows(out);
      columnar_.reset();
    }
    out.push_back(output_record_(columnar_row_(cells)));
  }
  pending_.clear();
}

// Turns a waiting pair into a row from its cells alone, without its layout or source rows. The
// cells are in schema order; columnar_by_name_ gives the names in ascending order, each with its
// place in the schema.
Row IntervalJoinRowOp::columnar_row_(const sql_ops::CellView* cells) const {
  // A columnar layout's names are the columns': its row as build_ makes it.
  Row::container_type entries;
  entries.reserve(columnar_by_name_.size());
  for (const auto& [name, c] : columnar_by_name_) entries.emplace_back(name, cells[c].value());
  return Row::from_ascending_entries(std::move(entries));
}

void IntervalJoinRowOp::emit_(Batch<Row>::Rows& rows, Output& out) {
  if (columnar_) write_pending_(rows);
  // write_pending_ may have reset the columns; their rows are then already in rows and leave with
  // the call below.
  if (columnar_) {
    if (auto batch = columnar_->take()) out.emit_data(std::move(*batch));
  }
  emit_rows(rows, out);
}

Row IntervalJoinRowOp::outer_(RowRef row, bool left) {
  const Layout& layout = left ? layout_(row.shape(), kNoShape) : layout_(kNoShape, row.shape());
  return build_(row, RowRef(), layout);
}

// The result points into out and lasts until that string is packed into again, so a caller that
// needs two rows at a time has to pass two strings.
sql_ops::PackedRow IntervalJoinRowOp::pack_(const Row& row, std::string& out) {
  sql_ops::pack_row(row, shapes_, out);
  return sql_ops::PackedRow(reinterpret_cast<const std::byte*>(out.data()));
}

Row IntervalJoinRowOp::outer_row_(const Row& row, bool left) { return outer_(pack_(row, other_scratch_), left); }

// For rows that can meet no partner because they lack a time or a key. An outer side sends them at
// once with nulls instead of holding them. Otherwise they are dropped, and a missing time is
// counted while a missing key is not.
void IntervalJoinRowOp::unmatchable_(sql_ops::PackedRow row, bool left, bool timeless, Batch<Row>::Rows& out) {
  if (side_(left).outer) {
    out.push_back(output_record_(outer_(row, left)));
  } else if (timeless) {
    time_drops_.add(ctx_, 1);
  }
}

void IntervalJoinRowOp::open() {
  StateBackend* backend = ctx_ != nullptr ? ctx_->state_backend : nullptr;
  bool entries = false;
  if (ctx_ != nullptr) {
    const bool left = left_list_.bind(ctx_, kLeftEntries, entry_codec(), buffered_bytes, std::string(), false);
    const bool right = right_list_.bind(ctx_, kRightEntries, entry_codec(), buffered_bytes, std::string(), false);
    // One mode is chosen for both sides, so the two lists have to agree on whether they are bound
    // and on the layout that was restored.
    if (left != right || (left && left_list_.restored_layout() != right_list_.restored_layout())) {
      throw_spill_error("inconsistent interval entry format");
    }
    entries = left;
  }
  const sql_ops::StateMode mode = sql_ops::choose_state_mode(ctx_, entries, true);
  partitioned_ = mode == sql_ops::StateMode::entries;
  async_ = mode == sql_ops::StateMode::async;
  if (partitioned_) {
    // Rows are moved out of the slots only if no list layout was restored, so a restart that finds
    // the lists does not add the same rows a second time.
    open_partitioned_(backend != nullptr && !left_list_.restored_layout());
  } else if (async_) {
    open_async_();
  } else {
    open_held_();
    if (!columnar_schema_.empty()) {
      columnar_.emplace(columnar_schema_, columnar::default_memory_pool());
      pending_.reset(columnar_schema_.size());
      columnar_by_name_.clear();
      // Each name is paired with its place in the schema before sorting, because sorting alone
      // would lose which cell belongs to it.
      for (std::uint32_t c = 0; c < columnar_schema_.size(); ++c) {
        columnar_by_name_.emplace_back(InternedName::intern(columnar_schema_[c].name), c);
      }
      std::sort(columnar_by_name_.begin(), columnar_by_name_.end());
    }
  }
}

void IntervalJoinRowOp::hold_(Kept& kept, Bucket& bucket, Held held, bool matched) {
  held.set_joined(matched);
  bucket.rows.push_back(kept.table.slab(), held);
}

// Arrival entries and parked rows carry their hash but not their key, so the key is packed anew
// from the row. A column the row does not have counts as null, which keeps the result equal to the
// key the row came in with.
void IntervalJoinRowOp::key_of_(bool left, const Held& held, std::string& out) {
  Side& side = side_(left);
  const RowRef row = row_of_(left, held);
  sql_ops::CellView cell;
  if (row.packer != nullptr) {
    const int place = side.cells.place_of(0, row.packer->shape(), shapes_);
    if (place < 0 || !row.packer->cell(static_cast<std::size_t>(place), row.at, cell)) cell = sql_ops::CellView{};
  } else {
    side.cells.cells_of(row.packed, shapes_, arrival_cells_);
    cell = arrival_cells_[0];
  }
  sql_ops::PackedKey(out).add(cell);
}

// Appends to the side's arrival list and lowers the earliest due time of the list and of the row's
// run. Runs are cut by position: run k covers the rows from k * kRun up to (k + 1) * kRun, and
// expire_arrivals_ counts on that.
void IntervalJoinRowOp::arrive_(bool left, Held held, std::uint64_t hash) {
  Arrivals& a = kept_(left).arrivals;
  const auto at = static_cast<std::uint32_t>(a.rows.size());
  a.rows.push_back(Arrivals::Entry{held, hash, Arrivals::kEnd, a.tracking, false, false});
  ++a.held;
  const std::int64_t due = buffer_(left).expiry_of(held.ts);
  a.earliest = std::min(a.earliest, due);
  if (at % Arrivals::kRun == 0) {
    a.run_earliest.push_back(due);
  } else {
    a.run_earliest.back() = std::min(a.run_earliest.back(), due);
  }
}

// Links the rows added since the last probe into hash chains. The number of chains is a power of
// two, so a mask picks one, and at least twice the rows when the table is made: 100 rows lead from
// 64 over 128 to 256. A new table links every row again. Each row goes to the head, so a chain
// runs from the newest row to the oldest.
void IntervalJoinRowOp::chain_arrivals_(Arrivals& a) {
  if (a.newest.size() < a.rows.size()) {
    std::size_t chains = 64;
    while (chains < 2 * a.rows.size()) chains *= 2;
    a.newest.assign(chains, Arrivals::kEnd);
    a.chained = 0;
  }
  const std::size_t chains = a.newest.size();
  for (auto i = static_cast<std::uint32_t>(a.chained); i < a.rows.size(); ++i) {
    std::uint32_t& newest = a.newest[a.rows[i].hash & (chains - 1)];
    a.rows[i].next = newest;
    newest = i;
  }
  a.chained = a.rows.size();
}

// Finds the other side's rows with this key and a time in reach, sends the pairs and tells whether
// there was one. The hash is compared first and the key last, since the key has to be packed from
// the row; an equal hash alone does not prove an equal key.
bool IntervalJoinRowOp::probe_arrivals_(bool left, RowRef row, std::int64_t t, std::string_view key,
                                        std::uint64_t hash, Batch<Row>::Rows& out) {
  Arrivals& a = kept_(!left).arrivals;
  // Also protects the mask below: with no row held, the table of chain heads may be empty, and its
  // size minus one would be no usable mask.
  if (a.held == 0) return false;
  chain_arrivals_(a);
  // Newest first along the chain; the pairs leave oldest first.
  arrival_hits_.clear();
  for (std::uint32_t i = a.newest[hash & (a.newest.size() - 1)]; i != Arrivals::kEnd; i = a.rows[i].next) {
    const Arrivals::Entry& e = a.rows[i];
    if (e.gone || e.hash != hash || !(left ? matches_(t, e.held.ts) : matches_(e.held.ts, t))) continue;
    key_of_(!left, e.held, arrival_key_);
    if (arrival_key_ == key) arrival_hits_.push_back(i);
  }
  for (auto it = arrival_hits_.rbegin(); it != arrival_hits_.rend(); ++it) {
    Arrivals::Entry& e = a.rows[*it];
    if (left) {
      emit_pair_(row, row_of_(false, e.held), out);
    } else {
      emit_pair_(row_of_(true, e.held), row, out);
    }
    // Only a row's first match alters what its stored form says, so later matches do not mark it
    // as changed.
    if (!e.held.joined()) {
      e.held.set_joined(true);
      e.changed = e.changed || a.tracking;
    }
  }
  return !arrival_hits_.empty();
}

// Gives back the rows whose due time the watermark has passed, leaving runs unread if their
// earliest row is not yet due. It has no way to send rows, so a side held in arrival order must
// not be an outer one; open_held_ sees to that.
void IntervalJoinRowOp::expire_arrivals_(bool left, std::int64_t watermark) {
  Kept& kept = kept_(left);
  Arrivals& a = kept.arrivals;
  // A due time equal to the largest int64 does not lie below any watermark, so the comparisons
  // would take it for not yet due. The final watermark therefore goes past both shortcuts and has
  // each row still held tested.
  const bool final = watermark == std::numeric_limits<std::int64_t>::max();
  if (a.held == 0 || (!final && a.earliest >= watermark)) return;
  const Buffer& buf = buffer_(left);
  a.earliest = std::numeric_limits<std::int64_t>::max();
  for (std::size_t run = 0; run < a.run_earliest.size(); ++run) {
    std::int64_t& earliest = a.run_earliest[run];
    if (!final && earliest >= watermark) {
      a.earliest = std::min(a.earliest, earliest);
      continue;
    }
    earliest = std::numeric_limits<std::int64_t>::max();
    const std::size_t end = std::min(a.rows.size(), (run + 1) * Arrivals::kRun);
    for (std::size_t i = run * Arrivals::kRun; i < end; ++i) {
      Arrivals::Entry& e = a.rows[i];
      if (e.gone) continue;
      if (!buf.expires(e.held.ts, watermark)) {
        earliest = std::min(earliest, buf.expiry_of(e.held.ts));
        continue;
      }
      e.gone = true;
      --a.held;
      ++a.gone_rows;
      // A key the last checkpoint held changes; one it never saw is no checkpoint's.
      if (e.stored) {
        // The key is read from the row itself, so it has to be taken before the row's block or
        // batch is given back below.
        key_of_(left, e.held, arrival_key_);
        sql_ops::PackedKey::key_text(arrival_key_, a.gone.emplace_back());
      }
      if (e.held.in_batch()) {
        if (--kept.batches[e.held.batch()].live == 0) release_batch_(left, e.held.batch());
      } else {
        // The memo knows a row by the address of its block, which the slab may hand out again. The
        // block is forgotten before its release, or a new row there could be read with the old
        // cells.
        forget_block_(e.held.row().block());
        e.held.row().release(kept.table.slab());
      }
    }
    a.earliest = std::min(a.earliest, earliest);
  }
  // Rows that have gone stay as gaps until there are at least kRun of them and no fewer than the
  // rows held. The cost of closing up is thus spread over the rows that left.
  if (a.gone_rows < Arrivals::kRun || a.gone_rows < a.held) return;
  // Closed up: the rows held, their runs and chains anew.
  std::size_t kept_rows = 0;
  for (const Arrivals::Entry& e : a.rows) {
    if (!e.gone) a.rows[kept_rows++] = e;
  }
  a.rows.resize(kept_rows);
  a.gone_rows = 0;
  // Chained anew at the next probe.
  a.newest.clear();
  a.chained = 0;
  a.run_earliest.clear();
  for (std::size_t i = 0; i < a.rows.size(); ++i) {
    const std::int64_t due = buf.expiry_of(a.rows[i].held.ts);
    if (i % Arrivals::kRun == 0) {
      a.run_earliest.push_back(due);
    } else {
      a.run_earliest.back() = std::min(a.run_earliest.back(), due);
    }
  }
}

// State is stored per key, so a key touched since the last checkpoint is written anew with its
// full list. That takes two passes: the first finds the keys, the second gathers the rows held
// under them, changed or not.
void IntervalJoinRowOp::write_arrivals_(bool left) {
  Arrivals& a = kept_(left).arrivals;
  // The keys of rows changed since the last checkpoint and of rows gone
  // that it held, each with its rows now, in order.
  std::unordered_map<std::string, std::vector<Held>> keys;
  std::string text;
  for (const Arrivals::Entry& e : a.rows) {
    if (e.gone || !e.changed) continue;
    key_of_(left, e.held, arrival_key_);
    sql_ops::PackedKey::key_text(arrival_key_, text);
    keys.try_emplace(text);
  }
  // A key noted for a row that has gone starts with an empty list. If the second pass finds no row
  // for it, it is erased; otherwise it is written without the rows that left.
  for (std::string& key : a.gone) keys.try_emplace(std::move(key));
  a.gone.clear();
  if (!keys.empty()) {
    for (const Arrivals::Entry& e : a.rows) {
      if (e.gone) continue;
      key_of_(left, e.held, arrival_key_);
      sql_ops::PackedKey::key_text(arrival_key_, text);
      if (const auto it = keys.find(text); it != keys.end()) it->second.push_back(e.held);
    }
  }
  const Slot slot = kv_(left);
  StateBackend& backend = slot.backend();
  const OperatorId op = slot.operator_id();
  std::string stored;
  Bytes bytes;
  for (const auto& [key, rows] : keys) {
    slot.encode_key_into(key, stored);
    if (rows.empty()) {
      // A key no checkpoint holds goes without a trace.
      if (a.stored.erase(key) > 0) backend.erase(op, stored);
      continue;
    }
    bytes.clear();
    encode_held_(left, rows, bytes);
    backend.put(op, stored, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    a.stored.insert(key);
  }
  // From here on each row still held counts as stored, so that its expiry will note its key in
  // gone for the next checkpoint.
  for (Arrivals::Entry& e : a.rows) {
    e.changed = false;
    e.stored = !e.gone;
  }
}

// Rows come back key by key, so the list no longer has the order of arrival across keys. A key's
// own rows keep theirs, and that is the order in which probe_arrivals_ sends their pairs.
void IntervalJoinRowOp::restore_arrivals_(bool left) {
  Kept& kept = kept_(left);
  Arrivals& a = kept.arrivals;
  std::string text;
  // Read as the table reads its keys; the rows go to the list, not to it.
  kept.table.restore(kv_(left), [&](std::string_view packed, const std::vector<Buffered>& entries) {
    if (entries.empty()) return;
    const std::uint64_t hash = Table::hash(packed);
    for (const Buffered& e : entries) {
      pack_(e.value, pack_scratch_);
      Held held = Held::packed(e.ts, sql_ops::HeldRow::hold(kept.table.slab(), pack_scratch_));
      held.set_joined(e.matched);
      arrive_(left, held, hash);
      // arrive_ marks a row as changed while changes are tracked, but the backend already holds
      // this one, so the next checkpoint need not write it.
      a.rows.back().changed = false;
      a.rows.back().stored = true;
    }
    sql_ops::PackedKey::key_text(packed, text);
    a.stored.insert(text);
  });
}

// The result points to the slab block or to the packer kept with the batch, so it must not outlive
// the row's release. Setting held is what lets read_cells_ use its memo for the row.
IntervalJoinRowOp::RowRef IntervalJoinRowOp::row_of_(bool left, const Held& held) const {
  if (!held.in_batch()) {
    RowRef row(held.row().row());
    row.held = true;
    return row;
  }
  const Kept& kept = left ? left_kept_ : right_kept_;
  return RowRef(&*kept.batches[held.batch()].packer, held.at());
}

// Held rows name their batch by its index, so emptied places are used again and none is removed,
// which would shift the others. live starts at 0 and handle_batch_ raises it for each row it
// holds.
std::uint32_t IntervalJoinRowOp::hold_batch_(bool left, const std::shared_ptr<columnar::RecordBatch>& batch,
                                             const sql_ops::BatchRowPacker& packer) {
  Kept& kept = kept_(left);
  std::uint32_t at = 0;
  if (!kept.free_batches.empty()) {
    at = kept.free_batches.back();
    kept.free_batches.pop_back();
  } else {
    at = static_cast<std::uint32_t>(kept.batches.size());
    kept.batches.emplace_back();
  }
  HeldBatch& held = kept.batches[at];
  held.batch = batch;
  held.packer.emplace(packer);
  held.live = 0;
  return at;
}

// Meant for a batch whose live count is 0. Resetting the pointer gives up this side's share of the
// column data, so pairs that wait with views into it must have been written before.
void IntervalJoinRowOp::release_batch_(bool left, std::uint32_t batch) {
  Kept& kept = kept_(left);
  HeldBatch& held = kept.batches[batch];
  held.batch.reset();
  held.packer.reset();
  kept.free_batches.push_back(batch);
}

void IntervalJoinRowOp::open_held_() {
  // A table charged to a budget may give a held row's block back at any
  // row, which the memo does not follow.
  memo_on_ = ctx_ == nullptr || ctx_->memory_budget == nullptr;
  if (ctx_ == nullptr) return;
  StateBackend* backend = ctx_->state_backend;
  for (const bool left : {true, false}) {
    Side& side = side_(left);
    // Batches held whole are not charged to a budget: a budget keeps rows packed.
    side.in_batches = ctx_->memory_budget == nullptr && (left ? lower_ >= 0 : upper_ <= 0);
    // An outer side's unmatched rows must be sent when they expire, which expire_arrivals_ does
    // not do, so such a side stays in the table even when its rows stay in their batches.
    side.in_arrivals = side.in_batches && !side.outer;
    // An outer row leaves at its expiry in the order of the keys due, which
    // a row parked meanwhile would change; a budget charges a table at its
    // changes, which parked rows would pass by.
    side.parks = kind_ == IntervalJoinKind::inner && !side.in_batches && ctx_->memory_budget == nullptr;
  }
  // A row held before the restart may meet any row to come of the other side.
  const auto restored = [this](bool left, std::int64_t t) {
    Parked& other = kept_(!left).parked;
    // Without this, a row to come could be parked although a restored row matches it, and the pair
    // would be missed.
    other.reach = std::max(other.reach, meets_(left, t));
  };
  for (const bool left : {true, false}) {
    Kept& kept = kept_(left);
    kept.table.track_changes(backend != nullptr);
    if (ctx_->memory_budget != nullptr) kept.table.bind(ctx_->memory_budget);
    kept.arrivals.tracking = backend != nullptr;
    if (backend == nullptr) continue;
    if (side_(left).in_arrivals) {
      restore_arrivals_(left);
      for (const Arrivals::Entry& e : kept.arrivals.rows) restored(left, e.held.ts);
      continue;
    }
    const Buffer& buf = buffer_(left);
    kept.table.restore(kv_(left), [&](std::string_view key, const std::vector<Buffered>& entries) {
      if (entries.empty()) return;
      bool added = false;
      const Table::Id id = kept.table.find_or_add(key, added);
      Bucket& bucket = kept.table.value(id);
      std::int64_t due = std::numeric_limits<std::int64_t>::max();
      for (const Buffered& e : entries) {
        pack_(e.value, pack_scratch_);
        hold_(kept, bucket, Held::packed(e.ts, sql_ops::HeldRow::hold(kept.table.slab(), pack_scratch_)), e.matched);
        due = std::min(due, buf.expiry_of(e.ts));
        restored(left, e.ts);
      }
      // The key is due with its earliest row. expire_key_ then works out the next due time from
      // the rows that remain.
      kept.dues.schedule(id, bucket.place, due);
      kept.table.commit(id);
    });
  }
}

void IntervalJoinRowOp::open_partitioned_(bool migrate) {
  if (!migrate) {
    // Only the due times are kept in memory, read once from the lists.
    for (const bool left : {true, false}) {
      PartitionedList<Buffered>& list = list_(left);
      Buffer& buf = buffer_(left);
      list.groups([&](const std::string& key, std::uint64_t n) {
        for (std::uint64_t i = 0; i < n; ++i) buf.track(key, list.at(key, i).value.ts);
      });
    }
    return;
  }
  // Buffers an earlier run kept in the slots move into the lists; they leave
  // the slots at the next checkpoint.
  for (const bool left : {true, false}) {
    PartitionedList<Buffered>& list = list_(left);
    Buffer& buf = buffer_(left);
    std::vector<std::string>& migrated = left ? migrated_left_ : migrated_right_;
    sql_ops::strict_scan(kv_(left), [&](const std::string& key, const std::vector<Buffered>& entries) {
      for (const Buffered& e : entries) {
        list.append(key, e);
        buf.track(key, e.ts);
      }
      // The key is noted and not erased yet: until a checkpoint has written the lists, the slot is
      // the stored copy of these rows.
      migrated.push_back(key);
    });
  }
}

void IntervalJoinRowOp::process_element1(Input1& element, Output& out) { process_(element, true, out); }
void IntervalJoinRowOp::process_element2(Input2& element, Output& out) { process_(element, false, out); }

// Elements without data are ignored. The mode picks the path, then the form of the input does:
// column batches are packed from their columns, other input through its Rows. Output gathers in
// rows and leaves at the end; the partitioned path also sends a batch whenever kEntryBatch rows
// have come together.
void IntervalJoinRowOp::process_(StreamElement<Row>& element, bool left, Output& out) {
  if (!element.is_data()) return;
  Batch<Row>::Rows rows;
  Batch<Row>& batch = element.batch();
  if (partitioned_) {
    for (Record<Row>& record : batch.rows()) handle_entries_(record.value, left, rows, out);
  } else if (join_detail::pack_runs_of(batch, shapes_, column_runs_, packers_)) {
    // Packed from the columns of the batches the rows are in, without a Row
    // per input row nor a copy of the parts cut together.
    for (std::size_t k = 0; k < column_runs_.size(); ++k) handle_batch_(packers_[k], column_runs_[k], left, rows);
  } else {
    for (const Record<Row>& record : batch.rows()) {
      pack_(record.value, pack_scratch_);
      handle_held_(left, rows);
    }
  }
  emit_(rows, out);
}

// Joins one run of rows from a batch. Keys and hashes are worked out kSlotsAhead rows early and
// kept in a ring, so that fetches for the tables overlap with the joins of earlier rows. Each row
// then goes one of three ways: it stays in its batch, it is packed into a slab block, or it goes
// to the scratch for handle_held_, which also deals with rows that lack a key or a time.
void IntervalJoinRowOp::handle_batch_(const sql_ops::BatchRowPacker& packer, const join_detail::ColumnRun& run,
                                      bool left, Batch<Row>::Rows& out) {
  // The look-ups of a row miss the cache on both tables' index lines, and
  // then on the entries: asked for early, they overlap with the rows before.
  constexpr std::int64_t kSlotsAhead = kKeysAhead;
  // This distance and the next must stay below kSlotsAhead. They use hashes that ask has already
  // put into the ring, and at row i those reach up to row i + kSlotsAhead - 1.
  constexpr std::int64_t kEntriesAhead = 4;
  constexpr std::int64_t kListsAhead = 2;
  constexpr std::size_t kFetchAheadKeys = 8192;
  Side& side = side_(left);
  const int key_place = side.cells.place_of(0, packer.shape(), shapes_);
  const int ts_place = side.cells.place_of(1, packer.shape(), shapes_);
  Kept& kept = kept_(left);
  // A side held in arrival order keeps nothing in its table: only the
  // tables that hold rows are asked for.
  std::array<const Table*, 2> tables{};
  std::size_t table_count = 0;
  if (!side.in_arrivals) tables[table_count++] = &kept.table;
  if (!side_(!left).in_arrivals) tables[table_count++] = &kept_(!left).table;
  const std::span<const Table* const> probed(tables.data(), table_count);
  // Tables of a few thousand keys stay in cache: asking ahead for their
  // entries and lists costs two more index look-ups a row and saves no miss.
  std::size_t keys_probed = 0;
  // 4000 keys in one table and 5000 in the other make 9000, above 8192, so entries and lists are
  // fetched ahead; with 4000 in each they are not.
  for (const Table* table : probed) keys_probed += table->size();
  const bool fetch_ahead = keys_probed > kFetchAheadKeys;
  const std::int64_t rows = run.size();
  // Keyed rows with a time stay in the run's batch, which a copy of its
  // packer reads from then on.
  constexpr std::uint32_t kNoBatch = 0xFFFFFFFFu;
  std::uint32_t in_batch = kNoBatch;
  // A row left in its batch refers to the batch's columns for as long as it is held, so this way
  // needs an owner whose shared pointer can keep them alive.
  if (side.in_batches && packer.direct() && run.owner != nullptr && *run.owner != nullptr) {
    in_batch = hold_batch_(left, *run.owner, packer);
    fresh_cells_.resize(shapes_.names(packer.shape()).size());
    // All marks start at 0 while the round is raised to 1 before the first row is probed, so no
    // cell counts as already read from an earlier batch.
    fresh_read_.assign(fresh_cells_.size(), 0);
    fresh_round_ = 0;
  }
  // Rows of a part, spread over their batch, have their cells asked for too.
  const bool spread = !run.rows.empty();
  // The keys packed ahead are those handle_held_ packs from the row: the
  // packer reads each cell as it packs it. An integer key is packed on the
  // stack and hashed by its value, as the tables hash it.
  std::array<std::string_view, kSlotsAhead> keys{};
  std::array<std::array<char, 10>, kSlotsAhead> int_keys;
  std::array<std::uint64_t, kSlotsAhead> hashes{};
  std::array<bool, kSlotsAhead> keyed{};
  // Row n takes place n % kSlotsAhead, which belonged to row n - kSlotsAhead. That row must be
  // finished, so the main loop asks for the next row as its last step. The key views point into
  // the same place and end with it. A null or missing key is not hashed and only leaves keyed
  // false.
  const auto ask = [&](std::int64_t n) {
    const std::size_t at = static_cast<std::size_t>(n % kSlotsAhead);
    sql_ops::CellView cell;
    keyed[at] = key_place >= 0 && packer.cell(static_cast<std::size_t>(key_place), run.row(n), cell) &&
                cell.tag != sql_ops::CellTag::null;
    if (!keyed[at]) return;
    if (cell.tag == sql_ops::CellTag::int64) {
      keys[at] = std::string_view(int_keys[at].data(), sql_ops::PackedKey::int_key(cell.i, int_keys[at].data()));
      // This has to equal what Table::hash gives for the same packed key, since restored rows and
      // rows that come through handle_held_ are hashed that way and must be found by this one.
      hashes[at] = sql_ops::state_table_detail::hash_int(cell.i);
    } else {
      sql_ops::PackedKey(ahead_keys_[at]).add(cell);
      keys[at] = ahead_keys_[at];
      hashes[at] = Table::hash(keys[at]);
    }
    for (const Table* table : probed) table->prefetch_slot(hashes[at]);
  };
  for (std::int64_t i = 0; i < std::min(rows, kSlotsAhead); ++i) ask(i);
  for (std::int64_t i = 0; i < rows; ++i) {
    if (const std::int64_t next = i + kEntriesAhead;
        fetch_ahead && next < rows && keyed[static_cast<std::size_t>(next % kSlotsAhead)]) {
      for (const Table* table : probed) table->prefetch_entry(hashes[static_cast<std::size_t>(next % kSlotsAhead)]);
    }
    // Then the lists of held rows of both entries, which the probe reads
    // and the hold appends to.
    if (const std::int64_t next = i + kListsAhead;
        fetch_ahead && next < rows && keyed[static_cast<std::size_t>(next % kSlotsAhead)]) {
      for (const Table* table : probed) {
        if (const Bucket* bucket = table->first_value(hashes[static_cast<std::size_t>(next % kSlotsAhead)])) {
          // A key's only row lies in its entry: then the row it stands for,
          // which a pair reads.
          const Held* first = bucket->rows.data();
          if (bucket->rows.size() != 1) {
            prefetch_line(first);
          } else if (!first->in_batch()) {
            prefetch_line(first->row().block());
          }
        }
      }
    }
    if (spread && i + kSlotsAhead < rows) packer.prefetch(run.row(i + kSlotsAhead));
    const std::size_t at = static_cast<std::size_t>(i % kSlotsAhead);
    const std::int64_t row = run.row(i);
    // A keyed row with a time is packed straight into a block of its side's
    // slab, which holds it from then on.
    sql_ops::CellView ts;
    std::optional<std::int64_t> t;
    if (keyed[at] && packer.direct() && ts_place >= 0 && packer.cell(static_cast<std::size_t>(ts_place), row, ts)) {
      t = time_of(ts);
    }
    if (t && in_batch != kNoBatch) {
      HeldBatch& held = kept.batches[in_batch];
      ++held.live;
      fresh_in_batch_ = &*held.packer;
      fresh_at_ = row;
      ++fresh_round_;
      // Its time cell, read above, is not read again for its pairs.
      fresh_cells_[static_cast<std::size_t>(ts_place)] = ts;
      fresh_read_[static_cast<std::size_t>(ts_place)] = fresh_round_;
      probe_and_hold_(left, Held::of_batch(*t, in_batch, row), keys[at], hashes[at], out);
      fresh_in_batch_ = nullptr;
    } else if (t) {
      // measure leaves the row's cells in the packer, write uses them, and read_cells_ reads them
      // there while fresh_ is set. fresh_ is cleared after the row because measuring the next one
      // replaces those cells.
      const std::size_t size = packer.measure(row);
      std::byte* block = kept.table.slab().allocate(size);
      packer.write(block, size);
      fresh_ = &packer;
      fresh_block_ = block;
      probe_and_hold_(left, Held::packed(*t, sql_ops::HeldRow(block)), keys[at], hashes[at], out);
      fresh_ = nullptr;
    } else {
      packer.pack(row, pack_scratch_);
      if (keyed[at]) {
        handle_held_(left, out, keys[at], hashes[at]);
      } else {
        handle_held_(left, out);
      }
    }
    if (i + kSlotsAhead < rows) ask(i + kSlotsAhead);
  }
  // The batch was registered before it was known whether a row of the run has both a key and a
  // time. If none was held, no expiry would ever count it down to 0, so it is released here.
  if (in_batch != kNoBatch && kept.batches[in_batch].live == 0) {
    // Pairs pending may point into it.
    if (columnar_) write_pending_(out);
    release_batch_(left, in_batch);
  }
}

// Works on the row in pack_scratch_. handle_batch_ passes key and hash when it has them; otherwise
// they are made here. The time is tested before the key, so a row lacking both is treated as one
// without a time.
void IntervalJoinRowOp::handle_held_(bool left, Batch<Row>::Rows& out, std::string_view key, std::uint64_t hash) {
  Side& side = side_(left);
  const sql_ops::PackedRow row(reinterpret_cast<const std::byte*>(pack_scratch_.data()));
  side.cells.cells_of(row, shapes_, key_cells_);
  const std::optional<std::int64_t> t = time_of(key_cells_[1]);
  if (!t) return unmatchable_(row, left, true, out);
  if (key_cells_[0].tag == sql_ops::CellTag::null) return unmatchable_(row, left, false, out);
  if (key.empty()) {
    sql_ops::PackedKey(key_scratch_).add(key_cells_[0]);
    // Both sides' tables hash a key alike: hashed once for the probe and the hold.
    hash = Table::hash(key_scratch_);
    key = key_scratch_;
  }
  // Into a block of its side's slab first, as a row packed from a batch is.
  probe_and_hold_(left, Held::packed(*t, sql_ops::HeldRow::hold(kept_(left).table.slab(), pack_scratch_)), key, hash,
                  out);
}

// The latest time on the other side that a row at t can meet. With lower -5 and upper 10, a left
// row at 100 gives 105 and a right row at 100 gives 110.
std::int64_t IntervalJoinRowOp::meets_(bool left, std::int64_t t) const noexcept {
  return left ? rivul::detail::interval_clamped_add(t, -static_cast<__int128>(lower_))
              : rivul::detail::interval_clamped_add(t, upper_);
}

// Moves parked rows into the table, up to and including the last run that due accepts; runs before
// it go along even if they are not due. With earliest times of 120, 150 and 130 and a reach of
// 135, all three runs are let in.
template <typename Due>
void IntervalJoinRowOp::let_in_(bool left, Due due) {
  Parked& parked = kept_(left).parked;
  // In arrival order, so that a key's rows keep theirs.
  std::size_t runs = 0;
  for (std::size_t i = 0; i < parked.runs.size(); ++i) {
    if (due(parked.runs[i].earliest)) runs = i + 1;
  }
  if (runs == 0) return;
  for (std::size_t i = 0; i < runs; ++i) {
    for (const Parked::Row& r : parked.runs[i].rows) {
      key_of_(left, r.held, let_in_key_);
      // A parked row has met no partner so far, so it enters unmatched, with the hash it was
      // parked with.
      hold_keyed_(left, r.held, let_in_key_, r.hash, false);
    }
  }
  parked.runs.erase(parked.runs.begin(), parked.runs.begin() + static_cast<std::ptrdiff_t>(runs));
  parked.earliest = std::numeric_limits<std::int64_t>::max();
  for (const Parked::Run& run : parked.runs) parked.earliest = std::min(parked.earliest, run.earliest);
}

void IntervalJoinRowOp::let_in_all_(bool left) {
  let_in_(left, [](std::int64_t) { return true; });
}

// Has to run before the table is probed, so that a parked row within reach is found there.
// earliest is the largest int64 while nothing is parked, so any smaller reach returns at once.
void IntervalJoinRowOp::let_in_reached_(bool left, std::int64_t reach) {
  if (reach < kept_(left).parked.earliest) return;
  let_in_(left, [reach](std::int64_t earliest) { return earliest <= reach; });
}

// Joins a row that has a key and a time, then holds it. First the other side's parked rows within
// its reach are let into their table. Then the row itself is parked if it lies beyond everything
// the other side's rows so far can meet. Otherwise it probes the other side and is held together
// with whether it found a match.
void IntervalJoinRowOp::probe_and_hold_(bool left, Held held, std::string_view key, std::uint64_t hash,
                                        Batch<Row>::Rows& out) {
  const std::int64_t t = held.ts;
  if (side_(!left).parks) {
    const std::int64_t reach = meets_(left, t);
    let_in_reached_(!left, reach);
    Parked& other = kept_(!left).parked;
    other.reach = std::max(other.reach, reach);
  }
  if (side_(left).parks) {
    Parked& parked = kept_(left).parked;
    // With lower -5, upper 10 and 100 as the greatest right time so far, reach is 110 for the left
    // side. A left row at 120 can match no right row seen yet, so it is parked without a probe. A
    // later right row at 115 reaches 125 and lets it in.
    if (t > parked.reach) {
      if (parked.runs.empty() || parked.runs.back().rows.size() == Parked::kRun) parked.runs.emplace_back();
      Parked::Run& run = parked.runs.back();
      if (run.rows.empty()) run.rows.reserve(Parked::kRun);
      run.rows.push_back(Parked::Row{held, hash});
      run.earliest = std::min(run.earliest, t);
      parked.earliest = std::min(parked.earliest, t);
      return;
    }
    // Parked rows came before this one and may share its key, so they go into the table first and
    // the key's rows stay in order.
    if (!parked.runs.empty()) let_in_all_(left);
  }
  const RowRef row = row_of_(left, held);
  bool any = false;
  Table& other = kept_(!left).table;
  if (side_(!left).in_arrivals) {
    any = probe_arrivals_(left, row, t, key, hash, out);
  } else if (const Table::Id id = other.find(key, hash); id != Table::kNone) {
    bool flagged = false;
    for (Held& e : other.value(id).rows) {
      if (!(left ? matches_(t, e.ts) : matches_(e.ts, t))) continue;
      if (left) {
        emit_pair_(row, row_of_(false, e), out);
      } else {
        emit_pair_(row_of_(true, e), row, out);
      }
      any = true;
      flagged = flagged || !e.joined();
      e.set_joined(true);
    }
    // Rows flagged just now change the other side's stored buffer.
    if (flagged) other.changed(id);
  }
  if (side_(left).in_arrivals) {
    held.set_joined(any);
    return arrive_(left, held, hash);
  }
  hold_keyed_(left, held, key, hash, any);
}

// Adds a row to its key's bucket, making the bucket if need be. The key is scheduled only if it is
// new or the row is due sooner than planned: with a place due at 105, a row due at 100 is
// scheduled and one due at 110 is not, as expire_key_ will come upon it once 105 has passed.
void IntervalJoinRowOp::hold_keyed_(bool left, Held held, std::string_view key, std::uint64_t hash, bool matched) {
  Kept& kept = kept_(left);
  bool added = false;
  const Table::Id id = kept.table.find_or_add(key, hash, added);
  Bucket& bucket = kept.table.value(id);
  hold_(kept, bucket, held, matched);
  // A stale place left behind is skipped when it comes up.
  const std::int64_t due = buffer_(left).expiry_of(held.ts);
  if (added || due < bucket.place.due) kept.dues.schedule(id, bucket.place, due);
  kept.table.changed(id);
  kept.table.commit(id);
}

// The partitioned counterpart of handle_held_ and probe_and_hold_. The other side's entries are
// read one at a time, so a key with many rows is not loaded whole. row is moved into the list at
// the end and must not be used by the caller afterwards.
void IntervalJoinRowOp::handle_entries_(Row& row, bool left, Batch<Row>::Rows& out, Output& emitter) {
  Side& side = side_(left);
  const std::optional<std::int64_t> t = ts_value_(row, side);
  if (!t) return unmatchable_(pack_(row, pack_scratch_), left, true, out);
  side.key.joined_into(row, key_scratch_);
  if (key_scratch_.empty()) return unmatchable_(pack_(row, pack_scratch_), left, false, out);
  PartitionedList<Buffered>& other = list_(!left);
  bool any = false;
  const std::uint64_t n = other.size(key_scratch_);
  for (std::uint64_t i = 0; i < n; ++i) {
    auto e = other.at(key_scratch_, i);
    if (!(left ? matches_(*t, e.value.ts) : matches_(e.value.ts, *t))) continue;
    if (auto joined = left ? joined_kept_(row, e.value.value) : joined_kept_(e.value.value, row)) {
      out.push_back(output_record_(std::move(*joined)));
    }
    any = true;
    // Written back on its first match only.
    if (!e.value.matched) {
      e.value.matched = true;
      other.put(key_scratch_, i, e.value);
    }
    // Sent from inside the loop, so that a key with very many matches does not pile up its output
    // in memory.
    if (out.size() >= kEntryBatch) emit_rows(out, emitter);
  }
  list_(left).append(key_scratch_, Buffered{*t, std::move(row), any});
  buffer_(left).track(key_scratch_, *t);
}

// Moves the entries that stay to the front in their order, cuts off the rest and tells whether any
// left. With due times of 90, 110 and 95 and a reference of 100, the second entry moves to place 0
// and the list ends with size 1.
bool IntervalJoinRowOp::evict_(std::vector<Buffered>& entries, std::int64_t reference, bool left,
                               Batch<Row>::Rows& out) {
  const Buffer& buf = buffer_(left);
  const bool outer = side_(left).outer;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Buffered& e = entries[i];
    if (!buf.expires(e.ts, reference)) {
      if (kept != i) entries[kept] = std::move(e);
      ++kept;
    } else if (outer && !e.matched) {
      out.push_back(output_record_(outer_row_(e.value, left)));
    }
  }
  const bool changed = kept != entries.size();
  entries.resize(kept);
  return changed;
}

// Visits a key that has come due. Rows not yet due move to the front and the earliest of their due
// times is scheduled; a key left empty gives up its list and its entry. A visit may also find
// nothing to remove, and the key is then scheduled again without being marked as changed.
void IntervalJoinRowOp::expire_key_(bool left, Table::Id id, std::int64_t watermark, Batch<Row>::Rows& out) {
  Kept& kept = kept_(left);
  Bucket& bucket = kept.table.value(id);
  sql_ops::StateSlab& slab = kept.table.slab();
  const Buffer& buf = buffer_(left);
  const bool outer = side_(left).outer;
  std::int64_t next_due = std::numeric_limits<std::int64_t>::max();
  std::size_t left_in = 0;
  // The rows leaving were written long ago and each is read for its size
  // as it goes back: their blocks asked for at once, the misses overlap.
  for (const Held& e : bucket.rows) {
    if (!e.in_batch() && buf.expires(e.ts, watermark)) prefetch_line(e.row().block());
  }
  for (std::size_t i = 0; i < bucket.rows.size(); ++i) {
    const Held e = bucket.rows[i];
    if (!buf.expires(e.ts, watermark)) {
      next_due = std::min(next_due, buf.expiry_of(e.ts));
      bucket.rows[left_in++] = e;
      continue;
    }
    if (outer && !e.joined()) out.push_back(output_record_(outer_(row_of_(left, e), left)));
    if (e.in_batch()) {
      if (--kept.batches[e.batch()].live == 0) release_batch_(left, e.batch());
    } else {
      forget_block_(e.row().block());
      e.row().release(slab);
    }
  }
  if (left_in == 0) {
    // The list's storage goes back to the slab while the entry that refers to it still exists;
    // after the erase it could no longer be reached.
    bucket.rows.release(slab);
    kept.table.erase(id);
    return;
  }
  const bool changed = left_in != bucket.rows.size();
  bucket.rows.truncate(left_in);
  if (changed) kept.table.changed(id);
  kept.dues.schedule(id, bucket.place, next_due);
  kept.table.commit(id);
}

void IntervalJoinRowOp::expire_held_(std::int64_t watermark, Batch<Row>::Rows& out) {
  // Expiry gives back blocks and batches that the waiting cells may point into, so they are
  // written first.
  if (columnar_) write_pending_(out);
  for (const bool left : {true, false}) {
    // As they would have gone had they been held from their arrival.
    const Buffer& buf = buffer_(left);
    if (side_(left).parks && buf.expires(kept_(left).parked.earliest, watermark)) {
      let_in_(left, [&](std::int64_t earliest) { return buf.expires(earliest, watermark); });
    }
  }
  for (const bool left : {true, false}) {
    if (side_(left).in_arrivals) {
      expire_arrivals_(left, watermark);
      continue;
    }
    DueKeys keys(*this, left, watermark, out);
    kept_(left).dues.expire(watermark, false, keys);
  }
}

void IntervalJoinRowOp::expire_entries_(std::int64_t watermark, Batch<Row>::Rows& out, Output& emitter) {
  for (const bool left : {true, false}) {
    PartitionedList<Buffered>& list = list_(left);
    Buffer& buf = buffer_(left);
    const bool outer = side_(left).outer;
    // The callback's result is the key's next due time, or nullopt when no row is left, so nullopt
    // has to go together with erasing the group.
    buf.expire_keys(watermark, false, [&](const std::string& key, Buffer::Bucket&) -> std::optional<std::int64_t> {
      const std::uint64_t n = list.size(key);
      std::uint64_t kept = 0;
      std::int64_t next_due = std::numeric_limits<std::int64_t>::max();
      for (std::uint64_t i = 0; i < n; ++i) {
        auto e = list.at(key, i);
        if (!buf.expires(e.value.ts, watermark)) {
          next_due = std::min(next_due, buf.expiry_of(e.value.ts));
          // Rows that stay are written closer to the front, and truncate cuts what lies behind
          // them. kept is never greater than i, so no entry is overwritten before it was read.
          if (kept != i) list.put(key, kept, e.value);
          ++kept;
          continue;
        }
        if (outer && !e.value.matched) {
          out.push_back(output_record_(outer_row_(e.value.value, left)));
          if (out.size() >= kEntryBatch) emit_rows(out, emitter);
        }
      }
      if (kept > 0) {
        list.truncate(key, kept);
        return next_due;
      }
      list.erase_group(key);
      return std::nullopt;
    });
  }
}

// Outside the asynchronous mode, rows that expire are sent ahead of the watermark, since after it
// they would arrive late downstream. An idle watermark expires no rows here, but timers are still
// fired and it is passed on.
void IntervalJoinRowOp::on_watermark(Watermark watermark, Output& out) {
  // Rows of the asynchronous mode expire by their timers, which the stage
  // ran before this watermark; an idle one leaves them registered.
  if (async_) {
    out.emit_watermark(watermark);
    return;
  }
  if (!watermark.idle) {
    Batch<Row>::Rows rows;
    if (partitioned_) {
      expire_entries_(watermark.timestamp, rows, out);
    } else {
      expire_held_(watermark.timestamp, rows);
    }
    emit_rows(rows, out);
  }
  fire_due_event_time_timers(out, watermark.timestamp);
  out.emit_watermark(watermark);
}

// Writes the stored form straight from packed cells, without a Row for each entry. decode_list
// reads it back at a restart, so it has to stay in step with encode_list.
void IntervalJoinRowOp::encode_held_(bool left, std::span<const Held> rows, Bytes& out) const {
  // The text buffered_list_codec writes for the same rows.
  // A row held in its batch is packed as it would have been held.
  std::string text;
  std::string packed;
  text.push_back('[');
  for (const Held& e : rows) {
    // The opening bracket is one character, so a longer text means that an entry came before this
    // one.
    if (text.size() > 1) text.push_back(',');
    text.append(e.joined() ? R"({"m":true,"r":)" : R"({"m":false,"r":)");
    const RowRef row = row_of_(left, e);
    if (row.packer != nullptr) {
      row.packer->pack(row.at, packed);
      sql_ops::append_row_json(sql_ops::PackedRow(reinterpret_cast<const std::byte*>(packed.data())), shapes_, text,
                               sql_ops::RowText::kind_preserving);
    } else {
      sql_ops::append_row_json(row.packed, shapes_, text, sql_ops::RowText::kind_preserving);
    }
    text.append(R"(,"t":)");
    JsonValue(e.ts).serialize_kind_preserving_into(text);
    text.push_back('}');
  }
  text.push_back(']');
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  out.insert(out.end(), p, p + text.size());
}

// Besides the timers, this writes the join's own rows for a checkpoint. In the asynchronous mode
// or without a backend it stops after the timers.
void IntervalJoinRowOp::snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) {
  CoOperator::snapshot_timers(backend, op, suffix);
  if (async_ || ctx_ == nullptr || ctx_->state_backend == nullptr) return;
  if (!partitioned_) {
    for (const bool left : {true, false}) {
      // Parked rows are in no table and would be missing from the checkpoint, so they are let in
      // before the table's changes are written.
      if (side_(left).parks) let_in_all_(left);
      if (side_(left).in_arrivals) {
        write_arrivals_(left);
        continue;
      }
      kept_(left).table.write_changes(kv_(left), [this, left](const Bucket& bucket, Bytes& out) {
        encode_held_(left, std::span<const Held>(bucket.rows.data(), bucket.rows.size()), out);
      });
    }
    return;
  }
  left_list_.snapshot();
  right_list_.snapshot();
  for (const bool left : {true, false}) {
    std::vector<std::string>& migrated = left ? migrated_left_ : migrated_right_;
    if (migrated.empty()) continue;
    Slot slot = kv_(left);
    // By now both lists have been snapshot with these rows, so the old copies leave the slots.
    // Clearing the names makes this happen once and not at later checkpoints.
    for (const std::string& key : migrated) slot.erase(key);
    migrated.clear();
  }
}

}  // namespace rivul::sql

namespace rivul::sql_ops {

namespace {

// Required, and not empty.
std::string required(const plugin::BuildContext& ctx, std::string_view name) {
  std::string value = param(ctx, name).value_or("");
  if (value.empty()) throw std::runtime_error("interval_join_row: '" + std::string(name) + "' param is required");
  return value;
}

std::int64_t offset(const plugin::BuildContext& ctx, std::string_view name) {
  const auto text = param(ctx, name);
  // An absent param and a text without a leading integer both count as 0.
  return text ? parse_leading_int64(*text).value_or(0) : 0;
}

// Split at every comma, untrimmed; empty pieces dropped.
std::vector<std::string> column_list(const plugin::BuildContext& ctx, std::string_view name) {
  std::vector<std::string> out;
  const std::string text = param(ctx, name).value_or("");
  std::size_t start = 0;
  // For a,,b the pieces start at 0, 2 and 3: a is kept, the second is empty and skipped, b is
  // kept, and start becomes 5, past the size of 4. An empty text goes round once and adds nothing.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace

// Reads the operator's params as text and throws on a bad one before an operator exists. An absent
// join_type means inner, while an unknown one is an error. Whether the two offsets are in order is
// left to the constructor to check.
std::shared_ptr<CoOperator<sql::Row, sql::Row, sql::Row>> make_interval_join_row(const plugin::BuildContext& ctx) {
  using sql::IntervalJoinKind;
  sql::IntervalJoinRowOp::Params p;
  const std::string type = param(ctx, "join_type").value_or("inner");
  if (type == "inner") {
    p.kind = IntervalJoinKind::inner;
  } else if (type == "left_outer") {
    p.kind = IntervalJoinKind::left_outer;
  } else if (type == "right_outer") {
    p.kind = IntervalJoinKind::right_outer;
  } else if (type == "full_outer") {
    p.kind = IntervalJoinKind::full_outer;
  } else {
    throw std::runtime_error("interval_join_row: unknown join_type '" + type + "'");
  }
  p.left_key_column = required(ctx, "left_key_column");
  p.right_key_column = required(ctx, "right_key_column");
  p.left_ts_column = required(ctx, "left_ts_column");
  p.right_ts_column = required(ctx, "right_ts_column");
  p.left_alias = required(ctx, "left_alias");
  p.right_alias = required(ctx, "right_alias");
  p.lower_offset_ms = offset(ctx, "lower_offset_ms");
  p.upper_offset_ms = offset(ctx, "upper_offset_ms");
  p.left_columns = column_list(ctx, "left_columns");
  p.right_columns = column_list(ctx, "right_columns");
  p.read_columns = column_list(ctx, "read_columns");
  p.pair_filter = param(ctx, "pair_filter").value_or("");
  // The constructor passes over a filter on other kinds of join, so it is refused here rather than
  // ignored without a word.
  if (!p.pair_filter.empty() && p.kind != IntervalJoinKind::inner) {
    throw std::runtime_error("interval_join_row: 'pair_filter' needs an inner join");
  }
  // Without a schema the pairs leave as rows. With one, the constructor keeps it for an inner join
  // only, and open uses it only when the rows are held in memory.
  if (const std::string schema = param(ctx, "columnar_output").value_or(""); !schema.empty()) {
    p.columnar_schema =
        sql::parse_row_schema(schema, sql::row_layout_from_param(param(ctx, "row_layout").value_or("")));
  }
  return std::make_shared<sql::IntervalJoinRowOp>(std::move(p));
}

}  // namespace rivul::sql_ops
