/*
 * Turns reports of bad records into warning lines, at a limited rate. Windows are driven by the
 * reports themselves: the first report after a window has run out writes the summary of that
 * window and opens the next one. One mutex is held through the clock reading, the counting and the
 * logging, so concurrent reporters take turns and the summary precedes the new window's lines.
 */
#include "runtime/dead_letter.h"

#include "logging/logging.h"

namespace rivul {

// Passes an empty clock, which makes report() read std::chrono::steady_clock.
LoggingDeadLetterQueue::LoggingDeadLetterQueue(spdlog::logger* logger, std::uint64_t max_per_window,
                                               std::uint64_t window_ms, std::uint64_t max_payload_bytes)
    : LoggingDeadLetterQueue(logger, max_per_window, window_ms, max_payload_bytes, nullptr) {}

LoggingDeadLetterQueue::LoggingDeadLetterQueue(spdlog::logger* logger, std::uint64_t max_per_window,
                                               std::uint64_t window_ms, std::uint64_t max_payload_bytes,
                                               SteadyClock clock)
    : logger_(logger),
      max_per_window_(max_per_window),
      window_ms_(window_ms),
      max_payload_bytes_(max_payload_bytes),
      clock_(std::move(clock)) {}

void LoggingDeadLetterQueue::report(const BadRecord& record) {
  std::lock_guard lock(mutex_);
  const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
  // With window_ms 1000, a report 999 ms after the start still belongs to the window and one at
  // 1000 ms opens a new one. With window_ms 0 every report opens its own window.
  const bool continues = window_open_ && now - window_start_ < std::chrono::milliseconds(window_ms_);
  if (!continues) {
    if (suppressed_in_window_ != 0) {
      logging::op_log(logger_, LogSeverity::warn, "dlq",
                      "suppressed " + std::to_string(suppressed_in_window_) +
                          " further bad record(s) in the last window (rate limit)");
    }
    window_start_ = now;
    window_open_ = true;
    logged_in_window_ = 0;
    suppressed_in_window_ = 0;
  }
  // With a limit of 2, five reports in one window give two lines and a suppressed count of 3.
  if (logged_in_window_ < max_per_window_) {
    ++logged_in_window_;
    const std::string source = record.origin.empty() ? std::string("dlq") : "dlq:" + record.origin;
    logging::op_log(logger_, LogSeverity::warn, source, format_(record));
  } else {
    ++suppressed_in_window_;
  }
}

std::string LoggingDeadLetterQueue::format_(const BadRecord& record) const {
  std::string out = "bad record";
  if (!record.stage.empty()) out += " [" + record.stage + "]";
  if (!record.location.empty()) out += " at " + record.location;
  if (!record.error.empty()) out += ": " + record.error;
  if (!record.payload.empty()) {
    out += " | payload=";
    if (record.payload.size() <= max_payload_bytes_) {
      out += record.payload;
    } else {
      // With a limit of 4, the payload "abcdefg" is logged as "abcd...(7 bytes)".
      out.append(record.payload, 0, static_cast<std::size_t>(max_payload_bytes_));
      out += "...(" + std::to_string(record.payload.size()) + " bytes)";
    }
  }
  return out;
}

}  // namespace rivul
