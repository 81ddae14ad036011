/*
 * Turns a plugin's typed factories into the type-erased entries from which subtasks are built and
 * run. A type is registered first, because the other registrations look up its channel by the C++
 * type and throw when there is none. Registering a source, sink or operator then stores closures
 * that hold the factory: a runner that builds one subtask's graph and runs it to its end, and a
 * builder that adds stages to a larger graph. Source and sink runners also register checkpoint
 * callbacks, which reach the element through a weak pointer and so do not keep it alive.
 */
#pragma once

// Definitions of the registration facade: the runners, factories and graph
// builders each registration yields. Include where a type is registered that
// the library does not instantiate (a plugin's own element type).

#include <any>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_impl.h"
#include "cluster/dag_builder_registry.h"
#include "cluster/key_extractor_registry.h"
#include "cluster/operator_registry.h"
#include "cluster/runner_context.h"
#include "cluster/runner_registry.h"
#include "cluster/side_output_attacher_registry.h"
#include "cluster/type_registry_impl.h"
#include "cluster/typed_wiring_impl.h"
#include "operators/operator_base.h"
#include "operators/sink_operator.h"
#include "operators/source_operator.h"
#include "plugin/plugin.h"
#include "plugin/replay_driver.h"
#include "plugin/subtask_run.h"
#include "operators/co_operator.h"
#include "runtime/co_operator_stage_impl.h"
#include "runtime/dag_impl.h"
#include "runtime/final_checkpoint_timeout.h"
#include "runtime/local_executor.h"
#include "runtime/operator_stage_impl.h"
#include "runtime/parallel_stage_impl.h"
#include "sql/rows/row.h"

