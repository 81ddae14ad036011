// Every SQL column type through Parquet files, by SQL text through the C
// interface: the parts a parquet table is written into hold each column in
// the Parquet type of its SQL type, which DuckDB reads back as that type with
// the values written; a file DuckDB writes of those types is read by a
// parquet table into JSON lines that DuckDB reads as the rows it wrote; and
// text columns of files written before the types had their own still read.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/engine_handle.h"
#include "common/temp_dir.h"
#include "rivul/rivul.h"
#include "support/require_duckdb.h"

namespace rivul {
namespace {

namespace fs = std::filesystem;
using interop::Table;

using rivul::testing::EngineCloser;

// Runs the script to its end, checkpointing into `checkpoints` when one is
// given; its error, "" when it succeeded.
std::string run_script(const std::string& script, const fs::path& checkpoints = {}) {
  rivul_engine_options options = RIVUL_ENGINE_OPTIONS_INIT;
  // Kept in a local because options.checkpoint_dir borrows its characters; a temporary from
  // checkpoints.string() would be gone before rivul_engine_open reads the pointer.
  const std::string dir = checkpoints.string();
  if (!dir.empty()) {
    options.checkpoint_dir = dir.c_str();
    options.checkpoint_interval_ms = 50;
  }
  std::unique_ptr<rivul_engine, EngineCloser> engine(rivul_engine_open(dir.empty() ? nullptr : &options));
  // With no engine there is no handle to ask, so the text comes from rivul_open_error. The "open:
  // " and "exec: " prefixes tell the two early failures apart from one met while the jobs run,
  // which comes back without a prefix.
  if (!engine) return std::string("open: ") + rivul_open_error();
  if (rivul_exec(engine.get(), script.c_str()) != 0) return std::string("exec: ") + rivul_last_error(engine.get());
  // The result string is built before `engine` is destroyed, so the message is copied while the
  // handle it came from is still open.
  return rivul_await_all(engine.get(), 60000) == 0 ? "" : rivul_last_error(engine.get());
}

using Cell = std::optional<std::string>;

// One column of the tables: its SQL type, the JSON of its two rows of values
// (a third row is null), DuckDB's type for its Parquet column, DuckDB's text
// of the values, the Parquet type it is stored as (DuckDB's parquet_schema:
// the physical type, then the logical type of times and timestamps and the
// converted type of the others), the
// DuckDB type that writes a file of it, and whether this engine's files held
// it as text before.
struct Column {
  // Serves as the SQL column name, the JSON key and the Parquet column name alike, and is pasted
  // unquoted into the queries, so it must be a plain identifier.
  const char* name;
  const char* sql;
  // Raw JSON, pasted as it stands after the key: string values carry their own quotes and escapes,
  // while numbers, arrays and objects do not.
  const char* json[2];
  // Compared with what DESCRIBE reports, which can differ from duck_writes: ts3 is written by
  // DuckDB as TIMESTAMP_MS but is described as TIMESTAMP.
  const char* duck_type;
  const char* duck_text[2];
  // Compared as a whole string with the query in the first test. It is "" for a plain ROW, whose
  // group has neither a physical nor a converted type, and just "LIST" or "MAP" for those groups.
  const char* parquet_type;
  // Also the type given to read_json when DuckDB reads the JSON lines, with BYTEA handled apart in
  // read_lines.
  const char* duck_writes;
  // Chooses VARCHAR in place of duck_writes when the test of earlier files builds its input.
  bool was_text;
};

// The order here is the column order of the tables, of the JSON lines and of the expected rows.
// The Delta test keeps its own list in the same order with "k" in front, so a column added here
// needs an entry there too, or its size checks fail.
const std::vector<Column>& columns() {
  static const std::vector<Column> all = {
      {"b", "BOOLEAN", {"true", "false"}, "BOOLEAN", {"true", "false"}, "BOOLEAN", "BOOLEAN", false},
      {"i16", "SMALLINT", {"-32768", "32767"}, "SMALLINT", {"-32768", "32767"}, "INT32 INT_16", "SMALLINT", true},
      {"i32", "INTEGER", {"-2147483648", "7"}, "INTEGER", {"-2147483648", "7"}, "INT32", "INTEGER", false},
      {"i64", "BIGINT", {"9223372036854775807", "-1"}, "BIGINT", {"9223372036854775807", "-1"}, "INT64", "BIGINT",
       false},
      {"f", "REAL", {"1.5", "-0.25"}, "FLOAT", {"1.5", "-0.25"}, "FLOAT", "FLOAT", false},
      {"d", "DOUBLE", {"0.1", "1e300"}, "DOUBLE", {"0.1", "1e+300"}, "DOUBLE", "DOUBLE", false},
      {"m", "DECIMAL(10, 2)", {"12.34", "-0.01"}, "DECIMAL(10,2)", {"12.34", "-0.01"},
       "INT64 DECIMAL", "DECIMAL(10,2)", false},
      {"s", "VARCHAR", {R"("\u00e9\"x")", R"("")"}, "VARCHAR", {"\xC3\xA9\"x", ""}, "BYTE_ARRAY UTF8", "VARCHAR", false},
      {"bin", "BYTEA", {R"("\\x00ff41")", R"("abc")"}, "BLOB", {"\\x00\\xFFA", "abc"}, "BYTE_ARRAY", "BLOB", true},
      {"dt", "DATE", {R"("2024-02-29")", R"("1969-12-31")"}, "DATE", {"2024-02-29", "1969-12-31"}, "INT32 DATE",
       "DATE", true},
      {"t", "TIME", {R"("12:34:56.789012")", R"("00:00:00")"}, "TIME", {"12:34:56.789012", "00:00:00"},
       "INT64 TimeType(isAdjustedToUTC=0, unit=TimeUnit(MILLIS=<null>, MICROS=MicroSeconds(), NANOS=<null>))", "TIME", true},
      {"ts3", "TIMESTAMP(3)", {R"("2024-02-29 12:34:56.789")", R"("1969-12-31T23:59:59.999")"}, "TIMESTAMP",
       {"2024-02-29 12:34:56.789", "1969-12-31 23:59:59.999"},
       "INT64 TimestampType(isAdjustedToUTC=0, unit=TimeUnit(MILLIS=MilliSeconds(), MICROS=<null>, NANOS=<null>))",
       "TIMESTAMP_MS", true},
      {"ts6", "TIMESTAMP(6)", {R"("2024-02-29 12:34:56.789012")", R"("1900-01-01 00:00:00")"}, "TIMESTAMP",
       {"2024-02-29 12:34:56.789012", "1900-01-01 00:00:00"},
       "INT64 TimestampType(isAdjustedToUTC=0, unit=TimeUnit(MILLIS=<null>, MICROS=MicroSeconds(), NANOS=<null>))",
       "TIMESTAMP", true},
      {"ts9", "TIMESTAMP(9)", {R"("2024-02-29 12:34:56.789012345")", R"("2262-04-11 23:47:16")"}, "TIMESTAMP_NS",
       {"2024-02-29 12:34:56.789012345", "2262-04-11 23:47:16"},
       "INT64 TimestampType(isAdjustedToUTC=0, unit=TimeUnit(MILLIS=<null>, MICROS=<null>, NANOS=NanoSeconds()))",
       "TIMESTAMP_NS", true},
      {"tz", "TIMESTAMPTZ", {R"("2024-02-29T12:34:56.789012+02:00")", R"("2024-02-29 12:00:00Z")"},
       "TIMESTAMP WITH TIME ZONE", {"2024-02-29 10:34:56.789012+00", "2024-02-29 12:00:00+00"},
       "INT64 TimestampType(isAdjustedToUTC=1, unit=TimeUnit(MILLIS=<null>, MICROS=MicroSeconds(), NANOS=<null>))",
       "TIMESTAMPTZ", true},
      {"ai", "INTEGER ARRAY", {"[1, null, 3]", "[]"}, "INTEGER[]", {"[1, NULL, 3]", "[]"}, "LIST", "INTEGER[]", true},
      {"ad", "DATE ARRAY", {R"(["2024-01-01"])", R"([null])"}, "DATE[]", {"[2024-01-01]", "[NULL]"}, "LIST", "DATE[]",
       true},
      {"mp", "MAP<VARCHAR, INT>", {R"({"a":1,"b":null})", R"({})"}, "MAP(VARCHAR, INTEGER)", {"{a=1, b=NULL}", "{}"},
       "MAP", "MAP(VARCHAR, INTEGER)", true},
      {"mk", "MAP<BIGINT, DATE>", {R"({"7":"2024-01-01"})", R"({"-1":null})"}, "MAP(BIGINT, DATE)",
       {"{7=2024-01-01}", "{-1=NULL}"}, "MAP", "MAP(BIGINT, DATE)", true},
      {"r", "ROW<x BIGINT, y VARCHAR>", {R"({"x":1,"y":"z"})", R"({"x":null,"y":null})"},
       "STRUCT(x BIGINT, y VARCHAR)", {"{'x': 1, 'y': z}", "{'x': NULL, 'y': NULL}"}, "", "STRUCT(x BIGINT, y VARCHAR)",
       true},
      {"ra", "ROW<ts TIMESTAMP(3), tags MAP<VARCHAR, DOUBLE>> ARRAY",
       {R"([{"ts":"2024-02-29 12:34:56.789","tags":{"k":0.5}},null])", R"([])"},
       "STRUCT(ts TIMESTAMP, tags MAP(VARCHAR, DOUBLE))[]",
       {"[{'ts': '2024-02-29 12:34:56.789', 'tags': {k=0.5}}, NULL]", "[]"}, "LIST",
       "STRUCT(ts TIMESTAMP_MS, tags MAP(VARCHAR, DOUBLE))[]", true},
  };
  return all;
}

// Joins what `each` returns for the columns, in their order. `each` is a plain function pointer,
// so a lambda passed here cannot capture anything.
std::string column_list(const char* separator, std::string (*each)(const Column&)) {
  std::string out;
  for (const Column& c : columns()) out += (out.empty() ? "" : separator) + each(c);
  return out;
}

// Gives "k BIGINT, b BOOLEAN, i16 SMALLINT, ...". The key is not part of columns(), so code that
// builds a full row or column list has to add it itself.
std::string declared() {
  return "k BIGINT, " + column_list(", ", [](const Column& c) { return std::string(c.name) + " " + c.sql; });
}

// Writes three lines with k = 0, 1 and 2. The first begins {"k":0,"b":true,"i16":-32768; in the
// last, each column but k is the JSON literal null, which gives the null case for every type.
std::string json_input() {
  std::string lines;
  for (int row = 0; row < 3; ++row) {
    lines += "{\"k\":" + std::to_string(row);
    for (const Column& c : columns()) lines += ",\"" + std::string(c.name) + "\":" + (row < 2 ? c.json[row] : "null");
    lines += "}\n";
  }
  return lines;
}

// Runs the engine on files in a temporary directory and asks DuckDB about the results. GoogleTest
// builds a new fixture object for each test, so tests can reuse names such as "in.jsonl" without
// meeting each other's files.
class ParquetTypes : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DUCKDB_PEER();
    std::string error;
    db_ = interop::DuckDb::Get(&error);
    // A fatal failure here leaves SetUp, and GoogleTest then does not run the test body, so the
    // bodies may use db_ without checking it.
    ASSERT_NE(db_, nullptr) << error;
  }

  // A failed query is recorded with its SQL but does not stop the test, as the ASSERT macros
  // cannot be used in a function that returns a value. Callers that index into the rows therefore
  // check the size first.
  Table Query(const std::string& sql) {
    std::string error;
    Table rows = db_->Query(sql, &error);
    EXPECT_EQ(error, "") << sql;
    return rows;
  }

  // Each column's values as DuckDB shows them, rows in key order.
  Table Texts(const std::string& from, std::string (*cast)(const Column&)) {
    // `from` must have a column k, even though k is not among the cells returned. The sort is
    // needed because a read over several part files promises no row order that could be compared
    // with a fixed table.
    return Query("SELECT " + column_list(", ", cast) + " FROM " + from + " ORDER BY k");
  }

  // Borrowed from DuckDb::Get; the fixture does not delete it.
  interop::DuckDb* db_ = nullptr;
  testing::TempDir dir_;
};

