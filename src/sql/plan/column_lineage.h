#pragma once

// Column lineage of a compiled INSERT: for each column of the target table,
// the source columns it comes from and whether it is a copy, a computed value
// or an aggregate, traced through the logical plan.

#include <string>

#include "sql/bind/logical_plan.h"

namespace rivul::sql {

// The compact JSON object {sink_id: [entries]}, or the empty text when no
// column has lineage. Never throws: any failure gives the empty text.
std::string capture_column_lineage(const LogicalSink& sink, const std::string& sink_id) noexcept;

}  // namespace rivul::sql
