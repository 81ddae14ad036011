/*
 * Pins how timers are held, fired, stored and read back. Processing-time and event-time timers sit
 * in two sets of (time, key) pairs; a poll hands the due ones to a callback, and collect gathers
 * them so that the whole sequence can be compared. The storage tests take the bytes from serialize
 * to restore_from, first directly and then through a map backend under an operator id, with
 * key-group filtering and a legacy key. Refused input has to leave the target's timers as they
 * were.
 */
#include "runtime/base/timer_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace rivul {
namespace {

using Fired = std::vector<std::pair<std::int64_t, std::string>>;

// The callback refers to out rather than copying it, so out has to outlive the poll it is passed
// to.
TimerService::Callback collect(Fired& out) {
  return [&out](std::int64_t t, const std::string& k) { out.emplace_back(t, k); };
}

std::vector<std::byte> bytes(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int b : v) out.push_back(std::byte(b));
  return out;
}

// Due means at or before the time polled: -4 fires nothing, 5 fires the timers at -3 and 5. Times
// may be negative, and keys of one time come out sorted, though b was registered before a.
TEST(TimerService, PollsDueTimersInTimeThenKeyOrder) {
  TimerService ts;
  ts.register_processing_time_timer(5, "b");
  ts.register_processing_time_timer(5, "a");
  ts.register_processing_time_timer(-3, "neg");
  ts.register_processing_time_timer(10, "k");
  ts.register_processing_time_timer(10, "k");
  EXPECT_EQ(ts.next_processing_time(), -3);
  Fired fired;
  EXPECT_EQ(ts.poll_due(-4, collect(fired)), 0u);
  EXPECT_EQ(ts.poll_due(5, collect(fired)), 3u);
  EXPECT_EQ(fired, (Fired{{-3, "neg"}, {5, "a"}, {5, "b"}}));
  fired.clear();
  EXPECT_EQ(ts.poll_due(10, collect(fired)), 1u);  // registered twice, held once
  EXPECT_FALSE(ts.next_processing_time());
}

// This callback registers x on each call, so a poll that also took timers added meanwhile would
// not end. A timer added for the time being polled waits, then counts as due in the next poll at
// 7.
TEST(TimerService, TimersRegisteredByACallbackFireOnTheNextPoll) {
  TimerService ts;
  ts.register_processing_time_timer(7, "a");
  Fired fired;
  ts.poll_due(7, [&](std::int64_t t, const std::string& k) {
    fired.emplace_back(t, k);
    ts.register_processing_time_timer(7, "x");
  });
  EXPECT_EQ(fired, (Fired{{7, "a"}}));
  fired.clear();
  EXPECT_EQ(ts.poll_due(7, collect(fired)), 1u);
  EXPECT_EQ(fired, (Fired{{7, "x"}}));
}

// There is no watermark until the first event-time poll. After that it is the highest time polled:
// 5, then 12, and the poll at 3 leaves it at 12.
TEST(TimerService, EventTimeRaisesTheWatermarkOnly) {
  TimerService ts;
  EXPECT_FALSE(ts.current_watermark());
  ts.register_event_time_timer(10, "a");
  ts.register_event_time_timer(12, "b");
  ts.register_processing_time_timer(1, "p");
  Fired fired;
  EXPECT_EQ(ts.poll_due_event_time(5, collect(fired)), 0u);
  EXPECT_EQ(ts.current_watermark(), 5);
  EXPECT_EQ(ts.poll_due_event_time(12, collect(fired)), 2u);
  EXPECT_EQ(ts.poll_due_event_time(3, collect(fired)), 0u);
  EXPECT_EQ(ts.current_watermark(), 12);
  EXPECT_EQ(fired, (Fired{{10, "a"}, {12, "b"}}));
  EXPECT_EQ(ts.processing_timers().size(), 1u);  // event time never fires processing timers
}

