// What clients and hosts ask of a running job: list, cancel, stop, savepoint
// and rescale, with the handlers that answer them over the control protocol.

#include <algorithm>

#include "control/client_messages.h"
#include "control/command_messages.h"
#include "control/outbox.h"
#include "coordinator/coordinator.h"
#include "coordinator/job_state.h"
#include "coordinator/worker_session.h"
#include "events/protocol_trace.h"
#include "logging/logging.h"
#include "metrics/cluster_metrics.h"
#include "runtime/network/connection.h"

namespace rivul::cluster {

namespace {

// A stop or savepoint still waiting when the coordinator stops: nothing it
// waits for can happen any more.
constexpr char kCoordinatorStopping[] = "the coordinator is stopping";

// A client's wait in milliseconds: 0 asks for the request's default, and
// none is longer than a day (a duration near 2^64 ms does not exist).
std::uint64_t client_wait_ms(std::uint64_t requested, std::uint64_t fallback) {
  // stop_job passes a fallback of 60000 and take_savepoint one of 30000, so a request of 0 waits
  // 60 or 30 seconds, while a request of 5000 stays 5000. The fallback itself is not capped.
  return requested == 0 ? fallback : std::min(requested, kMaxClientWaitMs);
}

// Sends directly on the client's connection instead of through an Outbox, so the call can block on
// a slow client. Call it without state_mutex_.
template <typename Msg>
void reply(network::Connection& connection, MessageKind kind, const Msg& msg) {
  const auto frame = encode_frame(kind, msg);
  // A client that stopped reading loses its session, never a lock.
  if (!connection.send_all(frame.data(), frame.size())) connection.shutdown_read();
}

}  // namespace

// Marks the job under the lock and posts the cancels after it, without waiting for the subtasks to
// end; ok therefore means that the cancel was sent out, not that the job is over. A second cancel
// is refused and leaves the first deadline as it is.
RescaleJobAckMsg Coordinator::cancel_job(std::uint64_t job_id) {
  RescaleJobAckMsg ack;
  ack.job_id = job_id;
  std::vector<std::shared_ptr<Outbox>> outboxes;
  {
    std::lock_guard lock(state_mutex_);
    const auto it = jobs_.find(job_id);
    if (it == jobs_.end()) {
      ack.message = "no such job";
      return ack;
    }
    JobState& job = *it->second;
    if (job.completed) {
      ack.message = "job already completed";
      return ack;
    }
    if (job.cancel_requested) {
      ack.message = "cancel already in progress";
      return ack;
    }
    job.cancel_requested = true;
    job.cancel_deadline = std::chrono::steady_clock::now() + config_.restart_drain_timeout;
    if (!job.restarting && job.held_transport_tasks != 0) {
      // Those subtasks ended already: the cancel completes the job once the rest report.
      job.settle_transport_hold();
      if (job.tasks_finished >= job.tasks_total) signal_job_completion_locked_(job);
    }
    // The shared pointers keep the outboxes alive for the posting below, which runs without the
    // lock.
    outboxes = live_outboxes_locked_(job);
    ack.ok = true;
    ack.message = "cancel broadcast to " + std::to_string(outboxes.size()) + " worker(s)";
  }
  StopSubtasksMsg cancel;
  cancel.job_id = job_id;
  post_control_(outboxes, fenced_frame_(MessageKind::CancelJob, cancel));
  // The settled hold above may have completed the job, and that completion is finished here, off
  // the lock.
  finish_completions_();
  return ack;
}

// Asks the workers to stop, then blocks the caller until the job completes or the wait runs out. A
// job that is restarting or being cancelled is refused. A second stop is not refused: it sends the
// request again and waits as well.
StopJobAckMsg Coordinator::stop_job(std::uint64_t job_id, std::uint64_t timeout_ms) {
  StopJobAckMsg ack;
  ack.job_id = job_id;
  const std::uint64_t wait_ms = client_wait_ms(timeout_ms, 60000);
  std::vector<std::shared_ptr<Outbox>> outboxes;
  {
    std::lock_guard lock(state_mutex_);
    const auto it = jobs_.find(job_id);
    if (it == jobs_.end()) {
      ack.message = "no such job";
      return ack;
    }
    JobState& job = *it->second;
    if (job.completed) {
      ack.message = "job has already finished";
      return ack;
    }
    if (job.cancel_requested) {
      ack.message = "a cancel is already in progress; that path does not drain";
      return ack;
    }
    if (job.restarting) {
      ack.message = "the job is draining for a restart or rescale; retry once it is running";
      return ack;
    }
    job.stop_requested = true;
    outboxes = live_outboxes_locked_(job);
    log::info("coordinator.stop", "job_id=" + std::to_string(job_id) + " graceful stop requested; telling " +
                                      std::to_string(outboxes.size()) +
                                      " worker(s) to stop producing and take a final checkpoint");
  }
  StopSubtasksMsg stop;
  stop.job_id = job_id;
  post_control_(outboxes, fenced_frame_(MessageKind::StopSubtasks, stop));

  // Waits without state_mutex_, which the reports that complete the job need. Nothing found before
  // the wait may be used after it, so the job is looked up again.
  const bool finished = await_job_completion(job_id, Millis(static_cast<std::int64_t>(wait_ms)));
  std::lock_guard lock(state_mutex_);
  const auto it = jobs_.find(job_id);
  if (it == jobs_.end()) {
    ack.message = "the job disappeared while stopping";
    return ack;
  }
  // Tested only for an unfinished job: one that completed while the coordinator was stopping still
  // reports its own result.
  if (!finished && stopping_.load(std::memory_order_acquire)) {
    ack.message = kCoordinatorStopping;
    return ack;
  }
  const JobState& job = *it->second;
  // The final checkpoint counts if the job has one, else the latest completed one. The id is
  // filled in for a job that ended with errors or is late as well, though ok stays false.
  ack.checkpoint_id = job.final_checkpoint_id.value_or(job.latest_completed_checkpoint_id);
  if (finished && job.errors.empty()) {
    ack.ok = true;
    ack.message = "stopped at checkpoint " + std::to_string(ack.checkpoint_id);
    log::info("coordinator.stop",
              "job_id=" + std::to_string(job_id) + " stopped cleanly at checkpoint " + std::to_string(ack.checkpoint_id));
  } else if (finished) {
    ack.message = "the job stopped with errors: " + job.errors.front();
  } else {
    ack.message = "the job did not finish within " + std::to_string(wait_ms) +
                  "ms of the stop request; it may still be draining. Latest completed checkpoint is " +
                  std::to_string(job.latest_completed_checkpoint_id);
  }
  return ack;
}

// Works in three steps: get a checkpoint id on record, trigger that checkpoint under the lock,
// then wait for it to complete. Recording runs off the lock, so each pass of the loop must repeat
// all checks on the job, which may have ended or taken another id meanwhile.
SavepointAckMsg Coordinator::take_savepoint(std::uint64_t job_id, std::uint64_t timeout_ms) {
  const std::uint64_t wait_ms = client_wait_ms(timeout_ms, 30000);
  const std::string job_text = std::to_string(job_id);
  SavepointAckMsg ack;
  ack.job_id = job_id;
  std::uint64_t id = 0;
  std::uint64_t generation = 0;
  std::vector<std::shared_ptr<Outbox>> outboxes;
  std::string held_reason;
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<TriggeredRecord> record;
    {
      std::lock_guard lock(state_mutex_);
      const auto it = jobs_.find(job_id);
      if (it == jobs_.end()) {
        ack.message = "no such job";
        return ack;
      }
      JobState& job = *it->second;
      if (job.completed) {
        ack.message = "job already completed";
        return ack;
      }
      if (job.cancel_requested) {
        ack.message = "cancel in progress";
        return ack;
      }
      if (job.checkpoint.checkpoint_dir.empty()) {
        ack.message = "savepoint requires a checkpoint dir";
        return ack;
      }
      renumber_above_held_ids_locked_(job);
      id = job.next_checkpoint_id;
      // With next id 12 and 11 on record, the test fails and 12 is claimed below; the next pass
      // finds 12 on record, triggers it and moves the next id to 13. If a periodic checkpoint took
      // 12 in between, the pass sees 13 and has to claim again.
      if (job.triggered_record->recorded.load(std::memory_order_acquire) >= id) {
        // On record: the barrier may leave.
        job.next_checkpoint_id = id + 1;
        if (protocol_trace::enabled()) {
          protocol_trace::Event("Trigger")
              .u("job", job_id)
              .u("ckpt", id)
              .u("epoch", epoch_.load(std::memory_order_acquire))
              .b("savepoint", true)
              .emit();
        }
        open_checkpoint_locked_(job, id);
        // Kept from the trigger on: a later checkpoint may commit, and purge
        // below itself, before this thread sees this one complete.
        job.savepoint_ids.insert(id);
        outboxes = live_outboxes_locked_(job);
        ack.checkpoint_dir = job.checkpoint.checkpoint_dir;
        // Read under the same lock as the id and the outboxes, so that all three describe one
        // state of the job.
        generation = job.generation;
        break;
      }
      record = job.triggered_record;
    }
    // The id goes on record first, off the state lock; a refusal means
    // another coordinator holds ids up to some value, and the next attempt
    // numbers above them.
    if (attempt == 3) {
      ack.message = "could not allocate checkpoint id " + std::to_string(id) + " on record for the savepoint" +
                    (held_reason.empty() ? ": periodic checkpoints kept taking the next id" : " (" + held_reason + ")") +
                    "; nothing was triggered";
      return ack;
    }
    try {
      // A refusal is not final. Its reason is kept for the message given when the attempts run
      // out: three claims are made, and the fourth pass only checks whether the last one was
      // enough.
      if (!claim_checkpoint_id_(*record, id))
        held_reason = "another coordinator of this job holds checkpoint ids up to " +
                      std::to_string(record->held.load(std::memory_order_acquire));
    } catch (const std::exception& e) {
      log::error("coordinator.savepoint", "job_id=" + job_text + " could not record checkpoint id " +
                                              std::to_string(id) + " (" + e.what() + "); savepoint not taken");
      ack.message = "could not record checkpoint id " + std::to_string(id) + " (" + e.what() + "); nothing was triggered";
      return ack;
    }
  }

