#pragma once

// Values of our columns printed the way the Parquet peers print theirs:
// DuckDB's text of a cell (with the SQL that makes DuckDB print it so) and
// the canonical JSON that parquet_peer.mjs's hyparquet-read writes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "columnar/record_batch.h"
#include "columnar/type.h"

namespace rivul::interop {

std::string Hex(const std::uint8_t* p, std::int64_t n, bool upper = false);

// The innermost value type of nested lists.
std::shared_ptr<columnar::DataType> LeafOf(std::shared_ptr<columnar::DataType> t);

// The SQL that makes DuckDB print column `c` (of our Arrow type) the way
// DuckText prints our values.
std::string DuckSql(const std::string& c, const columnar::DataType& type);

// Value i of `d` as DuckDB prints it (numbers compare by value, see Same).
std::optional<std::string> DuckText(const columnar::ArrayData& d, std::int64_t i);

// Texts equal, numbers compared by value (bit for bit; NaN equals NaN).
bool Same(const std::string& a, const std::string& b, bool single);

// The output of `hyparquet-read` for a file holding `batches` (decimal
// columns left out: hyparquet reads them as lossy numbers).
std::string HyparquetJson(const columnar::Schema& schema, const columnar::RecordBatchVector& batches);

}  // namespace rivul::interop
