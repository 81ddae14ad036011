// Worker loss and whole-job restarts: a lost session's subtasks are folded
// into their jobs (failed, spared or made part of a restart), a restart drains
// the survivors, and once they drained the job is placed and deployed again.

#include <algorithm>
#include <map>
#include <set>

#include "core/clock_ms.h"
#include "plugin/job_bundle.h"
#include "cluster/job_graph.h"
#include "cluster/operator_registry.h"
#include "cluster/rescale_dispatch.h"
#include "cluster/runner_registry.h"
#include "control/command_messages.h"
#include "control/outbox.h"
#include "coordinator/coordinator.h"
#include "coordinator/ha_records.h"
#include "coordinator/in_doubt_resolution.h"
#include "coordinator/job_state.h"
#include "coordinator/restore_layout.h"
#include "coordinator/restore_preflight.h"
#include "coordinator/row_layout.h"
#include "coordinator/worker_session.h"
#include "events/event_bus.h"
#include "events/protocol_trace.h"
#include "logging/logging.h"
#include "metrics/cluster_metrics.h"
#include "metrics/metrics_registry.h"
#include "runtime/network/connection.h"

namespace rivul::cluster {

namespace {

// (role, index) of a task key; nothing when it holds no ':' and number.
std::optional<std::pair<std::string, std::uint32_t>> split_task_key(const std::string& key) {
  // Only the first ':' splits the key, so the role is all the text before it; the index comes from
  // task_key_subtask_index, and a key it rejects gives nothing as well.
  const auto colon = key.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto index = task_key_subtask_index(key);
  if (!index) return std::nullopt;
  return std::make_pair(key.substr(0, colon), *index);
}

// Rounded-up share i of n of the key groups. Subtask i takes the bounds of i and i + 1, so
// neighbouring ranges meet without a gap or an overlap: 10 groups over n = 3 would give 0, 4, 7,
// 10. The product is formed in 64 bits before it is narrowed, and n must not be 0, which the
// caller checks.
std::uint16_t key_group_bound(std::uint64_t i, std::uint64_t n) {
  return static_cast<std::uint16_t>((i * kPlanKeyGroups + n - 1) / n);
}

}  // namespace

// A job with commit tasks may only go back to a checkpoint whose commits are confirmed, which can
// be older than the latest completed one. A result of 0 means the job has no checkpoint of its own
// yet, and restart_job_locked_ then looks at the submitted restore point.
std::uint64_t own_restore_point(const Coordinator::JobState& job) {
  return job.commit_tasks.empty() ? job.latest_completed_checkpoint_id : job.confirmed_floor;
}

// A setting of -1 stands for "not set": the default is 10 restarts with a checkpoint directory and
// 0 without one. Another value is returned as it is, but the fold still demands a checkpoint
// directory before it starts a restart.
std::int32_t Coordinator::restart_budget_(const JobState& job) const {
  if (job.checkpoint.max_restarts_on_worker_loss != -1) return job.checkpoint.max_restarts_on_worker_loss;
  return job.checkpoint.checkpoint_dir.empty() ? 0 : 10;
}

// An empty drain_expected counts as covered, so a restart with nothing left running goes ahead at
// once. Drained keys that are not expected are ignored, which is why a key taken out of
// drain_expected can no longer hold the restart back.
bool Coordinator::restart_drain_covered_(const JobState& job) {
  for (const auto& key : job.drain_expected)
    if (job.drained_tasks.count(key) == 0) return false;
  return true;
}

// Frames are posted in list order, and entries without an outbox are skipped. The bulk flag picks
// the frame class; deploy frames are built with it set.
void Coordinator::post_frames_(const PendingFrames& frames) {
  for (const auto& entry : frames) {
    const std::shared_ptr<Outbox> outbox = entry.outbox;
    if (outbox) outbox->post(entry.frame, entry.bulk ? FrameClass::bulk : FrameClass::control);
  }
}

// Runs with the state mutex held. The lost flag is raised before the jobs are folded, so restart
// code that walks the sessions already passes this one over, both as a survivor to drain and as a
// candidate for placement.
void Coordinator::mark_worker_lost_locked_(WorkerConnection& session, const std::string& cause) {
  session.lost.store(true, std::memory_order_release);
  lost_workers_.push_back(session.id);
  // When the session was still retiring an earlier one, subtasks recorded under a lower session
  // number are not this session's and are spared. If session 7 is lost, a subtask recorded under 6
  // lives on and one under 7 is dead. The bound 0 spares nothing, as no number is below it.
  const std::uint64_t spare_below = session.retiring_previous ? session.session_number : 0;
  {
    // Posted at once: the callers post only what the fold leaves them.
    PendingFrames frames;
    CancelList cancels;
    abort_hot_cutovers_of_worker_locked_(session.id, cause, frames, cancels);
    post_frames_(frames);
    post_cancels_(cancels);
  }
  for (auto& [job_id, job] : jobs_)
    fold_dead_subtasks_into_restart_locked_(*job, session.id, "coordinator.watchdog", "worker lost (" + cause + ")", 0,
                                            spare_below);
  // The jobs are settled before the connection and the outbox are torn down. The outbox is
  // aborted, not flushed, since nothing more is owed to a session that has been declared lost.
  if (session.connection) session.connection->shutdown_read();
  if (session.outbox) session.outbox->abort("declared lost (" + cause + ")");
  session.slot_gauges_settled = true;
  metrics::coordinator::worker_lost(session.slots_total, session.slots_used);
  log::warn("coordinator.watchdog", "worker lost: " + session.id + " (" + cause + ")");
  events::publish("coordinator.worker_lost",
                  "{\"worker_id\":" + js_quote(session.id) + ",\"cause\":" + js_quote(cause) + "}");
}

// Splits the worker's running subtasks into dead and spared, then takes one of three ways: count
// the dead as failed, begin a restart, or add them to a restart already draining. It neither sends
// cancels nor signals completion nor deploys; the caller has to look at restarting, the drain and
// tasks_finished afterwards.
void Coordinator::fold_dead_subtasks_into_restart_locked_(JobState& job, const std::string& worker_id,
                                                         const std::string& category, const std::string& reason,
                                                         std::uint64_t spare_from, std::uint64_t spare_below) {
  // No running list for this worker means the job has nothing there to lose, and its state stays
  // untouched.
  const auto running = job.placements_by_worker.find(worker_id);
  if (running == job.placements_by_worker.end()) return;

  // Subtasks whose slot another session of the same worker holds live on.
  const auto spared_by_slot = [&](const std::string& key) {
    // Two zero bounds switch sparing off, so each subtask on the worker's running list is dead.
    if (spare_from == 0 && spare_below == 0) return false;
    // stale_blocks holds the session number each subtask was deployed under. A subtask without an
    // entry cannot be tied to another session and counts as dead.
    const auto s = job.stale_blocks.find(key);
    if (s == job.stale_blocks.end()) return false;
    // spare_from serves a re-registration, where the new session's subtasks carry its number or a
    // higher one; spare_below serves the loss of a session that was retiring an older one. Each
    // caller sets one bound and leaves the other at 0.
    return (spare_from != 0 && s->second >= spare_from) || s->second < spare_below;
  };
  std::vector<std::pair<std::string, std::uint32_t>> dead;
  std::vector<std::pair<std::string, std::uint32_t>> spared;
  for (const auto& entry : running->second)
    (spared_by_slot(task_key(entry.first, entry.second)) ? spared : dead).push_back(entry);

  if (protocol_trace::enabled()) {
    protocol_trace::Event event("WorkerDies");
    event.u("job", job.job_id).s("worker", worker_id);
    if (spare_from != 0 || spare_below != 0) {
      std::vector<std::uint64_t> indexes;
      for (const auto& [key, placed] : job.tasks) {
        if (placed.first != worker_id || !spared_by_slot(key)) continue;
        indexes.push_back(placed.second.subtask_idx);
      }
      // Sorted so that the traced list does not depend on the iteration order of job.tasks.
      std::sort(indexes.begin(), indexes.end());
      if (!indexes.empty()) event.us("spared", indexes);
    }
    event.emit();
  }

  const std::string id = std::to_string(job.job_id);
  const std::int32_t budget = restart_budget_(job);
  // With a budget of 10, restarts_in_budget values 0 to 9 still allow a restart and 10 does not.
  // The counter is widened to a signed type so that a negative budget compares as smaller instead
  // of wrapping to a huge number.
  const bool can_restart = !job.checkpoint.checkpoint_dir.empty() &&
                           static_cast<std::int64_t>(job.restarts_in_budget) < budget;
  // A job failing on an unrecoverable error only completes.
  if (job.completed || job.cancel_requested || job.failing || (!job.restarting && !can_restart)) {
    // Without a restart, each dead subtask leaves one error and counts as finished, so that
    // tasks_finished can still reach tasks_total. Spared subtasks are not counted, as they go on
    // to report for themselves.
    for (const auto& [role, index] : dead) {
      job.add_error(worker_id + "/" + role + "[" + std::to_string(index) + "]: " + reason);
      ++job.tasks_finished;
    }
  } else if (!job.restarting) {
    // The first loss opens the restart. From here the job's subtasks fall into two groups:
    // drain_expected, which still run and have to stop first, and redeploy_list, which can be
    // placed as soon as the drain is covered.
    job.restarting = true;
    job.phase_deadline = std::chrono::steady_clock::now() + config_.restart_drain_timeout;
    job.drop_transport_hold();
    job.drain_expected.clear();
    // Spared subtasks sit on the lost worker's name but still run in another session, so they must
    // be added here by hand; the loop over the other workers skips this worker as a whole.
    for (const auto& [role, index] : spared) job.drain_expected.insert(task_key(role, index));
    for (const auto& [worker, placed] : job.placements_by_worker) {
      if (worker == worker_id) continue;
      const auto s = sessions_.find(worker);
      // A session that is unknown or lost will not report a drain. Waiting for its subtasks would
      // hold the restart until the phase deadline, so they end up on redeploy_list instead.
      if (s == sessions_.end() || s->second->lost.load(std::memory_order_acquire)) continue;
      for (const auto& [role, index] : placed) job.drain_expected.insert(task_key(role, index));
    }
    // tasks_by_worker lists what was deployed, placements_by_worker what still runs. What was
    // deployed but is not awaited in the drain, such as a dead subtask or one that finished
    // earlier, must be placed again too, since the whole job goes back to the checkpoint.
    for (const auto& [worker, tasks] : job.tasks_by_worker) {
      const auto s = sessions_.find(worker);
      const bool live = worker != worker_id && s != sessions_.end() && !s->second->lost.load(std::memory_order_acquire);
      for (const auto& task : tasks) {
        if (job.drain_expected.count(task_key(task.role, task.subtask_idx)) > 0) continue;
        job.redeploy_list.emplace_back(task.role, task.subtask_idx);
        // A subtask that is already over on a live worker will not report a drain later, so its
        // drained event is traced here.
        if (live && protocol_trace::enabled())
          protocol_trace::Event("SubtaskDrained").u("job", job.job_id).u("sub", task.subtask_idx).emit();
      }
    }
    log::warn(category, "job_id=" + id + " awaiting_restart (attempt " + std::to_string(job.restarts_in_budget + 1) +
                            "/" + std::to_string(budget) + ") drain_expected=" +
                            std::to_string(job.drain_expected.size()));
    // The old run's finished count and errors must not leak into the drain, or the subtasks now
    // stopping could be taken for the completion of the job.
    job.tasks_finished = 0;
    job.clear_errors();
  } else {
    // A further loss during the drain: the dead subtasks can no longer drain, so they leave
    // drain_expected and move to redeploy_list. With a and b expected and a drained, losing b
    // leaves only a expected, and the drain is covered. A subtask that had already drained moves
    // over in the same way.
    for (const auto& [role, index] : dead) {
      const std::string key = task_key(role, index);
      job.drain_expected.erase(key);
      job.drained_tasks.erase(key);
      job.redeploy_list.emplace_back(role, index);
    }
    // The reverse move for spared subtasks: they still run, so the restart has to wait for them
    // even if an earlier step had listed them for redeployment.
    for (const auto& [role, index] : spared) {
      job.drain_expected.insert(task_key(role, index));
      auto& list = job.redeploy_list;
      list.erase(std::remove(list.begin(), list.end(), std::make_pair(role, index)), list.end());
    }
    log::warn(category, "job_id=" + id + " second worker lost during restart drain; folded " +
                            std::to_string(dead.size()) + " subtask(s) into the pending restart, drain_expected=" +
                            std::to_string(job.drain_expected.size()));
  }
  // Only the spared subtasks stay on the running list, so a second fold for the same worker does
  // not fail or requeue the dead ones again. This comes last because the move empties spared,
  // which the branches above read.
  running->second = std::move(spared);
}

// Begins a whole-job restart for a cause other than a folded worker loss, with the state mutex
// held. The budget is only logged here, not checked, so that decision lies with the caller. The
// caller also posts the cancels and the returned frames; empty frames mean that the restart is
// waiting or has failed.
Coordinator::PendingFrames Coordinator::initiate_job_restart_locked_(JobState& job, const std::string& cause,
                                                                     const std::string& detail, CancelList& cancels) {
  // A cutover under way ends here: the restart replans at its new parallelism.
  if (job.hot_cutover) {
    PendingFrames none;
    abort_hot_cutover_locked_(job, cause + " mid-cutover: " + detail, none, cancels, false);
  }
  job.restarting = true;
  if (protocol_trace::enabled() && cause != "checkpoint failure")
    protocol_trace::Event("RestartOnError").u("job", job.job_id).s("cause", cause).emit();
  job.drop_transport_hold();
  job.phase_deadline = std::chrono::steady_clock::now() + config_.restart_drain_timeout;
  // The drain sets are built after the cutover has been aborted and before the log line and the
  // branch below, both of which read drain_expected.
  populate_restart_drain_locked_(job);
  job.tasks_finished = 0;
  job.clear_errors();
  MetricsRegistry::global().counter("rivul_coordinator_job_restarts_total").inc();
  log::warn("coordinator.restart", "job_id=" + std::to_string(job.job_id) + " " + cause + " -> whole-job restart" +
                                       " (attempt " + std::to_string(job.restarts_in_budget + 1) + "/" +
                                       std::to_string(restart_budget_(job)) + ") drain_expected=" +
                                       std::to_string(job.drain_expected.size()) + " cause=" + detail);
  // While subtasks still run, nothing may be deployed: the live workers are told to stop the job,
  // and the restart goes on once the expected drains are in.
  if (!job.drain_expected.empty()) {
    for (const auto& [worker, tasks] : job.tasks_by_worker) {
      const auto s = sessions_.find(worker);
      if (s == sessions_.end() || s->second->lost.load(std::memory_order_acquire) || !s->second->connection) continue;
      cancels.emplace_back(s->second->outbox, job.job_id);
    }
    return {};
  }
  // Nothing runs any more, so the restart can go on in this call, unless unconfirmed commits have
  // to be settled first. In that case the resolution thread calls restart_job_locked_ later.
  if (stage_in_doubt_resolution_locked_(job)) return {};
  return restart_job_locked_(job);
}

void Coordinator::populate_restart_drain_locked_(JobState& job) {
  // A lost worker's running list holds only the subtasks another session of
  // it still runs (fold_dead_subtasks_into_restart_locked_).
  job.drain_expected.clear();
  // Sessions are not checked here, unlike in the fold: a lost worker's list has already been cut
  // down to subtasks that still run.
  for (const auto& [worker, placed] : job.placements_by_worker)
    for (const auto& [role, index] : placed) job.drain_expected.insert(task_key(role, index));
  // Rebuilt from empty, so that drain_expected and redeploy_list together name the deployed
  // subtasks, with none in both.
  job.redeploy_list.clear();
  for (const auto& [worker, tasks] : job.tasks_by_worker) {
    const auto s = sessions_.find(worker);
    const bool live = s != sessions_.end() && !s->second->lost.load(std::memory_order_acquire);
    for (const auto& task : tasks) {
      if (job.drain_expected.count(task_key(task.role, task.subtask_idx)) > 0) continue;
      job.redeploy_list.emplace_back(task.role, task.subtask_idx);
      if (live && protocol_trace::enabled())
        protocol_trace::Event("SubtaskDrained").u("job", job.job_id).u("sub", task.subtask_idx).emit();
    }
  }
}

// Plans the job anew from its retained graph with the requested parallelism applied, and changes
// nothing in the job itself. It throws when there is no graph or an operator is unknown;
// restart_job_locked_ turns that into a failed restart. graph_json, when given, receives the
// adjusted graph, so that later replans start from the new numbers.
JobPlan Coordinator::replan_at_new_parallelism_(const JobState& job, std::string* graph_json) const {
  if (job.graph_json.empty())
    throw std::runtime_error("rescale: this job has no retained graph, so it cannot be replanned");
  JobGraphSpec graph = JobGraphSpec::from_json(job.graph_json);
  // Copied into an ordered map so that the targets are applied, and a missing operator is
  // reported, in a fixed order.
  std::map<std::string, std::uint32_t> overrides(job.operator_rescale_targets.begin(), job.operator_rescale_targets.end());
  for (const auto& target : overrides) {
    // Named copies, not a structured binding: some compilers refuse capturing one.
    const std::string& op_id = target.first;
    const std::uint32_t p = target.second;
    const auto op = std::find_if(graph.ops.begin(), graph.ops.end(), [&](const OperatorSpec& o) { return o.id == op_id; });
    if (op == graph.ops.end()) throw std::runtime_error("rescale: the job graph has no operator '" + op_id + "'");
    op->parallelism = p;
    // The operator's limits are widened to take in the new value, never narrowed. Limits 2 to 8
    // become 2 to 12 for a target of 12 and 1 to 8 for a target of 1. A minimum of 0 is left
    // alone, and so is the maximum when both are 0.
    if (op->min_parallelism != 0) {
      op->min_parallelism = std::min(op->min_parallelism, p);
      op->max_parallelism = std::max(op->max_parallelism, p);
    } else if (op->max_parallelism != 0) {
      op->max_parallelism = std::max(op->max_parallelism, p);
    }
  }
  // A job that brought its own bundle is planned with that bundle's operators and runners; other
  // jobs use the process-wide default registry.
  JobPlan plan = job.bundle ? plan_job(graph, job.bundle->operators, job.bundle->runners)
                            : plan_job(graph, OperatorRegistry::default_instance());
  if (graph_json != nullptr) *graph_json = graph.to_json();
  return plan;
}

// Returns true while the restart has to wait for the resolution, and false when it may deploy now.
// Callers must not call restart_job_locked_ after a true result; the resolution thread does so
// itself once the walk has ended.
bool Coordinator::stage_in_doubt_resolution_locked_(JobState& job) {
  if (job.in_doubt_staged) return true;
  // One walk per restart is enough. The flag is reset when the job is deployed, so that the next
  // restart checks again.
  if (job.in_doubt_resolved) return false;
  // The job may have been resumed with completed checkpoints that this run has not counted, so the
  // higher of the two numbers is the upper end of the walk. With 9 completed and 7 confirmed,
  // checkpoints 8 and 9 are in doubt; with 9 confirmed there is nothing to settle.
  const std::uint64_t completed =
      std::max(job.latest_completed_checkpoint_id, job.checkpoint.newest_completed_at_resume);
  if (job.commit_tasks.empty() || job.checkpoint.checkpoint_dir.empty() || completed == 0 ||
      job.confirmed_floor >= completed)
    return false;
  // Checkpoints above the confirmed one may have been published in part:
  // nothing deploys until the walk has settled how far the restore point goes.
  job.in_doubt_staged = true;
  // The floor is kept apart from confirmed_floor, so the walk has a fixed starting point even if
  // confirmed_floor changes before the job's turn comes.
  job.in_doubt_floor = job.confirmed_floor;
  if (protocol_trace::enabled())
    protocol_trace::Event("RestartProceeds")
        .u("job", job.job_id)
        .b("resolving", true)
        .u("completed", completed)
        .u("confirmed", job.confirmed_floor)
        .emit();
  // Each walk gets a new flag. It is shared, so the thread can go on polling it without the state
  // mutex even if the job is removed meanwhile.
  job.in_doubt_cancel = std::make_shared<std::atomic<bool>>(false);
  job.in_doubt_cancelling = false;
  job.capacity_deadline = {};
  // The drain is over, so its deadline is replaced by one for the resolution, 90 seconds from now.
  job.phase_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(90000);
  in_doubt_queue_.push_back(job.job_id);
  // The thread is started by the first job that needs it and then serves later ones too. No thread
  // is started once the coordinator is stopping.
  if (!in_doubt_thread_.joinable() && !stopping_.load(std::memory_order_acquire))
    in_doubt_thread_ = std::thread([this] { in_doubt_resolution_loop_(); });
  log::info("coordinator.restart", "job_id=" + std::to_string(job.job_id) +
                                       " restart held for in-doubt resolution (latest_completed=" +
                                       std::to_string(completed) + " latest_confirmed=" +
                                       std::to_string(job.confirmed_floor) + "); nothing deploys until the broker answers");
  // Wakes the resolution thread if it is waiting on an empty queue, so the job need not sit out
  // the rest of the wait.
  state_cv_.notify_all();
  return true;
}

// Body of the single resolution thread. It holds the state mutex except during the walk itself and
// while posting, and it takes the jobs one after another, so a slow walk delays those queued
// behind it.
void Coordinator::in_doubt_resolution_loop_() {
  std::unique_lock lock(state_mutex_);
  while (!stopping_.load(std::memory_order_acquire)) {
    if (in_doubt_queue_.empty()) {
      // The wait is bounded, so stopping_ and the queue are looked at again at least about every
      // two seconds even without a notification.
      state_cv_.wait_for(lock, std::chrono::milliseconds(2000));
      continue;
    }
    std::deque<std::uint64_t> queue;
    // The whole queue is taken at once. Jobs staged while the mutex is released for a walk land in
    // the emptied member queue and are picked up in the next round.
    queue.swap(in_doubt_queue_);
    for (const std::uint64_t job_id : queue) {
      lock.unlock();
      lock.lock();
      // Found by id, not by a kept pointer: the job may have been removed, or its staging
      // withdrawn, since it was queued.
      auto it = jobs_.find(job_id);
      if (it == jobs_.end() || !it->second->in_doubt_staged) continue;
      // What the walk needs is copied while the mutex is held, since the job must not be touched
      // once it is released.
      const std::string dir = it->second->checkpoint.checkpoint_dir;
      const std::uint64_t floor = it->second->in_doubt_floor;
      const std::uint64_t completed = std::max(it->second->latest_completed_checkpoint_id,
                                               it->second->checkpoint.newest_completed_at_resume);
      const std::shared_ptr<std::atomic<bool>> cancel = it->second->in_doubt_cancel;
      lock.unlock();
      // Preset to the floor, so that a walk which throws leaves the restore point where it was.
      std::uint64_t resolved = floor;
      try {
        resolved = resolve_in_doubt_commits(dir, job_id, floor, completed, std::chrono::milliseconds(2000),
                                            cancel.get());
      } catch (const std::exception& e) {
        // The store could not even be opened: as a walk that confirmed nothing.
        log::error("coordinator.restart", "job_id=" + std::to_string(job_id) + " in-doubt resolution failed (" +
                                              e.what() + "); the restart proceeds from checkpoint " +
                                              std::to_string(floor));
      }
      lock.lock();
      // The mutex was released during the walk, so the old iterator may be invalid. A job that is
      // gone or no longer staged is dropped, and its result with it.
      it = jobs_.find(job_id);
      if (it == jobs_.end() || !it->second->in_doubt_staged) continue;
      JobState& job = *it->second;
      // The staging ends whatever the walk found. Setting in_doubt_resolved also covers a job
      // whose drain is not complete yet: when it is, stage_in_doubt_resolution_locked_ returns
      // false and the restart deploys without a second walk.
      job.in_doubt_staged = false;
      job.phase_deadline = {};
      job.in_doubt_resolved = true;
      // The confirmed floor only moves up. It may have passed the result while the walk ran, and a
      // lower result must not take it back.
      if (resolved > job.confirmed_floor) {
        log::info("coordinator.restart", "job_id=" + std::to_string(job_id) +
                                             " restore point advanced by in-doubt resolution: checkpoint " +
                                             std::to_string(job.confirmed_floor) + " -> " + std::to_string(resolved));
        job.confirmed_floor = resolved;
      }
      // A coordinator that is stopping (and cancelled the walk) deploys nothing more.
      if (job.restarting && !job.completed && !job.cancel_requested && restart_drain_covered_(job) &&
          !stopping_.load(std::memory_order_acquire)) {
        // Frames are built under the mutex but posted after it is released, and so are the
        // completions a failed restart may have signalled. The mutex is taken again because the
        // next queue entry expects it held.
        const PendingFrames frames = restart_job_locked_(job);
        lock.unlock();
        post_frames_(frames);
        finish_completions_();
        lock.lock();
      }
    }
  }
}

// Places and deploys the job again. It expects the state mutex held, the drain covered and
// in-doubt commits settled. Until the counters are raised and the run state is reset, it can still
// wait or fail with the old deployment's records in place; after that it goes through to the
// deploy frames. Empty frames mean that it is waiting for capacity or has failed.
Coordinator::PendingFrames Coordinator::restart_job_locked_(JobState& job) {
  const std::string id = std::to_string(job.job_id);
  // Ends the restart and the job together. The error is recorded before completion is signalled,
  // and tasks_finished is set to the total because no subtask is left to report.
  const auto fail_restart = [&](std::string error) {
    job.add_error(std::move(error));
    job.restarting = false;
    job.phase_deadline = {};
    job.capacity_deadline = {};
    job.redeploy_list.clear();
    job.drained_tasks.clear();
    job.drain_expected.clear();
    job.tasks_finished = job.tasks_total;
    signal_job_completion_locked_(job);
  };

  if (!job.pending_failure.empty()) {
    log::warn("coordinator.restart", "job_id=" + id +
                                         " cancelling the pending restart: a draining subtask reported a FATAL error, "
                                         "which a restart cannot fix: " + job.pending_failure);
    fail_restart(job.pending_failure);
    return {};
  }

  // The last deployed tasks serve as patterns for the new ones. Their peers' addresses belong to
  // the run that has ended and are wiped; hosts are filled in again from the new placement, while
  // ports and tokens stay empty.
  std::map<std::string, DeploymentTask> templates;
  for (const auto& [key, placed] : job.tasks) {
    DeploymentTask t = placed.second;
    for (auto& peer : t.peers) {
      peer.host.clear();
      peer.port = 0;
      peer.token.clear();
    }
    templates[key] = std::move(t);
  }
  // Where the job restores from: the generation and the layout below are
  // those of that checkpoint.
  const std::uint64_t own = own_restore_point(job);
  // The submitted restore point counts only until the job has a usable checkpoint of its own. With
  // own 0 and submitted checkpoint 42, the job restores 42 from the submitted directory; once own
  // is 3, it restores 3 from its own checkpoint directory.
  const bool submitted_point = own == 0 && !job.checkpoint.restore_from_dir.empty();
  const std::string restore_dir = submitted_point ? job.checkpoint.restore_from_dir : job.checkpoint.checkpoint_dir;
  const std::uint64_t restore_id = submitted_point ? job.checkpoint.restore_from_checkpoint_id : own;
  const auto blocks = layout_at(job, submitted_point ? 0 : restore_id);

  // Two kinds of rescale meet here. Targets per operator need a new plan from the graph; targets
  // per role only copy or drop subtasks of the existing deployment. Without either, this is a
  // plain restart with the same tasks.
  const bool replan = !job.operator_rescale_targets.empty();
  const bool whole_rescale = !job.rescale_targets.empty();
  std::unordered_map<std::string, TaskOpIdentity> new_identities;
  std::string replanned_graph;
  if (replan) {
    JobPlan plan;
    try {
      plan = replan_at_new_parallelism_(job, &replanned_graph);
    } catch (const std::exception& e) {
      log::warn("coordinator.rescale", "job_id=" + id + " replan failed: " + e.what());
      job.operator_rescale_targets.clear();
      job.operator_rescale_from.clear();
      fail_restart(std::string("rescale: replan failed: ") + e.what());
      return {};
    }
    // A task that would restore without its parents fails the job: starting
    // it with empty keyed state would drop what its parents held.
    try {
      map_onto_layout(plan, consistent_layout(blocks));
    } catch (const std::exception& e) {
      const std::string unmapped = "job_id=" + id + " " + e.what();
      log::warn("coordinator.rescale", unmapped + "; failing the job");
      job.operator_rescale_targets.clear();
      job.operator_rescale_from.clear();
      fail_restart(unmapped);
      return {};
    }
    // The new plan replaces the old patterns completely, so a subtask that the plan no longer has
    // is not deployed again.
    templates.clear();
    for (const auto& planned : plan.tasks) {
      DeploymentTask t;
      t.role = planned.role;
      t.subtask_idx = planned.subtask_idx;
      t.extra_config = planned.extra_config;
      t.key_group_start = static_cast<std::uint16_t>(planned.key_group_start);
      t.key_group_end = static_cast<std::uint16_t>(planned.key_group_end);
      t.keyed_parent_first = planned.keyed_parent_first;
      t.keyed_parent_count = planned.keyed_parent_count;
      t.operator_parent_first = planned.operator_parent_first;
      t.operator_parent_count = planned.operator_parent_count;
      for (const auto& [peer_role, peer_index] : planned.peers) t.peers.push_back({peer_role, peer_index, {}, 0, {}});
      const std::string key = task_key(planned.role, planned.subtask_idx);
      // Kept aside until nothing can fail any more; the job's own identities still describe the
      // old deployment when the restart is given up or has to wait.
      if (!planned.op_id.empty()) new_identities[key] = {planned.op_id, planned.op_subtask_idx};
      templates[key] = std::move(t);
    }
  }
  if (whole_rescale) {
    for (const auto& [role, n] : job.rescale_targets) {
      // Subtask 0 is the pattern for its role, and a role without one is left as it is. Going from
      // 4 to 2 keeps index 0, removes 2 and 3 and writes index 1 anew as a copy of 0.
      const auto zero = templates.find(task_key(role, 0));
      if (zero == templates.end()) continue;
      // Taken by value, because the map is changed while the pattern is still in use.
      const DeploymentTask first = zero->second;
      for (auto it = templates.begin(); it != templates.end();) {
        const auto parts = split_task_key(it->first);
        it = parts && parts->first == role && parts->second >= n ? templates.erase(it) : std::next(it);
      }
      for (std::uint32_t i = 1; i < n; ++i) {
        DeploymentTask copy = first;
        copy.subtask_idx = i;
        templates[task_key(role, i)] = std::move(copy);
      }
    }
    for (auto& [key, t] : templates) {
      std::vector<PeerAddress> peers;
      for (const auto& peer : t.peers) {
        const auto target = job.rescale_targets.find(peer.role);
        if (target == job.rescale_targets.end()) {
          peers.push_back(peer);
          continue;
        }
        for (std::uint32_t i = 0; i < target->second; ++i) peers.push_back({peer.role, i, {}, 0, {}});
      }
      t.peers = std::move(peers);
    }
  }

  std::vector<std::pair<std::string, std::uint32_t>> to_place;
  if (replan || whole_rescale) {
    for (const auto& [key, t] : templates)
      if (const auto parts = split_task_key(key)) to_place.push_back(*parts);
  } else {
    // A plain restart places what was already free plus what has just drained. Keys are sorted so
    // that the placement does not depend on how drain_expected is ordered.
    to_place = job.redeploy_list;
    std::vector<std::string> drained(job.drain_expected.begin(), job.drain_expected.end());
    std::sort(drained.begin(), drained.end());
    for (const auto& key : drained)
      if (const auto parts = split_task_key(key)) to_place.push_back(*parts);
  }

  // Capacity: live, connected sessions with a free slot, in id order.
  std::vector<std::pair<std::string, std::uint32_t>> candidates;
  std::uint64_t free = 0;
  for (const auto& [worker, session] : sessions_) {
    if (session->lost.load(std::memory_order_acquire) || !session->connection) continue;
    // Skipping full sessions also protects the unsigned subtraction below, which would wrap if
    // more slots were used than the session has.
    if (session->slots_used >= session->slots_total) continue;
    candidates.emplace_back(worker, session->slots_total - session->slots_used);
    free += session->slots_total - session->slots_used;
  }
  std::sort(candidates.begin(), candidates.end());
  // A task can be listed more than once, for instance after several losses, but needs only one
  // slot. Six entries with one repeated need five free slots.
  std::set<std::pair<std::string, std::uint32_t>> distinct(to_place.begin(), to_place.end());
  const auto now = std::chrono::steady_clock::now();
  if (candidates.empty() || free < distinct.size()) {
    // The deadline is set at the first shortage only. Later attempts find it set and keep it, so
    // repeated tries do not extend the wait.
    if (job.capacity_deadline == JobState::SteadyTime{}) {
      job.capacity_deadline = now + config_.restart_capacity_deadline;
      log::warn("coordinator.restart", "job_id=" + id + " restart waiting for capacity: " +
                                           std::to_string(distinct.size()) + " task(s) need slots, " +
                                           std::to_string(free) + " free; a worker re-registration re-fires this restart");
    }
    // Still within the deadline: the job stays in the restarting state and keeps its redeploy and
    // drain lists, so a later call can start over from them. The phase deadline is cleared,
    // leaving the capacity deadline as the limit.
    if (now < job.capacity_deadline) {
      job.phase_deadline = {};
      return {};
    }
    log::warn("coordinator.restart",
              "job_id=" + id + " capacity never returned within the restart's capacity deadline; failing the job");
    // Time is up: each listed task gets an error and an error record and is counted as finished.
    for (const auto& [role, index] : to_place) {
      job.add_error("restart: no slot available for " + role + "[" + std::to_string(index) + "]");
      job.error_records.push_back(SubtaskErrorRecord{role, index, "", job.restarts_in_budget, wall_now_ms(),
                                                     "restart aborted: no free slot to redeploy this subtask after "
                                                     "worker loss"});
      ++job.tasks_finished;
    }
    job.restarting = false;
    job.capacity_deadline = {};
    job.phase_deadline = {};
    job.redeploy_list.clear();
    job.drained_tasks.clear();
    job.drain_expected.clear();
    if (job.tasks_finished >= job.tasks_total) signal_job_completion_locked_(job);
    return {};
  }
  // Enough slots were found, so a later shortage starts with a full deadline of its own.
  job.capacity_deadline = {};

  // This coordinator was stopped while another took the job over (its
  // workers came back to it): the job runs there, and a second run here
  // would publish what that one does.
  if (!ha_dir_.empty()) {
    // Asked only when the job is about to be deployed. If the records cannot be read, taken stays
    // empty and the restart goes on with a warning.
    std::string taken;
    try {
      taken = job_taken_from(ha_dir_, job.job_id, epoch_.load(std::memory_order_acquire));
    } catch (const std::exception& e) {
      log::warn("coordinator.restart", "job_id=" + id + " could not read its HA records before restarting (" +
                                           e.what() + "); restarting it");
    }
    if (!taken.empty()) {
      log::warn("coordinator.restart", "job_id=" + id + " not restarted: " + taken);
      fail_restart("not restarted: " + taken);
      return {};
    }
  }

  // Rotating first fit over the candidates; a task listed twice is placed once.
  std::map<std::pair<std::string, std::uint32_t>, std::string> placement;
  std::vector<std::pair<std::string, std::uint32_t>> order;
  // The search starts behind the candidate used last, which spreads the tasks. With A having 3
  // free slots and B 1, four tasks go to A, B, A, A: the last one finds B full and moves on to A.
  // The capacity check above guarantees a slot for each distinct task.
  std::size_t cursor = 0;
  for (const auto& task : to_place) {
    if (placement.count(task) > 0) continue;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
      const std::size_t c = (cursor + k) % candidates.size();
      if (candidates[c].second == 0) continue;
      placement[task] = candidates[c].first;
      order.push_back(task);
      --candidates[c].second;
      cursor = (c + 1) % candidates.size();
      break;
    }
  }

