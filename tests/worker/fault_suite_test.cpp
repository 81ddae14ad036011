// Faults on a running cluster: a coordinator and three workers, each a child
// process of this binary on loopback, run a paced source, a keyed operator
// and the two-phase line sink with checkpoints every 200 ms. Whatever the
// fault, the published lines are exactly those of an uninterrupted run; a
// checkpoint damaged on disk fails the job once, publishes nothing twice,
// and the job resumed from it once mended ends with those lines too. With
// an HA directory, a standby coordinator takes the job of a stopped one
// over, and the stopped one, resumed, leaves the job to it.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "cluster/job_graph.h"
#include "common/child_process.h"
#include "common/cluster_jobs.h"
#include "common/control_peer.h"
#include "common/coordinator_child.h"
#include "common/syscall_faults.h"
#include "common/temp_dir.h"
#include "common/wait.h"
#include "common/worker_child.h"
#include "control/client_messages.h"
#include "ha/checkpoint_markers.h"
#include "ha/coordination_store.h"
#include "coordinator/checkpoint_ids.h"
#include "coordinator/ha_records.h"

namespace rivul::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Long enough (some seconds) that each fault lands while the job runs.
constexpr std::uint64_t kCount = 3000;
constexpr std::int64_t kFactor = 3;

// A worker whose writes the parent can make fail: "fail_writes <marker>"
// arms a full disk for the files whose path contains the marker,
// "writes_ok" ends it; each is answered with "RIVUL_ARMED <n>".
const bool kFaultWorkerRole = register_child_role("fault_worker", [](const ChildArgs& args) {
  std::unique_ptr<WriteFailure> full_disk;
  int answered = 0;
  return run_worker_child(args, [&](const std::string& line) {
    if (line.rfind("fail_writes ", 0) == 0)
      full_disk = std::make_unique<WriteFailure>(line.substr(12), ENOSPC);
    else if (line == "writes_ok")
      full_disk.reset();
    else
      return;
    tell_parent("RIVUL_ARMED " + std::to_string(++answered));
  });
});

// A coordinator whose flushes of the files whose path holds `slow_fsync`
// take `slow_fsync_ms` longer.
const bool kFaultCoordinatorRole = register_child_role("fault_coordinator", [](const ChildArgs& args) {
  const FsyncDelay slow_disk(args.at("slow_fsync"), std::chrono::milliseconds(std::stoll(args.at("slow_fsync_ms"))));
  return run_coordinator_child(args);
});

// One cluster run: a coordinator, three workers of four slots each, and a
// client that submitted the job. Children are reaped by their destructors.
class FaultCluster {
 public:
  // `count` records, paced at 2 ms a record per source subtask. A
  // `rescalable` job's keyed operator may run 1 to 8 subtasks, and the
  // operators behind it run 3, so that it can be cut over in place.
  explicit FaultCluster(const TempDir& dir, std::uint64_t count = kCount, bool rescalable = false)
      : ha_(dir / "ha"), ckpt_(dir / "ckpt"), sink_(dir / "out"), count_(count), rescalable_(rescalable) {}

  // Starts the processes; false (with a failure recorded) when one did not
  // come up. `coordinator_args` and `worker_args` add child arguments.
  bool start(const std::string& coordinator_role = "coordinator", const ChildArgs& coordinator_args = {},
             const ChildArgs& worker_args = {}) {
    coordinator_.emplace(coordinator_role, coordinator_args);
    port_ = start_coordinator_child(*coordinator_);
    return port_ != 0 && start_workers(port_, "w", worker_args);
  }

  // The processes of start() keeping the HA records, with workers on a short
  // lease; the coordinator gives a job up a second after its workers are gone.
  bool start_with_ha(const std::string& coordinator_role = "coordinator", ChildArgs coordinator_args = {}) {
    coordinator_args["ha_dir"] = ha_;
    coordinator_args["restart_capacity_deadline_ms"] = "1000";
    return start(coordinator_role, coordinator_args, short_lease());
  }

  // A standby coordinator on the HA directory with three fresh workers; it
  // takes the directory's jobs over at once, or (without `recover`) when
  // told to. False when a process did not come up.
  bool start_standby(bool recover = true) {
    ChildArgs args{{"ha_dir", ha_}, {"recovery_settle_ms", "300"}};
    if (recover) args["recover"] = "1";
    standby_.emplace("coordinator", args);
    const std::uint16_t port = start_coordinator_child(*standby_);
    return port != 0 && start_workers(port, "s", short_lease());
  }

