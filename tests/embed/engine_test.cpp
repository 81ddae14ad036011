// EmbeddedEngine as a program that embeds it directly uses it: bare SELECTs
// into collect tables, updates that wait for their jobs, drains on a stop
// request, and what it stamps on the jobs it submits.

#include "embed/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "columnar/array.h"
#include "common/temp_dir.h"
#include "embed/collect.h"

namespace rivul::embed {
namespace {

using rivul::testing::TempDir;

class EngineTest : public ::testing::Test {
 protected:
  std::unique_ptr<EmbeddedEngine> open(std::int32_t parallelism = 1) {
    EngineOptions options;
    options.parallelism = parallelism;
    options.out = &out_;
    options.err = &err_;
    return std::make_unique<EmbeddedEngine>(std::move(options));
  }
  std::string bids_table(const std::string& path) {
    return "CREATE TABLE bids (auction BIGINT, price BIGINT) WITH (connector = 'file', format = 'json', path = '" +
           path + "');";
  }

  std::ostringstream out_;
  std::ostringstream err_;
};

std::int64_t count_rows(columnar::RecordBatchReader& reader, std::string* error) {
  std::int64_t rows = 0;
  for (;;) {
    auto next = reader.Next();
    if (!next.ok()) {
      *error = next.status().ToString();
      return rows;
    }
    if (!*next) return rows;
    rows += (*next)->num_rows();
  }
}

TEST_F(EngineTest, ABareSelectRunsIntoOneCollectTable) {
  TempDir dir;
  const std::string input = (dir.path() / "bids.jsonl").string();
  std::ofstream(input) << "{\"auction\":1,\"price\":5}\n{\"auction\":2,\"price\":7}\n";
  auto engine = open();
  auto table = engine->submit_select_to_collect(bids_table(input) + "SELECT auction FROM bids WHERE price > 6;");
  ASSERT_TRUE(table.ok()) << table.status().ToString();
  ASSERT_EQ(table->rfind("__collect_", 0), 0u);
  auto reader = engine->collect_reader(*table);
  ASSERT_TRUE(reader.ok()) << reader.status().ToString();
  std::string error;
  EXPECT_EQ(count_rows(**reader, &error), 1);
  EXPECT_EQ(error, "");

  const std::size_t jobs = engine->job_ids().size();
  auto two = engine->submit_select_to_collect("SELECT auction FROM bids; SELECT price FROM bids;");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.status().ToString(),
            "Invalid: expected exactly one bare SELECT statement, got 2 (DDL and INSERT belong in updates)");
  EXPECT_EQ(engine->job_ids().size(), jobs + 2);  // both stay submitted

  auto failed = engine->submit_select_to_collect("SELECT nope FROM bids;");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().ToString().rfind("Invalid: SELECT failed: compile error at line 1, column ", 0), 0u)
      << failed.status().ToString();
}

TEST_F(EngineTest, UpdatesWaitForTheirJobsAndReportTheirFailures) {
  TempDir dir;
  const std::string input = (dir.path() / "bids.jsonl").string();
  const std::string output = (dir.path() / "out.jsonl").string();
  std::ofstream(input) << "{\"auction\":1,\"price\":5}\n";
  auto engine = open();
  EXPECT_TRUE(engine->execute_update(bids_table(input)).ok());
  EXPECT_TRUE(engine->job_ids().empty());
  const std::string sink = "CREATE TABLE out (auction BIGINT) WITH (connector = 'file', format = 'json', path = '" +
                           output + "');";
  ASSERT_TRUE(engine->execute_update(sink + "INSERT INTO out SELECT auction FROM bids;").ok());
  EXPECT_EQ(std::ifstream(output).peek() == EOF, false);  // written before the update returned

  const std::string missing = (dir.path() / "missing.jsonl").string();
  const auto status = engine->execute_update(
      "CREATE TABLE gone (auction BIGINT, price BIGINT) WITH (connector = 'file', format = 'json', path = '" +
      missing + "'); INSERT INTO out SELECT auction FROM gone;");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.ToString().rfind("Invalid: update job failed: job_", 0), 0u) << status.ToString();
}

