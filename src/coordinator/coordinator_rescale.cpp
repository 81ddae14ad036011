// Rescales of a running job: a whole job by role and one operator at a time,
// both carried out by draining the job and restarting it at the new
// parallelism from its latest completed checkpoint; the job's rescale
// bookkeeping and autoscaler, and the hooks the autoscaler calls.

#include <algorithm>
#include <chrono>
#include <map>

#include "cluster/job_graph.h"
#include "cluster/rescale_dispatch.h"
#include "control/outbox.h"
#include "coordinator/coordinator.h"
#include "coordinator/job_state.h"
#include "coordinator/worker_session.h"
#include "events/protocol_trace.h"
#include "logging/logging.h"
#include "metrics/cluster_metrics.h"

namespace rivul::cluster {

namespace {

// Changes the parallelism of running jobs. Both kinds of request first check everything that could
// refuse them, since the drain that follows stops the job's subtasks. They then share one drain,
// which collects cancels and either redeploys at once or leaves that to the last finish report. An
// operator request tries a hot cutover before it falls back to the drain. The autoscaler enters
// through the same operator request as a client, and its callbacks take state_mutex_ themselves.
// Cancels and frames are posted after the deciding lock is released.
constexpr char kRescaleCategory[] = "coordinator.rescale";

// Wall-clock time for the start of a rescale span. Deadlines use steady_clock instead, which does
// not jump when the system time is set.
std::uint64_t unix_nanos() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// For unsigned values only. Signed ones such as delta go through std::to_string directly, because
// -2 would turn into a huge number here.
std::string s(std::uint64_t n) { return std::to_string(n); }

}  // namespace

std::int64_t Coordinator::connected_free_slots_locked_() const {
  // A slot of a session nobody serves cannot take a subtask: a scale-up
  // counted on it would wait for capacity after the drain and fail the job.
  std::int64_t free = 0;
  for (const auto& [id, session] : sessions_) {
    if (session->lost.load(std::memory_order_acquire) || !session->connection) continue;
    // A session with more slots used than it has adds nothing instead of lowering the sum:
    // sessions at 3 of 4 and 5 of 4 give one free slot.
    if (session->slots_used < session->slots_total) free += session->slots_total - session->slots_used;
  }
  return free;
}

// Turns a running job into a draining one. With subtasks left to drain it fills cancels and
// returns no frames; the redeployment then follows from the finish reports, once
// handle_subtask_finished_ sees the drain covered. With none left it may return the deploy frames
// at once. The caller holds state_mutex_, has set the rescale targets before, and posts both lists
// after unlocking.
Coordinator::PendingFrames Coordinator::begin_rescale_drain_locked_(JobState& job, CancelList& cancels) {
  job.restarting = true;
  job.drop_transport_hold();
  job.phase_deadline = std::chrono::steady_clock::now() + config_.restart_drain_timeout;
  populate_restart_drain_locked_(job);
  // The counts and errors of the old run must not complete or fail the new one.
  job.tasks_finished = 0;
  job.clear_errors();
  if (!job.drain_expected.empty()) {
    for (const auto& [worker, tasks] : job.tasks_by_worker) {
      const auto found = sessions_.find(worker);
      if (found == sessions_.end() || found->second->lost.load(std::memory_order_acquire) ||
          !found->second->connection)
        continue;
      cancels.emplace_back(found->second->outbox, job.job_id);
    }
    return {};
  }
  // Nothing runs any more: no cancel could overtake the redeploy.
  if (stage_in_doubt_resolution_locked_(job)) return {};
  return restart_job_locked_(job);
}

// Rescales by role, with each role named once in roles and its target count beside it. All
// refusals come before the first change to the job, so a refused request leaves it running as it
// was. On success the call returns while the drain is still going on; ok does not mean that the
// new parallelism is reached.
RescaleJobAckMsg Coordinator::rescale_job(std::uint64_t job_id,
                                          const std::vector<std::pair<std::string, std::uint32_t>>& roles) {
  RescaleJobAckMsg ack;
  ack.job_id = job_id;
  CancelList cancels;
  PendingFrames frames;
  {
    std::lock_guard lock(state_mutex_);
    const auto found = jobs_.find(job_id);
    // Returns a copy of ack, whose ok has not been set to true yet.
    const auto refuse = [&](std::string message) {
      ack.message = std::move(message);
      return ack;
    };
    if (found == jobs_.end()) return refuse("no such job");
    JobState& job = *found->second;
    if (job.completed) return refuse("job already completed");
    if (job.cancel_requested) return refuse("cancel in progress");
    if (job.restarting) return refuse("restart already in progress");
    if (job.checkpoint.checkpoint_dir.empty()) return refuse("rescale requires a checkpoint dir");
    if (job.latest_completed_checkpoint_id == 0) return refuse("rescale requires at least one completed checkpoint");

    std::map<std::string, std::uint32_t> counts;
    // The current parallelism of a role is the number of its deployed tasks, not a configured
    // value.
    for (const auto& [key, placed] : job.tasks) ++counts[placed.second.role];

    // With 0 it asks whether the planned role is named at all, with 2 whether it is to run more
    // than one subtask. The second form lets a request for parallelism 1 skip the singleton check.
    const auto names_planned_role = [&](std::uint32_t at_least) {
      return std::any_of(roles.begin(), roles.end(),
                         [&](const auto& r) { return r.first == kPlannedTaskRole && r.second >= at_least; });
    };
    if (job.rescale_coordinator && names_planned_role(0)) {
      // One role is cloned from one subtask: only a job of one operator can
      // be expressed. Operators fused into one chain do not qualify, since a
      // fused source or sink would run once per clone.
      const std::size_t ops = job.rescale_coordinator->all().size();
      if (ops > 1) {
        const std::string message =
            "rescale: role '" + std::string(kPlannedTaskRole) + "' covers all " + s(ops) +
            " operators in this job, so one parallelism for it cannot express the job graph: the rescale would "
            "redeploy the job as clones of a single operator chain and the remaining operators' subtasks would be "
            "dropped, leaving edges pointing at peers that no longer exist. Whole-job rescale is supported for "
            "single-operator jobs only. To change a multi-operator job's parallelism, take a savepoint and resubmit "
            "at the new parallelism.";
        log::warn(kRescaleCategory, "refused job_id=" + s(job_id) + ": " + message);
        return refuse(message);
      }
    }
    if (names_planned_role(2) && !job.graph_json.empty()) {
      JobGraphSpec graph;
      try {
        graph = JobGraphSpec::from_json(job.graph_json);
      } catch (const std::exception& e) {
        return refuse(std::string("rescale: the job's retained graph does not parse: ") + e.what());
      }
      for (const auto& op : graph.ops) {
        if (op.is_forced_singleton())
          return refuse("rescale: operator '" + op.id + "' requires a global SQL view and must remain at parallelism 1");
      }
    }
    std::int64_t delta = 0;
    for (const auto& [role, target] : roles) {
      const auto current = counts.find(role);
      if (current == counts.end()) return refuse("rescale: unknown role '" + role + "'");
      if (target == 0) return refuse("rescale: parallelism must be positive");
      const std::uint32_t c = current->second;
      // The larger count must be a multiple of the smaller: 4 to 8 and 6 to 3 pass, 4 to 6 does
      // not. The zero test above has to come first, as a target of 0 would divide by zero.
      const bool whole_factor = target < c ? c % target == 0 : target % c == 0;
      if (!whole_factor) {
        return refuse("rescale: parallelism must be an integer multiple or divisor (role '" + role + "': " + s(c) +
                      " -> " + s(target) + ")");
      }
      // Signed and summed over the roles, so slots given up by one role pay for another: 4 to 2
      // beside 2 to 4 needs none. Both sides are widened before the subtraction, which would wrap
      // for a shrinking role.
      delta += std::int64_t(target) - std::int64_t(c);
    }
    if (delta >= 1) {
      const std::int64_t free = connected_free_slots_locked_();
      if (free < delta) {
        return refuse("rescale: need " + std::to_string(delta) + " additional slot(s); cluster has " +
                      std::to_string(free) + " free");
      }
    }

    for (const auto& [role, target] : roles) job.rescale_targets[role] = target;
    job.rescale_from.clear();
    // Records the parallelism of all roles, also those the request does not name.
    for (const auto& [role, c] : counts) job.rescale_from[role] = c;
    job.rescale_span_start = unix_nanos();
    // Must come after the targets are stored, since a job with nothing to drain can be restarted
    // inside this call.
    frames = begin_rescale_drain_locked_(job, cancels);
    log::info(kRescaleCategory, "job_id=" + s(job_id) + " roles=" + s(roles.size()) + " slot_delta=" + std::to_string(delta));
  }
  post_cancels_(cancels);
  post_frames_(frames);
  state_cv_.notify_all();
  finish_completions_();
  ack.ok = true;
  ack.message = "rescale initiated; draining " + s(cancels.size()) + " worker connection(s)";
  return ack;
}

// Runs in two locked phases. The first pauses the job's checkpoint clock and picks the id to
// record, which is done off the lock; the second checks the request and carries it out, by hot
// cutover if possible and by drain and replan if not. Nothing about the job is carried over as
// settled from the first phase, so the second looks it up again. Must be called without
// state_mutex_.
RescaleCoordinator::RequestResult Coordinator::request_operator_rescale(std::uint64_t job_id, const std::string& op_id,
                                                                        std::uint32_t target) {
  // The next checkpoint id goes on record before the lock, so that a hot
  // cutover can claim it as its cutover checkpoint. The job's checkpoint
  // clock waits from here to the decision: a trigger in between would take
  // the id and leave the cutover one that is not on record.
  std::string claim_note;
  std::shared_ptr<JobState> paused;
  {
    std::shared_ptr<TriggeredRecord> record;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(state_mutex_);
      const auto found = jobs_.find(job_id);
      if (config_.hot_rescale && found != jobs_.end() && !found->second->checkpoint.checkpoint_dir.empty() &&
          found->second->triggered_record) {
        paused = found->second;
        // A count, not a flag, so that overlapping requests for one job each hold the clock until
        // their own decision.
        ++paused->cutover_id_claims;
        // With next id 12 and 11 on record, 12 must be claimed; with 12 on record already, there
        // is nothing to write.
        if (paused->triggered_record->recorded.load(std::memory_order_acquire) < paused->next_checkpoint_id) {
          record = paused->triggered_record;
          id = paused->next_checkpoint_id;
        }
      }
    }
    if (record) {
      // Failing to record the id does not refuse the request. The note goes to the hot cutover
      // attempt, and the replan path is still open.
      try {
        if (!claim_checkpoint_id_(*record, id))
          claim_note = "another coordinator of this job holds ids up to " + s(record->held.load(std::memory_order_acquire));
      } catch (const std::exception& e) {
        claim_note = e.what();
      }
    }
  }

