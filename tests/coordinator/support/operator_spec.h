#pragma once

// One operator of a test job graph: its id, type, inputs and parallelism.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cluster/job_graph.h"

namespace rivul::testing {

inline cluster::OperatorSpec op(std::string id, std::string type, std::vector<std::string> inputs,
                                std::uint32_t parallelism = 1) {
  cluster::OperatorSpec spec;
  spec.id = std::move(id);
  spec.type = std::move(type);
  spec.inputs = std::move(inputs);
  spec.parallelism = parallelism;
  return spec;
}

}  // namespace rivul::testing
