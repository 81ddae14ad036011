#pragma once

// Factories of the Parquet connector kinds.

#include <cstdint>
#include <memory>
#include <string>

#include "operators/build_context.h"
#include "operators/sink_operator.h"
#include "operators/source_operator.h"
#include "sql/rows/row.h"

namespace rivul::connectors {

// "parquet_row_source": a multi-object source over `prefix`, else over the
// directory `path`, else a single-file source of `path`.
std::shared_ptr<Source<sql::Row>> make_parquet_row_source(const plugin::BuildContext& ctx);
// "parquet_int64_source" and "parquet_string_source": as the row kind, with
// the built-in batcher of their type.
std::shared_ptr<Source<std::int64_t>> make_parquet_int64_source(const plugin::BuildContext& ctx);
std::shared_ptr<Source<std::string>> make_parquet_string_source(const plugin::BuildContext& ctx);

// "parquet_row_sink", "parquet_int64_sink" and "parquet_string_sink": rolling
// part files in the directory `path`.
std::shared_ptr<Sink<sql::Row>> make_parquet_row_sink(const plugin::BuildContext& ctx);
std::shared_ptr<Sink<std::int64_t>> make_parquet_int64_sink(const plugin::BuildContext& ctx);
std::shared_ptr<Sink<std::string>> make_parquet_string_sink(const plugin::BuildContext& ctx);

// "parquet_row_2pc_sink": rows published exactly once per checkpoint under
// `dir` (or `path`).
std::shared_ptr<Sink<sql::Row>> make_parquet_row_2pc_sink(const plugin::BuildContext& ctx);

}  // namespace rivul::connectors
