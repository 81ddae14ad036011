// Rescale requests on the coordinator, with scripted workers over loopback:
// a whole job drained and redeployed on an empty request and refused for
// several operators, the refusals of both requests in their order, an operator replanned when it
// cannot be cut over in place, and a job's autoscaler taking an operator up
// until the divisibility rule refuses it, then stopping with the job.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include "cluster/job_graph.h"
#include "cluster/job_planner.h"
#include "cluster/operator_registry.h"
#include "common/log_lines.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "common/wait.h"
#include "coordinator/coordinator.h"
#include "ha/checkpoint_markers.h"
#include "state/state_backend_factory.h"
#include "support/staged_snapshot.h"
#include "support/confirming_sink.h"
#include "support/operator_spec.h"
#include "support/scripted_worker.h"

namespace rivul::cluster {
namespace {

using namespace std::chrono_literals;
using testing::op;

OperatorSpec bounded(OperatorSpec spec, std::uint32_t min, std::uint32_t max) {
  spec.min_parallelism = min;
  spec.max_parallelism = max;
  return spec;
}

std::vector<std::uint32_t> indexes(const DeployMsg& deploy) {
  std::vector<std::uint32_t> out;
  for (const auto& task : deploy.tasks) out.push_back(task.subtask_idx);
  return out;
}

class RescaleRequestsTest : public ::testing::Test {
 protected:
  explicit RescaleRequestsTest(Coordinator::Config config = base_config()) : coordinator_(std::move(config)) {
    // A replan plans against the process's registry.
    static const bool registered = [] {
      auto& operators = OperatorRegistry::default_instance();
      operators.register_source("src", {"int64", nullptr});
      operators.register_operator("map", {"int64", "int64", nullptr, nullptr});
      operators.register_sink("sink", {"int64", nullptr});
      return true;
    }();
    (void)registered;
    port_ = coordinator_.start(0);
  }
  ~RescaleRequestsTest() override { coordinator_.stop(); }

  static Coordinator::Config base_config() {
    Coordinator::Config config;
    config.heartbeat_timeout = 60s;  // scripted workers send no heartbeats
    config.hot_rescale = false;
    return config;
  }
  CheckpointConfig checkpoints(std::int64_t interval_ms = 100) const {
    CheckpointConfig c;
    c.checkpoint_dir = dir_ / std::to_string(++dirs_);
    c.interval_ms = interval_ms;
    return c;
  }
  // Submits the graph, answers its Deploy on `w` and returns the job and
  // its deployed subtask indexes.
  std::pair<std::uint64_t, std::vector<std::uint32_t>> run(ScriptedWorker& w, std::vector<OperatorSpec> ops,
                                                           CheckpointConfig checkpoint) {
    JobGraphSpec graph;
    graph.name = "rescaled";
    graph.ops = std::move(ops);
    const std::uint64_t job = coordinator_.submit_job(graph, operators_, {}, std::move(checkpoint));
    return {job, running(w, job)};
  }
  // Takes the next Deploy of `job`, reports its subtasks listening and
  // waits for their peers.
  static std::vector<std::uint32_t> running(ScriptedWorker& w, std::uint64_t job) {
    const auto deploy = w.next(MessageKind::Deploy, decode_deploy);
    EXPECT_TRUE(deploy);
    if (!deploy) return {};
    EXPECT_EQ(deploy->job_id, job);
    for (const auto i : indexes(*deploy)) w.listen(job, i);
    EXPECT_TRUE(w.next(MessageKind::PeerUpdate, decode_peer_update));
    return indexes(*deploy);
  }
  // Completes the next checkpoint of the job on its subtasks.
  void checkpoint(ScriptedWorker& w, std::uint64_t job, const std::vector<std::uint32_t>& subtasks) {
    const std::uint64_t next = coordinator_.latest_completed_checkpoint(job) + 1;
    const auto trigger = w.next(MessageKind::TriggerCheckpoint, decode_trigger_checkpoint);
    ASSERT_TRUE(trigger);
    w.triggers.push_back(trigger->checkpoint_id);
    w.complete(job, trigger->checkpoint_id, subtasks);
    ASSERT_TRUE(testing::wait_until([&] { return coordinator_.latest_completed_checkpoint(job) >= next; }, 30s));
  }
  // Waits for the drain's CancelJob and finishes the subtasks.
  static void drain(ScriptedWorker& w, std::uint64_t job, const std::vector<std::uint32_t>& subtasks) {
    const auto cancel = w.next(MessageKind::CancelJob, decode_cancel_job);
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->job_id, job);
    for (const auto i : subtasks) w.finish(job, i, "cancelled");
  }

