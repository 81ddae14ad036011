/*
 * Drives MultiInputAlignment by hand, one call per barrier, watermark, input end or added input,
 * and checks what each call returns. Barriers and watermarks are two separate results: on_barrier
 * and on_input_closed return an AlignmentOutcome, while on_watermark and recompute_watermark_
 * return a WatermarkUpdate. Closing an input can therefore change both, and the tests call
 * recompute_watermark_ after a close to see the watermark side. The order of calls is the input of
 * each test, since blocking, release and the combined watermark depend on what came before. The
 * last test attaches the same object to a RuntimeContext and checks its metrics and log line.
 */
#include <gtest/gtest.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "runtime/multi_input_alignment.h"
#include "runtime/base/runtime_context.h"

namespace rivul {
namespace {

using Mode = CheckpointBarrier::Mode;
// As a watermark, this value is the end-of-input announcement.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// This is the watermark value an update carries when it has nothing to emit.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

CheckpointBarrier aligned(std::uint64_t id, bool terminal = false) { return {id, terminal, Mode::Aligned}; }
CheckpointBarrier unaligned(std::uint64_t id) { return {id, false, Mode::Unaligned}; }

// The expected barrier is passed whole, so a caller states the mode too: a barrier delivered as
// unaligned(4) but aligned here is expected back as aligned(4).
void expect_released(const AlignmentOutcome& out, CheckpointBarrier barrier) {
  EXPECT_TRUE(out.forward);
  EXPECT_FALSE(out.passed_through);
  EXPECT_EQ(out.barrier, barrier);
}

// Covers every outcome that sends nothing on, not only a blocked input: a repeated or late barrier
// and a close that completes nothing look the same. Tests that care about the difference also
// check is_blocked or aligning.
void expect_held(const AlignmentOutcome& out) {
  EXPECT_FALSE(out.forward);
  EXPECT_FALSE(out.passed_through);
  EXPECT_EQ(out.barrier, CheckpointBarrier{});
}

void expect_emits(const WatermarkUpdate& update, Watermark w) {
  EXPECT_TRUE(update.emit);
  EXPECT_EQ(update.watermark, w);
}

// A silent update does not repeat the current combined watermark; it carries kMin even after
// higher values were released. Callers have to look at emit before they read the watermark.
void expect_silent(const WatermarkUpdate& update) {
  EXPECT_FALSE(update.emit);
  EXPECT_EQ(update.watermark, (Watermark{kMin, false}));
}

// The operator id is part of the metric name, so it has to be the id that was given to the
// alignment under test.
std::uint64_t counter_value(MetricsRegistry& registry, const char* measure, std::uint64_t op_id) {
  return registry.counter(metrics::op_metric_name(measure, op_id)).value();
}

TEST(MultiInputAlignment, OneInputReleasesAtOnceAndAnUnalignedBarrierIsNotCountedAsForced) {
  MultiInputAlignment a(1, false);
  expect_released(a.on_barrier(0, aligned(3, true)), aligned(3, true));
  EXPECT_FALSE(a.is_blocked(0));
  // The barrier comes out stamped aligned although it went in unaligned. With a single input there
  // was nothing to wait for, so the forced count stays at 0.
  expect_released(a.on_barrier(0, unaligned(4)), aligned(4));
  EXPECT_EQ(a.forced_alignments(), 0u);
  EXPECT_FALSE(a.aligning());
}

TEST(MultiInputAlignment, BarrierHeldUntilEveryInputDeliveredItAndTheWaitIsRecorded) {
  MetricsRegistry registry;
  MultiInputAlignment a(2, false);
  // The null third argument leaves out the callback for forced alignments; only the metrics are
  // attached.
  a.observe(42, &registry, nullptr);

  expect_held(a.on_barrier(0, aligned(7)));
  EXPECT_TRUE(a.is_blocked(0));
  EXPECT_FALSE(a.is_blocked(1));
  EXPECT_TRUE(a.aligning());
  // A second delivery on the same input changes nothing.
  expect_held(a.on_barrier(0, aligned(7)));
  EXPECT_TRUE(a.is_blocked(0));

  // Input 1 was the last one awaited, so its own delivery releases the barrier and it never stays
  // blocked.
  expect_released(a.on_barrier(1, aligned(7)), aligned(7));
  EXPECT_FALSE(a.is_blocked(0));
  EXPECT_FALSE(a.is_blocked(1));
  EXPECT_FALSE(a.aligning());
  EXPECT_EQ(counter_value(registry, metrics::op_measure::barrier_alignments_total, 42), 1u);
  const std::string wait_name = metrics::op_metric_name(metrics::op_measure::barrier_align_wait_ns, 42);
  // The wait is sampled once per released alignment; the repeated delivery on input 0 added no
  // sample.
  EXPECT_EQ(registry.histogram(wait_name).snapshot().count, 1u);

  // Barriers travel in order: the released id, or a lower one, can no longer
  // align; it holds no input and releases nothing.
  for (std::uint64_t id : {7u, 2u}) {
    expect_held(a.on_barrier(1, aligned(id)));
    EXPECT_FALSE(a.is_blocked(1));
    expect_held(a.on_barrier(0, aligned(id)));
    EXPECT_FALSE(a.aligning());
  }
  expect_held(a.on_barrier(1, aligned(8)));
  expect_released(a.on_barrier(0, aligned(8)), aligned(8));
  // Only 7 and 8 count. The late deliveries of 7 and 2 in between left the total alone.
  EXPECT_EQ(counter_value(registry, metrics::op_measure::barrier_alignments_total, 42), 2u);
}

// An input that delivers a later barrier will never deliver an earlier one it
// skipped: that checkpoint is given up and the inputs it held are read again.
// An end-of-stream barrier skips nothing: its input ends, and the checkpoint
// aligns over the others.
TEST(MultiInputAlignment, ACheckpointAnInputWentPastIsGivenUp) {
  {
    MultiInputAlignment a(3, false);
    expect_held(a.on_barrier(0, aligned(1)));
    expect_held(a.on_barrier(1, aligned(1)));
    expect_held(a.on_barrier(2, aligned(2)));  // 2 skipped 1
    // Inputs 0 and 1 were blocked for checkpoint 1 and are freed in the same call that blocks
    // input 2 for checkpoint 2.
    EXPECT_FALSE(a.is_blocked(0));
    EXPECT_FALSE(a.is_blocked(1));
    EXPECT_TRUE(a.is_blocked(2));
    expect_held(a.on_barrier(0, aligned(2)));
    expect_released(a.on_barrier(1, aligned(2)), aligned(2));
  }
  {
    MultiInputAlignment a(2, false);
    expect_held(a.on_barrier(0, aligned(2)));
    // Input 0 went past 1 already: 1 does not hold input 1.
    expect_held(a.on_barrier(1, aligned(1)));
    EXPECT_FALSE(a.is_blocked(1));
    expect_released(a.on_barrier(1, aligned(2)), aligned(2));
    // Nor does a late 1 on input 0.
    expect_held(a.on_barrier(0, aligned(1)));
    EXPECT_FALSE(a.is_blocked(0));
    EXPECT_FALSE(a.aligning());
  }
  // Both forms of end are covered: the dedicated terminal barrier, and an ordinary id with the
  // terminal flag. In the second case 9 is above 5, yet the 5 on the other input is still aligned,
  // unlike the skipped ids above.
  for (const CheckpointBarrier end : {CheckpointBarrier::terminal_barrier(), aligned(9, true)}) {
    MultiInputAlignment a(2, false);
    expect_held(a.on_barrier(0, end));
    expect_held(a.on_barrier(1, aligned(5)));
    EXPECT_TRUE(a.is_blocked(1));
    // Until input 0 is closed it still counts as awaited. Its close completes checkpoint 5, which
    // is not terminal because input 1 delivered it without the flag.
    expect_released(a.on_input_closed(0, false), aligned(5));
  }
  {
    // Nor does the end-of-stream id for an input that joins after it.
    MultiInputAlignment a(1, false);
    const CheckpointBarrier end = CheckpointBarrier::terminal_barrier();
    expect_released(a.on_barrier(0, end), end);
    expect_held(a.on_input_closed(0, false));
    const std::optional<std::size_t> added = a.add_input();
    ASSERT_TRUE(added);
    // Input 0 is closed, so the added input is the only open one and its barrier needs no other
    // delivery.
    expect_released(a.on_barrier(*added, aligned(4)), aligned(4));
  }
}

TEST(MultiInputAlignment, TerminalFlagIsTheAndOfTheDeliveredFlags) {
  struct Case {
    bool first;
    bool second;
    bool released;
  };
  // The mixed pair is tried in both orders, so neither the first nor the last arrival can decide
  // the flag alone.
  for (const Case& c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    MultiInputAlignment a(2, false);
    expect_held(a.on_barrier(0, aligned(9, c.first)));
    expect_released(a.on_barrier(1, aligned(9, c.second)), aligned(9, c.released));
  }
}

TEST(MultiInputAlignment, AnEndingInputReleasesTheBarrierItWasAwaitedFor) {
  struct Case {
    const char* name;
    bool aborted;
    bool drain_marker;
    bool terminal;  // of the released barrier
  };
  const Case cases[] = {
      {"normal end", false, false, true},
      {"aborted", true, false, false},
      {"after a drain marker", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MultiInputAlignment a(3, false);
    expect_held(a.on_barrier(0, aligned(7, true)));
    expect_held(a.on_barrier(2, aligned(7, true)));
    // The marker has to come before the close, because the close itself returns the released
    // barrier with its terminal flag already settled.
    if (c.drain_marker) a.on_drain_marker(1);
    // Input 1 never delivered 7; its end stands in for the delivery. A normal end agrees with the
    // terminal flags of inputs 0 and 2, while an abort or an earlier drain marker turns the result
    // to non-terminal.
    expect_released(a.on_input_closed(1, c.aborted), aligned(7, c.terminal));
    EXPECT_TRUE(a.is_closed(1));
    EXPECT_FALSE(a.is_blocked(0));
    EXPECT_FALSE(a.is_blocked(2));
    // Closing again changes nothing.
    expect_held(a.on_input_closed(1, !c.aborted));
    EXPECT_TRUE(a.any_open());
  }
}

TEST(MultiInputAlignment, ABarrierAfterAnInputEndedAlignsOnlyTheOpenInputs) {
  MultiInputAlignment a(3, false);
  expect_held(a.on_input_closed(2, false));
  // Input 2 is closed, so of three inputs only input 0 is still awaited.
  expect_held(a.on_barrier(1, aligned(5)));
  expect_released(a.on_barrier(0, aligned(5)), aligned(5));
  // The last open input releases at once.
  expect_held(a.on_input_closed(0, false));
  expect_released(a.on_barrier(1, aligned(6)), aligned(6));
  expect_held(a.on_input_closed(1, false));
  EXPECT_FALSE(a.any_open());
}

TEST(MultiInputAlignment, ForcedAlignmentOfUnalignedBarriersIsCountedAndReportedOnce) {
  MetricsRegistry registry;
  std::vector<std::uint64_t> reported;
  MultiInputAlignment a(2, false);
  a.observe(11, &registry, [&](const CheckpointBarrier& b) { reported.push_back(b.checkpoint_id); });

  for (std::uint64_t id : {1u, 2u}) {
    expect_held(a.on_barrier(1, unaligned(id)));
    EXPECT_TRUE(a.is_blocked(1));
    expect_released(a.on_barrier(0, unaligned(id)), aligned(id));
  }
  EXPECT_EQ(a.forced_alignments(), 2u);
  EXPECT_EQ(counter_value(registry, metrics::op_measure::barrier_forced_alignments_total, 11), 2u);
  // Both ids were forced and counted, but the callback ran for the first one only.
  EXPECT_EQ(reported, std::vector<std::uint64_t>{1});
}

TEST(MultiInputAlignment, PassThroughLetsAnUnalignedBarrierGoOnItsFirstArrival) {
  // The second constructor argument turns pass-through on.
  MultiInputAlignment a(3, true);
  const AlignmentOutcome first = a.on_barrier(1, unaligned(4));
  EXPECT_TRUE(first.forward);
  EXPECT_TRUE(first.passed_through);
  // A barrier that passes through keeps its unaligned stamp, in contrast to a forced alignment.
  EXPECT_EQ(first.barrier, unaligned(4));
  EXPECT_FALSE(a.is_blocked(1));
  // Checkpoint 4 has already gone on, so later arrivals are swallowed without blocking their
  // input. The id stays tracked, and aligning() stays true, until input 2 delivers it or ends.
  expect_held(a.on_barrier(0, unaligned(4)));
  EXPECT_FALSE(a.is_blocked(0));
  EXPECT_TRUE(a.aligning());
  // The last open input ending drops the id without releasing it again.
  expect_held(a.on_input_closed(2, false));
  EXPECT_FALSE(a.aligning());
  EXPECT_EQ(a.forced_alignments(), 0u);

  // Aligned barriers still block with pass-through enabled.
  expect_held(a.on_barrier(0, aligned(5)));
  EXPECT_TRUE(a.is_blocked(0));
  expect_released(a.on_barrier(1, aligned(5)), aligned(5));
}

TEST(MultiInputAlignment, AddInputWaitsForTheAlignmentAndStartsAtTheReleasedWatermark) {
  MultiInputAlignment a(2, false);
  a.on_watermark(0, {30, false});
  expect_emits(a.on_watermark(1, {20, false}), {20, false});

  expect_held(a.on_barrier(0, aligned(3)));
  // Adding is refused while checkpoint 3 is pending, and the input count is unchanged. The caller
  // has to ask again after the release.
  EXPECT_EQ(a.add_input(), std::nullopt);
  EXPECT_EQ(a.input_count(), 2u);
  expect_released(a.on_barrier(1, aligned(3)), aligned(3));
  ASSERT_EQ(a.add_input(), std::optional<std::size_t>(2));

  // The new input holds the combined watermark at 20 until it reports.
  expect_silent(a.on_watermark(1, {40, false}));
  // A report below the starting point of 20 does not pull the new input back.
  expect_silent(a.on_watermark(2, {10, false}));
  expect_emits(a.on_watermark(2, {25, false}), {25, false});
  // The inputs now stand at 30, 40 and 50, so input 0 is the one that limits the result.
  expect_emits(a.on_watermark(2, {50, false}), {30, false});

  // A new input joins an alignment that is already counted for everyone.
  expect_held(a.on_barrier(2, aligned(4)));
  expect_held(a.on_barrier(0, aligned(4)));
  expect_released(a.on_barrier(1, aligned(4)), aligned(4));
}

TEST(MultiInputAlignment, PassThroughIdsAreDroppedBeforeAnInputIsAdded) {
  MultiInputAlignment a(2, true);
  EXPECT_TRUE(a.on_barrier(0, unaligned(8)).passed_through);
  expect_held(a.on_barrier(1, unaligned(8)));
  // Both inputs have delivered 8, so nothing about it is tracked any longer.
  EXPECT_FALSE(a.aligning());
  EXPECT_TRUE(a.on_barrier(0, unaligned(9)).passed_through);
  EXPECT_EQ(a.add_input(), std::nullopt);  // input 1 has not delivered 9 yet
  expect_held(a.on_barrier(1, unaligned(9)));
  EXPECT_EQ(a.add_input(), std::optional<std::size_t>(2));
}

TEST(MultiInputAlignment, CombinedWatermarkIsTheMinimumAndOnlyAdvances) {
  MultiInputAlignment a(2, false);
  expect_silent(a.on_watermark(0, {10, false}));  // input 1 has not reported
  expect_emits(a.on_watermark(1, {5, false}), {5, false});
  expect_silent(a.on_watermark(1, {3, false}));
  expect_silent(a.on_watermark(1, {5, false}));
  // Input 1 moves to 20 and input 0 still stands at 10, so the minimum rises from 5 to 10.
  expect_emits(a.on_watermark(1, {20, false}), {10, false});
  // The lower report is ignored and input 0 keeps its 10.
  expect_silent(a.on_watermark(0, {8, false}));
  expect_emits(a.on_watermark(0, {25, false}), {20, false});
  EXPECT_EQ(a.combined_watermark(), 20);
}

TEST(MultiInputAlignment, IdleInputsAreLeftOutAndAllIdleIsAnnouncedOnce) {
  MultiInputAlignment a(2, false);
  expect_silent(a.on_watermark(0, {3, true}));
  expect_emits(a.on_watermark(1, {8, false}), {8, false});
  // With both inputs idle, the update repeats the released 8 with the idle flag set. The 0 sent
  // along with an idle report is not used.
  expect_emits(a.on_watermark(1, {0, true}), {8, true});
  expect_silent(a.on_watermark(1, {0, true}));
  expect_silent(a.on_watermark(0, {0, true}));
  // An input back from idle starts at the released watermark, and the end of
  // the idle phase is announced even without an advance.
  expect_emits(a.on_watermark(0, {4, false}), {8, false});
  expect_silent(a.on_watermark(0, {6, false}));
  // Input 0 reported only 6 since its return and still stands at 8, so the 12 cannot advance the
  // minimum. The idle phase had already ended, so there is nothing to announce either.
  expect_silent(a.on_watermark(1, {12, false}));
  expect_emits(a.on_watermark(0, {15, false}), {12, false});
}

TEST(MultiInputAlignment, EveryOpenInputIdleWhileOthersEndedIsAnnounced) {
  MultiInputAlignment a(2, false);
  a.on_watermark(0, {4, false});
  expect_emits(a.on_watermark(1, {6, false}), {4, false});
  a.on_input_closed(0, false);
  // Input 0 held the minimum at 4; once it is closed, only the 6 of input 1 counts.
  expect_emits(a.recompute_watermark_(), {6, false});
  expect_emits(a.on_watermark(1, {0, true}), {6, true});
  // Ending the idle input ends the job normally: the end of input follows.
  a.on_input_closed(1, false);
  expect_emits(a.recompute_watermark_(), {kMax, false});
}

TEST(MultiInputAlignment, EndOfInputWatermarkOnlyAfterEveryInputEndedNormally) {
  struct Case {
    const char* name;
    bool abort_second;
    bool drain_second;
    bool final_watermark;
  };
  const Case cases[] = {
      {"normal", false, false, true},
      {"aborted", true, false, false},
      {"drained", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MultiInputAlignment a(3, false);
    a.on_watermark(0, {1, false});
    a.on_watermark(1, {2, false});
    expect_emits(a.on_watermark(2, {3, false}), {1, false});
    a.on_input_closed(0, false);
    expect_emits(a.recompute_watermark_(), {2, false});
    // As with barriers, the marker precedes the close, so the input is known as drained when it
    // ends.
    if (c.drain_second) a.on_drain_marker(1);
    a.on_input_closed(1, c.abort_second);
    // The open input still moves the watermark on.
    expect_emits(a.recompute_watermark_(), {3, false});
    // Input 2 ends normally in every case, so the outcome depends on how input 1 ended earlier.
    a.on_input_closed(2, false);
    const WatermarkUpdate last = a.recompute_watermark_();
    if (c.final_watermark) {
      expect_emits(last, {kMax, false});
    } else {
      expect_silent(last);
    }
    // The final watermark is announced once; asking again yields nothing.
    expect_silent(a.recompute_watermark_());
  }
}

TEST(MultiInputAlignment, NoInputsReleaseNothing) {
  MultiInputAlignment a(0, false);
  EXPECT_FALSE(a.any_open());
  // Having no inputs is not the same as all inputs having ended: no end-of-input watermark is
  // emitted.
  expect_silent(a.recompute_watermark_());
  EXPECT_EQ(a.add_input(), std::optional<std::size_t>(0));
  expect_emits(a.on_watermark(0, {5, false}), {5, false});
}

TEST(ObserveAlignment, UsesTheStageIdentityMetricsAndOperatorLog) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // The pattern prints logger name, level and message, which makes the name visible in the
  // comparison below.
  sink->set_pattern("%n|%l|%v");
  auto logger = std::make_shared<spdlog::logger>("job", sink);
  MetricsRegistry registry;
  RuntimeContext ctx;
  ctx.operator_id = 77;
  ctx.operator_name = "union_2";
  ctx.metrics = &registry;
  // The context holds a plain pointer, so the shared logger has to stay alive while the alignment
  // may log.
  ctx.logger = logger.get();

  MultiInputAlignment a(2, false);
  // Attached before the first barrier, so both checkpoints are seen by the metrics and the log.
  detail::observe_alignment(a, ctx);
  for (std::uint64_t id : {12u, 13u}) {
    a.on_barrier(0, unaligned(id));
    expect_released(a.on_barrier(1, unaligned(id)), aligned(id));
  }
  // The whole output is compared, so a second line for checkpoint 13 would fail the test. The line
  // starts with the operator name, not with the name "job" of the logger in the context.
  EXPECT_EQ(out.str(),
            "union_2|info|checkpoint 12 arrived stamped unaligned, and this operator aligned it across its inputs: "
            "unaligned and adaptive checkpoints align at every fan-in, so each checkpoint is a consistent cut. Logged "
            "once; rivul_op_barrier_forced_alignments_total counts every one.\n");
  EXPECT_EQ(counter_value(registry, metrics::op_measure::barrier_forced_alignments_total, 77), 2u);
  EXPECT_EQ(counter_value(registry, metrics::op_measure::barrier_alignments_total, 77), 2u);
}

}  // namespace
}  // namespace rivul
