// An operator rescaled in place on the coordinator, its workers scripted over
// loopback: the arming and its acknowledgements, the cutover checkpoint, the
// downstream rebind, the new subtasks' deploy and the peer switch that
// completes it; and the aborts that fall back to a replan of the whole job.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "cluster/job_graph.h"
#include "cluster/operator_registry.h"
#include "common/control_peer.h"
#include "common/log_lines.h"
#include "common/temp_dir.h"
#include "common/wait.h"
#include "coordinator/coordinator.h"
#include "coordinator/rescale_coordinator.h"
#include "plugin/job_bundle.h"
#include "support/operator_spec.h"
#include "support/scripted_worker.h"
#include "common/subtask_role.h"

namespace rivul::cluster {
namespace {

using namespace std::chrono_literals;
using testing::ControlPeer;

using testing::kRole;

// A scripted worker that keeps the frames it skipped until they are asked
// for: the cutover's frames to one worker may come in either order.
class Worker : public ScriptedWorker {
 public:
  Worker(std::uint16_t port, std::string id, std::uint32_t slots) : ScriptedWorker(port, id, slots), id_(std::move(id)) {}

  template <typename Decode>
  auto take(MessageKind kind, Decode decode, std::chrono::milliseconds timeout = 20s)
      -> std::optional<decltype(decode(std::declval<MessageReader&>()))> {
    for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
      if (static_cast<MessageKind>((*it)[0]) != kind) continue;
      MessageReader reader(std::move(*it));
      backlog_.erase(it);
      reader.read_u8();
      return decode(reader);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      std::vector<std::byte> body;
      if (left <= 0ms || peer().read_frame(body, left) != ControlPeer::Read::frame || body.empty()) return std::nullopt;
      if (static_cast<MessageKind>(body[0]) != kind) {
        backlog_.push_back(std::move(body));
        continue;
      }
      MessageReader reader(std::move(body));
      reader.read_u8();
      return decode(reader);
    }
  }
  // Nothing of `kind` arrives within `span`.
  bool none(MessageKind kind, std::chrono::milliseconds span) {
    return !take(kind, [](MessageReader&) { return true; }, span);
  }
  void listen_on(std::uint64_t job, std::uint32_t index, std::vector<SubtaskListeningMsg::EdgePort> ports) {
    ASSERT_TRUE(peer().send(MessageKind::SubtaskListening,
                            SubtaskListeningMsg{job, id_, kRole, index, "127.0.0.1", std::move(ports)}));
  }
  void arm_ack(std::uint64_t job, const std::string& as, std::uint32_t callbacks, std::uint32_t groups,
               std::uint32_t rebinds) {
    ASSERT_TRUE(peer().send(MessageKind::BeginRescaleAck,
                            BeginRescaleAckMsg{job, "agg", as, callbacks, groups, rebinds, 0}));
  }

  const std::string& id() const { return id_; }
  std::set<std::uint32_t> tasks;  // the subtask indexes it was deployed

 private:
  std::string id_;
  std::deque<std::vector<std::byte>> backlog_;
};

// source (1) -> agg (2, keyed, bounds 1..8) -> out (1): subtasks 0, 1 and 2, 3,
// on three scripted workers with two slots each.
class HotCutoverTest : public ::testing::Test {
 protected:
  void start(Coordinator::Config config, std::int64_t interval_ms = 100) {
    config.heartbeat_timeout = 60s;  // scripted workers send no heartbeats
    coordinator_ = std::make_unique<Coordinator>(config);
    const std::uint16_t port = coordinator_->start(0);
    const char* ids[] = {"w-a", "w-b", "w-c"};
    for (int i = 0; i < 3; ++i)
      workers_.push_back(std::make_unique<Worker>(port, ids[i], 2));

    auto bundle = std::make_unique<JobBundle>();
    bundle->operators.register_source("src", {"int64", nullptr});
    bundle->operators.register_operator("count", {"int64", "int64", nullptr, nullptr});
    bundle->operators.register_sink("sink", {"int64", nullptr});
    JobGraphSpec graph;
    graph.name = "rescaled";
    OperatorSpec agg = testing::op("agg", "count", {"source"}, 2);
    agg.key_by = "k";
    agg.min_parallelism = 1;
    agg.max_parallelism = 8;
    graph.ops = {testing::op("source", "src", {}), agg, testing::op("out", "sink", {"agg"})};
    CheckpointConfig checkpoints;
    checkpoints.checkpoint_dir = dir_.path().string();
    checkpoints.interval_ms = interval_ms;
    const OperatorRegistry& operators = bundle->operators;
    job_ = coordinator_->submit_job(graph, operators, {}, checkpoints, std::move(bundle));

    for (auto& w : workers_) {
      if (const auto deploy = w->take(MessageKind::Deploy, decode_deploy, 3s))
        for (const auto& task : deploy->tasks) w->tasks.insert(task.subtask_idx);
    }
    for (std::uint32_t i = 0; i < 4; ++i) ASSERT_NE(host(i), nullptr) << "subtask " << i << " was not deployed";
    for (auto& w : workers_)
      for (const std::uint32_t i : w->tasks) w->listen(job_, i);
    // A completed checkpoint to rescale from.
    for (auto& w : workers_) {
      if (w->tasks.empty()) continue;
      ASSERT_TRUE(w->take(MessageKind::PeerUpdate, decode_peer_update));
    }
    complete(first_checkpoint());
    ASSERT_TRUE(testing::wait_until([&] { return coordinator_->latest_completed_checkpoint(job_) >= 1; }, 20s));
  }
  void TearDown() override {
    if (coordinator_) coordinator_->stop();
  }

