// JSON lines written by file_json_sink, read by an independent reader:
// DuckDB's read_json (its shared library from tests/interop's npm packages)
// must see the rows we wrote, exact decimals and nulls included.

#include <gtest/gtest.h>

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

// One job reads in.jsonl and writes out.jsonl. The output is checked twice, first byte for byte
// and then as DuckDB parses it.
TEST(JsonLinesInterop, DuckDbReadsTheLinesOfFileJsonSinkAsTheRowsWritten) {
  REQUIRE_DUCKDB(db, error);
  testing::register_line_kinds();

  testing::TempDir dir;
  testing::write_file(dir / "in.jsonl",
                      "{\"id\":1,\"price\":0.1,\"name\":\"a\",\"score\":1.5,\"tags\":[1,2]}\n"
                      "{\"id\":2,\"price\":\"2.675\",\"name\":\"b\\\"q\",\"score\":\"\\u0002NaN\",\"tags\":[]}\n"
                      "not json\n"
                      "{\"id\":3,\"price\":-12.345,\"name\":null,\"score\":1e300,\"tags\":null,\"id\":9}\r\n"
                      "{\"id\":4,\"name\":\"\xC3\xA9\\t\",\"score\":-0.0}\n");
  const std::string out = dir / "out.jsonl";
  testing::LineJob<sql::Row> job(
      testing::source_by_kind<sql::Row>("file_json_source",
                                        {{"path", dir / "in.jsonl"}, {"decimal_columns", "price:2"}}),
      {testing::sink_by_kind<sql::Row>("file_json_sink", {{"path", out}, {"decimal_columns", "price:2"}})},
      [](const sql::Row&) { return std::uint64_t{0}; });
  LocalExecutor executor(std::move(job.dag), JobConfig{});
  executor.run();
  ASSERT_EQ(testing::errors_of(executor), std::vector<std::string>{});
  EXPECT_EQ(testing::read_file(out),
            "{\"id\":1,\"name\":\"a\",\"price\":0.10,\"score\":1.5,\"tags\":[1,2]}\n"
            "{\"id\":2,\"name\":\"b\\\"q\",\"price\":2.68,\"score\":null,\"tags\":[]}\n"
            "{\"id\":3,\"name\":null,\"price\":-12.35,\"score\":1e+300,\"tags\":null}\n"
            "{\"id\":4,\"name\":\"\xC3\xA9\\t\",\"score\":0}\n");

  const Table rows = db->Query(
      "SELECT id, CAST(price AS VARCHAR), name, CAST(score AS VARCHAR), CAST(tags AS VARCHAR) FROM read_json('" + out +
          "', format='newline_delimited', columns={id: 'BIGINT', price: 'DECIMAL(18,2)', name: 'VARCHAR', score: "
          "'DOUBLE', tags: 'BIGINT[]'}) ORDER BY id",
      &error);
  ASSERT_EQ(error, "");
  const Table expected = {
      {"1", "0.10", "a", "1.5", "[1, 2]"},
      {"2", "2.68", "b\"q", std::nullopt, "[]"},
      {"3", "-12.35", std::nullopt, "1e+300", std::nullopt},
      {"4", std::nullopt, "\xC3\xA9\t", "0.0", std::nullopt},
  };
  EXPECT_EQ(rows, expected);
}

}  // namespace
}  // namespace rivul
