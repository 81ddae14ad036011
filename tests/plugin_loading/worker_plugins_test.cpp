// The plugins of a Deploy, on a worker in a child process that trusts two
// plugin digests, driven by a scripted coordinator: an allowed plugin loads
// into its job's registries only and serves its job, also when it comes
// again by hash; a hash the worker does not hold, a library outside the
// host's trust policy and one built for another engine are refused, each
// task reported once, the last two as fatal refusals of the plugin gate.

#include <gtest/gtest.h>

#include "plugin/plugin_cache.h"
#include "common/child_process.h"
#include "common/scripted_worker_session.h"
#include "common/temp_dir.h"
#include "core/sha256.h"
#include "metrics/metrics_registry.h"
#include "support/plugin_path.h"
#include "test_paths.h"

namespace rivul::testing {
namespace {

using namespace std::chrono_literals;


// A worker that answers "gates <n>" with "RIVUL_GATES#<n>=" and its count of
// plugin gate refusals.
int run_plugin_worker_child(const ChildArgs& args) {
  cluster::Worker::Config config;
  config.heartbeat_interval = 200ms;
  config.slots = 8;
  cluster::Worker worker("w-plugins", "127.0.0.1", config);
  try {
    worker.connect_to_coordinator("127.0.0.1", static_cast<std::uint16_t>(std::stoul(args.at("port"))));
  } catch (const std::exception& e) {
    tell_parent(std::string("RIVUL_CHILD_CONNECT_FAILED ") + e.what());
    return 1;
  }
  serve_parent_commands([&](const std::string& line) {
    if (line.rfind("gates ", 0) != 0) return;
    tell_parent("RIVUL_GATES#" + line.substr(6) + "=" +
                std::to_string(MetricsRegistry::global().counter("rivul_worker_plugin_gate_refusals_total").value()));
  });
  worker.stop();
  return 0;
}
const bool kPluginWorkerRole = register_child_role("plugin_worker", run_plugin_worker_child);

std::uint64_t gate_refusals(ChildProcess& child) {
  static int asked = 0;
  const std::string tag = std::to_string(++asked);
  const std::string key = "RIVUL_GATES#" + tag;
  child.send_line("gates " + tag);
  const auto value = child.wait_for_value(key);
  return value ? std::stoull(*value) : ~0ull;
}

// One subtask: the plugin's source and operator fused into a chain with a
// file sink.
cluster::DeploymentTask sensor_task(std::uint32_t index, const std::string& out) {
  cluster::OperatorChainSpec chain;
  chain.subtask_idx = index;
  chain.ops = {cluster::ChainOp{"to_line", "sensor_reading_to_line", "", "", cluster::OperatorKind::operator_,
                                "sensor_reading", "string", 1, {}, {}}};
  chain.fused_source = cluster::ChainOp{"src", "sensor_source", "", "", cluster::OperatorKind::source,
                                        "sensor_reading", "sensor_reading", 1, {{"sensor", "4"}, {"count", "2"}}, {}};
  chain.fused_sink = cluster::ChainOp{"out", "file_line_sink", "", "", cluster::OperatorKind::sink,
                                      "string", "string", 1, {{"path", out}}, {}};
  cluster::DeploymentTask task;
  task.role = std::string(cluster::kPlannedTaskRole);
  task.subtask_idx = index;
  task.extra_config = chain.to_json();
  return task;
}

class WorkerPluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sensor_ = cluster::make_plugin_binary_from_file(plugin_path("sensor_plugin"), "libsensor_plugin.so");
    other_surface_ = cluster::make_plugin_binary_from_file(plugin_path("other_surface_plugin"), "libother_surface.so");
    untrusted_ = cluster::make_plugin_binary_from_file(plugin_path("other_toolchain_plugin"), "libother_toolchain.so");
    const std::string allowed = sha256_hex(sensor_.bytes) + "," + sha256_hex(other_surface_.bytes);
    child_ = std::make_unique<ChildProcess>(
        "plugin_worker", ChildArgs{{"port", std::to_string(coordinator_.port())}},
        std::vector<std::string>{"RIVUL_ALLOW_CLIENT_PLUGINS=1", "RIVUL_PLUGIN_SHA256_ALLOW=" + allowed,
                                 "TMPDIR=" + dir_.path().string()});
    session_ = WorkerSessionPeer::accept(coordinator_);
    ASSERT_TRUE(session_);
  }
  void TearDown() override {
    session_.reset();
    if (child_) { EXPECT_EQ(child_->stop(), std::optional<int>(0)); }
  }