  // Submits the job; its id, 0 when refused. `restore` names a checkpoint
  // of the checkpoint directory for it to start from; the job then keeps its
  // own checkpoints in `ckpt_dir`.
  std::uint64_t submit(std::uint64_t restore = 0, const std::string& ckpt_dir = {}) {
    cluster::JobGraphSpec graph;
    graph.name = "faults";
    cluster::OperatorSpec scale =
        job_op("scale", "multiply_int64", {"src"}, 2, "int64", {{"factor", std::to_string(kFactor)}}, "identity");
    if (rescalable_) {
      scale.min_parallelism = 1;
      scale.max_parallelism = 8;
    }
    const std::uint32_t behind = rescalable_ ? 3 : 2;
    graph.ops = {
        job_op("src", "int64_range_source", {}, 2, "int64", {{"count", std::to_string(count_)}, {"delay_ms", "2"}}),
        scale,
        job_op("text", "int64_to_string", {"scale"}, behind, "string", {}),
        job_op("sink", "file_2pc_sink_string", {"text"}, behind, "string", {{"dir", sink_}}),
    };
    client_.emplace(port_);
    EXPECT_TRUE(client_->send(cluster::MessageKind::ClientHello, make_client_hello("")));
    cluster::SubmitJobMsg submit;
    submit.graph_json = graph.to_json();
    submit.checkpoint.checkpoint_dir = ckpt_dir.empty() ? ckpt_ : ckpt_dir;
    submit.checkpoint.interval_ms = 200;
    if (restore != 0) {
      submit.checkpoint.restore_from_dir = ckpt_;
      submit.checkpoint.restore_from_checkpoint_id = restore;
    }
    EXPECT_TRUE(client_->send(cluster::MessageKind::SubmitJob, submit));
    const auto ack = client_->expect(cluster::MessageKind::SubmitJobAck, cluster::decode_submit_job_ack);
    EXPECT_TRUE(ack && ack->accepted) << (ack ? ack->error : "no answer");
    return ack && ack->accepted ? ack->job_id : 0;
  }

  // Asks for the operator at `target` subtasks, again while the coordinator
  // answers that no checkpoint is on record yet; whether it was accepted.
  bool rescale(std::uint64_t job, const std::string& op, std::uint32_t target) {
    std::optional<cluster::RescaleOperatorAckMsg> answer;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
      if (!client_->send(cluster::MessageKind::RescaleOperator, cluster::RescaleOperatorMsg{job, op, target})) return false;
      answer = client_->expect(cluster::MessageKind::RescaleOperatorAck, cluster::decode_rescale_operator_ack);
    } while (answer && !answer->ok && answer->message.find("Retry once one has landed") != std::string::npos &&
             std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(answer && answer->ok) << (answer ? answer->message : "no answer");
    return answer && answer->ok;
  }

  // The job's end as the client is told it; nullopt when it is not told in time.
  std::optional<cluster::JobCompletedMsg> completion() {
    std::vector<std::byte> body;
    if (client_->read_frame(body, 90s) != ControlPeer::Read::frame) return std::nullopt;
    cluster::MessageReader reader(std::move(body));
    if (reader.read_u8() != static_cast<std::uint8_t>(cluster::MessageKind::JobCompleted)) return std::nullopt;
    return cluster::decode_job_completed(reader);
  }

  // What the job publishes when nothing goes wrong.
  std::multiset<std::int64_t> uninterrupted_output() const {
    std::multiset<std::int64_t> out;
    for (std::uint64_t i = 1; i <= count_; ++i) out.insert(static_cast<std::int64_t>(i) * kFactor);
    return out;
  }

  std::uint64_t completed(std::uint64_t job) const { return cluster::latest_marker_id_on_disk(ckpt_, job, "COMPLETED-"); }
  std::multiset<std::int64_t> published() const { return published_numbers(fs::path(sink_) / "committed"); }
  // The job's terminal marker in the HA directory; empty while it has none.
  std::string terminal(std::uint64_t job) const { return read_file(ha_ + "/jobs/" + std::to_string(job) + "/TERMINAL"); }
  std::string history(std::uint64_t job) const { return read_file(ha_ + "/history/" + std::to_string(job) + ".json"); }
  ChildProcess& coordinator() { return *coordinator_; }
  ChildProcess& standby() { return *standby_; }
  ChildProcess& worker(std::size_t i) { return *workers_.at(i); }

