#include "runtime/base/bounded_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/bounded_channel_impl.h"
#include "support/manual_stall_hooks.h"

namespace rivul {

template class BoundedChannel<int>;
template class BoundedChannel<std::string>;

namespace {

using namespace std::chrono_literals;
using testing::ManualStallHooks;

std::string addr(const void* p) {
  char b[32];
  std::snprintf(b, sizeof b, "%p", p);
  return b;
}

TEST(BoundedChannel, FifoCloseAndDrain) {
  BoundedChannel<int> ch(4);
  EXPECT_THROW(BoundedChannel<int>(0), std::invalid_argument);
  EXPECT_FALSE(ch.try_pop());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ch.push(i));
  EXPECT_EQ(ch.size(), 3u);
  EXPECT_EQ(ch.high_water(), 3u);
  ch.close(true);
  ch.close(false);  // the first close decides
  EXPECT_TRUE(ch.is_closed());
  EXPECT_TRUE(ch.closed_aborted());
  EXPECT_FALSE(ch.push(9));
  EXPECT_EQ(ch.try_pop(), 0);
  EXPECT_EQ(ch.pop(), 1);
  EXPECT_EQ(ch.pop_for(1000), 2);
  EXPECT_FALSE(ch.pop());
  EXPECT_FALSE(ch.pop_for(1000));
  EXPECT_EQ(ch.high_water(), 3u);

  BoundedChannel<int> clean(1);
  clean.close();
  EXPECT_TRUE(clean.is_closed());
  EXPECT_FALSE(clean.closed_aborted());
}

// A part that owes its work: records which thread resolved it, and comes to
// `rows` copies of 7.
class CountingPart final : public DeferredBatch<std::int64_t> {
 public:
  explicit CountingPart(std::size_t rows) : rows_(rows) {}
  Batch<std::int64_t> resolve(std::uint32_t) const override {
    resolved_on = std::this_thread::get_id();
    Batch<std::int64_t> b;
    for (std::size_t i = 0; i < rows_; ++i) b.emplace(7);
    return b;
  }
  std::uint64_t rows(std::uint32_t) const noexcept override { return rows_; }
  std::uint64_t retained_bytes(std::uint32_t) const noexcept override { return 0; }
  mutable std::thread::id resolved_on;

 private:
  std::size_t rows_;
};

TEST(BoundedChannel, TakingAPartResolvesItOnTheTakingThreadAndDropsOneWithoutRows) {
  using Element = StreamElement<std::int64_t>;
  auto empty = std::make_shared<CountingPart>(0);
  auto two = std::make_shared<CountingPart>(2);
  for (const char* way : {"pop", "try_pop", "pop_for"}) {
    SCOPED_TRACE(way);
    BoundedChannel<Element> ch(8);
    ASSERT_TRUE(ch.push(Element::data(Batch<std::int64_t>(empty, 0))));
    ASSERT_TRUE(ch.push(Element::data(Batch<std::int64_t>(two, 0))));
    ASSERT_TRUE(ch.push(Element(Watermark{5, false})));
    std::optional<Element> taken;
    std::thread reader([&] {
      const std::string w = way;
      taken = w == "pop" ? ch.pop() : w == "try_pop" ? ch.try_pop() : ch.pop_for(1000);
    });
    reader.join();
    ASSERT_TRUE(taken && taken->is_data());
    EXPECT_FALSE(taken->batch().is_deferred());
    EXPECT_EQ(taken->batch().size(), 2u);
    EXPECT_NE(two->resolved_on, std::this_thread::get_id());
    EXPECT_EQ(ch.size(), 1u);
  }
  // The stages that spread parts take them as they are.
  BoundedChannel<Element> ch(2);
  ASSERT_TRUE(ch.push(Element::data(Batch<std::int64_t>(two, 0))));
  auto raw = ch.try_pop_unresolved();
  ASSERT_TRUE(raw && raw->is_data());
  EXPECT_TRUE(raw->batch().is_deferred());
}

TEST(BoundedChannel, PopForWaitsForAnElementOrTimesOut) {
  BoundedChannel<int> ch(2);
  EXPECT_FALSE(ch.pop_for(5));
  std::thread producer([&] { ch.push(42); });
  EXPECT_EQ(ch.pop_for(60000), 42);
  producer.join();
}

TEST(BoundedChannel, BudgetChargesQueuedElements) {
  auto budget = std::make_shared<MemoryBudget>(250, "execution");
  auto ch = std::make_unique<BoundedChannel<std::string>>(8);
  ch->set_memory_budget(budget, [](const std::string& s) { return static_cast<std::uint64_t>(s.size()); });
  EXPECT_TRUE(ch->push(std::string(100, 'a')));
  EXPECT_TRUE(ch->push(std::string(100, 'b')));
  EXPECT_TRUE(ch->push(std::string()));  // zero bytes are not charged
  EXPECT_EQ(budget->used_in(MemoryCategory::Queue), 200u);
  try {
    ch->push(std::string(51, 'c'));
    FAIL();
  } catch (const MemoryLimitExceeded& e) {
    EXPECT_STREQ(e.what(), "MEMORY_LIMIT_EXCEEDED budget=execution category=queue requested=51 used=200 limit=250");
  }
  EXPECT_EQ(ch->size(), 3u);
  try {
    ch->set_memory_budget(nullptr, nullptr);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "cannot budget a non-empty channel");
  }
  EXPECT_EQ(ch->pop()->size(), 100u);
  EXPECT_EQ(budget->used(), 100u);
  ch.reset();  // queued entries give their bytes back
  EXPECT_EQ(budget->used(), 0u);

