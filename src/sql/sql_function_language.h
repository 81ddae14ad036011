#pragma once

// The function language "sql": a function whose body is one SQL expression
// over its named parameters, compiled once into a value expression.

#include <functional>

#include "config/json.h"
#include "sql/ast.h"
#include "sql/catalog_objects.h"
#include "sql/udf_language_registry.h"

namespace rivul::sql {

// Lowers the body expression against the table of the function's parameters
// into a value-expression program; the binder provides it.
using SqlBodyLowering = std::function<config::JsonValue(const ast::Expr& body, const TableDef& parameters)>;

inline constexpr const char* kSqlFunctionParamsTable = "__sql_udf_params";

// Checks and compiles the declaration and registers the function in
// ScalarFunctionRegistry::global(); std::runtime_error for a declaration it
// cannot take, and the parser's own errors for a body that does not parse.
void load_sql_function(const UdfLanguageRegistry::FunctionDecl& decl, const SqlBodyLowering& lower);

// Registers the language "sql" (no packager) in UdfLanguageRegistry::global().
void register_sql_language(SqlBodyLowering lower);

}  // namespace rivul::sql
