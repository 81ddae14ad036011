#pragma once

// The factories of the JSON-line connector kinds over SQL rows, one JSON
// object per line: "file_json_source", "file_json_sink" and
// "file_2pc_sink_row".

#include <memory>

#include "operators/build_context.h"
#include "operators/sink_operator.h"
#include "operators/source_operator.h"
#include "sql/rows/row.h"

namespace rivul::connectors {

// "path" (required; a directory is read file by file in name order),
// "batch_size" (256), "projected_columns", "decimal_columns",
// "schema_columns"; parallelism 1 only.
std::shared_ptr<Source<sql::Row>> make_file_json_source(const plugin::BuildContext& ctx);
// "path" (required), "write_mode" ("overwrite": swapped in whole at the end;
// parallelism 1 only), "append", "decimal_columns", "json_non_finite"; at
// parallelism 2 or more each subtask writes "<path>.<subtask>".
std::shared_ptr<Sink<sql::Row>> make_file_json_sink(const plugin::BuildContext& ctx);
// "dir", else "path" (required), "decimal_columns", "json_non_finite",
// "commit_group".
std::shared_ptr<Sink<sql::Row>> make_file_2pc_sink_row(const plugin::BuildContext& ctx);

}  // namespace rivul::connectors