TEST_F(EngineTest, AtParallelismFourOnlyTheFileSourceRunsAsOne) {
  TempDir dir;
  const std::string input = (dir.path() / "bids.jsonl").string();
  const std::string output = (dir.path() / "out.jsonl").string();
  // The lines go to the decoders in groups of this many in a row
  // (SplitStage::kRunLines); the file's last group is short.
  constexpr int kGroup = 4096;
  constexpr int kRows = 5 * kGroup + 123;
  {
    std::ofstream in(input);
    for (int i = 0; i < kRows; ++i) in << "{\"auction\":" << i << ",\"price\":" << i % 7 << "}\n";
  }
  auto engine = open(4);
  ASSERT_TRUE(engine
                  ->execute_update(bids_table(input) +
                                   "CREATE TABLE out (auction BIGINT, price BIGINT) WITH (connector = 'file', "
                                   "format = 'json', path = '" +
                                   output + "'); INSERT INTO out SELECT auction, price * 2 AS price FROM bids;")
                  .ok());
  // The sink runs as four subtasks, one file each, and together they hold
  // every row of the single source once: the k-th line's row in the file of
  // subtask (k / kGroup) % 4, in the order of the lines, however the lines
  // were decoded.
  std::vector<int> seen(kRows, 0);
  for (int subtask = 0; subtask < 4; ++subtask) {
    std::ifstream part(output + "." + std::to_string(subtask));
    ASSERT_TRUE(part.good()) << "no file of subtask " << subtask;
    std::string line;
    int lines = 0;
    while (std::getline(part, line)) {
      const auto at = line.find("\"auction\":");
      ASSERT_NE(at, std::string::npos) << line;
      const int auction = std::stoi(line.substr(at + 10));
      ASSERT_TRUE(auction >= 0 && auction < kRows) << line;
      const int group = subtask + 4 * (lines / kGroup);
      ASSERT_EQ(auction, group * kGroup + lines % kGroup) << "subtask " << subtask;
      ++seen[static_cast<std::size_t>(auction)];
      ++lines;
    }
    EXPECT_GT(lines, 0) << "subtask " << subtask << " got no rows";
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kRows);
  EXPECT_FALSE(std::ifstream(output).good());

  // Four collect sink subtasks feed one stream, which ends after the last.
  auto table = engine->submit_select_to_collect("SELECT auction FROM bids WHERE price > 0;");
  ASSERT_TRUE(table.ok()) << table.status().ToString();
  auto reader = engine->collect_reader(*table);
  ASSERT_TRUE(reader.ok()) << reader.status().ToString();
  std::string error;
  EXPECT_EQ(count_rows(**reader, &error), kRows - (kRows + 6) / 7);
  EXPECT_EQ(error, "");
}

// The first column of a query's rows, read back through a collect table.
std::vector<std::int64_t> int64_column(EmbeddedEngine& engine, const std::string& select) {
  std::vector<std::int64_t> values;
  auto table = engine.submit_select_to_collect(select);
  EXPECT_TRUE(table.ok()) << table.status().ToString();
  if (!table.ok()) return values;
  auto reader = engine.collect_reader(*table);
  EXPECT_TRUE(reader.ok()) << reader.status().ToString();
  if (!reader.ok()) return values;
  for (;;) {
    auto next = (*reader)->Next();
    EXPECT_TRUE(next.ok()) << next.status().ToString();
    if (!next.ok() || !*next) break;
    const auto& column = static_cast<const columnar::Int64Array&>(*(*next)->column(0));
    for (std::int64_t r = 0; r < column.length(); ++r) values.push_back(column.Value(r));
  }
  return values;
}