namespace rivul::plugin {

namespace detail {

// Every graph a runner builds gets this channel capacity.
inline constexpr std::uint64_t kRunnerChannelCapacity = 1024;

// The factory's result, refused when null: `kind` ("source", "sink",
// "operator") and the registered name say whose factory it was.
template <typename Built>
std::shared_ptr<Built> require_built(std::shared_ptr<Built> built, const char* kind, const std::string& name) {
  // A null is caught where the name is still known, before it reaches a stage. For kind "sink" and
  // name "out" the message reads: the factory of sink 'out' returned no sink.
  if (!built) {
    throw std::runtime_error("the factory of " + std::string(kind) + " '" + name + "' returned no " + kind);
  }
  return built;
}

// The parameters and parallelism of the chain's first op, the subtask's index
// within its operator.
BuildContext runner_build_context(const cluster::RunnerContext& ctx);
// The chain's first op, or null.
const cluster::ChainOp* first_chain_op(const cluster::RunnerContext& ctx);
// The groups of the context without a side-output tag, in order.
std::vector<cluster::ResolvedOutputGroup> main_output_groups(const cluster::RunnerContext& ctx);
// The chain's output routing and selector (broadcast and none without a chain).
cluster::OperatorChainSpec::OutputRouting output_routing(const cluster::RunnerContext& ctx);
std::string output_selector(const cluster::RunnerContext& ctx);
std::uint32_t chain_subtask_index(const cluster::RunnerContext& ctx);
// Every stage of the graph runs on behalf of the stage at `index` (0 when out of range).
void set_owner_of_all_stages(Dag& dag, std::uint64_t index);
// The build context of subtask i of a parallel stage built from `ctx`.
BuildContext subtask_build_context(const BuildContext& ctx, std::uint64_t subtask);
std::string upstream_count_message(const char* kind, std::size_t count);

// Wires the output of `stage`, the subtask's operator, to the context's
// output groups and runs the graph to its end.
template <typename Out>
void run_operator_graph(Dag dag, const StageHandle<Out>& stage, const cluster::TypeOps& out_ops,
                        const cluster::RunnerContext& ctx) {
  // The main wiring gets only the groups without a side-output tag, while the side-output wiring
  // is handed the full list.
  cluster::attach_typed_output_groups<Out>(dag, stage, main_output_groups(ctx), out_ops, output_routing(ctx),
                                           output_selector(ctx), ctx.register_group_cutover_hooks,
                                           ctx.key_extractors);
  cluster::attach_side_output_groups(dag, stage.index, ctx.output_groups, ctx.side_output_attachers);
  // Must follow both attach calls: a stage added after this line would not be assigned to the
  // operator's stage.
  set_owner_of_all_stages(dag, stage.index);
  LocalExecutor executor(std::move(dag), make_subtask_job_config(ctx));
  run_subtask_to_completion(executor, ctx.cancelled);
}

// The source stays owned by this function until the run returns. Whatever reaches it from outside
// is registered before the executor starts: commits and aborts through a weak pointer, and drain,
// cutover and stop requests through shared atomics that the job config also holds.
template <typename T>
void run_source_subtask(const SourceFactory<T>& factory, const cluster::TypeRegistry& types, const std::string& name,
                        const cluster::RunnerContext& ctx) {
  auto source = require_built(factory(runner_build_context(ctx)), "source", name);
  apply_chain_identity(source, ctx);
  // With a weak pointer, a callback that is called after the source is gone does nothing.
  std::weak_ptr<Source<T>> weak = source;
  if (ctx.register_commit_callbacks) {
    ctx.register_commit_callbacks({[weak](std::uint64_t id) {
      if (auto live = weak.lock()) live->notify_checkpoint_complete(id);
    }});
  }
  if (ctx.register_abort_callbacks) {
    ctx.register_abort_callbacks({[weak](std::uint64_t id) {
      if (auto live = weak.lock()) live->notify_checkpoint_aborted(id);
    }});
  }
  const cluster::ChainOp* op = first_chain_op(ctx);
  auto ops = require_type_ops(types, op != nullptr ? op->out_channel : std::string());
  Dag dag(kRunnerChannelCapacity);
  StageHandle<T> stage = dag.add_source(source);
  cluster::attach_typed_output_groups<T>(dag, stage, main_output_groups(ctx), *ops, output_routing(ctx),
                                         output_selector(ctx), ctx.register_group_cutover_hooks,
                                         ctx.key_extractors);
  cluster::attach_side_output_groups(dag, stage.index, ctx.output_groups, ctx.side_output_attachers);
  set_owner_of_all_stages(dag, stage.index);
  // The injectors are taken once the graph is fully wired, but before it is moved into the
  // executor below.
  if (ctx.register_barrier_injectors) ctx.register_barrier_injectors(dag.barrier_injectors());

  // Starts at 0 and holds the last value the callback stored. Callback and config share one
  // atomic, so a request made before the executor exists is not lost.
  auto drain = std::make_shared<std::atomic<std::uint32_t>>(0);
  if (ctx.register_drain_callbacks) ctx.register_drain_callbacks({[drain](std::uint32_t v) { drain->store(v); }});
  auto cutover = std::make_shared<std::atomic<std::uint64_t>>(0);
  if (ctx.register_cutover_armed_callbacks) {
    ctx.register_cutover_armed_callbacks({[cutover](std::uint64_t id) { cutover->store(id); }});
  }
  // One way only: nothing here sets the flag back, so repeated stop calls have the same effect as
  // one.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  if (ctx.register_stop_callbacks) ctx.register_stop_callbacks({[stop] { stop->store(true); }});

  JobConfig config = make_subtask_job_config(ctx);
  config.drain_request = drain;
  config.drain_checkpoint_id = cutover;
  config.end_input = stop;
  LocalExecutor executor(std::move(dag), std::move(config));
  // Declared last, destroyed first: no commit or abort runs once the source goes.
  cluster::CommitDispatchRetirer retirer(ctx.commit_dispatch_gate);
  run_subtask_to_completion(executor, ctx.cancelled);
}

// Runs the sink's graph, then holds the subtask open for the commit of an armed cutover
// checkpoint. The commit callback and the final wait meet at the shared gate. The sink is owned
// here until the function returns, so a commit that arrives during the wait still reaches it.
template <typename T>
void run_sink_subtask(const SinkFactory<T>& factory, const cluster::TypeRegistry& types, const std::string& name,
                      const std::string& in_channel, const cluster::RunnerContext& ctx) {
  auto sink = require_built(factory(runner_build_context(ctx)), "sink", name);
  apply_chain_identity(sink, ctx);
  const cluster::ChainOp* op = first_chain_op(ctx);
  // The chain op's id is used only when no uid is set after the chain identity has been applied,
  // so this must come after that call.
  if (sink->uid().empty() && op != nullptr && !op->id.empty()) sink->set_uid(op->id);

  // Owned jointly with the callbacks, so a call made after this function returns still finds a
  // live mutex and condition variable.
  auto gate = std::make_shared<ArmedCutoverCommitGate>();
  std::weak_ptr<Sink<T>> weak = sink;
  if (ctx.register_cutover_armed_callbacks) {
    ctx.register_cutover_armed_callbacks({[gate](std::uint64_t id) {
      {
        // Changed under the mutex so that a waiting thread cannot miss the new id between its
        // check and its sleep.
        std::lock_guard lock(gate->mutex);
        gate->armed = id;
      }
      gate->cv.notify_all();
    }});
  }
  if (ctx.register_commit_callbacks) {
    ctx.register_commit_callbacks({[weak, gate](std::uint64_t id) {
      // The sink commits before the gate records the id. The other order would let the final wait
      // end while the transaction is still being committed.
      if (auto live = weak.lock()) live->on_commit(id);
      {
        std::lock_guard lock(gate->mutex);
        // Keeps the highest id: after a commit of 7, a late call for 5 leaves 7 in place.
        gate->committed = std::max(gate->committed, id);
      }
      gate->cv.notify_all();
    }});
  }
  if (ctx.register_abort_callbacks) {
    ctx.register_abort_callbacks({[weak](std::uint64_t id) {
      if (auto live = weak.lock()) live->on_abort(id);
    }});
  }
  if (ctx.commit_dispatch_gate) {
    sink->set_fence_hook(cluster::gate_retiring_function(ctx.commit_dispatch_gate));
  }

  Dag dag(kRunnerChannelCapacity);
  // The channel is the one captured at registration, not the chain op's as in the source runner,
  // so it is known even without a chain.
  auto ops = require_type_ops(types, in_channel);
  StageHandle<T> input =
      cluster::build_typed_input_stage<T>(dag, ctx.input_bridges, ops.get(), ctx.chain, ctx.register_input_rebind_hooks);
  const StageHandle<T> stage = dag.add_sink(input, sink);
  set_owner_of_all_stages(dag, stage.index);
  LocalExecutor executor(std::move(dag), make_subtask_job_config(ctx));
  // Lives until after the wait below, so commits can still be dispatched while the function waits
  // for one. Retiring before the wait would leave that commit undelivered.
  cluster::CommitDispatchRetirer retirer(ctx.commit_dispatch_gate);
  run_subtask_to_completion(executor, ctx.cancelled);
  if (!await_armed_cutover_commit(*gate, ctx.cancelled, eos_final_checkpoint_timeout())) {
    throw std::runtime_error(
        "armed cutover: the cutover checkpoint's commit did not arrive within the bound; failing the subtask rather "
        "than completing it with a staged, uncommitted transaction");
  }
}

// Builds the input stage from the context's bridges, puts the operator on it and leaves outputs
// and execution to run_operator_graph. A null in_codec is allowed: the stage is still added, but
// no capture spec is written.
template <typename In, typename Out>
void run_operator_subtask(const OperatorFactory<In, Out>& factory, const std::shared_ptr<const Codec<In>>& in_codec,
                          const cluster::TypeRegistry& types, const std::string& name,
                          const cluster::RunnerContext& ctx) {
  auto op = require_built(factory(runner_build_context(ctx)), "operator", name);
  apply_chain_identity(op, ctx);
  const cluster::ChainOp* entry = first_chain_op(ctx);
  auto out_ops = require_type_ops(types, entry != nullptr ? entry->out_channel : std::string());
  Dag dag(kRunnerChannelCapacity);
  auto in_ops = require_type_ops(types, entry != nullptr ? entry->in_channel : std::string());
  StageHandle<In> input =
      cluster::build_typed_input_stage<In>(dag, ctx.input_bridges, in_ops.get(), ctx.chain,
                                           ctx.register_input_rebind_hooks);
  const StageHandle<Out> stage = dag.add_operator(input, op, in_codec);
  // The spec records the op's type, channels, uid and parameters, so without a chain there is
  // nothing to write.
  if (in_codec && !ctx.capture_dir.empty() && entry != nullptr) {
    // Must be read before the graph is moved away below. An index outside the runner list gives a
    // default OperatorId instead of an out-of-range access.
    const OperatorId id = stage.index < dag.runners().size() ? dag.runners()[stage.index].id : OperatorId{};
    capture::write_op_spec(ctx.capture_dir, id, chain_subtask_index(ctx),
                           capture::OpSpecSidecar{entry->type, entry->in_channel, entry->out_channel, entry->uid,
                                                  entry->params});
  }
  run_operator_graph<Out>(std::move(dag), stage, *out_ops, ctx);
}

// The input bridges of a two-input subtask split into its left and right
// inputs, each in edge order: by channel when the inputs' channels differ,
// else by the edge's input index (0 left, 1 right). Only edges that have a
// bridge count.
struct CoOperatorInputs {
  // Type-erased: the left bridges are later read as In1 and the right ones as In2, so the split
  // must be right.
  std::vector<std::shared_ptr<void>> left;
  std::vector<std::shared_ptr<void>> right;
};
CoOperatorInputs co_operator_inputs(const cluster::RunnerContext& ctx, const std::string& in1, const std::string& in2);

// The two-input counterpart of run_operator_subtask. The channel names from registration split the
// bridges into sides, while the output operations come from the chain. The codecs are optional,
// and no capture spec is written here.
template <typename In1, typename In2, typename Out>
void run_co_operator_subtask(const CoOperatorFactory<In1, In2, Out>& factory, const std::string& in1,
                             const std::string& in2, const std::optional<Codec<In1>>& in1_codec,
                             const std::optional<Codec<In2>>& in2_codec, const cluster::TypeRegistry& types,
                             const std::string& name, const cluster::RunnerContext& ctx) {
  auto op = require_built(factory(runner_build_context(ctx)), "co_operator", name);
  apply_chain_identity(op, ctx);
  const cluster::ChainOp* entry = first_chain_op(ctx);
  auto out_ops = require_type_ops(types, entry != nullptr ? entry->out_channel : std::string());
  const CoOperatorInputs inputs = co_operator_inputs(ctx, in1, in2);
  Dag dag(kRunnerChannelCapacity);
  const StageHandle<Out> stage =
      dag.add_co_operator<In1, In2, Out>(cluster::build_typed_side_inputs<In1>(dag, inputs.left),
                                         cluster::build_typed_side_inputs<In2>(dag, inputs.right), op, in1_codec,
                                         in2_codec);
  run_operator_graph<Out>(std::move(dag), stage, *out_ops, ctx);
}

}  // namespace detail

// The same key serves the type registry's lookups and this facade's codecs, so both must be asked
// with the key made here.
template <typename T>
std::string PluginRegistry::type_key_() {
  return cluster::element_type_id<T>();
}

template <typename T>
std::string PluginRegistry::channel_of_() const {
  return types->channel_for_typeid(type_key_<T>());
}

// Puts the type in the registry, keeps its codec here for operators registered later, and adds a
// side-output attacher for the channel. In a job-scoped facade, a name that is already
// process-wide adds only the codec for the same type and throws for another.
template <typename T>
void PluginRegistry::register_type(const std::string& name, Codec<T> codec, ArrowBatcher<T> batcher) {
  if (name.empty()) throw std::runtime_error("register_type<T>: the channel name is empty");
  // A batcher without a build function is replaced by one derived from the codec, which is why
  // this comes before the codec is moved below.
  if (!batcher.build) batcher = make_auto_arrow_batcher<T>(codec);
  if (job_scoped_()) {
    // A job may name a process-wide channel it sees only for the very type
    // it holds; the process-wide operations then serve, and this facade keeps
    // the codec.
    const auto& process_types = cluster::TypeRegistry::default_instance();
    if (auto visible = types->find(name); visible && visible == process_types.find(name)) {
      // Compares by C++ type: if "x" holds std::string and a job registers std::int64_t under "x",
      // the lookup for std::int64_t does not give "x" and this throws.
      if (process_types.channel_for_typeid(type_key_<T>()) != name) {
        throw std::runtime_error("register_type<T>: channel '" + name +
                                 "' is already registered process-wide; a job's plugin may not replace it");
      }
      // The batcher is dropped on this path, and neither the type registry nor the attachers are
      // changed.
      codecs_[type_key_<T>()] = std::make_shared<const Codec<T>>(std::move(codec));
      return;
    }
  }
  // A copy, because the next line moves the codec away. Registering the type again replaces this
  // entry, while existing holders of the shared pointer keep the old codec.
  codecs_[type_key_<T>()] = std::make_shared<const Codec<T>>(codec);
  types->register_typed<T>(name, std::move(codec), std::move(batcher));
  side_output_attachers->register_for_channel<T>(name, types);
}

// Files one factory in three registries: the runner runs it as a subtask, the operator entry hands
// out a type-erased instance, and the graph builder adds it to a Dag. Each closure holds its own
// copy of the factory.
template <typename T>
void PluginRegistry::register_source(const std::string& name, SourceFactory<T> factory) {
  const std::string channel = channel_of_<T>();
  if (channel.empty()) {
    throw std::runtime_error("register_source<T>: T not registered (call register_type<T>(name, codec) first)");
  }
  refuse_process_wide_name_("register_source<T>", name);
  const std::string signature = cluster::channels_text({}, channel);
  // All the checks stand before the first registration, so a refusal here leaves none of the three
  // registries changed.
  dag_builders->check_channels(name, signature);

  // The runner keeps this raw pointer and not the facade, so the type registry must outlive the
  // registered runner.
  const cluster::TypeRegistry* type_registry = types;
  runners->register_source(name, channel, [factory, type_registry, name](const cluster::RunnerContext& ctx) {
    detail::run_source_subtask<T>(factory, *type_registry, name, ctx);
  });
  operators->register_source(name, cluster::SourceFactory{channel, [factory, name](const BuildContext& ctx) {
                                                            return std::shared_ptr<void>(
                                                                detail::require_built(factory(ctx), "source", name));
                                                          }});
  dag_builders->register_builder(
      name, signature,
      [factory, name](Dag& dag, const std::vector<std::any>&, const BuildContext& ctx) -> cluster::DagOpHandle {
        // 0 and 1 both give a single stage and a plain stage handle. From 2 up the handle is a
        // parallel one, and downstream builders must cast to that form.
        if (ctx.parallelism < 2) {
          StageHandle<T> stage = dag.add_source(detail::require_built(factory(ctx), "source", name));
          return cluster::DagOpHandle{stage, stage.index, 1};
        }
        auto stages = dag.add_parallel_source<T>(
            [factory, name, ctx](std::uint64_t i) {
              return detail::require_built(factory(detail::subtask_build_context(ctx, i)), "source", name);
            },
            ctx.parallelism);
        return cluster::DagOpHandle{std::move(stages), 0, ctx.parallelism};
      });
}

// Mirrors register_source with the channel on the input side. The builder returns handles with an
// empty output, since a sink has nothing to pass on.
template <typename T>
void PluginRegistry::register_sink(const std::string& name, SinkFactory<T> factory) {
  const std::string channel = channel_of_<T>();
  if (channel.empty()) {
    throw std::runtime_error("register_sink<T>: T not registered (call register_type<T>(name, codec) first)");
  }
  refuse_process_wide_name_("register_sink<T>", name);
  const std::string signature = cluster::channels_text(channel, {});
  dag_builders->check_channels(name, signature);

  const cluster::TypeRegistry* type_registry = types;
  runners->register_sink(name, channel, [factory, type_registry, name, channel](const cluster::RunnerContext& ctx) {
    detail::run_sink_subtask<T>(factory, *type_registry, name, channel, ctx);
  });
  operators->register_sink(name, cluster::SinkFactory{channel, [factory, name](const BuildContext& ctx) {
                                                        return std::shared_ptr<void>(
                                                            detail::require_built(factory(ctx), "sink", name));
                                                      }});
  dag_builders->register_builder(
      name, signature,
      [factory, name](Dag& dag, const std::vector<std::any>& inputs, const BuildContext& ctx) -> cluster::DagOpHandle {
        if (inputs.size() != 1) throw std::runtime_error(detail::upstream_count_message("sink", inputs.size()));
        if (ctx.parallelism < 2) {
          // The upstream must have been built as a single stage too. One built with parallelism 4
          // left a parallel handle, and with ctx.parallelism 1 here the cast throws
          // std::bad_any_cast.
          const auto& upstream = std::any_cast<const StageHandle<T>&>(inputs.front());
          StageHandle<T> stage = dag.add_sink(upstream, detail::require_built(factory(ctx), "sink", name));
          return cluster::DagOpHandle{{}, stage.index, 1};
        }
        // Copied out of the std::any and then moved on, so the handle held in inputs stays intact.
        auto upstream = std::any_cast<Dag::ParallelStageHandle<T>>(inputs.front());
        dag.add_parallel_sink<T>(
            std::move(upstream),
            [factory, name, ctx](std::uint64_t i) {
              return detail::require_built(factory(detail::subtask_build_context(ctx, i)), "sink", name);
            },
            ctx.parallelism);
        return cluster::DagOpHandle{{}, 0, ctx.parallelism};
      });
}

// Both element types must be registered beforehand. Beyond what a source or sink stores, the
// operator entry may carry a replay driver, and the runner and the graph builder share the input
// codec.
template <typename In, typename Out>
void PluginRegistry::register_operator(const std::string& name, OperatorFactory<In, Out> factory) {
  const std::string in = channel_of_<In>();
  if (in.empty()) throw std::runtime_error("register_operator<In, Out>: In not registered (call register_type<In> first)");
  const std::string out = channel_of_<Out>();
  if (out.empty()) {
    throw std::runtime_error("register_operator<In, Out>: Out not registered (call register_type<Out> first)");
  }
  refuse_process_wide_name_("register_operator<In, Out>", name);
  const std::string signature = cluster::channels_text(in, out);
  dag_builders->check_channels(name, signature);

  // Taken once at registration: the closures share this codec, and a later register_type for In
  // does not change it.
  std::shared_ptr<const Codec<In>> in_codec = codec_for<In>();
  const cluster::TypeRegistry* type_registry = types;
  runners->register_operator(name, in, out,
                             [factory, in_codec, type_registry, name](const cluster::RunnerContext& ctx) {
                               detail::run_operator_subtask<In, Out>(factory, in_codec, *type_registry, name, ctx);
                             });

  cluster::OperatorFactory erased;
  erased.in_channel = in;
  erased.out_channel = out;
  erased.build = [factory, name](const BuildContext& ctx) {
    return std::shared_ptr<void>(detail::require_built(factory(ctx), "operator", name));
  };
  // A replay driver takes a codec for each side, so with either one missing the entry is
  // registered without it.
  if (std::shared_ptr<const Codec<Out>> out_codec = codec_for<Out>(); in_codec && out_codec) {
    erased.replay = detail::make_replay_driver<In, Out>(factory, *in_codec, *out_codec);
  }
  operators->register_operator(name, std::move(erased));

  dag_builders->register_builder(
      name, signature,
      [factory, in_codec, name](Dag& dag, const std::vector<std::any>& inputs,
                                const BuildContext& ctx) -> cluster::DagOpHandle {
        if (inputs.size() != 1) throw std::runtime_error(detail::upstream_count_message("operator", inputs.size()));
        if (ctx.parallelism < 2) {
          const auto& upstream = std::any_cast<const StageHandle<In>&>(inputs.front());
          StageHandle<Out> stage =
              dag.add_operator(upstream, detail::require_built(factory(ctx), "operator", name), in_codec);
          return cluster::DagOpHandle{stage, stage.index, 1};
        }
        auto upstream = std::any_cast<Dag::ParallelStageHandle<In>>(inputs.front());
        auto stages = dag.add_parallel_operator<In, Out>(
            std::move(upstream),
            [factory, name, ctx](std::uint64_t i) {
              return detail::require_built(factory(detail::subtask_build_context(ctx, i)), "operator", name);
            },
            ctx.parallelism);
        return cluster::DagOpHandle{std::move(stages), 0, ctx.parallelism};
      });
}

// Stores a runner and a graph builder, but no entry in the operators registry. All three types
// need a channel, while a missing input codec only leaves that side's optional empty.
template <typename In1, typename In2, typename Out>
void PluginRegistry::register_co_operator(const std::string& name, CoOperatorFactory<In1, In2, Out> factory) {
  const std::string in1 = channel_of_<In1>();
  if (in1.empty()) throw std::runtime_error("register_co_operator: In1 not registered (call register_type<In1> first)");
  const std::string in2 = channel_of_<In2>();
  if (in2.empty()) throw std::runtime_error("register_co_operator: In2 not registered (call register_type<In2> first)");
  const std::string out = channel_of_<Out>();
  if (out.empty()) throw std::runtime_error("register_co_operator: Out not registered (call register_type<Out> first)");
  refuse_process_wide_name_("register_co_operator", name);
  // Channels "a" and "b" give "a, b" as the input side, so the order of the inputs is part of the
  // signature.
  const std::string signature = cluster::channels_text(in1 + ", " + in2, out);
  dag_builders->check_channels(name, signature);

  // Copies: a codec registered later does not reach this operator.
  std::optional<Codec<In1>> in1_codec;
  if (auto c = codec_for<In1>()) in1_codec = *c;
  std::optional<Codec<In2>> in2_codec;
  if (auto c = codec_for<In2>()) in2_codec = *c;
  const cluster::TypeRegistry* type_registry = types;
  runners->register_co_operator(
      name, in1, in2, out,
      [factory, in1, in2, in1_codec, in2_codec, type_registry, name](const cluster::RunnerContext& ctx) {
        detail::run_co_operator_subtask<In1, In2, Out>(factory, in1, in2, in1_codec, in2_codec, *type_registry, name,
                                                       ctx);
      });
  dag_builders->register_builder(
      name, signature,
      [factory, in1_codec, in2_codec, name](Dag& dag, const std::vector<std::any>& inputs,
                                            const BuildContext& ctx) -> cluster::DagOpHandle {
        // inputs[0] is the left side and inputs[1] the right, so both must be there before they
        // are indexed.
        if (inputs.size() != 2) {
          throw std::runtime_error("DagBuilder<co_operator>: expected exactly two upstream edges, got " +
                                   std::to_string(inputs.size()));
        }
        // Each side is cast to its own element type, so upstreams given in the wrong order throw
        // std::bad_any_cast when In1 and In2 differ. When they are the same type, a swap is not
        // noticed here.
        const auto& left = std::any_cast<const StageHandle<In1>&>(inputs[0]);
        const auto& right = std::any_cast<const StageHandle<In2>&>(inputs[1]);
        StageHandle<Out> stage = dag.add_co_operator<In1, In2, Out>(
            left, right, detail::require_built(factory(ctx), "co_operator", name), in1_codec, in2_codec);
        return cluster::DagOpHandle{stage, stage.index, 1};
      });
}

// The extractor is filed under its type's channel together with its name, and the process-wide
// check below asks for that same pair.
template <typename T>
void PluginRegistry::register_key_extractor(const std::string& name, KeyFn<T> fn) {
  const std::string channel = channel_of_<T>();
  if (channel.empty()) {
    throw std::runtime_error("register_key_extractor<T>: T not registered (call register_type<T> first)");
  }
  if (job_scoped_() && cluster::KeyExtractorRegistry::default_instance().contains(channel, name)) {
    throw std::runtime_error("register_key_extractor<T>: '" + name + "' of channel '" + channel +
                             "' is already registered process-wide; a job's plugin may not replace it");
  }
  key_extractors->register_extractor<T>(channel, name, std::move(fn));
}

// Keeps the rules of register_key_extractor, with the same process-wide lookup, but files the
// function as the columnar form.
template <typename T>
void PluginRegistry::register_columnar_key_extractor(const std::string& name, ColumnarKeyFn<T> fn) {
  const std::string channel = channel_of_<T>();
  if (channel.empty()) {
    throw std::runtime_error("register_columnar_key_extractor<T>: T not registered (call register_type<T> first)");
  }
  if (job_scoped_() && cluster::KeyExtractorRegistry::default_instance().contains(channel, name)) {
    throw std::runtime_error("register_columnar_key_extractor<T>: '" + name + "' of channel '" + channel +
                             "' is already registered process-wide; a job's plugin may not replace it");
  }
  key_extractors->register_columnar_extractor<T>(channel, name, std::move(fn));
}

// Passing extern declares the instances, and passing an empty argument defines them. Each line
// ends in its own semicolon, so uses of the macro take none.
#define RIVUL_PLUGIN_TYPE_INSTANCES(EXTERN, T)                                                                   \
  EXTERN template void PluginRegistry::register_type<T>(const std::string&, Codec<T>, ArrowBatcher<T>);          \
  EXTERN template void PluginRegistry::register_source<T>(const std::string&, SourceFactory<T>);                 \
  EXTERN template void PluginRegistry::register_sink<T>(const std::string&, SinkFactory<T>);                     \
  EXTERN template void PluginRegistry::register_key_extractor<T>(const std::string&, KeyFn<T>);                  \
  EXTERN template void PluginRegistry::register_columnar_key_extractor<T>(const std::string&, ColumnarKeyFn<T>);
#define RIVUL_PLUGIN_OPERATOR_INSTANCES(EXTERN, In, Out) \
  EXTERN template void PluginRegistry::register_operator<In, Out>(const std::string&, OperatorFactory<In, Out>);
// A type argument with a comma of its own, such as std::map<int, int>, would be split by the
// preprocessor and needs an alias.
#define RIVUL_PLUGIN_CO_OPERATOR_INSTANCES(EXTERN, In1, In2, Out)                  \
  EXTERN template void PluginRegistry::register_co_operator<In1, In2, Out>(const std::string&, \
                                                                           CoOperatorFactory<In1, In2, Out>);

// These keep including files from instantiating the listed members themselves; the definitions are
// found at link time. A type or pair outside the list is instantiated where it is used, from the
// templates above.
RIVUL_PLUGIN_TYPE_INSTANCES(extern, std::int64_t)
RIVUL_PLUGIN_TYPE_INSTANCES(extern, std::string)
RIVUL_PLUGIN_OPERATOR_INSTANCES(extern, std::int64_t, std::int64_t)
RIVUL_PLUGIN_OPERATOR_INSTANCES(extern, std::int64_t, std::string)
RIVUL_PLUGIN_OPERATOR_INSTANCES(extern, std::string, std::int64_t)
RIVUL_PLUGIN_OPERATOR_INSTANCES(extern, std::string, std::string)
RIVUL_PLUGIN_CO_OPERATOR_INSTANCES(extern, std::int64_t, std::int64_t, std::string)
// The SQL layer's (plugin/sql_install.cpp): a test or plugin that registers
// a row operator of its own links them instead of compiling them again.
RIVUL_PLUGIN_TYPE_INSTANCES(extern, sql::Row)
RIVUL_PLUGIN_OPERATOR_INSTANCES(extern, sql::Row, sql::Row)
RIVUL_PLUGIN_OPERATOR_INSTANCES(extern, std::string, sql::Row)
RIVUL_PLUGIN_OPERATOR_INSTANCES(extern, sql::Row, std::string)
RIVUL_PLUGIN_CO_OPERATOR_INSTANCES(extern, sql::Row, sql::Row, sql::Row)

}  // namespace rivul::plugin
