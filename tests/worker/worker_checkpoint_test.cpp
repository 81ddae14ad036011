// A worker's share of checkpoints against a scripted coordinator: triggers
// into the barrier injectors of its subtasks (late ones included), the
// acknowledgements, the final checkpoint at the end of input with its commit
// wait, commits behind each subtask's gate with their confirmations, aborts,
// and the retention that purges old snapshots and commit receipts. A probe
// runner stands in for a source subtask and registers what a real one would.

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "cluster/runner_registry.h"
#include "common/log_lines.h"
#include "common/scripted_worker_session.h"
#include "common/temp_dir.h"
#include "common/wait.h"
#include "ha/coordination_store.h"
#include "state/in_memory_state_backend.h"
#include "support/probe_chain.h"
#include "common/subtask_role.h"

namespace rivul::cluster {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedCoordinator;
using testing::WorkerSessionPeer;

// Runs a real Worker against a test that plays the coordinator: the fixture sends deploy, trigger,
// commit and abort frames over a session and takes the worker's answers back by message kind. The
// worker starts the probe runner for the deployed chain; the runner's callbacks write into one
// process-wide Probe under its mutex, and the tests wait on the Probe's cv for what they expect.
// That state outlives a test, so it is reset before a deploy, and blocked probes are released
// before their worker is destroyed. Log checks cover the lines written since the fixture was made.
constexpr char kProbe[] = "test_checkpoint_probe";
using testing::kRole;

// A backend that records what the worker purges; it holds the ids it is told.
class RecordingBackend : public InMemoryStateBackend {
 public:
  // The base class is not called: the set held alone decides what list_checkpoints reports
  // afterwards. The lock is needed because a test polls held while the worker purges.
  void purge_checkpoint(CheckpointId id) override {
    std::lock_guard lock(mutex);
    purged.push_back(id.value());
    held.erase(id.value());
  }
  std::vector<CheckpointId> list_checkpoints() const override {
    std::lock_guard lock(mutex);
    return std::vector<CheckpointId>(held.begin(), held.end());
  }
  // Mutable because the const list_checkpoints locks it; tests take it too when they read held.
  mutable std::mutex mutex;
  std::vector<std::uint64_t> purged;
  std::set<std::uint64_t> held;
};

// What the probe subtasks registered and saw, by subtask index.
struct Probe {
  std::mutex mutex;
  // Used in both directions: tests wait here for what probes did, and probes wait here for late_go
  // and released. With waiters of both sorts, a change is announced with notify_all, as notify_one
  // could wake the wrong one.
  std::condition_variable cv;
  // In order of arrival. The injector throws for checkpoint 7 before it records anything, so that
  // id does not appear here.
  std::map<std::uint32_t, std::vector<CheckpointBarrier>> barriers;
  std::map<std::uint32_t, std::vector<std::uint64_t>> commits;
  std::map<std::uint32_t, std::vector<std::uint64_t>> aborts;
  std::set<std::uint32_t> registered;
  std::set<std::uint64_t> failing_commits;  // commit callbacks throw for these
  // Published by subtask 0 when it is set; null means that the probe publishes no backend.
  std::shared_ptr<RecordingBackend> backend;
  bool late_go = false;    // lets a "late" probe register its injectors
  bool released = false;   // ends a blocking probe
  // Empty until a "final" probe has finished its wait; 0 then means that it was declined a
  // checkpoint.
  std::optional<std::uint64_t> final_id;
  std::optional<bool> final_committed;
  std::chrono::milliseconds final_wait{0};
  bool cancelled_after_final = false;
};
Probe& probe() {
  static Probe p;
  return p;
}

// Modes: "block" registers and runs until released; "late" registers its
// injectors only once late_go is set; "final" asks for its final
// checkpoint, waits up to 20 s for its commit and ends.
void register_probe_runner() {
  // The runner registry belongs to the process while SetUp runs for each test, so the static
  // initializer keeps this to one registration.
  static const bool registered = [] {
    RunnerRegistry::default_instance().register_source(kProbe, "int64", [](const RunnerContext& ctx) {
      Probe& p = probe();
      const std::uint32_t index = ctx.chain->subtask_idx;
      const std::string mode = ctx.chain->ops.front().params.at("mode");
      ctx.register_commit_callbacks({[&p, index](std::uint64_t id) {
        std::lock_guard lock(p.mutex);
        // Thrown before the id is recorded, so a failed commit leaves no trace in commits. For id
        // 9 the text is "publish of 9 failed", which a test looks for in the worker's log.
        if (p.failing_commits.contains(id)) throw std::runtime_error("publish of " + std::to_string(id) + " failed");
        p.commits[index].push_back(id);
      }});
      ctx.register_abort_callbacks({[&p, index](std::uint64_t id) {
        std::lock_guard lock(p.mutex);
        p.aborts[index].push_back(id);
      }});
      if (index == 0) {
        std::lock_guard lock(p.mutex);
        if (p.backend) ctx.publish_state_backend(p.backend);
      }
      if (mode == "late") {
        std::unique_lock lock(p.mutex);
        // The commit and abort callbacks are already registered here; only the injectors are held
        // back. Cancelling sets a flag without notifying this cv, so TearDown has to set late_go
        // and notify for the thread to leave.
        p.cv.wait(lock, [&] { return p.late_go || ctx.cancelled->load(); });
      }
      // Copied, so that the injector, which the worker keeps, holds its own callback and not a
      // reference into ctx.
      const auto ack = ctx.on_checkpoint_ack;
      ctx.register_barrier_injectors({[&p, index, ack](CheckpointBarrier barrier) {
        if (barrier.checkpoint_id == 7) throw std::runtime_error("the source queue is closed");
        {
          // The lock ends before the acknowledgement, so the worker code behind ack does not run
          // with the probe's mutex held.
          std::lock_guard lock(p.mutex);
          p.barriers[index].push_back(barrier);
        }
        p.cv.notify_all();
        ack(barrier.checkpoint_id, true, "");
      }});
      {
        std::lock_guard lock(p.mutex);
        // Set after the injectors are registered: a test that has seen the index here can send a
        // trigger and count on an injector being there, with callbacks and backend in place as
        // well.
        p.registered.insert(index);
      }
      p.cv.notify_all();

      if (mode == "final") {
        const std::uint64_t id = ctx.request_final_checkpoint([] {});
        const auto started = std::chrono::steady_clock::now();
        // Id 0 means that the request was declined, and then there is no commit to wait for:
        // committed is false at once. The clock starts after the id has arrived, so final_wait
        // measures the wait for the commit and not the request.
        const bool committed = id != 0 && ctx.await_commit(id, 20s);
        // The results are written under one lock, so a test that sees final_id or final_committed
        // set finds the other fields filled in too. The probe writes none of them afterwards.
        std::lock_guard lock(p.mutex);
        p.final_id = id;
        p.final_committed = committed;
        p.final_wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        p.cancelled_after_final = ctx.cancelled->load();
        p.cv.notify_all();
        return;
      }
      std::unique_lock lock(p.mutex);
      p.cv.wait(lock, [&] { return p.released || ctx.cancelled->load(); });
    });
    return true;
  }();
  (void)registered;
}

// Call this while no probe is running. A stale final_committed would satisfy the next wait before
// the new probe had done anything. final_wait needs no reset, as a "final" probe writes it
// together with final_committed.
void reset_probe() {
  Probe& p = probe();
  std::lock_guard lock(p.mutex);
  p.barriers.clear();
  p.commits.clear();
  p.aborts.clear();
  p.registered.clear();
  p.failing_commits.clear();
  p.backend.reset();
  p.late_go = p.released = false;
  p.final_id.reset();
  p.final_committed.reset();
  p.cancelled_after_final = false;
}

// The index goes into both the task and the chain. The runner files what it sees under the chain's
// index, so the two must agree for a test to find it under the index it deployed.
DeploymentTask probe_task(std::uint32_t index, const std::string& mode) {
  DeploymentTask task;
  task.role = kRole;
  task.subtask_idx = index;
  task.extra_config = testing::probe_chain_json(kProbe, index, mode);
  return task;
}

class WorkerCheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_probe_runner();
    // The previous TearDown left released and late_go set; without the reset a "block" probe would
    // end at once and a "late" one would not be late.
    reset_probe();
  }
  // The order matters: probe threads blocked on the cv are not woken by cancellation, so they are
  // released first, and then the session goes before the worker.
  void TearDown() override {
    {
      std::lock_guard lock(probe().mutex);
      probe().released = probe().late_go = true;
    }
    probe().cv.notify_all();
    session_.reset();
    worker_.reset();
  }

  // The heartbeat interval and the slots are set here whatever the caller passed; other fields of
  // the config, such as retained_checkpoints, are kept. A failed ASSERT leaves this helper but not
  // the test that called it.
  void start(Worker::Config config = {}) {
    config.heartbeat_interval = 200ms;
    config.slots = 8;
    worker_ = std::make_unique<Worker>("w-ckpt", "127.0.0.1", config);
    session_ = testing::connect_worker(*worker_, coordinator_);
    ASSERT_TRUE(session_);
  }
  // Deploys the tasks with a checkpoint directory and releases their peers.
  void deploy(std::uint64_t job, std::vector<DeploymentTask> tasks, std::uint32_t generation = 1) {
    DeployMsg msg;
    msg.job_id = job;
    msg.tasks = std::move(tasks);
    msg.checkpoint_dir = dir_.path().string();
    msg.generation = generation;
    // The parameter has been moved from, so the count is read from the message. One
    // SubtaskListening is awaited for each task before the PeerUpdate, which then finds the
    // subtasks waiting for it.
    const std::size_t count = msg.tasks.size();
    ASSERT_TRUE(session_->send(MessageKind::Deploy, msg));
    for (std::size_t i = 0; i < count; ++i)
      ASSERT_TRUE(session_->take(MessageKind::SubtaskListening, decode_subtask_listening, 30s));
    ASSERT_TRUE(session_->send(MessageKind::PeerUpdate, PeerUpdateMsg{job, {}, 0}));
  }
  // The condition runs with the probe's mutex held, so it must not lock it again, as barriers_of
  // would. Returns false if the condition still does not hold after 30 s.
  bool await_probe(const std::function<bool(Probe&)>& condition) {
    Probe& p = probe();
    std::unique_lock lock(p.mutex);
    return p.cv.wait_for(lock, 30s, [&] { return condition(p); });
  }
  // Generation 0 is accepted by a job deployed at 1, as is 1 itself; another number, such as 3, is
  // dropped. Mode 1 arrives as an aligned barrier and mode 2 as an unaligned one.
  void trigger(std::uint64_t job, std::uint64_t id, std::uint64_t generation = 0, std::uint8_t mode = 0) {
    ASSERT_TRUE(session_->send(MessageKind::TriggerCheckpoint, TriggerCheckpointMsg{job, id, 0, generation, mode}));
  }
  std::optional<SubtaskCheckpointedMsg> ack(std::chrono::milliseconds timeout = 30s) {
    return session_->take(MessageKind::SubtaskCheckpointed, decode_subtask_checkpointed, timeout);
  }
  std::vector<CheckpointBarrier> barriers_of(std::uint32_t index) {
    std::lock_guard lock(probe().mutex);
    return probe().barriers[index];
  }

  const std::int64_t since_ = testing::wall_ms();
  testing::TempDir dir_;
  ScriptedCoordinator coordinator_;
  std::unique_ptr<Worker> worker_;
  std::unique_ptr<WorkerSessionPeer> session_;
};

