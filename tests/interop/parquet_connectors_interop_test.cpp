// Parquet between DuckDB and the Parquet connectors: a file DuckDB writes
// (several row groups, its own column order, an extra column, no
// event_time) goes through parquet_row_source into parquet_row_sink, and
// DuckDB reads the sink's parts as the rows it wrote, nulls included.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "connectors/support/line_jobs.h"
#include "connectors/support/line_kinds.h"
#include "support/require_duckdb.h"

namespace rivul {
namespace {

using interop::Table;

TEST(ParquetConnectorsInterop, RowsDuckDbWroteComeBackThroughTheSourceAndTheSinkAsDuckDbReadsThem) {
  REQUIRE_DUCKDB_PEER();
  std::string error;
  interop::DuckDb* db = interop::DuckDb::Get(&error);
  ASSERT_NE(db, nullptr) << error;
  testing::register_line_kinds();

  testing::TempDir dir;
  const std::string in = dir / "in.parquet";
  const std::string out = dir / "out";
  // As text: the C API gives no text for lists and decimals.
  std::string columns;
  for (const char* c : {"id", "b", "i", "f", "d", "s", "m", "l"}) {
    columns += std::string(columns.empty() ? "" : ", ") + "CAST(" + c + " AS VARCHAR)";
  }
  (void)db->Query("COPY (SELECT 'extra' AS x, * FROM (VALUES "
                  "(3::INTEGER, NULL::VARCHAR, 1.5::FLOAT, 30::BIGINT, true, -2.5::DOUBLE, 12.34::DECIMAL(10,2), "
                  "[1.0, 2.5]::FLOAT[]), "
                  "(1, 'a\"b', NULL, 10, false, 1e300, -0.01, []), "
                  "(2, '\xC3\xA9', -0.0, NULL, NULL, NULL, NULL, NULL), "
                  "(4, '', 2.0, -9223372036854775808, true, 0.1, 99999999.99, [NULL, 3.0])) "
                  "AS t(i, s, f, id, b, d, m, l)) TO '" +
                      in + "' (FORMAT PARQUET, ROW_GROUP_SIZE 2)",
                  &error);
  ASSERT_EQ(error, "");

  const std::string schema = "id:i64;b:bool;i:i32;f:f32;d:f64;s:str;m:dec_10_2;l:list_f32";
  testing::LineJob<sql::Row> job(
      testing::source_by_kind<sql::Row>("parquet_row_source", {{"path", in}, {"schema_columns", schema}}),
      {testing::sink_by_kind<sql::Row>("parquet_row_sink", {{"path", out}, {"schema_columns", schema}})},
      [](const sql::Row&) { return std::uint64_t{0}; });
  LocalExecutor executor(std::move(job.dag), JobConfig{});
  executor.run();
  ASSERT_EQ(testing::errors_of(executor), std::vector<std::string>{});

  const auto read = [&](const std::string& from) {
    std::string query_error;
    Table rows = db->Query("SELECT " + columns + " FROM " + from + " ORDER BY id ASC", &query_error);
    EXPECT_EQ(query_error, "") << from;
    return rows;
  };
  const Table original = read("read_parquet('" + in + "')");
  ASSERT_EQ(original.size(), 4u);
  EXPECT_EQ(read("read_parquet('" + out + "/*.parquet')"), original);

  // Every part stores the Arrow schema and compresses its chunks with ZSTD.
  const Table meta = db->Query("SELECT count(*) FROM parquet_kv_metadata('" + out +
                                   "/*.parquet') WHERE decode(key) = 'ARROW:schema'",
                               &error);
  ASSERT_EQ(error, "");
  EXPECT_NE(meta, (Table{{"0"}}));
  const Table codecs =
      db->Query("SELECT DISTINCT compression FROM parquet_metadata('" + out + "/*.parquet')", &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(codecs, (Table{{"ZSTD"}}));
}

}  // namespace
}  // namespace rivul
