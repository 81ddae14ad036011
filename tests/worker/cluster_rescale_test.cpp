// An operator rescaled by replan on a cluster: the coordinator in this
// process and two worker processes of this binary on loopback run a paced
// job into the exactly-once line sink; the operator goes from 2 to 4 while
// the job runs, the job drains, restores from its latest checkpoint at the
// new parallelism, and publishes every record exactly once; also when a
// worker is killed after the replan and a keyed operator's state must come
// back whole, and when the replan splits the operator's chain. A whole-job
// request is refused for a job of several operators, and an empty one
// restarts the job.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "cluster/built_in_factories.h"
#include "cluster/job_graph.h"
#include "cluster/operator_registry.h"
#include "common/child_process.h"
#include "common/cluster_jobs.h"
#include "common/control_peer.h"
#include "common/log_lines.h"
#include "common/temp_dir.h"
#include "common/wait.h"
#include "common/worker_child.h"
#include "coordinator/coordinator.h"
#include "control/client_messages.h"
#include "support/keyed_count_operator.h"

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

// Workers that build the keyed count operator from its factory.
const bool kKeyedWorkerRole = register_child_role("keyed_worker", [](const ChildArgs& args) {
  register_keyed_count_operator();
  return run_worker_child(args);
});

struct KilledAfterReplan {
  const char* name;
  std::int64_t interval_ms;
  // Whether the kill waits for a checkpoint of the replanned job: the
  // restart then restores every subtask under its own index; before one, it
  // maps the new subtasks' state from the operator's old subtasks.
  bool after_new_checkpoint;
};

void PrintTo(const KilledAfterReplan& run, std::ostream* os) { *os << run.name; }

// The number after `key` on the last line of `category` that holds `needle`
// before it, 0 when there is none.
std::uint64_t logged_number(std::int64_t since, std::string_view category, const std::string& needle,
                            const std::string& key) {
  std::uint64_t found = 0;
  for (const auto& line : lines_since(since, category)) {
    const auto at = line.find(needle);
    if (at == std::string::npos) continue;
    const auto number = line.find(key, at);
    if (number != std::string::npos) found = std::stoull(line.substr(number + key.size()));
  }
  return found;
}

// A coordinator in this process with three keyed worker processes, running
// src (2) -> count (2, keyed) -> sink (2), with a text stage before the sink
// when `with_text`; the count may go to 4.
struct KeyedCountCluster {
  TempDir dir;
  std::unique_ptr<cluster::Coordinator> coordinator;
  std::vector<std::unique_ptr<ChildProcess>> workers;
  std::string sink;
  std::int64_t since = 0;
  std::uint64_t job = 0;
  std::string j;
  static constexpr std::uint64_t kCount = 6000;

  ~KeyedCountCluster() {
    if (coordinator) coordinator->stop();
    for (auto& w : workers) w->stop();
  }

