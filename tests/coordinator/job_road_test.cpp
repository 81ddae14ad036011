// A deployed job's road on the coordinator: the peer-address exchange, the
// watchdog's judgement of workers (killed, silent, not reading, or a
// coordinator that was itself suspended) and how jobs end and are kept.

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>


#include "cluster/job_planner.h"
#include "cluster/operator_registry.h"
#include "cluster/runner_registry.h"
#include "common/child_process.h"
#include "common/control_peer.h"
#include "common/coordinator_child.h"
#include "common/log_lines.h"
#include "common/wait.h"
#include "common/worker_child.h"
#include "coordinator/coordinator.h"
#include "metrics/metrics_registry.h"
#include "support/operator_spec.h"
#include "common/subtask_role.h"

namespace rivul::cluster {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ControlPeer;
using testing::op;

using testing::kRole;

std::int64_t gauge_value(const char* name) { return MetricsRegistry::global().gauge(name).value(); }

// A source feeding a sink: two tasks, 0 sending to 1.
struct TwoTaskPlan {
  OperatorRegistry operators;
  RunnerRegistry runners;
  TwoTaskPlan() {
    operators.register_source("src", {"int64", nullptr});
    operators.register_sink("sink", {"int64", nullptr});
  }
  JobPlan plan() const {
    JobGraphSpec graph;
    graph.ops = {op("source", "src", {}), op("k", "sink", {"source"})};
    return plan_job(graph, operators, runners);
  }
};

Coordinator::Config quiet_config() {
  Coordinator::Config config;
  config.heartbeat_timeout = 60s;  // scripted workers send no heartbeats
  return config;
}

std::unique_ptr<ControlPeer> scripted_worker(std::uint16_t port, const std::string& id, const std::string& host,
                                             std::uint32_t slots, int receive_buffer = 0) {
  auto peer = std::make_unique<ControlPeer>(port, receive_buffer);
  RegisterMsg reg = testing::make_register(id, "");
  reg.data_host = host;
  reg.slots = slots;
  EXPECT_TRUE(peer->send(MessageKind::Register, reg));
  const auto ack = peer->expect(MessageKind::RegisterAck, decode_register_ack);
  EXPECT_TRUE(ack && ack->accepted);
  return peer;
}

SubtaskListeningMsg listening(std::uint64_t job, const std::string& worker, std::uint32_t index,
                              std::vector<SubtaskListeningMsg::EdgePort> ports) {
  SubtaskListeningMsg msg;
  msg.job_id = job;
  msg.worker_id = worker;
  msg.role = kRole;
  msg.subtask_index = index;
  msg.host = "10.9.9.9";  // the registered data host wins over it
  msg.ports = std::move(ports);
  return msg;
}

SubtaskFinishedMsg finished_on(std::uint64_t job, const std::string& worker, std::uint32_t index, std::string error = {}) {
  SubtaskFinishedMsg msg;
  msg.job_id = job;
  msg.worker_id = worker;
  msg.role = kRole;
  msg.subtask_index = index;
  msg.had_error = !error.empty();
  msg.error = std::move(error);
  return msg;
}

bool silent_for(ControlPeer& peer, std::chrono::milliseconds span) {
  std::vector<std::byte> body;
  return peer.read_frame(body, span) == ControlPeer::Read::timed_out;
}

TEST(JobRoadTest, PeersGoOutOnceEverySubtaskListensAndOnlyHostsReportsCount) {
  TwoTaskPlan plans;
  Coordinator coordinator(quiet_config());
  const std::uint16_t port = coordinator.start(0);
  const std::int64_t since = testing::wall_ms();
  auto a = scripted_worker(port, "w-a", "127.0.0.11", 1);
  auto b = scripted_worker(port, "w-b", "127.0.0.12", 1);
  coordinator.deploy(plans.plan());  // source on w-a, sink on w-b
  const std::uint64_t job = coordinator.last_deployed_job();
  ASSERT_TRUE(a->expect(MessageKind::Deploy, decode_deploy));
  ASSERT_TRUE(b->expect(MessageKind::Deploy, decode_deploy));

  // w-a claims the sink's listener, which it does not host: ignored, so it
  // neither poisons the address nor counts.
  ASSERT_TRUE(a->send(MessageKind::SubtaskListening, listening(job, "w-a", 1, {{kRole, 0, 1111, "forged"}})));
  // The sink listens for the source; its report twice counts once.
  const auto sink = listening(job, "w-b", 1, {{kRole, 0, 2222, "sink-token"}});
  ASSERT_TRUE(b->send(MessageKind::SubtaskListening, sink));
  ASSERT_TRUE(b->send(MessageKind::SubtaskListening, sink));
  // w-b speaking for w-a's source is ignored too.
  ASSERT_TRUE(b->send(MessageKind::SubtaskListening, listening(job, "w-a", 0, {})));
  EXPECT_TRUE(silent_for(*a, 300ms)) << "a peer update went out before the source listened";
  EXPECT_TRUE(silent_for(*b, 0ms));
  EXPECT_TRUE(testing::wait_until(
      [&] { return testing::count_logged(since, "coordinator.protocol", "dropping SubtaskListening") == 2; }, 5s));
  EXPECT_TRUE(testing::logged(since, "coordinator.protocol",
                              "job_id=1 dropping SubtaskListening for __rivul_subtask:1 from worker 'w-a': the "
                              "subtask is not deployed on that worker"));
  EXPECT_TRUE(testing::logged(since, "coordinator.protocol",
                              "job_id=1 dropping SubtaskListening for __rivul_subtask:0 from worker 'w-b': it names "
                              "worker 'w-a'"));

  ASSERT_TRUE(a->send(MessageKind::SubtaskListening, listening(job, "w-a", 0, {})));
  const auto to_a = a->expect(MessageKind::PeerUpdate, decode_peer_update);
  const auto to_b = b->expect(MessageKind::PeerUpdate, decode_peer_update);
  ASSERT_TRUE(to_a && to_b);
  EXPECT_EQ(to_a->job_id, job);
  ASSERT_EQ(to_a->tasks.size(), 1u);
  EXPECT_EQ(to_a->tasks[0].role, kRole);
  EXPECT_EQ(to_a->tasks[0].subtask_index, 0u);
  EXPECT_EQ(to_a->tasks[0].peers, (std::vector<PeerAddress>{{kRole, 1, "127.0.0.12", 2222, "sink-token"}}));
  EXPECT_EQ(to_b->job_id, job);
  EXPECT_TRUE(to_b->tasks.empty()) << "a worker without outgoing edges is released by an empty update";

  // Later reports change nothing: one update per deployment.
  ASSERT_TRUE(a->send(MessageKind::SubtaskListening, listening(job, "w-a", 0, {})));
  EXPECT_TRUE(silent_for(*a, 300ms));
  EXPECT_TRUE(silent_for(*b, 0ms));
}

TEST(JobRoadTest, KilledWorkerProcessesAreLostAndFailTheJobWithoutCheckpoints) {
  TwoTaskPlan plans;
  Coordinator coordinator;
  const std::uint16_t port = coordinator.start(0);
  const std::int64_t since = testing::wall_ms();
  testing::EventRecorder lost("coordinator.worker_lost");
  testing::EventRecorder completed("coordinator.job_completed");
  const auto args = [&](const std::string& id) {
    return testing::ChildArgs{{"id", id}, {"port", std::to_string(port)}, {"slots", "2"}, {"heartbeat_interval_ms", "200"}};
  };
  const std::int64_t workers_before = gauge_value("rivul_coordinator_workers_registered");
  const std::int64_t capacity_before = gauge_value("rivul_coordinator_slots_capacity");
  const std::int64_t in_use_before = gauge_value("rivul_coordinator_slots_in_use");
  ChildProcess w1("worker", args("w1"));
  ChildProcess w2("worker", args("w2"));
  coordinator.expect_workers({"w1", "w2"});
  ASSERT_TRUE(coordinator.await_registrations(20s));
  EXPECT_EQ(coordinator.free_slots(), 4);

  coordinator.deploy(plans.plan());  // subtask 0 on w1, 1 on w2
  EXPECT_EQ(coordinator.free_slots(), 2);
  EXPECT_EQ(gauge_value("rivul_coordinator_slots_in_use"), in_use_before + 2);

  const auto killed_at = std::chrono::steady_clock::now();
  w2.signal(SIGKILL);
  // w2's loss tells w1 to cancel its subtask, whose report would end the job
  // before w1 is killed. So w1 is stopped first, half a heartbeat timeout
  // after w2 died: it is lost well after w2, and never acts on the cancel.
  ASSERT_TRUE(testing::wait_until([&] { return std::chrono::steady_clock::now() - killed_at >= 1000ms; }, 5s));
  ASSERT_TRUE(coordinator.lost_workers().empty());
  ASSERT_TRUE(w1.suspend());
  ASSERT_TRUE(testing::wait_until([&] { return !coordinator.lost_workers().empty(); }, 15s));
  // Silence counts from the last heartbeat, some 200 ms before the kill.
  EXPECT_GT(std::chrono::steady_clock::now() - killed_at, 1500ms);
  EXPECT_EQ(coordinator.lost_workers(), std::vector<std::string>{"w2"});
  EXPECT_TRUE(testing::logged(since, "coordinator.watchdog", "worker lost: w2 (heartbeat timeout)"));
  EXPECT_EQ(lost.payloads(), std::vector<std::string>{"{\"worker_id\":\"w2\",\"cause\":\"heartbeat timeout\"}"});
  EXPECT_EQ(gauge_value("rivul_coordinator_workers_registered"), workers_before + 1);
  EXPECT_EQ(gauge_value("rivul_coordinator_slots_capacity"), capacity_before + 2);
  EXPECT_EQ(gauge_value("rivul_coordinator_slots_in_use"), in_use_before + 1);
  EXPECT_EQ(coordinator.free_slots(), 1) << "the lost session's slots are not free";
  EXPECT_FALSE(coordinator.await_completion(0ms)) << "w1's subtask still runs";
  EXPECT_TRUE(coordinator.await_registrations(0ms)) << "a lost session still counts as registered";

  w1.signal(SIGKILL);
  ASSERT_TRUE(coordinator.await_completion(15s));
  const std::vector<std::string> errors{"w2/__rivul_subtask[1]: worker lost (heartbeat timeout)",
                                        "w1/__rivul_subtask[0]: worker lost (heartbeat timeout)"};
  EXPECT_EQ(coordinator.errors(), errors);
  const auto record = coordinator.job_history(coordinator.last_deployed_job());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, "failed");
  EXPECT_EQ(record->errors, errors);
  EXPECT_EQ(completed.payloads(),
            std::vector<std::string>{"{\"job_id\":1,\"job_name\":\"\",\"status\":\"failed\",\"errors\":2,\"error\":"
                                     "\"w2/__rivul_subtask[1]: worker lost (heartbeat timeout)\"}"});
  EXPECT_EQ(coordinator.lost_workers(), (std::vector<std::string>{"w2", "w1"}));
  EXPECT_EQ(coordinator.free_slots(), 0);
  EXPECT_TRUE(testing::logged(since, "coordinator.complete", "job_id=1 failed errors=2"));
}