  const std::string ha_, ckpt_, sink_;
  const std::uint64_t count_;
  const bool rescalable_;

 private:
  static ChildArgs short_lease() { return {{"heartbeat_interval_ms", "200"}, {"coordinator_heartbeat_timeout_ms", "1500"}}; }

  // Three workers named `tag` 1 to 3 on the coordinator at `port`, of 4
  // slots each unless `extra` says otherwise.
  bool start_workers(std::uint16_t port, const std::string& tag, const ChildArgs& extra) {
    const std::size_t first = workers_.size();
    for (int i = 1; i <= 3; ++i) {
      ChildArgs args = extra;
      args["id"] = tag + std::to_string(i);
      args["port"] = std::to_string(port);
      args.try_emplace("slots", "4");
      workers_.push_back(std::make_unique<ChildProcess>("fault_worker", args));
    }
    for (std::size_t i = first; i < workers_.size(); ++i) {
      const bool up = workers_[i]->wait_for_line("RIVUL_CHILD_REGISTERED", 30s).has_value();
      EXPECT_TRUE(up) << "a worker did not register";
      if (!up) return false;
    }
    return true;
  }

  std::uint16_t port_ = 0;
  std::optional<ChildProcess> coordinator_;
  std::optional<ChildProcess> standby_;
  std::vector<std::unique_ptr<ChildProcess>> workers_;
  std::optional<ControlPeer> client_;
};


// Runs the job, applies `fault` once two checkpoints completed, and checks
// that the job finished with exactly the uninterrupted run's lines published.
void run_through_fault(const std::function<void(FaultCluster&, std::uint64_t job)>& fault) {
  TempDir dir;
  FaultCluster cluster(dir);
  ASSERT_TRUE(cluster.start());
  const std::uint64_t job = cluster.submit();
  ASSERT_NE(job, 0u);
  ASSERT_TRUE(wait_until([&] { return cluster.completed(job) >= 2; }, 60s));
  fault(cluster, job);
  if (::testing::Test::HasFatalFailure()) return;
  const auto done = cluster.completion();
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ok) << joined(done->errors);
  EXPECT_EQ(cluster.published(), cluster.uninterrupted_output());
}

// The disk under the workers' checkpoints is full for two seconds: the
// snapshots taken meanwhile fail, later ones succeed, and nothing is lost
// or published twice.
TEST(FaultSuiteTest, AFullDiskUnderTheWorkersStateForTwoSeconds) {
  run_through_fault([](FaultCluster& cluster, std::uint64_t) {
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(cluster.worker(i).send_line("fail_writes " + cluster.ckpt_));
      ASSERT_TRUE(cluster.worker(i).wait_for_line("RIVUL_ARMED 1", 30s));
    }
    std::this_thread::sleep_for(2s);  // the fault's length
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(cluster.worker(i).send_line("writes_ok"));
      ASSERT_TRUE(cluster.worker(i).wait_for_line("RIVUL_ARMED 2", 30s));
    }
    // The coordinator tells of a failed checkpoint once every subtask of it
    // answered, which may be after the disk has room again.
    EXPECT_TRUE(cluster.coordinator().wait_for_line("could not snapshot", 30s)) << "the full disk failed no snapshot";
  });
}

// A worker killed mid-job: the job restarts once on the other two from its
// newest completed checkpoint.
TEST(FaultSuiteTest, AKilledWorker) {
  run_through_fault([](FaultCluster& cluster, std::uint64_t job) {
    cluster.worker(2).signal(SIGKILL);
    EXPECT_TRUE(cluster.coordinator().wait_for_line("job_id=" + std::to_string(job) + " attempt=1 ", 30s));
  });
}

