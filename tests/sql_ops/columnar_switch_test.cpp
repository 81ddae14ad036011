/*
 * Checks that a row pipeline gives the same rows with columnar processing on and off. The setting
 * is an environment variable, so the comparing test starts this same binary twice as a child
 * process, once per setting, with a filter that picks the writing test. The child puts its lines
 * into a file whose path it gets through a second variable, and the parent reads them once the
 * child has exited. That second variable also tells the two tests which process they are in, and
 * the one that does not belong there skips.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/sink_stage.h"
#include "sql_ops/basic/filter_row_predicate.h"
#include "sql_ops/basic/project_row.h"
#include "sql_ops/basic/row_bind_columns.h"
#include "sql_ops/basic/row_compute_key.h"
#include "support/orders.h"
#include "support/row_graph.h"

extern char** environ;

namespace rivul::sql_ops {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)

constexpr const char* kRowsFile = "RIVUL_TEST_ROWS_FILE";

// WHERE, projections, the key and the sink binding over the orders: what the
// sink receives, one line per record, after a line that says how it came.
std::vector<std::string> pipeline_lines() {
  const auto run = run_rows(
      all_columnar(orders()),
      {make_filter_row_predicate(params(
           {{"predicate",
             R"({"op":"or","args":[{"op":"gt","col":"price","literal":6},{"op":"like","col":"name","pattern":"a%"}]})"}})),
       make_project_row(params({{"outputs", R"([{"name":"id","expr":{"col":"id"}},{"name":"name","expr":{"col":"name"}},
           {"name":"total","expr":{"op":"mul","args":[{"col":"price"},{"col":"qty"}]}}])"}})),
       make_filter_row_predicate(params({{"predicate", R"({"op":"in","col":"name","values":["b","avocado"]})"}})),
       make_row_compute_key(params({{"columns", "id,name"}})),
       make_row_bind_columns(params({{"select_columns", "id,total,__key"}, {"sink_columns", "order_id,value,k"}}))});
  std::size_t columnar_batches = 0;
  for (const auto& b : run.sink->batches) columnar_batches += b.is_columnar() ? 1 : 0;
  std::vector<std::string> lines{"batches " + std::to_string(run.sink->batches.size()) + " columnar " +
                                 std::to_string(columnar_batches) + " materialized " +
                                 std::to_string(run.materialized)};
  // One count per stage in pipeline order: in "dropped 3 0 1 0 0" the first filter drops three
  // records, the second filter drops one, and the projection, key and binding stages drop none.
  std::string dropped = "dropped";
  for (auto d : run.dropped) dropped += " " + std::to_string(d);
  lines.push_back(dropped);
  for (const auto& t : texts(run.sink->records())) lines.push_back(t);
  return lines;
}

// Runs the writer test in a child process with RIVUL_DISABLE_COLUMNAR unset
// (enabled) or set to 1.
std::vector<std::string> lines_with_columnar(bool enabled) {
  // The process id keeps test binaries that run at once apart. Both settings share the name, which
  // works because the file is removed before the next child starts.
  const std::string file = ::testing::TempDir() + "columnar_switch_" + std::to_string(::getpid()) + ".txt";
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited switch would defeat the unset case, and inherited GTEST_ settings such as a
    // shard or a filter could change what the child runs. The 23 is the length of the name with
    // its equals sign.
    if (std::strncmp(*e, "RIVUL_DISABLE_COLUMNAR=", 23) != 0 && std::strncmp(*e, "GTEST_", 6) != 0) env_text.emplace_back(*e);
  }
  // Columnar processing is on while the variable is unset.
  if (!enabled) env_text.emplace_back("RIVUL_DISABLE_COLUMNAR=1");
  env_text.push_back(std::string(kRowsFile) + "=" + file);
  // Pointers into env_text are taken once it is complete, because a later push_back could move the
  // strings; posix_spawn needs the closing null.
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=ColumnarSwitch.WriteLines";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::remove(file.c_str());
  return lines;
}

TEST(ColumnarSwitch, RowsDoNotDependOnTheSetting) {
  if (std::getenv(kRowsFile) != nullptr) GTEST_SKIP() << "the child of this test";
  const std::vector<std::string> on = lines_with_columnar(true);
  const std::vector<std::string> off = lines_with_columnar(false);
  ASSERT_GT(on.size(), 2u);
  // Every stage took its columnar path with the setting unset, none with it
  // set, and the rows are the same.
  EXPECT_EQ(on[0], "batches 2 columnar 2 materialized 0");
  EXPECT_EQ(off[0], "batches 2 columnar 0 materialized 2");
  EXPECT_EQ(std::vector<std::string>(on.begin() + 1, on.end()), std::vector<std::string>(off.begin() + 1, off.end()));
  EXPECT_EQ(on[1], "dropped 3 0 1 0 0");
  // The batch line, the dropped line and three records.
  EXPECT_EQ(on.size(), 5u);
}

TEST(ColumnarSwitch, WriteLines) {
  const char* file = std::getenv(kRowsFile);
  if (file == nullptr) GTEST_SKIP() << "run by ColumnarSwitch.RowsDoNotDependOnTheSetting";
  std::ofstream out(file);
  for (const auto& line : pipeline_lines()) out << line << "\n";
}

}  // namespace
}  // namespace rivul::sql_ops
