// A job's checkpoints on the coordinator, run by scripted workers over
// loopback: ids on record before any trigger, triggers to the hosting
// worker, acknowledgements counted only from the subtask's host, the
// COMPLETED marker before CommitCheckpoint, a withheld broadcast when the
// marker cannot be written, a failed checkpoint aborted and failing a job
// without restart budget, the duration histogram, gauge and span of a
// completion, final checkpoints, a restart held until its commits in doubt
// are settled, the resume decision of a checkpoint directory with the clean
// finish marker written off the state lock, and savepoints asked for by a
// client.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>

#include "cluster/job_graph.h"
#include "cluster/job_planner.h"
#include "cluster/operator_registry.h"
#include "common/control_peer.h"
#include "common/syscall_faults.h"
#include "common/gate.h"
#include "common/log_lines.h"
#include "common/temp_dir.h"
#include "common/wait.h"
#include "connectors/txn_resume_registry.h"
#include "control/client_messages.h"
#include "ha/checkpoint_markers.h"
#include "ha/coordination_store.h"
#include "coordinator/checkpoint_ids.h"
#include "coordinator/coordinator.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "metrics/otlp.h"
#include "state/state_backend_factory.h"
#include "support/staged_snapshot.h"
#include "support/confirming_sink.h"
#include "support/operator_spec.h"
#include "support/scripted_worker.h"
#include "common/subtask_role.h"

namespace rivul::cluster {
namespace {

using namespace std::chrono_literals;
using testing::ControlPeer;
using testing::op;

using testing::kRole;

class CheckpointCycleTest : public ::testing::Test {
 protected:
  CheckpointCycleTest() : coordinator_(config()) {
    operators_.register_source("src", {"int64", nullptr});
    operators_.register_sink("sink", {"int64", nullptr});
    port_ = coordinator_.start(0);
  }
  ~CheckpointCycleTest() override { coordinator_.stop(); }

  static Coordinator::Config config() {
    Coordinator::Config config;
    config.heartbeat_timeout = 60s;  // scripted workers send no heartbeats
    return config;
  }
  CheckpointConfig checkpoints(std::int64_t interval_ms = 100) const {
    CheckpointConfig c;
    c.checkpoint_dir = dir_.path().string();
    c.interval_ms = interval_ms;
    return c;
  }
  // Submits src -> sink, both on `w`, and brings the job to running.
  std::uint64_t run(ScriptedWorker& w, CheckpointConfig checkpoint) {
    JobGraphSpec graph;
    graph.name = "cycle";
    graph.ops = {op("source", "src", {}), op("out", "sink", {"source"})};
    const std::uint64_t job = coordinator_.submit_job(graph, operators_, {}, std::move(checkpoint));
    const auto deploy = w.next(MessageKind::Deploy, decode_deploy);
    EXPECT_TRUE(deploy);
    if (!deploy) return job;
    for (const auto& task : deploy->tasks) w.listen(job, task.subtask_idx);
    EXPECT_TRUE(w.next(MessageKind::PeerUpdate, decode_peer_update));
    return job;
  }
  // Sink type "<name>_sink" of a two-phase connector whose commits must be
  // confirmed, declared while the result lives.
  std::unique_ptr<testing::ConfirmingSink> confirming_sink(const std::string& name) {
    return std::make_unique<testing::ConfirmingSink>(name, operators_);
  }
  std::string marker(std::uint64_t job, const std::string& name) const {
    return testing::read_file(dir_ / ("_jobs/" + std::to_string(job) + "/" + name));
  }

  testing::TempDir dir_;
  OperatorRegistry operators_;
  Coordinator coordinator_;
  std::uint16_t port_ = 0;
  const std::int64_t since_ = testing::wall_ms();
};

TEST_F(CheckpointCycleTest, ACheckpointIsRecordedTriggeredCompletedMarkedAndThenCommitted) {
  metrics::SpanBuffer::global().set_enabled(true);
  struct DisableSpans {
    ~DisableSpans() { metrics::SpanBuffer::global().set_enabled(false); }
  } disable_spans;
  auto& durations = MetricsRegistry::global().histogram(metrics::name::ckpt_duration_ms);
  const std::uint64_t durations_before = durations.snapshot().count;
  ScriptedWorker w(port_, "w-a", 2);
  const std::uint64_t job = run(w, checkpoints());
  ScriptedWorker stranger(port_, "w-b", 1);  // registered after placement: hosts nothing

  const auto trigger = w.next(MessageKind::TriggerCheckpoint, decode_trigger_checkpoint);
  ASSERT_TRUE(trigger);
  const std::uint64_t c = trigger->checkpoint_id;
  EXPECT_EQ(c, 1u);
  // No barrier before its id is on record.
  EXPECT_GE(latest_triggered_id_on_disk(dir_.path().string(), job), c);

  // A worker that does not host the subtasks moves nothing.
  stranger.ack(job, c, 0);
  stranger.ack(job, c, 1);
  ASSERT_TRUE(stranger.peer().send(MessageKind::RequestFinalCheckpoint, RequestFinalCheckpointMsg{job, kRole, 0}));
  w.ack(job, c, 0);
  EXPECT_FALSE(w.next(MessageKind::CommitCheckpoint, decode_commit_checkpoint, 1s));
  EXPECT_FALSE(std::filesystem::exists(dir_ / ("_jobs/" + std::to_string(job) + "/COMPLETED-1")));
  EXPECT_FALSE(stranger.next(MessageKind::FinalCheckpointAssigned, decode_final_checkpoint_assigned, 1s));

  w.ack(job, c, 1);
  const auto commit = w.next(MessageKind::CommitCheckpoint, decode_commit_checkpoint);
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->checkpoint_id, c);
  EXPECT_EQ(commit->retain_from, 0u);  // no confirming sink
  EXPECT_EQ(marker(job, "COMPLETED-1"), "job=" + std::to_string(job) + "\ncheckpoint=1\ngeneration=1\nsubtasks=0,1\n");

  // Its duration, the time of the completion and its span.
  EXPECT_EQ(durations.snapshot().count, durations_before + 1);
  EXPECT_GE(MetricsRegistry::global().gauge(metrics::name::ckpt_last_completed_unix_seconds).value(), since_ / 1000);
  const auto spans = metrics::SpanBuffer::global().drain();
  const auto span = std::find_if(spans.begin(), spans.end(), [](const auto& s) { return s.name == "rivul.checkpoint"; });
  ASSERT_NE(span, spans.end());
  EXPECT_LE(span->start_unix_nano, span->end_unix_nano);
  const std::vector<std::pair<std::string, std::string>> attributes = {{"rivul.job_id", std::to_string(job)},
                                                                       {"rivul.checkpoint_id", "1"}};
  EXPECT_EQ(span->attributes, attributes);

