// Grouped SELECTs: GROUP BY with an optional window table function (TUMBLE,
// HOP, SESSION, CUMULATE), aggregates and HAVING. A SELECT list of group
// columns, window bounds and aggregate calls binds to the aggregation alone;
// computed expressions over groups bind to an aggregation with hidden
// aggregates under a projection.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "columnar/type.h"
#include "expr/agg_function_registry.h"
#include "sql/bind/binder.h"
#include "sql/bind/binder_internal.h"
#include "sql/bind/lowering.h"

namespace rivul::sql {

namespace {

namespace col = rivul::columnar;

// The values read_window stores in WindowSpec::kind; check_session_udafs_merge tests the same
// field against kSession.
constexpr int32_t kTumble = 0;
constexpr int32_t kHop = 1;
constexpr int32_t kSession = 2;
constexpr int32_t kCumulate = 3;

// Decides whether two calls can share one output column. Every parameter that changes the result
// has to be compared: SUM(x) and SUM(DISTINCT x) differ in distinct and so stay separate
// aggregates. The output name is left out, since the extraction has none yet.
bool same_aggregate(const AggregateOutput& a, const AggregateExtraction& b) {
  return a.fn == b.fn && a.input_column == b.input_column && a.distinct == b.distinct &&
         a.separator == b.separator && a.percentile == b.percentile;
}

// The first free "__agg<n>", n counting from the aggregates collected so far.
std::string hidden_aggregate_name(const GroupedScope& scope) {
  // With two aggregates collected, the first candidate is __agg2; if the table already has a
  // column of that name, the result is __agg3. Group key outputs are checked too, because they
  // stand beside the aggregates in the same output schema.
  for (std::size_t n = scope.aggregates.size();; ++n) {
    std::string candidate = "__agg" + std::to_string(n);
    const bool taken =
        table_column(scope.table, candidate) != nullptr ||
        std::any_of(scope.aggregates.begin(), scope.aggregates.end(),
                    [&](const AggregateOutput& a) { return a.name == candidate; }) ||
        std::find(scope.group_key_outputs.begin(), scope.group_key_outputs.end(), candidate) !=
            scope.group_key_outputs.end();
    if (!taken) return candidate;
  }
}

// Accepts nothing but a plain integer literal, so a duration cannot be an expression or a column.
// The refusal is the complete message, and the range is left for read_window to check.
int64_t window_literal(const ast::Expr& e, const std::string& refusal, int32_t loc) {
  const auto* literal = std::get_if<ast::IntLiteral>(&e);
  if (literal == nullptr) bind_error(refusal, loc);
  return literal->value;
}

// TUMBLE(time, size), HOP(time, size, slide), SESSION(time, gap) or
// CUMULATE(time, step, size), durations in milliseconds.
WindowSpec read_window(const ast::FunctionCall& call, const TableDef& table, std::string_view qualifier) {
  const std::string& f = call.name;
  const int32_t loc = call.loc.offset;
  WindowSpec w;
  std::size_t arity = 2;
  if (f == "tumble") {
    w.kind = kTumble;
  } else if (f == "hop") {
    w.kind = kHop;
    arity = 3;
  } else if (f == "session") {
    w.kind = kSession;
  } else {
    // Reached for any name other than the three above, so callers must have passed
    // is_window_function_name first.
    w.kind = kCumulate;
    arity = 3;
  }
  // The arity has to be verified before args[1] and args[2] are read below.
  if (call.args.size() != arity) bind_error(f + " takes " + std::to_string(arity) + " args", loc);
  const auto* time = std::get_if<ast::ColumnRef>(&call.args[0]);
  if (time == nullptr) bind_error(f + ": first argument must be the event-time column", loc);
  w.time_column = resolve_value_column_name(*time, table, qualifier);
  const int64_t second =
      window_literal(call.args[1], f + ": second argument must be an integer literal (milliseconds)", loc);
  // CUMULATE takes the step before the size, whereas HOP takes the size before the slide, so the
  // second argument lands in a different field for each.
  if (w.kind == kCumulate) {
    w.step_ms = second;
    w.size_ms = window_literal(call.args[2], "CUMULATE: size argument must be an integer literal (milliseconds)", loc);
    // Must come before the remainder below, which would divide by zero for a step of 0.
    if (w.step_ms < 1 || w.size_ms < 1) bind_error("CUMULATE: step and size must be positive", loc);
    // CUMULATE(ts, 1000, 5000) passes, as 5000 % 1000 is 0. With the two swapped, 1000 % 5000
    // leaves 1000 and the call is refused with the hint about argument order. Equal step and size
    // are accepted.
    if (w.size_ms % w.step_ms != 0) {
      bind_error("CUMULATE: size must be an integer multiple of step, got step=" + std::to_string(w.step_ms) +
                     " size=" + std::to_string(w.size_ms) +
                     ". Note the argument order is CUMULATE(time, STEP, SIZE) - the step comes FIRST, unlike "
                     "HOP(time, SIZE, SLIDE).",
                 loc);
    }
  } else if (w.kind == kHop) {
    w.size_ms = second;
    w.slide_ms = window_literal(call.args[2], "HOP: slide argument must be an integer literal (milliseconds)", loc);
  } else if (w.kind == kTumble) {
    w.size_ms = second;
  } else {
    w.gap_ms = second;
  }
  // Negative values are refused here for every kind, so the checks that follow need to look for
  // zero alone.
  if (w.size_ms < 0 || w.slide_ms < 0 || w.gap_ms < 0) bind_error(f + " window parameters must be non-negative", loc);
  if (w.kind != kSession && w.size_ms == 0) bind_error(f + ": size must be > 0", loc);
  if (w.kind == kSession && w.gap_ms == 0) bind_error("SESSION: gap must be > 0", loc);
  // HOP(ts, 10000, 5000) passes and HOP(ts, 5000, 10000) is refused, since its slide exceeds its
  // size. A slide equal to the size is allowed. The step and size of CUMULATE were checked further
  // up.
  if (w.kind == kHop && (w.slide_ms < 1 || w.slide_ms > w.size_ms)) {
    bind_error("HOP needs 0 < slide <= size, got size=" + std::to_string(w.size_ms) + "ms slide=" +
                   std::to_string(w.slide_ms) +
                   "ms. Note the argument order is HOP(time, SIZE, SLIDE); some other streaming SQL dialects take "
                   "SLIDE before SIZE, so a query ported from one needs them swapped.",
               loc);
  }
  return w;
}

// Keep this list in step with read_window, whose last branch would read any further name as
// CUMULATE.
bool is_window_function_name(const std::string& name) {
  return name == "tumble" || name == "hop" || name == "session" || name == "cumulate";
}

// One SELECT item of a grouped query, as the simple shape reads it.
struct GroupedItem {
  enum class Kind { aggregate, computed, star, column } kind = Kind::computed;
  // Set for aggregate items alone: the position in the aggregate list that bind_grouped_ fills in
  // SELECT order.
  std::size_t aggregate_index = 0;
  std::string column;  // the group column or window bound read
  bool window_bound = false;
};

// The output name of each key: the alias (or own name) of the first plain item
// that reads it.
std::vector<std::string> key_output_names(const std::vector<std::string>& keys, const std::vector<GroupedItem>& items,
                                          const ast::SelectStmt& stmt) {
  std::vector<std::string> outputs;
  outputs.reserve(keys.size());
  for (const auto& key : keys) {
    std::string name = key;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const GroupedItem& item = items[i];
      if (item.kind == GroupedItem::Kind::column && !item.window_bound && item.column == key) {
        name = stmt.targets[i].alias.value_or(item.column);
        break;
      }
    }
    outputs.push_back(std::move(name));
  }
  return outputs;
}

// Presents an output schema as a table, so that expressions above the aggregation resolve their
// columns by the same rules as those over a source table.
TableDef table_of(std::string name, const SchemaPtr& schema) {
  TableDef def;
  def.name = std::move(name);
  for (const auto& field : schema->fields()) def.columns.push_back({field->name(), field->type()});
  return def;
}

// The name of an unaliased aggregate item: fn_input, or the name of an
// unnamed computed item when the input is a hidden column.
std::string aggregate_item_name(const AggregateOutput& aggregate, std::size_t item_index,
                                const AggregateArguments& arguments) {
  // A hidden input column has a generated name that should not surface in the result, so SUM(a *
  // b) as the third item becomes _col2.
  if (arguments.hides(aggregate.input_column)) return "_col" + std::to_string(item_index);
  return default_aggregate_name(aggregate.fn, aggregate.input_column);
}

}  // namespace

