/*
 * Runs a hash split against a gate that holds it at an armed checkpoint barrier until the gate is
 * released to a new branch count, aborted, or times out. In the graph tests the sinks report the
 * barrier to the gate from the executor's side while the test thread waits for those reports and
 * then acts on the gate or the executor. The remaining tests drive a bare gate without a graph.
 * The order is fixed: arm, start, wait until the branches have flushed, release or cancel, await
 * termination, and only then read what the sinks recorded.
 */
#include "runtime/cutover_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "runtime/dag.h"
#include "runtime/key_routing.h"
#include "runtime/local_executor.h"
#include "runtime/split_stage.h"
#include "support/wiring.h"

namespace rivul {
namespace {

using namespace std::chrono_literals;
using Element = StreamElement<std::int64_t>;
using Seen = std::vector<std::string>;
using testing::barrier;
using testing::data;
using testing::record_each;
using testing::RecordingSink;
using testing::ScriptSource;
using testing::wm;

// Far beyond any wait these tests expect to end on its own.
constexpr auto kNever = std::chrono::hours(1);
// Bounds the waits on futures whose work should already have been ended by an action. Missing it
// fails the assertion long before kNever would run out.
constexpr auto kPrompt = std::chrono::seconds(30);

// A hash split over a gate of 4 live branches, armed at checkpoint 7, whose
// sinks count themselves at the gate when the barrier reaches them, as the
// branch sinks of a cutover do.
struct CutoverGraph {
  std::shared_ptr<GroupCutoverGate> gate = std::make_shared<GroupCutoverGate>(4);
  std::vector<StageHandle<std::int64_t>> branches;
  std::vector<std::shared_ptr<RecordingSink<std::int64_t>>> sinks;
  std::unique_ptr<LocalExecutor> executor;

