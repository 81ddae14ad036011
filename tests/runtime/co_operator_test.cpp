// The two-input stage through its registration: graphs built by the kind
// name of a test operator that writes down every call the stage makes, over
// input channels filled before the graph starts, so that the stage's turns
// (one element of each input per turn, the left first) fix what it sees
// when. Then the texts with which registration, graph builder and subtask
// runner refuse what they cannot take.
#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cluster/built_in_factories.h"
#include "cluster/runner_context.h"
#include "common/error_of.h"
#include "core/codec.h"
#include "operators/co_operator.h"
#include "plugin/job_bundle.h"
#include "plugin/plugin_impl.h"
#include "runtime/local_executor.h"
#include "state/in_memory_state_backend.h"
#include "support/elements.h"
#include "support/manual_stall_hooks.h"
#include "support/wiring.h"

namespace rivul {
namespace {

using rivul::testing::barrier;
using rivul::testing::data;
using rivul::testing::drain;
using rivul::testing::error_of;
using rivul::testing::wm;
using Int = std::int64_t;
using Element = StreamElement<Int>;
using Script = std::vector<Element>;
using Log = std::vector<std::string>;

constexpr char kKind[] = "test_recording_co_op";

// Where the next operator built writes down what it is handed.
Log* g_next_log = nullptr;

std::string values(char side, const Batch<Int>& batch) {
  std::string s(1, side);
  for (const auto& r : batch.rows()) s += (s.size() > 1 ? "," : "") + std::to_string(r.value);
  return s;
}

// Writes down every call as a short text ("open", "L1,2" for a left batch,
// "w50", "b1", "flush", "close") and sends each batch on as the same text.
// Parameters: "fail_snapshot" fails the first snapshot of its timers with
// "timers lost"; "uid" gives it a uid; "drains_second" asks for its second
// input to be read until nothing of it is queued.
class Recorder final : public CoOperator<Int, Int, std::string> {
 public:
  explicit Recorder(const plugin::BuildContext& ctx) : log_(*g_next_log) {
    fail_snapshot_ = ctx.params.contains("fail_snapshot");
    drains_second_ = ctx.params.contains("drains_second");
    if (auto it = ctx.params.find("uid"); it != ctx.params.end()) set_uid(it->second);
  }

  void open() override { log_.push_back("open"); }
  void process_element1(Input1& element, Output& out) override { take('L', element, out); }
  void process_element2(Input2& element, Output& out) override { take('R', element, out); }
  void on_watermark(Watermark w, Output& out) override {
    log_.push_back(testing::describe(StreamElement<Int>(w)));
    CoOperator::on_watermark(w, out);
  }
  void on_barrier(CheckpointBarrier b, Output& out) override {
    log_.push_back(testing::describe(StreamElement<Int>(b)));
    CoOperator::on_barrier(b, out);
  }
  void snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) override {
    if (fail_snapshot_) {
      fail_snapshot_ = false;
      throw std::runtime_error("timers lost");
    }
    CoOperator::snapshot_timers(backend, op, suffix);
  }
  bool drains_second_input() const override { return drains_second_; }
  void flush(Output&) override { log_.push_back("flush"); }
  void close() override { log_.push_back("close"); }
  std::string name() const override { return kKind; }

 private:
  template <typename E>
  void take(char side, E& element, Output& out) {
    const std::string text = values(side, element.batch());
    log_.push_back(text);
    Batch<std::string> batch;
    batch.emplace(text);
    out.emit_data(std::move(batch));
  }

