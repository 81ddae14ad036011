// Every Nexmark query across crashes of its host: the query writes its
// collect table instead to an exactly-once JSON-lines table, in a host
// program in C that checkpoints often; the host is killed with SIGKILL at
// three random moments and started again on the same checkpoint directory,
// then runs to the end. What the table committed, its changelog folded,
// must equal DuckDB's answer: a row lost or published twice by a restart
// shows as a difference.
//
// The moments come from a seed printed with a failure; set
// RIVUL_NEXMARK_CRASH_SEED to run the same moments again. They fall within
// the length of the job in an unkilled run of the same query, measured
// first from the host's submission to the job's end: the three are the
// progress points 0 < m1 < m2 < m3 < 0.6 of that length, and run i is killed
// m_i - m_(i-1) after its submission, so that each kill lands while the job
// still has work left. A run killed after its job ended leaves a finished
// job; the runs after it are killed as soon as they submit.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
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

constexpr int kEvents = 5000;
constexpr int kSeed = 20150715;
constexpr int kKills = 3;
constexpr int kAttempts = 5;
constexpr int kParallelism = 2;
constexpr auto kRunTimeout = 120s;

std::string source_dir() { return nexmark::source_dir(RIVUL_SOURCE_DIR); }

// The host running `script_file` on the checkpoint directory `checkpoints`,
// resuming from its last checkpoint there.
testing::ChildProgram host(const std::string& checkpoints, const std::string& script_file) {
  return {RIVUL_EMBEDDED_HOST_FILE,
          {RIVUL_EMBEDDED_HOST_FILE, "resume", checkpoints, script_file, std::to_string(kParallelism),
           testing::plugin_path("user_code_plugin")}};
}

// The host's first line: that it submitted the script's job, or why it
// could not open the engine or run the script.
std::string first_line(const testing::ChildProcess& host) {
  return host.wait_for_line("RIVUL_HOST_", kRunTimeout).value_or("no line within the timeout");
}

// The line without its "__row_kind" member; the kind goes to *kind
// ("insert" when the line has none).
std::string without_row_kind(std::string line, std::string* kind) {
  static const std::string kKey = "\"__row_kind\":\"";
  *kind = "insert";
  const std::size_t at = line.find(kKey);
  if (at == std::string::npos) return line;
  const std::size_t end = line.find('"', at + kKey.size());
  if (end == std::string::npos) return line;
  *kind = line.substr(at + kKey.size(), end - at - kKey.size());
  std::size_t from = at;
  std::size_t to = end + 1;
  if (to < line.size() && line[to] == ',') ++to;
  else if (from > 0 && line[from - 1] == ',') --from;
  line.erase(from, to - from);
  return line;
}

// The rows the exactly-once table at `output` committed, its changelog
// folded, written one line a row (a row left twice, twice) to `net`; what
// does not add up in the error.
std::string fold_committed(const fs::path& output, const fs::path& net) {
  std::map<std::string, long> counts;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(output / "committed", ec)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      std::string kind;
      std::string row = without_row_kind(line, &kind);
      counts[row] += kind == "update_before" || kind == "delete" ? -1 : 1;
    }
  }
  if (ec) return "no committed files in " + output.string() + ": " + ec.message();
  std::ofstream out(net);
  for (const auto& [row, count] : counts) {
    if (count < 0) return "the changelog takes away a row it never added: " + row;
    for (long i = 0; i < count; ++i) out << row << '\n';
  }
  return "";
}

// The seed of this run's kill moments: RIVUL_NEXMARK_CRASH_SEED, else a fresh one.
std::uint64_t crash_seed() {
  const char* set = std::getenv("RIVUL_NEXMARK_CRASH_SEED");
  if (set != nullptr && *set != '\0') return std::strtoull(set, nullptr, 10);
  return std::random_device{}();
}

// How long each of the kKills runs lasts after its submission before its
// kill, from the seed and the length of one run's job.
std::vector<std::chrono::milliseconds> kill_after(std::uint64_t seed, std::chrono::milliseconds length) {
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<long> moment(1, std::max<long>(2, length.count() * 6 / 10));
  std::vector<long> moments;
  for (int i = 0; i < kKills; ++i) moments.push_back(moment(random));
  std::sort(moments.begin(), moments.end());
  std::vector<std::chrono::milliseconds> after;
  long previous = 0;
  for (const long m : moments) {
    after.emplace_back(std::max<long>(m - previous, 1));
    previous = m;
  }
  return after;
}

class NexmarkAcrossCrashes : public ::testing::TestWithParam<int> {};

