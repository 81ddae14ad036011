/*
 * Holds the parts of the registration facade that depend on no element type, and the template
 * instances for int64 and string. The constructors fix which registries a facade writes to and
 * whether it counts as a job's, which refuse_process_wide_name_ then acts on. The detail helpers
 * turn a RunnerContext into what a subtask runner needs: build parameters, output groups, routing
 * and sorted inputs. Several of them accept a context without a chain and fall back to defaults.
 */
#include "plugin/plugin_impl.h"

#include <algorithm>

namespace rivul::plugin {

PluginRegistry::PluginRegistry()
    : PluginRegistry(&cluster::TypeRegistry::default_instance(), &cluster::RunnerRegistry::default_instance(),
                     &cluster::SelectorRegistry::default_instance(), &cluster::KeyExtractorRegistry::default_instance(),
                     &cluster::SideOutputAttacherRegistry::default_instance(),
                     &cluster::OperatorRegistry::default_instance(), &cluster::DagBuilderRegistry::default_instance()) {}

PluginRegistry::PluginRegistry(cluster::TypeRegistry* types, cluster::RunnerRegistry* runners,
                               cluster::SelectorRegistry* selectors, cluster::KeyExtractorRegistry* key_extractors,
                               cluster::SideOutputAttacherRegistry* side_output_attachers,
                               cluster::OperatorRegistry* operators, cluster::DagBuilderRegistry* dag_builders)
    : types(types),
      runners(runners),
      selectors(selectors),
      key_extractors(key_extractors),
      side_output_attachers(side_output_attachers),
      operators(operators),
      dag_builders(dag_builders) {
  if (types == nullptr || runners == nullptr || selectors == nullptr || key_extractors == nullptr ||
      side_output_attachers == nullptr || operators == nullptr || dag_builders == nullptr) {
    throw std::invalid_argument("PluginRegistry: every registry must be given");
  }
  // One registry that is not the process-wide one is enough to make the facade a job's, even if
  // the other six are.
  job_scoped_flag_ = types != &cluster::TypeRegistry::default_instance() ||
                     runners != &cluster::RunnerRegistry::default_instance() ||
                     selectors != &cluster::SelectorRegistry::default_instance() ||
                     key_extractors != &cluster::KeyExtractorRegistry::default_instance() ||
                     side_output_attachers != &cluster::SideOutputAttacherRegistry::default_instance() ||
                     operators != &cluster::OperatorRegistry::default_instance() ||
                     dag_builders != &cluster::DagBuilderRegistry::default_instance();
}

void PluginRegistry::refuse_process_wide_name_(const char* operation, const std::string& name) const {
  if (!job_scoped_()) return;
  // A name counts as taken if the process knows it as a runner, an operator or a graph builder;
  // selectors and key extractors are not consulted.
  if (cluster::RunnerRegistry::default_instance().knows_type(name) ||
      cluster::OperatorRegistry::default_instance().knows_type(name) ||
      cluster::DagBuilderRegistry::default_instance().find(name)) {
    throw std::runtime_error(std::string(operation) + ": '" + name +
                             "' is already registered process-wide; a job's plugin may not replace it");
  }
}

namespace detail {

const cluster::ChainOp* first_chain_op(const cluster::RunnerContext& ctx) {
  return ctx.chain != nullptr && !ctx.chain->ops.empty() ? &ctx.chain->ops.front() : nullptr;
}

std::uint32_t chain_subtask_index(const cluster::RunnerContext& ctx) {
  return ctx.chain != nullptr ? ctx.chain->subtask_idx : 0;
}

// Parameters and parallelism come from the first operator of the chain; without one they stay
// empty and 1.
BuildContext runner_build_context(const cluster::RunnerContext& ctx) {
  BuildContext build;
  if (const cluster::ChainOp* op = first_chain_op(ctx)) {
    build.params = op->params;
    build.parallelism = op->parallelism;
  }
  // This is the index within the operator, a different field from the one chain_subtask_index
  // returns.
  build.subtask_index = ctx.chain != nullptr ? ctx.chain->subtask_idx_in_op : 0;
  return build;
}

// A group with a side-output tag is left out, so side outputs do not receive the main stream; the
// order of the rest is kept.
std::vector<cluster::ResolvedOutputGroup> main_output_groups(const cluster::RunnerContext& ctx) {
  std::vector<cluster::ResolvedOutputGroup> groups;
  for (const auto& group : ctx.output_groups) {
    if (group.side_output_tag.empty()) groups.push_back(group);
  }
  return groups;
}

cluster::OperatorChainSpec::OutputRouting output_routing(const cluster::RunnerContext& ctx) {
  return ctx.chain != nullptr ? ctx.chain->output_routing : cluster::OperatorChainSpec::OutputRouting::broadcast;
}

std::string output_selector(const cluster::RunnerContext& ctx) {
  return ctx.chain != nullptr ? ctx.chain->output_selector_fn : std::string();
}

// Gives all stages the id of the stage at position `index`: with three stages and index 2, each is
// owned by the third. An index past the end gives them a default OperatorId.
void set_owner_of_all_stages(Dag& dag, std::uint64_t index) {
  auto& runners = dag.runners();
  const OperatorId owner = index < runners.size() ? runners[index].id : OperatorId{};
  for (auto& runner : runners) runner.owner_id = owner;
}

// Works on a copy, so one context can serve many subtasks; parameters and parallelism carry over
// unchanged.
BuildContext subtask_build_context(const BuildContext& ctx, std::uint64_t subtask) {
  BuildContext build = ctx;
  build.subtask_index = static_cast<std::uint32_t>(subtask);
  return build;
}

std::string upstream_count_message(const char* kind, std::size_t count) {
  return "DagBuilder<" + std::string(kind) + ">: expected exactly one upstream edge, got " + std::to_string(count);
}

// Sorts the bridges into left and right and keeps their order within each side. With In1 "int64"
// and In2 "string", edges of "string" and "int64" put bridge 1 left and bridge 0 right.
CoOperatorInputs co_operator_inputs(const cluster::RunnerContext& ctx, const std::string& in1,
                                    const std::string& in2) {
  CoOperatorInputs inputs;
  const std::size_t edges = ctx.chain != nullptr ? ctx.chain->input_edges.size() : 0;
  // Bridge i belongs to edge i, so the walk stops at the shorter list. Without a chain there are
  // no edges, and the check for empty sides below throws.
  const std::size_t n = std::min(ctx.input_bridges.size(), edges);
  for (std::size_t i = 0; i < n; ++i) {
    const cluster::SubtaskEdge& edge = ctx.chain->input_edges[i];
    bool left = false;
    if (in1 != in2) {
      if (edge.channel_type != in1 && edge.channel_type != in2) {
        throw std::runtime_error("co_operator runner: input edge channel '" + edge.channel_type +
                                 "' matches neither In1 (" + in1 + ") nor In2 (" + in2 + ")");
      }
      left = edge.channel_type == in1;
    } else {
      // Equal channel names cannot tell the sides apart, so the edge's input index does: 0 is
      // left, 1 is right.
      if (edge.input_index > 1) {
        throw std::runtime_error("co_operator runner: same-type input_index out of range (expected 0/1)");
      }
      left = edge.input_index == 0;
    }
    (left ? inputs.left : inputs.right).push_back(ctx.input_bridges[i]);
  }
  if (inputs.left.empty() || inputs.right.empty()) {
    throw std::runtime_error("co_operator runner: both In1 and In2 must have at least one input edge");
  }
  return inputs;
}

}  // namespace detail

// The four operator lines cover each pairing of int64 and string as input and output; the one
// two-input instance takes int64 on both sides and emits string.
RIVUL_PLUGIN_TYPE_INSTANCES(, std::int64_t)
RIVUL_PLUGIN_TYPE_INSTANCES(, std::string)
RIVUL_PLUGIN_OPERATOR_INSTANCES(, std::int64_t, std::int64_t)
RIVUL_PLUGIN_OPERATOR_INSTANCES(, std::int64_t, std::string)
RIVUL_PLUGIN_OPERATOR_INSTANCES(, std::string, std::int64_t)
RIVUL_PLUGIN_OPERATOR_INSTANCES(, std::string, std::string)
RIVUL_PLUGIN_CO_OPERATOR_INSTANCES(, std::int64_t, std::int64_t, std::string)

}  // namespace rivul::plugin