// Casting in SQL makes the expected cells DuckDB's own text of nested and timestamp values. A null
// stays null under the cast, so it remains distinct from the empty string in the second row of
// "s".
std::string as_text(const Column& c) { return "CAST(" + std::string(c.name) + " AS VARCHAR)"; }

// The rows go from JSON lines through src into dst, and DuckDB then checks the part files in three
// ways: the column types it infers, the schema stored in the files, and the values.
TEST_F(ParquetTypes, EverySqlTypeIsWrittenAsItsParquetTypeAndReadBackByDuckDbAsThatType) {
  const fs::path in = dir_ / "in.jsonl";
  const fs::path out = dir_ / "out";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the engine opens it.
  std::ofstream(in, std::ios::binary) << json_input();
  ASSERT_EQ(run_script("CREATE TABLE src (" + declared() + ") WITH (connector = 'file', format = 'json', path = '" +
                       in.string() + "'); CREATE TABLE dst (" + declared() +
                       ") WITH (connector = 'parquet', path = '" + out.string() +
                       "'); INSERT INTO dst SELECT * FROM src;"),
            "");
  const std::string parts = "read_parquet('" + out.string() + "/*.parquet')";

  // Only the declared columns, each of its type.
  Table described = Query("SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM " + parts + ")");
  // The tables are compared whole, so column order counts and an extra column fails the test. That
  // includes "__row_kind", which the changelog test below expects in its files.
  Table expected_types{{"k", "BIGINT"}};
  for (const Column& c : columns()) expected_types.push_back({c.name, c.duck_type});
  EXPECT_EQ(described, expected_types);

  for (const Column& c : columns()) {
    SCOPED_TRACE(c.name);
    // DISTINCT folds the rows of several part files into one. concat_ws skips nulls: a LIST group
    // has no physical type and gives "LIST", an INTEGER has no converted type and gives "INT32".
    // The name filter also sees nested fields, so a ROW field named like a top-level column would
    // add a second row and break the comparison.
    const Table stored = Query(
        "SELECT DISTINCT concat_ws(' ', type, CASE WHEN logical_type LIKE 'Time%' THEN logical_type ELSE converted_type "
        "END) FROM parquet_schema('" + out.string() + "/*.parquet') WHERE name = '" + c.name + "'");
    EXPECT_EQ(stored, (Table{{c.parquet_type}}));
  }

  // Turns the per-column texts into rows: rows 0 and 1 take duck_text, row 2 is null throughout.
  Table expected;
  for (int row = 0; row < 3; ++row) {
    auto& cells = expected.emplace_back();
    for (const Column& c : columns()) cells.push_back(row < 2 ? Cell(c.duck_text[row]) : std::nullopt);
  }
  EXPECT_EQ(Texts(parts, as_text), expected);
}

