// JOIN in FROM: equi, interval and lookup joins of two base tables, and
// multi-way INNER equi joins over nested joins and derived tables. The join is
// registered as the relation "__join", whose columns are alias_column.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "columnar/type.h"
#include "sql/bind/binder.h"
#include "sql/bind/binder_internal.h"
#include "sql/catalog/catalog.h"

namespace rivul::sql {

namespace {

namespace col = rivul::columnar;

// Turns a JOIN into a plan, registers it under this one name and returns a TableRef to it, so the
// join can be read like a table. Two base tables take the pairwise path in bind_join_, which
// yields an equi, interval or lookup join. If either side is a derived table or nested join,
// bind_join_clause_rel_ and bind_join_rel call each other down the tree and build equi joins from
// the leaves up. On that path each BoundRel carries a map from "alias.column" to the flattened
// column name, which is how an outer ON finds a column of an inner join.
constexpr const char* kJoinName = "__join";

// Converts by number, so both enums must give the same value to the same kind; inserting a kind in
// only one of them would silently change the join type.
JoinType join_type_of(ast::JoinKind kind) { return static_cast<JoinType>(static_cast<int32_t>(kind)); }

std::string alias_of(const ast::TableRef& ref, const TableDef& table) { return ref.alias.value_or(table.name); }

// Left columns come first, then right. Tables a(k, v) and b(k) give a_k, a_v, b_k, so a name
// shared by both sides stays distinct.
SchemaPtr joined_schema(const TableDef& left, const std::string& left_alias, const TableDef& right,
                        const std::string& right_alias) {
  col::FieldVector fields;
  fields.reserve(left.columns.size() + right.columns.size());
  for (const auto& c : left.columns) fields.push_back(col::field(left_alias + "_" + c.name, c.type));
  for (const auto& c : right.columns) fields.push_back(col::field(right_alias + "_" + c.name, c.type));
  return col::schema(std::move(fields));
}

struct KeyPair {
  std::string left;
  std::string right;
};

// a.x = b.y read as (left key, right key) by the aliases; none when the
// qualifiers are not one of each side.
std::optional<KeyPair> oriented_keys(const ast::BinaryOp& eq, const std::string& left_alias,
                                     const std::string& right_alias) {
  auto [q1, c1] = qualified_column(eq.lhs);
  auto [q2, c2] = qualified_column(eq.rhs);
  if (q1 == left_alias && q2 == right_alias) return KeyPair{std::move(c1), std::move(c2)};
  // Written the other way round, the columns are swapped so that KeyPair::left belongs to the left
  // table: with aliases a and b, b.y = a.x gives {x, y}.
  if (q1 == right_alias && q2 == left_alias) return KeyPair{std::move(c2), std::move(c1)};
  return std::nullopt;
}

// Gives null for any other expression; the result borrows from the tree.
const ast::BinaryOp* equality(const ast::Expr& e) {
  const auto* b = std::get_if<std::unique_ptr<ast::BinaryOp>>(&e);
  return b != nullptr && (*b)->op == ast::CompareKind::Eq ? b->get() : nullptr;
}

// Keeps out comparisons such as a.k = 5, which have an equality but no pair of join keys.
bool both_columns(const ast::BinaryOp& b) {
  return std::holds_alternative<ast::ColumnRef>(b.lhs) && std::holds_alternative<ast::ColumnRef>(b.rhs);
}

// a.k = b.k AND a.ts BETWEEN b.ts + low AND b.ts + high, in either order.
std::optional<IntervalJoinShape> interval_shape(const ast::Expr& on, const std::string& left_alias,
                                                const std::string& right_alias) {
  const auto* logical = std::get_if<std::unique_ptr<ast::LogicalOp>>(&on);
  // Exactly two operands, so a further ANDed condition makes the shape fail instead of being
  // dropped.
  if (logical == nullptr || (*logical)->op != ast::LogicalKind::And || (*logical)->operands.size() != 2) {
    return std::nullopt;
  }
  const ast::FunctionCall* between = nullptr;
  const ast::BinaryOp* eq = nullptr;
  // Accepts the operands in either order. Two equalities leave between null, and the shape is
  // refused below.
  for (const auto& operand : (*logical)->operands) {
    const auto* call = std::get_if<std::unique_ptr<ast::FunctionCall>>(&operand);
    if (call != nullptr && (*call)->name == "between") {
      between = call->get();
    } else if (const ast::BinaryOp* b = equality(operand)) {
      eq = b;
    }
  }
  if (between == nullptr || eq == nullptr) return std::nullopt;
  std::optional<KeyPair> keys = oriented_keys(*eq, left_alias, right_alias);
  if (!keys || between->args.size() != 3) return std::nullopt;
  auto [time_alias, left_time] = qualified_column(between->args[0]);
  // The tested time must come from the left table; b.ts BETWEEN a.ts + low AND a.ts + high is not
  // turned around.
  if (time_alias != left_alias) return std::nullopt;
  const std::optional<OffsetMatch> lo = match_ts_plus_offset(between->args[1]);
  const std::optional<OffsetMatch> hi = match_ts_plus_offset(between->args[2]);
  // Both bounds must offset the same right-hand column, since the shape has room for only one
  // right time.
  if (!lo || !hi || lo->alias != right_alias || hi->alias != right_alias || lo->column != hi->column) {
    return std::nullopt;
  }
  // The offsets are not compared here; bind_join_ refuses a low one above the high one.
  return IntervalJoinShape{left_alias,           right_alias, std::move(keys->left), std::move(keys->right),
                           std::move(left_time), lo->column,  lo->offset_ms,         hi->offset_ms};
}

}  // namespace

// Although const, this adds an entry to the scope through register_scope_. The returned reference
// carries just the reserved name and the join's position, so it is of use only while that entry is
// in scope.
ast::TableRef Binder::bind_join_(const ast::JoinClause& join) const {
  const int32_t loc = join.loc.offset;
  refuse_lifted_clause(join.left, "as a JOIN operand");
  refuse_lifted_clause(join.right, "as a JOIN operand");
  const auto* left_ref = std::get_if<ast::TableRef>(&join.left);
  const auto* right_ref = std::get_if<ast::TableRef>(&join.right);
  // Every path out of this method ends here, so the reserved name is checked in one place before
  // it is registered.
  const auto register_join = [&](PlanPtr plan) {
    if (cte_defs_.contains(kJoinName)) bind_error("reserved join alias '__join' collides with an in-scope name", loc);
    register_scope_(kJoinName, std::move(plan));
    ast::TableRef ref;
    ref.name = kJoinName;
    ref.loc = join.loc;
    return ref;
  };

  if (left_ref == nullptr || right_ref == nullptr) {
    // Covers the outermost join only; bind_join_clause_rel_ repeats the test for joins nested
    // below it.
    if (join.kind != ast::JoinKind::Inner) {
      bind_error(
          "outer/full joins with a non-base side (a derived table or nested join) are not supported yet (v1); only "
          "INNER joins may have such a side",
          loc);
    }
    BoundRel rel = bind_join_clause_rel_(join);
    // Only the plan is kept: its columns already have their flattened names, so the alias maps are
    // no longer needed.
    return register_join(std::move(rel.plan));
  }

  const TableDef& left = resolve_table(catalog_, *left_ref, cte_defs_);
  const TableDef& right = resolve_table(catalog_, *right_ref, cte_defs_);
  const std::string left_alias = alias_of(*left_ref, left);
  const std::string right_alias = alias_of(*right_ref, right);
  // Must precede the dereference on the next line.
  if (!join.on) bind_error("JOIN requires an ON clause", loc);
  const int32_t on_loc = expr_loc(*join.on);

  std::optional<KeyPair> equi;
  if (const ast::BinaryOp* eq = equality(*join.on); eq != nullptr && both_columns(*eq)) {
    equi = oriented_keys(*eq, left_alias, right_alias);
  }
  std::optional<IntervalJoinShape> interval;
  // Tried only when the plain equality fails, so past the next check exactly one of equi and
  // interval is set. The branches below rely on that.
  if (!equi) interval = interval_shape(*join.on, left_alias, right_alias);
  if (!equi && !interval) {
    bind_error("JOIN ON must be either 'a.k = b.k' or 'a.k = b.k AND a.ts BETWEEN b.ts + low AND b.ts + high'", on_loc);
  }
  // Offsets of 10000 and 5000 ms are refused because no time could lie between them. Equal offsets
  // pass and ask for one exact distance.
  if (interval && interval->lower_offset_ms > interval->upper_offset_ms) {
    bind_error("JOIN ON: the BETWEEN of an interval join needs its low bound at or below its high bound, not " +
                   std::to_string(interval->lower_offset_ms) + " ms above " +
                   std::to_string(interval->upper_offset_ms) + " ms",
               on_loc);
  }
  SchemaPtr schema = joined_schema(left, left_alias, right, right_alias);

  // Once these first two tests pass, the lookup table is known to be on the right, and the code
  // below treats it so.
  if (left.is_lookup() || right.is_lookup()) {
    if (left.is_lookup() && right.is_lookup()) bind_error("a lookup join needs exactly one lookup table, not two", loc);
    if (left.is_lookup()) {
      bind_error("the lookup table must be on the right of the JOIN (stream JOIN lookup_table); move '" + left.name +
                     "' to the right side",
                 loc);
    }
    // Rules out the interval form, so equi can be dereferenced below.
    if (!equi) bind_error("a lookup join requires an equality ON clause 'stream.key = lookup.key'", on_loc);
    // These kinds would have to emit unmatched lookup rows, which cannot be known when the table
    // is read only per stream row.
    if (join.kind == ast::JoinKind::Right || join.kind == ast::JoinKind::Full) {
      bind_error("only INNER and LEFT joins are supported against a lookup table", loc);
    }
    const auto function = right.properties.find("function");
    // An empty value is treated like a missing one, and the error points at the lookup table
    // instead of the JOIN.
    if (function == right.properties.end() || function->second.empty()) {
      bind_error("lookup table '" + right.name + "' must set a function= property naming a registered async lookup",
                 right_ref->loc.offset);
    }
    // These names are without prefix, unlike those in schema; the aliases are passed separately.
    std::vector<std::string> stream_columns;
    for (const auto& c : left.columns) stream_columns.push_back(c.name);
    std::vector<std::string> lookup_columns;
    for (const auto& c : right.columns) lookup_columns.push_back(c.name);
    // The lookup table is read per row through its function, never as a stream.
    return register_join(std::make_unique<LogicalLookupJoin>(
        make_table_plan(left_ref->name, left, left_ref->loc.offset), function->second, left_alias, right_alias,
        std::move(stream_columns), std::move(lookup_columns), std::move(equi->right),
        join.kind == ast::JoinKind::Left, std::move(schema)));
  }

  // Built only after the lookup branch has returned, because a lookup table must not get a plan
  // that reads it as a stream.
  PlanPtr left_plan = make_table_plan(left_ref->name, left, left_ref->loc.offset);
  PlanPtr right_plan = make_table_plan(right_ref->name, right, right_ref->loc.offset);
  if (interval) {
    IntervalJoinShape& s = *interval;
    // Both plans and the schema are moved from here, so this branch has to return before the equi
    // join below uses them.
    return register_join(std::make_unique<LogicalIntervalJoin>(
        std::move(left_plan), std::move(right_plan), std::move(s.left_alias), std::move(s.right_alias),
        std::move(s.left_key), std::move(s.right_key), std::move(s.left_time), std::move(s.right_time),
        s.lower_offset_ms, s.upper_offset_ms, std::move(schema), join_type_of(join.kind)));
  }
  // Reached only with equi set, since the interval case has returned.
  return register_join(std::make_unique<LogicalEquiJoin>(std::move(left_plan), std::move(right_plan), left_alias,
                                                         right_alias, std::move(equi->left), std::move(equi->right),
                                                         std::move(schema), join_type_of(join.kind)));
}

// Binds one operand of a multi-way join. A derived table is registered under its alias and then
// bound as if it were a base table; a nested join recurses through bind_join_clause_rel_.
Binder::BoundRel Binder::bind_join_rel(const ast::FromItem& item) const {
  if (const auto* table = std::get_if<ast::TableRef>(&item)) return bind_base_table_rel(*table);
  if (const auto* derived = std::get_if<std::unique_ptr<ast::SubqueryItem>>(&item)) {
    const ast::SubqueryItem& d = **derived;
    const int32_t loc = d.loc.offset;
    if (d.alias.empty()) bind_error("derived table requires an alias", loc);
    // The alias becomes a scope entry that is looked up by name, so it may match neither an
    // existing entry nor, as tested next, a catalog table.
    if (cte_defs_.contains(d.alias)) bind_error("derived-table alias collides with an in-scope table or CTE: " + d.alias, loc);
    if (catalog_.get_table(d.alias) != nullptr) {
      bind_error("derived-table alias '" + d.alias + "' collides with a base table of the same name; rename the alias",
                 loc);
    }
    // The inner query is bound before the alias is registered, so it cannot refer to itself.
    register_scope_(d.alias, bind_select(*d.query));
    ast::TableRef ref;
    ref.name = d.alias;
    // Set explicitly so that the columns are qualified by the derived table's alias.
    ref.alias = d.alias;
    ref.loc = d.loc;
    return bind_base_table_rel(ref);
  }
  refuse_lifted_clause(item, "as a JOIN operand");
  const auto* join = std::get_if<std::unique_ptr<ast::JoinClause>>(&item);
  if (join == nullptr) {
    bind_error("only base tables and nested INNER joins are supported inside a multi-way join (v1)",
               ast::offset_of(item));
  }
  return bind_join_clause_rel_(**join);
}

Binder::BoundRel Binder::bind_join_clause_rel_(const ast::JoinClause& join) const {
  const int32_t loc = join.loc.offset;
  // Also catches an outer join nested inside an INNER one, which bind_join_ does not look at.
  if (join.kind != ast::JoinKind::Inner) bind_error("multi-way joins support INNER joins only (v1)", loc);
  if (!join.on) bind_error("JOIN requires an ON clause", loc);
  BoundRel left = bind_join_rel(join.left);
  BoundRel right = bind_join_rel(join.right);
  const int32_t on_loc = expr_loc(*join.on);
  const ast::BinaryOp* eq = equality(*join.on);
  if (eq == nullptr || !both_columns(*eq)) bind_error("multi-way JOIN ON must be 'left.col = right.col' (v1)", on_loc);
  auto [q1, c1] = qualified_column(eq->lhs);
  auto [q2, c2] = qualified_column(eq->rhs);
  std::string left_name;
  std::string right_name;
  // A side may cover several aliases. For (a JOIN b) JOIN c ON c.k = b.k, the left side holds a
  // and b, so the second branch applies and gives left_name "b.k" and right_name "c.k".
  if (left.aliases.contains(q1) && right.aliases.contains(q2)) {
    left_name = q1 + "." + c1;
    right_name = q2 + "." + c2;
  } else if (left.aliases.contains(q2) && right.aliases.contains(q1)) {
    left_name = q2 + "." + c2;
    right_name = q1 + "." + c1;
  } else {
    bind_error("multi-way JOIN ON must equate one qualified column from each joined side (e.g. a.k = b.k)", on_loc);
  }
  const auto left_key = left.qualified.find(left_name);
  const auto right_key = right.qualified.find(right_name);
  // The alias test proves only that the qualifier is known; this one proves that the column
  // exists.
  if (left_key == left.qualified.end() || right_key == right.qualified.end()) {
    bind_error("multi-way JOIN ON references a column not in scope", on_loc);
  }

  BoundRel out;
  // Keeps an enclosing join from prefixing these columns a second time.
  out.is_base = false;
  const auto take = [&](const BoundRel& side) {
    // Column k of base table a becomes a_k here; one level up the prefix is empty and it stays
    // a_k. The targets in qualified get the same prefix, so they keep naming real columns of out.
    const std::string prefix = side.is_base ? side.alias + "_" : std::string();
    out.aliases.insert(side.aliases.begin(), side.aliases.end());
    for (const auto& c : side.columns) out.columns.push_back({prefix + c.name, c.type});
    for (const auto& [name, target] : side.qualified) out.qualified.emplace(name, prefix + target);
  };
  // Left before right fixes the column order of the schema, as in joined_schema.
  take(left);
  take(right);
  col::FieldVector fields;
  fields.reserve(out.columns.size());
  for (const auto& c : out.columns) fields.push_back(col::field(c.name, c.type));
  // Keys are the names inside each input, not the new output names, and a nested side passes an
  // empty alias because its columns are already prefixed. For (a JOIN b ON a.k = b.k) JOIN c ON
  // b.k = c.k, the outer join gets aliases "" and "c", with left key b_k. Only the plans are moved
  // out, so the two iterators into qualified are still valid.
  out.plan = std::make_unique<LogicalEquiJoin>(std::move(left.plan), std::move(right.plan),
                                               left.is_base ? left.alias : std::string(),
                                               right.is_base ? right.alias : std::string(), left_key->second,
                                               right_key->second, col::schema(std::move(fields)), JoinType::inner);
  return out;
}

}  // namespace rivul::sql
