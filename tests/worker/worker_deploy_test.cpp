// Deploy, task threads and the rescale frames against a scripted
// coordinator: what a failed assembly reports, the wait for peers and its
// end, user functions, role handlers, StopSubtasks, and the hooks a running
// subtask registers for a rescale, driven by BeginRescale, CutoverRebind and
// CutoverPeerUpdate. A probe runner, registered for the tests under its own
// type, stands in for a subtask and registers what a real one would.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "cluster/runner_registry.h"
#include "common/log_lines.h"
#include "common/scripted_worker_session.h"
#include "common/wait.h"
#include "core/base64.h"
#include "runtime/cutover_gate.h"
#include "expr/udf_language_registry.h"
#include "support/probe_chain.h"
#include "common/subtask_role.h"

namespace rivul::cluster {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedCoordinator;
using testing::WorkerSessionPeer;

// Checks what a real Worker does with deploy, stop, cancel and rescale frames, which the test
// sends as the coordinator over one session while it takes the worker's reports back by message
// kind. A deployed subtask reports that it listens, waits for a PeerUpdate, runs and reports its
// end; the tests break off or steer this path at different points. The probe runner registers
// hooks that write into one process-wide DeployProbe under its mutex, so a test must register the
// runner and reset that state before it deploys a probe. Tasks of another role go to a handler
// that the fixture registers.
constexpr char kDeployProbe[] = "test_probe_source";
using testing::kRole;

// What the probe runner registered and saw, shared with the test.
struct DeployProbe {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::uint32_t> drained;  // parallelisms its drain hook got
  // Holds what the first of the two arm hooks received; the second throws and records nothing.
  std::vector<std::uint64_t> armed;    // checkpoints its first arm hook got
  // Made anew by each probe that starts, and kept here so that a test can read which checkpoint
  // armed it.
  std::shared_ptr<GroupCutoverGate> gate;
  std::vector<std::vector<PeerAddress>> swaps;
  int stops = 0;
  // Not cleared when a probe ends, so a test that deploys a second probe and waits for this flag
  // must set it back to false first.
  bool hooked = false;    // every hook of the running probe is registered
  bool released = false;  // lets a blocking probe end
};
DeployProbe& deploy_probe() {
  static DeployProbe p;
  return p;
}

// Registers, per its chain op's "mode": "end" returns at once; "block" runs
// until cancelled or released.
void register_deploy_probe_runner() {
  // The registry is shared by the whole process and several tests call this function, so the
  // static initializer limits it to one registration.
  static const bool registered = [] {
    RunnerRegistry::default_instance().register_source(kDeployProbe, "int64", [](const RunnerContext& ctx) {
      DeployProbe& p = deploy_probe();
      ctx.register_drain_callbacks({[&p](std::uint32_t parallelism) {
        std::lock_guard lock(p.mutex);
        p.drained.push_back(parallelism);
      }});
      // Two hooks, one of which throws, let a test see that a failing hook neither stops the other
      // nor counts in the acknowledgement: two are registered and one is reported as armed.
      ctx.register_cutover_armed_callbacks({[&p](std::uint64_t id) {
                                              std::lock_guard lock(p.mutex);
                                              p.armed.push_back(id);
                                            },
                                            [](std::uint64_t) { throw std::runtime_error("second arm hook fails"); }});
      RunnerContext::GroupCutoverHooks group;
      // The name that BeginRescale and CutoverPeerUpdate frames use to reach this group.
      group.downstream_op_id = "down";
      {
        std::lock_guard lock(p.mutex);
        p.gate = std::make_shared<GroupCutoverGate>(2);
        group.gate = p.gate;
      }
      // The gate is captured by value, so the swap waits on the gate of its own run without going
      // back to the shared field and its lock.
      group.swap_peers = [&p, gate = group.gate](const std::vector<PeerAddress>& peers) {
        {
          // The lock covers just the recording. Were it held through the wait below, the probe's
          // own loop could not take the mutex to notice a cancel, and the test could not read the
          // swap it waits for.
          std::lock_guard lock(p.mutex);
          p.swaps.push_back(peers);
        }
        p.cv.notify_all();
        // Held as a real swap is: until the gate's branches flush, or the
        // subtask behind the gate is gone. Longer than any wait of the test,
        // so a slow machine never sees it time out.
        return gate->wait_released(120s, {});
      };
      ctx.register_group_cutover_hooks(group);
      RunnerContext::InputRebindHooks rebind;
      rebind.upstream_op_id = "up";
      rebind.arm = [] {};
      rebind.bind_new_input = [](std::uint32_t upstream) {
        // One upstream fails so that a test can see the others bound all the same. Upstream 3, for
        // example, gets port 40003 and the token "token-of-3"; no socket is opened for either.
        if (upstream == 2) throw std::runtime_error("no listener for 2");
        RunnerContext::BoundNewInput bound;
        bound.port = static_cast<std::uint16_t>(40000 + upstream);
        bound.token = "token-of-" + std::to_string(upstream);
        // The flag and its cv are shared by the pump and stop functions, which both outlive this
        // call, so they are held by shared pointers.
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto wake = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
        bound.pump = [stop, wake] {
          std::unique_lock lock(wake->first);
          wake->second.wait(lock, [&] { return stop->load(); });
        };
        bound.stop = [stop, wake] {
          {
            // The flag is set under the mutex so that the pump cannot test it, find it false and
            // then miss the notification before it sleeps.
            std::lock_guard lock(wake->first);
            stop->store(true);
          }
          wake->second.notify_all();
        };
        return bound;
      };
      ctx.register_input_rebind_hooks(rebind);
      ctx.register_stop_callbacks({[&p] {
        {
          std::lock_guard lock(p.mutex);
          ++p.stops;
        }
        p.cv.notify_all();
      }});
      {
        std::lock_guard lock(p.mutex);
        // Set after the last registration, so a test that sees it knows that the stop hook is in
        // place too.
        p.hooked = true;
      }
      p.cv.notify_all();

      // An "end" probe registers its hooks like the others before it returns, which lets a test
      // check that they go away with the subtask.
      if (ctx.chain->ops.front().params.at("mode") == "end") return;
      // Cancelling sets a flag without notifying this cv, so the loop looks again every 20 ms. The
      // fixture has no TearDown that releases probes; they end because of this poll.
      std::unique_lock lock(p.mutex);
      while (!p.released && !ctx.cancelled->load()) p.cv.wait_for(lock, 20ms);
    });
    return true;
  }();
  (void)registered;
}

// Call this while no probe is running. The gate is left as it is, since the next probe replaces it
// when it starts.
void reset_deploy_probe() {
  DeployProbe& p = deploy_probe();
  std::lock_guard lock(p.mutex);
  p.drained.clear();
  p.armed.clear();
  p.swaps.clear();
  p.stops = 0;
  p.hooked = false;
  p.released = false;
}

std::string probe_chain(std::uint32_t index, const std::string& mode) {
  return testing::probe_chain_json(kDeployProbe, index, mode);
}

// The index here is the one the worker reports; it may differ from the index inside the chain
// given as extra_config, which this probe does not read. Another role sends the task to a role
// handler.
DeploymentTask task_of(std::uint32_t index, std::string extra_config, std::string role = kRole) {
  DeploymentTask task;
  task.role = std::move(role);
  task.subtask_idx = index;
  task.extra_config = std::move(extra_config);
  return task;
}

class WorkerDeployTest : public ::testing::Test {
 protected:
  void start(Worker::Config config = {}) {
    config.heartbeat_interval = 200ms;
    config.slots = 8;
    worker_ = std::make_unique<Worker>("w-deploy", "127.0.0.1", config);
    worker_->register_role("echo_role", [this](const DeploymentTask& task) {
      // Thrown before the count goes up, so role_calls_ holds the calls that succeeded.
      if (task.extra_config == "fail") throw std::runtime_error("the role handler failed");
      role_calls_.fetch_add(1);
    });
    session_ = testing::connect_worker(*worker_, coordinator_);
    ASSERT_TRUE(session_);
  }

