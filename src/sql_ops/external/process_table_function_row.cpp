/*
 * Builds the operator that runs a registered table function over keyed rows. The factory checks
 * the parameters, has the registry entry make an instance and hands it to a keyed adapter, which
 * calls partition_key_text to get a row's key.
 */
#include "sql_ops/external/process_table_function_row.h"

#include <stdexcept>
#include <utility>

#include "expr/ptf_registry.h"
#include "operators/process_function.h"
#include "sql_ops/external/call_params.h"
#include "sql_ops/operator_kinds.h"
#include "sql_ops/key_text.h"
#include "sql_ops/row_operator_support.h"

namespace rivul::sql_ops {

std::string partition_key_text(const sql::Row& row, const std::vector<std::string>& columns) {
  std::string key;
  // An empty column list leaves the key empty, so all rows share one key.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Written before the null test, so positions count: (null, x) gives separator then x, (x,
    // null) gives x then separator.
    if (i > 0) key += '\x1F';
    const auto it = row.find(std::string_view(columns[i]));
    if (it != row.end() && it->second.kind() != config::JsonValue::null_kind) append_key_text(key, it->second);
  }
  return key;
}

std::shared_ptr<Operator<sql::Row, sql::Row>> make_process_table_function_row(const plugin::BuildContext& ctx) {
  const std::string kind = kind::process_table_function_row;
  const std::string name = param(ctx, "function_name").value_or("");
  // Bad names throw while the operator is built, before any row arrives.
  if (name.empty()) throw std::runtime_error(kind + ": 'function_name' param is required");
  const auto entry = sql::PtfRegistry::global().lookup(name);
  if (!entry) throw std::runtime_error(kind + ": function '" + name + "' is not registered in PtfRegistry::global()");
  std::shared_ptr<sql::PtfRegistry::Function> function = entry->factory();
  if (!function) throw std::runtime_error(kind + ": function '" + name + "' made no instance");
  std::vector<std::string> columns = split_list(param(ctx, "partition_keys").value_or(""));
  return std::make_shared<detail::KeyedProcessFunctionAdapter<std::string, sql::Row, sql::Row>>(
      std::move(function),
      [columns = std::move(columns)](const sql::Row& row) { return partition_key_text(row, columns); },
      // The timer key is the key text itself.
      [](const std::string& key) { return key; }, kind);
}

}  // namespace rivul::sql_ops