  CancelList cancels;
  PendingFrames frames;
  bool hot = false;
  std::uint64_t cutover_checkpoint = 0;
  {
    std::lock_guard lock(state_mutex_);
    // Must stay ahead of all returns in this block, or a refused request would leave the job's
    // checkpoint clock paused. The shared pointer makes this valid even if the job has left jobs_
    // in the meantime.
    if (paused) {
      --paused->cutover_id_claims;
      wake_trigger_loop_();
    }
    const auto found = jobs_.find(job_id);
    if (found == jobs_.end()) return {false, 0, "unknown job_id"};
    JobState& job = *found->second;
    // Set when the rescale coordinator itself refuses, so that one refusal is not counted twice.
    bool counted = false;  // the rescale coordinator counts its own refusals
    const auto refuse = [&](std::string reason) {
      log::warn(kRescaleCategory, "refused job_id=" + s(job_id) + " op_id=" + op_id + " target=" + s(target) + ": " + reason);
      if (!counted) metrics::orch::rescale_request_rejected();
      return RescaleCoordinator::RequestResult{false, 0, std::move(reason)};
    };
    if (!job.rescale_coordinator) return refuse("job has no rescale coordinator (rescale not enabled)");
    if (job.completed) return refuse("job has already completed");
    if (job.cancel_requested) return refuse("a cancel is in progress for this job");
    if (job.restarting) return refuse("this job is already draining for a restart or rescale; wait for it to finish");
    // Past its sources' final barrier no cutover checkpoint would complete.
    if (job.final_checkpoint_id)
      return refuse("the job is finishing at its final checkpoint " + s(*job.final_checkpoint_id) +
                    ": its sources reached the end of their input");
    if (job.graph_json.empty())
      return refuse("this job has no retained graph, so it cannot be replanned at a new parallelism");
    JobGraphSpec graph;
    try {
      graph = JobGraphSpec::from_json(job.graph_json);
    } catch (const std::exception& e) {
      return refuse(std::string("the job's retained graph does not parse: ") + e.what());
    }
    const auto op = std::find_if(graph.ops.begin(), graph.ops.end(), [&](const OperatorSpec& o) { return o.id == op_id; });
    if (op == graph.ops.end()) {
      std::string ids;
      for (const auto& o : graph.ops) ids += (ids.empty() ? "" : ", ") + o.id;
      return refuse("this job has no operator '" + op_id + "'. It has: " + ids);
    }
    std::uint32_t current = 0;
    // Counts the subtasks that belong to the operator now, since the retained graph may still show
    // an older parallelism. The graph's value is used only if no subtask carries the operator's
    // id.
    for (const auto& [key, identity] : job.task_identities) current += identity.op_id == op_id ? 1 : 0;
    if (current == 0) current = op->parallelism;

    if (target == 0) return refuse("parallelism must be at least 1");
    if (target == current)
      return refuse("operator '" + op_id + "' already runs at parallelism " + s(target) + "; nothing to do");
    if (op->is_forced_singleton())
      return refuse("operator '" + op_id + "' requires a global SQL view and must remain at parallelism 1");
    // Called for subtask 0 only to learn whether the two counts can be mapped onto each other at
    // all; the mapping itself is not used.
    if (const ParentMapping m = rescale_parent_mapping(current, target, 0); !m.ok)
      return refuse(m.error + " (operator '" + op_id + "' currently runs " + s(current) + ")");
    // Zero for both bounds means not scalable, not unbounded.
    if (op->min_parallelism == 0 && op->max_parallelism == 0) {
      return refuse("operator '" + op_id +
                    "' declares no rescale bounds, so it is not scalable. Set them with .rescalable(min, max) on the "
                    "stream, or min_parallelism / max_parallelism on the operator spec");
    }
    if (target < op->min_parallelism) {
      return refuse("requested parallelism " + s(target) + " is below operator '" + op_id + "' min_parallelism " +
                    s(op->min_parallelism));
    }
    if (target > op->max_parallelism) {
      return refuse("requested parallelism " + s(target) + " is above operator '" + op_id + "' max_parallelism " +
                    s(op->max_parallelism));
    }
    if (job.checkpoint.checkpoint_dir.empty() || job.checkpoint.interval_ms <= 0) {
      return refuse(
          "operator rescale requires periodic checkpointing (set checkpoint_dir and interval_ms > 0); the new "
          "subtasks restore their state from a completed checkpoint, and without one they would start empty");
    }
    if (job.latest_completed_checkpoint_id == 0) {
      return refuse(
          "no checkpoint has completed yet for this job; the rescale would have no state to restore from. Retry once "
          "one has landed");
    }
    // Only growth needs slots, and the test also keeps the unsigned difference below from
    // wrapping. Going from 2 to 4 needs two free slots on connected sessions.
    if (target > current) {
      const std::int64_t free = connected_free_slots_locked_();
      if (free < std::int64_t(target - current)) {
        return refuse("rescaling '" + op_id + "' from " + s(current) + " to " + s(target) + " needs " +
                      s(target - current) + " more slot(s); the cluster has " + std::to_string(free) + " free");
      }
    }
    // Comes after the other checks, so that the rescale coordinator does not admit a request which
    // would be refused here anyway.
    const auto admitted = job.rescale_coordinator->request_rescale(op_id, target);
    if (!admitted.accepted) {
      counted = true;
      return refuse(admitted.message);
    }

    std::string reason;
    hot = try_begin_hot_cutover_locked_(job, op_id, target, current, graph, claim_note, frames, reason);
    // Kept to recognise this cutover later: the lock is released before the arm frames go out, and
    // another cutover could stand in its place by then.
    if (hot) cutover_checkpoint = job.hot_cutover->cutover_checkpoint;
    if (!hot) {
      log::info(kRescaleCategory, "hot cutover not taken for job_id=" + s(job_id) + " op_id=" + op_id + " (" + reason +
                               "); using the replan path");
      job.operator_rescale_targets[op_id] = target;
      job.operator_rescale_from[op_id] = current;
      if (protocol_trace::enabled()) {
        protocol_trace::Event("Rescale")
            .u("job", job_id)
            .s("op", op_id)
            .u("from", current)
            .u("to", target)
            .s("mode", "replan")
            .emit();
      }
      job.rescale_span_start = unix_nanos();
      // Read before the drain begins, because that call may restart the job at once.
      const std::uint64_t restore_from = job.latest_completed_checkpoint_id;
      frames = begin_rescale_drain_locked_(job, cancels);
      log::info(kRescaleCategory, "accepted job_id=" + s(job_id) + " op_id=" + op_id + " " + s(current) + "->" + s(target) +
                               "; draining " + s(cancels.size()) +
                               " worker connection(s) before replanning from checkpoint " + s(restore_from));
    }
  }
  // Called from a client session or from the job's autoscaler thread: job
  // states released by a completion are left to the next caller that may
  // join that thread.
  post_cancels_(cancels);
  if (hot) {
    // Under the lock: no phase change may come between the check and the
    // posting, and arm frames of a cutover that already ended are dropped.
    std::lock_guard lock(state_mutex_);
    const auto found = jobs_.find(job_id);
    // All three tests are needed: a cutover still exists, it is the one begun above, and it has
    // not left phase 0.
    if (found != jobs_.end() && found->second->hot_cutover &&
        found->second->hot_cutover->cutover_checkpoint == cutover_checkpoint && found->second->hot_cutover->phase == 0) {
      post_frames_(frames);
    } else {
      log::info(kRescaleCategory, "hot cutover at checkpoint " + s(cutover_checkpoint) + " for job_id=" + s(job_id) +
                               " ended before its arm frames were sent; they are dropped");
    }
  } else {
    post_frames_(frames);
  }
  state_cv_.notify_all();
  // Reports the request as accepted, also when late arm frames were dropped; how the rescale ends
  // is seen through operator_rescale_status.
  return {true, target, {}};
}

