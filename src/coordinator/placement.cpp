/*
 * Takes one pass to gather the unplaced tasks and one to place the groups, lowering `free_slots`
 * as it goes. Earlier groups choose first, and a placed task is not moved again.
 */
#include "coordinator/placement.h"

#include <algorithm>
#include <unordered_map>

namespace rivul::cluster {

bool assign_task_placement(std::vector<PlannedTask>& tasks, std::vector<PlacementWorker>& workers) {
  std::sort(workers.begin(), workers.end(),
            [](const PlacementWorker& a, const PlacementWorker& b) { return a.worker_id < b.worker_id; });

  // Groups of unplaced tasks by subtask index, in order of first appearance.
  std::vector<std::vector<PlannedTask*>> groups;
  std::unordered_map<std::uint32_t, std::size_t> group_of;
  for (auto& task : tasks) {
    if (!task.assigned_worker.empty()) continue;
    const auto [it, fresh] = group_of.try_emplace(task.subtask_idx, groups.size());
    if (fresh) groups.emplace_back();
    // The groups point into `tasks`, so that vector must not grow or shrink before the last
    // placement.
    groups[it->second].push_back(&task);
  }
  if (groups.empty()) return true;
  if (workers.empty()) return false;

  const std::size_t n = workers.size();
  std::size_t cursor = 0;
  bool all_placed = true;
  for (const auto& group : groups) {
    const auto size = static_cast<std::uint64_t>(group.size());
    bool whole = false;
    for (std::size_t k = 0; k < n && !whole; ++k) {
      // With three workers and the cursor at 2, the probe order is 2, 0, 1; a fit on 0 moves the
      // cursor to 1.
      const std::size_t w = (cursor + k) % n;
      if (workers[w].free_slots < size) continue;
      for (PlannedTask* task : group) task->assigned_worker = workers[w].worker_id;
      // Lossless cast: the check above bounds `size` by a 32-bit slot count.
      workers[w].free_slots -= static_cast<std::uint32_t>(size);
      cursor = (w + 1) % n;
      whole = true;
    }
    if (whole) continue;
    for (PlannedTask* task : group) {
      const auto free = std::find_if(workers.begin(), workers.end(),
                                     [](const PlacementWorker& w) { return w.free_slots > 0; });
      if (free == workers.end()) {
        all_placed = false;
        continue;
      }
      task->assigned_worker = free->worker_id;
      --free->free_slots;
    }
  }
  return all_placed;
}

}  // namespace rivul::cluster