  Worker* host(std::uint32_t subtask) {
    for (auto& w : workers_)
      if (w->tasks.count(subtask) > 0) return w.get();
    return nullptr;
  }
  std::uint64_t first_checkpoint() {
    const auto trigger = host(0)->take(MessageKind::TriggerCheckpoint, decode_trigger_checkpoint);
    return trigger ? trigger->checkpoint_id : 0;
  }
  void complete(std::uint64_t c) {
    for (auto& w : workers_)
      for (const std::uint32_t i : w->tasks) w->ack(job_, c, i);
  }
  // The arm frames, one per worker hosting agg or its neighbours.
  std::uint64_t armed() {
    std::uint64_t c = 0;
    for (auto& w : workers_) {
      if (w->tasks.empty()) continue;
      const auto begin = w->take(MessageKind::BeginRescale, decode_begin_rescale);
      EXPECT_TRUE(begin) << w->id();
      if (!begin) continue;
      EXPECT_EQ(begin->op_id, "agg");
      EXPECT_EQ(begin->new_parallelism, 4u);
      c = begin->cutover_checkpoint;
    }
    return c;
  }
  // What each worker arms: agg's subtasks, the source's group towards agg and
  // the sink's rebindable input.
  void arm_honestly(Worker& w) {
    const std::uint32_t callbacks = static_cast<std::uint32_t>(w.tasks.count(1) + w.tasks.count(2));
    w.arm_ack(job_, w.id(), callbacks, static_cast<std::uint32_t>(w.tasks.count(0)),
              static_cast<std::uint32_t>(w.tasks.count(3)));
  }
  // C's trigger on every hosting worker, which only then takes its acknowledgements.
  void await_trigger(std::uint64_t c) {
    for (auto& w : workers_) {
      if (w->tasks.empty()) continue;
      std::optional<TriggerCheckpointMsg> trigger;
      while ((trigger = w->take(MessageKind::TriggerCheckpoint, decode_trigger_checkpoint)) &&
             trigger->checkpoint_id != c) {
      }
      ASSERT_TRUE(trigger) << w->id();
      EXPECT_EQ(trigger->mode, 0);
    }
  }
  std::optional<OperatorRescaleStatus> status() { return coordinator_->operator_rescale_status(job_, "agg"); }