// Lines are parsed where the reader read them: one that ends where a read
// buffer ends, one that goes on into the next and the last, without a line
// feed, read as their text at every parallelism.
TEST_F(EngineTest, LinesAtAndAcrossTheEndsOfReadBuffersReadAsTheirText) {
  TempDir dir;
  const std::string input = (dir.path() / "bids.jsonl").string();
  constexpr std::size_t kBuffer = 524288;
  std::string text;
  std::int64_t rows = 0;
  bool ended_one = false;
  while (text.size() < 3 * kBuffer) {
    std::string line = "{\"price\":" + std::to_string(3 * rows) + ",\"auction\":" + std::to_string(rows);
    line += std::string(static_cast<std::size_t>(rows % 61), ' ');
    const std::size_t room = kBuffer - text.size() % kBuffer;
    // The first buffer ends with a line feed, the others inside a line.
    if (text.size() < kBuffer && room < line.size() + 300) {
      line.resize(std::max(line.size(), room - 2), ' ');
      ended_one = true;
    }
    text += line + "}\n";
    ++rows;
  }
  ASSERT_TRUE(ended_one);
  ASSERT_EQ(text[kBuffer - 1], '\n');
  text.pop_back();
  std::ofstream(input, std::ios::binary) << text;
  for (const int parallelism : {1, 4}) {
    SCOPED_TRACE(parallelism);
    auto engine = open(parallelism);
    std::vector<std::int64_t> auctions = int64_column(*engine, bids_table(input) + "SELECT auction FROM bids;");
    std::sort(auctions.begin(), auctions.end());
    ASSERT_EQ(auctions.size(), static_cast<std::size_t>(rows));
    for (std::int64_t i = 0; i < rows; ++i) ASSERT_EQ(auctions[static_cast<std::size_t>(i)], i);
    const std::vector<std::int64_t> off =
        int64_column(*engine, "SELECT auction FROM bids WHERE price <> 3 * auction;");
    EXPECT_TRUE(off.empty()) << off.size() << " rows read wrong, the first " << off.front();
  }
}

TEST_F(EngineTest, AJobRunsTheSqlFunctionsItCalls) {
  TempDir dir;
  const std::string input = (dir.path() / "bids.jsonl").string();
  std::ofstream(input) << "{\"auction\":1,\"price\":5}\n{\"auction\":2,\"price\":7}\n";
  auto engine = open();
  ASSERT_EQ(engine->execute_script(
                bids_table(input) + "CREATE FUNCTION engine_triple(x BIGINT) RETURNS BIGINT LANGUAGE sql AS 'x * 3';"),
            0)
      << err_.str();
  // Twice: the job's worker loads the function it ships each time.
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(int64_column(*engine, "SELECT engine_triple(price) AS p FROM bids;"),
              (std::vector<std::int64_t>{15, 21}));
  }
  // A closed engine's functions leave the process with it: the next engine
  // may create one of that name, and its jobs run its body.
  engine.reset();
  engine = open();
  ASSERT_EQ(engine->execute_script(
                bids_table(input) + "CREATE FUNCTION engine_triple(x BIGINT) RETURNS BIGINT LANGUAGE sql AS 'x * 4';"),
            0)
      << err_.str();
  EXPECT_EQ(int64_column(*engine, "SELECT engine_triple(price) AS p FROM bids;"), (std::vector<std::int64_t>{20, 28}));
}

TEST_F(EngineTest, AStopRequestCancelsAndDrainsRunningJobs) {
  TempDir dir;
  const std::string fifo = (dir.path() / "bids.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open: the job's source waits for lines until the stop.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto engine = open();
  ASSERT_EQ(engine->execute_script(bids_table(fifo) +
                                   "CREATE TABLE t (auction BIGINT, price BIGINT) WITH (connector = 'collect');"
                                   "INSERT INTO t SELECT auction, price FROM bids;"),
            0)
      << err_.str();
  int asked = 0;
  const bool drained = engine->await_all([&] {
    // The input ends as the stop is asked for: a source blocked in its read
    // sees the end whether or not the cancel reaches it first.
    if (++asked == 1) ::close(fd);
    return true;
  });
  EXPECT_TRUE(drained);
  EXPECT_EQ(asked, 1);  // not asked again while draining
  EXPECT_EQ(err_.str().rfind("stopping: cancelling 1 running job(s), draining\n", 0), 0u) << err_.str();
}

TEST_F(EngineTest, SubmittedCollectSinksCarryTheEnginesScopeAndTwoEnginesKeepApart) {
  auto first = open();
  auto second = open();
  EXPECT_NE(first->collect_scope(), second->collect_scope());
  const auto number = [](const std::string& name) { return std::stoi(name.substr(name.rfind('-') + 1)); };
  EXPECT_EQ(number(second->worker_name()), number(first->worker_name()) + 1);
  EXPECT_EQ(first->worker_name().rfind("embedded-worker-", 0), 0u);
  EXPECT_NE(CollectScopeRegistry::instance().find(first->collect_scope()), nullptr);
  const std::string scope = first->collect_scope();
  first.reset();
  EXPECT_EQ(CollectScopeRegistry::instance().find(scope), nullptr);
}

}  // namespace
}  // namespace rivul::embed
