#include "sql/bind/sql_function_language.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "expr/json_value_expr.h"
#include "expr/scalar_function_registry.h"
#include "sql/bind/lowering.h"
#include "sql/front/parse.h"

namespace rivul::sql {

namespace {

using config::JsonValue;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// The registered function object: the compiled body, the parameter names and
// the names of the functions the body calls, which later definitions read to
// refuse cycles.
struct SqlFunction {
  std::shared_ptr<const operators::value_expr_detail::ValueNode> node;
  std::shared_ptr<const std::vector<std::string>> params;
  std::shared_ptr<const std::set<std::string>> callees;

  JsonValue operator()(const std::vector<JsonValue>& args) const {
    // Parameters and arguments side by side: a parameter without an
    // argument, and any other name, read as null.
    const auto lookup = [&](const std::string& column) -> JsonValue {
      const std::size_t n = std::min(params->size(), args.size());
      for (std::size_t i = 0; i < n; ++i) {
        if ((*params)[i] == column) return args[i];
      }
      return JsonValue();
    };
    return node->eval(operators::ColumnLookup(lookup));
  }
};

std::set<std::string> called_functions(const ast::Expr& body) {
  std::set<std::string> names;
  ast::visit(body, [&](const ast::Expr& e) {
    if (const auto* call = std::get_if<std::unique_ptr<ast::FunctionCall>>(&e)) names.insert((*call)->name);
    return true;
  });
  return names;
}

// A path from one of the callees back to name through registered SQL
// functions, as "name -> ... -> name"; empty when there is none. A function
// calling itself would recurse without end at the first call.
std::string call_cycle(const std::string& name, const std::set<std::string>& callees) {
  std::vector<std::string> path{name};
  std::set<std::string> seen;
  const std::function<bool(const std::set<std::string>&)> reaches = [&](const std::set<std::string>& calls) {
    for (const auto& callee : calls) {
      path.push_back(callee);
      if (callee == name) return true;
      if (seen.insert(callee).second) {
        const auto entry = ScalarFunctionRegistry::global().lookup(callee);
        const auto* sql = entry ? entry->function.target<SqlFunction>() : nullptr;
        if (sql != nullptr && reaches(*sql->callees)) return true;
      }
      path.pop_back();
    }
    return false;
  };
  if (!reaches(callees)) return {};
  std::string text;
  for (const auto& step : path) text += (text.empty() ? "" : " -> ") + step;
  return text;
}

// A SELECT of exactly one target and nothing else.
bool is_single_expression(const ast::SelectStmt& s) {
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
  const auto* select =
      script.statements.size() == 1 ? std::get_if<ast::SelectStmt>(&script.statements[0]) : nullptr;
  if (select == nullptr) fail("LANGUAGE sql: could not parse the function body: " + body);
  // Only the expression is evaluated, so a body that brings clauses of its own is refused.
  if (!is_single_expression(*select)) fail("LANGUAGE sql: the body must be a single expression: " + body);

  const ast::Expr& expr = select->targets[0].expr;
  auto callees = std::make_shared<const std::set<std::string>>(called_functions(expr));
  if (std::string cycle = call_cycle(decl.name, *callees); !cycle.empty()) {
    fail("LANGUAGE sql: '" + decl.name + "' would call itself through " + cycle +
         " (SQL functions cannot be recursive)");
  }
  const JsonValue program = lower(expr, params);
  SqlFunction function{operators::value_expr_detail::compile_value_expr(program),
                       std::make_shared<const std::vector<std::string>>(decl.param_names), std::move(callees)};
  auto inlined = std::make_shared<const ScalarFunctionRegistry::Body>(ScalarFunctionRegistry::Body{program, decl.param_names});
  ScalarFunctionRegistry::global().register_function(decl.name, decl.return_type, std::move(function),
                                                     std::move(inlined));
}

void register_sql_language() {
  register_sql_language([](const ast::Expr& body, const TableDef& parameters) {
    return lowering::value_expr(body, parameters, {});
  });
}

void register_sql_language(SqlBodyLowering lower) {
  UdfLanguageRegistry::global().register_language(
      "sql",
      [lower = std::move(lower)](const UdfLanguageRegistry::FunctionDecl& decl) { load_sql_function(decl, lower); },
      nullptr);
}

}  // namespace rivul::sql