// Checks the same input through a delta table: the types named in the log's schemaString, the
// types of the Parquet files, and the values of the first row.
TEST_F(ParquetTypes, ADeltaTableWritesTheTypesItsSchemaNames) {
  const fs::path in = dir_ / "in.jsonl";
  const fs::path root = dir_ / "table";
  std::ofstream(in, std::ios::binary) << json_input();
  ASSERT_EQ(run_script("CREATE TABLE src (" + declared() + ") WITH (connector = 'file', format = 'json', path = '" +
                       in.string() + "'); CREATE TABLE dst (" + declared() + ") WITH (connector = 'delta', path = '" +
                       root.string() + "'); INSERT INTO dst SELECT * FROM src;"),
            "");
  // Delta has no time of day, and its timestamps are microseconds in UTC.
  struct Expected {
    // Used in the select list and as the trace label; the schema rows are matched by position, not
    // by this name.
    const char* name;
    const char* delta;  // the type in schemaString
    const char* duck_type;
    const char* first;  // DuckDB's text of the first row
  };
  // In table order, "k" first. ts9 loses its last three digits, .789012345 becoming .789012, and
  // tz moves from 12:34 at +02:00 to 10:34 in UTC. The decimal entry needs the raw string
  // delimiter x because its text contains )" and would end a plain raw string early.
  const std::vector<Expected> expected = {
      {"k", R"("long")", "BIGINT", "0"},
      {"b", R"("boolean")", "BOOLEAN", "true"},
      {"i16", R"("short")", "SMALLINT", "-32768"},
      {"i32", R"("integer")", "INTEGER", "-2147483648"},
      {"i64", R"("long")", "BIGINT", "9223372036854775807"},
      {"f", R"("float")", "FLOAT", "1.5"},
      {"d", R"("double")", "DOUBLE", "0.1"},
      {"m", R"x("decimal(10,2)")x", "DECIMAL(10,2)", "12.34"},
      {"s", R"("string")", "VARCHAR", "\xC3\xA9\"x"},
      {"bin", R"("binary")", "BLOB", "\\x00\\xFFA"},
      {"dt", R"("date")", "DATE", "2024-02-29"},
      {"t", R"("string")", "VARCHAR", "12:34:56.789012"},
      {"ts3", R"("timestamp")", "TIMESTAMP WITH TIME ZONE", "2024-02-29 12:34:56.789+00"},
      {"ts6", R"("timestamp")", "TIMESTAMP WITH TIME ZONE", "2024-02-29 12:34:56.789012+00"},
      {"ts9", R"("timestamp")", "TIMESTAMP WITH TIME ZONE", "2024-02-29 12:34:56.789012+00"},
      {"tz", R"("timestamp")", "TIMESTAMP WITH TIME ZONE", "2024-02-29 10:34:56.789012+00"},
      {"ai", R"({"containsNull":true,"elementType":"integer","type":"array"})", "INTEGER[]", "[1, NULL, 3]"},
      {"ad", R"({"containsNull":true,"elementType":"date","type":"array"})", "DATE[]", "[2024-01-01]"},
      {"mp", R"({"keyType":"string","type":"map","valueContainsNull":true,"valueType":"integer"})",
       "MAP(VARCHAR, INTEGER)", "{a=1, b=NULL}"},
      {"mk", R"({"keyType":"long","type":"map","valueContainsNull":true,"valueType":"date"})", "MAP(BIGINT, DATE)",
       "{7=2024-01-01}"},
      {"r",
       R"({"fields":[{"metadata":{},"name":"x","nullable":true,"type":"long"},{"metadata":{},"name":"y","nullable":true,)"
       R"("type":"string"}],"type":"struct"})",
       "STRUCT(x BIGINT, y VARCHAR)", "{'x': 1, 'y': z}"},
      {"ra",
       R"({"containsNull":true,"elementType":{"fields":[{"metadata":{},"name":"ts","nullable":true,"type":"timestamp"},)"
       R"({"metadata":{},"name":"tags","nullable":true,"type":{"keyType":"string","type":"map","valueContainsNull":true,)"
       R"("valueType":"double"}}],"type":"struct"},"type":"array"})",
       "STRUCT(ts TIMESTAMP WITH TIME ZONE, tags MAP(VARCHAR, DOUBLE))[]",
       "[{'ts': '2024-02-29 12:34:56.789+00', 'tags': {k=0.5}}, NULL]"},
  };
  const std::string log = root.string() + "/_delta_log/*.json";
  // The WHERE drops log lines that hold other actions. The wildcard path gives a list of the field
  // types, which unnest turns into one row per column in schema order. The cast keeps them as JSON
  // text, so the expected strings include their quotes, and the key order inside nested types
  // matters.
  const Table schema = Query("SELECT unnest(json_extract(metaData.schemaString, '$.fields[*].type'))::VARCHAR FROM "
                             "read_json('" + log + "', format='newline_delimited') WHERE metaData IS NOT NULL");
  const std::string parts = "read_parquet('" + root.string() + "/*.parquet')";
  const Table described = Query("SELECT column_type FROM (DESCRIBE SELECT * FROM " + parts + ")");
  std::string select;
  for (const Expected& e : expected) select += (select.empty() ? "" : ", ") + std::string("CAST(") + e.name + " AS VARCHAR)";
  // The row with k = 0, the one `first` describes.
  const Table first = Query("SELECT " + select + " FROM " + parts + " ORDER BY k LIMIT 1");
  // These sizes guard the indexing in the loop below; a second metaData action in the log would
  // also show here as surplus rows.
  ASSERT_EQ(schema.size(), expected.size());
  ASSERT_EQ(described.size(), expected.size());
  ASSERT_EQ(first.size(), 1u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(schema[i][0], Cell(expected[i].delta));
    EXPECT_EQ(described[i][0], Cell(expected[i].duck_type));
    EXPECT_EQ(first[0][i], Cell(expected[i].first));
  }
}

