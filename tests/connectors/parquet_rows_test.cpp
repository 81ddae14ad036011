// Rows in Parquet columns of their SQL types: which cells convert to a
// column's file type (and which become nulls), what a row holds when the
// column is read back, text columns of earlier files, and columnar batches
// whose columns already have the file's type.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "columnar/array.h"
#include "connectors/parquet_rows.h"
#include "json/json.h"
#include "sql/rows/row_columnar_batcher.h"
#include "support/row_sinks.h"

namespace rivul {
namespace {

using config::JsonValue;

// Sends JSON cells through batchers made for Parquet's column types and compares the Arrow type
// written and the cell read back with tables of expected text. batcher_of turns a column list such
// as "n:SMALLINT;d:DATE" into a batcher: file_columns reads the SQL types, then
// make_parquet_row_batcher builds on the result. The tests go from rows through build to a record
// batch and back through parse, start at parse with a handmade batch, or stop at file_columns when
// the type itself is wrong.
ArrowBatcher<sql::Row> batcher_of(const std::string& sql_types) {
  const plugin::BuildContext ctx{{{"sql_column_types", sql_types}}, 0, 1};
  return connectors::make_parquet_row_batcher(connectors::file_columns(ctx, "parquet_row_sink",
                                                                       connectors::FileTypes::parquet));
}

TEST(ParquetRows, CellsBecomeValuesOfTheColumnsFileTypeAndReadBackInTheRowsForm) {
  // Cells and results are JSON text, so 5 is a number while "-7" inside a raw string is a JSON
  // string; both kinds have to convert to a SMALLINT.
  struct Case {
    const char* sql;
    const char* cell;  // JSON
    const char* file_type;
    const char* read;  // JSON of the cell read back
  };
  // A cell that does not fit becomes null and the build still succeeds: 40000 is above the int16
  // maximum of 32767, 2.5 is not whole, and nanoseconds in 64 bits end in the year 2262, before
  // 2300. Bare numbers count from 1970: days for DATE, milliseconds for TIMESTAMP even where the
  // file keeps microseconds. Surplus fraction digits are cut, not rounded, so 23:59:59.9999999
  // stays within the day. Inside an array or map only the bad value turns null, but a bad map key
  // nulls the whole map.
  const std::vector<Case> cases = {
      {"SMALLINT", "5", "int16", "5"},
      {"SMALLINT", "40000", "int16", "null"},
      {"SMALLINT", R"("-7")", "int16", "-7"},
      {"SMALLINT", "2.5", "int16", "null"},
      {"DATE", R"("2024-02-29")", "date32[day]", R"("2024-02-29")"},
      {"DATE", R"("2024-02-30")", "date32[day]", "null"},
      {"DATE", "-1", "date32[day]", R"("1969-12-31")"},
      {"TIME", R"("23:59:59.9999999")", "time64[us]", R"("23:59:59.999999")"},
      {"TIME", R"("24:00:00")", "time64[us]", "null"},
      {"TIMESTAMP(6)", R"("2024-02-29T12:00:00+01:00")", "timestamp[us]", R"("2024-02-29 11:00:00")"},
      {"TIMESTAMP(6)", "1709208000001", "timestamp[us]", R"("2024-02-29 12:00:00.001")"},
      {"TIMESTAMP(0)", R"("2024-02-29 12:00:00.7")", "timestamp[ms]", R"("2024-02-29 12:00:00")"},
      {"TIMESTAMP(9)", R"("2300-01-01")", "timestamp[ns]", "null"},
      {"TIMESTAMP(3)", R"("not a time")", "timestamp[ms]", "null"},
      {"TIMESTAMP(3) WITH TIME ZONE", R"("2024-02-29 12:00:00")", "timestamp[ms, tz=UTC]",
       R"("2024-02-29 12:00:00+00:00")"},
      {"BYTEA", R"("\\x00ff")", "binary", R"("\\x00ff")"},
      {"BYTEA", R"("\\x0")", "binary", R"("\\x5c7830")"},
      {"BYTEA", R"("abc")", "binary", R"("\\x616263")"},
      {"INTEGER ARRAY", R"([1,"x",null])", "list<item: int32>", "[1,null,null]"},
      {"INTEGER ARRAY", R"("[4,5]")", "list<item: int32>", "[4,5]"},
      {"TIMESTAMP(3) ARRAY", R"(["2024-02-29 12:00:00.120"])", "list<item: timestamp[ms]>",
       R"(["2024-02-29 12:00:00.12"])"},
      {"MAP<VARCHAR, BIGINT>", R"({"a":1,"b":"x"})", "map<string, int64>", R"({"a":1,"b":null})"},
      {"MAP<VARCHAR, BIGINT>", R"("{\"a\":2}")", "map<string, int64>", R"({"a":2})"},
      {"MAP<INTEGER, VARCHAR>", R"({"7":"x","-1":null})", "map<int32, string>", R"({"-1":null,"7":"x"})"},
      {"MAP<INTEGER, VARCHAR>", R"({"seven":"x"})", "map<int32, string>", "null"},
      {"MAP<VARCHAR, BIGINT>", "[1]", "map<string, int64>", "null"},
      {"ROW<x BIGINT, d DATE>", R"({"x":1,"d":"2024-02-29","z":3})", "struct<x: int64, d: date32[day]>",
       R"({"d":"2024-02-29","x":1})"},
      {"ROW<x BIGINT, d DATE>", R"({})", "struct<x: int64, d: date32[day]>", R"({"d":null,"x":null})"},
      {"ROW<x BIGINT, d DATE>", "5", "struct<x: int64, d: date32[day]>", "null"},
      {"ROW<m MAP<VARCHAR, BIGINT>> ARRAY", R"([{"m":{"k":1}},null])", "list<item: struct<m: map<string, int64>>>",
       R"([{"m":{"k":1}},null])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sql) + " " + c.cell);
    // Each case gets its own batcher with a single column c, so field 0 and row 0 below are the
    // cell under test.
    const ArrowBatcher<sql::Row> batcher = batcher_of(std::string("c:") + c.sql);
    sql::Row row;
    row["c"] = config::parse(c.cell);
    Batch<sql::Row> batch;
    batch.emplace(std::move(row));
    const auto built = batcher.build(batch);
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(built->schema()->field(0)->type()->ToString(), c.file_type);
    auto parsed = batcher.parse(*built);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->rows().size(), 1u);
    // The expected text is parsed and serialized like the actual cell, so spacing in the table
    // makes no difference.
    EXPECT_EQ(parsed->rows()[0].value.at("c").serialize(0), config::parse(c.read).serialize(0));
  }
}

// Unlike a JSON cell, text that does not convert is kept as it stands: "x" in a SMALLINT column
// reads back as the string "x", not as null. Each cell is decided alone, so the first row converts
// while the second stays text.
TEST(ParquetRows, TextColumnsOfEarlierFilesReadAsTheDeclaredTypeWhereTheTextReads) {
  const ArrowBatcher<sql::Row> batcher = batcher_of("n:SMALLINT;l:BIGINT ARRAY;d:DATE");
  columnar::StringBuilder n, l, d;
  ASSERT_TRUE(n.AppendValues({"-32768", "x"}).ok());
  ASSERT_TRUE(l.AppendValues({"[1,2]", "[1,"}).ok());
  ASSERT_TRUE(d.AppendValues({"2024-02-29", "someday"}).ok());
  // A nameless field serves as the template; WithName returns a renamed copy, so all three columns
  // share the utf8 type.
  const auto text = columnar::field("", columnar::utf8());
  const auto batch = columnar::RecordBatch::Make(
      columnar::schema({text->WithName("n"), text->WithName("l"), text->WithName("d")}), 2,
      {*n.Finish(), *l.Finish(), *d.Finish()});
  // parquet_row_reads takes the declared column type first and the file's type second; text has to
  // be accepted for the number, the list and the date alike.
  for (const char* column : {"n", "l", "d"}) {
    EXPECT_TRUE(connectors::parquet_row_reads(*batcher.schema()->GetFieldByName(column)->type(), *columnar::utf8()));
  }
  auto parsed = batcher.parse(*batch);
  ASSERT_TRUE(parsed.has_value());
  std::vector<std::string> rows;
  for (const auto& r : parsed->rows()) rows.push_back(testing::show_row(r.value));
  EXPECT_EQ(rows, (std::vector<std::string>{R"({"d":"2024-02-29","l":[1,2],"n":-32768})",
                                            R"({"d":"someday","l":"[1,","n":"x"})"}));
}

// Compares pointers to the column data, not contents: equal values in a copied column would not
// pass for k and s.
TEST(ParquetRows, ColumnsOfAColumnarBatchInTheFilesTypeAreTakenAsTheyAre) {
  const ArrowBatcher<sql::Row> batcher = batcher_of("k:BIGINT;s:VARCHAR;n:SMALLINT");
  // The row layout holds k and s as the file does, n as text.
  const ArrowBatcher<sql::Row> layout = sql::make_row_columnar_arrow_batcher(
      {{"k", columnar::int64()}, {"s", columnar::utf8()}, {"n", columnar::int16()}});
  Batch<sql::Row> rows;
  for (int i = 0; i < 3; ++i) {
    sql::Row row;
    row["k"] = JsonValue(std::int64_t{i});
    row["s"] = JsonValue("s" + std::to_string(i));
    row["n"] = JsonValue(std::int64_t{i * 10});
    rows.emplace(std::move(row));
  }
  const auto columns = layout.build(rows);
  ASSERT_NE(columns, nullptr);
  // Parsing the record batch gives a row batch that still carries its columns, which is what lets
  // the build below hand them on.
  const Batch<sql::Row> columnar_batch = *layout.parse(*columns);
  const auto built = batcher.build(columnar_batch);
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->column(0)->data().get(), columns->GetColumnByName("k")->data().get());
  EXPECT_EQ(built->column(1)->data().get(), columns->GetColumnByName("s")->data().get());
  // n is checked by type and value only, as it has to be converted; the row with i = 2 stored 2 *
  // 10 = 20.
  EXPECT_EQ(built->column(2)->type()->id(), columnar::Type::INT16);
  EXPECT_EQ(static_cast<const columnar::Int16Array&>(*built->column(2)).Value(2), 20);
}

// The good column k comes first, so the message has to pick out c. Only the start of the text is
// compared, because the type parser's own explanation follows it.
TEST(ParquetRows, AColumnTypeThatDoesNotReadFailsTheBuildNamingTheColumn) {
  const plugin::BuildContext ctx{{{"sql_column_types", "k:BIGINT;c:NOT A TYPE"}}, 0, 1};
  try {
    connectors::file_columns(ctx, "parquet_row_sink", connectors::FileTypes::parquet);
    // Reached only if nothing was thrown; without it the test would pass on a type that was
    // accepted.
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "parquet_row_sink: column 'c' has the type 'NOT A TYPE', which does not read: "))
        << e.what();
  }
}

}  // namespace
}  // namespace rivul