// Brings the rescale coordinator in line with the parallelism each operator got from a replan. A
// job without a rescale coordinator is left alone.
void Coordinator::settle_replanned_operators_locked_(JobState& job,
                                                     const std::unordered_map<std::string, std::uint32_t>& targets) {
  if (!job.rescale_coordinator) return;
  for (const auto& [op, p] : targets) {
    if (job.rescale_coordinator->mark_replan_complete(op, p)) continue;
    // A request refused after an abort left the entry where it was: the
    // operator runs at p now all the same, and later requests start there.
    const auto status = job.rescale_coordinator->status(op);
    // Registers the operator anew at p and carries its bounds over from the old entry. An operator
    // with no entry gets 0 and 0, the values that count as no bounds.
    job.rescale_coordinator->register_operator(op, p, status ? status->min_parallelism : 0,
                                               status ? status->max_parallelism : 0);
  }
}

// Registers the operators of the graph with a new rescale coordinator and, if the configuration
// has an autoscaler and some operator declares a bound, starts one for the job. Task identities
// must be filled in before, or the graph's parallelism is registered in place of the deployed one.
void Coordinator::attach_rescale_services_locked_(JobState& job, const JobGraphSpec& spec) {
  job.rescale_coordinator = std::make_unique<RescaleCoordinator>();
  std::vector<std::string> bounded;
  for (const auto& op : spec.ops) {
    std::uint32_t deployed = 0;
    for (const auto& [key, identity] : job.task_identities) deployed += identity.op_id == op.id ? 1 : 0;
    job.rescale_coordinator->register_operator(op.id, deployed != 0 ? deployed : op.parallelism, op.min_parallelism,
                                               op.max_parallelism);
    if (op.min_parallelism != 0 || op.max_parallelism != 0) bounded.push_back(op.id);
  }
  if (!config_.autoscaler || bounded.empty()) return;
  const std::uint64_t job_id = job.job_id;
  // The callbacks capture the job id, not the JobState, so a job that is gone gives a refusal or
  // nullopt instead of a dangling reference. The sampler is copied here: a function set later does
  // not reach this autoscaler, and without one each sample is 0.5. The other two callbacks lock
  // state_mutex_, so they must not be called by a thread that holds it.
  auto scaler = std::make_unique<Autoscaler>(
      *config_.autoscaler,
      [sample = autoscaler_sample_fn_, job_id](const std::string& op) { return sample ? sample(job_id, op) : 0.5; },
      [this, job_id](const std::string& op, std::uint32_t target) {
        return request_operator_rescale(job_id, op, target);
      },
      [this, job_id](const std::string& op) -> std::optional<OperatorRescaleStatus> {
        std::lock_guard lock(state_mutex_);
        const auto found = jobs_.find(job_id);
        if (found == jobs_.end()) return std::nullopt;
        const JobState& state = *found->second;
        if (state.completed || state.cancel_requested || !state.rescale_coordinator) return std::nullopt;
        return state.rescale_coordinator->status(op);
      });
  // Only operators with a declared bound are registered, and this is done before start so that the
  // first round already knows them.
  for (const auto& op : bounded) scaler->register_operator(op);
  scaler->start();
  job.autoscaler = std::move(scaler);
}

