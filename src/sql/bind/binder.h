#pragma once

// The binder: a parsed SELECT resolved against the catalog into a tree of
// logical plan nodes. One binder may bind the statements of a whole script in
// turn; nothing of one statement's binding is visible to the next.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "sql/bind/logical_plan.h"
#include "sql/catalog/catalog_objects.h"
#include "sql/front/ast.h"

namespace rivul::sql {

class Catalog;

class Binder {
 public:
  explicit Binder(const Catalog& catalog) : catalog_(catalog) {}
  Binder(const Binder&) = delete;
  Binder& operator=(const Binder&) = delete;

  // Throws TranslationError for every statement it refuses.
  PlanPtr bind_select(const ast::SelectStmt& stmt) const;
  // INSERT INTO sink [(columns)] SELECT ...: a Sink over the SELECT's plan,
  // checked against the sink's columns, types and delivery rules.
  PlanPtr bind_insert(const ast::InsertStmt& stmt) const;

  // One base table of a multi-way join.
  struct BoundRel {
    PlanPtr plan;
    std::vector<ColumnSpec> columns;
    std::set<std::string> aliases;
    bool is_base = false;
    std::string alias;
    std::map<std::string, std::string> qualified;  // "alias.column" to the plan's column
  };
  BoundRel bind_base_table_rel(const ast::TableRef& ref) const;
  // A base table, a derived table or a nested INNER equi join.
  BoundRel bind_join_rel(const ast::FromItem& item) const;

  // The plan that reads a resolved relation: a scope entry's plan (once), an
  // expanded logical view, or a scan.
  PlanPtr make_table_plan(const std::string& name, const TableDef& table, int32_t location) const;

  // The FROM items the pre-parser lifted, each over the plan of its input
  // table; refusals are at the clause's location.
  PlanPtr bind_match_recognize(const ast::MatchRecognizeClause& clause) const;
  PlanPtr bind_process_table_function(const ast::ProcessTableFunctionClause& clause) const;
  PlanPtr bind_ml_predict(const ast::MlPredictClause& clause) const;
  PlanPtr bind_vector_search(const ast::VectorSearchClause& clause) const;

  // SELECT <agg>(col) FROM table [WHERE ...] as a one-row aggregate.
  struct ScalarSubplan {
    PlanPtr plan;
    std::string column;
    DataTypePtr type;
  };
  // `outer`: the qualifier of the query's table, whose columns the subquery
  // may not name.
  ScalarSubplan bind_scalar_aggregate_subplan(const ast::SubLink& link, const TableDef& outer_table,
                                              std::string_view outer) const;

  // SELECT *, f(col) OVER (PARTITION BY ... ORDER BY event_time [frame]), ...
  // over one table; window_items are the positions of the OVER items.
  PlanPtr bind_over_aggregate(const ast::SelectStmt& stmt, const TableDef& table, const std::string& qualifier,
                              const ast::TableRef& ref, const std::vector<std::size_t>& window_items) const;
  // SELECT k, agg(col) OVER (PARTITION BY k ORDER BY c ROWS n PRECEDING), ...
  // over a table without an event-time column: a per-key view of the last rows.
  PlanPtr bind_last_n_agg(const ast::SelectStmt& stmt, const TableDef& table, const std::string& qualifier,
                          const ast::TableRef& ref, const std::vector<std::size_t>& window_items) const;
  // A single-table SELECT whose WHERE holds one IN, EXISTS or scalar-subquery
  // comparison, as a semi/anti join or a scalar broadcast.
  PlanPtr bind_subquery_select(const ast::SelectStmt& stmt, const TableDef& table, const std::string& qualifier,
                               const ast::TableRef& ref) const;

  // A single-table SELECT whose list holds the scalar subquery `scalar`.
  PlanPtr bind_scalar_select_projection(const ast::SelectStmt& stmt, const TableDef& table,
                                        const std::string& qualifier, const ast::TableRef& ref,
                                        const ast::SubLink& scalar) const;

 private:
  using ScopeDefs = std::unordered_map<std::string, TableDef>;
  using ScopePlans = std::unordered_map<std::string, PlanPtr>;

  PlanPtr bind_select_body_(const ast::SelectStmt& stmt) const;
  PlanPtr bind_set_operation_(const ast::SelectStmt& stmt) const;
  // The FROM reference every later step reads: the single plain table, or a
  // reference to the scope entry the FROM item was registered under.
  ast::TableRef bind_from_(const ast::SelectStmt& stmt) const;
  PlanPtr bind_plain_(const ast::SelectStmt& stmt, const TableDef& table, const std::string& qualifier,
                      const ast::TableRef& ref) const;
  // The two-table or multi-way join of the FROM clause, registered as "__join".
  ast::TableRef bind_join_(const ast::JoinClause& join) const;
  BoundRel bind_join_clause_rel_(const ast::JoinClause& join) const;
  // Ranking, or the OVER / last-N aggregate binders.
  PlanPtr bind_window_select_(const ast::SelectStmt& stmt, const TableDef& table, const std::string& qualifier,
                              const ast::TableRef& ref, const std::vector<std::size_t>& window_items) const;
  PlanPtr bind_ranking_(const ast::SelectStmt& stmt, const TableDef& table, const std::string& qualifier,
                        const ast::TableRef& ref, const std::vector<std::size_t>& window_items) const;
  // GROUP BY, HAVING and aggregates, with an optional window table function.
  PlanPtr bind_grouped_(const ast::SelectStmt& stmt, const TableDef& table, const std::string& qualifier,
                        const ast::TableRef& ref) const;
  // The input of a grouped or plain shape: the table's plan with its WHERE,
  // unless a per-key top-N has consumed that WHERE.
  PlanPtr filtered_input_(const ast::SelectStmt& stmt, const TableDef& table, const std::string& qualifier,
                          const ast::TableRef& ref, bool honour_consumed_where) const;
  PlanPtr bind_exists_(const ast::SubLink& link, bool negated, PlanPtr outer, const std::string& outer_qualifier) const;
  PlanPtr bind_in_(const ast::SubLink& link, bool negated, PlanPtr outer, const TableDef& table,
                   const std::string& qualifier) const;
  PlanPtr expand_view_(const std::string& name, const TableDef& view, int32_t location) const;
  // A derived table that ranks its rows, filtered by the enclosing WHERE on
  // the rank (rn <= N, rn < N, rn = 1), becomes a per-key top-N.
  PlanPtr apply_rank_filter_rewrite_(PlanPtr derived, const ast::SelectStmt& outer) const;
  void register_scope_(const std::string& name, PlanPtr plan) const;
  // A lifted FROM item bound by bind and registered under its alias, or
  // default_name without one.
  template <typename Clause, typename Bind>
  ast::TableRef bind_from_clause_(const Clause& clause, const std::string& default_name, const std::string& what,
                                  Bind bind) const;

  const Catalog& catalog_;
  mutable ScopeDefs cte_defs_;
  mutable ScopePlans cte_plans_;
  mutable std::vector<std::string> scope_added_;  // scope names in the order registered
  mutable std::set<std::string> expanding_views_;
  mutable bool where_consumed_ = false;
};

}  // namespace rivul::sql