// A worker stopped past the coordinator's heartbeat timeout is declared
// lost, and the job's restart waits for room that only it has (the six
// subtasks fill the three workers' two slots each). Resumed, the worker
// finds its session ended, registers again, and the job restarts on it and
// ends with exactly the uninterrupted run's lines.
TEST(FaultSuiteTest, AWorkerStoppedPastItsHeartbeatTimeoutRegistersAgainAndTheJobRestartsOnIt) {
  // Room for a loaded machine, where a running worker can go unheard for a
  // second: fifteen heartbeats before a worker is lost, and the workers'
  // lease on the coordinator half as long again, so that only the stopped
  // worker is lost and the job restarts once.
  constexpr auto kHeartbeatTimeout = 3000ms;
  constexpr auto kLease = 4500ms;
  TempDir dir;
  FaultCluster cluster(dir);
  ChildArgs workers{{"slots", "2"},
                    {"heartbeat_interval_ms", "200"},
                    {"coordinator_heartbeat_timeout_ms", std::to_string(kLease.count())}};
  ASSERT_TRUE(cluster.start("coordinator",
                            {{"heartbeat_timeout_ms", std::to_string(kHeartbeatTimeout.count())},
                             {"restart_capacity_deadline_ms", "60000"}},
                            workers));
  const std::uint64_t job = cluster.submit();
  ASSERT_NE(job, 0u);
  const std::string j = std::to_string(job);
  ASSERT_TRUE(wait_until([&] { return cluster.completed(job) >= 2; }, 60s));
  ChildProcess& stopped = cluster.worker(0);
  ASSERT_TRUE(stopped.suspend());
  EXPECT_TRUE(cluster.coordinator().wait_for_line("job_id=" + j + " restart waiting for capacity", 30s));
  // Stopped a whole lease past its loss: resumed, it has heard nothing for
  // longer than it waits for its coordinator.
  std::this_thread::sleep_for(kLease);
  stopped.signal(SIGCONT);
  EXPECT_TRUE(stopped.wait_for_line("registered again with the coordinator", 30s));

  const auto done = cluster.completion();
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ok) << joined(done->errors);
  EXPECT_EQ(cluster.published(), cluster.uninterrupted_output());
  EXPECT_GE(cluster.coordinator().count_lines("job_id=" + j + " attempt=1 "), 1u);
}

// Whether process `pid` holds a file open under `dir`.
bool holds_file_under(pid_t pid, const std::string& dir) {
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(it->path(), link_ec).string().starts_with(dir + "/")) return true;
  }
  return false;
}

// The worker of a sink subtask, told by the pending file it writes, stopped
// for a second, below the coordinator's heartbeat timeout: the job is held
// up behind it, and nobody is lost or restarted.
TEST(FaultSuiteTest, ASinksWorkerStoppedForASecond) {
  run_through_fault([](FaultCluster& cluster, std::uint64_t job) {
    ChildProcess* sink_worker = nullptr;
    ASSERT_TRUE(wait_until(
        [&] {
          for (std::size_t i = 0; i < 3 && sink_worker == nullptr; ++i)
            if (holds_file_under(cluster.worker(i).pid(), cluster.sink_ + "/staging")) sink_worker = &cluster.worker(i);
          return sink_worker != nullptr;
        },
        30s));
    ASSERT_TRUE(sink_worker->suspend());
    std::this_thread::sleep_for(1s);  // the fault's length
    sink_worker->signal(SIGCONT);
    const std::string j = std::to_string(job);
    EXPECT_EQ(cluster.coordinator().count_lines("coordinator.worker_lost"), 0u);
    EXPECT_EQ(cluster.coordinator().count_lines("job_id=" + j + " attempt="), 0u) << "the job was restarted";
  });
}

// The snapshot files of `ckpt` for checkpoints `from` and above; each is
// damaged (a byte flipped, or one added to an empty one) and its former
// bytes returned by path.
std::map<std::string, std::string> damage_snapshots_from(const fs::path& ckpt, std::uint64_t from) {
  std::map<std::string, std::string> originals;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(ckpt, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("checkpoint-") || !name.ends_with(".snap")) continue;
    if (std::stoull(name.substr(11)) < from) continue;
    const std::string path = it->path().string();
    std::string bytes = read_file(path);
    originals[path] = bytes;
    if (bytes.empty())
      bytes = "x";
    else
      bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  return originals;
}

