// A runner's output groups wired through the typed wiring: a hash group
// whose downstream can be rescaled in place gets swappable branches and a
// gate, and its hooks move the branches at the cutover barrier. Side-output
// groups go through the attacher of their channel.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cluster/built_in_factories.h"
#include "cluster/built_in_operators.h"
#include "cluster/key_extractor_registry.h"
#include "cluster/side_output_attacher_registry.h"
#include "cluster/type_registry.h"
#include "cluster/typed_wiring.h"
#include "network/support/stages.h"
#include "runtime/cutover_gate.h"
#include "runtime/local_executor.h"
#include "runtime/network/local_data_plane.h"
#include "runtime/support/elements.h"
#include "support/int64_ops.h"

namespace rivul::cluster {
namespace {

using Channel = BoundedChannel<StreamElement<std::int64_t>>;
using Element = StreamElement<std::int64_t>;
using Seen = std::vector<std::string>;
using Mode = ResolvedOutputGroup::Mode;
using rivul::testing::barrier;
using rivul::testing::describe;

// A downstream subtask in this process: what a bridge to it sends lands in
// its channel.
struct Peer {
  std::uint16_t port;
  std::shared_ptr<Channel> channel = std::make_shared<Channel>(4096);

  explicit Peer(std::uint16_t p) : port(p) {
    network::LocalDataPlane::instance().register_endpoint<std::int64_t>("127.0.0.1", port, channel);
  }
  ~Peer() { network::LocalDataPlane::instance().unregister_endpoint("127.0.0.1", port, channel.get()); }
  PeerAddress address() const { return {"op", 0, "127.0.0.1", port, {}}; }

  // The data batches received, each as its values, then "end" once ended.
  Seen seen() const {
    Seen out;
    while (auto e = channel->try_pop()) {
      if (e->kind() == Element::kData || e->kind() == Element::kBarrier) out.push_back(describe(*e));
    }
    if (channel->is_closed()) out.push_back(channel->closed_aborted() ? "end_cancelled" : "end");
    return out;
  }
};

using test::int64_ops;

// The record's value is its key.
const KeyExtractorRegistry& value_keys() {
  static KeyExtractorRegistry* registry = [] {
    auto* r = new KeyExtractorRegistry();
    r->register_extractor<std::int64_t>("int64", "value", [](const std::int64_t& v) { return v; });
    return r;
  }();
  return *registry;
}

ResolvedOutputGroup hash_group(const std::vector<PeerAddress>& peers, std::uint32_t max_parallelism) {
  ResolvedOutputGroup g;
  g.mode = Mode::hash;
  g.peers = peers;
  g.key_extractor_fn = "value";
  g.channel_type = "int64";
  g.downstream_op_id = "down";
  g.downstream_max_parallelism = max_parallelism;
  return g;
}

Element values(std::vector<std::int64_t> vs) {
  Batch<std::int64_t> b;
  for (auto v : vs) b.emplace(v);
  return Element::data(std::move(b));
}

// A graph from a scripted source into the group; its hooks when the group
// is cutover-capable.
struct Wired {
  Dag dag{64};
  std::vector<RunnerContext::GroupCutoverHooks> hooks;

