#pragma once

// What the joins share of their state: the memory a stored row holds, the
// event times a batch brings to the time-to-live, and the stored form of
// the rows a join keeps per key, each with one flag (an equi join's padded
// outer row, a semi join's emitted row): the compact JSON
// array of one object {"<flag>": bool, "r": row} per entry, the row in the
// lossless row form. A list that does not parse, is not an array of objects
// or holds an entry whose "r" is not an object does not decode; an absent or
// non-bool flag reads as false.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec.h"
#include "core/stream_element.h"
#include "expr/json_predicate.h"
#include "json/json.h"
#include "sql/rows/row.h"
#include "sql_ops/packed_row.h"
#include "sql_ops/state_ttl.h"

namespace rivul::sql::join_detail {

// The bytes a row keeps beyond its inline part: each reserved cell and what
// each cell holds beyond its own inline size.
std::uint64_t row_bytes(const Row& row);
// Every event time of the batch, before its first row is handled.
void observe_event_times(StateTtlTracker& ttl, const Batch<Row>& batch);

// Rows of a record batch that a join packs from its columns: those at
// `rows`, in order, or every one when there are none.
struct ColumnRun {
  const columnar::RecordBatch* batch;
  std::span<const std::int32_t> rows;
  // The batch's owner, for a join that keeps rows where they are.
  const std::shared_ptr<columnar::RecordBatch>* owner = nullptr;
  std::int64_t size() const noexcept {
    return rows.empty() ? batch->num_rows() : static_cast<std::int64_t>(rows.size());
  }
  std::int64_t row(std::int64_t n) const noexcept { return rows.empty() ? n : rows[static_cast<std::size_t>(n)]; }
};
// The runs of a record batch, or of parts of record batches gathered uncut,
// each with its packer; false, with nothing to pack, for a batch of rows or
// one whose columns do not pack.
bool pack_runs_of(const Batch<Row>& batch, sql_ops::RowShapes& shapes, std::vector<ColumnRun>& runs,
                  std::vector<sql_ops::BatchRowPacker>& packers);

// Pairs an inner join found and has not written yet: per pair a cell per
// output column, pointing into held rows or a batch's columns. They go into
// the columnar output a column at a time, so they are written before
// anything can free what they point at and before any other output.
class PendingPairs {
 public:
  // Each pair's cells from then on, none pending.
  void reset(std::size_t width) {
    width_ = width;
    clear();
  }
  // The cells of one more pair, to be filled: room kept from the pairs
  // cleared, not made anew each pair.
  sql_ops::CellView* add() {
    if (cells_.size() < used_ + width_) cells_.resize(std::max(2 * cells_.size(), used_ + width_));
    sql_ops::CellView* cells = cells_.data() + used_;
    used_ += width_;
    ++pairs_;
    return cells;
  }
  // One more pair, its cells those at `from` (as many as each pair has).
  void add(const sql_ops::CellView* from) { std::copy_n(from, width_, add()); }
  std::size_t size() const noexcept { return pairs_; }
  // As many as wait to be written: their cells stay in cache.
  bool full() const noexcept { return pairs_ >= 512; }
  const sql_ops::CellView* pair(std::size_t p) const noexcept { return cells_.data() + p * width_; }
  // The pairs pending, none pending from then on; their cells stay at
  // pair(p) until clear(), whatever writes them.
  std::size_t take() noexcept { return std::exchange(pairs_, 0); }
  // The first n of them into `out`, column k from each pair's cell index[k]
  // (empty: cell k), a kind after them in the last column; false, having
  // appended nothing, where a cell does not fit.
  bool write(sql_ops::PackedColumnarOutput& out, std::size_t n, std::span<const std::size_t> index,
             std::string_view kind);
  void clear() noexcept {
    used_ = 0;
    pairs_ = 0;
  }

