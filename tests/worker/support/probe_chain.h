#pragma once

// The chain of a test subtask made of one int64 source op "probe" of the
// given type, told its "mode" by a param: what a probe runner registered by
// a test reads back from its RunnerContext.

#include <cstdint>
#include <string>

#include "cluster/job_planner.h"

namespace rivul::testing {

inline std::string probe_chain_json(const std::string& type, std::uint32_t index, const std::string& mode) {
  cluster::OperatorChainSpec chain;
  chain.subtask_idx = index;
  cluster::ChainOp op;
  op.id = "probe";
  op.type = type;
  op.kind = cluster::OperatorKind::source;
  op.in_channel = op.out_channel = "int64";
  op.params = {{"mode", mode}};
  chain.ops = {op};
  return chain.to_json();
}

}  // namespace rivul::testing
