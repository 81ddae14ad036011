/*
 * Turns a declaration whose body is one SQL expression into a registered scalar function. The body
 * is parsed behind a SELECT, lowered against a table made of the parameters and compiled once;
 * each call then only evaluates the compiled node, finding names among its arguments. Registration
 * comes last, so a declaration that fails a check or does not compile registers nothing.
 */
#include "sql/sql_function_language.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sql/json_value_expr.h"
#include "sql/parse.h"
#include "sql/scalar_function_registry.h"

namespace rivul::sql {

namespace {

using config::JsonValue;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// A SELECT of exactly one target and nothing else.
bool is_single_expression(const ast::SelectStmt& s) {
  // The parser takes a whole SELECT, so a body "a, b" arrives as two targets and is refused here.
  return s.targets.size() == 1 && s.from.empty() && s.tables.empty() && !s.where && s.group_by.empty() &&
         !s.having && !s.distinct && !s.limit && !s.offset && s.set_op == ast::SetOpKind::None && s.ctes.empty() &&
         s.order_by.empty();
}

}  // namespace

void load_sql_function(const UdfLanguageRegistry::FunctionDecl& decl, const SqlBodyLowering& lower) {
  if (decl.is_aggregate) {
    fail("LANGUAGE sql supports scalar functions only (aggregates need a native or wasm implementation)");
  }
  if (decl.definitions.size() != 1) fail("LANGUAGE sql expects exactly one AS '<expression>' body");
  // The loop below indexes both lists by one counter, so their lengths must agree.
  if (decl.param_names.size() != decl.param_types.size()) fail("LANGUAGE sql: malformed parameter list");
  TableDef params;
  params.name = kSqlFunctionParamsTable;
  for (std::size_t i = 0; i < decl.param_names.size(); ++i) {
    if (decl.param_names[i].empty()) {
      fail("LANGUAGE sql: every parameter must be named (the body references parameters by name)");
    }
    params.columns.push_back({decl.param_names[i], decl.param_types[i]});
  }
  const std::string& body = decl.definitions[0];
  ast::Script script = parse("SELECT " + body);
  // A body with a second statement after a semicolon gives more than one statement and leaves this
  // null.
  const auto* select =
      script.statements.size() == 1 ? std::get_if<ast::SelectStmt>(&script.statements[0]) : nullptr;
  if (select == nullptr) fail("LANGUAGE sql: could not parse the function body: " + body);
  // Only the expression is evaluated, so a body that brings clauses of its own is refused.
  if (!is_single_expression(*select)) fail("LANGUAGE sql: the body must be a single expression: " + body);

  const JsonValue program = lower(select->targets[0].expr, params);
  std::shared_ptr<const operators::value_expr_detail::ValueNode> node =
      operators::value_expr_detail::compile_value_expr(program);
  // The registered function outlives the declaration, so it shares ownership of its own copy of
  // the names.
  auto names = std::make_shared<const std::vector<std::string>>(decl.param_names);
  ScalarFunctionRegistry::global().register_function(
      decl.name, decl.return_type, [node, names](const std::vector<JsonValue>& args) -> JsonValue {
        // Parameters and arguments side by side: a parameter without an
        // argument, and any other name, read as null.
        const auto lookup = [&](const std::string& column) -> JsonValue {
          // With parameters a and b and the single argument 5, n is 1: a reads 5 and b null.
          // Arguments beyond the parameters are never reached.
          const std::size_t n = std::min(names->size(), args.size());
          for (std::size_t i = 0; i < n; ++i) {
            if ((*names)[i] == column) return args[i];
          }
          return JsonValue();
        };
        return node->eval(operators::ColumnLookup(lookup));
      });
}

void register_sql_language(SqlBodyLowering lower) {
  // The registry's handler owns the lowering from here on, so whatever that refers to must live as
  // long as the handler can be called.
  UdfLanguageRegistry::global().register_language(
      "sql",
      [lower = std::move(lower)](const UdfLanguageRegistry::FunctionDecl& decl) { load_sql_function(decl, lower); },
      nullptr);
}

}  // namespace rivul::sql
