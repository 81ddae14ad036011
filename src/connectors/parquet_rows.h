#pragma once

// SQL rows in Parquet files: each column stored as the Parquet type of its
// SQL type, so that a peer reads what the table declares, and read back from
// a peer's file of those types. SMALLINT is int16, DATE date32, TIME
// time64[us], TIMESTAMP(p) a timestamp of p's unit (seconds stored as
// milliseconds), TIMESTAMPTZ one in UTC, BYTEA binary, T ARRAY a list of T's
// type, MAP<K, V> a map of K's and V's types and ROW<...> a struct of its
// fields' types; other composite types stay JSON text. In rows these
// travel as the row layout has them: SMALLINT as a number, dates, times and
// timestamps as SQL text, BYTEA as "\x" and lowercase hex digits, a map as
// an object of its keys' texts, a row as an object of its fields. A table of
// changelog='true' has the text column "__row_kind" last, every row's kind.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/type.h"
#include "core/arrow_batcher.h"
#include "operators/build_context.h"
#include "sql/rows/row.h"

namespace rivul::connectors {

// The types of the files a connector writes: Parquet's own, or those a
// Delta table's schema can name (no time of day, timestamps in microseconds
// adjusted to UTC).
enum class FileTypes : unsigned char { parquet, delta };

// One column of a table and of its files.
struct FileColumn {
  std::string name;
  std::shared_ptr<columnar::DataType> sql;   // the declared type
  std::shared_ptr<columnar::DataType> file;  // the type of its file column
};

std::shared_ptr<columnar::DataType> file_type_of(const std::shared_ptr<columnar::DataType>& sql, FileTypes types);

// The columns of the table a Parquet or Delta kind reads or writes: the SQL
// types of "sql_column_types" ("name:SQL TYPE" joined by ';'), else the row
// schema text of "schema_columns". An unreadable type throws
// std::runtime_error "<kind>: column '<name>' has the type '<text>', which
// does not read: <why>".
std::vector<FileColumn> file_columns(const plugin::BuildContext& ctx, std::string_view kind, FileTypes types);

// Rows to record batches of the file columns and back: `schema` and `build`
// give the file columns in order (no event-time column); `parse` takes a
// record batch that holds the columns by name in a type the reading accepts.
// A cell that does not convert to its column is written as a null.
ArrowBatcher<sql::Row> make_parquet_row_batcher(std::vector<FileColumn> columns);

// Whether `parse` reads a file column of type `found` for a column whose file
// type is `declared`: a timestamp of any unit (with a zone exactly when the
// declared one has one), a time of any unit, a list whose elements read, a
// map whose keys and values read, a struct whose fields of the declared names
// read, and text for the types this engine once wrote as text.
bool parquet_row_reads(const columnar::DataType& declared, const columnar::DataType& found);

}  // namespace rivul::connectors
