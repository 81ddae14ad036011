// How a job ends: its status is decided, counted, logged and published, a
// record is kept, the submitting client is told, and waiters wake. Also the
// coordinator's small waits and queries.

#include <algorithm>
#include <filesystem>
#include <limits>

#include "control/client_messages.h"
#include "ha/coordination_store.h"
#include "coordinator/coordinator.h"
#include "coordinator/ha_records.h"
#include "core/private_files.h"
#include "coordinator/job_state.h"
#include "coordinator/worker_session.h"
#include "events/event_bus.h"
#include "logging/logging.h"
#include "metrics/cluster_metrics.h"
#include "runtime/network/connection.h"

namespace rivul::cluster {

std::vector<std::byte> job_completed_frame(const Coordinator::JobState& job) {
  JobCompletedMsg msg;
  msg.job_id = job.job_id;
  if (job.cancel_requested) {
    msg.ok = false;
    msg.errors.reserve(job.errors.size() + 1);
    msg.errors.push_back("cancelled by client");
    msg.errors.insert(msg.errors.end(), job.errors.begin(), job.errors.end());
  } else {
    msg.ok = job.errors.empty();
    msg.errors = job.errors;
  }
  return encode_frame(MessageKind::JobCompleted, msg);
}

void Coordinator::signal_job_completion_locked_(JobState& job) {
  if (job.completed) return;
  job.completed = true;
  job.triggered_record->done.store(true, std::memory_order_release);
  if (job.autoscaler) retired_autoscalers_.push_back(std::move(job.autoscaler));

  const std::string id = std::to_string(job.job_id);
  std::string status;
  if (job.cancel_requested) {
    metrics::coordinator::job_cancelled();
    log::info("coordinator.complete", "job_id=" + id + " cancelled");
    status = "cancelled";
  } else if (job.errors.empty()) {
    metrics::coordinator::job_completed_ok();
    log::info("coordinator.complete", "job_id=" + id + " ok");
    status = "ok";
    if (job.checkpoint.resume_from_checkpoint_dir && !job.checkpoint.checkpoint_dir.empty()) {
      const auto it = jobs_.find(job.job_id);
      std::shared_ptr<JobState> state = it != jobs_.end() && it->second.get() == &job ? it->second : nullptr;
      job.finished_marker_pending = state != nullptr;
      pending_finished_markers_.push_back(
          {job.job_id, std::move(state), job.checkpoint.checkpoint_dir, job.latest_completed_checkpoint_id});
    }
  } else {
    metrics::coordinator::job_failed();
    log::warn("coordinator.complete", "job_id=" + id + " failed errors=" + std::to_string(job.errors.size()));
    status = "failed";
  }
  std::string payload = "{\"job_id\":" + id + ",\"job_name\":" + js_quote(job.job_name) + ",\"status\":\"" + status +
                        "\",\"errors\":" + std::to_string(job.errors.size());
  if (!job.errors.empty()) payload += ",\"error\":" + js_quote(job.errors.front());
  payload += "}";
  events::publish("coordinator.job_completed", payload);

  CompletedJobRecord record;
  record.job_id = job.job_id;
  record.status = status;
  record.errors = job.errors;
  record.restart_attempts = job.restart_attempts;
  record.latest_completed_checkpoint_id = job.latest_completed_checkpoint_id;
  record.duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - job.started_at).count()));
  record.completed_at_unix_seconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // The durable history record and the job's manifest retirement are written
  // after the lock (finish_completions_).
  if (!ha_dir_.empty()) pending_ha_records_.push_back(record);
  history_.push_back(std::move(record));
  while (history_.size() > kRetainedFinishedJobs) history_.pop_front();

  finished_job_ids_.push_back(job.job_id);
  while (finished_job_ids_.size() > kRetainedFinishedJobs) {
    const std::uint64_t oldest = finished_job_ids_.front();
    finished_job_ids_.pop_front();
    const auto it = jobs_.find(oldest);
    if (it != jobs_.end() && it->second->completed) {
      // Destroyed after the lock: a state may own threads to join.
      released_jobs_.push_back(std::move(it->second));
      jobs_.erase(it);
    }
  }

  if (job.client) {
    if (job.submit_acked && !job.finished_marker_pending)
      queue_client_push_locked_(job.client, job_completed_frame(job));
    else
      job.completion_push_pending = true;
  }
  state_cv_.notify_all();
}

