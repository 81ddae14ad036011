// The first jobs on a cluster: a coordinator and two workers, each a child
// process of this binary on loopback, run the integer, string, match-join and
// factory-only jobs a client submits over TCP, and every output file equals
// the same graph's on the local executor. Once as planned, once with the
// parallelism-1 operators fused into chains, and once with the in-process
// data plane off, so that every edge is TCP and admits its sender by the
// token the coordinator relayed.

#include <gtest/gtest.h>

#include "cluster/job_planner.h"
#include "cluster/operator_registry.h"
#include "cluster/runner_registry.h"
#include "common/child_process.h"
#include "common/cluster_jobs.h"
#include "common/control_peer.h"
#include "common/coordinator_child.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "common/worker_child.h"
#include "control/client_messages.h"
#include "support/factory_only_operators.h"

namespace rivul::testing {
namespace {

using namespace std::chrono_literals;

// Both ends know the operators that only the operator registry holds: the
// coordinator plans them, the workers build them from their factories.
int run_jobs_coordinator(const ChildArgs& args) {
  register_factory_only_operators();
  return run_coordinator_child(args);
}
int run_jobs_worker(const ChildArgs& args) {
  register_factory_only_operators();
  return run_worker_child(args);
}
const bool kJobsCoordinatorRole = register_child_role("jobs_coordinator", run_jobs_coordinator);
const bool kJobsWorkerRole = register_child_role("jobs_worker", run_jobs_worker);

struct ClusterMode {
  const char* name;
  std::vector<std::string> env;  // for every process of the cluster
  bool fused;
};
const ClusterMode kModes[] = {
    {"planned", {}, false},
    {"fused chains", {"RIVUL_PLAN_FUSE_PAR1=1"}, true},
    {"tcp edges", {"RIVUL_DISABLE_LOCAL_DATA_PLANE=1"}, false},
};

// The tasks the coordinator plans for the graph in that mode.
std::size_t planned_tasks(const cluster::JobGraphSpec& graph, bool fused) {
  ScopedEnv fuse("RIVUL_PLAN_FUSE_PAR1", fused ? std::optional<std::string>("1") : std::nullopt);
  return cluster::plan_job(graph, cluster::OperatorRegistry::default_instance(),
                           cluster::RunnerRegistry::default_instance())
      .tasks.size();
}

// The tasks of the job a worker child ran to their end.
std::size_t tasks_ended(const ChildProcess& worker, std::uint64_t job) {
  const std::string prefix = "job_id=" + std::to_string(job) + " ";
  std::size_t n = 0;
  for (const auto& line : worker.lines())
    n += line.find(prefix) != std::string::npos && line.find("exited after") != std::string::npos ? 1 : 0;
  return n;
}

struct JobCase {
  const char* name;
  ClusterJob (*make)(const std::string&);
};
const JobCase kJobs[] = {
    {"int64", [](const std::string& dir) { return int64_job(dir); }},
    {"string", [](const std::string& dir) { return string_job(dir); }},
    {"match join", [](const std::string& dir) { return match_join_job(dir); }},
    {"factory only", [](const std::string& dir) { return factory_only_job(dir); }},
};

// Submits the graph as a client and waits for the job's JobCompleted push.
std::optional<cluster::JobCompletedMsg> run_on_cluster(std::uint16_t port, const cluster::JobGraphSpec& graph,
                                                       std::uint64_t& job_id) {
  ControlPeer client(port);
  if (!client.send(cluster::MessageKind::ClientHello, make_client_hello(""))) return std::nullopt;
  cluster::SubmitJobMsg submit;
  submit.graph_json = graph.to_json();
  if (!client.send(cluster::MessageKind::SubmitJob, submit)) return std::nullopt;
  const auto ack = client.expect(cluster::MessageKind::SubmitJobAck, cluster::decode_submit_job_ack);
  if (!ack) return std::nullopt;
  if (!ack->accepted) {
    ADD_FAILURE() << "submission refused: " << ack->error;
    return std::nullopt;
  }
  job_id = ack->job_id;
  std::vector<std::byte> body;
  if (const auto read = client.read_frame(body, 90s); read != ControlPeer::Read::frame || body.empty()) {
    ADD_FAILURE() << "no JobCompleted for job " << job_id << " (" << static_cast<int>(read) << ")";
    return std::nullopt;
  }
  cluster::MessageReader reader(std::move(body));
  if (const auto kind = reader.read_u8(); kind != static_cast<std::uint8_t>(cluster::MessageKind::JobCompleted)) {
    ADD_FAILURE() << "frame of kind " << int(kind) << " instead of JobCompleted";
    return std::nullopt;
  }
  return cluster::decode_job_completed(reader);
}


TEST(ClusterJobsTest, ACoordinatorAndTwoWorkerProcessesWriteWhatTheLocalExecutorWrites) {
  for (const ClusterMode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    ChildProcess coordinator("jobs_coordinator", {}, mode.env);
    const std::uint16_t port = start_coordinator_child(coordinator);
    ASSERT_NE(port, 0);
    const auto worker_args = [&](const char* id) {
      return ChildArgs{{"id", id}, {"port", std::to_string(port)}, {"slots", "8"}};
    };
    ChildProcess w1("jobs_worker", worker_args("w1"), mode.env);
    ChildProcess w2("jobs_worker", worker_args("w2"), mode.env);
    ASSERT_TRUE(w1.wait_for_line("RIVUL_CHILD_REGISTERED"));
    ASSERT_TRUE(w2.wait_for_line("RIVUL_CHILD_REGISTERED"));

    for (const JobCase& c : kJobs) {
      SCOPED_TRACE(c.name);
      TempDir dir;
      const ClusterJob job = c.make(dir.path().string());
      std::uint64_t job_id = 0;
      const auto done = run_on_cluster(port, job.graph, job_id);
      ASSERT_TRUE(done);
      EXPECT_EQ(done->job_id, job_id);
      EXPECT_TRUE(done->ok) << joined(done->errors);
      expect_same_output(job);
      // Every planned task ran on one of the workers (a fused string job is
      // one chain); the integer job's subtask groups go round both workers,
      // so its edges cross them.
      const std::size_t on_w1 = tasks_ended(w1, job_id), on_w2 = tasks_ended(w2, job_id);
      const std::size_t planned = planned_tasks(job.graph, mode.fused);
      EXPECT_EQ(on_w1 + on_w2, planned);
      if (mode.fused && job.name == "string") {
        EXPECT_EQ(planned, 1u);
      }
      if (job.name == "int64") {
        EXPECT_GT(on_w1, 0u);
        EXPECT_GT(on_w2, 0u);
      }
    }
    EXPECT_EQ(w1.stop(), std::optional<int>(0));
    EXPECT_EQ(w2.stop(), std::optional<int>(0));
    EXPECT_EQ(coordinator.stop(), std::optional<int>(0));
  }
}

}  // namespace
}  // namespace rivul::testing