  // The next checkpoints keep coming, each on record first (the next one may
  // come ahead of the commit).
  std::erase(w.triggers, c);
  std::uint64_t later = w.triggers.empty() ? 0 : w.triggers.front();
  if (later == 0) {
    const auto trigger = w.next(MessageKind::TriggerCheckpoint, decode_trigger_checkpoint);
    ASSERT_TRUE(trigger);
    later = trigger->checkpoint_id;
  }
  EXPECT_GT(later, c);
  EXPECT_GE(latest_triggered_id_on_disk(dir_.path().string(), job), later);
}

// The checkpoint clock starts when the job runs: its first checkpoint is not
// left to the trigger loop's next round, which may be a long sleep taken
// while no job ran (a short bounded job then read all of its input before
// its first checkpoint). The coordinator was started just before, so its
// loop is in such a sleep when the job starts.
TEST_F(CheckpointCycleTest, TheFirstCheckpointIsTriggeredAsSoonAsTheJobRuns) {
  ScriptedWorker w(port_, "w-a", 2);
  const std::uint64_t job = run(w, checkpoints(100));
  // Generous against the few milliseconds it takes (the id's record is
  // written first); short of the loop's idle sleep.
  const auto trigger = w.next(MessageKind::TriggerCheckpoint, decode_trigger_checkpoint, 400ms);
  ASSERT_TRUE(trigger) << "no checkpoint triggered within four intervals of the job's start";
  EXPECT_EQ(trigger->checkpoint_id, 1u);
  w.ack(job, 1, 0);
  w.ack(job, 1, 1);
  ASSERT_TRUE(w.next(MessageKind::CommitCheckpoint, decode_commit_checkpoint));
  EXPECT_TRUE(std::filesystem::exists(dir_ / ("_jobs/" + std::to_string(job) + "/COMPLETED-1")));
}

TEST_F(CheckpointCycleTest, ConfirmingSinksAreWaitedForAndTheirConfirmationIsRecorded) {
  // A sink of a connector declared two-phase and not exempt must confirm.
  const auto sink = confirming_sink("cycletest_2pc");

  ScriptedWorker w(port_, "w-a", 2);
  JobGraphSpec graph;
  graph.name = "confirming";
  graph.ops = {op("source", "src", {}), op("out", "cycletest_2pc_sink", {"source"})};
  const std::uint64_t job = coordinator_.submit_job(graph, operators_, {}, checkpoints());
  const auto deploy = w.next(MessageKind::Deploy, decode_deploy);
  ASSERT_TRUE(deploy);
  for (const auto& task : deploy->tasks) w.listen(job, task.subtask_idx);
  ASSERT_TRUE(w.next(MessageKind::PeerUpdate, decode_peer_update));
  ScriptedWorker stranger(port_, "w-b", 1);

  const auto complete = [&](std::uint64_t c) {
    while (std::find(w.triggers.begin(), w.triggers.end(), c) == w.triggers.end()) {
      const auto t = w.next(MessageKind::TriggerCheckpoint, decode_trigger_checkpoint);
      ASSERT_TRUE(t);
      w.triggers.push_back(t->checkpoint_id);
    }
    w.ack(job, c, 0);
    w.ack(job, c, 1);
  };
  const auto confirm = [&](ScriptedWorker& from, std::uint64_t c) {
    ASSERT_TRUE(from.peer().send(MessageKind::CommitConfirmed, CommitConfirmedMsg{job, c, kRole, 1}));
  };
  const std::string j = std::to_string(job);
  const std::filesystem::path confirmed_1 = dir_ / ("_jobs/" + j + "/CONFIRMED-1");

  complete(1);
  const auto first = w.next(MessageKind::CommitCheckpoint, decode_commit_checkpoint);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->retain_from, 1u);  // nothing confirmed yet
  confirm(stranger, 1);               // not the sink's host: nothing moves
  complete(2);
  const auto second = w.next(MessageKind::CommitCheckpoint, decode_commit_checkpoint);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->retain_from, 1u);
  EXPECT_FALSE(std::filesystem::exists(confirmed_1));

  EXPECT_EQ(coordinator_.latest_confirmed_checkpoint(job), 0u);
  EXPECT_EQ(coordinator_.latest_completed_checkpoint(job), 2u);

  // Confirming 2 ends the wait for 1 too; a late confirmation of 1 is dropped.
  confirm(w, 2);
  ASSERT_TRUE(testing::wait_until(
      [&] { return testing::logged(since_, "coordinator.checkpoint", "job_id=" + j + " checkpoint 2 commit-CONFIRMED"); },
      30s));
  EXPECT_EQ(marker(job, "CONFIRMED-2"), "job=" + j + "\ncheckpoint=2\n");
  EXPECT_EQ(coordinator_.latest_confirmed_checkpoint(job), 2u);
  EXPECT_EQ(coordinator_.latest_confirmed_checkpoint(job + 100), 0u);
  EXPECT_EQ(coordinator_.latest_completed_checkpoint(job + 100), 0u);
  confirm(w, 1);
  complete(3);
  const auto third = w.next(MessageKind::CommitCheckpoint, decode_commit_checkpoint);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->retain_from, 2u);
  EXPECT_FALSE(std::filesystem::exists(confirmed_1));
}