  wake_trigger_loop_();
  TriggerCheckpointMsg trigger{job_id, id, 0, generation, 0};
  post_control_(outboxes, fenced_frame_(MessageKind::TriggerCheckpoint, trigger));
  log::info("coordinator.savepoint", "job_id=" + job_text + " ckpt_id=" + std::to_string(id) +
                                         " worker_count=" + std::to_string(outboxes.size()));

  // The client's wait starts at the trigger; time spent on recording the id is not taken from it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  std::unique_lock lock(state_mutex_);
  // Looks the job up on each wake-up, because jobs_ can change while the wait has released the
  // lock. It ends the wait for several outcomes, which the branches below tell apart.
  const auto reached = [&] {
    const auto it = jobs_.find(job_id);
    return it == jobs_.end() || it->second->latest_completed_checkpoint_id >= id ||
           stopping_.load(std::memory_order_acquire);
  };
  state_cv_.wait_until(lock, deadline, reached);
  const auto it = jobs_.find(job_id);
  if (it == jobs_.end()) {
    ack.message = "job disappeared during savepoint";
  } else if (it->second->latest_completed_checkpoint_id >= id) {
    it->second->savepoint_ids.insert(id);
    ack.ok = true;
    ack.checkpoint_id = id;
    ack.message = "savepoint complete";
  } else {
    // Gives up the hold on the id taken at the trigger. The checkpoint itself is not aborted here.
    it->second->savepoint_ids.erase(id);
    ack.message = stopping_.load(std::memory_order_acquire)
                      ? std::string(kCoordinatorStopping)
                      : "savepoint timed out after " + std::to_string(wait_ms) + "ms";
  }
  return ack;
}

