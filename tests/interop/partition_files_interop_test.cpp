// The files of partition_file_sink, read by an independent reader: DuckDB's
// read_json sees in each file exactly the rows of its partition.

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

// Each partition value ends up as a suffix of the output path, so the test checks both the file
// name and, through DuckDB, the rows inside it.
TEST(PartitionFilesInterop, DuckDbReadsEachPartitionFileAsItsPartitionsRows) {
  REQUIRE_DUCKDB(db, error);
  testing::register_line_kinds();

  testing::TempDir dir;
  // Region covers four cases: a value shared by two rows, a value with a slash, a missing field
  // (id 3) and an empty string (id 5).
  testing::write_file(dir / "in.jsonl",
                      "{\"id\":1,\"region\":\"eu/west\",\"price\":1.50}\n"
                      "{\"id\":2,\"region\":\"us\",\"price\":2}\n"
                      "{\"id\":3,\"price\":3.25}\n"
                      "{\"id\":4,\"region\":\"eu/west\",\"price\":-0.5}\n"
                      "{\"id\":5,\"region\":\"\",\"price\":0}\n");
  testing::LineJob<sql::Row> job(
      testing::source_by_kind<sql::Row>("file_json_source",
                                        {{"path", dir / "in.jsonl"}, {"decimal_columns", "price:2"}}),
      {testing::sink_by_kind<sql::Row>("partition_file_sink", {{"path", dir / "out.jsonl"},
                                                               {"partition_by", "region"},
                                                               {"decimal_columns", "price:2"}})},
      [](const sql::Row&) { return std::uint64_t{0}; });
  LocalExecutor executor(std::move(job.dag), JobConfig{});
  executor.run();
  ASSERT_EQ(testing::errors_of(executor), std::vector<std::string>{});

  // The slash appears in the file name as %2F, so eu/west names no subdirectory. A missing region
  // and an empty one get separate files, %null and %empty.
  const std::vector<std::pair<std::string, Table>> expected = {
      {"eu%2Fwest", {{"1", "eu/west", "1.50"}, {"4", "eu/west", "-0.50"}}},
      {"us", {{"2", "us", "2.00"}}},
      {"%null", {{"3", std::nullopt, "3.25"}}},
      {"%empty", {{"5", "", "0.00"}}},
  };
  for (const auto& [component, rows] : expected) {
    SCOPED_TRACE(component);
    const std::string file = dir / ("out.jsonl." + component);
    ASSERT_TRUE(std::filesystem::exists(file));
    // Reading price as DECIMAL(18,2) and casting it to text gives two places, so 2 compares as
    // 2.00. ORDER BY id makes the comparison independent of the line order in the file.
    const Table read = db->Query(
        "SELECT id, region, CAST(price AS VARCHAR) FROM read_json('" + file +
            "', format='newline_delimited', columns={id: 'BIGINT', region: 'VARCHAR', price: 'DECIMAL(18,2)'}) "
            "ORDER BY id",
        &error);
    // A failed query returns an empty table, so the error is checked before the rows.
    ASSERT_EQ(error, "");
    EXPECT_EQ(read, rows);
  }
}

}  // namespace
}  // namespace rivul
