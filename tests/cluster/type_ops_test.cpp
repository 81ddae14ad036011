/*
 * Checks the type-erased operations of int64 stages, sources and sinks against a Dag. Handles
 * travel through these calls as std::any, so the tests cast them back to the typed handle and
 * expect std::bad_any_cast when the kind or element type differs. The graphs are built but not
 * run: the names and number of the Dag's runners show what each call added. The hook tests call
 * the returned callbacks directly and read what the recording source and sink noted.
 */
#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cluster/built_in_factories.h"
#include "cluster/built_in_io.h"
#include "cluster/type_registry.h"
#include "common/error_of.h"
#include "runtime/dag.h"
#include "support/int64_ops.h"

namespace rivul::cluster {
namespace {

using rivul::testing::error_of;

using test::int64_ops;

// Holds no records, since the tests look only at the stage it becomes.
std::shared_ptr<Source<std::int64_t>> numbers(std::string name = "numbers") {
  return std::make_shared<VectorSource<std::int64_t>>(Records<std::int64_t>{}, std::move(name));
}

std::vector<std::string> stage_names(const Dag& dag) {
  std::vector<std::string> names;
  for (const auto& r : dag.runners()) names.push_back(r.name);
  return names;
}

class Notified final : public Source<std::int64_t> {
 public:
  bool produce(Emitter<std::int64_t>&) override { return false; }
  void notify_checkpoint_complete(std::uint64_t id) override { seen.push_back("complete " + std::to_string(id)); }
  void notify_checkpoint_aborted(std::uint64_t id) override { seen.push_back("aborted " + std::to_string(id)); }
  std::vector<std::string> seen;
};

class Committing final : public Sink<std::int64_t> {
 public:
  void on_data(const Batch<std::int64_t>&) override {}
  void on_commit(std::uint64_t id) override { seen.push_back("commit " + std::to_string(id)); }
  void on_abort(std::uint64_t id) override { seen.push_back("abort " + std::to_string(id)); }
  std::vector<std::string> seen;
};

TEST(TypeOpsTest, InputStagesAndForksByChannelName) {
  const TypeOps& ops = int64_ops();
  {
    Dag dag(16);
    // A single source is its own input stage, so no union follows it. Two sources get union_2 and
    // an empty list still gets a stage, union_0; the suffix is the number of inputs.
    auto one = std::any_cast<StageHandle<std::int64_t>>(ops.build_chain_input(dag, {numbers()}));
    EXPECT_EQ(stage_names(dag), (std::vector<std::string>{"numbers"}));
    EXPECT_EQ(one.index, 0u);
    ops.build_chain_input(dag, {numbers("a"), numbers("b")});
    ops.build_chain_input(dag, {});
    EXPECT_EQ(stage_names(dag), (std::vector<std::string>{"numbers", "a", "b", "union_2", "union_0"}));
  }
  {
    Dag dag(16);
    const std::any source = ops.add_fused_source_to_dag(dag, numbers());
    // On a single stage a count of one is accepted and still adds a fork stage, unlike on the
    // parallel stage below.
    EXPECT_EQ(ops.fork_parallel(dag, source, 1, 1).size(), 1u);
    EXPECT_EQ(stage_names(dag).back(), "fork_1");
    EXPECT_THROW(ops.fork_parallel(dag, source, 2, 3), std::bad_any_cast);  // a single stage, not a parallel one
    const std::any parallel = dag.add_parallel_source<std::int64_t>([](std::uint64_t) { return numbers(); }, 3);
    EXPECT_EQ(error_of<std::invalid_argument>([&] { ops.fork_parallel(dag, parallel, 1, 2); }),
              "Dag::fork_parallel: branch count must be >= 2 (use the producer's handle directly for a single "
              "consumer).");
    // Two branches over three subtasks: the fork adds one runner per subtask, not per branch, and
    // each branch handle keeps the parallelism of 3.
    const std::vector<std::any> branches = ops.fork_parallel(dag, parallel, 2, 3);
    ASSERT_EQ(branches.size(), 2u);
    EXPECT_EQ(std::any_cast<Dag::ParallelStageHandle<std::int64_t>>(branches[1]).parallelism, 3u);
    const auto names = stage_names(dag);
    EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
              (std::vector<std::string>{"fork_parallel/sub0", "fork_parallel/sub1", "fork_parallel/sub2"}));
    EXPECT_EQ(error_of<std::runtime_error>([&] { ops.side_output_by_index(dag, 999, "late"); }),
              "Dag::side_output_by_index: runner_index out of range");
  }
  const TypeOps::BoundInboundBridge a = ops.bind_inbound_bridge();
  const TypeOps::BoundInboundBridge b = ops.bind_inbound_bridge();
  EXPECT_NE(a.port, 0);
  EXPECT_NE(a.port, b.port);
  // Each bridge admits its own random token over TCP.
  EXPECT_EQ(a.token.size(), 32u);
  EXPECT_NE(a.token, b.token);
}

TEST(TypeOpsTest, FusedSinksAndTheirHooks) {
  const TypeOps& ops = int64_ops();
  Dag dag(16);
  const std::any source = ops.add_fused_source_to_dag(dag, numbers());
  const std::vector<std::any> forks = ops.fork_parallel(dag, source, 3, 1);
  const auto branch = [&](std::size_t i) { return forks[i]; };

  auto own = std::make_shared<Committing>();
  own->set_uid("own-uid");
  // The empty uid leaves the sink's own in place, which is what makes the explicit "own-uid" below
  // a duplicate.
  ops.add_fused_sink_to_dag(dag, branch(0), own, "");
  EXPECT_EQ(own->uid(), "own-uid");
  EXPECT_EQ(error_of<std::runtime_error>(
                [&] { ops.add_fused_sink_to_dag(dag, branch(1), std::make_shared<Committing>(), "own-uid"); }),
            "Dag: duplicate operator uid 'own-uid'");
  // Counted after the refused duplicate, so the comparison covers just the wrongly typed handle,
  // which must fail before a stage is added.
  const std::size_t stages = dag.runners().size();
  EXPECT_THROW(ops.add_fused_sink_to_dag(dag, std::any(StageHandle<std::string>{}), std::make_shared<Committing>(), ""),
               std::bad_any_cast);
  EXPECT_EQ(dag.runners().size(), stages);

  // The fence given replaces the sink's; an empty one keeps it.
  int fenced = 0;
  auto sink = std::make_shared<Committing>();
  auto hooks = ops.sink_commit_hooks(sink, [&fenced] { ++fenced; });
  // The returned hooks are dropped; the call is there to show that an empty fence does not
  // displace the counting one.
  ops.sink_commit_hooks(sink, nullptr);
  hooks.first(4);
  hooks.second(5);
  // Two dispatches give a count of one: the fence runs once however often it is asked for.
  sink->fence_commit_dispatch();
  sink->fence_commit_dispatch();
  EXPECT_EQ(fenced, 1);
  EXPECT_EQ(sink->seen, (std::vector<std::string>{"commit 4", "abort 5"}));

  auto notified = std::make_shared<Notified>();
  auto source_hooks = ops.source_checkpoint_hooks(notified);
  source_hooks.first(8);
  source_hooks.second(9);
  EXPECT_EQ(notified->seen, (std::vector<std::string>{"complete 8", "aborted 9"}));

  // The hooks hold their objects weakly: once gone, calls do nothing.
  sink.reset();
  notified.reset();
  // Neither object was put into the Dag, so the resets above dropped the last strong references
  // and these calls find nothing to notify.
  hooks.first(6);
  source_hooks.second(10);
}

}  // namespace
}  // namespace rivul::cluster
