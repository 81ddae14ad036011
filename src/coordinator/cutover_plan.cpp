/*
 * Turns a rescale from `current` to `target` subtasks into a deployment plan. Requests that cannot
 * be met are refused first; then a loop gives each new subtask its key groups, its parents and a
 * worker slot. Every refusal goes through one helper, so a plan has either ok set and a task for
 * each new subtask, or an error and no placements. The slot counts are a private copy that the
 * loop uses up.
 */
#include "coordinator/cutover_plan.h"

#include "cluster/rescale_dispatch.h"

namespace rivul::cluster {

namespace {

CutoverDeployment refused(CutoverDeployment plan, std::string error) {
  // A refusal inside the placement loop arrives with earlier subtasks already placed, and these
  // must not pass for a usable plan. old_tasks stays filled.
  plan.placements.clear();
  plan.ok = false;
  plan.error = std::move(error);
  return plan;
}

}  // namespace

CutoverDeployment plan_operator_cutover(const std::string& op_id, std::uint32_t current, std::uint32_t target,
                                        std::uint64_t /*cutover_checkpoint_id*/,
                                        const std::string& /*checkpoint_dir*/, const DeploymentTask& template_task,
                                        const std::vector<std::string>& old_tasks,
                                        std::vector<std::pair<std::string, std::uint32_t>> free_slots) {
  CutoverDeployment plan;
  plan.old_tasks = old_tasks;
  const auto s = [](std::uint64_t n) { return std::to_string(n); };
  // Zero is ruled out before the remainders below divide by either number.
  if (current == 0 || target == 0) return refused(std::move(plan), "rescale: parallelism must be non-zero");
  if (target == current) return refused(std::move(plan), "rescale: target equals current; no-op");
  if (target > current && target % current != 0) {
    return refused(std::move(plan), "rescale: target parallelism (" + s(target) +
                                        ") must be an integer multiple of current (" + s(current) + ")");
  }
  if (target < current && current % target != 0) {
    return refused(std::move(plan), "rescale: current parallelism (" + s(current) +
                                        ") must be an integer multiple of target (" + s(target) + ")");
  }
  std::uint32_t free_total = 0;  // wraps like the 32-bit sum it is
  for (const auto& [worker, slots] : free_slots) free_total += slots;
  if (free_total < target) {
    return refused(std::move(plan), "rescale: insufficient free worker slots (" + s(free_total) +
                                        ") for target parallelism " + s(target));
  }

  std::size_t cursor = 0;
  for (std::uint32_t i = 0; i < target; ++i) {
    DeploymentTask task = template_task;
    task.role = op_id;
    task.subtask_idx = i;
    task.port = 0;
    // Both bounds are 128 * i / target rounded up, and each end is the next subtask's start, so
    // the ranges meet without gap or overlap: target 3 gives 0 to 43, 43 to 86 and 86 to 128, ends
    // excluded. Above 128 subtasks some ranges are empty.
    task.key_group_start = static_cast<std::uint16_t>((std::uint64_t(target) - 1 + 128ull * i) / target);
    task.key_group_end = static_cast<std::uint16_t>((std::uint64_t(target) - 1 + 128ull * (i + 1)) / target);
    const ParentMapping parents = rescale_parent_mapping(current, target, i);
    if (!parents.ok) return refused(std::move(plan), parents.error);
    task.keyed_parent_first = parents.parent_first;
    task.keyed_parent_count = parents.parent_count;
    task.operator_parent_first = parents.primary_parent_first;
    task.operator_parent_count = parents.primary_parent_count;

    std::pair<std::string, std::uint32_t>* chosen = nullptr;
    // The search starts after the worker chosen last and looks at each worker once. With 3 slots
    // on A and 1 on B, four subtasks go to A, B, A, A.
    for (std::size_t tried = 0; tried < free_slots.size() && chosen == nullptr; ++tried) {
      const std::size_t at = (cursor + tried) % free_slots.size();
      if (free_slots[at].second == 0) continue;
      chosen = &free_slots[at];
      cursor = at + 1;
    }
    if (chosen == nullptr || chosen->first.empty()) {
      return refused(std::move(plan), "rescale: ran out of worker slots while placing subtask " + s(i));
    }
    --chosen->second;
    plan.placements.emplace_back(chosen->first, std::move(task));
  }
  plan.ok = true;
  return plan;
}

}  // namespace rivul::cluster