// A second job appends to a Delta table only when it writes the table's
// columns, in any order, each of its type; otherwise it fails naming the
// first column that differs and adds no version, so DuckDB still reads the
// table as its first job wrote it.
TEST_F(ParquetTypes, ADeltaAppendKeepsTheTablesSchemaOrIsRefused) {
  const fs::path in = dir_ / "in.jsonl";
  const fs::path root = dir_ / "table";
  std::ofstream(in, std::ios::binary) << "{\"a\":1,\"b\":\"x\",\"c\":0.5}\n";
  // src has the same three columns in each call; the arguments choose what dst declares and what
  // is selected into it. Each call opens a new engine, so the table's schema can reach the next
  // job only through the files under root.
  const auto append = [&](const std::string& columns, const std::string& select) {
    return run_script("CREATE TABLE src (a BIGINT, b VARCHAR, c DOUBLE) WITH (connector = 'file', format = 'json', "
                      "path = '" + in.string() + "'); CREATE TABLE dst (" + columns +
                      ") WITH (connector = 'delta', path = '" + root.string() + "'); INSERT INTO dst SELECT " +
                      select + " FROM src;");
  };
  // The first call creates the table, and the second appends the same columns in the other order.
  // Both must succeed before the refusals below mean anything, and together they account for the
  // two log files counted at the end.
  ASSERT_EQ(append("a BIGINT, b VARCHAR", "a, b"), "");
  ASSERT_EQ(append("b VARCHAR, a BIGINT", "b, a"), "");
  struct Refused {
    const char* columns;
    const char* select;
    const char* error;
  };
  // The message is expected to cite version 0 even though the second append has added a log file
  // by then.
  const std::string where = root.string() + " (schema of version 0)";
  // In turn: a column of another type, a table column left out, a column the table lacks, and a
  // scalar column declared as an array.
  const Refused refused[] = {
      {"a BIGINT, b DOUBLE", "a, c", "the column 'b' of the table at <where> is string, and this sink writes it as double"},
      {"a BIGINT", "a", "the table at <where> has the column 'b', which this sink does not write"},
      {"a BIGINT, b VARCHAR, c DOUBLE", "a, b, c", "this sink writes the column 'c', which the table at <where> does not have"},
      {"a BIGINT, b VARCHAR ARRAY", "a, ARRAY[b]",
       R"(the column 'b' of the table at <where> is string, and this sink writes it as {"containsNull":true,"elementType":"string","type":"array"})"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.columns);
    std::string error = r.error;
    // 7 is the length of "<where>". Each error text must contain the placeholder, since replace
    // throws std::out_of_range when find returns npos.
    error.replace(error.find("<where>"), 7, where);
    const std::string got = append(r.columns, r.select);
    // Searched for as a part of the message, because run_script and the engine may put other text
    // around it.
    EXPECT_NE(got.find("delta_row_sink: " + error), std::string::npos) << got;
  }
  EXPECT_EQ(Query("SELECT count(*) FROM glob('" + root.string() + "/_delta_log/*.json')"), (Table{{"2"}}));
  // The glob reads the Parquet files themselves rather than those the log names, so a data file
  // left behind by a refused job would show up here as well.
  EXPECT_EQ(Query("SELECT a, b FROM read_parquet('" + root.string() + "/*.parquet') ORDER BY ALL"), (Table{{"1", "x"}, {"1", "x"}}));
}