  // The message passed in carries extras such as udf_specs; its job and tasks are overwritten.
  // Nothing is awaited here, so a test takes the SubtaskListening itself and then sends the
  // PeerUpdate.
  void deploy(std::uint64_t job, std::vector<DeploymentTask> tasks, DeployMsg msg = {}) {
    msg.job_id = job;
    msg.tasks = std::move(tasks);
    ASSERT_TRUE(session_->send(MessageKind::Deploy, msg));
  }
  // Takes the next report whichever job it belongs to, and returns empty when none comes in time.
  std::optional<SubtaskFinishedMsg> finished(std::chrono::milliseconds timeout = 30s) {
    return session_->take(MessageKind::SubtaskFinished, decode_subtask_finished, timeout);
  }
  std::optional<SubtaskListeningMsg> listening(std::chrono::milliseconds timeout = 30s) {
    return session_->take(MessageKind::SubtaskListening, decode_subtask_listening, timeout);
  }
  // Releases every waiting subtask of the job.
  void release_peers(std::uint64_t job) { ASSERT_TRUE(session_->send(MessageKind::PeerUpdate, PeerUpdateMsg{job, {}, 0})); }

  const std::int64_t since_ = testing::wall_ms();
  ScriptedCoordinator coordinator_;
  std::unique_ptr<Worker> worker_;
  std::unique_ptr<WorkerSessionPeer> session_;
  // Atomic because the handler runs on the worker's side while the test reads the count.
  std::atomic<int> role_calls_{0};
};

TEST_F(WorkerDeployTest, AFailedAssemblyIsReportedWithItsText) {
  start();
  OperatorChainSpec unknown_channel;
  unknown_channel.ops = {ChainOp{"m", "identity_int64", "", "", OperatorKind::operator_, "int64", "int64", 1, {}, {}}};
  // The operator takes int64 but its input edge carries "bytes". This is found before the subtask
  // listens, so no PeerUpdate is needed for the failure.
  unknown_channel.input_edges = {SubtaskEdge{kRole, 0, "bytes", 0, {}, 0}};
  OperatorChainSpec no_ops;
  // A fused source does not count as an op: with ops empty, the chain is refused.
  no_ops.fused_source = ChainOp{"s", "int64_range_source", "", "", OperatorKind::source, "int64", "int64", 1, {}, {}};
  OperatorChainSpec lonely_join;
  lonely_join.ops = {ChainOp{"j", "int64_int64_match_join", "", "", OperatorKind::join, "int64", "string", 1, {}, {}}};
  lonely_join.input_edges = {SubtaskEdge{kRole, 5, "int64", 0, {}, 0}};
  OperatorChainSpec missing_peer;
  missing_peer.ops = {ChainOp{"s", "int64_range_source", "", "", OperatorKind::source, "int64", "int64", 1, {}, {}}};
  // The edge leads to subtask 9, and release_peers sends an empty peer list, so its address cannot
  // be resolved.
  missing_peer.output_groups = {SubtaskOutputGroup{SubtaskOutputGroup::Mode::forward, {SubtaskEdge{kRole, 9, "int64", 0, {}, 0}}, "", "", "", 0}};
  OperatorChainSpec mixed_chain;
  // The first op gives strings and the second takes int64, so the mismatch is reported at index 1,
  // the op that cannot take its input.
  mixed_chain.ops = {ChainOp{"a", "int64_to_string", "", "", OperatorKind::operator_, "int64", "string", 1, {}, {}},
                     ChainOp{"b", "multiply_int64", "", "", OperatorKind::operator_, "int64", "int64", 1, {}, {}}};
  OperatorChainSpec sink_in_chain;
  sink_in_chain.ops = {ChainOp{"a", "identity_int64", "", "", OperatorKind::operator_, "int64", "int64", 1, {}, {}},
                       ChainOp{"b", "file_int64_sink", "", "", OperatorKind::sink, "int64", "int64", 1, {}, {}}};
  OperatorChainSpec string_pair;
  // The string and bytes channels pass the checks that come earlier, so the failure is the missing
  // factory for this name.
  string_pair.ops = {ChainOp{"x", "test_no_such_op", "", "", OperatorKind::operator_, "string", "bytes", 1, {}, {}}};
  string_pair.input_edges = {SubtaskEdge{kRole, 0, "string", 0, {}, 0}};
  const std::string long_text(1000, 'x');

  struct Case {
    const char* name;
    std::string spec;
    bool listens;  // it fails after its SubtaskListening and PeerUpdate
    // Left empty for the long text, where just the end of the message is compared and the parser's
    // own wording is left open.
    std::string error;
  };
  const std::vector<Case> cases{
      {"two bytes", "{}", false,
       "generic subtask: planner chain spec failed to parse (OperatorChainSpec::from_json: missing 'ops' array); "
       "extra_config[2 bytes] begins: {}"},
      {"long text", long_text, false, ""},
      {"no ops", no_ops.to_json(), false, "generic subtask: chain has no ops"},
      {"unknown channel", unknown_channel.to_json(), false, "generic subtask: unsupported in_channel for edge"},
      {"join with one input", lonely_join.to_json(), true, "generic subtask: join needs >= 2 input edges, got 1"},
      {"missing peer", missing_peer.to_json(), true, "generic subtask: missing resolved peer for edge"},
      {"channel mismatch", mixed_chain.to_json(), true, "generic subtask: chain channel type mismatch at index 1"},
      {"sink in a chain", sink_in_chain.to_json(), true, "generic subtask: chained ops must all be Operator kind"},
      {"no factory", string_pair.to_json(), true,
       "generic subtask: operator factory not found for 'test_no_such_op' (in=string, out=bytes)"},
  };
  // Counted up before each deploy, so the cases run as jobs 101 to 109 and a report left over from
  // an earlier case would show by its job id.
  std::uint64_t job = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deploy(++job, {task_of(0, c.spec)});
    // A spec that fails this late is refused only after the wait for peers, so the test has to let
    // the subtask through; the others report their end straight away.
    if (c.listens) {
      ASSERT_TRUE(listening());
      release_peers(job);
    }
    const auto done = finished();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->job_id, job);
    EXPECT_EQ(done->worker_id, "w-deploy");
    EXPECT_TRUE(done->had_error);
    // Neither flag is set: these failures are reported as plain errors.
    EXPECT_FALSE(done->fatal);
    EXPECT_FALSE(done->transport_only);
    if (!c.error.empty()) {
      EXPECT_EQ(done->error, c.error);
    } else {
      // The message gives the full length, 1000 bytes, but quotes no more than the first 256 of
      // them.
      const std::string shown = "begins: " + long_text.substr(0, 256);
      EXPECT_EQ(done->error.substr(done->error.size() - shown.size()), shown);
      EXPECT_NE(done->error.find("; extra_config[1000 bytes] begins: "), std::string::npos) << done->error;
    }
    EXPECT_FALSE(session_->has(MessageKind::SubtaskListening)) << "nothing else was reported";
  }
  EXPECT_TRUE(worker_->await_all_tasks(20s));
  // A failed subtask must leave nothing behind, neither a task thread nor an entry in the
  // snapshot.
  EXPECT_TRUE(worker_->snapshot_subtasks().empty());
}

