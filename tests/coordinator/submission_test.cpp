// Jobs submitted by control-protocol clients over loopback and run by
// scripted workers: acknowledgement, completion push, listing, refusals with
// their texts, cancel, stop and savepoint answers, custom-role redeploys.

#include <gtest/gtest.h>
#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "cluster/config_lint.h"
#include "cluster/job_graph.h"
#include "cluster/job_planner.h"
#include "cluster/pipeline_facts.h"
#include "common/control_peer.h"
#include "common/log_lines.h"
#include "common/temp_dir.h"
#include "common/wait.h"
#include "coordinator/coordinator.h"
#include "core/key_group.h"
#include "lineage/lineage_graph.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "support/operator_spec.h"
#include "support/state_lock_holder.h"
#include "common/subtask_role.h"

namespace rivul::cluster {
namespace {

using namespace std::chrono_literals;
using testing::ControlPeer;
using testing::op;

using testing::kRole;

// int64_range_source feeding file_int64_sink, each of the given parallelism.
JobGraphSpec range_to_file(std::uint32_t parallelism = 1) {
  JobGraphSpec graph;
  graph.name = "road";
  // The ids, the types and the one input are relied on elsewhere: the views test expects a single
  // forward edge of int64 from numbers to out. At the default parallelism the graph plans two
  // subtasks, the source as 0 and the sink as 1.
  graph.ops = {op("numbers", "int64_range_source", {}, parallelism), op("out", "file_int64_sink", {"numbers"}, parallelism)};
  graph.ops[0].params["count"] = "10";
  graph.ops[1].params["path"] = "/tmp/rivul-submission-test-never-written";
  return graph;
}

// Without a checkpoint argument the job has no checkpoint directory, and a savepoint of it is
// refused. Tests that need savepoints or restarts pass checkpointing_into(dir).
SubmitJobMsg submission(const JobGraphSpec& graph, CheckpointConfig checkpoint = {}) {
  SubmitJobMsg msg;
  msg.graph_json = graph.to_json();
  msg.checkpoint = std::move(checkpoint);
  return msg;
}

// Only the path is copied into the settings, so the caller keeps the TempDir alive for as long as
// the job may use it.
CheckpointConfig checkpointing_into(const testing::TempDir& dir) {
  CheckpointConfig checkpoint;
  checkpoint.checkpoint_dir = dir.path().string();
  return checkpoint;
}

// Counts the threads of this process: Linux lists one directory entry per thread under
// /proc/self/task. Names starting with a dot are the entries "." and "..", which are not threads.
// If the directory cannot be opened the count is 0.
std::size_t task_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Base fixture: a real coordinator on loopback and two scripted workers, w-a with two slots and
// w-b with one. The workers run nothing; a test reads the frames they are sent and answers in
// their name. The three slots are part of the expectations, since a two-task job puts its source
// on w-a and its sink on w-b, and four tasks do not fit.
class SubmissionTest : public ::testing::Test {
 protected:
  explicit SubmissionTest(Coordinator::Config config = quiet()) : coordinator_(std::move(config)) {
    // Port 0 lets the system pick a free port. This has to come before the workers are made,
    // because they connect to port_.
    port_ = coordinator_.start(0);
    a_ = worker("w-a", "127.0.0.11", 2);
    b_ = worker("w-b", "127.0.0.12", 1);
  }

  // Derived fixtures start from these settings and change one field, so the long heartbeat timeout
  // holds for them too.
  static Coordinator::Config quiet() {
    Coordinator::Config config;
    config.heartbeat_timeout = 60s;  // scripted workers beat only when a test says so
    return config;
  }

  // Registers a scripted worker and waits for the acknowledgement, so its slots are known to the
  // coordinator when this returns. An http_port of 0 means the worker serves no HTTP, and routing
  // lookups then give no target for it.
  std::unique_ptr<ControlPeer> worker(const std::string& id, const std::string& host, std::uint32_t slots,
                                      std::uint16_t http_port = 0) {
    auto peer = std::make_unique<ControlPeer>(port_);
    RegisterMsg reg = testing::make_register(id, "");
    reg.data_host = host;
    reg.slots = slots;
    reg.http_port = http_port;
    // EXPECT and not ASSERT, because a fatal GoogleTest assertion can only be used in a function
    // returning void.
    EXPECT_TRUE(peer->send(MessageKind::Register, reg));
    const auto ack = peer->expect(MessageKind::RegisterAck, decode_register_ack);
    EXPECT_TRUE(ack && ack->accepted);
    return peer;
  }

  // A positive receive_buffer makes a client whose socket fills up early, as the test with a
  // client that stops reading needs. The hello is not waited on; the next request simply follows
  // it on the same connection.
  std::unique_ptr<ControlPeer> client(int receive_buffer = 0) {
    auto peer = std::make_unique<ControlPeer>(port_, receive_buffer);
    EXPECT_TRUE(peer->send(MessageKind::ClientHello, testing::make_client_hello("")));
    return peer;
  }

  // Sends one submission and waits for its acknowledgement. The result is empty if none arrived,
  // so callers assert on it before they read it.
  std::optional<SubmitJobAckMsg> submit(ControlPeer& c, const SubmitJobMsg& msg) {
    EXPECT_TRUE(c.send(MessageKind::SubmitJob, msg));
    return c.expect(MessageKind::SubmitJobAck, decode_submit_job_ack);
  }

  // Reports one subtask as ended, in the name of worker_id but over the connection of w. The two
  // are separate so that a test can send a report under a name that is not the sender's. An empty
  // error means success.
  static void report(ControlPeer& w, const std::string& worker_id, std::uint64_t job, const DeploymentTask& task,
                     std::string error = {}, bool fatal = false) {
    SubtaskFinishedMsg msg;
    msg.job_id = job;
    msg.worker_id = worker_id;
    msg.role = task.role;
    msg.subtask_index = task.subtask_idx;
    // This has to be read before the next statement moves the text out of error.
    msg.had_error = !error.empty();
    msg.error = std::move(error);
    msg.fatal = fatal;
    ASSERT_TRUE(w.send(MessageKind::SubtaskFinished, msg));
  }

  // Declared first and therefore destroyed last: the scripted workers close their connections
  // while the coordinator still exists.
  Coordinator coordinator_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ControlPeer> a_;
  std::unique_ptr<ControlPeer> b_;
};

TEST_F(SubmissionTest, AClientsJobRunsToCompletionAndIsListed) {
  // The recorder has to be there before the submission, as the lineage event is already expected
  // when the acknowledgement has been read.
  testing::EventRecorder lineage("coordinator.job_lineage");
  auto c = client();
  const auto ack = submit(*c, submission(range_to_file()));
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->accepted) << ack->error;
  EXPECT_EQ(ack->job_id, 1u);
  EXPECT_EQ(ack->error, "");
  EXPECT_FALSE(ack->abi_fingerprint.empty()) << "every reply names the cluster's build";
  const auto payloads = lineage.payloads();
  ASSERT_EQ(payloads.size(), 1u);
  // rfind with position 0 can match only at the start of the text, so this is a prefix check; the
  // rest of the lineage object is left open.
  EXPECT_EQ(payloads[0].rfind("{\"job_id\":1,\"job_name\":\"road\",\"lineage\":{", 0), 0u) << payloads[0];

  // The source on w-a, the sink on w-b; the sink listens for the source.
  const auto on_a = a_->expect(MessageKind::Deploy, decode_deploy);
  const auto on_b = b_->expect(MessageKind::Deploy, decode_deploy);
  ASSERT_TRUE(on_a && on_b);
  ASSERT_EQ(on_a->tasks.size(), 1u);
  ASSERT_EQ(on_b->tasks.size(), 1u);
  const DeploymentTask source = on_a->tasks[0];
  const DeploymentTask sink = on_b->tasks[0];
  // Each subtask tells where it listens before the coordinator can tell its peers. The sink names
  // a port for the source's data, and the source, which has no input, reports an empty list.
  SubtaskListeningMsg listening;
  listening.job_id = 1;
  listening.worker_id = "w-b";
  listening.role = sink.role;
  listening.subtask_index = sink.subtask_idx;
  listening.ports = {{kRole, source.subtask_idx, 4321, "t"}};
  ASSERT_TRUE(b_->send(MessageKind::SubtaskListening, listening));
  listening.worker_id = "w-a";
  listening.subtask_index = source.subtask_idx;
  listening.ports.clear();
  ASSERT_TRUE(a_->send(MessageKind::SubtaskListening, listening));
  const auto peers = a_->expect(MessageKind::PeerUpdate, decode_peer_update);
  ASSERT_TRUE(peers && peers->tasks.size() == 1);
  // The source's worker is given the port that the sink's worker announced, which shows that the
  // coordinator passed it on unchanged.
  EXPECT_EQ(peers->tasks[0].peers[0].port, 4321);
  ASSERT_TRUE(b_->expect(MessageKind::PeerUpdate, decode_peer_update));