// Keys of one time registered in any order, repeated apart or not, or going
// back to an earlier time: the serialized form and the firing are those of
// the same timers registered once each in (time, key) order.
TEST(TimerService, KeysOfATimeAreHeldOnceInKeyOrderWhateverTheRegistrationOrder) {
  // Gives n timers of time 4 with three distinct keys: c for every third i, otherwise b for even
  // and a for odd. Registering 300 of them must leave three.
  const auto alternating = [](int n) {
    Fired out;
    for (int i = 0; i < n; ++i) out.emplace_back(4, i % 3 == 0 ? "c" : i % 2 == 0 ? "b" : "a");
    return out;
  };
  struct Case {
    Fired registered;
    Fired ordered;
  };
  const std::vector<Case> cases = {
      {{{5, "b"}, {5, "a"}, {5, "b"}, {5, "c"}, {5, "a"}}, {{5, "a"}, {5, "b"}, {5, "c"}}},
      {{{5, "b"}, {7, "a"}, {5, "a"}, {7, "a"}, {5, "b"}}, {{5, "a"}, {5, "b"}, {7, "a"}}},
      {{{9, "x"}, {3, "y"}, {9, "a"}, {3, "y"}, {6, ""}}, {{3, "y"}, {6, ""}, {9, "a"}, {9, "x"}}},
      {{{1, "ab"}, {1, "a"}, {1, "abc"}, {1, "ab"}}, {{1, "a"}, {1, "ab"}, {1, "abc"}}},
      // Repeats apart by the hundred: sorted out while they come in, too.
      {alternating(300), {{4, "a"}, {4, "b"}, {4, "c"}}},
  };
  for (const Case& tc : cases) {
    TimerService ts;
    // Gets the distinct timers in sorted order, the state the other service must end up equal to.
    TimerService reference;
    for (const auto& [t, k] : tc.registered) {
      ts.register_event_time_timer(t, k);
      ts.register_processing_time_timer(t, k);
    }
    for (const auto& [t, k] : tc.ordered) {
      reference.register_event_time_timer(t, k);
      reference.register_processing_time_timer(t, k);
    }
    // Equal bytes show that neither repeats nor registration order reach the stored form.
    EXPECT_EQ(ts.serialize(), reference.serialize());
    TimerService restored;
    ASSERT_TRUE(restored.restore_from(ts.serialize(), nullptr));
    // A registration after the read goes in beside the sorted keys.
    ts.register_event_time_timer(tc.ordered.front().first, tc.ordered.front().second);
    Fired fired;
    // The timer registered again just above must not add to the count: the first case still fires
    // three, a, b and c. Event timers are polled here and processing timers on the restored
    // service, so both sets are covered.
    EXPECT_EQ(ts.poll_due_event_time(tc.ordered.back().first, collect(fired)), tc.ordered.size());
    EXPECT_EQ(fired, tc.ordered);
    fired.clear();
    EXPECT_EQ(restored.poll_due(tc.ordered.back().first, collect(fired)), tc.ordered.size());
    EXPECT_EQ(fired, tc.ordered);
  }
}

TEST(TimerService, ClockOverridesSystemTime) {
  TimerService ts;
  using namespace std::chrono;
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(ts.current_processing_time(), before);
  ts.clock = [] { return std::int64_t{42}; };
  EXPECT_EQ(ts.current_processing_time(), 42);
}

TEST(TimerService, SerializedForm) {
  TimerService ts;
  ts.register_processing_time_timer(5, "a");
  // The bytes are written out because a round trip alone would still pass if writer and reader
  // changed layout together, while state already stored would stop loading.
  EXPECT_EQ(ts.serialize(), bytes({1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x61, 0, 0, 0, 0}));

  ts.register_processing_time_timer(-1, "");
  ts.register_event_time_timer(1LL << 40, "abc");
  // The length is given because the key begins with a zero byte, which would end a C string.
  ts.register_event_time_timer(3, std::string("\0\xff", 2));
  TimerService back;
  // Must be gone after the restore, which replaces the timers held instead of adding to them.
  back.register_processing_time_timer(99, "discarded");
  ASSERT_TRUE(back.restore_from(ts.serialize(), nullptr));
  EXPECT_EQ(back.processing_timers(), ts.processing_timers());
  EXPECT_EQ(back.event_timers(), ts.event_timers());

  // Trailing bytes are ignored.
  auto more = ts.serialize();
  more.push_back(std::byte{7});
  ASSERT_TRUE(back.restore_from(more, nullptr));
  EXPECT_EQ(back.event_timers(), ts.event_timers());
}

TEST(TimerService, RestoreFiltersAndRefusesTruncatedInput) {
  TimerService src;
  src.register_processing_time_timer(1, "keep");
  src.register_processing_time_timer(2, "drop");
  src.register_event_time_timer(3, "keep");
  src.register_event_time_timer(3, "drop");
  const auto stored = src.serialize();

  TimerService ts;
  // The predicate goes by key and applies to both sets, so one drop is left out of each.
  ASSERT_TRUE(ts.restore_from(stored, [](const std::string& k) { return k == "keep"; }));
  EXPECT_EQ(ts.processing_timers(), (TimerService::TimerSet{{1, "keep"}}));
  EXPECT_EQ(ts.event_timers(), (TimerService::TimerSet{{3, "keep"}}));

  // Any cut, including one inside the event list, changes nothing.
  for (std::size_t n = 0; n < stored.size(); ++n) {
    std::vector<std::byte> cut(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(n));
    // With a null filter, a restore that got through would leave two timers per set. A size of one
    // shows that nothing was taken over, not even from a processing list that was still whole.
    EXPECT_FALSE(ts.restore_from(cut, nullptr)) << n;
    EXPECT_EQ(ts.processing_timers().size(), 1u);
    EXPECT_EQ(ts.event_timers().size(), 1u);
  }
  // A count that promises more than the bytes hold.
  EXPECT_FALSE(ts.restore_from(bytes({0xff, 0xff, 0xff, 0xff}), nullptr));
}

}  // namespace
}  // namespace rivul

