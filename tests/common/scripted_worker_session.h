#pragma once

// The coordinator's end of a registered worker's control connection, for
// tests that drive workers frame by frame: a reader thread answers each
// Heartbeat with a HeartbeatAck, as a live coordinator does, and keeps every
// other frame for the test to take by kind. Also a scripted job: a planned
// job deployed over such sessions, with the listeners' ports and tokens
// handed back in one PeerUpdate per worker. Included as
// "common/scripted_worker_session.h".

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "cluster/job_planner.h"
#include "common/control_peer.h"
#include "common/scripted_coordinator.h"
#include "control/command_messages.h"
#include "control/worker_messages.h"
#include "worker/worker.h"

namespace rivul::testing {

class WorkerSessionPeer {
 public:
  WorkerSessionPeer(std::unique_ptr<ControlPeer> peer, std::string worker_id, std::uint64_t epoch)
      : peer_(std::move(peer)), worker_id_(std::move(worker_id)), epoch_(epoch) {
    reader_ = std::thread([this] { read_loop_(); });
  }
  ~WorkerSessionPeer() {
    stop_.store(true);
    reader_.join();
  }
  WorkerSessionPeer(const WorkerSessionPeer&) = delete;
  WorkerSessionPeer& operator=(const WorkerSessionPeer&) = delete;

  // The next worker to connect, registered at `epoch` (its Register answered
  // with an accepted RegisterAck, proven under `token` when one is given).
  static std::unique_ptr<WorkerSessionPeer> accept(ScriptedCoordinator& coordinator, std::uint64_t epoch = 0,
                                                   const std::string& token = {},
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto peer = coordinator.accept(timeout);
    if (!peer) return nullptr;
    const auto reg = peer->expect(cluster::MessageKind::Register, cluster::decode_register);
    if (!reg) return nullptr;
    cluster::RegisterAckMsg ack;
    ack.accepted = true;
    ack.epoch = epoch;
    if (!token.empty()) cluster::sign_register_ack(ack, reg->auth_nonce, token);
    if (!peer->send(cluster::MessageKind::RegisterAck, ack)) return nullptr;
    return std::make_unique<WorkerSessionPeer>(std::move(peer), reg->worker_id, epoch);
  }

  const std::string& worker_id() const { return worker_id_; }
  std::uint64_t epoch() const { return epoch_; }

  template <typename Msg>
  bool send(cluster::MessageKind kind, const Msg& msg) {
    const auto frame = cluster::encode_frame(kind, msg);
    std::lock_guard lock(write_mutex_);
    return peer_->send_raw(frame);
  }
  bool send_raw(const std::vector<std::byte>& frame) {
    std::lock_guard lock(write_mutex_);
    return peer_->send_raw(frame);
  }

  // The next frame of `kind`, decoded; frames of other kinds stay queued.
  template <typename Decode>
  auto take(cluster::MessageKind kind, Decode decode, std::chrono::milliseconds timeout = std::chrono::seconds(30))
      -> std::optional<decltype(decode(std::declval<cluster::MessageReader&>()))> {
    std::unique_lock lock(mutex_);
    std::vector<std::byte> frame;
    const auto found = [&] {
      const auto it = std::find_if(frames_.begin(), frames_.end(), [&](const std::vector<std::byte>& f) {
        return static_cast<std::uint8_t>(f.front()) == static_cast<std::uint8_t>(kind);
      });
      if (it == frames_.end()) return false;
      frame = std::move(*it);
      frames_.erase(it);
      return true;
    };
    if (!cv_.wait_for(lock, timeout, [&] { return found() || closed_; }) && frame.empty()) return std::nullopt;
    if (frame.empty()) return std::nullopt;
    lock.unlock();
    cluster::MessageReader reader(std::move(frame));
    reader.read_u8();
    return decode(reader);
  }

