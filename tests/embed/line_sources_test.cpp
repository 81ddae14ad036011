// Line files read through the C interface: a line above the table's
// max_line_bytes fails the job naming the line and the file, a line longer
// than the read buffer still reads whole, and every malformed line is
// counted, the first of each file logged with its number.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_handle.h"
#include "common/log_lines.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "logging/log_buffer.h"
#include "metrics/metrics_registry.h"
#include "rivul/rivul.h"

namespace line_sources {

namespace fs = std::filesystem;
using rivul::testing::TempDir;

using rivul::testing::Engine;

void write(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// Runs the script; the error of its job ("" when it succeeded).
std::string run(const std::string& script) {
  // Source and sink in one subtask: the source's error is the job's.
  rivul::testing::ScopedEnv fused("RIVUL_PLAN_FUSE_PAR1", "1");
  Engine engine(rivul_engine_open(nullptr));
  if (!engine) return std::string("open: ") + rivul_open_error();
  if (rivul_exec(engine.get(), script.c_str()) != 0) return std::string("exec: ") + rivul_last_error(engine.get());
  return rivul_await_all(engine.get(), 60000) == 0 ? "" : rivul_last_error(engine.get());
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A table `src` of one VARCHAR column `v` over a file, copied into `out`.
std::string copy_script(const std::string& source_options, const fs::path& out) {
  const bool json = source_options.find("format = 'json'") != std::string::npos;
  const std::string format = json ? "format = 'json', " : "";
  return "CREATE TABLE src (v VARCHAR) WITH (connector = 'file', " + source_options +
         "); CREATE TABLE out (v VARCHAR) WITH (connector = 'file', " + format + "path = '" + out.string() +
         "'); INSERT INTO out SELECT v FROM src;";
}

TEST(LineSources, ALineAboveTheLimitFailsTheJobNamingItAndALongOneBelowItReadsWhole) {
  TempDir temp;
  const fs::path dir = temp.path();
  const std::string long_value(300000, 'x');
  const std::string json_lines = "{\"v\":\"a\"}\n{\"v\":\"" + long_value + "\"}\n{\"v\":\"b\"}\n";
  const std::string text_lines = "a\n" + long_value + "\nb\n";
  write(dir / "lines.jsonl", json_lines);
  write(dir / "lines.txt", text_lines);
  fs::create_directories(dir / "d");
  write(dir / "d" / "a.jsonl", "{\"v\":\"a\"}\n");
  write(dir / "d" / "b.jsonl", "{\"v\":\"b\"}\n{\"v\":\"c\"}\n{\"v\":\"" + long_value + "\"}\n");
  const std::string json = "format = 'json', path = '" + (dir / "lines.jsonl").string() + "'";
  const std::string text = "path = '" + (dir / "lines.txt").string() + "'";
  const std::string directory = "format = 'json', path = '" + (dir / "d").string() + "'";
  struct Case {
    const char* name;
    std::string options;
    std::string error;     // the job's error, or "" for a job that copies its input
    std::string expected;  // what it copies
  };
  const std::vector<Case> cases = {
      {"JSON lines", json + ", max_line_bytes = '1000'",
       "file_json_source: line 2 of " + (dir / "lines.jsonl").string() + " is longer than 1000 bytes", ""},
      {"text lines", text + ", max_line_bytes = '299999'",
       "file_text_source: line 2 of " + (dir / "lines.txt").string() + " is longer than 299999 bytes", ""},
      {"a directory's third line", directory + ", max_line_bytes = '1000'",
       "file_json_source: line 3 of " + (dir / "d" / "b.jsonl").string() + " is longer than 1000 bytes", ""},
      {"a batch of lines around a long one", json + ", batch_size = '2'", "", json_lines},
      {"text lines at the limit", text + ", max_line_bytes = '300000'", "", text_lines},
      {"a limit that cannot be", json + ", max_line_bytes = '0'",
       "table 'src': option 'max_line_bytes' has value '0', which is not a whole number from 1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / "out";
    fs::remove(out);
    const std::string error = run(copy_script(c.options, out));
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      const std::string copied = read(out);
      EXPECT_TRUE(copied == c.expected) << copied.size() << " bytes copied of " << c.expected.size();
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  // A long line whose column the query leaves out still gives its row.
  write(dir / "two.jsonl", "{\"id\":1,\"v\":\"a\"}\n{\"id\":2,\"v\":\"" + long_value + "\"}\n");
  const fs::path ids = dir / "ids";
  EXPECT_EQ(run("CREATE TABLE src (id BIGINT, v VARCHAR) WITH (connector = 'file', format = 'json', path = '" +
                (dir / "two.jsonl").string() + "'); CREATE TABLE out (id BIGINT) WITH (connector = 'file', format = "
                "'json', path = '" + ids.string() + "'); INSERT INTO out SELECT id FROM src;"),
            "");
  EXPECT_EQ(read(ids), "{\"id\":1}\n{\"id\":2}\n");
}

std::uint64_t malformed_lines_counted() {
  std::uint64_t total = 0;
  for (const auto& [name, value] : rivul::MetricsRegistry::global().snapshot().counters) {
    if (name.starts_with("rivul_source_malformed_lines_total{op_id=\"")) total += value;
  }
  return total;
}

std::vector<std::string> warnings_since(std::int64_t since, const std::string& needle) {
  std::vector<std::string> found;
  for (const auto& r : rivul::LogBuffer::global().tail(1024, "warn", since - 1, "")) {
    if (r.message.find(needle) != std::string::npos) found.push_back(r.message);
  }
  return found;
}

TEST(LineSources, MalformedLinesAreCountedAndTheFirstOfEachFileIsLoggedWithItsNumber) {
  TempDir temp;
  const fs::path dir = temp.path();
  fs::create_directories(dir / "in");
  std::string too_deep;
  for (int i = 0; i < 1100; ++i) too_deep += "[";
  for (int i = 0; i < 1100; ++i) too_deep += "]";
  write(dir / "in" / "a.jsonl", "{\"v\":\"1\"}\n\n{\"v\":\"bad \xFF utf-8\"}\n{\"v\":" + too_deep +
                                    "}\n   \n[1]\n{\"v\":\"2\"}\n");
  write(dir / "in" / "b.jsonl", "{\"v\":\"3\"}\n{\"v\":\"4\"\n");
  const std::uint64_t before = malformed_lines_counted();
  const std::int64_t since = rivul::testing::wall_ms();
  // Batches of two: the malformed lines meet both the columnar and the row decoder.
  const fs::path out = dir / "out.jsonl";
  EXPECT_EQ(run(copy_script("format = 'json', batch_size = '2', path = '" + (dir / "in").string() + "'", out)), "");
  EXPECT_EQ(read(out), "{\"v\":\"1\"}\n{\"v\":\"2\"}\n{\"v\":\"3\"}\n");
  // Blank lines are no fault.
  EXPECT_EQ(malformed_lines_counted() - before, 4u);
  const std::vector<std::string> first = warnings_since(since, "line 3 of " + (dir / "in" / "a.jsonl").string());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first.front().find("UTF8_ERROR"), std::string::npos) << first.front();
  EXPECT_EQ(warnings_since(since, "of " + (dir / "in" / "a.jsonl").string() + " is malformed").size(), 1u);
  EXPECT_EQ(warnings_since(since, "line 2 of " + (dir / "in" / "b.jsonl").string() + " is malformed").size(), 1u);
}

}  // namespace line_sources

namespace line_sources {

// Each JSON line copied from a column of one declared type into a JSON-lines
// table of the same type: a cell the type holds, in its lossless form,
// reaches the sink in the type's own form; a cell it cannot hold makes the
// line malformed, counted and logged with its reason.
TEST(LineSources, ACellItsDeclaredTypeCannotHoldMakesItsLineMalformed) {
  TempDir temp;
  const fs::path dir = temp.path();
  struct Value {
    std::string cell;    // as the line holds it
    std::string copied;  // as the sink writes it; empty: the line is malformed
  };
  struct Case {
    const char* type;
    std::vector<Value> values;
    std::string first_reason;  // of the first malformed line
  };
  const std::vector<Case> cases = {
      {"INT",
       {{"1", "1"},
        {"2147483648", ""},
        {"1.5", ""},
        {"\"7\"", "7"},
        {"true", ""},
        {"[1]", ""},
        {"3.0", "3"},
        {"null", "null"},
        {"-2147483648", "-2147483648"},
        {"\"7 \"", ""}},
       "column 'c' holds 2147483648, which INTEGER cannot hold"},
      {"SMALLINT", {{"32767", "32767"}, {"32768", ""}, {"\"-5\"", "-5"}}, "column 'c' holds 32768, which SMALLINT"},
      {"BIGINT", {{"9223372036854775807", "9223372036854775807"}, {"1e3", "1000"}, {"\"12x\"", ""}}, "\"12x\""},
      {"DOUBLE", {{"1", "1"}, {"\"2.5\"", "2.5"}, {"\"abc\"", ""}, {"false", ""}}, "DOUBLE cannot hold"},
      {"BOOLEAN", {{"true", "true"}, {"\"false\"", "false"}, {"\"yes\"", ""}, {"1", ""}}, "BOOLEAN cannot hold"},
      {"DATE", {{"\"2024-02-29\"", "\"2024-02-29\""}, {"\"2024-02-30\"", ""}, {"\"24-01-01\"", ""}},
       "column 'c' holds \"2024-02-30\", which DATE cannot hold"},
      {"TIMESTAMP(3)",
       {{"\"2026-12-29 10:00:01\"", "1798538401000"},
        {"\"2026-12-29T10:00:01Z\"", "1798538401000"},
        {"\"2026-12-29T12:00:01.5+02:00\"", "1798538401500"},
        {"1798538401000", "1798538401000"},
        {"\"2024-13-01 00:00:00\"", ""},
        {"\"2026-12-29 10:00:01.1234\"", ""},
        {"\"yesterday\"", ""}},
       "column 'c' holds \"2024-13-01 00:00:00\", which TIMESTAMP(3) cannot hold"},
      {"DECIMAL(38,2)",
       {{"123456789012345678901234567890", "123456789012345678901234567890.00"},
        {"\"12.5\"", "12.50"},
        {"1.005", ""},
        {"\"abc\"", ""},
        {"1e40", ""}},
       "column 'c' holds 1.005, which DECIMAL(38,2) cannot hold"},
      {"DECIMAL(5,2)", {{"999.99", "999.99"}, {"1234.5", ""}}, "column 'c' holds 1234.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::string lines;
    std::string expected;
    std::uint64_t malformed = 0;
    for (const Value& v : c.values) {
      lines += "{\"c\":" + v.cell + "}\n";
      if (v.copied.empty()) {
        ++malformed;
      } else {
        expected += "{\"c\":" + v.copied + "}\n";
      }
    }
    // One batch through the columnar decoder, which gives it up to the rows.
    for (const char* batch : {"1", "64"}) {
      SCOPED_TRACE(batch);
      write(dir / "in.jsonl", lines);
      const fs::path out = dir / "out.jsonl";
      fs::remove(out);
      const std::uint64_t before = malformed_lines_counted();
      const std::int64_t since = rivul::testing::wall_ms();
      const std::string type = c.type;
      EXPECT_EQ(run("CREATE TABLE src (c " + type + ") WITH (connector = 'file', format = 'json', batch_size = '" +
                    batch + "', path = '" + (dir / "in.jsonl").string() + "'); CREATE TABLE out (c " + type +
                    ") WITH (connector = 'file', format = 'json', path = '" + out.string() +
                    "'); INSERT INTO out SELECT c FROM src;"),
                "");
      EXPECT_EQ(read(out), expected);
      EXPECT_EQ(malformed_lines_counted() - before, malformed);
      const std::vector<std::string> warned = warnings_since(since, "is malformed and skipped");
      ASSERT_FALSE(warned.empty());
      EXPECT_NE(warned.front().find(c.first_reason), std::string::npos) << warned.front();
    }
  }
}

}  // namespace line_sources

namespace line_sources {

std::vector<std::string> logged_since(std::int64_t since, const std::string& needle, const char* level) {
  std::vector<std::string> found;
  for (const auto& r : rivul::LogBuffer::global().tail(4096, level, since - 1, "")) {
    if (r.message.find(needle) != std::string::npos) found.push_back(r.message);
  }
  return found;
}

// Counts of `in`'s bids per ten-second window into `out`; `options` (each
// ending in ", ") go to the bids' table.
std::string windows_script(const fs::path& in, const fs::path& out, const std::string& options) {
  return "CREATE TABLE bids (a BIGINT, ts TIMESTAMP(3)) WITH (connector = 'file', format = 'json', " + options +
         "event_time_column = 'ts', path = '" + in.string() +
         "'); CREATE TABLE windows (a BIGINT, ws BIGINT, n BIGINT) WITH (connector = 'file', format = 'json', path = '" +
         out.string() + "'); INSERT INTO windows SELECT a, window_start, COUNT(*) FROM bids "
         "GROUP BY a, TUMBLE(ts, INTERVAL '10' SECOND);";
}

// An event-time cell is read as a timestamp's text ('T' or ' ' before the
// time, a zone suffix) or epoch milliseconds; a line whose cell is no time,
// or null, or missing, is malformed, never a row without a time. At the end
// the source says how many lines it skipped and which, and the window how
// many rows it dropped as late.
TEST(LineSources, AnEventTimeThatIsNoTimeIsAMalformedLineAndTheJobSaysWhatItSkipped) {
  TempDir temp;
  const fs::path dir = temp.path();
  const fs::path in = dir / "bids.jsonl";
  write(in,
        "{\"a\":1,\"ts\":\"2026-12-29T10:00:01Z\"}\n"
        "{\"a\":1,\"ts\":\"2026-12-29 10:00:03\"}\n"
        "{\"a\":1,\"ts\":\"tomorrow\"}\n"
        "{\"a\":1,\"ts\":null}\n"
        "{\"a\":1}\n"
        "{\"a\":1,\"ts\":1798538405000}\n"
        "{\"a\":1,\"ts\":\"2026-12-29T12:00:21.000+02:00\"}\n"
        "{\"a\":1,\"ts\":\"2026-12-29 10:00:02\"}\n");
  const fs::path out = dir / "windows.jsonl";
  // Batches of one line: the watermark passes the first window before the late line.
  const std::string windows = windows_script(in, out, "batch_size = '1', ");
  const std::int64_t since = rivul::testing::wall_ms();
  EXPECT_EQ(run(windows), "");
  EXPECT_EQ(read(out), "{\"a\":1,\"n\":3,\"ws\":1798538400000}\n{\"a\":1,\"n\":1,\"ws\":1798538420000}\n");
  EXPECT_EQ(warnings_since(since, "line 3 of " + in.string() + " is malformed and skipped (column 'ts' holds "
                                  "\"tomorrow\", which TIMESTAMP(3) cannot hold)")
                .size(),
            1u);
  EXPECT_EQ(warnings_since(since, "file_json_source: 3 malformed lines skipped (lines 3, 4, 5 of " + in.string() + ")")
                .size(),
            1u);
  EXPECT_EQ(warnings_since(since, ": 1 row dropped as late or without an event time").size(), 1u);

  // A clean job says so too, below the warnings.
  const std::int64_t clean = rivul::testing::wall_ms();
  write(in, "{\"a\":1,\"ts\":\"2026-12-29T10:00:01Z\"}\n");
  fs::remove(out);
  EXPECT_EQ(run(windows), "");
  EXPECT_EQ(logged_since(clean, "file_json_source: 0 malformed lines skipped", "info").size(), 1u);
  EXPECT_EQ(logged_since(clean, ": 0 rows dropped as late or without an event time", "info").size(), 1u);
  EXPECT_TRUE(warnings_since(clean, "").empty());

  // Lines alike but for a null time, in one batch: the lines around it are
  // read without the parser, and it is malformed all the same.
  const std::int64_t alike = rivul::testing::wall_ms();
  write(in,
        "{\"a\":1,\"ts\":1798538401000}\n"
        "{\"a\":1,\"ts\":1798538402000}\n"
        "{\"a\":1,\"ts\":null}\n"
        "{\"a\":1,\"ts\":1798538403000}\n");
  fs::remove(out);
  EXPECT_EQ(run(windows_script(in, out, "")), "");
  EXPECT_EQ(read(out), "{\"a\":1,\"n\":3,\"ws\":1798538400000}\n");
  EXPECT_EQ(warnings_since(alike, "file_json_source: 1 malformed line skipped (line 3 of " + in.string() + ")").size(),
            1u);
  EXPECT_EQ(logged_since(alike, ": 0 rows dropped as late or without an event time", "info").size(), 1u);
}

}  // namespace line_sources
