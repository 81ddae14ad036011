/*
 * Creates logical and materialized views, plans the refresh of a materialized one and renames
 * catalog objects without breaking views that depend on them. Each operation proves itself by
 * binding the query against the catalog. A logical view is registered with its query, while a
 * materialized view is a table whose properties carry its settings and definition text.
 * plan_materialized_view writes the refresh_arm and definition_sql properties that
 * plan_materialized_view_refresh later needs. Refusals are thrown as TranslationError, and changes
 * to the catalog are held back until the checks pass or are undone on failure.
 */
#include "sql/plan/views.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "columnar/type.h"
#include "sql/bind/binder.h"
#include "sql/catalog/catalog.h"
#include "sql/front/errors.h"
#include "sql/front/parse.h"

namespace rivul::sql {

namespace {

[[noreturn]] void refuse(const std::string& message, int32_t position) { throw TranslationError(message, position); }

bool one_of(std::string_view value, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (value == name) return true;
  }
  return false;
}

std::string trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// The items of a comma list, stripped, empty ones left out.
std::vector<std::string> comma_items(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    std::string item = trim_blanks(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!item.empty()) out.push_back(std::move(item));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// The refresh period in milliseconds; 0 for a continuous view.
std::int64_t freshness_period_ms(const std::string& value) {
  // Other spellings of zero, such as "0h", also give 0 through the arithmetic below. "5m" gives 5
  // * 60000 = 300000.
  if (value.empty() || one_of(value, {"0", "0s", "0m", "0ms", "continuous"})) return 0;
  std::size_t digits = 0;
  while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') ++digits;
  if (digits == 0) {
    refuse("freshness '" + value + "': expected <number><unit> (ms/s/m/h/d) or '0'/'continuous'", 0);
  }
  // Everything after the digits is the unit, so "10" fails with an empty unit and "1.5h" fails
  // with ".5h".
  const std::string unit = value.substr(digits);
  std::int64_t scale = 0;
  if (unit == "ms") {
    scale = 1;
  } else if (unit == "s") {
    scale = 1000;
  } else if (unit == "m") {
    scale = 60000;
  } else if (unit == "h") {
    scale = 3600000;
  } else if (unit == "d") {
    scale = 86400000;
  } else {
    refuse("freshness '" + value + "': unknown unit '" + unit + "' (expected ms/s/m/h/d)", 0);
  }
  std::int64_t number = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int d = value[i] - '0';
    // Tested before the multiplication, because signed overflow is undefined and could not be
    // detected afterwards. The later division by scale guards the conversion to milliseconds in
    // the same way.
    if (number > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
      refuse("freshness '" + value + "': the period does not fit in milliseconds", 0);
    }
    number = number * 10 + d;
  }
  if (number > std::numeric_limits<std::int64_t>::max() / scale) {
    refuse("freshness '" + value + "': the period does not fit in milliseconds", 0);
  }
  return number * scale;
}

// Walks the whole plan, so a single unsuitable source under a join is enough to refuse the view. A
// table without a connector property is refused as well, with an empty connector name in the
// message.
void reject_unbounded_sources(const LogicalPlan& node, const std::string& view, int32_t position) {
  if (const auto* scan = dynamic_cast<const LogicalScan*>(&node); scan != nullptr && scan->table != nullptr) {
    const auto it = scan->table->properties.find("connector");
    const std::string connector = it == scan->table->properties.end() ? std::string() : it->second;
    if (!one_of(connector, {"file", "filesystem", "parquet", "s3_parquet", "clickhouse"})) {
      refuse("materialized view '" + view +
                 "': full (scheduled) refresh requires bounded-readable sources; source '" + scan->table->name +
                 "' (connector='" + connector +
                 "') is not a bounded source. Use freshness='0' (continuous), or back it with a bounded snapshot "
                 "(file / parquet / clickhouse)",
             position);
    }
  }
  for (const auto* input : node.inputs()) {
    if (input != nullptr) reject_unbounded_sources(*input, view, position);
  }
}

// Follows the first input of each node and returns the aggregate nearest the root on that path.
// Further inputs of a join are not searched. The result points into the plan, which must outlive
// it.
const LogicalAggregate* first_aggregate(const LogicalPlan& plan) {
  const LogicalPlan* node = &plan;
  while (node != nullptr) {
    if (const auto* agg = dynamic_cast<const LogicalAggregate*>(node)) return agg;
    const auto inputs = node->inputs();
    node = inputs.empty() ? nullptr : inputs.front();
  }
  return nullptr;
}

std::unique_ptr<LogicalSink> as_sink(PlanPtr plan) {
  auto* sink = dynamic_cast<LogicalSink*>(plan.get());
  // The plan is released only after the cast succeeds, so on failure its owner still frees it.
  if (sink == nullptr) throw std::logic_error("an INSERT did not bind to a sink");
  (void)plan.release();
  return std::unique_ptr<LogicalSink>(sink);
}

// Restores a catalog's persistence directory when it leaves scope.
class PersistenceOff {
 public:
  // The directory is copied in the initializer list, before the body clears it in the catalog.
  explicit PersistenceOff(Catalog& catalog) : catalog_(catalog), dir_(catalog.persistence_dir()) {
    catalog_.set_persistence_dir({});
  }
  // Runs on a thrown refusal too, so the catalog does not stay memory-only after a failed trial.
  ~PersistenceOff() { catalog_.set_persistence_dir(dir_); }
  PersistenceOff(const PersistenceOff&) = delete;
  PersistenceOff& operator=(const PersistenceOff&) = delete;

