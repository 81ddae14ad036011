/*
 * Checks the stage that merges several input channels into one output: element order, barrier
 * alignment, the combined watermark, and how the ends of the inputs decide the output's end. Many
 * tests build the channels by hand, let UnionUnderTest run the union on the test's thread or its
 * own, and compare the output as short texts. The rebind tests hand new inputs to a running union
 * through a shared slot, whose hold_open flag keeps the union from ending before a new input has
 * come. Other tests run whole graphs on the executor, with sources, operators and sinks around the
 * union.
 */
#include <gtest/gtest.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "runtime/columnar_split.h"
#include "runtime/dag.h"
#include "runtime/key_routing.h"
#include "runtime/local_executor.h"
#include "runtime/part_gather.h"
#include "runtime/base/runtime_context.h"
#include "runtime/split_stage.h"
#include "runtime/stage_id.h"
#include "runtime/union_rebind.h"
#include "support/elements.h"
#include "support/int64_columns.h"
#include "support/pipeline.h"
#include "support/wiring.h"

namespace rivul {
namespace {

using Element = StreamElement<std::int64_t>;
using Channel = BoundedChannel<Element>;
using Slot = UnionRebindSlot<std::int64_t>;
using Mode = CheckpointBarrier::Mode;
using testing::barrier;
using testing::data;
using testing::describe;
using testing::drain;
using testing::wm;

constexpr std::uint64_t kUnionMaxId = CheckpointBarrier::kTerminalId;

// Pops until the channel is closed and empty, so it returns only for a channel that gets closed.
std::vector<std::string> drain_described(Channel& out) {
  std::vector<std::string> seen;
  while (auto e = out.pop()) seen.push_back(describe(*e));
  return seen;
}

// For close_aborted, false closes the channel cleanly, true closes it as aborted, and no value
// leaves it open for later pushes. Nothing reads while it fills, so the elements must fit the
// capacity of 256.
std::shared_ptr<Channel> filled(std::vector<Element> elements, std::optional<bool> close_aborted = false) {
  auto ch = std::make_shared<Channel>(256);
  for (auto& e : elements) ch->push(std::move(e));
  if (close_aborted) ch->close(*close_aborted);
  return ch;
}

// The epoch goes up when an element arrives in an empty channel and when the channel closes, not
// on every push: elements 1 and 2 raise it once, 3 raises it again after both were popped, and the
// close makes three. A reader therefore has to empty its channel before it waits for the next
// signal.
TEST(ChannelReadySignal, ArrivalInAnEmptyChannelAndCloseWakeTheReader) {
  auto signal = std::make_shared<ChannelReadySignal>();
  Channel ch(4);
  ch.set_ready_signal(signal);
  const std::uint64_t e0 = signal->epoch();
  ch.push(data({1}));
  EXPECT_EQ(signal->epoch(), e0 + 1);
  ch.push(data({2}));  // the reader has not found this channel empty since
  EXPECT_EQ(signal->epoch(), e0 + 1);
  EXPECT_TRUE(signal->wait_for(e0, std::chrono::milliseconds(0)));
  EXPECT_FALSE(signal->wait_for(e0 + 1, std::chrono::milliseconds(0)));
  ch.try_pop();
  ch.try_pop();
  ch.push(data({3}));
  EXPECT_EQ(signal->epoch(), e0 + 2);
  ch.close();
  EXPECT_EQ(signal->epoch(), e0 + 3);

  Channel other(4);
  other.set_ready_signal(signal);
  // Read before the producer starts, so a push that lands before the wait still counts as news.
  const std::uint64_t seen = signal->epoch();
  std::thread producer([&] { other.push(data({4})); });
  EXPECT_TRUE(signal->wait_for(seen, std::chrono::minutes(1)));
  producer.join();
  other.set_ready_signal(nullptr);
  other.close();
  EXPECT_EQ(signal->epoch(), seen + 1);
}

// A union over given channels whose runner is run by the test, on its own
// thread or on the test's.
struct UnionUnderTest {
  explicit UnionUnderTest(std::vector<std::shared_ptr<Channel>> in, std::shared_ptr<Slot> s = nullptr)
      : inputs(std::move(in)), slot(std::move(s)) {
    std::vector<StageHandle<std::int64_t>> handles;
    for (auto& ch : inputs) handles.push_back({ch, 0});
    out = dag.union_streams<std::int64_t>(handles, slot);
  }
  // A failed ASSERT leaves the test early with the union still running, and destroying a joinable
  // thread ends the process. So stop is set, cancel closes the channels the union may be waiting
  // on, and then the join can return.
  ~UnionUnderTest() {
    if (thread.joinable()) {
      stop = true;
      runner().cancel();
      thread.join();
    }
  }

  detail::OperatorRunner& runner() { return dag.runners().back(); }
  void run_here() {
    detail::StopPredicate pred = [this] { return stop.load(); };
    runner().run(ctx, pred);
  }
  void start() {
    thread = std::thread([this] { run_here(); });
  }
  void join() { thread.join(); }
  Channel& output() { return *out.channel; }