  BoundedChannel<std::string> no_estimator(2);
  no_estimator.set_memory_budget(budget, nullptr);
  EXPECT_THROW(no_estimator.push("x"), std::bad_function_call);
  EXPECT_EQ(no_estimator.size(), 0u);
  // The element is estimated before the channel is looked at, but a closed
  // channel still just refuses it.
  no_estimator.close();
  EXPECT_FALSE(no_estimator.push("x"));
}

TEST(BoundedChannel, BlockedPushReportsAtDoublingIntervals) {
  ManualStallHooks hooks;
  BoundedChannel<int> ch(2, "in");
  ch.set_stall_hooks(&hooks);
  ch.push(1);
  ch.push(2);
  bool pushed = false;
  std::thread pusher([&] { pushed = ch.push(3); });
  hooks.await_registrations(1);

  // A wake-up before the deadline reports nothing.
  hooks.advance_to(2999ms);
  hooks.await_registrations(2);
  EXPECT_TRUE(hooks.lines().empty());

  const std::string prefix = "BOUNDED_CHANNEL_STUCK push name=\"in\" ch=" + addr(&ch) +
                             " size=2 cap=2 push_waiters=1 pop_waiters=0 held=";
  const int seconds[] = {3, 9, 21, 45, 93, 189, 381, 681, 981};
  std::size_t n = 0;
  for (int s : seconds) {
    hooks.advance_to(std::chrono::seconds(s) + 400ms);
    hooks.await_lines(++n);
    EXPECT_EQ(hooks.lines().back(), prefix + std::to_string(s) + "s\n");
  }
  EXPECT_EQ(ch.pop(), 1);
  pusher.join();
  EXPECT_TRUE(pushed);
  auto lines = hooks.lines();
  ASSERT_EQ(lines.size(), n + 1);
  EXPECT_EQ(lines.back(), "BOUNDED_CHANNEL_UNBLOCKED push name=\"in\" ch=" + addr(&ch) + " held=981s warns=9 closed=0\n");
  EXPECT_EQ(ch.pop(), 2);
  EXPECT_EQ(ch.pop(), 3);
}

TEST(BoundedChannel, PushBlockedUntilCloseReturnsFalse) {
  ManualStallHooks hooks;
  BoundedChannel<int> ch(1);
  ch.set_stall_hooks(&hooks);
  ch.push(1);
  bool pushed = true;
  std::thread pusher([&] { pushed = ch.push(2); });
  hooks.await_registrations(1);
  hooks.advance_to(3s);
  hooks.await_lines(1);
  ch.close(true);
  pusher.join();
  EXPECT_FALSE(pushed);
  EXPECT_EQ(hooks.lines().back(),
            "BOUNDED_CHANNEL_UNBLOCKED push name=\"\" ch=" + addr(&ch) + " held=3s warns=1 closed=1\n");
  EXPECT_EQ(ch.pop(), 1);
  EXPECT_FALSE(ch.pop());
}

// A deferred push leaves the waiting pop asleep until its wake is given;
// one that finds the queue full wakes the pop itself rather than wait on a
// consumer nobody woke.
TEST(BoundedChannel, ADeferredWakeIsOwedUntilGivenOrTheQueueFills) {
  ManualStallHooks hooks;
  BoundedChannel<int> ch(2);
  ch.set_stall_hooks(&hooks);
  std::vector<int> got;
  std::thread popper([&] {
    for (int i = 0; i < 4; ++i) got.push_back(*ch.pop());
  });
  hooks.await_registrations(1);
  bool owed = false;
  EXPECT_TRUE(ch.push_deferring_wake(1, owed));
  EXPECT_TRUE(owed);
  EXPECT_EQ(hooks.registrations(), 1);  // still asleep
  EXPECT_EQ(ch.size(), 1u);
  ch.wake_pop();
  hooks.await_registrations(2);  // took 1, waits again
  EXPECT_TRUE(ch.push_deferring_wake(2, owed));
  EXPECT_TRUE(owed);
  EXPECT_TRUE(ch.push_deferring_wake(3, owed));
  EXPECT_TRUE(owed);  // the pop still sleeps
  // Full: this push wakes the sleeping pop and waits for room.
  EXPECT_TRUE(ch.push_deferring_wake(4, owed));
  if (owed) ch.wake_pop();
  popper.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
}