  // Each placed task with its peers' hosts and its restore numbers. A task
  // that would restore without its parents fails the job: starting it with
  // empty keyed state would drop what its parents held.
  const bool pre_rescale_restore = !replan && !whole_rescale && !submitted_point && !job.pre_rescale_blocks.empty() &&
                                   restore_id >= 1 && restore_id <= job.pre_rescale_checkpoint;
  std::map<std::string, std::vector<DeploymentTask>> by_worker;
  for (const auto& task : order) {
    const std::string key = task_key(task.first, task.second);
    DeploymentTask t;
    if (const auto it = templates.find(key); it != templates.end()) t = it->second;
    t.role = task.first;
    t.subtask_idx = task.second;
    // A peer that is itself being placed gets the data host of its new worker; a peer without a
    // placement keeps its empty host.
    for (auto& peer : t.peers) {
      const auto at = placement.find({peer.role, peer.subtask_idx});
      if (at == placement.end()) continue;
      if (const auto s = sessions_.find(at->second); s != sessions_.end()) peer.host = s->second->data_host;
    }
    const auto apply = [&](const ParentMapping& m, std::uint32_t old_first) {
      t.keyed_parent_first = old_first + m.parent_first;
      t.keyed_parent_count = m.parent_count;
      t.operator_parent_first = m.primary_parent_first;
      t.operator_parent_count = m.primary_parent_count;
    };
    std::string unmapped;
    // The checkpoint to restore was taken before the last rescale, although this restart does not
    // rescale. Its state still lies in the old subtasks' blocks, so the parents are worked out
    // again from the old parallelism to the current one.
    if (pre_rescale_restore) {
      const auto ident = job.task_identities.find(key);
      if (ident != job.task_identities.end() && !ident->second.op_id.empty()) {
        const auto block = job.pre_rescale_blocks.find(ident->second.op_id);
        // The operator's current parallelism is not stored here but derived from the highest
        // subtask index among its identities: a highest index of 5 means 6 subtasks.
        std::uint32_t current = 0;
        for (const auto& [k, other] : job.task_identities)
          if (other.op_id == ident->second.op_id) current = std::max(current, other.op_subtask_idx + 1);
        // An operator without an old block or with a zero count on either side has no mapping to
        // compute, and its task keeps the numbers from its pattern.
        if (block != job.pre_rescale_blocks.end() && block->second.parallelism != 0 && current != 0) {
          const ParentMapping m = rescale_parent_mapping(block->second.parallelism, current, ident->second.op_subtask_idx);
          if (m.ok)
            apply(m, block->second.first);
          else
            unmapped = "job_id=" + id + " op_id=" + ident->second.op_id + " subtask " +
                       std::to_string(ident->second.op_subtask_idx) +
                       ": restoring from a pre-rescale checkpoint but no parent mapping (" + m.error + ")";
        }
      }
    } else if (whole_rescale) {
      const auto target = job.rescale_targets.find(task.first);
      const auto from = job.rescale_from.find(task.first);
      if (target != job.rescale_targets.end() && from != job.rescale_from.end() && from->second != 0 &&
          target->second != 0) {
        const std::uint32_t n = target->second;
        const std::uint32_t o = from->second;
        const std::uint32_t i = task.second;
        // Shrinking gives each new subtask a run of old ones: from 4 to 2, subtask 1 takes 2
        // parents starting at 2. Growing lets several share one parent: from 2 to 4, subtask 3
        // reads parent 1. The integer division covers the old subtasks evenly when one count is a
        // multiple of the other.
        if (n < o) {
          t.keyed_parent_first = i * (o / n);
          t.keyed_parent_count = o / n;
        } else {
          t.keyed_parent_first = i / (n / o);
          t.keyed_parent_count = 1;
        }
        const ParentMapping m = rescale_parent_mapping(o, n, i);
        if (m.ok) {
          t.operator_parent_first = m.primary_parent_first;
          t.operator_parent_count = m.primary_parent_count;
        }
        // The copied pattern still carries subtask 0's key groups, so each subtask gets its own
        // range here. The end equals the next subtask's start.
        t.key_group_start = key_group_bound(i, n);
        t.key_group_end = key_group_bound(i + 1, n);
      }
    }
    // Giving up at this point needs no undoing: the slot counts lowered so far were local copies,
    // and no session has been charged yet.
    if (!unmapped.empty()) {
      log::warn("coordinator.restart", unmapped + "; failing the job");
      fail_restart(unmapped);
      return {};
    }
    by_worker[placement[task]].push_back(std::move(t));
  }