  void start(bool hot_rescale, std::int64_t interval_ms, bool with_text) {
    cluster::ensure_built_ins_registered();
    register_keyed_count_operator();
    cluster::Coordinator::Config config;
    config.hot_rescale = hot_rescale;
    coordinator = std::make_unique<cluster::Coordinator>(config);
    const std::uint16_t port = coordinator->start(0);
    for (const char* id : {"w1", "w2", "w3"})
      workers.push_back(std::make_unique<ChildProcess>(
          "keyed_worker", ChildArgs{{"id", id}, {"port", std::to_string(port)}, {"slots", "6"}}));
    for (auto& w : workers) ASSERT_TRUE(w->wait_for_line("RIVUL_CHILD_REGISTERED"));

    sink = dir / "out";
    cluster::JobGraphSpec graph;
    graph.name = with_text ? "split" : "counted";
    cluster::OperatorSpec count = with_text
                                      ? job_op("count", "test_keyed_count_int64", {"src"}, 2, "int64", {}, "test_mod_16")
                                      : job_op("count", "test_keyed_count", {"src"}, 2, "string", {}, "test_mod_16");
    count.min_parallelism = 1;
    count.max_parallelism = 4;
    graph.ops = {
        job_op("src", "int64_range_source", {}, 2, "int64", {{"count", std::to_string(kCount)}, {"delay_ms", "2"}}),
        count};
    if (with_text) graph.ops.push_back(job_op("text", "int64_to_string", {"count"}, 2, "string", {}));
    graph.ops.push_back(
        job_op("sink", "file_2pc_sink_string", {with_text ? "text" : "count"}, 2, "string", {{"dir", sink}}));
    cluster::CheckpointConfig checkpoint;
    checkpoint.checkpoint_dir = dir / "ckpt";
    checkpoint.interval_ms = interval_ms;
    since = wall_ms();
    job = coordinator->submit_job(graph, cluster::OperatorRegistry::default_instance(), {}, checkpoint);
    j = std::to_string(job);
    ASSERT_TRUE(wait_until([&] { return coordinator->latest_completed_checkpoint(job) >= 1; }, 30s));
  }

  // Requests count 2 -> 4 and waits for the replan; its restore point.
  void replan_count_to_four(std::uint64_t& replan_point) {
    const auto result = coordinator->request_operator_rescale(job, "count", 4);
    ASSERT_TRUE(result.accepted) << result.message;
    ASSERT_TRUE(wait_until([&] { return count_logged(since, "coordinator.rescale", replanned()) != 0; }, 60s));
    replan_point = logged_number(since, "coordinator.rescale", replanned(), "restore_from_checkpoint=");
  }

  std::string replanned() const { return "replanned job_id=" + j + " count=2->4"; }
  std::string restore_point() const { return "job_id=" + j + " restore point: checkpoint "; }

  // The job ends ok and its sink published exactly the uninterrupted run's counts.
  void expect_ends_with_every_count_once() {
    ASSERT_TRUE(coordinator->await_job_completion(job, 120s));
    const auto history = coordinator->job_history(job);
    ASSERT_TRUE(history);
    std::string errors;
    for (const auto& e : history->errors) errors += e + "\n";
    EXPECT_EQ(history->status, "ok") << errors;
    EXPECT_EQ(published_numbers(std::filesystem::path(sink) / "committed"), keyed_counts_of_range(kCount));
  }
};

class ClusterRescaleRestartTest : public ::testing::TestWithParam<KilledAfterReplan> {};