TEST_F(WorkerCheckpointTest, TriggersReachEverySourceAndTheNewestReachesALateOneOnce) {
  start();
  deploy(10, {probe_task(0, "block"), probe_task(1, "late")});
  ASSERT_TRUE(await_probe([](Probe& p) { return p.registered.contains(0); }));

  using Mode = CheckpointBarrier::Mode;
  trigger(10, 4, 0, 2);  // unaligned
  trigger(10, 5, 1, 1);  // stamped with the deployed generation
  ASSERT_TRUE(await_probe([](Probe& p) { return p.barriers[0].size() == 2; }));
  EXPECT_EQ(barriers_of(0), (std::vector<CheckpointBarrier>{{4, false, Mode::Unaligned}, {5, false, Mode::Aligned}}));
  // Taking both acknowledgements of subtask 0 here leaves the next one to be that of the late
  // subtask.
  for (const std::uint64_t id : {4u, 5u}) {
    const auto acked = ack();
    ASSERT_TRUE(acked);
    EXPECT_EQ(*acked, (SubtaskCheckpointedMsg{10, id, kRole, 0, true, ""}));
  }

  // The late subtask gets the newest trigger, aligned, once.
  {
    std::lock_guard lock(probe().mutex);
    probe().late_go = true;
  }
  probe().cv.notify_all();
  ASSERT_TRUE(await_probe([](Probe& p) { return p.barriers[1].size() == 1; }));
  // Just 5, although 4 was sent as well: a trigger that has been overtaken is not replayed.
  EXPECT_EQ(barriers_of(1), (std::vector<CheckpointBarrier>{{5, false, Mode::Aligned}}));
  ASSERT_TRUE(ack());

  // A trigger of another generation reaches nobody; a throwing injector is
  // logged and the session goes on.
  trigger(10, 6, 3);
  trigger(10, 7);
  trigger(10, 8);
  // Subtask 0 then holds 4, 5 and 8, subtask 1 holds 5 and 8. Neither 6 nor 7 adds an entry, and
  // the arrival of 8 shows that the session survived both.
  ASSERT_TRUE(await_probe([](Probe& p) { return p.barriers[0].size() == 3 && p.barriers[1].size() == 2; }));
  EXPECT_EQ(barriers_of(0).back().checkpoint_id, 8u);
  EXPECT_EQ(barriers_of(1).back().checkpoint_id, 8u);
  EXPECT_TRUE(testing::logged(since_, "worker.checkpoint",
                              "dropping checkpoint trigger 6 for job 10: issued for generation 3 but this worker is "
                              "deployed at 1 - the trigger straddled a rescale and injecting it would write the old "
                              "id into the new generation"));
  // One line for each of the two subtasks, as both injectors throw for checkpoint 7.
  EXPECT_EQ(testing::count_logged(since_, "worker.checkpoint", "the source queue is closed"), 2u);
}

