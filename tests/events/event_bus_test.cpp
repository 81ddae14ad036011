/*
 * Exercises the event bus both as a local object and through the global one behind the events
 * functions. Callbacks append to a local vector or raise a counter, and the checks read these once
 * publish has returned, which works because delivery happens inside the publish call. The cases
 * cover ids, delivery order, callbacks that throw or call back into the bus, and publishing while
 * another thread subscribes and unsubscribes.
 */
#include "events/event_bus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace rivul {
namespace {

TEST(EventBus, IdsCountUpAndAreNeverReused) {
  EventBus bus;
  EXPECT_EQ(bus.subscribe_raw([](const Event&) {}), 0u);
  EXPECT_EQ(bus.subscribe_raw([](const Event&) {}), 1u);
  // Id 0 is free after this, yet the next subscription gets 2. The repeated and the unknown id
  // must leave the counter as it was.
  bus.unsubscribe(0);
  bus.unsubscribe(0);   // already gone
  bus.unsubscribe(99);  // never subscribed
  EXPECT_EQ(bus.subscribe_raw([](const Event&) {}), 2u);
}

TEST(EventBus, DeliversInSubscriptionOrderAndSurvivesFailingCallbacks) {
  EventBus bus;
  bus.publish(Event{1, "nobody.listens", "{}"});  // no subscribers: nothing happens

  std::vector<std::string> seen;
  bus.subscribe_raw([&](const Event& e) { seen.push_back("a:" + e.type + ":" + e.payload); });
  bus.subscribe_raw([](const Event&) { throw std::runtime_error("subscriber failed"); });
  bus.subscribe_raw([](const Event&) { throw 42; });  // not even a std::exception
  bus.subscribe_raw(EventBus::Callback{});            // holds no function
  const auto removed = bus.subscribe_raw([&](const Event&) { seen.push_back("removed"); });
  bus.subscribe_raw([&](const Event& e) { seen.push_back("b:" + std::to_string(e.ts_ms)); });
  bus.unsubscribe(removed);

  // Neither the two throwing callbacks nor the empty one may keep the event from the subscriber
  // behind them, so "b:7" still arrives.
  EXPECT_NO_THROW(bus.publish(Event{7, "coordinator.job_submitted", "{\"job_id\":1}"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"a:coordinator.job_submitted:{\"job_id\":1}", "b:7"}));
}

TEST(EventBus, CallbackThatUnsubscribesItselfSeesOnlyThatEvent) {
  EventBus bus;
  int calls = 0;
  std::uint64_t id = 0;
  // The id is known only once subscribe_raw returns, so the callback captures the variable by
  // reference and reads it when the event arrives.
  id = bus.subscribe_raw([&](const Event&) {
    ++calls;
    bus.unsubscribe(id);
  });
  bus.publish(Event{});
  bus.publish(Event{});
  EXPECT_EQ(calls, 1);
}

// Callbacks run outside the bus lock: one that publishes and subscribes
// again must not deadlock. A subscriber added during a publication misses it.
TEST(EventBus, CallbacksMayPublishAndSubscribe) {
  EventBus bus;
  std::vector<std::string> seen;
  bus.subscribe_raw([&](const Event& e) {
    seen.push_back("outer:" + e.type);
    // Without this return the nested publication would subscribe and publish again without end.
    if (e.type != "first") return;
    bus.subscribe_raw([&](const Event& inner) { seen.push_back("late:" + inner.type); });
    bus.publish(Event{0, "nested", ""});
  });
  // Publishing on another thread lets this one put a limit on the wait; get() then rethrows what
  // may have escaped the publication.
  auto done = std::async(std::launch::async, [&] { bus.publish(Event{0, "first", ""}); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "publish deadlocked";
  done.get();
  // The nested publication already sees the subscriber added just before it;
  // the outer one, begun earlier, does not deliver to it.
  EXPECT_EQ(seen, (std::vector<std::string>{"outer:first", "outer:nested", "late:nested"}));
}

TEST(EventBus, ConcurrentPublishersAndSubscribers) {
  EventBus bus;
  std::atomic<int> delivered{0};
  bus.subscribe_raw([&](const Event&) { delivered.fetch_add(1, std::memory_order_relaxed); });
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) bus.publish(Event{i, "t", ""});
    });
  // This thread keeps changing the subscriber list, which must not cost the permanent subscriber
  // one of its 3 * 2000 = 6000 events.
  threads.emplace_back([&] {
    for (int i = 0; i < kPerThread; ++i) bus.unsubscribe(bus.subscribe_raw([](const Event&) {}));
  });
  for (auto& th : threads) th.join();
  // The joins order the last increments before this load, so relaxed increments are enough.
  EXPECT_EQ(delivered.load(), 3 * kPerThread);
}

TEST(Events, PublishStampsWallClockMillisecondsOnGlobalBus) {
  std::vector<Event> seen;
  auto [bus, id] = events::subscribe([&](const Event& e) { seen.push_back(e); });
  EXPECT_EQ(bus, &EventBus::global());
  auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const auto before = now_ms();
  events::publish("coordinator.worker_registered", "{\"worker\":\"w1\"}");
  const auto after = now_ms();
  // Ends delivery before the second publication, so one event is expected. It also keeps the
  // global bus, which outlives this test, from calling a lambda that refers to the local vector.
  bus->unsubscribe(id);
  events::publish("coordinator.worker_lost", "{}");

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, "coordinator.worker_registered");
  EXPECT_EQ(seen[0].payload, "{\"worker\":\"w1\"}");
  EXPECT_GE(seen[0].ts_ms, before);
  EXPECT_LE(seen[0].ts_ms, after);
}

}  // namespace
}  // namespace rivul
