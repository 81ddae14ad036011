/*
 * Turns columns described as text cells into typed arrays and writes them to a Parquet file as one
 * record batch. write_parquet converts each column through parquet_test_array, which chooses a
 * builder by the column's type id, and counting supplies cells for integer columns. Failures are
 * not returned to the caller but recorded as gtest failures of the running test.
 */
#pragma once

// Small Parquet files for the connector tests, written by the engine's own
// writer: columns of int64, int32, text or list<float32> (nullopt is null;
// a list is its elements apart by spaces, "null" a null one), one row group
// per `rows_per_group` rows, and so one record batch per row group.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "columnar/builder.h"
#include "columnar/file.h"
#include "columnar/parquet/writer.h"
#include "columnar/record_batch.h"
#include "columnar/type.h"

namespace rivul::testing {

struct ParquetColumn {
  std::string name;
  std::shared_ptr<columnar::DataType> type;  // int64, int32, utf8 or list<float32>
  std::vector<std::optional<std::string>> cells;  // numbers as decimal text
  // Sets only the flag of the schema field; the array is built without looking at it.
  bool nullable = true;
};

inline std::shared_ptr<columnar::Array> parquet_test_array(const ParquetColumn& column) {
  // Shared by the scalar types: convert runs only for cells that hold a value, so a null never
  // reaches the number parsing.
  auto finish = [](auto& builder, const ParquetColumn& c, auto convert) {
    for (const auto& cell : c.cells) {
      EXPECT_TRUE((cell ? builder.Append(convert(*cell)) : builder.AppendNull()).ok());
    }
    auto array = builder.Finish();
    EXPECT_TRUE(array.ok());
    return *array;
  };
  if (column.type->id() == columnar::Type::INT64) {
    columnar::Int64Builder b;
    return finish(b, column, [](const std::string& s) { return std::int64_t(std::stoll(s)); });
  }
  if (column.type->id() == columnar::Type::INT32) {
    columnar::Int32Builder b;
    return finish(b, column, [](const std::string& s) { return std::int32_t(std::stoi(s)); });
  }
  if (column.type->id() == columnar::Type::LIST) {
    // Passing column.type makes the array's type the very one the schema field declares.
    columnar::ListBuilder b(columnar::default_memory_pool(), std::make_shared<columnar::FloatBuilder>(), column.type);
    // The cast holds because the child builder passed in above is a FloatBuilder.
    auto& values = *static_cast<columnar::FloatBuilder*>(b.value_builder());
    for (const auto& cell : column.cells) {
      if (!cell) {
        EXPECT_TRUE(b.AppendNull().ok());
        continue;
      }
      // Opens a new list, to which the values appended next belong. The cell "1.5 null 2" gives
      // three elements with the middle one null; a cell without elements gives an empty list,
      // distinct from a null one.
      EXPECT_TRUE(b.Append().ok());
      std::istringstream elements(*cell);
      for (std::string e; elements >> e;) {
        EXPECT_TRUE((e == "null" ? values.AppendNull() : values.Append(std::stof(e))).ok());
      }
    }
    auto array = b.Finish();
    EXPECT_TRUE(array.ok());
    return *array;
  }
  // Every type id not handled above is built as text.
  columnar::StringBuilder b;
  return finish(b, column, [](const std::string& s) { return s; });
}

// Returns void because ASSERT_ macros need it. A fatal failure leaves only this function, so the
// calling test goes on unless it checks.
inline void write_parquet(const std::string& path, const std::vector<ParquetColumn>& columns,
                          std::int64_t rows_per_group = 1 << 20) {
  columnar::FieldVector fields;
  columnar::ArrayVector arrays;
  for (const auto& c : columns) {
    fields.push_back(std::make_shared<columnar::Field>(c.name, c.type, c.nullable));
    arrays.push_back(parquet_test_array(c));
  }
  const auto schema = std::make_shared<columnar::Schema>(fields);
  // The first column sets the row count, so all columns must have equally many cells.
  const std::int64_t rows = columns.empty() ? 0 : std::int64_t(columns.front().cells.size());
  auto out = columnar::io::FileOutputStream::Open(path);
  ASSERT_TRUE(out.ok()) << out.status().ToString();
  // Ten rows with rows_per_group = 4 become groups of 4, 4 and 2.
  auto properties = columnar::parquet::WriterProperties::Builder().max_row_group_length(rows_per_group)->build();
  auto writer = columnar::parquet::arrow::FileWriter::Open(*schema, columnar::default_memory_pool(), *out, properties);
  ASSERT_TRUE(writer.ok()) << writer.status().ToString();
  ASSERT_TRUE((*writer)->WriteRecordBatch(*columnar::RecordBatch::Make(schema, rows, arrays)).ok());
  // Closing the writer writes the Parquet footer, so it must precede closing the stream.
  ASSERT_TRUE((*writer)->Close().ok());
  ASSERT_TRUE((*out)->Close().ok());
}

// `n` int64 cells counting from `first`.
inline std::vector<std::optional<std::string>> counting(std::int64_t first, std::int64_t n) {
  std::vector<std::optional<std::string>> cells;
  // first = 5 and n = 3 give "5", "6", "7"; n of 0 or less gives no cells.
  for (std::int64_t i = 0; i < n; ++i) cells.push_back(std::to_string(first + i));
  return cells;
}

}  // namespace rivul::testing
