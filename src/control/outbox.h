#pragma once

// The bounded queue of encoded frames in front of one control connection,
// drained by one writer thread. Senders post an immutable frame and return at
// once; when the peer stops reading the queue fills to a bound and the Outbox
// stops as a whole (it never blocks a sender and never drops a single frame
// silently). Its mutex is a leaf lock: nothing is called out while it is held.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rivul::network {
class Connection;
}

namespace rivul::cluster {

// Selects the bounds and counters a frame counts against; both classes share
// one queue and one order.
enum class FrameClass : std::uint8_t { control = 0, bulk = 1 };

enum class OutboxStopReason : std::uint8_t {
  none = 0,
  overflow = 1,
  allocation = 2,
  write_failed = 3,
  flush_deadline = 4,
  aborted = 5,
};

std::string to_string(OutboxStopReason reason);
std::string to_string(FrameClass cls);

struct OutboxLimits {
  std::uint64_t max_control_frames = 10000;
  std::uint64_t max_control_bytes = 67108864;
  std::uint64_t max_bulk_bytes = 1073741824;
};

struct OutboxSnapshot;

class Outbox {
 public:
  using Clock = std::chrono::steady_clock;
  using FramePtr = std::shared_ptr<const std::vector<std::byte>>;

  enum class State : std::uint8_t { open = 0, draining = 1, closed = 2, stopped = 3 };

  struct Entry {
    FramePtr frame;
    std::uint64_t size = 0;
    FrameClass cls = FrameClass::control;
  };

  struct Discards {
    std::uint64_t control = 0;
    std::uint64_t bulk = 0;
  };

  Outbox(std::shared_ptr<network::Connection> transport, std::string name, OutboxLimits limits);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  ~Outbox();

  // True when the frame was refused (no frame, not open, or a bound reached,
  // which stops the Outbox); false when it was queued. Never throws.
  bool post(FramePtr frame, FrameClass cls) noexcept;

  // The writer thread's body: sends queued frames in order until the Outbox
  // is closed or stopped. Only the first call writes.
  void run_writer() noexcept;

  // How long queued work has made no progress; zero when idle or ended.
  Clock::duration stalled_for(Clock::time_point now) const;
  void restart_stall_clock(Clock::time_point now);

  // Writes what is queued, then closes; `post` refuses from here on.
  void close_after_flush(Clock::time_point deadline);
  // True only when the Outbox ended closed. The largest time point waits
  // without a limit; past the deadline the Outbox stops.
  bool wait_closed(Clock::time_point deadline);
  void abort(const std::string& reason) noexcept;
  // Stops the Outbox unless it has ended, then drops the transport.
  void release_transport() noexcept;

  OutboxSnapshot snapshot() const;
  // True while nothing is queued or being written and the Outbox has not
  // stopped: nothing for a watchdog to judge. Read without the lock, so a
  // watchdog passes over idle Outboxes cheaply; it may lag one change.
  bool quiet() const noexcept { return quiet_.load(std::memory_order_acquire); }
  const std::string& name() const noexcept { return name_; }

 private:
  void write_loop_(network::Connection& transport);
  bool write_frame_(network::Connection& transport, const std::vector<std::byte>& frame);
  static void close_transport_(network::Connection* transport) noexcept;
  // Mutex held: refreshes quiet_ after a change of the queue, the write or the state.
  void note_quiet_locked_() noexcept {
    quiet_.store(state_ != State::stopped && queue_.empty() && !writing_, std::memory_order_release);
  }
  // Entered with the mutex held; returns with it released.
  void stop_(std::unique_lock<std::mutex>& lock, OutboxStopReason reason, std::string message) noexcept;
  void report_stop_(OutboxStopReason reason, Discards discards, const std::string& message) noexcept;

  const std::string name_;
  const OutboxLimits limits_;

  mutable std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable closed_cv_;
  std::shared_ptr<network::Connection> transport_;
  std::deque<Entry> queue_;
  std::uint64_t control_frames_ = 0;
  std::uint64_t control_bytes_ = 0;
  std::uint64_t bulk_frames_ = 0;
  std::uint64_t bulk_bytes_ = 0;
  bool writing_ = false;
  FrameClass writing_class_ = FrameClass::control;
  bool writer_started_ = false;
  State state_ = State::open;
  OutboxStopReason stop_reason_ = OutboxStopReason::none;
  std::string stop_message_;
  Clock::time_point flush_deadline_ = Clock::time_point::max();
  Clock::time_point last_progress_{};
  std::uint64_t frames_written_ = 0;
  std::uint64_t bytes_written_ = 0;
  std::uint64_t frames_discarded_ = 0;
  std::atomic<bool> quiet_{true};
};

struct OutboxSnapshot {
  Outbox::State state = Outbox::State::open;
  OutboxStopReason stop_reason = OutboxStopReason::none;
  std::string stop_message;
  std::uint64_t control_frames_queued = 0;
  std::uint64_t control_bytes_queued = 0;
  std::uint64_t bulk_frames_queued = 0;
  std::uint64_t bulk_bytes_queued = 0;
  bool writing = false;
  std::uint64_t frames_written = 0;
  std::uint64_t bytes_written = 0;
  std::uint64_t frames_discarded = 0;
};

}  // namespace rivul::cluster
