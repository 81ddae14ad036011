// One subquery predicate in the WHERE of a single-table SELECT: IN / NOT IN
// (a column or a tuple), [NOT] EXISTS with an outer.col = inner.col
// correlation, or a comparison with a scalar aggregate subquery. The other
// conjuncts filter the outer table first.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "columnar/type.h"
#include "sql/bind/binder.h"
#include "sql/bind/binder_internal.h"

namespace rivul::sql {

namespace {

// Builds the plan for a WHERE that holds a subquery by stacking nodes on the outer table.
// bind_subquery_select splits the WHERE, filters the table scan with the subquery-free conjuncts,
// and then hands that plan by move to the step that fits the remaining conjunct: bind_exists_ or
// bind_in_ for a semi join, or a scalar broadcast built in place. The select list, DISTINCT and
// the row limit go on top of the result. The code relies on bind_error not returning, since
// pointers found null are dereferenced right after the call that reports them.
const ast::SubLink* scalar_link(const ast::Expr& e) {
  const auto* link = std::get_if<std::unique_ptr<ast::SubLink>>(&e);
  return link != nullptr && (*link)->kind == ast::SubLinkKind::Scalar ? link->get() : nullptr;
}

// alias.column, both parts, no star.
const ast::ColumnRef* two_part_column(const ast::Expr& e) {
  const auto* ref = std::get_if<ast::ColumnRef>(&e);
  return ref != nullptr && !ref->star && ref->names.size() == 2 ? ref : nullptr;
}

}  // namespace

// Rejects the clauses that the caller's plan has no step for, so that none is dropped silently.
// The first one found, in the order below, is the one reported.
void refuse_unapplied_clauses(const ast::SelectStmt& sub, std::string_view what, int32_t location) {
  const auto refuse = [&](std::string_view clause) {
    bind_error(std::string(clause) + " is not supported inside " + std::string(what), location);
  };
  // Its names would otherwise fall through to catalog tables of the same name.
  if (!sub.ctes.empty()) refuse("WITH " + sub.ctes.front().name);
  if (sub.distinct) refuse("DISTINCT");
  if (sub.having) refuse("HAVING");
  if (!sub.order_by.empty()) refuse("ORDER BY");
  // Dropping this one would change the answer: EXISTS (... LIMIT 0) is false whatever the table
  // holds.
  if (sub.limit) refuse("LIMIT");
  if (sub.offset) refuse("OFFSET");
}

// The statement must have a WHERE with at least one subquery in it: both stmt.where and the
// conjunct found below are dereferenced without a test.
PlanPtr Binder::bind_subquery_select(const ast::SelectStmt& stmt, const TableDef& table, const std::string& qualifier,
                                     const ast::TableRef& ref) const {
  // Nothing below adds an aggregation step, so grouping has to be refused here.
  if (!stmt.group_by.empty() || stmt.having) {
    bind_error("subquery predicates with GROUP BY / HAVING are not supported yet", expr_loc(*stmt.where));
  }
  std::vector<const ast::Expr*> conjuncts;
  // The conjuncts are pointers into the statement's tree, not copies. For a > 1 AND b IN (SELECT
  // ...) AND c = 2, plain ends up with a > 1 and c = 2, and subquery points at the IN. An OR
  // around a subquery stays one conjunct and is refused further down as an unsupported shape.
  flatten_and(*stmt.where, conjuncts);
  std::vector<const ast::Expr*> plain;
  const ast::Expr* subquery = nullptr;
  for (const ast::Expr* c : conjuncts) {
    if (!expr_contains_sublink(*c)) {
      plain.push_back(c);
    } else if (subquery != nullptr) {
      bind_error("only one subquery predicate per WHERE is supported", expr_loc(*c));
    } else {
      subquery = c;
    }
  }

  PlanPtr outer = make_table_plan(ref.name, table, ref.loc.offset);
  if (!plain.empty()) {
    outer = std::make_unique<LogicalFilter>(std::move(outer),
                                            lower_predicate_conjuncts(plain, table, qualifier).serialize(0));
  }

  bool negated = false;
  // Taken before a NOT is peeled off, so that errors point at the whole predicate.
  const int32_t subquery_loc = expr_loc(*subquery);
  // One NOT is removed and remembered. A second one directly beneath it is still a NotOp, matches
  // neither branch below, and ends in the unsupported shape error.
  if (const auto* n = std::get_if<std::unique_ptr<ast::NotOp>>(subquery)) {
    negated = true;
    subquery = &(*n)->operand;
  }
  PlanPtr plan;
  if (const auto* cmp_ptr = std::get_if<std::unique_ptr<ast::BinaryOp>>(subquery)) {
    const ast::BinaryOp& cmp = **cmp_ptr;
    const int32_t cmp_loc = cmp.loc.offset;
    if (negated) bind_error("NOT over a scalar-subquery comparison is not supported", subquery_loc);
    // The right operand is tried first. If both sides are scalar subqueries, the left one becomes
    // outer_side and fails the column test.
    const ast::SubLink* link = scalar_link(cmp.rhs);
    const ast::Expr* outer_side = &cmp.lhs;
    bool swapped = false;
    if (link == nullptr) {
      link = scalar_link(cmp.lhs);
      outer_side = &cmp.rhs;
      // With the subquery on the left the operator has to be read from the column's side: (SELECT
      // MAX(b) FROM u) > a means a < MAX(b). The flag tells comparison_op_name that the operands
      // changed places.
      swapped = true;
    }
    if (link == nullptr) bind_error("scalar-subquery comparison needs a `(SELECT ...)` operand", cmp_loc);
    const auto* column = std::get_if<ast::ColumnRef>(outer_side);
    if (column == nullptr) bind_error("scalar-subquery comparison: the non-subquery side must be a column", cmp_loc);
    std::string test_column = resolve_value_column_name(*column, table, qualifier);
    ScalarSubplan sub = bind_scalar_aggregate_subplan(*link, table, qualifier);
    plan = std::make_unique<LogicalScalarBroadcast>(std::move(outer), std::move(sub.plan), std::move(test_column),
                                                    std::string(comparison_op_name(cmp.op, swapped)),
                                                    std::move(sub.column));
  } else if (const auto* link_ptr = std::get_if<std::unique_ptr<ast::SubLink>>(subquery)) {
    const ast::SubLink& link = **link_ptr;
    if (link.kind == ast::SubLinkKind::Exists) {
      plan = bind_exists_(link, negated, std::move(outer), qualifier);
    } else if (link.kind == ast::SubLinkKind::Scalar) {
      bind_error("a scalar subquery cannot be used directly as a predicate", link.loc.offset);
    } else {
      // NOT IN has a link kind of its own, so bind_in_ has to combine it with the NOT peeled off
      // above.
      plan = bind_in_(link, negated, std::move(outer), table, qualifier);
    }
  } else {
    bind_error("unsupported subquery predicate shape", subquery_loc);
  }

  // A lone * adds no projection, so the columns of the plan built so far are the output. Any other
  // select list goes through resolve_select_items.
  const bool star_only = stmt.targets.size() == 1 && std::holds_alternative<ast::ColumnRef>(stmt.targets[0].expr) &&
                         std::get<ast::ColumnRef>(stmt.targets[0].expr).star;
  if (star_only) {
    const ast::SelectItem& star = stmt.targets[0];
    if (star.alias) bind_error("SELECT * cannot have an alias", star.loc.offset);
    check_star_qualifier(std::get<ast::ColumnRef>(star.expr), table, qualifier);
  } else {
    plan = std::make_unique<LogicalProject>(std::move(plan), resolve_select_items(stmt.targets, table, qualifier));
  }
  // The statement's own DISTINCT, ORDER BY and LIMIT apply above the filtered rows.
  if (stmt.distinct) plan = std::make_unique<LogicalDistinct>(std::move(plan));
  // This has to wrap the DISTINCT node, not sit under it: for rows 1, 1, 2 with LIMIT 2 the result
  // is 1 and 2, while limiting first would leave only 1.
  return wrap_top_n_or_limit(std::move(plan), stmt, table, qualifier);
}

// Splits the inner WHERE into join key pairs and residual conditions. For o.id = i.oid AND i.qty >
// 5 the keys are id and oid, and i.qty > 5 filters the inner table before the join. With negated
// set, the join keeps the outer rows that have no match.
PlanPtr Binder::bind_exists_(const ast::SubLink& link, bool negated, PlanPtr outer,
                             const std::string& outer_qualifier) const {
  const int32_t loc = link.loc.offset;
  const ast::SelectStmt& sub = *link.subquery;
  // Runs before the general shape test so that its more specific error comes first; the size test
  // guards front().
  if (sub.from.size() == 1) refuse_lifted_clause(sub.from.front(), "in an EXISTS subquery");
  if (sub.tables.size() != 1 || sub.from.size() != 1 || sub.set_op != ast::SetOpKind::None || !sub.group_by.empty()) {
    bind_error("EXISTS subquery must be a single-table SELECT (decorrelation-lite)", loc);
  }
  refuse_unapplied_clauses(sub, "an EXISTS subquery", loc);
  const ast::TableRef& inner_ref = sub.tables.front();
  const TableDef& inner = resolve_table(catalog_, inner_ref, cte_defs_);
  // An alias replaces the table name: after FROM u AS i, only i.x counts as an inner column in the
  // key matching below.
  const std::string inner_qualifier = inner_ref.alias.value_or(inner.name);

  std::vector<const ast::Expr*> conjuncts;
  if (sub.where) flatten_and(*sub.where, conjuncts);
  std::vector<std::string> outer_keys;
  std::vector<std::string> inner_keys;
  std::vector<const ast::Expr*> residuals;
  for (const ast::Expr* c : conjuncts) {
    const auto* b = std::get_if<std::unique_ptr<ast::BinaryOp>>(c);
    // r is looked up only when l was found, so a non-null r implies an equality with two qualified
    // columns. A bare id = oid therefore never becomes a key and lands in the residuals.
    const ast::ColumnRef* l = b != nullptr && (*b)->op == ast::CompareKind::Eq ? two_part_column((*b)->lhs) : nullptr;
    const ast::ColumnRef* r = l != nullptr ? two_part_column((*b)->rhs) : nullptr;
    // Both spellings, o.id = i.oid and i.oid = o.id, give the same pair. The two key vectors grow
    // together, and equal indexes belong to one equality.
    if (r != nullptr && l->names[0] == outer_qualifier && r->names[0] == inner_qualifier) {
      outer_keys.push_back(l->names[1]);
      inner_keys.push_back(r->names[1]);
    } else if (r != nullptr && r->names[0] == outer_qualifier && l->names[0] == inner_qualifier) {
      outer_keys.push_back(r->names[1]);
      inner_keys.push_back(l->names[1]);
    } else {
      // This also catches conditions such as o.id < i.oid, which the outer column check below then
      // refuses.
      residuals.push_back(c);
    }
  }
  if (outer_keys.empty()) {
    bind_error("EXISTS subquery must have at least one `outer.col = inner.col` correlation (decorrelation-lite)", loc);
  }
  for (const ast::Expr* residual : residuals) {
    // Residuals are lowered against the inner table alone, so a reference to the outer query has
    // to be caught first. No outer TableDef is passed in, hence the qualifier also serves as the
    // outer table's name.
    refuse_outer_columns(*residual, inner_qualifier, outer_qualifier, outer_qualifier,
                         "EXISTS reads the outer query only through `outer.col = inner.col` equalities ANDed in "
                         "its WHERE");
  }
  PlanPtr build = make_table_plan(inner_ref.name, inner, inner_ref.loc.offset);
  if (!residuals.empty()) {
    build = std::make_unique<LogicalFilter>(std::move(build),
                                            lower_predicate_conjuncts(residuals, inner, inner_qualifier).serialize(0));
  }
  return std::make_unique<LogicalSemiJoin>(std::move(outer), std::move(build), std::move(outer_keys),
                                           std::move(inner_keys), negated, false);
}

// Unlike EXISTS, the subquery is bound as a full SELECT of its own, and the join matches the
// tested columns with its output columns by position.
PlanPtr Binder::bind_in_(const ast::SubLink& link, bool negated, PlanPtr outer, const TableDef& table,
                         const std::string& qualifier) const {
  const int32_t loc = link.loc.offset;
  // NOT IN and an outer NOT cancel out: NOT (a NOT IN ...) gives true != true, which is false, a
  // plain semi join. Exactly one of the two gives an anti join.
  const bool anti = (link.kind == ast::SubLinkKind::NotIn) != negated;
  if (link.subquery->tables.size() == 1) {
    const ast::TableRef& inner = link.subquery->tables.front();
    refuse_outer_columns(*link.subquery, inner.alias.value_or(inner.name), table.name, qualifier,
                         "an IN subquery is computed once for all rows; join the tables instead");
  }
  PlanPtr build = bind_select(*link.subquery);
  // Fetched while build is still owned here; it is moved into the join at the end.
  const SchemaPtr schema = build->schema();
  std::vector<std::string> left_keys;
  std::vector<std::string> right_keys;
  // An empty test_row marks the single-column form, where the tested expression is in link.test.
  if (link.test_row.empty()) {
    const auto* column = link.test ? std::get_if<ast::ColumnRef>(&*link.test) : nullptr;
    if (column == nullptr) bind_error("IN-subquery test expression must be a column reference", loc);
    left_keys.push_back(resolve_value_column_name(*column, table, qualifier));
    if (schema->num_fields() != 1) bind_error("IN-subquery must select exactly one column", loc);
    right_keys.push_back(schema->field(0)->name());
  } else {
    // This must come before the loop, which indexes the schema by tuple position. For (x, y) IN
    // (SELECT a, b ...) the left keys are x, y and the right keys a, b.
    if (static_cast<std::size_t>(schema->num_fields()) != link.test_row.size()) {
      bind_error("multi-column IN: the left tuple and the subquery must have the same number of columns", loc);
    }
    for (std::size_t i = 0; i < link.test_row.size(); ++i) {
      const auto* column = std::get_if<ast::ColumnRef>(&link.test_row[i]);
      if (column == nullptr) bind_error("multi-column IN: each left tuple element must be a column reference", loc);
      left_keys.push_back(resolve_value_column_name(*column, table, qualifier));
      right_keys.push_back(schema->field(static_cast<int>(i))->name());
    }
  }
  return std::make_unique<LogicalSemiJoin>(std::move(outer), std::move(build), std::move(left_keys),
                                           std::move(right_keys), anti, true);
}

}  // namespace rivul::sql
