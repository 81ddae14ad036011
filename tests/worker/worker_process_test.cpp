// Workers in child processes of the test binary, driven by a scripted
// coordinator in the test: what needs a process of its own (threads that
// cannot start, the in-process data plane turned off for the process).

#include <gtest/gtest.h>

#include "cluster/job_planner.h"
#include "cluster/operator_registry.h"
#include "cluster/runner_registry.h"
#include "common/child_process.h"
#include "common/cluster_jobs.h"
#include "common/scripted_worker_session.h"
#include "common/syscall_faults.h"
#include "common/temp_dir.h"

namespace rivul::testing {
namespace {

using namespace std::chrono_literals;

// A worker on 127.0.0.1:<port> that obeys "threads fail" and "threads ok"
// from its parent, answering "RIVUL_THREADS fail" or "RIVUL_THREADS ok".
int run_faulty_worker_child(const ChildArgs& args) {
  cluster::Worker::Config config;
  config.heartbeat_interval = 200ms;
  config.slots = 8;
  cluster::Worker worker(args.at("id"), "127.0.0.1", config);
  try {
    worker.connect_to_coordinator("127.0.0.1", static_cast<std::uint16_t>(std::stoul(args.at("port"))));
  } catch (const std::exception& e) {
    tell_parent(std::string("RIVUL_CHILD_CONNECT_FAILED ") + e.what());
    return 1;
  }
  tell_parent("RIVUL_CHILD_REGISTERED");
  std::unique_ptr<ThreadStartFailure> failing;
  serve_parent_commands([&](const std::string& line) {
    if (line == "threads fail") {
      failing = std::make_unique<ThreadStartFailure>();
      tell_parent("RIVUL_THREADS fail");
    } else if (line == "threads ok") {
      failing.reset();
      tell_parent("RIVUL_THREADS ok");
    }
  });
  failing.reset();
  worker.stop();
  tell_parent("RIVUL_CHILD_STOPPED");
  return 0;
}
const bool kFaultyWorkerRole = register_child_role("faulty_worker", run_faulty_worker_child);

cluster::DeploymentTask role_task(std::uint32_t index) {
  cluster::DeploymentTask task;
  task.role = "not registered";
  task.subtask_idx = index;
  return task;
}

TEST(WorkerProcessTest, TasksWhoseThreadsCannotStartAreReportedAndTheWorkerKeepsServing) {
  ScriptedCoordinator coordinator;
  ChildProcess child("faulty_worker", {{"id", "w-faulty"}, {"port", std::to_string(coordinator.port())}});
  auto session = WorkerSessionPeer::accept(coordinator);
  ASSERT_TRUE(session);
  ASSERT_TRUE(child.wait_for_line("RIVUL_CHILD_REGISTERED"));

  ASSERT_TRUE(child.send_line("threads fail"));
  ASSERT_TRUE(child.wait_for_line("RIVUL_THREADS fail"));
  cluster::DeployMsg deploy;
  deploy.job_id = 9;
  deploy.tasks = {role_task(0), role_task(1)};
  ASSERT_TRUE(session->send(cluster::MessageKind::Deploy, deploy));
  for (const std::uint32_t index : {0u, 1u}) {
    const auto done = session->take(cluster::MessageKind::SubtaskFinished, cluster::decode_subtask_finished);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->subtask_index, index);
    EXPECT_TRUE(done->had_error);
    EXPECT_FALSE(done->fatal);
    EXPECT_EQ(done->error.rfind("could not start a task thread: ", 0), 0u) << done->error;
  }
  ASSERT_TRUE(child.send_line("threads ok"));
  ASSERT_TRUE(child.wait_for_line("RIVUL_THREADS ok"));

  // The same worker takes the next Deploy, and its session is up.
  deploy.job_id = 10;
  deploy.tasks = {role_task(0)};
  ASSERT_TRUE(session->send(cluster::MessageKind::Deploy, deploy));
  const auto done = session->take(cluster::MessageKind::SubtaskFinished, cluster::decode_subtask_finished);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->job_id, 10u);
  EXPECT_EQ(done->error, "no handler registered for role 'not registered'");
  EXPECT_FALSE(session->closed());
  EXPECT_EQ(child.stop(), std::optional<int>(0));
  EXPECT_EQ(child.count_lines("control session ended: malformed"), 0u);
}

// The worker child of common/worker_child.h, with the in-process data plane
// off: every edge of a job on one worker goes over TCP with its token.
TEST(WorkerProcessTest, JobsRunOverTcpEdgesWithTheInProcessPlaneOff) {
  for (const auto make : {&string_job, &match_join_job}) {
    TempDir dir;
    const ClusterJob job = make(dir.path().string());
    ScriptedCoordinator coordinator;
    ChildProcess child("faulty_worker", {{"id", "w-tcp"}, {"port", std::to_string(coordinator.port())}},
                       {"RIVUL_DISABLE_LOCAL_DATA_PLANE=1"});
    auto session = WorkerSessionPeer::accept(coordinator);
    ASSERT_TRUE(session);
    cluster::ensure_built_ins_registered();
    const cluster::JobPlan plan = cluster::plan_job(job.graph, cluster::OperatorRegistry::default_instance(),
                                                    cluster::RunnerRegistry::default_instance());
    ScriptedJob scripted(1, plan, {session.get()});
    ASSERT_TRUE(scripted.run()) << job.name;
    expect_same_output(job);
    EXPECT_EQ(child.stop(), std::optional<int>(0));
  }
}

}  // namespace
}  // namespace rivul::testing
