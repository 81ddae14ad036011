#pragma once

// The binder's shared functions: lowering of value expressions and conditions,
// their types, column and table resolution, select items, aggregate calls and
// the ORDER BY / LIMIT finishing step. Used by the binder's files only; the
// public entries are in sql/bind/lowering.h and sql/binder.h.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/json.h"
#include "sql/bind/logical_plan.h"
#include "sql/catalog/catalog_objects.h"
#include "sql/front/ast.h"

namespace rivul::sql {

class Catalog;

// Throws TranslationError with the message unchanged; every refusal of the
// binder goes through here.
[[noreturn]] void bind_error(const std::string& message, int32_t location);

// The location of any expression node.
int32_t expr_loc(const ast::Expr& expr);
// Where a SELECT stands in the script.
int32_t select_location(const ast::SelectStmt& stmt);

// Refuses item when it is a clause the pre-parser lifted (MATCH_RECOGNIZE, a
// table function) and it stands where only tables are bound: the construct,
// "is not supported " and position, at the clause. Other items pass.
void refuse_lifted_clause(const ast::FromItem& item, std::string_view position);

// ---- the frame of every bind

// Counts a bind that returns normally, with its duration, or one left by an
// exception.
class BindTimingGuard {
 public:
  BindTimingGuard() noexcept;
  ~BindTimingGuard();
  BindTimingGuard(const BindTimingGuard&) = delete;
  BindTimingGuard& operator=(const BindTimingGuard&) = delete;

 private:
  int64_t start_ns_;
  int uncaught_;
};

// Removes, when the bind ends, every scope name registered since it began.
class CteScopeGuard {
 public:
  CteScopeGuard(std::unordered_map<std::string, TableDef>& defs,
                std::unordered_map<std::string, PlanPtr>& plans, std::vector<std::string>& added);
  ~CteScopeGuard();
  CteScopeGuard(const CteScopeGuard&) = delete;
  CteScopeGuard& operator=(const CteScopeGuard&) = delete;

 private:
  std::unordered_map<std::string, TableDef>& defs_;
  std::unordered_map<std::string, PlanPtr>& plans_;
  std::vector<std::string>& added_;
  std::size_t mark_;
};

// ---- tables

// Scope entries shadow catalog tables of the same name.
const TableDef& resolve_table(const Catalog& catalog, const ast::TableRef& ref,
                              const std::unordered_map<std::string, TableDef>& scope);

// ---- columns

// The first column of that name, or null.
const ColumnSpec* table_column(const TableDef& table, std::string_view name);

// While it lives, columns of a wide table are found by name through an index
// rather than a search of every column, on this thread. The table must not
// change meanwhile.
struct ColumnIndex;
class ColumnIndexScope {
 public:
  explicit ColumnIndexScope(const TableDef& table);
  ~ColumnIndexScope();
  ColumnIndexScope(const ColumnIndexScope&) = delete;
  ColumnIndexScope& operator=(const ColumnIndexScope&) = delete;

