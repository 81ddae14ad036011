/*
 * Checks how plan_job turns a job graph into numbered subtasks, each of which carries its operator
 * chain as JSON in extra_config. The fixture registers a few operator types without factories, and
 * the tests plan a graph, decode the chains and compare heads, edges and output groups. Subtask
 * numbers follow the chains from producers to consumers, so expected numbers can be worked out
 * from the parallelisms. Fusing of single-subtask sources and sinks is off unless a test turns it
 * on through FuseSetting. That switch is an environment variable and the capability registry is
 * process-wide, so tests that touch them must clean up and cannot run concurrently in one process.
 */
#include "cluster/job_planner.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "cluster/operator_registry.h"
#include "cluster/runner_registry.h"
#include "common/error_of.h"
#include "connectors/capabilities/capability.h"
#include "state/state_backend.h"
#include "support/graph_builders.h"
#include "common/subtask_role.h"

namespace rivul::cluster {
namespace {

using rivul::testing::error_of;
using test::make_graph;
using test::make_op;
using test::with_out;
using Mode = SubtaskOutputGroup::Mode;

using testing::kRole;

// Sets or clears RIVUL_PLAN_FUSE_PAR1 for one test.
class FuseSetting {
 public:
  explicit FuseSetting(const char* value) {
    // Null means that the variable is absent, which the tests treat as a case of its own next to
    // values such as "0".
    if (value != nullptr) {
      ::setenv("RIVUL_PLAN_FUSE_PAR1", value, 1);
    } else {
      ::unsetenv("RIVUL_PLAN_FUSE_PAR1");
    }
  }
  // Clears the variable instead of restoring its former value. That suits the fixture, whose
  // default is unset, but an outer setting does not survive the end of an inner one.
  ~FuseSetting() { ::unsetenv("RIVUL_PLAN_FUSE_PAR1"); }
};

class PlannerTest : public ::testing::Test {
 protected:
  // The factories are null because planning only looks up types and their channels; nothing here
  // runs an operator. "split" is registered like "map", and what makes it split is its selector_fn
  // parameter together with branch references.
  PlannerTest() {
    operators_.register_source("src", {"int64", nullptr});
    operators_.register_source("str_src", {"string", nullptr});
    for (const char* t : {"map", "filter", "split"}) operators_.register_operator(t, {"int64", "int64", nullptr, nullptr});
    operators_.register_operator("to_str", {"int64", "string", nullptr, nullptr});
    operators_.register_sink("sink", {"int64", nullptr});
    operators_.register_sink("str_sink", {"string", nullptr});
    operators_.register_sink("txsink", {"int64", nullptr});
    // These types exist in the runner registry alone. The planner accepts them, but does not chain
    // or fuse them with their neighbours.
    runners_.register_join("match_join", "int64", "int64", "int64", nullptr);
    runners_.register_co_operator("co", "string", "int64", "int64", nullptr);
    runners_.register_operator("runner_map", "int64", "int64", nullptr);
  }

  // Uses the default limits; the test of the host's bounds calls plan_job directly to pass its
  // own.
  JobPlan plan(const JobGraphSpec& g) const { return plan_job(g, operators_, runners_); }
  std::string plan_error(const JobGraphSpec& g) const {
    return error_of([&] { plan(g); });
  }
  // Decoding the stored JSON means that the tests cover its writer and its reader along with the
  // planner. at() throws if there are fewer tasks than expected.
  static OperatorChainSpec chain(const JobPlan& p, std::size_t k) {
    return OperatorChainSpec::from_json(p.tasks.at(k).extra_config);
  }
  static std::vector<std::string> chain_ids(const OperatorChainSpec& c) {
    std::vector<std::string> ids;
    for (const auto& op : c.ops) ids.push_back(op.id);
    return ids;
  }

