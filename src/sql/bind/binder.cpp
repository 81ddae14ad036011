// SELECT binding: the frame of every bind, table resolution and the scope of
// named relations, WITH lists, set operations, the FROM forms and the plain
// projection shape.

#include "sql/bind/binder.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>

#include "columnar/type.h"
#include "metrics/sql_metrics.h"
#include "sql/bind/binder_internal.h"
#include "sql/catalog/catalog.h"
#include "sql/front/errors.h"
#include "sql/front/parse_tree.h"

namespace rivul::sql {

namespace {

// Binds a SELECT tree recursively into a logical plan, with bind_select as the entry for each
// nested query, CTE and view body. A bind registers its CTEs and its FROM relation as named plans,
// resolves the remaining reference against that scope or the catalog, and passes the statement to
// the binder for its shape. The scope maps, the list of added names and where_consumed_ are
// mutable state shared by all nested binds, so guards return them to their earlier state on
// success and on error. A named plan is moved out at its first use and cannot be read a second
// time.
int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Saves the flag, clears it for the bind, and restores it on every exit.
class WhereConsumedScope {
 public:
  // saved_ is declared after flag_ and takes the old value before the body clears the flag, so a
  // nested bind can neither see nor change what the enclosing SELECT recorded.
  explicit WhereConsumedScope(bool& flag) : flag_(flag), saved_(flag) { flag_ = false; }
  ~WhereConsumedScope() { flag_ = saved_; }
  WhereConsumedScope(const WhereConsumedScope&) = delete;
  WhereConsumedScope& operator=(const WhereConsumedScope&) = delete;

 private:
  bool& flag_;
  bool saved_;
};

// Gives the caller an ordinary table reference to a relation just registered, so the rest of the
// bind treats a derived table like a named one. No alias is set; the name itself serves as
// qualifier.
ast::TableRef scope_reference(std::string name, ast::Loc loc) {
  ast::TableRef ref;
  ref.name = std::move(name);
  ref.loc = loc;
  return ref;
}

// Looks only at the item's outermost node, so a window call inside a larger expression, as in 1 +
// sum(x) OVER (...), is not counted as a window item.
const ast::FunctionCall* top_level_call(const ast::Expr& e) {
  const auto* call = std::get_if<std::unique_ptr<ast::FunctionCall>>(&e);
  return call != nullptr ? call->get() : nullptr;
}

// A row holds one value per name: a second column of a name would overwrite
// the first.
void refuse_duplicate_outputs(const columnar::Schema& schema, int32_t location) {
  const auto& fields = schema.fields();
  const auto refuse = [&](const std::string& name) {
    bind_error("duplicate output column name '" + name + "'; give each output column its own name (AS ...)", location);
  };
  // Most select lists are short: comparing pairs costs less than hashing.
  if (fields.size() <= 32) {
    // Each field is compared with those before it. At the limit of 32 fields that is 32 * 31 / 2 =
    // 496 comparisons; zero or one field needs none.
    for (std::size_t i = 1; i < fields.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (fields[i]->name() == fields[j]->name()) refuse(fields[i]->name());
      }
    }
    return;
  }
  // The views point at names owned by the schema's fields, which outlive the set because the
  // caller keeps the schema alive for the whole call.
  std::unordered_set<std::string_view> names;
  names.reserve(fields.size());
  for (const auto& field : fields) {
    if (!names.insert(field->name()).second) refuse(field->name());
  }
}

}  // namespace

// ---- frame

BindTimingGuard::BindTimingGuard() noexcept : start_ns_(steady_now_ns()), uncaught_(std::uncaught_exceptions()) {}

// Comparing with the count taken at construction, rather than with zero, keeps a bind that
// succeeds while another exception is unwinding from being counted as failed. Every nested
// bind_select has its own guard, so one statement can record several binds, and an error that
// passes through three levels is recorded three times.
BindTimingGuard::~BindTimingGuard() {
  const int64_t elapsed = steady_now_ns() - start_ns_;
  if (std::uncaught_exceptions() > uncaught_) {
    metrics::sql::bind_failed();
  } else {
    metrics::sql::bind_completed(static_cast<std::uint64_t>(std::max<int64_t>(elapsed, 0)));
  }
}

CteScopeGuard::CteScopeGuard(std::unordered_map<std::string, TableDef>& defs,
                             std::unordered_map<std::string, PlanPtr>& plans, std::vector<std::string>& added)
    : defs_(defs), plans_(plans), added_(added), mark_(added.size()) {}

