/*
 * Keeps processing-time and event-time timers in two maps from time to key list, and saves and
 * restores both. Registration appends keys cheaply and may leave a list out of order; firing,
 * saving and copying go through Keys::normalized(), which sorts such a list and removes its
 * duplicates. Both poll functions take due entries out of their map before calling back.
 * snapshot_timer_service() stores the bytes of serialize() in the state backend, and
 * restore_timer_service() reads them back through restore_from(), keeping only keys in the
 * subtask's key-group range.
 */
#include "runtime/base/timer_service.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "core/codec.h"
#include "state/state_backend.h"

namespace rivul {

// Compares with the last key only. Adding a, b, b, a drops the second b, then appends the second a
// and clears `sorted`; that duplicate stays until normalized() runs.
void TimerService::Keys::add(std::string key) {
  if (!keys.empty() && sorted) {
    const int order = keys.back().compare(key);
    if (order == 0) return;
    if (order > 0) sorted = false;
  }
  keys.push_back(std::move(key));
  if (!sorted && keys.size() >= compact_at) normalized();
}

const std::vector<std::string>& TimerService::Keys::normalized() {
  if (!sorted) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    sorted = true;
    // The next sort started by add() waits until the list has doubled: 100 distinct keys give 200,
    // 20 give the floor of 64. This spreads the sorting cost and keeps repeated keys from piling
    // up.
    compact_at = std::max<std::size_t>(64, 2 * keys.size());
  }
  return keys;
}

namespace {

void add_timer(TimerService::Timers& timers, std::int64_t time, std::string key) {
  // Mostly the latest time, or one of the few pending.
  auto at = timers.empty() || std::prev(timers.end())->first != time ? timers.try_emplace(time).first
                                                                      : std::prev(timers.end());
  at->second.add(std::move(key));
}

}  // namespace

void TimerService::register_processing_time_timer(std::int64_t time, std::string key) {
  add_timer(processing_, time, std::move(key));
}

void TimerService::register_event_time_timer(std::int64_t time, std::string key) {
  add_timer(event_, time, std::move(key));
}

std::int64_t TimerService::current_processing_time() const {
  // A set clock replaces the system clock; otherwise the result is milliseconds since the Unix
  // epoch.
  if (clock) return clock();
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// Fires in ascending time, then key order, whatever the order of registration. A timer that a
// callback registers for a time already due waits for the next poll.
std::uint64_t poll(TimerService::Timers& timers, std::int64_t bound, const TimerService::Callback& callback) {
  // Everything due is taken out before the first callback, so callbacks may
  // register timers freely.
  std::vector<std::pair<std::int64_t, TimerService::Keys>> due;
  // The bound is inclusive: a timer for 100 fires at bound 100.
  while (!timers.empty() && timers.begin()->first <= bound) {
    auto node = timers.extract(timers.begin());
    due.emplace_back(node.key(), std::move(node.mapped()));
  }
  std::uint64_t fired = 0;
  for (auto& [time, keys] : due) {
    for (const std::string& key : keys.normalized()) callback(time, key);
    // Counted after normalized() has removed duplicates, so this equals the number of callbacks
    // made.
    fired += keys.keys.size();
  }
  return fired;
}

void append_timers(Bytes& out, TimerService::Timers& timers) {
  std::size_t count = 0;
  // Normalizing comes first so that the count matches the entries written below, which read the
  // lists as they now stand. A list holding one timer with key "ab" takes 4 + 8 + 4 + 2 = 18
  // bytes.
  for (auto& [time, keys] : timers) count += keys.normalized().size();
  detail::append_u32_le(out, static_cast<std::uint32_t>(count));
  for (const auto& [time, keys] : timers) {
    for (const std::string& key : keys.keys) {
      detail::append_le(out, static_cast<std::uint64_t>(time));
      detail::append_u32_le(out, static_cast<std::uint32_t>(key.size()));
      const auto* p = reinterpret_cast<const std::byte*>(key.data());
      out.insert(out.end(), p, p + key.size());
    }
  }
}

// Reads one timer list at `pos`; false when the bytes end too early.
bool read_timers(const Bytes& in, std::size_t& pos, const TimerService::KeepFn& keep, TimerService::Timers& out) {
  const std::size_t size = in.size();
  // Each check runs before `pos` advances, so `pos` stays within `size` and the unsigned
  // subtraction cannot wrap.
  if (size - pos < 4) return false;
  const std::uint32_t count = detail::read_u32_le(in.data() + pos);
  pos += 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (size - pos < 12) return false;
    std::uint64_t t = 0;
    for (int b = 0; b < 8; ++b) t |= std::uint64_t(std::to_integer<std::uint8_t>(in[pos + b])) << (8 * b);
    const std::uint32_t len = detail::read_u32_le(in.data() + pos + 8);
    pos += 12;
    if (size - pos < len) return false;
    std::string key(reinterpret_cast<const char*>(in.data() + pos), len);
    pos += len;
    // Skipped only after `pos` has passed the key, so the next entry is still read from its start.
    if (keep && !keep(key)) continue;
    add_timer(out, static_cast<std::int64_t>(t), std::move(key));
  }
  return true;
}

}  // namespace

