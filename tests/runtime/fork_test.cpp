/*
 * Runs small graphs to check how a stream is copied to several consumers, both for a single stage
 * and for a parallel one. Tests script the source elements, build the fork on a Dag, attach
 * recorders and then move the Dag into run_graph or an executor, so handles, stage names and ids
 * are read from the Dag before that. The recorders keep what arrives as short texts, such as d3
 * for a record or w5 for a watermark, and these are compared after the run. Refused builder calls
 * are checked by their full message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error_of.h"
#include "runtime/dag.h"
#include "runtime/local_executor.h"
#include "support/int64_columns.h"
#include "support/pipeline.h"
#include "support/wiring.h"

namespace rivul {
namespace {

using Element = StreamElement<std::int64_t>;
using Seen = std::vector<std::string>;
using testing::add_parallel_feed;
using testing::barrier;
using testing::columnar_int64;
using testing::data;
using testing::drain;
using testing::error_of;
using testing::record_each;
using testing::record_parallel;
using testing::record_stages;
using testing::run_graph;
using testing::ScriptSource;
using testing::wm;

// The ending is set on the source before the Dag takes it. With end_cancelled the stream ends as
// cancelled, which BranchesCloseAsTheInputDid then expects to find on the branches.
StageHandle<std::int64_t> script(Dag& dag, std::vector<Element> elements, bool end_cancelled = false) {
  auto source = std::make_shared<ScriptSource<std::int64_t>>(std::move(elements));
  source->end_cancelled = end_cancelled;
  return dag.add_source<std::int64_t>(source);
}

// Works on its own copy, so a recorded sequence can be compared by content where the arrival order
// between upstream subtasks is not fixed.
Seen sorted(Seen seen) {
  std::sort(seen.begin(), seen.end());
  return seen;
}

TEST(ForkStage, EveryBranchGetsTheWholeStreamAndTheArrowDataIsShared) {
  Dag dag(64);
  auto in = script(dag, {Element::data(columnar_int64({1, 2})), data({3}), wm(5), barrier(7), drain(0)});
  auto out = record_stages(dag, dag.fork<std::int64_t>(in, 3), testing::describe_sharing);
  // Read after the graph is built and again after the run: equal values mean that neither the fork
  // nor the recorders turned a columnar batch into rows.
  const std::uint64_t built = detail::batch_materialize_counter().load();
  EXPECT_TRUE(run_graph(std::move(dag)).empty());
  EXPECT_EQ(detail::batch_materialize_counter().load(), built);
  ASSERT_EQ(out->seen.size(), 3u);
  const Seen& first = out->seen[0];
  ASSERT_EQ(first.size(), 6u);
  // Only the prefix is compared, because the address after the @ changes from run to run.
  EXPECT_EQ(first[0].rfind("c1,2@", 0), 0u) << first[0];
  EXPECT_EQ(Seen(first.begin() + 1, first.end()), (Seen{"d3", "w5", "b7", "m0", "end"}));
  // The same record batch in every branch: the texts carry its address.
  EXPECT_EQ(out->seen[1], first);
  EXPECT_EQ(out->seen[2], first);
}

TEST(ForkStage, ABranchNobodyReadsAnyMoreDoesNotStopTheOthers) {
  Dag dag(64);
  auto branches = dag.fork<std::int64_t>(script(dag, {data({1}), wm(2), data({3})}), 3);
  // Closed before the graph starts, so the fork finds branch 1 gone from its first element on.
  // Branches 0 and 2 must still get all three elements and a normal close.
  branches[1].channel->close();
  auto first = record_each(dag, std::vector<StageHandle<std::int64_t>>{branches[0], branches[2]});
  EXPECT_TRUE(run_graph(std::move(dag)).empty());
  for (const auto& s : first) EXPECT_EQ(s->seen, (Seen{"d1", "w2", "d3", "close"}));
}

TEST(ForkStage, BranchesCloseAsTheInputDid) {
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled);
    Dag dag(64);
    auto branches = dag.fork<std::int64_t>(script(dag, {data({1})}, cancelled), 2);
    auto sinks = record_each(dag, branches);
    EXPECT_TRUE(run_graph(std::move(dag)).empty());
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(sinks[i]->seen, (Seen{"d1", cancelled ? "close_cancelled" : "close"}));
      // The channel's own flag is checked beside the recorded text, so a branch has to carry the
      // ending itself and not just report it to its reader.
      EXPECT_EQ(branches[i].channel->closed_aborted(), cancelled);
    }
  }
}

TEST(ForkStage, BuildersNameTheirStagesAndRefuseBranchCountsTheyCannotServe) {
  Dag dag(64);
  auto in = script(dag, {});
  // A refused call must not leave a half-built stage behind, so the runner count is taken before
  // it and compared after.
  const std::size_t runners = dag.runners().size();
  EXPECT_EQ(error_of<std::invalid_argument>([&] { dag.fork<std::int64_t>(in, 0); }),
            "Dag::fork: branch count must be >= 1");
  EXPECT_EQ(dag.runners().size(), runners);

  auto a = dag.fork<std::int64_t>(in, 2);
  // Forks a branch of the first fork with the same branch count. Both stages are then named
  // fork_2, so the name does not tell them apart and the ids must differ.
  auto b = dag.fork<std::int64_t>(a[0], 2);
  ASSERT_EQ(a.size(), 2u);
  // Both handles point at one runner: a fork is a single stage with several outputs, not a stage
  // per branch.
  EXPECT_EQ(a[0].index, a[1].index);
  EXPECT_EQ(dag.runners()[a[0].index].name, "fork_2");
  EXPECT_EQ(dag.runners()[b[0].index].name, "fork_2");
  EXPECT_NE(dag.runners()[a[0].index].id, dag.runners()[b[0].index].id);

  // Two empty scripts give a feed of parallelism 2 that emits no records, enough to test the
  // builders.
  auto feed = add_parallel_feed<std::int64_t>(dag, {{}, {}});
  const std::size_t before = dag.runners().size();
  const std::string too_few =
      "Dag::fork_parallel: branch count must be >= 2 (use the producer's handle directly for a single consumer).";
  const std::string malformed =
      "Dag::fork_parallel: upstream ParallelStageHandle is malformed (parallelism vs emitter count mismatch).";
  EXPECT_EQ(error_of<std::invalid_argument>([&] { dag.fork_parallel<std::int64_t>(feed, 1); }), too_few);
  EXPECT_EQ(error_of<std::invalid_argument>([&] { dag.fork_parallel<std::int64_t>(feed, 0); }), too_few);
  EXPECT_EQ(error_of<std::invalid_argument>(
                [&] { dag.fork_parallel<std::int64_t>(Dag::ParallelStageHandle<std::int64_t>{}, 2); }),
            malformed);
  // The copy claims three subtasks but still has the emitters of two. Changing a copy keeps feed
  // itself intact for the valid call further down.
  auto short_handle = feed;
  short_handle.parallelism = 3;
  EXPECT_EQ(error_of<std::invalid_argument>([&] { dag.fork_parallel<std::int64_t>(short_handle, 2); }), malformed);
  EXPECT_EQ(dag.runners().size(), before);

  auto forked = dag.fork_parallel<std::int64_t>(feed, 3);
  ASSERT_EQ(forked.size(), 3u);
  // before was the runner count, so it is now the index of the first runner the fork added. Two
  // upstream subtasks give two fork subtasks, although there are three branches.
  EXPECT_EQ(dag.runners()[before].name, "fork_parallel/sub0");
  EXPECT_EQ(dag.runners()[before + 1].name, "fork_parallel/sub1");
  for (const auto& branch : forked) {
    EXPECT_EQ(branch.parallelism, 2u);
    EXPECT_EQ(branch.op_ids, (std::vector<OperatorId>{dag.runners()[before].id, dag.runners()[before + 1].id}));
  }
  // The feed's emitters now feed the fork: a second consumer is refused.
  EXPECT_EQ(error_of<std::invalid_argument>([&] { dag.fork_parallel<std::int64_t>(feed, 2); }),
            "Dag::fork_parallel: the upstream handle already feeds another stage (fork_parallel feeds several)");
}

TEST(ParallelFork, EachBranchRoutesByItsConsumerAndControlReachesEveryChannel) {
  Dag dag(64);
  auto feed = add_parallel_feed<std::int64_t>(
      dag, {{data({1, 2}), wm(4), barrier(3), drain(0)}, {data({7, 9}), wm(6), barrier(3), drain(1)}});
  auto branches = dag.fork_parallel<std::int64_t>(feed, 2);
  // Read without a shuffle, branch 0 keeps the feed's parallelism: recorder subtask 0 sees just
  // the first script and subtask 1 just the second.
  auto whole = record_parallel(dag, branches[0]);
  // Three subtasks behind every fork subtask, each record to value % 3.
  auto keyed =
      record_parallel(dag, dag.add_parallel_operator_shuffled<std::int64_t, std::int64_t>(
                               branches[1], [](std::uint64_t) { return std::make_shared<testing::IdentityOp>(); }, 3,
                               [](const std::int64_t& v) { return static_cast<std::uint64_t>(v); }));
  EXPECT_TRUE(run_graph(std::move(dag)).empty());

  EXPECT_EQ(whole->seen, (std::vector<Seen>{{"d1,2", "w4", "b3", "m0", "end"}, {"d7,9", "w6", "b3", "m1", "end"}}));
  // Each keyed subtask gets its keys from both fork subtasks, aligns their
  // barriers into one and combines their watermarks; drain markers pass as
  // they come, so only what arrives is compared here, not its order. (A w6
  // follows when the fork subtask at w4 ends first, as it must then.)
  std::vector<Seen> seen;
  for (Seen s : keyed->seen) {
    s.erase(std::remove(s.begin(), s.end(), "w6"), s.end());
    seen.push_back(sorted(s));
  }
  // 9 % 3 is 0, 1 % 3 and 7 % 3 are 1, and 2 % 3 is 2, which gives the three rows. Control
  // elements are not routed by key, so every row has them: w4 is the lower of 4 and 6, and b3
  // appears once although both fork subtasks send it.
  EXPECT_EQ(seen, (std::vector<Seen>{sorted({"d9", "w4", "b3", "m0", "m1", "end"}),
                                     sorted({"d1", "d7", "w4", "b3", "m0", "m1", "end"}),
                                     sorted({"d2", "w4", "b3", "m0", "m1", "end"})}));
}

TEST(ParallelFork, AGraphWithAnUnwiredBranchIsRefusedAtStart) {
  Dag dag(64);
  // The feed has two subtasks, so the unread branch 1 leaves two outputs open. The message names
  // the one of sub0 and counts the one of sub1 as "1 more".
  auto branches = dag.fork_parallel<std::int64_t>(add_parallel_feed<std::int64_t>(dag, {{data({1})}, {}}), 2);
  (void)record_parallel(dag, branches[0]);
  // Building the executor sits outside the checked call, so the refusal has to come from start().
  LocalExecutor executor(std::move(dag), JobConfig{});
  EXPECT_EQ(error_of<std::invalid_argument>([&] { executor.start(); }),
            "Dag: output 'branch 1' of stage 'fork_parallel/sub0' is not wired to any consumer, so everything it emits "
            "would be dropped (and 1 more unwired outputs)");
}

}  // namespace
}  // namespace rivul