  testing::TempDir dir_;
  mutable int dirs_ = 0;
  OperatorRegistry& operators_ = OperatorRegistry::default_instance();
  Coordinator coordinator_;
  std::uint16_t port_ = 0;
  const std::int64_t since_ = testing::wall_ms();
};

// The planner runs no job of a single operator, so every count for the one
// role is refused; an empty request drains the job and redeploys it at its
// counts from its latest checkpoint.
TEST_F(RescaleRequestsTest, AnEmptyWholeJobRequestIsDrainedAndRedeployedAtTheSameCounts) {
  testing::ScopedEnv fuse("RIVUL_PLAN_FUSE_PAR1", "1");
  ScriptedWorker w(port_, "w-a", 16);
  const auto [job, one] =
      run(w, {op("in", "src", {}, 1), op("only", "map", {"in"}, 1), op("out", "sink", {"only"}, 1)}, checkpoints());
  ASSERT_EQ(one.size(), 1u);
  const std::string role = ScriptedWorker::kRole;
  EXPECT_EQ(coordinator_.rescale_job(job, {}),
            (RescaleJobAckMsg{job, false, "rescale requires at least one completed checkpoint"}));
  checkpoint(w, job, one);

  EXPECT_EQ(coordinator_.rescale_job(job, {{"other", 2}}), (RescaleJobAckMsg{job, false, "rescale: unknown role 'other'"}));
  EXPECT_EQ(coordinator_.rescale_job(job + 100, {}), (RescaleJobAckMsg{job + 100, false, "no such job"}));
  EXPECT_FALSE(coordinator_.rescale_job(job, {{role, 2}}).ok);

  const std::uint64_t restore = coordinator_.latest_completed_checkpoint(job);
  EXPECT_EQ(coordinator_.rescale_job(job, {}),
            (RescaleJobAckMsg{job, true, "rescale initiated; draining 1 worker connection(s)"}));
  EXPECT_EQ(coordinator_.rescale_job(job, {}), (RescaleJobAckMsg{job, false, "restart already in progress"}));
  EXPECT_EQ(coordinator_.request_operator_rescale(job, "only", 2).message,
            "this job is already draining for a restart or rescale; wait for it to finish");
  drain(w, job, one);
  const auto deploy = w.next(MessageKind::Deploy, decode_deploy);
  ASSERT_TRUE(deploy);
  EXPECT_EQ(indexes(*deploy), one);
  EXPECT_EQ(deploy->restore_checkpoint_id, restore);
  EXPECT_TRUE(testing::logged(since_, "coordinator.rescale", "job_id=" + std::to_string(job) + " roles=0 slot_delta=0"));
  EXPECT_EQ(coordinator_.operator_rescale_status(job, "only")->current_parallelism, 1u);
}

struct SeveralOperators {
  const char* name;
  bool fused;
  std::vector<OperatorSpec> ops;
  std::size_t subtasks;
};

void PrintTo(const SeveralOperators& c, std::ostream* os) { *os << c.name; }

class WholeJobRescaleRefusalTest : public RescaleRequestsTest,
                                   public ::testing::WithParamInterface<SeveralOperators> {};

TEST_P(WholeJobRescaleRefusalTest, AJobOfSeveralOperatorsIsNotRescaledAsAWhole) {
  const SeveralOperators& c = GetParam();
  testing::ScopedEnv fuse("RIVUL_PLAN_FUSE_PAR1", c.fused ? "1" : "0");
  ScriptedWorker w(port_, "w-a", 8);
  const auto [job, subtasks] = run(w, c.ops, checkpoints());
  EXPECT_EQ(subtasks.size(), c.subtasks);
  checkpoint(w, job, subtasks);
  const auto ack = coordinator_.rescale_job(job, {{ScriptedWorker::kRole, 4}});
  EXPECT_FALSE(ack.ok);
  EXPECT_EQ(ack.message,
            "rescale: role '__rivul_subtask' covers all " + std::to_string(c.ops.size()) +
                " operators in this job, so one parallelism for it cannot express the job graph: the rescale would "
                "redeploy the job as clones of a single operator chain and the remaining operators' subtasks would "
                "be dropped, leaving edges pointing at peers that no longer exist. Whole-job rescale is supported for "
                "single-operator jobs only. To change a multi-operator job's parallelism, take a savepoint and "
                "resubmit at the new parallelism.");
  EXPECT_TRUE(testing::logged(since_, "coordinator.rescale", "refused job_id=" + std::to_string(job) + ": " + ack.message));
}

INSTANTIATE_TEST_SUITE_P(
    Refused, WholeJobRescaleRefusalTest,
    ::testing::Values(
        SeveralOperators{"SeveralChains", false, {op("source", "src", {}, 2), op("out", "sink", {"source"}, 4)}, 6},
        // Fused into one chain at parallelism 1, the source and the sink would
        // still run once per clone.
        SeveralOperators{"OneFusedChain",
                         true,
                         {op("source", "src", {}, 1), op("only", "map", {"source"}, 1), op("out", "sink", {"only"}, 1)},
                         1}),
    [](const ::testing::TestParamInfo<SeveralOperators>& info) { return std::string(info.param.name); });

TEST_F(RescaleRequestsTest, OperatorRequestsAreRefusedInOrderThenReplanned) {
  ScriptedWorker w(port_, "w-a", 12);
  OperatorSpec out = op("out", "sink", {"scale"}, 1);
  out.params["forced_singleton"] = "true";
  const auto [job, subtasks] = run(
      w, {op("source", "src", {}, 2), bounded(op("scale", "map", {"source"}, 2), 2, 4), bounded(out, 1, 1)},
      checkpoints());

  struct Refusal {
    std::string op;
    std::uint32_t target;
    std::string reason;
  };
  const Refusal refusals[] = {
      {"nope", 4, "this job has no operator 'nope'. It has: source, scale, out"},
      {"scale", 0, "parallelism must be at least 1"},
      {"scale", 2, "operator 'scale' already runs at parallelism 2; nothing to do"},
      {"out", 2, "operator 'out' requires a global SQL view and must remain at parallelism 1"},
      {"scale", 3,
       "rescale: target parallelism 3 must be an integer multiple of current 2 (operator 'scale' currently runs 2)"},
      {"source", 4,
       "operator 'source' declares no rescale bounds, so it is not scalable. Set them with .rescalable(min, max) on "
       "the stream, or min_parallelism / max_parallelism on the operator spec"},
      {"scale", 1, "requested parallelism 1 is below operator 'scale' min_parallelism 2"},
      {"scale", 8, "requested parallelism 8 is above operator 'scale' max_parallelism 4"},
      {"scale", 4,
       "no checkpoint has completed yet for this job; the rescale would have no state to restore from. Retry once "
       "one has landed"},
  };
  for (const auto& r : refusals) {
    const auto result = coordinator_.request_operator_rescale(job, r.op, r.target);
    EXPECT_FALSE(result.accepted) << r.reason;
    EXPECT_EQ(result.target_parallelism, 0u);
    EXPECT_EQ(result.message, r.reason);
  }
  EXPECT_EQ(coordinator_.request_operator_rescale(job + 100, "scale", 4).message, "unknown job_id");
  checkpoint(w, job, subtasks);

  // The request goes through a client connection as well.
  auto client = std::make_unique<testing::ControlPeer>(port_);
  ASSERT_TRUE(client->send(MessageKind::ClientHello, testing::make_client_hello("")));
  ASSERT_TRUE(client->send(MessageKind::RescaleOperator, RescaleOperatorMsg{job, "scale", 4}));
  const auto ack = client->expect(MessageKind::RescaleOperatorAck, decode_rescale_operator_ack);
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, (RescaleOperatorAckMsg{job, true, 4, ""}));
  const std::string j = std::to_string(job);
  EXPECT_TRUE(testing::logged(since_, "coordinator.rescale",
                              "hot cutover not taken for job_id=" + j +
                                  " op_id=scale (hot rescale disabled by configuration); using the replan path"));
  EXPECT_TRUE(testing::logged(since_, "coordinator.rescale",
                              "accepted job_id=" + j + " op_id=scale 2->4; draining 1 worker connection(s) before "
                              "replanning from checkpoint " +
                                  std::to_string(coordinator_.latest_completed_checkpoint(job))));
  EXPECT_EQ(coordinator_.operator_rescale_status(job, "scale")->state, RescaleState::Preparing);

