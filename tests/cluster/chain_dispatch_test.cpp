// Subtask graphs wired as the worker wires them, by channel name through the
// type operations: consumers bind inbound bridges and build their input
// stage, a producer routes its output groups to them; every graph runs on
// the local executor.

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cluster/built_in_factories.h"
#include "cluster/built_in_io.h"
#include "cluster/key_extractor_registry.h"
#include "cluster/runner_context.h"
#include "cluster/type_registry.h"
#include "columnar/array.h"
#include "common/error_of.h"
#include "common/tcp_only_process.h"
#include "core/arrow_batcher.h"
#include "runtime/dag.h"
#include "runtime/base/emitter.h"
#include "runtime/local_executor.h"
#include "runtime/network/network_bridge.h"

namespace rivul::cluster {
namespace {

using rivul::testing::error_of;

const TypeOps& ops_of(const std::string& channel) {
  ensure_built_ins_registered();
  auto ops = TypeRegistry::default_instance().find(channel);
  if (!ops) throw std::runtime_error("channel not registered: " + channel);
  return *ops;
}

// Keeps the values it receives; a columnar batch is read from its "value"
// column without building its records.
class Collect final : public Sink<std::int64_t> {
 public:
  void on_data(const Batch<std::int64_t>& batch) override {
    if (batch.is_columnar()) {
      const columnar::Int64Array column(batch.arrow->column_data(1));
      for (std::int64_t i = 0; i < column.length(); ++i) values.push_back(column.Value(i));
      ++columnar_batches;
      return;
    }
    for (const auto& r : batch.rows()) values.push_back(r.value);
  }
  std::vector<std::int64_t> values;
  int columnar_batches = 0;
};

// A consumer subtask: one inbound bridge as its chain input, into a sink.
class Consumer {
 public:
  Consumer() : sink_(std::make_shared<Collect>()) {
    const TypeOps& ops = ops_of("int64");
    Dag dag(1024);
    TypeOps::BoundInboundBridge bound = ops.bind_inbound_bridge();
    port_ = bound.port;
    token_ = bound.token;
    auto input = std::any_cast<StageHandle<std::int64_t>>(ops.build_chain_input(dag, {bound.source}));
    dag.add_sink(input, std::shared_ptr<Sink<std::int64_t>>(sink_));
    executor_ = std::make_unique<LocalExecutor>(std::move(dag), JobConfig{});
    executor_->start();
  }
  PeerAddress peer() const { return PeerAddress{"consumer", 0, "127.0.0.1", port_, token_}; }
  // Waits for the end of the stream; after a failure (a producer that never
  // reached this consumer) the consumer is cancelled instead.
  std::vector<std::int64_t> values() {
    if (::testing::Test::HasFailure()) executor_->cancel();
    executor_->await_termination();
    EXPECT_TRUE(executor_->operator_errors().empty());
    return sink_->values;
  }
  const Collect& sink() const { return *sink_; }