// sum over amount gives sum_amount, and an empty input, as for COUNT(*), gives count_star. Commas
// in a list of several inputs turn into underscores: an input of "a,b" ends in a_b.
std::string default_aggregate_name(const std::string& fn, const std::string& input_column) {
  std::string name = input_column.empty() ? fn + "_star" : fn + "_" + input_column;
  std::replace(name.begin(), name.end(), ',', '_');
  return name;
}

// A real column of the table with that name wins over the synthetic bound, and a qualified
// reference such as t.window_start is never synthetic.
bool is_synthetic_window_bound(const ast::ColumnRef& ref, const TableDef& table) {
  return ref.names.size() == 1 && !ref.star && (ref.names[0] == "window_start" || ref.names[0] == "window_end") &&
         table_column(table, ref.names[0]) == nullptr;
}

// Builds an unqualified reference that keeps the position of the expression it replaces, so later
// errors still point into the query text.
ast::Expr column_ref_named(std::string name, ast::Loc loc) {
  ast::ColumnRef ref;
  ref.names.push_back(std::move(name));
  ref.loc = loc;
  return ref;
}

// Rewrites one node of a SELECT or HAVING expression into a reference to a column the aggregation
// outputs. An empty result means there is no replacement for this node, as for a scalar call or a
// literal. When the scope cannot supply a column, needs_fallback is set and a NULL literal stands
// in; the caller must then discard the whole rewritten expression.
std::optional<ast::Expr> resolve_grouped_node(const ast::Expr& expr, GroupedScope& scope) {
  if (const auto* ref = std::get_if<ast::ColumnRef>(&expr)) {
    if (ref->star || ref->names.empty()) {
      bind_error("* cannot be used inside an expression of a grouped SELECT", ref->loc.offset);
    }
    if (is_synthetic_window_bound(*ref, scope.table)) {
      const std::string& bound = ref->names[0];
      if (!scope.has_window) {
        bind_error("column " + bound + " is only available with a window TVF in GROUP BY (TUMBLE / HOP / SESSION / CUMULATE)",
                   ref->loc.offset);
      }
      const std::string& output = bound == "window_end" ? scope.window_end_output : scope.window_start_output;
      // The probe in bind_grouped_ leaves both names empty, so a HAVING that reads a window bound
      // always takes the general path, where both bounds are output.
      if (output.empty()) {
        scope.needs_fallback = true;
        return ast::Expr(ast::NullLiteral{ref->loc});
      }
      return column_ref_named(output, ref->loc);
    }
    if (ref->names.size() == 1) {
      // A bare name is tried as a group key first, then as an aggregate's alias, then as a table
      // column. An alias therefore hides a table column that is not a key, but never a key.
      for (std::size_t i = 0; i < scope.group_keys.size(); ++i) {
        if (ref->names[0] == scope.group_keys[i]) return column_ref_named(scope.group_key_outputs[i], ref->loc);
      }
      if (auto it = scope.aggregate_aliases.find(ref->names[0]); it != scope.aggregate_aliases.end()) {
        return column_ref_named(it->second, ref->loc);
      }
    }
    const std::string resolved = resolve_value_column_name(*ref, scope.table, scope.alias);
    // Catches keys written with a qualifier: t.region resolves to region, which the comparison of
    // bare names above skipped.
    for (std::size_t i = 0; i < scope.group_keys.size(); ++i) {
      if (resolved == scope.group_keys[i]) return column_ref_named(scope.group_key_outputs[i], ref->loc);
    }
    bind_error("column '" + resolved + "' must appear in GROUP BY or be used inside an aggregate function",
               ref->loc.offset);
  }
  if (const auto* call_ptr = std::get_if<std::unique_ptr<ast::FunctionCall>>(&expr)) {
    const ast::FunctionCall& call = **call_ptr;
    // Tested before the aggregate check, because SUM(x) OVER (...) also carries an aggregate's
    // name and would otherwise be bound as a grouped aggregate.
    if (call.over) {
      bind_error("window function " + call.name +
                     "() OVER (...) cannot be used inside an expression of a grouped SELECT; compute it in a query "
                     "over the grouped result",
                 call.loc.offset);
    }
    if (!is_aggregate_fn_name(call.name)) return std::nullopt;
    AggregateExtraction extraction = extract_aggregate(expr, scope.table, scope.alias, scope.arguments);
    // Equal calls share one output, so SUM(x) + SUM(x) * 2 computes a single sum that is read
    // twice.
    for (const auto& a : scope.aggregates) {
      if (same_aggregate(a, extraction)) return column_ref_named(a.name, call.loc);
    }
    if (!scope.allow_new_aggregates) {
      scope.needs_fallback = true;
      return ast::Expr(ast::NullLiteral{call.loc});
    }
    std::string name = hidden_aggregate_name(scope);
    // With arguments present, the aggregate's input may be a hidden column that the source table
    // lacks, so the output is described against the argument columns instead.
    const TableDef& read = scope.arguments != nullptr ? scope.arguments->columns() : scope.table;
    scope.aggregates.push_back(aggregate_output_of(std::move(extraction), name, read));
    return column_ref_named(std::move(name), call.loc);
  }
  if (const auto* link = std::get_if<std::unique_ptr<ast::SubLink>>(&expr)) {
    bind_error("a subquery cannot be used inside an expression of a grouped SELECT or its HAVING", (*link)->loc.offset);
  }
  return std::nullopt;
}

