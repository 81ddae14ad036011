#pragma once

// async_lookup_join_row: every probe row joined with the row a registered
// asynchronous function looks up for it. The output holds the listed probe
// columns as <probe_alias>_<column>, the listed dimension columns as
// <dim_alias>_<column> (null where the looked-up row lacks them, so an empty
// row is no match) and the probe row's kind. A function with a batch form
// is called once per input batch.

#include <memory>

#include "operators/build_context.h"
#include "operators/operator_base.h"
#include "sql/rows/row.h"

namespace rivul::sql_ops {

std::shared_ptr<Operator<sql::Row, sql::Row>> make_async_lookup_join_row(const plugin::BuildContext& ctx);

}  // namespace rivul::sql_ops
