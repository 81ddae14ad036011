// A coordinator and its workers as child processes of the test binary on
// loopback, proving a cluster token: registration, sessions held by
// heartbeats, a refused token, a suspended coordinator and a killed worker
// that comes back under its id.

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>


#include "common/child_process.h"
#include "common/coordinator_child.h"
#include "common/wait.h"
#include "common/worker_child.h"

namespace rivul::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kToken[] = "cluster test token";

ChildArgs worker_args(const std::string& id, std::uint16_t port, const std::string& token = kToken) {
  return {{"id", id}, {"port", std::to_string(port)}, {"cluster_token", token}, {"slots", "2"}};
}

// Resumes a stopped child however the test ends.
struct ResumeOnExit {
  ChildProcess& child;
  ~ResumeOnExit() { child.signal(SIGCONT); }
};

std::string registered_event(const std::string& id) {
  return "RIVUL_EVENT coordinator.worker_registered {\"worker_id\":\"" + id +
         "\",\"data_host\":\"127.0.0.1\",\"slots\":2,\"http_port\":0}";
}

TEST(WorkerClusterTest, WorkersRegisterHoldTheirSessionsAndComeBackUnderTheirIds) {
  ChildProcess coordinator("coordinator", {{"cluster_token", kToken}});
  const std::uint16_t port = start_coordinator_child(coordinator);
  ASSERT_NE(port, 0);
  ChildProcess w1("worker", worker_args("w1", port));
  ChildProcess w2("worker", worker_args("w2", port));
  ASSERT_TRUE(w1.wait_for_line("RIVUL_CHILD_REGISTERED"));
  ASSERT_TRUE(w2.wait_for_line("RIVUL_CHILD_REGISTERED"));
  EXPECT_TRUE(coordinator.wait_for_line(registered_event("w1")));
  EXPECT_TRUE(coordinator.wait_for_line(registered_event("w2")));
  auto gauges = coordinator_child_gauges(coordinator);
  EXPECT_EQ(gauges.workers, 2);
  EXPECT_EQ(gauges.capacity, 4);
  EXPECT_EQ(gauges.in_use, 0);

  // Five seconds of heartbeats every 500 ms against a 3000 ms lease: both
  // sides keep their sessions.
  EXPECT_FALSE(w1.wait_for_line("control session ended", 5s));
  EXPECT_EQ(w2.count_lines("control session ended"), 0u);
  EXPECT_EQ(coordinator.count_lines("dropping worker"), 0u);

  // The coordinator cannot prove a token to a worker that proved none, and
  // an unproven refusal leaves the worker free to try again.
  ChildProcess stranger("worker", worker_args("w3", port, "another token"));
  EXPECT_EQ(stranger.wait_for_line("RIVUL_CHILD_CONNECT_FAILED"),
            "RIVUL_CHILD_CONNECT_FAILED permanent=0 Worker::connect_to_coordinator: register rejected without a proof "
            "of the cluster token: authentication failed");
  EXPECT_EQ(coordinator.count_lines("w3"), 0u) << "nothing of an unproven registration is logged";

  w2.signal(SIGKILL);
  EXPECT_EQ(w2.wait_exit(10s), std::optional<int>(128 + SIGKILL));
  ChildProcess w2_again("worker", worker_args("w2", port));
  ASSERT_TRUE(w2_again.wait_for_line("RIVUL_CHILD_REGISTERED"));
  EXPECT_TRUE(coordinator.wait_for_line("worker=w2 re-registered; previous session retired"));
  gauges = coordinator_child_gauges(coordinator);
  EXPECT_EQ(gauges.workers, 2);
  EXPECT_EQ(gauges.capacity, 4);

  EXPECT_EQ(w1.stop(), std::optional<int>(0));
  EXPECT_EQ(w2_again.stop(), std::optional<int>(0));
  EXPECT_EQ(coordinator.stop(), std::optional<int>(0));
  for (const auto& child : {&coordinator, &w1, &w2_again, &stranger})
    for (const auto& line : child->lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST(WorkerClusterTest, ASuspendedCoordinatorLosesEachWorkersLeaseOnce) {
  ChildProcess coordinator("coordinator", {{"cluster_token", kToken}});
  const std::uint16_t port = start_coordinator_child(coordinator);
  ASSERT_NE(port, 0);
  ChildProcess w1("worker", worker_args("w1", port));
  ChildProcess w2("worker", worker_args("w2", port));
  ASSERT_TRUE(w1.wait_for_line("RIVUL_CHILD_REGISTERED"));
  ASSERT_TRUE(w2.wait_for_line("RIVUL_CHILD_REGISTERED"));

  const auto suspended = std::chrono::steady_clock::now();
  ASSERT_TRUE(coordinator.suspend());
  {
    ResumeOnExit resume{coordinator};
    const RE2 expired("control session ended: coordinator heartbeat lease expired after ([0-9]+)ms");
    for (ChildProcess* w : {&w1, &w2}) {
      const auto line = w->wait_for_line("control session ended", 10s);
      ASSERT_TRUE(line);
      std::string after_ms;
      ASSERT_TRUE(RE2::PartialMatch(*line, expired, &after_ms)) << *line;
      EXPECT_GT(std::stoll(after_ms), 3000);
    }
    // Through the rest of the four seconds nothing ends twice.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(suspended + 4s -
                                                                            std::chrono::steady_clock::now());
    EXPECT_FALSE(wait_until(
        [&] { return w1.count_lines("control session ended") > 1 || w2.count_lines("control session ended") > 1; },
        std::max(left, 0ms)));
  }
  // Resumed, the coordinator has each worker registered again.
  for (ChildProcess* w : {&w1, &w2}) EXPECT_TRUE(w->wait_for_line("registered again with the coordinator", 20s));
  EXPECT_EQ(w1.stop(), std::optional<int>(0));
  EXPECT_EQ(w2.stop(), std::optional<int>(0));
  EXPECT_EQ(w1.count_lines("control session ended: coordinator heartbeat lease expired"), 1u);
  EXPECT_EQ(w2.count_lines("control session ended: coordinator heartbeat lease expired"), 1u);
  EXPECT_EQ(coordinator.stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace rivul::testing
