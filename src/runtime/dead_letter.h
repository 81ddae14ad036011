#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace spdlog {
class logger;
}

namespace rivul {

// A record an operator would not process, reported instead of failing the job.
struct BadRecord {
  std::string payload;
  std::string error;
  std::string origin;
  std::string stage;
  std::string location;
};

// Where operators report bad records. Implementations accept concurrent
// reports from several stage threads.
class DeadLetterQueue {
 public:
  virtual ~DeadLetterQueue() = default;
  virtual void report(const BadRecord& record) = 0;
};

// Writes each report as a warning of the operator log, at most
// `max_per_window` lines per window of `window_ms`; the next window opens with
// a summary of what the previous one suppressed.
class LoggingDeadLetterQueue final : public DeadLetterQueue {
 public:
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

  LoggingDeadLetterQueue(spdlog::logger* logger, std::uint64_t max_per_window, std::uint64_t window_ms,
                         std::uint64_t max_payload_bytes);
  // The same with a substitute steady clock (tests).
  LoggingDeadLetterQueue(spdlog::logger* logger, std::uint64_t max_per_window, std::uint64_t window_ms,
                         std::uint64_t max_payload_bytes, SteadyClock clock);

  void report(const BadRecord& record) override;

 private:
  std::string format_(const BadRecord& record) const;

  std::mutex mutex_;
  spdlog::logger* logger_;
  std::uint64_t max_per_window_;
  std::uint64_t window_ms_;
  std::uint64_t max_payload_bytes_;
  std::chrono::steady_clock::time_point window_start_{};
  bool window_open_ = false;
  std::uint64_t logged_in_window_ = 0;
  std::uint64_t suppressed_in_window_ = 0;
  SteadyClock clock_;
};

}  // namespace rivul
