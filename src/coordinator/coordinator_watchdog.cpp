// The watchdog: one thread that enforces every deadline of the job and worker
// state at a fixed interval, and tells a suspension of the whole process from
// silence of the workers.

#include <algorithm>
#include <limits>

#include "control/outbox.h"
#include "coordinator/coordinator.h"
#include "coordinator/job_state.h"
#include "coordinator/worker_session.h"
#include "logging/logging.h"

namespace rivul::cluster {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

std::int64_t whole_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

bool armed(SteadyTime t) { return t != SteadyTime{}; }

}  // namespace

void Coordinator::watchdog_loop_() {
  while (!stopping_.load(std::memory_order_acquire)) {
    if (config_.watchdog_interval.count() > 0) {
      std::unique_lock lock(watchdog_mutex_);
      watchdog_cv_.wait_for(lock, config_.watchdog_interval,
                            [&] { return stopping_.load(std::memory_order_acquire); });
    }
    if (stopping_.load(std::memory_order_acquire)) return;
    try {
      watchdog_tick_();
    } catch (const std::exception& e) {
      log::error("coordinator.watchdog", std::string("watchdog tick failed: ") + e.what());
    }
  }
}

void Coordinator::watchdog_tick_() {
  const SteadyTime now = std::chrono::steady_clock::now();
  PendingFrames frames;
  CancelList cancels;
  bool any_lost = false;
  {
    std::lock_guard lock(state_mutex_);

    // A tick far later than the interval means the whole process stood
    // still; nobody's silence is judged from that gap.
    const std::int64_t interval = config_.watchdog_interval.count();
    const std::int64_t stall = config_.outbound_stall_timeout.count();
    const std::int64_t heartbeat = config_.heartbeat_timeout.count();
    const std::int64_t threshold = stall > 0 && stall < heartbeat ? stall : heartbeat;
    const bool fits = threshold < 1 || interval <= std::numeric_limits<std::int64_t>::max() - threshold;
    const std::int64_t gap = whole_ms(now - last_tick_);
    const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    if (fits && gap > interval + threshold) {
      log::warn("coordinator.watchdog", "watchdog resumed after a suspension; deferring staleness judgement one interval");
      for (auto& [id, session] : sessions_) {
        if (session->outbox) session->outbox->restart_stall_clock(now);
        if (!session->lost.load(std::memory_order_acquire)) session->last_heard.store(now_ns, std::memory_order_release);
      }
    } else if (interval > 0 && gap > 2 * interval) {
      // A shorter stall of this process is no silence of the workers either:
      // their heartbeats may wait unread in the sockets while the readers
      // stand still as this thread did. The time it came late is not held
      // against anyone.
      const std::int64_t late_ns = (gap - interval) * 1000000;
      for (auto& [id, session] : sessions_) {
        if (session->lost.load(std::memory_order_acquire)) continue;
        const std::int64_t heard = session->last_heard.load(std::memory_order_acquire);
        const std::int64_t credited = heard < now_ns - late_ns ? heard + late_ns : now_ns;
        // A reader that stored a newer time meanwhile keeps it.
        std::int64_t expected = heard;
        session->last_heard.compare_exchange_strong(expected, std::max(heard, credited), std::memory_order_acq_rel);
      }
    }
    last_tick_ = now;

    for (auto& [id, session] : sessions_) {
      if (session->lost.load(std::memory_order_acquire)) continue;
      const std::int64_t heard = session->last_heard.load(std::memory_order_acquire);
      const std::int64_t silent_ms = whole_ms(
          now - SteadyTime(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(heard))));
      std::string cause;
      if (config_.expire_silent_workers && silent_ms > heartbeat) {
        cause = "heartbeat timeout";
      } else if (session->outbox && !session->outbox->quiet()) {
        const OutboxSnapshot snap = session->outbox->snapshot();
        if (snap.state == Outbox::State::stopped) {
          if (snap.stop_reason == OutboxStopReason::overflow || snap.stop_reason == OutboxStopReason::allocation)
            cause = "outbound queue stopped (" + to_string(snap.stop_reason) + "): " + snap.stop_message;
        } else if (stall > 0 && (snap.control_frames_queued + snap.bulk_frames_queued > 0 || snap.writing)) {
          const auto stalled = session->outbox->stalled_for(now);
          if (stalled.count() != 0 && whole_ms(stalled) > stall) {
            const std::uint64_t n = snap.control_frames_queued + snap.bulk_frames_queued + (snap.writing ? 1 : 0);
            cause = "no outbound progress for " + std::to_string(whole_ms(stalled)) + " ms with " + std::to_string(n) +
                    (n == 1 ? " frame" : " frames") + " pending";
          }
        }
      }
      if (cause.empty()) continue;
      mark_worker_lost_locked_(*session, cause);
      any_lost = true;
    }

    abort_overdue_hot_cutovers_locked_(frames, cancels);

    const auto is_lost = [&](const std::string& worker) {
      const auto s = sessions_.find(worker);
      return s != sessions_.end() && s->second->lost.load(std::memory_order_acquire);
    };
    if (any_lost) {
      for (auto& [job_id, state] : jobs_) {
        JobState& job = *state;
        bool hosts_lost = false;
        for (const auto& [worker, tasks] : job.tasks_by_worker) hosts_lost = hosts_lost || is_lost(worker);
        if (!hosts_lost) continue;
        for (const auto& [worker, tasks] : job.tasks_by_worker) {
          const auto s = sessions_.find(worker);
          if (s == sessions_.end() || s->second->lost.load(std::memory_order_acquire) || !s->second->connection)
            continue;
          cancels.emplace_back(s->second->outbox, job.job_id);
        }
        if (job.restarting && restart_drain_covered_(job) && !stage_in_doubt_resolution_locked_(job)) {
          auto more = restart_job_locked_(job);
          frames.insert(frames.end(), more.begin(), more.end());
        }
        if (!job.restarting && job.tasks_finished >= job.tasks_total) signal_job_completion_locked_(job);
      }
    }

    for (auto& [job_id, state] : jobs_) {
      JobState& job = *state;
      const std::string id = std::to_string(job.job_id);

      // Restarts whose survivors drained (or that wait for room) go ahead.
      if (job.restarting && !job.completed && !job.cancel_requested && restart_drain_covered_(job) &&
          !stage_in_doubt_resolution_locked_(job)) {
        auto more = restart_job_locked_(job);
        frames.insert(frames.end(), more.begin(), more.end());
      }

      if (job.restarting && job.cancel_requested && !job.completed && !job.in_doubt_staged &&
          restart_drain_covered_(job)) {
        log::info("coordinator.restart", "job_id=" + id + " was cancelled while its restart waited; ending it");
        job.restarting = false;
        job.phase_deadline = {};
        job.capacity_deadline = {};
        job.redeploy_list.clear();
        job.drained_tasks.clear();
        job.drain_expected.clear();
        job.tasks_finished = job.tasks_total;
        signal_job_completion_locked_(job);
      }

      // A failing or cancelled job settled its hold when it stopped being
      // restartable: only a job that may still restart gets here.
      if (!job.restarting && !job.completed && !job.cancel_requested && !job.failing &&
          armed(job.transport_hold_deadline) && job.transport_hold_deadline < now) {
        const std::string text = job.held_transport_failure;
        job.drop_transport_hold();
        log::warn("coordinator.restart", "job_id=" + id + " a transport failure waited " +
                                             std::to_string(config_.transport_failure_hold.count()) +
                                             "ms and no cause arrived, so it IS the cause; restarting: " + text);
        auto more = initiate_job_restart_locked_(job, "transport failure", text, cancels);
        frames.insert(frames.end(), more.begin(), more.end());
      }

      if (job.restarting && !job.completed && armed(job.phase_deadline) && job.phase_deadline < now) {
        const auto abandon = [&] {
          job.restarting = false;
          job.phase_deadline = {};
          job.redeploy_list.clear();
          job.drained_tasks.clear();
          job.drain_expected.clear();
          job.tasks_finished = job.tasks_total;
        };
        if (job.in_doubt_staged && !job.in_doubt_cancelling) {
          job.in_doubt_cancelling = true;
          if (job.in_doubt_cancel) job.in_doubt_cancel->store(true, std::memory_order_release);
          job.phase_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(60000);
          log::warn("coordinator.watchdog", "job_id=" + id +
                                                " in-doubt resolution outran its deadline; cancelling the walk - the "
                                                "restart proceeds on the bounded contract once it returns");
        } else if (job.in_doubt_staged) {
          job.in_doubt_staged = false;
          log::warn("coordinator.watchdog", "job_id=" + id + " in-doubt resolution timed out; failing job");
          job.add_error(
              "in-doubt resolution hung past its cancel grace; the restart was held to keep resolution and "
              "restore-point selection one decision");
          abandon();
          signal_job_completion_locked_(job);
        } else {
          std::string undrained;
          for (const auto& key : std::set<std::string>(job.drain_expected.begin(), job.drain_expected.end())) {
            std::string where = "?";
            for (const auto& [worker, placed] : job.placements_by_worker)
              for (const auto& [role, index] : placed)
                if (task_key(role, index) == key) where = worker;
            if (!undrained.empty()) undrained += ", ";
            undrained += key + " on " + where;
          }
          log::warn("coordinator.watchdog", "job_id=" + id + " restart drain timed out; failing job. undrained: " + undrained);
          job.add_error("restart drain timed out after " + std::to_string(config_.restart_drain_timeout.count()) +
                               "ms (survivors did not drain: " + undrained + ")");
          abandon();
          signal_job_completion_locked_(job);
        }
      }

      if ((job.failing || job.cancel_requested) && !job.completed && !job.restarting && armed(job.cancel_deadline) &&
          job.cancel_deadline < now) {
        std::string unreported;
        for (const auto& [worker, placed] : job.placements_by_worker) {
          for (const auto& [role, index] : placed) {
            if (!unreported.empty()) unreported += ", ";
            unreported += task_key(role, index) + " on " + worker;
          }
        }
        if (unreported.empty()) unreported = "(none pending - counts diverged)";
        log::warn("coordinator.watchdog", "job_id=" + id + " terminal-cancel convergence timed out at " +
                                              std::to_string(job.tasks_finished) + "/" + std::to_string(job.tasks_total) +
                                              "; failing the job on its recorded verdict. unreported: " + unreported);
        job.add_error("terminal-cancel convergence timed out after " +
                             std::to_string(config_.restart_drain_timeout.count()) +
                             "ms; peers that never reported: " + unreported);
        job.cancel_deadline = {};
        job.tasks_finished = job.tasks_total;
        signal_job_completion_locked_(job);
      }
    }
  }
  post_cancels_(cancels);
  post_frames_(frames);
  if (any_lost) state_cv_.notify_all();
  finish_completions_();
}

}  // namespace rivul::cluster