  // A rescale is a wanted restart and spends nothing from the budget; only plain restarts count
  // against it.
  if (!replan && !whole_rescale) {
    ++job.restarts_in_budget;
    ++job.restart_attempts;
    job.last_restart_at = now;
  }
  ++job.deploy_seq;

  // From here on the old run is wiped: drain state, reports, endpoints, acknowledgements and
  // checkpoint bookkeeping. The templates, layout blocks and placement needed below are local
  // copies, so clearing the job's own maps does not lose them.
  job.awaiting_confirmation.clear();
  job.restarting = false;
  // The next restart may find new unconfirmed checkpoints and has to be able to start a walk
  // again.
  job.in_doubt_resolved = false;
  job.phase_deadline = {};
  job.redeploy_list.clear();
  job.drained_tasks.clear();
  job.drain_expected.clear();
  job.tasks_finished = 0;
  job.clear_errors();
  job.failing = false;
  job.cancel_deadline = {};
  job.peers_sent = false;
  job.listening_count = 0;
  job.listening_reported.clear();
  job.finished_reported.clear();
  job.edge_endpoints.clear();
  job.tasks.clear();
  job.tasks_by_worker.clear();
  job.placements_by_worker.clear();
  job.stale_blocks.clear();
  job.expected_acks.clear();
  job.failed_acks.clear();
  job.trigger_times.clear();
  job.checkpoint_participants.clear();
  job.group_states_by_checkpoint.clear();
  job.lowest_failed_checkpoint = 0;
  job.final_checkpoint_id.reset();
  job.final_requesters.clear();
  job.held_final_requests.clear();
  job.source_tasks.reset();
  job.ended_sources.clear();
  // A plain restart places the same tasks as before, so the total changes only with a rescale.
  if (replan || whole_rescale) job.tasks_total = order.size();
  if (replan) job.task_identities = std::move(new_identities);
  job.listening_expected = 0;

