/*
 * Runs small graphs through LocalExecutor and checks what a stage's side output carries compared
 * with its main output. SideGraph wires a scripted source to a SideWriter and takes both of its
 * outputs; a recorder then notes what arrives, with index 0 for the main stream and 1 for the side
 * stream. Side outputs, recorders and sinks have to be attached before the graph is moved into the
 * executor. The tests cover stream order, the closing mark, checkpoints through a side output, and
 * the errors for wrong tags.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error_of.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "operators/operator_base.h"
#include "runtime/dag.h"
#include "runtime/local_executor.h"
#include "runtime/side_output.h"
#include "support/pipeline.h"
#include "support/wiring.h"

namespace rivul {
namespace {

using Element = StreamElement<std::int64_t>;
using Mode = CheckpointBarrier::Mode;
using Seen = std::vector<std::string>;
using testing::barrier;
using testing::data;
using testing::drain;
using testing::error_of;
using testing::ScriptSource;
using testing::wm;

// Name and element type both count when an operator asks for its side output; SideWriter's default
// tag has to match this name.
const OutputTag<std::int64_t> kLate{"late"};

// Writes every value times 100 to its side output before passing the batch
// on; `first_batch` is called after the first batch.
class SideWriter final : public Operator<std::int64_t, std::int64_t> {
 public:
  std::string tag = "late";
  bool string_tag = false;
  // Called on the stage's thread, so whatever it shares with the test thread needs a lock.
  std::function<void()> first_batch;

  // Emitters are looked up here because the context is available by now. A lookup that throws
  // fails the stage before any data is processed. With `string_tag` set, the first lookup asks for
  // the wrong element type and is there only to throw.
  void open() override {
    if (string_tag) (void)side_output_emitter(*ctx_, OutputTag<std::string>{tag});
    side_.emplace(side_output_emitter(*ctx_, OutputTag<std::int64_t>{tag}));
  }
  void process(const Input& e, Output& out) override {
    switch (e.kind()) {
      case Input::kData: {
        Batch<std::int64_t> side;
        for (const auto& r : e.batch().rows()) side.emplace(r.value * 100);
        // The side batch goes out before the main one, so the hook below runs when both outputs
        // have been written.
        side_->emit_data(std::move(side));
        out.emit_data(e.batch());
        // The exchange empties the member before the call, so the hook runs once however many
        // batches follow.
        if (first_batch) std::exchange(first_batch, nullptr)();
        break;
      }
      case Input::kWatermark:
        on_watermark(e.watermark(), out);
        break;
      // Whatever is neither data nor a watermark is read as a barrier, so a further input kind
      // would need its own case above.
      default:
        on_barrier(e.barrier(), out);
        break;
    }
  }
  std::string name() const override { return "side-writer"; }

 private:
  // Empty until open() has run; process() dereferences it without a test and relies on that order.
  std::optional<Emitter<std::int64_t>> side_;
};

struct SideGraph {
  Dag dag{64};
  std::shared_ptr<ScriptSource<std::int64_t>> source;
  std::shared_ptr<SideWriter> op = std::make_shared<SideWriter>();
  StageHandle<std::int64_t> main;
  StageHandle<std::int64_t> side;

  explicit SideGraph(std::vector<Element> script)
      : source(std::make_shared<ScriptSource<std::int64_t>>(std::move(script))) {
    main = dag.add_operator<std::int64_t, std::int64_t>(dag.add_source<std::int64_t>(source), op);
    // The side output belongs to the operator's stage, so it is registered under the main output's
    // index and needs no stage of its own.
    side = dag.side_output_by_index<std::int64_t>(main.index, kLate);
  }
};

// The side stream carries what the operator wrote to it and, in stream order,
// every barrier and watermark the stage emits, with the barrier's mode; no
// drain markers.
TEST(SideOutput, CarriesTheStagesBarriersAndWatermarksButNoDrainMarkers) {
  for (const bool unaligned : {false, true}) {
    SCOPED_TRACE(unaligned ? "stage stamps unaligned" : "as injected");
    SideGraph g({data({1}), wm(5), barrier(3), data({2}), drain(0), wm(9)});
    auto recorded = testing::record_stages<std::int64_t>(g.dag, {g.main, g.side});
    MetricsRegistry metrics;
    JobConfig config;
    config.metrics = &metrics;
    // The override is keyed by the operator's id and replaces the mode of the injected barrier;
    // both outputs then show "b3u" instead of "b3".
    if (unaligned) config.operator_barrier_modes[g.op->id()] = std::uint8_t(Mode::Unaligned);
    LocalExecutor executor(std::move(g.dag), std::move(config));
    executor.run();
    ASSERT_TRUE(executor.operator_errors().empty());
    const std::string b3 = unaligned ? "b3u" : "b3";
    // Value 1 appears as d1 here and as d100 on the side, with the watermark and barrier at the
    // same places between the data. The drain marker, m0, shows on the main stream only.
    EXPECT_EQ(recorded->seen[0], (Seen{"d1", "w5", b3, "d2", "m0", "w9", "end"}));
    EXPECT_EQ(recorded->seen[1], (Seen{"d100", "w5", b3, "d200", "w9", "end"}));
    const auto id = g.op->id().value();
    // Side records have a counter of their own: two values give 2 here and 2 for the main output,
    // not 4 in one total.
    EXPECT_EQ(metrics.counter(metrics::op_metric_name(metrics::op_measure::side_output_records_total, id)).value(), 2u);
    EXPECT_EQ(metrics.counter(metrics::op_metric_name(metrics::op_measure::records_out_total, id)).value(), 2u);
  }
}

// A run that ends cancelled must not look complete behind a side output.
TEST(SideOutput, ClosesWithTheMainOutputsMark) {
  enum class End { Clean, UpstreamCancelled, Cancelled };
  for (const End end : {End::Clean, End::UpstreamCancelled, End::Cancelled}) {
    SCOPED_TRACE(static_cast<int>(end));
    SideGraph g({data({1})});
    g.source->end_cancelled = end == End::UpstreamCancelled;
    // The source stays open in this case, so only the cancel below can end the run.
    g.source->hold_open = end == End::Cancelled;
    std::mutex mu;
    std::condition_variable cv;
    bool passed = false;
    g.op->first_batch = [&] {
      {
        std::lock_guard lock(mu);
        passed = true;
      }
      cv.notify_all();
    };
    auto recorded = testing::record_stages<std::int64_t>(g.dag, {g.main, g.side});
    LocalExecutor executor(std::move(g.dag), JobConfig{});
    executor.start();
    if (end == End::Cancelled) {
      std::unique_lock lock(mu);
      // Cancelling only after the first batch has passed means the stage is stopped in mid-stream
      // rather than before it started. The predicate covers a notification that came before the
      // wait.
      cv.wait(lock, [&] { return passed; });
      executor.cancel();
    }
    executor.await_termination();
    const std::string mark = end == End::Clean ? "end" : "end_cancelled";
    EXPECT_EQ(recorded->seen[0].back(), mark);
    EXPECT_EQ(recorded->seen[1].back(), mark);
  }
}

// Barriers reach a sink behind a side output, so it stages and commits like
// any sink of the chain.
TEST(SideOutput, ASinkBehindASideOutputTakesPartInCheckpoints) {
  Dag dag(64);
  auto op = std::make_shared<SideWriter>();
  auto main = dag.add_operator<std::int64_t, std::int64_t>(
      dag.add_source<std::int64_t>(std::make_shared<testing::CountingSource>(10, 5, true)), op);
  // The counting source yields 0 to 9, so the sink here should collect 0 to 900 in steps of 100.
  auto side = dag.side_output_by_index<std::int64_t>(main.index, kLate);
  auto main_sink = std::make_shared<testing::CollectingSink>();
  auto side_sink = std::make_shared<testing::CollectingSink>();
  side_sink->staging = true;
  dag.add_sink<std::int64_t>(main, main_sink);
  dag.add_sink<std::int64_t>(side, side_sink);
  // The barrier is injected before the executor runs, and checkpoint 1 is therefore the first of
  // the two barriers the side sink sees; the terminal one follows at the end of input.
  dag.barrier_injectors()[0](CheckpointBarrier{1, false, Mode::Aligned});
  testing::AckLog acks;
  JobConfig config;
  config.state_backend = std::make_shared<testing::RecordingBackend>();
  config.on_checkpoint_ack = acks.callback();
  LocalExecutor executor(std::move(dag), std::move(config));
  executor.run();
  ASSERT_TRUE(executor.operator_errors().empty());
  // One acknowledgement for checkpoint 1, although several stages take part in it, and none for
  // the terminal barrier.
  EXPECT_EQ(acks.entries(), (std::vector<testing::AckLog::Entry>{{1, true, ""}}));
  ASSERT_EQ(side_sink->barriers.size(), 2u);
  EXPECT_EQ(side_sink->barriers[0].checkpoint_id, 1u);
  EXPECT_TRUE(side_sink->barriers[1].terminal);
  EXPECT_EQ(side_sink->values, (std::vector<std::int64_t>{0, 100, 200, 300, 400, 500, 600, 700, 800, 900}));
  EXPECT_EQ(side_sink->events, (std::vector<std::string>{"open", "commit:" + std::to_string(CheckpointBarrier::kTerminalId),
                                                        "flush", "close"}));
}

TEST(SideOutput, RegistrationAndUseErrors) {
  Dag dag(16);
  auto source = dag.add_source<std::int64_t>(std::make_shared<testing::CountingSource>(1, 1, true));
  auto a = dag.add_operator<std::int64_t, std::int64_t>(source, std::make_shared<SideWriter>());
  auto b = dag.add_operator<std::int64_t, std::int64_t>(a, std::make_shared<testing::IdentityOp>());
  // Asking for the side channels of a stage without any gives an empty list, also for a source,
  // which can't have them.
  EXPECT_TRUE(dag.side_channels_for(source.index).empty());
  EXPECT_TRUE(dag.side_channels_for(a.index).empty());

  (void)dag.side_output_by_index<std::int64_t>(a.index, kLate);
  (void)dag.side_output_by_index<std::int64_t>(b.index, kLate);  // the same tag on another stage
  // Taken after the last stage is added, so it is the first index out of range.
  const std::size_t stages = dag.runners().size();
  // Each call is stored and run in the loop below. The third shows that a tag is taken by name
  // alone: "late" with strings clashes with the registered "late" of integers.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { dag.side_output_by_index<std::int64_t>(stages, kLate); },
       "Dag::side_output_by_index: runner_index out of range"},
      {[&] { dag.side_output_by_index<std::int64_t>(source.index, kLate); },
       "Dag::side_output_by_index: stage 'counting' does not feed side outputs (only operator stages do)"},
      {[&] { dag.side_output_by_index<std::string>(a.index, OutputTag<std::string>{"late"}); },
       "Dag::side_output_by_index: tag 'late' already registered on this stage"},
  };
  for (const auto& [call, text] : cases) EXPECT_EQ(error_of<std::runtime_error>(call), text);
  // The rejected second registration left no channel behind.
  EXPECT_EQ(dag.side_channels_for(a.index).size(), 1u);

  // An operator asking for a side output its stage lacks, or for one of
  // another element type, fails its stage.
  for (const bool string_tag : {false, true}) {
    SideGraph g({data({1})});
    // "nope" fails because no such tag exists on the stage. "late" does exist but carries
    // integers, so asking for strings fails on the type.
    g.op->tag = string_tag ? "late" : "nope";
    g.op->string_tag = string_tag;
    auto recorded = testing::record_stages<std::int64_t>(g.dag, {g.main, g.side});
    LocalExecutor executor(std::move(g.dag), JobConfig{});
    // run() returns normally even though open() threw; the failure is read from operator_errors().
    executor.run();
    const auto errors = executor.operator_errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].second, string_tag ? "side output 'late' carries another element type"
                                           : "side output 'nope' is not registered on stage 'side-writer'");
  }
}

}  // namespace
}  // namespace rivul