// Needs added_ to be at least as long as when the mark was taken. expand_view_ therefore puts the
// enclosing list back before it returns or throws.
CteScopeGuard::~CteScopeGuard() {
  // Only the names registered since the bind began: O(1) amortised per name,
  // however many the enclosing scopes hold.
  while (added_.size() > mark_) {
    defs_.erase(added_.back());
    plans_.erase(added_.back());
    added_.pop_back();
  }
}

// ---- tables and the scope

const TableDef& resolve_table(const Catalog& catalog, const ast::TableRef& ref,
                              const std::unordered_map<std::string, TableDef>& scope) {
  if (ref.schema) {
    bind_error("schema-qualified table names not supported: " + *ref.schema + "." + ref.name, ref.loc.offset);
  }
  // Scope comes before catalog, so a CTE or derived table hides a catalog table of the same name.
  if (auto it = scope.find(ref.name); it != scope.end()) return it->second;
  if (const TableDef* table = catalog.get_table(ref.name)) return *table;
  bind_error("table not found: " + ref.name, ref.loc.offset);
}

// Turns a resolved name into its input plan. A scope name must be tested first, because its
// TableDef is only a description of columns; the rows come from the registered plan.
PlanPtr Binder::make_table_plan(const std::string& name, const TableDef& table, int32_t location) const {
  if (auto it = cte_plans_.find(name); it != cte_plans_.end()) {
    if (it->second == nullptr) bind_error("CTE '" + name + "' referenced more than once (not yet supported)", location);
    // Leaves a null pointer under the name rather than removing the entry. That null is what lets
    // the test above recognise a second reference.
    return std::move(it->second);
  }
  if (table.is_logical_view()) return expand_view_(name, table, location);
  if (table.is_lookup()) {
    bind_error("lookup table '" + table.name +
                   "' (connector='lookup') is a keyed enrichment source, not a stream; use it only as the right "
                   "side of a JOIN",
               location);
  }
  // The scan keeps a pointer to the table definition, not a copy, so the catalog's entry must
  // outlive the plan.
  auto scan = std::make_unique<LogicalScan>(&table);
  scan->location = location;
  return scan;
}

// Binds the view's stored query in an empty scope and adapts the result to the declared columns.
// The shared scope is moved aside for the duration and must be restored on every path, since
// guards of the enclosing binds still refer to it.
PlanPtr Binder::expand_view_(const std::string& name, const TableDef& view, int32_t location) const {
  const ast::SelectStmt* query = catalog_.get_view_query(name);
  if (query == nullptr) bind_error("view '" + name + "' has no stored definition", location);
  // The set holds the views currently open, not all views seen. The name is removed when its body
  // is done, so one statement may read a view twice side by side, while a view reached from its
  // own body is refused.
  if (!expanding_views_.insert(name).second) bind_error("recursive / cyclic view reference: '" + name + "'", location);
  // Each view read inside another's body is a level of binding, bounded as
  // the nesting of one text is.
  if (expanding_views_.size() > static_cast<std::size_t>(kMaxNestingDepth)) {
    // restore does not exist yet at this point, so the name has to be taken out by hand before the
    // error leaves.
    expanding_views_.erase(name);
    bind_error("views nested deeper than " + std::to_string(kMaxNestingDepth) + " levels (at '" + name + "')",
               location);
  }

  // The body sees catalog objects only, none of the names of the statement
  // that reads the view.
  ScopeDefs saved_defs = std::move(cte_defs_);
  ScopePlans saved_plans = std::move(cte_plans_);
  std::vector<std::string> saved_added = std::move(scope_added_);
  // A moved-from container is valid but its contents are unspecified; clearing makes the empty
  // scope certain.
  cte_defs_.clear();
  cte_plans_.clear();
  scope_added_.clear();
  const bool saved_consumed = where_consumed_;
  where_consumed_ = false;
  const auto restore = [&] {
    cte_defs_ = std::move(saved_defs);
    cte_plans_ = std::move(saved_plans);
    scope_added_ = std::move(saved_added);
    where_consumed_ = saved_consumed;
    expanding_views_.erase(name);
  };
  PlanPtr plan;
  try {
    plan = bind_select(*query);
  } catch (const TranslationError& e) {
    restore();
    // Offsets inside the body are of the view's own text: the refusal points at the reference.
    throw TranslationError(e.what(), location);
  } catch (...) {
    restore();
    throw;
  }
  restore();
  // Refusals inside the body point at the reference, not at offsets of the view's own text.
  stamp_location(*plan, location, true);

  const SchemaPtr schema = plan->schema();
  // The statement resolved its columns against the view's registered ones;
  // reading a query that no longer yields them would give other columns or nulls.
  if (schema->num_fields() != static_cast<int>(view.columns.size())) {
    bind_error("view '" + name + "' no longer matches its stored query: it declares " +
                   std::to_string(view.columns.size()) + " column(s) but the query now yields " +
                   std::to_string(schema->num_fields()) + "; recreate the view",
               location);
  }
  // Columns are matched by position. If the query yields a, b and the view declares x, b, the
  // projection below reads a under the name x; if all names agree, no extra node is added.
  bool renamed = false;
  for (int i = 0; i < schema->num_fields(); ++i) {
    renamed = renamed || schema->field(i)->name() != view.columns[static_cast<std::size_t>(i)].name;
  }
  if (!renamed) return plan;
  std::vector<ProjectOutput> outputs;
  outputs.reserve(view.columns.size());
  for (int i = 0; i < schema->num_fields(); ++i) {
    const auto& field = schema->field(i);
    outputs.push_back({view.columns[static_cast<std::size_t>(i)].name, column_program(field->name()), field->type()});
  }
  return std::make_unique<LogicalProject>(std::move(plan), std::move(outputs));
}