  for (const auto& [worker, tasks] : by_worker) {
    const auto s = sessions_.find(worker);
    const std::uint64_t session_number = s == sessions_.end() ? 0 : s->second->session_number;
    auto& placed = job.placements_by_worker[worker];
    auto& kept = job.tasks_by_worker[worker];
    for (const auto& t : tasks) {
      const std::string key = task_key(t.role, t.subtask_idx);
      // After a rescale, the job keeps its tasks without the restore parents, while the copies in
      // by_worker that are sent out still have them. The parents fit only this restore; a later
      // restart copies the kept tasks as patterns and must not reuse old parent numbers for a
      // newer checkpoint.
      kept.push_back(replan || whole_rescale ? without_restore_parents(t) : t);
      job.tasks[key] = {worker, kept.back()};
      placed.emplace_back(t.role, t.subtask_idx);
      // Records which session runs the subtask. The fold compares this number when it decides
      // whether a subtask died with a session or lives on in another.
      job.stale_blocks[key] = session_number;
      ++job.listening_expected;
    }
  }

  ++job.run_attempt;
  if (replan || whole_rescale) {
    // Every id handed out so far belongs to the old deployment, completed
    // or not: the new subtasks' checkpoints come after them.
    const std::uint64_t last_old = std::max(job.latest_completed_checkpoint_id, job.next_checkpoint_id - 1);
    // With 12 as the latest completed checkpoint and 15 as the next id, 14 is the last old one, as
    // 13 and 14 were handed out without completing. Restores at or below this number are treated
    // as coming from the old layout.
    job.generation_checkpoint = last_old;
    ++job.generation;
    // Until the job's restore point passes them, a restart restores the new
    // subtasks from the old blocks, as this deploy does.
    job.pre_rescale_blocks.clear();
    for (const auto& [op, block] : blocks)
      if (block.consistent && block.count != 0) job.pre_rescale_blocks[op] = {block.first_index, block.count};
    job.pre_rescale_checkpoint = last_old;
    job.layout_rescaled = true;
    ++job.manifest_changes;
    // Only a replan fills this string. A rescale by role rewrites the graph further down, from the
    // operators it could settle.
    if (!replanned_graph.empty()) job.graph_json = std::move(replanned_graph);
  }
  log::info(whole_rescale ? "coordinator.rescale" : "coordinator.restart",
            "job_id=" + id + " attempt=" + std::to_string(job.restarts_in_budget) +
                " survivors=" + std::to_string(candidates.size()) + " tasks=" + std::to_string(order.size()));
  job.rescale_span_start = 0;

