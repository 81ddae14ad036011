/*
 * Builders that let a test write a job graph as one nested expression: make_op results, wrapped in
 * with_out where needed, go to make_graph, which keeps their order.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cluster/job_graph.h"

namespace rivul::cluster::test {

inline OperatorSpec make_op(std::string id, std::string type, std::vector<std::string> inputs = {},
                            std::uint32_t parallelism = 1, std::map<std::string, std::string> params = {}) {
  OperatorSpec op;
  op.id = std::move(id);
  op.type = std::move(type);
  op.inputs = std::move(inputs);
  op.parallelism = parallelism;
  op.params = std::move(params);
  return op;
}

// Takes the spec by value, so a named spec passed in stays unchanged.
inline OperatorSpec with_out(OperatorSpec op, std::string out_channel) {
  op.out_channel = std::move(out_channel);
  return op;
}

inline JobGraphSpec make_graph(std::vector<OperatorSpec> ops) {
  JobGraphSpec g;
  g.ops = std::move(ops);
  return g;
}

}  // namespace rivul::cluster::test
