/*
 * Builds graphs with parallel operator stages and checks both how the builders wire them and what
 * the subtasks do when the graph runs. The wiring test counts runners and channels (through
 * budget_hooks) around the builder calls and compares names, ids and error texts. The running
 * tests feed scripted elements through add_parallel_feed, then compare the calls a LoggingOp wrote
 * down and the sequences record_parallel saw, both as short strings such as d1,2 for data or w100
 * for a watermark.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error_of.h"
#include "operators/operator_base.h"
#include "runtime/dag.h"
#include "runtime/local_executor.h"
#include "runtime/stage_id.h"
#include "support/int64_columns.h"
#include "support/pipeline.h"
#include "support/wiring.h"

namespace rivul {
namespace {

using Element = StreamElement<std::int64_t>;
using Handle = Dag::ParallelStageHandle<std::int64_t>;
using Log = std::vector<std::string>;
using Seen = std::vector<std::string>;
using testing::add_parallel_feed;
using testing::barrier;
using testing::columnar_int64;
using testing::data;
using testing::describe;
using testing::drain;
using testing::error_of;
using testing::record_parallel;
using testing::run_graph;
using testing::wm;

// Writes down the calls the subtask loop makes and passes everything on,
// adding `add` to every value.
class LoggingOp final : public Operator<std::int64_t, std::int64_t> {
 public:
  LoggingOp(std::shared_ptr<Log> log, std::int64_t add) : log_(std::move(log)), add_(add) {}
  bool columnar = false;

  // Logs the input as it came, then emits a new batch built from the values plus add_: with add_
  // 100 an incoming 3 is logged as d3 and leaves as d103.
  void process(const Input& e, Output& out) override {
    log_->push_back("process " + describe(e));
    Batch<std::int64_t> b;
    for (const auto& r : e.batch().rows()) b.emplace(r.value + add_);
    out.emit_data(std::move(b));
  }
  bool supports_columnar() const override { return columnar; }
  // Forwards the batch unchanged and does not apply add_, so it fits tests that use an add_ of 0.
  bool process_columnar(const Input& e, Output& out) override {
    log_->push_back("columnar " + testing::describe_columnar(e.batch()));
    out.emit_data(e.batch());
    return true;
  }
  // Logs and then calls the base class, which does the passing on; without that call the element
  // would stop here. on_barrier works alike.
  void on_watermark(Watermark w, Output& out) override {
    log_->push_back(describe(Element(w)));
    Operator::on_watermark(w, out);
  }
  void on_barrier(CheckpointBarrier b, Output& out) override {
    log_->push_back(describe(Element(b)));
    Operator::on_barrier(b, out);
  }
  void flush(Output&) override { log_->push_back("flush"); }
  void close() override { log_->push_back("close"); }
  std::string name() const override { return "logging"; }

 private:
  std::shared_ptr<Log> log_;
  std::int64_t add_;
};

Dag::SubtaskOperatorFactory<std::int64_t, std::int64_t> identity_factory() {
  return [](std::uint64_t) { return std::make_shared<testing::IdentityOp>(); };
}

TEST(ParallelOperatorBuilder, WiresOneStagePerSubtaskAndRefusesWhatItCannotWire) {
  Dag dag(64);
  auto feed = add_parallel_feed<std::int64_t>(dag, {{}, {}, {}});
  // Baselines: later checks are relative to these counts, so they do not depend on how many
  // runners the feed needs.
  const std::size_t runners = dag.runners().size();
  const std::size_t channels = dag.budget_hooks().size();
  EXPECT_EQ(error_of<std::invalid_argument>(
                [&] { dag.add_parallel_operator<std::int64_t, std::int64_t>(feed, identity_factory(), 2); }),
            "add_parallel_operator: parallelism must equal upstream (use add_parallel_operator_shuffled for "
            "cross-parallelism edges)");
  // The refused call must leave the graph as it was, with no half-built runner or channel.
  EXPECT_EQ(dag.runners().size(), runners);
  EXPECT_EQ(dag.budget_hooks().size(), channels);

  // An empty handle has parallelism 0, so asking for 0 meets the equality rule and yields an empty
  // handle without a runner.
  auto empty = dag.add_parallel_operator<std::int64_t, std::int64_t>(Handle{}, identity_factory(), 0);
  EXPECT_EQ(empty.parallelism, 0u);
  EXPECT_TRUE(empty.emitters.empty() && empty.op_ids.empty());
  EXPECT_EQ(dag.runners().size(), runners);

  std::vector<std::uint64_t> calls;
  std::vector<std::shared_ptr<testing::IdentityOp>> ops;
  auto handle = dag.add_parallel_operator<std::int64_t, std::int64_t>(
      feed,
      [&](std::uint64_t k) {
        calls.push_back(k);
        ops.push_back(std::make_shared<testing::IdentityOp>());
        ops.back()->label = "map";
        return ops.back();
      },
      3);
  EXPECT_EQ(calls, (std::vector<std::uint64_t>{0, 1, 2}));
  ASSERT_EQ(handle.parallelism, 3u);
  ASSERT_EQ(handle.emitters.size(), 3u);
  ASSERT_EQ(handle.op_ids.size(), 3u);
  EXPECT_EQ(dag.budget_hooks().size(), channels + 3);
  for (std::size_t k = 0; k < 3; ++k) {
    const std::string name = "map/sub" + std::to_string(k);
    EXPECT_EQ(dag.runners()[runners + k].name, name);
    // The id comes from the runner's position and its name, so inserting a stage ahead of this one
    // changes the ids.
    EXPECT_EQ(handle.op_ids[k], detail::derive_stage_id(runners + k, name));
    EXPECT_EQ(ops[k]->id(), handle.op_ids[k]);
  }
  // The parallelism matches this time; what is refused is using the same upstream handle twice.
  EXPECT_EQ(error_of<std::invalid_argument>(
                [&] { dag.add_parallel_operator<std::int64_t, std::int64_t>(feed, identity_factory(), 3); }),
            "add_parallel_operator: the upstream handle already feeds another stage (fork_parallel feeds several)");

  // Every upstream subtask gets a channel to every new subtask.
  auto pair = add_parallel_feed<std::int64_t>(dag, {{}, {}});
  const std::size_t before = dag.budget_hooks().size();
  dag.add_parallel_operator_shuffled<std::int64_t, std::int64_t>(pair, identity_factory(), 3,
                                                                 [](const std::int64_t& v) { return v; });
  // Two upstream subtasks times three new ones makes six channels, and an upstream emitter has
  // three targets.
  EXPECT_EQ(dag.budget_hooks().size(), before + 6);
  EXPECT_EQ(pair.emitters[1]->targets.size(), 3u);
}

TEST(ParallelOperatorStage, SubtaskIReadsOnlyWhatUpstreamSubtaskIEmits) {
  Dag dag(64);
  auto feed = add_parallel_feed<std::int64_t>(dag, {{data({1, 2})}, {data({3})}});
  // One log per subtask, so that an element that strayed to the wrong subtask shows up in the
  // wrong log.
  auto logs = std::vector<std::shared_ptr<Log>>{std::make_shared<Log>(), std::make_shared<Log>()};
  auto out = record_parallel(dag, dag.add_parallel_operator<std::int64_t, std::int64_t>(
                                      feed,
                                      [&](std::uint64_t k) {
                                        return std::make_shared<LoggingOp>(logs[k], static_cast<std::int64_t>(100 * k));
                                      },
                                      2));
  EXPECT_TRUE(run_graph(std::move(dag)).empty());
  EXPECT_EQ(out->seen, (std::vector<Seen>{{"d1,2", "end"}, {"d103", "end"}}));
  EXPECT_EQ(*logs[0], (Log{"process d1,2", "flush", "close"}));
  EXPECT_EQ(*logs[1], (Log{"process d3", "flush", "close"}));
}

TEST(ParallelOperatorStage, WatermarksBarriersAndDrainMarkersOfOneInput) {
  struct Case {
    const char* name;
    std::vector<Element> input;
    bool columnar;
    bool end_cancelled;
    // The calls are what reached the operator, downstream is what left the stage. They differ
    // where the stage handles an element itself, as with the drain marker m4.
    Log calls;
    Seen downstream;
  };
  // In the first case 90 is below 100 and vanishes before the operator. In the second the idle
  // marker is passed as wi100, and when 50 arrives the stage reports w100, because its watermark
  // must not fall below what it already sent. In the last, a cancelled input still closes the
  // operator but skips flush.
  const std::vector<Case> cases = {
      {"a watermark that does not advance is not passed on",
       {wm(100), wm(90)},
       false,
       false,
       {"w100", "flush", "close"},
       {"w100", "end"}},
      {"an input back from idle restarts at the combined watermark",
       {wm(100), wm(0, true), wm(50)},
       false,
       false,
       {"w100", "wi100", "w100", "flush", "close"},
       {"w100", "wi100", "w100", "end"}},
      {"a drain marker passes without the operator",
       {drain(4), barrier(2)},
       false,
       false,
       {"b2", "flush", "close"},
       {"m4", "b2", "end"}},
      {"an Arrow-backed batch goes to the columnar entry",
       {Element::data(columnar_int64({5, 6}))},
       true,
       false,
       {"columnar c5,6", "flush", "close"},
       {"d5,6", "end"}},
      {"an input closed as cancelled: no flush, output closed as cancelled",
       {data({1})},
       false,
       true,
       {"process d1", "close"},
       {"d1", "end_cancelled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dag dag(64);
    auto feed = add_parallel_feed<std::int64_t>(dag, {c.input}, c.end_cancelled);
    auto log = std::make_shared<Log>();
    auto out = record_parallel(dag, dag.add_parallel_operator<std::int64_t, std::int64_t>(
                                        feed,
                                        [&](std::uint64_t) {
                                          auto op = std::make_shared<LoggingOp>(log, 0);
                                          op->columnar = c.columnar;
                                          return op;
                                        },
                                        1));
    EXPECT_TRUE(run_graph(std::move(dag)).empty());
    EXPECT_EQ(*log, c.calls);
    EXPECT_EQ(out->seen, std::vector<Seen>{c.downstream});
  }
}

TEST(ParallelOperatorStage, ShuffledSubtasksTakeTheirKeysFromEveryUpstreamAndAlignItsBarriers) {
  Dag dag(64);
  auto feed = add_parallel_feed<std::int64_t>(dag, {{data({7, 3}), barrier(2)}, {data({5}), barrier(2)}});
  auto out = record_parallel(dag, dag.add_parallel_operator_shuffled<std::int64_t, std::int64_t>(
                                      feed, identity_factory(), 3, [](const std::int64_t& v) { return v; }));
  EXPECT_TRUE(run_graph(std::move(dag)).empty());
  // Upstream 0 sends 7 and 3 in one batch, which is split: 3 lands in subtask 0, 7 in subtask 1,
  // and 5 from upstream 1 in subtask 2. Each subtask has two inputs and therefore receives b2
  // twice, yet passes it on once.
  EXPECT_EQ(out->seen, (std::vector<Seen>{{"d3", "b2", "end"}, {"d7", "b2", "end"}, {"d5", "b2", "end"}}));
}

TEST(ParallelOperatorStage, AGraphWithAnUnwiredOutputIsRefusedAtStart) {
  Dag dag(64);
  auto feed = add_parallel_feed<std::int64_t>(dag, {{data({1})}});
  (void)dag.add_parallel_operator<std::int64_t, std::int64_t>(feed, identity_factory(), 1);
  // Dropping the returned handle left the emitter without a target. The builder accepts that;
  // start() is where the graph is refused.
  LocalExecutor executor(std::move(dag), JobConfig{});
  EXPECT_EQ(error_of<std::invalid_argument>([&] { executor.start(); }),
            "Dag: output 'output' of stage 'identity/sub0' is not wired to any consumer, so everything it emits would "
            "be dropped");
}

}  // namespace
}  // namespace rivul
