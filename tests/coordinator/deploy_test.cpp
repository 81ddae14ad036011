// Deployment as workers meet it: a coordinator on port 0, scripted workers
// that register over loopback, and the Deploy frames a planned job sends them.

#include <gtest/gtest.h>

#include <map>

#include "cluster/job_planner.h"
#include "cluster/operator_registry.h"
#include "cluster/runner_registry.h"
#include "common/control_peer.h"
#include "common/error_of.h"
#include "common/log_lines.h"
#include "coordinator/coordinator.h"
#include "metrics/metrics_registry.h"
#include "support/operator_spec.h"
#include "common/subtask_role.h"

namespace rivul::cluster {
namespace {

using namespace std::chrono_literals;
using testing::ControlPeer;
using testing::op;

using testing::kRole;

// Runs a real coordinator against scripted workers and checks which Deploy frames a planned job
// sends and how many slots it takes. Workers have to register before a deploy, since tasks are
// placed on the slots they offer. A test then plans a small graph locally, hands the finished plan
// to the coordinator and reads one frame back from each worker's own connection. Slot use is read
// from a process-wide gauge, so tests compare it with a value taken just before deploying.
std::int64_t slots_in_use() { return MetricsRegistry::global().gauge("rivul_coordinator_slots_in_use").value(); }

class DeployTest : public ::testing::Test {
 protected:
  // Only the test's own registry is filled: planning happens here, and the coordinator receives a
  // finished JobPlan. The int64 types agree along source, map and sink. The scripted workers read
  // frames but run no task.
  DeployTest() {
    operators_.register_source("src", {"int64", nullptr});
    operators_.register_operator("map", {"int64", "int64", nullptr, nullptr});
    operators_.register_sink("sink", {"int64", nullptr});
    port_ = coordinator_.start(0);
  }

  // A scripted worker registered under `id`, its data listeners on `host`.
  std::unique_ptr<ControlPeer> worker(const std::string& id, const std::string& host, std::uint32_t slots) {
    auto peer = std::make_unique<ControlPeer>(port_);
    RegisterMsg reg = testing::make_register(id, "");
    // These fields change after make_register has run, which works because the token is empty.
    // With a token the proof covers the slots, and such an edit would get the registration
    // refused.
    reg.data_host = host;
    reg.slots = slots;
    // EXPECT is used because a fatal ASSERT needs a function returning void. Waiting for the ack
    // before returning means the worker is registered when a test goes on to deploy.
    EXPECT_TRUE(peer->send(MessageKind::Register, reg));
    const auto ack = peer->expect(MessageKind::RegisterAck, decode_register_ack);
    EXPECT_TRUE(ack && ack->accepted);
    return peer;
  }

  // The map always has one subtask, so a plan holds source_parallelism + 1 + sink_parallelism
  // tasks: plan(1) has 3, plan(2) has 4 and plan(3) has 5. The plan is returned by value, so a
  // test may edit its copy.
  JobPlan plan(std::uint32_t source_parallelism, std::uint32_t sink_parallelism = 1) const {
    JobGraphSpec graph;
    graph.ops = {op("source", "src", {}, source_parallelism), op("m", "map", {"source"}, 1),
                 op("k", "sink", {"m"}, sink_parallelism)};
    return plan_job(graph, operators_, runners_);
  }

