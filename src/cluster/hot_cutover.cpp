/*
 * Plans the replacement of one operator's running subtasks by a set of a different size, while the
 * other operators keep their deployed subtask indexes. It replans a copy of the graph at the new
 * parallelism, picks out that operator's tasks and rewrites the subtask indexes in them from the
 * fresh plan's numbering to the deployed one. The result holds the new tasks and the keys of the
 * tasks they replace, or an error text; ok is set only after the last check has passed.
 */
#include <algorithm>
#include <exception>
#include <limits>

#include "cluster/job_planner.h"
#include "cluster/pipeline_facts.h"
#include "cluster/rescale_dispatch.h"
#include "cluster/runner_registry.h"

namespace rivul::cluster {

namespace {

// Thrown by translate and caught around each kind of reference, so that the error text can say
// whether an input edge, an output edge or a peer was at fault.
struct Failure {
  std::string message;
};

}  // namespace

HotCutoverPlan plan_hot_cutover(const JobGraphSpec& graph, const std::string& op_id, std::uint32_t new_parallelism,
                                const std::unordered_map<std::string, TaskOpIdentity>& deployed,
                                const OperatorRegistry& operators, const RunnerRegistry* runners) {
  HotCutoverPlan out;
  const auto fail = [&](std::string message) {
    out.error = "hot cutover: " + std::move(message);
    return out;
  };

  const auto blocks = derive_op_index_blocks(deployed);
  const auto own = blocks.find(op_id);
  if (own == blocks.end()) return fail("operator '" + op_id + "' has no deployed identity records");
  if (!own->second.consistent || own->second.count == 0) {
    return fail("operator '" + op_id + "' has an inconsistent deployed index block; refusing to translate");
  }
  const OpIndexBlock& block = own->second;
  const std::uint32_t old_parallelism = block.count;

  // One past the highest index in any deployed task key, whatever its operator, so that new
  // subtasks never share an index with running ones. With deployed indexes 0 to 6 it is 7, and
  // three new subtasks get 7, 8 and 9. Keys without an index are skipped.
  std::uint64_t next_free = 0;
  for (const auto& [key, identity] : deployed) {
    if (const auto n = task_key_subtask_index(key)) next_free = std::max(next_free, std::uint64_t(*n) + 1);
  }
  // Tested in 64 bits, ahead of the casts to 32 bits below that would cut a larger index to its
  // low bits.
  if (next_free + new_parallelism > std::numeric_limits<std::uint32_t>::max()) {
    return fail("the new subtasks of '" + op_id + "' would need indexes beyond 32 bits");
  }

  JobGraphSpec copy = graph;
  bool found = false;
  for (auto& op : copy.ops) {
    if (op.id == op_id) {
      op.parallelism = new_parallelism;
      found = true;
    }
  }
  if (!found) return fail("operator '" + op_id + "' is not in the retained graph");

  JobPlan fresh;
  try {
    fresh = plan_job(copy, operators, runners != nullptr ? *runners : RunnerRegistry::default_instance());
  } catch (const std::exception& e) {
    return fail(std::string("replanning at the new parallelism failed: ") + e.what());
  }

  // Maps the fresh plan's job-wide index back to its task, which knows the operator and the
  // position within it. The pointers lead into fresh.tasks, so that vector must not change while
  // translate is in use.
  std::unordered_map<std::uint32_t, const PlannedTask*> fresh_identity;
  for (const auto& t : fresh.tasks) {
    if (!t.op_id.empty()) fresh_identity.emplace(t.subtask_idx, &t);
  }
  // The running (or new) subtask that fresh index f stands for.
  const auto translate = [&](std::uint32_t f) -> std::uint32_t {
    auto it = fresh_identity.find(f);
    if (it == fresh_identity.end()) throw Failure{"fresh plan index " + std::to_string(f) + " has no operator identity"};
    const std::string& op = it->second->op_id;
    const std::uint32_t k = it->second->op_subtask_idx;
    // The rescaled operator moves to the new range, any other stays in its deployed block: subtask
    // 1 of a block that starts at 2 becomes 3. A position at or past the block's count has no
    // running counterpart and is refused.
    if (op == op_id) return static_cast<std::uint32_t>(next_free + k);
    auto b = blocks.find(op);
    if (b != blocks.end() && b->second.consistent && b->second.count > k) return b->second.first_index + k;
    throw Failure{"operator '" + op + "' subtask " + std::to_string(k) +
                  " has no trustworthy deployed index (the fresh plan and the deployed set disagree about its "
                  "parallelism)"};
  };

  for (const auto& t : fresh.tasks) {
    if (t.op_id != op_id) continue;
    PlannedTask task = t;
    task.assigned_worker.clear();
    task.port = 0;
    task.subtask_idx = static_cast<std::uint32_t>(next_free + t.op_subtask_idx);

    const ParentMapping parents = rescale_parent_mapping(old_parallelism, new_parallelism, t.op_subtask_idx);
    if (!parents.ok) return fail(parents.error);
    // The mapping counts parents from 0 within the old operator, so the block's first index is
    // added to get the job-wide index. The operator_parent fields below keep the relative count.
    task.keyed_parent_first = block.first_index + parents.parent_first;
    task.keyed_parent_count = parents.parent_count;
    task.operator_parent_first = parents.primary_parent_first;
    task.operator_parent_count = parents.primary_parent_count;

    OperatorChainSpec chain = OperatorChainSpec::from_json(t.extra_config);
    // The chain's JSON text has its own copy of the subtask index and of the peers' indexes, so it
    // has to change together with the task's fields.
    chain.subtask_idx = task.subtask_idx;
    try {
      for (auto& e : chain.input_edges) e.peer_subtask_idx = translate(e.peer_subtask_idx);
    } catch (const Failure& f) {
      return fail("input edge of '" + op_id + "': " + f.message);
    }
    try {
      for (auto& g : chain.output_groups) {
        for (auto& e : g.edges) e.peer_subtask_idx = translate(e.peer_subtask_idx);
      }
    } catch (const Failure& f) {
      return fail("output edge of '" + op_id + "': " + f.message);
    }
    task.extra_config = chain.to_json();
    for (const auto& op : chain.ops) {
      task.needs_commit_confirmation = task.needs_commit_confirmation || op_type_needs_commit_confirmation(op.type);
    }
    if (chain.fused_sink) {
      task.needs_commit_confirmation =
          task.needs_commit_confirmation || op_type_needs_commit_confirmation(chain.fused_sink->type);
    }
    task.peers.clear();
    try {
      for (const auto& [role, idx] : t.peers) task.peers.emplace_back(role, translate(idx));
    } catch (const Failure& f) {
      return fail("peer ref of '" + op_id + "': " + f.message);
    }
    out.tasks.push_back(std::move(task));
  }

  if (out.tasks.size() != new_parallelism) {
    return fail("the fresh plan produced " + std::to_string(out.tasks.size()) + " tasks for '" + op_id +
                "', expected " + std::to_string(new_parallelism));
  }
  for (const auto& [key, identity] : deployed) {
    if (identity.op_id == op_id) out.replaced_task_keys.push_back(key);
  }
  // The keys come from an unordered map; sorting gives them a repeatable order.
  std::sort(out.replaced_task_keys.begin(), out.replaced_task_keys.end());
  out.ok = true;
  return out;
}

}  // namespace rivul::cluster