// Makes a plan readable by name and derives the column list from its schema, which must happen
// before the plan is moved.
void Binder::register_scope_(const std::string& name, PlanPtr plan) const {
  TableDef def;
  def.name = name;
  const SchemaPtr schema = plan->schema();
  def.columns.reserve(static_cast<std::size_t>(schema->num_fields()));
  for (const auto& field : schema->fields()) def.columns.push_back({field->name(), field->type()});
  // The name is recorded only if it was really inserted. Otherwise the guard of this bind would
  // erase an entry that belongs to an enclosing scope.
  if (cte_defs_.emplace(name, std::move(def)).second) scope_added_.push_back(name);
  cte_plans_.emplace(name, std::move(plan));
}

// Prepares one table as an input of a multi-way join. The lookup refusal precedes make_table_plan
// so that the message speaks of the multi-way form instead of the general one.
Binder::BoundRel Binder::bind_base_table_rel(const ast::TableRef& ref) const {
  const TableDef& table = resolve_table(catalog_, ref, cte_defs_);
  if (table.is_lookup()) {
    bind_error("lookup table '" + table.name +
                   "' is not supported inside a multi-way join (v1); use it as the right side of a single JOIN",
               ref.loc.offset);
  }
  BoundRel rel;
  rel.plan = make_table_plan(ref.name, table, ref.loc.offset);
  rel.is_base = true;
  rel.alias = ref.alias.value_or(table.name);
  rel.aliases.insert(rel.alias);
  rel.columns = table.columns;
  // Maps the qualified spelling to the bare column: for a table aliased o with column id, the
  // entry is o.id to id.
  for (const auto& c : table.columns) rel.qualified.emplace(rel.alias + "." + c.name, c.name);
  return rel;
}

// ---- SELECT

int32_t select_location(const ast::SelectStmt& stmt) {
  // The grammar gives a SELECT no position of its own; its first item, or
  // its left arm's, stands for it.
  if (stmt.loc.offset > 0) return stmt.loc.offset;
  if (!stmt.targets.empty()) return stmt.targets.front().loc.offset;
  if (stmt.left) return select_location(*stmt.left);
  return stmt.loc.offset;
}

// Wraps each level of binding in its guards. Names registered by the body disappear when this
// returns, but the plan stays usable because it owns the plans it took from the scope.
PlanPtr Binder::bind_select(const ast::SelectStmt& stmt) const {
  BindTimingGuard timing;
  CteScopeGuard scope(cte_defs_, cte_plans_, scope_added_);
  WhereConsumedScope where(where_consumed_);
  PlanPtr plan = bind_select_body_(stmt);
  stamp_location(*plan, select_location(stmt));
  // Runs at every level, so a CTE or derived table with two columns of one name is refused before
  // anything can refer to it.
  refuse_duplicate_outputs(*plan->schema(), select_location(stmt));
  return plan;
}

