// Every Nexmark query across a crash of its host: the query writes its
// collect table instead to an exactly-once JSON-lines table, in a host
// program in C that checkpoints every 20 ms; the host is killed with SIGKILL
// right after the first checkpoint completed, while its sources still read,
// so that the restart has state to bring back, and started again on the same
// checkpoint directory, where it runs to the end. What the table committed,
// its changelog folded, must equal DuckDB's answer, and the restart must
// restore every keyed entry the checkpoint holds: a row lost or published
// twice, or state left behind, shows. Each query runs at parallelism 1, 2
// and 4, the stateful ones over the default and the changelog backend.
//
// The kill lands a few milliseconds after the checkpoint's marker, the delay
// drawn from a seed printed with a failure; RIVUL_NEXMARK_CRASH_SEED repeats it.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/temp_dir.h"
#include "plugin_loading/support/plugin_path.h"
#include "support/require_duckdb.h"
#include "support/rows.h"
#include "support/suite_tables.h"
#include "suite.h"
#include "test_paths.h"

namespace rivul::nexmark_crash {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kSeed = 20150715;
constexpr auto kRunTimeout = 180s;

std::string source_dir() { return nexmark::source_dir(RIVUL_SOURCE_DIR); }

enum class Backend { standard, changelog };

struct Case {
  int query;
  int parallelism;
  Backend backend;
};

std::string case_name(const Case& c) {
  return nexmark::table_name(c.query) + "_p" + std::to_string(c.parallelism) +
         (c.backend == Backend::changelog ? "_changelog" : "");
}

// The host running `script_file` on the checkpoint directory `checkpoints`,
// resuming from its last checkpoint there.
testing::ChildProgram host(const Case& c, const std::string& checkpoints, const std::string& script_file) {
  std::vector<std::string> argv = {RIVUL_EMBEDDED_HOST_FILE, "resume", checkpoints, script_file,
                                   std::to_string(c.parallelism), testing::plugin_path("user_code_plugin")};
  // The changelog's files in a directory of their own, where the restore finds them.
  if (c.backend == Backend::changelog) argv.push_back("changelog+file://" + checkpoints + "/state");
  return {RIVUL_EMBEDDED_HOST_FILE, std::move(argv)};
}

// Whether a checkpoint of the job has completed in `checkpoints`.
bool checkpoint_completed(const fs::path& checkpoints) {
  std::error_code ec;
  for (const auto& job : fs::directory_iterator(checkpoints / "_jobs", ec)) {
    for (const auto& entry : fs::directory_iterator(job.path(), ec)) {
      if (entry.path().filename().string().starts_with("COMPLETED-")) return true;
    }
  }
  return false;
}

// The seed of this run's kill delay: RIVUL_NEXMARK_CRASH_SEED, else a fresh one.
std::uint64_t crash_seed() {
  const char* set = std::getenv("RIVUL_NEXMARK_CRASH_SEED");
  if (set != nullptr && *set != '\0') return std::strtoull(set, nullptr, 10);
  return std::random_device{}();
}

// Runs the host until the job's first checkpoint completed, kills it with
// SIGKILL a few milliseconds later and runs it again to the end of its job,
// which must restore all of its keyed state. True when that run resumed
// from a checkpoint; false when the job had read all its input before its
// first checkpoint, so that the kill found it finished (a test failure
// stops the caller too).
bool kill_after_the_first_checkpoint_and_resume(const Case& c, const std::string& checkpoints,
                                                const std::string& script_file, const std::vector<std::string>& env) {
  const std::string name = nexmark::table_name(c.query);
  const std::uint64_t seed = crash_seed();
  SCOPED_TRACE("RIVUL_NEXMARK_CRASH_SEED=" + std::to_string(seed));
  const auto delay = std::chrono::milliseconds(std::mt19937_64(seed)() % 40);
  {
    testing::ChildProcess crashed(host(c, checkpoints, script_file), env);
    EXPECT_EQ(crashed.wait_for_line("RIVUL_HOST_", kRunTimeout).value_or("no line within the timeout"),
              "RIVUL_HOST_SUBMITTED jobs=1")
        << name << " did not start";
    if (::testing::Test::HasFailure()) return false;
    const auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
    while (!checkpoint_completed(checkpoints) && std::chrono::steady_clock::now() < deadline &&
           !crashed.wait_for_line("RIVUL_HOST_DONE", 0s)) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(delay);
    crashed.signal(SIGKILL);
    EXPECT_TRUE(crashed.wait_exit(kRunTimeout).has_value());
    EXPECT_TRUE(checkpoint_completed(checkpoints)) << name << ": no checkpoint completed within the timeout";
    if (::testing::Test::HasFailure()) return false;
  }
  testing::ChildProcess last(host(c, checkpoints, script_file), env);
  EXPECT_EQ(last.wait_exit(kRunTimeout), 0) << name << " did not run to its end after the kill";
  EXPECT_TRUE(last.wait_for_line("RIVUL_HOST_DONE rc=0", 0s));
  EXPECT_EQ(last.count_lines("restore discarded"), 0u)
      << name << " restored without some of its keyed state: " << last.wait_for_line("restore discarded", 0s).value_or("");
  // Checkpoints go on until the last source ends, and the kill followed the
  // first: a run that did not resume found the job finished.
  return last.count_lines("resuming from checkpoint") == 1;
}

// Inputs of growing size: the kill must find the job still reading, and a
// busy machine takes longer to complete the first checkpoint, while a query
// that reads only the small tables can finish 320,000 events in the kill's
// delay after it.
constexpr int kEventCounts[] = {20000, 80000, 320000, 1280000};

// The queries whose plans keep no state: a restore brings back only their
// sources' positions and the sink's staged output.
bool stateless(int query) {
  for (const int q : {0, 1, 2, 10, 14, 21, 22})
    if (q == query) return true;
  return false;
}

// Runs the case over inputs of growing size until the kill finds its job
// still reading; DuckDB's answers, by input size, are kept in `answers`
// for the other cases of the query.
void kill_and_compare(const Case& c, std::map<int, nexmark::Table>& answers) {
  const std::string name = nexmark::table_name(c.query);
  const std::string file = nexmark::file_name(c.query);
  for (const int events : kEventCounts) {
    SCOPED_TRACE(std::to_string(events) + " events");
    const std::string& data = nexmark::generated_data(events, kSeed);
    ASSERT_FALSE(::testing::Test::HasFailure());
    if (!answers.contains(events))
      answers[events] = nexmark::duckdb_answer(data, nexmark::suite_file(source_dir(), "duckdb/" + file, data));
    const nexmark::Table& theirs = answers[events];
    ASSERT_FALSE(::testing::Test::HasFailure()) << "duckdb/" << file;
    ASSERT_FALSE(theirs.empty()) << "DuckDB's answer to " << name << " is empty over the test data";

    testing::TempDir dir;
    const std::string output = dir / "out";
    const std::string checkpoints = dir / "checkpoints";
    const std::string query_script = nexmark::suite_file(source_dir(), "queries/" + file, data);
    std::string columns;
    std::string collect;
    std::string script = nexmark::with_sink_options(
        query_script, name,
        "connector = 'file', format = 'json', path = '" + output + "', delivery_guarantee = 'exactly_once'",
        &columns, &collect);
    ASSERT_NE(script, "") << "no collect table " << name << " in bench/nexmark/queries/" << file;
    // A changelog stays one: its rows are written with their kinds.
    if (collect.find("changelog = 'true'") != std::string::npos) {
      script = nexmark::with_sink_options(query_script, name,
                                          "connector = 'file', format = 'json', path = '" + output +
                                              "', delivery_guarantee = 'exactly_once', changelog = 'true'",
                                          &columns);
    }
    const std::string script_file = dir / "query.sql";
    std::ofstream(script_file) << script;

    const bool resumed = kill_after_the_first_checkpoint_and_resume(c, checkpoints, script_file, {"NEXMARK_DATA=" + data});
    ASSERT_FALSE(::testing::Test::HasFailure());
    // The committed rows are whole either way; only a resumed run tested a restore.
    const std::string folded = nexmark::fold_committed(output, dir / "net.jsonl");
    ASSERT_EQ(folded, "");
    const nexmark::Folded ours = nexmark::read_back(dir / "net.jsonl", columns, 120000);
    ASSERT_EQ(ours.error, "") << name;
    const std::string difference = nexmark::compare(ours, theirs);
    ASSERT_EQ(difference, "") << name << " differs from DuckDB's answer after the kill";
    if (resumed) return;
  }
  FAIL() << name << " read all of its input before its first checkpoint completed, even over "
         << kEventCounts[std::size(kEventCounts) - 1] << " events: no kill found its state in flight";
}

// Each query at parallelism 1, 2 and 4, the stateful ones over both
// backends, in one process: the cases share the generated files and
// DuckDB's answers. The first case that fails ends the query's test.
class NexmarkAcrossCrashes : public ::testing::TestWithParam<int> {};

TEST_P(NexmarkAcrossCrashes, EqualsDuckDbsAnswerAfterAKillWithStateInFlight) {
  REQUIRE_DUCKDB_PEER();
  const int query = GetParam();
  std::map<int, nexmark::Table> answers;
  for (const int p : {1, 2, 4}) {
    for (const Backend backend : {Backend::standard, Backend::changelog}) {
      if (backend == Backend::changelog && stateless(query)) continue;
      const Case c{query, p, backend};
      SCOPED_TRACE(case_name(c));
      kill_and_compare(c, answers);
      if (HasFailure()) return;
    }
  }
}

// Every query of the suite but q12, which the engine refuses.
std::vector<int> queries() {
  std::vector<int> out;
  for (int q = 0; q <= 22; ++q)
    if (q != 12) out.push_back(q);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Killed, NexmarkAcrossCrashes, ::testing::ValuesIn(queries()),
                         [](const ::testing::TestParamInfo<int>& info) { return nexmark::table_name(info.param); });

// The upsert sink keeps its table in keyed state, each row under its primary
// key, and writes it whole at the end: after a kill its parallel subtasks
// must bring back every row they held, and hold each key on one of them
// (over the smallest input whose job the kill finds still reading).
TEST(NexmarkUpsertAcrossCrashes, TheLastBidOfEachBidderAndAuctionIsWholeAfterAKill) {
  std::map<int, nexmark::Table> answers;  // DuckDB's, by input size
  for (const int parallelism : {2, 4}) {
    SCOPED_TRACE("parallelism " + std::to_string(parallelism));
    bool resumed = false;
    for (const int events : kEventCounts) {
      SCOPED_TRACE(std::to_string(events) + " events");
      const std::string& data = nexmark::generated_data(events, kSeed);
      ASSERT_FALSE(HasFailure());
      REQUIRE_DUCKDB_PEER();
      if (!answers.contains(events))
        answers[events] =
            nexmark::duckdb_answer(data, nexmark::suite_file(source_dir(), "duckdb/" + nexmark::file_name(18), data));
      ASSERT_FALSE(HasFailure());
      testing::TempDir dir;
      const std::string output = dir / "upsert.jsonl";
      std::string columns;
      const std::string script = nexmark::with_sink_options(
          nexmark::suite_file(source_dir(), "queries/" + nexmark::file_name(18), data), "q18",
          "connector = 'file', format = 'json', path = '" + output + "', mode = 'upsert', primary_key = 'auction, bidder'",
          &columns);
      ASSERT_NE(script, "");
      const std::string script_file = dir / "query.sql";
      std::ofstream(script_file) << script;
      resumed = kill_after_the_first_checkpoint_and_resume({18, parallelism, Backend::standard}, dir / "checkpoints",
                                                           script_file, {"NEXMARK_DATA=" + data});
      if (HasFailure()) return;
      // One file a subtask, the table their union.
      std::ofstream table(dir / "table.jsonl");
      for (int i = 0; i < parallelism; ++i) table << std::ifstream(output + "." + std::to_string(i)).rdbuf();
      table.close();
      const nexmark::Folded ours = nexmark::read_back(dir / "table.jsonl", columns, 120000);
      ASSERT_EQ(ours.error, "");
      const std::string difference = nexmark::compare(ours, answers[events]);
      if (!difference.empty()) ADD_FAILURE() << "the upsert table differs from DuckDB's answer: " << difference;
      if (resumed) break;
    }
    EXPECT_TRUE(resumed) << "the kill found the job finished, even over " << kEventCounts[std::size(kEventCounts) - 1]
                         << " events";
  }
}

}  // namespace
}  // namespace rivul::nexmark_crash
