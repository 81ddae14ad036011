/*
 * Builds stage graphs without executing them and checks the identities, bookkeeping and input
 * probes the builder gives them, as well as the wirings it must refuse. A stage id is derived from
 * a hash of the uid or, without one, of position and name, so the hash values are pinned first and
 * the identity tests reuse the same constants. Small factories supply labelled sources, sinks and
 * operators, and the label is the name that enters the id and the error messages. Because nothing
 * runs, elements pushed into a channel stay there until the test pops them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/string_key_hash.h"
#include "runtime/dag.h"
#include "runtime/interval_join_impl.h"
#include "runtime/stage_id.h"
#include "support/pipeline.h"

namespace rivul {
namespace {

using testing::CollectingSink;
using testing::CountingSource;
using testing::IdentityOp;

// The last constructor argument makes the source bounded. The default label matters: the identity
// tests expect the id of "stage0/source".
std::shared_ptr<CountingSource> source(std::string name = "source") {
  auto s = std::make_shared<CountingSource>(10, 5, true);
  s->label = std::move(name);
  return s;
}
// Returns the concrete type so that a test can still set a uid, `staging` or `gating` before the
// sink is added.
std::shared_ptr<CollectingSink> sink(std::string name = "sink") {
  auto s = std::make_shared<CollectingSink>();
  s->label = std::move(name);
  return s;
}
std::shared_ptr<IdentityOp> op(std::string name = "op") {
  auto o = std::make_shared<IdentityOp>();
  o->label = std::move(name);
  return o;
}

// Stage ids rest on these values, so a change to the hash would change the ids of existing graphs.
// The inputs have the two forms that ids are built from, "uid/" plus the uid and "stage" plus
// position, slash and name, at lengths from 0 to 84 bytes.
TEST(StageHash, KnownValues) {
  struct Case {
    std::string input;
    std::uint64_t hash;
  };
  const std::vector<Case> cases = {
      {"", 0x9ae16a3b2f90404fULL},
      {"abc", 0x3a912f483a4ece31ULL},
      {"uid/ab", 0x2a3bd9d09b90685dULL},
      {"stage0/source", 0xa698a7d23262a7c9ULL},
      {"uid/orders-enrichment", 0x8675513fece6e775ULL},
      {"stage3/filter_string_predicate", 0x086a6605ba76fca5ULL},
      {"uid/" + std::string(40, 'a'), 0x0f33ad7bdd21fb52ULL},
      {"uid/" + std::string(80, 'x'), 0x1e4c5a72ddfdd3f4ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(string_key_hash(c.input), c.hash) << "input of " << c.input.size() << " bytes";
}

TEST(StageHash, EveryLengthStaysInsideItsBytes) {
  // Inputs of every length up to 200, each in a heap block of exactly its
  // size, so that the sanitizer build catches a read past the end.
  std::vector<std::uint64_t> seen;
  std::string text;
  // The text grows by one letter at the end of each round, so round `len` hashes exactly `len`
  // bytes, starting with the empty input.
  for (int len = 0; len <= 200; ++len) {
    // A string would keep a terminator and perhaps spare capacity behind its last character, which
    // could hide a read past the end.
    const std::vector<char> exact(text.begin(), text.end());
    const std::uint64_t h = string_key_hash(std::string_view(exact.data(), exact.size()));
    // Each input is a prefix of the next, so a hash that ignored trailing bytes or the length
    // would produce a repeat here.
    for (std::uint64_t s : seen) ASSERT_NE(s, h) << len;
    seen.push_back(h);
    text.push_back(static_cast<char>('a' + len % 26));
  }
}

TEST(StageIdentity, IdsFromUidOrPositionAndName) {
  // The prefix is added by the function: uid "ab" gives the hash of "uid/ab" from the table above.
  EXPECT_EQ(operator_id_from_uid("ab").value(), 0x2a3bd9d09b90685dULL);
  // A hash of 0 is moved to 1, so an id is never 0. Hashes 0 and 1 therefore share an id, and from
  // 2 on the example passes through unchanged.
  EXPECT_EQ(detail::operator_id_from_hash(0).value(), 1u);
  EXPECT_EQ(detail::operator_id_from_hash(1).value(), 1u);
  EXPECT_EQ(detail::operator_id_from_hash(2).value(), 2u);

  Dag dag(16);
  // derive_id uses the position the next stage would take. The graph is still empty, so this is
  // position 0, and the source added next receives the same id.
  EXPECT_EQ(dag.derive_id("source").value(), 0xa698a7d23262a7c9ULL);
  auto h = dag.add_source<std::int64_t>(source());
  EXPECT_EQ(dag.runners()[h.index].id.value(), 0xa698a7d23262a7c9ULL);

  // The same operator as the second and as the third stage gets different ids.
  auto first = op("filter");
  auto h1 = dag.add_operator<std::int64_t, std::int64_t>(h, first);
  auto second = op("filter");
  auto h2 = dag.add_operator<std::int64_t, std::int64_t>(h1, second);
  EXPECT_NE(first->id(), second->id());
  // The builder writes the id into the operator object as well. The source took position 0, which
  // leaves 1 and 2 for the two filters.
  EXPECT_EQ(first->id(), detail::derive_stage_id(1, "filter"));
  EXPECT_EQ(second->id(), detail::derive_stage_id(2, "filter"));

  // A uid makes the id independent of the position.
  auto with_uid = op("filter");
  // The uid has to be in place before the stage is added, since that is when the builder settles
  // the id.
  with_uid->set_uid("orders-enrichment");
  auto h3 = dag.add_operator<std::int64_t, std::int64_t>(h2, with_uid);
  EXPECT_EQ(with_uid->id().value(), 0x8675513fece6e775ULL);
  EXPECT_EQ(dag.runners()[h3.index].id, with_uid->id());
  EXPECT_EQ(dag.runners()[h3.index].uid, "orders-enrichment");
}

// Uids are unique across the whole graph, not per kind of stage: here a source and a sink collide.
// The runner count of 1 at the end shows that the refused sink left nothing behind.
TEST(StageIdentity, DuplicateUidIsRefusedBeforeARunnerIsAdded) {
  Dag dag(16);
  auto a = source("a");
  a->set_uid("dup");
  auto h = dag.add_source<std::int64_t>(a);
  auto s = sink("s");
  s->set_uid("dup");
  try {
    dag.add_sink<std::int64_t>(h, s);
    FAIL() << "expected a duplicate uid error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Dag: duplicate operator uid 'dup'");
  }
  EXPECT_EQ(dag.runners().size(), 1u);
}

TEST(StageIdentity, SetRunnerIdentity) {
  Dag dag(16);
  auto h = dag.add_source<std::int64_t>(source());
  const OperatorId original = dag.runners()[0].id;

  // A non-empty uid replaces the id as well as the uid text.
  dag.set_runner_identity(0, "node-1", "u1");
  EXPECT_EQ(dag.runners()[0].node, "node-1");
  EXPECT_EQ(dag.runners()[0].uid, "u1");
  EXPECT_EQ(dag.runners()[0].id, operator_id_from_uid("u1"));

  // An empty uid clears the text but leaves the id derived from the earlier one, so id and uid
  // need not correspond afterwards.
  dag.set_runner_identity(0, "node-2", "");
  EXPECT_EQ(dag.runners()[0].node, "node-2");
  EXPECT_EQ(dag.runners()[0].uid, "");
  EXPECT_EQ(dag.runners()[0].id, operator_id_from_uid("u1"));  // kept
  EXPECT_NE(original, operator_id_from_uid("u1"));

  // The graph has one runner, so index 7 is out of range, and the call returns without an error.
  dag.set_runner_identity(7, "x", "y");  // ignored
  // set_runner_identity does not reserve the uid: a stage may still take it.
  auto s = sink();
  s->set_uid("u1");
  EXPECT_NO_THROW(dag.add_sink<std::int64_t>(h, s));
}

TEST(StageIdentity, GraphBookkeeping) {
  Dag dag(8);
  auto bounded = std::make_shared<CountingSource>(1, 1, true);
  auto unbounded = std::make_shared<CountingSource>(1, 1, false);
  auto a = dag.add_source<std::int64_t>(bounded);
  auto b = dag.add_source<std::int64_t>(unbounded);
  auto o = dag.add_operator<std::int64_t, std::int64_t>(a, op());
  auto s = dag.add_sink<std::int64_t>(o, sink());
  dag.add_sink<std::int64_t>(b, sink("other"));

  // Runners are numbered in the order of the add calls: the sources are 0 and 1, the operator 2,
  // its sink 3 and the other sink 4.
  EXPECT_EQ(dag.runners().size(), 5u);
  EXPECT_EQ(dag.barrier_injectors().size(), 2u);
  // One entry per source in the order they were added, not one per runner.
  EXPECT_EQ(dag.source_bounded(), (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(dag.budget_hooks().size(), 3u);  // two sources and the operator
  EXPECT_EQ(a.channel->capacity(), 8u);
  // A sink has no output, so its handle carries a null channel but still a valid runner index.
  EXPECT_EQ(s.channel, nullptr);
  EXPECT_EQ(s.index, 3u);
  // A source reads no channel and reports capacity 0. Runner 3 reads the operator's output, whose
  // capacity is the 8 given to the graph.
  EXPECT_EQ(dag.runners()[0].input_capacity(), 0u);
  EXPECT_EQ(dag.runners()[3].input_capacity(), 8u);
  EXPECT_TRUE(dag.side_channels_for(0).empty());
  EXPECT_TRUE(dag.side_channels_for(2).empty());
  // An index without a runner gives an empty result, just like a stage without side outputs.
  EXPECT_TRUE(dag.side_channels_for(99).empty());

  // The move has to empty the old graph, so that its runners and injectors are owned by one graph
  // only.
  Dag moved(std::move(dag));
  EXPECT_EQ(moved.runners().size(), 5u);
  EXPECT_TRUE(dag.runners().empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(dag.barrier_injectors().empty());
}

// A stage's input probes read its own input channels: depths and capacities
// summed, the highest high-water mark among them.
TEST(InputProbes, EveryStageReadsItsOwnInputChannels) {
  Dag dag(8);
  auto a = dag.add_source<std::int64_t>(source("a"));
  auto b = dag.add_source<std::int64_t>(source("b"));
  auto o = dag.add_operator<std::int64_t, std::int64_t>(a, op());
  const auto identity = [](const std::int64_t& v) { return v; };
  auto joined = dag.interval_join<std::int64_t, std::int64_t, std::int64_t, std::int64_t>(
      o, b, identity, identity, std::chrono::milliseconds(1), std::chrono::milliseconds(1),
      [](const std::optional<std::int64_t>& l, const std::optional<std::int64_t>& r) {
        return l.value_or(0) + r.value_or(0);
      },
      Dag::JoinType::inner, "join");
  dag.add_sink<std::int64_t>(joined, sink());
  const auto fill = [](const auto& channel, int elements) {
    // Watermarks serve as plain filler. The counts stay below the capacity of 8, because with no
    // reader running a push into a full channel would have nobody to make room.
    for (int i = 0; i < elements; ++i) ASSERT_TRUE(channel->push(StreamElement<std::int64_t>(Watermark{i, false})));
  };
  fill(a.channel, 3);
  // Two pops leave 1 of 3 elements in the channel, while the high-water mark stays at 3.
  ASSERT_TRUE(a.channel->try_pop());
  ASSERT_TRUE(a.channel->try_pop());
  fill(o.channel, 2);
  fill(b.channel, 1);
  fill(joined.channel, 4);

  struct Case {
    const char* stage;
    std::size_t runner;
    std::uint64_t depth, capacity, high_water;
  };
  // The join shows how two inputs combine: depths 2 + 1 = 3, capacities 8 + 8 = 16, and the
  // high-water mark is the larger of 2 and 1, not their sum.
  const Case cases[] = {
      {"source", 0, 0, 0, 0},         {"operator over a", 2, 1, 8, 3},
      {"join over o and b", 3, 3, 16, 2}, {"sink over the join", 4, 4, 8, 4},
  };
  ASSERT_EQ(dag.runners().size(), 5u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    const detail::OperatorRunner& runner = dag.runners()[c.runner];
    EXPECT_EQ(runner.input_depth(), c.depth);
    EXPECT_EQ(runner.input_capacity(), c.capacity);
    EXPECT_EQ(runner.input_depth_high_water(), c.high_water);
  }
}

// Two stages reading one output would share its elements, barriers included:
// neither could take part in a checkpoint. Every builder refuses the second
// reader and names both.
TEST(StageWiring, AnOutputReadByASecondStageIsRefused) {
  using Handle = StageHandle<std::int64_t>;
  struct Case {
    const char* reader;
    std::function<void(Dag&, const Handle&)> read;
  };
  const std::vector<Case> cases = {
      {"sink", [](Dag& d, const Handle& h) { d.add_sink<std::int64_t>(h, sink("second")); }},
      {"operator", [](Dag& d, const Handle& h) { d.add_operator<std::int64_t, std::int64_t>(h, op("second")); }},
      {"fork", [](Dag& d, const Handle& h) { d.fork(h, 2); }},
      {"union", [](Dag& d, const Handle& h) { d.union_streams<std::int64_t>({h}); }},
      {"split", [](Dag& d, const Handle& h) { d.add_split<std::int64_t>(h, [](const std::int64_t&) { return 0; }, 2, "second"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reader);
    // A new graph per case, so that one refusal cannot influence the next.
    Dag dag(4);
    const Handle h = dag.add_source<std::int64_t>(source());
    dag.add_sink<std::int64_t>(h, sink("first"));
    try {
      c.read(dag, h);
      FAIL() << "a second reader was accepted";
    } catch (const std::invalid_argument& e) {
      // Only the part that names the existing reader by its label is compared.
      EXPECT_NE(std::string(e.what()).find("that stage 'first' reads already"), std::string::npos) << e.what();
    }
  }
}

TEST(SinkRules, SecondStagingSinkIsRefused) {
  Dag dag(4);
  auto h = dag.add_source<std::int64_t>(source());
  auto first = sink("first");
  first->staging = true;
  dag.add_sink<std::int64_t>(h, first);
  auto second = sink("second");
  second->staging = true;
  try {
    // Both sinks read the same output, so this call breaks the one-reader rule too. The staging
    // rule has to be checked first: std::invalid_argument would also land in the handler below,
    // and only the start of the message tells the two apart.
    dag.add_sink<std::int64_t>(h, second);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Dag::add_sink: this chain already has a sink that stages state", 0), 0u);
  }
  // The source and the first sink remain, and the refused sink added no runner.
  EXPECT_EQ(dag.runners().size(), 2u);
}

TEST(SinkRules, AckGatingSinkMustBeAlone) {
  const std::string tail =
      " must be the only sink on its chain. Its checkpoint barrier returns only once the records it received before "
      "the barrier are written, and the checkpoint acknowledges after that only while it owns the chain's "
      "checkpoint. A second sink takes that ownership away, so a checkpoint could complete with those records "
      "unwritten and a restore from it would never replay them. Give the other sink its own subtask.";
  // The rule must hold in both orders, whether the gating sink is already there or arrives second.
  for (bool gating_first : {true, false}) {
    Dag dag(4);
    auto h = dag.add_source<std::int64_t>(source());
    // Labels follow the role and not the order, so the message names "gate" in both rounds.
    auto a = sink(gating_first ? "gate" : "plain");
    auto b = sink(gating_first ? "plain" : "gate");
    (gating_first ? a : b)->gating = true;
    dag.add_sink<std::int64_t>(h, a);
    try {
      dag.add_sink<std::int64_t>(h, b);
      FAIL();
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), "Dag::add_sink: gate" + tail) << gating_first;
    }
  }
}

}  // namespace
}  // namespace rivul