 private:
  std::unique_ptr<ColumnIndex> index_;
  const ColumnIndex* saved_ = nullptr;
};

// The column a value-expression reference denotes. q.c reads c when q is the
// table's name or the qualifier, else the flattened join column q_c; any other
// qualifier is refused.
std::string resolve_value_column_name(const ast::ColumnRef& ref, const TableDef& table,
                                      std::string_view qualifier);

// The column a predicate operand denotes, by the same qualifier rule, with the
// predicate's own messages, which name the clause.
std::string resolve_column_name(const ast::Expr& expr, const TableDef& table,
                                std::string_view qualifier, std::string_view clause = "WHERE");

// The column a reference reads by that rule, or null; never refuses (for
// type inference, which leaves refusals to the lowering).
const ColumnSpec* find_referenced_column(const ast::ColumnRef& ref, const TableDef& table,
                                         std::string_view qualifier);

// The (alias, column) of a two-part reference; anything else is refused.
std::pair<std::string, std::string> qualified_column(const ast::Expr& expr);

// q.* reads the table's columns only when q is the table's name or the qualifier.
void check_star_qualifier(const ast::ColumnRef& star, const TableDef& table, std::string_view qualifier);

// ---- value expressions

config::JsonValue lower_value_expr(const ast::Expr& expr, const TableDef& table,
                                   std::string_view qualifier);
DataTypePtr infer_expr_type(const ast::Expr& expr, const TableDef& table,
                            std::string_view qualifier = {});
// The type of a call's result: a registered function's declared type, else
// what the built-in function's descriptor says of its arguments.
DataTypePtr call_result_type(const ast::FunctionCall& call, const TableDef& table, std::string_view qualifier);
// A call of a built-in function with an argument count it does not take is
// refused at the call: "<name>() takes 2 arguments, not 1".
void check_builtin_arity(const ast::FunctionCall& call);
// A subquery of one table (`inner` its qualifier) that names a column of the
// outer query (qualifier `outer`, or the outer table's name) in its select
// list or WHERE: "correlated subqueries are not supported: t.b names a column
// of the outer query, and <why>", at that column.
void refuse_outer_columns(const ast::SelectStmt& sub, std::string_view inner, std::string_view outer_table,
                          std::string_view outer, std::string_view why);
void refuse_outer_columns(const ast::Expr& expr, std::string_view inner, std::string_view outer_table,
                          std::string_view outer, std::string_view why);
// A subquery where no operator takes it: inside an expression.
[[noreturn]] void refuse_misplaced_subquery(const ast::SubLink& link);
// The name of the built-in function an arithmetic operator calls.
std::string_view arith_op_name(ast::ArithKind kind);
std::string row_field_name(const ast::RowConstructor& row, std::size_t index);

// ---- predicates

// clause names where the condition stands in refusals: "WHERE", "HAVING",
// "CASE WHEN", "DEFINE".
config::JsonValue lower_predicate(const ast::Expr& expr, const TableDef& table,
                                  std::string_view qualifier = {}, std::string_view clause = "WHERE");
config::JsonValue literal_to_json(const ast::Expr& expr);
// A fractional literal as an exact decimal cell; a double only past the
// digits a decimal holds.
config::JsonValue literal_value(const ast::FloatLiteral& f);
// "eq", "ne", "lt", "le", "gt" or "ge"; swapped reads the comparison from its right side.
std::string_view comparison_op_name(ast::CompareKind kind, bool swapped);

// The conjuncts of nested ANDs, in order; anything else is one conjunct.
void flatten_and(const ast::Expr& expr, std::vector<const ast::Expr*>& out);
// One conjunct lowered alone, several under one "and".
config::JsonValue lower_predicate_conjuncts(const std::vector<const ast::Expr*>& conjuncts, const TableDef& table,
                                            std::string_view qualifier = {}, std::string_view clause = "WHERE");

struct OffsetMatch {
  std::string alias;
  std::string column;
  int64_t offset_ms = 0;
};
// alias.col, alias.col + n or alias.col - n with an integer literal n.
std::optional<OffsetMatch> match_ts_plus_offset(const ast::Expr& expr);

struct IntervalJoinShape {
  std::string left_alias;
  std::string right_alias;
  std::string left_key;
  std::string right_key;
  std::string left_time;
  std::string right_time;
  int64_t lower_offset_ms = 0;
  int64_t upper_offset_ms = 0;
};

// ---- select items and aggregates

// The compact program {"col": name}.
std::string column_program(const std::string& name);

// The outputs of one SELECT item that is no subquery, appended: a star gives
// one per table column; an unnamed computed item is named after the count of
// outputs before it.
void append_select_item_outputs(const ast::SelectItem& item, const TableDef& table, std::string_view qualifier,
                                std::vector<ProjectOutput>& outputs);

std::vector<ProjectOutput> resolve_select_items(const std::vector<ast::SelectItem>& items,
                                                const TableDef& table, std::string_view qualifier);

bool is_builtin_aggregate_name(std::string_view name);
bool is_aggregate_fn_name(const std::string& name);
bool is_registered_udaf_name(const std::string& name);
DataTypePtr aggregate_output_type(const std::string& fn, const TableDef& table,
                                  const std::string& input_column);

struct AggregateExtraction {
  bool is_aggregate = false;
  std::string fn;
  std::string input_column;
  bool distinct = false;
  std::string separator;
  double percentile = 0.0;
};
// The expressions aggregate calls take as arguments (SUM(price * 2)), each
// computed into a hidden column by a projection below the aggregation, which
// reads it as any other column.
class AggregateArguments {
 public:
  AggregateArguments(const TableDef& table, std::string_view qualifier);
  AggregateArguments(const AggregateArguments&) = delete;
  AggregateArguments& operator=(const AggregateArguments&) = delete;

  // The hidden column computing expr, added on first use; equal programs share one.
  std::string column_of(const ast::Expr& expr);
  // The table's columns, then the hidden ones.
  const TableDef& columns() const { return hidden_.empty() ? table_ : extended_; }
  // Whether input_column (a comma list for user aggregates) reads a hidden column.
  bool hides(std::string_view input_column) const;
  // input itself when nothing is hidden, else under a projection of what the
  // aggregation reads: the columns named in also_read and the aggregates'
  // plain inputs, in table order, then the hidden columns.
  PlanPtr project(PlanPtr input, const std::vector<AggregateOutput>& aggregates,
                  const std::vector<std::string>& also_read) const;