TEST_F(WorkerDeployTest, ASubtaskWaitsForItsPeersUntilTheTimeoutAndAReplacedDeployStopsWaiting) {
  Worker::Config config;
  config.peer_update_timeout = 400ms;
  start(config);
  register_deploy_probe_runner();
  reset_deploy_probe();

  // Without a PeerUpdate: listening with no ports, then the timeout.
  const auto deployed = std::chrono::steady_clock::now();
  deploy(1, {task_of(0, probe_chain(0, "end"))});
  const auto listen = listening();
  ASSERT_TRUE(listen);
  EXPECT_TRUE(listen->ports.empty());
  EXPECT_EQ(listen->host, "127.0.0.1");
  const auto timed_out = finished();
  ASSERT_TRUE(timed_out);
  // The clock started before the Deploy was sent, so a slow machine can only lengthen the measured
  // time and the lower bound holds.
  EXPECT_GE(std::chrono::steady_clock::now() - deployed, 400ms);
  EXPECT_EQ(timed_out->error, "generic subtask: cancelled or peer-update timed out");

  // A second Deploy of a waiting subtask: the first stops waiting at once.
  config.peer_update_timeout = 30s;
  session_.reset();
  worker_.reset();
  start(config);
  deploy(2, {task_of(0, probe_chain(0, "end"))});
  ASSERT_TRUE(listening());
  // The subtask has reported that it listens but has no peers yet, which the snapshot shows as
  // "pending".
  EXPECT_EQ(worker_->snapshot_subtasks().at(0).state, "pending");
  // The same job and index again, which makes this a replacement and not a second subtask.
  deploy(2, {task_of(0, probe_chain(0, "end"))});
  const auto replaced = finished(20s);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->error, "generic subtask: cancelled or peer-update timed out");
  // This belongs to the second deploy. Messages are taken by kind, so it does not matter whether
  // it was sent before or after the end of the first.
  ASSERT_TRUE(listening());
  // The new entry is the one a PeerUpdate reaches.
  release_peers(2);
  const auto ran = finished();
  ASSERT_TRUE(ran);
  EXPECT_FALSE(ran->had_error) << ran->error;
  EXPECT_TRUE(worker_->await_all_tasks(20s));
}