void Coordinator::write_finished_markers_() {
  std::vector<FinishedMarker> markers;
  {
    std::lock_guard lock(state_mutex_);
    markers.swap(pending_finished_markers_);
  }
  if (markers.empty()) return;
  for (const FinishedMarker& m : markers) {
    try {
      make_coordination_store(m.checkpoint_dir)->put(finished_marker_key(m.job_id), std::to_string(m.checkpoint_id));
    } catch (const std::exception& e) {
      log::warn("coordinator.complete", "job_id=" + std::to_string(m.job_id) + " could not record its clean finish in " +
                                            m.checkpoint_dir + ": " + e.what() + "; a rerun will resume it at its end");
    }
  }
  {
    std::lock_guard lock(state_mutex_);
    for (const FinishedMarker& m : markers) {
      if (!m.job) continue;
      JobState& job = *m.job;
      job.finished_marker_pending = false;
      if (job.completion_push_pending && job.submit_acked && job.client) {
        job.completion_push_pending = false;
        queue_client_push_locked_(job.client, job_completed_frame(job));
      }
    }
  }
  state_cv_.notify_all();
  markers.clear();  // may drop the last reference to a state: after the lock
}

void Coordinator::finish_completions_() {
  write_finished_markers_();
  write_pending_ha_records_();
  std::vector<std::shared_ptr<JobState>> released;
  std::vector<std::unique_ptr<Autoscaler>> autoscalers;
  {
    std::lock_guard lock(state_mutex_);
    released.swap(released_jobs_);
    autoscalers.swap(retired_autoscalers_);
  }
  autoscalers.clear();  // joins their threads
  released.clear();
}

void Coordinator::write_pending_ha_records_() {
  std::vector<CompletedJobRecord> records;
  {
    std::lock_guard lock(state_mutex_);
    records.swap(pending_ha_records_);
  }
  const std::uint64_t epoch = epoch_.load(std::memory_order_acquire);
  for (const CompletedJobRecord& record : records) {
    try {
      persist_history_record_(ha_dir_, record, epoch);
    } catch (const std::exception& e) {
      log::error("coordinator.ha",
                 "job_id=" + std::to_string(record.job_id) + " could not write its history record: " + e.what());
    }
    retire_job_manifest_(record.job_id, record.status.c_str());
  }
}

void Coordinator::retire_job_manifest_(std::uint64_t job_id, const char* status) {
  if (ha_dir_.empty()) return;
  try {
    const auto store = make_coordination_store(ha_dir_);
    // The marker first (a job stays terminal even when a removal fails), and
    // only while no coordinator of a newer epoch has taken the job over:
    // checked under the manifest's lock.
    const std::uint64_t epoch = epoch_.load(std::memory_order_acquire);
    const std::string prefix = ha_job_prefix(job_id);
    // A job retired already keeps its first word: the manifest a newer
    // coordinator fenced it with is gone once that coordinator retired it.
    if (store->exists(prefix + "/TERMINAL")) {
      log::warn("coordinator.ha", "job_id=" + std::to_string(job_id) + " not retired: it was retired already");
      return;
    }
    if (!store->put_fenced_by(prefix + "/manifest.json", epoch, metadata_epoch_in_body, prefix + "/TERMINAL",
                              terminal_marker_body(status))) {
      log::warn("coordinator.ha", "job_id=" + std::to_string(job_id) +
                                      " not retired: a coordinator of a newer epoch than " + std::to_string(epoch) +
                                      " has taken it over");
      return;
    }
    remove_retired_job_files(*store, job_id);
  } catch (const std::exception& e) {
    log::warn("coordinator.ha", "job_id=" + std::to_string(job_id) +
                                    " could not retire the HA manifest at terminal: " + e.what());
  }
}

void Coordinator::set_ha_dir(std::string dir) {
  ha_dir_ = std::move(dir);
  if (ha_dir_.empty()) return;
  // A store of another scheme makes its own directories. Failures surface at
  // the first write.
  if (ha_dir_.find("://") == std::string::npos) {
    create_private_directory(ha_dir_);
    for (const char* sub : {"jobs", "history"}) create_private_directory(std::filesystem::path(ha_dir_) / sub);
  }
  const auto store = make_coordination_store(ha_dir_);
  epoch_.store(claim_coordinator_epoch(*store), std::memory_order_release);
  // New jobs are numbered above every job the directory records, so none
  // takes the id, manifest or history of a job to take over or one that ended.
  const std::uint64_t recorded = highest_recorded_job_id(*store);
  {
    std::lock_guard lock(state_mutex_);
    if (recorded >= next_job_id_ && recorded != std::numeric_limits<std::uint64_t>::max())
      next_job_id_ = recorded + 1;
  }
  reload_history_from_disk_();
}

