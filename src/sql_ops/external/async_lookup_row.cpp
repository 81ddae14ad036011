#include "sql_ops/external/async_lookup_row.h"

#include <stdexcept>
#include <string>

#include "expr/async_function_registry.h"
#include "sql_ops/external/call_params.h"
#include "sql_ops/operator_kinds.h"
#include "sql_ops/row_operator_support.h"

namespace rivul {
template class AsyncLookupOperator<sql::Row, sql::Row>;
}  // namespace rivul

namespace rivul::sql_ops {

bool ordered_param(const plugin::BuildContext& ctx) {
  const auto text = param(ctx, "ordered");
  return !(text && (*text == "0" || *text == "false"));
}

std::shared_ptr<Operator<sql::Row, sql::Row>> make_async_lookup_row(const plugin::BuildContext& ctx) {
  const std::string kind = kind::async_lookup_row;
  const std::string name = param(ctx, "function_name").value_or("");
  if (name.empty()) throw std::runtime_error(kind + ": 'function_name' param is required");
  sql::AsyncFunctionRegistry::Function function = sql::AsyncFunctionRegistry::global().lookup(name);
  if (!function) {
    throw std::runtime_error(kind + ": function '" + name + "' is not registered in AsyncFunctionRegistry::global()");
  }
  if (sql::AsyncFunctionRegistry::BatchFunction batch = sql::AsyncFunctionRegistry::global().lookup_batch(name)) {
    return std::make_shared<RowLookupOperator>(RowLookupOperator::BatchFunction(std::move(batch)),
                                               max_in_flight_param(ctx, kind), ordered_param(ctx), kind);
  }
  return std::make_shared<RowLookupOperator>(std::move(function), max_in_flight_param(ctx, kind), ordered_param(ctx),
                                             kind);
}

}  // namespace rivul::sql_ops
