#pragma once

// process_table_function_row: a registered process table function over the
// rows of its input, keyed by the partition columns. A row's key is the key
// text of each partition column's value (nothing for a missing or null one),
// the columns apart by the byte 0x1F, as every keyed operator writes it and
// as routing hashes it; a timer runs under the key it was registered for.

#include <memory>
#include <string>
#include <vector>

#include "operators/build_context.h"
#include "operators/operator_base.h"
#include "sql/rows/row.h"

namespace rivul::sql_ops {

std::string partition_key_text(const sql::Row& row, const std::vector<std::string>& columns);

std::shared_ptr<Operator<sql::Row, sql::Row>> make_process_table_function_row(const plugin::BuildContext& ctx);

}  // namespace rivul::sql_ops