// nullopt can mean an unknown job or one without rescale services. Unlike the autoscaler's own
// status callback, this also answers for a job that is completed or being cancelled.
std::optional<OperatorRescaleStatus> Coordinator::operator_rescale_status(std::uint64_t job_id,
                                                                          const std::string& op_id) const {
  std::lock_guard lock(state_mutex_);
  const auto found = jobs_.find(job_id);
  if (found == jobs_.end() || !found->second->rescale_coordinator) return std::nullopt;
  return found->second->rescale_coordinator->status(op_id);
}

// Takes effect for jobs whose autoscaler is created afterwards; running autoscalers keep the copy
// they were given.
void Coordinator::set_autoscaler_sample_fn(AutoscalerSampleFn fn) {
  std::lock_guard lock(state_mutex_);
  autoscaler_sample_fn_ = std::move(fn);
}

// Returns 0 for an unknown job and for one without an autoscaler too, so 0 does not prove that an
// autoscaler exists.
std::uint64_t Coordinator::autoscaler_ticks(std::uint64_t job_id) const {
  std::lock_guard lock(state_mutex_);
  const auto found = jobs_.find(job_id);
  if (found == jobs_.end() || !found->second->autoscaler) return 0;
  return found->second->autoscaler->ticks();
}

}  // namespace rivul::cluster
