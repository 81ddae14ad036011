#pragma once

// A compiled job graph run in this process on the local executor: every
// operator built through the graph builder registered under its kind, in the
// graph's order, each at parallelism 1 behind the operators it reads.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cluster/job_graph.h"

namespace rivul::interop {

// The errors of the stages that failed, as "stage: text"; a graph the runner
// cannot build (a kind without a builder, a keyed input, parallelism above 1)
// throws std::runtime_error naming the operator. `memory_limits` gives
// operators, by id, a memory budget of that many bytes.
std::vector<std::string> run_job_graph_locally(const cluster::JobGraphSpec& graph,
                                               const std::map<std::string, std::uint64_t>& memory_limits = {});

}  // namespace rivul::interop
