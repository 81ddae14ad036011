// DDL statements of the parse tree. They only shape statements: whether the
// objects exist and whether options are valid is the catalog's business.

#include <algorithm>
#include <string>
#include <unordered_set>

#include "sql/front/parse_tree.h"

namespace rivul::sql {

namespace {

using namespace ast;

// The text of an absent or empty enumeration value in messages.
std::string or_unknown(const std::string* value) {
  // A missing value and an empty one give the same "<unknown>", so a message never ends in a blank
  // where the value should stand.
  return value == nullptr || value->empty() ? std::string("<unknown>") : *value;
}

// The defining query of a view or materialized view.
SelectStmt defining_query(const JsonValue& f, std::string_view missing, std::string_view kind_prefix,
                          int32_t loc) {
  // The checks here and in the functions below dereference the pointer right after testing it, so
  // they rely on unsupported never returning. A version of it that returned would turn each of
  // these tests into a null dereference.
  const JsonValue* query = member(f, "query");
  if (query == nullptr) unsupported(missing, loc);
  // node_wrapper splits a node into its kind and its body; the kind goes into the message when it
  // is not a SelectStmt, after the caller's prefix.
  auto [kind, body] = node_wrapper(*query);
  if (kind != "SelectStmt") unsupported(std::string(kind_prefix) + kind, loc);
  return translate_select_stmt(body);
}

// A FunctionParameter's name and type, for CREATE FUNCTION and CREATE AGGREGATE.
void add_parameter(const JsonValue& param, std::string_view what, int32_t loc, CreateFunctionStmt& stmt) {
  // The checks run before anything is appended, so a refused parameter leaves stmt as it was.
  const JsonValue* type = object_member(param, "argType");
  if (type == nullptr) unsupported(std::string(what) + " parameter missing type", loc);
  const std::string* name = string_member(param, "name");
  // The statement keeps no default: a call leaving the argument out would fail later or differ.
  if (present(param, "defexpr")) {
    unsupported(std::string(what) + " parameter defaults (DEFAULT / = value) are not supported" +
                    (name != nullptr ? "; parameter " + *name : std::string()),
                loc);
  }
  // The two vectors grow together: entry i of param_names belongs to entry i of param_types. A
  // parameter without a name therefore still takes a slot, as an empty string; (integer, b text)
  // gives the names "" and "b".
  stmt.param_names.push_back(name != nullptr ? *name : std::string());
  stmt.param_types.push_back(translate_type_name(*type));
}

// Translates one action into a local command and appends it to stmt at the very end, so
// stmt.commands never holds a half-filled one. The subtype picks the branch, and each branch fills
// just the fields its kind needs.
void translate_alter_cmd(const JsonValue& entry, AlterTableStmt& stmt) {
  auto [kind, f] = node_wrapper(entry);
  // The command's own location is not read yet, so this error points at the statement instead.
  if (kind != "AlterTableCmd") unsupported("ALTER TABLE: unexpected command node " + kind, stmt.loc.offset);
  AlterTableCmd cmd;
  cmd.loc = loc_of(f);
  const int32_t loc = cmd.loc.offset;
  const std::string* subtype_member = string_member(f, "subtype");
  // A missing subtype becomes an empty string, which matches no branch and ends in the refusal at
  // the bottom, where or_unknown words it.
  const std::string subtype = subtype_member != nullptr ? *subtype_member : std::string();
  // The grammar sets missing_ok for DROP COLUMN IF EXISTS and also for ADD COLUMN IF NOT EXISTS,
  // so for an added column a true if_exists means that the column may already be there.
  cmd.if_exists = bool_member(f, "missing_ok");
  if (subtype == "AT_AddColumn") {
    cmd.kind = AlterTableCmdKind::AddColumn;
    const JsonValue* def = object_member(f, "def");
    if (def == nullptr) unsupported("ALTER TABLE ADD COLUMN missing column definition", loc);
    auto [def_kind, column] = node_wrapper(*def);
    if (def_kind != "ColumnDef") unsupported("ALTER TABLE ADD COLUMN: expected a ColumnDef, got " + def_kind, loc);
    // The definition goes through the same translation as a column of CREATE TABLE; the command
    // then takes over its name and its type.
    ColumnDef translated = translate_column_def(column);
    cmd.column = std::move(translated.name);
    cmd.type = std::move(translated.type);
  } else if (subtype == "AT_DropColumn") {
    cmd.kind = AlterTableCmdKind::DropColumn;
    const std::string* name = string_member(f, "name");
    if (name == nullptr) unsupported("ALTER TABLE DROP COLUMN missing column name", loc);
    cmd.column = *name;
  } else if (subtype == "AT_AlterColumnType") {
    cmd.kind = AlterTableCmdKind::AlterColumnType;
    // For a type change the column name stands on the command itself, and the ColumnDef below
    // serves as a carrier of the new type. That is why its typeName is read directly here and not
    // through translate_column_def, as ADD COLUMN does.
    const std::string* name = string_member(f, "name");
    if (name == nullptr) unsupported("ALTER TABLE ALTER COLUMN missing column name", loc);
    cmd.column = *name;
    const JsonValue* def = object_member(f, "def");
    if (def == nullptr) unsupported("ALTER COLUMN TYPE missing the new type", loc);
    auto [def_kind, column] = node_wrapper(*def);
    if (def_kind != "ColumnDef") unsupported("ALTER COLUMN TYPE: expected a ColumnDef, got " + def_kind, loc);
    // In this command the grammar stores the USING expression in raw_default, the member that
    // otherwise holds a column's DEFAULT.
    if (object_member(column, "raw_default") != nullptr) {
      unsupported("ALTER COLUMN TYPE ... USING is not supported (a streaming table has no stored data to transform)",
                  loc);
    }
    const JsonValue* type = object_member(column, "typeName");
    if (type == nullptr) unsupported("ALTER COLUMN TYPE missing the new type", loc);
    cmd.type = translate_type_name(*type);
  } else if (subtype == "AT_SetRelOptions" || subtype == "AT_ResetRelOptions") {
    // SET and RESET share the list handling and differ in what they take from an element: SET
    // needs a key with its value, RESET a key alone.
    const bool set = subtype == "AT_SetRelOptions";
    cmd.kind = set ? AlterTableCmdKind::SetOptions : AlterTableCmdKind::ResetOptions;
    const JsonValue* def = object_member(f, "def");
    if (def == nullptr) unsupported("ALTER TABLE SET / RESET requires an option list", loc);
    auto [def_kind, list] = node_wrapper(*def);
    // A node of another kind and a List without items both leave items null, so the one test below
    // refuses either.
    const auto* items = def_kind == "List" ? array_member(list, "items") : nullptr;
    if (items == nullptr) unsupported("ALTER TABLE SET / RESET: expected an option list", loc);
    for (const auto& item : *items) {
      auto [item_kind, elem] = node_wrapper(item);
      if (item_kind != "DefElem") unsupported("ALTER TABLE SET / RESET option must be a DefElem, got " + item_kind, loc);
      if (set) {
        cmd.options.push_back(translate_storage_option(elem));
      } else {
        const std::string* key = string_member(elem, "defname");
        if (key == nullptr) unsupported("ALTER TABLE RESET option missing a name", loc);
        // RESET (a, b) gives two options with the keys a and b and empty values; cmd.kind, not the
        // empty value, tells a reset from a set.
        cmd.options.push_back(StorageOption{*key, std::string(), loc_of(elem)});
      }
    }
  } else {
    unsupported("unsupported ALTER TABLE action: " + or_unknown(subtype_member) +
                    " (v1 supports ADD COLUMN / DROP COLUMN / ALTER COLUMN TYPE / SET / RESET)",
                loc);
  }
  stmt.commands.push_back(std::move(cmd));
}

// Clauses of a stored relation that a streaming table has no place for: each
// would register the table without the behaviour it asks for.
void refuse_storage_clauses(const JsonValue& f, const JsonValue& relation, const std::string& name, int32_t loc) {
  // Each refusal ends the translation, so the first clause found in the order below is the one
  // reported: CREATE TEMP TABLE ... ON COMMIT DROP is refused for TEMP. The location is that of
  // the table name, as the caller passes it.
  const auto refuse = [&](std::string_view clause) {
    unsupported(std::string(clause) + " in CREATE TABLE " + name + " (a streaming table is defined by its WITH options)",
                loc);
  };
  // The grammar writes "p" for a permanent table, "t" for a temporary and "u" for an unlogged one;
  // "p" or a missing member passes.
  if (const std::string* persistence = string_member(relation, "relpersistence")) {
    if (*persistence == "t") refuse("TEMP / TEMPORARY");
    if (*persistence == "u") refuse("UNLOGGED");
  }
  if (object_member(f, "partbound") != nullptr) refuse("PARTITION OF");  // its parent is in inhRelations too
  // An absent list and an empty one both mean that no parent was named.
  if (const auto* parents = array_member(f, "inhRelations"); parents != nullptr && !parents->empty()) refuse("INHERITS");
  if (object_member(f, "partspec") != nullptr) refuse("PARTITION BY");
  if (object_member(f, "ofTypename") != nullptr) refuse("OF type");
  if (string_member(f, "tablespacename") != nullptr) refuse("TABLESPACE");
  if (string_member(f, "accessMethod") != nullptr) refuse("USING access method");
  // ONCOMMIT_NOOP is what the grammar stores when no ON COMMIT clause was written, so the member
  // being present is not enough to refuse.
  if (const std::string* on_commit = string_member(f, "oncommit"); on_commit != nullptr && *on_commit != "ONCOMMIT_NOOP") {
    refuse("ON COMMIT");
  }
}

}  // namespace

// Takes the target name first, then refuses storage clauses, then translates the columns and the
// WITH options, both in written order. Anything it cannot represent stops the whole statement.
CreateTableStmt translate_create_stmt(const JsonValue& f) {
  CreateTableStmt stmt;
  stmt.loc = loc_of(f);
  const int32_t loc = stmt.loc.offset;
  const JsonValue* relation = object_member(f, "relation");
  if (relation == nullptr) unsupported("CreateStmt missing relation", loc);
  TableRef target = translate_range_var(*relation);
  // Kept apart from loc so that the storage refusals point at the table name and not at the start
  // of the statement.
  const int32_t name_loc = target.loc.offset;
  stmt.name = std::move(target.name);
  stmt.schema = std::move(target.schema);
  stmt.if_not_exists = bool_member(f, "if_not_exists");
  // This has to come after the moves above and use stmt.name, because target.name has been moved
  // from by then.
  refuse_storage_clauses(f, *relation, stmt.name, name_loc);
  if (const auto* elements = array_member(f, "tableElts")) {
    std::unordered_set<std::string> names;
    for (const auto& element : *elements) {
      auto [kind, body] = node_wrapper(element);
      if (kind == "ColumnDef") {
        ColumnDef column = translate_column_def(body);
        // insert copies the name, so column is still whole when it is moved into the statement
        // below. Names are compared byte for byte; for (a integer, a text) the second insert fails
        // and the error points at the second a.
        if (!names.insert(column.name).second) {
          unsupported("column '" + column.name + "' is declared more than once in CREATE TABLE " + stmt.name,
                      column.loc.offset);
        }
        stmt.columns.push_back(std::move(column));
      } else if (kind == "Constraint") {
        // A constraint written as an element of its own, such as PRIMARY KEY (a, b) after the
        // columns, arrives as this kind; one written behind a column is part of that ColumnDef and
        // does not reach this branch.
        unsupported(
            "table-level constraints are not supported; for a primary key (including composite keys) use "
            "WITH (primary_key='col1,col2'), and enforce other constraints in the source system or in the "
            "pipeline",
            loc);
      } else {
        unsupported("table element kind " + kind, loc);
      }
    }
  }
  if (const auto* options = array_member(f, "options")) {
    for (const auto& option : *options) {
      auto [kind, body] = node_wrapper(option);
      if (kind != "DefElem") unsupported("CREATE TABLE options entry kind " + kind, loc);
      // Options are appended as written, repeated keys included; this loop does not compare them
      // with each other.
      stmt.options.push_back(translate_storage_option(body));
    }
  }
  return stmt;
}

// The target, its column names and its options are read from the into clause, while the defining
// query hangs on the statement node itself. The query is translated last, so an error in the
// target or the options is reported before one in the query.
CreateMaterializedViewStmt translate_create_table_as_stmt(const JsonValue& f) {
  CreateMaterializedViewStmt stmt;
  stmt.loc = loc_of(f);
  const int32_t loc = stmt.loc.offset;
  // The grammar uses one node for CREATE TABLE AS and CREATE MATERIALIZED VIEW, and objtype is
  // what tells them apart. A missing objtype is refused too, so that a table is not taken for a
  // view.
  const std::string* objtype = string_member(f, "objtype");
  if (objtype == nullptr || *objtype != "OBJECT_MATVIEW") {
    unsupported("CREATE TABLE AS / SELECT INTO (only CREATE MATERIALIZED VIEW is supported)", loc);
  }
  const JsonValue* into = object_member(f, "into");
  if (into == nullptr) unsupported("CreateTableAsStmt missing into clause", loc);
  const JsonValue* rel = object_member(*into, "rel");
  if (rel == nullptr) unsupported("materialized view missing target relation", loc);
  TableRef target = translate_range_var(*rel);
  stmt.name = std::move(target.name);
  stmt.schema = std::move(target.schema);
  // The statement has no place for them; ignoring them would name the columns otherwise than written.
  if (const auto* names = array_member(*into, "colNames"); names != nullptr && !names->empty()) {
    unsupported("column names after the materialized view name are not supported; name the columns in the "
                "defining query (SELECT a AS x, ...)",
                loc);
  }
  if (const auto* options = array_member(*into, "options")) {
    for (const auto& option : *options) {
      auto [kind, body] = node_wrapper(option);
      if (kind != "DefElem") unsupported("materialized view options entry kind " + kind, loc);
      stmt.options.push_back(translate_storage_option(body));
    }
  }
  stmt.query = defining_query(f, "materialized view missing defining query",
                              "materialized view defining query kind ", loc);
  return stmt;
}

// The target goes through translate_range_var, as in the CREATE statements, so a qualified name is
// split into schema and name in the same way.
RefreshMatViewStmt translate_refresh_matview_stmt(const JsonValue& f) {
  RefreshMatViewStmt stmt;
  stmt.loc = loc_of(f);
  const JsonValue* relation = object_member(f, "relation");
  if (relation == nullptr) unsupported("REFRESH MATERIALIZED VIEW missing target relation", stmt.loc.offset);
  TableRef target = translate_range_var(*relation);
  stmt.name = std::move(target.name);
  stmt.schema = std::move(target.schema);
  return stmt;
}

// Differs from the materialized view in two ways: the target relation is a direct member of the
// node, and a column list after the name is kept instead of refused.
CreateViewStmt translate_view_stmt(const JsonValue& f) {
  CreateViewStmt stmt;
  stmt.loc = loc_of(f);
  const int32_t loc = stmt.loc.offset;
  const JsonValue* view = object_member(f, "view");
  if (view == nullptr) unsupported("CREATE VIEW missing target relation", loc);
  TableRef target = translate_range_var(*view);
  stmt.name = std::move(target.name);
  stmt.schema = std::move(target.schema);
  // CREATE VIEW v (a, b) AS ... gives the aliases a and b in that order. Their number is not
  // compared with the query's columns here.
  if (const auto* aliases = array_member(f, "aliases")) {
    for (const auto& alias : *aliases) stmt.column_aliases.push_back(string_atom(alias));
  }
  stmt.or_replace = bool_member(f, "replace");
  stmt.query = defining_query(f, "CREATE VIEW missing defining query", "CREATE VIEW defining query kind ", loc);
  return stmt;
}

// Reads name, parameters and return type from members of the node, but language and body from its
// option list. The clauses may be written in any order, so the two required options are tested
// after the loop.
CreateFunctionStmt translate_create_function_stmt(const JsonValue& f) {
  CreateFunctionStmt stmt;
  stmt.loc = loc_of(f);
  const int32_t loc = stmt.loc.offset;
  const auto* names = array_member(f, "funcname");
  if (names == nullptr || names->empty()) unsupported("CREATE FUNCTION missing name", loc);
  // funcname lists the parts of the name, and the last part is the function's own: s.f gives f.
  stmt.name = string_atom(names->back());
  stmt.or_replace = bool_member(f, "replace");
  if (const auto* params = array_member(f, "parameters")) {
    for (const auto& entry : *params) {
      auto [kind, param] = node_wrapper(entry);
      if (kind != "FunctionParameter") unsupported("CREATE FUNCTION parameter kind " + kind, loc);
      const std::string* mode = string_member(param, "mode");
      // FUNC_PARAM_DEFAULT stands for a parameter written without a mode, which means IN. OUT,
      // INOUT and VARIADIC are refused, and so are the columns of RETURNS TABLE, which the grammar
      // adds to this list with a mode of their own.
      if (mode != nullptr && *mode != "FUNC_PARAM_DEFAULT" && *mode != "FUNC_PARAM_IN") {
        unsupported("CREATE FUNCTION only supports IN parameters", loc);
      }
      add_parameter(param, "CREATE FUNCTION", loc, stmt);
    }
  }
  const JsonValue* returns = object_member(f, "returnType");
  if (returns == nullptr) unsupported("CREATE FUNCTION requires RETURNS <type>", loc);
  stmt.return_type = translate_type_name(*returns);
  if (const auto* options = array_member(f, "options")) {
    for (const auto& entry : *options) {
      const JsonValue* option = object_member(entry, "DefElem");
      const std::string* name = option != nullptr ? string_member(*option, "defname") : nullptr;
      // An entry that is no DefElem, or has no name or no argument, is passed over; so is any
      // option other than the two handled below, such as IMMUTABLE.
      if (name == nullptr) continue;
      const JsonValue* arg = member(*option, "arg");
      if (arg == nullptr) continue;
      if (*name == "language") {
        stmt.language = string_atom(*arg);
      } else if (*name == "as") {
        // The grammar gives AS a list of one or two strings, and each becomes an entry of
        // definition in written order. An argument that is no List adds nothing, so the check
        // after the loop refuses the statement unless another entry filled definition.
        const JsonValue* list = object_member(*arg, "List");
        const auto* items = list != nullptr ? array_member(*list, "items") : nullptr;
        if (items == nullptr) continue;
        for (const auto& item : *items) stmt.definition.push_back(string_atom(item));
      }
    }
  }
  if (stmt.language.empty()) unsupported("CREATE FUNCTION requires LANGUAGE <name>", loc);
  if (stmt.definition.empty()) unsupported("CREATE FUNCTION requires AS '<definition>'", loc);
  return stmt;
}

// Produces the same statement type as CREATE FUNCTION, marked by aggregate. Parameters come from
// the argument list; language, module, export and result type come from the parenthesized
// definition, which may name them in any order.
CreateFunctionStmt translate_define_aggregate_stmt(const JsonValue& f) {
  CreateFunctionStmt stmt;
  stmt.aggregate = true;
  stmt.loc = loc_of(f);
  const int32_t loc = stmt.loc.offset;
  const auto* names = array_member(f, "defnames");
  if (names == nullptr || names->empty()) unsupported("CREATE AGGREGATE missing name", loc);
  stmt.name = string_atom(names->back());
  stmt.or_replace = bool_member(f, "replace");
  // Shared by the two shapes of argument below, so a parameter inside a List and a bare one pass
  // the same check.
  auto parameter = [&](const JsonValue& node) {
    auto [kind, param] = node_wrapper(node);
    if (kind != "FunctionParameter") unsupported("CREATE AGGREGATE parameter kind " + kind, loc);
    add_parameter(param, "CREATE AGGREGATE", loc, stmt);
  };
  // For an aggregate over (integer, text) the array holds a List with two FunctionParameter nodes
  // and then an Integer; the loop adds two parameters and steps over the count.
  if (const auto* args = array_member(f, "args")) {
    for (const auto& arg : *args) {
      // The parser adds a count of direct arguments; only lists and parameters matter.
      if (const JsonValue* list = object_member(arg, "List")) {
        if (const auto* items = array_member(*list, "items")) {
          for (const auto& item : *items) parameter(item);
        }
      } else if (object_member(arg, "FunctionParameter") != nullptr) {
        parameter(arg);
      }
    }
  }
  // definition.empty() could not answer this after the loop, because an export without a module
  // fills definition as well.
  bool has_module = false;
  std::string result_type;
  if (const auto* definition = array_member(f, "definition")) {
    for (const auto& entry : *definition) {
      const JsonValue* option = object_member(entry, "DefElem");
      const std::string* name = option != nullptr ? string_member(*option, "defname") : nullptr;
      const JsonValue* arg = name != nullptr ? member(*option, "arg") : nullptr;
      if (arg == nullptr) continue;
      // Unlike CREATE FUNCTION, an unknown option that has a value is refused: sfunc = f stops
      // here. The last else below relies on this test, since only result_type is left for it.
      if (*name != "language" && *name != "module" && *name != "export" && *name != "result_type") {
        unsupported("CREATE AGGREGATE: unknown option '" + *name +
                        "' (supported: language, module, result_type, export)",
                    loc);
      }
      std::string value = string_atom(*arg);
      if (*name == "language") {
        stmt.language = std::move(value);
      } else if (*name == "module") {
        has_module = true;
        // The module goes to the front and an export to the back, so the module comes first in
        // either order: export = 'e', module = 'm' gives {"m", "e"}, the same as the reverse.
        stmt.definition.insert(stmt.definition.begin(), std::move(value));
      } else if (*name == "export") {
        stmt.definition.push_back(std::move(value));
      } else {
        result_type = std::move(value);
      }
    }
  }
  if (stmt.language.empty()) unsupported("CREATE AGGREGATE requires language = '<name>'", loc);
  if (!has_module) unsupported("CREATE AGGREGATE requires module = '<definition>'", loc);
  if (result_type.empty()) unsupported("CREATE AGGREGATE requires result_type = '<sql type>'", loc);
  // The type comes as an option value and does not pass through translate_type_name, so its case
  // is folded here: 'BIGINT' becomes 'bigint'. Only A to Z change, by 32 ('B' is 66, 'b' is 98),
  // whatever the locale; bytes of multi-byte characters stay as they are.
  std::transform(result_type.begin(), result_type.end(), result_type.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); });
  // The whole text becomes the type's name; 'DECIMAL(10,2)' is stored as "decimal(10,2)", with
  // nothing split off.
  stmt.return_type.name = std::move(result_type);
  return stmt;
}