  drain(w, job, subtasks);
  const auto replanned = running(w, job);
  EXPECT_GT(replanned.size(), subtasks.size());
  EXPECT_EQ(testing::count_logged(since_, "coordinator.rescale", "replanned job_id=" + j + " scale=2->4 tasks="), 1u);
  EXPECT_EQ(coordinator_.operator_rescale_status(job, "scale"),
            (OperatorRescaleStatus{"scale", 4, 4, 2, 4, RescaleState::Complete, 0, 0, 0}));
  // Without periodic checkpoints an operator is not rescaled.
  const auto [unpaced, unpaced_subtasks] =
      run(w, {op("source", "src", {}, 1), bounded(op("scale", "map", {"source"}, 1), 1, 2), op("out", "sink", {"scale"}, 1)},
          checkpoints(0));
  EXPECT_EQ(coordinator_.request_operator_rescale(unpaced, "scale", 2).message,
            "operator rescale requires periodic checkpointing (set checkpoint_dir and interval_ms > 0); the new "
            "subtasks restore their state from a completed checkpoint, and without one they would start empty");
}

// A job of src x2 -> scale x2 -> a sink whose commits are confirmed,
// replanned with scale at 4. Each restore reads the checkpoint it restores
// in the layout and generation that checkpoint was taken in.
class RestoreAcrossAReplanTest : public RescaleRequestsTest {
 protected:
  std::vector<OperatorSpec> ops(std::uint32_t scale) const {
    return {op("source", "src", {}, 2), bounded(op("scale", "map", {"source"}, scale), 1, 4),
            op("out", sink_.type(), {"scale"}, 1)};
  }
  // Replans scale to 4 and returns the new subtask indexes.
  std::vector<std::uint32_t> replan(ScriptedWorker& w, std::uint64_t job, const std::vector<std::uint32_t>& before) {
    EXPECT_TRUE(coordinator_.request_operator_rescale(job, "scale", 4).accepted);
    drain(w, job, before);
    return running(w, job);
  }
  // Completes the next checkpoint the replanned subtasks take part in (a
  // trigger sent before the replan may still be on its way); its id.
  std::uint64_t checkpoint_after_replan(ScriptedWorker& w, std::uint64_t job, const std::vector<std::uint32_t>& after) {
    for (;;) {
      const auto trigger = w.next(MessageKind::TriggerCheckpoint, decode_trigger_checkpoint);
      EXPECT_TRUE(trigger);
      if (!trigger) return 0;
      if (trigger->generation != 2) continue;
      w.triggers.push_back(trigger->checkpoint_id);
      w.complete(job, trigger->checkpoint_id, after);
      EXPECT_TRUE(testing::wait_until(
          [&] { return coordinator_.latest_completed_checkpoint(job) >= trigger->checkpoint_id; }, 30s));
      return trigger->checkpoint_id;
    }
  }
  static std::set<std::uint32_t> parents_of(const DeployMsg& deploy) {
    std::set<std::uint32_t> out;
    for (const auto& task : deploy.tasks) {
      EXPECT_NE(task.keyed_parent_first, kNoSubtask) << "subtask " << task.subtask_idx << " restores as itself";
      if (task.keyed_parent_first == kNoSubtask) continue;
      for (std::uint32_t i = 0; i < task.keyed_parent_count; ++i) out.insert(task.keyed_parent_first + i);
    }
    return out;
  }

