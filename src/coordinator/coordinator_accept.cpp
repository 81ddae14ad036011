// Listening, the accept thread and connection admission.

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "coordinator/coordinator.h"
#include "events/protocol_trace.h"
#include "logging/logging.h"
#include "metrics/cluster_metrics.h"
#include "runtime/network/connection.h"
#include "runtime/network/network_socket.h"

namespace rivul::cluster {

namespace {

using SteadyClock = std::chrono::steady_clock;

// parsed tells whether the host is a dotted IPv4 address at all, the return value whether that
// address is loopback. The shift leaves the first octet in host order, so whatever starts with 127
// passes and an address starting with 10 does not.
bool is_loopback_ipv4(const std::string& host, bool& parsed) {
  in_addr addr{};
  parsed = ::inet_pton(AF_INET, host.c_str(), &addr) == 1;
  return parsed && (ntohl(addr.s_addr) >> 24) == 127;
}

// Adds d to now without overflowing the clock. Zero and negative durations give now itself. A
// duration that reaches or exceeds the room left gives the largest time point, which
// begin_admission_ also uses for no deadline, so a huge timeout does not wrap into the past.
SteadyClock::time_point saturating_after(SteadyClock::time_point now, std::chrono::milliseconds d) {
  if (d <= std::chrono::milliseconds::zero()) return now;
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::time_point::max() - now);
  return d >= room ? SteadyClock::time_point::max() : now + d;
}

}  // namespace

std::uint16_t Coordinator::start(std::uint16_t port) {
  protocol_trace::set_process_role("coordinator");
  bool parsed = false;
  if (config_.cluster_token.empty() && !is_loopback_ipv4(config_.listen_host, parsed) && parsed) {
    throw std::runtime_error("Coordinator::start: listen_host '" + config_.listen_host +
                             "' is not a loopback address and no cluster_token is set; set cluster_token so that "
                             "workers and clients must prove they hold it, or listen on 127.0.0.1");
  }
  std::uint16_t bound = port;
  const int fd = network::NetworkSocket::listen_on(bound, config_.listen_host);
  if (fd < 0) throw std::runtime_error("Coordinator::start: listen failed");
  // The descriptor and the wake object are in place before the threads start, because accept_loop_
  // reads them without a lock.
  listen_fd_ = fd;
  port_ = bound;
  if (config_.advertised_host.empty()) config_.advertised_host = config_.listen_host;
  accept_wake_ = std::make_unique<network::AcceptWake>(listen_fd_);
  accept_thread_ = std::thread([this] { accept_loop_(); });
  watchdog_thread_ = std::thread([this] { watchdog_loop_(); });
  trigger_thread_ = std::thread([this] { checkpoint_trigger_loop_(); });
  pusher_thread_ = std::thread([this] { client_push_loop_(); });
  return port_;
}