// One statement has a single kind for all the objects it names; each object adds one entry to
// names, in written order.
DropTableStmt translate_drop_stmt(const JsonValue& f) {
  DropTableStmt stmt;
  stmt.loc = loc_of(f);
  const int32_t loc = stmt.loc.offset;
  const std::string* type = string_member(f, "removeType");
  if (type == nullptr) unsupported("DropStmt missing removeType", loc);
  if (*type == "OBJECT_TABLE") {
    stmt.kind = DropKind::Table;
  } else if (*type == "OBJECT_MATVIEW") {
    stmt.kind = DropKind::MaterializedView;
  } else if (*type == "OBJECT_VIEW") {
    stmt.kind = DropKind::View;
  } else {
    // DROP FUNCTION has a translation of its own below; its object type is not accepted here.
    unsupported("only DROP TABLE, DROP MATERIALIZED VIEW and DROP VIEW are supported; got " + *type, loc);
  }
  stmt.if_exists = bool_member(f, "missing_ok");
  const auto* objects = array_member(f, "objects");
  if (objects == nullptr || objects->empty()) unsupported("DropStmt missing objects", loc);
  for (const auto& object : *objects) {
    auto [kind, list] = node_wrapper(object);
    if (kind != "List") unsupported("DropStmt object must be a List, got " + kind, loc);
    // Each object is the list of its name's parts. DROP TABLE a, s.b gives the names a and b; a
    // name of three parts such as d.s.b is refused below.
    const auto* items = array_member(list, "items");
    if (items == nullptr || items->empty()) unsupported("DropStmt object list is empty", loc);
    if (items->size() > 2) unsupported("DROP TABLE: unsupported qualified-name length", loc);
    stmt.names.push_back(string_atom(items->back()));
  }
  return stmt;
}

