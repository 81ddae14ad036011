/*
 * Builds a cluster's control process and takes it down in a fixed order. Shutdown ends the
 * background loops first, then accepting and admission, then the clients, and the worker sessions
 * last, so that frames queued for workers can still go out. Handles shared with other threads are
 * moved or copied out under their lock and joined after it is released, because a thread being
 * joined may need that lock to finish.
 */
#include "coordinator/coordinator.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "control/control_auth.h"
#include "control/outbox.h"
#include "coordinator/job_state.h"
#include "coordinator/worker_session.h"
#include "runtime/network/connection.h"
#include "runtime/network/network_socket.h"

namespace rivul::cluster {

// The delegated constructor fills an empty advertised host from listen_host; clearing it again
// leaves advertised_host() empty for a default-built coordinator.
Coordinator::Coordinator() : Coordinator(Config{}) { config_.advertised_host.clear(); }

// config_ is declared before auth_, so the later initializers read the filled member and not the
// moved-from parameter. The nonce limit is raised to at least 1 before the cast: -1 would
// otherwise become a huge unsigned count.
Coordinator::Coordinator(Config config)
    : config_(std::move(config)),
      auth_(std::make_unique<ControlAuthenticator>(
          config_.cluster_token, static_cast<std::size_t>(std::max<std::int64_t>(1, config_.max_handshake_nonces)))),
      accept_factory_(&Coordinator::default_accept_factory),
      admission_log_(std::make_unique<AdmissionLogLimiter>(5, std::chrono::seconds(10))) {
  if (config_.advertised_host.empty()) config_.advertised_host = config_.listen_host;
}

Coordinator::~Coordinator() { stop(); }

std::unique_ptr<network::Connection> Coordinator::default_accept_factory(const AcceptRequest& request) {
  return network::make_plain_connection(request.fd);
}

void Coordinator::set_accept_factory(AcceptFactory factory) {
  accept_factory_ = std::move(factory);
  custom_accept_factory_ = true;
  // Drops a factory installed through the other overload, so the last call made with this one
  // takes effect.
  fd_accept_factory_ = nullptr;
}

void Coordinator::set_accept_factory(FdAcceptFactory factory) { fd_accept_factory_ = std::move(factory); }

void Coordinator::stop() {
  if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
  stopping_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(state_mutex_);  // the retry loop checks stopping_ under it
  }
  state_cv_.notify_all();
  if (recovery_retry_thread_.joinable()) recovery_retry_thread_.join();
  {
    // Joined without the state lock: a tick may be waiting for it.
    std::vector<std::unique_ptr<Autoscaler>> autoscalers;
    {
      std::lock_guard lock(state_mutex_);
      autoscalers.swap(retired_autoscalers_);
      for (auto& [id, job] : jobs_)
        if (job->autoscaler) autoscalers.push_back(std::move(job->autoscaler));
    }
    autoscalers.clear();
  }
  {
    // Taking and releasing the mutex closes the gap between a waiter's check of its condition and
    // its sleep; without it the notify could fall in between and be lost.
    std::lock_guard lock(watchdog_mutex_);
  }
  watchdog_cv_.notify_all();
  if (watchdog_thread_.joinable()) watchdog_thread_.join();
  wake_trigger_loop_();
  if (trigger_thread_.joinable()) trigger_thread_.join();
  reap_id_recorders_(true);
  // A walk in progress stops at its next check instead of waiting out its retries.
  std::thread in_doubt;
  {
    std::lock_guard lock(state_mutex_);
    for (auto& [id, job] : jobs_)
      if (job->in_doubt_staged && job->in_doubt_cancel) job->in_doubt_cancel->store(true, std::memory_order_release);
    in_doubt.swap(in_doubt_thread_);
  }
  state_cv_.notify_all();
  if (in_doubt.joinable()) in_doubt.join();

  // Nothing new comes in: the accept thread ends and every admission still
  // waiting for its first frame is cut off.
  if (accept_wake_) accept_wake_->wake();
  {
    std::lock_guard lock(admissions_mutex_);
    for (auto& [id, admission] : admissions_) interrupt_admission_locked_(admission, "the coordinator is stopping", true);
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  for (auto& t : admission_threads_)
    if (t.thread.joinable()) t.thread.join();
  admission_threads_.clear();
  accept_wake_.reset();
  // Closed only after the accept thread has ended, since a freed descriptor number can be reused
  // while that thread still polls it.
  network::NetworkSocket::close(listen_fd_);
  listen_fd_ = -1;

  std::vector<ClientSession> clients;
  {
    std::lock_guard lock(clients_mutex_);
    clients.swap(clients_);
  }
  // Closed, not only shut for reading: a push blocked on a client that
  // stopped reading returns at once.
  for (auto& c : clients)
    if (c.connection) c.connection->close();
  for (auto& c : clients)
    if (c.thread.joinable()) c.thread.join();
  clients.clear();
  {
    std::lock_guard lock(state_mutex_);
  }
  pusher_cv_.notify_all();
  if (pusher_thread_.joinable()) pusher_thread_.join();

  std::vector<std::shared_ptr<WorkerConnection>> sessions;
  {
    std::lock_guard lock(state_mutex_);
    for (auto& [id, s] : sessions_) sessions.push_back(s);
    sessions_.clear();
  }
  // Only the reading side is shut, which ends the readers while the writers can still flush their
  // outboxes.
  for (auto& s : sessions)
    if (s->connection) s->connection->shutdown_read();
  for (auto& s : sessions)
    if (s->reader_thread.joinable()) s->reader_thread.join();
  // One deadline covers all sessions: with 1000 ms and three stalled workers the flush waits take
  // about 1000 ms together, not 3000.
  const auto flush_deadline = std::chrono::steady_clock::now() + config_.stop_flush_deadline;
  for (auto& s : sessions)
    if (s->outbox) s->outbox->close_after_flush(flush_deadline);
  for (auto& s : sessions)
    if (s->outbox) s->outbox->wait_closed(flush_deadline);
  for (auto& s : sessions) {
    if (s->writer_thread.joinable()) s->writer_thread.join();
    if (s->outbox) s->outbox->release_transport();
    s->connection.reset();
  }
}

std::string js_quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (const char ch : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // character below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace rivul::cluster