  // Its capacity is also that of the union's output channel. In run_here nobody reads until the
  // union returns, so such a test must stay within 64 output elements.
  Dag dag{64};
  std::vector<std::shared_ptr<Channel>> inputs;
  std::shared_ptr<Slot> slot;
  StageHandle<std::int64_t> out;
  RuntimeContext ctx;
  std::atomic<bool> stop{false};
  std::thread thread;
};

struct Input {
  std::vector<Element> elements;
  bool aborted = false;
};

struct UnionCase {
  const char* name;
  std::vector<Input> inputs;
  // As describe writes them: d1 is a batch with 1, b5 barrier 5, w5 a watermark, wi8 an idle one,
  // wmax the end of input, m0 a drain marker, and a final t marks a terminal barrier.
  std::vector<std::string> output;
  bool aborted = false;
};

// The inputs are filled and closed before the run, so the passes are fixed and the exact order can
// be compared. In the second case barrier 5 blocks the first input while 10, 11 and 12 pass from
// the second. Once the second delivers its own barrier 5, b5 leaves and both inputs go on: 1, 13,
// 2.
TEST(UnionStage, MergesClosedInputs) {
  // In the watermark case 10 alone releases nothing, 5 makes the minimum 5, 20 leaves it there,
  // and 30 raises it to 20. When the first input ends it stops counting, so 30 follows, and wmax
  // comes after the last end. An input that aborted keeps holding the watermark back: w4 is not
  // released after w3.
  const UnionCase cases[] = {
      {"batches interleave one per input per pass, each input in order",
       {{{data({1}), data({2}), data({3})}}, {{data({10}), data({11})}}},
       {"d1", "d10", "d2", "d11", "d3", "wmax"}},
      {"a barrier blocks its input until every input delivered it",
       {{{barrier(5), data({1}), data({2})}}, {{data({10}), data({11}), data({12}), barrier(5), data({13})}}},
       {"d10", "d11", "d12", "b5", "d1", "d13", "d2", "wmax"}},
      {"an input that ends without the barrier releases it",
       {{{barrier(7), data({1})}}, {{data({10})}}},
       {"d10", "b7", "d1", "wmax"}},
      {"the queued elements of a closed input are read before the barrier leaves",
       {{{barrier(7)}}, {{data({10}), data({11})}}},
       {"d10", "d11", "b7", "wmax"}},
      {"unaligned barriers are aligned", {{{barrier(3, Mode::Unaligned)}}, {{barrier(3, Mode::Unaligned)}}},
       {"b3", "wmax"}},
      {"terminal barriers stay terminal", {{{wm(1), barrier(kUnionMaxId, Mode::Aligned, true)}},
                                          {{barrier(kUnionMaxId, Mode::Aligned, true)}}},
       {"bmaxt", "w1", "wmax"}},
      {"the combined watermark waits for every input and is their minimum",
       {{{wm(10), wm(20)}}, {{wm(5), wm(30)}}},
       {"w5", "w20", "w30", "wmax"}},
      {"idle inputs do not hold the watermark back", {{{wm(4), wm(0, true)}}, {{wm(8), wm(0, true)}}},
       {"w4", "w8", "wi8", "wmax"}},
      {"an aborted input: no final watermark, output aborted", {{{wm(3), data({1})}, true}, {{wm(4)}}},
       {"w3", "d1"}, true},
      {"every drain marker is forwarded, and a drained input leaves no final watermark",
       {{{data({1}), drain(0)}}, {{drain(1)}}},
       {"d1", "m1", "m0"}},
      {"drain markers of an aborted input abort the output", {{{drain(0)}, true}, {{drain(1)}}}, {"m0", "m1"}, true},
      {"no inputs", {}, {}},
  };
  for (const UnionCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<Channel>> inputs;
    for (const Input& in : c.inputs) inputs.push_back(filled(in.elements, in.aborted));
    UnionUnderTest u(inputs);
    EXPECT_EQ(u.runner().name, "union_" + std::to_string(c.inputs.size()));
    u.run_here();
    EXPECT_EQ(drain_described(u.output()), c.output);
    EXPECT_EQ(u.output().closed_aborted(), c.aborted);
  }
}

TEST(UnionStage, IdentityProbesAndCancelCoverTheBuildTimeInputs) {
  auto a = filled({data({1}), data({2})}, std::nullopt);
  auto b = filled({data({3})}, std::nullopt);
  Dag dag(8);
  (void)dag.union_streams<std::int64_t>(
      {{filled({data({1})}, std::nullopt), 0}, {filled({data({2})}, std::nullopt), 0}});
  auto second = dag.union_streams<std::int64_t>({{a, 0}, {b, 0}});
  const detail::OperatorRunner& runner = dag.runners()[1];
  EXPECT_EQ(second.index, 1u);
  EXPECT_EQ(runner.name, "union_2");
  EXPECT_EQ(runner.id, detail::derive_stage_id(1, "union_2"));
  // Both unions are named union_2, so it is their position in the graph that keeps the ids apart.
  EXPECT_NE(runner.id, dag.runners()[0].id);
  EXPECT_TRUE(runner.node.empty());
  EXPECT_TRUE(runner.uid.empty());
  EXPECT_EQ(runner.owner_id, OperatorId(0));
  // Depth and capacity are sums over the inputs, 2 + 1 and 256 + 256, while the high-water mark is
  // that of the fullest input, 2.
  EXPECT_EQ(runner.input_depth(), 3u);
  EXPECT_EQ(runner.input_capacity(), 512u);
  EXPECT_EQ(runner.input_depth_high_water(), 2u);
  EXPECT_EQ(second.channel->capacity(), 8u);

  b->close(false);
  // Reaches the inputs and the output alike, so neither a producer nor the reader stays blocked on
  // a channel.
  runner.cancel();
  EXPECT_TRUE(a->closed_aborted());
  EXPECT_FALSE(b->closed_aborted());  // a closed channel keeps its flag
  EXPECT_TRUE(second.channel->closed_aborted());
  EXPECT_THROW(dag.union_streams<std::int64_t>({{a, 0}, {nullptr, 0}}), std::invalid_argument);
}

// The count goes by checkpoint, not by barrier: two inputs deliver four barriers for two
// checkpoints, which gives 2. The log line appears for checkpoint 1 alone. The output is the same
// in all three cases, as the union aligns whatever mode it is given.
TEST(UnionStage, ForcedAlignmentIsLoggedOnceAndAStageModeReplacesTheBarrierMode) {
  struct ModeCase {
    const char* name;
    // Without a value the barrier's own mode counts; 0 stands for aligned and 1 for unaligned.
    std::optional<std::uint8_t> stage_mode;
    Mode delivered;
    std::uint64_t forced;
  };
  const ModeCase cases[] = {
      {"unaligned barriers are forced into alignment", std::nullopt, Mode::Unaligned, 2},
      {"a stage mode of aligned leaves nothing to force", 0, Mode::Unaligned, 0},
      {"a stage mode of unaligned is forced too", 1, Mode::Aligned, 2},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream log;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    sink->set_pattern("%v");
    auto logger = std::make_shared<spdlog::logger>("job", sink);
    MetricsRegistry registry;
    UnionUnderTest u({filled({barrier(1, c.delivered), barrier(2, c.delivered)}),
                      filled({barrier(1, c.delivered), barrier(2, c.delivered)})});
    u.ctx.operator_id = u.runner().id;
    u.ctx.metrics = &registry;
    u.ctx.logger = logger.get();
    u.ctx.operator_barrier_mode = c.stage_mode;
    u.run_here();
    EXPECT_EQ(drain_described(u.output()), (std::vector<std::string>{"b1", "b2", "wmax"}));
    const std::string counter =
        metrics::op_metric_name(metrics::op_measure::barrier_forced_alignments_total, u.runner().id.value());
    EXPECT_EQ(registry.counter(counter).value(), c.forced);
    const std::string logged = log.str();
    if (c.forced == 0) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_EQ(logged.rfind("checkpoint 1 arrived stamped unaligned", 0), 0u) << logged;
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);
    }
  }
}

