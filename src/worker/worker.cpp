/*
 * Keeps a worker registered with its coordinator and winds its work down on stop. The first
 * registration runs on the caller's thread; after it, session_loop_ waits for a disconnect signal,
 * joins the old reader and heartbeat threads, lets the tasks drain and registers again.
 * register_session_ does the handshake and starts the two control threads last. mutex_ covers
 * tasks and backends, send_mutex_ the connection while it is swapped or written to, and
 * session_mutex_ pairs with session_cv_. stop() sets stopping_ first, and the session loop checks
 * that flag at each wait.
 */
#include "worker/worker.h"
#include "core/clock_ms.h"

#include <algorithm>
#include <cstdlib>

#include "plugin/job_bundle.h"
#include "cluster/job_planner.h"
#include "control/command_messages.h"
#include "control/control_auth.h"
#include "control/message_codec.h"
#include "control/worker_messages.h"
#include "events/protocol_trace.h"
#include "logging/logging.h"
#include "metrics/cluster_metrics.h"
#include "runtime/network/connection.h"
#include "state/in_memory_state_backend.h"
#include "state/state_backend.h"

namespace rivul::cluster {

namespace {

constexpr char kConnect[] = "Worker::connect_to_coordinator: ";

// The protocol version a worker announces: 3, or the test override when it
// is exactly one of 1, 2 and 3 in decimal.
std::uint32_t announced_protocol_version() {
  const char* text = std::getenv("RIVUL_TEST_REGISTER_PROTOCOL_VERSION");
  if (text == nullptr || text[0] == '\0') return kProtocolVersion;
  const std::string value(text);
  if (value.size() == 1 && value[0] >= '1' && value[0] <= '3') return static_cast<std::uint32_t>(value[0] - '0');
  return kProtocolVersion;
}

// Runs in the constructor's initializer list, so a negative duration throws before a Worker
// exists. Zero is accepted: no heartbeat thread is started, or the wait for the RegisterAck gets
// no timeout.
Worker::Config checked(Worker::Config config) {
  if (config.heartbeat_interval.count() < 0)
    throw std::invalid_argument("Worker: heartbeat_interval must not be negative");
  if (config.coordinator_heartbeat_timeout.count() < 0)
    throw std::invalid_argument("Worker: coordinator_heartbeat_timeout must not be negative");
  return config;
}

}  // namespace

// The shift and the factor 4 keep small numbers apart: a first and third part of 1 contribute 1 ^
// 4 = 5 rather than cancelling to 0.
std::size_t Worker::PendingKeyHash::operator()(const PendingKey& k) const noexcept {
  return static_cast<std::size_t>(std::get<0>(k)) ^ (std::hash<std::string>{}(std::get<1>(k)) << 1) ^
         (static_cast<std::size_t>(std::get<2>(k)) * 4);
}

// A std::thread destroyed while joinable ends the process, so destroying a pump blocks until its
// thread returns.
Worker::RebindPump::~RebindPump() {
  if (thread.joinable()) thread.join();
}

Worker::Worker(std::string id, std::string data_host) : Worker(std::move(id), std::move(data_host), Config{}) {}

Worker::Worker(std::string id, std::string data_host, Config config)
    : config_(checked(std::move(config))),
      worker_id_(std::move(id)),
      data_host_(std::move(data_host)),
      connector_([](const std::string& host, std::uint16_t port) { return network::connect_plain(host, port); }) {
  protocol_trace::set_process_role("worker");
  // Occupies the planned-task role with a handler that throws, so a task of that role dispatched
  // through this table fails with a clear message; register_role refuses to replace it.
  roles_[std::string(kPlannedTaskRole)] = [](const DeploymentTask&) {
    throw std::runtime_error("generic subtask handler reached via legacy dispatch");
  };
}

Worker::~Worker() { stop(); }

void Worker::register_role(const std::string& role, RoleHandler handler) {
  if (role == kPlannedTaskRole) return;
  roles_[role] = std::move(handler);
}

// The lock spans the whole send, so frames from different threads do not mix on the wire. False
// also means there is no connection.
bool Worker::send_frame_(const std::vector<std::byte>& frame) {
  std::lock_guard lock(send_mutex_);
  return connection_ && connection_->send_all(frame.data(), frame.size());
}

void Worker::connect_to_coordinator(ServiceDiscovery& discovery, Millis timeout) {
  const auto found = discovery.discover(timeout);
  if (!found) throw std::runtime_error(std::string(kConnect) + "service discovery timed out");
  connect_to_coordinator(found->first, found->second);
}

void Worker::connect_to_coordinator(const std::string& host, std::uint16_t port) {
  if (connected_) throw std::logic_error(std::string(kConnect) + "this worker is already connected");
  coordinator_host_ = host;
  coordinator_port_ = port;
  metrics::worker::slots_capacity_set(config_.slots);
  // Checked before connecting and marked permanent, because a retry would meet the same lengths.
  if (worker_id_.size() > kMaxRegisterField || data_host_.size() > kMaxRegisterField) {
    throw WorkerConnectionError(std::string(kConnect) + "the worker id and the data host may each be at most " +
                                    std::to_string(kMaxRegisterField) + " bytes (they are " +
                                    std::to_string(worker_id_.size()) + " and " + std::to_string(data_host_.size()) +
                                    ")",
                                true);
  }
  // A failure here goes to the caller and leaves connected_ false, so the call can be made again;
  // only later registrations are retried by the session thread.
  register_session_();
  connected_ = true;
  session_thread_ = std::thread([this] { session_loop_(); });
}

// Needs the earlier reader and heartbeat threads joined, since assigning to a joinable std::thread
// ends the process. The permanent flag on a WorkerConnectionError tells session_loop_ whether to
// give up or to try again.
void Worker::register_session_() {
  const std::string& host = coordinator_host_;
  const std::uint16_t port = coordinator_port_;
  const std::string where = host + ":" + std::to_string(port);
  std::unique_ptr<network::Connection> connection;
  try {
    connection = connector_(host, port);
  } catch (const std::exception& e) {
    throw WorkerConnectionError(std::string(kConnect) + "connect failed for " + where + ": " + e.what(), false);
  }
  {
    // Swapped under the lock because stop() and send_frame_ use the pointer from other threads.
    std::lock_guard lock(send_mutex_);
    connection_ = std::move(connection);
  }
  if (!connection_) throw WorkerConnectionError(std::string(kConnect) + "connect failed for " + where, false);

  RegisterMsg reg;
  reg.worker_id = worker_id_;
  reg.data_host = data_host_;
  reg.slots = config_.slots;
  reg.http_port = config_.http_port;
  reg.protocol_version = announced_protocol_version();
  reg.min_protocol_version = kMinProtocolVersion;
  if (!config_.cluster_token.empty()) sign_register(reg, config_.cluster_token);
  if (!send_frame_(encode_frame(MessageKind::Register, reg)))
    throw WorkerConnectionError(std::string(kConnect) + "Register send failed", false);

  // Bounds the wait for the ack, so that a silent peer cannot hold up the registration; the reset
  // to zero below keeps this limit out of the session.
  const bool timed = config_.coordinator_heartbeat_timeout >= Millis(1);
  if (timed) connection_->set_recv_timeout(config_.coordinator_heartbeat_timeout);
  std::vector<std::byte> frame;
  const FrameRead read = read_frame(*connection_, kSessionFrameLimit, frame);
  connection_->set_recv_timeout(Millis::zero());
  if (read != FrameRead::ok) throw WorkerConnectionError(std::string(kConnect) + "connection closed before ack", false);

  // With a token, an answer that proves nothing may come from anybody on
  // the coordinator's address: it never stops the worker for good.
  const bool tokened = !config_.cluster_token.empty();
  RegisterAckMsg ack;
  try {
    MessageReader reader(std::move(frame));
    const std::uint8_t kind = reader.read_u8();
    if (kind != static_cast<std::uint8_t>(MessageKind::RegisterAck)) {
      throw WorkerConnectionError(std::string(kConnect) + "unexpected first message kind " + std::to_string(kind),
                                  !tokened);
    }
    ack = decode_register_ack(reader);
  } catch (const WorkerConnectionError&) {
    // Passes the error from the kind check on unchanged; the handler below would wrap it again as
    // a malformed ack.
    throw;
  } catch (const std::exception& e) {
    throw WorkerConnectionError(std::string(kConnect) + "malformed RegisterAck: " + e.what(), !tokened);
  }
  const bool proven = tokened && register_ack_proof_holds(ack, reg.auth_nonce, config_.cluster_token);
  if (!ack.accepted) {
    if (tokened && !proven) {
      throw WorkerConnectionError(
          std::string(kConnect) + "register rejected without a proof of the cluster token: " + ack.reason, false);
    }
    // With no token, or with a proven answer, the coordinator's word decides: retryable false
    // makes the error permanent, and session_loop_ gives up on it.
    throw WorkerConnectionError(std::string(kConnect) + "register rejected: " + ack.reason, !ack.retryable);
  }
  // A peer that cannot prove the token is nobody to take commands from.
  if (tokened && !proven) {
    throw WorkerConnectionError(
        std::string(kConnect) + "the coordinator did not prove it holds the cluster token", false);
  }
  // Comes after the proof, so with a token set, a peer that did not prove it cannot cause this
  // permanent error.
  const auto [compatible, mismatch] = check_protocol_compatibility(
      ack.protocol_version, ack.min_protocol_version, "coordinator", kProtocolVersion, kMinProtocolVersion);
  if (!compatible) {
    metrics::orch::protocol_mismatch();
    throw WorkerConnectionError(std::string(kConnect) + mismatch, true);
  }

  // A stop that came meanwhile starts no session.
  if (stopping_.load()) throw WorkerConnectionError(std::string(kConnect) + "the worker is stopping", true);
  // All of this is set before the threads start. Clearing disconnect_signalled_ later could wipe
  // out a disconnect of the new session, and session_loop_ would go on waiting. The frame time
  // starts at now rather than at the old session's last frame.
  coordinator_epoch_.store(ack.epoch);
  coordinator_protocol_version_.store(ack.protocol_version);
  heartbeat_seq_.store(0);
  last_coordinator_frame_ms_.store(steady_now_ms());
  disconnect_signalled_.store(false);
  reader_thread_ = std::thread([this] { reader_loop_(); });
  if (config_.heartbeat_interval >= Millis(1)) heartbeat_thread_ = std::thread([this] { heartbeat_loop_(); });
}

void Worker::session_loop_() {
  const std::string where = coordinator_host_ + ":" + std::to_string(coordinator_port_);
  for (;;) {
    {
      std::unique_lock lock(session_mutex_);
      session_cv_.wait(lock, [&] { return stopping_.load() || disconnect_signalled_.load(); });
    }
    if (stopping_.load()) return;
    // The ended session's threads end on their own: the reader at the closed
    // connection, the heartbeat sender at its next send.
    if (reader_thread_.joinable()) reader_thread_.join();
    if (heartbeat_thread_.joinable()) heartbeat_thread_.join();
    // What ran under the old session was cancelled with it; its slots are
    // offered again once every task has ended.
    {
      std::unique_lock lock(mutex_);
      const auto drain_started = std::chrono::steady_clock::now();
      // The five-second slices exist for the warning only; the wait itself ends when no task is
      // active or the worker stops.
      while (!stopping_.load() && active_tasks_ != 0) {
        if (tasks_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return stopping_.load() || active_tasks_ == 0; }))
          break;
        log::warn("worker.connection",
                  "still waiting for " + std::to_string(active_tasks_) + " task(s) of the ended session after " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::steady_clock::now() - drain_started)
                                         .count()) +
                      "s; the worker registers again once they have exited");
      }
    }
    // Registers again under its id, backing off from 100 ms to 5 s.
    Millis delay(100);
    // Attempts are not limited. The wait comes before each try, so the delays are 100, 200, 400,
    // 800, 1600, 3200 and then 5000 ms, and the next lost session starts at 100 again.
    for (int attempt = 1;; ++attempt) {
      {
        std::unique_lock lock(session_mutex_);
        if (session_cv_.wait_for(lock, delay, [&] { return stopping_.load(); })) return;
      }
      // Doubled before the try, so the warning below prints the delay of the next one.
      delay = std::min<Millis>(delay * 2, Millis(5000));
      std::string failure;
      try {
        register_session_();
        log::info("worker.connection", "registered again with the coordinator at " + where + " (attempt " +
                                           std::to_string(attempt) + ", epoch " +
                                           std::to_string(coordinator_epoch_.load()) + ")");
        break;
      } catch (const WorkerConnectionError& e) {
        // After a permanent error this thread ends and the worker stays unregistered. While
        // stopping, such an error is expected and is not logged as giving up.
        if (e.permanent && !stopping_.load()) {
          log::error("worker.connection", std::string("gave up registering again: ") + e.what());
          return;
        }
        failure = e.what();
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (stopping_.load()) return;
      log::warn("worker.connection", "registering again failed (attempt " + std::to_string(attempt) + "; next in " +
                                         std::to_string(delay.count()) + " ms): " + failure);
    }
  }
}

