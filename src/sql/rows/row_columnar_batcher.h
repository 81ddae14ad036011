#pragma once

// SQL rows as typed Arrow record batches: the leading "event_time" column
// (int64, nullable) and one nullable column per declared row column. Built
// from a declared row schema for the sources and sinks that have one; the
// per-cell conversions are shared by every columnar SQL operator.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "columnar/array.h"
#include "columnar/builder.h"
#include "columnar/record_batch.h"
#include "columnar/type.h"
#include "json/interned_name.h"
#include "json/json.h"
#include "core/arrow_batcher.h"
#include "sql/rows/row.h"

namespace rivul::sql {

// Schema: event_time and every column with its reduced type (reduce_row_type).
// Rows to Arrow gives a null batch on a failed builder. Arrow to rows accepts
// a record batch whose column 0 is int64, that has more columns than the
// schema, and whose declared columns (found by name, once) have arrays the
// declared types can be read from; others give no batch. Its rows are built
// on first demand.
ArrowBatcher<Row> make_row_columnar_arrow_batcher(std::vector<RowColumn> columns);

namespace row_columnar_detail {

// How one array's slots become cells for a declared column type.
enum class CellReader : std::uint8_t {
  none,  // the array cannot be read for the declared type
  boolean,
  int32,
  int64,
  float32,
  float64,
  decimal,
  list_f32,
  timestamp_ms,
  text,
};

// The reading of an array of array_type for a column declared (after
// reduction) as declared: the array must have the declared type (any
// decimal128 scale, which is then the array's own; a millisecond timestamp
// with any zone), except that a declared timestamp or text column reads a
// utf8 array as text.
CellReader cell_reader_for(const columnar::DataType& declared, const columnar::DataType& array_type);

// The cell of slot i (a null slot gives the null cell). Throws
// std::logic_error "read_cell: no reading for a <array type> array (layout
// <declared type>)" when cell_reader_for refuses the pair, and
// std::out_of_range for a slot outside the array.
config::JsonValue read_cell(const columnar::DataType& declared, const columnar::Array& array, std::int64_t i);

// The builder of a column of an output type (reduce_row_type), on pool.
std::unique_ptr<columnar::ArrayBuilder> make_cell_builder(
    const std::shared_ptr<columnar::DataType>& type, columnar::MemoryPool* pool = columnar::default_memory_pool());
// Appends the cell converted to type, or a null when it does not convert (a
// null pointer is a null). The builder must come from make_cell_builder of
// the same type.
columnar::Status append_json_cell(columnar::ArrayBuilder& builder, const columnar::DataType& type,
                                  const config::JsonValue* cell);
// The text a utf8 column stores for a cell.
std::string to_utf8(const config::JsonValue& cell);
// The column of every record of the batch, or null on a failed builder.
std::shared_ptr<columnar::Array> build_column(std::string_view name, const std::shared_ptr<columnar::DataType>& type,
                                              const Batch<Row>& batch);

// One column of a record batch that becomes a cell of every row.
struct ColumnReader {
  config::InternedName name;
  std::shared_ptr<columnar::DataType> declared;
  const columnar::Array* array = nullptr;
  CellReader reader = CellReader::none;
};

// One record per row of rb: the cells of the readers (of equal names the
// later reader wins; a null slot gives a null cell) and the event time from
// column 0 when that is an int64 array with a valid slot. Throws as read_cell
// for a reader that cannot read its array.
Batch<Row>::Rows build_rows(const columnar::RecordBatch& rb, std::vector<ColumnReader> readers);
// The readers in the order build_rows reads them: by name, of equal names
// the later one alone.
std::vector<ColumnReader> ordered_readers(std::vector<ColumnReader> readers);
// The cells of slot i of readers in that order, as build_rows makes them.
Row build_row(std::span<const ColumnReader> ordered, std::int64_t i);

// The declared columns (reduced types) of a record batch whose rows were
// never built, in `schema` (event_time, then one field per column): what
// building the rows and then the columns from them would give, column by
// column, without building a row. A column is passed on as it is when its
// cells would come out unchanged. Null when some column cannot be read so.
std::shared_ptr<columnar::RecordBatch> convert_record_batch(const std::vector<RowColumn>& columns,
                                                            std::shared_ptr<columnar::Schema> schema,
                                                            const std::shared_ptr<columnar::RecordBatch>& rb);

}  // namespace row_columnar_detail

}  // namespace rivul::sql
