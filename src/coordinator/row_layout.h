#pragma once

// Which row layout a job's SQL row operators may use. Layout 2 (typed
// millisecond timestamps) runs only on workers that registered at protocol
// version 3 or later; the verdict is stamped into the operator chains as the
// "row_layout" parameter before a Deploy is encoded. Free functions, no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/job_planner.h"
#include "control/command_messages.h"

namespace rivul::cluster {

// The lowest protocol version that runs layout 2.
inline constexpr std::uint32_t kRowLayoutTwoProtocol = 3;

struct HostingWorker {
  std::string worker_id;
  std::uint32_t protocol_version = 0;

  bool operator==(const HostingWorker&) const = default;
};

struct RowLayoutAdmission {
  std::uint32_t row_layout = 1;
  std::string blocking_worker;                 // keeps the job at layout 1; empty when none
  std::uint32_t blocking_protocol_version = 0;  // at least 1 when a worker is named
  bool no_layout_bearing_ops = false;

  // "row_layout=<n>", and for layout 1 why.
  std::string describe() const;
};

struct CutoverCandidate {
  std::string worker_id;
  std::uint32_t protocol_version = 0;
  std::uint32_t free_slots = 0;
};

// The operator types whose rows carry a layout, in a fixed order.
const std::vector<std::string>& layout_bearing_op_types();
bool parses_layout_bearing_schema(std::string_view op_type);

// The chain of each task that mentions a layout-bearing type, parsed;
// nothing for the other tasks and for a chain that does not parse. Taken
// once, so that counting and stamping a Deploy's tasks parse each chain once.
using LayoutChains = std::vector<std::optional<OperatorChainSpec>>;
LayoutChains layout_bearing_chains(const std::vector<DeploymentTask>& tasks);

// Layout-bearing operators over the tasks' chains (fused source and sink
// included). A chain that does not parse counts 0.
std::size_t count_layout_bearing_ops(const std::vector<DeploymentTask>& tasks);
std::size_t count_layout_bearing_ops(const LayoutChains& chains);
// Writes the layout into the layout-bearing operators' parameters and
// rewrites the chains that changed; layout 1 changes nothing. Returns how
// many operators were stamped. `chains` are the tasks' layout_bearing_chains.
std::size_t stamp_row_layout(std::vector<DeploymentTask>& tasks, std::uint32_t row_layout);
std::size_t stamp_row_layout(std::vector<DeploymentTask>& tasks, LayoutChains& chains, std::uint32_t row_layout);

RowLayoutAdmission admit_row_layout(const std::vector<HostingWorker>& workers);
RowLayoutAdmission admit_row_layout(const std::vector<HostingWorker>& workers, std::size_t layout_bearing_ops);

// The worker below version 3 whose slots the new subtasks of a layout-2
// cutover would need; empty when the version-3 workers have room, or when
// no older worker with free slots could have helped.
std::optional<HostingWorker> layout_two_cutover_blocker(const std::vector<PlannedTask>& plan,
                                                        const std::vector<CutoverCandidate>& candidates);

}  // namespace rivul::cluster