  testing::TempDir dir_;
  std::unique_ptr<Coordinator> coordinator_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::uint64_t job_ = 0;
  const std::int64_t since_ = testing::wall_ms();
};

TEST_F(HotCutoverTest, AKeyedOperatorGoesFromTwoToFourWhileTheRestOfTheJobRuns) {
  start({});
  const std::uint64_t topology = coordinator_->topology_version(job_);
  const auto accepted = coordinator_->request_operator_rescale(job_, "agg", 4);
  ASSERT_TRUE(accepted.accepted) << accepted.message;
  const std::uint64_t c = armed();
  ASSERT_NE(c, 0u);
  EXPECT_TRUE(testing::logged(since_, "coordinator.rescale",
                              "hot cutover armed job_id=" + std::to_string(job_) + " op_id=agg 2->4 cutover_checkpoint=" +
                                  std::to_string(c) + " arm_workers=" + std::to_string(std::count_if(
                                      workers_.begin(), workers_.end(), [](auto& w) { return !w->tasks.empty(); })) +
                                  " feeders=1 fed=1"));

  // An acknowledgement counts only from the named worker's own session.
  Worker& source_host = *host(0);
  Worker* other = nullptr;
  for (auto& w : workers_)
    if (w.get() != &source_host && !w->tasks.empty()) other = w.get();
  ASSERT_NE(other, nullptr);
  other->arm_ack(job_, source_host.id(), 0, 1, 0);
  for (auto& w : workers_)
    if (w.get() != &source_host && !w->tasks.empty()) arm_honestly(*w);
  // Earlier periodic triggers may still be on their way; C's may not.
  const auto deadline = std::chrono::steady_clock::now() + 500ms;
  for (std::optional<TriggerCheckpointMsg> t; std::chrono::steady_clock::now() < deadline;) {
    t = source_host.take(MessageKind::TriggerCheckpoint, decode_trigger_checkpoint,
                         std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    ASSERT_FALSE(t && t->checkpoint_id == c) << "a forged acknowledgement armed the cutover";
  }
  arm_honestly(source_host);

  // The cutover checkpoint goes to every hosting worker as an aligned barrier.
  await_trigger(c);
  // agg's old subtasks end at C before it completes here: they count as
  // drained once it does.
  host(1)->ack(job_, c, 1);
  host(1)->finish(job_, 1);
  host(2)->ack(job_, c, 2);
  host(2)->finish(job_, 2);
  host(0)->ack(job_, c, 0);
  EXPECT_TRUE(host(3)->none(MessageKind::CutoverRebind, 300ms));
  host(3)->ack(job_, c, 3);
  for (auto& w : workers_) {
    w->tasks.erase(1);
    w->tasks.erase(2);
  }

  // The sink opens one input per new subtask, each with its own token.
  const auto rebind = host(3)->take(MessageKind::CutoverRebind, decode_cutover_rebind);
  ASSERT_TRUE(rebind);
  EXPECT_EQ(rebind->op_id, "agg");
  EXPECT_EQ(rebind->role, kRole);
  EXPECT_EQ(rebind->subtask_indexes, (std::vector<std::uint32_t>{4, 5, 6, 7}));
  std::vector<SubtaskListeningMsg::EdgePort> rebound;
  for (std::uint32_t i = 4; i < 8; ++i)
    rebound.push_back({kRole, i, static_cast<std::uint16_t>(7000 + i), "rebound-" + std::to_string(i)});
  host(3)->listen_on(job_, 3, rebound);

  // The new subtasks restore from C, taking over their parents' key groups.
  std::map<std::uint32_t, Worker*> new_hosts;
  for (auto& w : workers_) {
    const auto deploy = w->take(MessageKind::Deploy, decode_deploy, 3s);
    if (!deploy) continue;
    EXPECT_EQ(deploy->restore_checkpoint_id, c);
    EXPECT_EQ(deploy->restore_from_dir, dir_.path().string());
    for (const auto& task : deploy->tasks) {
      new_hosts[task.subtask_idx] = w.get();
      const std::uint32_t i = task.subtask_idx - 4;
      EXPECT_EQ(task.keyed_parent_first, 1 + i / 2) << task.subtask_idx;
      EXPECT_EQ(task.keyed_parent_count, 1u);
      EXPECT_EQ(task.key_group_start, 32 * i);
      EXPECT_EQ(task.key_group_end, 32 * (i + 1));
    }
  }
  ASSERT_EQ(new_hosts.size(), 4u);
  EXPECT_EQ(new_hosts.begin()->first, 4u);
  for (const auto& [index, w] : new_hosts) {
    w->tasks.insert(index);
    w->listen_on(job_, index, {{kRole, 0, static_cast<std::uint16_t>(8000 + index), "in-" + std::to_string(index)}});
  }

  // The new subtasks learn the sink's rebound inputs, and the source switches over.
  std::map<std::uint32_t, PeerAddress> downstream;
  std::set<Worker*> new_workers;
  for (const auto& [index, w] : new_hosts) new_workers.insert(w);
  for (Worker* w : new_workers) {
    const auto update = w->take(MessageKind::PeerUpdate, decode_peer_update);
    ASSERT_TRUE(update) << w->id();
    for (const auto& task : update->tasks) {
      ASSERT_EQ(task.peers.size(), 1u);
      downstream[task.subtask_index] = task.peers[0];
    }
  }
  ASSERT_EQ(downstream.size(), 4u);
  for (const auto& [index, peer] : downstream) {
    EXPECT_EQ(peer, (PeerAddress{kRole, 3, "127.0.0.1", static_cast<std::uint16_t>(7000 + index),
                                 "rebound-" + std::to_string(index)}));
  }
  const auto swap = host(0)->take(MessageKind::CutoverPeerUpdate, decode_cutover_peer_update);
  ASSERT_TRUE(swap);
  EXPECT_EQ(swap->op_id, "agg");
  ASSERT_EQ(swap->tasks.size(), 1u);
  EXPECT_EQ(swap->tasks[0].subtask_index, 0u);
  std::vector<PeerAddress> expected;
  for (std::uint32_t i = 4; i < 8; ++i)
    expected.push_back({kRole, i, "127.0.0.1", static_cast<std::uint16_t>(8000 + i), "in-" + std::to_string(i)});
  EXPECT_EQ(swap->tasks[0].peers, expected);

  ASSERT_TRUE(testing::wait_until([&] { return status() && status()->state == RescaleState::Complete; }, 10s));
  EXPECT_EQ(status()->current_parallelism, 4u);
  EXPECT_EQ(coordinator_->topology_version(job_), topology + 1);
  const std::string id = std::to_string(job_);
  for (const std::string& line :
       {"hot cutover checkpoint triggered job_id=" + id + " op_id=agg ckpt_id=" + std::to_string(c),
        "hot cutover rebind dispatched job_id=" + id + " op_id=agg fed_workers=1 awaited_ports=4",
        "hot cutover deploy job_id=" + id + " op_id=agg new_parallelism=4 cutover_checkpoint=" + std::to_string(c) +
            " row_layout=1 stamped_ops=0",
        "hot cutover complete job_id=" + id + " op_id=agg 2->4 cutover_checkpoint=" + std::to_string(c) +
            "; the checkpoint clock resumes"})
    EXPECT_TRUE(testing::logged(since_, "coordinator.rescale", line)) << line;
  EXPECT_EQ(testing::count_logged(since_, "coordinator.rescale", "ABORTED"), 0u);

  // The checkpoint clock resumes with the new subtasks among the participants.
  std::optional<TriggerCheckpointMsg> next;
  while ((next = host(4)->take(MessageKind::TriggerCheckpoint, decode_trigger_checkpoint)) && next->checkpoint_id <= c) {
  }
  ASSERT_TRUE(next);
  complete(next->checkpoint_id);
  ASSERT_TRUE(testing::wait_until(
      [&] { return coordinator_->latest_completed_checkpoint(job_) == next->checkpoint_id; }, 10s));
}

// With a clock that triggers as fast as ids go on record, the id a request
// claims for its cutover checkpoint must still be the next one when the
// cutover starts: a trigger in between would take it and turn the cutover
// into a replan.
TEST_F(HotCutoverTest, ARequestBetweenFastTriggersStillCutsOverInPlace) {
  start({}, 1);
  const auto accepted = coordinator_->request_operator_rescale(job_, "agg", 4);
  ASSERT_TRUE(accepted.accepted) << accepted.message;
  EXPECT_EQ(testing::count_logged(since_, "coordinator.rescale", "hot cutover not taken"), 0u);
  const std::uint64_t c = armed();
  ASSERT_NE(c, 0u);
  EXPECT_EQ(testing::count_logged(since_, "coordinator.rescale",
                                  "hot cutover armed job_id=" + std::to_string(job_) +
                                      " op_id=agg 2->4 cutover_checkpoint=" + std::to_string(c) + " "),
            1u);
  // The clock waits while the cutover arms: no trigger at C or beyond goes out.
  while (const auto t = host(0)->take(MessageKind::TriggerCheckpoint, decode_trigger_checkpoint, 300ms))
    EXPECT_LT(t->checkpoint_id, c);
}

// Once a source asked for the final checkpoint, the job is finishing: its
// sources send no further barrier, so no cutover checkpoint could complete.
TEST_F(HotCutoverTest, AJobPastItsFinalCheckpointIsNotRescaled) {
  start({});
  ASSERT_TRUE(host(0)->peer().send(MessageKind::RequestFinalCheckpoint, RequestFinalCheckpointMsg{job_, kRole, 0}));
  const auto assigned = host(0)->take(MessageKind::FinalCheckpointAssigned, decode_final_checkpoint_assigned);
  ASSERT_TRUE(assigned);
  ASSERT_NE(assigned->final_checkpoint_id, 0u);
  const auto refused = coordinator_->request_operator_rescale(job_, "agg", 4);
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.message, "the job is finishing at its final checkpoint " +
                                 std::to_string(assigned->final_checkpoint_id) +
                                 ": its sources reached the end of their input");
  for (auto& w : workers_)
    if (!w->tasks.empty()) { EXPECT_TRUE(w->none(MessageKind::BeginRescale, 100ms)) << w->id(); }
}

// Each way a cutover is abandoned, and the replan at 4 that follows it.
struct AbortCase {
  const char* name;
  std::chrono::milliseconds phase_timeout;
  // What happens after the arm frames went out; returns the expected reason.
  std::string (*act)(HotCutoverTest& test, std::uint64_t c);
};

void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.name; }