  if (whole_rescale) {
    // A role of a single-operator job holds that operator's subtasks in order.
    std::unordered_map<std::string, std::uint32_t> settled;
    for (const auto& [role, n] : job.rescale_targets) {
      std::set<std::string> ops;
      for (const auto& [key, identity] : job.task_identities)
        if (const auto parts = split_task_key(key); parts && parts->first == role) ops.insert(identity.op_id);
      // A role that holds several operators, none, or one without an id cannot be matched to a
      // single operator, so its identities and graph entry are left alone.
      if (ops.size() != 1 || ops.begin()->empty()) continue;
      const std::string op = *ops.begin();
      // A structured binding is captured through a plain reference: clang
      // before 16 refuses to capture the binding itself.
      const std::string& role_of_op = role;
      // The old entries are removed first, because after shrinking the indexes from n upwards
      // would otherwise remain and make the operator look larger than it is.
      std::erase_if(job.task_identities, [&](const auto& entry) {
        const auto parts = split_task_key(entry.first);
        return parts && parts->first == role_of_op;
      });
      for (std::uint32_t i = 0; i < n; ++i) job.task_identities[task_key(role, i)] = {op, i};
      settled[op] = n;
    }
    if (!settled.empty() && !job.graph_json.empty()) {
      // The new tasks are already recorded at this point, so a graph that cannot be rewritten only
      // gives a warning and the deployment goes on.
      try {
        JobGraphSpec graph = JobGraphSpec::from_json(job.graph_json);
        for (auto& op : graph.ops)
          if (const auto n = settled.find(op.id); n != settled.end()) op.parallelism = n->second;
        job.graph_json = graph.to_json();
      } catch (const std::exception& e) {
        log::warn("coordinator.rescale", "job_id=" + id + " rescaled, but its retained graph could not be rewritten: " +
                                             e.what() + "; a takeover would deploy the OLD parallelism");
      }
    }
    // Called before the targets are cleared, like its counterpart in the replan branch, which
    // passes the job's own target map and would otherwise hand over an empty one.
    settle_replanned_operators_locked_(job, settled);
    job.rescale_targets.clear();
    job.rescale_from.clear();
  }
  if (replan) {
    std::string changes;
    // Sorted by operator for a steady log line, with entries such as "op=2->4"; a "?" stands for
    // an old parallelism that was not recorded.
    for (const auto& [op, p] : std::map<std::string, std::uint32_t>(job.operator_rescale_targets.begin(),
                                                                    job.operator_rescale_targets.end())) {
      const auto from = job.operator_rescale_from.find(op);
      if (!changes.empty()) changes += ",";
      changes += op + "=" + (from == job.operator_rescale_from.end() ? std::string("?") : std::to_string(from->second)) +
                 "->" + std::to_string(p);
    }
    log::info("coordinator.rescale", "replanned job_id=" + id + " " + changes + " tasks=" + std::to_string(order.size()) +
                                         " restore_from_checkpoint=" +
                                         std::to_string(job.latest_completed_checkpoint_id) +
                                         " topology_version=" + std::to_string(job.run_attempt));
    settle_replanned_operators_locked_(job, job.operator_rescale_targets);
    job.operator_rescale_targets.clear();
    job.operator_rescale_from.clear();
  }

