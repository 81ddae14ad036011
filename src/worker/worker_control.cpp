// The worker's control session once registered: the frame reader and its
// dispatch, the epoch fence every coordinator command passes, CancelJob,
// heartbeats with the lease on the coordinator's silence, and the one way
// the session ends.

#include <limits>

#include "core/clock_ms.h"
#include "control/command_messages.h"
#include "control/message_codec.h"
#include "control/worker_messages.h"
#include "logging/logging.h"
#include "metrics/cluster_metrics.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "metrics/state_metrics.h"
#include "runtime/network/connection.h"
#include "state/state_backend.h"
#include "worker/worker.h"

namespace rivul::cluster {

void Worker::reader_loop_() {
  for (;;) {
    if (stopping_.load()) return;
    network::Connection* connection = connection_.get();
    if (connection == nullptr) {
      signal_disconnect_("connection object is absent");
      return;
    }
    std::vector<std::byte> frame;
    if (read_frame(*connection, kSessionFrameLimit, frame) != FrameRead::ok) {
      signal_disconnect_("coordinator closed the connection");
      return;
    }
    last_coordinator_frame_ms_.store(steady_now_ms());
    dispatching_frame_.store(true);
    try {
      MessageReader reader(std::move(frame));
      dispatch_control_frame_(reader);
    } catch (const std::exception& e) {
      dispatching_frame_.store(false);
      log::error("worker.protocol",
                 std::string("control frame did not decode; dropping the coordinator connection: ") + e.what());
      metrics::orch::malformed_frame();
      signal_disconnect_(std::string("malformed control frame: ") + e.what());
      return;
    }
    last_coordinator_frame_ms_.store(steady_now_ms());
    dispatching_frame_.store(false);
  }
}

void Worker::dispatch_control_frame_(MessageReader& reader) {
  const std::uint8_t kind = reader.read_u8();
  switch (static_cast<MessageKind>(kind)) {
    case MessageKind::Reserved102:
      return;
    case MessageKind::Deploy:
      handle_deploy_(reader);
      return;
    case MessageKind::CancelJob:
      handle_cancel_job_(reader);
      return;
    case MessageKind::PeerUpdate:
      handle_peer_update_(reader);
      return;
    case MessageKind::BeginRescale:
      handle_begin_rescale_(reader);
      return;
    case MessageKind::StopSubtasks:
      handle_stop_subtasks_(reader);
      return;
    case MessageKind::CutoverPeerUpdate:
      handle_cutover_peer_update_(reader);
      return;
    case MessageKind::CutoverRebind:
      handle_cutover_rebind_(reader);
      return;
    case MessageKind::HeartbeatAck:
      handle_heartbeat_ack_(reader);
      return;
    case MessageKind::TriggerCheckpoint:
      handle_trigger_checkpoint_(reader);
      return;
    case MessageKind::FinalCheckpointAssigned:
      handle_final_checkpoint_assigned_(reader);
      return;
    case MessageKind::CommitCheckpoint:
      handle_commit_checkpoint_(reader);
      return;
    case MessageKind::AbortCheckpoint:
      handle_abort_checkpoint_(reader);
      return;
    default:
      drop_unrecognised_(kind);
      return;
  }
}

void Worker::drop_unrecognised_(std::uint8_t kind) {
  MetricsRegistry::global().counter(metrics::name::unknown_control_frames_total).inc();
  log::warn("worker.protocol", "dropping an unrecognised control frame (kind " + std::to_string(kind) +
                                   "): this build cannot handle it, so whatever the coordinator expected of it will "
                                   "not happen");
}

bool Worker::accept_epoch_(std::uint64_t frame_epoch, const char* name) {
  const std::uint64_t bound = coordinator_epoch_.load(std::memory_order_acquire);
  if (frame_epoch < bound) {
    metrics::worker::fenced_frame();
    log::error("worker.fencing", std::string("dropped ") + name + " from a superseded coordinator (frame epoch " +
                                     std::to_string(frame_epoch) + " < bound epoch " + std::to_string(bound) +
                                     "). This is a split-brain signal: a coordinator that has lost leadership is "
                                     "still issuing commands.");
    return false;
  }
  if (frame_epoch > bound) {
    coordinator_epoch_.store(frame_epoch);
    log::info("worker.fencing", "coordinator epoch advanced " + std::to_string(bound) + " -> " +
                                    std::to_string(frame_epoch) + "; following the new leader");
  }
  return true;
}

void Worker::handle_cancel_job_(MessageReader& reader) {
  const StopSubtasksMsg msg = decode_cancel_job(reader);
  if (!accept_epoch_(msg.epoch, "CancelJob")) return;
  cancel_received_.store(true);
  std::lock_guard lock(mutex_);
  cancelled_jobs_.insert(msg.job_id);
  for (auto& [key, task] : pending_tasks_) {
    if (std::get<0>(key) != msg.job_id) continue;
    task->cancelled = true;
    task->cv.notify_all();
  }
  std::size_t flipped = 0;
  if (const auto it = cancel_tokens_.find(msg.job_id); it != cancel_tokens_.end()) {
    for (auto& [index, owned] : it->second) {
      if (!owned.token) continue;
      owned.token->store(true);
      ++flipped;
    }
  }
  log::info("worker.cancel", "job_id=" + std::to_string(msg.job_id) + " cancel received; flipped " +
                                 std::to_string(flipped) + " cancel token(s)");
  cancel_rebind_pumps_locked_(msg.job_id);
  tasks_cv_.notify_all();
  {
    std::lock_guard wait(ckpt_wait_mutex_);
  }
  ckpt_wait_cv_.notify_all();
}

void Worker::handle_heartbeat_ack_(MessageReader& reader) {
  const HeartbeatAckMsg ack = decode_heartbeat_ack(reader);
  if (!accept_epoch_(ack.epoch, "HeartbeatAck")) return;
  if (ack.worker_id != worker_id_)
    throw std::runtime_error("HeartbeatAck names worker '" + ack.worker_id + "', expected '" + worker_id_ + "'");
  const std::uint64_t sent = heartbeat_seq_.load();
  if (ack.sequence > sent) {
    throw std::runtime_error("HeartbeatAck sequence " + std::to_string(ack.sequence) +
                             " is ahead of the last sent heartbeat " + std::to_string(sent));
  }
}

void Worker::heartbeat_loop_() {
  // A long interval saturates instead of overflowing the clock.
  const auto interval = config_.heartbeat_interval > std::chrono::duration_cast<Millis>(std::chrono::hours(24 * 365))
                            ? std::chrono::duration_cast<Millis>(std::chrono::hours(24 * 365))
                            : config_.heartbeat_interval;
  const std::int64_t lease = config_.coordinator_heartbeat_timeout.count();
  while (!stopping_.load()) {
    {
      std::unique_lock lock(mutex_);
      tasks_cv_.wait_for(lock, interval, [&] { return stopping_.load(); });
    }
    if (stopping_.load()) return;
    publish_job_state_sizes_();
    HeartbeatMsg heartbeat;
    heartbeat.worker_id = worker_id_;
    heartbeat.sequence = heartbeat_seq_.fetch_add(1) + 1;
    if (!send_frame_(encode_frame(MessageKind::Heartbeat, heartbeat))) {
      signal_disconnect_("heartbeat send failed");
      return;
    }
    // Only coordinators of version 2 or later answer heartbeats.
    if (coordinator_protocol_version_.load() >= 2 && lease >= 1) {
      const std::int64_t elapsed = steady_now_ms() - last_coordinator_frame_ms_.load();
      if (elapsed > lease && !dispatching_frame_.load()) {
        signal_disconnect_("coordinator heartbeat lease expired after " + std::to_string(elapsed) + "ms");
        return;
      }
    }
  }
}

void Worker::publish_job_state_sizes_() {
  std::vector<std::pair<std::uint64_t, std::vector<std::shared_ptr<StateBackend>>>> jobs;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [job, backends] : state_backends_) {
      auto& list = jobs.emplace_back(job, std::vector<std::shared_ptr<StateBackend>>{}).second;
      for (const auto& [index, owned] : backends)
        if (owned.backend) list.push_back(owned.backend);
    }
  }
  for (const auto& [job, backends] : jobs) {
    std::int64_t bytes = 0;
    std::int64_t reporting = 0;
    for (const auto& backend : backends) {
      if (const auto size = backend->last_snapshot_bytes()) {
        bytes += static_cast<std::int64_t>(*size);
        ++reporting;
      }
    }
    metrics::state::job_state_bytes_set(job, bytes);
    metrics::state::job_state_reporting_backends_set(job, reporting);
  }
}

void Worker::signal_disconnect_(const std::string& reason) {
  if (disconnect_signalled_.exchange(true)) return;
  // A worker being stopped ends its own session: no fault.
  if (stopping_.load()) {
    log::info("worker.connection", "control session ended: the worker stops");
  } else {
    log::warn("worker.connection", "control session ended: " + reason);
  }
  {
    std::lock_guard lock(mutex_);
    cancel_everything_locked_();
  }
  {
    std::lock_guard wait(ckpt_wait_mutex_);
  }
  ckpt_wait_cv_.notify_all();
  if (connection_) connection_->close();
  // The session thread registers again, unless the host stops the worker.
  {
    std::lock_guard session(session_mutex_);
  }
  session_cv_.notify_all();
}

void Worker::cancel_rebind_pumps_locked_(std::uint64_t job_id) {
  const auto it = rebind_pumps_.find(job_id);
  if (it == rebind_pumps_.end()) return;
  for (auto& pump : it->second) {
    try {
      if (pump.cancel) pump.cancel();
    } catch (...) {
    }
  }
  rebind_pumps_.erase(it);
}

}  // namespace rivul::cluster