  // The job completes when both subtasks have reported. Without errors the push carries ok and an
  // empty error list.
  report(*a_, "w-a", 1, source);
  report(*b_, "w-b", 1, sink);
  const auto done = c->expect(MessageKind::JobCompleted, decode_job_completed);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (JobCompletedMsg{1, true, {}}));

  ASSERT_TRUE(c->send_kind(static_cast<std::uint8_t>(MessageKind::ListJobs)));
  const auto list = c->expect(MessageKind::ListJobsAck, decode_list_jobs_ack);
  ASSERT_TRUE(list);
  // Job 1 with two subtasks, two of them finished, completed. While the sink still runs the same
  // entry reads {1, 2, 1, false}, as a later test shows.
  EXPECT_EQ(list->jobs, (std::vector<JobSummary>{{1, 2, 2, true}}));
  EXPECT_EQ(list->statuses, std::vector<std::uint8_t>{1});
}

TEST_F(SubmissionTest, AJobThatEndsWhileItIsSubmittedIsReportedAfterItsAcknowledgement) {
  // The workers finish every subtask the moment it arrives.
  std::atomic<bool> done{false};
  // Starts a thread that plays one worker. The id is captured by copy, because the string made
  // from the literal at the call is gone when finish_all returns; w and done are captured by
  // reference and outlive the join.
  auto finish_all = [&](ControlPeer& w, const std::string& id) {
    return std::thread([&w, id, &done] {
      std::vector<std::byte> body;
      // The short read timeout lets the loop look at done again even when no frame comes, so the
      // joins at the end do not hang.
      while (!done.load() && w.read_frame(body, 50ms) != ControlPeer::Read::closed) {
        // The first byte of a frame is its message kind. After a timeout the body can be empty, so
        // its size is tested before its first byte.
        if (body.empty() || body[0] != static_cast<std::byte>(MessageKind::Deploy)) continue;
        MessageReader r(std::move(body));
        // Steps over the kind byte, since decode_deploy reads the message that follows it.
        r.read_u8();
        const DeployMsg deploy = decode_deploy(r);
        for (const auto& t : deploy.tasks) report(w, id, deploy.job_id, t);
        // A moved-from vector has unspecified contents. Clearing it keeps a following timeout from
        // being taken for another frame.
        body.clear();
      }
    });
  };
  std::thread ta = finish_all(*a_, "w-a");
  std::thread tb = finish_all(*b_, "w-b");
  auto c = client();
  // Five jobs in a row give the race between acknowledgement and completion several chances. Each
  // takes w-b's only slot, so every round also needs the slots of the one before to have been
  // given back.
  for (std::uint64_t job = 1; job <= 5; ++job) {
    const auto ack = submit(*c, submission(range_to_file()));
    ASSERT_TRUE(ack && ack->accepted) << "the acknowledgement comes first";
    EXPECT_EQ(ack->job_id, job);
    // The next thing awaited from the connection after the acknowledgement is the completion push
    // of the same job, even though the workers may have finished it before the submission was
    // answered.
    const auto completed = c->expect(MessageKind::JobCompleted, decode_job_completed);
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->job_id, job);
    ASSERT_TRUE(coordinator_.await_job_completion(job, 10s));
  }
  done = true;
  ta.join();
  tb.join();
}

// Each case is a submission that must be turned down with a fixed text. They share one client and
// one cluster, so a refusal that left a slot taken or a task deployed would show in the checks
// after the loop.
TEST_F(SubmissionTest, RefusalsComeBackWithTheirTexts) {
  testing::EventRecorder lineage("coordinator.job_lineage");
  auto c = client();
  struct Case {
    const char* name;
    JobGraphSpec graph;
    CheckpointConfig checkpoint;
    std::string expected;  // empty: only the suffix is fixed
    std::string suffix;
  };
  std::vector<Case> cases;
  {
    CheckpointConfig periodic_without_dir;
    periodic_without_dir.interval_ms = 1000;
    // The expected text comes from the same check the library offers, so this case pins that the
    // refusal passes it on word for word, with no prefix added.
    cases.push_back({"incoherent checkpoint settings", range_to_file(), periodic_without_dir,
                     check_config(periodic_without_dir), ""});
  }
  {
    JobGraphSpec kafka = range_to_file();
    kafka.ops[0].type = "kafka_source";
    cases.push_back({"a connector this build lacks", kafka, {}, "", "Rebuild with RIVUL_WITH_KAFKA=ON."});
  }
  {
    JobGraphSpec exactly_once = range_to_file();
    exactly_once.ops[1].params["delivery_guarantee"] = "exactly_once";
    // The graph and the empty checkpoint settings given to the check are the ones submitted, as
    // the text may depend on both.
    cases.push_back({"an unreachable guarantee", exactly_once, {}, check_delivery_guarantee(exactly_once, {}), ""});
  }
  {
    JobGraphSpec wide = range_to_file();
    // Both operators are changed alike, so that the graph breaks more than one rule at once and
    // the joining of several problems can be seen.
    for (auto& o : wide.ops) {
      o.key_by = "k";
      o.parallelism = 129;
    }
    std::string joined;
    // Rebuilds the refusal text from the lint result: errors only, each as "key: message", joined
    // by "; ". Problems of a lower severity do not belong in it.
    for (const auto& p : lint_job_graph(wide, {}))
      if (p.severity == ConfigProblem::Severity::error) joined += (joined.empty() ? "" : "; ") + p.key + ": " + p.message;
    // Guards the case itself. If the lint rules changed and one error were left, the comparison
    // would still pass but no longer show how two are joined.
    EXPECT_NE(joined.find("; "), std::string::npos) << "the graph breaks two rules: " << joined;
    cases.push_back({"two lint errors", wide, {}, "submit_job: " + joined, ""});
  }
  // Two operators of parallelism 2 make four tasks, and the workers offer 2 + 1 = 3 slots.
  cases.push_back({"more tasks than free slots", range_to_file(2), {}, "submit_job: insufficient free slots (need 4, have 3)", ""});
  {
    // Names end up in paths and log lines. The shown text is escaped and cut.
    const auto source_named = [](const std::string& id) {
      // The sink's input is renamed together with the source, so the graph stays connected and the
      // name is the one thing wrong with it.
      JobGraphSpec graph = range_to_file();
      graph.ops[0].id = id;
      graph.ops[1].inputs = {id};
      return graph;
    };
    JobGraphSpec climbing = range_to_file();
    climbing.name = "../../x";
    cases.push_back({"a job name with '/'", climbing, {}, "job name '../../x' is not a valid name: it holds '/'", ""});
    cases.push_back({"an op id with a line feed", source_named("a\nforged line"), {},
                     "op id 'a\\nforged line' is not a valid name: it holds a control byte", ""});
    // The length is given because a string built from the bare literal would end at the NUL and be
    // the valid name "a".
    cases.push_back({"an op id with a NUL", source_named(std::string("a\0b", 3)), {},
                     "op id 'a\\x00b' is not a valid name: it holds a NUL byte", ""});
    cases.push_back({"an op id with '..'", source_named("up..there"), {},
                     "op id 'up..there' is not a valid name: it holds '..'", ""});
    // One byte over the limit of 256. The text shows the first 64 bytes followed by "..." and
    // still states the full length.
    cases.push_back({"an op id of 257 bytes", source_named(std::string(257, 'k')), {},
                     "op id '" + std::string(64, 'k') +
                         "...' is not a valid name: it is 257 bytes long, and a name may be at most 256",
                     ""});
  }
  // A checkpoint four subtasks took cannot be restored by a plan of two.
  testing::TempDir restore_dir;
  {
    // Lays out a completed checkpoint by hand: the marker of checkpoint 7 of job 3, naming
    // subtasks 0 to 3. The directory object lives outside this block because the case is submitted
    // only in the loop below.
    std::filesystem::create_directories(restore_dir.path() / "_jobs" / "3");
    std::ofstream(restore_dir.path() / "_jobs" / "3" / "COMPLETED-7")
        << "job=3\ncheckpoint=7\ngeneration=1\nsubtasks=0,1,2,3\n";
    CheckpointConfig restore;
    restore.restore_from_dir = restore_dir.path().string();
    restore.restore_from_checkpoint_id = 7;
    // The submitted graph plans subtasks 0 and 1 against the four recorded, so the restore is
    // refused before anything runs.
    cases.push_back({"a restore point of another layout", range_to_file(), restore,
                     "refusing to restore checkpoint 7 from " + restore_dir.path().string() +
                         ": its COMPLETED marker records 4 participating subtasks (0-3) and this plan deploys 2 "
                         "(0-1). State is restored by job-global subtask index, so under a different layout the "
                         "operators would receive each other's state. Resubmit with the layout the checkpoint was "
                         "taken with (the same graph and parallelism, on the engine version that took it), or submit "
                         "without the savepoint to start from empty state.",
                     ""});
  }

  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Exactly one of the two texts has to be set. With both empty, the suffix check would pass for
    // every error.
    ASSERT_TRUE(k.suffix.empty() != k.expected.empty());
    const auto ack = submit(*c, submission(k.graph, k.checkpoint));
    ASSERT_TRUE(ack);
    EXPECT_FALSE(ack->accepted);
    // No id is handed out for a refused job; 0 stands for none, as real ids start at 1.
    EXPECT_EQ(ack->job_id, 0u);
    if (!k.expected.empty()) {
      EXPECT_EQ(ack->error, k.expected);
    } else {
      EXPECT_TRUE(ack->error.ends_with(k.suffix)) << ack->error;
    }
  }
  EXPECT_TRUE(lineage.payloads().empty()) << "a refused job publishes nothing";
  EXPECT_EQ(coordinator_.free_slots(), 3) << "and takes no slot";
  // One read after the loop covers all the cases: a Deploy sent to w-a by an earlier one would
  // still be waiting on the connection.
  std::vector<std::byte> body;
  EXPECT_EQ(a_->read_frame(body, 100ms), ControlPeer::Read::timed_out) << "nor deploys anything";
}

