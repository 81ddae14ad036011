// The exactly-once Parquet table through the C interface, in a child process
// killed with SIGKILL while it publishes: each run resumes the last one's
// checkpoints, and once a run reaches the end every input row is in
// committed/ exactly once.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "columnar/array.h"
#include "columnar/file.h"
#include "columnar/parquet/reader.h"
#include "columnar/record_batch.h"
#include "common/child_process.h"
#include "common/temp_dir.h"
#include "common/wait.h"
#include "rivul/rivul.h"

namespace rivul {
namespace exactly_once_parquet {

namespace fs = std::filesystem;
using testing::ChildArgs;
using testing::ChildProcess;

// Keys run from 0 to kRows - 1, both in the generated input and in the final check. The input has
// to outlast a killed run's first published file, otherwise the child exits by itself and the
// round's exit status check fails.
constexpr std::int64_t kRows = 200000;

// Opens an engine on the checkpoint directory and runs the job to its end:
// exit status 0 when it succeeded.
int run_job(const ChildArgs& args) {
  rivul_engine_options options = RIVUL_ENGINE_OPTIONS_INIT;
  options.checkpoint_dir = args.at("checkpoints").c_str();
  // The short interval lets files reach committed/ while input is still being read, which is what
  // the test waits for before it kills.
  options.checkpoint_interval_ms = 30;
  rivul_engine* engine = rivul_engine_open(&options);
  if (engine == nullptr) {
    std::fprintf(stderr, "open: %s\n", rivul_open_error());
    return 2;
  }
  const std::string script =
      "CREATE TABLE src (k BIGINT, v VARCHAR) WITH (connector = 'file', format = 'json', path = '" + args.at("input") +
      "'); CREATE TABLE out (k BIGINT, v VARCHAR) WITH (connector = 'parquet', path = '" + args.at("output") +
      "', delivery_guarantee = 'exactly_once'); INSERT INTO out SELECT k, v FROM src;";
  int status = rivul_exec(engine, script.c_str());
  // Waits only if the script was accepted; either failure leaves its text in the engine, so it is
  // printed before the close.
  if (status == 0) status = rivul_await_all(engine, 120000);
  if (status != 0) std::fprintf(stderr, "job: %s\n", rivul_last_error(engine));
  rivul_engine_close(engine);
  return status == 0 ? 0 : 1;
}

// Registered during static initialization, under the same name the test hands to ChildProcess.
const bool kRegistered = testing::register_child_role("exactly_once_parquet_job", run_job);

// A directory that cannot be opened counts as 0, so this can be polled before the first run has
// created committed/. An error midway ends the count without throwing.
std::size_t files_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The k column of every committed file.
std::vector<std::int64_t> committed_keys(const fs::path& committed) {
  // Duplicates are kept, since a row published twice must show up in the result.
  std::vector<std::int64_t> keys;
  for (const auto& entry : fs::directory_iterator(committed)) {
    auto input = columnar::io::ReadableFile::Open(entry.path().string());
    EXPECT_TRUE(input.ok()) << entry.path();
    if (!input.ok()) continue;
    auto reader = columnar::parquet::arrow::OpenFile(*input, columnar::default_memory_pool());
    EXPECT_TRUE(reader.ok()) << entry.path() << ": " << reader.status().ToString();
    if (!reader.ok()) continue;
    std::vector<int> groups;
    for (int g = 0; g < (*reader)->num_row_groups(); ++g) groups.push_back(g);
    auto batches = (*reader)->GetRecordBatchReader(groups);
    EXPECT_TRUE(batches.ok());
    auto all = (*batches)->ToRecordBatches();
    EXPECT_TRUE(all.ok());
    for (const auto& batch : *all) {
      const auto& k = static_cast<const columnar::Int64Array&>(*batch->GetColumnByName("k"));
      for (std::int64_t r = 0; r < k.length(); ++r) keys.push_back(k.Value(r));
    }
  }
  return keys;
}

TEST(ExactlyOnceParquet, RunsKilledWhilePublishingThenARunToTheEndPublishEveryRowOnce) {
  testing::TempDir temp;
  const fs::path dir = temp.path();
  {
    // The block closes the stream, so the whole input is on disk before the first child starts.
    std::ofstream input(dir / "in.jsonl", std::ios::binary);
    for (std::int64_t k = 0; k < kRows; ++k) input << "{\"k\":" << k << ",\"v\":\"row " << k << "\"}\n";
  }
  const ChildArgs args = {{"checkpoints", (dir / "checkpoints").string()},
                          {"input", (dir / "in.jsonl").string()},
                          {"output", (dir / "out").string()}};
  const fs::path committed = dir / "out" / "committed";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Taken anew each round because earlier rounds' files stay: with 4 files left, the round waits
    // for a fifth.
    const std::size_t before = files_in(committed);
    ChildProcess child("exactly_once_parquet_job", args);
    // Killed once it published a checkpoint of its own, before its input ends.
    ASSERT_TRUE(testing::wait_until([&] { return files_in(committed) > before; }, std::chrono::seconds(60)));
    child.signal(SIGKILL);
    // SIGKILL is 9 on Linux, so 137 is expected; a job that ended by itself would give run_job's
    // 0, 1 or 2.
    ASSERT_EQ(child.wait_exit(std::chrono::seconds(20)), 128 + SIGKILL) << "the job ended before it was killed";
  }
  ChildProcess last("exactly_once_parquet_job", args);
  ASSERT_EQ(last.wait_exit(std::chrono::seconds(120)), 0);

  std::vector<std::int64_t> keys = committed_keys(committed);
  // Directory order is unspecified, so keys are sorted to put key k at index k.
  std::sort(keys.begin(), keys.end());
  // The size is checked first, which keeps the indexing below in range. It cannot tell one lost
  // row from one doubled: with 7 missing and 9 twice the size still fits, but index 7 holds 8.
  ASSERT_EQ(keys.size(), std::size_t(kRows));
  for (std::int64_t k = 0; k < kRows; ++k) ASSERT_EQ(keys[std::size_t(k)], k);
}

}  // namespace exactly_once_parquet
}  // namespace rivul