  log::info("coordinator.restart",
            "job_id=" + id + " restore point: checkpoint " + std::to_string(restore_id) +
                (submitted_point ? " (the SUBMITTED restore point; no own checkpoint is usable yet)" : "") +
                " (latest_completed=" + std::to_string(job.latest_completed_checkpoint_id) +
                " latest_confirmed=" + std::to_string(job.confirmed_floor) +
                " tracked=" + std::to_string(job.commit_tasks.size()) + ")");

  std::vector<HostingWorker> hosting;
  std::size_t layout_ops = 0;
  for (const auto& [worker, tasks] : by_worker) {
    if (const auto s = sessions_.find(worker); s != sessions_.end())
      hosting.push_back({worker, s->second->protocol_version});
    layout_ops += count_layout_bearing_ops(tasks);
  }
  // One decision for the whole job, made from the protocol versions of all workers that host a
  // part of it. It has to come before the frames are built, since the same row layout is stamped
  // into each message.
  const RowLayoutAdmission admission = admit_row_layout(hosting, layout_ops);
  job.row_layout = admission.row_layout;

  // The generation the restored checkpoint's marker names; without one, the
  // one the job's own rescales put it in.
  std::uint32_t restore_generation = job.generation;
  // The checkpoint's own record goes first. For a submitted point without one, the highest
  // generation in its directory is taken. Otherwise the job's numbers decide: in generation 3 with
  // generation_checkpoint 14, checkpoint 12 belongs to generation 2, while 15 belongs to 3.
  if (const auto recorded = recorded_restore_generation(restore_dir, restore_id, job.job_id)) {
    restore_generation = *recorded;
  } else if (submitted_point) {
    restore_generation = highest_generation_in(job.checkpoint.restore_from_dir);
  } else if (job.generation > 1 && restore_id >= 1 && restore_id <= job.generation_checkpoint) {
    restore_generation = job.generation - 1;
  }