// A changelog into every sink that writes Parquet: each row keeps its kind
// in "__row_kind", an insert too, so DuckDB folds the retractions away to
// its own answer of the query.
TEST_F(ParquetTypes, EveryParquetSinkOfAChangelogWritesEachRowsKind) {
  const fs::path in = dir_ / "bids.jsonl";
  {
    // The inner block closes the stream, and so flushes it, before DuckDB and the engine read the
    // file. The keys are 0, 1 and 2 with 14, 13 and 13 rows, and p stays within 0 to 10.
    std::ofstream lines(in, std::ios::binary);
    for (int i = 0; i < 40; ++i) lines << "{\"a\":" << i % 3 << ",\"p\":" << (i * 7) % 11 << "}\n";
  }
  struct Sink {
    const char* name;
    const char* with;  // the table's options, "<root>" its directory
    const char* files;  // the Parquet files under the root
  };
  const Sink sinks[] = {
      {"rolling", "connector = 'parquet', path = '<root>'", "/*.parquet"},
      {"exactly once", "connector = 'parquet', path = '<root>', delivery_guarantee = 'exactly_once'", "/committed/*.parquet"},
      {"delta", "connector = 'delta', path = '<root>'", "/*.parquet"},
  };
  // DuckDB's answer over the raw input is the reference, so the test holds no hand-computed
  // totals. For this input it is (0, 14, 10), (1, 13, 10) and (2, 13, 10).
  const Table expected = Query("SELECT a, count(*), max(p) FROM read_json('" + in.string() +
                               "', columns = {'a': 'BIGINT', 'p': 'BIGINT'}) GROUP BY a ORDER BY a");
  ASSERT_EQ(expected.size(), 3u);
  for (const Sink& sink : sinks) {
    SCOPED_TRACE(sink.name);
    // The index comes from the address of the element, which works only while the loop variable is
    // a reference into the array. It gives each sink its own directory.
    const fs::path root = dir_ / ("out" + std::to_string(&sink - sinks));
    std::string with = sink.with;
    // 6 is the length of "<root>", which each entry has to contain for find to succeed.
    with.replace(with.find("<root>"), 6, root.string());
    // The checkpoint directory sits beside root, not under it, so its files stay out of the globs
    // below.
    ASSERT_EQ(run_script("CREATE TABLE src (a BIGINT, p BIGINT) WITH (connector = 'file', format = 'json', path = '" +
                         in.string() + "'); CREATE TABLE dst (a BIGINT, n BIGINT, top BIGINT) WITH (" + with +
                         ", changelog = 'true'); INSERT INTO dst SELECT a, count(*), max(p) FROM src GROUP BY a;",
                         root.string() + "_checkpoints"),
              "");
    const std::string parts = "read_parquet('" + root.string() + sink.files + "')";
    EXPECT_EQ(Query("SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM " + parts + ")"),
              (Table{{"a", "BIGINT"}, {"n", "BIGINT"}, {"top", "BIGINT"}, {"__row_kind", "VARCHAR"}}));
    // A group's first result is an insert, and a later one is a pair that withdraws the old result
    // and gives the new. No "delete" is expected, because the input only adds rows and no group
    // ever becomes empty.
    const Table kinds = Query("SELECT DISTINCT __row_kind FROM " + parts + " ORDER BY 1");
    EXPECT_EQ(kinds, (Table{{"insert"}, {"update_after"}, {"update_before"}}));
    // Counts each distinct result as +1 when it is given and -1 when it is withdrawn. For a = 0
    // the first row gives (0, 1, 0) as an insert; its update_before brings the sum to 0 and it
    // drops out, while (0, 14, 10) is never withdrawn and stays at 1.
    EXPECT_EQ(Query("SELECT a, n, top FROM " + parts +
                    " GROUP BY a, n, top HAVING sum(CASE WHEN __row_kind IN ('delete', 'update_before') THEN -1 "
                    "ELSE 1 END) > 0 ORDER BY a"),
              expected);
  }
}

