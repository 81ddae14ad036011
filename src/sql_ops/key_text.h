#pragma once

// The key text by which every stateful SQL operator names a key: a join key,
// a group, a partition, a distinct row. It is built from the compact JSON
// text of the key cells, so 1 and 1.0 key alike and the string "1" apart;
// decimals key by value (1.50 is 1.5, and 2.00 is the integer 2), as routing
// hashes them (sql/rows/row_key.h), so equal keys always meet on one subtask.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "expr/column_lookup.h"
#include "json/json.h"
#include "sql/rows/row.h"

namespace rivul::sql_ops {

// Separates the cells of a joined key text.
inline constexpr char kKeyTextSeparator = '\x1F';

// Appends the key text of one cell: its compact JSON text, except that a
// decimal cell is written by its canonical value, a whole one as its integer
// digits and one with a fraction as the JSON string of the tag and the
// canonical text (so it stays apart from doubles).
void append_key_text(std::string& out, const config::JsonValue& cell);
std::string key_text(const config::JsonValue& cell);

// The key columns of one input of an operator, resolved once: a stream of
// rows of one shape finds each cell without a search.
class KeyColumns {
 public:
  explicit KeyColumns(const std::vector<std::string>& names);

  std::size_t size() const noexcept { return columns_.size(); }
  // The row's cell of key column i; a column the row lacks reads as null.
  const config::JsonValue& cell(const sql::Row& row, std::size_t i) const {
    return *operators::row_cell(row, columns_[i]);
  }
  // Whether the row has every key column, none of them null.
  bool complete(const sql::Row& row) const;
  // The key texts of the cells joined by kKeyTextSeparator, a missing or null
  // cell adding nothing, written over `out`.
  void joined_into(const sql::Row& row, std::string& out) const;
  // The compact JSON array of the cells' key texts ("[1,\"a\"]"), a missing
  // cell as null, written over `out`.
  void array_into(const sql::Row& row, std::string& out) const;

 private:
  std::deque<operators::ColumnHandle> columns_;  // handles are not movable
};

}  // namespace rivul::sql_ops
