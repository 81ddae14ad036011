/*
 * Keeps tables, views, models and functions in memory by name and has each persistent change
 * written through to its file. Each name map is paired with an order vector that must hold the
 * same names, since the listings come from the vectors. Both kinds of view share the table map,
 * and a logical view also has its query in a second map under the same key. Registering checks for
 * a clash and for a usable file name, then persists, and only then changes the maps, so a failure
 * up to that point leaves memory as it was. Refusals are thrown as TranslationError.
 */
#include "sql/catalog/catalog.h"

#include <algorithm>

#include "sql/catalog/type_mapping.h"
#include "sql/front/errors.h"

namespace rivul::sql {

namespace {

// Callers that hold a statement pass its offset; those given only a finished definition have no
// position and use 0.
[[noreturn]] void refuse(const std::string& message, int32_t location = 0) {
  throw TranslationError(message, location);
}

// Serves const and mutable maps alike, and the returned pointer keeps the constness of the map.
// The transparent hash lets a string_view be looked up without building a string.
template <typename Map>
auto* find_in(Map& map, std::string_view name) {
  auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

// Removing one entry is enough because a name is pushed only when it is new to its map. An absent
// name changes nothing.
void erase_first(std::vector<std::string>& order, std::string_view name) {
  auto it = std::find(order.begin(), order.end(), name);
  if (it != order.end()) order.erase(it);
}

bool has_column(const TableDef& t, std::string_view name) {
  return std::any_of(t.columns.begin(), t.columns.end(),
                     [&](const ColumnSpec& c) { return c.name == name; });
}

std::string quoted_not_a_table(const std::string& name, std::string_view what) {
  return "\"" + name + "\" is not a table (" + std::string(what) + " applies to base tables only)";
}

// The primary_key text with old renamed to new, pieces trimmed and empty ones dropped.
std::string renamed_key_text(std::string_view text, std::string_view old_name,
                             std::string_view new_name) {
  // Lets lift_typed_fields split the key text, so it is read by the same rules as elsewhere.
  // Renaming ts to at turns "id, ts" into "id,at".
  TableDef scratch;
  scratch.properties.emplace("primary_key", std::string(text));
  detail::lift_typed_fields(scratch);
  std::string out;
  for (auto& piece : scratch.primary_key) {
    if (!out.empty()) out += ',';
    out += piece == old_name ? new_name : std::string_view(piece);
  }
  return out;
}

}  // namespace

// Null for an unknown name. Views are found here too, so a caller that needs a base table must
// check the kind itself.
const TableDef* Catalog::get_table(std::string_view name) const { return find_in(tables_, name); }
const ast::SelectStmt* Catalog::get_view_query(std::string_view name) const {
  return find_in(view_queries_, name);
}
const ModelDef* Catalog::get_model(std::string_view name) const { return find_in(models_, name); }
const FunctionDef* Catalog::get_function(std::string_view name) const {
  return find_in(functions_, name);
}

void Catalog::register_table(TableDef table) {
  if (tables_.contains(table.name)) refuse("table already exists: " + table.name);
  check_persistable_name_("table", table.name);
  persist_table_(table);
  // The key is copied first because table is moved from in the next statement.
  std::string name = table.name;
  tables_.emplace(name, std::move(table));
  table_order_.push_back(std::move(name));
}

void Catalog::register_table(const ast::CreateTableStmt& stmt) {
  // IF NOT EXISTS is satisfied by a view of that name as well, and returns before the statement is
  // turned into a definition.
  if (stmt.if_not_exists && tables_.contains(stmt.name)) return;
  // The other overload repeats this test, but only here is the statement's location known for the
  // error.
  if (tables_.contains(stmt.name)) refuse("table already exists: " + stmt.name, stmt.loc.offset);
  register_table(detail::table_def_from_statement(stmt));
}

// Does not persist, so it needs no check of the name as a file name. drop_table removes both
// entries again.
void Catalog::register_logical_view(TableDef table, ast::SelectStmt query) {
  if (tables_.contains(table.name)) refuse("object '" + table.name + "' is already registered");
  std::string name = table.name;
  view_queries_.insert_or_assign(name, std::move(query));
  tables_.emplace(name, std::move(table));
  table_order_.push_back(std::move(name));
}

void Catalog::register_model(ModelDef model) {
  if (models_.contains(model.name)) refuse("model already exists: " + model.name);
  // Views count as tables in this test, since they live in the same map.
  if (tables_.contains(model.name)) {
    refuse("cannot create model '" + model.name + "': a table with that name already exists");
  }
  check_persistable_name_("model", model.name);
  persist_model_(model);
  std::string name = model.name;
  models_.emplace(name, std::move(model));
  model_order_.push_back(std::move(name));
}

void Catalog::register_model(const ast::CreateModelStmt& stmt) {
  // Skips only for an existing model; a table of that name is still refused by the overload called
  // below.
  if (stmt.if_not_exists && models_.contains(stmt.name)) return;
  register_model(detail::model_def_from_statement(stmt));
}

void Catalog::register_function(FunctionDef function, bool replace) {
  if (!replace && functions_.contains(function.name)) {
    refuse("function already exists: " + function.name);
  }
  check_persistable_name_("function", function.name);
  persist_function_(function);
  std::string name = function.name;
  auto [it, inserted] = functions_.insert_or_assign(name, std::move(function));
  // A replaced function keeps its place in the order; pushing its name again would list it twice.
  if (inserted) function_order_.push_back(std::move(name));
}

// Applies the commands in order to a copy, each seeing the effect of those before it, and stores
// the copy only after all checks pass. A refused command therefore leaves the table untouched,
// even when earlier commands of the statement succeeded.
void Catalog::alter_table(const ast::AlterTableStmt& stmt) {
  auto it = tables_.find(stmt.name);
  if (it == tables_.end()) {
    if (stmt.if_exists) return;
    refuse("table does not exist: " + stmt.name, stmt.loc.offset);
  }
  const TableDef& current = it->second;
  if (current.is_materialized_view() || current.is_logical_view()) {
    refuse(quoted_not_a_table(stmt.name, "ALTER TABLE"), stmt.loc.offset);
  }
  check_persistable_name_("table", stmt.name);

  TableDef altered = current;
  bool options_changed = false;
  // Searches anew on each call because adding or erasing a column invalidates earlier iterators.
  auto find_column = [&](const std::string& name) {
    return std::find_if(altered.columns.begin(), altered.columns.end(),
                        [&](const ColumnSpec& c) { return c.name == name; });
  };
  auto missing = [&](const ast::AlterTableCmd& cmd) {
    return "column '" + cmd.column + "' does not exist in '" + stmt.name + "'";
  };
  for (const auto& cmd : stmt.commands) {
    switch (cmd.kind) {
      case ast::AlterTableCmdKind::AddColumn:
        if (find_column(cmd.column) != altered.columns.end()) {
          // For ADD COLUMN this flag means that an existing column is accepted. The break leaves
          // only the switch, so the remaining commands still run.
          if (cmd.if_exists) break;
          refuse("column '" + cmd.column + "' already exists in '" + stmt.name + "'",
                 cmd.loc.offset);
        }
        altered.columns.push_back({cmd.column, sql_type_to_arrow(cmd.type)});
        break;
      case ast::AlterTableCmdKind::DropColumn: {
        auto col = find_column(cmd.column);
        if (col == altered.columns.end()) {
          if (cmd.if_exists) break;
          refuse(missing(cmd), cmd.loc.offset);
        }
        // The event-time column and the primary key refer to columns by name, so dropping one of
        // them would leave a name without a column. Both tests read the altered copy, which
        // includes options set earlier in the same statement.
        auto etc = altered.properties.find("event_time_column");
        if (etc != altered.properties.end() && etc->second == cmd.column) {
          refuse("cannot drop column '" + cmd.column + "': it is the event-time column",
                 cmd.loc.offset);
        }
        if (std::find(altered.primary_key.begin(), altered.primary_key.end(), cmd.column) !=
            altered.primary_key.end()) {
          refuse("cannot drop column '" + cmd.column + "': it is part of the primary key",
                 cmd.loc.offset);
        }
        altered.columns.erase(col);
        break;
      }
      case ast::AlterTableCmdKind::AlterColumnType: {
        auto col = find_column(cmd.column);
        if (col == altered.columns.end()) refuse(missing(cmd), cmd.loc.offset);
        col->type = sql_type_to_arrow(cmd.type);
        break;
      }
      case ast::AlterTableCmdKind::SetOptions:
        for (const auto& o : cmd.options) altered.properties.insert_or_assign(o.key, o.value);
        // The typed fields are derived from the property text and have to be derived again after
        // each change, or later commands would see old values.
        detail::lift_typed_fields(altered);
        options_changed = true;
        break;
      case ast::AlterTableCmdKind::ResetOptions:
        for (const auto& o : cmd.options) altered.properties.erase(o.key);
        detail::lift_typed_fields(altered);
        options_changed = true;
        break;
    }
  }
  // Tested after all commands, so a statement may drop the last column and add another.
  if (altered.columns.empty()) {
    refuse("ALTER TABLE would leave '" + stmt.name + "' with no columns", stmt.loc.offset);
  }
  // Changed options must pass the same check as those of CREATE TABLE.
  if (options_changed) {
    // Checks the whole merged set of properties, not only those written in this statement, since a
    // new value can conflict with an old one.
    if (auto problems = check_table_options(altered.name, altered.properties); !problems.empty()) {
      std::vector<ast::StorageOption> written;
      for (const auto& cmd : stmt.commands) written.insert(written.end(), cmd.options.begin(), cmd.options.end());
      refuse(join_table_option_problems(problems), detail::option_problem_location(problems, written, stmt.loc.offset));
    }
  }
  it->second = std::move(altered);
  persist_table_(it->second);
}

// Handles two cases: a column, renamed inside the definition, or the table itself, which also
// moves its map key, order entry and file. In both, the refusals made here come before the first
// change.
void Catalog::rename(const ast::RenameStmt& stmt) {
  auto it = tables_.find(stmt.name);
  if (it == tables_.end()) {
    if (stmt.if_exists) return;
    refuse("table does not exist: " + stmt.name, stmt.loc.offset);
  }
  TableDef& table = it->second;
  if (table.is_materialized_view() || table.is_logical_view()) {
    refuse(quoted_not_a_table(stmt.name, "ALTER TABLE RENAME"), stmt.loc.offset);
  }
  const int32_t loc = stmt.loc.offset;

  if (stmt.kind == ast::RenameKind::Column) {
    const std::string& old_name = stmt.column;
    const std::string& new_name = stmt.new_name;
    auto col = std::find_if(table.columns.begin(), table.columns.end(),
                            [&](const ColumnSpec& c) { return c.name == old_name; });
    if (col == table.columns.end()) {
      refuse("column '" + old_name + "' does not exist in '" + stmt.name + "'", loc);
    }
    // Has to come before the duplicate test, which would otherwise find the column itself and
    // refuse.
    if (new_name == old_name) return;
    if (has_column(table, new_name)) {
      refuse("column '" + new_name + "' already exists in '" + stmt.name + "'", loc);
    }
    check_persistable_name_("table", stmt.name);
    col->name = new_name;
    // The column name is also stored as text in these two properties, so they must follow the
    // rename; the typed fields are then derived from them again.
    auto etc = table.properties.find("event_time_column");
    if (etc != table.properties.end() && etc->second == old_name) etc->second = new_name;
    auto pk = table.properties.find("primary_key");
    if (pk != table.properties.end()) pk->second = renamed_key_text(pk->second, old_name, new_name);
    detail::lift_typed_fields(table);
    persist_table_(table);
    return;
  }

  const std::string& new_name = stmt.new_name;
  if (new_name == stmt.name) return;
  if (tables_.contains(new_name)) refuse("object '" + new_name + "' already exists", loc);
  check_persistable_name_("table", new_name);
  const std::string old_name = stmt.name;
  // A map key cannot be changed in place, so the node is taken out, renamed and put back. The
  // definition is not copied, and pointers to it stay valid.
  auto node = tables_.extract(it);
  node.key() = new_name;
  node.mapped().name = new_name;
  auto inserted = tables_.insert(std::move(node));
  // Replacing in place keeps the table's position in the listing.
  std::replace(table_order_.begin(), table_order_.end(), old_name, new_name);
  // The new file is written before the old one is deleted, so stopping in between does not lose
  // the definition.
  persist_table_(inserted.position->second);
  unpersist_(persistence_dir_, old_name);
}

bool Catalog::drop_table(std::string_view name) {
  auto it = tables_.find(name);
  if (it == tables_.end()) return false;
  // Copied because erasing destroys the stored key, and name itself may point into the entry being
  // removed.
  const std::string key = it->first;
  tables_.erase(it);
  if (auto v = view_queries_.find(key); v != view_queries_.end()) view_queries_.erase(v);
  erase_first(table_order_, key);
  unpersist_(persistence_dir_, key);
  return true;
}

// Compares the kind before removing anything, so DROP TABLE on a view returns wrong_kind and
// changes nothing.
DropOutcome Catalog::drop_object(std::string_view name, ast::DropKind kind) {
  const TableDef* t = get_table(name);
  if (t == nullptr) return DropOutcome::not_found;
  bool matches = false;
  switch (kind) {
    case ast::DropKind::Table: matches = !t->is_materialized_view() && !t->is_logical_view(); break;
    case ast::DropKind::MaterializedView: matches = t->is_materialized_view(); break;
    case ast::DropKind::View: matches = t->is_logical_view(); break;
  }
  if (!matches) return DropOutcome::wrong_kind;
  drop_table(name);
  return DropOutcome::dropped;
}

bool Catalog::drop_model(std::string_view name) {
  auto it = models_.find(name);
  if (it == models_.end()) return false;
  // Copied for the same reason as in drop_table: the key is still needed after its entry is gone.
  const std::string key = it->first;
  models_.erase(it);
  erase_first(model_order_, key);
  unpersist_(models_dir_(), key);
  return true;
}

bool Catalog::drop_function(std::string_view name) {
  auto it = functions_.find(name);
  if (it == functions_.end()) return false;
  const std::string key = it->first;
  functions_.erase(it);
  erase_first(function_order_, key);
  unpersist_(functions_dir_(), key);
  return true;
}

// Overwrites the given keys and keeps all other properties. The name is checked before the first
// property changes.
bool Catalog::merge_table_stats(std::string_view name, const PropertyMap& stats) {
  auto it = tables_.find(name);
  if (it == tables_.end()) return false;
  check_persistable_name_("table", it->first);
  for (const auto& [k, v] : stats) it->second.properties.insert_or_assign(k, v);
  persist_table_(it->second);
  return true;
}

}  // namespace rivul::sql
