#pragma once

// The change kind of a row in a changelog stream, carried in the reserved
// column "__row_kind": "insert" (also when absent), "update_before",
// "update_after" or "delete".

#include <string>
#include <string_view>

#include "sql/rows/row.h"

namespace rivul::sql {

inline constexpr std::string_view kRowKindColumn = "__row_kind";
inline constexpr std::string_view kRowKeyColumn = "__key";
inline constexpr std::string_view kSourcePartitionColumn = "__source_partition";

// The interned name of "__row_kind", made once.
config::InternedName row_kind_name();
// The text of a string "__row_kind" cell; "insert" for any other row.
std::string row_kind_of(const Row& row);
// Stores kind under "__row_kind", replacing or inserting at the sorted place.
void set_row_kind(Row& row, std::string_view kind);
// Copies a string "__row_kind" of source into target; otherwise target stays.
void copy_row_kind(const Row& source, Row& target);
// "update_before" and "delete" retract an earlier row; every other kind adds one.
bool is_retraction(const Row& row);
bool is_retraction_kind(std::string_view kind);

}  // namespace rivul::sql
