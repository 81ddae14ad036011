// The time functions read a TIMESTAMP column whichever way its rows carry
// it: as epoch milliseconds from JSON lines, and as its text from a Parquet
// file, whose rows hand timestamps on as text.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "common/engine_handle.h"
#include "common/temp_dir.h"
#include "rivul/rivul.h"

namespace rivul::testing {
namespace {

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Runs a script to its end on an engine of its own, so tables declared in one call have to be
// declared again in the next. The ASSERT macros return from this helper alone: after a failure
// here the calling test goes on to its next step.
void run(const std::string& script) {
  Engine engine(rivul_engine_open(nullptr));
  ASSERT_NE(engine, nullptr) << rivul_open_error();
  ASSERT_EQ(rivul_exec(engine.get(), script.c_str()), 0) << rivul_last_error(engine.get());
  ASSERT_EQ(rivul_await_all(engine.get(), -1), 0) << rivul_last_error(engine.get());
}

TEST(TimeFunctions, ATimestampReadFromParquetOrJsonLinesGivesTheSameFields) {
  TempDir dir;
  // The rows write the time in two forms, one with a blank and whole seconds, the other with T,
  // half a second and a Z.
  write_file(dir / "in.jsonl", "{\"k\":1,\"ts\":\"2026-12-29 10:00:01\"}\n{\"k\":2,\"ts\":\"2026-12-31T23:59:59.5Z\"}\n");
  const std::string json = "CREATE TABLE t (k BIGINT, ts TIMESTAMP(3)) WITH (connector = 'file', format = 'json', "
                           "path = '" + (dir / "in.jsonl") + "');";
  const std::string parquet =
      "CREATE TABLE t (k BIGINT, ts TIMESTAMP(3)) WITH (connector = 'parquet', path = '" + (dir / "pq") + "');";
  // Copies the JSON rows into the Parquet directory before the loop, whose second pass reads them
  // back from there.
  run(json + "CREATE TABLE p (k BIGINT, ts TIMESTAMP(3)) WITH (connector = 'parquet', path = '" + (dir / "pq") +
      "'); INSERT INTO p SELECT k, ts FROM t;");
  for (const auto& [name, table] : {std::pair{"json", json}, std::pair{"parquet", parquet}}) {
    SCOPED_TRACE(name);
    const std::string out = dir / (std::string(name) + ".jsonl");
    run(table + "CREATE TABLE o (k BIGINT, h BIGINT, d BIGINT, day BIGINT, f VARCHAR) WITH (connector = 'file', "
                "format = 'json', path = '" + out + "'); INSERT INTO o SELECT k, EXTRACT(HOUR FROM ts), "
                "EXTRACT(DOY FROM ts), date_trunc('day', ts), date_format(ts, 'yyyy-MM-dd HH:mm') FROM t;");
    std::vector<std::string> got = lines_of(out);
    // Sorting makes the comparison independent of the order in which the sink wrote the rows.
    std::sort(got.begin(), got.end());
    // 2026 has 365 days, so December 29 is day 363, and 1798502400000 is its midnight in UTC as
    // epoch milliseconds. The second row's 59.5 seconds are cut off by the format, not rounded up
    // to the next day.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "{\"d\":363,\"day\":1798502400000,\"f\":\"2026-12-29 10:00\",\"h\":10,\"k\":1}",
                       "{\"d\":365,\"day\":1798675200000,\"f\":\"2026-12-31 23:59\",\"h\":23,\"k\":2}"}));
  }
}

}  // namespace
}  // namespace rivul::testing
