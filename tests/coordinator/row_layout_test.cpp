// The row-layout verdict of a deployment and its stamping into the chains.

#include "coordinator/row_layout.h"

#include <gtest/gtest.h>

namespace rivul::cluster {
namespace {

// Builds one task whose extra_config is the JSON of a chain with an operator for each given type,
// and a fused source if one is named. The keep=me parameter on the listed operators shows that
// stamping adds to the parameters and does not replace them.
DeploymentTask task_running(const std::vector<std::string>& types, std::optional<std::string> fused_source = {}) {
  OperatorChainSpec chain;
  for (const auto& t : types) {
    ChainOp op;
    op.id = "op-" + t;
    op.type = t;
    op.params["keep"] = "me";
    chain.ops.push_back(op);
  }
  if (fused_source) {
    ChainOp src;
    src.id = "src";
    src.type = *fused_source;
    src.kind = OperatorKind::source;
    chain.fused_source = src;
  }
  DeploymentTask task;
  task.extra_config = chain.to_json();
  return task;
}

TEST(RowLayoutTest, TheVerdictFollowsTheOldestHostingWorkerAndTheOperatorsPresent) {
  struct Case {
    const char* name;
    std::vector<HostingWorker> workers;
    std::size_t ops;
    std::uint32_t layout;
    std::string description;
  };
  // The description gives its reason in brackets when layout 1 was forced by something nameable.
  // An announced version of 0 is reported as v1, and with no workers at all the result is layout 1
  // with no reason attached.
  const std::vector<Case> cases{
      {"no layout-bearing operator", {{"a", 3}}, 0, 1, "row_layout=1 (no layout-bearing operator)"},
      {"every worker at v3", {{"a", 3}, {"b", 3}}, 2, 2, "row_layout=2"},
      {"the smallest id among the older workers is named", {{"b", 2}, {"a", 1}}, 1, 1,
       "row_layout=1 (worker 'a' registered at protocol v1; layout 2 needs v3)"},
      {"a worker that announced no version reads as v1", {{"c", 3}, {"w-0", 0}}, 1, 1,
       "row_layout=1 (worker 'w-0' registered at protocol v1; layout 2 needs v3)"},
      {"no hosting worker", {}, 1, 1, "row_layout=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RowLayoutAdmission admission = admit_row_layout(c.workers, c.ops);
    EXPECT_EQ(admission.row_layout, c.layout);
    EXPECT_EQ(admission.describe(), c.description);
  }
}

TEST(RowLayoutTest, StampingWritesTheLayoutIntoLayoutBearingOperatorsOnly) {
  std::vector<DeploymentTask> tasks{
      task_running({"filter_row", "equi_join_row"}),
      task_running({"filter_row"}, std::string("json_string_to_row_columnar")),
      task_running({"map"}),
  };
  // A type named only inside a parameter value is no operator of that type.
  OperatorChainSpec mention;
  ChainOp op;
  op.id = "m";
  op.type = "map";
  op.params["note"] = "tumbling_window_row";
  mention.ops.push_back(op);
  tasks.push_back(DeploymentTask{});
  tasks.back().extra_config = mention.to_json();
  // A chain that does not parse is skipped without an error.
  tasks.push_back(DeploymentTask{});
  tasks.back().extra_config = "{\"ops\": [ equi_join_row";

  // Stamping edits the tasks in place, so the untouched copy is what the later comparisons rest
  // on.
  const auto before = tasks;
  // The two are equi_join_row in the first task and the fused source of the second. The filter_row
  // and map operators do not count.
  EXPECT_EQ(count_layout_bearing_ops(tasks), 2u);
  EXPECT_EQ(stamp_row_layout(tasks, 1), 0u);
  EXPECT_EQ(tasks, before) << "layout 1 leaves every chain byte for byte";

  EXPECT_EQ(stamp_row_layout(tasks, 2), 2u);
  const auto join = OperatorChainSpec::from_json(tasks[0].extra_config);
  EXPECT_EQ(join.ops[0].params, (std::map<std::string, std::string>{{"keep", "me"}}));
  EXPECT_EQ(join.ops[1].params, (std::map<std::string, std::string>{{"keep", "me"}, {"row_layout", "2"}}));
  const auto fused = OperatorChainSpec::from_json(tasks[1].extra_config);
  EXPECT_EQ(fused.fused_source->params.at("row_layout"), "2");
  EXPECT_EQ(fused.ops[0].params.count("row_layout"), 0u);
  // Tasks 2 to 4 are the plain map, the mention inside a parameter and the unparsable text. They
  // are compared as strings, so even a re-serialization that changed only the formatting would
  // fail here.
  for (std::size_t i = 2; i < tasks.size(); ++i) EXPECT_EQ(tasks[i].extra_config, before[i].extra_config);

  // The Deploy's way: the chains parsed once, counted, then stamped.
  auto once = before;
  // The parsed chains belong to this task list, so the stamping calls below take both together.
  LayoutChains chains = layout_bearing_chains(once);
  EXPECT_EQ(count_layout_bearing_ops(chains), 2u);
  EXPECT_EQ(stamp_row_layout(once, chains, 1), 0u);
  EXPECT_EQ(once, before);
  EXPECT_EQ(stamp_row_layout(once, chains, 2), 2u);
  EXPECT_EQ(once, tasks) << "the same bytes as stamping with a parse of its own";
}

TEST(RowLayoutTest, ACutoverIsBlockedOnlyByAnOlderWorkerWhoseSlotsItWouldNeed) {
  std::vector<PlannedTask> two(2);
  two[1].subtask_idx = 1;
  using Candidates = std::vector<CutoverCandidate>;
  EXPECT_EQ(layout_two_cutover_blocker(two, Candidates{{"new", 3, 2}, {"old", 2, 5}}), std::nullopt);
  // Two tasks need two slots and the v3 worker has one, so an older worker is in the way. Both
  // older ones have slots; m-old is named although z-old is listed first, and its version 0 comes
  // back as 1.
  EXPECT_EQ(layout_two_cutover_blocker(two, Candidates{{"new", 3, 1}, {"z-old", 2, 5}, {"m-old", 0, 1}}),
            (HostingWorker{"m-old", 1}));
  EXPECT_EQ(layout_two_cutover_blocker(two, Candidates{{"new", 3, 1}, {"old", 2, 0}}), std::nullopt)
      << "an older worker without slots would not have helped";
}

}  // namespace
}  // namespace rivul::cluster