// Follows one job through requests that overlap. The workers report nothing until the end, which
// keeps the cancel in progress while the second cancel and the stop are answered.
TEST_F(SubmissionTest, CancelStopAndSavepointAnswer) {
  auto c = client();
  ASSERT_TRUE(submit(*c, submission(range_to_file())));
  const auto on_a = a_->expect(MessageKind::Deploy, decode_deploy);
  const auto on_b = b_->expect(MessageKind::Deploy, decode_deploy);
  ASSERT_TRUE(on_a && on_b);

  SavepointMsg savepoint{1, 100};
  ASSERT_TRUE(c->send(MessageKind::Savepoint, savepoint));
  const auto sp = c->expect(MessageKind::SavepointAck, decode_savepoint_ack);
  ASSERT_TRUE(sp);
  // Refused at once, with checkpoint id 0, because the job was submitted without a checkpoint
  // directory.
  EXPECT_EQ(*sp, (SavepointAckMsg{1, false, 0, "", "savepoint requires a checkpoint dir"}));

  // Sends raw bytes in place of an encoded message, so that an empty body can be tried as well.
  // The answer to a cancel has the layout of a rescale answer and is decoded as one.
  const auto cancel = [&](std::vector<std::byte> body) {
    EXPECT_TRUE(c->send_kind(static_cast<std::uint8_t>(MessageKind::CancelJob), body));
    return c->expect(MessageKind::CancelJobAck, decode_rescale_job_ack);
  };
  // The body is the job id as eight bytes, most significant first, so job 1 is seven zero bytes
  // and a 1.
  std::vector<std::byte> job_one(8, std::byte{0});
  job_one[7] = std::byte{1};
  EXPECT_EQ(cancel({}), (RescaleJobAckMsg{0, false, "no such job"})) << "an empty body names job 0";
  EXPECT_EQ(cancel(job_one), (RescaleJobAckMsg{1, true, "cancel broadcast to 2 worker(s)"}));
  // The same request again before either worker has reported: it is refused and not broadcast a
  // second time.
  EXPECT_EQ(cancel(job_one), (RescaleJobAckMsg{1, false, "cancel already in progress"}));
  for (ControlPeer* w : {a_.get(), b_.get()}) {
    const auto frame = w->expect(MessageKind::CancelJob, decode_cancel_job);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->job_id, 1u);
  }

  StopJobMsg stop{1, 0};
  ASSERT_TRUE(c->send(MessageKind::StopJob, stop));
  const auto stopped = c->expect(MessageKind::StopJobAck, decode_stop_job_ack);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, (StopJobAckMsg{1, false, 0, "a cancel is already in progress; that path does not drain"}));
  // Asked directly and not over a connection. Job 7 does not exist, and the answer comes back
  // without any waiting.
  EXPECT_EQ(coordinator_.stop_job(7, 0).message, "no such job");

  // The cancelled subtasks report; the push says why the job ended.
  report(*a_, "w-a", 1, on_a->tasks[0], "cancelled");
  report(*b_, "w-b", 1, on_b->tasks[0]);
  const auto done = c->expect(MessageKind::JobCompleted, decode_job_completed);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->ok);
  // The size is asserted because the next line reads the first element.
  ASSERT_FALSE(done->errors.empty());
  // The reason for the end stands first, ahead of the errors that the cancelled subtasks reported.
  EXPECT_EQ(done->errors[0], "cancelled by client");
  EXPECT_EQ(cancel(job_one), (RescaleJobAckMsg{1, false, "job already completed"}));
  EXPECT_EQ(coordinator_.job_history(1)->status, "cancelled");
}

TEST_F(SubmissionTest, ClientTimeoutsAreBoundedAndZeroMeansTheDefault) {
  // A timeout read as a duration of its own would overflow (2^64-1 ms reads
  // as -1 ms and answers at once); each but 1 ms waits for the work instead.
  const std::uint64_t cases[] = {0, 1, kMaxClientWaitMs, kMaxClientWaitMs + 1, UINT64_MAX};
  // True only if nothing at all arrived within 200 ms. A closed connection is not quiet either, so
  // a dropped client cannot pass for one that is still waiting.
  const auto quiet_for = [](ControlPeer& peer) {
    std::vector<std::byte> body;
    return peer.read_frame(body, 200ms) == ControlPeer::Read::timed_out;
  };
  testing::TempDir dir;
  auto c = client();
  const auto saved = submit(*c, submission(range_to_file(), checkpointing_into(dir)));
  ASSERT_TRUE(saved && saved->accepted);
  const auto on_a = a_->expect(MessageKind::Deploy, decode_deploy);
  const auto on_b = b_->expect(MessageKind::Deploy, decode_deploy);
  ASSERT_TRUE(on_a && on_b);
  // Takes one savepoint per timeout on the same running job. Each round ends with both subtasks
  // having reported the checkpoint, so the next request starts with none in flight.
  for (const std::uint64_t timeout : cases) {
    SCOPED_TRACE("savepoint, timeout " + std::to_string(timeout));
    ASSERT_TRUE(c->send(MessageKind::Savepoint, SavepointMsg{saved->job_id, timeout}));
    // The checkpoint id is read from w-a's trigger and used in the reports of both workers, as one
    // checkpoint spans the whole job.
    const auto trigger = a_->expect_next(MessageKind::TriggerCheckpoint, decode_trigger_checkpoint);
    ASSERT_TRUE(trigger && b_->expect_next(MessageKind::TriggerCheckpoint, decode_trigger_checkpoint));
    // Neither worker has reported yet, so a wait of 1 ms must run out and the answer comes before
    // the reports below.
    if (timeout == 1) {
      const auto ack = c->expect(MessageKind::SavepointAck, decode_savepoint_ack);
      ASSERT_TRUE(ack);
      EXPECT_EQ(ack->message, "savepoint timed out after 1ms");
    } else {
      EXPECT_TRUE(quiet_for(*c)) << "answered before the checkpoint completed";
    }
    // In the 1 ms round these reports come after the client was already answered, and no second
    // answer is awaited. In the other rounds they are what ends the wait.
    for (auto [peer, task] : {std::pair{a_.get(), on_a->tasks[0]}, std::pair{b_.get(), on_b->tasks[0]}})
      ASSERT_TRUE(peer->send(MessageKind::SubtaskCheckpointed,
                             SubtaskCheckpointedMsg{saved->job_id, trigger->checkpoint_id, task.role,
                                                    task.subtask_idx, true, ""}));
    if (timeout != 1) {
      const auto ack = c->expect(MessageKind::SavepointAck, decode_savepoint_ack);
      ASSERT_TRUE(ack);
      EXPECT_EQ(ack->message, "savepoint complete");
    }
  }
  // The first job has to end here. It holds w-b's only slot, and the jobs submitted below need one
  // slot on each worker.
  report(*a_, "w-a", saved->job_id, on_a->tasks[0]);
  report(*b_, "w-b", saved->job_id, on_b->tasks[0]);
  ASSERT_TRUE(c->expect(MessageKind::JobCompleted, decode_job_completed));

  // Stops from a client of their own: the submitter's completion push may
  // come before or after the answer.
  auto stopper = client();
  // A stop ends its job, so each timeout gets a job of its own. These jobs take no checkpoints,
  // which is why both texts name checkpoint 0.
  for (const std::uint64_t timeout : cases) {
    SCOPED_TRACE("stop, timeout " + std::to_string(timeout));
    const auto ack = submit(*c, submission(range_to_file()));
    ASSERT_TRUE(ack && ack->accepted);
    const auto source = a_->expect_next(MessageKind::Deploy, decode_deploy);
    const auto sink = b_->expect_next(MessageKind::Deploy, decode_deploy);
    ASSERT_TRUE(source && sink);
    ASSERT_TRUE(stopper->send(MessageKind::StopJob, StopJobMsg{ack->job_id, timeout}));
    ASSERT_TRUE(a_->expect_next(MessageKind::StopSubtasks, decode_stop_subtasks));
    ASSERT_TRUE(b_->expect_next(MessageKind::StopSubtasks, decode_stop_subtasks));
    // The subtasks were told to stop but have not reported, so the 1 ms wait runs out. The job
    // itself goes on draining, and the reports below still complete it.
    if (timeout == 1) {
      const auto stopped = stopper->expect(MessageKind::StopJobAck, decode_stop_job_ack);
      ASSERT_TRUE(stopped);
      EXPECT_EQ(stopped->message,
                "the job did not finish within 1ms of the stop request; it may still be draining. Latest completed "
                "checkpoint is 0");
    } else {
      EXPECT_TRUE(quiet_for(*stopper)) << "answered before the job finished";
    }
    report(*a_, "w-a", ack->job_id, source->tasks[0]);
    report(*b_, "w-b", ack->job_id, sink->tasks[0]);
    if (timeout != 1) {
      const auto stopped = stopper->expect(MessageKind::StopJobAck, decode_stop_job_ack);
      ASSERT_TRUE(stopped);
      EXPECT_EQ(stopped->message, "stopped at checkpoint 0");
    }
    // The completion goes to the client that submitted the job, not to the one that stopped it.
    // Reading it each round keeps it from being met in the next one.
    ASSERT_TRUE(c->expect(MessageKind::JobCompleted, decode_job_completed));
  }
}