TEST_F(WorkerCheckpointTest, TheFinalCheckpointWaitsForItsCommitAndAFailedCommitEndsTheWaitAtOnce) {
  struct Case {
    const char* name;
    bool commit_fails;
  };
  for (const Case c : {Case{"committed", false}, Case{"commit fails", true}}) {
    SCOPED_TRACE(c.name);
    reset_probe();
    start();
    // Set before the deploy, while no probe is there to read it.
    if (c.commit_fails) probe().failing_commits.insert(9);
    deploy(20, {probe_task(0, "final")});
    const auto request = session_->take(MessageKind::RequestFinalCheckpoint, decode_request_final_checkpoint, 30s);
    ASSERT_TRUE(request);
    EXPECT_EQ(*request, (RequestFinalCheckpointMsg{20, kRole, 0}));
    ASSERT_TRUE(session_->send(MessageKind::FinalCheckpointAssigned, FinalCheckpointAssignedMsg{20, kRole, 0, 9, 0, 0}));
    // The worker does not confirm before the coordinator commits.
    CommitCheckpointMsg commit{20, 9, 0, 0, {}};
    ASSERT_TRUE(session_->send(MessageKind::CommitCheckpoint, commit));
    ASSERT_TRUE(await_probe([](Probe& p) { return p.final_committed.has_value(); }));
    EXPECT_EQ(probe().final_id, 9u);
    EXPECT_EQ(probe().final_committed, !c.commit_fails);
    // The probe gives await_commit 20 s, so a wait that had run out of time would miss this bound.
    EXPECT_LT(probe().final_wait, 15s);  // a failed commit ends the wait at once
    // The failing case has to wait out its timeout to show that no confirmation comes, so it gets
    // a short one.
    const auto confirmed = session_->take(MessageKind::CommitConfirmed, decode_commit_confirmed, c.commit_fails ? 1s : 30s);
    if (c.commit_fails) {
      EXPECT_FALSE(confirmed);
      // since_ covers both cases; the count is 1 because the case that commits logs no such line.
      EXPECT_EQ(testing::count_logged(since_, "worker.commit",
                                      "commit callback for checkpoint 9 failed: publish of 9 failed"),
                1u);
    } else {
      ASSERT_TRUE(confirmed);
      EXPECT_EQ(*confirmed, (CommitConfirmedMsg{20, 9, kRole, 0}));
    }
    ASSERT_TRUE(session_->take(MessageKind::SubtaskFinished, decode_subtask_finished, 30s));
    session_.reset();
    worker_.reset();
  }
}