std::uint64_t TimerService::poll_due(std::int64_t now, const Callback& callback) {
  return poll(processing_, now, callback);
}

std::uint64_t TimerService::poll_due_event_time(std::int64_t watermark, const Callback& callback) {
  // An older watermark does not lower the stored one, but the poll still uses the value passed in.
  if (!watermark_ || *watermark_ < watermark) watermark_ = watermark;
  return poll(event_, watermark, callback);
}

std::optional<std::int64_t> TimerService::next_processing_time() const {
  if (processing_.empty()) return std::nullopt;
  return processing_.begin()->first;
}

// Although const, this may sort the key lists in place, so calls on one service must not overlap.
std::vector<std::byte> TimerService::serialize() const {
  Bytes out;
  append_timers(out, processing_);
  append_timers(out, event_);
  return out;
}

namespace {

TimerService::TimerSet copy_of(TimerService::Timers& timers) {
  TimerService::TimerSet copy;
  for (auto& [time, keys] : timers) {
    // Times and normalized keys arrive in ascending order, so the end is the right hint for each
    // insertion.
    for (const std::string& key : keys.normalized()) copy.emplace_hint(copy.end(), time, key);
  }
  return copy;
}

}  // namespace

TimerService::TimerSet TimerService::processing_timers() const { return copy_of(processing_); }

TimerService::TimerSet TimerService::event_timers() const { return copy_of(event_); }

bool TimerService::restore_from(const std::vector<std::byte>& bytes, const KeepFn& keep) {
  // Both lists are parsed into locals, so a failure in the second leaves the service as it was.
  // Success replaces the pending timers instead of merging with them.
  Timers processing;
  Timers event;
  std::size_t pos = 0;
  if (!read_timers(bytes, pos, keep, processing) || !read_timers(bytes, pos, keep, event)) return false;
  processing_ = std::move(processing);
  event_ = std::move(event);
  return true;
}

namespace detail {

std::string timer_state_name(std::string_view name) {
  std::string s = "__rivul_timers";
  s += name;
  return s;
}

}  // namespace detail

}  // namespace rivul

namespace rivul::detail {

namespace {

std::string_view as_view(const std::vector<std::byte>& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

void snapshot_timer_service(const TimerService& service, StateBackend& backend, OperatorId op,
                            const std::string& name) {
  const std::string text = timer_state_name(name);
  const std::string key = StateBackend::prefix_operator_key_(text);
  if (service.empty()) {
    // A leftover entry would bring old timers back on restore. Both names are erased because
    // restore_timer_service() falls back to the plain one.
    backend.erase(op, key);
    backend.erase(op, text);
    return;
  }
  // The temporary byte vector lives until the end of this statement, so the view is valid
  // throughout put().
  backend.put(op, key, as_view(service.serialize()));
}

void restore_timer_service(TimerService& service, StateBackend& backend, OperatorId op, const std::string& name,
                           const KeyGroupRange& range) {
  const std::string text = timer_state_name(name);
  auto stored = backend.get(op, StateBackend::prefix_operator_key_(text));
  if (!stored) stored = backend.get(op, text);
  if (!stored) return;
  TimerService::KeepFn keep;
  // Counts skipped timers, not distinct keys: one key with timers at two times adds 2. Unless
  // `range.exact` is set, skipped timers do not fail the restore.
  std::uint64_t dropped = 0;
  if (!range.is_full()) {
    // `dropped` is captured by reference, so this filter must not outlive the call.
    keep = [range, &dropped](const std::string& k) {
      const bool owned = range.contains(key_group_of(k));
      dropped += owned ? 0 : 1;
      return owned;
    };
  }
  // Dropping the timers of a damaged checkpoint would lose them silently.
  if (!service.restore_from(*stored, keep)) {
    throw std::runtime_error("timer restore failed for operator " + std::to_string(op.value()) + ": stored timers \"" +
                             text + "\" are truncated (" + std::to_string(stored->size()) + " bytes)");
  }
  // On a restart every timer was registered by this subtask for a key it
  // owns; one outside its range would never fire anywhere.
  if (dropped > 0 && range.exact) {
    throw std::runtime_error("timer restore of operator " + std::to_string(op.value()) + " found " +
                             std::to_string(dropped) + " timers whose key group falls outside this subtask's range [" +
                             std::to_string(range.first) + ", " + std::to_string(range.end) +
                             "), restarting under the same range: they were registered for keys this subtask "
                             "does not own, so no subtask would fire them");
  }
}

}  // namespace rivul::detail
