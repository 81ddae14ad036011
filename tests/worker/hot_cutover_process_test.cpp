// An operator rescaled in place on a cluster: a coordinator and three workers,
// each a child process of this binary on loopback with the local data plane
// off, run a paced keyed job into the two-phase file sink while a client
// takes its keyed operator from 2 to 4 subtasks. The cutover runs through
// its phases without a redeploy of the job and the sink publishes every
// record once, also when a worker is killed right after the cutover (the
// restart restores the new subtasks from the cutover checkpoint), when an
// arm worker is killed mid-cutover and when one stands still past the phase
// timeout (both fall back to a replan at 4).

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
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
#include "coordinator/checkpoint_ids.h"

namespace rivul::testing {
namespace {

using namespace std::chrono_literals;


struct Rescale {
  const char* name;
  std::string phase_timeout_ms = "60000";
  std::int64_t interval_ms = 100;
  std::uint64_t count = 6000;
  // Between the job's first completed checkpoint and the request.
  std::function<void(ChildProcess& victim)> before_request = [](ChildProcess&) {};
  // After the request was accepted; the coordinator's log is at hand.
  std::function<void(ChildProcess& coordinator, ChildProcess& victim, const std::string& job)> after_request;
  bool hot = true;  // the cutover completes, else it is aborted for a replan
  // Edges between subtasks of one worker go through its local data plane,
  // read straight by the unions behind them, instead of over loopback.
  bool local_data_plane = false;
};

void PrintTo(const Rescale& run, std::ostream* os) { *os << run.name; }

void run_rescaled_job(const TempDir& dir, const Rescale& run) {
  const std::vector<std::string> env{run.local_data_plane ? "RIVUL_DISABLE_LOCAL_DATA_PLANE=0"
                                                          : "RIVUL_DISABLE_LOCAL_DATA_PLANE=1"};
  ChildProcess coordinator("coordinator", {{"hot_cutover_phase_timeout_ms", run.phase_timeout_ms}}, env);
  const std::uint16_t port = start_coordinator_child(coordinator);
  ASSERT_NE(port, 0);
  std::vector<std::unique_ptr<ChildProcess>> workers;
  for (const char* id : {"w1", "w2", "w3"}) {
    workers.push_back(std::make_unique<ChildProcess>(
        "worker", ChildArgs{{"id", id}, {"port", std::to_string(port)}, {"slots", "6"}}, env));
  }
  for (auto& w : workers) ASSERT_TRUE(w->wait_for_line("RIVUL_CHILD_REGISTERED"));

  // src (2) -> mul (2, keyed) -> text (3) -> sink (3): the edges around mul
  // are fan edges, so it can cut over in place.
  const std::string sink = dir / "out";
  cluster::JobGraphSpec graph;
  graph.name = "rescaled";
  cluster::OperatorSpec mul = job_op("mul", "multiply_int64", {"src"}, 2, "int64", {{"factor", "3"}}, "identity");
  mul.min_parallelism = 1;
  mul.max_parallelism = 8;
  graph.ops = {
      job_op("src", "int64_range_source", {}, 2, "int64", {{"count", std::to_string(run.count)}, {"delay_ms", "2"}}),
      mul,
      job_op("text", "int64_to_string", {"mul"}, 3, "string", {}),
      job_op("sink", "file_2pc_sink_string", {"text"}, 3, "string", {{"dir", sink}}),
  };
  cluster::SubmitJobMsg submit;
  submit.graph_json = graph.to_json();
  submit.checkpoint.checkpoint_dir = dir / "ckpt";
  submit.checkpoint.interval_ms = run.interval_ms;

  ControlPeer client(port);
  ASSERT_TRUE(client.send(cluster::MessageKind::ClientHello, make_client_hello("")));
  ASSERT_TRUE(client.send(cluster::MessageKind::SubmitJob, submit));
  const auto ack = client.expect(cluster::MessageKind::SubmitJobAck, cluster::decode_submit_job_ack);
  ASSERT_TRUE(ack);
  ASSERT_TRUE(ack->accepted) << ack->error;
  const std::uint64_t job = ack->job_id;
  const std::string j = std::to_string(job);
  ASSERT_TRUE(wait_until([&] { return cluster::latest_marker_id_on_disk(dir / "ckpt", job, "COMPLETED-") >= 2; }, 30s));

  ChildProcess& victim = *workers[1];
  ASSERT_NO_FATAL_FAILURE(run.before_request(victim));
  // A checkpoint's marker lands on disk just before the coordinator records
  // it, and a checkpoint that a late source skipped never completes: until a
  // completion is on record the request is refused with a text asking to
  // retry, as a client does.
  std::optional<cluster::RescaleOperatorAckMsg> answer;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    ASSERT_TRUE(client.send(cluster::MessageKind::RescaleOperator, cluster::RescaleOperatorMsg{job, "mul", 4}));
    answer = client.expect(cluster::MessageKind::RescaleOperatorAck, cluster::decode_rescale_operator_ack);
    ASSERT_TRUE(answer);
  } while (!answer->ok && answer->message.find("Retry once one has landed") != std::string::npos &&
           std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(answer->ok) << answer->message;
  EXPECT_EQ(answer->target_parallelism, 4u);
  ASSERT_TRUE(coordinator.wait_for_line("hot cutover armed job_id=" + j + " op_id=mul 2->4"));
  if (run.after_request) run.after_request(coordinator, victim, j);

  const auto done = client.expect(cluster::MessageKind::JobCompleted, cluster::decode_job_completed, 120s);
  ASSERT_TRUE(done);
  std::string errors;
  for (const auto& e : done->errors) errors += e + "\n";
  EXPECT_TRUE(done->ok) << errors;

  // What an unrescaled run publishes: every record once, tripled.
  std::multiset<std::int64_t> expected;
  for (std::uint64_t i = 1; i <= run.count; ++i) expected.insert(3 * static_cast<std::int64_t>(i));
  EXPECT_EQ(published_numbers(std::filesystem::path(sink) / "committed"), expected);

  const std::string prefix = "job_id=" + j + " op_id=mul";
  EXPECT_EQ(coordinator.count_lines("hot cutover complete " + prefix + " 2->4"), run.hot ? 1u : 0u);
  if (run.hot) {
    for (const std::string& line : {"hot cutover checkpoint triggered " + prefix, "hot cutover rebind dispatched " + prefix,
                                   "hot cutover deploy " + prefix + " new_parallelism=4",
                                   "complete " + prefix + " new_parallelism=4"})
      EXPECT_EQ(coordinator.count_lines(line), 1u) << line;
  } else {
    EXPECT_EQ(coordinator.count_lines("hot cutover ABORTED " + prefix), 1u);
    EXPECT_EQ(coordinator.count_lines("replanned job_id=" + j + " mul=2->4"), 1u);
  }
  ASSERT_EQ(coordinator.stop(), 0);
  for (auto& w : workers) w->stop();
}

class HotCutoverProcessTest : public ::testing::TestWithParam<Rescale> {};

TEST_P(HotCutoverProcessTest, TheSinkPublishesWhatAnUnrescaledRunWould) {
  TempDir dir;
  run_rescaled_job(dir, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Cluster, HotCutoverProcessTest,
    ::testing::Values(
        Rescale{.name = "InPlace",
                .after_request =
                    [](ChildProcess& coordinator, ChildProcess&, const std::string& j) {
                      ASSERT_TRUE(coordinator.wait_for_line("hot cutover complete job_id=" + j, 60s));
                      // Nothing of the job was redeployed for it.
                      EXPECT_EQ(coordinator.count_lines("job_id=" + j + " restore point:"), 0u);
                      EXPECT_EQ(coordinator.count_lines("whole-job restart"), 0u);
                    }},
        Rescale{.name = "InPlaceThroughTheLocalDataPlane",
                .after_request =
                    [](ChildProcess& coordinator, ChildProcess&, const std::string& j) {
                      ASSERT_TRUE(coordinator.wait_for_line("hot cutover complete job_id=" + j, 60s));
                      EXPECT_EQ(coordinator.count_lines("whole-job restart"), 0u);
                    },
                .local_data_plane = true},
        // Killed long before the next checkpoint is due: the restart
        // restores the new subtasks from C through their parents' block.
        Rescale{.name = "WorkerKilledAfterTheCutover",
                .interval_ms = 2000,
                .count = 12000,
                .after_request =
                    [](ChildProcess& coordinator, ChildProcess& victim, const std::string& j) {
                      const auto complete = coordinator.wait_for_line("hot cutover complete job_id=" + j, 60s);
                      victim.signal(SIGKILL);
                      ASSERT_TRUE(complete);
                      const auto at = complete->find("cutover_checkpoint=") + 19;
                      const std::string c = complete->substr(at, complete->find(';', at) - at);
                      const auto restore = coordinator.wait_for_line("job_id=" + j + " restore point:", 30s);
                      ASSERT_TRUE(restore);
                      EXPECT_NE(restore->find("restore point: checkpoint " + c + " "), std::string::npos) << *restore;
                    }},
        // Stopped, it never arms and goes silent until it is lost; then it
        // is killed. (Killed at once, its peers' failed sends could restart
        // the job before its silence is judged.)
        Rescale{.name = "ArmWorkerKilledMidCutover",
                .before_request = [](ChildProcess& victim) { ASSERT_TRUE(victim.suspend()); },
                .after_request =
                    [](ChildProcess& coordinator, ChildProcess& victim, const std::string& j) {
                      const auto line = coordinator.wait_for_line("hot cutover ABORTED job_id=" + j, 30s);
                      victim.signal(SIGKILL);
                      ASSERT_TRUE(line);
                      EXPECT_NE(line->find("(worker 'w2' lost mid-cutover (heartbeat timeout))"), std::string::npos)
                          << *line;
                    },
                .hot = false},
        Rescale{.name = "ArmingOutlastsThePhaseTimeout",
                .phase_timeout_ms = "300",
                .before_request = [](ChildProcess& victim) { ASSERT_TRUE(victim.suspend()); },
                .after_request =
                    [](ChildProcess& coordinator, ChildProcess& victim, const std::string& j) {
                      const auto line = coordinator.wait_for_line("hot cutover ABORTED job_id=" + j, 30s);
                      victim.signal(SIGCONT);
                      ASSERT_TRUE(line);
                      EXPECT_NE(line->find("(phase timed out (phase 0))"), std::string::npos) << *line;
                    },
                .hot = false}),
    [](const ::testing::TestParamInfo<Rescale>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rivul::testing