// The newest completed checkpoint damaged on disk, then a worker killed:
// the restart finds the damage, and the job fails once with the integrity
// error naming the file, with no restart after it and no line published
// twice. Submitted again from that checkpoint with its files mended, the
// job ends with exactly the uninterrupted run's lines.
TEST(FaultSuiteTest, ADamagedCheckpointFailsTheJobOnceAndAResubmissionFromItMendedEndsEqual) {
  TempDir dir;
  FaultCluster cluster(dir);
  ASSERT_TRUE(cluster.start());
  const std::uint64_t job = cluster.submit();
  ASSERT_NE(job, 0u);
  const std::string j = std::to_string(job);
  ASSERT_TRUE(wait_until([&] { return cluster.completed(job) >= 2; }, 60s));

  // With the coordinator stopped no checkpoint completes; the killed
  // worker's snapshots are final, so any later checkpoint that could still
  // complete has its files among the damaged ones.
  ASSERT_TRUE(cluster.coordinator().suspend());
  cluster.worker(2).signal(SIGKILL);
  const std::uint64_t newest = cluster.completed(job);
  const auto originals = damage_snapshots_from(cluster.ckpt_, newest);
  cluster.coordinator().signal(SIGCONT);
  ASSERT_FALSE(originals.empty());

  const auto done = cluster.completion();
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->ok);
  const std::string errors = joined(done->errors);
  EXPECT_NE(errors.find("checkpoint corrupt: "), std::string::npos) << errors;
  bool names_a_damaged_file = false;
  for (const auto& [path, bytes] : originals) names_a_damaged_file |= errors.find(path) != std::string::npos;
  EXPECT_TRUE(names_a_damaged_file) << errors;
  // One restart, for the lost worker (found by its lease or by the transport
  // failures it left); none begun after the damage was found.
  EXPECT_EQ(cluster.coordinator().count_lines("job_id=" + j + " attempt="), 1u);
  EXPECT_EQ(cluster.coordinator().count_lines("job_id=" + j + " subtask error -> whole-job restart"), 0u);
  const auto restore_line = cluster.coordinator().wait_for_line("job_id=" + j + " restore point: checkpoint ", 1s);
  ASSERT_TRUE(restore_line);
  const std::uint64_t restored = std::stoull(restore_line->substr(restore_line->find("restore point: checkpoint ") + 26));
  EXPECT_GE(restored, newest);
  const auto partial = cluster.published();
  EXPECT_EQ(std::set<std::int64_t>(partial.begin(), partial.end()).size(), partial.size()) << "a line published twice";

  for (const auto& [path, bytes] : originals) std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  const std::uint64_t again = cluster.submit(restored, dir / "ckpt2");
  ASSERT_NE(again, 0u);
  const auto redone = cluster.completion();
  ASSERT_TRUE(redone);
  EXPECT_TRUE(redone->ok) << joined(redone->errors);
  EXPECT_EQ(cluster.published(), cluster.uninterrupted_output());
}

// Long enough (some seconds) for a stopped coordinator, once resumed, to
// give its job up while the standby that took it over still runs it.
constexpr std::uint64_t kTakeoverCount = 8000;

// Stops the coordinator once its job completed two checkpoints and waits
// until its workers' lease on it ran out; then starts the standby with
// fresh workers and waits until it recovered the job from a completed
// checkpoint.
void stop_and_take_over(FaultCluster& cluster, std::uint64_t job, const std::function<void()>& stop) {
  ASSERT_TRUE(wait_until([&] { return cluster.completed(job) >= 2; }, 60s));
  stop();
  if (::testing::Test::HasFatalFailure()) return;
  for (std::size_t i = 0; i < 3; ++i)
    ASSERT_TRUE(cluster.worker(i).wait_for_line("coordinator heartbeat lease expired", 30s)) << i;
  ASSERT_TRUE(cluster.start_standby());
  const std::string recovered = "recovered job_id=" + std::to_string(job) + " restore_from_ckpt=";
  const auto line = cluster.standby().wait_for_line(recovered, 60s);
  ASSERT_TRUE(line);
  EXPECT_GE(std::stoull(line->substr(line->find(recovered) + recovered.size())), 2u);
}