  explicit CutoverGraph(std::vector<Element> script) {
    // Arming comes before any stage runs, so barrier 7 cannot pass the split while the gate is
    // still unarmed.
    gate->arm(7);
    Dag dag(64);
    auto in = dag.add_source<std::int64_t>(std::make_shared<ScriptSource<std::int64_t>>(std::move(script)));
    // The gate goes in twice: the selector takes its divisor from it, and the split holds on it.
    // Binding it to the split is also what limits a later release to 4 branches.
    branches = dag.add_split<std::int64_t>(
        in, make_cutover_hash_selector<std::int64_t>([](const std::int64_t& v) { return v; }, gate), 4, "hash", {},
        gate);
    sinks = record_each(dag, branches);
    for (auto& sink : sinks) {
      // The hook reports whatever barrier arrives, and the gate counts only the armed id, so
      // barrier 6 in a script does not add to the count. The lambda keeps its own shared pointer
      // to the gate.
      sink->on_barrier_hook = [gate = gate](const CheckpointBarrier& b) { gate->count_flushed(b.checkpoint_id); };
    }
    // The graph moves into the executor, so later checks go through the handles and sinks kept in
    // this struct.
    executor = std::make_unique<LocalExecutor>(std::move(dag), JobConfig{});
  }
};

// The values a branch received after its first element `marker`.
std::vector<std::int64_t> data_after(const Seen& seen, const std::string& marker) {
  std::vector<std::int64_t> values;
  // If the marker never arrived the iterator is already at the end and the result is empty.
  auto it = std::find(seen.begin(), seen.end(), marker);
  for (; it != seen.end(); ++it) {
    if (it->empty() || (*it)[0] != 'd') continue;
    std::string text = it->substr(1);
    // Splits the comma-separated values after the leading `d`. For "d100,104" the text is
    // "100,104": the first comma at 3 yields 100 and moves pos to 4, then the missing comma is
    // clamped to the size 7, which yields 104 and ends the loop at pos 8.
    for (std::size_t pos = 0; pos <= text.size();) {
      const std::size_t comma = std::min(text.find(',', pos), text.size());
      values.push_back(std::stoll(text.substr(pos, comma - pos)));
      pos = comma + 1;
    }
  }
  return values;
}

// The 40 records behind barrier 7 have to stay in the split until release(2). After that they may
// reach branches 0 and 1 only, while all four branches get the last watermark again, if there was
// one, and a normal close.
TEST(CutoverHold, SplitHoldsAfterTheArmedBarrierAndResendsItsLastWatermarkOnRelease) {
  struct Case {
    const char* name;
    std::vector<Element> script;
    Seen head;  // what every branch receives around the held barrier
  };
  // Ascending and without duplicates, so comparing it with the sorted routed values shows that no
  // record was lost or delivered twice.
  std::vector<std::int64_t> after;
  for (std::int64_t v = 100; v < 140; ++v) after.push_back(v);
  Batch<std::int64_t> later;
  for (std::int64_t v : after) later.emplace(v);
  const std::vector<Case> cases = {
      {"with a watermark", {wm(5), barrier(6), barrier(7), Element::data(later)}, {"w5", "b6", "b7", "w5"}},
      {"before any watermark", {barrier(7), Element::data(later)}, {"b7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CutoverGraph g(c.script);
    g.executor->start();
    // Returns once the four sinks have seen barrier 7, so the checks that follow look at a gate
    // that is flushed but not yet released.
    ASSERT_TRUE(g.gate->await_all_flushed(4, kNever, {}));
    EXPECT_FALSE(g.gate->is_released());
    // More peers than branches would route records past the last branch.
    EXPECT_FALSE(g.gate->release(5));
    // A refused release changes nothing: the gate is still armed at 7 with 4 live branches.
    EXPECT_EQ(g.gate->armed_checkpoint(), 7u);
    EXPECT_EQ(g.gate->live_branches(), 4u);
    ASSERT_TRUE(g.gate->release(2));
    g.executor->await_termination();
    EXPECT_TRUE(g.executor->operator_errors().empty());

    std::vector<std::int64_t> routed;
    for (std::size_t i = 0; i < 4; ++i) {
      const Seen& seen = g.sinks[i]->seen;
      // The extra element is the close entry. Branches 2 and 3 may hold nothing beyond that,
      // because with two targets any record found there fails the routing check below.
      ASSERT_GE(seen.size(), c.head.size() + 1);
      EXPECT_EQ(Seen(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(c.head.size())), c.head) << i;
      EXPECT_EQ(seen.back(), "close");
      // After the release the selector divides by the new live count.
      for (std::int64_t v : data_after(seen, "b7")) {
        EXPECT_EQ(i, key_group_target(key_group_of_int64(v), 2)) << v;
        routed.push_back(v);
      }
    }
    std::sort(routed.begin(), routed.end());
    EXPECT_EQ(routed, after);
  }
}

// Records 1 to 3 sit behind the held barrier and must be dropped on cancel: the sinks show no data
// entry and no second watermark.
TEST(CutoverHold, CancelDuringTheHoldClosesEveryBranchAsCancelled) {
  CutoverGraph g({wm(5), barrier(7), data({1, 2, 3})});
  g.executor->start();
  ASSERT_TRUE(g.gate->await_all_flushed(4, kNever, {}));
  g.executor->cancel();
  // Termination is awaited on another thread so that the time it takes can be bounded.
  auto ended = std::async(std::launch::async, [&] { g.executor->await_termination(); });
  ASSERT_EQ(ended.wait_for(kPrompt), std::future_status::ready);
  EXPECT_TRUE(g.executor->operator_errors().empty());
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(g.sinks[i]->seen, (Seen{"w5", "b7", "close_cancelled"})) << i;
    EXPECT_TRUE(g.branches[i].channel->closed_aborted()) << i;
  }
  EXPECT_TRUE(g.gate->is_aborted());
}

// In a process of its own: the hold of a graph under a bound of 100 ms.
[[noreturn]] void hold_past_a_bound_of_100ms() {
  ::setenv("RIVUL_CUTOVER_HOLD_TIMEOUT_MS", "100", 1);
  // The accessor must see the value set just above, which works only if nothing in this process
  // has read the bound before.
  bool ok = cutover_hold_timeout() == 100ms;
  {
    // Nothing releases this gate, so only the bound can end run(). The inner scope destroys the
    // graph before std::exit, which does not run destructors of local objects.
    CutoverGraph g({wm(5), barrier(7), data({1})});
    g.executor->run();
    const auto errors = g.executor->operator_errors();
    // The timeout has to surface as a single error, attributed to the split by its stage name.
    ok = ok && errors.size() == 1 && errors[0].first == "hash" && errors[0].second == detail::kCutoverHoldTimeout;
    for (const auto& sink : g.sinks) ok = ok && sink->seen == Seen{"w5", "b7", "close_cancelled"};
  }
  std::fputs(ok ? "hold bound honoured\n" : "hold bound not honoured\n", stderr);
  std::exit(ok ? 0 : 1);
}

// The bound is read once per process, hence a process of its own.
TEST(CutoverHoldDeathTest, HoldFailsTheTaskWhenTheBoundFromTheEnvironmentPasses) {
  // This style starts the test binary afresh for the child instead of only forking, so the child
  // has not yet read the bound.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(hold_past_a_bound_of_100ms(), ::testing::ExitedWithCode(0), "hold bound honoured");
}

// Leading blanks and trailing text are tolerated, zero and negative numbers pass through
// unchanged, and text without a number or out of range falls back to 300000 ms.
TEST(CutoverHoldTimeout, ParsesTheVariableAsALeadingDecimalNumber) {
  struct Case {
    const char* text;
    std::int64_t ms;
  };
  const Case cases[] = {{nullptr, 300000}, {"", 300000}, {"abc", 300000}, {"99999999999999999999", 300000},
                        {"1500", 1500},    {" 42x", 42}, {"0", 0},        {"-5", -5}};
  for (const Case& c : cases) {
    EXPECT_EQ(detail::cutover_hold_timeout_from_env(c.text).count(), c.ms) << (c.text ? c.text : "(unset)");
  }
}

TEST(GroupCutoverGate, ArmingCountingAndReleaseFollowTheArmedCheckpoint) {
  GroupCutoverGate gate(3);
  // Checkpoint 0 stands for "not armed": arming with it has no effect, and a flush reported for 0
  // is not counted even though it equals the armed value.
  gate.arm(0);
  EXPECT_EQ(gate.armed_checkpoint(), 0u);
  gate.count_flushed(0);
  EXPECT_EQ(gate.flushed_branches(), 0u);
  gate.arm(7);
  gate.arm(9);  // already armed
  EXPECT_EQ(gate.armed_checkpoint(), 7u);
  gate.count_flushed(6);
  gate.count_flushed(7);
  EXPECT_EQ(gate.flushed_branches(), 1u);
  // A zero timeout turns the wait into a check of the current state: one flushed branch satisfies
  // 1 but not 2.
  EXPECT_FALSE(gate.await_all_flushed(2, 0ms, {}));
  EXPECT_TRUE(gate.await_all_flushed(1, 0ms, {}));
  EXPECT_FALSE(gate.wait_released(0ms, {}));

  EXPECT_TRUE(gate.release(5));  // no split bound to it: any count
  EXPECT_EQ(gate.live_branches(), 5u);
  EXPECT_EQ(gate.armed_checkpoint(), 0u);
  // The negative timeout and the cancel check would each end the wait with false, so true shows
  // that the release is looked at first.
  EXPECT_TRUE(gate.wait_released(-1ms, [] { return true; }));  // released: before any other check

  // Arming again starts a new round and clears both the released state and the flush count.
  gate.arm(8);
  EXPECT_FALSE(gate.is_released());
  EXPECT_EQ(gate.flushed_branches(), 0u);
}

TEST(GroupCutoverGate, WaitsEndOnReleaseAbortAndCancelWithoutPolling) {
  struct Case {
    const char* name;
    std::function<void(GroupCutoverGate&, std::atomic<bool>&)> act;
    bool released;
  };
  const std::vector<Case> cases = {
      {"release", [](GroupCutoverGate& g, std::atomic<bool>&) { g.release(1); }, true},
      {"abort", [](GroupCutoverGate& g, std::atomic<bool>&) { g.abort(); }, false},
      {"cancel",
       [](GroupCutoverGate& g, std::atomic<bool>& cancelled) {
         // The flag lives outside the gate, so it must be set before the wake. Woken first, the
         // waiters could recheck the old value and sleep on.
         cancelled.store(true);
         g.wake_waiters();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GroupCutoverGate gate(1);
    gate.arm(3);
    std::atomic<bool> cancelled{false};
    const auto cancel = [&] { return cancelled.load(); };
    // Nothing makes the action wait for these threads to block, so the outcome has to be the same
    // whether a wait begins before or after it.
    auto released = std::async(std::launch::async, [&] { return gate.wait_released(kNever, cancel); });
    auto flushed = std::async(std::launch::async, [&] { return gate.await_all_flushed(1, kNever, cancel); });
    c.act(gate, cancelled);
    ASSERT_EQ(released.wait_for(kPrompt), std::future_status::ready);
    EXPECT_EQ(released.get(), c.released);
    if (c.released) gate.abort();  // the flush wait is not ended by a release
    ASSERT_EQ(flushed.wait_for(kPrompt), std::future_status::ready);
    // No branch ever reports a flush here, so this wait can only end unsuccessfully.
    EXPECT_FALSE(flushed.get());
  }
}

}  // namespace
}  // namespace rivul
