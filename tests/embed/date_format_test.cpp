// DATE_FORMAT through the C interface: a literal pattern over a TIMESTAMP(3)
// column is formatted column-wise, a pattern from a column row by row; both
// give the same texts, before 1970 and across days, and null for a null time.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_handle.h"
#include "common/temp_dir.h"
#include "rivul/rivul.h"

namespace date_format {

namespace fs = std::filesystem;
using rivul::testing::TempDir;

using rivul::testing::Engine;

// Runs the script at parallelism 1; the error of its job ("" when it succeeded).
std::string run(const std::string& script) {
  rivul_engine_options options = RIVUL_ENGINE_OPTIONS_INIT;
  options.parallelism = 1;
  Engine engine(rivul_engine_open(&options));
  if (!engine) return std::string("open: ") + rivul_open_error();
  if (rivul_exec(engine.get(), script.c_str()) != 0) return std::string("exec: ") + rivul_last_error(engine.get());
  return rivul_await_all(engine.get(), 60000) == 0 ? "" : rivul_last_error(engine.get());
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(DateFormat, LiteralAndColumnPatternsGiveTheSameTextsBeforeAndAfter1970) {
  TempDir temp;
  const fs::path dir = temp.path();
  struct Row {
    const char* ts;  // epoch milliseconds, or null
    const char* day;
    const char* second;
    const char* time;
    const char* reversed;
  };
  // Rows of one day, its last millisecond, the next day, a null between
  // two rows of the same day, and days before 1970 and in year 1.
  const std::vector<Row> rows = {
      {"1436918400224", "2015-07-15", "2015-07-15 00:00:00", "00:00", "15/07/2015"},
      {"1436961599000", "2015-07-15", "2015-07-15 11:59:59", "11:59", "15/07/2015"},
      {"null", nullptr, nullptr, nullptr, nullptr},
      {"1437004799999", "2015-07-15", "2015-07-15 23:59:59", "23:59", "15/07/2015"},
      {"1437004800000", "2015-07-16", "2015-07-16 00:00:00", "00:00", "16/07/2015"},
      {"951782400000", "2000-02-29", "2000-02-29 00:00:00", "00:00", "29/02/2000"},
      {"0", "1970-01-01", "1970-01-01 00:00:00", "00:00", "01/01/1970"},
      {"-1", "1969-12-31", "1969-12-31 23:59:59", "23:59", "31/12/1969"},
      {"-86400000", "1969-12-31", "1969-12-31 00:00:00", "00:00", "31/12/1969"},
      {"-86400001", "1969-12-30", "1969-12-30 23:59:59", "23:59", "30/12/1969"},
      {"-62135596800000", "0001-01-01", "0001-01-01 00:00:00", "00:00", "01/01/0001"},
  };
  std::ostringstream input;
  std::vector<std::string> expected;
  const auto text = [](const char* t) { return t == nullptr ? std::string("null") : '"' + std::string(t) + '"'; };
  for (const Row& r : rows) {
    input << R"({"ts":)" << r.ts
          << R"(,"p1":"yyyy-MM-dd","p2":"yyyy-MM-dd HH:mm:ss","p3":"HH:mm","p4":"dd/MM/yyyy"})" << "\n";
    // The file sink writes a row's columns by name.
    expected.push_back(R"({"day":)" + text(r.day) + R"(,"reversed":)" + text(r.reversed) + R"(,"second":)" +
                       text(r.second) + R"(,"time":)" + text(r.time) + "}");
  }
  std::ofstream(dir / "in.jsonl") << input.str();
  const std::string tables =
      "CREATE TABLE src (ts TIMESTAMP(3), p1 VARCHAR, p2 VARCHAR, p3 VARCHAR, p4 VARCHAR) WITH (connector = "
      "'file', format = 'json', path = '" + (dir / "in.jsonl").string() + "');";
  const auto out_table = [&](const std::string& name) {
    return "CREATE TABLE " + name + " (day VARCHAR, second VARCHAR, time VARCHAR, reversed VARCHAR) WITH (" +
           "connector = 'file', format = 'json', path = '" + (dir / (name + ".jsonl")).string() + "');";
  };
  const std::string script =
      tables + out_table("by_literal") + out_table("by_column") +
      "INSERT INTO by_literal SELECT DATE_FORMAT(ts, 'yyyy-MM-dd'), DATE_FORMAT(ts, 'yyyy-MM-dd HH:mm:ss'), "
      "DATE_FORMAT(ts, 'HH:mm'), DATE_FORMAT(ts, 'dd/MM/yyyy') FROM src;"
      "INSERT INTO by_column SELECT DATE_FORMAT(ts, p1), DATE_FORMAT(ts, p2), DATE_FORMAT(ts, p3), "
      "DATE_FORMAT(ts, p4) FROM src;";
  ASSERT_EQ(run(script), "");
  EXPECT_EQ(lines_of(dir / "by_literal.jsonl"), expected);
  EXPECT_EQ(lines_of(dir / "by_column.jsonl"), expected);
}

}  // namespace date_format
