// The state time-to-live tracker: its parameters, deadlines in event and
// processing time, the deadline slot it flushes and restores, its gauges and
// its memory charge.
#include "sql_ops/state_ttl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "common/scoped_env.h"
#include "common/wait.h"
#include "memory/memory_budget.h"
#include "metrics/metrics_registry.h"
#include "state/in_memory_state_backend.h"

namespace rivul::sql {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kTtlMax = std::numeric_limits<std::int64_t>::max();
// The gauge names read below spell this id out as op_id="42", so both must change together.
constexpr OperatorId kTtlOp{42};

// Puts the due keys in a fixed order, so that tests with several of them do not depend on the
// order expired() lists them in.
std::vector<std::string> sorted(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

struct Gauges {
  std::int64_t tracked, expired;
  bool operator==(const Gauges&) const = default;
};
Gauges gauges(MetricsRegistry& m) {
  return {m.gauge("rivul_state_ttl_tracked_keys{op_id=\"42\"}").value(),
          m.gauge("rivul_state_ttl_expired_total{op_id=\"42\"}").value()};
}

// Reads back what a flush really wrote, as opposed to what the tracker holds in memory.
std::map<std::string, std::int64_t> stored(const StateTtlTracker::DeadlineSlot& slot) {
  std::map<std::string, std::int64_t> out;
  slot.scan([&](const std::string& k, const std::int64_t& v) { out[k] = v; });
  return out;
}

TEST(StateTtlParams, ReadFromTheOperatorParameters) {
  rivul::testing::ScopedEnv domain("TTL_TEST_DOMAIN", "processing_time");
  rivul::testing::ScopedEnv ttl("TTL_TEST_MS", "500");
  struct Case {
    std::map<std::string, std::string> params;
    std::int64_t ttl;
    bool event_time;
  };
  // The number is read as a leading integer: "30s" gives 30 and "1e3" gives 1, a leading space is
  // skipped, and text without digits or out of range gives 0. A negative value is passed on
  // unchanged. Only the exact, case-sensitive "processing_time" leaves event time.
  const Case cases[] = {
      {{}, 0, true},
      {{{"state_ttl_ms", "0"}}, 0, true},
      {{{"state_ttl_ms", "-5"}}, -5, true},
      {{{"state_ttl_ms", "abc"}}, 0, true},
      {{{"state_ttl_ms", "30s"}}, 30, true},
      {{{"state_ttl_ms", "1e3"}}, 1, true},
      {{{"state_ttl_ms", " 250"}}, 250, true},
      {{{"state_ttl_ms", "99999999999999999999"}}, 0, true},
      // The time-to-live is read as written: a reference is not a number.
      {{{"state_ttl_ms", "env://TTL_TEST_MS"}}, 0, true},
      {{{"state_ttl_domain", "processing_time"}}, 0, false},
      {{{"state_ttl_domain", "PROCESSING_TIME"}}, 0, true},
      {{{"state_ttl_domain", "processing"}}, 0, true},
      {{{"state_ttl_domain", "event_time"}}, 0, true},
      {{{"state_ttl_domain", ""}}, 0, true},
      {{{"state_ttl_domain", "env://TTL_TEST_DOMAIN"}}, 0, false},
  };
  for (const Case& c : cases) {
    plugin::BuildContext ctx;
    ctx.params = c.params;
    const auto [ttl_ms, event_time] = read_ttl_params(ctx);
    EXPECT_EQ(ttl_ms, c.ttl) << ::testing::PrintToString(c.params);
    EXPECT_EQ(event_time, c.event_time) << ::testing::PrintToString(c.params);
  }
}

// Event time, a time-to-live of 1000: a key touched before any clock waits
// for the first watermark; touches after timestamps arm at the largest seen;
// only changed deadlines are flushed; a repeated watermark checks nothing.
TEST(StateTtlTracker, EventTimeDeadlinesFromWatermarksAndTimestamps) {
  InMemoryStateBackend backend;
  StateTtlTracker::DeadlineSlot slot(backend, kTtlOp, "ttl", string_codec(), int64_codec());
  MetricsRegistry metrics;
  StateTtlTracker t(1000, true);

  // No watermark or timestamp has been seen, so there is no time to count from; the key waits and
  // is not yet among the tracked ones.
  t.touch("k1");  // a row without a timestamp
  EXPECT_EQ(t.tracked_keys(), 0u);

  // The waiting k1 is armed at 5000 + 1000 = 6000, which is why the gauge below shows one tracked
  // key.
  ASSERT_TRUE(t.advance_watermark(5000));
  EXPECT_TRUE(t.expired().empty());
  t.report_metrics(kTtlOp.value(), &metrics);
  EXPECT_EQ(gauges(metrics), (Gauges{1, 0}));

  t.observe_event_time(7000);
  t.observe_event_time(7200);
  // Both keys arm at 7200 + 1000 = 8200; for k1 this replaces the 6000 it got from the watermark.
  t.touch("k2");
  t.touch("k1");
  t.flush(slot);
  EXPECT_EQ(stored(slot), (std::map<std::string, std::int64_t>{{"k1", 8200}, {"k2", 8200}}));

  ASSERT_TRUE(t.advance_watermark(8000));
  EXPECT_TRUE(t.expired().empty());

  // A deadline equal to the watermark is already due.
  ASSERT_TRUE(t.advance_watermark(8200));
  const std::vector<std::string> due = t.expired();
  EXPECT_EQ(sorted(due), (std::vector<std::string>{"k1", "k2"}));
  for (const std::string& key : due) {
    // The owner erases the stored deadline itself, since forget() clears only the tracker and a
    // later flush does not remove the entry from the slot.
    slot.erase(key);
    t.forget(key);
  }
  t.report_metrics(kTtlOp.value(), &metrics);
  EXPECT_EQ(gauges(metrics), (Gauges{0, 2}));

  // Only a watermark that moves forward asks for a check; a repeated or an older one returns
  // false.
  EXPECT_FALSE(t.advance_watermark(8200));
  EXPECT_FALSE(t.advance_watermark(100));
  EXPECT_TRUE(t.expired().empty());
}

// A change made after later records were observed arms from the largest
// time seen as of the change, never below the watermark.
TEST(StateTtlTracker, AChangeAsOfAnEarlierTimeArmsFromThatTime) {
  InMemoryStateBackend backend;
  StateTtlTracker::DeadlineSlot slot(backend, kTtlOp, "ttl", string_codec(), int64_codec());
  StateTtlTracker t(1000, true);
  EXPECT_EQ(t.max_seen(), std::numeric_limits<std::int64_t>::min());
  t.observe_event_time(1000);
  // Taken before 1900 is observed, so a touch given this value arms as if that later record had
  // not been seen.
  const std::int64_t seen = t.max_seen();
  t.observe_event_time(1900);
  t.touch("early", seen);
  t.touch("late");
  ASSERT_TRUE(t.advance_watermark(1500));
  // The earlier time 1000 lies below the watermark 1500, so the deadline counts from the
  // watermark: 1500 + 1000 = 2500. Counted from 1000 it would be 2000.
  t.touch("under the watermark", seen);
  t.flush(slot);
  EXPECT_EQ(stored(slot), (std::map<std::string, std::int64_t>{
                              {"early", 2000}, {"late", 2900}, {"under the watermark", 2500}}));
}

TEST(StateTtlTracker, DeadlinesAtTheEdges) {
  {
    SCOPED_TRACE("a key touched with a later deadline before the first watermark keeps it");
    StateTtlTracker t(1000, true);
    t.touch("k");  // waits
    t.observe_event_time(9000);
    t.touch("k");  // 10000
    // Arming the waiting keys would give k 500 + 1000 = 1500, but the later 10000 from its second
    // touch must win, or k would already be due at 9999.
    ASSERT_TRUE(t.advance_watermark(500));
    EXPECT_TRUE(t.expired().empty());
    ASSERT_TRUE(t.advance_watermark(9999));
    EXPECT_TRUE(t.expired().empty());
    ASSERT_TRUE(t.advance_watermark(10000));
    EXPECT_EQ(t.expired(), std::vector<std::string>{"k"});
  }
  {
    SCOPED_TRACE("a deadline past the range never expires");
    StateTtlTracker t(kTtlMax - 10, true);
    t.observe_event_time(100);
    // 100 + (kTtlMax - 10) does not fit in 64 bits. A wrapped sum would be negative and due at
    // once; instead the key stays tracked and is not due even at a watermark of kTtlMax.
    t.touch("k");
    ASSERT_TRUE(t.advance_watermark(kTtlMax - 1));
    EXPECT_TRUE(t.expired().empty());
    ASSERT_TRUE(t.advance_watermark(kTtlMax));
    EXPECT_TRUE(t.expired().empty());
    EXPECT_EQ(t.tracked_keys(), 1u);
  }
  {
    SCOPED_TRACE("a key the owner does not forget stays due; a touch moves it on");
    StateTtlTracker t(10, true);
    t.observe_event_time(0);
    t.touch("a");
    t.touch("b");
    ASSERT_TRUE(t.advance_watermark(10));
    EXPECT_EQ(sorted(t.expired()), (std::vector<std::string>{"a", "b"}));
    t.forget("a");
    // b is listed again without a new watermark, so an owner that stops halfway through its due
    // keys can pick up the rest later.
    EXPECT_EQ(t.expired(), std::vector<std::string>{"b"});
    t.observe_event_time(50);
    // 50 + 10 = 60 lies past the watermark of 10, so b is no longer due.
    t.touch("b");  // 60
    EXPECT_TRUE(t.expired().empty());
    ASSERT_TRUE(t.advance_watermark(60));
    EXPECT_EQ(t.expired(), std::vector<std::string>{"b"});
    t.forget("never held");
    // Keys have been listed four times by now, yet the count is 2, so asking again does not raise
    // it. Forgetting a key that was not held does no harm.
    EXPECT_EQ(t.expired_count(), 2u);
  }
  {
    SCOPED_TRACE("off: nothing is tracked, nothing reported");
    MetricsRegistry metrics;
    // A time-to-live of 0 turns the tracker off: touches are ignored, the watermark asks for no
    // check, and no gauge is even created.
    StateTtlTracker t(0, true);
    t.observe_event_time(5);
    t.touch("k");
    EXPECT_FALSE(t.advance_watermark(100));
    EXPECT_TRUE(t.expired().empty());
    t.report_metrics(kTtlOp.value(), &metrics);
    EXPECT_TRUE(metrics.snapshot().gauges.empty());
  }
}

// Deadlines come back from the slot; a key restored without one takes the
// first watermark's; an entry that does not decode fails the restore.
TEST(StateTtlTracker, RestoresTheDeadlineSlot) {
  InMemoryStateBackend backend;
  StateTtlTracker::DeadlineSlot slot(backend, kTtlOp, "ttl", string_codec(), int64_codec());
  slot.put("early", 300);
  slot.put("late", 5000);
  StateTtlTracker t(1000, true);
  t.restore(slot);
  t.track_restored("late");     // has its deadline: left alone
  t.track_restored("no deadline");
  // Only the two keys with stored deadlines count; "no deadline" is still waiting.
  EXPECT_EQ(t.tracked_keys(), 2u);
  // The watermark makes early (300) due and arms "no deadline" at 400 + 1000 = 1400. That is why
  // the count is still 2 after early is forgotten.
  ASSERT_TRUE(t.advance_watermark(400));
  EXPECT_EQ(t.expired(), std::vector<std::string>{"early"});
  t.forget("early");
  EXPECT_EQ(t.tracked_keys(), 2u);
  t.flush(slot);  // only the key armed by the watermark changed
  // early is still stored because it was forgotten without being erased from the slot.
  EXPECT_EQ(stored(slot), (std::map<std::string, std::int64_t>{{"early", 300}, {"late", 5000}, {"no deadline", 1400}}));
  ASSERT_TRUE(t.advance_watermark(5000));
  EXPECT_EQ(sorted(t.expired()), (std::vector<std::string>{"late", "no deadline"}));

  // Seven bytes where a deadline takes eight.
  std::string damaged;
  // The raw key is encoded as the slot would do it and the value is written straight to the
  // backend, because a put through the slot's codec would always write eight bytes.
  StateTtlTracker::DeadlineSlot(backend, kTtlOp, "ttl", string_codec(), int64_codec()).encode_key_into("cut\x01", damaged);
  backend.put(kTtlOp, damaged, std::string(7, '\0'));
  StateTtlTracker again(1000, true);
  try {
    again.restore(slot);
    ADD_FAILURE() << "a damaged deadline was restored";
  } catch (const std::runtime_error& e) {
    // The message shows the control byte of the key in escaped form, as \x01.
    EXPECT_STREQ(e.what(), "SQL_STATE_ERROR: slot 'ttl' holds an entry that does not decode (key 'cut\\x01')");
  }
}

TEST(StateTtlTracker, ProcessingTimeChecksEveryWatermarkAgainstTheWallClock) {
  StateTtlTracker t(5, false);
  t.touch("k");
  // Tracked at once, unlike in event time, because the wall clock is there from the start.
  EXPECT_EQ(t.tracked_keys(), 1u);
  EXPECT_TRUE(t.advance_watermark(0));
  // The same watermark asks for a check again, since the wall clock may have moved while the
  // watermark stood still.
  EXPECT_TRUE(t.advance_watermark(0));
  // The poll calls only expired(), so the key must fall due by the clock without a further
  // watermark. The two seconds are an upper limit for a time-to-live of 5 ms.
  EXPECT_TRUE(rivul::testing::wait_until([&] { return t.expired() == std::vector<std::string>{"k"}; }, 2s));
}

// The bookkeeping is charged to the owner's budget and released with the key;
// a budget too small refuses the charge.
TEST(StateTtlTracker, ChargesTheBudget) {
  auto budget = std::make_shared<MemoryBudget>(1 << 20, "op");
  {
    StateTtlTracker t(1000, true);
    t.bind(budget);
    // A key still waiting for its first clock is charged too, so rows arriving before any
    // watermark cannot pile up outside the budget.
    t.touch("waiting");
    const std::uint64_t pending = budget->used();
    EXPECT_GT(pending, 0u);
    t.observe_event_time(1);
    t.touch(std::string(100, 'x'));
    EXPECT_GT(budget->used(), pending);
    t.forget(std::string(100, 'x'));
    // Forgetting must give back exactly what the touch charged; a remainder would add up as keys
    // come and go.
    EXPECT_EQ(budget->used(), pending);
  }
  // The key "waiting" was not forgotten, so its charge is released by the tracker's destructor at
  // the end of the block.
  EXPECT_EQ(budget->used(), 0u);

  StateTtlTracker t(1000, true);
  t.bind(std::make_shared<MemoryBudget>(100, "tiny"));
  // With a time observed, the touch below arms a deadline directly instead of waiting. Its key of
  // 200 characters alone exceeds the budget of 100.
  t.observe_event_time(1);
  EXPECT_THROW(t.touch(std::string(200, 'y')), MemoryLimitExceeded);
}

}  // namespace
}  // namespace rivul::sql
