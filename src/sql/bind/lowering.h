#pragma once

// The binder's expression side as other parts of the SQL layer use it:
// SQL expressions to value-expression and predicate programs, their types,
// select lists and aggregate result types, and the name hint of unknown
// functions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "sql/bind/logical_plan.h"
#include "sql/catalog/catalog_objects.h"
#include "sql/front/ast.h"

namespace rivul::sql {

// The candidate nearest to name within a bound that grows with its length,
// the first of equals winning; empty when none is near enough.
std::string nearest_name(std::string_view name, const std::vector<std::string>& candidates);
// Levenshtein distance over bytes; bound + 1 once it is certain to exceed bound.
std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t bound);

namespace lowering {

// The value program of expr over table; the qualifier is the name the query
// gives the table (its alias, else its name; may be empty).
config::JsonValue value_expr(const ast::Expr& expr, const TableDef& table, std::string_view qualifier);
DataTypePtr expr_type(const ast::Expr& expr, const TableDef& table, std::string_view qualifier = {});
config::JsonValue predicate(const ast::Expr& expr, const TableDef& table, std::string_view qualifier = {});
std::vector<ProjectOutput> select_items(const std::vector<ast::SelectItem>& items, const TableDef& table,
                                        std::string_view qualifier);
DataTypePtr aggregate_type(const std::string& fn, const TableDef& table, const std::string& input_column);

// One column of an aggregation's output: a group key, a window bound or an aggregate.
struct GroupOutputColumn {
  bool is_aggregate = false;
  std::size_t aggregate_index = 0;
  std::string source_column;
  std::string output_name;
  bool is_window_bound = false;
  bool is_window_end = false;
};
// A key takes the table's type of its source column, a window bound int64, an
// aggregate its own type; std::out_of_range for an index past the aggregates.
SchemaPtr build_group_output_schema(const std::vector<GroupOutputColumn>& columns,
                                    const std::vector<AggregateOutput>& aggregates, const TableDef& table);

// Whether a SELECT of this schema may be written into sink; TranslationError
// naming the first column that does not fit.
void check_sink(const TableDef& sink, const columnar::Schema& schema, int32_t location);

}  // namespace lowering

}  // namespace rivul::sql