 private:
  Catalog& catalog_;
  std::string dir_;
};

// The bound insert of the query into the table, tried with the table known to
// the catalog in memory only and gone again afterwards.
void try_bind_into(Catalog& catalog, const TableDef& table, const ast::InsertStmt& insert) {
  // Declared first and therefore destroyed last: the trial registration and both drops happen
  // while persistence is off.
  PersistenceOff off(catalog);
  // Stands outside the try block, so if registration itself throws, no table of that name is
  // dropped.
  catalog.register_table(table);
  try {
    (void)Binder(catalog).bind_insert(insert);
  } catch (...) {
    catalog.drop_table(table.name);
    throw;
  }
  catalog.drop_table(table.name);
}

}  // namespace

// All refusals come before the catalog is touched, so a failed CREATE OR REPLACE leaves the old
// view in place. Column types come from the bound query, and names from the alias list if there is
// one.
void register_view(Catalog& catalog, ast::CreateViewStmt stmt) {
  const int32_t p = stmt.loc.offset;
  const std::string& name = stmt.name;
  const TableDef* existing = catalog.get_table(name);
  if (existing != nullptr) {
    if (!existing->is_logical_view()) refuse("'" + name + "' already exists and is not a view", p);
    if (!stmt.or_replace) refuse("view '" + name + "' already exists (use CREATE OR REPLACE VIEW)", p);
  }
  const auto plan = Binder(catalog).bind_select(stmt.query);
  const SchemaPtr schema = plan->schema();
  if (schema == nullptr || schema->num_fields() == 0) {
    refuse("view '" + name + "': defining query has no output columns", p);
  }
  const auto& aliases = stmt.column_aliases;
  if (!aliases.empty() && aliases.size() != static_cast<std::size_t>(schema->num_fields())) {
    refuse("view '" + name + "': column-alias list names " + std::to_string(aliases.size()) +
               " column(s) but the query produces " + std::to_string(schema->num_fields()),
           p);
  }
  TableDef table;
  table.name = name;
  std::set<std::string, std::less<>> seen;
  for (int i = 0; i < schema->num_fields(); ++i) {
    const auto& field = schema->field(i);
    std::string column = aliases.empty() ? field->name() : aliases[static_cast<std::size_t>(i)];
    // Names have to be unique for the view's columns to be addressable: selecting id from two
    // joined tables without aliases is refused here. The set keeps its own copy, so the name can
    // still be moved afterwards.
    if (!seen.insert(column).second) {
      refuse("view '" + name + "': duplicate output column '" + column +
                 (aliases.empty() ? "' (give the columns distinct aliases in the SELECT)"
                                  : "' in the column-alias list"),
             p);
    }
    table.columns.push_back({std::move(column), field->type()});
  }
  table.properties["view_kind"] = "logical";
  // Dropping the old view ends the use of `existing`; nothing below reads through it.
  if (existing != nullptr) catalog.drop_table(name);
  catalog.register_logical_view(std::move(table), std::move(stmt.query));
}

