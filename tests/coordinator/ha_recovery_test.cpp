// Taking over an HA directory, each coordinator and worker a child process
// of this binary on loopback: a new coordinator resubmits the jobs the
// directory's manifests describe in id order under their ids, each from the
// restore point its checkpoint markers allow, parks one short of slots until
// a worker brings some, numbers new jobs above every id the directory
// records, and two coordinators taking the directory at once hold distinct
// epochs.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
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
#include "cluster/job_planner.h"
#include "cluster/operator_registry.h"
#include "ha/checkpoint_markers.h"
#include "ha/coordination_store.h"
#include "coordinator/ha_records.h"
#include "state/state_backend_factory.h"
#include "support/scripted_worker.h"
#include "support/staged_snapshot.h"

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

// A paced job whose sink commits in two phases: its commits need confirming.
cluster::JobGraphSpec confirming_job(const std::string& sink_dir) {
  cluster::JobGraphSpec graph;
  graph.name = "confirming";
  graph.ops = {
      job_op("src", "int64_range_source", {}, 1, "int64", {{"count", "100000000"}, {"delay_ms", "5"}}),
      job_op("text", "int64_to_string", {"src"}, 1, "string", {}),
      job_op("sink", "file_2pc_sink_string", {"text"}, 1, "string", {{"dir", sink_dir}}),
  };
  return graph;
}

// Jobs that completed checkpoints 4 and 5 and confirmed 4, each in its own
// checkpoint directory. The job whose commits need no confirming restores
// from 5. Of the two whose commits do, the one whose checkpoint 5 left no
// snapshot to tell what it staged restores from 4; the one whose snapshot of
// 5 staged nothing outside restores from 5, which the walk confirms.
TEST(HaRecoveryTest, ARecoveredJobRestoresFromTheCheckpointItsMarkersAndTheWalkAllow) {
  struct Case {
    std::uint64_t job;
    bool confirming;
    bool snapshot_of_5;
    std::uint64_t restore;
  };
  const std::vector<Case> cases = {{4, false, false, 5}, {5, true, false, 4}, {6, true, true, 5}};
  TempDir dir;
  const std::string ha = dir / "ha";
  const auto ckpt = [&](std::uint64_t job) { return dir / ("ckpt-" + std::to_string(job)); };
  for (const Case& c : cases) {
    const std::string out = dir / ("out-" + std::to_string(c.job));
    const cluster::JobGraphSpec graph = c.confirming ? confirming_job(out) : endless_job(out);
    std::vector<std::uint32_t> participants;
    for (const auto& task : cluster::plan_job(graph, cluster::OperatorRegistry::default_instance()).tasks)
      participants.push_back(task.subtask_idx);
    const auto store = cluster::make_coordination_store(ckpt(c.job));
    for (const std::uint64_t id : {4u, 5u})
      store->put(cluster::completed_marker_key(c.job, id), cluster::completed_marker_body(c.job, id, 1, participants));
    store->put(cluster::confirmed_marker_key(c.job, 4), "job=" + std::to_string(c.job) + "\ncheckpoint=4\n");
    if (c.snapshot_of_5)
      for (const std::uint32_t s : participants)
        write_staged_snapshot(fs::path(state_dir_for(ckpt(c.job), 1, s)) / "checkpoint-5.snap", 5, {});

    cluster::JobManifestInput manifest;
    manifest.graph_json = graph.to_json();
    manifest.checkpoint.checkpoint_dir = ckpt(c.job);
    manifest.checkpoint.interval_ms = 60000;
    manifest.requires_commit_confirmation = c.confirming;
    cluster::persist_job_manifest_(ha, c.job, manifest);
  }

  ChildProcess coordinator("coordinator", {{"ha_dir", ha},
                                           {"recover", "1"},
                                           {"recovery_settle_ms", "300"},
                                           {"recovery_settle_max_ms", "500"},
                                           {"heartbeat_timeout_ms", "60000"}});
  const std::uint16_t port = start_coordinator_child(coordinator);
  ASSERT_NE(port, 0);
  cluster::ScriptedWorker worker(port, "w", 12);
  std::map<std::uint64_t, std::pair<std::string, std::uint64_t>> restored;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto deploy = worker.next(cluster::MessageKind::Deploy, cluster::decode_deploy);
    ASSERT_TRUE(deploy) << "deploys seen: " << i;
    restored[deploy->job_id] = {deploy->restore_from_dir, deploy->restore_checkpoint_id};
  }
  ASSERT_TRUE(coordinator.wait_for_line("RIVUL_CHILD_RECOVERED", 30s));

  for (const Case& c : cases) {
    const std::string id = std::to_string(c.job);
    SCOPED_TRACE("job " + id);
    EXPECT_EQ(restored[c.job], std::make_pair(ckpt(c.job), c.restore));
    EXPECT_TRUE(coordinator.wait_for_line("recovered job_id=" + id + " restore_from_ckpt=" + std::to_string(c.restore),
                                          10s));
    const bool advanced = c.confirming && c.restore == 5;
    EXPECT_EQ(coordinator.count_lines("job_id=" + id + " restore point advanced by in-doubt resolution: checkpoint 4 -> 5"),
              advanced ? 1u : 0u);
    EXPECT_EQ(cluster::make_coordination_store(ckpt(c.job))->exists(cluster::confirmed_marker_key(c.job, 5)), advanced);
  }
}

