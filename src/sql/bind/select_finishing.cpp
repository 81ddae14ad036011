// The finishing steps of SELECT binding: a scalar subquery in the SELECT list,
// ORDER BY / LIMIT / OFFSET, and the expression rewriter.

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

namespace col = rivul::columnar;
using config::JsonValue;

// Covers three jobs of SELECT binding: copying an expression tree with replacements, putting
// ordering and row limits on a plan, and adding the value of a single-aggregate subquery to the
// rows of a query. Plans grow from the inside out, with each step moving the plan so far into a
// new outer node. bind_scalar_select_projection runs the longest chain: table, optional filter,
// scalar value, projection, optional distinct, then wrap_top_n_or_limit. It takes the subquery's
// own plan, column name and type from bind_scalar_aggregate_subplan. Shapes that cannot be bound
// stop at bind_error with a source position.
template <typename T, typename... Fields>
ast::Expr node(Fields&&... fields) {
  // The braces fill T's fields by position, so the calls below depend on the order in which the
  // AST structs declare them.
  return ast::Expr(std::make_unique<T>(T{std::forward<Fields>(fields)...}));
}

// Recurses with rewrite_expression: the lists it copies hold expressions whose own children are
// rewritten in turn. Order and length are kept.
std::vector<ast::Expr> rewrite_all(const std::vector<ast::Expr>& exprs, const RewriteCallback& callback) {
  std::vector<ast::Expr> out;
  out.reserve(exprs.size());
  for (const auto& e : exprs) out.push_back(rewrite_expression(e, callback));
  return out;
}

// Only an empty index list means absent, so a name carried by several fields counts as present. A
// null schema has no fields.
bool has_field(const SchemaPtr& schema, const std::string& name) {
  return schema != nullptr && !schema->GetAllFieldIndices(name).empty();
}

}  // namespace

// Builds a new tree and leaves expr untouched. The callback sees a node before its children, and
// its replacement is taken as it stands, without a further descent. If it replaces sum(x) in
// sum(x) + 1, it is not asked about that x, while the 1 is still visited.
ast::Expr rewrite_expression(const ast::Expr& expr, const RewriteCallback& callback) {
  if (std::optional<ast::Expr> replacement = callback(expr)) return std::move(*replacement);
  const auto rw = [&](const ast::Expr& e) { return rewrite_expression(e, callback); };
  return std::visit(
      [&](const auto& n) -> ast::Expr {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, std::unique_ptr<ast::BinaryOp>>) {
          return node<ast::BinaryOp>(n->op, rw(n->lhs), rw(n->rhs), n->loc);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<ast::LogicalOp>>) {
          return node<ast::LogicalOp>(n->op, rewrite_all(n->operands, callback), n->loc);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<ast::NotOp>>) {
          return node<ast::NotOp>(rw(n->operand), n->loc);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<ast::IsNullOp>>) {
          return node<ast::IsNullOp>(rw(n->operand), n->negated, n->loc);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<ast::ArithOp>>) {
          return node<ast::ArithOp>(n->op, rewrite_all(n->operands, callback), n->loc);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<ast::FunctionCall>>) {
          // Reached only when the callback left the call alone, so a caller that accepts window
          // functions has to replace them itself. Past this check there is no OVER part, which is
          // why the copy gets nullptr for it.
          if (n->over) {
            bind_error("window function " + n->name + "() OVER (...) is not supported in this position", n->loc.offset);
          }
          return node<ast::FunctionCall>(n->name, rewrite_all(n->args, callback), nullptr, n->distinct, n->loc);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<ast::CastOp>>) {
          return node<ast::CastOp>(rw(n->operand), n->target, n->modifiers, n->loc);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<ast::CaseExpr>>) {
          auto c = std::make_unique<ast::CaseExpr>();
          c->loc = n->loc;
          for (const auto& b : n->branches) c->branches.push_back({rw(b.when), rw(b.then), b.loc});
          // A CASE without ELSE stays without one in the copy; the absence is not turned into a
          // NULL literal.
          if (n->else_result) c->else_result = rw(*n->else_result);
          return ast::Expr(std::move(c));
        } else if constexpr (std::is_same_v<T, std::unique_ptr<ast::SubLink>>) {
          // As with window calls, the callback has the first chance to replace a subquery; one
          // that it passes over ends the rewrite here.
          bind_error("a subquery is not supported in this position", n->loc.offset);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<ast::ArrayLiteral>>) {
          return node<ast::ArrayLiteral>(rewrite_all(n->elements, callback), n->loc);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<ast::Subscript>>) {
          return node<ast::Subscript>(rw(n->base), rw(n->index), n->loc);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<ast::RowConstructor>>) {
          return node<ast::RowConstructor>(rewrite_all(n->fields, callback), n->names, n->loc);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<ast::FieldAccess>>) {
          return node<ast::FieldAccess>(rw(n->base), n->field, n->loc);
        } else {
          // Copies the alternative by value. A new AST node held by unique_ptr would fail to
          // compile here until it gets its own branch, because unique_ptr cannot be copied.
          return ast::Expr(n);  // column references and literals
        }
      },
      expr);
}