TEST(UnionStage, StopEndsTheRunAndAbortsTheOutput) {
  {
    UnionUnderTest u({filled({data({1})}, std::nullopt)});
    u.start();
    EXPECT_EQ(u.output().pop().has_value(), true);
    u.stop = true;  // not signalled through any channel: seen within the idle wait
    EXPECT_FALSE(u.output().pop().has_value());
    EXPECT_TRUE(u.output().closed_aborted());
    u.join();
  }
  {
    // With no inputs the union would end cleanly by itself; a stop set beforehand must still close
    // the output as aborted.
    UnionUnderTest u({});
    u.stop = true;
    u.run_here();
    EXPECT_TRUE(u.output().closed_aborted());
  }
}

// One element at a time, each awaited on the output before the next is pushed, so the union has
// nothing to read in between. The input that is empty at that moment must not hold up the other's
// data.
TEST(UnionStage, InputsFlowWhileTheUnionWaitsOnThem) {
  auto a = filled({}, std::nullopt);
  auto b = filled({}, std::nullopt);
  UnionUnderTest u({a, b});
  u.start();
  for (std::int64_t i = 0; i < 200; ++i) {
    (i % 2 == 0 ? a : b)->push(data({i}));
    auto e = u.output().pop();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(describe(*e), "d" + std::to_string(i));
  }
  a->close();
  b->close();
  EXPECT_EQ(drain_described(u.output()), std::vector<std::string>{"wmax"});
  EXPECT_FALSE(u.output().closed_aborted());
}

