/*
 * Checks the plan for a hot cutover, which replaces the subtasks of one operator at a new
 * parallelism while its neighbours keep running, and the helpers behind it. The planner takes the
 * retained graph and a map from deployed task keys to operator identities, then connects the new
 * subtasks to the task indexes that are really running. Refusals come back through ok and error in
 * the plan. The second suite covers index blocks, acknowledgement identities and the mapping from
 * new subtasks to their old parents.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "cluster/job_planner.h"
#include "cluster/operator_registry.h"
#include "cluster/rescale_dispatch.h"
#include "cluster/runner_registry.h"
#include "support/graph_builders.h"
#include "common/subtask_role.h"

namespace rivul::cluster {
namespace {

using test::make_graph;
using test::make_op;

using testing::kRole;

// Builds a task key of the form "role:index". The number after the colon is what index blocks are
// derived from.
std::string key(std::uint32_t idx) { return std::string(kRole) + ":" + std::to_string(idx); }

class HotCutoverTest : public ::testing::Test {
 protected:
  HotCutoverTest() {
    ::unsetenv("RIVUL_PLAN_FUSE_PAR1");
    // Null factories suffice, because planning uses the registered types and channel names without
    // building an operator.
    operators_.register_source("src", {"int64", nullptr});
    operators_.register_operator("map", {"int64", "int64", nullptr, nullptr});
    operators_.register_sink("sink", {"int64", nullptr});
  }

  // source (1) -> map (2) -> sink (2), deployed as tasks 0 to 4.
  static JobGraphSpec graph() {
    return make_graph({make_op("source", "src", {}, 1), make_op("map", "map", {"source"}, 2),
                       make_op("sink", "sink", {"map"}, 2)});
  }
  // Has to agree with graph(): indexes follow graph order, and the expected edges and parents
  // below rely on map starting at 1 and sink at 3.
  static std::unordered_map<std::string, TaskOpIdentity> deployed() {
    return {{key(0), {"source", 0}}, {key(1), {"map", 0}}, {key(2), {"map", 1}}, {key(3), {"sink", 0}},
            {key(4), {"sink", 1}}};
  }
  HotCutoverPlan cutover(const JobGraphSpec& g, const std::string& op, std::uint32_t p,
                         const std::unordered_map<std::string, TaskOpIdentity>& d) const {
    return plan_hot_cutover(g, op, p, d, operators_, &runners_);
  }

  OperatorRegistry operators_;
  RunnerRegistry runners_;
};

TEST_F(HotCutoverTest, NewSubtasksConnectToTheRunningOnes) {
  EXPECT_EQ(total_subtask_count(graph()), 5u);
  const auto plan = cutover(graph(), "map", 4, deployed());
  ASSERT_TRUE(plan.ok) << plan.error;
  EXPECT_TRUE(plan.error.empty());
  EXPECT_EQ(plan.replaced_task_keys, (std::vector<std::string>{key(1), key(2)}));
  ASSERT_EQ(plan.tasks.size(), 4u);
  // Going from 2 to 4, new subtask i descends from old subtask i / 2. Keyed parents are given as
  // deployed task indexes, where map starts at 1, hence 1 + i / 2.
  const std::uint32_t keyed_first[] = {1, 1, 2, 2};
  // Operator state parents are indexes within the operator, not deployed ones. Two new subtasks
  // share a parent, and just the first of them has a count of 1, so that the state is not restored
  // twice.
  const std::uint32_t operator_first[] = {0, 0, 1, 1};
  const std::uint32_t operator_count[] = {1, 0, 1, 0};
  for (std::uint32_t i = 0; i < 4; ++i) {
    const auto& t = plan.tasks[i];
    // New tasks are numbered after the five deployed ones, as 5 to 8, so they do not collide with
    // tasks that are still running.
    EXPECT_EQ(t.subtask_idx, 5 + i);
    EXPECT_EQ(t.op_id, "map");
    EXPECT_EQ(t.op_subtask_idx, i);
    EXPECT_EQ(t.port, 0u);
    EXPECT_TRUE(t.assigned_worker.empty());
    EXPECT_EQ(t.keyed_parent_first, keyed_first[i]);
    EXPECT_EQ(t.keyed_parent_count, 1u);
    EXPECT_EQ(t.operator_parent_first, operator_first[i]);
    EXPECT_EQ(t.operator_parent_count, operator_count[i]);
    // The 128 key groups split into 4 ranges of 32 with an exclusive end, so the last subtask owns
    // 96 up to 128.
    EXPECT_EQ(t.key_group_start, 32 * i);
    EXPECT_EQ(t.key_group_end, 32 * (i + 1));
    const auto chain = OperatorChainSpec::from_json(t.extra_config);
    EXPECT_EQ(chain.subtask_idx, 5 + i);
    EXPECT_EQ(chain.subtask_idx_in_op, i);
    // Edges must name the running tasks. Numbering the graph afresh with four map subtasks would
    // put the sinks at 5 and 6, but the deployed ones are 3 and 4.
    EXPECT_EQ(chain.input_edges, std::vector<SubtaskEdge>({{kRole, 0, "int64", 0, "source", 0}}));
    ASSERT_EQ(chain.output_groups.size(), 1u);
    EXPECT_EQ(chain.output_groups[0].mode, SubtaskOutputGroup::Mode::rebalance);
    EXPECT_EQ(chain.output_groups[0].edges, std::vector<SubtaskEdge>({{kRole, 3, "int64", 0, "", 0}, {kRole, 4, "int64", 0, "", 0}}));
    EXPECT_EQ(t.peers, (std::vector<std::pair<std::string, std::uint32_t>>{{kRole, 3}, {kRole, 4}}));
  }
}

TEST_F(HotCutoverTest, RefusalsAreReportedInThePlan) {
  auto scattered = deployed();
  // Moves map subtask 1 from index 2 to index 7, so the operator no longer occupies one
  // consecutive block.
  scattered.erase(key(2));
  scattered[key(7)] = {"map", 1};

  auto unkeyed = deployed();
  unkeyed["other"] = {"map", 9};  // a key without an index is skipped

  // At 4 the map joins the chain of the operator in front of it.
  JobGraphSpec chained = make_graph({make_op("source", "src", {}, 1), make_op("head", "map", {"source"}, 4),
                                     make_op("map", "map", {"head"}, 2), make_op("sink", "sink", {"map"}, 2)});
  // Describes the deployment with map at 2, where it still runs as tasks of its own. The deployed
  // records are therefore consistent, and the refusal comes from the fresh plan alone.
  const std::unordered_map<std::string, TaskOpIdentity> chained_deployed{
      {key(0), {"source", 0}}, {key(1), {"head", 0}}, {key(2), {"head", 1}}, {key(3), {"head", 2}},
      {key(4), {"head", 3}},   {key(5), {"map", 0}},  {key(6), {"map", 1}},  {key(7), {"sink", 0}},
      {key(8), {"sink", 1}}};

  struct Case {
    const char* name;
    JobGraphSpec graph;
    std::string op;
    std::uint32_t parallelism;
    std::unordered_map<std::string, TaskOpIdentity> deployed;
    std::string error;
  };
  const Case cases[] = {
      {"not a whole factor", graph(), "map", 3, deployed(),
       "hot cutover: rescale: target parallelism 3 must be an integer multiple of current 2"},
      {"nothing deployed", graph(), "nosuch", 2, deployed(),
       "hot cutover: operator 'nosuch' has no deployed identity records"},
      {"indexes not consecutive", graph(), "map", 4, scattered,
       "hot cutover: operator 'map' has an inconsistent deployed index block; refusing to translate"},
      {"not in the graph", make_graph({make_op("source", "src"), make_op("sink", "sink", {"source"})}), "map", 4,
       deployed(), "hot cutover: operator 'map' is not in the retained graph"},
      {"replan fails", graph(), "map", 0, deployed(),
       "hot cutover: replanning at the new parallelism failed: plan_job: op 'map' parallelism must be >= 1"},
      {"inside another operator's chain", chained, "map", 4, chained_deployed,
       "hot cutover: the fresh plan produced 0 tasks for 'map', expected 4"},
      {"peers at another parallelism", graph(), "map", 4,
       {{key(0), {"source", 0}}, {key(1), {"map", 0}}, {key(2), {"map", 1}}, {key(3), {"sink", 0}}},
       "hot cutover: output edge of 'map': operator 'sink' subtask 1 has no trustworthy deployed index (the "
       "fresh plan and the deployed set disagree about its parallelism)"},
  };
  // The refusals arise at different stages: the deployed records, the parent mapping, the
  // replanning and the edge translation. Errors from a helper keep their text behind the "hot
  // cutover: " prefix. In the last row the graph has two sinks but just one is deployed, so the
  // edge to sink subtask 1 has no index to point at.
  for (const auto& c : cases) {
    const auto plan = cutover(c.graph, c.op, c.parallelism, c.deployed);
    EXPECT_FALSE(plan.ok) << c.name;
    EXPECT_EQ(plan.error, c.error) << c.name;
  }
  // Shrinking by a whole factor maps each new subtask onto both old ones.
  const auto shrink = cutover(graph(), "map", 1, unkeyed);
  ASSERT_TRUE(shrink.ok) << shrink.error;
  ASSERT_EQ(shrink.tasks.size(), 1u);
  // The extra record without an index does not shift the numbering: the first new index is still
  // 5.
  EXPECT_EQ(shrink.tasks[0].subtask_idx, 5u);
  EXPECT_EQ(shrink.tasks[0].keyed_parent_first, 1u);
  EXPECT_EQ(shrink.tasks[0].keyed_parent_count, 2u);
  // "other" supplies no index, but its identity names map, so it is still listed among the tasks
  // to replace.
  EXPECT_EQ(shrink.replaced_task_keys, (std::vector<std::string>{key(1), key(2), "other"}));
}

TEST(RescaleDispatchTest, IdentitiesIndexBlocksAndParentMapping) {
  // The last two entries are skipped, one for lacking an index and one for its empty operator id.
  // That leaves 'a' with subtasks 0 to 2 at indexes 4 to 6.
  std::unordered_map<std::string, TaskOpIdentity> ids{{key(4), {"a", 0}}, {key(5), {"a", 1}}, {key(6), {"a", 2}},
                                                      {"nocolon", {"a", 0}}, {key(8), {"", 0}}};
  auto blocks = derive_op_index_blocks(ids);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks["a"].first_index, 4u);
  EXPECT_EQ(blocks["a"].count, 3u);
  EXPECT_TRUE(blocks["a"].consistent);
  // A block starting at 4 would hold subtask 3 at index 7, so finding it at 9 breaks the block.
  ids[key(9)] = {"a", 3};
  EXPECT_FALSE(derive_op_index_blocks(ids)["a"].consistent);
  // Subtask 2 at index 1 would put the start of the block at -1. It is reported as inconsistent
  // with a count of 0 instead of wrapping around.
  const auto below = derive_op_index_blocks({{key(1), {"b", 2}}});
  EXPECT_FALSE(below.at("b").consistent);
  EXPECT_EQ(below.at("b").count, 0u);

  // Reports about tasks without an identity name their operator by role.
  const std::unordered_map<std::string, TaskOpIdentity> acks{{key(7), {"agg", 3}}, {"legacy_op:1", {"", 0}}};
  // A recorded identity wins over the role. A missing record, or one with an empty operator id,
  // falls back to the role and index passed in.
  EXPECT_EQ(op_scoped_ack(acks, kRole, 7), (TaskOpIdentity{"agg", 3}));
  EXPECT_EQ(op_scoped_ack(acks, "legacy_op", 2), (TaskOpIdentity{"legacy_op", 2}));
  EXPECT_EQ(op_scoped_ack(acks, "legacy_op", 1), (TaskOpIdentity{"legacy_op", 1}));
  EXPECT_TRUE(task_hosts_op(acks, kRole, 7, "agg"));
  // Once an identity is recorded, the role itself no longer counts as the hosted operator.
  EXPECT_FALSE(task_hosts_op(acks, kRole, 7, kRole));
  EXPECT_TRUE(task_hosts_op(acks, "agg", 0, "agg"));
  EXPECT_FALSE(task_hosts_op(acks, "agg", 0, "map"));

  struct Case {
    std::uint32_t current, target, c;
    ParentMapping expected;
  };
  // Growing 2 to 6 gives each parent three children: 4 / 3 = 1 is the parent of subtask 4, and its
  // primary count is 0 because 4 is not the first child, while 3 is. Shrinking 6 to 2 gives
  // subtask 1 the parents 3 to 5. Refused mappings still hold 0 and 1 in their fields, so callers
  // must check ok before using them.
  const Case cases[] = {
      {2, 6, 4, {1, 1, 1, 0, true, ""}},
      {2, 6, 3, {1, 1, 1, 1, true, ""}},
      {6, 2, 1, {3, 3, 3, 3, true, ""}},
      {3, 3, 2, {2, 1, 2, 1, true, ""}},
      {4, 6, 0, {0, 1, 0, 1, false, "rescale: target parallelism 6 must be an integer multiple of current 4"}},
      {6, 4, 0, {0, 1, 0, 1, false, "rescale: current parallelism 6 must be an integer multiple of target 4"}},
      {2, 4, 4, {0, 1, 0, 1, false, "rescale: subtask index 4 is outside the new parallelism 4"}},
      {0, 4, 0, {0, 1, 0, 1, false, "rescale: parallelism must be non-zero (old=0 new=4)"}},
  };
  for (const auto& c : cases) {
    const auto m = rescale_parent_mapping(c.current, c.target, c.c);
    EXPECT_EQ(std::tie(m.parent_first, m.parent_count, m.primary_parent_first, m.primary_parent_count, m.ok, m.error),
              std::tie(c.expected.parent_first, c.expected.parent_count, c.expected.primary_parent_first,
                       c.expected.primary_parent_count, c.expected.ok, c.expected.error))
        << c.current << "->" << c.target << " #" << c.c;
  }
}

}  // namespace
}  // namespace rivul::cluster
