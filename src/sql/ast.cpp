/*
 * Maps column constraint kinds to the SQL keywords that spell them, returning views of string
 * literals that stay valid for the whole program; a kind without a case of its own yields the word
 * "constraint" rather than an error.
 */
#include "sql/ast.h"

namespace rivul::sql::ast {

std::string_view to_string(ColumnConstraintKind kind) {
  switch (kind) {
    case ColumnConstraintKind::PrimaryKey: return "PRIMARY KEY";
    case ColumnConstraintKind::NotNull: return "NOT NULL";
    case ColumnConstraintKind::Null: return "NULL";
    case ColumnConstraintKind::Unique: return "UNIQUE";
    case ColumnConstraintKind::Check: return "CHECK";
    case ColumnConstraintKind::Default: return "DEFAULT";
    case ColumnConstraintKind::References: return "REFERENCES";
    case ColumnConstraintKind::Generated: return "GENERATED";
    case ColumnConstraintKind::Identity: return "IDENTITY";
    case ColumnConstraintKind::Collate: return "COLLATE";
    default: return "constraint";
  }
}

}  // namespace rivul::sql::ast
