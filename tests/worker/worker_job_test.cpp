// Planned jobs deployed on workers of a scripted coordinator, as the
// coordinator deploys them: their output equals the same graph's on the
// local executor, whichever way each subtask is built (registered runners,
// chains with fused sources and sinks, single operators from their
// factories); the edge tokens the listeners report admit the senders and
// nobody else; and a cancelled job whose source never ends still reports
// every subtask; a restored subtask migrates its state to the versions its
// Deploy carries; what operators hand over as they close is freed only
// after their subtask's end is reported.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <span>

#include "cluster/job_planner.h"
#include "cluster/operator_registry.h"
#include "cluster/runner_registry.h"
#include "common/cluster_jobs.h"
#include "common/log_lines.h"
#include "common/scoped_env.h"
#include "common/scripted_worker_session.h"
#include "common/temp_dir.h"
#include "common/wait.h"
#include "operators/operator_base.h"
#include "plugin/plugin_impl.h"
#include "runtime/base/runtime_context.h"
#include "state/file_state_backend.h"
#include "state/schema_version.h"
#include "state/state_backend_factory.h"
#include "state/state_migration.h"
#include "support/factory_only_operators.h"
#include "support/keyed_count_operator.h"

namespace rivul::cluster {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedCoordinator;
using testing::ScriptedJob;

Worker::Config job_config() {
  Worker::Config config;
  config.heartbeat_interval = 200ms;
  config.slots = 16;
  return config;
}

JobPlan plan_of(const JobGraphSpec& graph) {
  ensure_built_ins_registered();
  return plan_job(graph, OperatorRegistry::default_instance(), RunnerRegistry::default_instance());
}

// Whether some task of the plan runs a chain with a fused source or sink.
bool has_fused_chain(const JobPlan& plan) {
  return std::any_of(plan.tasks.begin(), plan.tasks.end(), [](const PlannedTask& t) {
    const auto spec = OperatorChainSpec::from_json(t.extra_config);
    return spec.fused_source || spec.fused_sink;
  });
}

struct JobCase {
  const char* name;
  testing::ClusterJob (*make)(const std::string&);
};
const JobCase kJobs[] = {
    {"int64", [](const std::string& dir) { return testing::int64_job(dir); }},
    {"string", [](const std::string& dir) { return testing::string_job(dir); }},
    {"match join", [](const std::string& dir) { return testing::match_join_job(dir); }},
};

TEST(WorkerJobTest, PlannedJobsWriteWhatTheLocalExecutorWritesWithAndWithoutFusion) {
  for (const bool fuse : {false, true}) {
    for (const JobCase& c : kJobs) {
      SCOPED_TRACE(std::string(c.name) + (fuse ? " fused" : ""));
      testing::ScopedEnv env("RIVUL_PLAN_FUSE_PAR1", fuse ? std::optional<std::string>("1") : std::nullopt);
      testing::TempDir dir;
      const testing::ClusterJob job = c.make(dir.path().string());
      const JobPlan plan = plan_of(job.graph);
      if (fuse && job.name == "string") {
        EXPECT_TRUE(has_fused_chain(plan));
      }

      // Two workers; the tasks alternate between them.
      ScriptedCoordinator coordinator;
      Worker w1("w1", "127.0.0.1", job_config());
      Worker w2("w2", "127.0.0.1", job_config());
      auto s1 = testing::connect_worker(w1, coordinator);
      auto s2 = testing::connect_worker(w2, coordinator);
      ASSERT_TRUE(s1 && s2);
      std::vector<std::size_t> placement;
      for (std::size_t k = 0; k < plan.tasks.size(); ++k) placement.push_back(k % 2);
      ScriptedJob scripted(1, plan, {s1.get(), s2.get()}, placement);
      ASSERT_TRUE(scripted.run());
      testing::expect_same_output(job);
      EXPECT_TRUE(w1.await_all_tasks(20s));
      EXPECT_EQ(w1.snapshot_subtasks().size(), 0u);
      EXPECT_EQ(w1.registration_count(1), 0u);
      EXPECT_EQ(w2.registration_count(1), 0u);
    }
  }
}

TEST(WorkerJobTest, OperatorsKnownOnlyByTheirFactoriesRunAsSingleOperators) {
  testing::TempDir dir;
  const testing::ClusterJob job = testing::factory_only_job(dir.path().string());
  const JobPlan plan = plan_of(job.graph);
  ASSERT_EQ(plan.tasks.size(), 7u);
  for (const PlannedTask& task : plan.tasks) {
    const auto chain = OperatorChainSpec::from_json(task.extra_config);
    EXPECT_EQ(chain.ops.size(), 1u);
    EXPECT_FALSE(chain.fused_source || chain.fused_sink);
  }
  ScriptedCoordinator coordinator;
  Worker worker("w1", "127.0.0.1", job_config());
  auto session = testing::connect_worker(worker, coordinator);
  ScriptedJob scripted(4, plan, {session.get()});
  ASSERT_TRUE(scripted.run());
  testing::expect_same_output(job);
}

// A raw TCP client on a reported port before the sender arrives: without the
// listener's token it gets no credit, and the job still writes everything.
TEST(WorkerJobTest, ARestoredSubtaskMigratesItsStateToTheVersionsItsDeployCarries) {
  testing::ScopedEnv no_fsync("RIVUL_STATE_FSYNC", "0");
  testing::TempDir dir;
  const testing::ClusterJob job = testing::int64_job(dir.path().string(), 200);
  const JobPlan plan = plan_of(job.graph);

  // Checkpoint 4 of every subtask, as the file backend wrote it: "counter"
  // state of operator 77 at version 1 under the first key group it owns.
  const std::string restore = dir / "restore";
  for (const auto& task : plan.tasks) {
    FileBackedStateBackend state(state_dir_for(restore, 1, task.subtask_idx));
    StateVersionMap stored;
    stored.set(77, "counter", 1);
    state.set_state_versions(stored);
    state.put(OperatorId(77), std::string(1, static_cast<char>(task.key_group_start)) + "counter|k", "41");
    state.snapshot(CheckpointId(4));
  }
  // The migration the job's library would register; it stays registered
  // after this test, so what it sees is shared by value.
  auto seen = std::make_shared<std::vector<std::string>>();
  auto seen_mutex = std::make_shared<std::mutex>();
  StateMigrationRegistry::global().register_migration(
      "counter", 1, 2, [seen, seen_mutex](std::span<const std::byte> old) {
        std::lock_guard lock(*seen_mutex);
        seen->emplace_back(reinterpret_cast<const char*>(old.data()), old.size());
        const std::string migrated = "41 at v2";
        const auto* bytes = reinterpret_cast<const std::byte*>(migrated.data());
        return std::vector<std::byte>(bytes, bytes + migrated.size());
      });

  ScriptedCoordinator coordinator;
  Worker worker("w1", "127.0.0.1", job_config());
  auto session = testing::connect_worker(worker, coordinator);
  ASSERT_TRUE(session);
  ScriptedJob scripted(1, plan, {session.get()}, std::vector<std::size_t>(plan.tasks.size(), 0));
  // State in files, without a checkpoint directory: the run takes no checkpoint.
  DeployMsg shared;
  shared.state_backend_uri = "file://" + (dir / "state");
  shared.restore_from_dir = restore;
  shared.restore_checkpoint_id = 4;
  shared.restore_generation = 1;
  StateVersionMap declared;
  declared.set(77, "counter", 2);
  shared.state_versions = declared.pack();
  ASSERT_TRUE(scripted.run(shared));
  EXPECT_TRUE(worker.await_all_tasks(20s));
  std::lock_guard lock(*seen_mutex);
  EXPECT_FALSE(seen->empty()) << "the restored value was migrated";
  for (const std::string& value : *seen) EXPECT_EQ(value, "41");
}

TEST(WorkerJobTest, ReportedPortsCarryTheirTokensAndAdmitNobodyWithoutOne) {
  testing::TempDir dir;
  const testing::ClusterJob job = testing::string_job(dir.path().string());
  const JobPlan plan = plan_of(job.graph);
  ScriptedCoordinator coordinator;
  Worker worker("w1", "127.0.0.1", job_config());
  auto session = testing::connect_worker(worker, coordinator);
  ScriptedJob scripted(2, plan, {session.get()});
  ASSERT_TRUE(scripted.deploy());
  ASSERT_TRUE(scripted.await_listening());

  std::set<std::string> tokens;
  std::vector<std::uint16_t> ports;
  for (const auto& [key, listening] : scripted.listening()) {
    EXPECT_EQ(listening.worker_id, "w1");
    EXPECT_EQ(listening.host, "127.0.0.1");
    for (const auto& port : listening.ports) {
      EXPECT_EQ(port.token.size(), 32u) << "128 random bits in hex";
      tokens.insert(port.token);
      ports.push_back(port.port);
    }
  }
  ASSERT_EQ(ports.size(), 2u) << "the filter's and the sink's inputs";
  EXPECT_EQ(tokens.size(), 2u) << "every listener has a token of its own";
  for (std::size_t w = 0; w < 1; ++w) {
    for (const auto& entry : scripted.peer_update_for(w).tasks)
      for (const auto& peer : entry.peers) EXPECT_TRUE(tokens.contains(peer.token));
  }

  const int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(ports.back());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(raw, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  const char guess[] = "00000000000000000000000000000000";
  ASSERT_EQ(::send(raw, guess, sizeof(guess) - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(guess) - 1));
  char credit[16];
  pollfd p{raw, POLLIN, 0};
  const int ready = ::poll(&p, 1, 3000);
  const ssize_t got = ready > 0 ? ::recv(raw, credit, sizeof(credit), 0) : -1;
  EXPECT_LE(got, 0) << "a peer without the token was granted credit";

  ASSERT_TRUE(scripted.send_peer_updates());
  const auto finished = scripted.await_finished();
  ASSERT_EQ(finished.size(), plan.tasks.size());
  for (const auto& [key, msg] : finished) EXPECT_FALSE(msg.had_error) << msg.error;
  testing::expect_same_output(job);
  ::close(raw);
}

// A chain job whose fused source never ends: CancelJob ends every subtask,
// each with its report.
TEST(WorkerJobTest, CancelJobEndsAChainWhoseSourceNeverEnds) {
  testing::ScopedEnv fuse("RIVUL_PLAN_FUSE_PAR1", "1");
  testing::TempDir dir;
  JobGraphSpec graph;
  graph.ops = {
      testing::job_op("src", "int64_range_source", {}, 1, "int64",
                      {{"count", "1000000000"}, {"delay_ms", "1"}}),
      testing::job_op("mul", "multiply_int64", {"src"}, 1, "int64", {{"factor", "2"}}),
      testing::job_op("keep", "even_filter_int64", {"mul"}, 1, "int64", {}),
      testing::job_op("out", "file_int64_sink", {"keep"}, 1, "int64", {{"path", dir / "endless.out"}}),
  };
  const JobPlan plan = plan_of(graph);
  ASSERT_EQ(plan.tasks.size(), 1u);
  ASSERT_TRUE(has_fused_chain(plan));
  ScriptedCoordinator coordinator;
  Worker worker("w1", "127.0.0.1", job_config());
  auto session = testing::connect_worker(worker, coordinator);
  ScriptedJob job(3, plan, {session.get()});
  ASSERT_TRUE(job.deploy());
  ASSERT_TRUE(job.await_listening());
  ASSERT_TRUE(job.send_peer_updates());
  EXPECT_TRUE(job.await_finished(1s).empty()) << "the source does not end by itself";

  ASSERT_TRUE(session->send(MessageKind::CancelJob, StopSubtasksMsg{3, 0}));
  const auto finished = job.await_finished(20s);
  ASSERT_EQ(finished.size(), 1u);
  // The slot is released right after the report.
  EXPECT_TRUE(testing::wait_until([&] { return worker.snapshot_worker().running_subtasks == 0; }, 20s));
}

// A block whose release waits until the test lets it go (or a minute passed).
struct HeldBlock {
  std::mutex mutex;
  std::condition_variable cv;
  bool let_go = false;
  bool freed = false;

  void reset() {
    std::lock_guard lock(mutex);
    let_go = false;
    freed = false;
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      let_go = true;
    }
    cv.notify_all();
  }
  bool is_freed() {
    std::lock_guard lock(mutex);
    return freed;
  }
};
HeldBlock& held_block() {
  static HeldBlock block;
  return block;
}

struct SlowToFree {
  std::vector<std::int64_t> payload = std::vector<std::int64_t>(1024, 7);
  ~SlowToFree() {
    HeldBlock& block = held_block();
    std::unique_lock lock(block.mutex);
    block.cv.wait_for(lock, std::chrono::minutes(1), [&] { return block.let_go; });
    block.freed = true;
  }
};

// Passes its rows on and, as it closes, hands its context a SlowToFree.
class HandsOverOnClose final : public Operator<std::int64_t, std::int64_t> {
 public:
  void process(const Input& element, Output& out) override {
    if (element.kind() == Input::kWatermark) return on_watermark(element.watermark(), out);
    if (element.kind() == Input::kBarrier) return on_barrier(element.barrier(), out);
    if (!element.is_data()) return;
    Batch<std::int64_t> rows = element.batch();
    out.emit_data(std::move(rows));
  }
  void close() override {
    if (context() != nullptr) context()->release_later(std::make_shared<SlowToFree>());
  }
  std::string name() const override { return "test_hands_over_on_close"; }
};

void register_hands_over_on_close() {
  static const bool registered = [] {
    ensure_built_ins_registered();
    plugin::PluginRegistry registry;
    registry.register_operator<std::int64_t, std::int64_t>(
        "test_hands_over_on_close", [](const plugin::BuildContext&) { return std::make_shared<HandsOverOnClose>(); });
    return true;
  }();
  (void)registered;
}

// Whether the job ends by itself or by CancelJob, alone in its subtask or
// fused with source and sink, the operator's leftovers are not freed before
// every subtask reported its end, and are freed by the task thread after.
TEST(WorkerJobTest, WhatOperatorsHandOverAsTheyCloseIsFreedAfterTheSubtaskReportedItsEnd) {
  register_hands_over_on_close();
  struct Case {
    const char* name;
    bool fuse;
    bool endless;
  };
  const Case cases[] = {
      {"own subtask, ends", false, false},
      {"fused chain, ends", true, false},
      {"fused chain, cancelled", true, true},
  };
  std::uint64_t job_id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    held_block().reset();
    testing::ScopedEnv fuse("RIVUL_PLAN_FUSE_PAR1", c.fuse ? std::optional<std::string>("1") : std::nullopt);
    testing::TempDir dir;
    const std::string out = dir / "kept.out";
    JobGraphSpec graph;
    std::map<std::string, std::string> source = {{"count", c.endless ? "1000000000" : "500"}};
    if (c.endless) source["delay_ms"] = "1";
    graph.ops = {
        testing::job_op("src", "int64_range_source", {}, 1, "int64", source),
        testing::job_op("keep", "test_hands_over_on_close", {"src"}, 1, "int64", {}),
        testing::job_op("out", "file_int64_sink", {"keep"}, 1, "int64", {{"path", out}}),
    };
    const JobPlan plan = plan_of(graph);
    EXPECT_EQ(has_fused_chain(plan), c.fuse);
    ScriptedCoordinator coordinator;
    Worker worker("w1", "127.0.0.1", job_config());
    auto session = testing::connect_worker(worker, coordinator);
    ASSERT_TRUE(session);
    ScriptedJob job(++job_id, plan, {session.get()});
    ASSERT_TRUE(job.deploy());
    ASSERT_TRUE(job.await_listening());
    ASSERT_TRUE(job.send_peer_updates());
    if (c.endless) {
      EXPECT_TRUE(job.await_finished(300ms).empty()) << "the source does not end by itself";
      ASSERT_TRUE(session->send(MessageKind::CancelJob, StopSubtasksMsg{job_id, 0}));
    }
    const auto finished = job.await_finished(20s);
    EXPECT_EQ(finished.size(), plan.tasks.size()) << "a report waited for the release";
    for (const auto& [key, msg] : finished) EXPECT_FALSE(msg.had_error) << msg.error;
    EXPECT_FALSE(held_block().is_freed());
    held_block().release();
    EXPECT_TRUE(testing::wait_until([] { return held_block().is_freed(); }, 20s));
    if (!c.endless) {
      std::ifstream lines(out);
      std::size_t count = 0;
      for (std::string line; std::getline(lines, line);) ++count;
      EXPECT_EQ(count, 500u) << "every row left before the end";
    }
  }
}

}  // namespace
}  // namespace rivul::cluster