DropFunctionStmt translate_drop_function_stmt(const JsonValue& f) {
  DropFunctionStmt stmt;
  stmt.loc = loc_of(f);
  const int32_t loc = stmt.loc.offset;
  stmt.if_exists = bool_member(f, "missing_ok");
  const auto* objects = array_member(f, "objects");
  if (objects == nullptr || objects->empty()) unsupported("DROP FUNCTION missing objects", loc);
  for (const auto& object : *objects) {
    auto [kind, body] = node_wrapper(object);
    // An ObjectWithArgs pairs the name's parts with the argument types. Only the name is read, so
    // DROP FUNCTION f(integer) gives f.
    if (kind != "ObjectWithArgs") unsupported("DROP FUNCTION object must be an ObjectWithArgs, got " + kind, loc);
    const auto* name = array_member(body, "objname");
    if (name == nullptr || name->empty()) unsupported("DROP FUNCTION object missing a name", loc);
    stmt.names.push_back(string_atom(name->back()));
  }
  return stmt;
}

// Checks the kind of object and the target, then hands each action to translate_alter_cmd in
// written order. stmt is returned only once all of them are translated, so a single unsupported
// action refuses the whole statement.
AlterTableStmt translate_alter_table_stmt(const JsonValue& f) {
  AlterTableStmt stmt;
  stmt.loc = loc_of(f);
  const int32_t loc = stmt.loc.offset;
  const std::string* objtype = string_member(f, "objtype");
  // The grammar uses the same node for ALTER VIEW, ALTER INDEX and others, with objtype telling
  // which.
  if (objtype == nullptr || *objtype != "OBJECT_TABLE") {
    unsupported("only ALTER TABLE is supported; got ALTER " + or_unknown(objtype), loc);
  }
  const JsonValue* relation = object_member(f, "relation");
  if (relation == nullptr) unsupported("ALTER TABLE missing target relation", loc);
  TableRef target = translate_range_var(*relation);
  stmt.name = std::move(target.name);
  stmt.schema = std::move(target.schema);
  // This is the IF EXISTS after ALTER TABLE and concerns the table; each command has its own flag
  // for its column.
  stmt.if_exists = bool_member(f, "missing_ok");
  const auto* cmds = array_member(f, "cmds");
  if (cmds == nullptr || cmds->empty()) unsupported("ALTER TABLE requires at least one action", loc);
  for (const auto& cmd : *cmds) translate_alter_cmd(cmd, stmt);
  return stmt;
}