TEST_F(SubmissionTest, AFatalFailureEndsTheJobWithItsText) {
  // The other worker is told to cancel; its report completes the job, also
  // when it reports an error of its own in a job that could restart: a job
  // failing on an unrecoverable error is not restarted onto it again.
  struct Case {
    const char* name;
    std::string peer_error;
  };
  for (const Case& test : {Case{"a clean peer", ""}, Case{"a peer failing as it is cancelled", "cancelled"}}) {
    SCOPED_TRACE(test.name);
    // The checkpoint directory makes the job one that could restart. Without it, a job that merely
    // completes would not show that the fatal error prevented a restart.
    testing::TempDir dir;
    auto c = client();
    const auto ack = submit(*c, submission(range_to_file(), checkpointing_into(dir)));
    ASSERT_TRUE(ack && ack->accepted);
    const auto on_a = a_->expect(MessageKind::Deploy, decode_deploy);
    const auto on_b = b_->expect(MessageKind::Deploy, decode_deploy);
    ASSERT_TRUE(on_a && on_b);
    report(*a_, "w-a", ack->job_id, on_a->tasks[0], "checkpoint 3 does not verify", true);
    // The worker that reported the failure is told to cancel as well, not just its peer.
    ASSERT_TRUE(a_->expect(MessageKind::CancelJob, decode_cancel_job));
    ASSERT_TRUE(b_->expect(MessageKind::CancelJob, decode_cancel_job));
    report(*b_, "w-b", ack->job_id, on_b->tasks[0], test.peer_error);
    const auto done = c->expect(MessageKind::JobCompleted, decode_job_completed);
    ASSERT_TRUE(done);
    // An error reads worker/role[subtask]: text. The failing subtask is the source, which has
    // index 0 in this plan.
    std::vector<std::string> errors = {"w-a/__rivul_subtask[0]: checkpoint 3 does not verify"};
    // A peer that ended without an error adds no entry. One that failed during the cancel is
    // listed after the cause.
    if (!test.peer_error.empty())
      errors.push_back("w-b/__rivul_subtask[" + std::to_string(on_b->tasks[0].subtask_idx) + "]: " + test.peer_error);
    EXPECT_EQ(*done, (JobCompletedMsg{ack->job_id, false, errors}));
  }
}

TEST_F(SubmissionTest, AFinishReportCountsOnlyFromTheSessionHostingItsSubtask) {
  // Taken before anything is sent, so log lines left by earlier tests are not counted.
  const std::int64_t since = testing::wall_ms();
  auto c = client();
  ASSERT_TRUE(submit(*c, submission(range_to_file())));
  const auto on_a = a_->expect(MessageKind::Deploy, decode_deploy);
  const auto on_b = b_->expect(MessageKind::Deploy, decode_deploy);
  ASSERT_TRUE(on_a && on_b);

  // w-b reports w-a's source as failed beyond repair, once in w-a's name and
  // once in its own: neither counts.
  report(*b_, "w-a", 1, on_a->tasks[0], "forged", true);
  // The name now matches the connection, but the subtask runs on w-a. This reaches the second
  // check, the one on where the subtask is deployed.
  report(*b_, "w-b", 1, on_a->tasks[0], "forged", true);
  // Waits until both reports have been handled. The silence checked further down would prove
  // nothing if they were still on their way.
  EXPECT_TRUE(testing::wait_until(
      [&] { return testing::count_logged(since, "coordinator.protocol", "dropping SubtaskFinished") == 2; }, 10s));
  EXPECT_TRUE(testing::logged(since, "coordinator.protocol",
                              "job_id=1 dropping SubtaskFinished for __rivul_subtask:0 from worker 'w-b': it names "
                              "worker 'w-a'"));
  EXPECT_TRUE(testing::logged(since, "coordinator.protocol",
                              "job_id=1 dropping SubtaskFinished for __rivul_subtask:0 from worker 'w-b': the "
                              "subtask is not deployed on that worker"));
  // The reports were marked fatal, so if either had counted, w-a would have been sent a CancelJob.
  std::vector<std::byte> body;
  EXPECT_EQ(a_->read_frame(body, 300ms), ControlPeer::Read::timed_out) << "nobody was told to cancel";
  // A wait of 0 ms only asks whether the job has completed already.
  EXPECT_FALSE(coordinator_.await_job_completion(1, 0ms));

  // The hosts' own reports end the job well.
  report(*a_, "w-a", 1, on_a->tasks[0]);
  report(*b_, "w-b", 1, on_b->tasks[0]);
  const auto done = c->expect(MessageKind::JobCompleted, decode_job_completed);
  ASSERT_TRUE(done);
  // No trace of the dropped reports is left in the result.
  EXPECT_EQ(*done, (JobCompletedMsg{1, true, {}}));
}

TEST_F(SubmissionTest, ASubtaskFinishesOncePerDeploy) {
  const std::int64_t since = testing::wall_ms();
  auto c = client();
  ASSERT_TRUE(submit(*c, submission(range_to_file())));
  const auto on_a = a_->expect(MessageKind::Deploy, decode_deploy);
  const auto on_b = b_->expect(MessageKind::Deploy, decode_deploy);
  ASSERT_TRUE(on_a && on_b);

  // The source's host reports it finished twice: the job has two subtasks,
  // and the sink still runs.
  report(*a_, "w-a", 1, on_a->tasks[0]);
  // If reports were merely counted, this second one would make two of two and complete the job
  // under the running sink.
  report(*a_, "w-a", 1, on_a->tasks[0]);
  // The logged drop tells that the repeated report has been dealt with, so the state read next
  // already reflects it.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return testing::logged(since, "coordinator.protocol",
                               "job_id=1 dropping SubtaskFinished for __rivul_subtask:" +
                                   std::to_string(on_a->tasks[0].subtask_idx) +
                                   " from worker 'w-a': the subtask finished already");
      },
      10s));
  EXPECT_FALSE(coordinator_.await_job_completion(1, 0ms));
  ASSERT_TRUE(c->send_kind(static_cast<std::uint8_t>(MessageKind::ListJobs)));
  const auto list = c->expect(MessageKind::ListJobsAck, decode_list_jobs_ack);
  ASSERT_TRUE(list);
  // Two subtasks, one finished, not completed: the repeated report changed nothing.
  EXPECT_EQ(list->jobs, (std::vector<JobSummary>{{1, 2, 1, false}}));

  report(*b_, "w-b", 1, on_b->tasks[0]);
  const auto done = c->expect(MessageKind::JobCompleted, decode_job_completed);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (JobCompletedMsg{1, true, {}}));
}