TEST_F(CheckpointCycleTest, ARestartWithCommitsInDoubtIsHeldUntilTheWalkSettlesThem) {
  const auto sink = confirming_sink("cycletest_doubt");
  // Completed 7, confirmed 5; 6's transaction left its receipt and the
  // broker decides 7's.
  struct Case {
    const char* name;
    bool committed;  // the broker's answer for 7
    std::uint64_t restored;
  };
  const Case cases[] = {{"the broker found 7's transaction", true, 7}, {"the broker aborted 7's transaction", false, 6}};
  std::vector<std::unique_ptr<ScriptedWorker>> workers;  // an earlier case's job keeps its worker
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string resolver = std::string("cycletest-broker-") + (k.committed ? "found" : "aborted");
    // The broker answers once the test lets it. Shared with the resolver,
    // which the registry keeps past this test.
    auto broker_answers = std::make_shared<testing::Gate>();
    auto asked = std::make_shared<std::atomic<int>>(0);
    struct Answer {
      std::shared_ptr<testing::Gate> gate;
      ~Answer() { gate->open(); }
    } answer_at_the_latest_on_exit{broker_answers};
    connectors::TxnResumeRegistry::instance().register_resolver(
        resolver, [broker_answers, asked, committed = k.committed](const std::string&) {
          ++*asked;
          broker_answers->wait();
          return connectors::InDoubtResolution{committed, committed ? "found" : "aborted", false};
        });

    workers.push_back(std::make_unique<ScriptedWorker>(port_, "w-" + resolver, 2));
    ScriptedWorker& w = *workers.back();
    JobGraphSpec graph;
    graph.name = "in-doubt";
    graph.ops = {op("source", "src", {}), op("out", "cycletest_doubt_sink", {"source"})};
    const std::uint64_t job = coordinator_.submit_job(graph, operators_, {}, checkpoints());
    const auto deploy = w.next(MessageKind::Deploy, decode_deploy);
    ASSERT_TRUE(deploy);
    for (const auto& task : deploy->tasks) w.listen(job, task.subtask_idx);
    ASSERT_TRUE(w.next(MessageKind::PeerUpdate, decode_peer_update));
    const std::string j = std::to_string(job);

    for (std::uint64_t c = 1; c <= 7; ++c) {
      w.complete(job, c);
      ASSERT_TRUE(w.next(MessageKind::CommitCheckpoint, decode_commit_checkpoint));
      if (c == 5) {
        ASSERT_TRUE(w.peer().send(MessageKind::CommitConfirmed, CommitConfirmedMsg{job, 5, kRole, 1}));
        ASSERT_TRUE(testing::wait_until([&] { return coordinator_.latest_confirmed_checkpoint(job) == 5; }, 30s));
      }
    }
    // What the participants wrote for 6 and 7: the sink staged a transaction in each.
    const auto completed_7 = read_completed_marker(marker(job, "COMPLETED-7"));
    ASSERT_TRUE(completed_7);
    EXPECT_EQ(completed_7->subtasks, (std::vector<std::uint32_t>{0, 1}));
    const auto snapshot_of = [&](std::uint32_t s, std::uint64_t c) {
      return std::filesystem::path(state_dir_for(dir_.path().string(),
                                                 static_cast<std::uint32_t>(completed_7->generation), s)) /
             ("checkpoint-" + std::to_string(c) + ".snap");
    };
    for (const std::uint64_t c : {6u, 7u}) testing::write_staged_snapshot(snapshot_of(0, c), c, {});
    testing::write_staged_snapshot(snapshot_of(1, 6), 6, {{"sub1", testing::staged_handle(6, "cycletest-none")}});
    make_coordination_store(dir_.path().string())->put(commit_receipt_key(job, 1, 6), "wm=6\n");
    testing::write_staged_snapshot(snapshot_of(1, 7), 7, {{"sub1", testing::staged_handle(7, resolver, "7")}});

    // Checkpoint 8 fails: the job restarts, but not before 6 and 7 are settled.
    while (std::find(w.triggers.begin(), w.triggers.end(), 8u) == w.triggers.end()) {
      const auto t = w.next(MessageKind::TriggerCheckpoint, decode_trigger_checkpoint);
      ASSERT_TRUE(t);
      w.triggers.push_back(t->checkpoint_id);
    }
    w.ack(job, 8, 0);
    w.ack(job, 8, 1, false);
    ASSERT_TRUE(w.next(MessageKind::CancelJob, decode_cancel_job));
    w.finish(job, 0);
    w.finish(job, 1);
    ASSERT_TRUE(testing::wait_until([&] { return asked->load() > 0; }, 30s));
    EXPECT_EQ(testing::count_logged(since_, "coordinator.restart",
                                    "job_id=" + j + " restart held for in-doubt resolution (latest_completed=7 "
                                    "latest_confirmed=5); nothing deploys until the broker answers"),
              1u);
    EXPECT_FALSE(w.next(MessageKind::Deploy, decode_deploy, 500ms));  // held while the broker has not answered
    broker_answers->open();

    const auto redeploy = w.next(MessageKind::Deploy, decode_deploy);
    ASSERT_TRUE(redeploy);
    EXPECT_EQ(redeploy->restore_checkpoint_id, k.restored);
    EXPECT_EQ(asked->load(), 1);
    EXPECT_TRUE(testing::logged(since_, "coordinator.restart",
                                "job_id=" + j + " restore point advanced by in-doubt resolution: checkpoint 5 -> " +
                                    std::to_string(k.restored)));
    EXPECT_EQ(marker(job, "CONFIRMED-6"), "job=" + j + "\ncheckpoint=6\nresolved=in-doubt\n");
    const std::filesystem::path jobs = dir_ / ("_jobs/" + j);
    if (k.committed) {
      EXPECT_EQ(marker(job, "CONFIRMED-7"), "job=" + j + "\ncheckpoint=7\nresolved=in-doubt\n");
      EXPECT_EQ(marker(job, "receipts/sub1-7"), "wm=7\n");
    } else {
      EXPECT_FALSE(std::filesystem::exists(jobs / "CONFIRMED-7"));
      EXPECT_FALSE(std::filesystem::exists(jobs / "receipts/sub1-7"));
      EXPECT_FALSE(std::filesystem::exists(jobs / "receipts/sub1-7.unresolved"));  // refused: nothing to hand back
    }
    EXPECT_EQ(coordinator_.latest_confirmed_checkpoint(job), k.restored);
  }
}

TEST_F(CheckpointCycleTest, AJobResumingItsPreviousRunRecordsItsCleanFinish) {
  struct Case {
    const char* name;
    bool resume;
    const char* error;  // a fatal error of subtask 0: the job fails
    std::optional<std::string> finished;
  };
  const Case cases[] = {
      {"clean finish of a resuming job", true, "", std::string("1")},
      {"clean finish of a job that does not resume", false, "", std::nullopt},
      {"failed job", true, "fatal", std::nullopt},
  };
  ScriptedWorker w(port_, "w-a", 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckpointConfig config = checkpoints(0);
    config.resume_from_checkpoint_dir = c.resume;
    const std::uint64_t job = run(w, config);
    // A final checkpoint completes, then both subtasks end.
    ASSERT_TRUE(w.peer().send(MessageKind::RequestFinalCheckpoint, RequestFinalCheckpointMsg{job, kRole, 0}));
    const auto final_id = w.next(MessageKind::FinalCheckpointAssigned, decode_final_checkpoint_assigned);
    ASSERT_TRUE(final_id);
    w.ack(job, final_id->final_checkpoint_id, 0);
    w.ack(job, final_id->final_checkpoint_id, 1);
    ASSERT_TRUE(w.next(MessageKind::CommitCheckpoint, decode_commit_checkpoint));
    if (*c.error != '\0') {
      SubtaskFinishedMsg fatal{job, "w-a", kRole, 0, true, c.error, true, false};
      ASSERT_TRUE(w.peer().send(MessageKind::SubtaskFinished, fatal));
    } else {
      w.finish(job, 0);
    }
    w.finish(job, 1);
    ASSERT_TRUE(coordinator_.await_job_completion(job, 30s));
    EXPECT_EQ(coordinator_.job_history(job)->status, *c.error != '\0' ? "failed" : "ok");
    EXPECT_EQ(make_coordination_store(dir_.path().string())->get(Coordinator::finished_marker_key(job)), c.finished);
  }
}

