#pragma once

// The order in which the top-N operators rank rows: the cells of the sort
// columns in turn, each by the aggregate module's order of cell values (null
// first; integers, doubles and decimals by value, NaN after every number;
// strings bytewise), reversed for a descending column.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "expr/column_lookup.h"
#include "json/json.h"
#include "sql/rows/row.h"
#include "sql_ops/packed_row.h"

namespace rivul::sql {

// The bytes a row held by a top-N operator is charged: the row object and
// what it holds.
std::uint64_t held_row_bytes(const Row& row);

// -1, 0 or 1 as JsonValueLess orders a and b.
int compare_sort_cells(const config::JsonValue& a, const config::JsonValue& b);

class SortOrder {
 public:
  // One flag per column; the caller checks the arity.
  SortOrder(const std::vector<std::string>& columns, std::vector<bool> descending);

  // Negative when a ranks before b, 0 when they tie on every sort column. A
  // column a row lacks reads as null.
  int compare(const Row& a, const Row& b) const;
  bool before(const Row& a, const Row& b) const { return compare(a, b) < 0; }

  // The row's cells of the sort columns, in order, and the same order over
  // such keys.
  std::vector<config::JsonValue> key_of(const Row& row) const;
  int compare_keys(const std::vector<config::JsonValue>& a, const std::vector<config::JsonValue>& b) const;
  // The row against a key, as its own key would compare.
  int compare_to_key(const Row& row, const std::vector<config::JsonValue>& key) const;

  std::size_t size() const noexcept { return columns_.size(); }

 private:
  std::deque<operators::ColumnHandle> columns_;  // handles are not movable
  std::vector<bool> descending_;
};

// The same order over packed rows (sql_ops/packed_row.h): each row's sort
// cells are read in one walk over its cells, their places learnt once per
// shape.
class PackedSortOrder {
 public:
  PackedSortOrder(const std::vector<std::string>& columns, std::vector<bool> descending);

  // The sort cells of a row, in column order (null for a column it lacks).
  void cells_of(sql_ops::PackedRow row, const sql_ops::RowShapes& shapes, std::vector<sql_ops::CellView>& out) {
    columns_.cells_of(row, shapes, out);
  }
  std::size_t size() const noexcept { return columns_.size(); }
  // The place of the i-th sort column in rows of the shape, or -1.
  int place_of(std::size_t i, sql_ops::RowShapes::Id shape, const sql_ops::RowShapes& shapes) {
    return columns_.place_of(i, shape, shapes);
  }
  // Negative when the row ranks before the sort cells of another row.
  int compare(sql_ops::PackedRow row, const sql_ops::RowShapes& shapes, const std::vector<sql_ops::CellView>& other);
  int compare(sql_ops::PackedRow a, sql_ops::PackedRow b, const sql_ops::RowShapes& shapes);

 private:
  sql_ops::PackedColumns columns_;
  std::vector<bool> descending_;
  std::vector<sql_ops::CellView> a_;
  std::vector<sql_ops::CellView> b_;
};

// compare_sort_cells of the values of two packed cells.
int compare_sort_cells(const sql_ops::CellView& a, const sql_ops::CellView& b);

}  // namespace rivul::sql