// A rescale: the old peer drains and its input ends while a rebind is
// awaited; the union keeps running, adopts the new peer's channel and ends
// after it.
TEST(UnionRebind, AdoptsANewInputAfterTheOldOnesEnded) {
  auto old_input = filled({data({1}), wm(5), drain(0)}, std::nullopt);
  auto slot = std::make_shared<Slot>();
  // Set before the start: once old_input is closed the union has no open input, and without this
  // flag it would end there.
  slot->hold_open = true;
  UnionUnderTest u({old_input}, slot);
  u.start();
  EXPECT_EQ(describe(*u.output().pop()), "d1");
  EXPECT_EQ(describe(*u.output().pop()), "w5");
  EXPECT_EQ(describe(*u.output().pop()), "m0");
  old_input->close();

  auto fresh = std::make_shared<Channel>(256);
  ASSERT_TRUE(slot->add_pending(fresh));
  fresh->push(data({2}));
  EXPECT_EQ(describe(*u.output().pop()), "d2");
  // Cleared by the adoption, which the arrival of d2 proves has happened. From here on the union
  // ends when its inputs do.
  EXPECT_FALSE(slot->hold_open.load());
  {
    std::lock_guard lock(slot->mutex);
    EXPECT_TRUE(slot->pending.empty());
  }
  // The adopted input starts at the released watermark and is probed.
  fresh->push(wm(3));
  fresh->push(wm(9));
  // The watermark 3 does not come out: the output already stands at 5, and a watermark must not go
  // back.
  EXPECT_EQ(describe(*u.output().pop()), "w9");
  // 256 for the closed old input plus 256 for the adopted one: the probe counts both.
  EXPECT_EQ(u.runner().input_capacity(), 512u);
  fresh->push(data({4}));
  fresh->push(data({5}));

  fresh->close();
  // The drained input ended early: no end-of-input watermark.
  EXPECT_EQ(drain_described(u.output()), (std::vector<std::string>{"d4", "d5"}));
  EXPECT_FALSE(u.output().closed_aborted());
  // The refusal below depends on the union having finished, so its thread has to be joined first.
  u.join();
  // After the union finished a late input is refused and closed.
  auto late = std::make_shared<Channel>(4);
  EXPECT_FALSE(slot->add_pending(late));
  EXPECT_TRUE(late->closed_aborted());
}

// Channel c1 has data waiting from the start. Adopted during the alignment, it would send d100 out
// ahead of b3, into a checkpoint the new input took no part in. The expected order b3, d100 shows
// that it waited in the slot until the barrier had left.
TEST(UnionRebind, NoAdoptionWhileACheckpointIsAligned) {
  auto a = filled({barrier(3)}, std::nullopt);
  auto b = filled({data({10})}, std::nullopt);
  auto slot = std::make_shared<Slot>();
  slot->hold_open = true;
  UnionUnderTest u({a, b}, slot);
  u.start();
  // Barrier 3 was taken from a in the pass that took b's element.
  EXPECT_EQ(describe(*u.output().pop()), "d10");

  auto c1 = std::make_shared<Channel>(256);
  auto c2 = std::make_shared<Channel>(256);
  c1->push(data({100}));
  ASSERT_TRUE(slot->add_pending(c1));
  ASSERT_TRUE(slot->add_pending(c2));
  // Two more turns of the union, the second begun after the hand-over.
  b->push(data({11}));
  EXPECT_EQ(describe(*u.output().pop()), "d11");
  b->push(data({12}));
  EXPECT_EQ(describe(*u.output().pop()), "d12");
  {
    std::lock_guard lock(slot->mutex);
    EXPECT_EQ(slot->pending, (std::vector<std::shared_ptr<Channel>>{c1, c2}));
  }
  EXPECT_TRUE(slot->hold_open.load());

  // The second of the two barriers completes the alignment. The barrier leaves first; the adoption
  // follows and clears hold_open.
  b->push(barrier(3));
  EXPECT_EQ(describe(*u.output().pop()), "b3");
  EXPECT_EQ(describe(*u.output().pop()), "d100");
  EXPECT_FALSE(slot->hold_open.load());
  for (auto& ch : {a, b, c1, c2}) ch->close();
  EXPECT_EQ(drain_described(u.output()), std::vector<std::string>{"wmax"});
}

// Emits `batches` batches, then ends as its upstream did: cleanly, cancelled,
// or with an error.
class PeerSource final : public Source<std::int64_t> {
 public:
  enum class End { Clean, Cancelled, Throws };
  PeerSource(int batches, End end) : left_(batches), end_(end) {}
  bool produce(Emitter<std::int64_t>& out) override {
    if (left_ > 0) {
      Batch<std::int64_t> b;
      // Values count down to 1, so a peer of two batches sends 2, then 1.
      b.emplace(left_--);
      out.emit_data(std::move(b));
      return true;
    }
    // Marks the source cancelled before produce returns false, so the end does not look like a
    // normal one.
    if (end_ == End::Cancelled) cancel();
    if (end_ == End::Throws) throw std::runtime_error("peer lost");
    return false;
  }

 private:
  int left_;
  End end_;
};

