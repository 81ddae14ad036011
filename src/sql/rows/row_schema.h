#pragma once

// The row-schema text that carries a row schema in string parameters:
// "name:code" pairs joined by ';', e.g. "a:i64;price:dec_10_2;at:ts_ms".

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "columnar/type.h"
#include "sql/rows/row.h"

namespace rivul::sql {

// How timestamp columns travel: as text (the default), or as Arrow
// millisecond timestamps and int64 milliseconds in rows.
enum class RowLayout : std::uint8_t {
  text_timestamps = 1,
  typed_timestamps = 2,
};

// The layout an operator's `row_layout` parameter selects: exactly "2" is
// typed timestamps, anything else (or nothing) text.
RowLayout row_layout_from_param(std::string_view value) noexcept;

std::string row_schema_type_code(const std::shared_ptr<columnar::DataType>& type, RowLayout layout);
// Never null: unknown and unreadable codes give utf8.
std::shared_ptr<columnar::DataType> row_schema_type_from_code(std::string_view code, RowLayout layout);
std::string serialize_row_schema(const std::vector<RowColumn>& columns, RowLayout layout);
// Never fails: pieces without ':' are skipped, bad codes read as utf8.
std::vector<RowColumn> parse_row_schema(std::string_view text, RowLayout layout);
// The (name, type text) pairs of a list of columns as row-schema text writes
// them: pieces apart by ';', each split at its last ':'; pieces without ':'
// are skipped. Views into text.
std::vector<std::pair<std::string_view, std::string_view>> named_type_texts(std::string_view text);

// The types row columns travel as natively in rows and columnar batches:
// boolean, int32, int64, float32, float64, utf8, decimal128, millisecond
// timestamps (any zone) and lists of float32.
bool is_native_row_type(const columnar::DataType& type);
bool is_float32_list(const columnar::DataType& type);
// The type a column of this declared type travels as: a native type as it
// is, everything else (and no type) as utf8.
std::shared_ptr<columnar::DataType> reduce_row_type(const std::shared_ptr<columnar::DataType>& type);

// A comma-separated name list of an operator parameter: pieces are kept as
// written (no trimming) and empty pieces are dropped.
std::vector<std::string> projection_from_csv(std::string_view text);

}  // namespace rivul::sql
