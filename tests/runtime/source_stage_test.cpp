/*
 * Runs one source stage to its end and compares, element by element, what it left in its output
 * channel. A test sets up the context, uses the source's produce calls to inject barriers or raise
 * flags at a known point, and drains the channel only after the run, so the whole output has to
 * fit into it. The recording backend shows which position was saved under which checkpoint id.
 * Together the cases fix how a stage ends (exhausted, cancelled, drained, stopped or failed) and
 * what it sends last.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/dag.h"
#include "runtime/final_checkpoint_timeout.h"
#include "runtime/base/runtime_context.h"
#include "support/pipeline.h"

namespace rivul {
namespace {

using testing::AckLog;
using testing::CountingSource;
using testing::RecordingBackend;
using Element = StreamElement<std::int64_t>;

// What a source stage wrote, in order: "d<first>..<last>", "w<ts>", "b<id>"
// ("bT" for the terminal barrier), "m<lo>/<hi>".
std::vector<std::string> drain_output(BoundedChannel<Element>& ch) {
  std::vector<std::string> out;
  while (auto e = ch.try_pop()) {
    switch (e->kind()) {
      case Element::kData: {
        const auto& rows = e->batch().rows();
        // A batch of rows 0, 1, 2 becomes "d0..2". front() and back() need at least one row, so an
        // empty batch must not reach this point.
        out.push_back("d" + std::to_string(rows.front().value) + ".." + std::to_string(rows.back().value));
        break;
      }
      case Element::kWatermark:
        out.push_back(e->watermark().timestamp == Watermark::kEndOfInput ? "wEOI"
                                                                         : "w" + std::to_string(e->watermark().timestamp));
        break;
      case Element::kBarrier: {
        const auto& b = e->barrier();
        out.push_back(b.terminal ? "bT" : "b" + std::to_string(b.checkpoint_id));
        EXPECT_EQ(b.terminal, b.checkpoint_id == CheckpointBarrier::kTerminalId);
        break;
      }
      default:
        out.push_back("m" + std::to_string(e->drain().lo) + "/" + std::to_string(e->drain().hi));
        break;
    }
  }
  return out;
}

// Holds a graph whose only stage is the source, which is why index 0 picks its injector and its
// runner. Fields of `ctx` and hooks on `source` must be set before run().
struct SourceHarness {
  Dag dag{256};
  std::shared_ptr<CountingSource> source;
  StageHandle<std::int64_t> handle;
  RuntimeContext ctx;
  bool stop = false;

  SourceHarness(std::uint64_t total, std::uint64_t batch, bool bounded)
      : source(std::make_shared<CountingSource>(total, batch, bounded)) {
    handle = dag.add_source<std::int64_t>(source);
  }
  void inject(std::uint64_t id, CheckpointBarrier::Mode mode = CheckpointBarrier::Mode::Aligned) {
    dag.barrier_injectors()[0](CheckpointBarrier{id, false, mode});
  }
  void run() {
    detail::StopPredicate pred = [this] { return stop; };
    dag.runners()[0].run(ctx, pred);
  }
  std::vector<std::string> output() { return drain_output(*handle.channel); }
  std::optional<std::string> offset(RecordingBackend& b, std::uint64_t ckpt) {
    return b.value(source->id(), testing::offset_key(ckpt));
  }
};

TEST(SourceStage, BoundedWithoutBackendEndsWithTheEndOfInputWatermark) {
  SourceHarness h(6, 3, true);
  h.run();
  // Without a state backend no terminal barrier follows the end-of-input watermark.
  EXPECT_EQ(h.output(), (std::vector<std::string>{"d0..2", "d3..5", "wEOI"}));
  EXPECT_TRUE(h.handle.channel->is_closed());
  EXPECT_FALSE(h.handle.channel->closed_aborted());
  EXPECT_TRUE(h.source->closed);
  EXPECT_EQ(h.source->flushes, 1);
  // The source no longer holds a context once run() has returned, so it keeps no pointer to the
  // harness's `ctx`.
  EXPECT_EQ(h.source->context(), nullptr);
}

TEST(SourceStage, BarriersLeaveBehindTheOffsetsTheyStandFor) {
  RecordingBackend backend;
  SourceHarness h(9, 3, true);
  h.ctx.state_backend = &backend;
  h.inject(1);  // before the first produce call
  // A barrier goes out after the batch of the call that was running and saves the position reached
  // by then: 3 after call 1 (rows 0..2), 6 for both barriers injected during call 2.
  h.source->after_produce = [&](int call) {
    if (call == 1) h.inject(2);  // while produce runs
    if (call == 2) {
      h.inject(3);  // two back to back
      h.inject(4);
    }
  };
  h.run();
  EXPECT_EQ(h.output(),
            (std::vector<std::string>{"b1", "d0..2", "b2", "d3..5", "b3", "b4", "d6..8", "wEOI", "bT"}));
  EXPECT_EQ(h.offset(backend, 1), "0");
  EXPECT_EQ(h.offset(backend, 2), "3");
  EXPECT_EQ(h.offset(backend, 3), "6");
  EXPECT_EQ(h.offset(backend, 4), "6");
  const auto id = h.source->id().value();
  EXPECT_EQ(backend.staged(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{id, 1}, {id, 2}, {id, 3}, {id, 4}}));
  // At the end of its input the source keeps its final position for the
  // checkpoints that follow; nothing is staged under the terminal id.
  EXPECT_EQ(h.offset(backend, CheckpointBarrier::kTerminalId), "9");
  EXPECT_TRUE(backend.snapshots().empty());
}

TEST(SourceStage, EndOfInputVariants) {
  struct Case {
    const char* what;
    bool bounded;
    bool backend;
    bool terminal_on_exit;
    std::vector<std::string> tail;  // after the data
    bool ends_cancelled = false;
  };
  // The watermark depends on `bounded`; the terminal barrier needs a backend,
  // `terminal_barrier_on_exit` set on the source and an end that is not cancelled.
  const std::vector<Case> cases = {
      {"bounded, backend", true, true, true, {"wEOI", "bT"}},
      {"unbounded source that ends, backend", false, true, true, {"bT"}},
      {"unbounded source that ends, no backend", false, false, true, {}},
      {"no terminal barrier on exit", true, true, false, {"wEOI"}},
      // Its stream was cut short: nothing downstream may commit its end.
      {"an end that counts as cancelled", true, true, true, {"wEOI"}, true},
  };
  for (const auto& c : cases) {
    RecordingBackend backend;
    SourceHarness h(2, 2, c.bounded);
    h.source->terminal_barrier_on_exit = c.terminal_on_exit;
    h.source->ends_cancelled = c.ends_cancelled;
    if (c.backend) h.ctx.state_backend = &backend;
    h.run();
    std::vector<std::string> expected{"d0..1"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(h.output(), expected) << c.what;
    EXPECT_EQ(h.source->flushes, 1) << c.what;
    EXPECT_EQ(h.handle.channel->closed_aborted(), c.ends_cancelled) << c.what;
    // Only a clean end keeps the final position for later checkpoints.
    const bool kept = c.backend && !c.ends_cancelled;
    // The position is kept even where no terminal barrier is sent, as in the fourth case: 2 rows
    // were read, so it is "2".
    EXPECT_EQ(h.offset(backend, CheckpointBarrier::kTerminalId),
              kept ? std::optional<std::string>("2") : std::nullopt)
        << c.what;
  }
}

TEST(SourceStage, FinalCheckpointInsteadOfTheTerminalBarrier) {
  for (bool committed : {true, false}) {
    RecordingBackend backend;
    SourceHarness h(2, 2, true);
    h.ctx.state_backend = &backend;
    std::vector<std::pair<std::uint64_t, std::chrono::milliseconds>> waits;
    // The id 9 takes the place of the terminal barrier: the stage sends b9, then waits once for
    // its commit.
    h.ctx.request_final_checkpoint = [](const std::function<void()>&) { return std::uint64_t{9}; };
    h.ctx.await_final_checkpoint = [&](std::uint64_t id, std::chrono::milliseconds timeout) {
      waits.emplace_back(id, timeout);
      return committed;
    };
    if (committed) {
      h.run();
      EXPECT_TRUE(h.handle.channel->is_closed());
    } else {
      // The wait comes last, so the barrier and the offset are already out when run() throws; the
      // checks after this block hold for both outcomes.
      try {
        h.run();
        FAIL() << "expected the final checkpoint timeout";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "source EOS final checkpoint did not commit within timeout");
      }
      EXPECT_FALSE(h.source->closed);  // a failed stage does not close its source
      EXPECT_EQ(h.source->context(), nullptr);
    }
    EXPECT_EQ(h.output(), (std::vector<std::string>{"d0..1", "wEOI", "b9"})) << committed;
    EXPECT_EQ(h.offset(backend, 9), "2");
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].first, 9u);
    EXPECT_EQ(waits[0].second, std::chrono::milliseconds(30000));
  }
}

// The job's other sources may read long after this one ended: until its
// final id comes, the checkpoints taken meanwhile pass it too, each with its
// end position.
TEST(SourceStage, AnEndedSourceTakesTheCheckpointsOfTheWaitForItsFinalId) {
  RecordingBackend backend;
  SourceHarness h(2, 2, true);
  h.ctx.state_backend = &backend;
  // Calling `while_waiting` lets the stage send the barriers injected so far. Nothing is read any
  // more, so 7, 8 and 9 all save position 2.
  h.ctx.request_final_checkpoint = [&](const std::function<void()>& while_waiting) {
    h.inject(7);
    while_waiting();
    h.inject(8);
    while_waiting();
    return std::uint64_t{9};
  };
  h.ctx.await_final_checkpoint = [](std::uint64_t, std::chrono::milliseconds) { return true; };
  h.run();
  EXPECT_EQ(h.output(), (std::vector<std::string>{"d0..1", "wEOI", "b7", "b8", "b9"}));
  EXPECT_EQ(h.offset(backend, 7), "2");
  EXPECT_EQ(h.offset(backend, 8), "2");
  EXPECT_EQ(h.offset(backend, 9), "2");
}

TEST(SourceStage, DrainStopsBehindTheDrainBarrier) {
  RecordingBackend backend;
  SourceHarness h(testing::kUnbounded, 2, true);
  h.ctx.state_backend = &backend;
  h.ctx.subtask_index = 3;
  // Barrier 5 carries the drain id, so the stage stops behind it and ends with a drain marker
  // whose first number is the subtask index, 3. A drain is no end of input: there is no watermark,
  // no terminal barrier and no flush, but the channel closes without the aborted mark.
  h.ctx.drain_checkpoint_id = std::make_shared<std::atomic<std::uint64_t>>(5);
  h.source->after_produce = [&](int call) {
    if (call == 2) {
      h.inject(5);
      h.inject(6);  // already queued behind the drain barrier: still sent
    }
  };
  h.run();
  EXPECT_EQ(h.output(), (std::vector<std::string>{"d0..1", "d2..3", "b5", "b6", "m3/0"}));
  EXPECT_EQ(h.source->flushes, 0);
  EXPECT_TRUE(h.source->closed);
  EXPECT_FALSE(h.handle.channel->closed_aborted());
}

TEST(SourceStage, EndInputFlagEndsLikeExhaustedInput) {
  RecordingBackend backend;
  SourceHarness h(testing::kUnbounded, 2, true);
  h.ctx.state_backend = &backend;
  // The source has no end of its own here: the flag set during call 2 makes the stage stop there
  // and send what an exhausted bounded source would.
  h.ctx.end_input = std::make_shared<std::atomic<bool>>(false);
  h.source->after_produce = [&](int call) {
    if (call == 2) h.ctx.end_input->store(true);
  };
  h.run();
  EXPECT_EQ(h.output(), (std::vector<std::string>{"d0..1", "d2..3", "wEOI", "bT"}));
}

TEST(SourceStage, StopEndsWithTheAbortedMarkAndNothingFurther) {
  RecordingBackend backend;
  SourceHarness h(testing::kUnbounded, 2, true);
  h.ctx.state_backend = &backend;
  // The batch of call 2 still goes out, then nothing: no watermark, barrier or flush. The source
  // is closed all the same, and the aborted mark tells consumers that the stream was cut short.
  h.source->after_produce = [&](int call) {
    if (call == 2) h.stop = true;
  };
  h.run();
  EXPECT_EQ(h.output(), (std::vector<std::string>{"d0..1", "d2..3"}));
  EXPECT_EQ(h.source->flushes, 0);
  EXPECT_TRUE(h.source->closed);
  EXPECT_TRUE(h.handle.channel->closed_aborted());
}

TEST(SourceStage, UndeliverableBarrierIsReportedAndTheStageGoesOn) {
  AckLog acks;
  SourceHarness h(4, 2, true);
  h.ctx.on_checkpoint_ack = acks.callback();
  // With the channel closed before the run no push can succeed. Undeliverable data does not end
  // the stage (4 rows in batches of 2 still take 2 calls), but the barrier is answered with a
  // negative ack that carries the reason.
  h.handle.channel->close();  // downstream gone
  h.source->after_produce = [&](int call) {
    if (call == 1) h.inject(7);
  };
  h.run();
  EXPECT_EQ(h.source->produce_calls, 2);
  const auto entries = acks.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(std::get<0>(entries[0]), 7u);
  EXPECT_FALSE(std::get<1>(entries[0]));
  EXPECT_EQ(std::get<2>(entries[0]),
            "source could not deliver the barrier to every downstream channel (a channel is closed or a remote push "
            "failed)");
}

TEST(SourceStage, BarrierModes) {
  using Mode = CheckpointBarrier::Mode;
  struct Case {
    std::uint8_t job_mode;
    bool adaptive;
    std::optional<std::uint8_t> op_mode;
    Mode injected;
    Mode expected;
  };
  // The operator's mode comes first, then, if adaptive, the injected mode, then the job's. In the
  // last case job mode 0, adaptive, injected Aligned and operator mode 1 give Unaligned.
  const std::vector<Case> cases = {
      {1, false, std::nullopt, Mode::Aligned, Mode::Unaligned},  // the job's mode is forced
      {0, false, std::nullopt, Mode::Unaligned, Mode::Aligned},
      {1, true, std::nullopt, Mode::Aligned, Mode::Aligned},  // adaptive: as injected
      {0, true, std::nullopt, Mode::Unaligned, Mode::Unaligned},
      {0, true, std::uint8_t{1}, Mode::Aligned, Mode::Unaligned},  // the operator's own mode wins
  };
  for (const auto& c : cases) {
    RecordingBackend backend;
    SourceHarness h(1, 1, true);
    h.ctx.state_backend = &backend;
    h.ctx.barrier_mode = c.job_mode;
    h.ctx.adaptive_barrier_mode = c.adaptive;
    h.ctx.operator_barrier_mode = c.op_mode;
    h.inject(1, c.injected);
    h.run();
    std::vector<CheckpointBarrier> barriers;
    while (auto e = h.handle.channel->try_pop()) {
      if (e->kind() == Element::kBarrier) barriers.push_back(e->barrier());
    }
    ASSERT_EQ(barriers.size(), 2u);
    EXPECT_EQ(barriers[0].mode, c.expected);
    // The terminal barrier carries the stage mode.
    const std::uint8_t stage_mode = c.op_mode ? *c.op_mode : c.job_mode;
    // The adaptive setting has no say here: in the third case, with job mode 1 and an aligned
    // injection, the first barrier stays aligned while the terminal one carries 1.
    EXPECT_EQ(static_cast<std::uint8_t>(barriers[1].mode), stage_mode);
  }
}

}  // namespace
}  // namespace rivul

namespace rivul {
namespace {

TEST(SourceStage, FinalCheckpointTimeoutFromTheEnvironmentText) {
  struct Case {
    const char* text;
    std::int64_t ms;
  };
  // Parsing takes the leading number and ignores what follows, so "42ms" is 42; a leading blank is
  // skipped and a negative value is kept. An absent or empty text, one without a number, or a
  // number too large for 64 bits falls back to 30000.
  const std::vector<Case> cases = {{nullptr, 30000}, {"", 30000}, {"abc", 30000}, {"1500", 1500},
                                   {"-5", -5},       {"42ms", 42}, {" 7", 7},     {"99999999999999999999", 30000}};
  for (const auto& c : cases) {
    EXPECT_EQ(detail::parse_eos_final_checkpoint_timeout(c.text), c.ms) << (c.text ? c.text : "(unset)");
  }
}

}  // namespace
}  // namespace rivul
