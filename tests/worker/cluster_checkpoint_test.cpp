// Checkpoints of a job on a cluster: a coordinator and two workers, each a
// child process of this binary on loopback, run a paced bounded integer job
// with a checkpoint directory and a 100 ms interval. Every checkpoint is on
// record before its barrier, completes with its marker before its commit,
// the sources' final checkpoint ends the job, and the output is whole; a
// final checkpoint that never completes fails its source after the commit
// wait and the restarted run ends the job. Into a two-phase file sink the
// output is exactly once, also across that restart, and each checkpoint's
// COMPLETED marker is written before its commit broadcast; a sink that must
// confirm its commits has each confirmation recorded after the broadcast.
// Two source subtasks on one worker end on one final checkpoint.
// Workers keeping one checkpoint purge the snapshots and commit receipts
// below the latest confirmed checkpoint as later commits arrive.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "cluster/built_in_factories.h"
#include "cluster/job_graph.h"
#include "common/child_process.h"
#include "common/cluster_jobs.h"
#include "common/control_peer.h"
#include "common/coordinator_child.h"
#include "common/temp_dir.h"
#include "common/wait.h"
#include "common/worker_child.h"
#include "control/client_messages.h"
#include "connectors/capabilities/capability.h"
#include "connectors/line_file_connectors.h"
#include "ha/checkpoint_markers.h"
#include "ha/coordination_store.h"
#include "coordinator/checkpoint_ids.h"
#include "plugin/plugin_impl.h"

namespace rivul::testing {
namespace {

using namespace std::chrono_literals;

// A two-phase sink that must confirm its commits: the two-phase line sink
// under a connector declared not exempt from confirmation. Both processes
// declare it, so the coordinator waits for its confirmations.
constexpr char kConfirmingSink[] = "confirming_2pc_sink_string";
void declare_confirming_sink() {
  cluster::ensure_built_ins_registered();
  auto caps = *connectors::CapabilityRegistry::instance().find("file_2pc");
  caps.name = "confirming_2pc";
  caps.commit_confirmation_exempt = false;
  connectors::CapabilityRegistry::instance().declare(caps);
  plugin::PluginRegistry registry;
  registry.register_sink<std::string>(kConfirmingSink, connectors::make_file_2pc_sink_string);
}

const bool kCoordinatorRole = register_child_role("checkpoint_coordinator", [](const ChildArgs& args) {
  declare_confirming_sink();
  return run_coordinator_child(args);
});
const bool kWorkerRole = register_child_role("checkpoint_worker", [](const ChildArgs& args) {
  declare_confirming_sink();
  return run_worker_child(args);
});

// The names of the events in the trace files of `dir`, per event name the
// lines that carry it.
std::map<std::string, std::vector<std::string>> trace_events(const std::filesystem::path& dir) {
  std::map<std::string, std::vector<std::string>> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find("\"event\":\"");
      if (at == std::string::npos) continue;
      const auto start = at + 9;
      out[line.substr(start, line.find('"', start) - start)].push_back(line);
    }
  }
  return out;
}

struct PacedRun {
  bool stalled = false;      // the first final checkpoint never completes
  bool two_phase = false;    // into the two-phase file sink
  bool kill_worker = false;  // the second worker is killed once a checkpoint completed
  bool confirming = false;   // the two-phase sink confirms its commits
  bool one_worker = false;   // every subtask on the first worker
  std::uint64_t count = 600;
  // Runs while the job does, once it was accepted; `port` is the coordinator's.
  std::function<void(std::uint64_t job, std::uint16_t port)> while_running = {};
};

// Runs the paced job on a fresh cluster whose processes get `env`; the job's
// id lands in `job_out` when given.
void run_paced_job(const TempDir& dir, const std::vector<std::string>& env, PacedRun run,
                   std::uint64_t* job_out = nullptr);

TEST(ClusterCheckpointTest, APacedBoundedJobCheckpointsCommitsAndEndsWithItsFinalCheckpoint) {
  TempDir dir;
  const std::string trace_dir = dir / "trace";
  run_paced_job(dir, {"RIVUL_PROTOCOL_TRACE_DIR=" + trace_dir}, {});
}

