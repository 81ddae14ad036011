// INSERT INTO sink [(columns)] SELECT ...: the column list mapped onto the
// sink's columns, the SELECT's types checked against the sink's, and the
// sink's delivery rules (exactly-once connectors, commit groups, upsert keys,
// changelog streams).

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "columnar/type.h"
#include "connectors/capabilities/connector_table.h"
#include "expr/async_function_registry.h"
#include "sql/bind/binder.h"
#include "sql/bind/binder_internal.h"
#include "sql/bind/lowering.h"
#include "sql/catalog/type_mapping.h"

namespace rivul::sql {

namespace {

namespace col = rivul::columnar;

// Binds an INSERT into a plan rooted at a LogicalSink. A bare asynchronous call over one table
// becomes a LogicalAsyncMap under the sink; any other SELECT is bound first and, when a column
// list is given, wrapped in a projection that puts its outputs in sink order. Types are then
// checked by position, followed by the delivery rules. That order matters, because the type and
// upsert key checks read the schema of the projected plan. The code after a bind_error call relies
// on that call not returning.
bool has_exactly_once_sink(const connectors::ConnectorRow& row) {
  return !row.exactly_once_sink.empty() || !row.text_exactly_once_sink.empty();
}

// An absent key and a key set to an empty value both come back as an empty string, so callers
// cannot tell them apart.
std::string property(const TableDef& table, std::string_view key) {
  const auto it = table.properties.find(key);
  return it == table.properties.end() ? std::string() : it->second;
}

bool is_float_or_double(col::Type::type id) { return id == col::Type::FLOAT || id == col::Type::DOUBLE; }

// Widening into a decimal or a floating column is allowed; anything else must match.
bool fits(const col::DataType& select, const col::DataType& sink) {
  const col::Type::type s = select.id();
  const col::Type::type t = sink.id();
  // Only the type ids are compared, so precision and scale play no part when both sides are
  // decimals.
  if (s == col::Type::DECIMAL128 && (is_float_or_double(t) || t == col::Type::DECIMAL128)) return true;
  // Signed integers do not widen into one another: INT32 into INT64 falls through to the equality
  // below and is refused.
  if (col::is_signed_integer(s) && (t == col::Type::DECIMAL128 || is_float_or_double(t))) return true;
  // FLOAT into DOUBLE is also decided here, since neither test above takes a floating source.
  return select.Equals(sink);
}

// INSERT INTO sink SELECT f(...) FROM source, f an asynchronous row function.
const std::string* async_function_of(const ast::SelectStmt& s) {
  // The direct plan has no place for a filter, grouping, ordering or limit, so one extra clause
  // gives null and sends the statement down the ordinary path. The single table is what lets the
  // caller read tables.front().
  if (s.targets.size() != 1 || s.from.size() != 1 || s.tables.size() != 1 || s.where || !s.group_by.empty() ||
      s.having || s.distinct || s.set_op != ast::SetOpKind::None || !s.order_by.empty() || !s.ctes.empty() ||
      s.limit) {
    return nullptr;
  }
  const auto* call = std::get_if<std::unique_ptr<ast::FunctionCall>>(&s.targets[0].expr);
  if (call == nullptr || !AsyncFunctionRegistry::global().contains((*call)->name)) return nullptr;
  // Points into the syntax tree, so it is valid only as long as the statement is.
  return &(*call)->name;
}

}  // namespace

// Matches fields to sink columns by position and never compares names. column_locations may be
// empty or shorter than the schema.
void check_sink_compatibility(const TableDef& sink, const col::Schema& schema, int32_t location,
                              const std::vector<int32_t>& column_locations) {
  // Must come before the loop, which indexes sink.columns by field position.
  if (static_cast<std::size_t>(schema.num_fields()) != sink.columns.size()) {
    bind_error("INSERT INTO " + sink.name + " expects " + std::to_string(sink.columns.size()) +
                   " columns, SELECT projects " + std::to_string(schema.num_fields()),
               location);
  }
  for (int i = 0; i < schema.num_fields(); ++i) {
    const col::DataType& select = *schema.field(i)->type();
    const auto index = static_cast<std::size_t>(i);
    const ColumnSpec& column = sink.columns[index];
    if (!fits(select, *column.type)) {
      // An offset of 0 counts as unknown. With column_locations {0, 14}, column 1 is reported at
      // 14, while columns 0 and 2 fall back to location.
      bind_error("INSERT INTO " + sink.name + " column " + std::to_string(i) + " (" + column.name + ") expects " +
                     arrow_to_sql_type_string(*column.type) + ", SELECT projects " + arrow_to_sql_type_string(select),
                 index < column_locations.size() && column_locations[index] > 0 ? column_locations[index] : location);
    }
  }
}

namespace lowering {

void check_sink(const TableDef& sink, const col::Schema& schema, int32_t location) {
  check_sink_compatibility(sink, schema, location, {});
}

}  // namespace lowering

PlanPtr Binder::bind_insert(const ast::InsertStmt& stmt) const {
  // Named so that it lives until the function returns; an unnamed temporary would be destroyed at
  // once.
  BindTimingGuard timing;
  // The grammar gives an INSERT no position; its target table stands for it,
  // and for the refusals that concern the table.
  const int32_t sink_loc = stmt.loc.offset > 0 ? stmt.loc.offset : stmt.target.loc.offset;
  const int32_t loc = sink_loc;
  const TableDef& sink = resolve_table(catalog_, stmt.target, cte_defs_);
  const ast::SelectStmt& select = stmt.source;

  if (const std::string* function = async_function_of(select)) {
    const ast::TableRef& source = select.tables.front();
    const TableDef& table = resolve_table(catalog_, source, cte_defs_);
    PlanPtr input = make_table_plan(source.name, table, source.loc.offset);
    PlanPtr mapped = std::make_unique<LogicalAsyncMap>(std::move(input), *function, &sink);
    mapped->location = select_location(select);
    auto plan = std::make_unique<LogicalSink>(std::move(mapped), &sink);
    plan->location = sink_loc;
    return plan;
  }

  PlanPtr plan = bind_select(select);
  // Where each output of the SELECT is written: its item, when the items are
  // the outputs one for one.
  std::vector<int32_t> item_locations;
  const bool one_for_one = std::none_of(select.targets.begin(), select.targets.end(), [](const ast::SelectItem& item) {
    const auto* ref = std::get_if<ast::ColumnRef>(&item.expr);
    return ref != nullptr && ref->star;
  });
  // Both tests are needed: a star over a one-column table passes the count but is not an item for
  // that column. When either fails, the list stays empty and type errors fall back to the SELECT's
  // position.
  if (one_for_one && select.targets.size() == static_cast<std::size_t>(plan->schema()->num_fields())) {
    for (const auto& item : select.targets) item_locations.push_back(item.loc.offset);
  }
  if (!stmt.columns.empty()) {
    const SchemaPtr schema = plan->schema();
    const std::vector<std::string>& names = stmt.columns;
    // Names pair with outputs by position, so the counts must agree before a name's index can be
    // used as a field index.
    if (names.size() != static_cast<std::size_t>(schema->num_fields())) {
      bind_error("INSERT column list has " + std::to_string(names.size()) + " names but SELECT projects " +
                     std::to_string(schema->num_fields()),
                 loc);
    }
    // The views borrow from stmt.columns, which outlives the set.
    std::set<std::string_view> seen;
    for (const auto& name : names) {
      if (!seen.insert(name).second) bind_error("INSERT column list has duplicate name: " + name, loc);
    }
    for (const auto& name : names) {
      const bool known = std::any_of(sink.columns.begin(), sink.columns.end(),
                                     [&](const ColumnSpec& c) { return c.name == name; });
      if (!known) bind_error("INSERT column '" + name + "' is not a column of " + sink.name, loc);
    }
    // Counts suffice only after the two loops above. For a sink (a, b), the list (a, a) has the
    // right count, and without the duplicate check the search for b below would yield position 2,
    // past the last field.
    if (names.size() != sink.columns.size()) {
      bind_error("INSERT column list must cover every sink column (partial inserts not supported)", loc);
    }
    // Reorder and rename the SELECT's outputs into the sink's columns.
    std::vector<ProjectOutput> outputs;
    outputs.reserve(sink.columns.size());
    std::vector<int32_t> reordered;
    // For a sink (a, b), INSERT (b, a) SELECT x, y finds a at position 1 and b at 0, so the
    // projection yields y as a, then x as b.
    for (const auto& column : sink.columns) {
      const auto position = static_cast<int>(std::find(names.begin(), names.end(), column.name) - names.begin());
      const auto& field = schema->field(position);
      // Takes the sink's name but keeps the SELECT's type, so the check below still sees a
      // mismatch.
      outputs.push_back({column.name, column_program(field->name()), field->type()});
      if (!item_locations.empty()) reordered.push_back(item_locations[static_cast<std::size_t>(position)]);
    }
    // Offsets now follow sink order, as the type check expects; an empty list stays empty.
    item_locations = std::move(reordered);
    plan = std::make_unique<LogicalProject>(std::move(plan), std::move(outputs));
  }
  check_sink_compatibility(sink, *plan->schema(), select_location(select), item_locations);

  const std::string connector = property(sink, "connector");
  // Null when no row is found, so both uses below test it first.
  const connectors::ConnectorRow* row = connectors::find_connector(connector);
  if (sink.is_exactly_once()) {
    if (row == nullptr || !has_exactly_once_sink(*row)) {
      bind_error("delivery_guarantee='exactly_once' is supported only for connector=" +
                     connectors::quoted_connector_names(has_exactly_once_sink) + " (got '" + connector + "')",
                 loc);
    }
    if (sink.is_upsert()) {
      bind_error("delivery_guarantee='exactly_once' is not supported with mode='upsert' yet (upsert sinks aren't "
                 "2PC-aware)",
                 loc);
    }
  } else if (sink.has_commit_group()) {
    bind_error("commit_group requires delivery_guarantee='exactly_once' (commit groups coordinate 2PC commits; "
               "at-least-once sinks have no commit phase)",
               loc);
  }

  if (sink.is_upsert()) {
    if (sink.primary_key.empty()) {
      bind_error("sink " + sink.name + " is mode='upsert' but has no PRIMARY KEY (set primary_key='...')", loc);
    }
    const SchemaPtr schema = plan->schema();
    for (const auto& key : sink.primary_key) {
      // Looks at output names, not positions. Without a column list, a key id is missing from
      // SELECT user_id unless it is aliased to id; with a list, the projection has already renamed
      // it.
      if (schema->GetAllFieldIndices(key).empty()) {
        bind_error("upsert sink " + sink.name + " primary key column '" + key + "' is not present in the SELECT output",
                   loc);
      }
    }
  } else if (is_changelog_plan(*plan)) {
    // Either the connector's row or the table's own property is enough, and the property must be
    // exactly "true". Upsert sinks never reach this test.
    const bool accepts = (row != nullptr && row->sink_takes_changelog) || property(sink, "changelog") == "true";
    if (!accepts) {
      std::string message = "sink " + sink.name +
                            " is append-only but the SELECT produces a changelog stream; declare mode='upsert' (and "
                            "primary_key='...'), use connector='changelog', or add changelog='true' to the sink table "
                            "so rows are written verbatim with their __row_kind marker";
      if (connector == "collect") message += " (the Arrow stream then carries a leading row_kind column)";
      bind_error(message, loc);
    }
  }
  auto sunk = std::make_unique<LogicalSink>(std::move(plan), &sink);
  sunk->location = sink_loc;
  return sunk;
}

}  // namespace rivul::sql