int32_t sort_item_loc(const ast::SortItem& item) {
  // The parser gives a sort entry no position of its own; its expression has one.
  return item.loc.offset >= 0 ? item.loc.offset : expr_loc(item.expr);
}

// ORDER BY with LIMIT gives a LogicalTopN, LIMIT alone a LogicalLimit, and neither returns the
// plan unchanged. Sort keys are names in the plan's output, so the plan must already have its
// final columns.
PlanPtr wrap_top_n_or_limit(PlanPtr plan, const ast::SelectStmt& stmt, const TableDef& table,
                            std::string_view qualifier) {
  const int32_t loc = select_location(stmt);
  if (!stmt.order_by.empty()) {
    if (!stmt.limit) {
      bind_error("ORDER BY requires LIMIT in a streaming SELECT (unbounded sort buffer)",
                 sort_item_loc(stmt.order_by.front()));
    }
    // Fetched while plan is still owned here; it is moved into the new node further down.
    const SchemaPtr schema = plan->schema();
    std::vector<std::string> keys;
    std::vector<bool> descending;
    for (const auto& item : stmt.order_by) {
      const int32_t item_loc = sort_item_loc(item);
      const auto* ref = std::get_if<ast::ColumnRef>(&item.expr);
      if (ref == nullptr) bind_error("ORDER BY entry must be a column reference", item_loc);
      if (ref->star || ref->names.empty()) bind_error("ORDER BY entry must be a bare column name", item_loc);
      // Starts from the last part of the name, so o.price looks for "price" unless the two-part
      // case below finds a better match.
      std::string key = ref->names.back();
      if (ref->names.size() == 2) {
        const std::string& q = ref->names[0];
        std::string flattened = q + "_" + key;
        // The joined name wins when the output has it: for o.price, a field "o_price" is chosen
        // even if "price" exists as well.
        if (has_field(schema, flattened)) {
          key = std::move(flattened);
        } else if (q != table.name && q != qualifier && find_referenced_column(*ref, table, qualifier) == nullptr) {
          bind_error("unknown table qualifier: " + q, item_loc);
        }
      }
      if (!has_field(schema, key)) {
        bind_error("ORDER BY column '" + key + "' is not in the SELECT output", item_loc);
      }
      // keys and descending are parallel lists, so both must grow by one entry in each round.
      keys.push_back(std::move(key));
      descending.push_back(item.descending);
    }
    return std::make_unique<LogicalTopN>(std::move(plan), std::move(keys), std::move(descending), *stmt.limit,
                                         stmt.offset.value_or(0));
  }
  if (stmt.limit) return std::make_unique<LogicalLimit>(std::move(plan), *stmt.limit, stmt.offset.value_or(0));
  // Reached only without ORDER BY and without LIMIT, so an OFFSET left at this point has no node
  // to carry it.
  if (stmt.offset) bind_error("OFFSET requires LIMIT in a streaming SELECT", loc);
  return plan;
}

