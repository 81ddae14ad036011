#pragma once

// The cells of a changelog row laid out for a record batch whose columns
// hold the row's cells and its row kind, for the operators whose changelog
// leaves as record batches. The rows of one operator share one layout: each
// cell is looked for first where it was in the last row.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "json/interned_name.h"
#include "json/json.h"
#include "sql/rows/row.h"
#include "sql/rows/row_column.h"

namespace rivul::sql {

// The cell of a row kind: "insert", "update_before", "update_after" or
// (any other text) "delete", made once.
const config::JsonValue& row_kind_cell(std::string_view kind);

class ChangelogCells {
 public:
  explicit ChangelogCells(const std::vector<RowColumn>& columns);

  // Where the row kind is among the columns; -1 when it is not.
  int kind_column() const noexcept { return kind_; }
  const config::InternedName& name(std::size_t column) const noexcept { return names_[column]; }
  // Points each column at its cell of the row (null: absent) and the kind
  // column at `kind`; true when the row holds exactly the other columns.
  bool gather(const Row& row, const config::JsonValue& kind);
  std::span<const config::JsonValue* const> cells() const noexcept { return cells_; }

 private:
  std::vector<config::InternedName> names_;
  std::vector<std::size_t> places_;
  std::vector<const config::JsonValue*> cells_;
  int kind_ = -1;
};

}  // namespace rivul::sql