// An event that falls between two open sessions can join them into one, which means merging their
// accumulated states; a registered UDAF without a merge closure cannot do that. Other window kinds
// and functions that are not registered UDAFs pass unchecked.
void check_session_udafs_merge(const std::optional<WindowSpec>& window, const std::vector<AggregateOutput>& aggregates,
                               int32_t location) {
  if (!window || window->kind != kSession) return;
  for (const auto& a : aggregates) {
    if (!is_registered_udaf_name(a.fn)) continue;
    const std::optional<AggFunctionRegistry::Entry> entry = AggFunctionRegistry::global().lookup(a.fn);
    if (entry && !entry->merge) {
      bind_error("UDAF '" + a.fn +
                     "' has no merge closure and cannot be used in a SESSION window; register a merge closure or use "
                     "TUMBLE/HOP/CUMULATE/GROUP BY",
                 location);
    }
  }
}

namespace lowering {

// The fields follow the order of columns exactly. A key or bound appears under its output name, an
// aggregate under the name stored in its AggregateOutput.
SchemaPtr build_group_output_schema(const std::vector<GroupOutputColumn>& columns,
                                    const std::vector<AggregateOutput>& aggregates, const TableDef& table) {
  col::FieldVector fields;
  fields.reserve(columns.size());
  for (const auto& c : columns) {
    if (c.is_aggregate) {
      const AggregateOutput& a = aggregates.at(c.aggregate_index);
      fields.push_back(col::field(a.name, a.type));
    } else if (c.is_window_bound) {
      // Handled before the table lookup, since a synthetic bound is not a column of the source
      // table and would be reported as missing.
      fields.push_back(col::field(c.output_name, col::int64()));
    } else {
      const ColumnSpec* source = table_column(table, c.source_column);
      if (source == nullptr) bind_error("column not found in " + table.name + ": " + c.source_column, 0);
      fields.push_back(col::field(c.output_name, source->type));
    }
  }
  return col::schema(std::move(fields));
}

}  // namespace lowering

