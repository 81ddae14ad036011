/*
 * Runs rows through a function found by name in the global registry. The factory checks the
 * parameters, then picks one of two forms: with a batch form, row_batch moves a batch's values
 * out, awaits one call over them and puts the results back into the same records; without one, the
 * operator gets the row function itself. batch_call and ordered_param are also used by the lookup
 * join.
 */
#include "sql_ops/external/async_lookup_row.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "async/pass_on_resume.h"
#include "expr/async_function_registry.h"
#include "sql_ops/external/call_params.h"
#include "sql_ops/operator_kinds.h"
#include "sql_ops/row_operator_support.h"

namespace rivul {
template class AsyncLookupOperator<sql::Row, sql::Row>;
}  // namespace rivul

namespace rivul::sql_ops {

namespace {

// The function's results in place of the batch's values; the records keep
// their event times and partitions. A count that differs is the operator's
// to refuse.
async::Task<Batch<sql::Row>> row_batch(sql::AsyncFunctionRegistry::BatchFunction function, Batch<sql::Row>& input) {
  Records<sql::Row> records = std::move(input.rows());
  std::vector<sql::Row> rows;
  rows.reserve(records.size());
  for (Record<sql::Row>& record : records) rows.push_back(std::move(record.value));
  // The call sees the rows through a span; they live in this coroutine's frame, so they outlast
  // its suspensions.
  async::Task<std::vector<sql::Row>> call = batch_call(function, rows);
  while (!call.done()) co_await async::PassOnResume<std::vector<sql::Row>>{call.handle()};
  std::vector<sql::Row> results = call.get();
  // Sized to the results, so the loop stays in range: 3 records and 2 results leave a batch of 2.
  records.resize(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) records[i].value = std::move(results[i]);
  co_return Batch<sql::Row>(std::move(records));
}

}  // namespace

async::Task<std::vector<sql::Row>> batch_call(const sql::AsyncFunctionRegistry::BatchFunction& function,
                                              std::span<const sql::Row> rows) {
  async::Task<std::vector<sql::Row>> call = function(rows);
  // Checked before a caller asks an empty task for done() or its handle.
  if (!call.valid()) throw std::logic_error("rivul::async::Task::get(): empty task");
  return call;
}

bool ordered_param(const plugin::BuildContext& ctx) {
  const auto text = param(ctx, "ordered");
  return !(text && (*text == "0" || *text == "false"));
}

std::shared_ptr<Operator<sql::Row, sql::Row>> make_async_lookup_row(const plugin::BuildContext& ctx) {
  const std::string kind = kind::async_lookup_row;
  const std::string name = param(ctx, "function_name").value_or("");
  if (name.empty()) throw std::runtime_error(kind + ": 'function_name' param is required");
  sql::AsyncFunctionRegistry::Function function = sql::AsyncFunctionRegistry::global().lookup(name);
  // The row form is required even of a function that has a batch form.
  if (!function) {
    throw std::runtime_error(kind + ": function '" + name + "' is not registered in AsyncFunctionRegistry::global()");
  }
  if (sql::AsyncFunctionRegistry::BatchFunction batch = sql::AsyncFunctionRegistry::global().lookup_batch(name)) {
    return std::make_shared<RowLookupOperator>(
        RowLookupOperator::BatchFunction(
            [batch = std::move(batch)](Batch<sql::Row>& input) { return row_batch(batch, input); }),
        max_in_flight_param(ctx, kind), ordered_param(ctx), kind);
  }
  return std::make_shared<RowLookupOperator>(std::move(function), max_in_flight_param(ctx, kind), ordered_param(ctx),
                                             kind);
}

}  // namespace rivul::sql_ops