// Settles the view's properties and key first, then binds the insert that fills it twice: once as
// a trial and once against the registered table. On success the table stays registered and the
// sink is returned with it.
MaterializedViewPlan plan_materialized_view(ast::CreateMaterializedViewStmt stmt, Catalog& catalog,
                                            std::string_view definition) {
  const int32_t p = stmt.loc.offset;
  const std::string& name = stmt.name;
  std::string connector;
  std::string freshness;
  bool has_mode = false;
  bool has_primary_key = false;
  bool has_freshness = false;
  PropertyMap options;
  for (const auto& option : stmt.options) {
    // A repeated option keeps its last value, and the local copies of connector and freshness
    // follow the same rule.
    options.insert_or_assign(option.key, option.value);
    if (option.key == "connector") connector = option.value;
    if (option.key == "freshness") {
      freshness = option.value;
      has_freshness = true;
    }
    has_mode = has_mode || option.key == "mode";
    has_primary_key = has_primary_key || option.key == "primary_key";
  }
  if (connector.empty()) refuse("materialized view '" + name + "': a connector is required (e.g. connector='file')", p);
  if (!one_of(connector, {"file", "filesystem", "kafka", "clickhouse", "parquet", "s3_parquet"})) {
    refuse("materialized view '" + name + "': connector='" + connector +
               "' cannot back a view (it is not both readable and writable); use one of file, kafka, clickhouse, "
               "parquet, s3_parquet",
           p);
  }
  const std::int64_t period = freshness_period_ms(freshness);
  // A positive period selects scheduled full refresh; a missing or zero freshness makes the view
  // continuous.
  const bool full_refresh = period > 0;

  const auto plan = Binder(catalog).bind_select(stmt.query);
  const SchemaPtr schema = plan->schema();
  if (schema == nullptr || schema->num_fields() == 0) {
    refuse("materialized view '" + name + "': defining query has no output columns", p);
  }
  // A full refresh reads its sources to the end, so this check applies to it alone. A kafka table
  // may therefore back a view but cannot feed a scheduled one.
  if (full_refresh) reject_unbounded_sources(*plan, name, p);
  const LogicalAggregate* aggregate = first_aggregate(*plan);

  TableDef table;
  table.name = name;
  for (const auto& field : schema->fields()) table.columns.push_back({field->name(), field->type()});
  table.properties = std::move(options);
  // Written after the user's options are moved in, so an option of the same name cannot override
  // it.
  table.properties["view_kind"] = "materialized";
  // REFRESH recomputes the view from this text and refuses a view that has none.
  if (!definition.empty()) table.properties["definition_sql"] = std::string(definition);
  if (!has_freshness) table.properties["freshness"] = "0";
  // With freshness '1h' the stored freshness_ms is 3600000. The write mode replaces one given by
  // the user, since each run produces the whole result again.
  if (full_refresh) {
    table.properties["refresh_arm"] = "full";
    table.properties["freshness_ms"] = std::to_string(period);
    table.properties["write_mode"] = "overwrite";
  }
  if (const auto it = table.properties.find("partition_by"); it != table.properties.end() && !it->second.empty()) {
    for (const auto& column : comma_items(it->second)) {
      if (schema->GetFieldIndex(column) < 0) {
        refuse("materialized view '" + name + "': partition_by column '" + column +
                   "' is not in the view's output columns",
               p);
      }
    }
  }
  // An aggregate's rows change as input arrives, so without an explicit mode the view becomes an
  // upsert table keyed by its groups. A declared mode skips this block, including the refusal of
  // an ungrouped aggregate.
  if (aggregate != nullptr && !has_mode) {
    if (aggregate->group_keys.empty()) {
      refuse("materialized view '" + name +
                 "': a global (ungrouped) aggregate has no key to materialise; add a GROUP BY, or declare "
                 "mode='upsert' with a primary_key",
             p);
    }
    table.properties["mode"] = "upsert";
    if (!has_primary_key) {
      // The key must name the view's columns, so the output names are preferred over the grouping
      // inputs. Grouping by region and day gives "region,day".
      const auto& keys = aggregate->group_key_outputs.empty() ? aggregate->group_keys : aggregate->group_key_outputs;
      std::string joined;
      for (const auto& key : keys) joined += (joined.empty() ? "" : ",") + key;
      table.properties["primary_key"] = joined;
    }
  }
  if (full_refresh && aggregate != nullptr && !aggregate->group_keys.empty()) {
    if (const auto it = table.properties.find("partition_by"); it != table.properties.end() && !it->second.empty()) {
      refuse("materialized view '" + name +
                 "': partition_by with an aggregating full-refresh query is not supported (per-partition upsert "
                 "netting is a follow-on); drop partition_by or the aggregation",
             p);
    }
  }
  // Covers a key the user declared as well as the one derived above, which is why it comes after
  // both.
  if (const auto it = table.properties.find("primary_key"); it != table.properties.end()) {
    table.primary_key = comma_items(it->second);
  }

  ast::InsertStmt insert;
  insert.target.name = name;
  // Moving the query leaves `name` valid, as it refers to a different member of stmt.
  insert.source = std::move(stmt.query);
  insert.loc = stmt.loc;
  // The insert is bound before the table is registered for good: a refusal
  // leaves nothing behind and the statement can be run again.
  try_bind_into(catalog, table, insert);
  catalog.register_table(table);
  // The trial's sink was discarded together with its temporary table, so the insert is bound once
  // more. If that throws, the registration is taken back before the error goes on.
  try {
    MaterializedViewPlan out;
    out.sink = as_sink(Binder(catalog).bind_insert(insert));
    out.table = std::move(table);
    out.full_refresh = full_refresh ? 1 : 0;
    return out;
  } catch (...) {
    catalog.drop_table(name);
    throw;
  }
}

