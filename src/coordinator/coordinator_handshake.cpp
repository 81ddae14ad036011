// The first frame of an admitted connection: the proof of the cluster token,
// the protocol check, worker registration and the start of client sessions.

#include "control/client_messages.h"
#include "control/command_messages.h"
#include "control/control_auth.h"
#include "control/outbox.h"
#include "control/worker_messages.h"
#include "coordinator/coordinator.h"
#include "coordinator/job_state.h"
#include "coordinator/worker_session.h"
#include "core/names.h"
#include "events/event_bus.h"
#include "logging/logging.h"
#include "metrics/cluster_metrics.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "runtime/network/connection.h"

namespace rivul::cluster {

namespace {

// This text goes to the peer unchanged, so a refused client or worker learns only that the proof
// failed, not which part of it.
constexpr char kAuthFailed[] = "authentication failed";
constexpr char kWindowFull[] = "too many handshakes in the replay window";

// A refusing RegisterAck. With the Register's nonce and the token it proves
// the token too, so that the worker can tell it from one anybody could send.
std::vector<std::byte> register_refusal(std::uint64_t epoch, const std::string& reason, bool retryable,
                                        const ControlAuthenticator& auth, const std::string* proven_nonce) {
  // The ack is signed last, once its other fields are filled in. A null proven_nonce means the
  // Register proved nothing, and the ack then goes out unsigned, as it does when authentication is
  // off.
  RegisterAckMsg ack;
  ack.accepted = false;
  ack.reason = reason;
  ack.epoch = epoch;
  ack.retryable = retryable;
  if (proven_nonce != nullptr && auth.enabled()) sign_register_ack(ack, *proven_nonce, auth.token());
  return encode_frame(MessageKind::RegisterAck, ack);
}

// A client has no refusal message of its own at this stage, so the answer takes the form of a
// SubmitJobAck in which only the error is set, even though no job was submitted.
std::vector<std::byte> client_refusal(const std::string& reason) {
  SubmitJobAckMsg ack;
  ack.error = reason;
  return encode_frame(MessageKind::SubmitJobAck, ack);
}

void count(const char* name) { MetricsRegistry::global().counter(name).inc(); }

}  // namespace

// Outermost layer of an admission. The function is noexcept, so an escaping exception would
// terminate the process; that is why even the clean-up and logging inside the handlers sit in
// their own try blocks. A failure here costs one connection and nothing else.
void Coordinator::admit_connection_(std::uint64_t id, int fd, ConnectionHolder holder,
                                    const std::string& peer) noexcept {
  try {
    admit_connection_unguarded_(id, fd, *holder, peer);
  } catch (const std::exception& e) {
    try {
      // A reason recorded for the admission takes precedence over the exception text, which may
      // only be a consequence of it.
      const std::string reason = end_admission_(id);
      metrics::orch::malformed_frame();
      log_admission_drop_(peer, "dropping a connection whose admission failed: " + (reason.empty() ? e.what() : reason));
    } catch (...) {
    }
  } catch (...) {
    try {
      end_admission_(id);
      metrics::orch::malformed_frame();
      log_admission_drop_(peer, "dropping a connection whose admission failed: unknown exception");
    } catch (...) {
    }
  }
  // This runs on every path, including those that already ended the admission, so end_admission_
  // has to tolerate a second call for the same id. After a successful handshake, this is the call
  // that ends it.
  try {
    end_admission_(id);
  } catch (...) {
  }
  // Drops the connection unless a session took it over. Registration moves the pointer out, which
  // leaves null here and makes the reset do nothing.
  holder->reset();
}

// Takes the connection from accepted descriptor to first frame: build the transport if none was
// passed in, read one frame under a receive timeout, claim the admission, then handle the frame
// under handshake_mutex_. A plain return means the connection is finished with or has been handed
// to a session; the caller does the final clean-up either way.
void Coordinator::admit_connection_unguarded_(std::uint64_t id, int fd, std::unique_ptr<network::Connection>& connection,
                                              const std::string& peer) {
  if (!connection) {
    AcceptRequest request{fd, accept_wake_.get(), config_.admission_deadline};
    try {
      // Checked explicitly so that the log names the cause instead of showing a bare
      // bad_function_call.
      if (!accept_factory_) throw std::runtime_error("no accept factory is installed");
      connection = accept_factory_(request);
    } catch (const std::exception& e) {
      const std::string reason = end_admission_(id);
      // During shutdown a failed accept is expected, so it is neither counted nor logged.
      if (!stopping_.load(std::memory_order_acquire)) {
        metrics::orch::coordinator_handshake_failed();
        log_admission_drop_(peer, "connection rejected: " + (reason.empty() ? std::string(e.what()) : reason));
      }
      return;
    }
    if (!connection) return;
    // The result is ignored here because the HandedOver step below is the one that decides whether
    // the admission still stands.
    if (custom_accept_factory_) (void)advance_admission_(id, AdmissionProgress::TransportReady);
  }

  // Bounds each wait for bytes of the first frame. A zero or negative heartbeat_timeout leaves the
  // receive timeout untouched.
  if (config_.heartbeat_timeout > std::chrono::milliseconds::zero())
    connection->set_recv_timeout(config_.heartbeat_timeout);
  std::uint32_t length = 0;
  std::vector<std::byte> frame;
  bool read = read_frame_length(*connection, length);
  if (read) {
    // The announced length is checked before the body is read, so an unproven peer cannot make the
    // coordinator take in an arbitrarily large frame. A length equal to the limit still passes.
    if (length > kFirstFrameLimit) {
      read = false;
    } else {
      (void)advance_admission_(id, AdmissionProgress::FrameStarted);
      read = read_frame_body(*connection, length, frame);
    }
  }
  // Cleared whether or not the read worked, so that the handshake's timeout does not carry over
  // into a session's later reads.
  connection->set_recv_timeout(std::chrono::milliseconds::zero());

  if (!read) {
    // An empty reason covers a peer that simply went away as well as an oversized frame; both are
    // closed without a log line.
    const std::string reason = end_admission_(id);
    if (!reason.empty() && !stopping_.load(std::memory_order_acquire))
      log_admission_drop_(peer, "dropping a connection before its first frame: " + reason);
    return;
  }
  // A non-empty reason means the admission no longer stands, and the frame is dropped even though
  // it arrived in full.
  if (std::string reason = advance_admission_(id, AdmissionProgress::HandedOver); !reason.empty()) {
    end_admission_(id);
    if (!stopping_.load(std::memory_order_acquire))
      log_admission_drop_(peer, "dropping a connection before its first frame: " + reason);
    return;
  }
  // First frames are handled one at a time, so the limit checks and the session replacement below
  // do not race with another handshake. The lock is taken only after the frame has been read, so a
  // slow sender holds up nobody else. stopping_ is read again because a stop may have come during
  // the wait.
  std::lock_guard handshake(handshake_mutex_);
  if (stopping_.load(std::memory_order_acquire)) return;
  try {
    (void)handle_first_frame_(connection, std::move(frame), id, peer);
  } catch (const std::exception& e) {
    metrics::orch::malformed_frame();
    log_admission_drop_(peer, std::string("dropping a connection whose first frame did not decode: ") + e.what());
  }
}

// Dispatches on the frame's first byte, leaving the reader just past it for the decoder. For a
// Register the result is true even if the registration was refused, while for a ClientHello it
// tells whether a session was started.
bool Coordinator::handle_first_frame_(std::unique_ptr<network::Connection>& connection, std::vector<std::byte> frame,
                                      std::uint64_t admission_id, const std::string& peer) {
  // A zero-length frame passes the length check, so it is caught here before the kind byte is
  // read. The caller counts it as malformed.
  if (frame.empty()) throw std::runtime_error("MessageReader: truncated payload");
  MessageReader reader(std::move(frame));
  const auto kind = static_cast<MessageKind>(reader.read_u8());
  if (kind == MessageKind::Register) {
    handle_register_(connection, reader, admission_id, peer);
    return true;
  }
  if (kind == MessageKind::ClientHello) return handle_client_hello_(connection, reader, peer);
  // Anything else, SubmitJob included, is closed unanswered: the proof comes first.
  return false;
}

bool Coordinator::handle_client_hello_(std::unique_ptr<network::Connection>& connection, MessageReader& reader,
                                       const std::string& peer) {
  const ClientHelloMsg hello = decode_client_hello(reader);
  // Authentication comes before the version and limit checks, so a peer without the token learns
  // nothing about either. Any verdict other than refused or full carries on.
  if (auth_->enabled()) {
    const AuthVerdict verdict = auth_->admit(hello, unix_seconds_now());
    if (verdict == AuthVerdict::refused) {
      metrics::orch::coordinator_handshake_failed();
      log_admission_drop_(peer, "refusing a client: authentication failed");
      send_admission_reply_(*connection, client_refusal(kAuthFailed));
      return false;
    }
    if (verdict == AuthVerdict::full) {
      count(metrics::name::coordinator_replay_window_full_total);
      log_admission_drop_(peer, std::string("refusing a client: ") + kWindowFull);
      send_admission_reply_(*connection, client_refusal(kWindowFull));
      return false;
    }
  }
  const auto [compatible, reason] = check_protocol_compatibility(hello.protocol_version, hello.min_protocol_version,
                                                                 "client", kProtocolVersion, kMinProtocolVersion);
  if (!compatible) {
    log::error("coordinator.client", "refusing client: " + reason);
    metrics::orch::protocol_mismatch();
    send_admission_reply_(*connection, client_refusal(reason));
    return false;
  }
  // Finished clients are reaped first so that they do not use up the limit. With a limit of 8, 7
  // live clients let this one in and 8 refuse it.
  const std::size_t live = reap_finished_clients_();
  if (static_cast<std::int64_t>(live) < config_.max_client_connections) {
    start_client_session_(connection);
    return true;
  }
  const std::string limit = std::to_string(config_.max_client_connections);
  log::warn("coordinator.client", "refusing a client: " + std::to_string(live) +
                                      " connections already open (max_client_connections=" + limit +
                                      "). Refusing is deliberate - accepting would spawn a thread the coordinator "
                                      "cannot account for.");
  count(metrics::name::client_connections_refused_total);
  send_admission_reply_(*connection, client_refusal("coordinator is at its client-connection limit (" + limit +
                                                    "); retry, or raise max_client_connections"));
  return false;
}

void Coordinator::handle_register_(std::unique_ptr<network::Connection>& connection, MessageReader& reader,
                                   std::uint64_t admission_id, const std::string& peer) {
  const RegisterMsg reg = decode_register(reader);
  // One reading of the epoch serves all the refusals; the accepting ack reads it afresh under
  // state_mutex_.
  const std::uint64_t epoch = epoch_.load(std::memory_order_acquire);
  if (auth_->enabled()) {
    const AuthVerdict verdict = auth_->admit(reg, unix_seconds_now());
    if (verdict == AuthVerdict::refused) {
      // Nothing of the frame is quoted, nor is the refusal signed: it proved nothing.
      metrics::orch::coordinator_handshake_failed();
      log_admission_drop_(peer, "refusing a worker registration: authentication failed");
      send_admission_reply_(*connection, register_refusal(epoch, kAuthFailed, false, *auth_, nullptr));
      return;
    }
    if (verdict == AuthVerdict::full) {
      count(metrics::name::coordinator_replay_window_full_total);
      log_admission_drop_(peer, std::string("refusing a worker registration: ") + kWindowFull);
      // Unlike a failed proof, a full window is answered with a signed, retryable refusal, so the
      // worker can believe it and try again later.
      send_admission_reply_(*connection, register_refusal(epoch, kWindowFull, true, *auth_, &reg.auth_nonce));
      return;
    }
  }
  // From here the Register proved the token (or none is asked for), and so
  // does every answer to it.
  const auto refusal_frame = [&](const std::string& reason, bool retryable) {
    return register_refusal(epoch, reason, retryable, *auth_, &reg.auth_nonce);
  };
  // The id is checked before it becomes a key of sessions_ or part of the messages below. The
  // refusal is not retryable, since the same id would fail again.
  if (std::string refusal = name_refusal("worker id", reg.worker_id); !refusal.empty()) {
    log::warn("coordinator.register", "refusing registration: " + refusal);
    count(metrics::name::coordinator_worker_connections_refused_total);
    send_admission_reply_(*connection, refusal_frame(refusal, false));
    return;
  }
  const auto [compatible, mismatch] = check_protocol_compatibility(
      reg.protocol_version, reg.min_protocol_version, "worker '" + reg.worker_id + "'", kProtocolVersion,
      kMinProtocolVersion);
  if (!compatible) {
    log::error("coordinator.register", "refusing registration: " + mismatch);
    metrics::orch::protocol_mismatch();
    send_admission_reply_(*connection, refusal_frame(mismatch, false));
    return;
  }

  const std::size_t live = reap_finished_workers_();
  bool known = false;
  {
    std::lock_guard lock(state_mutex_);
    known = sessions_.count(reg.worker_id) > 0;
  }
  // A worker that already has a session replaces it rather than adding one, so the limit does not
  // apply to it. With a limit of 4 and 4 live, a new id is refused while a known one may
  // reconnect.
  if (!known && static_cast<std::int64_t>(live) >= config_.max_worker_connections) {
    const std::string text =
        "coordinator is at its worker-connection limit (" + std::to_string(config_.max_worker_connections) +
        " already connected); refusing '" + reg.worker_id +
        "'. Refusing is deliberate - admitting would spawn three threads (a reader, a dispatcher and a writer) the "
        "coordinator cannot account for. Raise max_worker_connections if the cluster genuinely is this large.";
    log::warn("coordinator.register", text);
    count(metrics::name::coordinator_worker_connections_refused_total);
    send_admission_reply_(*connection, refusal_frame(text, true));
    return;
  }

  auto session = std::make_shared<WorkerConnection>();
  session->id = reg.worker_id;
  session->data_host = reg.data_host;
  // From here the session owns the connection and the parameter is null, so later replies must go
  // through session->connection.
  session->connection = std::shared_ptr<network::Connection>(std::move(connection));
  session->outbox = std::make_shared<Outbox>(
      session->connection, "worker '" + reg.worker_id + "'",
      OutboxLimits{static_cast<std::uint64_t>(config_.max_outbound_control_frames),
                   static_cast<std::uint64_t>(config_.max_outbound_control_bytes),
                   static_cast<std::uint64_t>(config_.max_outbound_bulk_bytes)});
  session->last_heard.store(steady_now_ns(), std::memory_order_release);
  // A worker reporting 0 slots is counted as having 1.
  session->slots_total = std::max<std::uint32_t>(1, reg.slots);
  session->protocol_version = reg.protocol_version;
  session->http_port = reg.http_port;
  session->admission_id = admission_id;

  std::shared_ptr<WorkerConnection> previous;
  bool previous_lost = false;
  {
    // Everything from the lookup to the accepting ack happens under one hold of state_mutex_, so
    // the session found here is the one that gets replaced.
    std::unique_lock lock(state_mutex_);
    const auto it = sessions_.find(reg.worker_id);
    std::string refusal;
    if (it != sessions_.end()) {
      // Admission ids order connections by acceptance. If the current session came from admission
      // 12, a Register from admission 9 is a late arrival and is refused, while one from 15 goes
      // on to replace it.
      if (admission_id < it->second->admission_id) {
        refusal = "worker '" + reg.worker_id +
                  "' registered from a connection accepted before the one its current session registered on; "
                  "dropping the older registration";
      } else if (it->second->retiring_previous) {
        // At most one predecessor is retired at a time, so a further registration has to wait for
        // that to finish.
        refusal = "worker '" + reg.worker_id +
                  "' re-registered while the coordinator is still retiring an earlier session of it (handling the "
                  "frames that session sent); retry once that is done";
      } else {
        previous = it->second;
        previous_lost = previous->lost.load(std::memory_order_acquire);
      }
    }
    if (!refusal.empty()) {
      // The lock is released before logging and sending, so a slow peer being refused does not
      // block other users of state_mutex_.
      lock.unlock();
      log::warn("coordinator.register", refusal);
      count(metrics::name::coordinator_worker_connections_refused_total);
      send_admission_reply_(*session->connection, refusal_frame(refusal, true));
      return;
    }
    session->session_number = ++session_counter_;
    session->retiring_previous = previous != nullptr;
    sessions_[reg.worker_id] = session;

    RegisterAckMsg ack;
    ack.accepted = true;
    ack.epoch = epoch_.load(std::memory_order_acquire);
    if (auth_->enabled()) sign_register_ack(ack, reg.auth_nonce, auth_->token());
    bool sent = false;
    // The ack is written straight to the connection while the lock is held, so code that finds
    // sessions under state_mutex_ cannot get a frame out ahead of it.
    send_admission_reply_(*session->connection, encode_frame(MessageKind::RegisterAck, ack), &sent);
    // If the ack did not go out, the map is put back as it was. The previous session is still
    // intact at this point because its outbox is aborted only after a successful send.
    if (!sent) {
      if (previous)
        sessions_[reg.worker_id] = previous;
      else
        sessions_.erase(reg.worker_id);
      return;
    }
    if (previous && previous->outbox) previous->outbox->abort("replaced by a new session of the same worker");
  }

  // Until its threads run, a failure shuts the new session down and retires
  // the one it replaced.
  struct RetireUnlessHandedOver {
    Coordinator* self;
    std::shared_ptr<WorkerConnection> session;
    std::shared_ptr<WorkerConnection> previous;
    bool previous_lost;
    bool armed = true;
    // Covers an exception thrown by the bookkeeping between here and the disarming. No threads
    // will run to set reader_done and writer_done, so they are set by hand and the session counts
    // as finished.
    ~RetireUnlessHandedOver() {
      if (!armed) return;
      if (session->connection) session->connection->shutdown_read();
      session->outbox->abort("the session's threads were never started");
      session->reader_done->store(true, std::memory_order_release);
      session->writer_done->store(true, std::memory_order_release);
      if (previous) self->retire_replaced_session_(*session, previous, previous_lost);
    }
  } guard{this, session, previous, previous_lost};

  // A restart waiting for room starts its wait afresh with this worker's
  // slots: the watchdog places it as soon as they suffice.
  {
    std::lock_guard lock(state_mutex_);
    for (auto& [id, job] : jobs_)
      if (job->restarting) job->capacity_deadline = {};
  }
  state_cv_.notify_all();
  // A replacement is not counted, as the worker was registered already.
  if (!previous) metrics::coordinator::worker_registered(session->slots_total);
  log::info("coordinator.register", "worker=" + reg.worker_id + " host=" + reg.data_host +
                                        " slots=" + std::to_string(session->slots_total) +
                                        " http_port=" + std::to_string(reg.http_port));
  events::publish("coordinator.worker_registered",
                  "{\"worker_id\":" + js_quote(reg.worker_id) + ",\"data_host\":" + js_quote(reg.data_host) +
                      ",\"slots\":" + std::to_string(session->slots_total) +
                      ",\"http_port\":" + std::to_string(reg.http_port) + "}");
  // Disarmed before the call, since start_reader_for_ now takes charge of both sessions. Left
  // armed, the guard would shut down the new session on normal return.
  guard.armed = false;
  start_reader_for_(session, previous, previous_lost);
}

// Sends one handshake reply with a bounded wait, which matters because callers hold
// handshake_mutex_ and, for an accepting ack, state_mutex_ too. Failure is reported only through
// sent; refusals leave it out because the connection is dropped anyway.
void Coordinator::send_admission_reply_(network::Connection& connection, const std::vector<std::byte>& frame,
                                        bool* sent) {
  const auto hb = config_.heartbeat_timeout;
  // A heartbeat timeout below 1 ms or above the fixed bound gives the fixed bound. If that bound
  // were 5 s, a heartbeat of 2 s would give 2 s, and 0 or 30 s would give 5 s.
  const auto bound = hb >= std::chrono::milliseconds(1) && hb <= kAdmissionReplySendBound ? hb : kAdmissionReplySendBound;
  const bool applied = connection.set_send_timeout(bound);
  const bool ok = connection.send_all(frame.data(), frame.size());
  // Cleared again so that the session's later sends do not inherit the handshake's limit.
  if (applied) connection.set_send_timeout(std::chrono::milliseconds::zero());
  if (sent != nullptr) *sent = ok;
}

}  // namespace rivul::cluster
