// Statements of the parse tree: the dispatcher, INSERT, EXPLAIN, SHOW and ANALYZE.

#include <memory>
#include <string>

#include "json/json.h"
#include "sql/front/errors.h"
#include "sql/front/parse_tree.h"
#include "sql/front/script_limits.h"

namespace rivul::sql {

namespace {

using namespace ast;

// Declared ahead because it and translate_explain_stmt call each other.
Statement translate_statement_node(const JsonValue& stmt);

// Translates the target, the source query and the column list first and looks for refused clauses
// afterwards, so a problem inside the source is reported before an ON CONFLICT or RETURNING.
InsertStmt translate_insert_stmt(const JsonValue& f) {
  InsertStmt stmt;
  stmt.loc = loc_of(f);
  const int32_t loc = stmt.loc.offset;
  const JsonValue* relation = object_member(f, "relation");
  if (relation == nullptr) unsupported("InsertStmt missing relation", loc);
  stmt.target = translate_range_var(*relation);
  const JsonValue* select = object_member(f, "selectStmt");
  // INSERT ... DEFAULT VALUES has no selectStmt and is refused here.
  if (select == nullptr) unsupported("INSERT requires a SELECT source", loc);
  auto [kind, body] = node_wrapper(*select);
  if (kind != "SelectStmt") unsupported("INSERT selectStmt kind " + kind, loc);
  stmt.source = translate_select_stmt(body);
  // Names are kept in written order, so t(b, a) gives b, a. Without a column list stmt.columns
  // stays empty.
  if (const auto* cols = array_member(f, "cols")) {
    for (const auto& entry : *cols) {
      auto [entry_kind, target] = node_wrapper(entry);
      if (entry_kind != "ResTarget") unsupported("INSERT cols entry kind " + entry_kind, loc);
      const std::string* name = string_member(target, "name");
      if (name == nullptr) unsupported("INSERT column-list entry missing name", loc);
      // a[1] or a.b would write into the whole column a.
      if (const auto* ind = array_member(target, "indirection"); ind != nullptr && !ind->empty()) {
        unsupported("INSERT column-list entry " + *name +
                        " with a subscript or field selection is not supported; name whole columns",
                    loc_from(target));
      }
      stmt.columns.push_back(*name);
    }
  }
  // Clauses the engine cannot honour are refused rather than ignored.
  if (const JsonValue* conflict = object_member(f, "onConflictClause")) {
    unsupported("INSERT ... ON CONFLICT is not supported", loc_from(*conflict));
  }
  if (const auto* returning = array_member(f, "returningList"); returning != nullptr && !returning->empty()) {
    // The list was just tested as not empty, so front() is valid; the message points at the first
    // RETURNING entry.
    unsupported("INSERT ... RETURNING is not supported", loc_from(node_wrapper(returning->front()).fields));
  }
  // A WITH written before INSERT hangs on the insert node, while one inside the source query hangs
  // on the SELECT, where translate_ctes handles it.
  if (object_member(f, "withClause") != nullptr) {
    unsupported(
        "WITH before INSERT is not supported; write the WITH list inside the source query: "
        "INSERT INTO t WITH ... SELECT ...",
        loc);
  }
  return stmt;
}

// The parser treats SHOW TABLES as a request for a setting and folds the unquoted word to lower
// case, so the name to compare with is tables. A real setting, as in SHOW work_mem, is refused.
ShowTablesStmt translate_show_stmt(const JsonValue& f) {
  ShowTablesStmt stmt;
  stmt.loc = loc_of(f);
  const std::string* name = string_member(f, "name");
  if (name == nullptr) unsupported("VariableShowStmt missing name", stmt.loc.offset);
  if (*name != "tables") unsupported("only SHOW TABLES is supported; got SHOW " + *name, stmt.loc.offset);
  return stmt;
}

// The parser uses one node for VACUUM and ANALYZE, told apart by is_vacuumcmd. After that test the
// node can only yield an AnalyzeStmt for a single named table.
AnalyzeStmt translate_vacuum_stmt(const JsonValue& f) {
  AnalyzeStmt stmt;
  stmt.loc = loc_of(f);
  const int32_t loc = stmt.loc.offset;
  if (bool_member(f, "is_vacuumcmd")) unsupported("VACUUM is not supported; use ANALYZE <table>", loc);
  const auto* rels = array_member(f, "rels");
  // ANALYZE on its own would mean every table; it comes without rels and is refused. The test also
  // makes front() valid below.
  if (rels == nullptr || rels->empty()) unsupported("ANALYZE requires a table name", loc);
  if (rels->size() != 1) unsupported("ANALYZE supports a single table in v1", loc);
  auto [kind, rel] = node_wrapper(rels->front());
  if (kind != "VacuumRelation") unsupported("ANALYZE: expected a VacuumRelation, got " + kind, loc);
  const JsonValue* relation = object_member(rel, "relation");
  if (relation == nullptr) unsupported("ANALYZE: missing relation", loc);
  const std::string* table = string_member(*relation, "relname");
  if (table == nullptr) unsupported("ANALYZE: relation missing relname", loc);
  stmt.table = *table;
  // ANALYZE t(a, b) gives the columns a and b; without a column list stmt.columns stays empty.
  if (const auto* cols = array_member(rel, "va_cols")) {
    for (const auto& col : *cols) stmt.columns.push_back(string_atom(col));
  }
  return stmt;
}

// Sends the inner statement through the dispatcher again, so EXPLAIN accepts the same kinds as a
// statement on its own and refuses the rest with the same messages. The node is held by pointer
// because it contains a Statement itself.
Statement translate_explain_stmt(const JsonValue& f) {
  const Loc loc = loc_of(f);
  const JsonValue* query = member(f, "query");
  if (query == nullptr) unsupported("ExplainStmt missing inner query", loc.offset);
  auto explain = std::make_unique<ExplainStmt>();
  explain->statement = translate_statement_node(*query);
  explain->loc = loc;
  return explain;
}

// The statement node (a node wrapper) that a "stmt" key holds.
Statement translate_statement_node(const JsonValue& stmt) {
  // The wrapper's key selects the translator, which receives the fields below it and not the
  // wrapper.
  auto [kind, f] = node_wrapper(stmt);
  if (kind == "SelectStmt") return translate_select_stmt(f);
  if (kind == "InsertStmt") return translate_insert_stmt(f);
  if (kind == "CreateStmt") return translate_create_stmt(f);
  if (kind == "CreateTableAsStmt") return translate_create_table_as_stmt(f);
  if (kind == "RefreshMatViewStmt") return translate_refresh_matview_stmt(f);
  if (kind == "ViewStmt") return translate_view_stmt(f);
  if (kind == "CreateFunctionStmt") return translate_create_function_stmt(f);
  // The parser uses DefineStmt for several CREATE forms, among them types and operators. Only an
  // aggregate returns from this block; the others match none of the later kinds and reach the
  // refusal at the end.
  if (kind == "DefineStmt") {
    const std::string* object = string_member(f, "kind");
    if (object != nullptr && *object == "OBJECT_AGGREGATE") return translate_define_aggregate_stmt(f);
  }
  if (kind == "AlterTableStmt") return translate_alter_table_stmt(f);
  if (kind == "RenameStmt") return translate_rename_stmt(f);
  if (kind == "DropStmt") {
    const std::string* type = string_member(f, "removeType");
    // Functions and aggregates are dropped by name and argument types, so they have their own
    // translator. Other object types, and a node without removeType, go to translate_drop_stmt.
    if (type != nullptr && (*type == "OBJECT_FUNCTION" || *type == "OBJECT_AGGREGATE")) {
      return translate_drop_function_stmt(f);
    }
    return translate_drop_stmt(f);
  }
  if (kind == "VariableShowStmt") return translate_show_stmt(f);
  if (kind == "VacuumStmt") return translate_vacuum_stmt(f);
  if (kind == "ExplainStmt") return translate_explain_stmt(f);
  unsupported("statement kind " + kind, loc_from(f));
}

}  // namespace

// Takes one element of the stmts array, an object that holds the statement under stmt. When that
// key is missing there is no node to take a position from, hence the 0.
Statement translate_statement(const JsonValue& element) {
  const JsonValue* stmt = member(element, "stmt");
  if (stmt == nullptr) unsupported("missing stmt wrapper", 0);
  return translate_statement_node(*stmt);
}

Script translate_script(const JsonValue& root) {
  // This and the next check concern the tree as a whole and not an SQL feature, so they throw
  // TranslationError directly instead of calling unsupported.
  if (!root.is<JsonValue::Object>()) throw TranslationError("libpg_query JSON root must be an object", 0);
  const auto* stmts = array_member(root, "stmts");
  if (stmts == nullptr) throw TranslationError("libpg_query JSON missing stmts array", 0);
  Script script;
  script.statements.reserve(stmts->size());
  script.statement_offsets.reserve(stmts->size());
  // The two lists grow in step, so statement_offsets[i] belongs to statements[i]. An exception
  // from any statement abandons the whole script; no partial result is returned.
  for (const auto& element : *stmts) {
    script.statements.push_back(translate_statement(element));
    // The start of a statement is stored beside stmt in the array element, not inside the
    // statement node.
    script.statement_offsets.push_back(loc_from(element, "stmt_location"));
  }
  return script;
}

// Parses the JSON, repairs the tree, then translates it, and the repair has to come before the
// translation: LIMIT -1 would otherwise be read as 0 and accepted by count_literal. The repair
// works from parsed_text, which must therefore be the text this JSON was produced from.
Script translate_to_ast(std::string_view json, std::string_view parsed_text, bool deep) {
  // A shallow tree goes through the thread's own reader, which keeps its buffers.
  JsonValue tree = deep ? config::parse(json, kMaxParseTreeJsonDepth) : config::parse(json);
  // This parser release writes negative integer constants as 0.
  restore_negative_int_constants(tree, parsed_text);
  return translate_script(tree);
}

}  // namespace rivul::sql