  void deploy(std::uint64_t job, std::vector<cluster::DeploymentTask> tasks, std::vector<cluster::PluginBinary> plugins) {
    cluster::DeployMsg msg;
    msg.job_id = job;
    msg.tasks = std::move(tasks);
    msg.plugins = std::move(plugins);
    ASSERT_TRUE(session_->send(cluster::MessageKind::Deploy, msg));
  }
  // Runs a deployed one-task job to its report.
  std::optional<cluster::SubtaskFinishedMsg> run_one(std::uint64_t job) {
    if (!session_->take(cluster::MessageKind::SubtaskListening, cluster::decode_subtask_listening)) return std::nullopt;
    session_->send(cluster::MessageKind::PeerUpdate, cluster::PeerUpdateMsg{job, {}, 0});
    return finished();
  }
  std::optional<cluster::SubtaskFinishedMsg> finished(std::chrono::milliseconds timeout = 30s) {
    return session_->take(cluster::MessageKind::SubtaskFinished, cluster::decode_subtask_finished, timeout);
  }

  TempDir dir_;
  ScriptedCoordinator coordinator_;
  cluster::PluginBinary sensor_;
  cluster::PluginBinary other_surface_;
  cluster::PluginBinary untrusted_;
  std::unique_ptr<ChildProcess> child_;
  std::unique_ptr<WorkerSessionPeer> session_;
};

TEST_F(WorkerPluginsTest, AnAllowedPluginServesItsOwnJobOnlyAndComesAgainByHash) {
  const std::string first = dir_ / "first.out";
  deploy(1, {sensor_task(0, first)}, {sensor_});
  auto done = run_one(1);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->had_error) << done->error;
  EXPECT_EQ(read_file(first), "sensor 4 read 10\nsensor 4 read 20\n");

  // Another job without the plugin does not see what it registered.
  deploy(2, {sensor_task(0, dir_ / "second.out")}, {});
  done = run_one(2);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->had_error);
  EXPECT_EQ(done->error, "generic subtask: TypeOps missing for chain input channel 'sensor_reading'");

  // The worker holds the library now: a reference by hash is enough.
  const std::string third = dir_ / "third.out";
  deploy(3, {sensor_task(0, third)}, {cluster::PluginBinary{sensor_.name, sensor_.content_hash, {}}});
  done = run_one(3);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->had_error) << done->error;
  EXPECT_EQ(read_file(third), "sensor 4 read 10\nsensor 4 read 20\n");
  EXPECT_EQ(gate_refusals(*child_), 0u);
}

TEST_F(WorkerPluginsTest, RefusedPluginsFailEveryTaskOnceAndTheGateRefusalsAreFatal) {
  const std::string unknown_hash = "0123456789abcdef";
  struct Case {
    const char* name;
    cluster::PluginBinary plugin;
    std::string error_start;
    bool fatal;
  };
  const std::vector<Case> cases{
      {"hash not held", cluster::PluginBinary{"libmissing.so", unknown_hash, {}},
       "plugin 'libmissing.so': hash-only reference 0123456789abcdef is not in this worker's cache - the coordinator "
       "believed it was already delivered",
       false},
      {"not trusted", untrusted_,
       "plugin 'libother_toolchain.so': plugin refused before loading: its SHA-256 " + sha256_hex(untrusted_.bytes) +
           " is not on the host's allow-list (RIVUL_PLUGIN_SHA256_ALLOW)",
       true},
      {"another engine", other_surface_, "plugin 'libother_surface.so': ", true},
  };
  std::uint64_t job = 10;
  std::uint64_t refusals = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++job;
    deploy(job, {sensor_task(0, dir_ / "x.out"), sensor_task(1, dir_ / "y.out")}, {c.plugin});
    for (const std::uint32_t index : {0u, 1u}) {
      const auto done = finished();
      ASSERT_TRUE(done);
      EXPECT_EQ(done->job_id, job);
      EXPECT_EQ(done->subtask_index, index);
      EXPECT_TRUE(done->had_error);
      EXPECT_EQ(done->error.rfind(c.error_start, 0), 0u) << done->error;
      EXPECT_EQ(done->fatal, c.fatal);
      EXPECT_FALSE(done->transport_only);
    }
    EXPECT_FALSE(session_->has(cluster::MessageKind::SubtaskListening)) << "no task started";
    refusals += c.fatal ? 1 : 0;
    EXPECT_EQ(gate_refusals(*child_), refusals);
    if (c.fatal) {
      EXPECT_TRUE(child_->wait_for_line("deploy refused by the plugin ABI gate (job " + std::to_string(job) + "): " +
                                        c.error_start));
    }
  }

  // A Deploy without tasks is refused all the same, and reports nothing.
  deploy(20, {}, {other_surface_});
  EXPECT_TRUE(child_->wait_for_line("deploy refused by the plugin ABI gate (job 20): plugin 'libother_surface.so': "));
  EXPECT_EQ(gate_refusals(*child_), refusals + 1);
  EXPECT_FALSE(finished(300ms));
}

}  // namespace
}  // namespace rivul::testing