// Fixture for tasks that are run again one by one, without a restart of the whole job. Two
// redeploys are allowed, so a task gets three runs in all.
class RedeployTest : public SubmissionTest {
 protected:
  static Coordinator::Config redeploying() {
    Coordinator::Config config = quiet();
    config.max_subtask_redeploys = 2;
    return config;
  }
  RedeployTest() : SubmissionTest(redeploying()) {}
};

TEST_F(RedeployTest, AFailedCustomTaskRunsAgainWithItsAttemptThenFails) {
  // The plan is deployed directly and not submitted as a graph, because the role is one of the
  // caller's own and not that of a graph's subtask.
  JobPlan plan;
  PlannedTask task;
  task.role = "legacy_reader";
  task.extra_config = "mode=fast";
  plan.tasks.push_back(task);
  coordinator_.deploy(plan);
  auto deploy = a_->expect(MessageKind::Deploy, decode_deploy);
  ASSERT_TRUE(deploy);
  ASSERT_EQ(deploy->tasks.size(), 1u);
  // The attempt number is added on a line of its own after the task's own settings. On the second
  // redeploy the line is replaced and not added again: the text ends in rivul_attempt=2 with no
  // rivul_attempt=1 before it.
  for (const char* attempt : {"mode=fast\nrivul_attempt=1", "mode=fast\nrivul_attempt=2"}) {
    report(*a_, "w-a", 1, deploy->tasks[0], "lost its file");
    deploy = a_->expect(MessageKind::Deploy, decode_deploy);
    ASSERT_TRUE(deploy);
    ASSERT_EQ(deploy->tasks.size(), 1u);
    EXPECT_EQ(deploy->tasks[0].extra_config, attempt);
    // Between two runs the failure is not yet the job's, so nothing counts as completed.
    EXPECT_FALSE(coordinator_.await_completion(0ms));
  }
  // The third failure finds both redeploys used and ends the job.
  report(*a_, "w-a", 1, deploy->tasks[0], "lost its file");
  ASSERT_TRUE(coordinator_.await_completion(10s));
  // One entry although the task failed three times: the two failures that led to another run are
  // not kept.
  EXPECT_EQ(coordinator_.errors(), std::vector<std::string>{"w-a/legacy_reader[0]: lost its file"});
}

// Fixture whose coordinator lets a submission wait for slots. In the base fixture, which sets no
// wait, the same shortage is expected to be refused.
class SlotWaitTest : public SubmissionTest {
 protected:
  static Coordinator::Config waiting() {
    Coordinator::Config config = quiet();
    config.slot_wait = 60s;
    return config;
  }
  SlotWaitTest() : SubmissionTest(waiting()) {}
};

TEST_F(SlotWaitTest, ASubmissionShortOfSlotsWaitsForAWorkerToRegister) {
  // Four tasks, three free slots: the submission waits, and the worker that
  // registers meanwhile lets it through long before the wait ends.
  auto c = client();
  // Sent without the submit helper, which would wait for the acknowledgement that must not come
  // yet.
  ASSERT_TRUE(c->send(MessageKind::SubmitJob, submission(range_to_file(2))));
  std::vector<std::byte> body;
  EXPECT_EQ(c->read_frame(body, 300ms), ControlPeer::Read::timed_out) << "no answer while slots are short";
  // One more slot makes 3 + 1 = 4, just what the waiting submission needs.
  auto more = worker("w-c", "127.0.0.13", 1);
  const auto ack = c->expect(MessageKind::SubmitJobAck, decode_submit_job_ack);
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->accepted) << ack->error;
  // The four tasks fill all four slots, the new worker's among them.
  EXPECT_EQ(coordinator_.free_slots(), 0);
}

// Fixture with a default state backend set on the coordinator, for jobs that name none themselves.
class DefaultBackendTest : public SubmissionTest {
 protected:
  static Coordinator::Config with_default_backend() {
    Coordinator::Config config = quiet();
    config.default_state_backend_uri = "memory://";
    return config;
  }
  DefaultBackendTest() : SubmissionTest(with_default_backend()) {}
};

TEST_F(DefaultBackendTest, AJobNamingNoStateBackendRunsOnTheCoordinatorsDefault) {
  auto c = client();
  const auto ack = submit(*c, submission(range_to_file()));
  ASSERT_TRUE(ack && ack->accepted);
  const auto on_a = a_->expect(MessageKind::Deploy, decode_deploy);
  ASSERT_TRUE(on_a);
  // The default is filled in before the job is deployed, so the workers get the address they are
  // to use and the job's snapshot below shows the same one.
  EXPECT_EQ(on_a->state_backend_uri, "memory://");
  const auto detail = coordinator_.snapshot_job(ack->job_id);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->state_backend_uri, "memory://");
}

// Jobs that restart from their checkpoint directory: a transport failure
// held for its cause, and a restart that waits for room.
class RestartTest : public SubmissionTest {
 protected:
  // Gives a job that is already running a checkpoint directory, which is what lets it restart. It
  // is called after the deploy and before the failure is reported.
  void keep_checkpoints(std::uint64_t job) {
    ASSERT_TRUE(CoordinatorProbe::keep_checkpoints_in(coordinator_, job, "/tmp/rivul-restart-test-never-written"));
  }
  // Gathers the subtask indexes of several Deploys, so a test can check that a job was placed in
  // full without fixing which worker got which subtask. Repeated indexes fall together in the set.
  static std::set<std::uint32_t> indexes(const std::vector<const DeployMsg*>& deploys) {
    std::set<std::uint32_t> out;
    for (const DeployMsg* d : deploys)
      for (const auto& t : d->tasks) out.insert(t.subtask_idx);
    return out;
  }
};

TEST_F(RestartTest, ATransportFailureIsHeldForItsCauseThenRestartsTheJob) {
  const std::int64_t since = testing::wall_ms();
  auto c = client();
  ASSERT_TRUE(submit(*c, submission(range_to_file())));
  const auto on_a = a_->expect(MessageKind::Deploy, decode_deploy);
  const auto on_b = b_->expect(MessageKind::Deploy, decode_deploy);
  ASSERT_TRUE(on_a && on_b);
  keep_checkpoints(1);

  // Built by hand because the report helper has no way to mark an error as transport_only, and
  // that mark is what gets the failure held.
  SubtaskFinishedMsg failed;
  failed.job_id = 1;
  failed.worker_id = "w-a";
  failed.role = on_a->tasks[0].role;
  failed.subtask_index = on_a->tasks[0].subtask_idx;
  failed.had_error = true;
  failed.error = "peer went away";
  failed.transport_only = true;
  // Taken before the report is sent, so the time measured later cannot come out shorter than the
  // hold itself.
  const auto reported = std::chrono::steady_clock::now();
  ASSERT_TRUE(a_->send(MessageKind::SubtaskFinished, failed));
  EXPECT_TRUE(testing::wait_until(
      [&] {
        return testing::logged(since, "coordinator.restart",
                               "job_id=1 transport failure held pending its cause for 3000ms (a departed peer is a "
                               "symptom; the cause restarts the job, and if none arrives this does): peer went away");
      },
      10s));

  // No cause arrives: once the hold ends the failure restarts the job, and
  // the survivor is told to drain.
  ASSERT_TRUE(b_->expect(MessageKind::CancelJob, decode_cancel_job));
  EXPECT_GE(std::chrono::steady_clock::now() - reported, 3000ms) << "the failure was held for its whole hold";
  EXPECT_TRUE(testing::logged(since, "coordinator.restart",
                              "job_id=1 a transport failure waited 3000ms and no cause arrived, so it IS the cause; "
                              "restarting: peer went away"));
  // One subtask still runs, the sink on w-b, so one drain is expected. The source has already
  // reported and is not waited for.
  EXPECT_TRUE(testing::logged(since, "coordinator.restart",
                              "job_id=1 transport failure -> whole-job restart (attempt 1/10) drain_expected=1 "
                              "cause=peer went away"));
  ASSERT_TRUE(a_->expect(MessageKind::CancelJob, decode_cancel_job));

  // The survivor drains and both subtasks run again where there is room.
  report(*b_, "w-b", 1, on_b->tasks[0], "cancelled");
  // The new Deploys are awaited only after w-b has reported, since the restart waits for the
  // survivor to drain.
  const auto again_a = a_->expect(MessageKind::Deploy, decode_deploy);
  const auto again_b = b_->expect(MessageKind::Deploy, decode_deploy);
  ASSERT_TRUE(again_a && again_b);
  // The sum is checked together with a Deploy on each worker, so each got one subtask; which one
  // is left open.
  EXPECT_EQ(again_a->tasks.size() + again_b->tasks.size(), 2u);
  EXPECT_FALSE(coordinator_.await_job_completion(1, 0ms));
  EXPECT_TRUE(coordinator_.job_errors(1).empty()) << "a restart starts the run's errors afresh";
}