TEST_F(WorkerDeployTest, AnyPeerUpdateOfTheJobReleasesEveryWaitingSubtaskAndCancelJobEndsTheWaits) {
  start();
  register_deploy_probe_runner();
  reset_deploy_probe();
  deploy(3, {task_of(0, probe_chain(0, "end")), task_of(1, probe_chain(1, "end"))});
  ASSERT_TRUE(listening());
  ASSERT_TRUE(listening());
  // Names subtask 0 alone, yet both subtasks must finish without an error.
  PeerUpdateMsg update{3, {TaskPeers{kRole, 0, {}}}, 0};
  ASSERT_TRUE(session_->send(MessageKind::PeerUpdate, update));
  for (int i = 0; i < 2; ++i) {
    const auto done = finished();
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->had_error) << done->error;
  }

  deploy(4, {task_of(0, probe_chain(0, "end")), task_of(1, probe_chain(1, "end"))});
  ASSERT_TRUE(listening());
  ASSERT_TRUE(listening());
  // A cancel has the same body as StopSubtasks; the message kind tells them apart.
  ASSERT_TRUE(session_->send(MessageKind::CancelJob, StopSubtasksMsg{4, 0}));
  for (int i = 0; i < 2; ++i) {
    const auto done = finished(20s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->error, "generic subtask: cancelled or peer-update timed out");
  }
}