// The caller holds mutex_. Tasks are told to end here but not waited for; stop() joins their
// threads later.
void Worker::cancel_everything_locked_() {
  for (auto& [key, task] : pending_tasks_) {
    task->cancelled = true;
    task->cv.notify_all();
  }
  for (auto& [job, tokens] : cancel_tokens_)
    for (auto& [index, owned] : tokens)
      if (owned.token) owned.token->store(true);
  // A swap waiting for its group's branches would wait the whole hold bound.
  for (auto& [job, groups] : group_cutovers_)
    for (auto& [key, list] : groups)
      for (auto& entry : list)
        if (entry.hooks.gate) entry.hooks.gate->abort();
  // The job ids are copied first, so that rebind_pumps_ is not being iterated while the pumps of a
  // job are cancelled.
  std::vector<std::uint64_t> pumped;
  for (const auto& [job, pumps] : rebind_pumps_) pumped.push_back(job);
  for (const std::uint64_t job : pumped) cancel_rebind_pumps_locked_(job);
  tasks_cv_.notify_all();
}

void Worker::stop() {
  // The exchange lets one caller alone carry out the shutdown, so the destructor can follow an
  // explicit stop().
  if (stopping_.exchange(true)) {
    // A second call finds the work done, or waits for the first to finish it.
    std::lock_guard lock(mutex_);
    return;
  }
  std::unique_lock lock(mutex_);
  cancel_everything_locked_();
  lock.unlock();
  {
    // Taking and dropping the mutex after stopping_ is set lets a waiter that has just tested its
    // condition get into its wait, so the notify that follows reaches it. session_mutex_ is used
    // the same way below.
    std::lock_guard wait(ckpt_wait_mutex_);
  }
  ckpt_wait_cv_.notify_all();

  // The session thread first: it may be registering again, and it owns the
  // control threads while it runs.
  {
    std::lock_guard session(session_mutex_);
  }
  session_cv_.notify_all();
  {
    std::lock_guard send(send_mutex_);
    if (connection_) connection_->shutdown_read();
  }
  if (session_thread_.joinable()) session_thread_.join();
  // Repeated because the session thread may have installed a new connection after the first
  // shutdown.
  if (connection_) connection_->shutdown_read();
  if (reader_thread_.joinable()) reader_thread_.join();
  if (heartbeat_thread_.joinable()) heartbeat_thread_.join();
  stop_commit_dispatch_();

  // Task threads end with their subtasks; one that does not is reported
  // every few seconds, since the worker's slots stay taken until it ends.
  const auto drain_started = std::chrono::steady_clock::now();
  for (auto& t : task_threads_) {
    if (!t.thread.joinable()) continue;
    while (!t.done->load(std::memory_order_acquire)) {
      lock.lock();
      const bool ended = tasks_cv_.wait_for(lock, std::chrono::seconds(5),
                                            [&] { return t.done->load(std::memory_order_acquire); });
      lock.unlock();
      if (ended) break;
      const auto waited =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - drain_started).count();
      log::warn("worker.drain", "still draining after " + std::to_string(waited) + "s: job_id=" +
                                    std::to_string(t.job_id) + " " + t.role + "[" + std::to_string(t.subtask_index) +
                                    "] has not exited. This worker will not re-register until it does, so its slots "
                                    "stay unavailable and any job needing them cannot be placed.");
    }
    t.thread.join();
  }
  lock.lock();
  task_threads_.clear();
  // Moved out under the lock and joined without it, so a swap thread that needs mutex_ can finish.
  std::vector<SwapThread> swaps = std::move(swap_threads_);
  lock.unlock();
  for (auto& swap : swaps)
    if (swap.thread.joinable()) swap.thread.join();
  std::lock_guard send(send_mutex_);
  // Released after the joins above, so none of those threads can still be using the connection.
  connection_.reset();
}