TEST_F(CheckpointCycleTest, AFailedSubtaskCancelsItsPeersAndRedeploysFromTheLatestCheckpoint) {
  ScriptedWorker w(port_, "w-a", 2);
  const std::uint64_t job = run(w, checkpoints());
  w.complete(job, 1);
  ASSERT_TRUE(w.next(MessageKind::CommitCheckpoint, decode_commit_checkpoint));

  w.finish(job, 0, "disk gone");
  const auto cancel = w.next(MessageKind::CancelJob, decode_cancel_job);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->job_id, job);
  EXPECT_FALSE(w.next(MessageKind::Deploy, decode_deploy, 500ms));  // the survivor has not drained yet
  w.finish(job, 1);
  const auto deploy = w.next(MessageKind::Deploy, decode_deploy);
  ASSERT_TRUE(deploy);
  EXPECT_EQ(deploy->restore_from_dir, dir_.path().string());
  EXPECT_GE(deploy->restore_checkpoint_id, 1u);
  EXPECT_EQ(deploy->restore_checkpoint_id, coordinator_.latest_completed_checkpoint(job));
  EXPECT_EQ(deploy->tasks.size(), 2u);
  const std::string j = std::to_string(job);
  EXPECT_EQ(testing::count_logged(since_, "coordinator.restart",
                                  "job_id=" + j + " subtask error -> whole-job restart (attempt 1/10) drain_expected=1"),
            1u);
  EXPECT_EQ(testing::count_logged(since_, "coordinator.restart", "job_id=" + j + " attempt=1 "), 1u);
}

TEST(CheckpointWorkerLossTest, ALostWorkerRestartsTheJobUnlessItHasNoRestartBudget) {
  // A scripted worker sends no heartbeats: it is lost once the timeout passes.
  Coordinator::Config config;
  config.heartbeat_timeout = 1500ms;
  Coordinator coordinator(config);
  OperatorRegistry operators;
  operators.register_source("src", {"int64", nullptr});
  operators.register_sink("sink", {"int64", nullptr});
  const std::uint16_t port = coordinator.start(0);
  testing::TempDir dir;
  for (const std::int32_t budget : {-1, 0}) {
    SCOPED_TRACE("max_restarts_on_worker_loss " + std::to_string(budget));
    const std::int64_t since = testing::wall_ms();
    ScriptedWorker w(port, "w-loss" + std::to_string(budget), 2);
    JobGraphSpec graph;
    graph.name = "loss";
    graph.ops = {op("source", "src", {}), op("out", "sink", {"source"})};
    CheckpointConfig checkpoint;
    checkpoint.checkpoint_dir = dir / std::to_string(budget);
    checkpoint.max_restarts_on_worker_loss = budget;
    const std::uint64_t job = coordinator.submit_job(graph, operators, {}, checkpoint);
    const std::string j = std::to_string(job);
    if (budget == 0) {
      ASSERT_TRUE(coordinator.await_job_completion(job, 30s));
      EXPECT_EQ(coordinator.job_history(job)->status, "failed");
      const auto errors = coordinator.job_errors(job);
      ASSERT_EQ(errors.size(), 2u);
      EXPECT_NE(errors[0].find("w-loss0/__rivul_subtask["), std::string::npos);
      EXPECT_NE(errors[0].find("heartbeat timeout"), std::string::npos);
      EXPECT_EQ(testing::count_logged(since, "coordinator.watchdog", "job_id=" + j + " awaiting_restart"), 0u);
    } else {
      EXPECT_TRUE(testing::wait_until(
          [&] {
            return testing::logged(since, "coordinator.watchdog",
                                   "job_id=" + j + " awaiting_restart (attempt 1/10) drain_expected=0");
          },
          30s));
      EXPECT_FALSE(coordinator.await_job_completion(job, 100ms));
      coordinator.cancel_job(job);
    }
  }
  coordinator.stop();
}

TEST_F(CheckpointCycleTest, AMarkerThatCannotBeWrittenWithholdsTheCommitAndTheNextCheckpointCompletes) {
  ScriptedWorker w(port_, "w-a", 2);
  const std::uint64_t job = run(w, checkpoints());
  std::filesystem::create_directories(dir_ / ("_jobs/" + std::to_string(job) + "/COMPLETED-1"));
  const auto first = w.next(MessageKind::TriggerCheckpoint, decode_trigger_checkpoint);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->checkpoint_id, 1u);
  w.ack(job, 1, 0);
  w.ack(job, 1, 1);
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return testing::count_logged(since_, "coordinator.checkpoint",
                                     "could not durably record completion of checkpoint 1 for job " +
                                         std::to_string(job)) == 1;
      },
      30s));
  EXPECT_NE(testing::lines_since(since_, "coordinator.checkpoint")
                .back()
                .find("withholding the commit broadcast so no sink commits externally without a recoverable record"),
            std::string::npos);
  EXPECT_EQ(coordinator_.latest_completed_checkpoint(job), 0u);  // the recovery point did not move
  // Checkpoint 2 completes and is the one committed.
  while (std::find(w.triggers.begin(), w.triggers.end(), 2u) == w.triggers.end()) {
    const auto t = w.next(MessageKind::TriggerCheckpoint, decode_trigger_checkpoint);
    ASSERT_TRUE(t);
    w.triggers.push_back(t->checkpoint_id);
  }
  w.ack(job, 2, 0);
  w.ack(job, 2, 1);
  const auto commit = w.next(MessageKind::CommitCheckpoint, decode_commit_checkpoint);
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->checkpoint_id, 2u);
  EXPECT_FALSE(marker(job, "COMPLETED-2").empty());
  EXPECT_EQ(coordinator_.latest_completed_checkpoint(job), 2u);
}

TEST_F(CheckpointCycleTest, AnIdThatCannotBeRecordedHoldsTriggersUntilTheRecordIsWritable) {
  // The record's lock cannot be opened while a directory stands in its
  // place: a fault that holds for root too.
  const std::filesystem::path lock = dir_.path() / "_jobs/1/TRIGGERED.wlock";
  std::filesystem::create_directories(lock);
  ScriptedWorker w(port_, "w-a", 2);
  const std::uint64_t job = run(w, checkpoints());
  ASSERT_EQ(job, 1u);
  const std::string held = "job_id=1 could not record checkpoint id 1 in " + dir_.path().string();
  ASSERT_TRUE(testing::wait_until(
      [&] { return testing::count_logged(since_, "coordinator.checkpoint", held) == 1; }, 30s));
  // Retries back off and stay quiet; no barrier leaves meanwhile.
  EXPECT_FALSE(w.next(MessageKind::TriggerCheckpoint, decode_trigger_checkpoint, 1500ms));
  EXPECT_EQ(testing::count_logged(since_, "coordinator.checkpoint", held), 1u);

  std::filesystem::remove(lock);
  const auto trigger = w.next(MessageKind::TriggerCheckpoint, decode_trigger_checkpoint);
  ASSERT_TRUE(trigger);
  EXPECT_EQ(trigger->checkpoint_id, 1u);
  EXPECT_TRUE(testing::wait_until(
      [&] {
        return testing::logged(since_, "coordinator.checkpoint",
                               "job_id=1 checkpoint ids can be recorded again; checkpoints resume");
      },
      30s));
}