PlanPtr Binder::bind_select_body_(const ast::SelectStmt& stmt) const {
  for (const auto& cte : stmt.ctes) {
    // The test covers enclosing scopes too, so an inner WITH cannot reuse an outer name. The query
    // is bound before its name is registered: a CTE sees those listed before it, but not itself.
    if (cte_defs_.contains(cte.name)) bind_error("duplicate CTE name: " + cte.name, cte.loc.offset);
    register_scope_(cte.name, bind_select(*cte.query));
  }
  // Must follow the WITH list, which both arms may read, and precede bind_from_, which refuses a
  // statement without a FROM.
  if (stmt.set_op != ast::SetOpKind::None) return bind_set_operation_(stmt);

  const ast::TableRef ref = bind_from_(stmt);
  const TableDef& table = resolve_table(catalog_, ref, cte_defs_);
  const std::string qualifier = ref.alias.value_or(table.name);

  // The order of these tests decides which binder sees a mixed statement. A subquery in WHERE wins
  // over everything else, then the first scalar subquery in the list, then windows, then grouping.
  // A window call together with GROUP BY thus reaches a window binder, which refuses it by name.
  if (stmt.where && expr_contains_sublink(*stmt.where)) return bind_subquery_select(stmt, table, qualifier, ref);
  for (const auto& item : stmt.targets) {
    const auto* link = std::get_if<std::unique_ptr<ast::SubLink>>(&item.expr);
    if (link != nullptr && (*link)->kind == ast::SubLinkKind::Scalar) {
      return bind_scalar_select_projection(stmt, table, qualifier, ref, **link);
    }
  }
  std::vector<std::size_t> window_items;
  for (std::size_t i = 0; i < stmt.targets.size(); ++i) {
    if (const ast::FunctionCall* call = top_level_call(stmt.targets[i].expr); call != nullptr && call->over) {
      window_items.push_back(i);
    }
  }
  if (!window_items.empty()) return bind_window_select_(stmt, table, qualifier, ref, window_items);
  const bool aggregates = std::any_of(stmt.targets.begin(), stmt.targets.end(),
                                      [](const ast::SelectItem& item) { return contains_aggregate_call(item.expr); }) ||
                          (stmt.having && contains_aggregate_call(*stmt.having));
  if (aggregates || !stmt.group_by.empty()) return bind_grouped_(stmt, table, qualifier, ref);
  return bind_plain_(stmt, table, qualifier, ref);
}

PlanPtr Binder::bind_set_operation_(const ast::SelectStmt& stmt) const {
  const int32_t loc = select_location(stmt);
  if (!stmt.left || !stmt.right) bind_error("set operation is missing a branch", loc);
  // Both arms draw on the same scope, and the left is bound first. A CTE whose plan the left arm
  // took is no longer available to the right one.
  PlanPtr left = bind_select(*stmt.left);
  PlanPtr right = bind_select(*stmt.right);
  const SchemaPtr ls = left->schema();
  const SchemaPtr rs = right->schema();
  if (ls->num_fields() != rs->num_fields()) {
    bind_error("set operation: left and right have different column counts (" + std::to_string(ls->num_fields()) +
                   " vs " + std::to_string(rs->num_fields()) + ")",
               loc);
  }
  for (int i = 0; i < ls->num_fields(); ++i) {
    const auto& lt = ls->field(i)->type();
    const auto& rt = rs->field(i)->type();
    // Types must be equal, with no widening: an int32 column against an int64 column is refused.
    // Column names may differ between the arms.
    if (!lt->Equals(*rt)) {
      bind_error("set operation: column " + std::to_string(i + 1) + " type mismatch (" + lt->ToString() + " vs " +
                     rt->ToString() + ")",
                 loc);
    }
  }
  switch (stmt.set_op) {
    case ast::SetOpKind::UnionAll: return std::make_unique<LogicalUnion>(std::move(left), std::move(right));
    case ast::SetOpKind::Union:
      return std::make_unique<LogicalDistinct>(std::make_unique<LogicalUnion>(std::move(left), std::move(right)));
    // The two flags of LogicalSetOp select EXCEPT over INTERSECT and ALL over distinct, in that
    // order.
    case ast::SetOpKind::Intersect: return std::make_unique<LogicalSetOp>(std::move(left), std::move(right), false, false);
    case ast::SetOpKind::IntersectAll: return std::make_unique<LogicalSetOp>(std::move(left), std::move(right), false, true);
    case ast::SetOpKind::Except: return std::make_unique<LogicalSetOp>(std::move(left), std::move(right), true, false);
    // EXCEPT ALL is the one operation left here, because the caller has already ruled out None.
    default: return std::make_unique<LogicalSetOp>(std::move(left), std::move(right), true, true);
  }
}

