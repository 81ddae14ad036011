// The assembly of a planned subtask ("__rivul_subtask") on its task thread:
// the chain spec, one listening inbound bridge per input edge reported in
// SubtaskListening, the wait for the peers' addresses, the output groups
// with their peers, then one of three ways to the running graph: a
// registered subtask runner handed a filled RunnerContext, a chain assembled
// op by op through the graph builders and the channels' type operations, or
// a single operator built from its factory for the built-in channels.
// Every failure is a std::runtime_error beginning "generic subtask: ".

#include <algorithm>
#include <any>

#include "capture/capture.h"
#include "cluster/built_in_factories.h"
#include "cluster/dag_builder_registry.h"
#include "plugin/job_bundle.h"
#include "cluster/job_planner.h"
#include "cluster/key_extractor_registry.h"
#include "cluster/operator_registry.h"
#include "cluster/runner_registry.h"
#include "cluster/side_output_attacher_registry.h"
#include "cluster/type_registry.h"
#include "cluster/typed_wiring.h"
#include "ha/checkpoint_markers.h"
#include "control/command_messages.h"
#include "control/message_codec.h"
#include "control/worker_messages.h"
#include "events/protocol_trace.h"
#include "logging/logging.h"
#include "metrics/metrics_registry.h"
#include "operators/operator_base.h"
#include "operators/sink_operator.h"
#include "operators/source_operator.h"
#include "plugin/subtask_run.h"
#include "runtime/dag.h"
#include "runtime/local_executor.h"
#include "state/state_backend_factory.h"
#include "worker/worker.h"