TEST_F(WorkerCheckpointTest, DeclinedFinalCheckpointsReturnNoIdAndAStoppingJobCancelsTheSource) {
  struct Case {
    std::uint8_t status;
    bool cancels;
    const char* line;
  };
  const Case cases[] = {
      {2, false, "job_id=30 __rivul_subtask:0 takes no checkpoints; its tail commits locally"},
      {1, true,
       "job_id=30 __rivul_subtask:0 was declined a final checkpoint because the job is stopping; its tail is not "
       "committed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    reset_probe();
    start();
    deploy(30, {probe_task(0, "final")});
    ASSERT_TRUE(session_->take(MessageKind::RequestFinalCheckpoint, decode_request_final_checkpoint, 30s));
    // An answer for another subtask is nobody's.
    ASSERT_TRUE(session_->send(MessageKind::FinalCheckpointAssigned, FinalCheckpointAssignedMsg{30, kRole, 5, 3, 0, 0}));
    ASSERT_TRUE(
        session_->send(MessageKind::FinalCheckpointAssigned, FinalCheckpointAssignedMsg{30, kRole, 0, 0, 0, c.status}));
    ASSERT_TRUE(await_probe([](Probe& p) { return p.final_id.has_value(); }));
    // The answer meant for subtask 5 carried id 3; had subtask 0 taken it, final_id would be 3.
    EXPECT_EQ(probe().final_id, 0u);
    EXPECT_EQ(probe().cancelled_after_final, c.cancels);
    EXPECT_TRUE(testing::logged(since_, "worker.final_checkpoint", c.line));
    ASSERT_TRUE(session_->take(MessageKind::SubtaskFinished, decode_subtask_finished, 30s));
    session_.reset();
    worker_.reset();
  }
}

TEST_F(WorkerCheckpointTest, CommitsConfirmAbortsRunAndRetentionPurgesBelowTheConfirmedCheckpoint) {
  Worker::Config config;
  config.retained_checkpoints = 1;
  auto backend = std::make_shared<RecordingBackend>();
  backend->held = {3, 8, 9, 10, 11};  // 3 is a savepoint
  // Must be set before the deploy, because subtask 0 publishes the backend as it starts.
  probe().backend = backend;
  start(config);
  deploy(40, {probe_task(0, "block")});
  ASSERT_TRUE(await_probe([](Probe& p) { return p.registered.contains(0); }));
  // Opened on the directory that deploy sends as checkpoint_dir, so these receipts lie where the
  // worker looks for its own.
  const auto store = make_coordination_store(dir_.path().string());
  for (const char* name : {"sub0-3", "sub0-8", "sub0-10", "sub0-10.unresolved", "sub0-11", "subx", "receipt-8"})
    store->put(std::string("_jobs/40/receipts/") + name, "r");

  ASSERT_TRUE(session_->send(MessageKind::AbortCheckpoint, AbortCheckpointMsg{40, 12, 0}));
  // Commits of 10, 11 and 12; confirmed up to 11 when 12 commits.
  for (const auto& [id, retain_from] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{10, 1}, {11, 10}, {12, 11}}) {
    ASSERT_TRUE(session_->send(MessageKind::CommitCheckpoint, CommitCheckpointMsg{40, id, 0, retain_from, {3}}));
    // Waiting for each confirmation before the next commit fixes the order in which the callbacks
    // run.
    const auto confirmed = session_->take(MessageKind::CommitConfirmed, decode_commit_confirmed, 30s);
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(confirmed->checkpoint_id, id);
  }
  ASSERT_TRUE(await_probe([](Probe& p) { return p.commits[0].size() == 3 && p.aborts[0].size() == 1; }));
  EXPECT_EQ(probe().commits[0], (std::vector<std::uint64_t>{10, 11, 12}));
  EXPECT_EQ(probe().aborts[0], (std::vector<std::uint64_t>{12}));

  // Below the latest confirmed checkpoint (11) everything but the savepoint goes.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        std::lock_guard lock(backend->mutex);
        // The last commit retains from 11: 8, 9 and 10 lie below it and go, 3 stays because the
        // commit lists it, and 11 stays as the bound itself. Purging may still be going on after
        // the confirmation, so this is polled.
        return backend->held == std::set<std::uint64_t>{3, 11};
      },
      30s));
  // In the order of std::sort, which compares text, so "sub0-11" comes before "sub0-3". The names
  // "receipt-8" and "subx" lack the form sub, index, dash, checkpoint and are left alone, while
  // "sub0-10.unresolved" goes with its checkpoint.
  const std::vector<std::string> kept{"_jobs/40/receipts/receipt-8", "_jobs/40/receipts/sub0-11",
                                      "_jobs/40/receipts/sub0-3", "_jobs/40/receipts/subx"};
  std::vector<std::string> receipts;
  EXPECT_TRUE(testing::wait_until(
      [&] {
        receipts = store->list("_jobs/40/receipts");
        std::sort(receipts.begin(), receipts.end());
        return receipts == kept;
      },
      30s))
      << ::testing::PrintToString(receipts);
}

}  // namespace
}  // namespace rivul::cluster
