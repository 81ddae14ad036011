// Checkpoints of a job on a cluster: a coordinator and two workers, each a
// child process of this binary on loopback, run a paced bounded integer job
// with a checkpoint directory and a 100 ms interval. Every checkpoint is on
// record before its barrier, completes with its marker before its commit,
// the sources' final checkpoint ends the job, and the output is whole; a
// final checkpoint that never completes fails its source after the commit
// wait and the restarted run ends the job.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "cluster/job_graph.h"
#include "common/child_process.h"
#include "common/cluster_jobs.h"
#include "common/control_peer.h"
#include "common/coordinator_child.h"
#include "common/temp_dir.h"
#include "common/worker_child.h"
#include "control/client_messages.h"
#include "coordinator/checkpoint_ids.h"

namespace rivul::testing {
namespace {

using namespace std::chrono_literals;

const bool kCoordinatorRole = register_child_role("checkpoint_coordinator", run_coordinator_child);
const bool kWorkerRole = register_child_role("checkpoint_worker", run_worker_child);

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

// Runs the paced job on a fresh cluster whose processes get `env`; with
// `stalled`, the first final checkpoint never completes.
void run_paced_job(const TempDir& dir, const std::vector<std::string>& env, bool stalled);

TEST(ClusterCheckpointTest, APacedBoundedJobCheckpointsCommitsAndEndsWithItsFinalCheckpoint) {
  TempDir dir;
  const std::string trace_dir = dir / "trace";
  run_paced_job(dir, {"RIVUL_PROTOCOL_TRACE_DIR=" + trace_dir}, false);
}

TEST(ClusterCheckpointTest, AFinalCheckpointThatNeverCommitsFailsItsSourceAndTheRestartEndsTheJob) {
  TempDir dir;
  const std::string trace_dir = dir / "trace";
  run_paced_job(dir,
                {"RIVUL_PROTOCOL_TRACE_DIR=" + trace_dir, "RIVUL_TEST_STALL_FIRST_FINAL_CKPT=1",
                 "RIVUL_EOS_FINAL_CKPT_TIMEOUT_MS=1500"},
                true);
}

void run_paced_job(const TempDir& dir, const std::vector<std::string>& env, bool stalled) {
  const std::string trace_dir = dir / "trace";
  ChildProcess coordinator("checkpoint_coordinator", {}, env);
  const std::uint16_t port = start_coordinator_child(coordinator);
  ASSERT_NE(port, 0);
  const auto worker_args = [&](const char* id) {
    return ChildArgs{{"id", id}, {"port", std::to_string(port)}, {"slots", "4"}};
  };
  ChildProcess w1("checkpoint_worker", worker_args("w1"), env);
  ChildProcess w2("checkpoint_worker", worker_args("w2"), env);
  ASSERT_TRUE(w1.wait_for_line("RIVUL_CHILD_REGISTERED"));
  ASSERT_TRUE(w2.wait_for_line("RIVUL_CHILD_REGISTERED"));

  constexpr std::uint64_t kCount = 600;
  const std::string sink = dir / "out";
  cluster::JobGraphSpec graph;
  graph.name = "paced";
  graph.ops = {
      job_op("src", "int64_range_source", {}, 2, "int64", {{"count", std::to_string(kCount)}, {"delay_ms", "2"}}),
      job_op("sink", "file_int64_sink", {"src"}, 2, "int64", {{"path", sink}}),
  };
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
  std::vector<std::byte> body;
  ASSERT_EQ(client.read_frame(body, 90s), ControlPeer::Read::frame);
  cluster::MessageReader reader(std::move(body));
  ASSERT_EQ(reader.read_u8(), static_cast<std::uint8_t>(cluster::MessageKind::JobCompleted));
  const auto done = cluster::decode_job_completed(reader);
  std::string errors;
  for (const auto& e : done.errors) errors += e + "\n";
  EXPECT_TRUE(done.ok) << errors;

  // Every record once, over the sink's two files.
  std::multiset<std::int64_t> seen;
  for (const char* suffix : {".0", ".1"}) {
    std::ifstream in(sink + suffix);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) seen.insert(std::stoll(line));
  }
  std::multiset<std::int64_t> expected;
  for (std::uint64_t i = 1; i <= kCount; ++i) expected.insert(static_cast<std::int64_t>(i));
  if (!stalled) {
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
                           "\ngeneration=1\nsubtasks=0,1,2,3\n");

  // Both sources ended on the run's one final checkpoint; a stalled one
  // failed its source, and the restarted run took a final checkpoint of its own.
  EXPECT_EQ(coordinator.count_lines("job_id=" + std::to_string(job) + " final_id="), stalled ? 2u : 1u);
  const std::string timeout_text = "source EOS final checkpoint did not commit within timeout";
  EXPECT_EQ(w1.count_lines(timeout_text) + w2.count_lines(timeout_text) > 0, stalled);

  ASSERT_EQ(coordinator.stop(), 0);
  ASSERT_EQ(w1.stop(), 0);
  ASSERT_EQ(w2.stop(), 0);
  const auto events = trace_events(trace_dir);
  for (const char* name : {"Trigger", "DeliverBarrier", "SubtaskAck", "WriteCompleted", "Broadcast"})
    EXPECT_FALSE(events.count(name) == 0 || events.at(name).empty()) << name;
}

}  // namespace
}  // namespace rivul::testing
