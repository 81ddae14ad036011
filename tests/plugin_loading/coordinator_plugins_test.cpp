// Plugins a control-protocol client sends with its job, on a coordinator
// served by a scripted worker: refused unless the host allows client plugins
// and lists their digest; an allowed one loads into its job's registries only
// and travels to a worker session with its bytes once, by hash after; a
// reference by hash is served from the cache or asked for; a plugin built by
// another toolchain is refused before anything is stored; the job's library
// answers whether a checkpoint's state can be restored.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cluster/job_graph.h"
#include "cluster/operator_registry.h"
#include "common/control_peer.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "coordinator/coordinator.h"
#include "core/sha256.h"
#include "metrics/metrics_registry.h"
#include "plugin/abi_surface.h"
#include "plugin/plugin_cache.h"
#include "plugin/plugin_loader.h"
#include "state/in_memory_state_backend.h"
#include "state/schema_version.h"
#include "support/plugin_path.h"
#include "test_paths.h"

namespace rivul::testing {
namespace {

using namespace std::chrono_literals;
using cluster::MessageKind;


cluster::OperatorSpec op(std::string id, std::string type, std::vector<std::string> inputs, std::string channel) {
  cluster::OperatorSpec spec;
  spec.id = std::move(id);
  spec.type = std::move(type);
  spec.inputs = std::move(inputs);
  spec.out_channel = std::move(channel);
  return spec;
}

// The plugin's source and operator into a built-in line sink.
cluster::SubmitJobMsg sensor_job(const std::string& out, std::vector<cluster::PluginBinary> plugins) {
  cluster::JobGraphSpec graph;
  graph.name = "sensors";
  graph.ops = {op("src", "sensor_source", {}, "sensor_reading"),
               op("to_line", "sensor_reading_to_line", {"src"}, "string"),
               op("out", "file_line_sink", {"to_line"}, "string")};
  graph.ops[0].params = {{"sensor", "4"}, {"count", "2"}};
  graph.ops[2].params["path"] = out;
  cluster::SubmitJobMsg msg;
  msg.graph_json = graph.to_json();
  msg.plugins = std::move(plugins);
  return msg;
}

std::uint64_t counter(const char* name) { return MetricsRegistry::global().counter(name).value(); }

class CoordinatorPluginsTest : public ::testing::Test {
 protected:
  CoordinatorPluginsTest() : tmpdir_("TMPDIR", dir_.path().string()) {
    sensor_ = cluster::make_plugin_binary_from_file(plugin_path("sensor_plugin"), "libsensor_plugin.so");
    other_toolchain_ =
        cluster::make_plugin_binary_from_file(plugin_path("other_toolchain_plugin"), "libother_toolchain.so");
  }

  // A coordinator whose client plugins go through `loader` (null: the
  // process's own policy), with one scripted worker of 8 slots.
  void start(cluster::PluginLoader* loader) {
    cluster::Coordinator::Config config;
    config.heartbeat_timeout = 60s;  // the scripted worker beats only when asked
    coordinator_ = std::make_unique<cluster::Coordinator>(config);
    if (loader != nullptr) coordinator_->set_plugin_loader(loader);
    const std::uint16_t port = coordinator_->start(0);
    worker_ = std::make_unique<ControlPeer>(port);
    cluster::RegisterMsg reg = make_register("w-a", "");
    reg.slots = 8;
    ASSERT_TRUE(worker_->send(MessageKind::Register, reg));
    const auto ack = worker_->expect(MessageKind::RegisterAck, cluster::decode_register_ack);
    ASSERT_TRUE(ack && ack->accepted);
    client_ = std::make_unique<ControlPeer>(port);
    ASSERT_TRUE(client_->send(MessageKind::ClientHello, make_client_hello("")));
  }

  std::optional<cluster::SubmitJobAckMsg> submit(const cluster::SubmitJobMsg& msg) {
    EXPECT_TRUE(client_->send(MessageKind::SubmitJob, msg));
    return client_->expect(MessageKind::SubmitJobAck, cluster::decode_submit_job_ack);
  }

  bool cached(const cluster::PluginBinary& plugin) const {
    return !cluster::find_plugin_in_cache(plugin.content_hash, "").empty();
  }