// A record that cannot be written for lack of space fails the job at once:
// no checkpoint could be taken any more, and each restart would read its
// input again to no end.
TEST_F(CheckpointCycleTest, AnIdThatCannotBeRecordedForLackOfSpaceFailsTheJobAtOnce) {
  const testing::WriteFailure full("/TRIGGERED.tmp.", ENOSPC);
  ScriptedWorker w(port_, "w-a", 2);
  const std::uint64_t job = run(w, checkpoints());
  ASSERT_TRUE(w.next(MessageKind::CancelJob, decode_cancel_job));
  w.finish(job, 0);
  w.finish(job, 1);
  ASSERT_TRUE(coordinator_.await_job_completion(job, 30s));
  const auto record = coordinator_.job_history(job);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, "failed");
  const std::string full_text = "checkpoint directory " + dir_.path().string() +
                                " is full: checkpoint id 1 could not be recorded (No space left on device)";
  EXPECT_EQ(record->errors, std::vector<std::string>{full_text});
  EXPECT_TRUE(w.triggers.empty()) << "a barrier left without its id on record";
}

TEST_F(CheckpointCycleTest, AFailedSnapshotAbortsAndFailsAJobWithoutRestartBudget) {
  ScriptedWorker w(port_, "w-a", 2);
  CheckpointConfig config = checkpoints();
  config.max_restarts_on_worker_loss = 0;
  const std::uint64_t job = run(w, config);
  ASSERT_TRUE(w.next(MessageKind::TriggerCheckpoint, decode_trigger_checkpoint));
  w.ack(job, 1, 0, false);
  w.ack(job, 1, 1);
  const auto abort = w.next(MessageKind::AbortCheckpoint, decode_abort_checkpoint);
  ASSERT_TRUE(abort);
  EXPECT_EQ(abort->checkpoint_id, 1u);
  ASSERT_TRUE(w.next(MessageKind::CancelJob, decode_cancel_job));
  const std::string j = std::to_string(job);
  EXPECT_TRUE(testing::logged(since_, "coordinator.checkpoint",
                              "checkpoint 1 of job " + j +
                                  " FAILED: subtask(s) __rivul_subtask:0 could not snapshot. No COMPLETED marker is "
                                  "written and the job's recovery point stays at checkpoint 0; staged sink "
                                  "transactions for this checkpoint are aborted."));
  EXPECT_TRUE(testing::logged(since_, "coordinator.checkpoint",
                              "job_id=" + j +
                                  " checkpoint 1 failed and the job has no restart budget left (0 of 0 used) to "
                                  "rewind and re-emit its aborted interval. Failing the job rather than continuing "
                                  "past the gap."));
  EXPECT_FALSE(std::filesystem::exists(dir_ / ("_jobs/" + j + "/COMPLETED-1")));
}

TEST_F(CheckpointCycleTest, AFailedSnapshotWithRestartBudgetRewindsToTheLatestCompletedCheckpoint) {
  ScriptedWorker w(port_, "w-a", 2);
  const std::uint64_t job = run(w, checkpoints());
  w.complete(job, 1);
  ASSERT_TRUE(w.next(MessageKind::CommitCheckpoint, decode_commit_checkpoint));
  while (std::find(w.triggers.begin(), w.triggers.end(), 2u) == w.triggers.end()) {
    const auto t = w.next(MessageKind::TriggerCheckpoint, decode_trigger_checkpoint);
    ASSERT_TRUE(t);
    w.triggers.push_back(t->checkpoint_id);
  }
  w.ack(job, 2, 0);
  w.ack(job, 2, 1, false);
  const auto abort = w.next(MessageKind::AbortCheckpoint, decode_abort_checkpoint);
  ASSERT_TRUE(abort);
  EXPECT_EQ(abort->checkpoint_id, 2u);
  ASSERT_TRUE(w.next(MessageKind::CancelJob, decode_cancel_job));
  w.finish(job, 0);
  w.finish(job, 1);
  const auto deploy = w.next(MessageKind::Deploy, decode_deploy);
  ASSERT_TRUE(deploy);
  EXPECT_EQ(deploy->restore_checkpoint_id, 1u);
  const std::string j = std::to_string(job);
  EXPECT_EQ(testing::count_logged(since_, "coordinator.restart",
                                  "job_id=" + j + " checkpoint failure -> whole-job restart (attempt 1/10) drain_expected=2"),
            1u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / ("_jobs/" + j + "/COMPLETED-2")));
  EXPECT_EQ(coordinator_.latest_completed_checkpoint(job), 1u);
}

// A job failing on an unrecoverable error only completes: the snapshot its
// cancelled peer fails meanwhile does not rewind it.
TEST_F(CheckpointCycleTest, ASnapshotFailedWhileTheJobFailsDoesNotRestartIt) {
  ScriptedWorker w(port_, "w-a", 2);
  const std::uint64_t job = run(w, checkpoints());
  ASSERT_TRUE(w.next(MessageKind::TriggerCheckpoint, decode_trigger_checkpoint));
  w.ack(job, 1, 0);
  SubtaskFinishedMsg fatal;
  fatal.job_id = job;
  fatal.worker_id = "w-a";
  fatal.role = kRole;
  fatal.subtask_index = 0;
  fatal.had_error = true;
  fatal.error = "checkpoint 3 does not verify";
  fatal.fatal = true;
  ASSERT_TRUE(w.peer().send(MessageKind::SubtaskFinished, fatal));
  ASSERT_TRUE(w.next(MessageKind::CancelJob, decode_cancel_job));
  w.ack(job, 1, 1, false);
  ASSERT_TRUE(w.next(MessageKind::AbortCheckpoint, decode_abort_checkpoint));
  w.finish(job, 1, "cancelled");
  ASSERT_TRUE(coordinator_.await_job_completion(job, 10s));
  EXPECT_EQ(coordinator_.job_errors(job),
            (std::vector<std::string>{"w-a/__rivul_subtask[0]: checkpoint 3 does not verify",
                                      "w-a/__rivul_subtask[1]: cancelled"}));
  EXPECT_EQ(testing::count_logged(since_, "coordinator.restart", "whole-job restart"), 0u);
  EXPECT_FALSE(w.next(MessageKind::Deploy, decode_deploy, 500ms));
}

