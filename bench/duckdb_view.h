#pragma once

// DuckDB with one thread over a view of a JSON-lines file, the reference the
// SQL query benchmarks run beside the engine.

#include <benchmark/benchmark.h>

#include <string>

#include "support/duckdb.h"

namespace bench {

// The database with `view` over `file` read with `columns` (DuckDB's
// column list); null, with the benchmark skipped for the reason, when DuckDB
// cannot be loaded or refuses the view.
inline rivul::interop::DuckDb* DuckDbOneThreadView(benchmark::State& state, const std::string& view,
                                                   const std::string& file, const std::string& columns) {
  std::string error;
  auto* db = rivul::interop::DuckDb::Get(&error);
  if (db != nullptr) {
    db->Query("SET threads = 1", &error);
    db->Query("CREATE OR REPLACE VIEW " + view + " AS SELECT * FROM read_json('" + file +
                  "', format = 'newline_delimited', columns = {" + columns + "})",
              &error);
  }
  if (db == nullptr || !error.empty()) {
    state.SkipWithError(error.c_str());
    return nullptr;
  }
  return db;
}

// The seven columns of a generated bid file.
inline constexpr const char* kBidColumns =
    "auction: 'BIGINT', bidder: 'BIGINT', price: 'BIGINT', channel: 'VARCHAR', url: 'VARCHAR', "
    "date_time: 'BIGINT', extra: 'VARCHAR'";

}  // namespace bench