// Reads the kind byte and runs the matching handler to its end, so a stop or savepoint occupies
// this call for as long as the client chose to wait. Returning false tells the caller to drop the
// client.
bool Coordinator::dispatch_client_frame_(const std::shared_ptr<network::Connection>& connection, MessageReader& reader) {
  const std::uint8_t kind = reader.read_u8();
  network::Connection& c = *connection;
  switch (static_cast<MessageKind>(kind)) {
    case MessageKind::SubmitJob:
      handle_submit_(connection, reader);
      return true;
    case MessageKind::ListJobs: {
      ListJobsAckMsg list;
      {
        // The list is copied under the lock and sent after it, so a slow client holds up nobody
        // else.
        std::lock_guard lock(state_mutex_);
        list.jobs.reserve(jobs_.size());
        for (const auto& [id, job] : jobs_) {
          list.jobs.push_back({id, static_cast<std::uint32_t>(job->tasks_total),
                               static_cast<std::uint32_t>(job->tasks_finished), job->completed});
          std::uint8_t status = 0;
          // 0 is a job not completed, 1 completed without errors, 2 completed with errors and 3
          // cancelled. A cancelled job reports 3 even if it has errors. The entry belongs to the
          // job at the same position in list.jobs.
          if (job->completed) status = job->cancel_requested ? 3 : job->errors.empty() ? 1 : 2;
          list.statuses.push_back(status);
        }
      }
      reply(c, MessageKind::ListJobsAck, list);
      return true;
    }
    case MessageKind::CancelJob: {
      // A payload too short for an id is taken as job 0 instead of being read past its end.
      const std::uint64_t job = reader.remaining() >= 8 ? reader.read_u64_be() : 0;
      reply(c, MessageKind::CancelJobAck, cancel_job(job));
      return true;
    }
    case MessageKind::StopJob: {
      const StopJobMsg stop = decode_stop_job(reader);
      reply(c, MessageKind::StopJobAck, stop_job(stop.job_id, stop.timeout_ms));
      return true;
    }
    case MessageKind::Savepoint: {
      const SavepointMsg savepoint = decode_savepoint(reader);
      reply(c, MessageKind::SavepointAck, take_savepoint(savepoint.job_id, savepoint.timeout_ms));
      return true;
    }
    case MessageKind::RescaleOperator: {
      const RescaleOperatorMsg request = decode_rescale_operator(reader);
      const auto result = request_operator_rescale(request.job_id, request.op_id, request.parallelism);
      RescaleOperatorAckMsg ack;
      ack.job_id = request.job_id;
      ack.ok = result.accepted;
      ack.target_parallelism = result.target_parallelism;
      ack.message = result.message;
      reply(c, MessageKind::RescaleOperatorAck, ack);
      return true;
    }
    case MessageKind::RescaleJob: {
      const RescaleJobMsg request = decode_rescale_job(reader);
      reply(c, MessageKind::RescaleJobAck, rescale_job(request.job_id, request.parallelism));
      return true;
    }
    default:
      break;
  }
  // Reached only for kinds without a case above; the handled ones return from the switch.
  metrics::orch::malformed_frame();
  log::warn("coordinator.client", "dropping a client that sent an unhandled frame kind " + std::to_string(kind) +
                                      ". A job this client was waiting on continues; it just loses the JobCompleted "
                                      "push.");
  return false;
}

}  // namespace rivul::cluster
