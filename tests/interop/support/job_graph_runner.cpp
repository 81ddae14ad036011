/*
 * The graph's ops are visited once, in list order, and each builder's output handle is kept under
 * its op id, which is how later ops find their inputs. The finished Dag and its config then go to
 * the executor, and whatever errors it holds after the run are returned as text.
 */
#include "support/job_graph_runner.h"

#include <any>
#include <map>
#include <stdexcept>

#include "cluster/dag_builder_registry.h"
#include "operators/build_context.h"
#include "runtime/dag.h"
#include "runtime/local_executor.h"

namespace rivul::interop {

std::vector<std::string> run_job_graph_locally(const cluster::JobGraphSpec& graph,
                                               const std::map<std::string, std::uint64_t>& memory_limits) {
  Dag dag(1024);
  JobConfig config;
  std::map<std::string, std::any> outputs;
  for (const auto& op : graph.ops) {
    if (!op.key_by.empty() || op.parallelism != 1) {
      throw std::runtime_error("run_job_graph_locally: " + op.id + " needs keyed routing or parallel subtasks");
    }
    const auto builder = cluster::DagBuilderRegistry::default_instance().find(op.type);
    if (builder == nullptr) throw std::runtime_error("run_job_graph_locally: no builder for " + op.type);
    std::vector<std::any> inputs;
    // An input that is not listed before its reader is not in the map yet, so at() throws
    // std::out_of_range.
    for (const auto& input : op.inputs) inputs.push_back(outputs.at(input));
    plugin::BuildContext ctx;
    ctx.params = op.params;
    const cluster::DagOpHandle added = (*builder)(dag, inputs, ctx);
    outputs[op.id] = added.handle;
    // Limits arrive by op id but the config wants the runner's id, so they are translated here,
    // before the Dag is moved away. An id that matches no op has no effect.
    if (auto limit = memory_limits.find(op.id); limit != memory_limits.end()) {
      config.operator_memory_limits[dag.runners()[added.stage_index].id] = limit->second;
    }
  }
  LocalExecutor executor(std::move(dag), std::move(config));
  executor.run();
  std::vector<std::string> errors;
  for (const auto& [stage, text] : executor.operator_errors()) errors.push_back(stage + ": " + text);
  return errors;
}

}  // namespace rivul::interop
