/*
 * Lays out a row's cells in column order as pointers, with the row kind supplied from outside the
 * row. The pointers lead into the row and the kind given to gather(), so they hold only while both
 * stay alive and unchanged.
 */
#include "sql_ops/aggregate/changelog_cells.h"

#include "sql/rows/row_kind.h"

namespace rivul::sql {

const config::JsonValue& row_kind_cell(std::string_view kind) {
  static const config::JsonValue insert("insert"), before("update_before"), after("update_after"), del("delete");
  if (kind == "insert") return insert;
  if (kind == "update_before") return before;
  if (kind == "update_after") return after;
  return del;
}

ChangelogCells::ChangelogCells(const std::vector<RowColumn>& columns)
    : places_(columns.size(), 0), cells_(columns.size(), nullptr) {
  for (std::size_t c = 0; c < columns.size(); ++c) {
    names_.push_back(config::InternedName::intern(columns[c].name));
    if (kind_ < 0 && columns[c].name == kRowKindColumn) kind_ = static_cast<int>(c);
  }
}

bool ChangelogCells::gather(const Row& row, const config::JsonValue& kind) {
  std::size_t found = 0;
  for (std::size_t c = 0; c < names_.size(); ++c) {
    if (static_cast<int>(c) == kind_) {
      cells_[c] = &kind;
      continue;
    }
    // The remembered place is only a hint: the name there is checked, and a mismatch or a shorter
    // row falls back to a lookup by name.
    const std::size_t at = places_[c];
    auto it = at < row.size() && (row.begin() + static_cast<std::ptrdiff_t>(at))->first == names_[c]
                  ? row.begin() + static_cast<std::ptrdiff_t>(at)
                  : row.find(names_[c].view());
    if (it == row.end()) {
      cells_[c] = nullptr;
      continue;
    }
    places_[c] = static_cast<std::size_t>(it - row.begin());
    cells_[c] = &it->second;
    // The kind is not counted: for columns kind, a, b, a row of a and b gives 2, and 2 + 1 matches
    // the 3 names.
    ++found;
  }
  // A missing cell would come back as a null, another one would be lost.
  return kind_ >= 0 && found == row.size() && found + 1 == names_.size();
}

}  // namespace rivul::sql