// An adopted input whose upstream was cancelled must not read as a clean end:
// the union's output closes aborted and no final watermark is released.
TEST(UnionRebind, AnAdoptedInputThatAbortedAbortsTheOutput) {
  struct AbortCase {
    const char* name;
    PeerSource::End end;
    std::vector<std::string> rest;  // after the first batch
    bool aborted;
  };
  const AbortCase cases[] = {
      {"clean end", PeerSource::End::Clean, {"d1", "wmax"}, false},
      {"upstream cancelled", PeerSource::End::Cancelled, {"d1"}, true},
      {"producer failed", PeerSource::End::Throws, {"d1"}, true},
  };
  for (const AbortCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto old_input = filled({}, std::nullopt);
    auto slot = std::make_shared<Slot>();
    slot->hold_open = true;
    UnionUnderTest u({old_input}, slot);
    u.start();
    auto fresh = std::make_shared<Channel>(256);
    ASSERT_TRUE(slot->add_pending(fresh));
    PeerSource peer(2, c.end);
    if (c.end == PeerSource::End::Throws) {
      // The error still reaches the caller, but the channel must have been closed as aborted by
      // then; left open, the union would wait on it for good.
      EXPECT_THROW(feed_adopted_input(peer, *fresh), std::runtime_error);
    } else {
      feed_adopted_input(peer, *fresh);
    }
    EXPECT_EQ(fresh->closed_aborted(), c.aborted);
    EXPECT_EQ(describe(*u.output().pop()), "d2");  // adopted
    // This input closes cleanly, so an aborted output can come from the adopted one alone.
    old_input->close();
    EXPECT_EQ(drain_described(u.output()), c.rest);
    EXPECT_EQ(u.output().closed_aborted(), c.aborted);
    u.join();
  }
}

TEST(UnionRebind, CancelClosesAdoptedAndPendingInputs) {
  // Input b stays silent, so the alignment that barrier 1 begins does not end, and the channel
  // handed over later stays pending until the cancel.
  auto a = filled({barrier(1)}, std::nullopt);
  auto b = filled({}, std::nullopt);
  auto slot = std::make_shared<Slot>();
  auto adopted = std::make_shared<Channel>(256);
  adopted->push(data({7}));
  slot->pending.push_back(adopted);  // a writer that bypasses add_pending
  slot->hold_open = true;
  UnionUnderTest u({a, b}, slot);
  u.start();
  // Adopted at the first turn, before barrier 1 began an alignment.
  EXPECT_EQ(describe(*u.output().pop()), "d7");
  auto pending = std::make_shared<Channel>(256);
  ASSERT_TRUE(slot->add_pending(pending));

  u.stop = true;
  u.runner().cancel();
  u.join();
  // Cancel has to reach four channels: the two from the build, the adopted one and the one still
  // in the slot. A producer on a channel left open could wait for a reader that is gone.
  for (auto& ch : {a, b, adopted, pending}) EXPECT_TRUE(ch->closed_aborted());
  EXPECT_TRUE(u.output().closed_aborted());
  EXPECT_FALSE(adopted->push(data({8})));
  auto late = std::make_shared<Channel>(4);
  EXPECT_FALSE(slot->add_pending(late));
  EXPECT_TRUE(late->closed_aborted());
}

// Emits first, first+1, ... first+count-1 in batches and remembers the
// offset at every checkpoint.
class UnionRangeSource final : public Source<std::int64_t> {
 public:
  // The batch size must be above zero. With zero, produce would emit empty batches without moving
  // on.
  UnionRangeSource(std::int64_t first, std::uint64_t count, std::uint64_t batch)
      : first_(first), count_(count), batch_(batch) {}
  // The last batch may be short: 2500 records in batches of 1000 leave as 1000, 1000 and 500.
  // Returning false along with that batch saves a further call, and after a cancel nothing more is
  // emitted.
  bool produce(Emitter<std::int64_t>& out) override {
    if (cancelled() || next_ >= count_) return false;
    Batch<std::int64_t> b;
    const std::uint64_t n = std::min(batch_, count_ - next_);
    b.records.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) b.emplace(first_ + static_cast<std::int64_t>(next_ + i));
    next_ += n;
    out.emit_data(std::move(b));
    return next_ < count_;
  }
  bool is_bounded() const override { return true; }
  std::string name() const override { return "range"; }
  // At this point next_ is the number of records that left before the barrier, which the test
  // compares with what the sink holds ahead of it.
  void snapshot_offset(StateBackend&, OperatorId, CheckpointId checkpoint) override {
    offsets[checkpoint.value()] = next_;
  }
  // Read after the run.
  std::map<std::uint64_t, std::uint64_t> offsets;

 private:
  const std::int64_t first_;
  const std::uint64_t count_;
  const std::uint64_t batch_;
  std::uint64_t next_ = 0;
};