// Each round polices the admissions, learns from that when something next falls due, and waits for
// a connection no longer than that. A timeout just starts another round. A stop or a failed wait
// ends the loop; running out of descriptors starts a backoff instead.
void Coordinator::accept_loop_() {
  for (;;) {
    if (stopping_.load(std::memory_order_acquire)) return;
    const SteadyClock::time_point next = police_admissions_();
    const SteadyClock::time_point now = SteadyClock::now();
    if (accept_retry_at_ != SteadyClock::time_point{} && now < accept_retry_at_) {
      // The listener is left alone during a backoff: connections wait in the backlog.
      if (network::NetworkSocket::wait_for_wake(*accept_wake_, std::min(accept_retry_at_, next))) return;
      // This ends the pause but keeps accept_backoff_ms_, so another failure doubles the delay.
      // note_accept_resumed_ sets it back to zero once a connection got through.
      if (SteadyClock::now() >= accept_retry_at_) accept_retry_at_ = SteadyClock::time_point{};
      continue;
    }
    if (!network::NetworkSocket::wait_for_connection(listen_fd_, *accept_wake_, next)) {
      const int err = errno;
      if (err == ECANCELED || stopping_.load(std::memory_order_acquire)) return;
      if (err == ETIMEDOUT) continue;
      log::error("coordinator.accept",
                 std::string("no longer accepting connections: waiting for one failed: ") + std::strerror(err));
      return;
    }
    if (stopping_.load(std::memory_order_acquire)) return;
    if (fd_accept_factory_) {
      std::unique_ptr<network::Connection> conn;
      try {
        conn = fd_accept_factory_(listen_fd_);
      } catch (const std::exception& e) {
        if (stopping_.load(std::memory_order_acquire)) return;
        // The factory reports failure by an exception, and errno may have changed since.
        // Duplicating the listener is a probe: if that fails for want of descriptors too, the loop
        // backs off; otherwise just this connection counts as a failed handshake.
        const int probe = ::fcntl(listen_fd_, F_DUPFD_CLOEXEC, 0);
        if (probe < 0 && (errno == ENFILE || errno == EMFILE)) {
          note_accept_exhausted_(errno);
          continue;
        }
        if (probe >= 0) ::close(probe);
        metrics::orch::coordinator_handshake_failed();
        log_admission_drop_("", std::string("connection rejected: ") + e.what());
        continue;
      }
      if (!conn) continue;
      // Without a descriptor begin_admission_ makes no duplicate and so has no exhaustion to
      // report. Its result is 0 on this path and is dropped.
      note_accept_resumed_();
      (void)begin_admission_guarded_(-1, std::move(conn));
      continue;
    }
    const int fd = network::NetworkSocket::accept_one(listen_fd_);
    if (fd < 0) {
      const int err = errno;
      if (err == ENOMEM || err == ENFILE || err == EMFILE || err == ENOBUFS) note_accept_exhausted_(err);
      continue;
    }
    // A non-zero result is ENFILE or EMFILE: accept() worked, but no second descriptor was left to
    // track the admission with, so the loop backs off as if accept() had failed.
    const int result = begin_admission_guarded_(fd, nullptr);
    if (result == 0)
      note_accept_resumed_();
    else
      note_accept_exhausted_(result);
  }
}

// The delay in milliseconds runs 10, 20, 40, 80, 160, 320, 640 and then stays at 1000. The first
// failure of a streak is logged; later ones are counted for the message of note_accept_resumed_.
void Coordinator::note_accept_exhausted_(int error) noexcept {
  if (accept_backoff_ms_ == 0)
    accept_backoff_ms_ = 10;
  else if (accept_backoff_ms_ > 500)
    accept_backoff_ms_ = 1000;
  else
    accept_backoff_ms_ *= 2;
  accept_retry_at_ = network::NetworkSocket::deadline_after(std::chrono::milliseconds(accept_backoff_ms_));
  if (accept_failures_++ != 0) return;
  try {
    log::error("coordinator.accept",
               std::string("cannot accept connections: ") + std::strerror(error) +
                   "; they wait in the listen backlog, and accept() is retried with a backoff of up to a second "
                   "until it succeeds. Each connection being admitted holds two descriptors, so raise the "
                   "descriptor limit (ulimit -n) or lower max_pending_connections, max_worker_connections or "
                   "max_client_connections");
  } catch (...) {
  }
}

void Coordinator::note_accept_resumed_() noexcept {
  if (accept_failures_ == 0) return;
  try {
    log::info("coordinator.accept", "accepting connections again after " + std::to_string(accept_failures_) +
                                        " accept() failures for want of descriptors or memory");
  } catch (...) {
  }
  accept_backoff_ms_ = 0;
  accept_retry_at_ = SteadyClock::time_point{};
  accept_failures_ = 0;
}

// Joins finished admission threads, rolls the admission log and interrupts admissions past their
// deadline. Returns the earliest time at which this is due again. Admissions already interrupted
// or handed over are passed over, since no deadline applies to them any more.
SteadyClock::time_point Coordinator::police_admissions_() {
  std::vector<AdmissionThread> finished;
  for (auto it = admission_threads_.begin(); it != admission_threads_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      finished.push_back(std::move(*it));
      it = admission_threads_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& t : finished)
    if (t.thread.joinable()) t.thread.join();

  const SteadyClock::time_point now = SteadyClock::now();
  auto [summary, next] = admission_log_->roll_if_due(now);
  if (!summary.empty()) log::warn("coordinator.accept", std::move(summary));

  std::lock_guard lock(admissions_mutex_);
  for (auto& [id, a] : admissions_) {
    if (!a.interrupted_by.empty() || a.progress == AdmissionProgress::HandedOver) continue;
    if (now < a.deadline)
      next = std::min(next, a.deadline);
    else
      interrupt_admission_locked_(a, "not admitted within its admission deadline", false);
  }
  return next;
}