bool Worker::await_all_tasks(Millis timeout) {
  std::unique_lock lock(mutex_);
  // deployed_any_ keeps a worker that has not been given a task yet from counting as finished.
  const auto idle = [&] { return cancel_received_.load() || (deployed_any_ && active_tasks_ == 0); };
  tasks_cv_.wait_for(lock, timeout, idle);
  return idle();
}

std::size_t Worker::retained_task_thread_count() const {
  std::lock_guard lock(mutex_);
  return task_threads_.size();
}

std::optional<JobStateExport> Worker::export_job_state_arrow(std::uint64_t job_id) const {
  // Shared pointers are copied under the lock, so the exports run without holding mutex_ and a
  // backend dropped meanwhile stays alive.
  std::vector<std::shared_ptr<StateBackend>> backends;
  {
    std::lock_guard lock(mutex_);
    const auto it = state_backends_.find(job_id);
    if (it != state_backends_.end())
      for (const auto& [index, owned] : it->second)
        if (owned.backend) backends.push_back(owned.backend);
  }
  if (backends.empty()) return std::nullopt;
  std::vector<StateBackend::Bytes> exported;
  JobStateExport out;
  for (const auto& backend : backends) {
    try {
      exported.push_back(backend->export_arrow_snapshot());
    } catch (const std::exception&) {
      // One failing backend does not void the export: if one of three throws, the result merges
      // two and counts one as skipped. nullopt means that the job has no backend at all.
      ++out.skipped_backends;
    }
  }
  out.bytes = InMemoryStateBackend::merge_snapshot_bytes(exported);
  return out;
}

WorkerSnapshot Worker::snapshot_worker() const {
  WorkerSnapshot s;
  s.worker_id = worker_id_;
  s.data_host = data_host_;
  s.slots = config_.slots;
  s.coordinator_host = coordinator_host_;
  s.coordinator_port = coordinator_port_;
  std::lock_guard lock(mutex_);
  s.slots_in_use = static_cast<std::uint32_t>(active_tasks_);
  s.running_subtasks = active_tasks_;
  return s;
}

std::vector<SubtaskRecord> Worker::snapshot_subtasks() const {
  std::vector<SubtaskRecord> out;
  std::lock_guard lock(mutex_);
  for (const auto& [key, task] : pending_tasks_) {
    // Cancelled wins over ready, so a task that is both is shown as cancelled.
    out.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key),
                   task->cancelled ? "cancelled" : (task->ready ? "ready" : "pending")});
  }
  return out;
}

}  // namespace rivul::cluster
