#pragma once

#include <cstdint>
#include <string>

#include "sql/rows/row.h"
#include "sql/rows/row_text_format.h"

namespace rivul::testing {

// A row as one JSON line, as a recording sink keeps it.
inline std::string show_row(const sql::Row& row) {
  static const TextFormat<sql::Row> json = sql::row_json_text_format(config::NonFinite::null);
  return json.encode(row);
}

// The key of a sink that is not keyed.
inline std::uint64_t no_key(const sql::Row&) { return 0; }

}  // namespace rivul::testing
