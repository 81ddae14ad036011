#pragma once

// async_lookup_row: every row through a registered asynchronous row
// function; its output rows are the rows the function's tasks give. A
// function with a batch form is called once per input batch.

#include <memory>
#include <span>
#include <vector>

#include "async/task.h"
#include "expr/async_function_registry.h"
#include "operators/async_lookup_operator.h"
#include "operators/build_context.h"
#include "sql/rows/row.h"

namespace rivul {
extern template class AsyncLookupOperator<sql::Row, sql::Row>;
}  // namespace rivul

namespace rivul::sql_ops {

using RowLookupOperator = AsyncLookupOperator<sql::Row, sql::Row>;

// "ordered": the exact values "0" and "false" give completion order.
bool ordered_param(const plugin::BuildContext& ctx);

// A registered function's batch call over `rows`, which outlive it; an
// empty task fails. The operator's polls of a call that waits without a
// Completion resume the batch's own coroutine, which awaits this task in a
// loop that passes them on:
//   while (!call.done()) co_await async::PassOnResume<std::vector<sql::Row>>{call.handle()};
async::Task<std::vector<sql::Row>> batch_call(const sql::AsyncFunctionRegistry::BatchFunction& function,
                                              std::span<const sql::Row> rows);

std::shared_ptr<Operator<sql::Row, sql::Row>> make_async_lookup_row(const plugin::BuildContext& ctx);

}  // namespace rivul::sql_ops
