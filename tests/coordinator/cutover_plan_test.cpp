// The new subtasks of an operator cutover: their key groups, parents and
// placement on the workers' free slots.

#include "coordinator/cutover_plan.h"

#include <gtest/gtest.h>

namespace rivul::cluster {
namespace {

using Slots = std::vector<std::pair<std::string, std::uint32_t>>;

// The role, index and port here differ from what a plan assigns, so a value left over from the
// template shows up in the checks. The peers and extra_config must come through unchanged.
DeploymentTask template_task() {
  DeploymentTask t;
  t.role = "__rivul_subtask";
  t.subtask_idx = 9;
  t.port = 4711;
  t.peers.push_back(PeerAddress{"sink", 3, "127.0.0.1", 5000, ""});
  t.extra_config = R"({"ops":[]})";
  return t;
}

// One placement flattened so that a whole plan compares in a single expectation. Key groups run
// from kg_start up to but not including kg_end.
struct Placed {
  std::string worker;
  std::uint16_t kg_start, kg_end;
  std::uint32_t parent_first, parent_count, primary_first, primary_count;
  bool operator==(const Placed&) const = default;
};

std::vector<Placed> placed(const CutoverDeployment& plan) {
  std::vector<Placed> out;
  for (const auto& [worker, t] : plan.placements) {
    // The values fill Placed by position, and the neighbouring integers share types, so reordering
    // its fields would still compile but mix up the numbers.
    out.push_back({worker, t.key_group_start, t.key_group_end, t.keyed_parent_first, t.keyed_parent_count,
                   t.operator_parent_first, t.operator_parent_count});
  }
  return out;
}

TEST(CutoverPlanTest, NewSubtasksSplitTheKeyGroupsAndGoRoundTheWorkers) {
  const std::vector<std::string> old{"map:0", "map:1"};
  const auto up = plan_operator_cutover("map", 2, 4, 7, "/ckpt", template_task(), old, {{"w1", 1}, {"w2", 5}});
  ASSERT_TRUE(up.ok) << up.error;
  // The 128 key groups split into four ranges of 32. Subtasks 0 and 1 both have old subtask 0 as
  // keyed parent, but only the first of them gets it as operator parent; the other has a count of
  // 0. w1 has a single slot, so the rest go to w2.
  EXPECT_EQ(placed(up), (std::vector<Placed>{{"w1", 0, 32, 0, 1, 0, 1},
                                             {"w2", 32, 64, 0, 1, 0, 0},
                                             {"w2", 64, 96, 1, 1, 1, 1},
                                             {"w2", 96, 128, 1, 1, 1, 0}}));
  EXPECT_EQ(up.old_tasks, old);
  for (std::uint32_t i = 0; i < up.placements.size(); ++i) {
    const DeploymentTask& t = up.placements[i].second;
    EXPECT_EQ(t.role, "map");
    EXPECT_EQ(t.subtask_idx, i);
    EXPECT_EQ(t.port, 0);
    EXPECT_EQ(t.peers, template_task().peers);
    EXPECT_EQ(t.extra_config, template_task().extra_config);
  }

  // Consecutive subtasks land on consecutive workers, not on the first until full.
  const auto three = plan_operator_cutover("agg", 1, 3, 7, "/ckpt", template_task(), {}, {{"a", 4}, {"", 0}, {"b", 4}});
  ASSERT_TRUE(three.ok) << three.error;
  // 128 does not divide by 3, so the bounds round up: 42.67 to 43 and 85.33 to 86, leaving 42
  // groups for the last. The entry without slots is passed over, and the third subtask wraps back
  // to "a".
  EXPECT_EQ(placed(three), (std::vector<Placed>{{"a", 0, 43, 0, 1, 0, 1},
                                                {"b", 43, 86, 0, 1, 0, 0},
                                                {"a", 86, 128, 0, 1, 0, 0}}));

  // Scaling down merges whole blocks of old subtasks into each new one.
  const auto down = plan_operator_cutover("agg", 4, 2, 7, "/ckpt", template_task(), {}, {{"a", 0}, {"b", 1}, {"c", 1}});
  ASSERT_TRUE(down.ok) << down.error;
  // Each old subtask now feeds just one new one, so the keyed and operator parent ranges agree.
  EXPECT_EQ(placed(down), (std::vector<Placed>{{"b", 0, 64, 0, 2, 0, 2}, {"c", 64, 128, 2, 2, 2, 2}}));
}

TEST(CutoverPlanTest, RefusalsLeaveNoPlacements) {
  struct Case {
    std::uint32_t current, target;
    Slots slots;
    std::string error;
  };
  // Free slots are totalled before placing, and slots under an empty worker name count in that
  // total but cannot be used. With {"a", 1} and {"", 1} the total of 2 suffices, subtask 0 fits on
  // "a", and subtask 1 finds nothing.
  const Case cases[] = {
      {0, 4, {{"w", 8}}, "rescale: parallelism must be non-zero"},
      {2, 2, {{"w", 8}}, "rescale: target equals current; no-op"},
      {2, 3, {{"w", 8}}, "rescale: target parallelism (3) must be an integer multiple of current (2)"},
      {6, 4, {{"w", 8}}, "rescale: current parallelism (6) must be an integer multiple of target (4)"},
      {2, 4, {{"a", 1}, {"b", 2}}, "rescale: insufficient free worker slots (3) for target parallelism 4"},
      {1, 2, {{"", 2}}, "rescale: ran out of worker slots while placing subtask 0"},
      {1, 2, {{"a", 1}, {"", 1}}, "rescale: ran out of worker slots while placing subtask 1"},
  };
  for (const auto& c : cases) {
    const auto plan = plan_operator_cutover("op", c.current, c.target, 1, "", template_task(), {"op:0"}, c.slots);
    EXPECT_FALSE(plan.ok) << c.error;
    EXPECT_EQ(plan.error, c.error);
    // This matters most for the last case, where a subtask had a slot before the refusal: no
    // partial plan may come back.
    EXPECT_TRUE(plan.placements.empty()) << c.error;
    EXPECT_EQ(plan.old_tasks, std::vector<std::string>{"op:0"}) << c.error;
  }
}

}  // namespace
}  // namespace rivul::cluster
