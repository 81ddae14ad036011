// The embedded engine as a host program in C runs it, in a child process of
// the test: closing an engine never waits out a task thread that has ended.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/temp_dir.h"
#include "test_paths.h"

namespace rivul::testing {
namespace {

using namespace std::chrono_literals;

// `n` JSON-lines rows {"k":i,"v":10*i}, i from 1.
std::string rows(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "{\"k\":" + std::to_string(i) + ",\"v\":" + std::to_string(10 * i) + "}\n";
  return out;
}

// Twenty engines opened and closed while their job runs, one after the
// other: the close cancels the job, and none waits for a task thread that
// has ended.
TEST(EmbeddedHostProcess, EveryCloseOfAnEngineWithARunningJobIsQuick) {
  TempDir dir;
  write_file(dir / "in.jsonl", rows(200000));
  ChildProcess host(ChildProgram{RIVUL_EMBEDDED_HOST_FILE,
                                 {RIVUL_EMBEDDED_HOST_FILE, "cycles", "20", dir / "in.jsonl", dir.path().string()}});
  EXPECT_EQ(host.wait_exit(120s), 0);
  std::vector<long> closes;
  for (const auto& line : host.lines())
    if (line.rfind("RIVUL_HOST_CLOSE_MS ", 0) == 0) closes.push_back(std::stol(line.substr(20)));
  ASSERT_EQ(closes.size(), 20u);
  for (std::size_t i = 0; i < closes.size(); ++i)
    EXPECT_LT(closes[i], 1000) << "close " << i << " took " << closes[i] << " ms";
}

}  // namespace
}  // namespace rivul::testing