// A run is pushed as its elements would be one by one: charged to the budget
// each, a refused one leaving those before it queued; through a full channel
// it waits for room, waking the pop it left asleep; a closed channel takes
// none. A run pop takes what is there, up to its maximum, and gives the
// bytes back.
TEST(BoundedChannel, RunsArePushedAndTakenAsTheirElementsOneByOne) {
  auto budget = std::make_shared<MemoryBudget>(250, "execution");
  BoundedChannel<std::string> ch(8);
  ch.set_memory_budget(budget, [](const std::string& s) { return static_cast<std::uint64_t>(s.size()); });
  std::vector<std::string> run = {std::string(100, 'a'), std::string(100, 'b'), std::string(51, 'c'), "d"};
  bool owed = false;
  try {
    ch.push_run_deferring_wake(run, owed);
    FAIL();
  } catch (const MemoryLimitExceeded& e) {
    EXPECT_STREQ(e.what(), "MEMORY_LIMIT_EXCEEDED budget=execution category=queue requested=51 used=200 limit=250");
  }
  EXPECT_EQ(budget->used(), 200u);
  std::vector<std::string> taken;
  EXPECT_EQ(ch.try_pop_run_unresolved(taken, 5), 2u);
  EXPECT_EQ(taken, (std::vector<std::string>{std::string(100, 'a'), std::string(100, 'b')}));
  EXPECT_EQ(budget->used(), 0u);
  EXPECT_EQ(ch.try_pop_run_unresolved(taken, 5), 0u);

  BoundedChannel<int> small(2);
  std::vector<int> got;
  std::thread popper([&] {
    while (std::optional<int> v = small.pop()) got.push_back(*v);
  });
  std::vector<int> ints = {1, 2, 3, 4, 5};
  EXPECT_TRUE(small.push_run_deferring_wake(ints, owed));
  if (owed) small.wake_pop();
  small.close();
  popper.join();
  EXPECT_EQ(got, ints);
  EXPECT_FALSE(small.push_run_deferring_wake(ints, owed));
  EXPECT_EQ(small.size(), 0u);
}

// With a byte bound a channel takes elements while the bytes it holds are
// below the bound (an empty one takes any element), and then a push waits,
// whatever room its capacity leaves, until the queue has drained to half
// the bound; a run stops at the bound as single pushes do.
TEST(BoundedChannel, AByteBoundHoldsAProducerBackBeforeTheCapacity) {
  ManualStallHooks hooks;
  BoundedChannel<std::string> ch(100);
  ch.set_stall_hooks(&hooks);
  ch.set_byte_bound(250, [](const std::string& s) { return static_cast<std::uint64_t>(s.size()); });
  EXPECT_TRUE(ch.push(std::string(400, 'a')));
  EXPECT_EQ(ch.pop()->size(), 400u);
  std::vector<std::string> run = {std::string(100, 'b'), std::string(100, 'c'), std::string(100, 'd'),
                                  std::string(100, 'e')};
  bool pushed = false;
  std::thread pusher([&] {
    bool owed = false;
    pushed = ch.push_run_deferring_wake(run, owed);
  });
  ASSERT_TRUE(hooks.await_registrations_for(1, 10s));
  EXPECT_EQ(ch.size(), 3u);
  EXPECT_EQ(ch.pop()->front(), 'b');
  EXPECT_EQ(ch.pop()->front(), 'c');  // down to half: the pusher goes on
  pusher.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(ch.pop()->front(), 'd');
  EXPECT_EQ(ch.pop()->front(), 'e');
  ch.push("f");
  try {
    ch.set_byte_bound(0, nullptr);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "cannot bound the bytes of a non-empty channel");
  }
}