  const testing::ConfirmingSink sink_{"replantest", operators_};
};

// A savepoint taken before the replan, submitted as a restore point with the
// graph it was taken with, is read from its own generation, not from the
// newer one the replanned subtasks write.
TEST_F(RestoreAcrossAReplanTest, ASavepointTakenBeforeAReplanRestoresFromItsGeneration) {
  ScriptedWorker w(port_, "w-a", 16);
  const CheckpointConfig taken = checkpoints();
  const auto [job, before] = run(w, ops(2), taken);
  checkpoint(w, job, before);
  auto saving = std::async(std::launch::async, [&] { return coordinator_.take_savepoint(job, 30000); });
  while (saving.wait_for(0ms) != std::future_status::ready) {
    if (const auto trigger = w.next(MessageKind::TriggerCheckpoint, decode_trigger_checkpoint, 100ms)) {
      w.triggers.push_back(trigger->checkpoint_id);
      w.complete(job, trigger->checkpoint_id, before);
    }
  }
  const auto saved = saving.get();
  ASSERT_TRUE(saved.ok) << saved.message;

  const auto after = replan(w, job, before);
  ASSERT_NE(checkpoint_after_replan(w, job, after), 0u);
  // The replanned subtasks' state directories, as their workers make them.
  std::filesystem::create_directories(std::filesystem::path(taken.checkpoint_dir) / "v2" / std::to_string(after[0]));

  CheckpointConfig restore = checkpoints();
  restore.restore_from_dir = taken.checkpoint_dir;
  restore.restore_from_checkpoint_id = saved.checkpoint_id;
  JobGraphSpec graph;
  graph.name = "restored";
  graph.ops = ops(2);
  const std::uint64_t again = coordinator_.submit_job(graph, operators_, {}, restore);
  const auto deploy = w.next(MessageKind::Deploy, decode_deploy);
  ASSERT_TRUE(deploy);
  EXPECT_EQ(deploy->job_id, again);
  EXPECT_EQ(indexes(*deploy), before);
  EXPECT_EQ(deploy->restore_checkpoint_id, saved.checkpoint_id);
  EXPECT_EQ(deploy->restore_generation, 1u);
}

