#pragma once

// Where planned subtasks go: every subtask takes one task slot of a worker.
// Placement works on copies the caller made under the state lock and takes
// no lock itself.

#include <cstdint>
#include <string>
#include <vector>

#include "cluster/job_planner.h"

namespace rivul::cluster {

// One candidate worker; placement lowers free_slots as it places tasks.
struct PlacementWorker {
  std::string worker_id;
  std::uint32_t free_slots = 0;

  bool operator==(const PlacementWorker&) const = default;
};

// Places every task whose assigned_worker is empty; tasks sharing a subtask
// index are placed as one group, on one worker when one has room for the
// whole group (round robin over the workers in id order), else spread task
// by task over the first workers in id order with a free slot. Leaves
// `workers` sorted by id. False when a task found no slot: then some tasks
// may be placed and slots taken, and the caller drops its copies.
bool assign_task_placement(std::vector<PlannedTask>& tasks, std::vector<PlacementWorker>& workers);

}  // namespace rivul::cluster
