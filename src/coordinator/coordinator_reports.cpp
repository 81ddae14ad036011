// What workers report about the subtasks they host: that a subtask listens
// (and, once all do, the peer addresses every hosting worker gets) and that a
// subtask ended, with the failure policy that follows from how it ended.

#include <chrono>
#include <unordered_map>

#include "core/clock_ms.h"
#include "control/command_messages.h"
#include "control/outbox.h"
#include "control/worker_messages.h"
#include "coordinator/coordinator.h"
#include "coordinator/job_state.h"
#include "coordinator/worker_session.h"
#include "events/protocol_trace.h"
#include "logging/logging.h"
#include "metrics/cluster_metrics.h"

namespace rivul::cluster {

namespace {

// Turns worker reports into changes of job state. A report is decoded, then checked under
// state_mutex_ against the session its subtask was deployed to; a mismatch only reaches a
// rate-limited warning. Listening reports collect edge endpoints until the expected number of
// subtasks has reported, which releases the PeerUpdate messages. A finish report passes an ordered
// chain: hot cutover, redeploy, restart drain, transport hold, checkpoint restart, plain finish.
// From the restart drain on, a stage runs only if none before it set handled. Deploy frames and
// cancels are gathered under the lock and posted after its release.
constexpr std::uint64_t kReportWarningsPerWindow = 5;
constexpr auto kReportWarningWindow = std::chrono::seconds(10);

// Takes one (role, index) pair off the worker's list of placements. An unknown worker or a pair
// already gone changes nothing, and a list that becomes empty stays in the map.
void remove_placement(Coordinator::JobState& job, const std::string& worker, const std::string& role,
                      std::uint32_t index) {
  const auto it = job.placements_by_worker.find(worker);
  if (it == job.placements_by_worker.end()) return;
  auto& list = it->second;
  for (auto p = list.begin(); p != list.end(); ++p) {
    if (p->first == role && p->second == index) {
      list.erase(p);
      return;
    }
  }
}

}  // namespace

// Makes three checks in turn and keeps the first failure in why: the message names the session's
// own id, the subtask is placed on that worker, and it was deployed to this very session. The last
// compares session numbers, since another session can carry the same worker id: with 7 stored for
// the subtask, a report over session 8 is dropped. The caller holds state_mutex_ and must leave
// the job untouched on false.
bool Coordinator::report_from_host_locked_(const JobState& job, const WorkerConnection& session,
                                           const std::string& worker_id, const std::string& role,
                                           std::uint32_t subtask_index, const char* what) {
  // A report moves the job only when it comes from the session its subtask
  // was deployed to: any other worker could otherwise finish, fail or
  // reroute subtasks it does not run.
  const std::string key = task_key(role, subtask_index);
  std::string why;
  if (worker_id != session.id) {
    why = "it names worker '" + worker_id + "'";
  } else if (const auto placed = job.tasks.find(key); placed == job.tasks.end() || placed->second.first != session.id) {
    why = "the subtask is not deployed on that worker";
  } else if (const auto block = job.stale_blocks.find(key);
             block == job.stale_blocks.end() || block->second != session.session_number) {
    why = "the subtask was deployed to another session of that worker";
  }
  if (why.empty()) return true;
  warn_dropped_report_locked_(job, session, what, key, why);
  return false;
}

// Logs five lines per ten-second window and counts the rest. Of 12 drops in one window, five are
// logged and seven counted; the seven are mentioned when the next drop after the window arrives,
// so without one there is no summary. The counters belong to the coordinator, so all jobs and
// sessions share the five lines.
void Coordinator::warn_dropped_report_locked_(const JobState& job, const WorkerConnection& session, const char* what,
                                              const std::string& key, const std::string& why) {
  // A peer that repeats itself must not flood the log.
  const auto now = std::chrono::steady_clock::now();
  // A default time_point means that no window was opened yet.
  if (report_warn_window_ == std::chrono::steady_clock::time_point{} || now - report_warn_window_ >= kReportWarningWindow) {
    if (report_warns_suppressed_ > 0) {
      log::warn("coordinator.protocol", std::to_string(report_warns_suppressed_) +
                                            " more dropped reports went without a line in the last 10 s");
    }
    report_warn_window_ = now;
    report_warns_ = 0;
    report_warns_suppressed_ = 0;
  }
  if (report_warns_ < kReportWarningsPerWindow) {
    ++report_warns_;
    log::warn("coordinator.protocol", std::string("job_id=") + std::to_string(job.job_id) + " dropping " + what +
                                          " for " + key + " from worker '" + session.id + "': " + why);
  } else {
    ++report_warns_suppressed_;
  }
}

// Records where a subtask can be reached and, with the last expected report, sends out the peers.
// A lost session or an unknown job ends the call without a warning. The hot cutover hook sees
// accepted reports even when they are repeated or come after the peers went out.
void Coordinator::handle_subtask_listening_(MessageReader& reader, const std::shared_ptr<WorkerConnection>& session) {
  const SubtaskListeningMsg msg = decode_subtask_listening(reader);
  PendingFrames frames;
  CancelList cancels;
  bool peers_sent = false;
  {
    std::lock_guard lock(state_mutex_);
    if (session->lost.load(std::memory_order_acquire)) return;
    const auto it = jobs_.find(msg.job_id);
    if (it == jobs_.end()) return;
    JobState& job = *it->second;
    if (!report_from_host_locked_(job, *session, msg.worker_id, msg.role, msg.subtask_index, "SubtaskListening"))
      return;

    const std::string& host = session->data_host.empty() ? msg.host : session->data_host;
    for (const auto& port : msg.ports) {
      // The key names the listening subtask first, then, as port.edge and port.index, the subtask
      // that will be given the address. send_peer_updates_locked_ looks up peer first and task
      // second, so the order of the four parts must agree in both places.
      JobState::EdgeKey key{msg.role, msg.subtask_index, port.edge, port.index};
      job.edge_endpoints.try_emplace(std::move(key), JobState::EdgeEndpoint{host, port.port, port.token});
    }
    // A repeated report counts once: peers go out when every subtask listens.
    if (job.listening_reported.insert(task_key(msg.role, msg.subtask_index)).second) {
      ++job.listening_count;
      // With three subtasks expected, the first two reports only raise the count and the third
      // sends the peers; peers_sent bars a second round.
      if (job.listening_count == job.listening_expected && !job.peers_sent) {
        send_peer_updates_locked_(job);
        job.peers_sent = true;
        peers_sent = true;
      }
    }
    hot_cutover_listening_locked_(job, msg, frames, cancels);
  }
  // The job's checkpoint clock starts now: the trigger loop may be in a
  // long sleep taken while no job of it was running.
  if (peers_sent) wake_trigger_loop_();
  post_frames_(frames);
  post_cancels_(cancels);
  if (!frames.empty() || !cancels.empty()) {
    state_cv_.notify_all();
    finish_completions_();
  }
}

// Builds one message per worker from its tasks that have peers, then posts it. The caller holds
// state_mutex_, which also keeps the raw session pointers used here valid. A worker that is lost
// or has no connection or outbox is skipped without an error.
void Coordinator::send_peer_updates_locked_(JobState& job) {
  std::unordered_map<std::string, PeerUpdateMsg> messages;
  for (const auto& [worker, tasks] : job.tasks_by_worker) {
    for (const auto& task : tasks) {
      if (task.peers.empty()) continue;
      TaskPeers entry;
      entry.role = task.role;
      entry.subtask_index = task.subtask_idx;
      entry.peers.reserve(task.peers.size());
      for (const auto& peer : task.peers) {
        // An endpoint reported for this exact pair of subtasks wins and brings its token.
        // Otherwise the address stored in the deployed task goes out with a default token.
        const auto at = job.edge_endpoints.find({peer.role, peer.subtask_idx, task.role, task.subtask_idx});
        if (at == job.edge_endpoints.end()) {
          entry.peers.push_back(PeerAddress{peer.role, peer.subtask_idx, peer.host, peer.port, {}});
        } else {
          entry.peers.push_back(PeerAddress{peer.role, peer.subtask_idx, at->second.host, at->second.port,
                                            at->second.token});
        }
      }
      messages[worker].tasks.push_back(std::move(entry));
    }
  }
  const auto reachable = [&](const std::string& worker) -> WorkerConnection* {
    const auto s = sessions_.find(worker);
    if (s == sessions_.end() || s->second->lost.load(std::memory_order_acquire)) return nullptr;
    if (!s->second->connection || !s->second->outbox) return nullptr;
    return s->second.get();
  };
  for (auto& [worker, msg] : messages) {
    msg.job_id = job.job_id;
    WorkerConnection* session = reachable(worker);
    if (session == nullptr) continue;
    session->outbox->post(std::make_shared<const std::vector<std::byte>>(fenced_frame_(MessageKind::PeerUpdate, msg)),
                          FrameClass::control);
  }
  // Workers without outgoing edges still wait for their PeerUpdate.
  std::shared_ptr<const std::vector<std::byte>> empty;
  for (const auto& [worker, tasks] : job.tasks_by_worker) {
    if (messages.count(worker) > 0) continue;
    WorkerConnection* session = reachable(worker);
    if (session == nullptr) continue;
    // Built on first need, then shared: the content is the same for each worker without peers.
    if (!empty) {
      PeerUpdateMsg none;
      none.job_id = job.job_id;
      empty = std::make_shared<const std::vector<std::byte>>(fenced_frame_(MessageKind::PeerUpdate, none));
    }
    session->outbox->post(empty, FrameClass::control);
  }
}

// Decides what an ended subtask means for its job. The four stages from the restart drain on each
// pair remove_placement with the release of one slot; a change that drops one of the two would
// leave placements and slots out of step. A redeploy keeps the slot, because the subtask runs
// again.
void Coordinator::handle_subtask_finished_(MessageReader& reader, const std::shared_ptr<WorkerConnection>& session) {
  const SubtaskFinishedMsg msg = decode_subtask_finished(reader);
  PendingFrames pending;
  CancelList cancels;
  std::shared_ptr<Outbox> redeploy_target;
  DeploymentTask redeploy_task;
  std::shared_ptr<JobState> held;
  {
    std::lock_guard lock(state_mutex_);
    if (session->lost.load(std::memory_order_acquire)) return;
    const auto it = jobs_.find(msg.job_id);
    if (it == jobs_.end()) return;
    // Declared outside the locked block, held lets go of the job only after the mutex is released,
    // even if it is the last reference.
    held = it->second;
    JobState& job = *held;
    if (!report_from_host_locked_(job, *session, msg.worker_id, msg.role, msg.subtask_index, "SubtaskFinished"))
      return;
    const std::string key = task_key(msg.role, msg.subtask_index);
    // Counted twice, it would complete the job while another subtask runs
    // and free a slot nobody holds.
    if (!job.finished_reported.insert(key).second) {
      warn_dropped_report_locked_(job, *session, "SubtaskFinished", key, "the subtask finished already");
      return;
    }
    const std::string job_text = std::to_string(job.job_id);
    const std::string failure = msg.worker_id + "/" + msg.role + "[" + std::to_string(msg.subtask_index) + "]: " + msg.error;
    const std::int32_t budget = restart_budget_(job);
    // The comparison is signed, so a budget of zero or less leaves no room. With a budget of 3, a
    // failure that finds 0, 1 or 2 restarts used may still restart the job; one that finds 3 goes
    // on to the plain finish.
    const bool budget_left = static_cast<std::int64_t>(job.restarts_in_budget) < budget;
    const bool has_dir = !job.checkpoint.checkpoint_dir.empty();

    if (const auto t = job.subtask_timings.find(key); t != job.subtask_timings.end()) t->second.finished_at_ms = wall_now_ms();

    bool handled = hot_cutover_subtask_finished_locked_(job, *session, msg, pending, cancels);

    // A failed task of a custom role in a job without checkpoints runs again
    // on its worker, a bounded number of times.
    if (msg.had_error && !msg.fatal && config_.max_subtask_redeploys >= 1 && !has_dir) {
      const auto task = job.tasks.find(key);
      if (task != job.tasks.end() && task->second.second.role != kPlannedTaskRole) {
        const auto host = sessions_.find(task->second.first);
        if (host != sessions_.end() && !host->second->lost.load(std::memory_order_acquire)) {
          // With max_subtask_redeploys at 2, the first failure reads 0 and runs as attempt 1, the
          // second reads 1 and runs as attempt 2, and the third reads 2 and is not redeployed.
          const std::uint32_t previous = job.redeploy_counts[key]++;
          if (static_cast<std::int64_t>(previous) < config_.max_subtask_redeploys) {
            // A copy of the stored task is changed, so attempt lines do not pile up over several
            // redeploys. The newline keeps the attempt entry from joining the last line of the
            // extra config.
            redeploy_task = task->second.second;
            if (!redeploy_task.extra_config.empty() && redeploy_task.extra_config.back() != '\n')
              redeploy_task.extra_config.push_back('\n');
            redeploy_task.extra_config += "rivul_attempt=" + std::to_string(previous + 1);
            // Otherwise the end of the new attempt would be dropped as a duplicate.
            job.finished_reported.erase(key);
            metrics::orch::subtask_redeployed();
            WorkerConnection& target = *host->second;
            if (target.connection) redeploy_target = target.outbox;
            // sessions_ may hold a newer session under the same worker id. The subtask then moves
            // there: without the new session number report_from_host_locked_ would reject its
            // reports, and the slot must be charged where it now runs.
            if (&target != session.get()) {
              job.stale_blocks[key] = target.session_number;
              release_slots_locked_(*session, 1);
              charge_slots_locked_(target, 1);
            }
            handled = true;
          }
        }
      }
    }

    if (!handled && job.restarting) {
      // During a drain only a fatal error is remembered, and the first one stays.
      if (msg.had_error && msg.fatal && job.pending_failure.empty()) job.pending_failure = failure;
      remove_placement(job, msg.worker_id, msg.role, msg.subtask_index);
      release_slots_locked_(*session, 1);
      job.drained_tasks.insert(key);
      if (protocol_trace::enabled())
        protocol_trace::Event("SubtaskDrained").u("job", job.job_id).u("sub", msg.subtask_index).emit();
      // The report that completes the drain starts the redeployment, unless
      // stage_in_doubt_resolution_locked_ returns true; then no restart happens in this call.
      if (restart_drain_covered_(job) && !stage_in_doubt_resolution_locked_(job)) pending = restart_job_locked_(job);
      handled = true;
    }

    // A job failing on an unrecoverable error only completes: the errors its
    // cancelled peers report must not restart it onto the same fault.
    if (!handled && msg.had_error && !msg.fatal && msg.transport_only && !job.completed && !job.cancel_requested &&
        !job.failing && has_dir && budget_left) {
      // A departed peer is usually a symptom: wait a while for the cause.
      remove_placement(job, msg.worker_id, msg.role, msg.subtask_index);
      release_slots_locked_(*session, 1);
      job.add_error(failure, true);
      ++job.held_transport_tasks;
      // Only the first failure of a hold sets the deadline, so further lost peers cannot put the
      // decision off. Held subtasks are counted apart from tasks_finished and do not complete the
      // job by themselves.
      if (job.held_transport_failure.empty()) {
        job.held_transport_failure = msg.error;
        job.transport_hold_deadline = std::chrono::steady_clock::now() + config_.transport_failure_hold;
        log::info("coordinator.restart",
                  "job_id=" + job_text + " transport failure held pending its cause for " +
                      std::to_string(config_.transport_failure_hold.count()) +
                      "ms (a departed peer is a symptom; the cause restarts the job, and if none arrives this "
                      "does): " + msg.error);
      }
      handled = true;
    }

    if (!handled && msg.had_error && !msg.fatal && !job.completed && !job.cancel_requested && !job.failing && has_dir &&
        budget_left) {
      remove_placement(job, msg.worker_id, msg.role, msg.subtask_index);
      // Placement and slot go first, so the job state handed to the restart no longer lists this
      // subtask.
      release_slots_locked_(*session, 1);
      pending = initiate_job_restart_locked_(job, "subtask error", msg.error, cancels);
      handled = true;
    }

    // Clean ends arrive here, and errors that may not restart the job: fatal ones, those of a job
    // without a checkpoint dir or budget, and those of a job already failing or being cancelled.
    if (!handled) {
      ++job.tasks_finished;
      if (msg.had_error) {
        if (msg.transport_only && job.failing) {
          log::info("coordinator.restart", "job_id=" + job_text + " " + msg.worker_id + "/" + msg.role + "[" +
                                               std::to_string(msg.subtask_index) +
                                               "] lost its peers after the job failed: " + msg.error);
        }
        job.add_error(failure, msg.transport_only);
        job.error_records.push_back(SubtaskErrorRecord{msg.role, msg.subtask_index, msg.worker_id,
                                                       job.restarts_in_budget, wall_now_ms(), msg.error});
        // Only the first such error cancels the peers; later reports are recorded and counted.
        if (!job.failing && !job.cancel_requested && !job.completed) {
          job.failing = true;
          job.settle_transport_hold();
          job.cancel_deadline = std::chrono::steady_clock::now() + config_.restart_drain_timeout;
          std::size_t count = 0;
          for (const auto& [worker, tasks] : job.tasks_by_worker) {
            const auto s = sessions_.find(worker);
            if (s == sessions_.end() || s->second->lost.load(std::memory_order_acquire) || !s->second->connection)
              continue;
            cancels.emplace_back(s->second->outbox, job.job_id);
            ++count;
          }
          log::warn("coordinator.restart",
                    "job_id=" + job_text + " unrecoverable subtask error from " + msg.worker_id + "/" + msg.role +
                        "[" + std::to_string(msg.subtask_index) + "]; cancelling peers on " + std::to_string(count) +
                        " worker(s) to complete the job as FAILED (deadline " +
                        std::to_string(config_.restart_drain_timeout.count()) + "ms): " + msg.error);
        }
      }
      remove_placement(job, msg.worker_id, msg.role, msg.subtask_index);
      release_slots_locked_(*session, 1);
      // Must follow both the count and the settling of the hold above. With four tasks in total,
      // the fourth finish signals completion, and finish_completions_ runs once the lock is free.
      if (job.tasks_finished >= job.tasks_total) signal_job_completion_locked_(job);
    }
  }
  post_frames_(pending);
  post_cancels_(cancels);
  // The bookkeeping was done under the lock, so reports of the new attempt are acceptable however
  // soon they come.
  if (redeploy_target) {
    DeployMsg deploy;
    deploy.job_id = msg.job_id;
    deploy.tasks.push_back(std::move(redeploy_task));
    redeploy_target->post(std::make_shared<const std::vector<std::byte>>(fenced_frame_(MessageKind::Deploy, deploy)),
                          FrameClass::bulk);
  }
  state_cv_.notify_all();
  finish_completions_();
}

}  // namespace rivul::cluster
