#pragma once

// The run-time half of the guard of the operators that take every row as an
// arrival (top-N, ORDER BY ... LIMIT, LIMIT, DISTINCT, the semi and anti
// joins): a retraction reaching one would be ranked, counted or matched as a
// new row, so it fails the stage instead. The planner refuses such a query
// before it runs (refuse_updating_input, sql/bind/logical_plan.h); this check
// stops a hand-written job graph that feeds one a changelog.

#include <string_view>

#include "sql/rows/row.h"
#include "sql/rows/row_kind.h"

namespace rivul::sql_ops {

// Throws std::runtime_error "<kind>: received a '<row kind>' row; this
// operator takes insert-only input".
[[noreturn]] void refuse_retraction(std::string_view kind, const sql::Row& row);

// Passes rows of kind insert and update_after (and rows without a kind); a
// "delete" or "update_before" row fails as refuse_retraction does.
inline void require_insert_only(std::string_view kind, const sql::Row& row) {
  if (sql::is_retraction(row)) refuse_retraction(kind, row);
}

}  // namespace rivul::sql_ops