  PendingFrames frames;
  std::size_t stamped = 0;
  for (auto& [worker, tasks] : by_worker) {
    const auto s = sessions_.find(worker);
    // A worker that cannot be reached is passed over before its slots are charged, so charged
    // slots and deploy frames go together.
    if (s == sessions_.end() || s->second->lost.load(std::memory_order_acquire) || !s->second->connection) continue;
    WorkerConnection& session = *s->second;
    charge_slots_locked_(session, static_cast<std::uint32_t>(tasks.size()));
    DeployMsg msg = redeploy_msg_locked_(job, session, tasks, restore_dir, restore_id);
    msg.restore_generation = restore_generation;
    // Stamping changes the message's tasks, so it has to happen before the frame is encoded in the
    // next statement; the encoded bytes are shared as constant.
    stamped += stamp_row_layout(msg.tasks, job.row_layout);
    frames.push_back({session.outbox,
                      std::make_shared<const std::vector<std::byte>>(fenced_frame_(MessageKind::Deploy, msg)), true});
  }
  log::info(whole_rescale || replan ? "coordinator.rescale" : "coordinator.restart",
            "job_id=" + id + " " + admission.describe() + " stamped_ops=" + std::to_string(stamped));
  if (protocol_trace::enabled() && !frames.empty()) {
    protocol_trace::Event("Redeploy")
        .u("job", job.job_id)
        .u("restore", restore_id)
        .u("next", job.next_checkpoint_id)
        .emit();
  }
  return frames;
}