TEST_F(CheckpointCycleTest, FinalCheckpointsShareOneIdAndAnUnknownJobIsDeclined) {
  ScriptedWorker w(port_, "w-a", 2);
  CheckpointConfig config = checkpoints(0);  // no periodic checkpoints
  JobGraphSpec graph;
  graph.name = "final";
  graph.ops = {op("source", "src", {}), op("out", "sink", {"source"})};
  const std::uint64_t job = coordinator_.submit_job(graph, operators_, {}, config);
  const auto deploy = w.next(MessageKind::Deploy, decode_deploy);
  ASSERT_TRUE(deploy);
  for (const auto& task : deploy->tasks) w.listen(job, task.subtask_idx);
  ASSERT_TRUE(w.next(MessageKind::PeerUpdate, decode_peer_update));

  // Both subtasks ask; one id for both, opened once.
  ASSERT_TRUE(w.peer().send(MessageKind::RequestFinalCheckpoint, RequestFinalCheckpointMsg{job, kRole, 0}));
  ASSERT_TRUE(w.peer().send(MessageKind::RequestFinalCheckpoint, RequestFinalCheckpointMsg{job, kRole, 1}));
  const auto a = w.next(MessageKind::FinalCheckpointAssigned, decode_final_checkpoint_assigned);
  const auto b = w.next(MessageKind::FinalCheckpointAssigned, decode_final_checkpoint_assigned);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->final_checkpoint_id, 1u);
  EXPECT_EQ(b->final_checkpoint_id, 1u);
  EXPECT_EQ(a->status, 0u);
  w.ack(job, 1, 0);
  w.ack(job, 1, 1);
  const auto commit = w.next(MessageKind::CommitCheckpoint, decode_commit_checkpoint);
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->checkpoint_id, 1u);

  // An unknown job is declined at once.
  ASSERT_TRUE(w.peer().send(MessageKind::RequestFinalCheckpoint, RequestFinalCheckpointMsg{9999, kRole, 0}));
  const auto unknown = w.next(MessageKind::FinalCheckpointAssigned, decode_final_checkpoint_assigned);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 3u);
  EXPECT_EQ(unknown->final_checkpoint_id, 0u);
}

// A source that reached the end of its input while another still reads is
// answered only once the last one asks: until then the job keeps taking its
// periodic checkpoints, so a failure late in the run rewinds to a recent one.
TEST_F(CheckpointCycleTest, TheFinalCheckpointWaitsForTheLastSourceAndCheckpointsGoOnMeanwhile) {
  ScriptedWorker w(port_, "w-a", 4);
  JobGraphSpec graph;
  graph.name = "two sources";
  graph.ops = {op("a", "src", {}), op("b", "src", {}), op("out", "sink", {"a", "b"})};
  const std::uint64_t job = coordinator_.submit_job(graph, operators_, {}, checkpoints(50));
  const auto deploy = w.next(MessageKind::Deploy, decode_deploy);
  ASSERT_TRUE(deploy);
  std::vector<std::uint32_t> sources;
  std::vector<std::uint32_t> all;
  for (const auto& task : deploy->tasks) {
    w.listen(job, task.subtask_idx);
    all.push_back(task.subtask_idx);
    if (OperatorChainSpec::from_json(task.extra_config).input_edges.empty()) sources.push_back(task.subtask_idx);
  }
  ASSERT_EQ(sources.size(), 2u);
  ASSERT_TRUE(w.next(MessageKind::PeerUpdate, decode_peer_update));

  ASSERT_TRUE(w.peer().send(MessageKind::RequestFinalCheckpoint, RequestFinalCheckpointMsg{job, kRole, sources[0]}));
  // Two periodic checkpoints complete while the first source waits.
  std::uint64_t last = 0;
  for (int round = 0; round < 2; ++round) {
    // A trigger may come ahead of the commit before it, and is kept then.
    std::uint64_t c = 0;
    if (!w.triggers.empty()) {
      c = w.triggers.front();
      w.triggers.erase(w.triggers.begin());
    } else {
      const auto trigger = w.next(MessageKind::TriggerCheckpoint, decode_trigger_checkpoint);
      ASSERT_TRUE(trigger);
      c = trigger->checkpoint_id;
    }
    for (const std::uint32_t index : all) w.ack(job, c, index);
    const auto commit = w.next(MessageKind::CommitCheckpoint, decode_commit_checkpoint);
    ASSERT_TRUE(commit);
    EXPECT_EQ(commit->checkpoint_id, c);
    last = commit->checkpoint_id;
  }
  EXPECT_FALSE(w.next(MessageKind::FinalCheckpointAssigned, decode_final_checkpoint_assigned, 200ms));
  EXPECT_TRUE(testing::logged(since_, "coordinator.final_checkpoint",
                              "job_id=" + std::to_string(job) + " " + kRole + ":" + std::to_string(sources[0]) +
                                  " reached the end of its input while 1 other source task(s) still read; it takes "
                                  "part in the periodic checkpoints until the last of them asks for the final one"));

  ASSERT_TRUE(w.peer().send(MessageKind::RequestFinalCheckpoint, RequestFinalCheckpointMsg{job, kRole, sources[1]}));
  const auto a = w.next(MessageKind::FinalCheckpointAssigned, decode_final_checkpoint_assigned);
  const auto b = w.next(MessageKind::FinalCheckpointAssigned, decode_final_checkpoint_assigned);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->final_checkpoint_id, b->final_checkpoint_id);
  EXPECT_GT(a->final_checkpoint_id, last);
  EXPECT_EQ(std::set<std::uint32_t>({a->subtask_index, b->subtask_index}),
            std::set<std::uint32_t>(sources.begin(), sources.end()));
}

TEST_F(CheckpointCycleTest, AConfirmingJobResumesFromTheCheckpointsItsInDoubtCommitsSettle) {
  const auto sink = confirming_sink("cycletest_resume");
  ScriptedWorker w(port_, "w-a", 4);
  JobGraphSpec graph;
  graph.name = "resume-in-doubt";
  graph.ops = {op("source", "src", {}), op("out", "cycletest_resume_sink", {"source"})};
  CheckpointConfig config = checkpoints(0);
  config.resume_from_checkpoint_dir = true;
  const std::uint64_t first = coordinator_.submit_job(graph, operators_, {}, config);
  const auto fingerprint = make_coordination_store(dir_.path().string())->get("_jobs/" + std::to_string(first) + "/graph-fingerprint");
  ASSERT_TRUE(fingerprint);

  // The last run of the next job completed 5 to 7 and confirmed 5. 6's staged
  // transaction left its receipt; 7's names a resolver nobody registered.
  testing::TempDir own;
  const std::uint64_t job = first + 1;
  const std::string n = std::to_string(job);
  const auto store = make_coordination_store(own.path().string());
  for (const std::uint64_t c : {5u, 6u, 7u})
    store->put(completed_marker_key(job, c), completed_marker_body(job, c, 1, {0, 1}));
  store->put(confirmed_marker_key(job, 5), "job=" + n + "\ncheckpoint=5\n");
  store->put(Coordinator::run_base_key(job), "0");
  store->put("_jobs/" + n + "/graph-fingerprint", *fingerprint);
  const auto snapshot = [&](std::uint32_t s, std::uint64_t c) {
    return own.path() / "v1" / std::to_string(s) / ("checkpoint-" + std::to_string(c) + ".snap");
  };
  for (const std::uint64_t c : {6u, 7u}) {
    testing::write_staged_snapshot(snapshot(0, c), c, {});
    testing::write_staged_snapshot(snapshot(1, c), c, {{"sub1", testing::staged_handle(c, "cycletest-nobody")}});
  }
  store->put(commit_receipt_key(job, 1, 6), "wm=6\n");

  CheckpointConfig resume = config;
  resume.checkpoint_dir = own.path().string();
  EXPECT_EQ(coordinator_.submit_job(graph, operators_, {}, resume), job);
  EXPECT_TRUE(testing::logged(since_, "coordinator.restart",
                              "job_id=" + n + " resuming from checkpoint 6 in " + own.path().string() +
                                  " (newest completed 7)"));
  EXPECT_EQ(store->get(confirmed_marker_key(job, 6)), "job=" + n + "\ncheckpoint=6\nresolved=in-doubt\n");
  EXPECT_FALSE(store->exists(confirmed_marker_key(job, 7)));
  EXPECT_EQ(store->get(commit_receipt_key(job, 1, 7) + ".unresolved"), testing::staged_handle(7, "cycletest-nobody"));
}