// DuckDB's reading of JSON lines as the table declares them, BYTEA as its text.
std::string read_lines(const fs::path& path) {
  // Returns SQL text for a FROM clause. Naming the columns stops DuckDB from inferring types,
  // which would leave dates inside nested values or a 64-bit key to its guess. "bin" stays text
  // because JSON has no bytes.
  return "read_json('" + path.string() + "', columns = {'k': 'BIGINT', " + column_list(", ", [](const Column& c) {
           return "'" + std::string(c.name) + "': '" + (std::string(c.name) == "bin" ? "VARCHAR" : c.duck_writes) + "'";
         }) + "})";
}

// The columns' values as DuckDB's text, BYTEA as "\x" and hex digits.
std::string as_bytea_text(const Column& c) {
  // hex gives upper-case digits, hence lower. The bytes 00 FF 41 become \x00ff41 and "abc" becomes
  // \x616263, the form the engine's JSON lines are expected to hold for a BLOB column.
  return std::string(c.name) == "bin" ? "CASE WHEN bin IS NULL THEN NULL ELSE '\\x' || lower(hex(bin)) END"
                                      : as_text(c);
}

class ParquetFiles : public ParquetTypes {
 protected:
  // The JSON lines a parquet table over `file` gives.
  fs::path copy_to_lines(const fs::path& file) {
    // Named after the input, so duck.parquet gives duck.jsonl. A Parquet file called "lines" would
    // overwrite the input that SetUp writes.
    const fs::path out = dir_ / (file.stem().string() + ".jsonl");
    EXPECT_EQ(run_script("CREATE TABLE src (" + declared() + ") WITH (connector = 'parquet', path = '" +
                         file.string() + "'); CREATE TABLE dst (" + declared() +
                         ") WITH (connector = 'file', format = 'json', path = '" + out.string() +
                         "'); INSERT INTO dst SELECT * FROM src;"),
              "");
    return out;
  }