#include "state/state_backend.h"
#include "support/map_backend.h"

namespace rivul {
namespace {

TEST(TimerServiceState, SnapshotAndRestoreThroughTheBackend) {
  testing::MapBackend backend;
  TimerService ts;
  ts.register_processing_time_timer(5, "a");
  ts.register_event_time_timer(9, "abc");
  detail::snapshot_timer_service(ts, backend, 7, "");
  const std::string key = std::string("\xff", 1) + "__rivul_timers";
  ASSERT_EQ(backend.entries.count({7, key}), 1u);
  EXPECT_EQ(backend.entries.size(), 1u);

  TimerService full;
  detail::restore_timer_service(full, backend, 7, "", KeyGroupRange{0, 128});
  EXPECT_EQ(full.processing_timers(), ts.processing_timers());
  EXPECT_EQ(full.event_timers(), ts.event_timers());

  // Key groups: "a" is 12, "abc" is 75, so [0, 64) keeps only "a".
  EXPECT_EQ(key_group_of("a"), 12);
  EXPECT_EQ(key_group_of("abc"), 75);
  EXPECT_EQ(key_group_of(""), 37);
  TimerService half;
  detail::restore_timer_service(half, backend, 7, "", KeyGroupRange{0, 64});
  EXPECT_EQ(half.processing_timers(), (TimerService::TimerSet{{5, "a"}}));
  EXPECT_TRUE(half.event_timers().empty());

  // Another operator id or suffix holds nothing: the service keeps its timers.
  TimerService other;
  other.register_processing_time_timer(1, "mine");
  detail::restore_timer_service(other, backend, 8, "", KeyGroupRange{});
  detail::restore_timer_service(other, backend, 7, "/side", KeyGroupRange{});
  EXPECT_EQ(other.processing_timers().size(), 1u);
}

TEST(TimerServiceState, EmptyServiceErasesBothLocationsAndLegacyKeyIsRead) {
  testing::MapBackend backend;
  TimerService ts;
  ts.register_processing_time_timer(3, "k");
  const auto stored = ts.serialize();
  backend.put(4, "__rivul_timers", std::string(reinterpret_cast<const char*>(stored.data()), stored.size()));

  TimerService legacy;
  // Nothing is stored under the prefixed key yet, so the timers come from the legacy one.
  detail::restore_timer_service(legacy, backend, 4, "", KeyGroupRange{});
  EXPECT_EQ(legacy.processing_timers(), ts.processing_timers());

  detail::snapshot_timer_service(ts, backend, 4, "");
  EXPECT_EQ(backend.entries.size(), 2u);  // the legacy entry stays while timers exist
  // An empty service has to remove the legacy entry too. If it stayed, the next restore would fall
  // back on it and bring back timers that are no longer held.
  detail::snapshot_timer_service(TimerService{}, backend, 4, "");
  EXPECT_TRUE(backend.entries.empty());
  TimerService fresh;
  detail::restore_timer_service(fresh, backend, 4, "", KeyGroupRange{});
  EXPECT_TRUE(fresh.processing_timers().empty());
}

TEST(TimerServiceState, TruncatedStoredTimersFailTheRestore) {
  testing::MapBackend backend;
  TimerService ts;
  ts.register_event_time_timer(3, "key");
  auto stored = ts.serialize();
  // Cuts the 23 stored bytes to the 22 that the message reports.
  stored.pop_back();
  backend.put(42, std::string("\xff", 1) + "__rivul_timers",
              std::string(reinterpret_cast<const char*>(stored.data()), stored.size()));
  TimerService target;
  target.register_processing_time_timer(1, "kept");
  try {
    detail::restore_timer_service(target, backend, 42, "", KeyGroupRange{});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "timer restore failed for operator 42: stored timers \"__rivul_timers\" are truncated (22 bytes)");
  }
  EXPECT_EQ(target.processing_timers().size(), 1u);
}

}  // namespace
}  // namespace rivul
