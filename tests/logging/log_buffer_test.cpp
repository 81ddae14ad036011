/*
 * Checks LogBuffer as a fixed-size ring of log records: push overwrites the oldest entry once the
 * ring is full, and tail returns the matching records oldest first. Two small helpers build
 * records and reduce a result to its message texts, so expectations can be written as lists of
 * strings. The tests that push records use a ring of their own, except the last, which uses the
 * process-wide instance that keeps its contents between tests.
 */
#include "logging/log_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rivul {
namespace {

LogRecord rec(std::int64_t ts, std::string level, std::string source, std::string message) {
  return LogRecord{ts, std::move(level), std::move(source), std::move(message)};
}

std::vector<std::string> messages(const std::vector<LogRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.message);
  return out;
}

TEST(LogBuffer, ZeroCapacityHoldsOnlyTheLastRecord) {
  // A capacity of zero behaves as one: the second push replaces the first record.
  LogBuffer ring(0);
  ring.push(rec(1, "info", "a", "first"));
  ring.push(rec(2, "info", "a", "second"));
  EXPECT_EQ(messages(ring.tail(10, "", 0, "")), std::vector<std::string>{"second"});
}

TEST(LogBuffer, WrapsAroundKeepingTheNewestOldestFirst) {
  LogBuffer ring(1024);
  EXPECT_TRUE(ring.tail(10, "", 0, "").empty());
  for (int i = 0; i < 1030; ++i) ring.push(rec(i + 1, "info", "s", std::to_string(i)));

  auto all = ring.tail(2000, "", 0, "");
  ASSERT_EQ(all.size(), 1024u);
  // 1030 pushes into 1024 slots lose the first 6, so index 0 holds message "6", which was pushed
  // with timestamp 6 + 1 = 7.
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].message, std::to_string(i + 6));
    EXPECT_EQ(all[i].ts_ms, static_cast<std::int64_t>(i + 7));
  }
  EXPECT_EQ(messages(ring.tail(3, "", 0, "")), (std::vector<std::string>{"1027", "1028", "1029"}));
  EXPECT_TRUE(ring.tail(0, "", 0, "").empty());
}

TEST(LogBuffer, TailFilters) {
  LogBuffer ring(16);
  ring.push(rec(10, "debug", "worker.commit", "d"));
  ring.push(rec(20, "info", "coordinator.worker", "i"));
  ring.push(rec(30, "warn", "worker.heartbeat", "w"));
  ring.push(rec(40, "error", "sink.2pc", "e"));
  ring.push(rec(50, "notice", "worker", "n"));  // unknown words rank as info
  ring.push(rec(60, "ERROR", "worker.commit", "E"));  // ranks are case-sensitive

  struct Case {
    std::uint64_t max;
    std::string min_level;
    std::int64_t since;
    std::string prefix;
    std::vector<std::string> expected;
  };
  // An empty min_level turns the level filter off, which is why "d" survives there although
  // level_rank_("") is 1, the same as info. max applies to the matches, not to the raw tail: in
  // the last row the newest record is "E", ranked below warn, yet "w" is still found.
  const std::vector<Case> cases = {
      {100, "", 0, "", {"d", "i", "w", "e", "n", "E"}},
      {100, "warn", 0, "", {"w", "e"}},
      {100, "error", 0, "", {"e"}},
      {100, "info", 0, "", {"i", "w", "e", "n", "E"}},
      {100, "verbose", 0, "", {"i", "w", "e", "n", "E"}},
      {100, "debug", 0, "", {"d", "i", "w", "e", "n", "E"}},
      {100, "", 30, "", {"e", "n", "E"}},  // strictly after since
      {100, "", -5, "", {"d", "i", "w", "e", "n", "E"}},
      {100, "", 0, "worker.", {"d", "w", "E"}},
      {100, "", 0, "worker", {"d", "w", "n", "E"}},
      {2, "", 0, "worker.", {"w", "E"}},
      {1, "warn", 15, "worker.", {"w"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("min_level=" + c.min_level + " since=" + std::to_string(c.since) + " prefix=" + c.prefix +
                 " max=" + std::to_string(c.max));
    EXPECT_EQ(messages(ring.tail(c.max, c.min_level, c.since, c.prefix)), c.expected);
  }
}

TEST(LogBuffer, DistinctSourcesAreSortedAndUnique) {
  LogBuffer ring(2);
  ring.push(rec(1, "info", "gone", "x"));
  ring.push(rec(1, "info", "b", "x"));
  ring.push(rec(1, "info", "a", "x"));
  // The third push evicted "gone" and its source with it. The next "b" evicts the older "b",
  // leaving the same two sources.
  EXPECT_EQ(ring.distinct_sources(), (std::vector<std::string>{"a", "b"}));
  ring.push(rec(1, "info", "b", "x"));
  EXPECT_EQ(ring.distinct_sources(), (std::vector<std::string>{"a", "b"}));
}

TEST(LogBuffer, LevelRanks) {
  EXPECT_EQ(LogBuffer::level_rank_("debug"), 0);
  EXPECT_EQ(LogBuffer::level_rank_("info"), 1);
  EXPECT_EQ(LogBuffer::level_rank_("warn"), 2);
  EXPECT_EQ(LogBuffer::level_rank_("error"), 3);
  EXPECT_EQ(LogBuffer::level_rank_("Warn"), 1);
  EXPECT_EQ(LogBuffer::level_rank_(""), 1);
}

TEST(LogBuffer, GlobalRingKeepsTheLast1024Records) {
  LogBuffer& ring = LogBuffer::global();
  EXPECT_EQ(&ring, &LogBuffer::global());
  // Pushing more records than the ring holds displaces whatever other tests left there, so the
  // result does not depend on test order.
  for (int i = 0; i < 1030; ++i) ring.push(rec(1, "info", "ring.test", std::to_string(i)));
  auto all = ring.tail(5000, "", 0, "");
  ASSERT_EQ(all.size(), 1024u);
  EXPECT_EQ(all.front().message, "6");
  EXPECT_EQ(all.back().message, "1029");
}

}  // namespace
}  // namespace rivul