// Leaves the catalog unchanged: the view's table already exists, so only the insert is rebuilt
// from the stored text. Binding uses the sources as the catalog has them now.
std::unique_ptr<LogicalSink> plan_materialized_view_refresh(std::string_view name, const Catalog& catalog) {
  const std::string view(name);
  const TableDef* table = catalog.get_table(view);
  if (table == nullptr) refuse("REFRESH: materialized view '" + view + "' does not exist", 0);
  if (!table->is_materialized_view()) refuse("REFRESH: '" + view + "' is not a materialized view", 0);
  const auto arm = table->properties.find("refresh_arm");
  if (arm == table->properties.end() || arm->second != "full") {
    refuse("REFRESH: '" + view +
               "' is a continuous materialized view (kept live by its maintenance job); REFRESH applies to "
               "full-refresh views declared with freshness > 0",
           0);
  }
  const auto text = table->properties.find("definition_sql");
  if (text == table->properties.end() || text->second.empty()) {
    refuse("REFRESH: '" + view + "' has no stored definition to recompute", 0);
  }
  // Offsets in the stored definition are of its own text: a refusal of it
  // points at the REFRESH statement instead.
  try {
    ast::Script script = parse(text->second);
    // The stored text is parsed as a script, so the statement is picked by kind and view name. The
    // query can be moved out because the parsed script is local to this call.
    for (auto& statement : script.statements) {
      auto* create = std::get_if<ast::CreateMaterializedViewStmt>(&statement);
      if (create == nullptr || create->name != view) continue;
      ast::InsertStmt insert;
      insert.target.name = view;
      insert.source = std::move(create->query);
      insert.loc = create->loc;
      return as_sink(Binder(catalog).bind_insert(insert));
    }
  } catch (const ParseError& e) {
    refuse(e.what(), 0);
  } catch (const TranslationError& e) {
    refuse(e.what(), 0);
  }
  refuse("REFRESH: could not locate the defining query for '" + view + "'", 0);
}

// Compares which logical views bind before and after the rename. A view that did not bind
// beforehand is left out, so an already broken view does not block the change.
void rename_object(Catalog& catalog, const ast::RenameStmt& stmt) {
  // Any standard exception from binding counts as not binding, so one bad view does not end the
  // scan of the others.
  const auto binds = [&](const std::string& view) {
    const ast::SelectStmt* query = catalog.get_view_query(view);
    if (query == nullptr) return false;
    try {
      (void)Binder(catalog).bind_select(*query);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  std::set<std::string> dependents;
  for (const auto& name : catalog.list_tables()) {
    const TableDef* table = catalog.get_table(name);
    if (table != nullptr && table->is_logical_view() && binds(name)) dependents.insert(name);
  }
  catalog.rename(stmt);
  // All broken views are collected before refusing, so the message names them together.
  std::string broken;
  for (const auto& view : dependents) {
    if (!binds(view)) broken += (broken.empty() ? "'" : ", '") + view + "'";
  }
  if (broken.empty()) return;
  // The inverse swaps old and new names. For a column, a to b becomes b to a while the table name
  // stays; for other kinds the object's own name is swapped.
  ast::RenameStmt inverse = stmt;
  if (stmt.kind == ast::RenameKind::Column) {
    std::swap(inverse.column, inverse.new_name);
  } else {
    std::swap(inverse.name, inverse.new_name);
  }
  // Has to run before refuse, which throws and would otherwise leave the new name in the catalog.
  catalog.rename(inverse);
  refuse("rename would break dependent view(s) " + broken +
             "; drop and recreate them (a logical view tracks its sources by name)",
         stmt.loc.offset);
}

}  // namespace rivul::sql