TEST_F(RestartTest, ARestartShortOfSlotsWaitsOnceAndRedeploysWhenAWorkerRegisters) {
  const std::int64_t since = testing::wall_ms();
  // Three subtasks fill both workers: 0 and 2 on w-a, 1 on w-b.
  JobPlan plan;
  // No worker is assigned, so the placement is the coordinator's. The restart below depends on
  // both workers being full, which the two size checks confirm.
  for (std::uint32_t i = 0; i < 3; ++i) {
    PlannedTask t;
    t.role = "shard";
    t.subtask_idx = i;
    plan.tasks.push_back(t);
  }
  coordinator_.deploy(plan);
  const auto on_a = a_->expect(MessageKind::Deploy, decode_deploy);
  const auto on_b = b_->expect(MessageKind::Deploy, decode_deploy);
  ASSERT_TRUE(on_a && on_b);
  ASSERT_EQ(on_a->tasks.size(), 2u);
  ASSERT_EQ(on_b->tasks.size(), 1u);
  keep_checkpoints(1);

  // Subtask 1 fails: the job restarts, and while w-a drains another job
  // takes the slot w-b gave back.
  report(*b_, "w-b", 1, on_b->tasks[0], "disk full");
  // Both workers have been told to cancel, so the restart is under way. w-a does not answer yet,
  // which leaves time for another job to get in.
  ASSERT_TRUE(a_->expect(MessageKind::CancelJob, decode_cancel_job));
  ASSERT_TRUE(b_->expect(MessageKind::CancelJob, decode_cancel_job));
  // One task is enough: the slot that subtask 1 gave back on w-b is the only free one while w-a
  // still drains.
  JobPlan other;
  other.tasks.resize(1);
  other.tasks[0].role = "other";
  coordinator_.deploy(other);
  const auto taken = b_->expect(MessageKind::Deploy, decode_deploy);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->job_id, 2u);

  // All three subtasks need a place again, but only w-a's two slots come free, as job 2 now holds
  // the one on w-b.
  const std::string waiting =
      "job_id=1 restart waiting for capacity: 3 task(s) need slots, 2 free; a worker re-registration re-fires this "
      "restart";
  // These reports end the drain. From here on the restart is held back by the missing slot alone.
  for (const auto& t : on_a->tasks) report(*a_, "w-a", 1, t, "cancelled");
  EXPECT_TRUE(testing::wait_until([&] { return testing::logged(since, "coordinator.restart", waiting); }, 10s));
  std::vector<std::byte> body;
  EXPECT_EQ(a_->read_frame(body, 500ms), ControlPeer::Read::timed_out) << "nothing is deployed while room is short";
  EXPECT_FALSE(coordinator_.await_job_completion(1, 0ms));

  // A worker with a free slot registers: the next pass places all three.
  auto c_worker = worker("w-c", "127.0.0.13", 1);
  // w-a offers two slots and w-c one, which is just enough for the three subtasks; w-b stays with
  // job 2.
  const auto again_a = a_->expect(MessageKind::Deploy, decode_deploy);
  const auto again_c = c_worker->expect(MessageKind::Deploy, decode_deploy);
  ASSERT_TRUE(again_a && again_c);
  EXPECT_EQ(again_a->job_id, 1u);
  EXPECT_EQ(again_c->job_id, 1u);
  EXPECT_EQ(again_a->tasks.size(), 2u);
  // Two tasks on w-a and the complete set of indexes leave exactly one for w-c, and no subtask is
  // lost or placed twice.
  EXPECT_EQ(indexes({&*again_a, &*again_c}), (std::set<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(testing::count_logged(since, "coordinator.restart", waiting), 1u) << "the wait is announced once";
  // Still attempt 1: waiting for room did not count as a further try.
  EXPECT_TRUE(testing::logged(since, "coordinator.restart", "job_id=1 attempt=1 survivors=2 tasks=3"));
}

// A job failing on an unrecoverable error only completes, FAILED and once:
// a transport failure held for its cause or a worker that comes back as a new
// process does not restart it. A cancel completes a job whose transport
// failure is held once its running subtasks report.
class FailingJobTest : public SubmissionTest {
 protected:
  // The hold is set to 2000 ms so that a test can outlast it. Tests that look for a late restart
  // watch for 2500 ms.
  static Coordinator::Config short_hold() {
    Coordinator::Config config = quiet();
    config.transport_failure_hold = 2000ms;
    return config;
  }
  FailingJobTest() : SubmissionTest(short_hold()) {}

  // A job that could restart from its checkpoint directory, one subtask on each worker.
  void start(ControlPeer& c) {
    // Sets job_, task_a_ and task_b_, which the other helpers read, so a test calls this first.
    // The checkpoint directory is what would allow a restart.
    CheckpointConfig checkpoints;
    checkpoints.checkpoint_dir = dir_.path().string();
    const auto ack = submit(c, submission(range_to_file(), checkpoints));
    ASSERT_TRUE(ack && ack->accepted);
    job_ = ack->job_id;
    const auto on_a = a_->expect(MessageKind::Deploy, decode_deploy);
    const auto on_b = b_->expect(MessageKind::Deploy, decode_deploy);
    ASSERT_TRUE(on_a && on_b);
    ASSERT_EQ(on_a->tasks.size(), 1u);
    ASSERT_EQ(on_b->tasks.size(), 1u);
    task_a_ = on_a->tasks[0];
    task_b_ = on_b->tasks[0];
  }
  // Leaves the job with w-b's subtask failed but undecided. It returns only once the hold has been
  // logged, so whatever a test does next finds the failure already held.
  void hold_transport_failure_of_b() {
    SubtaskFinishedMsg msg;
    msg.job_id = job_;
    msg.worker_id = "w-b";
    msg.role = task_b_.role;
    msg.subtask_index = task_b_.subtask_idx;
    msg.had_error = true;
    msg.error = "peer went away";
    msg.transport_only = true;
    ASSERT_TRUE(b_->send(MessageKind::SubtaskFinished, msg));
    EXPECT_TRUE(testing::wait_until(
        [&] { return testing::count_logged(since_, "coordinator.restart", "transport failure held pending") != 0; },
        10s));
  }
  // The text under which an error of w-b's subtask appears in the job's result. It reads task_b_
  // and is of use only after start.
  std::string b_text(const std::string& error) const {
    return "w-b/" + std::string(kRole) + "[" + std::to_string(task_b_.subtask_idx) + "]: " + error;
  }
  // Deploy frames `w` gets within `window`, other frames skipped.
  static std::size_t deploys(ControlPeer& w, std::chrono::milliseconds window) {
    std::size_t n = 0;
    const auto until = std::chrono::steady_clock::now() + window;
    for (;;) {
      // The time left is cut to whole milliseconds, so less than one counts as none and ends the
      // loop. Each read gets only what is left, and skipped frames do not extend the window.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      std::vector<std::byte> body;
      // A timeout and a closed connection both end the count.
      if (left <= 0ms || w.read_frame(body, left) != ControlPeer::Read::frame) return n;
      n += !body.empty() && body[0] == static_cast<std::byte>(MessageKind::Deploy) ? 1 : 0;
    }
  }

  // GoogleTest builds a new fixture for each test, so this marks the start of the current one and
  // keeps earlier log lines out of the counts.
  const std::int64_t since_ = testing::wall_ms();
  testing::TempDir dir_;
  std::uint64_t job_ = 0;
  DeploymentTask task_a_;
  DeploymentTask task_b_;
};

TEST_F(FailingJobTest, AHeldTransportFailureDoesNotRestartAJobFailingOnAnUnrecoverableError) {
  auto c = client();
  start(*c);
  hold_transport_failure_of_b();
  // The held subtask already counts as ended, so this fatal report leaves nothing running and
  // completes the job at once.
  report(*a_, "w-a", job_, task_a_, "checkpoint 3 does not verify", true);
  const auto done = c->expect(MessageKind::JobCompleted, decode_job_completed);
  ASSERT_TRUE(done);
  // The cause first, though the transport failure it caused was reported before it.
  EXPECT_EQ(*done, (JobCompletedMsg{job_, false,
                                    {"w-a/__rivul_subtask[" + std::to_string(task_a_.subtask_idx) +
                                         "]: checkpoint 3 does not verify",
                                     b_text("peer went away")}}));
  // The 2500 ms window runs past the 2000 ms hold, so a restart fired by its end would be seen.
  EXPECT_EQ(deploys(*a_, 2500ms) + deploys(*b_, 100ms), 0u) << "the hold ran out after the job completed";
  EXPECT_EQ(testing::count_logged(since_, "coordinator.restart", "whole-job restart"), 0u);
}

TEST_F(FailingJobTest, AWorkerComingBackAsANewProcessDoesNotRestartAFailingJob) {
  auto c = client();
  start(*c);
  report(*a_, "w-a", job_, task_a_, "checkpoint 3 does not verify", true);
  // Waiting for the cancel puts the job into its failing state before w-b comes back. Without it,
  // the registration could be handled before the fatal report.
  ASSERT_TRUE(b_->expect(MessageKind::CancelJob, decode_cancel_job));
  // w-b's process is gone before its subtask reported.
  auto again = worker("w-b", "127.0.0.12", 1);
  // No report ever comes from w-b's subtask. The new registration under the same id ends it, with
  // a text supplied by the coordinator.
  const auto done = c->expect(MessageKind::JobCompleted, decode_job_completed);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (JobCompletedMsg{job_, false,
                                    {"w-a/__rivul_subtask[" + std::to_string(task_a_.subtask_idx) +
                                         "]: checkpoint 3 does not verify",
                                     b_text("worker re-registered; the process holding this subtask is gone")}}));
  // The new process is watched too, since it has a free slot where a restarted subtask could land.
  EXPECT_EQ(deploys(*a_, 500ms) + deploys(*again, 100ms), 0u);
  EXPECT_EQ(testing::count_logged(since_, "coordinator.register", "awaiting_restart"), 0u);
}

