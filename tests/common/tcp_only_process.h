#pragma once

// Runs one test again in a child process whose local data plane is off, so
// that its edges go over TCP. Included as "common/tcp_only_process.h".

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/network/local_data_plane.h"

extern char** environ;

namespace rivul::testing {

// True in a process whose local data plane is off. In any other process,
// runs the current test again in a child with RIVUL_DISABLE_LOCAL_DATA_PLANE=1
// and expects it to pass; the caller then returns.
inline bool in_tcp_only_process() {
  constexpr char kMarkVar[] = "RIVUL_NETWORK_TEST_MARK";
  if (!network::LocalDataPlane::instance().enabled()) {
    // Tells the parent the test really ran here.
    if (const char* mark = std::getenv(kMarkVar)) ::unlink(mark);
    return true;
  }
  char mark[] = "/tmp/rivul-network-child-XXXXXX";
  const int mark_fd = ::mkstemp(mark);
  if (mark_fd < 0) {
    ADD_FAILURE() << "could not make the marker file";
    return false;
  }
  ::close(mark_fd);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "RIVUL_DISABLE_LOCAL_DATA_PLANE=", 31) != 0) env_text.emplace_back(*e);
  }
  env_text.emplace_back("RIVUL_DISABLE_LOCAL_DATA_PLANE=1");
  env_text.emplace_back(std::string(kMarkVar) + "=" + mark);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string arg = filter;
  char* argv[] = {self.data(), arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) {
    ADD_FAILURE() << "could not start the child process";
    return false;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run without the local data plane failed";
  EXPECT_NE(::access(mark, F_OK), 0) << "the child did not run the test";
  ::unlink(mark);
  return false;
}

}  // namespace rivul::testing
