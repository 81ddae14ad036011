#pragma once

// The map operators between rows and JSON text, and the identity on rows.

#include <memory>
#include <string>

#include "operators/build_context.h"
#include "operators/operator_base.h"
#include "sql/rows/row.h"

namespace rivul::sql_ops {

// "row_to_json_string": each row as the text of one JSON object, decimals as
// bare numbers. Parameters "json_non_finite" ("null", the default, or
// "string") and "non_finite_form" (absent, empty or "tagged", which writes
// marker strings); other values throw std::invalid_argument.
std::shared_ptr<Operator<sql::Row, std::string>> make_row_to_json_string(const plugin::BuildContext& ctx);

// "identity_row": every row unchanged.
std::shared_ptr<Operator<sql::Row, sql::Row>> make_identity_row(const plugin::BuildContext& ctx);

// "union_row": UNION ALL. The stage of an operator of several inputs merges
// them into one stream; this passes every row on unchanged, kind included.
std::shared_ptr<Operator<sql::Row, sql::Row>> make_union_row(const plugin::BuildContext& ctx);

// "json_string_to_row": each line of JSON text as a row shaped by the declared
// columns of "schema_columns" (row-schema text, timestamps as text): integer
// columns integral, float columns at float precision, decimal columns exact
// at their scale. A line that is not a JSON object gives a row without
// columns; nothing is dropped.
std::shared_ptr<Operator<std::string, sql::Row>> make_json_string_to_row(const plugin::BuildContext& ctx);

}  // namespace rivul::sql_ops