// Checkpoint 2 completes before the replan and one after it, neither
// confirmed; a restart's in-doubt walk settles 2 and stops at the later one,
// whose snapshots are gone. The job restores 2 as it was taken: from
// generation 1 and through the parents of the layout before the replan.
TEST_F(RestoreAcrossAReplanTest, AnInDoubtWalkStoppingBelowTheReplanRestoresTheOldLayoutFromItsGeneration) {
  ScriptedWorker w(port_, "w-a", 16);
  const CheckpointConfig config = checkpoints();
  const auto [job, before] = run(w, ops(2), config);
  checkpoint(w, job, before);
  for (const auto i : before)
    ASSERT_TRUE(w.peer().send(MessageKind::CommitConfirmed, CommitConfirmedMsg{job, 1, ScriptedWorker::kRole, i}));
  ASSERT_TRUE(testing::wait_until([&] { return coordinator_.latest_confirmed_checkpoint(job) == 1; }, 30s));
  checkpoint(w, job, before);
  ASSERT_EQ(coordinator_.latest_completed_checkpoint(job), 2u);

  const auto after = replan(w, job, before);
  const std::uint64_t rescaled = checkpoint_after_replan(w, job, after);
  const std::string dir = config.checkpoint_dir;
  const auto second = read_completed_marker(testing::read_file(dir + "/" + completed_marker_key(job, 2)));
  const auto third = read_completed_marker(testing::read_file(dir + "/" + completed_marker_key(job, rescaled)));
  ASSERT_TRUE(second && third);
  ASSERT_EQ(second->generation, 1u);
  ASSERT_EQ(third->generation, 2u);
  for (const auto s : second->subtasks)
    testing::write_staged_snapshot(std::filesystem::path(state_dir_for(dir, 1, s)) / "checkpoint-2.snap", 2, {});

  // The next checkpoint fails: the job rewinds.
  const auto trigger = w.next(MessageKind::TriggerCheckpoint, decode_trigger_checkpoint);
  ASSERT_TRUE(trigger);
  ASSERT_GT(trigger->checkpoint_id, rescaled);
  for (const auto i : after) w.ack(job, trigger->checkpoint_id, i, i != after.front());
  drain(w, job, after);
  const auto redeploy = w.next(MessageKind::Deploy, decode_deploy);
  ASSERT_TRUE(redeploy);
  EXPECT_EQ(redeploy->restore_checkpoint_id, 2u);
  EXPECT_EQ(redeploy->restore_generation, 1u);
  EXPECT_EQ(redeploy->generation, 2u);
  EXPECT_EQ(indexes(*redeploy), after);
  EXPECT_EQ(parents_of(*redeploy), std::set<std::uint32_t>(before.begin(), before.end()));
  EXPECT_TRUE(testing::logged(since_, "coordinator.restart",
                              "job_id=" + std::to_string(job) +
                                  " restore point advanced by in-doubt resolution: checkpoint 1 -> 2"));
}

