// Taking over an HA directory, each coordinator and worker a child process
// of this binary on loopback: a new coordinator resubmits the jobs the
// directory's manifests describe in id order under their ids, parks one
// short of slots until a worker brings some, and two coordinators taking the
// directory at once hold distinct epochs.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "cluster/job_graph.h"
#include "common/child_process.h"
#include "common/cluster_jobs.h"
#include "common/control_peer.h"
#include "common/coordinator_child.h"
#include "common/temp_dir.h"
#include "common/wait.h"
#include "common/worker_child.h"
#include "control/coordination_store.h"
#include "coordinator/ha_records.h"

namespace rivul::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A paced integer job at parallelism 1 that outlasts the test: two slots.
cluster::JobGraphSpec endless_job(const std::string& sink_path) {
  cluster::JobGraphSpec graph;
  graph.name = "endless";
  graph.ops = {
      job_op("src", "int64_range_source", {}, 1, "int64", {{"count", "100000000"}, {"delay_ms", "5"}}),
      job_op("sink", "file_int64_sink", {"src"}, 1, "int64", {{"path", sink_path}}),
  };
  return graph;
}

// The job ids of the "recovered job_id=<id> " lines, in output order.
std::vector<std::uint64_t> recovered_ids(const ChildProcess& coordinator) {
  std::vector<std::uint64_t> ids;
  const std::string needle = "recovered job_id=";
  for (const auto& line : coordinator.lines()) {
    const auto at = line.find(needle);
    if (at != std::string::npos) ids.push_back(std::stoull(line.substr(at + needle.size())));
  }
  return ids;
}

std::set<std::uint64_t> id_set(const std::string& listed) {
  std::set<std::uint64_t> ids;
  std::istringstream in(listed);
  for (std::string id; std::getline(in, id, ',');)
    if (!id.empty() && id.find_first_not_of("0123456789 ") == std::string::npos) ids.insert(std::stoull(id));
  return ids;
}

// The directory a previous coordinator left: running jobs 12, 3 and 7,
// finished job 5 (TERMINAL beside a stale manifest) and a manifest under a
// directory that names no job. With no worker yet, the new coordinator's
// wait for workers ends at its bound and every job parks; the first worker
// brings room for 3 and 7, the second for 12. Each runs under its own id,
// 12 too, although its first attempt came before the others'.
TEST(HaRecoveryTest, ANewCoordinatorProcessRecoversPersistedJobsInIdOrderUnderTheirIds) {
  TempDir dir;
  const std::string ha = dir / "ha";
  for (const std::uint64_t id : {12u, 3u, 7u, 5u}) {
    cluster::JobManifestInput manifest;
    manifest.graph_json = endless_job(dir / ("out-" + std::to_string(id))).to_json();
    cluster::persist_job_manifest_(ha, id, manifest);
  }
  const auto store = cluster::make_coordination_store(ha);
  store->put("jobs/5/TERMINAL", cluster::terminal_marker_body("ok"));
  store->put("jobs/stray/manifest.json", *store->get("jobs/3/manifest.json"));

  ChildProcess coordinator("coordinator", {{"ha_dir", ha},
                                           {"recover", "1"},
                                           {"recovery_settle_ms", "300"},
                                           {"recovery_settle_max_ms", "500"}});
  const std::uint16_t port = start_coordinator_child(coordinator);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(coordinator.wait_for_line("RIVUL_CHILD_RECOVERED", 30s));
  EXPECT_TRUE(coordinator.wait_for_line("recovering 4 persisted job(s) with 0 worker(s) registered", 0ms));
  for (const char* id : {"3", "7", "12"})
    EXPECT_EQ(coordinator.count_lines("recovery of job_id=" + std::string(id) + " parked for capacity"), 1u) << id;
  EXPECT_TRUE(recovered_ids(coordinator).empty());

  const auto worker_args = [&](const char* id, const char* slots) {
    return ChildArgs{{"id", id}, {"port", std::to_string(port)}, {"slots", slots}};
  };
  ChildProcess w1("worker", worker_args("w1", "4"));
  ASSERT_TRUE(w1.wait_for_line("RIVUL_CHILD_REGISTERED", 30s));
  ASSERT_TRUE(wait_until([&] { return recovered_ids(coordinator).size() == 2; }, 30s));
  EXPECT_EQ(recovered_ids(coordinator), (std::vector<std::uint64_t>{3, 7}));
  EXPECT_TRUE(wait_until(
      [&] { return coordinator.count_lines("recovery of job_id=12 parked for capacity") == 2; }, 30s));

  ChildProcess w2("worker", worker_args("w2", "2"));
  ASSERT_TRUE(w2.wait_for_line("RIVUL_CHILD_REGISTERED", 30s));
  ASSERT_TRUE(wait_until([&] { return recovered_ids(coordinator).size() == 3; }, 30s));
  EXPECT_EQ(recovered_ids(coordinator), (std::vector<std::uint64_t>{3, 7, 12}));
  const auto jobs = coordinator_child_jobs(coordinator);
  ASSERT_TRUE(jobs);
  EXPECT_EQ(id_set(*jobs), (std::set<std::uint64_t>{3, 7, 12}));
  EXPECT_EQ(coordinator.count_lines("job_id=5"), 0u);

  // The recovered jobs' sinks opened on the workers; the finished job's never did.
  for (const std::uint64_t id : {3u, 7u, 12u})
    EXPECT_TRUE(wait_until([&] { return fs::exists(dir / ("out-" + std::to_string(id))); }, 30s)) << id;
  EXPECT_FALSE(fs::exists(dir / "out-5"));
}

std::optional<std::uint64_t> epoch_of(std::uint16_t port, const std::string& worker_id) {
  ControlPeer worker(port);
  if (!worker.send(cluster::MessageKind::Register, make_register(worker_id, ""))) return std::nullopt;
  const auto ack = worker.expect(cluster::MessageKind::RegisterAck, cluster::decode_register_ack);
  if (!ack || !ack->accepted) return std::nullopt;
  return ack->epoch;
}

// Started together on one directory, each coordinator claims its own epoch
// and stamps it into its frames; the directory records the higher one.
TEST(HaRecoveryTest, TwoCoordinatorProcessesTakingOneDirectoryAtOnceHoldDistinctEpochs) {
  TempDir dir;
  const std::string ha = dir / "ha";
  ChildProcess first("coordinator", {{"ha_dir", ha}});
  ChildProcess second("coordinator", {{"ha_dir", ha}});
  const std::uint16_t first_port = start_coordinator_child(first);
  const std::uint16_t second_port = start_coordinator_child(second);
  ASSERT_NE(first_port, 0);
  ASSERT_NE(second_port, 0);
  const auto a = epoch_of(first_port, "wa");
  const auto b = epoch_of(second_port, "wb");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_GE(std::min(*a, *b), 1u);
  EXPECT_EQ(cluster::metadata_epoch_in_body(read_file(ha + "/epoch")), std::max(*a, *b));
  EXPECT_EQ(first.stop(), std::optional<int>(0));
  EXPECT_EQ(second.stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace rivul::testing