// A submission to a coordinator child over the client protocol; the job id,
// 0 when refused.
std::uint64_t submit_to(std::uint16_t port, const cluster::JobGraphSpec& graph) {
  ControlPeer client(port);
  if (!client.send(cluster::MessageKind::ClientHello, make_client_hello(""))) return 0;
  cluster::SubmitJobMsg submit;
  submit.graph_json = graph.to_json();
  if (!client.send(cluster::MessageKind::SubmitJob, submit)) return 0;
  const auto ack = client.expect(cluster::MessageKind::SubmitJobAck, cluster::decode_submit_job_ack);
  EXPECT_TRUE(ack && ack->accepted) << (ack ? ack->error : "no answer");
  return ack && ack->accepted ? ack->job_id : 0;
}

// The ids with a manifest in the HA directory.
std::set<std::uint64_t> manifest_ids(const std::string& ha) {
  std::set<std::uint64_t> ids;
  for (const std::string& key : cluster::make_coordination_store(ha)->list("jobs")) {
    const fs::path path(key);
    if (path.filename() == "manifest.json") ids.insert(std::stoull(path.parent_path().filename().string()));
  }
  return ids;
}

// The directory holds running jobs 3 (four slots) and 7 (two) and finished
// job 8. Job 3 waits for room while 7 runs and a client submits a job: that
// job takes an id above every one the directory records, and 3 runs under
// its own id once room comes, leaving no manifest behind. A later takeover
// recovers each job once.
TEST(HaRecoveryTest, NewJobsAreNumberedAboveTheDirectorysIdsAndARecoveredJobKeepsItsOwn) {
  TempDir dir;
  const std::string ha = dir / "ha";
  std::map<std::uint64_t, std::string> graphs;
  for (const std::uint64_t id : {3u, 7u, 8u}) {
    cluster::JobGraphSpec graph = endless_job(dir / ("out-" + std::to_string(id)));
    if (id == 3) {
      for (auto& op : graph.ops) op.parallelism = 2;
    }
    graphs[id] = graph.to_json();
    cluster::JobManifestInput manifest;
    manifest.graph_json = graphs[id];
    cluster::persist_job_manifest_(ha, id, manifest);
  }
  const auto store = cluster::make_coordination_store(ha);
  store->put("jobs/8/TERMINAL", cluster::terminal_marker_body("ok"));
  store->remove("jobs/8/manifest.json");
  cluster::CompletedJobRecord finished;
  finished.job_id = 8;
  finished.status = "ok";
  cluster::persist_history_record_(ha, finished, 1);
  const std::string history_of_8 = *store->get("history/8.json");

  auto first = std::make_unique<ChildProcess>("coordinator", ChildArgs{{"ha_dir", ha},
                                                                       {"recover", "1"},
                                                                       {"recovery_settle_ms", "300"},
                                                                       {"recovery_settle_max_ms", "500"}});
  const std::uint16_t port = start_coordinator_child(*first);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(first->wait_for_line("RIVUL_CHILD_RECOVERED", 30s));
  const auto worker_args = [](const char* id, std::uint16_t to, const char* slots) {
    return ChildArgs{{"id", id}, {"port", std::to_string(to)}, {"slots", slots}};
  };
  std::vector<std::unique_ptr<ChildProcess>> workers;
  workers.push_back(std::make_unique<ChildProcess>("worker", worker_args("w1", port, "2")));
  ASSERT_TRUE(workers.back()->wait_for_line("RIVUL_CHILD_REGISTERED", 30s));
  ASSERT_TRUE(wait_until([&] { return recovered_ids(*first) == std::vector<std::uint64_t>{7}; }, 30s));

  // Room for the client's job only.
  workers.push_back(std::make_unique<ChildProcess>("worker", worker_args("w2", port, "2")));
  ASSERT_TRUE(workers.back()->wait_for_line("RIVUL_CHILD_REGISTERED", 30s));
  EXPECT_EQ(submit_to(port, endless_job(dir / "out-new")), 9u);

  workers.push_back(std::make_unique<ChildProcess>("worker", worker_args("w3", port, "4")));
  ASSERT_TRUE(workers.back()->wait_for_line("RIVUL_CHILD_REGISTERED", 30s));
  ASSERT_TRUE(wait_until([&] { return recovered_ids(*first).size() == 2; }, 30s));
  EXPECT_EQ(recovered_ids(*first), (std::vector<std::uint64_t>{7, 3}));
  const auto jobs = coordinator_child_jobs(*first);
  ASSERT_TRUE(jobs);
  EXPECT_EQ(id_set(*jobs), (std::set<std::uint64_t>{3, 7, 9}));
  EXPECT_EQ(manifest_ids(ha), (std::set<std::uint64_t>{3, 7, 9}));
  EXPECT_EQ(cluster::read_string_field(store->get("jobs/3/manifest.json").value_or(""), "graph_json"), graphs[3]);
  EXPECT_EQ(store->list("jobs/8"), std::vector<std::string>{"jobs/8/TERMINAL"});
  EXPECT_EQ(store->get("history/8.json"), history_of_8);

  // The coordinator dies with its workers; the next one finds each job once.
  first->signal(SIGKILL);
  EXPECT_EQ(first->wait_exit(10s), std::optional<int>(128 + SIGKILL));
  workers.clear();
  ChildProcess second("coordinator", {{"ha_dir", ha},
                                      {"recover", "1"},
                                      {"recovery_settle_ms", "300"},
                                      {"recovery_settle_max_ms", "500"}});
  const std::uint16_t second_port = start_coordinator_child(second);
  ASSERT_NE(second_port, 0);
  ASSERT_TRUE(second.wait_for_line("RIVUL_CHILD_RECOVERED", 30s));
  ChildProcess w4("worker", worker_args("w4", second_port, "8"));
  ASSERT_TRUE(w4.wait_for_line("RIVUL_CHILD_REGISTERED", 30s));
  ASSERT_TRUE(wait_until([&] { return recovered_ids(second).size() == 3; }, 30s));
  EXPECT_EQ(recovered_ids(second), (std::vector<std::uint64_t>{3, 7, 9}));
  const auto second_jobs = coordinator_child_jobs(second);
  ASSERT_TRUE(second_jobs);
  EXPECT_EQ(id_set(*second_jobs), (std::set<std::uint64_t>{3, 7, 9}));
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