 private:
  std::shared_ptr<Collect> sink_;
  std::uint16_t port_ = 0;
  std::string token_;
  std::unique_ptr<LocalExecutor> executor_;
};

ResolvedOutputGroup group_of(ResolvedOutputGroup::Mode mode, std::vector<Consumer*> consumers,
                             std::string key_extractor = {}) {
  ResolvedOutputGroup group;
  group.mode = mode;
  for (Consumer* c : consumers) group.peers.push_back(c->peer());
  group.key_extractor_fn = std::move(key_extractor);
  group.channel_type = "int64";
  return group;
}

Records<std::int64_t> records_of(std::vector<std::int64_t> values) {
  Records<std::int64_t> records;
  for (std::int64_t v : values) records.push_back(Record<std::int64_t>{v, std::nullopt, std::nullopt});
  return records;
}

// Runs a producer subtask to its end, the source routed by chain dispatch;
// the stage errors.
std::vector<LocalExecutor::StageError> run_producer(std::shared_ptr<Source<std::int64_t>> source,
                                                    const std::vector<ResolvedOutputGroup>& groups, bool split = false,
                                                    const std::string& selector = {}) {
  const TypeOps& ops = ops_of("int64");
  Dag dag(1024);
  std::any stage = ops.add_fused_source_to_dag(dag, std::move(source));
  ops.attach_chain_output_groups(dag, stage, groups, split, selector);
  LocalExecutor executor(std::move(dag), JobConfig{});
  executor.run();
  return executor.operator_errors();
}

void run_producer(std::vector<std::int64_t> values, const std::vector<ResolvedOutputGroup>& groups, bool split = false,
                  const std::string& selector = {}) {
  for (const auto& [stage, error] :
       run_producer(std::make_shared<VectorSource<std::int64_t>>(records_of(std::move(values)), "numbers"), groups,
                    split, selector)) {
    ADD_FAILURE() << stage << ": " << error;
  }
}

using Mode = ResolvedOutputGroup::Mode;
using Values = std::vector<std::int64_t>;

// Rebalance, hash, split and broadcast over bridges between subtasks, each
// peer addressed with the token its inbound bridge admits.
void route_every_way() {
  {
    Consumer p0, p1, p2;
    run_producer({0, 1, 2, 3, 4}, {group_of(Mode::rebalance, {&p0, &p1, &p2})});
    EXPECT_EQ(p0.values(), (Values{0, 3}));
    EXPECT_EQ(p1.values(), (Values{1, 4}));
    EXPECT_EQ(p2.values(), (Values{2}));
  }
  {
    // Key groups: -1 → 61, 0 → 69, 1 → 36, 2 → 7, 3 → 102; four peers own
    // 32 key groups each.
    Consumer p0, p1, p2, p3;
    run_producer({-1, 0, 1, 2, 3}, {group_of(Mode::hash, {&p0, &p1, &p2, &p3}, "identity")});
    EXPECT_EQ(p0.values(), (Values{2}));
    EXPECT_EQ(p1.values(), (Values{-1, 1}));
    EXPECT_EQ(p2.values(), (Values{0}));
    EXPECT_EQ(p3.values(), (Values{3}));
  }
  {
    // Three groups picked by "int64_mod_3", the first a forward group over two peers.
    Consumer a0, a1, b, c;
    run_producer({0, 1, 2, 3, 4, -1},
                 {group_of(Mode::forward, {&a0, &a1}), group_of(Mode::forward, {&b}), group_of(Mode::hash, {&c})},
                 true, "int64_mod_3");
    EXPECT_EQ(a0.values(), (Values{0, 3}));
    EXPECT_EQ(a1.values(), (Values{0, 3}));
    EXPECT_EQ(b.values(), (Values{1, 4}));
    EXPECT_EQ(c.values(), (Values{2, -1}));  // one peer: no key extractor needed
  }
  {
    Consumer a, b;
    run_producer({5, 6}, {group_of(Mode::forward, {&a}), group_of(Mode::rebalance, {&b})});
    EXPECT_EQ(a.values(), (Values{5, 6}));
    EXPECT_EQ(b.values(), (Values{5, 6}));
  }
}

TEST(ChainDispatchTest, RoutesOutputGroupsBetweenSubtaskGraphs) { route_every_way(); }

TEST(ChainDispatchTest, RoutesOutputGroupsOverTcpWithoutTheLocalDataPlane) {
  if (!rivul::testing::in_tcp_only_process()) return;
  route_every_way();
}

// Emits one Arrow-backed batch of the values.
class ColumnarSource final : public Source<std::int64_t> {
 public:
  explicit ColumnarSource(Values values) : values_(std::move(values)) {}
  bool produce(Emitter<std::int64_t>& out) override {
    const ArrowBatcher<std::int64_t> batcher = int64_arrow_batcher();
    auto rb = batcher.build(Batch<std::int64_t>(records_of(values_)));
    out.emit_data(Batch<std::int64_t>(rb, values_.size(), [batcher](const columnar::RecordBatch& b) {
      return batcher.parse(b)->rows();
    }));
    return false;
  }
  bool is_bounded() const override { return true; }

 private:
  Values values_;
};

TEST(ChainDispatchTest, AnArrowBatchIsSplitByKeyWithoutBuildingItsRecords) {
  // The same key function in both forms under one name.
  auto& extractors = KeyExtractorRegistry::default_instance();
  extractors.register_extractor<std::int64_t>("int64", "test_value", [](const std::int64_t& v) { return v; });
  extractors.register_columnar_extractor<std::int64_t>(
      "int64", "test_value", [](const Batch<std::int64_t>& b) -> std::optional<std::vector<std::int64_t>> {
        if (!b.is_columnar()) return std::nullopt;
        const columnar::Int64Array column(b.arrow->column_data(1));
        std::vector<std::int64_t> keys;
        for (std::int64_t i = 0; i < column.length(); ++i) keys.push_back(column.Value(i));
        return keys;
      });
  const std::uint64_t before = rivul::detail::batch_materialize_counter().load();
  Consumer p0, p1;
  EXPECT_TRUE(run_producer(std::make_shared<ColumnarSource>(Values{-1, 0, 1, 2, 3}),
                           {group_of(Mode::hash, {&p0, &p1}, "test_value")})
                  .empty());
  EXPECT_EQ(p0.values(), (Values{-1, 1, 2}));  // key groups 61, 36, 7
  EXPECT_EQ(p1.values(), (Values{0, 3}));      // key groups 69, 102
  EXPECT_EQ(rivul::detail::batch_materialize_counter().load(), before);
  EXPECT_GT(p0.sink().columnar_batches + p1.sink().columnar_batches, 0);
}

// Data around the barriers 6 and 7.
class BarrierSource final : public Source<std::int64_t> {
 public:
  bool produce(Emitter<std::int64_t>& out) override {
    out.emit_data(Batch<std::int64_t>(records_of({1})));
    out.emit_barrier(CheckpointBarrier{6, false, CheckpointBarrier::Mode::Aligned});
    out.emit_data(Batch<std::int64_t>(records_of({2})));
    out.emit_barrier(CheckpointBarrier{7, false, CheckpointBarrier::Mode::Aligned});
    out.emit_data(Batch<std::int64_t>(records_of({3})));
    return false;
  }
  bool is_bounded() const override { return true; }
};

TEST(ChainDispatchTest, AnArmedInboundBridgeEndsWithADrainMarkerAfterItsBarrier) {
  const TypeOps& ops = ops_of("int64");
  TypeOps::BoundInboundBridge bound = ops.bind_inbound_bridge();
  bound.arm_drain(7);
  auto bridge = std::static_pointer_cast<network::NetworkBridgeSource<std::int64_t>>(bound.source);
  std::vector<StreamElement<std::int64_t>> got;
  std::thread reader([&] {
    Emitter<std::int64_t> out([&got](StreamElement<std::int64_t> e) {
      got.push_back(std::move(e));
      return true;
    });
    bridge->open();
    while (bridge->produce(out)) {
    }
  });
  ResolvedOutputGroup group;
  group.peers.push_back(PeerAddress{"consumer", 0, "127.0.0.1", bound.port, bound.token});
  run_producer(std::make_shared<BarrierSource>(), {group});
  reader.join();

  std::vector<std::string> seen;
  for (const auto& e : got) {
    if (e.is_data()) {
      for (const auto& r : e.batch().rows()) seen.push_back("data " + std::to_string(r.value));
    } else if (e.kind() == StreamElement<std::int64_t>::kBarrier) {
      seen.push_back("barrier " + std::to_string(e.barrier().checkpoint_id));
    } else if (e.kind() == StreamElement<std::int64_t>::kDrain) {
      seen.push_back("drain");
    }
  }
  const std::vector<std::string> expected{"data 1", "barrier 6", "data 2", "barrier 7", "drain"};
  ASSERT_GE(seen.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + expected.size()), expected);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "data 3"), 0);

  // Arming a bridge that is gone does nothing.
  std::function<void(std::uint64_t)> arm = ops.bind_inbound_bridge().arm_drain;
  arm(3);
}

