/*
 * Reads and writes the change kind kept in a row's reserved column. The readers go through
 * kind_cell, so a cell that is absent or not a string counts as no kind, which is no retraction.
 */
#include "sql/rows/row_kind.h"

namespace rivul::sql {

config::InternedName row_kind_name() {
  static const config::InternedName name = config::InternedName::intern(kRowKindColumn);
  return name;
}

namespace {

// The pointer refers into the row and holds only while that cell stays unchanged.
const std::string* kind_cell(const Row& row) {
  auto it = row.find(kRowKindColumn);
  if (it == row.end()) return nullptr;
  return std::get_if<std::string>(&it->second.value);
}

}  // namespace

std::string row_kind_of(const Row& row) {
  const std::string* kind = kind_cell(row);
  return kind != nullptr ? *kind : std::string("insert");
}

void set_row_kind(Row& row, std::string_view kind) { row[row_kind_name()] = config::JsonValue(kind); }

void copy_row_kind(const Row& source, Row& target) {
  if (const std::string* kind = kind_cell(source)) set_row_kind(target, *kind);
}

bool is_retraction(const Row& row) {
  const std::string* kind = kind_cell(row);
  return kind != nullptr && is_retraction_kind(*kind);
}

bool is_retraction_kind(std::string_view kind) { return kind == "update_before" || kind == "delete"; }

}  // namespace rivul::sql
