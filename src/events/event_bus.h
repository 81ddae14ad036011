#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace rivul {

struct Event {
  std::int64_t ts_ms = 0;  // wall-clock milliseconds since the Unix epoch
  std::string type;        // dotted, component first: "coordinator.job_submitted"
  std::string payload;     // JSON text from the system's publishers
};

// In-process publish/subscribe. Callbacks run synchronously on the
// publishing thread, outside the bus lock, so a callback may publish,
// subscribe or unsubscribe. A callback's exception is swallowed and the
// remaining callbacks still run.
class EventBus {
 public:
  using Callback = std::function<void(const Event&)>;

  // The process-wide bus, created on first use.
  static EventBus& global();

  EventBus() = default;
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Ids count up from 0 and are never reused.
  std::uint64_t subscribe_raw(Callback callback);
  // An id that is not subscribed changes nothing.
  void unsubscribe(std::uint64_t id);
  // Subscribers present when the call starts receive the event, in
  // subscription order; one removed meanwhile may still receive it.
  void publish(Event event);

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, Callback>> subscribers_;
  std::uint64_t next_id_ = 0;
};

namespace events {

// Publishes on the global bus, stamped with the current system time.
void publish(std::string type, std::string payload);

// Subscribes to the global bus; the caller unsubscribes with the id.
std::pair<EventBus*, std::uint64_t> subscribe(EventBus::Callback callback);

}  // namespace events

}  // namespace rivul
