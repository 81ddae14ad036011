#pragma once

// The one record type of the SQL layer: column names (interned) to JSON cells,
// kept sorted by the bytes of the names, one cell per name.

#include <cstdint>
#include <memory>
#include <string>

#include "columnar/type.h"
#include "json/flat_map.h"
#include "json/json.h"
#include "core/record.h"
#include "core/stream_element.h"
#include "sql/rows/row_column.h"

namespace rivul::sql {

using Row = config::FlatMap<config::JsonValue, config::InternedName>;

}  // namespace rivul::sql

namespace rivul {

// The entry vector's capacity times the entry size, plus each cell's own
// estimate beyond the inline size of a value. Throws std::invalid_argument
// when that would leave the row below its inline size, MemoryLimitExceeded on
// overflow.
template <>
struct ValueRetainedBytes<sql::Row> {
  static std::uint64_t of(const sql::Row& row);
};

extern template class Batch<sql::Row>;
extern template std::uint64_t stream_element_retained_bytes(const StreamElement<sql::Row>&);

}  // namespace rivul