  Log& log_;
  bool fail_snapshot_ = false;
  bool drains_second_ = false;
};

// Of inputs with channels of their own; it does nothing.
class Mixed final : public CoOperator<Int, std::string, Int> {
 public:
  void process_element1(Input1&, Output&) override {}
  void process_element2(Input2&, Output&) override {}
};
constexpr char kMixedKind[] = "test_mixed_co_op";

// The test operators' registrations, in a job's registries of their own
// that keep the integer codec for them.
struct Registered {
  cluster::JobBundle bundle;
  plugin::PluginRegistry facade{&bundle.types,          &bundle.runners,      &bundle.selectors,
                                &bundle.key_extractors, &bundle.side_outputs, &bundle.operators,
                                &bundle.dag_builders};
  Registered() {
    cluster::ensure_built_ins_registered();
    facade.register_type<Int>("int64", int64_codec());
    facade.register_co_operator<Int, Int, std::string>(
        kKind, [](const plugin::BuildContext& ctx) { return std::make_shared<Recorder>(ctx); });
    facade.register_co_operator<Int, std::string, Int>(
        kMixedKind, [](const plugin::BuildContext&) { return std::make_shared<Mixed>(); });
  }
};

Registered& registered() {
  static Registered r;
  return r;
}

struct Spec {
  Spec(Script l, Script r) : left(std::move(l)), right(std::move(r)) {}

  Script left;
  Script right;
  bool left_cancelled = false;  // the channel closes as cancelled
  bool right_cancelled = false;
  std::map<std::string, std::string> params;
  std::shared_ptr<StateBackend> backend;
};

struct Ran {
  Log log;  // what the operator was handed
  std::vector<std::string> out;  // what left the stage, then "end" or "end_cancelled"
  std::vector<std::pair<std::uint64_t, std::string>> acks;  // (checkpoint, "ok" or the error)
  std::vector<std::string> errors;
};

std::shared_ptr<BoundedChannel<Element>> filled(const Script& script, bool cancelled) {
  auto channel = std::make_shared<BoundedChannel<Element>>(256);
  for (const Element& e : script) channel->push(e);
  channel->close(cancelled);
  return channel;
}

// The operator's id in a graph built by run_co.
OperatorId co_id() { return Dag(64).derive_id(kKind); }

cluster::DagOpHandle build(Dag& dag, std::vector<std::any> inputs, std::map<std::string, std::string> params = {}) {
  const auto builder = registered().bundle.dag_builders.find(kKind);
  EXPECT_NE(builder, nullptr);
  plugin::BuildContext ctx;
  ctx.params = std::move(params);
  return (*builder)(dag, inputs, ctx);
}

Ran run_co(const Spec& spec) {
  Ran ran;
  g_next_log = &ran.log;
  Dag dag(64);
  const cluster::DagOpHandle built =
      build(dag,
            {StageHandle<Int>{filled(spec.left, spec.left_cancelled), 0},
             StageHandle<Int>{filled(spec.right, spec.right_cancelled), 0}},
            spec.params);
  EXPECT_EQ(dag.runners().at(built.stage_index).id, co_id());
  auto recorded = rivul::testing::record_stages<std::string>(dag, {std::any_cast<StageHandle<std::string>>(built.handle)});
  JobConfig config;
  config.state_backend = spec.backend;
  config.on_checkpoint_ack = [&ran](CheckpointId id, bool ok, std::string error) {
    ran.acks.emplace_back(id.value(), ok ? "ok" : error);
  };
  {
    LocalExecutor executor(std::move(dag), std::move(config));
    executor.run();
    for (const auto& [stage, error] : executor.operator_errors()) ran.errors.push_back(error);
  }
  ran.out = recorded->seen[0];
  return ran;
}

// Takes the stage's turn for its input without changing anything.
Element pad() { return wm(std::numeric_limits<Int>::min()); }

struct Case {
  const char* what;
  Spec spec;
  Log log;
  std::vector<std::string> out;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Ran ran = run_co(c.spec);
    EXPECT_TRUE(ran.errors.empty()) << ran.errors.front();
    EXPECT_EQ(ran.log, c.log);
    EXPECT_EQ(ran.out, c.out);
  }
}