TEST_F(FailingJobTest, ACancelCompletesAJobWhoseTransportFailureIsHeld) {
  auto c = client();
  start(*c);
  hold_transport_failure_of_b();
  std::vector<std::byte> body(8);
  // Writes the job id with the most significant byte first: i = 0 takes the bits from 56 up and i
  // = 7 the lowest eight. For job 1 that gives seven zero bytes and a 1.
  for (int i = 0; i < 8; ++i) body[i] = static_cast<std::byte>(job_ >> (56 - 8 * i));
  ASSERT_TRUE(c->send_kind(static_cast<std::uint8_t>(MessageKind::CancelJob), body));
  const auto ack = c->expect(MessageKind::CancelJobAck, decode_rescale_job_ack);
  ASSERT_TRUE(ack && ack->ok);
  // Only w-a is left to drain, so its report is the last one the job needs.
  ASSERT_TRUE(a_->expect(MessageKind::CancelJob, decode_cancel_job));
  report(*a_, "w-a", job_, task_a_, "cancelled");
  const auto done = c->expect(MessageKind::JobCompleted, decode_job_completed);
  ASSERT_TRUE(done) << "the held subtask counts as ended";
  // The cancel stands first as the reason, then w-a's report. The held failure comes last although
  // it was reported before the other two.
  EXPECT_EQ(*done, (JobCompletedMsg{job_, false,
                                    {"cancelled by client",
                                     "w-a/__rivul_subtask[" + std::to_string(task_a_.subtask_idx) + "]: cancelled",
                                     b_text("peer went away")}}));
  EXPECT_EQ(deploys(*a_, 2500ms) + deploys(*b_, 100ms), 0u);
}

TEST_F(SubmissionTest, AClientThatStopsReadingHoldsUpNobodyElse) {
  // The small receive buffer makes this client's connection fill up quickly once it stops reading.
  auto stuck = client(4096);
  ASSERT_TRUE(submit(*stuck, submission(range_to_file())));
  const auto on_a = a_->expect(MessageKind::Deploy, decode_deploy);
  const auto on_b = b_->expect(MessageKind::Deploy, decode_deploy);
  ASSERT_TRUE(on_a && on_b);
  auto other = client();

  // The last report fails with a text far larger than the stuck client's
  // buffers: the JobCompleted push to it cannot be written.
  report(*a_, "w-a", 1, on_a->tasks[0]);
  // The text is 6 << 20 = 6291456 bytes, against a receive buffer asked for as 4096. It travels in
  // the completion push because a job's errors are part of it.
  report(*b_, "w-b", 1, on_b->tasks[0], std::string(6 << 20, 'x'));
  ASSERT_TRUE(coordinator_.await_completion(0ms) || coordinator_.await_job_completion(1, 10s));

  const auto started = std::chrono::steady_clock::now();
  // A second client asks while the push to the first is stuck, so its answer shows whether one
  // connection can block another.
  ASSERT_TRUE(other->send_kind(static_cast<std::uint8_t>(MessageKind::ListJobs)));
  const auto list = other->expect(MessageKind::ListJobsAck, decode_list_jobs_ack);
  ASSERT_TRUE(list);
  // Status 2 is a failed job, where a job that ended well is listed with 1.
  EXPECT_EQ(list->statuses, std::vector<std::uint8_t>{2});
  ASSERT_TRUE(a_->expect(MessageKind::CancelJob, decode_cancel_job)) << "the failure cancels the job's peers";
  // The worker side is tried as well: the sequence number has to come back in the acknowledgement.
  HeartbeatMsg beat{"w-a", 7};
  ASSERT_TRUE(a_->send(MessageKind::Heartbeat, beat));
  const auto ack = a_->expect(MessageKind::HeartbeatAck, decode_heartbeat_ack);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->sequence, 7u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "neither waited for the stuck client";

}

TEST_F(SubmissionTest, HeartbeatsDoNotWaitForTheStateLockAndAFullDispatchBacklogDropsTheWorker) {
  // Holds the coordinator's state lock until the test ends. Anything that needs it stands still,
  // so the heartbeat answered below cannot have gone through it.
  CoordinatorProbe::StateLockHolder held(coordinator_);
  HeartbeatMsg beat{"w-a", 9};
  ASSERT_TRUE(a_->send(MessageKind::Heartbeat, beat));
  const auto ack = a_->expect(MessageKind::HeartbeatAck, decode_heartbeat_ack);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->sequence, 9u);

  // w-b's dispatcher waits for the lock on its first report; what w-b sends
  // meanwhile queues up, and one frame past the bound drops the session.
  SubtaskListeningMsg noise;
  // No such job exists. The frames only have to be well formed and need the lock to be handled.
  noise.job_id = 999;
  noise.worker_id = "w-b";
  noise.role = kRole;
  // The frame is encoded once and copied into one buffer, so the flood goes out as a single write
  // and not as 10002 separate sends.
  const auto one = encode_frame(MessageKind::SubtaskListening, noise);
  std::vector<std::byte> flood;
  flood.reserve(one.size() * 10002);
  for (int i = 0; i < 10002; ++i) flood.insert(flood.end(), one.begin(), one.end());
  // Waited on through the drop counter, not the log line: lines logged by the
  // suite's earlier jobs can push the line out of the log ring before a slow
  // poll reads it. Well-formed frames leave the backlog as the only cause.
  auto& drops = MetricsRegistry::global().counter(metrics::name::malformed_frames_total);
  // The counter is shared by the whole process, so earlier tests may have raised it; only the
  // increase is looked at.
  const std::uint64_t before = drops.value();
  ASSERT_TRUE(b_->send_raw(flood));
  EXPECT_TRUE(testing::wait_until([&] { return drops.value() > before; }, 15s)) << "w-b was not dropped";
}

