/*
 * Checks the protocol trace by steering it through an environment variable and reading back the
 * files it leaves. Whether and where to trace is decided once and then kept, so a case sets the
 * variable first and calls reset_for_tests to have it decided anew. Events are built by chained
 * field calls and written by emit, whose result tells whether tracing took the line. Each case
 * works in a temporary directory of its own.
 */
#include "events/protocol_trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace rivul::protocol_trace {
namespace {

namespace fs = std::filesystem;

// Each case starts undecided, with the variable set as given (nullptr: unset).
class ProtocolTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep cases apart that run at the same time in separate processes;
    // remove_all clears what an earlier process with the same id may have left.
    root_ = fs::temp_directory_path() / ("rivul-trace-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    ::unsetenv("RIVUL_PROTOCOL_TRACE_DIR");
    reset_for_tests();
    fs::remove_all(root_);
  }
  void decide_with(const char* dir) {
    if (dir == nullptr) {
      ::unsetenv("RIVUL_PROTOCOL_TRACE_DIR");
    } else {
      ::setenv("RIVUL_PROTOCOL_TRACE_DIR", dir, 1);
    }
    // The reset comes after the variable is changed, so that the fresh decision is taken from the
    // new value.
    reset_for_tests();
  }
  static std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    // directory_iterator throws for a directory that does not exist, while the callers want an
    // empty list.
    if (!fs::is_directory(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
  }
  static std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  fs::path root_;
};

TEST_F(ProtocolTrace, OffWithoutADirectoryOrWhenOneCannotBeMade) {
  const fs::path blocked = root_ / "a-file";
  const std::string blocked_text = blocked.string();
  const std::string blocked_child = (blocked / "sub").string();
  for (const char* value : {static_cast<const char*>(nullptr), "", blocked_text.c_str(), blocked_child.c_str()}) {
    SCOPED_TRACE(value == nullptr ? "unset" : value);
    // Written anew in each round because the round before may have removed it. The temporary
    // stream closes at the semicolon, so the file is there before the decision.
    std::ofstream(blocked) << "x";  // a file where the directory would be, or above it
    decide_with(value);
    EXPECT_FALSE(enabled());
    EXPECT_EQ(directory(), "");
    EXPECT_FALSE(Event("Trigger").u("job", 1).emit());
    // Decided once: making the directory possible later does not turn it on.
    if (value != nullptr && *value != '\0') {
      fs::remove(blocked);
      EXPECT_FALSE(enabled());
    }
  }
  // The last round removed the blocking file, so an empty root shows that no trace file or
  // directory was made.
  EXPECT_EQ(files_in(root_).size(), 0u);
}

TEST_F(ProtocolTrace, LinesCarryTheirOrderProcessAndEscapedFields) {
  // Neither level exists yet, so the trace has to create both.
  const fs::path dir = root_ / "missing" / "parents";
  decide_with(dir.c_str());
  // No role yet: the file and "proc" say "process"; the first role set wins
  // and changes "proc" of later lines but not the file's name.
  EXPECT_TRUE(Event("Trigger").u("job", 3).u("ckpt", 12).u("epoch", 0).emit());
  // A reset does not clear the role, as the name of the later file shows. The checks for "process"
  // therefore need this to be the first call in the process that sets one.
  set_process_role("coordinator");
  set_process_role("worker");
  EXPECT_TRUE(Event("Odd\"\\\n\x01").s("worker", "w\t1\r\x7f\xc3\xa9").i("delta", -5).b("ok", false)
                  .us("ids", {}).us("more", {1, 2}).emit());

  ASSERT_EQ(directory(), dir.string());
  const auto files = files_in(dir);
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  const std::string prefix = "process-" + std::to_string(::getpid()) + "-";
  EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 7), ".ndjson");

  const auto lines = lines_of(files[0]);
  ASSERT_EQ(lines.size(), 2u);
  const std::string pid = std::to_string(::getpid());
  // The time stamp differs from run to run, so the line is matched in two pieces, before and after
  // it.
  EXPECT_EQ(lines[0].rfind("{\"seq\":1,\"ts\":", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(",\"proc\":\"process:" + pid + "\",\"event\":\"Trigger\",\"job\":3,\"ckpt\":12,\"epoch\":0}"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("{\"seq\":2,", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(",\"proc\":\"coordinator:" + pid +
                          "\",\"event\":\"Odd\\\"\\\\\\n\\u0001\",\"worker\":\"w\\t1\\r\x7f\xc3\xa9\","
                          "\"delta\":-5,\"ok\":false,\"ids\":[],\"more\":[1,2]}"),
            std::string::npos)
      << lines[1];

  // A new decision opens a new file whose numbering starts again.
  decide_with(dir.c_str());
  // Repeats until a second file exists: if the new name equals the old one, another reset leads to
  // a name with a later time.
  while (files_in(dir).size() < 2) {
    ASSERT_TRUE(Event("Again").emit());
    if (files_in(dir).size() < 2) reset_for_tests();  // same microsecond: the name collided
  }
  for (const auto& f : files_in(dir)) {
    if (f == files[0]) continue;
    // The role was already set when this file was opened, so this time it appears in the name.
    EXPECT_EQ(f.filename().string().rfind("coordinator-", 0), 0u);
    EXPECT_EQ(lines_of(f).at(0).rfind("{\"seq\":1,", 0), 0u);
  }
}

TEST_F(ProtocolTrace, ConcurrentEmittersWriteWholeLinesWithoutGaps) {
  decide_with(root_.c_str());
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int k = 0; k < kPerThread; ++k) Event("SubtaskAck").u("sub", t).u("ckpt", k).b("ok", true).emit();
    });
  }
  for (auto& th : threads) th.join();
  // The threads may race to the first decision, yet they must end up sharing one file.
  const auto files = files_in(root_);
  ASSERT_EQ(files.size(), 1u);
  const auto lines = lines_of(files[0]);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (std::size_t k = 0; k < lines.size(); ++k) {
    // Line k, counted from 0, must carry number k + 1, so numbers follow the order in which lines
    // reach the file. The closing brace checked next shows that the line was not cut short.
    ASSERT_EQ(lines[k].rfind("{\"seq\":" + std::to_string(k + 1) + ",", 0), 0u) << lines[k];
    ASSERT_EQ(lines[k].back(), '}');
    ASSERT_NE(lines[k].find("\"event\":\"SubtaskAck\",\"sub\":"), std::string::npos);
  }
}

}  // namespace
}  // namespace rivul::protocol_trace
