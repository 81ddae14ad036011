// A table written by delta_row_sink, replayed by an independent reader: DuckDB
// reads every version file of "_delta_log" as one JSON action per line, and
// the Parquet files the add actions name hold exactly the input rows.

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

// Runs the same job twice into one table directory, then checks the result through DuckDB alone:
// first the log's versions and schema, then each added file against its log entry, and last the
// rows of all files together.
TEST(DeltaTableInterop, DuckDbReplaysTheLogAndReadsTheAddedFiles) {
  REQUIRE_DUCKDB(db, error);
  testing::register_line_kinds();

  testing::TempDir dir;
  std::string input;
  for (int i = 1; i <= 7; ++i) {
    // Row 1 reads {"id":1,"name":"n1","price":1.25}; two decimals fit the scale given in
    // decimal_columns and in the sink's dec_10_2.
    input += "{\"id\":" + std::to_string(i) + ",\"name\":\"n" + std::to_string(i) + "\",\"price\":" +
             std::to_string(i) + ".25}\n";
  }
  testing::write_file(dir / "in.jsonl", input);
  const std::string root = dir / "table";
  // Two runs, each with a barrier inside: versions 0 to 3.
  for (int run = 0; run < 2; ++run) {
    testing::LineJob<sql::Row> job(
        testing::source_by_kind<sql::Row>("file_json_source", {{"path", dir / "in.jsonl"},
                                                               {"decimal_columns", "price:2"},
                                                               {"batch_size", "4"}}),
        {testing::sink_by_kind<sql::Row>("delta_row_sink",
                                         {{"path", root}, {"schema_columns", "id:i64;name:str;price:dec_10_2"}})},
        [](const sql::Row&) { return std::uint64_t{0}; }, 0);
    // Taken from the job before its dag is moved into the executor below.
    auto inject = job.injectors().front();
    testing::Acks acks;
    JobConfig config;
    config.on_checkpoint_ack = acks.callback();
    LocalExecutor executor(std::move(job.dag), std::move(config));
    executor.start();
    // The barrier goes in while the source is still held back, and only then may the source run
    // freely. Waiting for the acknowledgement before termination proves the checkpoint completed
    // within this run.
    ASSERT_TRUE(job.source->wait_entered(1));
    inject(CheckpointBarrier{static_cast<std::uint64_t>(run + 1), false, CheckpointBarrier::Mode::Aligned});
    job.source->allow(testing::PacedSource<sql::Row>::kUnlimited);
    ASSERT_TRUE(acks.wait_for(1));
    executor.await_termination();
    ASSERT_EQ(testing::errors_of(executor), std::vector<std::string>{});
  }

  const std::string log = root + "/_delta_log/*.json";
  // One action per line, in each version's order.
  const Table actions = db->Query(
      "SELECT parse_filename(filename), count(*), count(protocol), count(metaData), count(commitInfo), count(add) "
      "FROM read_json('" + log + "', format='newline_delimited', filename=true) GROUP BY 1 ORDER BY 1",
      &error);
  ASSERT_EQ(error, "");
  // Builds one expected result row. The version digit is appended to fixed zero padding, so this
  // works for 0 to 9 only. `first` stands for both protocol and metaData, which only version 0
  // carries: 4 lines there, 2 (commitInfo and add) in the others.
  const auto version = [](int v, const char* lines, const char* first) {
    return std::vector<std::optional<std::string>>{"0000000000000000000" + std::to_string(v) + ".json", lines,
                                                   first, first, "1", "1"};
  };
  EXPECT_EQ(actions, (Table{version(0, "4", "1"), version(1, "2", "0"), version(2, "2", "0"), version(3, "2", "0")}));
  const Table schema = db->Query(
      "SELECT json_extract(metaData.schemaString, '$.fields[*].type')::VARCHAR FROM read_json('" + log +
          "', format='newline_delimited') WHERE metaData IS NOT NULL",
      &error);
  ASSERT_EQ(error, "");
  // The raw string needs its own delimiter x, because the text contains a parenthesis followed by
  // a quote, which would end a plain one.
  EXPECT_EQ(schema, (Table{{R"x(["long", "string", "decimal(10,2)"])x"}}));

  // The added files, read with the sizes and counts the log gives them.
  const Table added = db->Query(
      "SELECT add.path, add.size, (add.stats::JSON->>'numRecords')::BIGINT FROM read_json('" + log +
          "', format='newline_delimited') WHERE add IS NOT NULL ORDER BY 1",
      &error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(added.size(), 4u);
  std::string files;
  for (const auto& row : added) {
    // The log's paths are relative to the table root.
    const std::string path = root + "/" + *row[0];
    EXPECT_EQ(*row[1], std::to_string(std::filesystem::file_size(path)));
    const Table counted = db->Query("SELECT count(*) FROM read_parquet('" + path + "')", &error);
    EXPECT_EQ(counted, (Table{{row[2]}}));
    // Collects a quoted, comma-separated list for the single read_parquet call below.
    files += (files.empty() ? "'" : ", '") + path + "'";
  }
  const Table rows = db->Query(
      "SELECT id, name, CAST(price AS VARCHAR), count(*) FROM read_parquet([" + files + "]) GROUP BY ALL ORDER BY 1",
      &error);
  ASSERT_EQ(error, "");
  Table expected;
  for (int i = 1; i <= 7; ++i) {
    // Both runs wrote the same seven rows, so each must be found exactly twice: a count of 1 means
    // a lost row, 3 a duplicated one.
    expected.push_back({std::to_string(i), "n" + std::to_string(i), std::to_string(i) + ".25", "2"});
  }
  EXPECT_EQ(rows, expected);
}

}  // namespace
}  // namespace rivul
