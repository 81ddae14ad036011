#pragma once

// The records the catalog keeps: tables (base tables, materialized and
// logical views), models and user functions.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sql/catalog/table_options.h"
#include "sql/front/ast.h"
#include "sql/rows/row_column.h"

namespace rivul::sql {

using ColumnSpec = RowColumn;

struct TableDef {
  std::string name;
  std::vector<ColumnSpec> columns;
  PropertyMap properties;
  // Derived from the "primary_key" property; never edited directly.
  std::vector<std::string> primary_key;

  bool is_materialized_view() const;
  bool is_logical_view() const;
  bool is_lookup() const;
  bool is_upsert() const;
  // Either spelling of the two-phase-commit guarantee.
  bool is_exactly_once() const;
  bool has_commit_group() const;
};

struct ModelDef {
  std::string name;
  std::vector<ColumnSpec> input_columns;
  std::vector<ColumnSpec> output_columns;
  PropertyMap properties;
};

// A user function or aggregate, field for field as the job graph ships it.
struct FunctionDef {
  std::string name;
  std::string language;
  std::vector<std::string> arg_names;
  std::vector<std::string> arg_types;
  std::string return_type;
  std::vector<std::string> definitions;
  std::string module_b64;
  std::string kind;  // "aggregate", or empty for a scalar function
};

namespace detail {

// Recomputes table.primary_key from its "primary_key" property.
void lift_typed_fields(TableDef& table);

// The record of a CREATE TABLE, its options checked; TranslationError when
// the statement is refused.
TableDef table_def_from_statement(const ast::CreateTableStmt& stmt);

// Where the option the first problem names is written among options, or
// fallback (a missing option).
int32_t option_problem_location(const std::vector<TableOptionProblem>& problems,
                                const std::vector<ast::StorageOption>& options, int32_t fallback);
ModelDef model_def_from_statement(const ast::CreateModelStmt& stmt);

}  // namespace detail

}  // namespace rivul::sql