// Called when a worker registers again under a new session number. It takes the state mutex
// itself, so the caller must not hold it, and it posts cancels and frames only after releasing it.
void Coordinator::retire_previous_session_subtasks_(const std::string& worker_id, std::uint64_t session_number) {
  // The old process is gone: what it ran is failed, spared or restarted,
  // and the survivors of a restart this begins are told to stop.
  PendingFrames frames;
  CancelList cancels;
  {
    std::lock_guard lock(state_mutex_);
    abort_hot_cutovers_of_worker_locked_(worker_id, "worker re-registered; the process holding its subtasks is gone",
                                         frames, cancels);
    for (auto& [job_id, state] : jobs_) {
      JobState& job = *state;
      // Remembered because only a restart begun by this fold still has to send cancels; one that
      // was already under way has had its chance to do so.
      const bool was_restarting = job.restarting;
      // The new session's number is the lower bound for sparing: with 8, subtasks recorded under 8
      // or later live on, and those of earlier sessions are folded as dead.
      fold_dead_subtasks_into_restart_locked_(job, worker_id, "coordinator.register",
                                              "worker re-registered; the process holding this subtask is gone",
                                              session_number, 0);
      if (job.restarting && !was_restarting) {
        for (const auto& [worker, tasks] : job.tasks_by_worker) {
          const auto s = sessions_.find(worker);
          if (s == sessions_.end() || s->second->lost.load(std::memory_order_acquire) || !s->second->connection)
            continue;
          cancels.emplace_back(s->second->outbox, job.job_id);
        }
      }
      // The fold may have removed the last subtask the drain was waiting for, and no drain report
      // would follow to move the restart on, so it is checked here.
      if (job.restarting && restart_drain_covered_(job) && !stage_in_doubt_resolution_locked_(job)) {
        auto more = restart_job_locked_(job);
        frames.insert(frames.end(), more.begin(), more.end());
      }
      // Without a restart, the fold may have counted the last open subtasks as finished, and it
      // does not signal completion itself.
      if (!job.restarting && !job.completed && job.tasks_finished >= job.tasks_total)
        signal_job_completion_locked_(job);
    }
  }
  // Cancels are posted before the deploy frames. If nothing had to drain, both can come from this
  // same call for one job, and a cancel posted after the deployment would be aimed at the new run.
  post_cancels_(cancels);
  post_frames_(frames);
  state_cv_.notify_all();
  finish_completions_();
}

}  // namespace rivul::cluster