// Channels sharing a byte bound hold it against what they queue together:
// one full of bytes holds back the pusher of another that holds something,
// an empty one still takes an element (a reader holding one input back
// never starves the rest), and the waiting pusher goes on once its own
// channel has drained, or once a pop from another brought the total down.
TEST(BoundedChannel, ChannelsSharingAByteBoundHoldItTogether) {
  const auto size = [](const std::string& s) { return static_cast<std::uint64_t>(s.size()); };
  for (const bool pop_the_other : {false, true}) {
    SCOPED_TRACE(pop_the_other ? "the other channel popped" : "its own channel popped");
    ManualStallHooks hooks;
    auto shared = std::make_shared<SharedByteBound<std::string>>(250);
    BoundedChannel<std::string> held(100);
    BoundedChannel<std::string> other(100);
    other.set_stall_hooks(&hooks);
    for (BoundedChannel<std::string>* ch : {&held, &other}) {
      ch->set_byte_bound(1000, size);
      ch->share_byte_bound(shared);
    }
    EXPECT_TRUE(held.push(std::string(300, 'a')));
    EXPECT_TRUE(other.push(std::string(10, 'b')));  // empty: taken over the shared bound
    std::atomic<bool> pushed{false};
    std::promise<void> done;
    std::future<void> push_done = done.get_future();
    std::thread pusher([&] {
      pushed = other.push(std::string(10, 'c'));
      done.set_value();
    });
    ASSERT_TRUE(hooks.await_registrations_for(1, 10s));
    EXPECT_EQ(other.size(), 1u);
    if (pop_the_other) {
      EXPECT_EQ(held.pop()->size(), 300u);
      // Woken by a pop it does not read: without that wake it would wait
      // for its own reader.
      (void)push_done.wait_for(10s);
      EXPECT_TRUE(pushed);
      EXPECT_EQ(other.pop()->front(), 'b');
      pusher.join();
    } else {
      EXPECT_EQ(other.pop()->front(), 'b');
      pusher.join();
      EXPECT_TRUE(pushed);
      EXPECT_EQ(held.size(), 1u);
      EXPECT_EQ(held.pop()->size(), 300u);
    }
    EXPECT_EQ(other.pop()->front(), 'c');
    EXPECT_EQ(shared->queued(), 0u);
  }
  // A channel without a byte bound is left unbounded.
  auto shared = std::make_shared<SharedByteBound<std::string>>(1);
  BoundedChannel<std::string> unbounded(100);
  unbounded.share_byte_bound(shared);
  EXPECT_TRUE(unbounded.push("d"));
  EXPECT_TRUE(unbounded.push("e"));
  EXPECT_EQ(shared->queued(), 0u);
}

TEST(BoundedChannel, BlockedPopReportsWithAlignedDirection) {
  ManualStallHooks hooks;
  BoundedChannel<int> ch(1, "x");
  ch.set_stall_hooks(&hooks);
  std::optional<int> got = 0;
  std::thread popper([&] { got = ch.pop(); });
  hooks.await_registrations(1);
  hooks.advance_to(3s);
  hooks.await_lines(1);
  ch.close();
  popper.join();
  EXPECT_FALSE(got);
  auto lines = hooks.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "BOUNDED_CHANNEL_STUCK pop  name=\"x\" ch=" + addr(&ch) +
                          " size=0 cap=1 push_waiters=0 pop_waiters=1 held=3s\n");
  EXPECT_EQ(lines[1], "BOUNDED_CHANNEL_UNBLOCKED pop  name=\"x\" ch=" + addr(&ch) + " held=3s warns=1 closed=1\n");

  // With pop reports off a blocked pop never consults the stall clock.
  const int before = hooks.registrations();
  BoundedChannel<int> quiet(1);
  quiet.set_stall_hooks(&hooks);
  quiet.set_pop_stall_reports(false);
  std::thread late([&] { quiet.push(5); });
  EXPECT_EQ(quiet.pop(), 5);
  late.join();
  EXPECT_EQ(hooks.registrations(), before);
}

}  // namespace
}  // namespace rivul

namespace rivul {
namespace {

TEST(BoundedChannel, MillionBatchesAcrossThreadsReturnTheBudget) {
  constexpr std::int64_t kBatches = 1'000'000;
  auto budget = std::make_shared<MemoryBudget>(1 << 30, "execution");
  BoundedChannel<StreamElement<std::int64_t>> ch(64);
  ch.set_memory_budget(budget, [](const StreamElement<std::int64_t>& e) { return stream_element_retained_bytes(e); });
  std::thread producer([&] {
    for (std::int64_t i = 0; i < kBatches; ++i) {
      Batch<std::int64_t> b;
      b.emplace(i);
      ASSERT_TRUE(ch.push(StreamElement<std::int64_t>::data(std::move(b))));
    }
    ch.push(Watermark{kBatches});
    ch.close();
  });
  std::int64_t expected = 0;
  bool in_order = true;
  while (auto e = ch.pop()) {
    if (!e->is_data()) break;
    in_order = in_order && e->batch().records[0].value == expected;
    ++expected;
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(expected, kBatches);
  EXPECT_FALSE(ch.pop());
  const auto s = budget->stats();
  EXPECT_EQ(s.used, 0u);
  EXPECT_EQ(s.by_category[static_cast<int>(MemoryCategory::Queue)], 0u);
  EXPECT_GT(s.peak, 0u);
  EXPECT_LE(s.peak, 64 * (120 + sizeof(Record<std::int64_t>)));
}

}  // namespace
}  // namespace rivul
