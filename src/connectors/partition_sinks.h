#pragma once

// The partitioned JSON-line sinks of SQL rows: "partition_file_sink" writes
// each row into "<path>.<component>", one file per value of one column, as
// rows arrive; "partition_overwrite_sink" writes one file per key of one or
// more columns into "<path>.staging" and, at the normal end of the input,
// replaces the set published at "<path>" with it as a whole.
//
// A component is the column's cell as text, escaped so that it is one safe
// file name: bytes other than [0-9A-Za-z_-] become "%XX"; a missing or null
// cell is "%null", the empty string "%empty". A component (or, for the
// overwrite sink, a key) longer than 200 bytes is cut to its first 150 bytes,
// "~" and the first 16 hex digits of the SHA-256 of the whole.

#include <memory>
#include <string>

#include "json/json.h"
#include "operators/build_context.h"
#include "operators/sink_operator.h"
#include "sql/rows/row.h"

namespace rivul::sql {

// The text of a non-null cell: a string's bytes, NaN/Infinity/-Infinity, or
// the compact JSON text of any other value.
std::string partition_value_text(const config::JsonValue& cell);

}  // namespace rivul::sql

namespace rivul::connectors {

// "path" and "partition_by" (one column, taken whole) required,
// "decimal_columns", "json_non_finite"; ".<subtask>" after the path at
// parallelism 2 or more.
std::shared_ptr<Sink<sql::Row>> make_partition_file_sink(const plugin::BuildContext& ctx);
// "path" (not the root or the home directory) and "partition_by" (columns
// separated by ',') required, "decimal_columns", "json_non_finite";
// parallelism 1 only.
std::shared_ptr<Sink<sql::Row>> make_partition_overwrite_sink(const plugin::BuildContext& ctx);

}  // namespace rivul::connectors