  void SetUp() override {
    // Called first so that db_ is set; GoogleTest does not run a base SetUp that a derived class
    // overrides.
    ParquetTypes::SetUp();
    std::ofstream(dir_ / "lines.jsonl", std::ios::binary) << json_input();
  }
};

TEST_F(ParquetFiles, AFileDuckDbWroteReadsIntoJsonLinesThatDuckDbReadsAsItsRows) {
  const fs::path in = dir_ / "duck.parquet";
  // The JSON holds BYTEA as text in two forms, and both must become real bytes in the file.
  // "\x00ff41" loses its two leading characters, as substr counts from 1, and goes through unhex;
  // "abc" is cast as it is.
  const std::string select = "k, " + column_list(", ", [](const Column& c) {
    return std::string(c.name) == "bin" ? std::string("CASE WHEN bin LIKE '\\x%' THEN unhex(substr(bin, 3)) ELSE "
                                                      "bin::BLOB END AS bin")
                                        : std::string(c.name);
  });
  // The result rows of COPY are of no interest; a failure is still recorded inside Query.
  Query("COPY (SELECT " + select + " FROM " + read_lines(dir_ / "lines.jsonl") + ") TO '" + in.string() +
        "' (FORMAT PARQUET)");
  const Table from_duckdb = Texts("read_parquet('" + in.string() + "')", as_bytea_text);
  // Without this, two empty results would compare equal and the test would pass without reading a
  // row.
  ASSERT_EQ(from_duckdb.size(), 3u);
  // The two sides use different casts because "bin" is bytes in the Parquet file but already text
  // in the JSON lines.
  EXPECT_EQ(Texts(read_lines(copy_to_lines(in)), as_text), from_duckdb);
}