  Wired(std::vector<Element> script, const std::vector<ResolvedOutputGroup>& groups) {
    auto in = dag.add_source<std::int64_t>(
        std::make_shared<network::testing::ScriptSource<std::int64_t>>(std::move(script)));
    attach_typed_output_groups<std::int64_t>(
        dag, in, groups, int64_ops(), OperatorChainSpec::OutputRouting::broadcast, "",
        [this](RunnerContext::GroupCutoverHooks h) { hooks.push_back(std::move(h)); }, &value_keys());
  }
};

TEST(RunnerOutputGroups, CutoverMovesTheBranchesToTheNewPeersAtTheArmedBarrier) {
  Peer a(61201), b(61202);
  Peer c(61203), d(61204), e(61205), f(61206), g(61207);
  // Key 0 is key group 69 and key 2 key group 7: over two peers branch 1 and
  // 0, over four branch 2 and 0.
  Wired w({values({0, 2}), barrier(9), values({0, 2})}, {hash_group({a.address(), b.address()}, 4)});
  ASSERT_EQ(w.hooks.size(), 1u);
  RunnerContext::GroupCutoverHooks& hooks = w.hooks.front();
  EXPECT_EQ(hooks.downstream_op_id, "down");
  EXPECT_EQ(hooks.gate->live_branches(), 2u);
  hooks.gate->arm(9);

  LocalExecutor executor(std::move(w.dag), JobConfig{});
  executor.start();
  // Five peers for four branches: refused before anything is waited for or
  // touched.
  EXPECT_FALSE(hooks.swap_peers({c.address(), d.address(), e.address(), f.address(), g.address()}));
  EXPECT_FALSE(hooks.gate->is_released());
  EXPECT_EQ(hooks.gate->live_branches(), 2u);

  ASSERT_TRUE(hooks.swap_peers({c.address(), d.address(), e.address(), f.address()}));
  executor.await_termination();
  EXPECT_TRUE(executor.operator_errors().empty());
  EXPECT_EQ(hooks.gate->live_branches(), 4u);

  // Nothing from after the barrier reached an old peer.
  EXPECT_EQ(a.seen(), (Seen{"d2", "b9", "end"}));
  EXPECT_EQ(b.seen(), (Seen{"d0", "b9", "end"}));
  EXPECT_EQ(c.seen(), (Seen{"d2", "end"}));
  EXPECT_EQ(d.seen(), (Seen{"end"}));
  EXPECT_EQ(e.seen(), (Seen{"d0", "end"}));
  EXPECT_EQ(f.seen(), (Seen{"end"}));
  EXPECT_EQ(g.seen(), Seen{});
}

TEST(RunnerOutputGroups, ARecordForAParkedBranchFailsItsSinkStageWithTheBranchName) {
  // No peers: the live divisor is 0, every record goes to branch 0, parked.
  Wired w({values({5})}, {hash_group({}, 2)});
  ASSERT_EQ(w.hooks.size(), 1u);
  LocalExecutor executor(std::move(w.dag), JobConfig{});
  executor.run();
  const auto errors = executor.operator_errors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front().second,
            "cutover.branch0: data routed to a parked branch - the group's live divisor disagrees with its endpoint "
            "set");
}

TEST(RunnerOutputGroups, OnlyAHashGroupWithAMaximumAndACallbackIsCutoverCapable) {
  Peer a(61211), b(61212);
  struct Case {
    ResolvedOutputGroup group;
    std::size_t hooks;
  };
  ResolvedOutputGroup no_max = hash_group({a.address(), b.address()}, 0);
  ResolvedOutputGroup rebalance = hash_group({a.address(), b.address()}, 4);
  rebalance.mode = Mode::rebalance;
  const std::vector<Case> cases = {
      {hash_group({a.address()}, 4), 1},                // one peer is enough
      {hash_group({a.address(), b.address()}, 1), 1},   // max below the peers: no branch parked
      {no_max, 0},
      {rebalance, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Wired w({values({1})}, {cases[i].group});
    EXPECT_EQ(w.hooks.size(), cases[i].hooks) << i;
  }

  // Without a key extractor a cutover-capable group fails at attachment.
  ResolvedOutputGroup unkeyed = hash_group({a.address()}, 4);
  unkeyed.key_extractor_fn.clear();
  try {
    Wired w({}, {unkeyed});
    ADD_FAILURE() << "attached";
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(), "runner: Hash routing but no key_extractor_fn set on the output group");
  }
}

// A fixed hash group cuts Arrow-backed batches with the columnar key
// extractor of the job's own registry, which the process-wide one does not
// know: each peer gets its rows still in columnar form.
TEST(RunnerOutputGroups, AFixedHashGroupCutsColumnarBatchesWithTheJobsColumnarKeys) {
  Peer a(61251), b(61252);
  KeyExtractorRegistry job(&KeyExtractorRegistry::default_instance());
  auto columnar_calls = std::make_shared<int>(0);
  job.register_extractor<std::int64_t>("int64", "job_value", [](const std::int64_t& v) { return v; });
  job.register_columnar_extractor<std::int64_t>(
      "int64", "job_value", [columnar_calls](const Batch<std::int64_t>& batch) -> std::optional<std::vector<std::int64_t>> {
        ++*columnar_calls;
        std::vector<std::int64_t> keys;
        for (const auto& r : batch.rows()) keys.push_back(r.value);
        return keys;
      });
  ASSERT_FALSE(KeyExtractorRegistry::default_instance().find_columnar<std::int64_t>("int64", "job_value"));

  const ArrowBatcher<std::int64_t> batcher = int64_arrow_batcher();
  const Batch<std::int64_t> rows = network::testing::int64_range(0, 8);
  Batch<std::int64_t> columnar(batcher.build(rows), 8, [batcher](const columnar::RecordBatch& rb) {
    return batcher.parse(rb)->rows();
  });
  ResolvedOutputGroup group = hash_group({a.address(), b.address()}, 0);
  group.key_extractor_fn = "job_value";
  Dag dag{64};
  auto in = dag.add_source<std::int64_t>(std::make_shared<network::testing::ScriptSource<std::int64_t>>(
      std::vector<Element>{Element::data(std::move(columnar))}));
  attach_typed_output_groups<std::int64_t>(dag, in, {group}, int64_ops(), OperatorChainSpec::OutputRouting::broadcast,
                                           "", {}, &job);
  LocalExecutor executor(std::move(dag), JobConfig{});
  executor.run();
  EXPECT_TRUE(executor.operator_errors().empty());
  EXPECT_EQ(*columnar_calls, 1);
  std::uint64_t records = 0;
  for (const Peer* peer : {&a, &b}) {
    while (auto e = peer->channel->try_pop()) {
      if (e->kind() != Element::kData) continue;
      EXPECT_TRUE(e->batch().is_columnar());
      records += e->batch().size();
    }
  }
  EXPECT_EQ(records, 8u);
}

// In a process of its own, as the bound is read once per process.
[[noreturn]] void swap_on_an_unarmed_gate_with_a_zero_bound() {
  ::setenv("RIVUL_CUTOVER_HOLD_TIMEOUT_MS", "0", 1);
  bool ok = true;
  {
    Peer a(61221), b(61222), c(61223);
    Wired w({}, {hash_group({a.address()}, 2)});
    ok = w.hooks.size() == 1;
    if (ok) {
      // Never armed, so no branch ever flushes: false at once, nothing moved.
      ok = !w.hooks.front().swap_peers({b.address(), c.address()}) && w.hooks.front().gate->live_branches() == 1 &&
           !w.hooks.front().gate->is_released();
    }
  }
  std::fputs(ok ? "refused at once\n" : "not refused\n", stderr);
  std::exit(ok ? 0 : 1);
}

TEST(RunnerOutputGroupsDeathTest, ASwapOnAnUnarmedGateWithAZeroHoldBoundReturnsFalseAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(swap_on_an_unarmed_gate_with_a_zero_bound(), ::testing::ExitedWithCode(0), "refused at once");
}

TEST(SideOutputGroups, MissingChannelsAreNamedWithTheTag) {
  Peer a(61231);
  ensure_built_ins_registered();
  ResolvedOutputGroup side = hash_group({a.address()}, 4);
  side.side_output_tag = "late";
  side.channel_type = "no_such_channel";

  Dag dag(64);
  auto in = dag.add_source<std::int64_t>(std::make_shared<network::testing::ScriptSource<std::int64_t>>(
      std::vector<Element>{values({1})}));
  try {
    attach_side_output_groups(dag, in.index, {side}, nullptr);
    ADD_FAILURE() << "attached";
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(),
                 "side output: no typed attacher for channel 'no_such_channel' (tag 'late'); did you call "
                 "register_type<T> for the side's element type?");
  }