// A test language that records what it is asked to load.
struct RecordedFunction {
  UdfLanguageRegistry::FunctionDecl decl;
};
std::vector<RecordedFunction>& loaded_functions() {
  static std::vector<RecordedFunction> loaded;
  return loaded;
}

TEST_F(WorkerDeployTest, EveryTaskRegistersTheJobsFunctionsFirstAndOtherRolesRunTheirHandlers) {
  start();
  // Static, like the list it guards: the loader below stays in the global registry after the test
  // has ended and must not refer to locals.
  static std::mutex loaded_mutex;
  UdfLanguageRegistry::global().register_language(
      "test_lang",
      [](const UdfLanguageRegistry::FunctionDecl& decl) {
        std::lock_guard lock(loaded_mutex);
        loaded_functions().push_back({decl});
      },
      {});
  // Packs one function and varies just what the cases need: an argument type, a module text and a
  // language, each of which can make the registration fail.
  const auto spec = [](std::string arg_type, std::string module, std::string language = "test_lang") {
    UdfSpec udf;
    udf.name = "twice";
    udf.language = std::move(language);
    udf.arg_names = {"x"};
    udf.arg_types = {std::move(arg_type)};
    udf.return_type = "double";
    udf.definitions = {"x * 2"};
    udf.module_b64 = std::move(module);
    udf.kind = "aggregate";
    return pack_udf_specs({udf});
  };
  struct Case {
    const char* name;
    std::string role;
    std::string config;
    std::string udfs;
    std::string error;
  };
  const std::vector<Case> cases{
      {"functions, then the handler", "echo_role", "", spec("int64", base64_encode("\x01\x02module")), ""},
      {"invalid module", "echo_role", "", spec("int64", "!!"),
       "UDF deploy: invalid base64 module payload for 'twice'"},
      {"unsupported type", "echo_role", "", spec("bool", ""), "UDF deploy: unsupported wire type name 'bool'"},
      {"unknown language", "echo_role", "", spec("int64", "", "nowhere"),
       "CREATE FUNCTION: no loader registered for LANGUAGE 'nowhere' (is the impl built? e.g. wasm needs "
       "-DRIVUL_WITH_WASM=ON)"},
      {"no handler", "nobody", "", "", "no handler registered for role 'nobody'"},
      {"handler throws", "echo_role", "fail", "", "the role handler failed"},
  };
  std::uint64_t job = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(loaded_mutex);
      loaded_functions().clear();
    }
    // The counter runs on through the cases, so each one compares the difference: 1 for success
    // and 0 for an error, including the handler that throws.
    const int calls = role_calls_.load();
    DeployMsg msg;
    msg.udf_specs = c.udfs;
    deploy(++job, {task_of(7, c.config, c.role)}, msg);
    const auto done = finished();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->role, c.role);
    EXPECT_EQ(done->subtask_index, 7u);
    EXPECT_EQ(done->had_error, !c.error.empty());
    EXPECT_EQ(done->error, c.error);
    EXPECT_EQ(role_calls_.load() - calls, c.error.empty() ? 1 : 0);
  }
  // The first case's declaration as the language saw it.
  {
    std::lock_guard lock(loaded_mutex);
    // The table has loaded functions too; starting from an empty list makes the size of 1 below
    // stand for this deploy alone.
    loaded_functions().clear();
  }
  DeployMsg msg;
  // The escape \x02 ends at the "m", which is not a hex digit; a letter from a to f in its place
  // would become part of the escape.
  msg.udf_specs = spec("int64", base64_encode("\x01\x02module"));
  deploy(300, {task_of(1, "", "echo_role")}, msg);
  ASSERT_TRUE(finished());
  // Held to the end of the test, because decl refers into the list that the loader writes to.
  std::lock_guard lock(loaded_mutex);
  ASSERT_EQ(loaded_functions().size(), 1u);
  const auto& decl = loaded_functions()[0].decl;
  EXPECT_EQ(decl.name, "twice");
  EXPECT_EQ(decl.param_names, std::vector<std::string>{"x"});
  ASSERT_EQ(decl.param_types.size(), 1u);
  // The names in the spec arrive as column types: "int64" as int64 and "double" as float64.
  EXPECT_TRUE(decl.param_types[0]->Equals(*columnar::int64()));
  ASSERT_NE(decl.return_type, nullptr);
  EXPECT_TRUE(decl.return_type->Equals(*columnar::float64()));
  EXPECT_EQ(decl.definitions, std::vector<std::string>{"x * 2"});
  // The loader gets the decoded bytes, not the base64 text that travelled in the spec.
  EXPECT_EQ(std::string(decl.module.begin(), decl.module.end()), "\x01\x02module");
  EXPECT_TRUE(decl.is_aggregate);
}

