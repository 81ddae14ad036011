#pragma once

// Operator chains and the job planner: a validated job graph becomes the
// subtasks the coordinator deploys, each running one chain of operators.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cluster/job_graph.h"

namespace rivul::config {
class JsonValue;
}

namespace rivul::cluster {

class OperatorRegistry;
class RunnerRegistry;

// The role of every task the planner makes.
inline constexpr std::string_view kPlannedTaskRole = "__rivul_subtask";
// A parent field's value when a subtask takes over no earlier state.
inline constexpr std::uint32_t kNoParent = 0xFFFFFFFF;
// Key groups of every operator.
inline constexpr std::uint32_t kPlanKeyGroups = 128;

// How the worker builds a chained operator. (`operator_` because the plain
// word is reserved; its JSON text is "operator".)
enum class OperatorKind : std::uint8_t { source = 0, operator_ = 1, sink = 2, join = 3, co_operator = 4 };

struct ChainSideOutput {
  std::string tag;
  std::string channel_type;

  bool operator==(const ChainSideOutput&) const = default;
};

struct ChainOp {
  std::string id;
  std::string type;
  std::string uid;
  std::string display_name;
  OperatorKind kind = OperatorKind::operator_;
  std::string in_channel = "int64";
  std::string out_channel = "int64";
  std::uint32_t parallelism = 1;
  std::map<std::string, std::string> params;
  std::vector<ChainSideOutput> side_outputs;

  bool operator==(const ChainOp&) const = default;
};

// One connection to a peer subtask.
struct SubtaskEdge {
  std::string peer_role;
  std::uint32_t peer_subtask_idx = 0;
  std::string channel_type = "int64";
  // Input edges only: which input of the chain's first operator it feeds.
  std::uint32_t input_index = 0;
  // Input edges of an all-to-all connection only.
  std::string upstream_op_id;
  std::uint32_t upstream_max_parallelism = 0;

  bool operator==(const SubtaskEdge&) const = default;
};

// One downstream consumer of the chain's output.
struct SubtaskOutputGroup {
  enum class Mode : std::uint8_t { forward = 0, rebalance = 1, hash = 2 };

  Mode mode = Mode::forward;
  std::vector<SubtaskEdge> edges;
  std::string key_extractor_fn;  // hash mode: the consumer's key_by
  std::string side_output_tag;   // set when the group carries a side output
  std::string downstream_op_id;
  std::uint32_t downstream_max_parallelism = 0;

  bool operator==(const SubtaskOutputGroup&) const = default;
};

// What one planned subtask runs; its JSON form travels to the worker.
struct OperatorChainSpec {
  enum class OutputRouting : std::uint8_t { broadcast = 0, split = 1 };

  std::uint32_t subtask_idx = 0;        // job-global
  std::uint32_t subtask_idx_in_op = 0;  // 0 .. parallelism - 1
  std::vector<ChainOp> ops;             // upstream first
  std::vector<SubtaskEdge> input_edges;
  OutputRouting output_routing = OutputRouting::broadcast;
  std::string output_selector_fn;
  std::vector<SubtaskOutputGroup> output_groups;
  std::optional<ChainOp> fused_source;
  std::optional<ChainOp> fused_sink;

  std::string to_json() const;
  // Throws std::runtime_error ("OperatorChainSpec::from_json: ..." and the
  // edge and channel-type texts); parse errors pass through.
  static OperatorChainSpec from_json(std::string_view text);

  bool operator==(const OperatorChainSpec&) const = default;
};

void append_chain_op_json(std::string& out, const ChainOp& op);
// `where` names the place in error messages ("input_edges", "output_groups.edges").
SubtaskEdge edge_from_json(const config::JsonValue& value, const std::string& where);
// A channel type must not be empty.
std::string decode_channel_type(const std::string& text, const std::string& where);

// The operator identity of a deployed task: the head of its chain and the
// task's index among that chain's subtasks.
struct TaskOpIdentity {
  std::string op_id;
  std::uint32_t op_subtask_idx = 0;

  bool operator==(const TaskOpIdentity&) const = default;
};

struct PlannedTask {
  std::string assigned_worker;  // filled by placement
  std::string role{kPlannedTaskRole};
  std::uint32_t subtask_idx = 0;  // job-global; the task's position in the plan
  std::uint16_t port = 0;
  // One entry per edge of every output group, in group then edge order.
  std::vector<std::pair<std::string, std::uint32_t>> peers;
  std::string extra_config;  // the chain's JSON
  bool needs_commit_confirmation = false;
  std::uint32_t key_group_start = 0;  // [start, end) of the 128 key groups
  std::uint32_t key_group_end = 0;
  std::string op_id;
  std::uint32_t op_subtask_idx = 0;
  std::uint32_t keyed_parent_first = kNoParent;  // job-global
  std::uint32_t keyed_parent_count = 1;
  std::uint32_t operator_parent_first = kNoParent;  // relative to the operator
  std::uint32_t operator_parent_count = 1;

  bool operator==(const PlannedTask&) const = default;
};

struct JobPlan {
  std::vector<PlannedTask> tasks;  // task k has subtask_idx k
};

// Chains operators into subtasks and wires every subtask to its peers.
// Operators are taken producers first, and operators ready at the same time
// in id order, so the plan does not depend on the order the graph lists them.
// Source and sink fusion of single-subtask chains happens only when
// RIVUL_PLAN_FUSE_PAR1 is exactly "1". A graph whose plan would pass one of
// `limits` is refused before the plan is built. Throws std::runtime_error.
JobPlan plan_job(const JobGraphSpec& graph, const OperatorRegistry& operators, const RunnerRegistry& runners,
                 const JobGraphLimits& limits = {});
JobPlan plan_job(const JobGraphSpec& graph, const OperatorRegistry& operators);

// The new subtasks of one operator rescaled in a running job.
struct HotCutoverPlan {
  std::vector<PlannedTask> tasks;
  std::vector<std::string> replaced_task_keys;  // sorted
  bool ok = false;
  std::string error;
};

// Replans the graph with op_id at new_parallelism and translates that
// operator's fresh tasks onto the running deployment's subtask indexes.
// Failures are reported in the plan. Null runners: the process-wide registry.
HotCutoverPlan plan_hot_cutover(const JobGraphSpec& graph, const std::string& op_id, std::uint32_t new_parallelism,
                                const std::unordered_map<std::string, TaskOpIdentity>& deployed,
                                const OperatorRegistry& operators, const RunnerRegistry* runners);

// The distinct non-empty operator ids of the chain, then its fused source and
// sink; the fallback alone when there are none.
std::vector<std::string> drain_registration_keys(const OperatorChainSpec& chain, const std::string& fallback);

// The sum of the operators' parallelism (subtasks before chaining and fusion).
std::uint64_t total_subtask_count(const JobGraphSpec& graph);

}  // namespace rivul::cluster
