/*
 * Queues encoded frames and sends them in order over one connection from a single writer thread.
 * post adds to queue_ and wakes the writer; write_loop_ takes frames off one at a time and
 * write_frame_ sends each in pieces. The state under mutex_ goes from open, through draining, to
 * closed, or from either of the first two to stopped, and an end state is never left. Overflow,
 * failures, passed deadlines and aborts all go through stop_, which discards what is left, closes
 * the transport and wakes the writer and the threads in wait_closed.
 */
#include "control/outbox.h"

#include <algorithm>
#include <initializer_list>
#include <new>
#include <string_view>

#include "control/message_codec.h"
#include "logging/logging.h"
#include "metrics/cluster_metrics.h"
#include "runtime/network/connection.h"

namespace rivul::cluster {

namespace {

// Message builders for failure paths: an allocation failure gives an empty
// text rather than an exception.
std::string joined(std::initializer_list<std::string_view> parts) noexcept {
  try {
    std::string out;
    for (std::string_view p : parts) out.append(p);
    return out;
  } catch (...) {
    return {};
  }
}

std::string number(std::uint64_t v) noexcept {
  try {
    return std::to_string(v);
  } catch (...) {
    return {};
  }
}

}  // namespace

// The word goes into both the discard metric and the stop log line, so changing one alters both
// outputs.
std::string to_string(OutboxStopReason reason) {
  switch (reason) {
    case OutboxStopReason::none: return "none";
    case OutboxStopReason::overflow: return "overflow";
    case OutboxStopReason::allocation: return "allocation";
    case OutboxStopReason::write_failed: return "write_failed";
    case OutboxStopReason::flush_deadline: return "flush_deadline";
    case OutboxStopReason::aborted: return "aborted";
  }
  return "unknown";
}

std::string to_string(FrameClass cls) {
  switch (cls) {
    case FrameClass::control: return "control";
    case FrameClass::bulk: return "bulk";
  }
  return "unknown";
}

Outbox::Outbox(std::shared_ptr<network::Connection> transport, std::string name, OutboxLimits limits)
    : name_(std::move(name)), limits_(limits), transport_(std::move(transport)) {}

Outbox::~Outbox() = default;

// Bounds are tested against what is already queued, without the new frame, so a class can go over
// its byte bound by part of one frame. With a bulk bound of 100 and 99 bytes queued, a 50-byte
// frame is taken; the next bulk frame stops the Outbox unless the writer has brought the count
// below 100 by then.
bool Outbox::post(FramePtr frame, FrameClass cls) noexcept {
  if (!frame) return true;
  std::unique_lock lock(mutex_);
  if (state_ != State::open) return true;
  if (cls == FrameClass::bulk) {
    if (bulk_bytes_ >= limits_.max_bulk_bytes) {
      stop_(lock, OutboxStopReason::overflow,
            joined({"a bulk frame found ", number(bulk_bytes_), " bytes of bulk frames queued, against a bound of ",
                    number(limits_.max_bulk_bytes)}));
      return true;
    }
  } else {
    if (control_frames_ >= limits_.max_control_frames) {
      stop_(lock, OutboxStopReason::overflow,
            joined({"a control frame found ", number(control_frames_),
                    " control frames queued, against a bound of ", number(limits_.max_control_frames)}));
      return true;
    }
    if (control_bytes_ >= limits_.max_control_bytes) {
      stop_(lock, OutboxStopReason::overflow,
            joined({"a control frame found ", number(control_bytes_),
                    " bytes of control frames queued, against a bound of ", number(limits_.max_control_bytes)}));
      return true;
    }
  }
  // Idle time must not count as a stall, so the clock restarts with the frame that ends an idle
  // spell. The test has to come before push_back, after which the queue is not empty.
  if (queue_.empty() && !writing_) last_progress_ = Clock::now();
  const std::uint64_t size = frame->size();
  try {
    queue_.push_back(Entry{std::move(frame), size, cls});
  } catch (const std::bad_alloc&) {
    stop_(lock, OutboxStopReason::allocation, joined({"queueing a frame of ", number(size), " bytes could not allocate"}));
    return true;
  }
  // Counted only once push_back has succeeded, so a failed allocation leaves the counters matching
  // queue_.
  if (cls == FrameClass::bulk) {
    ++bulk_frames_;
    bulk_bytes_ += size;
  } else {
    ++control_frames_;
    control_bytes_ += size;
  }
  note_quiet_locked_();
  lock.unlock();
  work_cv_.notify_one();
  return false;
}

// The local reference keeps the connection alive if release_transport drops the Outbox's own
// during a send. writer_started_ is never reset, so a second call returns at once even after the
// first has ended.
void Outbox::run_writer() noexcept {
  std::shared_ptr<network::Connection> transport;
  {
    std::unique_lock lock(mutex_);
    if (writer_started_) return;
    writer_started_ = true;
    transport = transport_;
    if (!transport) {
      stop_(lock, OutboxStopReason::write_failed, joined({"the outbox has no transport"}));
      return;
    }
  }
  try {
    write_loop_(*transport);
  } catch (const std::exception& e) {
    // If a frame was in hand, writing_ is still true and stop_ counts that frame as discarded.
    std::unique_lock lock(mutex_);
    stop_(lock, OutboxStopReason::write_failed, joined({"the writer failed: ", e.what()}));
  } catch (...) {
    std::unique_lock lock(mutex_);
    stop_(lock, OutboxStopReason::write_failed, joined({"the writer failed"}));
  }
}

void Outbox::write_loop_(network::Connection& transport) {
  for (;;) {
    std::unique_lock lock(mutex_);
    work_cv_.wait(lock, [&] { return state_ != State::open || !queue_.empty(); });
    if (state_ == State::closed || state_ == State::stopped) return;
    // The writer has finished its last frame when it gets back here, so an empty queue means that
    // everything is sent.
    if (state_ == State::draining && queue_.empty()) {
      state_ = State::closed;
      std::shared_ptr<network::Connection> t = transport_;
      lock.unlock();
      close_transport_(t.get());
      closed_cv_.notify_all();
      return;
    }
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    // From here the frame counts against no bound. writing_ is set under the same lock, so no
    // thread can see the Outbox as idle between the two.
    if (entry.cls == FrameClass::bulk) {
      --bulk_frames_;
      bulk_bytes_ -= entry.size;
    } else {
      --control_frames_;
      control_bytes_ -= entry.size;
    }
    writing_ = true;
    writing_class_ = entry.cls;
    lock.unlock();
    const bool ok = write_frame_(transport, *entry.frame);
    entry.frame.reset();
    if (!ok) return;
  }
}

// Returns false once the Outbox is stopped, by this call or by another thread, and the writer then
// ends. The mutex is free during send_all, so posts go on while the peer is slow. A 150000-byte
// frame goes out as 65536, 65536 and 18928 bytes.
bool Outbox::write_frame_(network::Connection& transport, const std::vector<std::byte>& frame) {
  std::unique_lock lock(mutex_);
  if (state_ == State::stopped) return false;
  if (frame.empty()) {
    writing_ = false;
    note_quiet_locked_();
    ++frames_written_;
    return true;
  }
  // Applies only while draining. It is tested before the first piece and after each one but the
  // last, so a frame whose final piece got out counts as written even when late.
  const auto deadline_passed = [&] { return state_ == State::draining && Clock::now() >= flush_deadline_; };
  if (deadline_passed()) {
    stop_(lock, OutboxStopReason::flush_deadline, joined({"the flush deadline passed with frames unwritten"}));
    return false;
  }
  lock.unlock();
  const std::size_t size = frame.size();
  std::size_t done = 0;
  for (;;) {
    const std::size_t piece = std::min(size - done, kFramePiece);
    const bool sent = transport.send_all(frame.data() + done, piece);
    lock.lock();
    // Tested before the send result: the stop_ that set this state has already counted the frame
    // as discarded and recorded its own reason.
    if (state_ == State::stopped) return false;
    if (!sent) {
      stop_(lock, OutboxStopReason::write_failed,
            joined({"the transport failed with ", number(done), " of a frame's ", number(size), " bytes written"}));
      return false;
    }
    done += piece;
    bytes_written_ += piece;
    // Progress is noted per piece, so stalled_for does not take a large frame that is still moving
    // for a stall.
    last_progress_ = Clock::now();
    if (done == size) {
      writing_ = false;
      note_quiet_locked_();
      ++frames_written_;
      return true;
    }
    if (deadline_passed()) {
      stop_(lock, OutboxStopReason::flush_deadline, joined({"the flush deadline passed with frames unwritten"}));
      return false;
    }
    lock.unlock();
  }
}

void Outbox::close_transport_(network::Connection* transport) noexcept {
  if (transport == nullptr) return;
  try {
    transport->close();
  } catch (...) {
  }
}

// The first stop wins: a later call finds an ended state and only releases the lock, so reason,
// message and discard counts stay as they were.
void Outbox::stop_(std::unique_lock<std::mutex>& lock, OutboxStopReason reason, std::string message) noexcept {
  if (state_ == State::closed || state_ == State::stopped) {
    lock.unlock();
    return;
  }
  state_ = State::stopped;
  stop_reason_ = reason;
  try {
    stop_message_ = message;
  } catch (...) {
  }
  Discards discards;
  // write_loop_ has already taken the frame being written out of the counters, so it is added
  // back: three control frames queued and one in mid-write give 4.
  discards.control = control_frames_ + (writing_ && writing_class_ == FrameClass::control ? 1 : 0);
  discards.bulk = bulk_frames_ + (writing_ && writing_class_ == FrameClass::bulk ? 1 : 0);
  frames_discarded_ += discards.control + discards.bulk;
  std::shared_ptr<network::Connection> transport = transport_;
  control_frames_ = control_bytes_ = bulk_frames_ = bulk_bytes_ = 0;
  std::deque<Entry> dropped;
  dropped.swap(queue_);
  writing_ = false;
  note_quiet_locked_();
  lock.unlock();
  work_cv_.notify_all();
  close_transport_(transport.get());
  closed_cv_.notify_all();
  dropped.clear();  // up to a gibibyte of frames, freed outside the lock
  report_stop_(reason, discards, message);
}

void Outbox::report_stop_(OutboxStopReason reason, Discards discards, const std::string& message) noexcept {
  try {
    if (discards.control > 0)
      metrics::orch::outbound_frames_discarded(to_string(FrameClass::control), to_string(reason), discards.control);
    if (discards.bulk > 0)
      metrics::orch::outbound_frames_discarded(to_string(FrameClass::bulk), to_string(reason), discards.bulk);
    const std::uint64_t total = discards.control + discards.bulk;
    // An abort that discarded nothing writes no log line; the other reasons are logged even with
    // zero frames.
    if (reason == OutboxStopReason::aborted && total == 0) return;
    std::string text = name_ + ": stopped sending (" + to_string(reason) + "), " + std::to_string(total) +
                       (total == 1 ? " frame discarded" : " frames discarded");
    if (discards.bulk > 0) text += " (" + std::to_string(discards.bulk) + " of them bulk)";
    text += ": " + message;
    log::warn("coordinator.outbox", std::move(text));
  } catch (...) {
  }
}

Outbox::Clock::duration Outbox::stalled_for(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  if (state_ == State::closed || state_ == State::stopped) return Clock::duration::zero();
  if (queue_.empty() && !writing_) return Clock::duration::zero();
  const auto d = now - last_progress_;
  // The caller may have read the clock before a piece finished, which would make the difference
  // negative.
  return d > Clock::duration::zero() ? d : Clock::duration::zero();
}

void Outbox::restart_stall_clock(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  last_progress_ = std::max(last_progress_, now);
}

// A second call while draining can only bring the deadline forward: with 10 seconds left, asking
// for 30 keeps 10 and asking for 5 gives 5.
void Outbox::close_after_flush(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (state_ == State::closed || state_ == State::stopped) return;
  if (state_ == State::open) {
    state_ = State::draining;
    flush_deadline_ = deadline;
  } else {
    flush_deadline_ = std::min(flush_deadline_, deadline);
  }
  std::shared_ptr<network::Connection> to_close;
  // With nothing queued or in flight the calling thread closes the Outbox itself and needs no
  // running writer.
  if (queue_.empty() && !writing_) {
    state_ = State::closed;
    to_close = transport_;
  }
  const bool closed = state_ == State::closed;
  lock.unlock();
  work_cv_.notify_all();
  if (closed) {
    close_transport_(to_close.get());
    closed_cv_.notify_all();
  }
}

bool Outbox::wait_closed(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const auto ended = [&] { return state_ == State::closed || state_ == State::stopped; };
  if (deadline == Clock::time_point::max()) {
    closed_cv_.wait(lock, ended);
  } else if (!closed_cv_.wait_until(lock, deadline, ended)) {
    // Reached from open as well as from draining, so a timed-out wait also stops an Outbox that
    // was never told to flush.
    stop_(lock, OutboxStopReason::flush_deadline, joined({"the flush deadline passed with frames unwritten"}));
    return false;
  }
  return state_ == State::closed;
}

void Outbox::abort(const std::string& reason) noexcept {
  std::unique_lock lock(mutex_);
  std::string text;
  try {
    // If the copy cannot be allocated only the text is lost; the abort still goes ahead.
    text = reason;
  } catch (...) {
  }
  stop_(lock, OutboxStopReason::aborted, std::move(text));
}

void Outbox::release_transport() noexcept {
  std::unique_lock lock(mutex_);
  if (state_ != State::closed && state_ != State::stopped) {
    stop_(lock, OutboxStopReason::aborted, joined({"the transport was released"}));
    // stop_ came back with the mutex released, and transport_ may only be changed under it.
    lock.lock();
  }
  // This may be the last reference, so it is moved out under the lock and destroyed after the
  // unlock.
  std::shared_ptr<network::Connection> dropped = std::move(transport_);
  lock.unlock();
}

// One lock covers all the fields, so they belong to the same moment. After a stop the queued
// counts are zero and the lost frames appear in frames_discarded.
OutboxSnapshot Outbox::snapshot() const {
  std::lock_guard lock(mutex_);
  OutboxSnapshot s;
  s.state = state_;
  s.stop_reason = stop_reason_;
  s.stop_message = stop_message_;
  s.control_frames_queued = control_frames_;
  s.control_bytes_queued = control_bytes_;
  s.bulk_frames_queued = bulk_frames_;
  s.bulk_bytes_queued = bulk_bytes_;
  s.writing = writing_;
  s.frames_written = frames_written_;
  s.bytes_written = bytes_written_;
  s.frames_discarded = frames_discarded_;
  return s;
}

}  // namespace rivul::cluster