TEST_F(WorkerDeployTest, StopSubtasksRunsTheStopHooksOfRunningSourcesOnly) {
  start();
  register_deploy_probe_runner();
  reset_deploy_probe();
  deploy(5, {task_of(0, probe_chain(0, "end"))});
  ASSERT_TRUE(listening());
  release_peers(5);
  ASSERT_TRUE(finished());
  ASSERT_TRUE(session_->send(MessageKind::StopSubtasks, StopSubtasksMsg{5, 0}));
  const std::string none =
      "job_id=5: stopping 0 source subtask(s); each will run its end-of-input path and take a final checkpoint";
  // The worker handles the frame in its own time and sends no answer to it, so the test polls the
  // log.
  EXPECT_TRUE(testing::wait_until([&] { return testing::logged(since_, "worker.stop", none); }, 20s));
  {
    std::lock_guard lock(deploy_probe().mutex);
    EXPECT_EQ(deploy_probe().stops, 0) << "the source had ended: its hook went with it";
  }

  {
    std::lock_guard lock(deploy_probe().mutex);
    deploy_probe().hooked = false;  // job 5's probe has ended
  }
  deploy(6, {task_of(0, probe_chain(0, "block"))});
  ASSERT_TRUE(listening());
  release_peers(6);
  // The stop hook is registered last: a stop sent before it finds no hook.
  {
    std::unique_lock lock(deploy_probe().mutex);
    // Without this wait the stop could arrive while the probe is still registering, and it would
    // find nothing to run.
    ASSERT_TRUE(deploy_probe().cv.wait_for(lock, 20s, [] { return deploy_probe().hooked; }));
  }
  ASSERT_TRUE(session_->send(MessageKind::StopSubtasks, StopSubtasksMsg{6, 0}));
  {
    std::unique_lock lock(deploy_probe().mutex);
    ASSERT_TRUE(deploy_probe().cv.wait_for(lock, 20s, [] { return deploy_probe().stops == 1; }));
    // The probe's stop hook only counts, so the test has to end the probe itself. No notification
    // is needed, as the probe looks at the flag every 20 ms.
    deploy_probe().released = true;
  }
  EXPECT_TRUE(testing::logged(since_, "worker.stop",
                              "job_id=6: stopping 1 source subtask(s); each will run its end-of-input path and take a "
                              "final checkpoint"));
  ASSERT_TRUE(finished());
}

