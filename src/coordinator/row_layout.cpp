/*
 * Decides between row layouts 1 and 2 for a job and writes the choice into its operator chains.
 * Task configs are parsed into one optional chain per task, and counting and stamping both work on
 * that vector. The operator count and the hosting workers' protocol versions feed the admission,
 * whose row_layout is the number the stamping functions take. A separate check tries a plan
 * against only the workers able to run layout 2. Nothing is kept between calls except the constant
 * type list.
 */
#include "coordinator/row_layout.h"

#include <algorithm>
#include <stdexcept>

#include "coordinator/placement.h"

namespace rivul::cluster {

namespace {

// The chain of a task that mentions a layout-bearing type; most chains are
// told apart by a substring search without being parsed.
std::optional<OperatorChainSpec> layout_bearing_chain(const DeploymentTask& task) {
  if (task.extra_config.empty()) return std::nullopt;
  const auto& types = layout_bearing_op_types();
  // A substring hit only earns a parse: the name may also occur in some other part of the text, so
  // counting and stamping compare each operator's type exactly afterwards.
  const bool mentioned = std::any_of(types.begin(), types.end(), [&](const std::string& t) {
    return task.extra_config.find(t) != std::string::npos;
  });
  if (!mentioned) return std::nullopt;
  try {
    return OperatorChainSpec::from_json(task.extra_config);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

const std::vector<std::string>& layout_bearing_op_types() {
  static const std::vector<std::string> types{"json_string_to_row_columnar", "tumbling_window_row",
                                              "hopping_window_row", "cumulate_window_row", "equi_join_row", "interval_join_row",
                                              "over_aggregate_row", "top_n_per_key_row"};
  return types;
}

bool parses_layout_bearing_schema(std::string_view op_type) {
  const auto& types = layout_bearing_op_types();
  return std::find(types.begin(), types.end(), op_type) != types.end();
}

LayoutChains layout_bearing_chains(const std::vector<DeploymentTask>& tasks) {
  LayoutChains chains;
  chains.reserve(tasks.size());
  // Tasks without a usable chain still get an empty slot, so chains[i] belongs to tasks[i].
  for (const auto& task : tasks) chains.push_back(layout_bearing_chain(task));
  return chains;
}

std::size_t count_layout_bearing_ops(const std::vector<DeploymentTask>& tasks) {
  return count_layout_bearing_ops(layout_bearing_chains(tasks));
}

std::size_t count_layout_bearing_ops(const LayoutChains& chains) {
  std::size_t count = 0;
  for (const auto& chain : chains) {
    if (!chain) continue;
    for (const auto& op : chain->ops) count += parses_layout_bearing_schema(op.type) ? 1 : 0;
    // The fused ends are held outside ops. These must stay the same three places that stamping
    // visits, or the count would disagree with what gets stamped.
    if (chain->fused_source && parses_layout_bearing_schema(chain->fused_source->type)) ++count;
    if (chain->fused_sink && parses_layout_bearing_schema(chain->fused_sink->type)) ++count;
  }
  return count;
}

std::size_t stamp_row_layout(std::vector<DeploymentTask>& tasks, std::uint32_t row_layout) {
  // Returns before any parsing, so layout 1 is expressed by leaving the parameter unwritten.
  if (row_layout == 1) return 0;
  LayoutChains chains = layout_bearing_chains(tasks);
  return stamp_row_layout(tasks, chains, row_layout);
}

std::size_t stamp_row_layout(std::vector<DeploymentTask>& tasks, LayoutChains& chains, std::uint32_t row_layout) {
  if (row_layout == 1) return 0;
  if (chains.size() != tasks.size()) throw std::logic_error("stamp_row_layout: one chain slot per task expected");
  const std::string value = std::to_string(row_layout);
  std::size_t total = 0;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto& chain = chains[i];
    if (!chain) continue;
    std::size_t stamped = 0;
    const auto stamp = [&](ChainOp& op) {
      if (!parses_layout_bearing_schema(op.type)) return;
      op.params["row_layout"] = value;
      ++stamped;
    };
    for (auto& op : chain->ops) stamp(op);
    if (chain->fused_source) stamp(*chain->fused_source);
    if (chain->fused_sink) stamp(*chain->fused_sink);
    // A chain parsed for a mere mention has stamped == 0, and its task keeps the original text
    // instead of a reserialized one.
    if (stamped > 0) tasks[i].extra_config = chain->to_json();
    total += stamped;
  }
  return total;
}

RowLayoutAdmission admit_row_layout(const std::vector<HostingWorker>& workers) {
  RowLayoutAdmission admission;
  // With no workers the default stands: layout 1 and no blocker named.
  if (workers.empty()) return admission;
  const HostingWorker* blocker = nullptr;
  for (const auto& w : workers) {
    if (w.protocol_version >= kRowLayoutTwoProtocol) continue;
    // The smallest id wins, so the answer doesn't depend on worker order. Given c at 0, b at 2 and
    // a at 3, b is named with version 2.
    if (blocker == nullptr || w.worker_id < blocker->worker_id) blocker = &w;
  }
  if (blocker != nullptr) {
    admission.blocking_worker = blocker->worker_id;
    // An announced version of 0 is reported as 1.
    admission.blocking_protocol_version = std::max<std::uint32_t>(1, blocker->protocol_version);
    return admission;
  }
  admission.row_layout = 2;
  return admission;
}

RowLayoutAdmission admit_row_layout(const std::vector<HostingWorker>& workers, std::size_t layout_bearing_ops) {
  if (layout_bearing_ops == 0) {
    RowLayoutAdmission admission;
    admission.no_layout_bearing_ops = true;
    return admission;
  }
  return admit_row_layout(workers);
}

std::string RowLayoutAdmission::describe() const {
  std::string text = "row_layout=" + std::to_string(row_layout);
  // The reason follows only for layout 1; an admission from an empty worker list has none and
  // yields plain "row_layout=1".
  if (row_layout != 1) return text;
  if (no_layout_bearing_ops) return text + " (no layout-bearing operator)";
  if (!blocking_worker.empty()) {
    text += " (worker '" + blocking_worker + "' registered at protocol v" + std::to_string(blocking_protocol_version) +
            "; layout 2 needs v" + std::to_string(kRowLayoutTwoProtocol) + ")";
  }
  return text;
}

std::optional<HostingWorker> layout_two_cutover_blocker(const std::vector<PlannedTask>& plan,
                                                        const std::vector<CutoverCandidate>& candidates) {
  const CutoverCandidate* older = nullptr;
  std::vector<PlacementWorker> able;
  for (const auto& c : candidates) {
    // A full worker could take no new subtask, so it neither adds room nor counts as a blocker.
    if (c.free_slots == 0) continue;
    if (c.protocol_version < kRowLayoutTwoProtocol) {
      if (older == nullptr || c.worker_id < older->worker_id) older = &c;
    } else {
      able.push_back({c.worker_id, c.free_slots});
    }
  }
  // Placement is tried on a copy, leaving the caller's plan as it was.
  std::vector<PlannedTask> tasks = plan;
  if (assign_task_placement(tasks, able) || older == nullptr) return std::nullopt;
  return HostingWorker{older->worker_id, std::max<std::uint32_t>(1, older->protocol_version)};
}

}  // namespace rivul::cluster
