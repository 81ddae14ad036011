#pragma once

// Sinks of SQL rows that keep a table and write it whole, as one JSON-lines
// file, at the normal end of the input:
// - "file_json_upsert_sink": one current row per primary key; inserts and
//   update-afters replace the key's row, deletes remove it, update-befores
//   are ignored.
// - "changelog_net_sink": the net result of a changelog; a signed count per
//   distinct row (its whole content), present while positive.
// Lines follow the table's dense order: a new entry goes last, an update
// keeps its place, a removal moves the last entry into the gap. The table is
// mirrored into keyed state after every batch (slots "upsert" and "net"), so
// a restored job starts from it. The file is published durably: written as
// "<path>.tmp", flushed to disk, renamed over the target, the directory
// flushed. At parallelism 2 or more subtask i writes "<path>.<i>".

#include <memory>

#include "operators/build_context.h"
#include "operators/sink_operator.h"
#include "sql/rows/row.h"

namespace rivul::connectors {

// "path" and "primary_key" (columns separated by ','), "decimal_columns",
// "json_non_finite".
std::shared_ptr<Sink<sql::Row>> make_file_json_upsert_sink(const plugin::BuildContext& ctx);
// "path", "decimal_columns", "json_non_finite".
std::shared_ptr<Sink<sql::Row>> make_changelog_net_sink(const plugin::BuildContext& ctx);

}  // namespace rivul::connectors