// The coordinator stops past its workers' lease and a standby on the same
// HA directory takes the job over with fresh workers. The stopped one,
// resumed while the standby runs the job, gives it up for want of workers,
// and the manifest's newer epoch fences it off from retiring it.
TEST(FaultSuiteTest, AStoppedCoordinatorResumedWhileTheStandbyRunsItsJobIsFencedOff) {
  TempDir dir;
  FaultCluster cluster(dir, kTakeoverCount);
  ASSERT_TRUE(cluster.start_with_ha());
  const std::uint64_t job = cluster.submit();
  ASSERT_NE(job, 0u);
  const std::string j = std::to_string(job);
  stop_and_take_over(cluster, job, [&] { ASSERT_TRUE(cluster.coordinator().suspend()); });
  if (::testing::Test::HasFatalFailure()) return;

  const auto finished = [&] { return !cluster.terminal(job).empty(); };
  cluster.coordinator().signal(SIGCONT);
  EXPECT_TRUE(cluster.coordinator().wait_for_line("job_id=" + j + " not retired: a coordinator of a newer epoch", 60s));
  EXPECT_FALSE(finished()) << "the standby finished before the old coordinator gave up: the fence was not tried";
  ASSERT_TRUE(wait_until(finished, 90s));
  EXPECT_EQ(cluster.terminal(job), "{\"status\":\"ok\"}");
  EXPECT_EQ(cluster.published(), cluster.uninterrupted_output());
  const std::string history = cluster.history(job);
  EXPECT_EQ(cluster::read_string_field(history, "status"), "ok") << history;
}

// A standby started before the active coordinator holds the lower epoch;
// the active one is killed mid-job and the standby takes the job over. It
// takes it over at an epoch above the dead one's, so what it finishes it
// retires: exact output, TERMINAL and the history record, and a third
// coordinator on the directory finds nothing to recover.
TEST(FaultSuiteTest, AStandbyStartedFirstRetiresTheJobItTookOverFromTheKilledActiveOne) {
  TempDir dir;
  FaultCluster cluster(dir);
  ASSERT_TRUE(cluster.start_standby(false));
  ASSERT_TRUE(cluster.start_with_ha());
  const std::uint64_t job = cluster.submit();
  ASSERT_NE(job, 0u);
  const std::string j = std::to_string(job);
  ASSERT_TRUE(wait_until([&] { return cluster.completed(job) >= 2; }, 60s));
  cluster.coordinator().signal(SIGKILL);
  ASSERT_TRUE(cluster.standby().send_line("recover"));
  ASSERT_TRUE(cluster.standby().wait_for_line("recovered job_id=" + j + " ", 60s));
  ASSERT_TRUE(cluster.standby().wait_for_line("job_id=" + j + " ok", 90s));

  EXPECT_TRUE(wait_until([&] { return !cluster.terminal(job).empty(); }, 10s)) << "the job was not retired";
  EXPECT_EQ(cluster.standby().count_lines("not retired"), 0u);
  EXPECT_EQ(cluster.terminal(job), "{\"status\":\"ok\"}");
  EXPECT_EQ(cluster::read_string_field(cluster.history(job), "status"), "ok") << cluster.history(job);
  EXPECT_EQ(cluster.published(), cluster.uninterrupted_output());

  ChildProcess third("coordinator", {{"ha_dir", cluster.ha_}, {"recover", "1"}, {"recovery_settle_ms", "0"}});
  ASSERT_NE(start_coordinator_child(third), 0);
  ASSERT_TRUE(third.wait_for_line("RIVUL_CHILD_RECOVERED", 30s));
  EXPECT_EQ(third.count_lines("job_id=" + j), 0u) << "the finished job was taken over again";
  EXPECT_EQ(coordinator_child_jobs(third), "");
}

// The COMPLETED marker of the job's checkpoint `c`; none without one.
std::optional<cluster::CompletedMarkerInfo> completed_marker(const FaultCluster& cluster, std::uint64_t job,
                                                             std::uint64_t c) {
  return cluster::read_completed_marker(read_file(cluster.ckpt_ + "/" + cluster::completed_marker_key(job, c)));
}