class HotCutoverAbortTest : public HotCutoverTest, public ::testing::WithParamInterface<AbortCase> {
 public:
  using HotCutoverTest::arm_honestly;
  using HotCutoverTest::await_trigger;
  using HotCutoverTest::host;
  using HotCutoverTest::job_;
  using HotCutoverTest::workers_;
};

TEST_P(HotCutoverAbortTest, FallsBackToAReplanAtTheNewParallelism) {
  Coordinator::Config config;
  config.hot_cutover_phase_timeout = GetParam().phase_timeout;
  start(config);
  ASSERT_TRUE(coordinator_->request_operator_rescale(job_, "agg", 4).accepted);
  const std::uint64_t c = armed();
  const std::string reason = GetParam().act(*this, c);
  ASSERT_TRUE(testing::wait_until(
      [&] { return testing::count_logged(since_, "coordinator.rescale", "hot cutover ABORTED") == 1; }, 10s));
  EXPECT_EQ(testing::count_logged(since_, "coordinator.rescale",
                                  "hot cutover ABORTED job_id=" + std::to_string(job_) + " op_id=agg (" + reason +
                                      "); falling back to the replan path at parallelism 4"),
            1u);

  // Every live worker drains the job; the replan deploys agg at 4.
  for (auto& w : workers_) {
    if (w->tasks.empty()) continue;
    ASSERT_TRUE(w->take(MessageKind::CancelJob, decode_cancel_job)) << w->id();
    for (const std::uint32_t i : w->tasks) w->finish(job_, i);
  }
  // Up to C the checkpoints hold agg's state under its old subtasks 1 and
  // 2, whatever the cutover had retired or deployed: each new subtask of
  // the six restores from those.
  std::multiset<std::uint32_t> parents;
  for (auto& w : workers_) {
    if (const auto deploy = w->take(MessageKind::Deploy, decode_deploy, 5s))
      for (const auto& task : deploy->tasks) parents.insert(task.keyed_parent_first);
  }
  EXPECT_EQ(parents, (std::multiset<std::uint32_t>{0, 1, 1, 2, 2, 3}));
  EXPECT_TRUE(testing::wait_until(
      [&] { return testing::count_logged(since_, "coordinator.rescale", "agg=2->4") == 1; }, 10s));
}