// An exception from begin_admission_ means no thread has taken fd over, so it is closed here. The
// 0 returned keeps such a failure from counting as exhaustion.
int Coordinator::begin_admission_guarded_(int fd, std::unique_ptr<network::Connection> connection) noexcept {
  try {
    return begin_admission_(fd, connection);
  } catch (const std::exception& e) {
    log_admission_drop_("", std::string("connection rejected: cannot track its admission: ") + e.what());
  } catch (...) {
    log_admission_drop_("", "connection rejected: cannot track its admission: unknown exception");
  }
  network::NetworkSocket::close(fd);
  return 0;
}

int Coordinator::begin_admission_(int fd, std::unique_ptr<network::Connection>& connection) {
  police_admissions_();
  const SteadyClock::time_point now = SteadyClock::now();
  SteadyClock::time_point deadline = SteadyClock::time_point::max();
  // With a heartbeat timeout of 10 s and an admission deadline of 5 s, the admission must end 15 s
  // from now. A negative admission deadline counts as zero; without a heartbeat timeout there is
  // no deadline.
  if (config_.heartbeat_timeout > std::chrono::milliseconds::zero()) {
    const auto extra = std::max(std::chrono::milliseconds::zero(), config_.admission_deadline);
    deadline = saturating_after(saturating_after(now, config_.heartbeat_timeout), extra);
  }
  std::string peer;
  AdmissionProgress initial = AdmissionProgress::TransportReady;
  int tracking = -1;
  if (fd >= 0) {
    peer = admission_peer_key(fd);
    initial = AdmissionProgress::Accepted;
    // The duplicate refers to the same socket, so shutting it down also breaks off reads and
    // writes on fd. Having its own number, it stays valid when fd is closed and that number is
    // reused.
    tracking = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (tracking < 0) {
      const int err = errno;
      log_admission_drop_(peer, std::string("connection rejected: cannot track its admission: ") + std::strerror(err));
      network::NetworkSocket::close(fd);
      return err == ENFILE || err == EMFILE ? err : 0;
    }
  }
  // The holder is shared so that the connection can still be released here if no thread starts.
  // The admission entry keeps a bare pointer to the connection, which advance_admission_ clears at
  // the hand-over.
  auto holder = std::make_shared<std::unique_ptr<network::Connection>>(std::move(connection));
  auto done = std::make_shared<std::atomic<bool>>(false);

  std::uint64_t id = 0;
  std::string refusal;
  {
    std::unique_lock lock(admissions_mutex_);
    // Read under the mutex that guards the insertion below, so the check and the new entry are one
    // step for whoever else takes it.
    if (stopping_.load(std::memory_order_acquire)) {
      lock.unlock();
      network::NetworkSocket::close(tracking);
      network::NetworkSocket::close(fd);
      return 0;
    }
    std::vector<AdmissionCandidate> candidates;
    candidates.reserve(admissions_.size());
    for (const auto& [aid, a] : admissions_) candidates.push_back({aid, a.peer, a.progress, !a.interrupted_by.empty()});
    const AdmissionDecision decision = decide_admission(candidates, peer, config_.max_pending_connections, initial);
    const std::string suffix =
        " (max_pending_connections=" + std::to_string(config_.max_pending_connections) + ")";
    // Evicting interrupts the victim, but its entry stays until end_admission_ removes it. The
    // table can therefore hold more than max_pending_connections entries for a while.
    if (decision.action == AdmissionAction::Evict) {
      auto& victim = admissions_.at(decision.victim);
      if (victim.interrupted_by.empty() && victim.progress != AdmissionProgress::HandedOver)
        interrupt_admission_locked_(victim, "evicted to admit a newer connection" + suffix, false);
    }
    if (decision.action == AdmissionAction::Refuse) {
      if (decision.over_tracking_cap) {
        // A limit below 1 counts as 1. With a limit of 4, up to 11 tracked admissions give the
        // text about twice the limit, 12 or more the one about three times.
        const std::uint64_t n =
            static_cast<std::uint64_t>(std::max<std::int64_t>(1, config_.max_pending_connections));
        refusal = admissions_.size() < 3 * n
                      ? "twice max_pending_connections are still being admitted or letting go after being "
                        "interrupted, and this address already holds its share of them"
                      : "three times max_pending_connections are still being admitted or letting go after being "
                        "interrupted";
      } else {
        refusal =
            "no admission can make way for it: none is from a busier address, every one from an address as busy "
            "as its own is further along, and its own address has a connection still waiting on its peer";
      }
      refusal += suffix;
    } else {
      id = next_admission_id_++;
      admissions_[id] = PendingAdmission{tracking, holder->get(), deadline, peer, initial, {}};
    }
  }
  if (!refusal.empty()) {
    network::NetworkSocket::close(tracking);
    metrics::orch::coordinator_handshake_failed();
    log_admission_drop_(peer, "connection refused: " + refusal);
    network::NetworkSocket::close(fd);
    return 0;
  }
  try {
    // Reserving first means push_back needs no reallocation once the thread runs. If it threw
    // then, a joinable std::thread would be destroyed, which terminates the process.
    admission_threads_.reserve(admission_threads_.size() + 1);
    std::thread thread([this, id, fd, holder, done, peer] {
      admit_connection_(id, fd, holder, peer);
      done->store(true, std::memory_order_release);
    });
    admission_threads_.push_back(AdmissionThread{std::move(thread), done});
  } catch (const std::exception& e) {
    // The entry goes first, because it points to the connection that the next line destroys.
    end_admission_(id);
    holder->reset();
    log_admission_drop_(peer, std::string("connection rejected: cannot start its admission: ") + e.what());
    network::NetworkSocket::close(fd);
  }
  return 0;
}

