// An operator rescaled by replan on a cluster: the coordinator in this
// process and two worker processes of this binary on loopback run a paced
// job into the exactly-once line sink; the operator goes from 2 to 4 while
// the job runs, the job drains, restores from its latest checkpoint at the
// new parallelism, and publishes every record exactly once.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "cluster/built_in_factories.h"
#include "cluster/job_graph.h"
#include "cluster/operator_registry.h"
#include "common/child_process.h"
#include "common/cluster_jobs.h"
#include "common/log_lines.h"
#include "common/temp_dir.h"
#include "common/wait.h"
#include "common/worker_child.h"
#include "coordinator/coordinator.h"

namespace rivul::testing {
namespace {

using namespace std::chrono_literals;

TEST(ClusterRescaleTest, AnOperatorReplannedFromTwoToFourWhileRunningPublishesEveryRecordOnce) {
  TempDir dir;
  cluster::ensure_built_ins_registered();
  cluster::Coordinator::Config config;
  config.hot_rescale = false;
  cluster::Coordinator coordinator(config);
  const std::uint16_t port = coordinator.start(0);
  const auto worker = [&](const char* id) {
    return ChildProcess("worker", {{"id", id}, {"port", std::to_string(port)}, {"slots", "6"}});
  };
  ChildProcess w1 = worker("w1");
  ChildProcess w2 = worker("w2");
  ASSERT_TRUE(w1.wait_for_line("RIVUL_CHILD_REGISTERED"));
  ASSERT_TRUE(w2.wait_for_line("RIVUL_CHILD_REGISTERED"));

  constexpr std::uint64_t kCount = 4000;
  const std::string sink = dir / "out";
  cluster::JobGraphSpec graph;
  graph.name = "rescaled";
  cluster::OperatorSpec text = job_op("text", "int64_to_string", {"src"}, 2, "string", {});
  text.min_parallelism = 1;
  text.max_parallelism = 4;
  graph.ops = {
      job_op("src", "int64_range_source", {}, 2, "int64", {{"count", std::to_string(kCount)}, {"delay_ms", "2"}}),
      text,
      job_op("sink", "file_2pc_sink_string", {"text"}, 2, "string", {{"dir", sink}}),
  };
  cluster::CheckpointConfig checkpoint;
  checkpoint.checkpoint_dir = dir / "ckpt";
  checkpoint.interval_ms = 100;
  const std::int64_t since = wall_ms();
  const std::uint64_t job =
      coordinator.submit_job(graph, cluster::OperatorRegistry::default_instance(), {}, checkpoint);
  ASSERT_TRUE(wait_until([&] { return coordinator.latest_completed_checkpoint(job) >= 1; }, 30s));

  const auto result = coordinator.request_operator_rescale(job, "text", 4);
  ASSERT_TRUE(result.accepted) << result.message;
  ASSERT_TRUE(coordinator.await_job_completion(job, 120s));
  const auto history = coordinator.job_history(job);
  ASSERT_TRUE(history);
  std::string errors;
  for (const auto& e : history->errors) errors += e + "\n";
  EXPECT_EQ(history->status, "ok") << errors;

  const std::string j = std::to_string(job);
  EXPECT_EQ(count_logged(since, "coordinator.rescale", "replanned job_id=" + j + " text=2->4 tasks="), 1u);
  const auto status = coordinator.operator_rescale_status(job, "text");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, cluster::RescaleState::Complete);
  EXPECT_EQ(status->current_parallelism, 4u);

  std::multiset<std::int64_t> expected;
  for (std::uint64_t i = 1; i <= kCount; ++i) expected.insert(static_cast<std::int64_t>(i));
  EXPECT_EQ(published_numbers(std::filesystem::path(sink) / "committed"), expected);

  coordinator.stop();
  EXPECT_EQ(w1.stop(), 0);
  EXPECT_EQ(w2.stop(), 0);
}

}  // namespace
}  // namespace rivul::testing