  // Whether a frame of `kind` is queued now, without taking it.
  bool has(cluster::MessageKind kind) const {
    std::lock_guard lock(mutex_);
    return std::any_of(frames_.begin(), frames_.end(), [&](const std::vector<std::byte>& f) {
      return static_cast<std::uint8_t>(f.front()) == static_cast<std::uint8_t>(kind);
    });
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::uint64_t heartbeats_answered() const { return heartbeats_.load(); }

 private:
  void read_loop_() {
    while (!stop_.load()) {
      std::vector<std::byte> body;
      const ControlPeer::Read r = peer_->read_frame(body, std::chrono::milliseconds(100));
      if (r == ControlPeer::Read::timed_out) continue;
      if (r == ControlPeer::Read::closed || body.empty()) {
        std::lock_guard lock(mutex_);
        closed_ = true;
        cv_.notify_all();
        return;
      }
      if (static_cast<std::uint8_t>(body.front()) == static_cast<std::uint8_t>(cluster::MessageKind::Heartbeat)) {
        cluster::MessageReader reader(std::move(body));
        reader.read_u8();
        const cluster::HeartbeatMsg heartbeat = cluster::decode_heartbeat(reader);
        send(cluster::MessageKind::HeartbeatAck, cluster::HeartbeatAckMsg{heartbeat.worker_id, heartbeat.sequence, epoch_});
        heartbeats_.fetch_add(1);
        continue;
      }
      std::lock_guard lock(mutex_);
      frames_.push_back(std::move(body));
      cv_.notify_all();
    }
  }

  std::unique_ptr<ControlPeer> peer_;
  const std::string worker_id_;
  const std::uint64_t epoch_;
  std::mutex write_mutex_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::vector<std::byte>> frames_;
  bool closed_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> heartbeats_{0};
  std::thread reader_;
};

// Registers an in-process worker with a scripted coordinator.
inline std::unique_ptr<WorkerSessionPeer> connect_worker(cluster::Worker& worker, ScriptedCoordinator& coordinator,
                                                         std::uint64_t epoch = 0, const std::string& token = {}) {
  std::unique_ptr<WorkerSessionPeer> session;
  std::thread script([&] { session = WorkerSessionPeer::accept(coordinator, epoch, token); });
  try {
    worker.connect_to_coordinator("127.0.0.1", coordinator.port());
  } catch (...) {
    script.join();
    throw;
  }
  script.join();
  return session;
}

// A planned job deployed over scripted sessions, as the coordinator deploys
// one: task k runs on workers[placement[k]] (all on the first without a
// placement), PeerUpdate follows once every planned subtask listens.
class ScriptedJob {
 public:
  using TaskKey = std::pair<std::string, std::uint32_t>;

  ScriptedJob(std::uint64_t job_id, cluster::JobPlan plan, std::vector<WorkerSessionPeer*> workers,
              std::vector<std::size_t> placement = {})
      : job_id_(job_id), plan_(std::move(plan)), workers_(std::move(workers)), placement_(std::move(placement)) {
    if (placement_.empty()) placement_.assign(plan_.tasks.size(), 0);
  }

  std::uint64_t job_id() const { return job_id_; }
  const cluster::JobPlan& plan() const { return plan_; }

  // One Deploy per hosting worker, with `shared`'s run-wide fields.
  bool deploy(cluster::DeployMsg shared = {}) {
    for (std::size_t w = 0; w < workers_.size(); ++w) {
      cluster::DeployMsg msg = shared;
      msg.job_id = job_id_;
      msg.epoch = workers_[w]->epoch();
      for (std::size_t k = 0; k < plan_.tasks.size(); ++k) {
        if (placement_[k] != w) continue;
        const cluster::PlannedTask& planned = plan_.tasks[k];
        cluster::DeploymentTask task;
        task.role = planned.role;
        task.subtask_idx = planned.subtask_idx;
        task.extra_config = planned.extra_config;
        task.key_group_start = static_cast<std::uint16_t>(planned.key_group_start);
        task.key_group_end = static_cast<std::uint16_t>(planned.key_group_end);
        msg.tasks.push_back(std::move(task));
      }
      if (msg.tasks.empty()) continue;
      if (!workers_[w]->send(cluster::MessageKind::Deploy, msg)) return false;
    }
    return true;
  }