TEST_P(NexmarkAcrossCrashes, EqualsDuckDbsAnswerAfterThreeKills) {
  const int query = GetParam();
  const std::string name = nexmark::table_name(query);
  const std::string file = nexmark::file_name(query);
  const std::string& data = nexmark::generated_data(kEvents, kSeed);
  ASSERT_FALSE(HasFailure());
  REQUIRE_DUCKDB_PEER();
  const nexmark::Table theirs =
      nexmark::duckdb_answer(data, nexmark::suite_file(source_dir(), "duckdb/" + file, data));
  ASSERT_FALSE(HasFailure()) << "duckdb/" << file;
  ASSERT_FALSE(theirs.empty()) << "DuckDB's answer to " << name << " is empty over the test data";

  testing::TempDir dir;
  const std::string query_script = nexmark::suite_file(source_dir(), "queries/" + file, data);
  // The script of one run, writing to `output`.
  std::string columns;
  const auto script_into = [&](const std::string& output) {
    std::string collect;
    std::string script = nexmark::with_sink_options(
        query_script, name,
        "connector = 'file', format = 'json', path = '" + output + "', delivery_guarantee = 'exactly_once'", &columns,
        &collect);
    // A changelog stays one: its rows are written with their kinds.
    if (!script.empty() && collect.find("changelog = 'true'") != std::string::npos) {
      script = nexmark::with_sink_options(
          query_script, name,
          "connector = 'file', format = 'json', path = '" + output +
              "', delivery_guarantee = 'exactly_once', changelog = 'true'",
          &columns);
    }
    const std::string path = output + ".sql";
    std::ofstream(path) << script;
    return script.empty() ? "" : path;
  };
  const std::vector<std::string> env = {"NEXMARK_DATA=" + data};

  // The length of the job in a run that is not killed.
  std::chrono::milliseconds length{};
  {
    const std::string script = script_into(dir / "measured");
    ASSERT_NE(script, "") << "no collect table " << name << " in bench/nexmark/queries/" << file;
    testing::ChildProcess measured(host(dir / "measured-checkpoints", script), env);
    ASSERT_EQ(first_line(measured), "RIVUL_HOST_SUBMITTED jobs=1") << name << " did not start";
    const auto submitted = std::chrono::steady_clock::now();
    ASSERT_TRUE(measured.wait_for_line("RIVUL_HOST_DONE rc=0", kRunTimeout)) << name << " did not run to its end";
    length = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - submitted);
    ASSERT_EQ(measured.wait_exit(kRunTimeout), 0);
  }

  const std::uint64_t seed = crash_seed();
  SCOPED_TRACE("RIVUL_NEXMARK_CRASH_SEED=" + std::to_string(seed) + ", the job of one run " +
               std::to_string(length.count()) + " ms");
  // A job that ends before its run's kill (a run faster than the measured
  // one) leaves fewer kills: the kills start again in directories of their
  // own, over half the length.
  std::string output;
  std::string script;
  std::string checkpoints;
  bool killed_each = false;
  for (int attempt = 0; attempt < kAttempts && !killed_each; ++attempt) {
    output = dir / ("out-" + std::to_string(attempt));
    script = script_into(output);
    checkpoints = output + "-checkpoints";
    killed_each = true;
    bool finished = false;
    for (const auto after : kill_after(seed + attempt, length / (1 << attempt))) {
      testing::ChildProcess crashed(host(checkpoints, script), env);
      ASSERT_EQ(first_line(crashed), "RIVUL_HOST_SUBMITTED jobs=1") << name << " did not start";
      // Killed once `after` has passed, unless it exits first.
      const std::optional<int> exit = crashed.wait_exit(finished ? 0ms : after);
      if (exit.has_value()) {
        ASSERT_EQ(*exit, 0) << name << " failed before its kill";
        killed_each = false;
        break;
      }
      // Killed after its job ended: the runs after it find the job finished.
      finished = finished || crashed.wait_for_line("RIVUL_HOST_DONE rc=0", 0s).has_value();
    }
  }
  ASSERT_TRUE(killed_each) << name << " ended before one of its kills in each of " << kAttempts << " tries";
  {
    testing::ChildProcess last(host(checkpoints, script), env);
    ASSERT_EQ(last.wait_exit(kRunTimeout), 0) << name << " did not run to its end after the kills";
    ASSERT_TRUE(last.wait_for_line("RIVUL_HOST_DONE rc=0", 0s));
  }

  const std::string folded = fold_committed(output, dir / "net.jsonl");
  ASSERT_EQ(folded, "");
  const nexmark::Folded ours = nexmark::read_back(dir / "net.jsonl", columns, 120000);
  ASSERT_EQ(ours.error, "") << name;
  const std::string difference = nexmark::compare(ours, theirs);
  if (!difference.empty()) ADD_FAILURE() << name << " differs from DuckDB's answer after the kills: " << difference;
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

}  // namespace
}  // namespace rivul::nexmark_crash