// Nothing here fixes how the sources interleave, so the checks are ones that hold for any
// interleaving: each value once, rising order within a source, and an exact cut at each barrier.
TEST(UnionStage, ThreeSourcesReachOneSinkExactlyOnceWithAlignedBarriers) {
  constexpr std::uint64_t kPerSource = 1'000'000;
  constexpr std::uint64_t kSources = 3;
  constexpr std::uint64_t kCheckpoints = 5;
  Dag dag(16);
  std::vector<std::shared_ptr<UnionRangeSource>> sources;
  std::vector<StageHandle<std::int64_t>> handles;
  for (std::uint64_t s = 0; s < kSources; ++s) {
    // Each source has its own range of a million values, so v / kPerSource names the source:
    // 2,500,000 comes from source 2.
    sources.push_back(std::make_shared<UnionRangeSource>(static_cast<std::int64_t>(s * kPerSource), kPerSource, 1000));
    handles.push_back(dag.add_source<std::int64_t>(sources.back()));
  }
  auto merged = dag.union_streams<std::int64_t>(handles);
  auto sink = std::make_shared<testing::CollectingSink>();
  sink->values.reserve(kSources * kPerSource);
  // Taken while the graph is still at hand; it is moved into the executor below.
  const auto injectors = dag.barrier_injectors();
  // Checkpoints are triggered from the sink's thread as the data arrives, so
  // their barriers enter the sources in mid-stream.
  std::uint64_t next_checkpoint = 1;
  sink->on_batch = [&](const Batch<std::int64_t>&) {
    // Checkpoint k starts once the sink holds k * 400,000 values, and one batch starts at most
    // one. The fifth is due at 2,000,000 of 3,000,000, while data is still coming.
    if (next_checkpoint > kCheckpoints || sink->values.size() < next_checkpoint * 400'000) return;
    for (const auto& inject : injectors) inject(CheckpointBarrier{next_checkpoint, false, Mode::Aligned});
    ++next_checkpoint;
  };
  dag.add_sink<std::int64_t>(merged, sink);

  JobConfig config;
  config.state_backend = std::make_shared<testing::RecordingBackend>();
  LocalExecutor executor(std::move(dag), std::move(config));
  executor.run_to_completion();
  ASSERT_TRUE(executor.operator_errors().empty());

  ASSERT_EQ(sink->values.size(), kSources * kPerSource);
  // With the total right and no value seen twice, none can be missing.
  std::vector<std::uint8_t> seen(kSources * kPerSource, 0);
  std::vector<std::int64_t> last(kSources, -1);
  for (std::int64_t v : sink->values) {
    ASSERT_GE(v, 0);
    ASSERT_LT(static_cast<std::uint64_t>(v), seen.size());
    ASSERT_EQ(seen[v]++, 0) << "duplicate " << v;
    const std::uint64_t s = static_cast<std::uint64_t>(v) / kPerSource;
    ASSERT_GT(v, last[s]) << "out of order within source " << s;
    last[s] = v;
  }

  // Every checkpoint once, in order, then the terminal barrier; behind each
  // barrier exactly the records each source emitted before it.
  ASSERT_EQ(sink->barriers.size(), kCheckpoints + 1);
  EXPECT_EQ(sink->barriers.back(), CheckpointBarrier::terminal_barrier());
  for (std::uint64_t k = 1; k <= kCheckpoints; ++k) {
    SCOPED_TRACE("checkpoint " + std::to_string(k));
    EXPECT_EQ(sink->barriers[k - 1], (CheckpointBarrier{k, false, Mode::Aligned}));
    // How many values the sink held when barrier k reached it. The values are in arrival order, so
    // the first position entries are the ones ahead of the barrier.
    const std::uint64_t position = sink->records_before_barrier[k - 1];
    std::vector<std::uint64_t> before(kSources, 0);
    for (std::uint64_t i = 0; i < position; ++i) ++before[static_cast<std::uint64_t>(sink->values[i]) / kPerSource];
    for (std::uint64_t s = 0; s < kSources; ++s) {
      auto it = sources[s]->offsets.find(k);
      // A source that ended before taking the barrier sent all it had.
      EXPECT_EQ(before[s], it == sources[s]->offsets.end() ? kPerSource : it->second) << "source " << s;
    }
  }
  EXPECT_EQ(sink->watermarks, (std::vector<Watermark>{{Watermark::kEndOfInput, false}}));
  EXPECT_FALSE(merged.channel->closed_aborted());
}


// An inbound edge whose upstream was cancelled: it produces nothing, sends no
// end-of-stream barrier and reports the abort.
class CancelledUpstreamSource final : public Source<std::int64_t> {
 public:
  bool produce(Emitter<std::int64_t>&) override { return false; }
  bool exit_cancelled() const override { return true; }
  bool emit_terminal_barrier_on_exit() const override { return false; }
  bool is_bounded() const override { return true; }
};

// Behind a union one of whose inputs ended early, the end-of-stream barrier
// leaves without the terminal flag: no sink commits on it and nobody
// acknowledges it, whether the sink owns the checkpoint or an operator does.
TEST(UnionStage, AStreamCutShortBehindAUnionIsNeverCommitted) {
  enum class End { Clean, Aborted, Drained };
  struct UnionCase {
    const char* name;
    End end;
    bool with_operator;
  };
  const UnionCase cases[] = {
      {"clean end, sink owns", End::Clean, false},
      {"clean end, operator owns", End::Clean, true},
      {"aborted input, sink owns", End::Aborted, false},
      {"aborted input, operator owns", End::Aborted, true},
      {"drained input, sink owns", End::Drained, false},
      {"drained input, operator owns", End::Drained, true},
  };
  const std::string commit_at_end = "commit:" + std::to_string(kUnionMaxId);
  for (const UnionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Dag dag(64);
    std::shared_ptr<Source<std::int64_t>> first;
    if (c.end == End::Aborted) {
      first = std::make_shared<CancelledUpstreamSource>();
    } else {
      first = std::make_shared<testing::CountingSource>(c.end == End::Drained ? 1000 : 10, 5, true);
    }
    auto a = dag.add_source<std::int64_t>(first);
    auto b = dag.add_source<std::int64_t>(std::make_shared<testing::CountingSource>(10, 5, true));
    StageHandle<std::int64_t> tail = dag.union_streams<std::int64_t>({a, b});
    if (c.with_operator) {
      tail = dag.add_operator<std::int64_t, std::int64_t>(tail, std::make_shared<testing::IdentityOp>());
    }
    auto sink = std::make_shared<testing::CollectingSink>();
    dag.add_sink<std::int64_t>(tail, sink);
    testing::AckLog acks;
    auto backend = std::make_shared<testing::RecordingBackend>();
    JobConfig config;
    config.state_backend = backend;
    config.on_checkpoint_ack = acks.callback();
    if (c.end == End::Drained) {
      // Only the first source takes checkpoint 5, and drains behind it.
      config.drain_checkpoint_id = std::make_shared<std::atomic<std::uint64_t>>(5);
      // Injected before the run, under the id the sources are told to drain on. The second source
      // gets no barrier 5; at the union its end releases the one the first source sent.
      dag.barrier_injectors()[0](CheckpointBarrier{5, false, Mode::Aligned});
    }
    LocalExecutor executor(std::move(dag), std::move(config));
    executor.run();
    ASSERT_TRUE(executor.operator_errors().empty());

    const bool committed = std::find(sink->events.begin(), sink->events.end(), commit_at_end) != sink->events.end();
    // The sink commits at the end in the clean cases alone, since a commit after a cut stream
    // would make an incomplete result final.
    EXPECT_EQ(committed, c.end == End::Clean);
    // Holds for the clean end as well: the end-of-stream barrier can bring a commit there, but no
    // acknowledgement or snapshot appears under its id.
    for (const auto& [id, ok, text] : acks.entries()) EXPECT_NE(id, kUnionMaxId);
    for (const std::uint64_t id : backend->snapshots()) EXPECT_NE(id, kUnionMaxId);
  }
}

// The operator reading a union runs on the union's thread, timers and all:
// with both inputs open and idle after one batch, its timer still fires.
TEST(UnionStage, AnOperatorWithTimersRunsInItsLoopWhichFiresThemWhileTheInputsAreIdle) {
  auto a = std::make_shared<Channel>(16);
  auto b = std::make_shared<Channel>(16);
  Dag dag(16);
  auto merged = dag.union_streams<std::int64_t>({{a, 0}, {b, 0}});
  // A timer due at once on its first batch, emitting -1.
  auto op = std::make_shared<testing::IdentityOp>();
  // The exchange returns the old flag and sets it, so the timer is registered on the first batch
  // alone. The hook holds a raw pointer, because a shared_ptr stored inside the operator it points
  // to would keep that operator alive for good.
  op->before = [raw = op.get(), armed = false](const Element& e) mutable {
    if (!e.is_data() || std::exchange(armed, true)) return;
    TimerService& timers = raw->context()->timers;
    timers.register_processing_time_timer(timers.current_processing_time(), "k");
  };
  op->on_timer = [](Emitter<std::int64_t>& out) { out.emit_data(testing::batch({-1})); };
  auto timed = dag.add_operator<std::int64_t, std::int64_t>(merged, op);
  EXPECT_EQ(dag.runners()[timed.index].host, std::optional<std::size_t>(merged.index));
  auto sink = std::make_shared<testing::CollectingSink>();
  std::promise<void> fired;
  sink->on_batch = [&](const Batch<std::int64_t>& batch) {
    for (const auto& r : batch.rows()) {
      // A second set_value would throw, so this relies on the timer firing once.
      if (r.value == -1) fired.set_value();
    }
  };
  dag.add_sink<std::int64_t>(timed, sink);
  LocalExecutor executor(std::move(dag), JobConfig{});
  std::thread run([&] { executor.run(); });
  // After this element nothing arrives on either input, so the union has to wake for the timer by
  // itself.
  ASSERT_TRUE(a->push(data({1})));
  // A bound for a broken build only: the timer is due at once.
  const bool fired_while_open = fired.get_future().wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  // Closed before the result is checked, so that the run ends and its thread is joined even if the
  // timer did not fire.
  a->close();
  b->close();
  run.join();
  EXPECT_TRUE(fired_while_open);
  EXPECT_TRUE(executor.operator_errors().empty());
  EXPECT_EQ(sink->values, (std::vector<std::int64_t>{1, -1}));
}

// The parts a split cut from columnar batches reach an operator in the
// union's loop cut together across the union's inputs, each input's rows in
// order: as one batch between two watermarks instead of one per part, and
// behind a key that takes every row (each part all of its batch) in batches
// of at most PartGather::kJoinedRows rows, which still join several parts;
// each part that is all of a batch of PartGather::kWholeRows rows or more
// goes on alone, as that batch.
TEST(UnionStage, PartsForAnOperatorInItsLoopAreCutTogetherAcrossItsInputs) {
  constexpr int kBatches = 8;
  // Input 0 takes its values from 0 up and input 1 from here up, so a value tells its input as
  // long as input 0 stays below the step.
  constexpr std::int64_t kInputStep = 1000000000;
  constexpr std::uint64_t kJoined = detail::PartGather<std::int64_t>::kJoinedRows;
  constexpr std::uint64_t kWhole = detail::PartGather<std::int64_t>::kWholeRows;
  const KeyFn<std::int64_t> by_value = [](const std::int64_t& v) { return v; };
  struct Case {
    const char* what;
    std::size_t rows;  // per batch
    // Keeps values for branch 1 out of the batches, so that a part is all of its batch instead of
    // a selection from it.
    bool all_to_branch0;
  };
  const Case cases[] = {
      {"small batches", 8, false},
      {"every row to one branch", kWhole / 3, true},
      {"every row of large batches to one branch", kWhole, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Branch 0 of a hash split over two branches of kBatches batches from
    // `first` on, a watermark after the sixth.
    std::vector<std::shared_ptr<Channel>> inputs;
    std::vector<std::vector<std::int64_t>> expected(2);
    for (int in = 0; in < 2; ++in) {
      auto source = std::make_shared<Channel>(64);
      std::int64_t next = in * kInputStep;
      for (int k = 0; k < kBatches; ++k) {
        std::vector<std::int64_t> values;
        while (values.size() < c.rows) {
          const std::int64_t v = next++;
          // Routes as the split does, by key group over two branches, to know in advance which
          // rows will arrive. With all_to_branch0 a value bound for branch 1 is skipped without
          // being counted, so the batch still reaches c.rows rows.
          const bool to_branch0 = key_group_target(key_group_of_int64(v), 2) == 0;
          if (c.all_to_branch0 && !to_branch0) continue;
          values.push_back(v);
          if (to_branch0) expected[static_cast<std::size_t>(in)].push_back(v);
        }
        ASSERT_TRUE(source->push(Element::data(testing::columnar_int64(values))));
        if (k == 5) { ASSERT_TRUE(source->push(wm(48))); }
      }
      source->close();
      std::vector<std::shared_ptr<Channel>> branches{std::make_shared<Channel>(64), std::make_shared<Channel>(64)};
      detail::SplitStage<std::int64_t> split(source, branches, make_hash_selector(by_value, 2),
                                             make_keyed_columnar_split<std::int64_t>(testing::value_keys, 2), nullptr);
      RuntimeContext ctx;
      // Runs to its end on this thread before the union exists, so the branch channels must hold
      // all that the split sends: the parts of eight batches and the watermarks, against a
      // capacity of 64.
      split.run(ctx, [] { return false; });
      inputs.push_back(branches[0]);
    }

    Dag dag(64);
    auto merged = dag.union_streams<std::int64_t>({{inputs[0], 0}, {inputs[1], 0}});
    auto identity = std::make_shared<testing::IdentityOp>();
    std::vector<std::string> seen;
    std::vector<std::uint64_t> sizes;
    std::vector<std::vector<std::int64_t>> rows(2);
    identity->before = [&](const Element& e) {
      if (!e.is_data()) {
        seen.push_back(describe(e));
        return;
      }
      seen.push_back("batch");
      EXPECT_FALSE(e.batch().is_deferred());
      sizes.push_back(e.batch().size());
      for (const auto& r : e.batch().rows()) rows[r.value < kInputStep ? 0 : 1].push_back(r.value);
    };
    auto sink = std::make_shared<testing::CollectingSink>();
    dag.add_sink<std::int64_t>(dag.add_operator<std::int64_t, std::int64_t>(merged, identity), sink);
    EXPECT_TRUE(testing::run_graph(std::move(dag)).empty());
    // Holds in all three cases: joining may put rows of both inputs into one batch, but each
    // input's rows stay in order, none lost or repeated.
    EXPECT_EQ(rows, expected);
    if (!c.all_to_branch0) {
      // Up to twelve parts ahead of the watermark, six from each input, become one batch, and up
      // to four behind it another. The watermark 48 leaves once both inputs have sent it.
      EXPECT_EQ(seen, (std::vector<std::string>{"batch", describe(wm(48)), "batch", describe(wm(Watermark::kEndOfInput))}));
      continue;
    }
    if (c.rows >= kWhole) {
      EXPECT_EQ(sizes, std::vector<std::uint64_t>(2 * kBatches, c.rows));
      continue;
    }
    // A third of kWholeRows is small enough to join. No batch may exceed the limit, and the
    // largest must exceed one part, which shows that rows of at least two were put together.
    EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), kJoined);
    EXPECT_GT(*std::max_element(sizes.begin(), sizes.end()), c.rows);
  }
}

}  // namespace
}  // namespace rivul
