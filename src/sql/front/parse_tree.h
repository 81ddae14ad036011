#pragma once

// Private to the SQL front end: reading the parser's JSON parse tree and
// translating its nodes into the syntax tree.
//
// Tree conventions: a node is a one-key object {"Kind": {fields}}; the parser
// leaves out zero, false, empty and null fields, so an absent key reads as
// such; "location" is the byte offset of the construct in the parsed text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "sql/front/ast.h"
#include "sql/front/preparse.h"

namespace rivul::sql {

using config::JsonValue;

struct NodeParts {
  const std::string& name;
  const JsonValue& fields;
};

// Splits a node wrapper into its kind and its field object; refuses anything else.
NodeParts node_wrapper(const JsonValue& node);

// Throws TranslationError "unsupported SQL construct: " + what at location.
[[noreturn]] void unsupported(std::string_view what, int32_t location);

// The node's "location" as a 32-bit offset (a double truncated toward zero), or 0.
// While a LocationOrigin is alive on the thread, an offset of the parsed text
// is reported as the offset in the text as written.
int32_t loc_from(const JsonValue& fields, std::string_view key = "location");

// Locations of the translation on this thread refer to the text as written
// before `pre` rewrote it.
class LocationOrigin {
 public:
  explicit LocationOrigin(const preparse::PreparseResult& pre) noexcept;
  ~LocationOrigin();
  LocationOrigin(const LocationOrigin&) = delete;
  LocationOrigin& operator=(const LocationOrigin&) = delete;

 private:
  const preparse::PreparseResult* saved_;
};

inline ast::Loc loc_of(const JsonValue& fields) { return ast::Loc{loc_from(fields)}; }

// Member lookups that treat a value of another kind as absent.
const JsonValue* member(const JsonValue& fields, std::string_view key);
const JsonValue* object_member(const JsonValue& fields, std::string_view key);
const JsonValue::Array* array_member(const JsonValue& fields, std::string_view key);
const std::string* string_member(const JsonValue& fields, std::string_view key);
bool bool_member(const JsonValue& fields, std::string_view key);
// A number member (int64, or double truncated toward zero and saturated).
std::optional<int64_t> int_member(const JsonValue& fields, std::string_view key);
// Present and not JSON null.
inline bool present(const JsonValue& fields, std::string_view key) {
  const JsonValue* v = member(fields, key);
  return v != nullptr && !v->is<std::monostate>();
}

// The text of a String node.
std::string string_atom(const JsonValue& node);

// Expressions.
ast::Expr translate_expression(const JsonValue& node);

// One ORDER BY entry (a SortBy node) of a query or an OVER clause; `clause` names
// the clause in refusals.
ast::SortItem translate_sort_item(const JsonValue& node, std::string_view clause, int32_t clause_loc);
ast::Expr translate_a_expr(const JsonValue& fields);
ast::Expr translate_sublink(const JsonValue& fields);
void set_in_test_(ast::SubLink& link, const JsonValue& test);
std::optional<int64_t> interval_typecast_to_ms(const ast::TypeName& type, const JsonValue& arg);

// FROM items, type names, column definitions, storage options.
ast::FromItem translate_from_item(const JsonValue& node);
ast::TableRef translate_range_var(const JsonValue& fields);
ast::TypeName translate_type_name(const JsonValue& fields);
ast::ColumnDef translate_column_def(const JsonValue& fields);
ast::StorageOption translate_storage_option(const JsonValue& fields);

// One query block (or set operation) from a SelectStmt node's fields.
ast::SelectStmt translate_select_stmt(const JsonValue& fields);

// Statements: the whole tree (its "stmts" array), and one element of it.
ast::Script translate_script(const JsonValue& root);

// parse without counting in the parse metrics: for texts the system reads
// back itself (the column types of catalog files), not user scripts.
ast::Script parse_uncounted(std::string_view sql);

// The one column of "CREATE TABLE ... (_c " + text + ")", the statement
// through which a type text is parsed; TranslationError when the text is not
// one column's type.
inline constexpr std::string_view kTypeProbePrefix = "CREATE TABLE _rivul_type_probe (_c ";
ast::ColumnDef parse_type_probe(std::string_view text, bool counted);

// The whole translation of the parser's JSON text: reads it (1024 levels
// deep, or with deep as deep as the pre-parse nesting check lets a tree
// grow), restores the negative integer constants from parsed_text (the text
// the parser saw) and translates. Recurses as deep as the tree: the caller
// provides the stack.
ast::Script translate_to_ast(std::string_view json, std::string_view parsed_text, bool deep = false);
ast::Statement translate_statement(const JsonValue& element);

// DDL statements, each from its node's fields.
ast::CreateTableStmt translate_create_stmt(const JsonValue& fields);
ast::CreateMaterializedViewStmt translate_create_table_as_stmt(const JsonValue& fields);
ast::RefreshMatViewStmt translate_refresh_matview_stmt(const JsonValue& fields);
ast::CreateViewStmt translate_view_stmt(const JsonValue& fields);
ast::CreateFunctionStmt translate_create_function_stmt(const JsonValue& fields);
ast::CreateFunctionStmt translate_define_aggregate_stmt(const JsonValue& fields);
ast::DropTableStmt translate_drop_stmt(const JsonValue& fields);
ast::DropFunctionStmt translate_drop_function_stmt(const JsonValue& fields);
ast::AlterTableStmt translate_alter_table_stmt(const JsonValue& fields);
ast::RenameStmt translate_rename_stmt(const JsonValue& fields);

// Nesting bound of expressions, FROM items and queries: deeper trees are
// refused instead of risking the host's stack.
inline constexpr int kMaxNestingDepth = 1000;

// Takes `levels` levels of the bound for its lifetime; refuses at location
// when they are not left.
class NestingGuard {
 public:
  explicit NestingGuard(int32_t location, std::size_t levels = 1);
  ~NestingGuard();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

 private:
  int levels_;
};

// The parser of this release writes every negative integer constant as an
// empty "ival" object, the form it also uses for 0. Rewrites each such A_Const
// in the tree with the value written at its location in text (the text that
// was parsed). Constants whose text does not start with a minus sign keep 0.
void restore_negative_int_constants(JsonValue& tree, std::string_view text);

}  // namespace rivul::sql