// Binds the subquery against its own table and returns a plan with a single output column, plus
// that column's name and type. The outer table and name serve only to refuse references to the
// outer query.
Binder::ScalarSubplan Binder::bind_scalar_aggregate_subplan(const ast::SubLink& link, const TableDef& outer_table,
                                                            std::string_view outer) const {
  const int32_t loc = link.loc.offset;
  const ast::SelectStmt& sub = *link.subquery;
  // Comes before the general shape test, so that such a clause gets its specific message. The size
  // check guards front() on an empty FROM list.
  if (sub.from.size() == 1) refuse_lifted_clause(sub.from.front(), "in a scalar subquery");
  // Past this test there is one table and one target, which the indexing with [0] below relies on.
  if (sub.tables.size() != 1 || sub.from.size() != 1 || !sub.group_by.empty() ||
      sub.set_op != ast::SetOpKind::None || sub.targets.size() != 1) {
    bind_error("scalar subquery must be `SELECT <agg>(col) FROM table [WHERE ...]`", loc);
  }
  refuse_unapplied_clauses(sub, "a scalar subquery", loc);
  const ast::TableRef& ref = sub.tables[0];
  const TableDef& table = resolve_table(catalog_, ref, cte_defs_);
  const std::string qualifier = ref.alias.value_or(table.name);
  // Runs before the subquery's expressions are bound, so a reference to the outer table meets this
  // explanation first.
  refuse_outer_columns(sub, qualifier, outer_table.name, outer,
                       "a scalar subquery is computed once for every row; join the tables instead");
  const ast::SelectItem& item = sub.targets[0];
  // One object serves the whole function: extract_aggregate gets it, and afterwards it supplies
  // the columns and projects the input. A fresh one at a later step would not have been through
  // the extraction.
  AggregateArguments arguments(table, qualifier);
  AggregateExtraction agg = extract_aggregate(item.expr, table, qualifier, &arguments);
  if (!agg.is_aggregate) bind_error("scalar subquery must select a single aggregate (e.g. avg(x))", loc);

  // The commas of a user aggregate's columns stay in this name.
  std::string name = item.alias                           ? *item.alias
                     : arguments.hides(agg.input_column)  ? agg.fn + "_value"
                     : agg.input_column.empty()          ? agg.fn + "_star"
                                                         : agg.fn + "_" + agg.input_column;
  // The name is worked out beforehand because agg is moved away here. Without an alias, avg over a
  // column x that is not hidden is called avg_x, and a count with no input column count_star.
  AggregateOutput out = aggregate_output_of(std::move(agg), std::move(name), arguments.columns());

  PlanPtr input = make_table_plan(ref.name, table, ref.loc.offset);
  if (sub.where) {
    // The filter sits below the aggregate, so WHERE chooses the rows that are aggregated.
    input = std::make_unique<LogicalFilter>(std::move(input), lower_predicate(*sub.where, table, qualifier).serialize(0));
  }
  // Passes a copy of out, which is still needed for the result's name, type and schema.
  input = arguments.project(std::move(input), {out}, {});
  ScalarSubplan result;
  // Name and type are copied before out is moved into the aggregate list.
  result.column = out.name;
  result.type = out.type;
  SchemaPtr schema = col::schema({col::field(out.name, out.type)});
  std::vector<AggregateOutput> aggregates;
  aggregates.push_back(std::move(out));
  // The empty key list makes this one aggregate over the whole input, without groups.
  result.plan = std::make_unique<LogicalAggregate>(std::move(input), std::vector<std::string>{},
                                                   std::move(aggregates), std::move(schema));
  return result;
}

// scalar must be the very node inside stmt.targets, not a copy, because the loop over the targets
// recognises it by address.
PlanPtr Binder::bind_scalar_select_projection(const ast::SelectStmt& stmt, const TableDef& table,
                                              const std::string& qualifier, const ast::TableRef& ref,
                                              const ast::SubLink& scalar) const {
  if (!stmt.group_by.empty() || stmt.having) {
    bind_error("a scalar subquery in the SELECT list with GROUP BY / HAVING is not supported", scalar.loc.offset);
  }
  if (stmt.set_op != ast::SetOpKind::None) {
    bind_error("a scalar subquery in the SELECT list with set operations is not supported", scalar.loc.offset);
  }
  PlanPtr input = make_table_plan(ref.name, table, ref.loc.offset);
  if (stmt.where) {
    input = std::make_unique<LogicalFilter>(std::move(input), lower_predicate(*stmt.where, table, qualifier).serialize(0));
  }
  // The subquery has its own table plan and its own WHERE; the filter put on the outer input does
  // not narrow the rows it aggregates.
  ScalarSubplan sub = bind_scalar_aggregate_subplan(scalar, table, qualifier);
  const std::string value_column = sub.column;
  const DataTypePtr value_type = sub.type;
  PlanPtr plan = std::make_unique<LogicalScalarProject>(std::move(input), std::move(sub.plan), value_column, value_type);

  std::vector<ProjectOutput> outputs;
  for (const auto& item : stmt.targets) {
    if (const auto* link = std::get_if<std::unique_ptr<ast::SubLink>>(&item.expr)) {
      // Compares addresses, so a second subquery is refused even if its text equals the first.
      if (link->get() != &scalar) bind_error("only one scalar subquery in the SELECT list is supported", item.loc.offset);
      // The subquery's value is read as a column of the node below. SELECT id, (SELECT avg(x) FROM
      // t) gives that output the name avg_x when x is not hidden and no alias is set.
      outputs.push_back({item.alias.value_or(value_column), column_program(value_column), value_type});
      continue;
    }
    // Other targets are bound against the outer table, and appending in target order keeps the
    // column order of the SELECT list.
    append_select_item_outputs(item, table, qualifier, outputs);
  }
  plan = std::make_unique<LogicalProject>(std::move(plan), std::move(outputs));
  // DISTINCT, ORDER BY and LIMIT apply here as in every other SELECT; leaving
  // them out would return rows the query excludes.
  if (stmt.distinct) plan = std::make_unique<LogicalDistinct>(std::move(plan));
  // Goes outside the distinct node, so LIMIT counts distinct rows: values 1, 1, 2 with LIMIT 2
  // give 1 and 2. ORDER BY can also name the subquery's column, since the projection is already in
  // place.
  return wrap_top_n_or_limit(std::move(plan), stmt, table, qualifier);
}

}  // namespace rivul::sql