  // Every planned task's SubtaskListening.
  bool await_listening(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    for (std::size_t k = 0; k < plan_.tasks.size(); ++k) {
      const TaskKey key{plan_.tasks[k].role, plan_.tasks[k].subtask_idx};
      while (!listening_.contains(key)) {
        const auto msg = workers_[placement_[k]]->take(cluster::MessageKind::SubtaskListening,
                                                       cluster::decode_subtask_listening, timeout);
        if (!msg) return false;
        listening_[{msg->role, msg->subtask_index}] = *msg;
      }
    }
    return true;
  }
  const std::map<TaskKey, cluster::SubtaskListeningMsg>& listening() const { return listening_; }

  // The PeerUpdate for worker w: each of its tasks with the address, port and
  // token of every downstream listener that waits for it.
  cluster::PeerUpdateMsg peer_update_for(std::size_t w) const {
    cluster::PeerUpdateMsg update;
    update.job_id = job_id_;
    update.epoch = workers_[w]->epoch();
    for (std::size_t k = 0; k < plan_.tasks.size(); ++k) {
      if (placement_[k] != w) continue;
      const cluster::PlannedTask& task = plan_.tasks[k];
      cluster::TaskPeers entry{task.role, task.subtask_idx, {}};
      for (const auto& [peer_role, peer_index] : task.peers) {
        cluster::PeerAddress address{peer_role, peer_index, "", 0, ""};
        if (const auto it = listening_.find({peer_role, peer_index}); it != listening_.end()) {
          address.host = it->second.host;
          for (const auto& port : it->second.ports) {
            if (port.edge == task.role && port.index == task.subtask_idx) {
              address.port = port.port;
              address.token = port.token;
              break;
            }
          }
        }
        entry.peers.push_back(std::move(address));
      }
      update.tasks.push_back(std::move(entry));
    }
    return update;
  }
  bool send_peer_updates() {
    for (std::size_t w = 0; w < workers_.size(); ++w)
      if (!workers_[w]->send(cluster::MessageKind::PeerUpdate, peer_update_for(w))) return false;
    return true;
  }

  // Every task's SubtaskFinished; fewer when the timeout passes first.
  std::map<TaskKey, cluster::SubtaskFinishedMsg> await_finished(
      std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (std::size_t k = 0; k < plan_.tasks.size(); ++k) {
      const TaskKey key{plan_.tasks[k].role, plan_.tasks[k].subtask_idx};
      while (!finished_.contains(key)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return finished_;
        const auto msg =
            workers_[placement_[k]]->take(cluster::MessageKind::SubtaskFinished, cluster::decode_subtask_finished, left);
        if (!msg) return finished_;
        finished_[{msg->role, msg->subtask_index}] = *msg;
      }
    }
    return finished_;
  }

  // Deploys, hands out the peers and waits for every report; the failures
  // are listed in the test's output.
  bool run(cluster::DeployMsg shared = {}, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (!deploy(std::move(shared)) || !await_listening(timeout) || !send_peer_updates()) return false;
    const auto finished = await_finished(timeout);
    bool ok = finished.size() == plan_.tasks.size();
    for (const auto& [key, msg] : finished) {
      if (!msg.had_error) continue;
      ADD_FAILURE() << key.first << "[" << key.second << "] failed: " << msg.error;
      ok = false;
    }
    return ok;
  }

 private:
  std::uint64_t job_id_;
  cluster::JobPlan plan_;
  std::vector<WorkerSessionPeer*> workers_;
  std::vector<std::size_t> placement_;
  std::map<TaskKey, cluster::SubtaskListeningMsg> listening_;
  std::map<TaskKey, cluster::SubtaskFinishedMsg> finished_;
};

}  // namespace rivul::testing