// Both source subtasks on one worker end on one final checkpoint, and the
// two-phase sink publishes every record.
TEST(ClusterCheckpointTest, TwoSourceSubtasksOnOneWorkerShareOneFinalCheckpoint) {
  TempDir dir;
  run_paced_job(dir, {"RIVUL_PROTOCOL_TRACE_DIR=" + (dir / "trace")}, {.two_phase = true, .one_worker = true});
}

TEST(ClusterCheckpointTest, AFinalCheckpointThatNeverCommitsFailsItsSourceAndTheRestartEndsTheJob) {
  TempDir dir;
  const std::string trace_dir = dir / "trace";
  run_paced_job(dir,
                {"RIVUL_PROTOCOL_TRACE_DIR=" + trace_dir, "RIVUL_TEST_STALL_FIRST_FINAL_CKPT=1",
                 "RIVUL_EOS_FINAL_CKPT_TIMEOUT_MS=3000"},
                {.stalled = true});
}

// The position of the first line with `event` and checkpoint `ckpt` in the
// first trace file whose name starts with `process` that has one; npos when
// there is none.
std::size_t trace_position(const std::filesystem::path& dir, const std::string& process, const std::string& event,
                           std::uint64_t ckpt) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().rfind(process, 0) != 0) continue;
    std::ifstream in(entry.path());
    std::size_t at = 0;
    for (std::string line; std::getline(in, line); ++at) {
      if (line.find("\"event\":\"" + event + "\"") != std::string::npos &&
          line.find("\"ckpt\":" + std::to_string(ckpt) + ",") != std::string::npos)
        return at;
    }
  }
  return std::string::npos;
}
std::size_t coordinator_trace_position(const std::filesystem::path& dir, const std::string& event, std::uint64_t ckpt) {
  return trace_position(dir, "coordinator-", event, ckpt);
}

TEST(ClusterCheckpointTest, ATwoPhaseSinkPublishesOnCommitAndKeepsExactlyOnceAcrossARestart) {
  for (const bool stalled : {false, true}) {
    SCOPED_TRACE(stalled ? "stalled final checkpoint" : "plain");
    TempDir dir;
    std::vector<std::string> env = {"RIVUL_PROTOCOL_TRACE_DIR=" + (dir / "trace")};
    if (stalled) {
      env.push_back("RIVUL_TEST_STALL_FIRST_FINAL_CKPT=1");
      env.push_back("RIVUL_EOS_FINAL_CKPT_TIMEOUT_MS=3000");
    }
    run_paced_job(dir, env, {.stalled = stalled, .two_phase = true});
  }
}

TEST(ClusterCheckpointTest, AConfirmingTwoPhaseSinkHasEachCheckpointConfirmedAfterItsCommit) {
  TempDir dir;
  run_paced_job(dir, {"RIVUL_PROTOCOL_TRACE_DIR=" + (dir / "trace")}, {.two_phase = true, .confirming = true});
}

TEST(ClusterCheckpointTest, AWorkerKilledMidJobRestartsItFromItsCheckpointsWithTheSameOutput) {
  TempDir dir;
  run_paced_job(dir, {"RIVUL_PROTOCOL_TRACE_DIR=" + (dir / "trace")}, {.two_phase = true, .kill_worker = true});
}