  OperatorRegistry operators_;
  RunnerRegistry runners_;
  Coordinator coordinator_;
  std::uint16_t port_ = 0;
};

TEST_F(DeployTest, EachHostingWorkerGetsOneDeployWithItsTasksPeersAndKeyGroups) {
  const std::int64_t since = testing::wall_ms();
  testing::EventRecorder submitted("coordinator.job_submitted");
  auto a = worker("w-a", "127.0.0.11", 4);
  auto b = worker("w-b", "127.0.0.12", 4);
  const std::int64_t in_use = slots_in_use();

  // A chain of three tasks, source -> map -> sink: placed a, b, a.
  const JobPlan chain = plan(1);
  ASSERT_EQ(chain.tasks.size(), 3u);
  coordinator_.deploy(chain);
  EXPECT_EQ(coordinator_.last_deployed_job(), 1u);
  EXPECT_EQ(slots_in_use(), in_use + 3);

  const auto on_a = a->expect(MessageKind::Deploy, decode_deploy);
  const auto on_b = b->expect(MessageKind::Deploy, decode_deploy);
  ASSERT_TRUE(on_a && on_b);
  // These fields describe the job, so both workers must receive the same values whatever tasks
  // they host.
  for (const DeployMsg* d : {&*on_a, &*on_b}) {
    EXPECT_EQ(d->job_id, 1u);
    EXPECT_EQ(d->generation, 1u);
    EXPECT_EQ(d->restore_generation, 1u);
    EXPECT_EQ(d->epoch, 0u);
    EXPECT_EQ(d->checkpoint_dir, "");
    EXPECT_EQ(d->restore_checkpoint_id, 0u);
    EXPECT_FALSE(d->unaligned_checkpoints || d->adaptive_checkpoints);
    EXPECT_EQ(d->run_checkpoint_floor, std::nullopt);
    EXPECT_TRUE(d->plugins.empty());
  }
  ASSERT_EQ(on_a->tasks.size(), 2u);
  ASSERT_EQ(on_b->tasks.size(), 1u);
  // Tasks 0 and 2 went to the first worker, so its second entry is the sink with subtask_idx 2.
  // The index counts across the whole job, not within one worker's frame.
  const DeploymentTask& source = on_a->tasks[0];
  const DeploymentTask& map = on_b->tasks[0];
  const DeploymentTask& sink = on_a->tasks[1];
  EXPECT_EQ(source.subtask_idx, 0u);
  EXPECT_EQ(map.subtask_idx, 1u);
  EXPECT_EQ(sink.subtask_idx, 2u);
  EXPECT_EQ(source.extra_config, chain.tasks[0].extra_config);
  // Each peer's host is the data host its worker registered.
  EXPECT_EQ(source.peers, (std::vector<PeerAddress>{{kRole, 1, "127.0.0.12", 0, ""}}));
  // Peers point downstream only: the source names subtask 1, the map names subtask 2, and the sink
  // has nobody to send to.
  EXPECT_EQ(map.peers, (std::vector<PeerAddress>{{kRole, 2, "127.0.0.11", 0, ""}}));
  EXPECT_TRUE(sink.peers.empty());
  for (const DeploymentTask* t : {&source, &map, &sink}) {
    EXPECT_EQ(t->role, kRole);
    EXPECT_EQ(t->key_group_start, 0u);  // the planner's range of a single subtask
    EXPECT_EQ(t->key_group_end, 128u);
    EXPECT_EQ(t->keyed_parent_first, kNoSubtask);
    EXPECT_EQ(t->keyed_parent_count, 1u);
    EXPECT_EQ(t->operator_parent_first, kNoSubtask);
    EXPECT_EQ(t->operator_parent_count, 1u);
  }
  EXPECT_EQ(submitted.payloads(), std::vector<std::string>{"{\"job_id\":1,\"tasks\":3}"});
  EXPECT_TRUE(testing::logged(since, "coordinator.submit", "job_id=1 tasks=3"));
  EXPECT_TRUE(testing::logged(since, "coordinator.submit", "job_id=1 row_layout=1 (no layout-bearing operator) stamped_ops=0"));

  // Tasks the plan gives no key-group range split the 128 groups by their role's count.
  JobPlan unranged = chain;
  // An equal start and end is an empty range, which leaves the split to the coordinator.
  for (auto& t : unranged.tasks) t.key_group_start = t.key_group_end = 0;
  coordinator_.deploy(unranged);
  EXPECT_EQ(coordinator_.last_deployed_job(), 2u);
  const auto second_a = a->expect(MessageKind::Deploy, decode_deploy);
  const auto second_b = b->expect(MessageKind::Deploy, decode_deploy);
  ASSERT_TRUE(second_a && second_b);
  EXPECT_EQ(second_a->job_id, 2u);
  std::map<std::uint32_t, std::pair<std::uint16_t, std::uint16_t>> ranges;
  for (const DeployMsg* d : {&*second_a, &*second_b})
    for (const auto& t : d->tasks) ranges[t.subtask_idx] = {t.key_group_start, t.key_group_end};
  // Rounding i * 128 / 3 up gives the bounds 0, 43, 86 and 128, so the widths are 43, 43 and 42.
  // Each end is the next start, so no group is lost or owned twice.
  EXPECT_EQ(ranges, (std::map<std::uint32_t, std::pair<std::uint16_t, std::uint16_t>>{
                        {0, {0, 43}}, {1, {43, 86}}, {2, {86, 128}}}));
  // The first job still holds its three slots; the second adds three more, which makes 6 of the 8
  // offered.
  EXPECT_EQ(slots_in_use(), in_use + 6);
}

TEST_F(DeployTest, AJobThatDoesNotFitIsRefusedAndTakesNoSlot) {
  auto a = worker("w-a", "127.0.0.1", 2);
  auto b = worker("w-b", "127.0.0.1", 2);
  const std::int64_t in_use = slots_in_use();

  const JobPlan five = plan(3);  // three sources, the map, the sink
  ASSERT_EQ(five.tasks.size(), 5u);
  try {
    coordinator_.deploy(five);
    FAIL() << "five tasks were placed on four slots";
  } catch (const Coordinator::InsufficientSlotsError& e) {
    EXPECT_EQ(std::string(e.what()), "Coordinator::deploy: no worker with free slots for every task in the plan");
  }
  EXPECT_EQ(slots_in_use(), in_use);
  // Still 0: the check for free slots comes before a job id is taken.
  EXPECT_EQ(coordinator_.last_deployed_job(), 0u);

  // A plan naming a peer it does not have fails after the id was taken, and
  // gives back its slots.
  JobPlan broken = plan(1);
  // The plan has subtasks 0 to 2, so index 9 resolves to nothing.
  broken.tasks[0].peers.push_back({kRole, 9});
  EXPECT_EQ(testing::error_of([&] { coordinator_.deploy(broken); }),
            "Coordinator::deploy: unresolved peer ref __rivul_subtask/9");
  EXPECT_EQ(slots_in_use(), in_use);

  // Four tasks fit; the refused deployment used id 1.
  coordinator_.deploy(plan(2));
  // The five-task plan used no id and the broken one used 1, so this job is 2.
  EXPECT_EQ(coordinator_.last_deployed_job(), 2u);
  EXPECT_EQ(slots_in_use(), in_use + 4);
  const auto on_a = a->expect(MessageKind::Deploy, decode_deploy);
  const auto on_b = b->expect(MessageKind::Deploy, decode_deploy);
  ASSERT_TRUE(on_a && on_b);
  EXPECT_EQ(on_a->tasks.size(), 2u);
  EXPECT_EQ(on_b->tasks.size(), 2u);
  // Even the smallest plan needs three slots, and four tasks on two workers of two slots left
  // none.
  EXPECT_THROW(coordinator_.deploy(plan(1)), Coordinator::InsufficientSlotsError) << "every slot is taken now";
}

}  // namespace
}  // namespace rivul::cluster