TEST_F(WorkerDeployTest, RescaleFramesDriveTheHooksARunningSubtaskRegistered) {
  start();
  register_deploy_probe_runner();
  reset_deploy_probe();
  // The frames below address this subtask by the task's index 3; the 0 inside the chain plays no
  // part.
  deploy(7, {task_of(3, probe_chain(0, "block"))});
  ASSERT_TRUE(listening());
  release_peers(7);
  // Two arm hooks and a drain hook under "probe", the gate's arm hook and
  // the group under "down", the rebind's arm hook and the rebind under "up".
  ASSERT_TRUE(testing::wait_until([&] { return worker_->registration_count(7) == 7; }, 20s))
      << worker_->registration_count(7);

  // Checkpoint 0: the drain hooks get the parallelism; nothing is acked.
  ASSERT_TRUE(session_->send(MessageKind::BeginRescale, BeginRescaleMsg{7, "probe", 4, 0, 0}));
  // Checkpoint 7: every arm hook of the op runs; the throwing one is not counted.
  ASSERT_TRUE(session_->send(MessageKind::BeginRescale, BeginRescaleMsg{7, "probe", 4, 7, 0}));
  auto ack = session_->take(MessageKind::BeginRescaleAck, decode_begin_rescale_ack);
  ASSERT_TRUE(ack);
  // The first acknowledgement to arrive already reports one armed hook, so the frame for
  // checkpoint 0 sent none before it.
  EXPECT_EQ(*ack, (BeginRescaleAckMsg{7, "probe", "w-deploy", 1, 0, 0, 0}));
  {
    std::lock_guard lock(deploy_probe().mutex);
    // Frames of a session take effect in the order they were sent, so the drain has happened by
    // the time of this acknowledgement.
    EXPECT_EQ(deploy_probe().drained, std::vector<std::uint32_t>{4}) << "the drain came before the ack";
    EXPECT_EQ(deploy_probe().armed, std::vector<std::uint64_t>{7});
  }
  // The group's gate: armed by the first checkpoint, counted in the ack.
  ASSERT_TRUE(session_->send(MessageKind::BeginRescale, BeginRescaleMsg{7, "down", 2, 9, 0}));
  ASSERT_TRUE(session_->send(MessageKind::BeginRescale, BeginRescaleMsg{7, "down", 2, 11, 0}));
  ack = session_->take(MessageKind::BeginRescaleAck, decode_begin_rescale_ack);
  ASSERT_TRUE(ack);
  // One arm hook and one group: the gate is counted in both numbers.
  EXPECT_EQ(*ack, (BeginRescaleAckMsg{7, "down", "w-deploy", 1, 1, 0, 0}));
  // Clears the answer for checkpoint 11, so that the next one taken is that for "nobody".
  ASSERT_TRUE(session_->take(MessageKind::BeginRescaleAck, decode_begin_rescale_ack));
  // The second frame, for 11, was acknowledged but did not move the gate from 9.
  EXPECT_EQ(deploy_probe().gate->armed_checkpoint(), 9u);
  ASSERT_TRUE(session_->send(MessageKind::BeginRescale, BeginRescaleMsg{7, "nobody", 2, 5, 0}));
  ack = session_->take(MessageKind::BeginRescaleAck, decode_begin_rescale_ack);
  ASSERT_TRUE(ack);
  // An op that has no hooks here is still answered, with zeros, so the sender need not wait for a
  // timeout.
  EXPECT_EQ(*ack, (BeginRescaleAckMsg{7, "nobody", "w-deploy", 0, 0, 0, 0}));

  // Rebinding upstream subtasks 2 and 3, 2 failing: one port, with its token.
  ASSERT_TRUE(session_->send(MessageKind::CutoverRebind, CutoverRebindMsg{7, "up", kRole, {2, 3}, 0}));
  const auto rebound = listening();
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->role, kRole);
  // The index of the rebound subtask itself; the upstream it now listens for is the 3 inside the
  // port entry.
  EXPECT_EQ(rebound->subtask_index, 3u);
  EXPECT_EQ(rebound->ports, (std::vector<SubtaskListeningMsg::EdgePort>{{kRole, 3, 40003, "token-of-3"}}));
  EXPECT_TRUE(testing::wait_until(
      [&] { return testing::logged(since_, "worker.rescale", "cutover rebind job_id=7 op_id=up tasks=1 listeners_bound=1"); },
      20s));
  EXPECT_TRUE(testing::logged(since_, "worker.rescale",
                              "cutover rebind failed to bind a listener for upstream idx 2 of op 'up': no listener for 2"));

  // A swap held past the coordinator's lease: the session stays up, and a
  // CancelJob meanwhile ends the subtask at once, and with it the swap.
  const std::vector<PeerAddress> peers{{kRole, 8, "127.0.0.1", 4100, "t8"}};
  // Addresses two subtasks, of which this worker runs only 3. The log line checked at the end
  // therefore says addressed=2 but registered=1.
  CutoverPeerUpdateMsg swap{7, "down", {TaskPeers{kRole, 4, {}}, TaskPeers{kRole, 3, peers}}, 0};
  ASSERT_TRUE(session_->send(MessageKind::CutoverPeerUpdate, swap));
  {
    std::unique_lock lock(deploy_probe().mutex);
    // The hook records its peers before it blocks, so seeing them means that the swap has begun
    // and is now waiting at the gate.
    ASSERT_TRUE(deploy_probe().cv.wait_for(lock, 20s, [] { return deploy_probe().swaps.size() == 1; }));
    EXPECT_EQ(deploy_probe().swaps[0], peers);
  }
  // Read after the swap has begun, so the heartbeats counted from here were answered while it was
  // held.
  const std::uint64_t answered = session_->heartbeats_answered();
  // 18 heartbeats at 200 ms: longer than the 3000 ms lease.
  ASSERT_TRUE(testing::wait_until([&] { return session_->heartbeats_answered() >= answered + 18; }, 20s));
  EXPECT_EQ(testing::count_logged(since_, "worker.rescale", "cutover peer update applied"), 0u) << "still held";
  EXPECT_EQ(testing::count_logged(since_, "worker.connection", "control session ended"), 0u);

  const auto cancelled = std::chrono::steady_clock::now();
  ASSERT_TRUE(session_->send(MessageKind::CancelJob, StopSubtasksMsg{7, 0}));
  const auto done = finished(20s);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->had_error) << done->error;
  // The hook would wait 120 s at the gate, so an end within 10 s shows that the cancel reached the
  // subtask despite the held swap.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 10s);
  const std::string applied =
      "cutover peer update applied job_id=7 op_id=down groups=0/1 (registered=1, addressed=2)";
  EXPECT_TRUE(testing::wait_until([&] { return testing::logged(since_, "worker.rescale", applied); }, 20s));
  // The end of the subtask takes its hooks with it, from seven down to none.
  EXPECT_EQ(worker_->registration_count(7), 0u);
}

}  // namespace
}  // namespace rivul::cluster