// The checkpoint ids of the state snapshots ("checkpoint-<c>.snap") under
// `ckpt` and of the commit receipts ("sub<N>-<c>") of `job`.
struct HeldIds {
  std::multiset<std::uint64_t> snapshots;
  std::multiset<std::uint64_t> receipts;
};
HeldIds held_ids(const std::filesystem::path& ckpt, std::uint64_t job) {
  HeldIds out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(ckpt, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::uint64_t id = 0;
    if (name.starts_with("checkpoint-") && name.ends_with(".snap") &&
        std::sscanf(name.c_str(), "checkpoint-%" SCNu64, &id) == 1)
      out.snapshots.insert(id);
  }
  for (auto it = std::filesystem::directory_iterator(cluster::commit_receipt_dir_for(ckpt.string(), job), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto dash = name.find('-');
    if (name.starts_with("sub") && dash != std::string::npos && name.find('.') == std::string::npos)
      out.receipts.insert(std::stoull(name.substr(dash + 1)));
  }
  return out;
}

// The checkpoint of the latest commit broadcast of the coordinator's trace
// but `skip` newer ones, and the latest checkpoint confirmed before it:
// the floor that broadcast told the workers to purge below.
std::pair<std::uint64_t, std::uint64_t> broadcast_and_floor(const std::filesystem::path& trace_dir, std::size_t skip) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  std::uint64_t floor = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(trace_dir, ec)) {
    if (!entry.path().filename().string().starts_with("coordinator-")) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find("\"ckpt\":");
      if (at == std::string::npos || line.back() != '}') continue;  // a line still being written
      const std::uint64_t id = std::stoull(line.substr(at + 7));
      if (line.find("\"event\":\"WriteConfirmed\"") != std::string::npos) floor = std::max(floor, id);
      if (line.find("\"event\":\"Broadcast\"") != std::string::npos &&
          line.find("\"withheld\":false") != std::string::npos)
        seen.emplace_back(id, floor);
    }
  }
  if (seen.size() <= skip) return {0, 0};
  return seen[seen.size() - 1 - skip];
}

// With one retained checkpoint per worker, each commit past the twelfth
// leaves no snapshot or commit receipt below the latest confirmed
// checkpoint, and the confirmed restore point keeps a snapshot of every
// subtask. No sink of this job writes receipts, so the test leaves some.
TEST(ClusterCheckpointTest, RetentionPurgesSnapshotsAndReceiptsBelowTheLatestConfirmedCheckpoint) {
  TempDir dir;
  const std::filesystem::path ckpt = dir / "ckpt";
  const std::filesystem::path trace_dir = dir / "trace";
  constexpr std::uint64_t kFarAhead = 1'000'000;
  // Long enough for twelve confirmed checkpoints, one at a time, on a busy machine.
  PacedRun run{.two_phase = true, .confirming = true, .count = 6000};
  run.while_running = [&](std::uint64_t job, std::uint16_t) {
    const auto store = cluster::make_coordination_store(ckpt.string());
    for (const std::uint32_t sub : {4u, 5u})
      for (const std::uint64_t id : std::initializer_list<std::uint64_t>{1, 2, 3, 11, kFarAhead})
        store->put(cluster::commit_receipt_key(job, sub, id), "committed");
    ASSERT_TRUE(wait_until([&] { return cluster::latest_marker_id_on_disk(ckpt, job, "CONFIRMED-") >= 12; }, 90s));
    // A broadcast's purge runs once its frame reaches each worker; the one
    // before the latest has had time to, and floors only rise.
    std::pair<std::uint64_t, std::uint64_t> commit;
    HeldIds held;
    EXPECT_TRUE(wait_until(
        [&] {
          commit = broadcast_and_floor(trace_dir, 1);
          held = held_ids(ckpt, job);
          return commit.first >= 12 && commit.second >= 12 && !held.snapshots.empty() &&
                 *held.snapshots.begin() >= commit.second && held.receipts == std::multiset{kFarAhead, kFarAhead};
        },
        30s))
        << "commit " << commit.first << " floor " << commit.second << " snapshots "
        << ::testing::PrintToString(held.snapshots) << " receipts " << ::testing::PrintToString(held.receipts);
  };
  std::uint64_t job = 0;
  run_paced_job(dir, {"RIVUL_PROTOCOL_TRACE_DIR=" + trace_dir.string()}, run, &job);
  if (::testing::Test::HasFatalFailure()) return;

  // Once the job ended, its latest confirmed checkpoint keeps a snapshot of
  // each of its six subtasks, and nothing below the floor the commit before
  // it named is left.
  const std::uint64_t confirmed = cluster::latest_marker_id_on_disk(ckpt, job, "CONFIRMED-");
  const HeldIds held = held_ids(ckpt, job);
  EXPECT_EQ(held.snapshots.count(confirmed), 6u) << ::testing::PrintToString(held.snapshots);
  ASSERT_FALSE(held.snapshots.empty());
  EXPECT_GE(*held.snapshots.begin(), broadcast_and_floor(trace_dir, 1).second);
  EXPECT_EQ(held.receipts, (std::multiset{kFarAhead, kFarAhead}));
}

