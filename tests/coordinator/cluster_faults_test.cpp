// Faults on a cluster with an HA directory: a coordinator and three workers,
// each a child process of this binary on loopback, run a paced source, a
// keyed operator and the two-phase line sink with checkpoints every 200 ms.
// Whatever the fault, the published lines are exactly those of an
// uninterrupted run.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "cluster/job_graph.h"
#include "common/child_process.h"
#include "common/cluster_jobs.h"
#include "common/control_peer.h"
#include "common/coordinator_child.h"
#include "common/temp_dir.h"
#include "common/wait.h"
#include "common/worker_child.h"
#include "control/client_messages.h"
#include "control/coordination_store.h"
#include "coordinator/checkpoint_ids.h"
#include "coordinator/ha_records.h"

namespace rivul::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t kFactor = 3;

// What the job publishes when nothing goes wrong.
std::multiset<std::int64_t> uninterrupted_output(std::uint64_t count) {
  std::multiset<std::int64_t> out;
  for (std::uint64_t i = 1; i <= count; ++i) out.insert(static_cast<std::int64_t>(i) * kFactor);
  return out;
}

class FaultCluster {
 public:
  // `count` records, paced at 2 ms a record per source subtask.
  FaultCluster(const TempDir& dir, std::uint64_t count)
      : ha_(dir / "ha"), ckpt_(dir / "ckpt"), sink_(dir / "out"), count_(count) {}

  // A coordinator on the HA directory; `extra` adds child arguments.
  std::uint16_t start_coordinator(std::optional<ChildProcess>& slot, ChildArgs extra = {}) {
    extra["ha_dir"] = ha_;
    slot.emplace("coordinator", extra);
    return start_coordinator_child(*slot);
  }

  // Three workers of four slots on the coordinator at `port`, with a short
  // lease on it; `tag` tells one generation of workers from the next.
  void start_workers(std::uint16_t port, const std::string& tag) {
    for (int i = 1; i <= 3; ++i) {
      workers_.emplace_back(std::make_unique<ChildProcess>(
          "worker", ChildArgs{{"id", tag + std::to_string(i)},
                              {"port", std::to_string(port)},
                              {"slots", "4"},
                              {"heartbeat_interval_ms", "200"},
                              {"coordinator_heartbeat_timeout_ms", "1500"}}));
    }
    for (std::size_t i = workers_.size() - 3; i < workers_.size(); ++i)
      ASSERT_TRUE(workers_[i]->wait_for_line("RIVUL_CHILD_REGISTERED", 30s)) << tag << i;
  }

  cluster::JobGraphSpec graph() const {
    cluster::JobGraphSpec graph;
    graph.name = "faults";
    graph.ops = {
        job_op("src", "int64_range_source", {}, 2, "int64", {{"count", std::to_string(count_)}, {"delay_ms", "2"}}),
        job_op("scale", "multiply_int64", {"src"}, 2, "int64", {{"factor", std::to_string(kFactor)}}, "identity"),
        job_op("text", "int64_to_string", {"scale"}, 2, "string", {}),
        job_op("sink", "file_2pc_sink_string", {"text"}, 2, "string", {{"dir", sink_}}),
    };
    return graph;
  }

  // Submits the job through a client of the coordinator at `port`; its id.
  std::uint64_t submit(std::uint16_t port) {
    client_.emplace(port);
    EXPECT_TRUE(client_->send(cluster::MessageKind::ClientHello, make_client_hello("")));
    cluster::SubmitJobMsg submit;
    submit.graph_json = graph().to_json();
    submit.checkpoint.checkpoint_dir = ckpt_;
    submit.checkpoint.interval_ms = 200;
    EXPECT_TRUE(client_->send(cluster::MessageKind::SubmitJob, submit));
    const auto ack = client_->expect(cluster::MessageKind::SubmitJobAck, cluster::decode_submit_job_ack);
    EXPECT_TRUE(ack && ack->accepted) << (ack ? ack->error : "no answer");
    return ack && ack->accepted ? ack->job_id : 0;
  }

  std::uint64_t completed(std::uint64_t job) const { return cluster::latest_marker_id_on_disk(ckpt_, job, "COMPLETED-"); }
  std::string terminal(std::uint64_t job) const { return read_file(ha_ + "/jobs/" + std::to_string(job) + "/TERMINAL"); }
  std::multiset<std::int64_t> published() const { return published_numbers(fs::path(sink_) / "committed"); }
  ChildProcess& worker(std::size_t i) { return *workers_.at(i); }

  const std::string ha_, ckpt_, sink_;
  const std::uint64_t count_;

 private:
  std::vector<std::unique_ptr<ChildProcess>> workers_;
  std::optional<ControlPeer> client_;
};

// The coordinator stops past its workers' lease; their tasks end, and a
// standby coordinator on the same HA directory takes the job over with
// fresh workers and finishes it from the newest completed checkpoint. The
// stopped one, resumed while the standby runs the job, gives it up for want
// of workers, and the manifest's newer epoch fences it off from retiring it.
TEST(ClusterFaultsTest, AStoppedCoordinatorResumedWhileTheStandbyRunsItsJobIsFencedOff) {
  TempDir dir;
  // Long enough for the old coordinator to give up while the standby runs.
  FaultCluster cluster(dir, 8000);
  std::optional<ChildProcess> old_coordinator;
  const std::uint16_t old_port = cluster.start_coordinator(old_coordinator, {{"restart_capacity_deadline_ms", "1000"}});
  ASSERT_NE(old_port, 0);
  cluster.start_workers(old_port, "old");
  if (::testing::Test::HasFatalFailure()) return;
  const std::uint64_t job = cluster.submit(old_port);
  ASSERT_NE(job, 0u);
  const std::string job_text = std::to_string(job);
  ASSERT_TRUE(wait_until([&] { return cluster.completed(job) >= 2; }, 60s));

  old_coordinator->signal(SIGSTOP);
  for (std::size_t i = 0; i < 3; ++i)
    ASSERT_TRUE(cluster.worker(i).wait_for_line("coordinator heartbeat lease expired", 30s)) << i;

  std::optional<ChildProcess> standby;
  const std::uint16_t port = cluster.start_coordinator(standby, {{"recover", "1"}, {"recovery_settle_ms", "300"}});
  ASSERT_NE(port, 0);
  cluster.start_workers(port, "new");
  if (::testing::Test::HasFatalFailure()) return;
  const auto recovered = standby->wait_for_line("recovered job_id=" + job_text + " restore_from_ckpt=", 60s);
  ASSERT_TRUE(recovered);
  EXPECT_GE(std::stoull(recovered->substr(recovered->find("restore_from_ckpt=") + 18)), 2u);

  const auto finished = [&] { return !cluster.terminal(job).empty(); };
  old_coordinator->signal(SIGCONT);
  EXPECT_TRUE(old_coordinator->wait_for_line("job_id=" + job_text + " not retired: a coordinator of a newer epoch", 60s));
  EXPECT_FALSE(finished()) << "the standby finished before the old coordinator gave up: the fence was not tried";
  ASSERT_TRUE(wait_until(finished, 90s));
  EXPECT_EQ(cluster.terminal(job), "{\"status\":\"ok\"}");
  EXPECT_EQ(cluster.published(), uninterrupted_output(cluster.count_));
  const std::string history = read_file(cluster.ha_ + "/history/" + job_text + ".json");
  EXPECT_EQ(cluster::read_string_field(history, "status"), "ok") << history;
}

}  // namespace
}  // namespace rivul::testing