TEST_F(CheckpointCycleTest, ResumeModeReadsTheRunBaseStrictlyAndRefusesAForeignGraph) {
  ScriptedWorker w(port_, "w-a", 8);
  const std::string dir = dir_.path().string();
  const auto store = make_coordination_store(dir);
  JobGraphSpec graph;
  graph.name = "resume";
  graph.ops = {op("source", "src", {}), op("out", "sink", {"source"})};
  CheckpointConfig config = checkpoints(0);
  config.resume_from_checkpoint_dir = true;

  // An empty directory: run base "0" and the fingerprint are written.
  const std::uint64_t first = coordinator_.submit_job(graph, operators_, {}, config);
  EXPECT_EQ(store->get(Coordinator::run_base_key(first)), "0");
  EXPECT_TRUE(store->get("_jobs/" + std::to_string(first) + "/graph-fingerprint"));
  const std::int64_t free = coordinator_.free_slots();

  // Each attempt takes the next job id; its records are laid out first.
  std::uint64_t next = first;
  const auto attempt = [&](const std::string& run_base, const std::optional<std::string>& fingerprint,
                           bool finished, const std::string& subtasks = "0,1") -> std::string {
    const std::string n = std::to_string(++next);
    store->put("_jobs/" + n + "/COMPLETED-3", "job=" + n + "\ncheckpoint=3\ngeneration=1\nsubtasks=" + subtasks + "\n");
    store->put(Coordinator::run_base_key(next), run_base);
    if (fingerprint) store->put("_jobs/" + n + "/graph-fingerprint", *fingerprint);
    if (finished) store->put(Coordinator::finished_marker_key(next), "3");
    try {
      EXPECT_EQ(coordinator_.submit_job(graph, operators_, {}, config), next);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(accepted)";
  };
  for (const std::string bad : {"x7", "-1", " 1", ""}) {
    const std::string text = attempt(bad, std::nullopt, false);
    EXPECT_EQ(text, "refusing to resume job " + std::to_string(next) + " from " + dir +
                        ": its run-base record is unreadable ('" + bad +
                        "'). Use a new checkpoint directory, or start this job fresh (rivul run --fresh).");
  }
  EXPECT_NE(attempt("0", std::string("someone-else"), false)
                .find("were written by a different job graph (fingerprint someone-else, this job is "),
            std::string::npos);
  EXPECT_NE(attempt("0", std::nullopt, false).find("were written by a job that recorded no graph fingerprint"),
            std::string::npos);
  // A FINISHED record of another graph: its output is on record, so the job
  // is refused rather than run anew, and its records stay.
  const auto fingerprint = store->get("_jobs/" + std::to_string(first) + "/graph-fingerprint");
  ASSERT_TRUE(fingerprint);
  const std::string refused = attempt("0", std::string("someone-else"), true);
  EXPECT_EQ(refused, "refusing to run job " + std::to_string(next) + " again from " + dir +
                         ": it finished in its last run there (checkpoint 3) under a different job graph "
                         "(fingerprint someone-else, this job is " +
                         *fingerprint +
                         "), and its output is on record; running it again would publish that output a second "
                         "time. Use a new checkpoint directory, or start this job fresh (fresh_start).");
  EXPECT_EQ(store->get(Coordinator::finished_marker_key(next)), "3");
  EXPECT_NE(attempt("0", std::nullopt, true).find(") under a job that recorded no graph fingerprint, and its output"),
            std::string::npos);
  EXPECT_EQ(coordinator_.free_slots(), free);  // the refusals kept no slot

  // One of this graph: the job finished in its last run and is not run
  // again. It ends at once as ok, with no slot taken and its records kept.
  EXPECT_EQ(attempt("0", *fingerprint, true), "(accepted)");
  EXPECT_TRUE(coordinator_.await_job_completion(next, std::chrono::milliseconds(0)));
  const auto finished = coordinator_.job_history(next);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->status, "ok");
  EXPECT_EQ(finished->latest_completed_checkpoint_id, 3u);
  EXPECT_EQ(store->get(Coordinator::finished_marker_key(next)), "3");
  EXPECT_EQ(store->get(Coordinator::run_base_key(next)), "0");
  EXPECT_EQ(coordinator_.free_slots(), free);

  // Its own checkpoints resume only with the subtasks they were taken with
  // (in a directory where no other job has a checkpoint of that id).
  for (const std::string subtasks : {"0,1,2", "0,1"}) {
    SCOPED_TRACE(subtasks);
    testing::TempDir own;
    const std::string n = std::to_string(++next);
    const auto own_store = make_coordination_store(own.path().string());
    own_store->put("_jobs/" + n + "/COMPLETED-3", "job=" + n + "\ncheckpoint=3\ngeneration=1\nsubtasks=" + subtasks + "\n");
    own_store->put(Coordinator::run_base_key(next), "0");
    own_store->put("_jobs/" + n + "/graph-fingerprint", *fingerprint);
    CheckpointConfig resume = config;
    resume.checkpoint_dir = own.path().string();
    std::string refusal;
    try {
      EXPECT_EQ(coordinator_.submit_job(graph, operators_, {}, resume), next);
    } catch (const std::exception& e) {
      refusal = e.what();
    }
    if (subtasks == "0,1,2") {
      EXPECT_EQ(refusal, "refusing to restore checkpoint 3 from " + own.path().string() +
                             ": its COMPLETED marker records 3 participating subtasks (0-2) and this plan deploys 2 "
                             "(0-1). State is restored by job-global subtask index, so under a different layout the "
                             "operators would receive each other's state. Resubmit with the layout the checkpoint "
                             "was taken with (the same graph and parallelism, on the engine version that took it), "
                             "or submit without the savepoint to start from empty state.");
    } else {
      EXPECT_EQ(refusal, "");
      EXPECT_TRUE(testing::logged(since_, "coordinator.restart",
                                  "job_id=" + n + " resuming from checkpoint 3 in " + own.path().string() +
                                      " (newest completed 3)"));
    }
  }
  EXPECT_EQ(coordinator_.free_slots(), free - 2);  // the accepted job holds slots, the refusals none
}