 private:
  std::size_t width_ = 0;
  std::vector<sql_ops::CellView> cells_;
  std::size_t used_ = 0;  // of cells_
  std::size_t pairs_ = 0;
  std::vector<std::uint32_t> rows_;  // 0, 1, 2, ...
  std::vector<sql_ops::PackedColumnarOutput::CellColumn> columns_;
};

// A comparison of two columns among the conjuncts of a WHERE above a join:
// what it asks and the columns under its "col" and "rhs_col".
struct ColumnComparison {
  operators::pred_detail::CmpNode::Op op = operators::pred_detail::CmpNode::Op::Eq;
  std::string first;
  std::string second;
};
// The comparisons of two columns of a predicate program (one, or an "and"
// of several), in order; `all` tells whether every conjunct is one.
std::vector<ColumnComparison> column_comparisons(const config::JsonValue& program, bool* all = nullptr);

// `f` called with the comparison of `op` as a function object.
template <typename F>
bool with_comparison(operators::pred_detail::CmpNode::Op op, F&& f) {
  using Op = operators::pred_detail::CmpNode::Op;
  switch (op) {
    case Op::Eq: return f(std::equal_to<>());
    case Op::Ne: return f(std::not_equal_to<>());
    case Op::Lt: return f(std::less<>());
    case Op::Le: return f(std::less_equal<>());
    case Op::Gt: return f(std::greater<>());
    case Op::Ge: return f(std::greater_equal<>());
  }
  return false;
}

// Appends "{\"<flag>\":<flag value>,\"r\":<row>}" to out.
void append_flagged_row(Bytes& out, std::string_view flag, bool value, const Row& row);
// The same for the Row of a packed row, written from its block.
void append_flagged_row(Bytes& out, std::string_view flag, bool value, sql_ops::PackedRow row,
                        const sql_ops::RowShapes& shapes);
void append_text(Bytes& out, std::string_view text);
// Hands each entry's row and flag to add, in order; false when the bytes do
// not decode (add may have seen the entries before the fault).
bool read_flagged_rows_(std::span<const std::byte> in, std::string_view flag,
                        const std::function<void(Row&&, bool)>& add);

template <typename Entry>
Codec<std::vector<Entry>> flagged_list_codec(std::string_view flag, bool Entry::*member) {
  Codec<std::vector<Entry>> codec;
  codec.encode_into = [flag, member](const std::vector<Entry>& entries, Bytes& out) {
    append_text(out, "[");
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) append_text(out, ",");
      append_flagged_row(out, flag, entries[i].*member, entries[i].row);
    }
    append_text(out, "]");
  };
  codec.encode = [into = codec.encode_into](const std::vector<Entry>& entries) {
    Bytes out;
    into(entries, out);
    return out;
  };
  codec.decode = [flag, member](std::span<const std::byte> in) -> std::optional<std::vector<Entry>> {
    std::vector<Entry> entries;
    const bool ok = read_flagged_rows_(
        in, flag,
        [&](Row&& row, bool value) {
          Entry entry;
          entry.row = std::move(row);
          entry.*member = value;
          entries.push_back(std::move(entry));
        });
    if (!ok) return std::nullopt;
    return entries;
  };
  return codec;
}

// One entry stored as a list of exactly one (a cell of a partitioned list).
template <typename Entry>
Codec<Entry> flagged_entry_codec(std::string_view flag, bool Entry::*member) {
  Codec<Entry> codec;
  const Codec<std::vector<Entry>> list = flagged_list_codec<Entry>(flag, member);
  codec.encode_into = [flag, member](const Entry& entry, Bytes& out) {
    append_text(out, "[");
    append_flagged_row(out, flag, entry.*member, entry.row);
    append_text(out, "]");
  };
  codec.encode = [into = codec.encode_into](const Entry& entry) {
    Bytes out;
    into(entry, out);
    return out;
  };
  codec.decode = [decode = list.decode](std::span<const std::byte> in) -> std::optional<Entry> {
    auto entries = decode(in);
    if (!entries || entries->size() != 1) return std::nullopt;
    return std::move(entries->front());
  };
  return codec;
}

}  // namespace rivul::sql::join_detail