TEST_F(ParquetFiles, TextColumnsOfEarlierFilesReadAsTheirDeclaredType) {
  // Written before these types had columns of their own: a leading event
  // time, and each such column as the text its cells had.
  const fs::path in = dir_ / "earlier.parquet";
  // Columns marked was_text are read as VARCHAR, so an array or map reaches the Parquet file as
  // its JSON text, while the others keep their own types.
  const std::string text_columns = "{'k': 'BIGINT', " + column_list(", ", [](const Column& c) {
    return "'" + std::string(c.name) + "': '" + (c.was_text ? "VARCHAR" : c.duck_writes) + "'";
  }) + "}";
  // event_time is not declared in src and shifts the other columns by one, so the rows come out
  // right only if file columns are matched by name and not by position.
  Query("COPY (SELECT NULL::BIGINT AS event_time, * FROM read_json('" + std::string(dir_ / "lines.jsonl") +
        "', columns = " + text_columns + ")) TO '" + in.string() + "' (FORMAT PARQUET)");
  // Here "bin" is compared as the text of the input: "abc" must come back as "abc", not as the
  // \x616263 that the same bytes give when the file holds a BLOB.
  const Table original = Texts(read_lines(dir_ / "lines.jsonl"), as_text);
  ASSERT_EQ(original.size(), 3u);
  EXPECT_EQ(Texts(read_lines(copy_to_lines(in)), as_text), original);
}

TEST_F(ParquetFiles, TimestampsOfAnyUnitReadAtTheDeclaredPrecisionAndAZoneMustMatch) {
  const fs::path in = dir_ / "units.parquet";
  // One row with a unit per case: nanoseconds read at precision 3, milliseconds read at precision
  // 9, and an instant given at +01. "plain" has no zone and is kept for the failing script at the
  // end; the first script does not declare it.
  Query("COPY (SELECT 1::BIGINT AS k, TIMESTAMP_NS '2024-02-29 12:34:56.789012345' AS coarser, "
        "TIMESTAMP_MS '1969-12-31 23:59:59.999' AS finer, TIMESTAMPTZ '2024-02-29 12:34:56.5+01' AS zoned, "
        "TIMESTAMP '2024-02-29 12:34:56' AS plain) TO '" + in.string() + "' (FORMAT PARQUET)");
  const fs::path out = dir_ / "units.jsonl";
  // Shared by both scripts, so the error below comes from the declaration and not from another
  // file.
  const std::string file = "WITH (connector = 'parquet', path = '" + in.string() + "')";
  EXPECT_EQ(run_script("CREATE TABLE src (k BIGINT, coarser TIMESTAMP(3), finer TIMESTAMP(9), zoned TIMESTAMPTZ(9)) " +
                       file + "; CREATE TABLE dst (k BIGINT, coarser TIMESTAMP(3), finer TIMESTAMP(9), zoned "
                       "TIMESTAMPTZ(9)) WITH (connector = 'file', format = 'json', path = '" + out.string() +
                       "'); INSERT INTO dst SELECT * FROM src;"),
            "");
  std::ifstream lines(out);
  // Compares the exact bytes of the output, so key order and the final newline count. .789012345
  // is cut to .789, the milliseconds gain no digits when read at precision 9, and 12:34:56.5+01
  // appears as 11:34:56.5 in UTC.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(lines), {}),
            R"({"coarser":"2024-02-29 12:34:56.789","finer":"1969-12-31 23:59:59.999","k":1,)"
            R"("zoned":"2024-02-29 11:34:56.5+00:00"})"
            "\n");

  // TIMESTAMPTZ without a precision has the same microsecond unit as the file's column, so the
  // zone is the one difference that can cause the error.
  const std::string error = run_script("CREATE TABLE src (k BIGINT, plain TIMESTAMPTZ) " + file +
                                       "; CREATE TABLE dst (k BIGINT, plain TIMESTAMPTZ) WITH (connector = 'blackhole');"
                                       " INSERT INTO dst SELECT * FROM src;");
  EXPECT_NE(error.find("ParquetSource: column 'plain' is timestamp[us] in the file but timestamp[us, tz=UTC] in the "
                       "declared schema"),
            std::string::npos)
      << error;
}

}  // namespace
}  // namespace rivul