// Two savepoints asked for over the client protocol while the job runs on
// workers keeping one checkpoint: each completes with its marker, and its
// snapshots outlive the purges of every later commit, which take the
// periodic checkpoint before them.
TEST(ClusterCheckpointTest, SavepointSnapshotsOutliveTheRetentionPurgesOfLaterCommits) {
  TempDir dir;
  const std::filesystem::path ckpt = dir / "ckpt";
  std::vector<std::uint64_t> ids;
  PacedRun run{.count = 3000};
  run.while_running = [&](std::uint64_t job, std::uint16_t port) {
    ASSERT_TRUE(wait_until([&] { return cluster::latest_marker_id_on_disk(ckpt, job, "COMPLETED-") >= 2; }, 90s));
    ControlPeer client(port);
    ASSERT_TRUE(client.send(cluster::MessageKind::ClientHello, make_client_hello("")));
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(client.send(cluster::MessageKind::Savepoint, cluster::SavepointMsg{job, 60000}));
      const auto answer = client.expect(cluster::MessageKind::SavepointAck, cluster::decode_savepoint_ack, 90s);
      ASSERT_TRUE(answer);
      const auto& ack = *answer;
      ASSERT_TRUE(ack.ok) << ack.message;
      EXPECT_EQ(ack.message, "savepoint complete");
      EXPECT_EQ(ack.checkpoint_dir, ckpt.string());
      EXPECT_TRUE(std::filesystem::exists(ckpt / ("_jobs/" + std::to_string(job) + "/COMPLETED-" +
                                                  std::to_string(ack.checkpoint_id))));
      if (!ids.empty()) { EXPECT_GT(ack.checkpoint_id, ids.back()); }
      ids.push_back(ack.checkpoint_id);
    }
  };
  std::uint64_t job = 0;
  run_paced_job(dir, {"RIVUL_PROTOCOL_TRACE_DIR=" + (dir / "trace")}, run, &job);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_GE(ids[0], 3u);

  const std::uint64_t completed = cluster::latest_marker_id_on_disk(ckpt, job, "COMPLETED-");
  ASSERT_GT(completed, ids[1]);
  const HeldIds held = held_ids(ckpt, job);
  EXPECT_GT(held.snapshots.count(ids[0]), 0u) << ::testing::PrintToString(held.snapshots);
  EXPECT_EQ(held.snapshots.count(ids[1]), held.snapshots.count(ids[0])) << ::testing::PrintToString(held.snapshots);
  EXPECT_EQ(held.snapshots.count(ids[0] - 1), 0u) << ::testing::PrintToString(held.snapshots);
}

