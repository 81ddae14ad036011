/*
 * Checks what the logging dead-letter queue writes for bad records and how it limits the number of
 * lines per time window. The fixture gives the queue a logger that stores lines in memory and a
 * clock that moves only when a test sets it, so window edges are hit to the millisecond without
 * sleeping.
 */
#include "runtime/dead_letter.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rivul {
namespace {

struct Line {
  std::string source;
  spdlog::level::level_enum level;
  std::string message;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Line> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The name and payload in the message are views that are valid only during this call, so they
    // are copied into strings.
    lines.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                     std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
};

class DeadLetterQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<CaptureSink>();
    logger = std::make_shared<spdlog::logger>("job", sink);
    // Lets every level through, so the level checks see what the queue chose.
    logger->set_level(spdlog::level::trace);
  }
  LoggingDeadLetterQueue make_queue() {
    // The limits are 100 lines per window of 1000 ms and 512 payload bytes. The clock reads `now`
    // at each call, so at() also moves time for a queue that already exists. The fixture keeps
    // ownership of the logger.
    return LoggingDeadLetterQueue(logger.get(), 100, 1000, 512, [this] { return now; });
  }
  void at(int ms) { now = std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms)); }

  std::shared_ptr<CaptureSink> sink;
  std::shared_ptr<spdlog::logger> logger;
  std::chrono::steady_clock::time_point now{};
};

TEST_F(DeadLetterQueueTest, RateLimitsPerWindowAndSummarisesTheSuppressed) {
  auto q = make_queue();
  const BadRecord late{"{\"a\":1}", "late record dropped: window fired and purged", "sql_window", "operator", ""};
  at(0);
  for (int i = 0; i < 100; ++i) q.report(late);
  // Still inside the window opened at 0, so of 137 reports 100 are written and 37 only counted.
  at(999);
  for (int i = 0; i < 37; ++i) q.report(late);
  ASSERT_EQ(sink->lines.size(), 100u);
  EXPECT_EQ(sink->lines[0].source, "dlq:sql_window");
  EXPECT_EQ(sink->lines[0].level, spdlog::level::warn);
  EXPECT_EQ(sink->lines[0].message,
            "bad record [operator]: late record dropped: window fired and purged | payload={\"a\":1}");

  at(1000);  // the window lasts 1000 ms from its first report
  q.report(late);
  // The first report of the new window writes two lines: the summary of the old window, then the
  // record itself.
  ASSERT_EQ(sink->lines.size(), 102u);
  EXPECT_EQ(sink->lines[100].source, "dlq");
  EXPECT_EQ(sink->lines[100].level, spdlog::level::warn);
  EXPECT_EQ(sink->lines[100].message, "suppressed 37 further bad record(s) in the last window (rate limit)");
  EXPECT_EQ(sink->lines[101].source, "dlq:sql_window");

  // A window that suppressed nothing opens the next one without a summary.
  at(5000);
  q.report(late);
  ASSERT_EQ(sink->lines.size(), 103u);
  EXPECT_EQ(sink->lines[102].source, "dlq:sql_window");
}

TEST_F(DeadLetterQueueTest, FormatsPresentFieldsAndCutsLongPayloads) {
  auto q = make_queue();
  struct Case {
    BadRecord record;
    std::string source;
    std::string message;
  };
  const std::string p512(512, 'x');
  // One byte over the limit, the shortest payload that gets cut. The suffix states the full size,
  // not the part removed.
  const std::string p513 = p512 + "y";
  // Empty fields vanish together with their punctuation. The five reports stay under the rate
  // limit, so each gives one line.
  const Case cases[] = {
      {{"", "", "", "", ""}, "dlq", "bad record"},
      {{"P", "", "", "", ""}, "dlq", "bad record | payload=P"},
      {{p512, "", "src", "", ""}, "dlq:src", "bad record | payload=" + p512},
      {{p513, "", "src", "", ""}, "dlq:src", "bad record | payload=" + p512 + "...(513 bytes)"},
      {{"", "boom", "o", "source", "line 7"}, "dlq:o", "bad record [source] at line 7: boom"},
  };
  for (const auto& c : cases) q.report(c.record);
  ASSERT_EQ(sink->lines.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(sink->lines[i].source, cases[i].source) << i;
    EXPECT_EQ(sink->lines[i].message, cases[i].message) << i;
  }
}

}  // namespace
}  // namespace rivul