// A coordinator child with two worker children whose lease outlasts any pause
// of the coordinator below.
struct PausableCluster {
  explicit PausableCluster(const char* heartbeat_interval_ms)
      : port(testing::start_coordinator_child(coordinator)),
        w1("worker", args("w1", heartbeat_interval_ms)),
        w2("worker", args("w2", heartbeat_interval_ms)) {}

  testing::ChildArgs args(const std::string& id, const char* heartbeat_interval_ms) const {
    return testing::ChildArgs{{"id", id},
                              {"port", std::to_string(port)},
                              {"heartbeat_interval_ms", heartbeat_interval_ms},
                              {"coordinator_heartbeat_timeout_ms", "10000"}};
  }

  // Stops the coordinator for `pause`, watching that w1 keeps its session meanwhile.
  void pause_coordinator(std::chrono::milliseconds pause) {
    ASSERT_TRUE(coordinator.suspend());
    struct Resume {
      ChildProcess& child;
      ~Resume() { child.signal(SIGCONT); }
    } resume{coordinator};
    const auto ended = w1.wait_for_line("control session ended", pause);
    EXPECT_FALSE(ended) << "the workers' lease outlasts the pause: " << *ended;
  }

  // Nobody was lost, and every child exits cleanly.
  void expect_nobody_lost() {
    const auto gauges = testing::coordinator_child_gauges(coordinator);
    EXPECT_EQ(gauges.workers, 2);
    EXPECT_EQ(coordinator.count_lines("worker lost"), 0u);
    EXPECT_EQ(w1.count_lines("control session ended"), 0u);
    EXPECT_EQ(w2.count_lines("control session ended"), 0u);
    EXPECT_EQ(w1.stop(), std::optional<int>(0));
    EXPECT_EQ(w2.stop(), std::optional<int>(0));
    EXPECT_EQ(coordinator.stop(), std::optional<int>(0));
  }