// Reads the target and the new name, which both kinds of rename need, before it looks at the kind.
// A rename whose node has no relation is therefore refused for that, whatever its type.
RenameStmt translate_rename_stmt(const JsonValue& f) {
  RenameStmt stmt;
  stmt.loc = loc_of(f);
  const int32_t loc = stmt.loc.offset;
  const std::string* rename_type = string_member(f, "renameType");
  // renameType says what gets the new name, relationType what kind of relation a renamed column
  // belongs to. ALTER VIEW v RENAME COLUMN a TO b has OBJECT_COLUMN and OBJECT_VIEW, and is
  // refused by the second.
  const std::string* relation_type = string_member(f, "relationType");
  const JsonValue* relation = object_member(f, "relation");
  if (relation == nullptr) unsupported("RENAME missing target relation", loc);
  TableRef target = translate_range_var(*relation);
  stmt.name = std::move(target.name);
  stmt.schema = std::move(target.schema);
  stmt.if_exists = bool_member(f, "missing_ok");
  const std::string* new_name = string_member(f, "newname");
  if (new_name == nullptr) unsupported("RENAME missing the new name", loc);
  stmt.new_name = *new_name;
  if (rename_type != nullptr && *rename_type == "OBJECT_TABLE") {
    stmt.kind = RenameKind::Table;
  } else if (rename_type != nullptr && *rename_type == "OBJECT_COLUMN") {
    if (relation_type == nullptr || *relation_type != "OBJECT_TABLE") {
      unsupported("only ALTER TABLE ... RENAME COLUMN is supported (not ALTER " + or_unknown(relation_type) + ")",
                  loc);
    }
    stmt.kind = RenameKind::Column;
    // subname holds the column's old name and newname, read above, the new one. Renaming a table
    // leaves stmt.column untouched.
    const std::string* column = string_member(f, "subname");
    if (column == nullptr) unsupported("RENAME COLUMN missing the column name", loc);
    stmt.column = *column;
  } else {
    // Other renames that carry a relation end here, such as RENAME CONSTRAINT, as does a node
    // without a renameType.
    unsupported("unsupported RENAME: " + or_unknown(rename_type) +
                    " (v1 supports ALTER TABLE RENAME TO / RENAME COLUMN)",
                loc);
  }
  return stmt;
}

}  // namespace rivul::sql