  OperatorRegistry operators_;
  RunnerRegistry runners_;
  // Clears the variable before the test body starts, so a value set in the surrounding environment
  // cannot change the expected task counts.
  FuseSetting fuse_{nullptr};
};

// Builds an expected int64 input edge. The upstream id and maximum stay at their defaults for
// one-to-one edges and are filled in for rebalanced or hashed ones.
SubtaskEdge to(std::uint32_t peer, std::uint32_t input = 0, std::string upstream = "", std::uint32_t max = 0) {
  return {kRole, peer, "int64", input, std::move(upstream), max};
}

// Plans into three chains, the source, m with f, and the sink, and therefore into 3p subtasks when
// fusing is off.
JobGraphSpec four_in_a_row(std::uint32_t p) {
  return make_graph({make_op("source", "src", {}, p), make_op("m", "map", {"source"}, p),
                     make_op("f", "filter", {"m"}, p), make_op("k", "sink", {"f"}, p)});
}

TEST_F(PlannerTest, EmptyGraphGivesEmptyPlan) { EXPECT_TRUE(plan(JobGraphSpec()).tasks.empty()); }

TEST_F(PlannerTest, ChainsOneInputOperatorsBetweenSourceAndSink) {
  const JobPlan p = plan(four_in_a_row(2));
  ASSERT_EQ(p.tasks.size(), 6u);
  // Three chains at parallelism 2 give six subtasks: 0 and 1 for the source, 2 and 3 for m with f,
  // 4 and 5 for the sink. A task is named after the first operator of its chain, so f does not
  // appear.
  const std::vector<std::string> heads{"source", "source", "m", "m", "k", "k"};
  for (std::uint32_t k = 0; k < 6; ++k) {
    const auto& t = p.tasks[k];
    EXPECT_EQ(t.subtask_idx, k);
    EXPECT_EQ(t.role, kRole);
    EXPECT_EQ(t.op_id, heads[k]);
    EXPECT_EQ(t.op_subtask_idx, k % 2);
    // The 128 key groups are divided between the two subtasks of a chain as 0 to 64 and 64 to 128,
    // with the end excluded. Sources and sinks get ranges too.
    EXPECT_EQ(t.key_group_start, k % 2 == 0 ? 0u : 64u);
    EXPECT_EQ(t.key_group_end, k % 2 == 0 ? 64u : 128u);
    EXPECT_EQ(t.keyed_parent_first, kNoParent);
    EXPECT_EQ(t.operator_parent_first, kNoParent);
    EXPECT_FALSE(t.needs_commit_confirmation);
    EXPECT_EQ(chain(p, k).subtask_idx, k);
  }
  EXPECT_EQ(chain_ids(chain(p, 0)), std::vector<std::string>{"source"});
  EXPECT_EQ(chain(p, 0).ops[0].kind, OperatorKind::source);
  EXPECT_EQ(chain_ids(chain(p, 4)), std::vector<std::string>{"k"});
  EXPECT_EQ(chain(p, 4).ops[0].kind, OperatorKind::sink);
  // With equal parallelism, subtasks are connected one to one: the first sink subtask, 4, reads
  // only from 2, the first subtask of the chain before it.
  EXPECT_EQ(chain(p, 4).input_edges, std::vector<SubtaskEdge>{to(2)});
  // The peers of a task are the subtasks it sends to. Subtask 3 also receives from 1, which is not
  // listed.
  EXPECT_EQ(p.tasks[3].peers, (std::vector<std::pair<std::string, std::uint32_t>>{{kRole, 5}}));
  // Compares the whole text, so member order and omitted members are fixed as well. An input edge
  // carries an input_index and an output edge does not, and output_selector_fn is written even
  // when it is empty.
  EXPECT_EQ(p.tasks[2].extra_config,
            R"({"subtask_idx":2,"subtask_idx_in_op":0,"ops":[{"id":"m","type":"map","kind":"operator",)"
            R"("in_channel":"int64","out_channel":"int64","parallelism":2,"params":{}},{"id":"f","type":"filter",)"
            R"("kind":"operator","in_channel":"int64","out_channel":"int64","parallelism":2,"params":{}}],)"
            R"("input_edges":[{"peer_role":"__rivul_subtask","peer_subtask_idx":0,"channel_type":"int64",)"
            R"("input_index":0}],"output_routing":"broadcast","output_selector_fn":"","output_groups":[{"mode":)"
            R"("forward","downstream_op_id":"k","edges":[{"peer_role":"__rivul_subtask","peer_subtask_idx":4,)"
            R"("channel_type":"int64"}]}]})");
  EXPECT_EQ(chain(p, 3).input_edges, std::vector<SubtaskEdge>{to(1)});
}

TEST_F(PlannerTest, KeyedOperatorStartsItsOwnChainWithHashedInputs) {
  JobGraphSpec g = four_in_a_row(2);
  // The key separates f from m, since records have to be redistributed by key between them. That
  // makes four chains of two subtasks, eight in all.
  g.ops[2].key_by = "int64_key";
  // The two maxima differ so that a mix-up shows: the output group of m must carry the 4 of its
  // consumer f, while the input edges of f carry the 8 of its producer m.
  g.ops[1].min_parallelism = 1;
  g.ops[1].max_parallelism = 8;
  g.ops[2].min_parallelism = 1;
  g.ops[2].max_parallelism = 4;
  const JobPlan p = plan(g);
  ASSERT_EQ(p.tasks.size(), 8u);
  const auto m = chain(p, 2);
  EXPECT_EQ(chain_ids(m), std::vector<std::string>{"m"});
  ASSERT_EQ(m.output_groups.size(), 1u);
  EXPECT_EQ(m.output_groups[0].mode, Mode::hash);
  EXPECT_EQ(m.output_groups[0].key_extractor_fn, "int64_key");
  EXPECT_EQ(m.output_groups[0].downstream_max_parallelism, 4u);
  // A hashed output is connected to both subtasks of f, because the key of a record decides which
  // of them receives it.
  EXPECT_EQ(m.output_groups[0].edges, (std::vector<SubtaskEdge>{{kRole, 4, "int64", 0, "", 0}, {kRole, 5, "int64", 0, "", 0}}));
  for (std::size_t k : {4u, 5u}) {
    EXPECT_EQ(chain_ids(chain(p, k)), std::vector<std::string>{"f"});
    EXPECT_EQ(chain(p, k).input_edges, (std::vector<SubtaskEdge>{to(2, 0, "m", 8), to(3, 0, "m", 8)}));
  }
  // Behind the keyed operator the connection is one to one again: sink subtask 6 reads only from
  // 4.
  EXPECT_EQ(chain(p, 6).input_edges, std::vector<SubtaskEdge>{to(4)});
}

TEST_F(PlannerTest, ChainsHoldAtMost64Operators) {
  std::vector<OperatorSpec> ops{make_op("s", "src")};
  // Builds s, m1 to m70 and k in one line, with m1 reading the source and the others reading the
  // map before them.
  for (int i = 1; i <= 70; ++i) {
    ops.push_back(make_op("m" + std::to_string(i), "map", {i == 1 ? "s" : "m" + std::to_string(i - 1)}));
  }
  ops.push_back(make_op("k", "sink", {"m70"}));
  const JobPlan p = plan(make_graph(ops));
  ASSERT_EQ(p.tasks.size(), 4u);
  // The 70 maps are cut after 64: m1 to m64 form one chain and m65 to m70 the next. With the
  // source and the sink that makes four tasks.
  EXPECT_EQ(chain(p, 1).ops.size(), 64u);
  EXPECT_EQ(chain(p, 2).ops.size(), 6u);
  EXPECT_EQ(p.tasks[2].op_id, "m65");
  EXPECT_EQ(chain(p, 2).ops.back().id, "m70");
}

TEST_F(PlannerTest, ChainingNeedsSameParallelismAndOperatorFactories) {
  // Different parallelism: rebalanced both ways; a runner-only type is not chained.
  const JobPlan p = plan(make_graph({make_op("s", "src", {}, 2), make_op("a", "map", {"s"}, 2),
                                     make_op("b", "map", {"a"}, 3), make_op("c", "runner_map", {"b"}, 3),
                                     make_op("k", "sink", {"c"}, 3)}));
  // No two operators share a chain, so the numbers run 0-1 for s, 2-3 for a, 4-6 for b, 7-9 for c
  // and 10-12 for k.
  ASSERT_EQ(p.tasks.size(), 2u + 2u + 3u + 3u + 3u);
  const auto a = chain(p, 2);
  EXPECT_EQ(a.output_groups[0].mode, Mode::rebalance);
  // Between 2 and 3 subtasks there is no one-to-one pairing, so each subtask of a is connected to
  // the three of b, and each of b reads from both of a.
  EXPECT_EQ(a.output_groups[0].edges.size(), 3u);
  EXPECT_EQ(chain(p, 4).input_edges, (std::vector<SubtaskEdge>{to(2, 0, "a"), to(3, 0, "a")}));
  EXPECT_EQ(chain_ids(chain(p, 4)), std::vector<std::string>{"b"});
  // b and c have equal parallelism and would qualify by that alone, but runner_map has no factory
  // in the operator registry.
  EXPECT_EQ(chain_ids(chain(p, 7)), std::vector<std::string>{"c"});
}

TEST_F(PlannerTest, KeyGroupRangesSplit128Groups) {
  const JobPlan p = plan(four_in_a_row(3));
  // 128 is 3 times 42 plus 2, so the first two ranges hold 43 groups and the last holds 42. The
  // ranges meet without a gap or an overlap, so a key group has exactly one owner.
  const std::pair<std::uint32_t, std::uint32_t> ranges[] = {{0, 43}, {43, 86}, {86, 128}};
  for (std::size_t i = 0; i < 3; ++i) {
    // Index 3 is the first subtask of m, after the three subtasks of the source.
    EXPECT_EQ(p.tasks[3 + i].key_group_start, ranges[i].first);
    EXPECT_EQ(p.tasks[3 + i].key_group_end, ranges[i].second);
  }
  // The empty key falls into key group 37, owned by the chain's first subtask.
  EXPECT_EQ(key_group_of(std::string_view()), 37);
  EXPECT_GE(37u, p.tasks[3].key_group_start);
  EXPECT_LT(37u, p.tasks[3].key_group_end);
}

TEST_F(PlannerTest, FusesSingleSubtaskSourceAndSinkOnlyWhenEnabled) {
  const JobGraphSpec g = make_graph({make_op("s", "src"), make_op("m", "map", {"s"}), make_op("k", "sink", {"m"})});
  // Only the exact text "1" turns fusing on, and even a leading space keeps it off. The cast gives
  // the list a single element type, since nullptr beside string literals would not deduce one.
  for (const char* off : {static_cast<const char*>(nullptr), "true", " 1", "0"}) {
    FuseSetting fuse(off);
    EXPECT_EQ(plan(g).tasks.size(), 3u) << (off ? off : "unset");
  }
  FuseSetting fuse("1");
  const JobPlan p = plan(g);
  ASSERT_EQ(p.tasks.size(), 1u);
  const auto c = chain(p, 0);
  EXPECT_EQ(chain_ids(c), std::vector<std::string>{"m"});
  // Both are checked with an assertion because they are dereferenced below.
  ASSERT_TRUE(c.fused_source && c.fused_sink);
  EXPECT_EQ(c.fused_source->id, "s");
  EXPECT_EQ(c.fused_source->kind, OperatorKind::source);
  EXPECT_EQ(c.fused_sink->id, "k");
  EXPECT_EQ(c.fused_sink->kind, OperatorKind::sink);
  // Records pass from source to sink inside one subtask, so there are no edges and no peers. The
  // task still takes its name from the chain's first operator, not from the fused source.
  EXPECT_TRUE(c.input_edges.empty());
  EXPECT_TRUE(c.output_groups.empty());
  EXPECT_TRUE(p.tasks[0].peers.empty());
  EXPECT_EQ(p.tasks[0].op_id, "m");
}

TEST_F(PlannerTest, FusionLeavesSharedWideAndMultiInputOperatorsAlone) {
  FuseSetting fuse("1");
  struct Case {
    const char* name;
    JobGraphSpec graph;
    std::size_t tasks;
  };
  // The counts follow from what remains separate. In the first row s has two consumers and stays,
  // while k1 fuses into a and k2 into b, which gives three tasks. In the last row s fuses into sp,
  // but the sink reads one branch only and keeps its own subtask.
  const Case cases[] = {
      {"source with two consumers",
       make_graph({make_op("s", "src"), make_op("a", "map", {"s"}), make_op("b", "map", {"s"}),
                   make_op("k1", "sink", {"a"}), make_op("k2", "sink", {"b"})}),
       1u + 2u},  // the sinks fuse, the source does not
      {"source at parallelism 2",
       make_graph({make_op("s", "src", {}, 2), make_op("m", "map", {"s"}), make_op("k", "sink", {"m"})}), 2u + 1u},
      {"chain at parallelism 2", four_in_a_row(2), 6u},
      // A fused neighbour of a split would see every record, not its branch's.
      {"source that splits",
       make_graph({make_op("s", "src", {}, 1, {{"selector_fn", "int64_mod_2"}}), make_op("m", "map", {"s.0"}),
                   make_op("k", "sink", {"m"})}),
       2u},
      {"sink behind a split",
       make_graph({make_op("s", "src"), make_op("sp", "split", {"s"}, 1, {{"selector_fn", "int64_mod_2"}}),
                   make_op("k", "sink", {"sp.0"})}),
       2u},
  };
  for (const auto& c : cases) EXPECT_EQ(plan(c.graph).tasks.size(), c.tasks) << c.name;
}

TEST_F(PlannerTest, JoinAfterFusableSourceKeepsBothInputsAndFusesNothing) {
  FuseSetting fuse("1");
  const JobPlan p = plan(make_graph({make_op("a", "src"), make_op("b", "src"), make_op("j", "match_join", {"a", "b"}),
                                     make_op("k", "sink", {"j"})}));
  ASSERT_EQ(p.tasks.size(), 4u);
  const auto j = chain(p, 2);
  EXPECT_EQ(chain_ids(j), std::vector<std::string>{"j"});
  EXPECT_EQ(j.ops[0].kind, OperatorKind::join);
  EXPECT_FALSE(j.fused_source);
  // The input index follows the order of the join's inputs, so a feeds input 0 and b feeds input
  // 1.
  EXPECT_EQ(j.input_edges, (std::vector<SubtaskEdge>{to(0, 0), to(1, 1)}));
  // A join runs through its runner, so the sink behind it keeps its own subtask.
  EXPECT_FALSE(j.fused_sink);
  EXPECT_EQ(j.output_groups.at(0).edges, std::vector<SubtaskEdge>({{kRole, 3, "int64", 0, "", 0}}));
  // The output edges of a and b look the same: the input index is kept on the receiving side, and
  // the sending side of b holds 0 although it feeds input 1.
  for (std::size_t k : {0u, 1u}) {
    EXPECT_EQ(chain(p, k).output_groups.at(0).edges, std::vector<SubtaskEdge>({{kRole, 2, "int64", 0, "", 0}}));
  }
}

TEST_F(PlannerTest, SinkWithTwoInputsKeepsItsOwnSubtask) {
  FuseSetting fuse("1");
  // m1 and m2 each have k as their only consumer at parallelism 1, but k reads from both and
  // cannot live inside one of them.
  const JobPlan p = plan(make_graph({make_op("x", "src"), make_op("y", "src"), make_op("m1", "map", {"x"}),
                                     make_op("m2", "map", {"y"}), make_op("k", "sink", {"m1", "m2"})}));
  ASSERT_EQ(p.tasks.size(), 3u);  // m1 and m2 with their fused sources, and the sink
  EXPECT_EQ(chain(p, 0).fused_source->id, "x");
  EXPECT_EQ(chain(p, 1).fused_source->id, "y");
  for (std::size_t k : {0u, 1u}) {
    EXPECT_FALSE(chain(p, k).fused_sink);
    EXPECT_EQ(chain(p, k).output_groups.at(0).edges, std::vector<SubtaskEdge>({{kRole, 2, "int64", 0, "", 0}}));
  }
  EXPECT_EQ(chain_ids(chain(p, 2)), std::vector<std::string>{"k"});
  EXPECT_EQ(chain(p, 2).input_edges, (std::vector<SubtaskEdge>{to(0, 0), to(1, 1)}));
}

TEST_F(PlannerTest, ListingOrderDoesNotMatter) {
  // The source feeds two paths, one at parallelism 2 through m, f and t, and one at parallelism 3
  // through f2. This gives the planner several operators that are ready at once, where the listing
  // order could leak into the numbering.
  JobGraphSpec g = make_graph({make_op("s", "src", {}, 2), make_op("m", "map", {"s"}, 2),
                               make_op("f", "filter", {"m"}, 2), with_out(make_op("t", "to_str", {"f"}, 2), "string"),
                               make_op("k", "str_sink", {"t"}, 2), make_op("f2", "map", {"s"}, 3),
                               make_op("k2", "sink", {"f2"}, 3)});
  g.ops[1].side_outputs = {{"late", "int64"}};
  g.ops.push_back(make_op("late", "sink", {"m::late"}, 1));
  JobGraphSpec reversed = g;
  std::reverse(reversed.ops.begin(), reversed.ops.end());
  // A consumer listed before its producer used to lose its chain.
  JobGraphSpec shuffled = g;
  // Puts t ahead of its producer f, in the middle of what must still become one chain.
  std::swap(shuffled.ops[2], shuffled.ops[3]);

  const JobPlan in_order = plan(g);
  ASSERT_EQ(in_order.tasks.size(), 2u + 2u + 2u + 3u + 3u + 1u);
  // Producers first; of the operators ready together, the smaller id first.
  std::vector<std::string> heads;
  // Subtasks of one chain are adjacent, so dropping repeated ids leaves the order of the chain
  // heads.
  for (const auto& t : in_order.tasks) {
    if (heads.empty() || heads.back() != t.op_id) heads.push_back(t.op_id);
  }
  // After s both f2 and m are ready and f2 sorts first. That makes k2 ready, which also sorts
  // before m.
  EXPECT_EQ(heads, (std::vector<std::string>{"s", "f2", "k2", "m", "late", "k"}));
  const auto m = std::find_if(in_order.tasks.begin(), in_order.tasks.end(), [](const auto& t) { return t.op_id == "m"; });
  ASSERT_NE(m, in_order.tasks.end());
  const auto mc = OperatorChainSpec::from_json(m->extra_config);
  EXPECT_EQ(chain_ids(mc), (std::vector<std::string>{"m", "f", "t"}));
  // The side output is declared by m, inside the chain, and does not break the chain up. Its group
  // stands beside the group for the main output, which leaves at the end from t.
  ASSERT_EQ(mc.output_groups.size(), 2u);
  EXPECT_EQ(mc.output_groups[0].downstream_op_id, "late");
  EXPECT_EQ(mc.output_groups[0].side_output_tag, "late");
  EXPECT_EQ(mc.output_groups[1].downstream_op_id, "k");
  // Tasks are compared whole and in order, so the numbering and the chain text must match too.
  for (const auto& other : {reversed, shuffled}) {
    const JobPlan p = plan(other);
    ASSERT_EQ(p.tasks.size(), in_order.tasks.size());
    for (std::size_t k = 0; k < p.tasks.size(); ++k) EXPECT_EQ(p.tasks[k], in_order.tasks[k]) << k;
  }
}

TEST_F(PlannerTest, CycleIsRefused) {
  // Only a and b form the loop. The message comes from validate, so plan_job validates the graph
  // before planning it.
  EXPECT_EQ(plan_error(make_graph({make_op("s", "src"), make_op("a", "map", {"s", "b"}), make_op("b", "map", {"a"}),
                                   make_op("k", "sink", {"b"})})),
            "JobGraphSpec::validate: cycle detected in graph");
}

TEST_F(PlannerTest, SplitEndsItsChainAndRoutesByBranch) {
  JobGraphSpec g = make_graph({make_op("s", "src"), make_op("m", "map", {"s"}), make_op("sp", "split", {"m"}),
                               make_op("a", "sink", {"sp.1"}), make_op("b", "sink", {"sp.0"}),
                               make_op("c", "sink", {"sp.1"})});
  EXPECT_EQ(plan_error(g), "plan_job: split op 'sp' has consumers using branch syntax but no 'selector_fn' param");
  // An empty selector counts the same as a missing one.
  g.ops[2].params["selector_fn"] = "";
  EXPECT_EQ(plan_error(g), "plan_job: split op 'sp' has consumers using branch syntax but no 'selector_fn' param");
  g.ops[2].params["selector_fn"] = "int64_mod_2";
  const JobPlan p = plan(g);
  ASSERT_EQ(p.tasks.size(), 5u);
  const auto c = chain(p, 1);
  // A split may be chained behind another operator, but has to come last, since its consumers read
  // different branches.
  EXPECT_EQ(chain_ids(c), (std::vector<std::string>{"m", "sp"}));
  EXPECT_EQ(c.output_routing, OperatorChainSpec::OutputRouting::split);
  EXPECT_EQ(c.output_selector_fn, "int64_mod_2");
  std::vector<std::string> order;
  for (const auto& grp : c.output_groups) order.push_back(grp.downstream_op_id);
  // Groups are ordered by branch number first: b reads branch 0, then a and c read branch 1 and
  // follow by id. By id alone a would come first.
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(PlannerTest, SideOutputsBecomeTaggedGroups) {
  JobGraphSpec g = make_graph({make_op("s", "src"), make_op("a", "map", {"s"}), make_op("k", "sink", {"a"}),
                               make_op("x", "str_sink", {"a::late"})});
  g.ops[1].side_outputs = {{"late", "string"}};
  const JobPlan p = plan(g);
  const auto a = chain(p, 1);
  ASSERT_EQ(a.output_groups.size(), 2u);
  EXPECT_EQ(a.output_groups[0].downstream_op_id, "k");
  EXPECT_EQ(a.output_groups[0].side_output_tag, "");
  EXPECT_EQ(a.output_groups[1].downstream_op_id, "x");
  EXPECT_EQ(a.output_groups[1].side_output_tag, "late");
  // The edge uses the channel of the side output, string, not the int64 channel of the main
  // output. The consumer x has to find string on its input edge and as its input channel as well.
  EXPECT_EQ(a.output_groups[1].edges, std::vector<SubtaskEdge>({{kRole, 3, "string", 0, "", 0}}));
  EXPECT_EQ(chain(p, 3).input_edges, std::vector<SubtaskEdge>({{kRole, 1, "string", 0, "", 0}}));
  EXPECT_EQ(chain(p, 3).ops[0].in_channel, "string");

  // The declared output "late" remains, so the reference now fails only because its tag differs.
  // Validation lets such a tag pass, and the planner is the one to refuse it.
  g.ops[3].type = "sink";
  g.ops[3].inputs = {"a::nope"};
  EXPECT_EQ(plan_error(g), "plan_job: consumer 'x' references side output 'nope' but no op in the chain declared it");
}

TEST_F(PlannerTest, TwoInputOperatorsNeedTheirRunners) {
  // A join type needs no factory lookup, only two inputs.
  const auto join = [](std::vector<std::string> inputs) {
    std::vector<OperatorSpec> ops{make_op("a", "src"), make_op("b", "src"), make_op("c", "src")};
    ops.push_back(make_op("j", "match_join", std::move(inputs)));
    ops.push_back(make_op("k", "sink", {"j"}));
    return make_graph(ops);
  };
  EXPECT_EQ(plan_error(join({"a", "b", "c"})), "plan_job: join op 'j' must have exactly 2 inputs");
  // Built by hand, since the helper above adds the sources a, b and c in any case, and an operator
  // with neither inputs nor consumers is refused on its own account.
  EXPECT_EQ(plan_error(make_graph({make_op("a", "src"), make_op("j", "match_join", {"a"}), make_op("k", "sink", {"j"})})),
            "plan_job: join op 'j' must have exactly 2 inputs");

  // A co-operator is found whichever order its input channels come in.
  const JobPlan p = plan(make_graph({make_op("n", "src"), with_out(make_op("t", "str_src"), "string"), make_op("x", "co", {"n", "t"}),
                                     make_op("y", "map", {"x"}), make_op("k", "sink", {"y"})}));
  const auto x = chain(p, 2);
  EXPECT_EQ(chain_ids(x), std::vector<std::string>{"x"});  // a co-operator is not chained behind
  EXPECT_EQ(x.ops[0].kind, OperatorKind::co_operator);
  // co is registered with string first and int64 second, while the graph connects int64 first. The
  // edges keep the order of the graph: int64 at input 0, string at input 1.
  EXPECT_EQ(x.input_edges, (std::vector<SubtaskEdge>{to(0, 0), {kRole, 1, "string", 1, "", 0}}));
}

TEST_F(PlannerTest, RefusalTexts) {
  // The position in the graph decides which kind of factory is looked up: the same unknown type is
  // reported as a source when it has no inputs and as an operator when it has inputs and
  // consumers. The channel is part of the lookup too, so "sink", registered for int64, is not
  // found for string.
  const std::pair<JobGraphSpec, std::string> cases[] = {
      {make_graph({make_op("lonely", "map")}), "plan_job: op 'lonely' has no inputs and no consumers; nothing to do"},
      {make_graph({make_op("s", "nosuch"), make_op("k", "sink", {"s"})}),
       "plan_job: no source factory registered for type 'nosuch' with out=int64"},
      {make_graph({make_op("s", "src"), make_op("m", "nosuch", {"s"}), make_op("k", "sink", {"m"})}),
       "plan_job: no operator factory registered for type 'nosuch' with in=int64 out=int64"},
      {make_graph({with_out(make_op("s", "str_src"), "string"), make_op("k", "sink", {"s"})}),
       "plan_job: no sink factory registered for type 'sink' with in=string"},
      {make_graph({make_op("s", "src", {}, 0), make_op("k", "sink", {"s"})}),
       "plan_job: op 's' parallelism must be >= 1"},
      {make_graph({make_op("s", "src"), make_op("k", "sink", {"s"}), make_op("k", "sink", {"s"})}),
       "JobGraphSpec::validate: duplicate op id 'k'"},
  };
  for (const auto& [g, error] : cases) EXPECT_EQ(plan_error(g), error);
}

// Bounds of the host refuse a plan before its subtasks, edges or texts are
// made: a parallelism of 2^32 - 1 fails at once instead of allocating its
// index vectors, and a keyed all-to-all of 2000 x 2000 before its edges.
TEST_F(PlannerTest, TheHostsBoundsRefuseAPlanBeforeItIsBuilt) {
  struct Case {
    const char* what;
    JobGraphSpec graph;
    JobGraphLimits limits;
    std::string error;
  };
  // 2000 and 2000 subtasks stay under the subtask bound, so this graph reaches the edge bound. The
  // 4,000,000 connections are counted at both ends, which gives the 8,000,000 in the message.
  JobGraphSpec keyed = make_graph({make_op("s", "src", {}, 2000), make_op("k", "sink", {"s"}, 2000)});
  keyed.ops[1].key_by = "value";
  JobGraphLimits few_bytes;
  few_bytes.max_plan_bytes = 1000;
  JobGraphLimits one_op;
  one_op.max_operators = 1;
  // The subtask row adds 4294967295 and 1 to 2^32, a sum that would wrap to 0 in 32 bits. The
  // empty limits in the first two rows are the defaults.
  const std::vector<Case> cases = {
      {"subtasks", make_graph({make_op("s", "src", {}, 4294967295u), make_op("k", "sink", {"s"})}), {},
       "plan_job: the plan has 4294967296 subtasks; this host plans at most 10000 (max_subtasks)"},
      {"edges", keyed, {}, "plan_job: the plan has 8000000 subtask edges; this host plans at most 1000000 (max_edges)"},
      {"text", four_in_a_row(8), few_bytes,
       "plan_job: the plan's chains take more than 1000 bytes of text; this host plans at most that (max_plan_bytes)"},
      {"operators", four_in_a_row(1), one_op,
       "plan_job: the graph has 4 operators; this host plans at most 1 (max_operators)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of([&] { plan_job(c.graph, operators_, runners_, c.limits); }), c.error);
  }
  // Within the bounds the same shapes plan.
  JobGraphLimits wide;
  wide.max_edges = 8'000'000;
  wide.max_plan_bytes = UINT64_MAX;
  // At 100 by 100 the plan has 200 subtasks and 20,000 edges counted at both ends, well within the
  // bounds.
  keyed.ops[0].parallelism = keyed.ops[1].parallelism = 100;
  EXPECT_EQ(plan_job(keyed, operators_, runners_, wide).tasks.size(), 200u);
}

TEST_F(PlannerTest, CommittingSinksNeedConfirmation) {
  connectors::ConnectorCapabilities tx;
  // The name must equal the operator type used in the graph, because that is how the sink finds
  // its capabilities.
  tx.name = "txsink";
  tx.sink = true;
  tx.delivery_guarantee = connectors::DeliveryGuarantee::exactly_once_two_phase_commit;
  // With the exemption off, a two-phase commit sink makes its task wait for confirmation; the
  // source and the map in front of it stay unmarked.
  tx.commit_confirmation_exempt = false;
  connectors::CapabilityRegistry::instance().declare(tx);
  const JobGraphSpec g = make_graph({make_op("s", "src"), make_op("m", "map", {"s"}), make_op("k", "txsink", {"m"})});
  const JobPlan p = plan(g);
  EXPECT_FALSE(p.tasks[0].needs_commit_confirmation);
  EXPECT_FALSE(p.tasks[1].needs_commit_confirmation);
  EXPECT_TRUE(p.tasks[2].needs_commit_confirmation);
  {
    FuseSetting fuse("1");  // a fused sink marks the chain it runs in
    EXPECT_TRUE(plan(g).tasks.at(0).needs_commit_confirmation);
  }
  // The registry outlives this test, so the declaration has to be withdrawn here, or later tests
  // in the process would still see it.
  connectors::CapabilityRegistry::instance().undeclare("txsink");
  // Without the declaration the same graph needs no confirmation. The block above must have ended
  // by now, since with fusing on there would be one task and no index 2.
  EXPECT_FALSE(plan(g).tasks[2].needs_commit_confirmation);
}

}  // namespace
}  // namespace rivul::cluster