  ChildProcess coordinator{"coordinator", {}};
  std::uint16_t port;
  ChildProcess w1;
  ChildProcess w2;
};

TEST(JobRoadTest, ASuspendedCoordinatorDefersItsJudgementAndLosesNobody) {
  PausableCluster cluster("200");
  ASSERT_NE(cluster.port, 0);
  ASSERT_TRUE(cluster.w1.wait_for_line("RIVUL_CHILD_REGISTERED"));
  ASSERT_TRUE(cluster.w2.wait_for_line("RIVUL_CHILD_REGISTERED"));

  cluster.pause_coordinator(3s);
  EXPECT_TRUE(cluster.coordinator.wait_for_line(
      "watchdog resumed after a suspension; deferring staleness judgement one interval", 10s));
  // A few more ticks, then nobody may have been lost.
  cluster.expect_nobody_lost();
}

TEST(JobRoadTest, AStallShorterThanASuspensionIsNotHeldAgainstTheWorkers) {
  // Each pause stays under the suspension threshold (watchdog interval plus
  // heartbeat timeout, 2.1 s) but, with the time since the last heartbeat,
  // covers the 2 s timeout; the heartbeats sent meanwhile wait in the sockets.
  PausableCluster cluster("500");
  ASSERT_NE(cluster.port, 0);
  ASSERT_TRUE(cluster.w1.wait_for_line("RIVUL_CHILD_REGISTERED"));
  ASSERT_TRUE(cluster.w2.wait_for_line("RIVUL_CHILD_REGISTERED"));

  for (const auto pause : {1750ms, 1850ms, 1950ms, 2000ms}) {
    SCOPED_TRACE(pause.count());
    cluster.pause_coordinator(pause);
    EXPECT_FALSE(cluster.coordinator.wait_for_line("worker lost", 400ms));
  }
  cluster.expect_nobody_lost();
}

