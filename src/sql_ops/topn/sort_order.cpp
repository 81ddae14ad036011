/*
 * Ranks rows by their sort columns, once for Row objects and once for packed rows. Both forms walk
 * the columns in order, let the first unequal cell decide and flip the result for a descending
 * column. Each has a cell comparison with quick paths for common kinds, and whatever those do not
 * settle ends in JsonValueLess, so the two forms have to agree on every quick path.
 */
#include "sql_ops/topn/sort_order.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "json/decimal.h"
#include "sql_ops/aggregate/agg_state.h"

namespace rivul::sql {

using config::JsonValue;

std::uint64_t held_row_bytes(const Row& row) { return sizeof(Row) + ValueRetainedBytes<Row>::of(row); }

int compare_sort_cells(const JsonValue& a, const JsonValue& b) {
  // The kinds most sort columns hold, compared as JsonValueLess would.
  if (a.value.index() == b.value.index()) {
    // The quick paths need both cells to hold the same alternative; an integer against a double
    // falls through to JsonValueLess.
    if (const auto* x = std::get_if<std::int64_t>(&a.value)) {
      const std::int64_t y = std::get<std::int64_t>(b.value);
      return *x < y ? -1 : (y < *x ? 1 : 0);
    }
    if (const auto* x = std::get_if<double>(&a.value)) {
      const double y = std::get<double>(b.value);
      const bool nx = std::isnan(*x), ny = std::isnan(y);
      // NaN is neither less than nor greater than any number, so without this test it would tie
      // with all of them and the order would be inconsistent. NaN against 3.0 gives 1, NaN against
      // NaN gives 0.
      if (nx || ny) return nx == ny ? 0 : (nx ? 1 : -1);
      return *x < y ? -1 : (y < *x ? 1 : 0);
    }
    // Decimals must not be compared as text: bytewise, "10" sorts before "9".
    if (!config::is_dec_cell(a) && !config::is_dec_cell(b)) {
      if (const auto* x = std::get_if<std::string>(&a.value)) {
        const int c = x->compare(std::get<std::string>(b.value));
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
      }
    }
  }
  const JsonValueLess less;
  if (less(a, b)) return -1;
  return less(b, a) ? 1 : 0;
}

SortOrder::SortOrder(const std::vector<std::string>& columns, std::vector<bool> descending)
    : descending_(std::move(descending)) {
  // Built in place: growing a deque at its end does not move the handles already there, as a
  // growing vector would.
  for (const std::string& name : columns) columns_.emplace_back(name);
}

int SortOrder::compare(const Row& a, const Row& b) const {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const int c = compare_sort_cells(*operators::row_cell(a, columns_[i]), *operators::row_cell(b, columns_[i]));
    // Flipping the sign also moves nulls: they rank first in an ascending column and last in a
    // descending one.
    if (c != 0) return descending_[i] ? -c : c;
  }
  return 0;
}

std::vector<JsonValue> SortOrder::key_of(const Row& row) const {
  std::vector<JsonValue> key;
  key.reserve(columns_.size());
  for (const operators::ColumnHandle& column : columns_) key.push_back(*operators::row_cell(row, column));
  return key;
}

int SortOrder::compare_keys(const std::vector<JsonValue>& a, const std::vector<JsonValue>& b) const {
  // Keys of unequal length are compared over their common cells only, so a key ties with any
  // longer key that starts with it.
  for (std::size_t i = 0; i < columns_.size() && i < a.size() && i < b.size(); ++i) {
    const int c = compare_sort_cells(a[i], b[i]);
    if (c != 0) return descending_[i] ? -c : c;
  }
  return 0;
}

// Reads the cells in place, which spares the copies key_of() would make for each row tested.
int SortOrder::compare_to_key(const Row& row, const std::vector<JsonValue>& key) const {
  for (std::size_t i = 0; i < columns_.size() && i < key.size(); ++i) {
    const int c = compare_sort_cells(*operators::row_cell(row, columns_[i]), key[i]);
    if (c != 0) return descending_[i] ? -c : c;
  }
  return 0;
}

int compare_sort_cells(const sql_ops::CellView& a, const sql_ops::CellView& b) {
  using sql_ops::CellTag;
  if (a.tag == b.tag) {
    switch (a.tag) {
      case CellTag::int64: return a.i < b.i ? -1 : (b.i < a.i ? 1 : 0);
      case CellTag::float64: {
        const bool nx = std::isnan(a.d), ny = std::isnan(b.d);
        if (nx || ny) return nx == ny ? 0 : (nx ? 1 : -1);
        return a.d < b.d ? -1 : (b.d < a.d ? 1 : 0);
      }
      case CellTag::text:
        if ((a.s.empty() || a.s[0] != config::kDecimalTag) && (b.s.empty() || b.s[0] != config::kDecimalTag)) {
          const int c = a.s.compare(b.s);
          return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        break;
      case CellTag::null: return 0;
      default: break;
    }
  }
  // Reached for differing tags, decimals and the kinds without a case above.
  return compare_sort_cells(a.value(), b.value());
}

PackedSortOrder::PackedSortOrder(const std::vector<std::string>& columns, std::vector<bool> descending)
    : columns_(columns), descending_(std::move(descending)) {}

// `other` needs a cell for every sort column, as cells_of() fills it, because the loop is bounded
// by a_ alone.
int PackedSortOrder::compare(sql_ops::PackedRow row, const sql_ops::RowShapes& shapes,
                             const std::vector<sql_ops::CellView>& other) {
  cells_of(row, shapes, a_);
  for (std::size_t i = 0; i < a_.size(); ++i) {
    const int c = compare_sort_cells(a_[i], other[i]);
    if (c != 0) return descending_[i] ? -c : c;
  }
  return 0;
}

int PackedSortOrder::compare(sql_ops::PackedRow a, sql_ops::PackedRow b, const sql_ops::RowShapes& shapes) {
  // The call below overwrites a_, so the second row's cells need a buffer of their own. Both
  // buffers are members, so one instance cannot serve two threads at once.
  cells_of(b, shapes, b_);
  return compare(a, shapes, b_);
}

}  // namespace rivul::sql