// The combined watermark is the least of the inputs that are neither idle
// nor ended, and leaves only when it advances; an input that comes back
// from idle starts at the combined watermark, not below it.
TEST(CoOperatorStage, CombinesTheWatermarksOfBothInputs) {
  expect_cases({
      {"the least of both, only when it advances",
       {{wm(100)}, {wm(50), wm(80), wm(70)}},
       {"open", "w50", "w80", "wmax", "flush", "close"},
       {"w50", "w80", "wmax", "end"}},
      {"an idle right input lets the left through; back at 40 it holds nothing back",
       {{wm(100), wm(120), pad(), wm(160)}, {wm(0, true), wm(40), wm(150)}},
       {"open", "w100", "w120", "w150", "w160", "wmax", "flush", "close"},
       {"w100", "w120", "w150", "w160", "wmax", "end"}},
      {"both idle: one idle watermark at the combined time",
       {{wm(20), wm(0, true)}, {wm(30), wm(0, true)}},
       {"open", "w20", "w30", "wi30", "wmax", "flush", "close"},
       {"w20", "w30", "wi30", "wmax", "end"}},
  });
}

// A barrier on one input holds that input until the other delivers it (or
// ends); the other input is read meanwhile. A drain skips flush and the final
// watermark; a channel closed as cancelled closes the output so too.
TEST(CoOperatorStage, AlignsBarriersAndEndsDrainedRunsWithoutFlush) {
  expect_cases({
      {"left records behind the barrier wait for the right's",
       {{data({1}), barrier(1), data({2})}, {data({10}), data({11}), barrier(1), data({12})}},
       {"open", "L1", "R10", "R11", "b1", "L2", "R12", "wmax", "flush", "close"},
       {"dL1", "dR10", "dR11", "b1", "dL2", "dR12", "wmax", "end"}},
      {"a right input that closes empty completes the alignment",
       {{data({1}), barrier(1), data({2})}, {pad(), pad()}},
       {"open", "L1", "b1", "L2", "wmax", "flush", "close"},
       {"dL1", "b1", "dL2", "wmax", "end"}},
      {"a drain marker on the left",
       {{data({1}), drain(0)}, {data({2})}},
       {"open", "L1", "R2", "close"},
       {"dL1", "dR2", "m0", "end"}},
      {"a right channel closed as cancelled",
       [] {
         Spec spec{{data({1}), wm(10)}, {data({2}), wm(10)}};
         spec.right_cancelled = true;
         return spec;
       }(),
       {"open", "L1", "R2", "w10", "close"},
       {"dL1", "dR2", "w10", "end_cancelled"}},
  });
}

// An operator that asks for its second input drained gets, each turn, one
// element of the first and then the second's queue, but at most
// kDrainedPerPass + 1 of it: a second input that never runs dry does not
// hold the first back for good.
TEST(CoOperatorStage, ASecondInputDrainedEachTurnStillLetsTheFirstThrough) {
  const int queued = detail::kDrainedPerPass + 3;
  Script right;
  Log log{"open", "L1"};
  std::vector<std::string> out{"dL1"};
  for (int i = 0; i < queued; ++i) {
    right.push_back(data({100 + i}));
    if (i == detail::kDrainedPerPass + 1) {
      log.push_back("L2");
      out.push_back("dL2");
    }
    log.push_back("R" + std::to_string(100 + i));
    out.push_back("dR" + std::to_string(100 + i));
  }
  log.insert(log.end(), {"L3", "wmax", "flush", "close"});
  out.insert(out.end(), {"dL3", "wmax", "end"});
  Spec spec{{data({1}), data({2}), data({3})}, right};
  spec.params = {{"drains_second", "1"}};
  expect_cases({{"drained", spec, log, out}});
  // Without it, the turns alternate.
  const Ran alternate = run_co(Spec{{data({1}), data({2})}, {data({10}), data({11})}});
  EXPECT_EQ(alternate.log, (Log{"open", "L1", "R10", "L2", "R11", "wmax", "flush", "close"}));
}