TEST(JobRoadTest, AWorkerThatStopsReadingIsLostForItsOutboundQueue) {
  struct Case {
    const char* name;
    std::int64_t max_frames;
    std::chrono::milliseconds stall_timeout;
    const char* cause;
  };
  const std::vector<Case> cases{
      {"stalled", 1000000, 300ms,
       "worker lost: w-slow \\(no outbound progress for [0-9]+ ms with [0-9]+ frames? pending\\)"},
      {"overflowed", 16, 0ms,
       "worker lost: w-slow \\(outbound queue stopped \\(overflow\\): .+\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Coordinator::Config config = quiet_config();
    config.watchdog_interval = 20ms;
    config.max_outbound_control_frames = c.max_frames;
    config.outbound_stall_timeout = c.stall_timeout;
    Coordinator coordinator(config);
    const std::uint16_t port = coordinator.start(0);
    const std::int64_t since = testing::wall_ms();
    auto peer = scripted_worker(port, "w-slow", "127.0.0.1", 1, 4096);
    // Heartbeats keep it heard; their acks pile up unread.
    HeartbeatMsg beat;
    beat.worker_id = "w-slow";
    const auto is_lost = [&] { return !coordinator.lost_workers().empty(); };
    for (int round = 0; round < 400 && !is_lost(); ++round) {
      for (int i = 0; i < 500; ++i) {
        beat.sequence++;
        if (!peer->send(MessageKind::Heartbeat, beat)) break;
      }
      testing::wait_until(is_lost, 20ms);
    }
    ASSERT_TRUE(testing::wait_until(is_lost, 10s));
    const auto lines = testing::lines_since(since, "coordinator.watchdog");
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(RE2::FullMatch(lines.back(), c.cause)) << lines.back();
    EXPECT_EQ(coordinator.free_slots(), 0);
  }
}

TEST(JobRoadTest, TheNewestCompletionsAreKeptAndOlderOnesDropped) {
  TwoTaskPlan plans;
  Coordinator coordinator(quiet_config());
  const std::uint16_t port = coordinator.start(0);
  testing::EventRecorder completed("coordinator.job_completed");
  auto w = scripted_worker(port, "w", "127.0.0.1", 2);
  const std::size_t jobs = Coordinator::kRetainedFinishedJobs + 1;
  for (std::size_t i = 1; i <= jobs; ++i) {
    coordinator.deploy(plans.plan());
    ASSERT_EQ(coordinator.last_deployed_job(), i);
    ASSERT_TRUE(w->expect(MessageKind::Deploy, decode_deploy));
    // Jobs 1 and 2 fail, the others end well.
    ASSERT_TRUE(w->send(MessageKind::SubtaskFinished, finished_on(i, "w", 1)));
    ASSERT_TRUE(w->send(MessageKind::SubtaskFinished, finished_on(i, "w", 0, i <= 2 ? "boom " + std::to_string(i) : "")));
    ASSERT_TRUE(coordinator.await_completion(10s)) << "job " << i;
    if (i <= 2) {
      const auto cancel = w->expect(MessageKind::CancelJob, decode_cancel_job);
      ASSERT_TRUE(cancel) << "a failure cancels the job's other subtasks";
      EXPECT_EQ(cancel->job_id, i);
    }
  }
  EXPECT_EQ(coordinator.job_history().size(), Coordinator::kRetainedFinishedJobs);
  EXPECT_EQ(coordinator.job_history().front().job_id, 2u);
  EXPECT_FALSE(coordinator.job_history(1));
  EXPECT_TRUE(coordinator.job_errors(1).empty()) << "job 1's state and record both went";
  EXPECT_EQ(coordinator.job_errors(2), std::vector<std::string>{"w/__rivul_subtask[0]: boom 2"});
  const auto second = coordinator.job_history(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, "failed");
  EXPECT_EQ(coordinator.job_history(jobs)->status, "ok");
  const auto payloads = completed.payloads();
  ASSERT_EQ(payloads.size(), jobs);
  EXPECT_EQ(payloads[1],
            "{\"job_id\":2,\"job_name\":\"\",\"status\":\"failed\",\"errors\":1,\"error\":\"w/__rivul_subtask[0]: boom 2\"}");
  EXPECT_EQ(payloads[2], "{\"job_id\":3,\"job_name\":\"\",\"status\":\"ok\",\"errors\":0}");
  EXPECT_EQ(coordinator.free_slots(), 2) << "every finished subtask gave its slot back";
  // A report for a job no longer known is ignored.
  ASSERT_TRUE(w->send(MessageKind::SubtaskFinished, finished_on(1, "w", 0)));
  EXPECT_TRUE(silent_for(*w, 200ms));
  EXPECT_EQ(coordinator.job_history().size(), Coordinator::kRetainedFinishedJobs);
}

}  // namespace
}  // namespace rivul::cluster
