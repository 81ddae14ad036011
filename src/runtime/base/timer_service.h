#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/strong_id.h"

namespace rivul {

class StateBackend;
struct KeyGroupRange;

// The timers of one operator stage: processing-time timers fire when the
// stage's clock reaches them, event-time timers when a watermark passes them.
// A timer is a (time, key) pair held at most once; it leaves the service only
// by firing or by a restore. Used on the stage thread only.
class TimerService {
 public:
  using Timer = std::pair<std::int64_t, std::string>;  // ordered by time, then key bytes
  using TimerSet = std::set<Timer>;
  using Callback = std::function<void(std::int64_t time, const std::string& key)>;
  using KeepFn = std::function<bool(const std::string& key)>;

  // Processing-time clock in milliseconds; empty means the system clock.
  std::function<std::int64_t()> clock;

  void register_processing_time_timer(std::int64_t time, std::string key);
  void register_event_time_timer(std::int64_t time, std::string key);

  std::int64_t current_processing_time() const;

  // Removes every timer due at `now` (time <= now), then calls back for each
  // in (time, key) order; timers registered by a callback wait for the next
  // poll. Returns the number fired.
  std::uint64_t poll_due(std::int64_t now, const Callback& callback);
  // The same over event-time timers. First raises the current watermark.
  std::uint64_t poll_due_event_time(std::int64_t watermark, const Callback& callback);

  // The highest watermark event-time timers were polled with; empty before
  // the first.
  std::optional<std::int64_t> current_watermark() const noexcept { return watermark_; }
  // The earliest processing-time timer.
  std::optional<std::int64_t> next_processing_time() const;

  // Copies for inspection, made on each call.
  TimerSet processing_timers() const;
  TimerSet event_timers() const;
  bool empty() const noexcept { return processing_.empty() && event_.empty(); }

  // Little-endian: u32 count, then per timer i64 time, u32 key length, key;
  // processing timers first, then event timers.
  std::vector<std::byte> serialize() const;
  // Replaces both sets with the stored timers that `keep` accepts (all when
  // empty). Truncated input returns false and changes nothing.
  bool restore_from(const std::vector<std::byte>& bytes, const KeepFn& keep);

  // The timers of one time: their keys, sorted and once each unless
  // `sorted` is false, when they are sorted and deduplicated on the next
  // read. An operator registers a time's timers by the thousand, in no key
  // order; a tree node and a key comparison down the tree for each cost
  // more than a sort when they are read.
  struct Keys {
    std::vector<std::string> keys;
    bool sorted = true;
    // Unsorted keys are sorted out once they reach this many, so that keys
    // registered again and again between two reads hold at most twice the
    // room of the timers they stand for.
    std::size_t compact_at = 64;
    void add(std::string key);
    const std::vector<std::string>& normalized();
  };
  // Never holds a time without keys.
  using Timers = std::map<std::int64_t, Keys>;

 private:
  // Mutable: a read sorts a time's keys, which changes none of the timers.
  mutable Timers processing_;
  mutable Timers event_;
  std::optional<std::int64_t> watermark_;
};

namespace detail {

// Operator-state name of a stage's stored timers: "__rivul_timers" + name.
std::string timer_state_name(std::string_view name);

// Writes the service into the operator's state, or erases the stored form
// (prefixed and legacy unprefixed keys) when the service holds no timer.
void snapshot_timer_service(const TimerService& service, StateBackend& backend, OperatorId op,
                            const std::string& name);

// Restores the stored timers whose keys fall in `range`. Throws
// std::runtime_error naming the operator when the stored form is malformed.
void restore_timer_service(TimerService& service, StateBackend& backend, OperatorId op, const std::string& name,
                           const KeyGroupRange& range);

}  // namespace detail

}  // namespace rivul