  TempDir dir_;
  ScopedEnv tmpdir_;  // the process's plugin cache for this test lives in dir_
  cluster::PluginBinary sensor_;
  cluster::PluginBinary other_toolchain_;
  std::unique_ptr<cluster::Coordinator> coordinator_;
  std::unique_ptr<ControlPeer> worker_;
  std::unique_ptr<ControlPeer> client_;
};

TEST_F(CoordinatorPluginsTest, ByDefaultAClientsPluginIsRefusedAndNothingIsStored) {
  start(nullptr);
  const auto ack = submit(sensor_job(dir_ / "out", {sensor_}));
  ASSERT_TRUE(ack);
  EXPECT_FALSE(ack->accepted);
  EXPECT_EQ(ack->job_id, 0u);
  EXPECT_EQ(ack->error,
            "plugin 'libsensor_plugin.so' failed to load on coordinator: plugin refused before loading: this host does "
            "not load plugins sent by clients (the host turns them on with RIVUL_ALLOW_CLIENT_PLUGINS=1 and lists "
            "their SHA-256 digests in RIVUL_PLUGIN_SHA256_ALLOW)");
  EXPECT_FALSE(cached(sensor_)) << "the cache is untouched";
  std::vector<std::byte> body;
  EXPECT_EQ(worker_->read_frame(body, 200ms), ControlPeer::Read::timed_out) << "nothing is deployed";
}

TEST_F(CoordinatorPluginsTest, AnAllowedPluginServesItsJobOnlyAndReachesAWorkerWithItsBytesOnce) {
  cluster::PluginTrustPolicy policy;
  policy.client_plugins = true;
  policy.allowed_sha256 = {sha256_hex(sensor_.bytes)};
  cluster::PluginLoader loader(policy);
  start(&loader);

  // Listed: the job plans with the plugin's operators and the worker gets
  // the library with the first Deploy.
  const auto first = submit(sensor_job(dir_ / "first", {sensor_}));
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->accepted) << first->error;
  EXPECT_TRUE(cached(sensor_));
  auto deploy = worker_->expect(MessageKind::Deploy, cluster::decode_deploy);
  ASSERT_TRUE(deploy);
  EXPECT_EQ(deploy->job_id, first->job_id);
  ASSERT_EQ(deploy->plugins.size(), 1u);
  EXPECT_EQ(deploy->plugins[0].content_hash, sensor_.content_hash);
  EXPECT_EQ(deploy->plugins[0].bytes, sensor_.bytes);
  EXPECT_FALSE(cluster::OperatorRegistry::default_instance().knows_type("sensor_source"))
      << "what the plugin registers stays with its job";

  // A second job names the plugin by hash alone: the coordinator takes the
  // bytes from its cache, and the worker, which holds them, gets the hash.
  const std::uint64_t hits = counter("rivul_coordinator_submit_plugin_cache_hits_total");
  const auto second = submit(sensor_job(dir_ / "second", {{sensor_.name, sensor_.content_hash, {}}}));
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->accepted) << second->error;
  EXPECT_EQ(counter("rivul_coordinator_submit_plugin_cache_hits_total"), hits + 1);
  deploy = worker_->expect(MessageKind::Deploy, cluster::decode_deploy);
  ASSERT_TRUE(deploy);
  EXPECT_EQ(deploy->job_id, second->job_id);
  ASSERT_EQ(deploy->plugins.size(), 1u);
  EXPECT_EQ(deploy->plugins[0].content_hash, sensor_.content_hash);
  EXPECT_TRUE(deploy->plugins[0].bytes.empty()) << "sent once per worker session";

  // A hash the cache does not hold is asked for, and only that one.
  const std::string unknown = "0123456789abcdef";
  const auto missing =
      submit(sensor_job(dir_ / "third", {{sensor_.name, sensor_.content_hash, {}}, {"libgone.so", unknown, {}}}));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->accepted);
  EXPECT_EQ(missing->job_id, 0u);
  EXPECT_EQ(missing->error, "plugin bytes required for 1 referenced module(s)");
  EXPECT_EQ(missing->missing_plugins, std::vector<std::string>{unknown});

  // A library whose digest is not listed is refused.
  const auto unlisted = submit(sensor_job(dir_ / "fourth", {other_toolchain_}));
  ASSERT_TRUE(unlisted);
  EXPECT_FALSE(unlisted->accepted);
  EXPECT_EQ(unlisted->error, "plugin 'libother_toolchain.so' failed to load on coordinator: plugin refused before "
                             "loading: its SHA-256 " +
                                 sha256_hex(other_toolchain_.bytes) +
                                 " is not on the host's allow-list (RIVUL_PLUGIN_SHA256_ALLOW)");
  EXPECT_FALSE(cached(other_toolchain_));
}

