#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace rivul {

// One log message as kept by the ring.
struct LogRecord {
  std::int64_t ts_ms = 0;  // wall clock, milliseconds since the Unix epoch
  std::string level;       // "debug", "info", "warn" or "error"
  std::string source;      // logger name: category, operator or root name
  std::string message;     // text without the line pattern
};

// A bounded ring of the most recent log records. The process-wide instance
// receives every record, from configured loggers and from fallback lines.
class LogBuffer {
 public:
  explicit LogBuffer(std::uint64_t capacity);

  void push(LogRecord record);

  // Records held, oldest first, filtered: level rank at least that of
  // min_level (no filter when empty), ts_ms > since when since >= 1, source
  // starting with source_prefix. At most the newest max records.
  std::vector<LogRecord> tail(std::uint64_t max, std::string_view min_level, std::int64_t since,
                              std::string_view source_prefix) const;

  // The distinct sources held, sorted bytewise.
  std::vector<std::string> distinct_sources() const;

  // "debug" 0, "warn" 2, "error" 3, any other text 1.
  static int level_rank_(std::string_view level);

  // The process-wide ring of the last 1024 records.
  static LogBuffer& global();

 private:
  mutable std::mutex mu_;
  std::vector<LogRecord> slots_;
  std::uint64_t capacity_;
  std::uint64_t head_ = 0;
  std::uint64_t count_ = 0;
};

}  // namespace rivul