// The order of steps matters: rewriting the SELECT items and then HAVING collects the aggregates,
// so the session check, the schema and the plan can be built only after both. The projection on
// top restores the SELECT list's order and names.
PlanPtr bind_grouped_expressions(const ast::SelectStmt& stmt, const TableDef& table, std::string_view alias,
                                 PlanPtr input, std::optional<WindowSpec> window,
                                 const std::vector<std::string>& group_keys, AggregateArguments& arguments) {
  std::vector<AggregateOutput> aggregates;
  // The keys serve as their own output names here, because the projection does the renaming. New
  // aggregates are allowed, and the ones resolve_grouped_node adds to the scope are read back
  // through the local list.
  GroupedScope scope{table, alias, group_keys, group_keys, window.has_value(), {}, {}, aggregates, true, false, {},
                     &arguments};
  if (window) {
    scope.window_start_output = "window_start";
    scope.window_end_output = "window_end";
  }
  const RewriteCallback resolve = [&](const ast::Expr& e) { return resolve_grouped_node(e, scope); };

  std::vector<ast::SelectItem> items;
  std::vector<std::pair<std::string, std::string>> bare_aggregates;  // item alias, aggregate output
  items.reserve(stmt.targets.size());
  for (const auto& target : stmt.targets) {
    ast::SelectItem item{rewrite_expression(target.expr, resolve), target.alias, target.loc};
    const std::size_t index = items.size();
    const auto* ref = std::get_if<ast::ColumnRef>(&item.expr);
    // True when an entire item was one aggregate call: the rewrite turned the call into a bare
    // column reference. SUM(x) + 1 remains an expression and is skipped.
    if (ref != nullptr && std::holds_alternative<std::unique_ptr<ast::FunctionCall>>(target.expr)) {
      const auto agg = std::find_if(aggregates.begin(), aggregates.end(),
                                    [&](const AggregateOutput& a) { return a.name == ref->names[0]; });
      if (agg != aggregates.end()) {
        // Without a name of its own the item would surface under its hidden one, so an unaliased
        // SUM(x) is called sum_x rather than __agg0.
        if (!item.alias) item.alias = aggregate_item_name(*agg, index, arguments);
        bare_aggregates.emplace_back(*item.alias, agg->name);
      }
    }
    items.push_back(std::move(item));
  }
  std::optional<ast::Expr> having;
  if (stmt.having) {
    // Filled after the SELECT items are rewritten, so aliases are visible to HAVING but not to
    // other items. If two items share an alias, emplace keeps the first.
    for (auto& [item_alias, aggregate] : bare_aggregates) scope.aggregate_aliases.emplace(item_alias, aggregate);
    having = rewrite_expression(*stmt.having, resolve);
  }
  check_session_udafs_merge(window, aggregates, select_location(stmt));

  std::vector<lowering::GroupOutputColumn> columns;
  // The aggregation's layout is fixed: keys, then both window bounds if there is a window, then
  // every aggregate, whether or not the query selects them. The projection picks from these by
  // name.
  for (const auto& key : group_keys) columns.push_back({false, 0, key, key, false, false});
  if (window) {
    columns.push_back({false, 0, "window_start", "window_start", true, false});
    columns.push_back({false, 0, "window_end", "window_end", true, true});
  }
  for (std::size_t i = 0; i < aggregates.size(); ++i) columns.push_back({true, i, {}, {}, false, false});
  SchemaPtr schema = lowering::build_group_output_schema(columns, aggregates, table);
  const TableDef grouped = table_of("__grouped", schema);

  // Besides the aggregates' inputs, the projection below the aggregation has to keep the group
  // keys and the window's time column. It takes the aggregates, so it must run before they are
  // moved into the plan.
  std::vector<std::string> read = group_keys;
  if (window) read.push_back(window->time_column);
  input = arguments.project(std::move(input), aggregates, read);
  PlanPtr plan;
  if (window) {
    plan = std::make_unique<LogicalWindowAggregate>(std::move(input), *window, group_keys, std::move(aggregates),
                                                    std::move(schema), group_keys, "window_start", "window_end");
  } else {
    plan = std::make_unique<LogicalAggregate>(std::move(input), group_keys, std::move(aggregates), std::move(schema),
                                              group_keys);
  }
  // The filter sits below the projection, since HAVING may read a hidden aggregate or an
  // unselected key that the projection drops.
  if (having) plan = std::make_unique<LogicalFilter>(std::move(plan), lower_predicate(*having, grouped, {}, "HAVING").serialize(0));
  plan = std::make_unique<LogicalProject>(std::move(plan), resolve_select_items(items, grouped, "__grouped"));
  if (stmt.distinct) plan = std::make_unique<LogicalDistinct>(std::move(plan));
  return wrap_top_n_or_limit(std::move(plan), stmt, table, alias);
}