TEST_F(SubmissionTest, ViewsShowTheRunningJobWhereItRunsAndWhereKeysGo) {
  auto c = client();
  ASSERT_TRUE(submit(*c, submission(range_to_file())));
  ASSERT_TRUE(a_->expect(MessageKind::Deploy, decode_deploy));
  ASSERT_TRUE(b_->expect(MessageKind::Deploy, decode_deploy));
  // Registered after the job was deployed, so job 1 stays on w-a and w-b. It is the one worker
  // with an HTTP port, which the routing checks below depend on.
  auto web = worker("w-web", "127.0.0.13", 3, 8080);

  const auto jobs = coordinator_.snapshot_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, "RUNNING");
  const auto detail = coordinator_.snapshot_job(1);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->tasks_total, 2u);
  EXPECT_EQ(detail->tasks.size(), 2u);
  // An id that was never given out yields an empty result and not an empty job.
  EXPECT_FALSE(coordinator_.snapshot_job(9));

  const auto graph = coordinator_.snapshot_job_graph(1);
  ASSERT_TRUE(graph && graph->graph_available);
  EXPECT_EQ(graph->topology_version, 1u);
  ASSERT_EQ(graph->nodes.size(), 2u);
  EXPECT_EQ(graph->nodes[0].kind, "source");
  EXPECT_EQ(graph->nodes[1].kind, "sink");
  ASSERT_EQ(graph->nodes[0].placements.size(), 1u);
  EXPECT_EQ(graph->nodes[0].placements[0].worker_id, "w-a");
  ASSERT_EQ(graph->nodes[1].placements.size(), 1u);
  EXPECT_EQ(graph->nodes[1].placements[0].worker_id, "w-b");
  EXPECT_GT(graph->nodes[1].placements[0].deployed_at_ms, 0);
  EXPECT_EQ(graph->edges, (std::vector<GraphEdge>{{"numbers", "out", "forward", "int64"}}));
  const auto lineage = coordinator_.snapshot_job_lineage(1);
  ASSERT_TRUE(lineage);
  EXPECT_EQ(lineage->sources.size(), 1u);
  EXPECT_EQ(lineage->sinks.size(), 1u);
  EXPECT_FALSE(coordinator_.snapshot_job_lineage(9));

  const auto cluster = coordinator_.snapshot_cluster();
  EXPECT_EQ(cluster.port, port_);
  // 2 + 1 + 3 slots over the three workers, two of them used by the source and the sink.
  EXPECT_EQ(cluster.slots_total, 6u);
  EXPECT_EQ(cluster.slots_used, 2u);
  EXPECT_EQ(cluster.running_jobs, 1u);
  EXPECT_EQ(cluster.workers.size(), 3u);

  // Three shards of one role on the worker with an HTTP port; an empty key
  // falls in key group 37, the first shard's.
  ASSERT_EQ(key_group_of(nullptr, 0), 37u);
  // The ranges are half open: [0, 43), [43, 86) and [86, 128) cover the 128 key groups without gap
  // or overlap, with 43, 43 and 42 groups.
  JobPlan shards;
  for (std::uint32_t i = 0; i < 3; ++i) {
    PlannedTask t;
    t.role = "shard";
    // Names the worker, so all three shards share the HTTP port and fill its three slots.
    t.assigned_worker = "w-web";
    t.subtask_idx = i;
    t.key_group_start = i == 0 ? 0 : i == 1 ? 43 : 86;
    t.key_group_end = i == 0 ? 43 : i == 1 ? 86 : 128;
    shards.tasks.push_back(t);
  }
  coordinator_.deploy(shards);
  const std::uint64_t sharded = coordinator_.last_deployed_job();
  ASSERT_TRUE(web->expect(MessageKind::Deploy, decode_deploy));
  // Key group 37 lies below 43, so the empty key goes to subtask 0.
  EXPECT_EQ(coordinator_.route_key_for_job(sharded, "shard", {}),
            (Coordinator::RouteTarget{"127.0.0.13", 8080, 0}));
  const std::string key = "orders-17";
  const auto group = key_group_of(key.data(), key.size());
  const auto routed = coordinator_.route_key_for_job(sharded, "shard", std::as_bytes(std::span(key)));
  ASSERT_TRUE(routed);
  // Works the owner out from the same bounds, so the check holds whatever group the key falls in.
  // Group 43, for example, already belongs to subtask 1.
  EXPECT_EQ(routed->subtask_index, group < 43 ? 0u : group < 86 ? 1u : 2u);
  EXPECT_FALSE(coordinator_.route_key_for_job(1, kRole, {})) << "job 1's workers serve no HTTP";
  const auto targets = coordinator_.subtask_targets_for_role(sharded, "shard");
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[2].subtask_index, 2u);
  // Three shards run there, but the worker is listed once: this lists hosts, where
  // subtask_targets_for_role gives an entry per subtask.
  EXPECT_EQ(coordinator_.workers_hosting_job(sharded),
            (std::vector<std::pair<std::string, std::uint16_t>>{{"127.0.0.13", 8080}}));
  EXPECT_TRUE(coordinator_.workers_hosting_job(1).empty());
  EXPECT_EQ(coordinator_.worker_http_target("w-web"), std::make_pair(std::string("127.0.0.13"), std::uint16_t{8080}));
  EXPECT_FALSE(coordinator_.worker_http_target("w-a"));
  // An unknown job has topology version 0, while the job deployed above started at 1.
  EXPECT_EQ(coordinator_.topology_version(99), 0u);
}

TEST(JobStatusTest, StatusTexts) {
  struct Case {
    bool completed, cancelled, failed;
    const char* text;
  };
  // The cases fix the precedence. A job that has not completed is RUNNING whatever its other flags
  // say, and for a completed one the cancel outranks the failure.
  for (const Case& c : {Case{false, true, true, "RUNNING"}, Case{true, true, true, "CANCELLED"},
                        Case{true, false, true, "FAILED"}, Case{true, false, false, "COMPLETED_OK"}})
    EXPECT_EQ(job_status_string(c.completed, c.cancelled, c.failed), c.text);
}

// Fixture with a short flush deadline on stop, so that the time a stop may take can be checked
// against it.
class StopWhileWaitingTest : public SubmissionTest {
 protected:
  static Coordinator::Config flushing() {
    Coordinator::Config config = quiet();
    config.stop_flush_deadline = 400ms;
    return config;
  }
  StopWhileWaitingTest() : SubmissionTest(flushing()) {}
};

TEST_F(StopWhileWaitingTest, StopEndsTheWaitsOfAStopAndASavepoint) {
  // Both requests wait for what only the workers' reports can bring, and a
  // stopping coordinator handles no more reports.
  testing::TempDir dir;
  auto c = client();
  const auto ack = submit(*c, submission(range_to_file(), checkpointing_into(dir)));
  ASSERT_TRUE(ack && ack->accepted);
  ASSERT_TRUE(a_->expect(MessageKind::Deploy, decode_deploy));
  ASSERT_TRUE(b_->expect(MessageKind::Deploy, decode_deploy));
  // Each waiting request has a client of its own, so each answer is read from its own connection.
  auto saver = client();
  ASSERT_TRUE(saver->send(MessageKind::Savepoint, SavepointMsg{ack->job_id, 0}));
  // The trigger, like the StopSubtasks below, shows that the request has been taken up. Stopping
  // earlier could catch it before it began to wait.
  ASSERT_TRUE(a_->expect(MessageKind::TriggerCheckpoint, decode_trigger_checkpoint));
  auto stopper = client();
  ASSERT_TRUE(stopper->send(MessageKind::StopJob, StopJobMsg{ack->job_id, 0}));
  ASSERT_TRUE(a_->expect(MessageKind::StopSubtasks, decode_stop_subtasks));

  const auto started = std::chrono::steady_clock::now();
  coordinator_.stop();
  // Bounds the whole stop at 2 * 400 = 800 ms. Both requests asked for the default wait, and a
  // stop that sat either of them out would go past that.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2 * flushing().stop_flush_deadline);
  // Each is answered unless its connection was closed first.
  for (ControlPeer* peer : {saver.get(), stopper.get()}) {
    std::vector<std::byte> body;
    const auto read = peer->read_frame(body, 2s);
    // An answer and a closed connection are both fine; a client left hanging on an open one is
    // not.
    ASSERT_NE(read, ControlPeer::Read::timed_out);
    if (read == ControlPeer::Read::closed) continue;
    MessageReader reader(std::move(body));
    const auto kind = static_cast<MessageKind>(reader.read_u8());
    // The kind byte read above picks the decoder, as the loop serves both the savepoint client and
    // the stop client.
    const std::string message = kind == MessageKind::SavepointAck ? decode_savepoint_ack(reader).message
                                                                   : decode_stop_job_ack(reader).message;
    EXPECT_EQ(message, "the coordinator is stopping");
  }
}

TEST(CoordinatorStopTest, StoppingTwiceIsHarmlessAndLeavesNoThread) {
  // Counted before the coordinator exists, so its threads and those serving the connection have to
  // be gone for the later counts to match.
  const std::size_t before = task_count();
  {
    Coordinator coordinator;
    coordinator.start(0);
    // A registered worker stays connected during the stop, so the stop has to end a live session
    // and not just an idle listener.
    ControlPeer w(coordinator.port());
    ASSERT_TRUE(w.send(MessageKind::Register, testing::make_register("w", "")));
    ASSERT_TRUE(w.expect(MessageKind::RegisterAck, decode_register_ack));
    coordinator.stop();
    EXPECT_EQ(task_count(), before);
    // The second call finds everything stopped already and must return without waiting or starting
    // anything. The coordinator is then destroyed in the stopped state.
    coordinator.stop();
    EXPECT_EQ(task_count(), before);
  }
}

}  // namespace
}  // namespace rivul::cluster
