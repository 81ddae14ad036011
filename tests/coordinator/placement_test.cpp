// Placement of planned subtasks on workers with free slots.

#include "coordinator/placement.h"

#include <gtest/gtest.h>

namespace rivul::cluster {
namespace {

std::vector<PlannedTask> tasks_with_indexes(const std::vector<std::uint32_t>& indexes) {
  std::vector<PlannedTask> tasks;
  for (const std::uint32_t i : indexes) {
    PlannedTask t;
    t.subtask_idx = i;
    tasks.push_back(t);
  }
  return tasks;
}

std::vector<std::string> assignments(const std::vector<PlannedTask>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.assigned_worker);
  return out;
}

TEST(PlacementTest, PlacesGroupsRoundRobinOverWorkersInIdOrderAndSpreadsWhatNoWorkerHolds) {
  struct Case {
    const char* name;
    std::vector<PlacementWorker> workers;
    std::vector<std::uint32_t> indexes;
    bool placed;
    std::vector<std::string> where;
    std::vector<std::uint32_t> free_after;  // in id order
  };
  const std::vector<Case> cases{
      {"singles wrap after the last worker", {{"b", 2}, {"a", 1}}, {0, 1, 2}, true, {"a", "b", "b"}, {0, 0}},
      {"ids compare byte by byte", {{"w2", 1}, {"w10", 1}}, {0, 1}, true, {"w10", "w2"}, {0, 0}},
      {"a group goes whole to the first worker with room", {{"a", 1}, {"b", 3}}, {4, 4, 4}, true, {"b", "b", "b"}, {1, 0}},
      {"a group no worker holds is spread in id order", {{"a", 1}, {"b", 1}, {"c", 1}}, {5, 5, 6}, true,
       {"a", "b", "c"}, {0, 0, 0}},
      {"spreading leaves the round robin where it was", {{"a", 2}, {"b", 1}, {"c", 1}}, {0, 1, 1, 2}, true,
       {"a", "a", "b", "c"}, {0, 0, 0}},
      {"one task more than the slots", {{"a", 2}, {"b", 1}}, {0, 1, 2, 3}, false, {"a", "b", "a", ""}, {0, 0}},
      {"no workers", {}, {0}, false, {""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tasks = tasks_with_indexes(c.indexes);
    auto workers = c.workers;
    EXPECT_EQ(assign_task_placement(tasks, workers), c.placed);
    EXPECT_EQ(assignments(tasks), c.where);
    std::vector<std::uint32_t> free;
    for (std::size_t i = 0; i < workers.size(); ++i) {
      free.push_back(workers[i].free_slots);
      if (i > 0) { EXPECT_LT(workers[i - 1].worker_id, workers[i].worker_id) << "the list is left in id order"; }
    }
    EXPECT_EQ(free, c.free_after);
  }
}

TEST(PlacementTest, TasksThatAlreadyHaveAWorkerAreLeftAsTheyAre) {
  auto tasks = tasks_with_indexes({0, 1, 2});
  tasks[0].assigned_worker = "x";
  tasks[2].assigned_worker = "y";
  std::vector<PlacementWorker> none;
  EXPECT_FALSE(assign_task_placement(tasks, none));
  EXPECT_EQ(assignments(tasks), (std::vector<std::string>{"x", "", "y"}));

  std::vector<PlacementWorker> one{{"a", 1}};
  EXPECT_TRUE(assign_task_placement(tasks, one));
  EXPECT_EQ(assignments(tasks), (std::vector<std::string>{"x", "a", "y"}));
  EXPECT_EQ(one[0].free_slots, 0u);

  EXPECT_TRUE(assign_task_placement(tasks, none)) << "nothing left to place needs no worker";
  EXPECT_TRUE(assign_task_placement(tasks, one));
  EXPECT_EQ(one[0].free_slots, 0u);
}

}  // namespace
}  // namespace rivul::cluster