class AutoscaledJobTest : public RescaleRequestsTest {
 protected:
  AutoscaledJobTest() : RescaleRequestsTest(autoscaled()) {}
  static Coordinator::Config autoscaled() {
    Coordinator::Config config = base_config();
    AutoscalerConfig a;
    a.interval_ms = 50;
    a.setpoint = 0.5;
    a.kp = 1;
    a.out_min = -1;
    a.out_max = 1;
    a.rescale_threshold = 0.1;
    config.autoscaler = a;
    return config;
  }
};

TEST_F(AutoscaledJobTest, TheAutoscalerScalesUpUntilRefusedAndStopsWithTheJob) {
  std::atomic<bool> hold{false};
  std::atomic<bool> held{false};
  std::atomic<std::uint64_t> job_id{0};
  coordinator_.set_autoscaler_sample_fn([&](std::uint64_t job, const std::string& op_id) {
    EXPECT_EQ(op_id, "scaled");
    if (hold.load() && job == job_id.load()) {
      // A tick under way while the job completes.
      held.store(true);
      EXPECT_TRUE(coordinator_.await_job_completion(job, 30s));
    }
    return 0.9;
  });
  ScriptedWorker w(port_, "w-a", 8);
  JobGraphSpec graph;
  graph.name = "autoscaled";
  graph.ops = {op("in", "src", {}, 1), bounded(op("scaled", "map", {"in"}, 1), 1, 3), op("out", "sink", {"scaled"}, 1)};
  const std::uint64_t job = coordinator_.submit_job(graph, operators_, {}, checkpoints());
  job_id.store(job);
  const auto one = running(w, job);
  ASSERT_EQ(one.size(), 3u);  // source, operator and sink
  EXPECT_TRUE(testing::wait_until([&] { return coordinator_.autoscaler_ticks(job) > 0; }, 30s));
  checkpoint(w, job, one);

  // Overloaded: one subtask more, by a replan.
  drain(w, job, one);
  const auto two = running(w, job);
  ASSERT_TRUE(testing::wait_until(
      [&] {
        const auto status = coordinator_.operator_rescale_status(job, "scaled");
        return status && status->state == RescaleState::Complete && status->current_parallelism == 2;
      },
      30s));
  // Still overloaded, but 3 is no multiple of 2: refused, and the controller
  // starts over each time.
  const std::string refused =
      "rescale: target parallelism 3 must be an integer multiple of current 2 (operator 'scaled' currently runs 2)";
  EXPECT_TRUE(testing::wait_until(
      [&] {
        return testing::count_logged(since_, "autoscaler",
                                     "op_id=scaled sample=0.900000 output=-0.400000 current=2 target=3 "
                                     "accepted=false reason=" + refused) >= 2;
      },
      30s));

  hold.store(true);
  ASSERT_TRUE(testing::wait_until([&] { return held.load(); }, 30s));
  for (const auto i : two) w.finish(job, i);
  ASSERT_TRUE(coordinator_.await_job_completion(job, 30s));
  EXPECT_EQ(coordinator_.job_history(job)->status, "ok");
  coordinator_.stop();  // returns: the autoscaler's thread was joined outside the state lock
}


TEST_F(AutoscaledJobTest, ARunningJobsAutoscalerIsJoinedWhenTheCoordinatorStops) {
  std::atomic<int> samples{0};
  coordinator_.set_autoscaler_sample_fn([&](std::uint64_t, const std::string&) {
    ++samples;
    return 0.9;
  });
  ScriptedWorker w(port_, "w-a", 8);
  JobGraphSpec graph;
  graph.name = "autoscaled";
  graph.ops = {op("in", "src", {}, 1), bounded(op("scaled", "map", {"in"}, 1), 1, 3), op("out", "sink", {"scaled"}, 1)};
  const std::uint64_t job = coordinator_.submit_job(graph, operators_, {}, checkpoints());
  running(w, job);
  // Each tick asks, and is refused until a checkpoint completes.
  EXPECT_TRUE(testing::wait_until([&] { return samples.load() >= 3; }, 30s));
  EXPECT_GE(testing::count_logged(since_, "coordinator.rescale",
                                  "refused job_id=" + std::to_string(job) + " op_id=scaled target=2: no checkpoint"),
            1u);
  coordinator_.stop();
  const int after = samples.load();
  EXPECT_EQ(coordinator_.autoscaler_ticks(job), 0u);
  EXPECT_FALSE(testing::wait_until([&] { return samples.load() > after; }, 200ms)) << "no tick after stop";
}

}  // namespace
}  // namespace rivul::cluster