// Over inputs that stay open, what the stage emitted reaches a reader
// asleep on its output once the stage has nothing more to read and waits,
// not only at the end: a batch of either input and the watermark it then
// moves on, each pushed once the reader sleeps on the empty output.
TEST(CoOperatorStage, WhatItEmittedReachesASleepingReaderWhenItsInputsPause) {
  Log log;
  g_next_log = &log;
  Dag dag(64);
  auto left = std::make_shared<BoundedChannel<Element>>(256);
  auto right = std::make_shared<BoundedChannel<Element>>(256);
  const cluster::DagOpHandle built = build(dag, {StageHandle<Int>{left, 0}, StageHandle<Int>{right, 0}});
  const auto output = std::any_cast<StageHandle<std::string>>(built.handle).channel;
  // The reader's waits are seen, and end only when the channel wakes them
  // (or the test lets a reader left asleep go).
  testing::ManualStallHooks hooks;
  output->set_stall_hooks(&hooks);
  output->set_pop_stall_reports(true);
  std::optional<LocalExecutor> executor(std::in_place, std::move(dag), JobConfig{});
  std::thread running([&] { executor->run(); });
  const struct {
    std::shared_ptr<BoundedChannel<Element>> input;
    Element element;
    std::string out;
  } steps[] = {
      {left, data({1}), "dL1"},
      {right, data({2}), "dR2"},
      {left, wm(5), ""},
      {right, wm(7), "w5"},
  };
  constexpr auto kTimeout = std::chrono::seconds(20);
  constexpr auto kWoken = std::chrono::seconds(5);
  for (const auto& step : steps) {
    SCOPED_TRACE(testing::describe(step.element));
    if (step.out.empty()) {
      step.input->push(step.element);
      continue;
    }
    const int waits = hooks.registrations();
    std::mutex m;
    std::condition_variable cv;
    bool popped = false;
    std::thread feed([&] {
      const bool asleep = hooks.await_registrations_for(waits + 1, kTimeout);
      step.input->push(step.element);
      std::unique_lock lock(m);
      // A reader the stage left asleep is let go, to fail below.
      if (!asleep || !cv.wait_for(lock, kWoken, [&] { return popped; })) hooks.advance_to(kTimeout);
    });
    const auto started = std::chrono::steady_clock::now();
    const std::optional<StreamElement<std::string>> got = output->pop();
    const auto took = std::chrono::steady_clock::now() - started;
    {
      std::lock_guard lock(m);
      popped = true;
    }
    cv.notify_all();
    feed.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(testing::describe(*got), step.out);
    EXPECT_LT(took, kWoken);
  }
  left->close(false);
  right->close(false);
  while (output->pop()) {
  }
  running.join();
  executor.reset();
  EXPECT_EQ(log, (Log{"open", "L1", "R2", "w5", "w7", "wmax", "flush", "close"}));
}

