/*
 * Builds the stage that joins two integer streams and registers the subtask runner that executes
 * it. For each subtask the runner makes a fresh graph: the two input bridges become sources,
 * add_int64_int64_match_join adds the join, and the output groups are attached before an executor
 * takes the graph over.
 */
#include "plugin/builtin_joins.h"

#include <optional>
#include <stdexcept>

#include "cluster/type_registry.h"
#include "cluster/typed_wiring.h"
#include "core/codec.h"
#include "plugin/plugin_impl.h"
#include "plugin/subtask_run.h"
#include "runtime/local_executor.h"

namespace rivul::cluster {

StageHandle<std::string> add_int64_int64_match_join(Dag& dag, const StageHandle<std::int64_t>& left,
                                                     const StageHandle<std::int64_t>& right) {
  // The value is its own join key. With the bound on both sides, a left 7 at 10:00 meets each
  // right 7 from 09:00 to 11:00 and yields "7:7".
  auto identity = [](const std::int64_t& v) { return v; };
  auto text = [](const std::optional<std::int64_t>& l, const std::optional<std::int64_t>& r) {
    return std::to_string(l.value_or(0)) + ":" + std::to_string(r.value_or(0));
  };
  return dag.interval_join<std::int64_t, std::int64_t, std::int64_t, std::string>(
      left, right, identity, identity, kInt64MatchJoinBound, kInt64MatchJoinBound, text, Dag::JoinType::inner,
      kInt64MatchJoin, int64_codec(), int64_codec(), int64_codec(), Dag::LateArrivalPolicy::keep);
}

void register_builtin_joins(RunnerRegistry& registry) {
  registry.register_join(kInt64MatchJoin, "int64", "int64", "string", [](const RunnerContext& ctx) {
    if (ctx.input_bridges.size() != 2) {
      throw std::runtime_error(std::string(kInt64MatchJoin) + ": needs exactly 2 input bridges, got " +
                               std::to_string(ctx.input_bridges.size()));
    }
    auto ops = plugin::detail::require_type_ops(TypeRegistry::default_instance(), "string");
    Dag dag(plugin::detail::kRunnerChannelCapacity);
    // Bridge 0 is the left input and bridge 1 the right. The cast checks nothing at run time: it
    // relies on both bridges carrying int64, as the registration above declares.
    auto left = dag.add_source(std::static_pointer_cast<Source<std::int64_t>>(ctx.input_bridges[0]));
    auto right = dag.add_source(std::static_pointer_cast<Source<std::int64_t>>(ctx.input_bridges[1]));
    const StageHandle<std::string> joined = add_int64_int64_match_join(dag, left, right);
    attach_typed_output_groups<std::string>(dag, joined, plugin::detail::main_output_groups(ctx), *ops,
                                            plugin::detail::output_routing(ctx), plugin::detail::output_selector(ctx),
                                            ctx.register_group_cutover_hooks, ctx.key_extractors);
    // The graph is moved into the executor, so each source, stage and output must have been added
    // by now.
    LocalExecutor executor(std::move(dag), plugin::detail::make_subtask_job_config(ctx));
    plugin::detail::run_subtask_to_completion(executor, ctx.cancelled);
  });
}

}  // namespace rivul::cluster
