#pragma once

// The physical planner: an optimized logical plan ending in a sink becomes a
// job graph of named operators with string parameters, which the coordinator
// chains and places and workers build through the factories registered under
// each kind. Nothing here runs data.

#include "cluster/job_graph.h"
#include "sql/bind/logical_plan.h"

namespace rivul::sql {

class PhysicalPlanner {
 public:
  // Every unbounded GROUP BY keeps its state through asynchronous access.
  bool async_state = false;
  // The script declared ALLOW UNBOUNDED STATE.
  bool allow_unbounded_state = false;

  // The whole job graph, or a TranslationError naming the construct it
  // cannot compile at that construct's position (the bounded-state refusal at
  // -1); never a partial graph. Graph validation failures are
  // std::runtime_error. Keeps no state between calls.
  cluster::JobGraphSpec compile(const LogicalSink& sink) const;
};

// Marks the operators whose output every consumer can read as columnar
// batches with "columnar_output", and drops every "__output_schema". With
// RIVUL_DISABLE_COLUMNAR_OUTPUT=1 only the latter.
void enable_columnar_output(cluster::JobGraphSpec& graph);

}  // namespace rivul::sql