void Coordinator::reload_history_from_disk_() {
  if (ha_dir_.empty()) return;
  std::vector<CompletedJobRecord> records = read_history_records(*make_coordination_store(ha_dir_));
  std::lock_guard lock(state_mutex_);
  for (auto& record : records) {
    history_.push_back(std::move(record));
    while (history_.size() > kRetainedFinishedJobs) history_.pop_front();
  }
}

void Coordinator::queue_client_push_locked_(std::shared_ptr<network::Connection> connection,
                                            std::vector<std::byte> frame) {
  client_pushes_.push_back({std::move(connection), std::move(frame)});
  pusher_cv_.notify_one();
}

void Coordinator::client_push_loop_() {
  std::unique_lock lock(state_mutex_);
  for (;;) {
    pusher_cv_.wait(lock, [&] { return !client_pushes_.empty() || stopping_.load(std::memory_order_acquire); });
    // At stop the clients are being disconnected: what is left goes nowhere.
    if (client_pushes_.empty() || stopping_.load(std::memory_order_acquire)) return;
    ClientPush push = std::move(client_pushes_.front());
    client_pushes_.pop_front();
    lock.unlock();
    // Client sends are bounded (kClientSendBound): a client that stopped
    // reading loses its push, and its session with it.
    if (!push.connection->send_all(push.frame.data(), push.frame.size())) push.connection->shutdown_read();
    push = {};
    lock.lock();
  }
}

void Coordinator::expect_workers(std::vector<std::string> worker_ids) {
  std::lock_guard lock(state_mutex_);
  expected_workers_ = std::move(worker_ids);
}

bool Coordinator::await_registrations(Millis timeout) {
  std::unique_lock lock(state_mutex_);
  const auto all_there = [&] {
    return std::all_of(expected_workers_.begin(), expected_workers_.end(),
                       [&](const std::string& id) { return sessions_.count(id) > 0; });
  };
  return state_cv_.wait_for(lock, timeout, all_there);
}

bool Coordinator::await_job_completion(std::uint64_t job, Millis timeout) {
  std::unique_lock lock(state_mutex_);
  const auto complete = [&] {
    const auto it = jobs_.find(job);
    // A job released from the table finished long before: its record remains.
    if (it == jobs_.end())
      return std::any_of(history_.begin(), history_.end(),
                         [job](const CompletedJobRecord& record) { return record.job_id == job; });
    return !it->second->finished_marker_pending &&
           (it->second->completed || it->second->tasks_finished >= it->second->tasks_total);
  };
  // A stopping coordinator handles no more reports, so nothing waited for
  // can happen any more: the wait ends with it.
  state_cv_.wait_for(lock, timeout, [&] { return complete() || stopping_.load(std::memory_order_acquire); });
  return complete();
}

bool Coordinator::await_completion(Millis timeout) { return await_job_completion(last_deployed_job(), timeout); }

std::vector<std::string> Coordinator::errors() const { return job_errors(last_deployed_job()); }

std::vector<std::string> Coordinator::job_errors(std::uint64_t job) const {
  std::lock_guard lock(state_mutex_);
  if (const auto it = jobs_.find(job); it != jobs_.end()) return it->second->errors;
  for (const auto& record : history_)
    if (record.job_id == job) return record.errors;
  return {};
}

std::uint64_t Coordinator::latest_completed_checkpoint(std::uint64_t job) const {
  std::lock_guard lock(state_mutex_);
  const auto it = jobs_.find(job);
  return it == jobs_.end() ? 0 : it->second->latest_completed_checkpoint_id;
}

std::uint64_t Coordinator::latest_confirmed_checkpoint(std::uint64_t job) const {
  std::lock_guard lock(state_mutex_);
  const auto it = jobs_.find(job);
  return it == jobs_.end() ? 0 : it->second->confirmed_floor;
}

std::vector<CompletedJobRecord> Coordinator::job_history() const {
  std::lock_guard lock(state_mutex_);
  return {history_.begin(), history_.end()};
}

std::optional<CompletedJobRecord> Coordinator::job_history(std::uint64_t job) const {
  std::lock_guard lock(state_mutex_);
  for (const auto& record : history_)
    if (record.job_id == job) return record;
  return std::nullopt;
}

std::int64_t Coordinator::free_slots() const {
  std::lock_guard lock(state_mutex_);
  return free_slots_locked_();
}

std::vector<std::string> Coordinator::lost_workers() const {
  std::lock_guard lock(state_mutex_);
  return lost_workers_;
}

}  // namespace rivul::cluster
