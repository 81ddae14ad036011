#pragma once

// Runs INSERT INTO a new collect table through the C interface and reads the
// table back as an Arrow C stream, as a host program would.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "columnar/c_data.h"
#include "rivul/rivul.h"

namespace bench {

// The rows the query wrote into a collect table of `columns` named `table`,
// made WITH `options`; -1 when the script fails (rivul_last_error tells
// why). Aborts on a stream that fails part way.
inline std::int64_t RunCollectQuery(rivul_engine* engine, const std::string& table, const std::string& columns,
                                    const std::string& query, const std::string& options = "connector = 'collect'") {
  const std::string script = "CREATE TABLE " + table + " (" + columns + ") WITH (" + options + "); " +
                             "INSERT INTO " + table + " " + query + ";";
  if (rivul_exec(engine, script.c_str()) != 0) return -1;
  ArrowArrayStream stream{};
  if (rivul_collect_stream(engine, table.c_str(), &stream) != 0) std::abort();
  std::int64_t rows = 0;
  for (;;) {
    ArrowArray array{};
    if (stream.get_next(&stream, &array) != 0) {
      std::fprintf(stderr, "%s\n", stream.get_last_error(&stream));
      std::abort();
    }
    if (!array.release) break;
    rows += array.length;
    array.release(&array);
  }
  stream.release(&stream);
  return rows;
}

}  // namespace bench