INSTANTIATE_TEST_SUITE_P(
    Aborts, HotCutoverAbortTest,
    ::testing::Values(
        AbortCase{"ArmShortfall", 60000ms,
                  [](HotCutoverTest& base, std::uint64_t) -> std::string {
                    auto& t = static_cast<HotCutoverAbortTest&>(base);
                    // The source's worker arms no group towards agg.
                    for (auto& w : t.workers_) {
                      if (w->tasks.empty()) continue;
                      const auto callbacks = static_cast<std::uint32_t>(w->tasks.count(1) + w->tasks.count(2));
                      w->arm_ack(t.job_, w->id(), callbacks, 0, static_cast<std::uint32_t>(w->tasks.count(3)));
                    }
                    return "arm shortfall: groups 0/1, rebinds 1/1, callbacks 2 for 2 task(s)";
                  }},
        AbortCase{"ArmingTimesOut", 300ms,
                  [](HotCutoverTest&, std::uint64_t) -> std::string { return "phase timed out (phase 0)"; }},
        AbortCase{"RebindTimesOut", 1500ms,
                  [](HotCutoverTest& base, std::uint64_t c) -> std::string {
                    auto& t = static_cast<HotCutoverAbortTest&>(base);
                    for (auto& w : t.workers_)
                      if (!w->tasks.empty()) t.arm_honestly(*w);
                    t.await_trigger(c);
                    for (auto& w : t.workers_)
                      for (const std::uint32_t i : w->tasks) w->ack(t.job_, c, i);
                    t.host(1)->finish(t.job_, 1);
                    t.host(2)->finish(t.job_, 2);
                    // The old subtasks are gone: the drain waits for the others.
                    for (auto& w : t.workers_) {
                      w->tasks.erase(1);
                      w->tasks.erase(2);
                    }
                    return "phase timed out (phase 2)";
                  }}),
    [](const ::testing::TestParamInfo<AbortCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rivul::cluster