void run_paced_job(const TempDir& dir, const std::vector<std::string>& env, PacedRun run, std::uint64_t* job_out) {
  const bool stalled = run.stalled, two_phase = run.two_phase, kill_worker = run.kill_worker,
             confirming = run.confirming;
  const std::uint64_t kCount = run.count;
  const std::string trace_dir = dir / "trace";
  ChildProcess coordinator("checkpoint_coordinator", {}, env);
  const std::uint16_t port = start_coordinator_child(coordinator);
  ASSERT_NE(port, 0);
  const auto worker_args = [&](const char* id) {
    return ChildArgs{{"id", id}, {"port", std::to_string(port)}, {"slots", "6"}, {"retained_checkpoints", "1"}};
  };
  ChildProcess w1("checkpoint_worker", worker_args("w1"), env);
  std::optional<ChildProcess> w2;
  if (!run.one_worker) w2.emplace("checkpoint_worker", worker_args("w2"), env);
  ASSERT_TRUE(w1.wait_for_line("RIVUL_CHILD_REGISTERED"));
  if (w2) { ASSERT_TRUE(w2->wait_for_line("RIVUL_CHILD_REGISTERED")); }

  const std::string sink = dir / "out";
  cluster::JobGraphSpec graph;
  graph.name = "paced";
  graph.ops = {
      job_op("src", "int64_range_source", {}, 2, "int64", {{"count", std::to_string(kCount)}, {"delay_ms", "2"}}),
      job_op("sink", "file_int64_sink", {"src"}, 2, "int64", {{"path", sink}}),
  };
  if (two_phase) {
    graph.ops.pop_back();
    graph.ops.push_back(job_op("text", "int64_to_string", {"src"}, 2, "string", {}));
    graph.ops.push_back(
        job_op("sink", confirming ? kConfirmingSink : "file_2pc_sink_string", {"text"}, 2, "string", {{"dir", sink}}));
  }
  cluster::SubmitJobMsg submit;
  submit.graph_json = graph.to_json();
  submit.checkpoint.checkpoint_dir = dir / "ckpt";
  submit.checkpoint.interval_ms = 100;

  ControlPeer client(port);
  ASSERT_TRUE(client.send(cluster::MessageKind::ClientHello, make_client_hello("")));
  ASSERT_TRUE(client.send(cluster::MessageKind::SubmitJob, submit));
  const auto ack = client.expect(cluster::MessageKind::SubmitJobAck, cluster::decode_submit_job_ack);
  ASSERT_TRUE(ack);
  ASSERT_TRUE(ack->accepted) << ack->error;
  const std::uint64_t job = ack->job_id;
  if (job_out != nullptr) *job_out = job;
  if (run.while_running) run.while_running(job, port);
  if (kill_worker) {
    ASSERT_TRUE(wait_until([&] { return cluster::latest_marker_id_on_disk(dir / "ckpt", job, "COMPLETED-") >= 1; }, 30s));
    ASSERT_TRUE(w2);
    w2->signal(SIGKILL);
  }
  const auto done = client.expect(cluster::MessageKind::JobCompleted, cluster::decode_job_completed, 90s);
  ASSERT_TRUE(done);
  std::string errors;
  for (const auto& e : done->errors) errors += e + "\n";
  EXPECT_TRUE(done->ok) << errors;

  // Every record once, over the sink's two files.
  std::multiset<std::int64_t> seen;
  if (two_phase) {
    seen = published_numbers(std::filesystem::path(sink) / "committed");
  } else {
    for (const char* suffix : {".0", ".1"}) {
      std::ifstream in(sink + suffix);
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) seen.insert(std::stoll(line));
    }
  }
  std::multiset<std::int64_t> expected;
  for (std::uint64_t i = 1; i <= kCount; ++i) expected.insert(static_cast<std::int64_t>(i));
  if (!stalled || two_phase) {
    EXPECT_EQ(seen, expected);
  } else {
    // The rewind re-emits into a sink that is not transactional: every
    // record at least once.
    EXPECT_EQ(std::set<std::int64_t>(seen.begin(), seen.end()), std::set<std::int64_t>(expected.begin(), expected.end()));
  }

  // Completed checkpoints left their markers; ids were on record first.
  const std::string ckpt = dir / "ckpt";
  const std::uint64_t completed = cluster::latest_marker_id_on_disk(ckpt, job, "COMPLETED-");
  EXPECT_GE(completed, 2u);
  EXPECT_GE(cluster::latest_triggered_id_on_disk(ckpt, job), completed);
  const std::string body_text = read_file(ckpt + "/_jobs/" + std::to_string(job) + "/COMPLETED-" + std::to_string(completed));
  EXPECT_EQ(body_text, "job=" + std::to_string(job) + "\ncheckpoint=" + std::to_string(completed) +
                           "\ngeneration=" + (two_phase ? "1\nsubtasks=0,1,2,3,4,5\n" : "1\nsubtasks=0,1,2,3\n"));

  // Both sources ended on the run's one final checkpoint; a stalled one
  // failed its source, and the restarted run took a final checkpoint of its own.
  const std::string j = std::to_string(job);
  if (kill_worker) {
    EXPECT_EQ(coordinator.count_lines("job_id=" + j + " awaiting_restart (attempt 1/10) drain_expected="), 1u);
    EXPECT_GE(w1.count_lines("job_id=" + j + " cancel received"), 1u);
    EXPECT_GE(coordinator.count_lines("job_id=" + j + " final_id="), 1u);
  } else if (stalled) {
    // A loaded machine may let a later final checkpoint miss the timeout too:
    // that is one more restart, never fewer than the stall's own.
    EXPECT_GE(coordinator.count_lines("job_id=" + j + " final_id="), 2u);
  } else {
    EXPECT_EQ(coordinator.count_lines("job_id=" + j + " final_id="), 1u);
  }
  const std::string timeout_text = "source EOS final checkpoint did not commit within timeout";
  EXPECT_EQ(w1.count_lines(timeout_text) + (w2 ? w2->count_lines(timeout_text) : 0) > 0, stalled);

  ASSERT_EQ(coordinator.stop(), 0);
  ASSERT_EQ(w1.stop(), 0);
  if (kill_worker) {
    w2->wait_exit(20s);
  } else if (w2) {
    ASSERT_EQ(w2->stop(), 0);
  }
  auto events = trace_events(trace_dir);
  for (const char* name : {"Trigger", "DeliverBarrier", "SubtaskAck", "WriteCompleted", "Broadcast"})
    EXPECT_FALSE(events.count(name) == 0 || events.at(name).empty()) << name;
  if (two_phase) {
    // The sinks confirm what they published; the built-in two-phase file
    // sink is declared exempt from confirmation, so the coordinator records
    // no CONFIRMED marker for it.
    EXPECT_FALSE(events.count("SinkConfirm") == 0 || events.at("SinkConfirm").empty());
    const std::uint64_t confirmed = cluster::latest_marker_id_on_disk(ckpt, job, "CONFIRMED-");
    if (confirming) {
      // Each step of one checkpoint, in order on the coordinator: its id is
      // triggered, every subtask acknowledges, the marker is written before
      // the broadcast, both sinks confirm and the confirmation is recorded.
      ASSERT_GE(confirmed, 1u);
      EXPECT_EQ(read_file(ckpt + "/_jobs/" + j + "/CONFIRMED-" + std::to_string(confirmed)),
                "job=" + j + "\ncheckpoint=" + std::to_string(confirmed) + "\n");
      std::size_t acks = 0;
      std::set<std::string> confirming_subtasks;
      for (const std::string& line : events["SubtaskAck"])
        if (line.find("\"ckpt\":" + std::to_string(confirmed) + ",") != std::string::npos) ++acks;
      for (const std::string& line : events["SinkConfirm"]) {
        if (line.find("\"ckpt\":" + std::to_string(confirmed) + ",") == std::string::npos &&
            line.find("\"ckpt\":" + std::to_string(confirmed) + "}") == std::string::npos)
          continue;
        const auto at = line.find("\"sub\":");
        confirming_subtasks.insert(line.substr(at, line.find(',', at) - at));
      }
      EXPECT_EQ(acks, 6u);
      // The sink's subtasks follow the source's and the converter's.
      EXPECT_TRUE(confirming_subtasks.count("\"sub\":4") == 1 && confirming_subtasks.count("\"sub\":5") == 1)
          << ::testing::PrintToString(confirming_subtasks);
      EXPECT_NE(trace_position(trace_dir, "", "DeliverBarrier", confirmed), std::string::npos);
      const std::size_t trigger = coordinator_trace_position(trace_dir, "Trigger", confirmed);
      const std::size_t written = coordinator_trace_position(trace_dir, "WriteCompleted", confirmed);
      const std::size_t broadcast = coordinator_trace_position(trace_dir, "Broadcast", confirmed);
      const std::size_t recorded = coordinator_trace_position(trace_dir, "WriteConfirmed", confirmed);
      EXPECT_LT(trigger, written);
      EXPECT_LT(written, broadcast);
      EXPECT_LT(broadcast, recorded);
      EXPECT_NE(recorded, std::string::npos);
    } else {
      EXPECT_EQ(confirmed, 0u);
    }
    const std::size_t written = coordinator_trace_position(trace_dir, "WriteCompleted", completed);
    const std::size_t broadcast = coordinator_trace_position(trace_dir, "Broadcast", completed);
    EXPECT_NE(written, std::string::npos);
    EXPECT_LT(written, broadcast);
  }
}

}  // namespace
}  // namespace rivul::testing
