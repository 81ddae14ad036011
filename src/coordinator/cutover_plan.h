#pragma once

// The new subtasks of an operator whose old subtasks have all drained: one
// copy of a template task per new subtask, with its key-group range and the
// old subtasks it takes its state from, placed on the workers' free slots.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "control/command_messages.h"

namespace rivul::cluster {

struct CutoverDeployment {
  std::vector<std::pair<std::string, DeploymentTask>> placements;  // worker id and task, in new-subtask order
  std::vector<std::string> old_tasks;                               // the old task keys, for retirement
  bool ok = false;
  std::string error;
};

// Each new task is the template with role = op_id, subtask index i, port 0,
// the key groups a hash output group with `target` branches sends to branch
// i, and its parents within the operator (keyed and operator parents both
// relative to the operator). Subtasks go round the workers in turn, skipping
// full ones. The checkpoint id and directory do not change the plan.
CutoverDeployment plan_operator_cutover(const std::string& op_id, std::uint32_t current, std::uint32_t target,
                                        std::uint64_t cutover_checkpoint_id, const std::string& checkpoint_dir,
                                        const DeploymentTask& template_task, const std::vector<std::string>& old_tasks,
                                        std::vector<std::pair<std::string, std::uint32_t>> free_slots);

}  // namespace rivul::cluster
