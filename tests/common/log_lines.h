#pragma once

// What this process logged and published, for tests that check lines and
// events through the in-memory log ring and the event bus. Included as
// "common/log_lines.h".

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "events/event_bus.h"
#include "logging/log_buffer.h"

namespace rivul::testing {

// A wall-clock time after every line logged so far. Log times have millisecond
// resolution, so this waits for the next millisecond to begin: a line that what
// ran before logged in the current one is then never taken for a later line.
inline std::int64_t wall_ms() {
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t current = now();
  std::int64_t next = now();
  while (next <= current) next = now();
  return next;
}

// Messages of one log category since a wall-clock time, oldest first.
inline std::vector<std::string> lines_since(std::int64_t since, std::string_view category) {
  std::vector<std::string> out;
  for (const auto& r : LogBuffer::global().tail(1024, "", since - 1, category))
    if (r.source == category) out.push_back(r.message);
  return out;
}

inline std::size_t count_logged(std::int64_t since, std::string_view category, std::string_view needle) {
  const auto lines = lines_since(since, category);
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

inline bool logged(std::int64_t since, std::string_view category, const std::string& text) {
  const auto lines = lines_since(since, category);
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Payloads of the events of one type published while it lives.
class EventRecorder {
 public:
  explicit EventRecorder(std::string type) : type_(std::move(type)) {
    sub_ = events::subscribe([this](const Event& e) {
      if (e.type != type_) return;
      std::lock_guard lock(mu_);
      payloads_.push_back(e.payload);
    });
  }
  ~EventRecorder() { sub_.first->unsubscribe(sub_.second); }
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  std::vector<std::string> payloads() {
    std::lock_guard lock(mu_);
    return payloads_;
  }

 private:
  std::string type_;
  std::pair<EventBus*, std::uint64_t> sub_;
  std::mutex mu_;
  std::vector<std::string> payloads_;
};

}  // namespace rivul::testing
