#pragma once

// Two operators known only to the process-wide operator registry (no
// runner, no graph builder), so that a worker builds their subtasks as
// single operators from the factory: "test_negate" (int64 -> int64, -v) and
// "test_describe" (int64 -> string, "n<v>").

#include <memory>
#include <string>

#include "cluster/built_in_operators.h"
#include "cluster/operator_registry.h"
#include "common/cluster_jobs.h"

namespace rivul::testing {

inline void register_factory_only_operators() {
  static const bool registered = [] {
    auto& operators = cluster::OperatorRegistry::default_instance();
    cluster::OperatorFactory negate;
    negate.in_channel = "int64";
    negate.out_channel = "int64";
    negate.build = [](const plugin::BuildContext&) -> std::shared_ptr<void> {
      return std::make_shared<MapOperator<std::int64_t, std::int64_t>>([](const std::int64_t& v) { return -v; },
                                                                        "test_negate");
    };
    operators.register_operator("test_negate", negate);
    cluster::OperatorFactory describe;
    describe.in_channel = "int64";
    describe.out_channel = "string";
    describe.build = [](const plugin::BuildContext&) -> std::shared_ptr<void> {
      return std::make_shared<MapOperator<std::int64_t, std::string>>(
          [](const std::int64_t& v) { return "n" + std::to_string(v); }, "test_describe");
    };
    operators.register_operator("test_describe", describe);
    return true;
  }();
  (void)registered;
}

// A range source, the two operators at parallelisms of their own (so each
// runs alone in its subtasks), a file sink.
inline ClusterJob factory_only_job(const std::string& dir) {
  register_factory_only_operators();
  ClusterJob job;
  job.name = "factory only";
  job.sink_path = dir + "/described.out";
  job.local_path = dir + "/described.local";
  job.graph.ops = {
      job_op("src", "int64_range_source", {}, 1, "int64", {{"count", "1000"}}),
      job_op("neg", "test_negate", {"src"}, 2, "int64", {}, "identity"),
      job_op("desc", "test_describe", {"neg"}, 3, "string", {}),
      job_op("out", "file_line_sink", {"desc"}, 1, "string", {{"path", job.sink_path}}),
  };
  cluster::ensure_built_ins_registered();
  const auto& operators = cluster::OperatorRegistry::default_instance();
  Dag dag(1024);
  const auto source = dag.add_source(cluster::make_int64_range_source(job_build_context(job.graph.ops[0], 0, 1)));
  const auto negated = dag.add_operator(
      source, std::static_pointer_cast<Operator<std::int64_t, std::int64_t>>(
                  operators.find_operator("test_negate", "int64", "int64")->build(plugin::BuildContext{})));
  const auto described = dag.add_operator(
      negated, std::static_pointer_cast<Operator<std::int64_t, std::string>>(
                   operators.find_operator("test_describe", "int64", "string")->build(plugin::BuildContext{})));
  dag.add_sink(described, cluster::make_file_line_sink(job_build_context(job.graph.ops[3], 0, 1, job.local_path)));
  run_locally(std::move(dag));
  return job;
}

}  // namespace rivul::testing
