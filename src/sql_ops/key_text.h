#pragma once

// The key columns of a stateful SQL operator's input and the key text they
// make (sql/rows/row_key.h): the text its state is stored under, and the
// text its input is routed by, so equal keys always meet on one subtask.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "expr/column_lookup.h"
#include "json/json.h"
#include "sql/rows/row.h"
#include "sql/rows/row_key.h"

namespace rivul::sql_ops {

// The key text itself lives beside the routing key made from it.
using sql::append_key_text;
using sql::key_text;
using sql::kKeyTextSeparator;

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
  // The packed key of the cells (packed_key.h), a missing cell as null,
  // written over `out`.
  void packed_into(const sql::Row& row, std::string& out) const;

 private:
  std::deque<operators::ColumnHandle> columns_;  // handles are not movable
};

}  // namespace rivul::sql_ops