// Classifies the SELECT items, reads GROUP BY, checks the two against each other and then chooses
// a plan shape. Computed items, or a HAVING that needs more than the SELECT list provides, go to
// bind_grouped_expressions; all else becomes an aggregation whose columns are the SELECT list
// itself.
PlanPtr Binder::bind_grouped_(const ast::SelectStmt& stmt, const TableDef& table, const std::string& qualifier,
                              const ast::TableRef& ref) const {
  const int32_t loc = select_location(stmt);
  using Kind = GroupedItem::Kind;

  // Classification of the SELECT list.
  std::vector<GroupedItem> items(stmt.targets.size());
  std::vector<AggregateOutput> aggregates;
  AggregateArguments arguments(table, qualifier);
  bool aggregating = false;
  bool computed = false;
  for (std::size_t i = 0; i < stmt.targets.size(); ++i) {
    const ast::SelectItem& target = stmt.targets[i];
    GroupedItem& item = items[i];
    // Runs on every item and decides by its result. The same arguments object is handed on to both
    // plan shapes, so hidden input columns recorded here are available to either.
    AggregateExtraction extraction = extract_aggregate(target.expr, table, qualifier, &arguments);
    if (extraction.is_aggregate) {
      item.kind = Kind::aggregate;
      item.aggregate_index = aggregates.size();
      AggregateOutput output = aggregate_output_of(std::move(extraction), {}, arguments.columns());
      output.name = target.alias.value_or(aggregate_item_name(output, i, arguments));
      // Applies to aliases as well as default names, so a quoted alias containing a comma comes
      // out with an underscore.
      std::replace(output.name.begin(), output.name.end(), ',', '_');
      aggregates.push_back(std::move(output));
      aggregating = true;
    } else if (const auto* column = std::get_if<ast::ColumnRef>(&target.expr)) {
      if (column->star) {
        item.kind = Kind::star;
        continue;
      }
      item.kind = Kind::column;
      item.window_bound = is_synthetic_window_bound(*column, table);
      item.column = item.window_bound ? column->names[0] : resolve_value_column_name(*column, table, qualifier);
    } else {
      item.kind = Kind::computed;
      computed = true;
      // A call nested in an expression, as in SUM(x) + 1, counts as aggregating although the item
      // itself is computed.
      aggregating = aggregating || contains_aggregate_call(target.expr);
    }
  }
  // SELECT region ... GROUP BY region HAVING COUNT(*) > 5 is accepted through this test. Its
  // aggregate is not in the SELECT list, so the probe further down sends the query to the general
  // path.
  if (!aggregating && stmt.having) aggregating = contains_aggregate_call(*stmt.having);

  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].kind == Kind::star) bind_error("SELECT * with GROUP BY is not supported", stmt.targets[i].loc.offset);
  }
  if (aggregating && stmt.group_by.empty()) {
    // Finds the first aggregate call to point the error at. None turns up when the only aggregate
    // is in HAVING, and then the statement's own position is used.
    const ast::FunctionCall* call = nullptr;
    for (const auto& target : stmt.targets) call = call != nullptr ? call : find_aggregate_call(target.expr);
    bind_error("aggregate functions in SELECT require a GROUP BY clause (streaming semantics)",
               call != nullptr ? call->loc.offset : loc);
  }
  if (!aggregating) {
    bind_error("GROUP BY without aggregate functions in SELECT is not yet supported", expr_loc(stmt.group_by.front()));
  }

  // GROUP BY: key columns and at most one window table function.
  std::vector<std::string> keys;
  std::optional<WindowSpec> window;
  int32_t window_loc = loc;
  for (const auto& entry : stmt.group_by) {
    if (const auto* column = std::get_if<ast::ColumnRef>(&entry)) {
      keys.push_back(resolve_value_column_name(*column, table, qualifier));
    } else if (const auto* call = std::get_if<std::unique_ptr<ast::FunctionCall>>(&entry)) {
      const int32_t call_loc = (*call)->loc.offset;
      if (!is_window_function_name((*call)->name)) {
        bind_error("function calls in GROUP BY must be TUMBLE / HOP / SESSION / CUMULATE, got: " + (*call)->name,
                   call_loc);
      }
      if (window) bind_error("only one window TVF is allowed per GROUP BY", call_loc);
      window = read_window(**call, table, qualifier);
      window_loc = call_loc;
    } else {
      bind_error("GROUP BY entries must be column references or window TVFs", expr_loc(entry));
    }
  }

  // Window bounds and plain columns.
  if (window) {
    // Both names are reserved once a window is present, even if the query selects neither, because
    // a source column of that name would make a reference to it mean two things.
    for (const std::string_view bound : {"window_start", "window_end"}) {
      if (table_column(table, bound) != nullptr) {
        bind_error("column '" + std::string(bound) +
                       "' collides with the synthetic window bound a windowed GROUP BY emits; rename the source column "
                       "or use a non-windowed GROUP BY",
                   window_loc);
      }
    }
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    const GroupedItem& item = items[i];
    if (item.kind != Kind::column) continue;
    const int32_t item_loc = stmt.targets[i].loc.offset;
    if (item.window_bound) {
      if (!window) {
        bind_error("column " + item.column +
                       " is only available with a window TVF in GROUP BY (TUMBLE / HOP / SESSION / CUMULATE)",
                   item_loc);
      }
    } else if (std::find(keys.begin(), keys.end(), item.column) == keys.end()) {
      bind_error("column " + item.column + " referenced in SELECT must appear in GROUP BY", item_loc);
    }
  }

  // Captures by reference, so it may be called only before keys and window are moved into the plan
  // at the end of the function.
  const auto general = [&] {
    return bind_grouped_expressions(stmt, table, qualifier, filtered_input_(stmt, table, qualifier, ref, true), window,
                                    keys, arguments);
  };
  if (computed) return general();

  // Simple shape: the aggregation's own columns follow the SELECT list.
  std::vector<std::string> key_outputs = key_output_names(keys, items, stmt);
  std::optional<ast::Expr> having;
  if (stmt.having) {
    // Tries HAVING against just the keys and the selected aggregates. With COUNT(*) AS n selected,
    // COUNT(*) > 5 becomes n > 5; a SUM(x) that is not selected sets needs_fallback, since the
    // probe may not add aggregates.
    GroupedScope probe{table,      qualifier, keys,  key_outputs, window.has_value(), {}, {}, aggregates, false,
                       false, {}, &arguments};
    // Maps each aggregate's output name to itself, so HAVING can also use the alias directly, as
    // in n > 5.
    for (const auto& a : aggregates) probe.aggregate_aliases.emplace(a.name, a.name);
    having = rewrite_expression(*stmt.having, [&](const ast::Expr& e) { return resolve_grouped_node(e, probe); });
    // HAVING reads an aggregate or window bound the aggregation does not output.
    if (probe.needs_fallback) return general();
  }

  std::vector<lowering::GroupOutputColumn> columns;
  int starts = 0;
  int ends = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const GroupedItem& item = items[i];
    lowering::GroupOutputColumn c;
    if (item.kind == Kind::aggregate) {
      c.is_aggregate = true;
      c.aggregate_index = item.aggregate_index;
    } else {
      c.source_column = item.column;
      c.output_name = stmt.targets[i].alias.value_or(item.column);
      c.is_window_bound = item.window_bound;
      c.is_window_end = item.window_bound && item.column == "window_end";
      // Counted because the window aggregate takes a single name for each bound; a second
      // window_start under another alias would have nowhere to go.
      if (item.window_bound) ++(c.is_window_end ? ends : starts);
    }
    columns.push_back(std::move(c));
  }
  if (starts > 1 || ends > 1) bind_error("window_start / window_end may each be projected at most once", loc);

  std::vector<std::string> read = keys;
  if (window) read.push_back(window->time_column);
  PlanPtr input = arguments.project(filtered_input_(stmt, table, qualifier, ref, true), aggregates, read);
  SchemaPtr schema = lowering::build_group_output_schema(columns, aggregates, table);
  check_session_udafs_merge(window, aggregates, ref.loc.offset);
  std::string start_name;
  std::string end_name;
  for (const auto& c : columns) {
    // A bound the query does not select leaves its name empty.
    if (c.is_window_bound) (c.is_window_end ? end_name : start_name) = c.output_name;
  }

  // The columns HAVING reads: the keys under their output names, then the aggregates.
  TableDef having_table;
  having_table.name = "__having";
  if (having) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Unselected keys are included as well, under their own names, so the predicate finds a type
      // for each key it can refer to.
      if (const ColumnSpec* source = table_column(table, keys[i])) having_table.columns.push_back({key_outputs[i], source->type});
    }
    for (const auto& a : aggregates) having_table.columns.push_back({a.name, a.type});
  }

  PlanPtr plan;
  if (window) {
    // Everything that reads keys, aggregates, key_outputs or the window has to come before this
    // point: the moves leave them unusable. HAVING works from having_table, which holds its own
    // copies of names and types.
    plan = std::make_unique<LogicalWindowAggregate>(std::move(input), std::move(*window), std::move(keys),
                                                    std::move(aggregates), std::move(schema), std::move(key_outputs),
                                                    std::move(start_name), std::move(end_name));
  } else {
    plan = std::make_unique<LogicalAggregate>(std::move(input), std::move(keys), std::move(aggregates),
                                              std::move(schema), std::move(key_outputs));
  }
  if (having) plan = std::make_unique<LogicalFilter>(std::move(plan), lower_predicate(*having, having_table, {}, "HAVING").serialize(0));
  // Duplicates are removed after HAVING has dropped its groups and before the row limit is
  // applied, so the limit counts distinct rows.
  if (stmt.distinct) plan = std::make_unique<LogicalDistinct>(std::move(plan));
  return wrap_top_n_or_limit(std::move(plan), stmt, table, qualifier);
}

// Plans the table scan with the WHERE filter above it. The filter is left out when where_consumed_
// is set and the caller honours it, as both grouped plan shapes do by passing true; otherwise a
// present WHERE is always lowered.
PlanPtr Binder::filtered_input_(const ast::SelectStmt& stmt, const TableDef& table, const std::string& qualifier,
                                const ast::TableRef& ref, bool honour_consumed_where) const {
  PlanPtr input = make_table_plan(ref.name, table, ref.loc.offset);
  if (stmt.where && !(honour_consumed_where && where_consumed_)) {
    input = std::make_unique<LogicalFilter>(std::move(input), lower_predicate(*stmt.where, table, qualifier).serialize(0));
  }
  return input;
}

}  // namespace rivul::sql
