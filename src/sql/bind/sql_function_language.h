#pragma once

// The function language "sql": a function whose body is one SQL expression
// over its named parameters, compiled once into a value expression.

#include <functional>

#include "json/json.h"
#include "expr/udf_language_registry.h"
#include "sql/catalog/catalog_objects.h"
#include "sql/front/ast.h"

namespace rivul::sql {

// Lowers the body expression against the table of the function's parameters
// into a value-expression program; the binder provides it.
using SqlBodyLowering = std::function<config::JsonValue(const ast::Expr& body, const TableDef& parameters)>;

inline constexpr const char* kSqlFunctionParamsTable = "__sql_udf_params";

// Checks and compiles the declaration and registers the function in
// ScalarFunctionRegistry::global(); std::runtime_error for a declaration it
// cannot take (a body that calls back into the function through registered SQL
// functions included), and the parser's and the lowering's own errors.
void load_sql_function(const UdfLanguageRegistry::FunctionDecl& decl, const SqlBodyLowering& lower);

// Registers the language "sql" (no packager) in UdfLanguageRegistry::global(),
// with the binder's value-expression lowering or the given one.
void register_sql_language();
void register_sql_language(SqlBodyLowering lower);

}  // namespace rivul::sql