// Savepoints asked for over the client protocol: each is triggered out of
// the periodic schedule once its id is on record, answered once its
// COMPLETED marker is written, and every commit after it keeps it; ids
// another coordinator claimed on the record are numbered past.
TEST_F(CheckpointCycleTest, ASavepointCompletesOutOfScheduleAndLaterCommitsKeepIt) {
  ScriptedWorker w(port_, "w-a", 2);
  const std::uint64_t job = run(w, checkpoints(0));  // no periodic checkpoints
  ControlPeer client(port_);
  ASSERT_TRUE(client.send(MessageKind::ClientHello, testing::make_client_hello("")));
  std::vector<std::uint64_t> kept;
  const auto savepoint = [&] {
    SCOPED_TRACE("savepoint " + std::to_string(kept.size() + 1));
    ASSERT_TRUE(client.send(MessageKind::Savepoint, SavepointMsg{job, 30000}));
    const auto trigger = w.next(MessageKind::TriggerCheckpoint, decode_trigger_checkpoint);
    ASSERT_TRUE(trigger);
    const std::uint64_t id = trigger->checkpoint_id;
    if (!kept.empty()) {
      EXPECT_GT(id, kept.back());
    }
    EXPECT_EQ(trigger->mode, 0);
    EXPECT_GE(latest_triggered_id_on_disk(dir_.path().string(), job), id);
    w.ack(job, id, 0);
    w.ack(job, id, 1);
    const auto commit = w.next(MessageKind::CommitCheckpoint, decode_commit_checkpoint);
    ASSERT_TRUE(commit);
    EXPECT_EQ(commit->checkpoint_id, id);
    kept.push_back(id);
    EXPECT_EQ(commit->retained_ids, kept);
    const auto ack = client.expect(MessageKind::SavepointAck, decode_savepoint_ack);
    ASSERT_TRUE(ack);
    EXPECT_TRUE(ack->ok) << ack->message;
    EXPECT_EQ(ack->job_id, job);
    EXPECT_EQ(ack->checkpoint_id, id);
    EXPECT_EQ(ack->checkpoint_dir, dir_.path().string());
    EXPECT_EQ(ack->message, "savepoint complete");
    EXPECT_TRUE(std::filesystem::exists(dir_ / ("_jobs/" + std::to_string(job) + "/COMPLETED-" + std::to_string(id))));
  };
  savepoint();
  ASSERT_EQ(kept, std::vector<std::uint64_t>{1});
  // The next id goes on record ahead of need; then another coordinator of
  // the job claims up to 50. The next savepoint still takes the id this run
  // recorded, unless it sees the claim first; the one after it is past 50.
  ASSERT_TRUE(testing::wait_until([&] { return latest_triggered_id_on_disk(dir_.path().string(), job) >= 2; }, 30s));
  make_coordination_store(dir_.path().string())->put(triggered_record_key(job), triggered_record_body(50, "another run"));
  savepoint();
  savepoint();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_TRUE(kept[1] == 2 || kept[1] == 51) << kept[1];
  EXPECT_EQ(kept[1] == 2 ? kept[2] : kept[1], 51u);
  EXPECT_EQ(testing::count_logged(since_, "coordinator.checkpoint",
                                  "job_id=" + std::to_string(job) + ": checkpoint ids up to 50 are already claimed"),
            1u);
}

TEST_F(CheckpointCycleTest, ASavepointThatCannotBeTakenSaysWhyAndTriggersNothing) {
  // Job 1's id record cannot be written: a directory stands in its lock's place.
  std::filesystem::create_directories(dir_.path() / "_jobs/1/TRIGGERED.wlock");
  ScriptedWorker w(port_, "w-a", 4);
  const std::uint64_t unrecordable = run(w, checkpoints(0));
  ASSERT_EQ(unrecordable, 1u);
  const std::uint64_t no_dir = run(w, CheckpointConfig{});
  w.finish(no_dir, 0);
  w.finish(no_dir, 1);
  ASSERT_TRUE(coordinator_.await_job_completion(no_dir, 30s));
  const std::uint64_t running_without_dir = run(w, CheckpointConfig{});

  struct Case {
    std::uint64_t job;
    std::string message;  // its start
    std::string end = "";
  };
  const Case cases[] = {
      {running_without_dir + 1, "no such job"},
      {no_dir, "job already completed"},
      {running_without_dir, "savepoint requires a checkpoint dir"},
      {unrecordable, "could not record checkpoint id 1 (", "); nothing was triggered"},
  };
  ControlPeer client(port_);
  ASSERT_TRUE(client.send(MessageKind::ClientHello, testing::make_client_hello("")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_TRUE(client.send(MessageKind::Savepoint, SavepointMsg{c.job, 5000}));
    const auto ack = client.expect(MessageKind::SavepointAck, decode_savepoint_ack);
    ASSERT_TRUE(ack);
    EXPECT_FALSE(ack->ok);
    EXPECT_EQ(ack->job_id, c.job);
    EXPECT_EQ(ack->checkpoint_id, 0u);
    EXPECT_TRUE(ack->message.starts_with(c.message) && ack->message.ends_with(c.end)) << ack->message;
  }
  EXPECT_EQ(testing::count_logged(since_, "coordinator.savepoint", "job_id=1 could not record checkpoint id 1 ("), 1u);
  EXPECT_FALSE(w.next(MessageKind::TriggerCheckpoint, decode_trigger_checkpoint, 1s));
}

// The clean finish of a job resuming its checkpoint directory is flushed to
// its FINISHED marker off the state lock: requests are answered while the
// flush waits, and waiters learn of the completion only once it is done.
TEST_F(CheckpointCycleTest, TheFinishMarkerIsFlushedOffTheStateLockBeforeTheCompletionIsTold) {
  ScriptedWorker w(port_, "w-a", 2);
  CheckpointConfig config = checkpoints(0);
  config.resume_from_checkpoint_dir = true;
  const std::uint64_t job = run(w, config);
  const auto store = make_coordination_store(dir_.path().string());
  testing::FsyncHold hold("FINISHED");
  w.finish(job, 0);
  w.finish(job, 1);
  ASSERT_TRUE(hold.wait_held(30s));
  auto meanwhile = std::async(std::launch::async, [&] {
    return std::make_pair(coordinator_.take_savepoint(job, 0).message, coordinator_.await_job_completion(job, 0ms));
  });
  const bool answered = meanwhile.wait_for(10s) == std::future_status::ready;
  hold.release();
  ASSERT_TRUE(answered) << "a request waited for the marker's flush";
  const auto [savepoint, completed] = meanwhile.get();
  EXPECT_EQ(savepoint, "job already completed");
  EXPECT_FALSE(completed);
  ASSERT_TRUE(coordinator_.await_job_completion(job, 30s));
  EXPECT_TRUE(store->get(Coordinator::finished_marker_key(job)));
}

}  // namespace
}  // namespace rivul::cluster