// The keyed operator goes from 2 to 4 subtasks, in place by a hot cutover or
// by a replan, and a checkpoint completes in the new layout; then the active
// coordinator is killed. The standby takes the job over from that checkpoint
// with the graph and layout it was taken in, and finishes it once, with
// exact output and no restart.
TEST(FaultSuiteTest, AStandbyTakesOverAJobRescaledBeforeAndFinishesItOnce) {
  struct Row {
    const char* name;
    const char* hot_rescale;
    std::uint32_t generation;  // of the checkpoints after the rescale
  };
  for (const Row& row : {Row{"hot cutover", "1", 1}, Row{"replan", "0", 2}}) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    FaultCluster cluster(dir, kTakeoverCount, true);
    ASSERT_TRUE(cluster.start_with_ha("coordinator", {{"hot_rescale", row.hot_rescale}}));
    const std::uint64_t job = cluster.submit();
    ASSERT_NE(job, 0u);
    const std::string j = std::to_string(job);
    // A marker's name shows while its body is being written: each is read
    // until it is whole.
    std::optional<cluster::CompletedMarkerInfo> old_layout;
    ASSERT_TRUE(wait_until(
        [&] {
          const std::uint64_t c = cluster.completed(job);
          old_layout = completed_marker(cluster, job, c);
          return c >= 2 && old_layout;
        },
        60s));
    ASSERT_TRUE(cluster.rescale(job, "scale", 4));
    // A checkpoint the two new subtasks of the operator took part in.
    std::uint64_t rescaled = 0;
    ASSERT_TRUE(wait_until(
        [&] {
          const std::uint64_t c = cluster.completed(job);
          const auto marker = completed_marker(cluster, job, c);
          if (!marker || marker->generation != row.generation ||
              marker->subtasks.size() != old_layout->subtasks.size() + 2)
            return false;
          rescaled = c;
          return true;
        },
        60s));
    cluster.coordinator().signal(SIGKILL);

    ASSERT_TRUE(cluster.start_standby());
    const std::string recovered = "recovered job_id=" + j + " restore_from_ckpt=";
    const auto line = cluster.standby().wait_for_line(recovered, 60s);
    ASSERT_TRUE(line);
    EXPECT_GE(std::stoull(line->substr(line->find(recovered) + recovered.size())), rescaled);
    ASSERT_TRUE(wait_until([&] { return !cluster.terminal(job).empty(); }, 90s)) << "the standby did not finish the job";
    EXPECT_EQ(cluster.terminal(job), "{\"status\":\"ok\"}");
    EXPECT_EQ(cluster.standby().count_lines("job_id=" + j + " attempt="), 0u) << "the standby restarted the job";
    EXPECT_EQ(cluster.published(), cluster.uninterrupted_output());
  }
}

// The coordinator is stopped while it records a checkpoint id (its flushes
// of the record slowed so the stop lands there) and stays stopped: the
// standby records its own ids past it and finishes the job with no restart.
// Resumed after that, the old coordinator gives the job up and leaves it as
// the standby retired it.
TEST(FaultSuiteTest, AStandbyFinishesTheJobOfACoordinatorStoppedMidRecordAndItsRetirementStands) {
  TempDir dir;
  FaultCluster cluster(dir);
  ASSERT_TRUE(cluster.start_with_ha("fault_coordinator", {{"slow_fsync", "/TRIGGERED.tmp."}, {"slow_fsync_ms", "400"}}));
  const std::uint64_t job = cluster.submit();
  ASSERT_NE(job, 0u);
  const std::string j = std::to_string(job);
  ChildProcess& old_coordinator = cluster.coordinator();
  // The record's temporary file lives from the write to the rename.
  const auto recording = [&] {
    const std::string prefix = "TRIGGERED.tmp." + std::to_string(old_coordinator.pid()) + ".";
    std::error_code ec;
    for (auto it = fs::directory_iterator(fs::path(cluster.ckpt_) / "_jobs" / j, ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->path().filename().string().starts_with(prefix)) return true;
    return false;
  };
  stop_and_take_over(cluster, job, [&] {
    ASSERT_TRUE(wait_until(
        [&] {
          if (!recording()) return false;
          if (!old_coordinator.suspend()) return false;
          if (recording()) return true;
          old_coordinator.signal(SIGCONT);
          return false;
        },
        30s))
        << "the coordinator was never stopped while recording a checkpoint id";
  });
  if (::testing::Test::HasFatalFailure()) return;

  ASSERT_TRUE(wait_until([&] { return !cluster.terminal(job).empty(); }, 90s))
      << "the standby did not finish the job while the old coordinator was stopped";
  EXPECT_EQ(cluster.standby().count_lines("job_id=" + j + " attempt="), 0u) << "the standby restarted the job";
  EXPECT_EQ(cluster.terminal(job), "{\"status\":\"ok\"}");

  old_coordinator.signal(SIGCONT);
  EXPECT_TRUE(old_coordinator.wait_for_line("job_id=" + j + " not retired: it was retired already", 60s));
  EXPECT_EQ(cluster.terminal(job), "{\"status\":\"ok\"}");
  const std::string history = cluster.history(job);
  EXPECT_EQ(cluster::read_string_field(history, "status"), "ok") << history;
  EXPECT_EQ(cluster.published(), cluster.uninterrupted_output());
}

}  // namespace
}  // namespace rivul::testing