namespace rivul::cluster {

namespace {

constexpr std::uint64_t kSubtaskChannelCapacity = 1024;
// Limits how much of a bad chain spec goes into the error: a 1000-byte spec is reported as 1000
// bytes with its first 256 shown.
constexpr std::size_t kShownChainSpecBytes = 256;

// Returns the error instead of throwing it, so each call site has a visible throw and the compiler
// knows that control ends there.
std::runtime_error subtask_error(const std::string& text) { return std::runtime_error("generic subtask: " + text); }

// The job's registries: its bundle's, or the process-wide ones.
struct JobRegistries {
  const TypeRegistry* types = &TypeRegistry::default_instance();
  const RunnerRegistry* runners = &RunnerRegistry::default_instance();
  // The only registry without a process-wide default: it stays null unless the job has a bundle.
  const KeyExtractorRegistry* key_extractors = nullptr;
  const SideOutputAttacherRegistry* side_outputs = &SideOutputAttacherRegistry::default_instance();
  const OperatorRegistry* operators = &OperatorRegistry::default_instance();
  const DagBuilderRegistry* dag_builders = &DagBuilderRegistry::default_instance();
};

// Turns any parser exception into the subtask's own error form, with the parser's text, the full
// length and the beginning of the spec.
OperatorChainSpec parse_chain(const std::string& text) {
  try {
    return OperatorChainSpec::from_json(text);
  } catch (const std::exception& e) {
    throw subtask_error("planner chain spec failed to parse (" + std::string(e.what()) + "); extra_config[" +
                        std::to_string(text.size()) + " bytes] begins: " + text.substr(0, kShownChainSpecBytes));
  }
}

// The resolved form of every output group, its edges' peers in edge order.
std::vector<ResolvedOutputGroup> resolve_output_groups(const OperatorChainSpec& chain,
                                                       const std::vector<PeerAddress>& peers) {
  // The result keeps the order of chain.output_groups, and each group's peers keep the order of
  // its edges, so position i in one matches position i in the other.
  std::vector<ResolvedOutputGroup> resolved;
  resolved.reserve(chain.output_groups.size());
  for (const SubtaskOutputGroup& group : chain.output_groups) {
    ResolvedOutputGroup out;
    out.mode = group.mode;
    out.key_extractor_fn = group.key_extractor_fn;
    out.side_output_tag = group.side_output_tag;
    // The first edge's channel stands for the whole group. A group without edges gets an empty
    // channel type and no peers.
    out.channel_type = group.edges.empty() ? std::string() : group.edges.front().channel_type;
    out.downstream_op_id = group.downstream_op_id;
    out.downstream_max_parallelism = group.downstream_max_parallelism;
    out.peers.reserve(group.edges.size());
    for (const SubtaskEdge& edge : group.edges) {
      // An edge finds its peer by role and subtask index together; if the list held two such
      // peers, the first would be taken.
      const auto match = std::find_if(peers.begin(), peers.end(), [&](const PeerAddress& p) {
        return p.role == edge.peer_role && p.subtask_idx == edge.peer_subtask_idx;
      });
      // One unresolved edge fails the whole subtask. Skipping it would shift the later peers out
      // of step with their edges.
      if (match == peers.end()) throw subtask_error("missing resolved peer for edge");
      out.peers.push_back(*match);
    }
    resolved.push_back(std::move(out));
  }
  return resolved;
}

// Left and right channels of a co-operator's input edges.
std::pair<std::string, std::string> co_operator_channels(const OperatorChainSpec& chain) {
  std::string left;
  std::string right;
  // The first edge sets the left channel and the first edge of a different type sets the right.
  // Edges int64, int64, string give (int64, string).
  for (const SubtaskEdge& edge : chain.input_edges) {
    if (left.empty()) {
      left = edge.channel_type;
    } else if (right.empty() && edge.channel_type != left) {
      right = edge.channel_type;
    }
  }
  if (left.empty()) throw subtask_error("co_operator has no input edges");
  // When all edges share one type, both sides get it: int64, int64 gives (int64, int64).
  if (right.empty()) right = left;
  return {left, right};
}

// The runner of the chain's only op, when one is registered.
std::shared_ptr<const SubtaskRunner> find_runner(const OperatorChainSpec& chain, const RunnerRegistry& runners) {
  // Looks at the first op only, so the caller must already know that the chain holds exactly one.
  const ChainOp& op = chain.ops.front();
  switch (op.kind) {
    case OperatorKind::source:
      return runners.find_source(op.type, op.out_channel);
    case OperatorKind::operator_:
      return runners.find_operator(op.type, op.in_channel, op.out_channel);
    case OperatorKind::sink:
      return runners.find_sink(op.type, op.in_channel);
    case OperatorKind::join:
      if (chain.input_edges.size() < 2)
        throw subtask_error("join needs >= 2 input edges, got " + std::to_string(chain.input_edges.size()));
      // A join takes its sides from the first two input edges by position. The co-operator below
      // scans all edges for a second type instead.
      return runners.find_join(op.type, chain.input_edges[0].channel_type, chain.input_edges[1].channel_type,
                               op.out_channel);
    case OperatorKind::co_operator: {
      if (chain.input_edges.size() < 2) {
        throw subtask_error("co_operator needs >= 2 input edges, got " +
                            std::to_string(chain.input_edges.size()));
      }
      const auto [left, right] = co_operator_channels(chain);
      return runners.find_co_operator(op.type, left, right, op.out_channel);
    }
  }
  // Reached only by a kind that the switch does not name. The caller reads null as "no runner" and
  // goes on to the factory path.
  return nullptr;
}

// Parallelism is a separate argument because callers differ: a single or fused op passes its own,
// while the ops inside a chain are built with 1.
plugin::BuildContext build_context(const ChainOp& op, std::uint32_t subtask_index, std::uint32_t parallelism) {
  plugin::BuildContext ctx;
  ctx.params = op.params;
  ctx.subtask_index = subtask_index;
  ctx.parallelism = parallelism;
  return ctx;
}

// The built-in channel's operations, with its built-in codec and batcher.
std::shared_ptr<const TypeOps> built_in_channel(const std::string& channel) {
  // Looks in the process-wide registry even when the job has a bundle, because only the
  // single-operator path with its built-in channels comes here.
  auto ops = TypeRegistry::default_instance().find(channel);
  if (!ops) throw subtask_error("channel '" + channel + "' is not registered");
  return ops;
}

// Runs a graph built here: no checkpoints, the subtask's cancel token.
void run_plain_graph(Dag dag, const std::shared_ptr<std::atomic<bool>>& token) {
  // Apart from the cancel token, the configuration keeps its defaults. The same token goes to the
  // executor and to the function that waits for completion.
  JobConfig config;
  config.external_cancel = token;
  LocalExecutor executor(std::move(dag), std::move(config));
  plugin::detail::run_subtask_to_completion(executor, token);
}

// The cast from void is unchecked, so T has to be the type the factory built. run_single_op_path
// ensures this by choosing T from the op's out_channel.
template <typename T>
void run_single_source(const std::shared_ptr<void>& built, const ChainOp& op, const OperatorChainSpec& chain,
                       const std::vector<ResolvedOutputGroup>& groups, const std::shared_ptr<std::atomic<bool>>& token) {
  Dag dag(kSubtaskChannelCapacity);
  const StageHandle<T> stage = dag.add_source(std::static_pointer_cast<Source<T>>(built));
  attach_fixed_output_groups<T>(dag, stage, groups, *built_in_channel(op.out_channel), chain.output_routing,
                                chain.output_selector_fn);
  run_plain_graph(std::move(dag), token);
}

// As with the source, the cast is unchecked and T must follow the op's in_channel.
template <typename T>
void run_single_sink(const std::shared_ptr<void>& built, const ChainOp& op,
                     const std::vector<std::shared_ptr<void>>& bridges, const std::shared_ptr<std::atomic<bool>>& token) {
  auto sink = std::static_pointer_cast<Sink<T>>(built);
  // The op's id stands in for an empty uid: uid "" with id "op-3" gives the sink the uid "op-3".
  // It is set before the sink joins the graph.
  sink->set_uid(op.uid.empty() ? op.id : op.uid);
  Dag dag(kSubtaskChannelCapacity);
  const StageHandle<T> input = build_typed_input_stage<T>(dag, bridges, nullptr, nullptr, {});
  dag.add_sink(input, std::move(sink));
  run_plain_graph(std::move(dag), token);
}

// One operator between its input bridges and its output groups.
template <typename In, typename Out>
void run_operator_dispatch(const std::vector<std::shared_ptr<void>>& bridges,
                           const std::shared_ptr<Operator<In, Out>>& op, const std::vector<ResolvedOutputGroup>& groups,
                           const TypeOps& out_ops, OperatorChainSpec::OutputRouting routing,
                           const std::string& selector, const std::shared_ptr<std::atomic<bool>>& token) {
  Dag dag(kSubtaskChannelCapacity);
  const StageHandle<In> input = build_typed_input_stage<In>(dag, bridges, nullptr, nullptr, {});
  const StageHandle<Out> stage = dag.add_operator<In, Out>(input, op, nullptr);
  attach_fixed_output_groups<Out>(dag, stage, groups, out_ops, routing, selector);
  run_plain_graph(std::move(dag), token);
}

// Only recovers the typed operator from the void pointer and passes on the chain's routing. In and
// Out must match the channels its factory was found under, since nothing checks the cast.
template <typename In, typename Out>
void run_single_operator(const std::shared_ptr<void>& built, const ChainOp& op, const OperatorChainSpec& chain,
                         const std::vector<std::shared_ptr<void>>& bridges,
                         const std::vector<ResolvedOutputGroup>& groups,
                         const std::shared_ptr<std::atomic<bool>>& token) {
  run_operator_dispatch<In, Out>(bridges, std::static_pointer_cast<Operator<In, Out>>(built), groups,
                                 *built_in_channel(op.out_channel), chain.output_routing, chain.output_selector_fn,
                                 token);
}

// The single-operator path: one source, operator or sink without a runner,
// made by its factory, for the "int64" and "string" channels.
void run_single_op_path(const OperatorChainSpec& chain, const JobRegistries& registries,
                        const std::vector<std::shared_ptr<void>>& bridges,
                        const std::vector<ResolvedOutputGroup>& groups,
                        const std::shared_ptr<std::atomic<bool>>& token) {
  // Expects a chain of exactly one op that find_runner had no runner for.
  const ChainOp& op = chain.ops.front();
  const plugin::BuildContext ctx = build_context(op, chain.subtask_idx_in_op, op.parallelism);
  if (op.kind == OperatorKind::source) {
    const auto factory = registries.operators->find_source(op.type, op.out_channel);
    // The factory and the peers are checked before build(), so neither failure leaves a half-used
    // source behind.
    if (!factory) throw subtask_error("source factory not found for '" + op.type + "'");
    if (groups.empty()) throw subtask_error("source has no resolved peers");
    const std::shared_ptr<void> built = factory->build(ctx);
    // The channel name is what selects the C++ type for the unchecked cast, so each name must be
    // paired with the type its factories produce.
    if (op.out_channel == "int64") return run_single_source<std::int64_t>(built, op, chain, groups, token);
    if (op.out_channel == "string") return run_single_source<std::string>(built, op, chain, groups, token);
    throw subtask_error("unsupported source out_channel '" + op.out_channel + "'");
  }
  if (op.kind == OperatorKind::sink) {
    const auto factory = registries.operators->find_sink(op.type, op.in_channel);
    if (!factory) throw subtask_error("sink factory not found for '" + op.type + "'");
    if (bridges.empty()) throw subtask_error("sink has no input bridges");
    const std::shared_ptr<void> built = factory->build(ctx);
    if (op.in_channel == "int64") return run_single_sink<std::int64_t>(built, op, bridges, token);
    if (op.in_channel == "string") return run_single_sink<std::string>(built, op, bridges, token);
    throw subtask_error("unsupported sink in_channel '" + op.in_channel + "'");
  }
  // A join has no factory fallback: it runs only through a registered runner, and a type without
  // one ends here with a message that says so.
  if (op.kind == OperatorKind::join) {
    throw subtask_error("unknown join op type '" + op.type +
                        "' (no SubtaskRunner registered via RunnerRegistry::register_join)");
  }
  const auto factory = registries.operators->find_operator(op.type, op.in_channel, op.out_channel);
  if (!factory) {
    throw subtask_error("operator factory not found for '" + op.type + "' (in=" + op.in_channel +
                        ", out=" + op.out_channel + ")");
  }
  if (bridges.empty()) throw subtask_error("operator has no input bridges");
  if (groups.empty()) throw subtask_error("operator has no resolved output peers");
  const std::shared_ptr<void> built = factory->build(ctx);
  // The four flags cover the four pairings of int64 and string. Any other channel on either side
  // leaves its flags false and falls through to the final error.
  const bool in_int = op.in_channel == "int64";
  const bool in_string = op.in_channel == "string";
  const bool out_int = op.out_channel == "int64";
  const bool out_string = op.out_channel == "string";
  if (in_int && out_int) return run_single_operator<std::int64_t, std::int64_t>(built, op, chain, bridges, groups, token);
  if (in_string && out_string) {
    return run_single_operator<std::string, std::string>(built, op, chain, bridges, groups, token);
  }
  if (in_int && out_string) {
    return run_single_operator<std::int64_t, std::string>(built, op, chain, bridges, groups, token);
  }
  if (in_string && out_int) {
    return run_single_operator<std::string, std::int64_t>(built, op, chain, bridges, groups, token);
  }
  throw subtask_error("unsupported (in,out) channel pair");
}

}  // namespace

// Runs on the calling thread until the graph has ended, and reports failure by throwing. The chain
// and the bridges are locals that the context refers to or shares, so the graph must finish before
// this function returns.
void Worker::run_generic_subtask_(std::uint64_t job_id, const DeploymentTask& task, const RunFields& run,
                                  const std::shared_ptr<PendingTask>& pending, Owner owner,
                                  const std::shared_ptr<DeferredRelease>& deferred_release) {
  const std::uint32_t index = task.subtask_idx;
  // Comes before any registry is read, because the lookups below depend on the built-in entries
  // being there.
  ensure_built_ins_registered();

  JobRegistries registries;
  JobCheckpointState checkpoint;
  {
    std::lock_guard lock(mutex_);
    // A bundle replaces all six registries at once; built-in and bundle registries are not mixed.
    // The pointers lead into the bundle, so it has to stay alive while this subtask runs.
    if (const auto it = bundles_.find(job_id); it != bundles_.end() && it->second) {
      const JobBundle& bundle = *it->second;
      registries = JobRegistries{&bundle.types,        &bundle.runners,   &bundle.key_extractors,
                                 &bundle.side_outputs, &bundle.operators, &bundle.dag_builders};
    }
    // Copied under the lock so that the rest of the function can read it without locking. A job
    // without an entry keeps the default values.
    if (const auto it = job_checkpoints_.find(job_id); it != job_checkpoints_.end()) checkpoint = it->second;
  }

  const OperatorChainSpec chain = parse_chain(task.extra_config);
  if (protocol_trace::enabled()) {
    protocol_trace::Event("Placement")
        .u("job", job_id)
        .u("sub", index)
        .s("worker", worker_id_)
        .b("source", chain.input_edges.empty())
        .emit();
  }
  // Everything below may call ops.front() and ops.back() because of this check.
  if (chain.ops.empty()) throw subtask_error("chain has no ops");

  // One listening inbound bridge per input edge, reported with its token.
  std::vector<std::shared_ptr<void>> bridges;
  bridges.reserve(chain.input_edges.size());
  std::vector<std::function<void(std::uint64_t)>> drains;
  SubtaskListeningMsg listening;
  listening.job_id = job_id;
  listening.worker_id = worker_id_;
  listening.role = task.role;
  listening.subtask_index = index;
  listening.host = data_host_;
  for (const SubtaskEdge& edge : chain.input_edges) {
    const auto ops = registries.types->find(edge.channel_type);
    // Bridges already bound for earlier edges are released by the unwinding when a later edge's
    // channel cannot be bound.
    if (!ops || !ops->bind_inbound_bridge) throw subtask_error("unsupported in_channel for edge");
    TypeOps::BoundInboundBridge bound = ops->bind_inbound_bridge();
    // Bridges are appended in edge order, so bridges[i] belongs to chain.input_edges[i].
    bridges.push_back(std::move(bound.source));
    if (bound.arm_drain) drains.push_back(std::move(bound.arm_drain));
    // Names the upstream peer that is to use this port, so the report says which listener is meant
    // for which sender.
    listening.ports.push_back({edge.peer_role, edge.peer_subtask_idx, bound.port, std::move(bound.token)});
  }

  const std::vector<std::string> keys = drain_registration_keys(chain, task.role);
  // Registered before the ports are reported: once the coordinator can know of this subtask's
  // listeners, their drains can already be armed.
  if (!drains.empty()) register_cutover_arm_hooks_(job_id, keys, owner, drains);

  // Without this report no upstream could learn the ports, so a failed send ends the subtask
  // instead of letting it wait for peers.
  if (!send_frame_(encode_frame(MessageKind::SubtaskListening, listening)))
    throw subtask_error("SubtaskListening send failed");

  // Blocks the task thread. An empty result covers both a cancel and a timeout, which is why the
  // error names the two together.
  const std::optional<ResolvedPeers> peers = await_peer_update_(pending);
  if (!peers) throw subtask_error("cancelled or peer-update timed out");
  const std::vector<ResolvedOutputGroup> groups = resolve_output_groups(chain, peers->peers);

  ensure_built_ins_registered();
  // One gate for the whole subtask. All its commit and abort callbacks are wrapped with it, so
  // retiring it shuts them off together.
  const auto gate = std::make_shared<CommitDispatchGate>();

  // Every way of running has a cancel token: CancelJob, the loss of the
  // coordinator and stop end the subtask through it.
  const auto token = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mutex_);
    // The token is stored and cancelled_jobs_ is read under one lock, so a job recorded as
    // cancelled before this point starts with its token already set.
    cancel_tokens_[job_id][index] = OwnedToken{owner, token};
    if (cancelled_jobs_.contains(job_id)) {
      token->store(true);
      log::info("worker.cancel", "job_id=" + std::to_string(job_id) + " subtask " + std::to_string(index) +
                                     " registered after the job's cancel; starting pre-cancelled");
    }
  }

  // What a runner and a chain are handed: the subtask as deployed, with the
  // worker's registration functions where the way of running takes them.
  const auto context = [&](bool runner_path) {
    // The lambda itself reads this function's locals by reference, but the callbacks it stores in
    // the context capture their values, so they do not depend on the lambda's frame.
    RunnerContext ctx;
    ctx.input_bridges = bridges;
    // A pointer to the local chain, not a copy: the context must not be used after this function
    // returns.
    ctx.chain = &chain;
    ctx.output_groups = groups;
    ctx.side_output_attachers = registries.side_outputs;
    ctx.checkpoint_dir = run.checkpoint_dir;
    ctx.restore_uri = run.restore_from_dir;
    ctx.restore_checkpoint_id = run.restore_checkpoint_id;
    if (!run.checkpoint_dir.empty()) ctx.commit_receipt_dir = commit_receipt_dir_for(run.checkpoint_dir, job_id).string();
    ctx.checkpoint_id_floor = checkpoint.run_checkpoint_floor;
    ctx.generation = run.generation;
    ctx.restore_generation = run.restore_generation;
    ctx.capture_dir = checkpoint.capture_dir;
    ctx.capture_records = checkpoint.capture_records;
    ctx.state_backend_uri = checkpoint.state_backend_uri;
    ctx.logger = logging::host_logger();
    ctx.metrics = &MetricsRegistry::global();
    ctx.run_flags = {run.unaligned_checkpoints, run.adaptive_checkpoints};
    ctx.state_versions = run.state_versions;
    ctx.restore_first_subtask = task.keyed_parent_first;
    // A parent count of 0 is raised to 1, so a restore covers at least one subtask: 0 gives 1, 3
    // stays 3.
    ctx.restore_subtask_count = std::max<std::uint32_t>(task.keyed_parent_count, 1);
    // Start and end both 0 mean that the task has no key group range, and the context keeps its
    // default. A range from 0 to 64 is set, since its end is not 0.
    if (task.key_group_start != 0 || task.key_group_end != 0)
      ctx.key_group_range = KeyGroupRange{task.key_group_start, task.key_group_end};
    // Without an operator parent the scope is this subtask alone: index 2 gives first 2, count 1.
    // With parent first 4 and count 2 it covers those two instead.
    const bool own_scope = task.operator_parent_first == kNoSubtask;
    ctx.subtask_layout = CommitRecoveryScope{own_scope ? chain.subtask_idx_in_op : task.operator_parent_first,
                                             own_scope ? 1u : task.operator_parent_count, run.generation,
                                             run.restore_generation};
    ctx.role = task.role;
    // The worker id keeps equal job ids on different workers apart: worker "w1" and job 7 give
    // "w1/7".
    ctx.queryable_state_scope = worker_id_ + "/" + std::to_string(job_id);
    ctx.cancelled = token;
    ctx.deferred_release = deferred_release;
    ctx.publish_state_backend = [this, job_id, index, owner](std::shared_ptr<StateBackend> backend) {
      std::lock_guard lock(mutex_);
      // A second publish for the same job and index replaces the first backend. The owner stored
      // beside it tells which run of the subtask it belongs to.
      state_backends_[job_id][index] = OwnedBackend{owner, std::move(backend)};
    };
    // The role is copied into the callback, which may therefore be called without touching the
    // task it came from. The same holds for the other callbacks that carry a role.
    ctx.on_checkpoint_ack = [this, job_id, role = task.role, index](std::uint64_t id, bool ok, std::string text) {
      ack_checkpoint_(job_id, role, index, id, ok, text);
    };
    ctx.register_barrier_injectors = [this, job_id, index, owner](std::vector<Injector> injectors) {
      register_barrier_injectors_(job_id, index, owner, std::move(injectors));
    };
    // A job without a checkpoint directory takes no final checkpoint: its
    // sources end with the terminal barrier, as the coordinator's answer
    // would have them.
    if (!run.checkpoint_dir.empty()) {
      // The cancel token goes along, so the worker's waiting functions can see that the subtask
      // was cancelled while they wait.
      ctx.request_final_checkpoint = [this, job_id, role = task.role, index,
                                      token](const std::function<void()>& while_waiting) {
        return request_final_checkpoint_(job_id, role, index, token, while_waiting);
      };
      ctx.await_commit = [this, job_id, token](std::uint64_t id, std::chrono::milliseconds timeout) {
        return await_checkpoint_commit_(job_id, token, id, timeout);
      };
    }
    // The chain path stops here. It registers its commit, abort and stop hooks directly further
    // down, so it needs none of the registration functions that follow.
    if (!runner_path) return ctx;

    ctx.key_extractors = registries.key_extractors;
    ctx.state_backend_factory = &StateBackendFactory::default_instance();
    ctx.commit_dispatch_gate = gate;
    // Builds the registration function for one callback map. The map is captured by reference, so
    // it must be a member of the worker and not a local.
    const auto gated = [this, job_id, index, owner, gate](PerSubtask<std::vector<OwnedCallback>>& map) {
      return [this, &map, job_id, index, owner, gate](RunnerContext::CheckpointIdCallbacks callbacks) {
        std::lock_guard lock(mutex_);
        auto& list = map[job_id][index];
        // Every callback is wrapped with the gate before it is stored, so the worker can keep
        // calling it without knowing whether the subtask is still running.
        for (auto& callback : callbacks)
          list.push_back(OwnedCallback{owner, GatedCallback{gate, gated_dispatch(gate, std::move(callback))}});
      };
    };
    ctx.register_commit_callbacks = gated(commit_callbacks_);
    ctx.register_abort_callbacks = gated(abort_callbacks_);
    // Filed under the same keys as the inbound drains, so one BeginRescale for an op id reaches
    // the hooks of both kinds that its path needs.
    ctx.register_drain_callbacks = [this, job_id, keys, owner](std::vector<std::function<void(std::uint32_t)>> hooks) {
      register_rescale_hooks_(job_id, keys, owner, hooks);
    };
    ctx.register_cutover_armed_callbacks = [this, job_id, keys, owner](RunnerContext::CheckpointIdCallbacks hooks) {
      register_cutover_arm_hooks_(job_id, keys, owner, hooks);
    };
    ctx.register_group_cutover_hooks = [this, job_id, role = task.role, index,
                                        owner](RunnerContext::GroupCutoverHooks hooks) {
      register_group_cutover_(job_id, role, index, owner, std::move(hooks));
    };
    ctx.register_input_rebind_hooks = [this, job_id, role = task.role, index,
                                       owner](RunnerContext::InputRebindHooks hooks) {
      register_input_rebind_(job_id, role, index, owner, std::move(hooks));
    };
    ctx.register_stop_callbacks = [this, job_id, owner](std::vector<std::function<void()>> hooks) {
      std::lock_guard lock(mutex_);
      // Stop hooks are kept per job, not per subtask index; the owner is what tells one subtask's
      // hooks from another's.
      auto& list = source_stop_hooks_[job_id];
      for (auto& hook : hooks) list.push_back(StopHook{owner, std::move(hook)});
    };
    return ctx;
  };

  // One op with a fused source or sink does not count as single: it needs several stages and takes
  // the chain path.
  const bool single = !chain.fused_source && !chain.fused_sink && chain.ops.size() == 1;
  if (single) {
    // A registered runner has priority. The factory path is tried only when there is none, and
    // there the kinds and channels are limited.
    if (const auto runner = find_runner(chain, *registries.runners)) {
      // Held in a local so that it lives through the whole run of the graph, which the runner call
      // carries out.
      const RunnerContext ctx = context(true);
      (*runner)(ctx);
      return;
    }
    run_single_op_path(chain, registries, bridges, groups, token);
    return;
  }

  // The chain path.
  for (const ChainOp& op : chain.ops)
    if (op.kind != OperatorKind::operator_) throw subtask_error("chained ops must all be Operator kind");
  // Neighbours must agree on the channel, because the handle passed between them is a std::any
  // whose type the compiler cannot check. If op 0 puts out string and op 1 takes int64, the error
  // names index 1.
  for (std::size_t i = 1; i < chain.ops.size(); ++i) {
    if (chain.ops[i - 1].out_channel != chain.ops[i].in_channel)
      throw subtask_error("chain channel type mismatch at index " + std::to_string(i));
  }
  Dag dag(kSubtaskChannelCapacity);
  const ChainOp& head = chain.ops.front();
  // The operations of the first op's input channel build whatever comes before the chain, be it
  // the fused source or the inbound bridges.
  const auto in_ops = registries.types->find(head.in_channel);
  if (!in_ops) throw subtask_error("TypeOps missing for chain input channel '" + head.in_channel + "'");

  // The pair holds the commit hook first and the abort hook second. Either may be empty and is
  // then not registered. Both go through the gate, as on the runner path.
  const auto register_checkpoint_hooks = [&](const TypeOps::CheckpointHooks& hooks) {
    std::lock_guard lock(mutex_);
    if (hooks.first)
      commit_callbacks_[job_id][index].push_back(OwnedCallback{owner, GatedCallback{gate, gated_dispatch(gate, hooks.first)}});
    if (hooks.second)
      abort_callbacks_[job_id][index].push_back(OwnedCallback{owner, GatedCallback{gate, gated_dispatch(gate, hooks.second)}});
  };

  // Handle of the stage built last. Each step takes it as input and replaces it, so the build
  // order is the data order.
  std::any current;
  // A fused source takes the place of the inbound bridges as the start of the graph.
  if (chain.fused_source) {
    const ChainOp& fused = *chain.fused_source;
    const auto factory = registries.operators->find_source(fused.type, fused.out_channel);
    if (!factory) {
      throw subtask_error("fused source factory missing for type '" + fused.type + "' on channel '" +
                          fused.out_channel + "'");
    }
    if (!in_ops->add_fused_source_to_dag)
      throw subtask_error("TypeOps missing add_fused_source_to_dag for channel '" + fused.out_channel + "'");
    const std::shared_ptr<void> source = factory->build(build_context(fused, chain.subtask_idx_in_op, fused.parallelism));
    // Registered before the graph runs, so no checkpoint of this source can complete without its
    // hooks in place.
    if (in_ops->source_checkpoint_hooks) register_checkpoint_hooks(in_ops->source_checkpoint_hooks(source));
    current = in_ops->add_fused_source_to_dag(dag, source);
  } else {
    if (!in_ops->build_chain_input) {
      throw subtask_error("chain input builder missing for channel '" + head.in_channel +
                          "' (re-register type T?)");
    }
    current = in_ops->build_chain_input(dag, bridges);
  }

  // op_runners[i] is the runner index of chain.ops[i]. Side outputs and the metric ownership below
  // depend on this match.
  std::vector<std::uint64_t> op_runners;
  op_runners.reserve(chain.ops.size());
  for (const ChainOp& op : chain.ops) {
    const auto builder = registries.dag_builders->find(op.type);
    if (!builder) {
      throw subtask_error("DagBuilder missing for '" + op.type +
                          "' in chain (op not registered via PluginRegistry::register_operator?)");
    }
    // Takes the previous stage as its single input. The index is the op's own subtask index, while
    // the parallelism is always given as 1 here.
    DagOpHandle built = (*builder)(dag, {current}, build_context(op, chain.subtask_idx_in_op, 1));
    op_runners.push_back(built.stage_index);
    dag.set_runner_identity(built.stage_index, op.id, op.uid);
    // Only a job that captures records writes the sidecar, one per op, so that a capture can be
    // tied to the op's type, channels and parameters. An index outside the runners falls back to
    // an empty id.
    if (!checkpoint.capture_dir.empty()) {
      const auto& runners = dag.runners();
      const OperatorId id = built.stage_index < runners.size() ? runners[built.stage_index].id : OperatorId{};
      capture::write_op_spec(checkpoint.capture_dir, id, chain.subtask_idx,
                             capture::OpSpecSidecar{op.type, op.in_channel, op.out_channel, op.uid, op.params});
    }
    current = std::move(built.handle);
  }

  const ChainOp& tail = chain.ops.back();
  const auto out_ops = registries.types->find(tail.out_channel);
  if (!out_ops) throw subtask_error("TypeOps missing for chain output channel '" + tail.out_channel + "'");
  // A fused sink ends the main output inside this graph; in that case the untagged output groups
  // are not attached.
  if (chain.fused_sink) {
    const ChainOp& fused = *chain.fused_sink;
    const auto factory = registries.operators->find_sink(fused.type, fused.in_channel);
    if (!factory) {
      throw subtask_error("fused sink factory missing for type '" + fused.type + "' on channel '" +
                          fused.in_channel + "'");
    }
    if (!out_ops->add_fused_sink_to_dag)
      throw subtask_error("TypeOps missing add_fused_sink_to_dag for channel '" + fused.in_channel + "'");
    const std::shared_ptr<void> sink = factory->build(build_context(fused, chain.subtask_idx_in_op, fused.parallelism));
    // The sink also receives a function made from the gate, which gives it a way to retire the
    // gate itself before the subtask ends.
    if (out_ops->sink_commit_hooks)
      register_checkpoint_hooks(out_ops->sink_commit_hooks(sink, gate_retiring_function(gate)));
    // An empty uid falls back to the op's id, as in the single-sink path.
    out_ops->add_fused_sink_to_dag(dag, current, sink, fused.uid.empty() ? fused.id : fused.uid);
  } else {
    if (!out_ops->attach_chain_output_groups)
      throw subtask_error("chain main-output attacher missing for channel '" + tail.out_channel + "'");
    // Only untagged groups carry the main output. Groups tagged "", "late" and "" leave two here,
    // and "late" is attached in the loop further down.
    std::vector<ResolvedOutputGroup> main_groups;
    for (const ResolvedOutputGroup& group : groups)
      if (group.side_output_tag.empty()) main_groups.push_back(group);
    out_ops->attach_chain_output_groups(dag, current, main_groups,
                                        chain.output_routing == OperatorChainSpec::OutputRouting::split,
                                        chain.output_selector_fn);
  }

  // Runs after either ending, so a chain with a fused sink can still have side outputs.
  for (const ResolvedOutputGroup& group : groups) {
    // A tagged group without peers has nowhere to send, so it is skipped before its tag or channel
    // is checked.
    if (group.side_output_tag.empty() || group.peers.empty()) continue;
    // ops.size() means "not found yet" and the search stops at the first op that declares the tag.
    // With 3 ops and the tag on op 1 it ends at 1; an undeclared tag leaves 3 and throws.
    std::size_t declaring = chain.ops.size();
    for (std::size_t i = 0; i < chain.ops.size() && declaring == chain.ops.size(); ++i) {
      for (const ChainSideOutput& side : chain.ops[i].side_outputs)
        if (side.tag == group.side_output_tag) declaring = i;
    }
    if (declaring == chain.ops.size())
      throw subtask_error("side output tag '" + group.side_output_tag + "' not declared by any chain op");
    // Looked up by the group's channel type, since a side output may carry another type than the
    // chain's main output.
    const auto attacher = registries.side_outputs->find(group.channel_type);
    if (!attacher) {
      throw subtask_error("no side-output attacher for channel '" + group.channel_type + "' (tag '" +
                          group.side_output_tag + "')");
    }
    (*attacher)(dag, op_runners[declaring], group.side_output_tag, group);
  }

  // The stages around the chain (bridges, union or fused source before it;
  // splits, bridge sinks, fused sink and side outputs after it) count
  // their metrics under its first and its last operator.
  auto& runners = dag.runners();
  // These are positions in the graph's runner list, not in chain.ops, because stages before the
  // chain shift them.
  const std::uint64_t first = op_runners.front();
  const std::uint64_t last = op_runners.back();
  // An index beyond the list gives an empty id instead of an invalid read.
  const auto id_of = [&](std::uint64_t i) { return i < runners.size() ? runners[i].id : OperatorId{}; };
  const OperatorId first_id = id_of(first);
  const OperatorId last_id = id_of(last);
  // With 6 runners, first 2 and last 3, runners 0 and 1 go to the first op and 4 and 5 to the
  // last; 2 and 3 keep their own.
  for (std::uint64_t i = 0; i < runners.size(); ++i) {
    if (i < first) runners[i].owner_id = first_id;
    if (i > last) runners[i].owner_id = last_id;
  }

  // Stays in scope until the run is over, since the job configuration is made from it.
  const RunnerContext ctx = context(false);
  // A fused source takes barriers from the worker and stops on StopSubtasks.
  if (chain.fused_source) ctx.register_barrier_injectors(dag.barrier_injectors());
  // Unlike run_plain_graph, this carries the checkpoint, restore and state settings of the context
  // into the executor.
  JobConfig job_config = plugin::detail::make_subtask_job_config(ctx);
  if (chain.fused_source) {
    // The flag is shared by the stop hook and the job configuration, so a hook that fires late
    // still writes to live memory.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lock(mutex_);
      // Filed under the job, as the runner path does. The hook only sets the flag, so it returns
      // at once and the source ends its input when it reads it.
      source_stop_hooks_[job_id].push_back(StopHook{owner, [stop] { stop->store(true); }});
    }
    job_config.end_input = stop;
  }
  // The graph is moved away here, so the barrier injectors and the runner list had to be used
  // before; neither dag nor runners may be touched afterwards.
  LocalExecutor executor(std::move(dag), std::move(job_config));
  // Declared after the executor, so destroyed before it: no commit or abort
  // of this subtask runs once it ends, however it ends.
  CommitDispatchRetirer retirer(gate);
  // Blocks until the graph has finished or the token has stopped it. Then the retirer closes the
  // gate first and the executor is destroyed after it.
  plugin::detail::run_subtask_to_completion(executor, token);
}

}  // namespace rivul::cluster