TEST(ChainDispatchTest, RefusalsNameThePathAndAddNothingForTheFailingStep) {
  const TypeOps& ints = ops_of("int64");
  const TypeOps& strings = ops_of("string");
  ResolvedOutputGroup one;
  one.peers.push_back(PeerAddress{"consumer", 0, "127.0.0.1", 1, {}});
  ResolvedOutputGroup two = one;
  two.peers.push_back(one.peers.front());

  auto attach = [](const TypeOps& ops, std::vector<ResolvedOutputGroup> groups, bool split, std::string selector,
                   std::size_t* stages = nullptr) {
    Dag dag(16);
    std::any stage = ops.name == "int64" ? std::any(dag.add_source<std::int64_t>(
                                               std::make_shared<VectorSource<std::int64_t>>(records_of({}), "s")))
                                         : std::any(dag.add_source<std::string>(
                                               std::make_shared<VectorSource<std::string>>(
                                                   Records<std::string>{}, "s")));
    try {
      ops.attach_chain_output_groups(dag, stage, groups, split, selector);
    } catch (...) {
      if (stages != nullptr) *stages = dag.runners().size();
      throw;
    }
    if (stages != nullptr) *stages = dag.runners().size();
  };
  EXPECT_EQ(error_of<std::runtime_error>([&] { attach(ints, {one, one}, true, "nope"); }),
            "chain dispatch: int64 selector not registered: nope");
  EXPECT_EQ(error_of<std::runtime_error>([&] { attach(strings, {one, one}, true, "int64_mod_3"); }),
            "chain dispatch: string selector not registered: int64_mod_3");
  ResolvedOutputGroup hash = two;
  hash.mode = Mode::hash;
  std::size_t stages = 0;
  EXPECT_EQ(error_of<std::runtime_error>([&] { attach(ints, {hash}, false, "", &stages); }),
            "chain dispatch: Hash routing with no key_extractor_fn");
  EXPECT_EQ(stages, 1u);  // only the source
  hash.key_extractor_fn = "missing";
  EXPECT_EQ(error_of<std::runtime_error>([&] { attach(ints, {hash}, false, ""); }),
            "chain dispatch: key extractor 'missing' not registered for channel 'int64'");

  // A group without peers would discard its records: refused in every mode.
  for (Mode mode : {Mode::forward, Mode::rebalance, Mode::hash}) {
    ResolvedOutputGroup empty;
    empty.mode = mode;
    empty.key_extractor_fn = "identity";
    EXPECT_THROW(attach(ints, {empty}, false, ""), std::invalid_argument) << static_cast<int>(mode);
  }

  // One group ignores the selector; no group leaves even a foreign stage alone.
  EXPECT_NO_THROW(attach(ints, {one}, true, "nope"));
  Dag dag(16);
  EXPECT_NO_THROW(ints.attach_chain_output_groups(dag, std::any(42), {}, true, "nope"));
  EXPECT_THROW(ints.attach_chain_output_groups(dag, std::any(42), {one}, false, ""), std::bad_any_cast);
}

}  // namespace
}  // namespace rivul::cluster