  // An attacher for a channel the type registry does not know.
  SideOutputAttacherRegistry attachers(&SideOutputAttacherRegistry::default_instance());
  TypeRegistry no_types;
  attachers.register_for_channel<std::int64_t>("orphan", &no_types);
  side.channel_type = "orphan";
  try {
    attach_side_output_groups(dag, in.index, {side}, &attachers);
    ADD_FAILURE() << "attached";
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(), "side output: TypeOps missing for channel 'orphan' (tag 'late')");
  }

  // Main-output groups and groups without peers are skipped, attacher or not.
  ResolvedOutputGroup main_group = side;
  main_group.side_output_tag.clear();
  ResolvedOutputGroup no_peers = side;
  no_peers.peers.clear();
  no_peers.channel_type = "no_such_channel";
  EXPECT_NO_THROW(attach_side_output_groups(dag, in.index, {main_group, no_peers}, nullptr));
}

TEST(SideOutputGroups, AHashSideOutputIsAPlainSplitWithAProcessWideKeyExtractor) {
  Peer a(61241), b(61242);
  ensure_built_ins_registered();
  ResolvedOutputGroup side = hash_group({a.address(), b.address()}, 4);
  side.side_output_tag = "late";
  // A source into an operator, whose side output the group takes.
  struct Graph {
    Dag dag{64};
    StageHandle<std::int64_t> op;
    explicit Graph(std::vector<Element> script) {
      auto in = dag.add_source<std::int64_t>(
          std::make_shared<network::testing::ScriptSource<std::int64_t>>(std::move(script)));
      op = dag.add_operator<std::int64_t, std::int64_t>(in, make_identity_int64({}));
    }
  };

  // Only the process-wide key extractors count, not a job's.
  Graph refused({});
  try {
    attach_side_output_groups(refused.dag, refused.op.index, {side}, nullptr);
    ADD_FAILURE() << "attached";
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(), "runner: key extractor 'value' not registered for channel 'int64'");
  }

  // With a maximum parallelism, still two branches and no swappable ones.
  side.key_extractor_fn = "identity";
  Graph g({values({1, 2}), barrier(3)});
  attach_side_output_groups(g.dag, g.op.index, {side}, nullptr);
  std::vector<std::string> names;
  for (const auto& runner : g.dag.runners()) names.push_back(runner.name);
  EXPECT_EQ(std::count(names.begin(), names.end(), "hash"), 1) << ::testing::PrintToString(names);
  const auto swappable = [](const std::string& n) { return n.starts_with("cutover"); };
  EXPECT_EQ(std::count_if(names.begin(), names.end(), swappable), 0);
  LocalExecutor executor(std::move(g.dag), JobConfig{});
  executor.run();
  EXPECT_TRUE(executor.operator_errors().empty());
  EXPECT_EQ(a.seen(), (Seen{"b3", "end"}));
  EXPECT_EQ(b.seen(), (Seen{"b3", "end"}));
}

}  // namespace
}  // namespace rivul::cluster
