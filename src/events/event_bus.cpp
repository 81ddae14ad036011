/*
 * Keeps subscribers in one list under a mutex and hands each published event to a copy of that
 * list, so subscriber code runs with the lock released. The free functions at the end work on the
 * process-wide bus. Publishing there adds the timestamp, and subscribing returns the bus beside
 * the id, the pair needed to unsubscribe later.
 */
#include "events/event_bus.h"

#include <algorithm>
#include <chrono>

namespace rivul {

EventBus& EventBus::global() {
  // Never destroyed, so a publisher running during process exit finds it.
  static EventBus* const bus = new EventBus();
  return *bus;
}

std::uint64_t EventBus::subscribe_raw(Callback callback) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  subscribers_.emplace_back(id, std::move(callback));
  return id;
}

void EventBus::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(subscribers_.begin(), subscribers_.end(), [id](const auto& s) { return s.first == id; });
  if (it != subscribers_.end()) subscribers_.erase(it);
}

void EventBus::publish(Event event) {
  std::vector<Callback> callbacks;
  {
    std::lock_guard lock(mutex_);
    callbacks.reserve(subscribers_.size());
    // Copying a std::function copies its target too, so a callable that holds state by value
    // changes only this call's copy; state meant to last between events must be held by pointer or
    // reference.
    for (const auto& s : subscribers_) callbacks.push_back(s.second);
  }
  for (const Callback& cb : callbacks) {
    try {
      cb(event);
    } catch (...) {
      // A subscriber's failure must not reach the publisher or the other subscribers.
    }
  }
}

namespace events {

void publish(std::string type, std::string payload) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  EventBus::global().publish(
      Event{std::chrono::duration_cast<std::chrono::milliseconds>(now).count(), std::move(type), std::move(payload)});
}

std::pair<EventBus*, std::uint64_t> subscribe(EventBus::Callback callback) {
  EventBus& bus = EventBus::global();
  return {&bus, bus.subscribe_raw(std::move(callback))};
}

}  // namespace events

}  // namespace rivul