// The stored form of records of an input: a count, then per record a
// timestamp flag and time, a length and the integer codec's 8 bytes.
// `length` replaces the length of the last record, `cut` drops bytes from
// the end.
std::string stored_records(std::initializer_list<Int> values, std::uint32_t length = 8, std::size_t cut = 0) {
  Bytes out;
  detail::append_u32_le(out, static_cast<std::uint32_t>(values.size()));
  std::size_t i = 0;
  for (Int v : values) {
    out.push_back(std::byte{1});
    detail::append_le(out, static_cast<std::uint64_t>(100 + v));
    const bool last = ++i == values.size();
    detail::append_u32_le(out, last ? length : 8);
    detail::append_le(out, static_cast<std::uint64_t>(v));
    if (last && length < 8) out.resize(out.size() - (8 - length));
  }
  out.resize(out.size() - cut);
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

// Records an earlier run stored under the left in-flight key come first,
// one batch each, and the key goes; a list that is not whole fails the start
// and stays where it was.
TEST(CoOperatorStage, StoredInFlightRecordsComeFirstWholeOrNotAtAll) {
  {
    auto backend = std::make_shared<InMemoryStateBackend>();
    backend->put(co_id(), kCoOperatorLeftInflight, stored_records({1, 2, 3}));
    Spec spec{{data({4})}, {data({9})}};
    spec.backend = backend;
    const Ran ran = run_co(spec);
    EXPECT_TRUE(ran.errors.empty());
    EXPECT_EQ(ran.log, (Log{"open", "L1", "R9", "L2", "L3", "L4", "wmax", "flush", "close"}));
    EXPECT_FALSE(backend->get(co_id(), kCoOperatorLeftInflight));
  }
  struct Damaged {
    const char* what;
    std::string stored;
    std::string error;
  };
  const std::string key = kCoOperatorLeftInflight;
  const Damaged damaged[] = {
      {"cut short in the third record", stored_records({1, 2, 3}, 8, 3), "damaged at record 2"},
      {"a value the codec refuses", stored_records({1, 2}, 7), "damaged at record 1"},
      {"fewer bytes than a count", "\x01", "damaged at record 0"},
      {"bytes after the last record", stored_records({1}) + "x", "damaged at record 1"},
  };
  for (const Damaged& d : damaged) {
    SCOPED_TRACE(d.what);
    auto backend = std::make_shared<InMemoryStateBackend>();
    backend->put(co_id(), key, d.stored);
    Spec spec{{data({4})}, {}};
    spec.backend = backend;
    const Ran ran = run_co(spec);
    EXPECT_EQ(ran.errors, std::vector<std::string>{"co_operator: in-flight records under '" + key + "' are " + d.error});
    EXPECT_EQ(ran.log, Log{"open"});
    EXPECT_TRUE(backend->get(co_id(), key));
  }
}

// A part of a checkpoint the operator could not store fails that checkpoint
// with its text; the stage goes on and the next one completes.
TEST(CoOperatorStage, AFailedSnapshotFailsOnlyItsCheckpoint) {
  Spec spec{{data({1}), barrier(1), data({2}), barrier(2)}, {barrier(1), barrier(2), data({3})}};
  spec.backend = std::make_shared<InMemoryStateBackend>();
  spec.params = {{"fail_snapshot", "1"}};
  const Ran ran = run_co(spec);
  EXPECT_TRUE(ran.errors.empty());
  EXPECT_EQ(ran.acks, (std::vector<std::pair<std::uint64_t, std::string>>{{1, "timers lost"}, {2, "ok"}}));
  EXPECT_EQ(ran.out, (std::vector<std::string>{"dL1", "b1", "dL2", "b2", "dR3", "wmax", "end"}));
}

// What registration, the graph builder and the subtask runner refuse.
TEST(CoOperatorRegistration, RefusalTexts) {
  using Factory = plugin::CoOperatorFactory<Int, Int, std::string>;
  const Factory none = [](const plugin::BuildContext&) { return nullptr; };
  // A job's registries that know only the types registered into them.
  struct Bare {
    cluster::TypeRegistry types;
    cluster::RunnerRegistry runners;
    cluster::SelectorRegistry selectors;
    cluster::KeyExtractorRegistry key_extractors;
    cluster::SideOutputAttacherRegistry side_outputs;
    cluster::OperatorRegistry operators;
    cluster::DagBuilderRegistry dag_builders;
    plugin::PluginRegistry facade{&types,        &runners,   &selectors,   &key_extractors,
                                  &side_outputs, &operators, &dag_builders};
    bool empty() const { return !runners.has_co_operator_for_type("c") && dag_builders.find("c") == nullptr; }
  };
  // The subtask runner of the recording (or mixed) operator over a chain of
  // these edges; it refuses them before it looks at their bridges.
  const auto run_edges = [](std::vector<cluster::SubtaskEdge> edges, bool mixed = false) {
    std::vector<std::string> ignored;
    g_next_log = &ignored;
    const auto runner = mixed ? registered().bundle.runners.find_co_operator(kMixedKind, "int64", "string", "int64")
                              : registered().bundle.runners.find_co_operator(kKind, "int64", "int64", "string");
    ASSERT_NE(runner, nullptr);
    cluster::OperatorChainSpec chain;
    cluster::ChainOp op;
    op.type = mixed ? kMixedKind : kKind;
    op.out_channel = mixed ? "int64" : "string";
    chain.ops.push_back(op);
    chain.input_edges = std::move(edges);
    cluster::RunnerContext ctx;
    ctx.chain = &chain;
    for (std::size_t i = 0; i < chain.input_edges.size(); ++i) ctx.input_bridges.push_back(std::make_shared<int>(0));
    (*runner)(ctx);
  };
  const auto edge = [](std::string channel, std::uint32_t input) {
    cluster::SubtaskEdge e;
    e.channel_type = std::move(channel);
    e.input_index = input;
    return e;
  };
  const auto builder_with = [](std::size_t handles) {
    Dag dag(64);
    std::vector<std::any> inputs;
    for (std::size_t i = 0; i < handles; ++i) inputs.push_back(StageHandle<Int>{filled({}, false), 0});
    (void)build(dag, inputs);
  };

  struct Refusal {
    const char* what;
    std::function<void()> act;
    std::string error;
  };
  const Refusal refusals[] = {
      {"In1 not registered",
       [&] {
         Bare bare;
         bare.facade.register_co_operator<Int, Int, std::string>("c", none);
         (void)bare;
       },
       "register_co_operator: In1 not registered (call register_type<In1> first)"},
      {"In2 not registered, In1 and Out are",
       [&] {
         Bare bare;
         bare.facade.register_type<Int>("int64", int64_codec());
         try {
           bare.facade.register_co_operator<Int, std::string, Int>("c", {});
         } catch (...) {
           EXPECT_TRUE(bare.empty());
           throw;
         }
       },
       "register_co_operator: In2 not registered (call register_type<In2> first)"},
      {"Out not registered",
       [&] {
         Bare bare;
         bare.facade.register_type<Int>("int64", int64_codec());
         bare.facade.register_co_operator<Int, Int, std::string>("c", none);
       },
       "register_co_operator: Out not registered (call register_type<Out> first)"},
      {"a builder given one handle", [&] { builder_with(1); },
       "DagBuilder<co_operator>: expected exactly two upstream edges, got 1"},
      {"a builder given three handles", [&] { builder_with(3); },
       "DagBuilder<co_operator>: expected exactly two upstream edges, got 3"},
      {"two operators of one uid",
       [&] {
         std::vector<std::string> ignored;
         g_next_log = &ignored;
         Dag dag(64);
         for (int i = 0; i < 2; ++i) {
           (void)build(dag, {StageHandle<Int>{filled({}, false), 0}, StageHandle<Int>{filled({}, false), 0}},
                       {{"uid", "same"}});
         }
       },
       "Dag: duplicate operator uid 'same'"},
      {"an edge of neither input's channel", [&] { run_edges({edge("int64", 0), edge("row", 0)}, true); },
       "co_operator runner: input edge channel 'row' matches neither In1 (int64) nor In2 (string)"},
      {"an input index past the right input", [&] { run_edges({edge("int64", 0), edge("int64", 2)}); },
       "co_operator runner: same-type input_index out of range (expected 0/1)"},
      {"both edges into the left input", [&] { run_edges({edge("int64", 0), edge("int64", 0)}); },
       "co_operator runner: both In1 and In2 must have at least one input edge"},
      {"no edge of the right channel", [&] { run_edges({edge("int64", 0), edge("int64", 1)}, true); },
       "co_operator runner: both In1 and In2 must have at least one input edge"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(error_of(r.act), r.error);
  }
}

// The runner sorts a row operator's edges by their input index and counts
// only the edges that have a bridge: edges 0, 1, 0 make a left input of the
// first and third bridges.
TEST(CoOperatorRegistration, RunnerSortsSameTypeEdgesByInputIndex) {
  cluster::OperatorChainSpec chain;
  for (std::uint32_t input : {0u, 1u, 0u, 1u}) {
    cluster::SubtaskEdge e;
    e.channel_type = "row";
    e.input_index = input;
    chain.input_edges.push_back(e);
  }
  cluster::RunnerContext ctx;
  ctx.chain = &chain;
  for (int i = 0; i < 3; ++i) ctx.input_bridges.push_back(std::make_shared<int>(i));
  const auto inputs = plugin::detail::co_operator_inputs(ctx, "row", "row");
  ASSERT_EQ(inputs.left.size(), 2u);
  ASSERT_EQ(inputs.right.size(), 1u);
  EXPECT_EQ(inputs.left[0], ctx.input_bridges[0]);
  EXPECT_EQ(inputs.left[1], ctx.input_bridges[2]);
  EXPECT_EQ(inputs.right[0], ctx.input_bridges[1]);
}

}  // namespace
}  // namespace rivul