 private:
  const TableDef& table_;
  std::string qualifier_;
  TableDef extended_;
  std::vector<ProjectOutput> hidden_;
};

// An aggregate call's arguments must be columns, unless arguments is given:
// then an expression argument reads the hidden column that computes it.
AggregateExtraction extract_aggregate(const ast::Expr& expr, const TableDef& table,
                                      std::string_view qualifier, AggregateArguments* arguments = nullptr);
// The aggregate an extraction describes, under name, typed against table.
AggregateOutput aggregate_output_of(AggregateExtraction extraction, std::string name, const TableDef& table);

// A subquery reachable through comparisons, AND, OR and NOT.
bool expr_contains_sublink(const ast::Expr& expr);
// The first aggregate call without OVER, outside subqueries and OVER calls.
const ast::FunctionCall* find_aggregate_call(const ast::Expr& expr);
inline bool contains_aggregate_call(const ast::Expr& expr) {
  return find_aggregate_call(expr) != nullptr;
}

// ---- subqueries

// DISTINCT, HAVING, ORDER BY, LIMIT and OFFSET of a subquery whose binding
// would ignore them are refused, naming the clause and what: "LIMIT is not
// supported inside a scalar subquery".
void refuse_unapplied_clauses(const ast::SelectStmt& sub, std::string_view what, int32_t location);

// ---- grouping

// fn_input, or fn_star without an input; commas become underscores.
std::string default_aggregate_name(const std::string& fn, const std::string& input_column);
// A one-part window_start / window_end the table has no column of.
bool is_synthetic_window_bound(const ast::ColumnRef& ref, const TableDef& table);
ast::Expr column_ref_named(std::string name, ast::Loc loc);

// What the expressions of one grouped query may read: group keys, window
// bounds and aggregates, each under the name the aggregation outputs it.
struct GroupedScope {
  const TableDef& table;
  std::string_view alias;
  const std::vector<std::string>& group_keys;
  std::vector<std::string> group_key_outputs;
  bool has_window = false;
  std::string window_start_output;  // empty: not readable in this scope
  std::string window_end_output;
  std::vector<AggregateOutput>& aggregates;
  bool allow_new_aggregates = false;
  bool needs_fallback = false;
  std::map<std::string, std::string> aggregate_aliases;  // item alias to aggregate output
  AggregateArguments* arguments = nullptr;
};

// The rewrite callback of grouped expressions and HAVING.
std::optional<ast::Expr> resolve_grouped_node(const ast::Expr& expr, GroupedScope& scope);

// A SESSION window merges partial aggregates, which a user aggregate can only
// do with a merge closure.
void check_session_udafs_merge(const std::optional<WindowSpec>& window, const std::vector<AggregateOutput>& aggregates,
                               int32_t location);

// Aggregation with hidden aggregates, HAVING, a projection of the SELECT list,
// DISTINCT and ORDER BY / LIMIT; input is already filtered by WHERE.
PlanPtr bind_grouped_expressions(const ast::SelectStmt& stmt, const TableDef& table, std::string_view alias,
                                 PlanPtr input, std::optional<WindowSpec> window,
                                 const std::vector<std::string>& group_keys, AggregateArguments& arguments);

// ---- INSERT

// A type that does not fit is refused at column_locations[i] of its column
// when that is known, else at location.
void check_sink_compatibility(const TableDef& sink, const columnar::Schema& schema, int32_t location,
                              const std::vector<int32_t>& column_locations);

// ---- rewriting and finishing

using RewriteCallback = std::function<std::optional<ast::Expr>(const ast::Expr&)>;
// A copy of expr in which the callback replaced what it chose, top down.
ast::Expr rewrite_expression(const ast::Expr& expr, const RewriteCallback& callback);

// Where a sort entry sits: its own location, else its expression's.
int32_t sort_item_loc(const ast::SortItem& item);

// ORDER BY with LIMIT as a TopN, LIMIT alone as a Limit. A qualified ORDER BY
// entry q.c reads the output q_c, or c when q qualifies a column of the table
// the query reads (its name, the qualifier, or a joined table's alias); any
// other q is refused.
PlanPtr wrap_top_n_or_limit(PlanPtr plan, const ast::SelectStmt& stmt, const TableDef& table,
                            std::string_view qualifier);

}  // namespace rivul::sql
