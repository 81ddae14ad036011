/*
 * Turns parsed CREATE TABLE and CREATE MODEL statements into catalog records and answers questions
 * about a table from its properties. The property map is the source: view kind, connector, mode
 * and guarantee are looked up on each call, while primary_key is a parsed copy that
 * lift_typed_fields rebuilds. table_def_from_statement goes through the columns, then the options,
 * then the key, and checks the options last, so that the checks see a key folded in from an inline
 * constraint. A refused statement ends in a TranslationError with an offset into its text.
 */
#include "sql/catalog/catalog_objects.h"

#include "columnar/type.h"
#include "connectors/capabilities/capability.h"
#include "sql/catalog/type_mapping.h"
#include "sql/front/errors.h"

namespace rivul::sql {

namespace {

// The result points into the map or at fallback, so both must outlive its use.
std::string_view property_or(const PropertyMap& p, std::string_view key, std::string_view fallback) {
  auto it = p.find(key);
  return it == p.end() ? fallback : std::string_view(it->second);
}

bool property_is(const PropertyMap& p, std::string_view key, std::string_view value) {
  auto it = p.find(key);
  return it != p.end() && it->second == value;
}

std::vector<ColumnSpec> columns_of(const std::vector<ast::ColumnDef>& defs) {
  std::vector<ColumnSpec> out;
  out.reserve(defs.size());
  for (const auto& d : defs) out.push_back({d.name, sql_type_to_arrow(d.type)});
  return out;
}

PropertyMap options_of(const std::vector<ast::StorageOption>& options) {
  PropertyMap out;
  // An option written twice keeps its last value.
  for (const auto& o : options) out.insert_or_assign(o.key, o.value);
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

bool TableDef::is_materialized_view() const {
  return property_is(properties, "view_kind", "materialized");
}
bool TableDef::is_logical_view() const { return property_is(properties, "view_kind", "logical"); }
bool TableDef::is_lookup() const { return property_is(properties, "connector", "lookup"); }
bool TableDef::is_upsert() const { return property_or(properties, "mode", "append") == "upsert"; }
bool TableDef::is_exactly_once() const {
  // An unrecognised guarantee comes back empty from delivery_from_string and compares unequal, so
  // it answers false just as a missing one does.
  return connectors::delivery_from_string(
             property_or(properties, "delivery_guarantee", "at_least_once")) ==
         connectors::DeliveryGuarantee::exactly_once_two_phase_commit;
}
bool TableDef::has_commit_group() const {
  auto it = properties.find("commit_group");
  return it != properties.end() && !it->second.empty();
}

namespace detail {

void lift_typed_fields(TableDef& table) {
  // Cleared first, so a table whose property was removed ends with no key. The value is split at
  // commas, trimmed of blanks and tabs, and empty pieces are dropped: ' a, ,b' gives a and b.
  table.primary_key.clear();
  auto it = table.properties.find("primary_key");
  if (it == table.properties.end()) return;
  std::string_view rest = it->second;
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty()) table.primary_key.emplace_back(piece);
    // This must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and
    // read the last piece forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

TableDef table_def_from_statement(const ast::CreateTableStmt& stmt) {
  TableDef table;
  table.name = stmt.name;
  std::vector<std::string> inline_keys;
  for (const auto& column : stmt.columns) {
    for (const auto& constraint : column.constraints) {
      switch (constraint.kind) {
        case ast::ColumnConstraintKind::Null:
        case ast::ColumnConstraintKind::Other: break;
        case ast::ColumnConstraintKind::PrimaryKey: inline_keys.push_back(column.name); break;
        // Kinds not listed above are refused, so a kind added to the enum is an error here until
        // it gets a case of its own.
        default:
          throw TranslationError(
              std::string(ast::to_string(constraint.kind)) + " on column '" + column.name +
                  "' of table '" + stmt.name +
                  "' is not supported: rivul does not evaluate per-row constraints, and silently "
                  "ignoring one would let a job appear to validate data it never checks. Enforce "
                  "it in the source system, or in a WHERE clause / user function in the pipeline.",
              constraint.loc.offset);
      }
    }
    table.columns.push_back({column.name, sql_type_to_arrow(column.type)});
  }
  if (inline_keys.size() > 1) {
    throw TranslationError("table '" + stmt.name +
                               "' declares PRIMARY KEY on more than one column; for a composite "
                               "key use WITH (primary_key='" + join(inline_keys, ",") + "')",
                           stmt.loc.offset);
  }
  table.properties = options_of(stmt.options);
  lift_typed_fields(table);
  if (!inline_keys.empty()) {
    const std::string& key = inline_keys.front();
    if (table.primary_key.empty()) {
      // The inline key is written into the property and lifted from there, because the property is
      // what to_json stores and from_json derives the key from after a restart.
      table.properties["primary_key"] = key;
      lift_typed_fields(table);
    } else if (table.primary_key != std::vector<std::string>{key}) {
      // The lifted lists are compared, not the text: primary_key=' id ' agrees with an inline key
      // on id, while 'id,ts' conflicts with it.
      throw TranslationError("table '" + stmt.name +
                                 "' declares conflicting primary keys: inline PRIMARY KEY names '" +
                                 key + "' but WITH (primary_key='" +
                                 table.properties.at("primary_key") +
                                 "') names a different key. Keep one declaration, or make them "
                                 "agree.",
                             stmt.loc.offset);
    }
  }
  // The error text carries all the problems, but its position comes from the first one alone.
  if (auto problems = check_table_options(table.name, table.properties); !problems.empty()) {
    throw TranslationError(join_table_option_problems(problems),
                           option_problem_location(problems, stmt.options, stmt.loc.offset));
  }
  return table;
}

int32_t option_problem_location(const std::vector<TableOptionProblem>& problems,
                                const std::vector<ast::StorageOption>& options, int32_t fallback) {
  if (problems.empty()) return fallback;
  for (const auto& option : options) {
    // An offset of 0 is not taken as a position; the search goes on and may end at fallback.
    if (option.key == problems.front().option && option.loc.offset > 0) return option.loc.offset;
  }
  return fallback;
}

ModelDef model_def_from_statement(const ast::CreateModelStmt& stmt) {
  ModelDef model;
  model.name = stmt.name;
  model.input_columns = columns_of(stmt.input_columns);
  model.output_columns = columns_of(stmt.output_columns);
  // Model options are taken as written; check_table_options is not run on them.
  model.properties = options_of(stmt.options);
  return model;
}

}  // namespace detail

}  // namespace rivul::sql