// The caller holds admissions_mutex_. The first reason is kept, and a handed-over admission is
// left alone unless force is set. Shutting the socket down wakes a thread blocked on it; without a
// tracking descriptor the connection object stops reading instead.
void Coordinator::interrupt_admission_locked_(PendingAdmission& admission, const std::string& reason, bool force) {
  if (!admission.interrupted_by.empty()) return;
  if (!force && admission.progress == AdmissionProgress::HandedOver) return;
  admission.interrupted_by = reason;
  if (admission.tracking_fd >= 0) {
    ::shutdown(admission.tracking_fd, SHUT_RDWR);
    network::NetworkSocket::close(admission.tracking_fd);
    admission.tracking_fd = -1;
  } else if (admission.connection != nullptr) {
    admission.connection->shutdown_read();
  }
}

// Returns an empty string if the admission moved on, otherwise why it must stop. Check and update
// are one step under the mutex, so an interrupt comes either before the hand-over and is reported
// here, or after it and has no effect unless forced.
std::string Coordinator::advance_admission_(std::uint64_t id, AdmissionProgress progress) {
  std::lock_guard lock(admissions_mutex_);
  const auto it = admissions_.find(id);
  if (it == admissions_.end()) return "no longer tracked";
  if (!it->second.interrupted_by.empty()) return it->second.interrupted_by;
  it->second.progress = progress;
  if (progress == AdmissionProgress::HandedOver) it->second.connection = nullptr;
  return {};
}

// Returns the reason for an interrupt, or an empty string if there was none or the id is not
// tracked. It closes the duplicate, not the connection's own descriptor.
std::string Coordinator::end_admission_(std::uint64_t id) {
  std::lock_guard lock(admissions_mutex_);
  const auto it = admissions_.find(id);
  if (it == admissions_.end()) return {};
  std::string reason = std::move(it->second.interrupted_by);
  network::NetworkSocket::close(it->second.tracking_fd);
  admissions_.erase(it);
  return reason;
}

void Coordinator::log_admission_drop_(const std::string& peer, const std::string& text) noexcept {
  try {
    auto [log_it, summary] = admission_log_->note(SteadyClock::now(), peer);
    if (!summary.empty()) log::warn("coordinator.accept", std::move(summary));
    if (log_it) log::warn("coordinator.accept", text);
  } catch (...) {
  }
}

}  // namespace rivul::cluster
