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

}  // namespace rivul::sql
