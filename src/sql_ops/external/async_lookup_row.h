#pragma once

// async_lookup_row: every row through a registered asynchronous row
// function; its output rows are the rows the function's tasks give. A
// function with a batch form is called once per input batch.

#include <memory>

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

std::shared_ptr<Operator<sql::Row, sql::Row>> make_async_lookup_row(const plugin::BuildContext& ctx);

}  // namespace rivul::sql_ops