// Shared path for FROM clauses that are bound by their own method. The name is checked first, but
// registered only after bind returns, so the clause cannot read itself.
template <typename Clause, typename Bind>
ast::TableRef Binder::bind_from_clause_(const Clause& clause, const std::string& default_name, const std::string& what,
                                        Bind bind) const {
  const std::string name = clause.alias.value_or(default_name);
  if (cte_defs_.contains(name)) bind_error(what + " alias collides with an in-scope name: " + name, clause.loc.offset);
  register_scope_(name, bind(clause));
  return scope_reference(name, clause.loc);
}

// Reduces every FROM form to one table reference. Derived relations are bound and registered here,
// so the caller can resolve the returned name in the same way as a plain table.
ast::TableRef Binder::bind_from_(const ast::SelectStmt& stmt) const {
  if (stmt.from.size() > 1) {
    bind_error("multi-table FROM (joins / cross product) not supported",
               stmt.tables.size() > 1 ? stmt.tables[1].loc.offset : select_location(stmt));
  }
  if (stmt.from.size() == 1) {
    const ast::FromItem& item = stmt.from.front();
    if (const auto* join = std::get_if<std::unique_ptr<ast::JoinClause>>(&item)) return bind_join_(**join);
    if (const auto* derived = std::get_if<std::unique_ptr<ast::SubqueryItem>>(&item)) {
      const ast::SubqueryItem& d = **derived;
      if (d.alias.empty()) bind_error("derived table requires an alias", d.loc.offset);
      if (cte_defs_.contains(d.alias)) {
        bind_error("derived-table alias collides with an in-scope CTE: " + d.alias, d.loc.offset);
      }
      // The rewrite sees this statement as the outer SELECT, and must run before the relation is
      // registered so that the scope describes the columns of the final plan.
      register_scope_(d.alias, apply_rank_filter_rewrite_(bind_select(*d.query), stmt));
      return scope_reference(d.alias, d.loc);
    }
    if (const auto* mr = std::get_if<std::unique_ptr<ast::MatchRecognizeClause>>(&item)) {
      return bind_from_clause_(**mr, "__match_recognize", "MATCH_RECOGNIZE",
                               [&](const auto& c) { return bind_match_recognize(c); });
    }
    if (const auto* ptf = std::get_if<std::unique_ptr<ast::ProcessTableFunctionClause>>(&item)) {
      return bind_from_clause_(**ptf, "__process_table_function", "process table function",
                               [&](const auto& c) { return bind_process_table_function(c); });
    }
    if (const auto* ml = std::get_if<std::unique_ptr<ast::MlPredictClause>>(&item)) {
      return bind_from_clause_(**ml, "__ml_predict", "ML_PREDICT", [&](const auto& c) { return bind_ml_predict(c); });
    }
    if (const auto* vs = std::get_if<std::unique_ptr<ast::VectorSearchClause>>(&item)) {
      return bind_from_clause_(**vs, "__vector_search", "VECTOR_SEARCH",
                               [&](const auto& c) { return bind_vector_search(c); });
    }
  }
  if (stmt.tables.empty()) bind_error("SELECT without FROM not supported", select_location(stmt));
  return stmt.tables.front();
}

PlanPtr Binder::bind_plain_(const ast::SelectStmt& stmt, const TableDef& table, const std::string& qualifier,
                            const ast::TableRef& ref) const {
  std::vector<ProjectOutput> outputs = resolve_select_items(stmt.targets, table, qualifier);
  PlanPtr input = filtered_input_(stmt, table, qualifier, ref, true);
  PlanPtr plan = std::make_unique<LogicalProject>(std::move(input), std::move(outputs));
  // DISTINCT sits beneath the limit, so the limit counts distinct rows: for values 1, 1, 2 with
  // LIMIT 2 the result can hold 1 and 2, where limiting first could leave only 1.
  if (stmt.distinct) plan = std::make_unique<LogicalDistinct>(std::move(plan));
  return wrap_top_n_or_limit(std::move(plan), stmt, table, qualifier);
}

}  // namespace rivul::sql