// A job restoring a checkpoint whose "counter" state is at version 1, sent
// with a library of the job that keeps it at version 2.
TEST_F(CoordinatorPluginsTest, TheJobsLibraryRefusesARestoreItCannotMigrateAndPassesOneItCan) {
  const auto check = cluster::make_plugin_binary_from_file(plugin_path("restore_check_plugin"), "librestore_check.so");
  const auto migrating =
      cluster::make_plugin_binary_from_file(plugin_path("restore_migrating_plugin"), "librestore_migrating.so");
  cluster::PluginTrustPolicy policy;
  policy.client_plugins = true;
  policy.allowed_sha256 = {sha256_hex(sensor_.bytes), sha256_hex(check.bytes), sha256_hex(migrating.bytes)};
  cluster::PluginLoader loader(policy);
  start(&loader);

  // Checkpoint 4 of the job's three subtasks, and the lowest one's snapshot
  // where the file backend writes it.
  const std::string restore = dir_ / "restore";
  std::filesystem::create_directories(std::filesystem::path(restore) / "_jobs" / "1");
  std::ofstream(std::filesystem::path(restore) / "_jobs" / "1" / "COMPLETED-4")
      << "job=1\ncheckpoint=4\ngeneration=1\nsubtasks=0,1,2\n";
  {
    InMemoryStateBackend state;
    StateVersionMap stored;
    stored.set(5, "counter", 1);
    state.set_state_versions(stored);
    state.put(OperatorId(5), std::string(1, '\x07') + "counter|k", "41");
    const Snapshot snapshot = state.snapshot(CheckpointId(4));
    const std::filesystem::path file = std::filesystem::path(restore) / "v1" / "0" / "checkpoint-4.snap";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(snapshot.bytes.data()), static_cast<std::streamsize>(snapshot.bytes.size()));
  }
  const auto restoring = [&](const cluster::PluginBinary& library) {
    cluster::SubmitJobMsg msg = sensor_job(dir_ / "out", {library, sensor_});
    cluster::JobGraphSpec graph = cluster::JobGraphSpec::from_json(msg.graph_json);
    graph.expected_state_versions.set(5, "counter", 2);
    msg.graph_json = graph.to_json();
    msg.checkpoint.restore_from_dir = restore;
    msg.checkpoint.restore_from_checkpoint_id = 4;
    return msg;
  };

  const auto refused = submit(restoring(check));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->accepted);
  EXPECT_EQ(refused->error, "restore incompatible with job binary: 1 state slot(s) have no migration path to the job's "
                            "expected versions [op=5 'counter' v1->v2]; inspect with `rivul check-savepoint "
                            "--file=<savepoint> --expected=" +
                                cluster::find_plugin_in_cache(check.content_hash, "") + "`");
  std::vector<std::byte> body;
  EXPECT_EQ(worker_->read_frame(body, 200ms), ControlPeer::Read::timed_out) << "nothing is deployed";

  // With the migration registered the restore goes ahead, and the worker is
  // told the versions to migrate the restored state to.
  const auto accepted = submit(restoring(migrating));
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(accepted->accepted) << accepted->error;
  const auto deploy = worker_->expect(MessageKind::Deploy, cluster::decode_deploy);
  ASSERT_TRUE(deploy);
  EXPECT_EQ(deploy->restore_from_dir, restore);
  EXPECT_EQ(deploy->restore_checkpoint_id, 4u);
  StateVersionMap expected;
  expected.set(5, "counter", 2);
  EXPECT_EQ(deploy->state_versions, expected.pack());
}

TEST_F(CoordinatorPluginsTest, AnAdvertFromAnotherToolchainIsRefusedBeforeAnythingIsStored) {
  cluster::PluginTrustPolicy policy;
  policy.client_plugins = true;
  policy.allowed_sha256 = {sha256_hex(other_toolchain_.bytes)};
  cluster::PluginLoader loader(policy);
  start(&loader);

  cluster::SubmitJobMsg msg = sensor_job(dir_ / "out", {other_toolchain_});
  cluster::PluginAbiAdvert advert;
  advert.content_hash = other_toolchain_.content_hash;
  advert.abi_fingerprint = cluster::cluster_abi_fingerprint();
  advert.abi_hash = cluster::cluster_abi_hash();
  advert.target_triple = cluster::cluster_target_triple();
  advert.toolchain = "libc++";
  ASSERT_NE(advert.toolchain, cluster::cluster_toolchain());
  msg.abi_adverts = {advert};
  const std::uint64_t refusals = counter("rivul_coordinator_submit_preflight_refusals_total");
  const auto ack = submit(msg);
  ASSERT_TRUE(ack);
  EXPECT_FALSE(ack->accepted);
  EXPECT_EQ(ack->job_id, 0u);
  const std::string start = "submit preflight refused plugin (content hash " + other_toolchain_.content_hash + "): ";
  EXPECT_EQ(ack->error.rfind(start, 0), 0u) << ack->error;
  EXPECT_GT(ack->error.size(), start.size());
  EXPECT_EQ(ack->abi_manifest, cluster::cluster_abi_manifest());
  EXPECT_FALSE(ack->abi_manifest.empty());
  EXPECT_EQ(ack->toolchain, cluster::cluster_toolchain());
  EXPECT_EQ(counter("rivul_coordinator_submit_preflight_refusals_total"), refusals + 1);
  EXPECT_FALSE(cached(other_toolchain_)) << "nothing is written for a refused advert";
}

}  // namespace
}  // namespace rivul::testing