// The count replanned to 4; then a worker is killed and the job restarts
// from its latest checkpoint.
TEST_P(ClusterRescaleRestartTest, AKeyedOperatorReplannedFromTwoToFourKeepsItsStateThroughALaterRestart) {
  const KilledAfterReplan& run = GetParam();
  KeyedCountCluster c;
  ASSERT_NO_FATAL_FAILURE(c.start(/*hot_rescale=*/false, run.interval_ms, /*with_text=*/false));
  std::uint64_t replan_point = 0;
  ASSERT_NO_FATAL_FAILURE(c.replan_count_to_four(replan_point));
  ASSERT_GE(replan_point, 1u);
  if (run.after_new_checkpoint) {
    ASSERT_TRUE(wait_until([&] { return c.coordinator->latest_completed_checkpoint(c.job) > replan_point; }, 30s));
  }
  c.workers[1]->signal(SIGKILL);

  ASSERT_NO_FATAL_FAILURE(c.expect_ends_with_every_count_once());
  // The restart after the kill restored from the point the case is about.
  EXPECT_GE(count_logged(c.since, "coordinator.restart", c.restore_point()), 2u);  // the replan's and the restart's
  const std::uint64_t restored = logged_number(c.since, "coordinator.restart", c.restore_point(), c.restore_point());
  if (run.after_new_checkpoint) {
    EXPECT_GT(restored, replan_point);
  } else {
    EXPECT_EQ(restored, replan_point);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cluster, ClusterRescaleRestartTest,
    ::testing::Values(KilledAfterReplan{.name = "KilledAfterACheckpointOfTheNewParallelism",
                                        .interval_ms = 100,
                                        .after_new_checkpoint = true},
                      // Killed long before the next checkpoint is due.
                      KilledAfterReplan{.name = "KilledBeforeAnyNewCheckpoint",
                                        .interval_ms = 3000,
                                        .after_new_checkpoint = false}),
    [](const ::testing::TestParamInfo<KilledAfterReplan>& info) { return std::string(info.param.name); });

struct SplitChain {
  const char* name;
  bool hot_rescale;
  std::int64_t interval_ms;
  // A worker is killed after the replan and before any checkpoint of it:
  // the restart maps the state of the split chains from the pre-rescale one.
  bool killed_after_replan;
};

void PrintTo(const SplitChain& run, std::ostream* os) { *os << run.name; }

class ClusterSplitChainRescaleTest : public ::testing::TestWithParam<SplitChain> {};

// src (2) -> count (2, keyed) -> text (2) -> sink (2): count, text and the
// sink run as one chain until count goes to 4; from then on text and the
// sink run in a chain of their own, whose state the count chain held.
TEST_P(ClusterSplitChainRescaleTest, TheOperatorsOfASplitChainRestoreFromTheChainThatRanThem) {
  const SplitChain& run = GetParam();
  KeyedCountCluster c;
  ASSERT_NO_FATAL_FAILURE(c.start(run.hot_rescale, run.interval_ms, /*with_text=*/true));
  std::uint64_t replan_point = 0;
  ASSERT_NO_FATAL_FAILURE(c.replan_count_to_four(replan_point));
  const std::string not_hot = run.hot_rescale ? "edge count -> text is forward-shaped" : "hot rescale disabled";
  EXPECT_EQ(count_logged(c.since, "coordinator.rescale",
                         "hot cutover not taken for job_id=" + c.j + " op_id=count (" + not_hot),
            1u);
  if (run.killed_after_replan) c.workers[1]->signal(SIGKILL);

  ASSERT_NO_FATAL_FAILURE(c.expect_ends_with_every_count_once());
  if (run.killed_after_replan) {
    EXPECT_EQ(logged_number(c.since, "coordinator.restart", c.restore_point(), c.restore_point()), replan_point);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cluster, ClusterSplitChainRescaleTest,
    ::testing::Values(SplitChain{.name = "Replanned", .hot_rescale = false, .interval_ms = 100,
                                 .killed_after_replan = false},
                      // The forward edge to text keeps the cutover out of place.
                      SplitChain{.name = "HotCutoverFallsBackToTheReplan", .hot_rescale = true, .interval_ms = 100,
                                 .killed_after_replan = false},
                      SplitChain{.name = "KilledBeforeAnyNewCheckpoint", .hot_rescale = false, .interval_ms = 3000,
                                 .killed_after_replan = true}),
    [](const ::testing::TestParamInfo<SplitChain>& info) { return std::string(info.param.name); });

// A whole-job rescale through a client's request. A role covers every
// operator of a job and the planner runs no job of a single operator, so
// every count for the role is refused; an empty request still drains the
// job and brings it back at its counts from its latest checkpoint.
TEST(ClusterRescaleTest, AWholeJobRescaleIsRefusedForSeveralOperatorsAndAnEmptyOneRestartsTheJob) {
  TempDir dir;
  cluster::ensure_built_ins_registered();
  cluster::Coordinator coordinator(cluster::Coordinator::Config{});
  const std::uint16_t port = coordinator.start(0);
  std::vector<std::unique_ptr<ChildProcess>> workers;
  for (const char* id : {"w1", "w2", "w3"})
    workers.push_back(std::make_unique<ChildProcess>(
        "worker", ChildArgs{{"id", id}, {"port", std::to_string(port)}, {"slots", "6"}}));
  for (auto& w : workers) ASSERT_TRUE(w->wait_for_line("RIVUL_CHILD_REGISTERED"));

  constexpr std::uint64_t kCount = 8000;
  const std::string sink = dir / "out";
  cluster::JobGraphSpec graph;
  graph.name = "whole";
  graph.ops = {
      job_op("src", "int64_range_source", {}, 4, "int64", {{"count", std::to_string(kCount)}, {"delay_ms", "2"}}),
      job_op("text", "int64_to_string", {"src"}, 4, "string", {}),
      job_op("sink", "file_2pc_sink_string", {"text"}, 4, "string", {{"dir", sink}}),
  };
  cluster::CheckpointConfig checkpoint;
  checkpoint.checkpoint_dir = dir / "ckpt";
  checkpoint.interval_ms = 100;
  const std::int64_t since = wall_ms();
  const std::uint64_t job =
      coordinator.submit_job(graph, cluster::OperatorRegistry::default_instance(), {}, checkpoint);
  const std::string j = std::to_string(job);
  ASSERT_TRUE(wait_until([&] { return coordinator.latest_completed_checkpoint(job) >= 1; }, 30s));

  ControlPeer client(port);
  ASSERT_TRUE(client.send(cluster::MessageKind::ClientHello, make_client_hello("")));
  const auto rescale = [&](std::vector<std::pair<std::string, std::uint32_t>> roles) {
    EXPECT_TRUE(client.send(cluster::MessageKind::RescaleJob, cluster::RescaleJobMsg{job, std::move(roles)}));
    return client.expect(cluster::MessageKind::RescaleJobAck, cluster::decode_rescale_job_ack);
  };
  const std::string role(cluster::kPlannedTaskRole);
  const std::string several =
      "rescale: role '__rivul_subtask' covers all 3 operators in this job, so one parallelism for it cannot express "
      "the job graph: the rescale would redeploy the job as clones of a single operator chain and the remaining "
      "operators' subtasks would be dropped, leaving edges pointing at peers that no longer exist. Whole-job rescale "
      "is supported for single-operator jobs only. To change a multi-operator job's parallelism, take a savepoint "
      "and resubmit at the new parallelism.";
  // 8 is a multiple of 4 and 3 is not: the operators are judged first.
  for (const std::uint32_t target : {8u, 3u}) {
    const auto refused = rescale({{role, target}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, (cluster::RescaleJobAckMsg{job, false, several})) << target;
  }
  const auto unknown = rescale({{"other", 8}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->message, "rescale: unknown role 'other'");
  // Checked while the log ring still holds them.
  EXPECT_EQ(count_logged(since, "coordinator.rescale", "refused job_id=" + j + ": " + several), 2u);
  const auto restarted = rescale({});
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(restarted->ok) << restarted->message;
  EXPECT_EQ(restarted->message.rfind("rescale initiated; draining ", 0), 0u) << restarted->message;
  EXPECT_EQ(count_logged(since, "coordinator.rescale", "job_id=" + j + " roles=0 slot_delta=0"), 1u);

  ASSERT_TRUE(coordinator.await_job_completion(job, 120s));
  const auto history = coordinator.job_history(job);
  ASSERT_TRUE(history);
  std::string errors;
  for (const auto& e : history->errors) errors += e + "\n";
  EXPECT_EQ(history->status, "ok") << errors;
  EXPECT_GE(count_logged(since, "coordinator.restart", "job_id=" + j + " restore point: checkpoint "), 1u);
  std::multiset<std::int64_t> expected;
  for (std::uint64_t i = 1; i <= kCount; ++i) expected.insert(static_cast<std::int64_t>(i));
  EXPECT_EQ(published_numbers(std::filesystem::path(sink) / "committed"), expected);

  coordinator.stop();
  for (auto& w : workers) w->stop();
}

}  // namespace
}  // namespace rivul::testing
