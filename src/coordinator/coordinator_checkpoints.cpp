// A job's checkpoints on the coordinator: the trigger loop, the durable
// record of each id before its barrier leaves, the acknowledgements and how a
// checkpoint resolves, the COMPLETED marker written before the recovery
// point moves and before CommitCheckpoint leaves, the confirmations of
// committing sinks with their CONFIRMED marker, final checkpoints at the end
// of bounded input, and the resume decision of a checkpoint directory.

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ha/checkpoint_markers.h"
#include "control/command_messages.h"
#include "ha/coordination_store.h"
#include "control/outbox.h"
#include "control/worker_messages.h"
#include "cluster/job_planner.h"
#include "coordinator/checkpoint_ids.h"
#include "core/durable_file_write.h"
#include "coordinator/coordinator.h"
#include "coordinator/in_doubt_resolution.h"
#include "coordinator/job_state.h"
#include "coordinator/restore_preflight.h"
#include "coordinator/worker_session.h"
#include "events/protocol_trace.h"
#include "logging/logging.h"
#include "metrics/checkpoint_metrics.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "metrics/otlp.h"

namespace rivul::cluster {

namespace {

using Clock = std::chrono::steady_clock;
// Upper bound of the trigger loop's sleep. Shorter checkpoint intervals reduce it, so even without
// a wake the loop looks at the jobs about twice a second.
constexpr auto kLongestSleep = std::chrono::milliseconds(500);
// Delays in milliseconds between attempts to record a checkpoint id. They double from the first
// value and end at the cap: 100, 200, 400, 800, 1600, 2000, 2000.
constexpr std::uint64_t kIdRecordRetryFirst = 100;
constexpr std::uint64_t kIdRecordRetryCap = 2000;
// Bounds how many checkpoints of a job may wait for sink confirmations. Beyond it the lowest ids
// are dropped, and confirmations that arrive for those are ignored.
constexpr std::size_t kMaxPendingConfirmations = 64;

// The presence of the variable counts, not its value, and it is read once per process: setting it
// later has no effect.
bool stall_first_final() {
  static const bool set = std::getenv("RIVUL_TEST_STALL_FIRST_FINAL_CKPT") != nullptr;
  return set;
}
bool stall_every_final() {
  static const bool set = std::getenv("RIVUL_TEST_STALL_EVERY_FINAL_CKPT") != nullptr;
  return set;
}

void count(const std::string& name) { MetricsRegistry::global().counter(name).inc(); }

// The duration histogram, the time of the latest completion and, when spans
// are collected, a span covering the checkpoint from its trigger on.
void record_completion_metrics(std::uint64_t job, std::uint64_t checkpoint, std::uint64_t duration_ms,
                               bool timed) {
  metrics::ckpt::completed(duration_ms);
  const auto unix_now = std::chrono::system_clock::now().time_since_epoch();
  MetricsRegistry::global()
      .gauge(metrics::name::ckpt_last_completed_unix_seconds)
      .set(std::chrono::duration_cast<std::chrono::seconds>(unix_now).count());
  if (!timed || !metrics::SpanBuffer::global().enabled()) return;
  metrics::OtlpSpan span;
  span.name = "rivul.checkpoint";
  span.end_unix_nano = metrics::otlp_now_unix_nano();
  // The subtraction is capped at the end time, so a duration longer than the time since the epoch
  // gives a start of 0 rather than wrapping around. The factor turns milliseconds into
  // nanoseconds.
  span.start_unix_nano = span.end_unix_nano - std::min<std::uint64_t>(span.end_unix_nano, duration_ms * 1000000);
  span.attributes = {{"rivul.job_id", std::to_string(job)}, {"rivul.checkpoint_id", std::to_string(checkpoint)}};
  metrics::SpanBuffer::global().record(std::move(span));
}

// Collects the subtask numbers behind the last colon of each key, so a role may itself contain
// colons. Keys with nothing or something other than digits there are skipped, and equal numbers of
// different roles merge: map:0, sink:0 and sink:1 give 0 and 1.
std::set<std::uint32_t> indexes_of(const std::unordered_set<std::string>& keys) {
  std::set<std::uint32_t> out;
  for (const std::string& key : keys) {
    const std::size_t colon = key.rfind(':');
    if (colon == std::string::npos || colon + 1 == key.size()) continue;
    const std::string tail = key.substr(colon + 1);
    if (tail.find_first_not_of("0123456789") != std::string::npos) continue;
    out.insert(static_cast<std::uint32_t>(std::stoul(tail)));
  }
  return out;
}

// The tasks whose chains read no input edge: those that end by asking for
// the final checkpoint. A task whose chain does not parse is left out.
std::unordered_set<std::string> source_tasks_of(const Coordinator::JobState& job) {
  std::unordered_set<std::string> keys;
  for (const auto& [key, placed] : job.tasks) {
    const std::string& chain = placed.second.extra_config;
    if (chain.empty()) continue;
    try {
      if (OperatorChainSpec::from_json(chain).input_edges.empty()) keys.insert(key);
    } catch (const std::exception&) {
    }
  }
  return keys;
}

// Whether every source task of the run has asked for its final checkpoint
// or finished; true when the sources cannot be told from the plan.
bool sources_all_ended(Coordinator::JobState& job) {
  // The set is worked out once and kept with the job, which saves parsing each chain again for
  // every request. An empty set makes the loop below find nothing to wait for.
  if (!job.source_tasks) job.source_tasks = source_tasks_of(job);
  for (const std::string& key : *job.source_tasks)
    if (!job.ended_sources.contains(key) && !job.finished_reported.contains(key)) return false;
  return true;
}

// How long a checkpoint in flight holds back the next periodic one: one
// slower than this no longer does.
constexpr auto kInFlightHold = std::chrono::seconds(60);

// Whether a checkpoint of the job triggered within kInFlightHold is still
// waiting for acknowledgements.
bool checkpoint_in_flight(const Coordinator::JobState& job, Clock::time_point now) {
  for (const auto& [id, waiting] : job.expected_acks) {
    const auto at = job.trigger_times.find(id);
    if (at != job.trigger_times.end() && now - at->second < kInFlightHold) return true;
  }
  return false;
}

std::unordered_set<std::string> participants_of(const Coordinator::JobState& job) {
  std::unordered_set<std::string> keys;
  for (const auto& [key, placed] : job.tasks) keys.insert(key);
  return keys;
}

// A resolved checkpoint the completion steps run for after the lock.
struct CompletedCheckpoint {
  // Filled under state_mutex_ when the last acknowledgement arrives and used after the lock is
  // released, so it holds copies and no references into the job, which may be restarted or removed
  // meanwhile.
  std::uint64_t job_id = 0;
  std::uint64_t checkpoint_id = 0;
  std::uint32_t generation = 1;
  std::set<std::uint32_t> subtasks;
  // Set when the job was already restarting as the checkpoint resolved. The marker is still
  // written then, but the commit is left to the restart.
  bool withheld_for_drain = false;
  // The job's deploy_seq at that moment. The later steps compare it with the job's current one to
  // notice a redeploy that happened while the marker was being written.
  std::uint64_t run_id = 0;
  bool manifest_due = false;  // the HA manifest lags behind a rescale of the job
};

// Restore points past the last rescale need no parent mapping: once the
// job's own restore point has passed it, its old layout is forgotten.
void forget_pre_rescale_layout_if_passed(Coordinator::JobState& job) {
  // A value of 0 means no rescale is being remembered. A restore point equal to the pre-rescale
  // checkpoint still needs the old layout, since that checkpoint was taken with it, hence the
  // comparison includes equality.
  if (job.pre_rescale_checkpoint == 0 || own_restore_point(job) <= job.pre_rescale_checkpoint) return;
  job.pre_rescale_blocks.clear();
  job.pre_rescale_checkpoint = 0;
}

}  // namespace

// The flag is set under the mutex the loop waits with. A wake that arrives while the loop is busy
// is therefore kept, and its next wait returns at once.
void Coordinator::wake_trigger_loop_() {
  {
    std::lock_guard lock(trigger_mutex_);
    trigger_wake_ = true;
  }
  trigger_cv_.notify_all();
}

// Returns true once id is covered by the durable record, false if another coordinator's claim
// covers it, and lets a write error escape to id_record_loop_. The first check spares callers the
// mutex; the second is needed because another thread may have recorded the id while this one
// waited. Without a checkpoint directory there is nothing to record and the claim succeeds.
bool Coordinator::claim_checkpoint_id_(TriggeredRecord& record, std::uint64_t id) {
  if (record.directory.empty()) return true;
  if (record.recorded.load(std::memory_order_acquire) >= id) return true;
  std::lock_guard lock(record.claim_mutex);
  if (record.recorded.load(std::memory_order_acquire) >= id) return true;
  if (record.held.load(std::memory_order_acquire) >= id) return false;
  const auto [ok, holds] = record_triggered_id(record.directory, record.job_id, id, record.run_token);
  if (ok) {
    record.recorded.store(id, std::memory_order_release);
    return true;
  }
  // Raises held to the value found in the record and never lowers it. If the record holds 9 when 7
  // is claimed, held becomes 9, and renumber_above_held_ids_locked_ later moves the job on to 10.
  std::uint64_t seen = record.held.load(std::memory_order_acquire);
  while (seen < holds && !record.held.compare_exchange_weak(seen, holds, std::memory_order_acq_rel)) {
  }
  return false;
}

// Asks for id to be put on record without waiting for the disk. If the record's recorder thread
// runs, raising requested and notifying it is enough; otherwise one is started. Requests merge
// into their maximum, so asking for 5 and then 4 leaves 5.
void Coordinator::request_id_record_(const std::shared_ptr<TriggeredRecord>& record, std::uint64_t id) {
  if (!record || record->directory.empty()) return;
  {
    std::lock_guard lock(record->recorder_mutex);
    if (record->done.load(std::memory_order_acquire) || record->abandoned || stopping_.load(std::memory_order_acquire))
      return;
    record->requested = std::max(record->requested, id);
    if (record->recorder_running) {
      record->recorder_cv.notify_one();
      return;
    }
  }
  // Starting a thread also changes id_recorders_, so both mutexes are needed, taken in the same
  // order as in reap_id_recorders_ to avoid a deadlock. The first lock had to be released for
  // that, which is why the conditions are checked again.
  std::lock_guard recorders(recorders_mutex_);
  std::lock_guard lock(record->recorder_mutex);
  if (record->recorder_running || record->done.load(std::memory_order_acquire) || record->abandoned ||
      stopping_.load(std::memory_order_acquire)) {
    record->recorder_cv.notify_one();
    return;
  }
  // Set before the thread exists, so a concurrent request does not start a second one. The new
  // thread cannot get past its first lock until this method releases recorder_mutex.
  record->recorder_running = true;
  record->recorder = std::thread([this, record] { id_record_loop_(record); });
  id_recorders_.push_back(record);
}

// Body of a record's recorder thread. It writes the highest requested id, then sleeps until a
// higher one is asked for or the record is done or abandoned. Failed writes are repeated with
// growing delays. An id held by another coordinator counts as settled here: the thread waits until
// the trigger loop has renumbered the job and requests a higher id.
void Coordinator::id_record_loop_(const std::shared_ptr<TriggeredRecord>& record) {
  TriggeredRecord& r = *record;
  const std::string job = std::to_string(r.job_id);
  std::unique_lock lock(r.recorder_mutex);
  const auto stopped = [&] { return r.done.load(std::memory_order_acquire) || r.abandoned; };
  while (!stopped()) {
    const std::uint64_t want = r.requested;
    if (r.recorded.load(std::memory_order_acquire) < want && r.held.load(std::memory_order_acquire) < want) {
      if (r.next_retry != Clock::time_point{} && Clock::now() < r.next_retry) {
        // The predicate tests for a stop and nothing else, so a new request does not cut the delay
        // short. Otherwise frequent requests would defeat the backoff on a failing disk.
        r.recorder_cv.wait_until(lock, r.next_retry, stopped);
        continue;
      }
      // The write may take long. With the mutex released meanwhile, request_id_record_ can still
      // raise the wanted id without blocking its caller.
      lock.unlock();
      std::string error;
      int error_number = 0;
      try {
        claim_checkpoint_id_(r, want);
      } catch (const state::DurableWriteError& e) {
        error = e.what();
        error_number = e.error();
      } catch (const std::exception& e) {
        error = e.what();
      }
      // Wakes the loop whether the id was recorded or turned out to be held elsewhere: in the
      // first case a checkpoint may leave now, in the second the job must be renumbered.
      if (error.empty()) wake_trigger_loop_();
      // Without room for the record no checkpoint can ever be taken again:
      // the job fails now, instead of replaying its input at every restart.
      if (state::is_out_of_space(error_number) && !stopped())
        fail_job_for_full_checkpoint_dir_(record, "checkpoint directory " + r.directory + " is full: checkpoint id " +
                                                      std::to_string(want) + " could not be recorded (" +
                                                      std::strerror(error_number) + ")");
      lock.lock();
      if (!error.empty()) {
        // The exchange reports an outage once, however many attempts fail. The flag is cleared
        // when a record succeeds, which also logs the recovery.
        if (!stopped() && !r.failing.exchange(true)) {
          log::error("coordinator.checkpoint",
                     "job_id=" + job + " could not record checkpoint id " + std::to_string(want) + " in " +
                         r.directory + " (" + error +
                         "); checkpoints are held until it can, because no barrier may leave before its id is on "
                         "record");
        }
        r.retry_delay_ms = r.retry_delay_ms == 0      ? kIdRecordRetryFirst
                           : r.retry_delay_ms <= 1000 ? r.retry_delay_ms * 2
                                                      : kIdRecordRetryCap;
        r.next_retry = Clock::now() + std::chrono::milliseconds(r.retry_delay_ms);
      } else {
        r.next_retry = {};
        r.retry_delay_ms = 0;
      }
      continue;
    }
    if (r.failing.exchange(false)) {
      log::info("coordinator.checkpoint",
                "job_id=" + job + " checkpoint ids can be recorded again; checkpoints resume");
    }
    r.recorder_cv.wait(lock, [&] {
      return stopped() || (r.requested > r.recorded.load(std::memory_order_acquire) &&
                           r.requested > r.held.load(std::memory_order_acquire));
    });
  }
  // Lets reap_id_recorders_ join this thread without waiting for more than its exit.
  r.recorder_finished = true;
}

// Runs on the recorder thread with recorder_mutex released, since it takes state_mutex_. Messages
// are collected under the lock and posted after it.
void Coordinator::fail_job_for_full_checkpoint_dir_(const std::shared_ptr<TriggeredRecord>& record,
                                                    const std::string& error) {
  PendingFrames frames;
  CancelList cancels;
  {
    std::lock_guard lock(state_mutex_);
    const auto it = jobs_.find(record->job_id);
    // A redeployed job has a record of its own. The failure of an older record says nothing about
    // it and is ignored.
    if (it == jobs_.end() || it->second->triggered_record != record) return;
    JobState& job = *it->second;
    if (job.completed || job.cancel_requested || job.failing || !job.pending_failure.empty()) return;
    log::error("coordinator.checkpoint", "job_id=" + std::to_string(job.job_id) + " " + error +
                                             "; failing the job, which cannot take a checkpoint any more");
    if (job.restarting) {
      // The restart, once its drain is done, fails the job with the error.
      job.pending_failure = error;
      if (!job.in_doubt_staged && restart_drain_covered_(job)) frames = restart_job_locked_(job);
    } else {
      job.add_error(error);
      job.failing = true;
      // From here the job has until cancel_deadline for its tasks to stop, and the workers are
      // told to cancel it. A job that is already ending or failing returned above, so its first
      // error and deadline stay.
      job.settle_transport_hold();
      job.cancel_deadline = Clock::now() + config_.restart_drain_timeout;
      for (const auto& outbox : live_outboxes_locked_(job)) cancels.emplace_back(outbox, job.job_id);
    }
  }
  post_cancels_(cancels);
  post_frames_(frames);
  state_cv_.notify_all();
  finish_completions_();
}

// Joins recorder threads that are finished or whose record is done; with all set, it abandons
// every record and joins each thread, whatever it is doing.
void Coordinator::reap_id_recorders_(bool all) {
  std::vector<std::thread> finished;
  {
    std::lock_guard recorders(recorders_mutex_);
    std::erase_if(id_recorders_, [&](const std::shared_ptr<TriggeredRecord>& record) {
      std::lock_guard lock(record->recorder_mutex);
      if (all) {
        record->abandoned = true;
        record->recorder_cv.notify_all();
      } else if (!record->recorder_finished && !record->done.load(std::memory_order_acquire)) {
        return false;
      }
      record->recorder_cv.notify_all();
      // The thread object is moved out and joined after both mutexes are released. The thread
      // needs recorder_mutex to leave its wait, so joining it here would deadlock.
      finished.push_back(std::move(record->recorder));
      return true;
    });
  }
  for (auto& thread : finished)
    if (thread.joinable()) thread.join();
}

// Moves the job's next id past those another coordinator has claimed: with 9 held and 7 next,
// numbering goes on at 10. The new id is not on record yet, so no checkpoint may use it until it
// has been requested and recorded. The caller holds state_mutex_.
bool Coordinator::renumber_above_held_ids_locked_(JobState& job) {
  const std::uint64_t held = job.triggered_record->held.load(std::memory_order_acquire);
  if (held < job.next_checkpoint_id) return false;
  job.next_checkpoint_id = held + 1;
  log::warn("coordinator.checkpoint",
            "job_id=" + std::to_string(job.job_id) + ": checkpoint ids up to " + std::to_string(held) +
                " are already claimed on this job's record by another coordinator of it (one superseded and still "
                "triggering, the leader that superseded this one, or an earlier run in this checkpoint directory "
                "whose record could not be read at deploy); numbering from " +
                std::to_string(job.next_checkpoint_id));
  if (protocol_trace::enabled()) {
    protocol_trace::Event("Renumber")
        .u("job", job.job_id)
        .u("next", job.next_checkpoint_id)
        .u("epoch", epoch_.load(std::memory_order_acquire))
        .emit();
  }
  return true;
}

// Registers the checkpoint with the tasks, generation and subtask numbers of this moment. It must
// run before a barrier or final id leaves, because handle_subtask_checkpointed_ drops
// acknowledgements for ids it does not find in expected_acks.
void Coordinator::open_checkpoint_locked_(JobState& job, std::uint64_t id) {
  job.expected_acks[id] = participants_of(job);
  job.checkpoint_participants[id] = JobState::CheckpointParticipants{job.generation, indexes_of(job.expected_acks[id])};
  job.trigger_times[id] = Clock::now();
  metrics::ckpt::triggered();
}

// Returns true if answer can be sent, false if the request must be held. A request is answered at
// once with status 3 for an unknown job, 1 for one completed or being cancelled and 2 for one
// without a checkpoint directory. Otherwise it waits for the other sources and for the id's
// durable record. The caller holds state_mutex_ and sets the epoch when sending.
bool Coordinator::decide_final_request_locked_(JobState* job, std::uint64_t job_id, const std::string& role,
                                               std::uint32_t subtask, FinalCheckpointAssignedMsg& answer) {
  answer = FinalCheckpointAssignedMsg{};
  answer.job_id = job_id;
  answer.role = role;
  answer.subtask_index = subtask;
  if (job == nullptr) {
    answer.status = 3;
    return true;
  }
  if (job->completed || job->cancel_requested) {
    answer.status = 1;
    return true;
  }
  if (job->checkpoint.checkpoint_dir.empty()) {
    answer.status = 2;
    return true;
  }
  // The first request that gets this far fixes the id; later ones receive the same one, so the
  // sources share a single final checkpoint.
  if (!job->final_checkpoint_id) {
    // A source that ended keeps taking the periodic checkpoints while the
    // others read: the final one waits for the last of them.
    job->ended_sources.insert(task_key(role, subtask));
    if (!sources_all_ended(*job)) return false;
    // Renumbering comes before the check of the record: if the next id is held elsewhere, the
    // check must look at its replacement, which then still has to be recorded.
    renumber_above_held_ids_locked_(*job);
    if (job->triggered_record->recorded.load(std::memory_order_acquire) < job->next_checkpoint_id) return false;
    const std::uint64_t f = job->next_checkpoint_id++;
    // Once set, the trigger loop starts no more periodic checkpoints for this job. No trigger is
    // broadcast for this id; the sources learn it from their answers.
    job->final_checkpoint_id = f;
    if (protocol_trace::enabled()) {
      protocol_trace::Event("Trigger")
          .u("job", job_id)
          .u("ckpt", f)
          .u("epoch", epoch_.load(std::memory_order_acquire))
          .b("final", true)
          .emit();
    }
    open_checkpoint_locked_(*job, f);
    log::info("coordinator.final_checkpoint", "job_id=" + std::to_string(job_id) + " final_id=" + std::to_string(f));
  }
  answer.final_checkpoint_id = *job->final_checkpoint_id;
  job->final_requesters.insert(task_key(role, subtask));
  return true;
}

// Each round decides under state_mutex_ what has to happen for the jobs, and then sends answers
// and triggers and requests id records with the lock released. Whatever cannot be decided yet is
// looked at again next round, after a wake or at the latest after kLongestSleep.
void Coordinator::checkpoint_trigger_loop_() {
  struct Trigger {
    std::uint64_t job_id;
    std::uint64_t checkpoint_id;
    std::uint64_t generation;
    std::uint8_t mode;
    std::vector<std::string> workers;
  };
  while (!stopping_.load(std::memory_order_acquire)) {
    std::vector<std::pair<std::shared_ptr<Outbox>, FinalCheckpointAssignedMsg>> answers;
    std::vector<Trigger> triggers;
    std::vector<std::pair<std::shared_ptr<TriggeredRecord>, std::uint64_t>> records;
    auto sleep = kLongestSleep;
    {
      std::lock_guard lock(state_mutex_);
      const auto now = Clock::now();
      for (auto& [job_id, state] : jobs_) {
        JobState& job = *state;
        // Held final requests, in arrival order.
        if (!job.restarting) {
          while (!job.held_final_requests.empty()) {
            const auto& held = job.held_final_requests.front();
            FinalCheckpointAssignedMsg answer;
            if (!decide_final_request_locked_(&job, job_id, held.role, held.subtask_index, answer)) {
              // What keeps this request waiting, a source still reading or an id not on record,
              // keeps the ones behind it waiting too. Asking for the record here makes sure the
              // wait for the id comes to an end.
              records.emplace_back(job.triggered_record, job.next_checkpoint_id);
              break;
            }
            answers.emplace_back(held.outbox, std::move(answer));
            job.held_final_requests.erase(job.held_final_requests.begin());
          }
        } else if (!job.held_final_requests.empty()) {
          // A restarting job gets no answers, but the id is put on record already, so the requests
          // need not wait for the disk afterwards.
          records.emplace_back(job.triggered_record, job.next_checkpoint_id);
        }
        const auto& config = job.checkpoint;
        const bool open = !config.checkpoint_dir.empty() && !job.completed && !job.final_checkpoint_id;
        const std::uint64_t recorded = job.triggered_record->recorded.load(std::memory_order_acquire);
        // The next id is recorded ahead of time, so that a checkpoint that falls due normally
        // finds its id on disk and leaves without delay.
        if (open && job.peers_sent && job.next_checkpoint_id > recorded)
          records.emplace_back(job.triggered_record, job.next_checkpoint_id);
        if (!open || config.interval_ms <= 0) continue;
        const auto interval = std::chrono::milliseconds(config.interval_ms);
        sleep = std::min<std::chrono::milliseconds>(sleep, interval);
        // A hot cutover pauses the job's checkpoint clock until it ends, and a
        // rescale request while it claims the cutover's id.
        if (job.restarting || !job.peers_sent || job.failing || job.cancel_requested || job.hot_cutover ||
            job.cutover_id_claims > 0)
          continue;
        if (renumber_above_held_ids_locked_(job)) records.emplace_back(job.triggered_record, job.next_checkpoint_id);
        // A job that has not triggered yet has no last time and may start as soon as its id is on
        // record. Otherwise the sleep shrinks to what is left: with a 10 s interval and the last
        // trigger 9.8 s ago, the loop sleeps at most 200 ms.
        if (job.last_trigger_at != Clock::time_point{} && now - job.last_trigger_at < interval) {
          sleep = std::min(sleep, std::chrono::duration_cast<std::chrono::milliseconds>(interval - (now - job.last_trigger_at)));
          continue;
        }
        if (recorded < job.next_checkpoint_id) continue;  // waits for its record
        // One checkpoint at a time: one slower than the interval would stack
        // the barriers of the next ones behind the data, each taking a whole
        // snapshot, and a bounded source's wait for its final checkpoint
        // would grow with the stack.
        if (checkpoint_in_flight(job, now)) continue;

        // The id is used up and the checkpoint opened within one hold of state_mutex_, so no other
        // path can take the same id. The record for the following id is requested at the same
        // time.
        const std::uint64_t c = job.next_checkpoint_id;
        job.last_trigger_at = now;
        job.next_checkpoint_id = c + 1;
        records.emplace_back(job.triggered_record, c + 1);
        if (protocol_trace::enabled()) {
          protocol_trace::Event("Trigger").u("job", job_id).u("ckpt", c).u("epoch", epoch_.load(std::memory_order_acquire)).emit();
        }
        open_checkpoint_locked_(job, c);
        // The trigger carries a mode other than 0 just for adaptive jobs: 1 for aligned, 2 for
        // unaligned.
        std::uint8_t mode = 0;
        if (config.checkpoint_mode == 2) {
          if (!job.adaptive_policy) job.adaptive_policy.emplace();
          // Pressure is the share of the interval the last completed checkpoint took: 9 s of a 10
          // s interval give 0.9. The interval is above 0 here, as other jobs were skipped further
          // up. The mode is read before observe() so that a switch can be told from a repeat.
          const double pressure =
              static_cast<double>(job.last_checkpoint_duration_ms) / static_cast<double>(config.interval_ms);
          const std::uint8_t was = job.adaptive_policy->mode;
          const std::uint8_t chosen = job.adaptive_policy->observe(pressure);
          const bool unaligned = chosen == checkpoint::AdaptiveModePolicy::kUnaligned;
          if (chosen != was) {
            count("rivul_ckpt_adaptive_switch_total");
            std::ostringstream text;
            text << "job " << job_id << ": adaptive checkpoint mode switched to " << (unaligned ? "unaligned" : "aligned")
                 << " (pressure " << std::fixed << std::setprecision(6) << pressure << ")";
            log::info("coordinator.checkpoint", text.str());
          }
          count(unaligned ? "rivul_ckpt_mode_total{mode=\"unaligned\"}" : "rivul_ckpt_mode_total{mode=\"aligned\"}");
          mode = unaligned ? 2 : 1;
        } else {
          count(config.checkpoint_mode == 1 ? "rivul_ckpt_mode_total{mode=\"unaligned\"}"
                                            : "rivul_ckpt_mode_total{mode=\"aligned\"}");
        }
        Trigger trigger{job_id, c, job.generation, mode, {}};
        // Worker names are kept rather than outboxes. Each is looked up again when sending, so a
        // worker whose session was replaced in between gets the trigger through its current one.
        for (const auto& [worker, tasks] : job.tasks_by_worker) trigger.workers.push_back(worker);
        triggers.push_back(std::move(trigger));
      }
    }

    for (auto& [outbox, answer] : answers) {
      if (!outbox) continue;
      // The epoch is read at sending time, after the decision, so the answer carries the one in
      // force now.
      answer.epoch = epoch_.load(std::memory_order_acquire);
      outbox->post(std::make_shared<const std::vector<std::byte>>(encode_frame(MessageKind::FinalCheckpointAssigned, answer)),
                   FrameClass::control);
    }
    for (const Trigger& trigger : triggers) {
      TriggerCheckpointMsg msg{trigger.job_id, trigger.checkpoint_id, 0, trigger.generation, trigger.mode};
      const auto frame = std::make_shared<const std::vector<std::byte>>(fenced_frame_(MessageKind::TriggerCheckpoint, msg));
      for (const std::string& worker : trigger.workers) {
        std::shared_ptr<Outbox> outbox;
        {
          std::lock_guard lock(state_mutex_);
          const auto it = sessions_.find(worker);
          // A lost or disconnected worker is skipped, while its tasks stay in expected_acks. The
          // checkpoint therefore cannot complete without them.
          if (it == sessions_.end() || it->second->lost.load(std::memory_order_acquire) || !it->second->connection)
            continue;
          outbox = it->second->outbox;
        }
        if (outbox) outbox->post(frame, FrameClass::control);
      }
    }
    for (const auto& [record, id] : records) request_id_record_(record, id);
    reap_id_recorders_(false);

    std::unique_lock lock(trigger_mutex_);
    // The flag ends the wait even if it was set before the wait began. It is cleared under the
    // same mutex, so a wake that comes afterwards counts for the next round.
    trigger_cv_.wait_for(lock, sleep, [&] { return trigger_wake_ || stopping_.load(std::memory_order_acquire); });
    trigger_wake_ = false;
  }
}

// Returns the send queues of the job's workers that are still connected. The caller holds
// state_mutex_ but posts after releasing it; the shared pointers keep the queues alive until then.
std::vector<std::shared_ptr<Outbox>> Coordinator::live_outboxes_locked_(const JobState& job) const {
  std::vector<std::shared_ptr<Outbox>> out;
  for (const auto& [worker, tasks] : job.tasks_by_worker) {
    const auto it = sessions_.find(worker);
    if (it == sessions_.end() || it->second->lost.load(std::memory_order_acquire) || !it->second->connection ||
        !it->second->outbox)
      continue;
    out.push_back(it->second->outbox);
  }
  return out;
}

void Coordinator::post_control_(const std::vector<std::shared_ptr<Outbox>>& outboxes, std::vector<std::byte> frame) {
  // One shared buffer for every worker's queue.
  const auto shared = std::make_shared<const std::vector<std::byte>>(std::move(frame));
  for (const auto& outbox : outboxes) outbox->post(shared, FrameClass::control);
}

// Takes state_mutex_ itself, so it must be called without it. If the job is gone there is nobody
// to tell and nothing is sent.
void Coordinator::post_abort_(std::uint64_t job_id, std::uint64_t checkpoint_id) {
  std::vector<std::shared_ptr<Outbox>> outboxes;
  {
    std::lock_guard lock(state_mutex_);
    const auto it = jobs_.find(job_id);
    if (it == jobs_.end()) return;
    outboxes = live_outboxes_locked_(*it->second);
  }
  AbortCheckpointMsg msg{job_id, checkpoint_id, 0};
  post_control_(outboxes, fenced_frame_(MessageKind::AbortCheckpoint, msg));
}

// Books one subtask's acknowledgement and, if it was the last one awaited, resolves the checkpoint
// as failed, discarded or completed. This part runs under state_mutex_. Aborts, cancels and
// restart frames are posted afterwards, and a completed checkpoint then goes through manifest,
// marker, recovery point and commit, in that order.
void Coordinator::handle_subtask_checkpointed_(MessageReader& reader, const std::shared_ptr<WorkerConnection>& session) {
  const SubtaskCheckpointedMsg msg = decode_subtask_checkpointed(reader);
  const std::string key = task_key(msg.role, msg.subtask_index);
  const std::string job_text = std::to_string(msg.job_id);
  const std::string ckpt = std::to_string(msg.checkpoint_id);
  std::vector<std::uint64_t> aborts;
  CancelList cancels;
  PendingFrames restart_frames;
  std::optional<CompletedCheckpoint> completed;
  std::string checkpoint_dir;
  {
    std::lock_guard lock(state_mutex_);
    if (session->lost.load(std::memory_order_acquire)) return;
    const auto it = jobs_.find(msg.job_id);
    if (it == jobs_.end()) return;
    JobState& job = *it->second;
    const auto pending = job.expected_acks.find(msg.checkpoint_id);
    // An id that was already resolved, or belongs to a run whose books were cleared, is not found
    // here. Late and repeated acknowledgements end at this point.
    if (pending == job.expected_acks.end()) return;
    if (!report_from_host_locked_(job, *session, session->id, msg.role, msg.subtask_index, "SubtaskCheckpointed"))
      return;

    // Test hooks: the first acknowledgement of a final checkpoint is ignored.
    if ((stall_first_final() || stall_every_final()) && job.final_checkpoint_id &&
        *job.final_checkpoint_id == msg.checkpoint_id) {
      // With the first hook the stalled id is chosen once, so a second final checkpoint passes.
      // With the other it moves to each new final id, so each one stalls. The chosen task's
      // repeated acknowledgements are ignored as well.
      if (!job.stalled_final_checkpoint || (stall_every_final() && *job.stalled_final_checkpoint != msg.checkpoint_id)) {
        job.stalled_final_checkpoint = msg.checkpoint_id;
        job.stalled_final_task = key;
      }
      if (*job.stalled_final_checkpoint == msg.checkpoint_id && job.stalled_final_task == key) return;
    }

    // A failed acknowledgement also leaves the awaited set. The checkpoint thus resolves when
    // everyone has answered, and failed_acks decides how.
    pending->second.erase(key);
    if (!msg.ok) job.failed_acks[msg.checkpoint_id].insert(key);
    if (const auto group = job.commit_group_of.find(key); group != job.commit_group_of.end()) {
      auto& states = job.group_states_by_checkpoint[msg.checkpoint_id];
      auto state = states.find(group->second);
      // The group's state for this checkpoint is created by its first acknowledgement, as a copy
      // of the member list, so striking members off does not change the group itself.
      if (state == states.end()) {
        if (const auto members = job.commit_groups.find(group->second); members != job.commit_groups.end())
          state = states.emplace(group->second, members->second).first;
      }
      if (state != states.end()) {
        state->second.members.erase(key);
        // A failed member aborts its group's transaction at once, once.
        if (!msg.ok && !state->second.aborted) {
          state->second.aborted = true;
          aborts.push_back(msg.checkpoint_id);
        }
      }
    }
    count(msg.ok ? "rivul_ckpt_subtask_snapshot_ack_total" : "rivul_ckpt_subtask_snapshot_failure_total");
    if (pending->second.empty()) {
      const std::uint64_t c = msg.checkpoint_id;
      const auto failed = job.failed_acks.find(c);
      const bool is_failed = failed != job.failed_acks.end() && !failed->second.empty();
      // Drops the checkpoint from the job's books. It invalidates the iterators failed and
      // pending, so whatever is read from them, such as the failed keys or the trigger time, must
      // be read before this is called.
      const auto forget = [&] {
        job.expected_acks.erase(c);
        job.failed_acks.erase(c);
        job.checkpoint_participants.erase(c);
        job.trigger_times.erase(c);
        job.group_states_by_checkpoint.erase(c);
      };
      const auto trace = [&](const char* outcome) {
        if (protocol_trace::enabled()) {
          protocol_trace::Event("CoordComplete")
              .u("job", msg.job_id)
              .u("ckpt", c)
              .s("outcome", outcome)
              .u("epoch", epoch_.load(std::memory_order_acquire))
              .emit();
        }
      };
      const bool has_dir = !job.checkpoint.checkpoint_dir.empty();
      if (is_failed) {
        const std::int32_t budget = restart_budget_(job);
        const bool settled = job.completed || job.cancel_requested || job.failing;
        // Spent means a rewind is needed but not allowed any more, for instance with a budget of 3
        // and 3 restarts counted. A job that is ending or already restarting is not judged by its
        // budget, nor is one without a checkpoint directory.
        const bool spent = !settled && !job.restarting && has_dir &&
                           static_cast<std::int64_t>(job.restarts_in_budget) >= budget;
        if (!settled && has_dir)
          job.lowest_failed_checkpoint = job.lowest_failed_checkpoint == 0 ? c : std::min(job.lowest_failed_checkpoint, c);
        std::vector<std::string> keys(failed->second.begin(), failed->second.end());
        std::sort(keys.begin(), keys.end());
        std::string joined;
        for (const auto& k : keys) joined += (joined.empty() ? "" : ", ") + k;
        log::error("coordinator.checkpoint",
                   "checkpoint " + ckpt + " of job " + job_text + " FAILED: subtask(s) " + joined +
                       " could not snapshot. No COMPLETED marker is written and the job's recovery point stays at "
                       "checkpoint " +
                       std::to_string(job.latest_completed_checkpoint_id) +
                       "; staged sink transactions for this checkpoint are aborted.");
        metrics::ckpt::failed();
        aborts.push_back(c);
        forget();
        trace("failed");
        // Starts failing the job at most once; a second call would push cancel_deadline back. The
        // cancels are collected here and posted when the lock is released.
        const auto fail_job = [&] {
          if (job.failing) return;
          job.failing = true;
          job.settle_transport_hold();
          job.cancel_deadline = Clock::now() + config_.restart_drain_timeout;
          for (const auto& outbox : live_outboxes_locked_(job)) cancels.emplace_back(outbox, job.job_id);
        };
        if (!job.restarting && !settled && has_dir && static_cast<std::int64_t>(job.restarts_in_budget) < budget) {
          // The first failure of a streak starts its clock. A completed checkpoint resets both the
          // counter and the clock.
          if (job.failed_checkpoint_restarts++ == 0) job.failed_streak_started_at = Clock::now();
          const auto span = Clock::now() - job.failed_streak_started_at;
          // The job is given up when the streak is long both in count and in time. With limits of
          // 5 restarts and 60 s, five failures within 20 s still lead to another restart, and so
          // do four in two minutes. A count limit of 0 turns this off.
          if (config_.persistent_failure_restarts != 0 &&
              job.failed_checkpoint_restarts >= static_cast<std::uint32_t>(config_.persistent_failure_restarts) &&
              span >= config_.persistent_failure_window) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span).count();
            log::error("coordinator.checkpoint",
                       "job_id=" + job_text + " has restarted " + std::to_string(job.failed_checkpoint_restarts) +
                           " consecutive times from FAILED checkpoints over " + std::to_string(seconds) +
                           "s with none completing in between; the cause is persistent and a rewind cannot repair "
                           "it. Failing the job.");
            job.add_error(std::to_string(job.failed_checkpoint_restarts) +
                                 " consecutive restarts from failed checkpoints with no completed checkpoint between "
                                 "them (last: checkpoint " +
                                 ckpt +
                                 "); the cause is persistent - check the state volume (ENOSPC?) and the workers' "
                                 "snapshot errors.");
            fail_job();
          } else {
            // The aborted transactions held output the sources have already moved past. Rewinding
            // to the last recovery point produces it again; carrying on would leave a gap.
            restart_frames = initiate_job_restart_locked_(
                job, "checkpoint failure",
                "checkpoint " + ckpt +
                    " failed; its aborted sink transactions carried one interval of output that only a rewind "
                    "re-emits",
                cancels);
          }
        } else if (spent) {
          log::error("coordinator.checkpoint",
                     "job_id=" + job_text + " checkpoint " + ckpt +
                         " failed and the job has no restart budget left (" + std::to_string(job.restarts_in_budget) +
                         " of " + std::to_string(budget) +
                         " used) to rewind and re-emit its aborted interval. Failing the job rather than continuing "
                         "past the gap.");
          job.add_error("checkpoint " + ckpt +
                               " failed with no restart budget left to rewind; its aborted sink transactions carried "
                               "one interval of output that only a rewind re-emits, so the job fails instead of "
                               "continuing without it. Restore it from checkpoint " +
                               std::to_string(job.latest_completed_checkpoint_id) +
                               " once the cause (see the workers' snapshot errors) is fixed.");
          fail_job();
        }
      } else if (job.lowest_failed_checkpoint != 0 && job.lowest_failed_checkpoint < c) {
        trace("discarded");
        log::warn("coordinator.checkpoint",
                  "checkpoint " + ckpt + " of job " + job_text + " completed above FAILED checkpoint " +
                      std::to_string(job.lowest_failed_checkpoint) +
                      " while the job rewinds for it; discarded (no COMPLETED marker, staged sink transactions "
                      "aborted) so the rewind re-emits both intervals");
        metrics::ckpt::failed();
        aborts.push_back(c);
        forget();
      } else {
        trace("completed");
        // One completed checkpoint shows that the cause of earlier failures was not lasting, so
        // the streak ends.
        job.failed_checkpoint_restarts = 0;
        job.failed_streak_started_at = {};
        const auto now = Clock::now();
        // Spent restarts are forgiven if the job has run for at least clean_run_reset since its
        // last one. A checkpoint that completes sooner leaves the count as it is.
        if (job.restarts_in_budget != 0 && now - job.last_restart_at >= config_.clean_run_reset) {
          log::info("coordinator.restart", "job_id=" + job_text + " checkpoint " + ckpt +
                                               " completed after a clean run since its last restart; its " +
                                               std::to_string(job.restarts_in_budget) +
                                               " spent restart(s) no longer count against the budget");
          job.restarts_in_budget = 0;
        }
        CompletedCheckpoint record;
        record.job_id = msg.job_id;
        record.checkpoint_id = c;
        // Generation and subtasks come from the time of the trigger, not from the job's current
        // layout, because the marker must describe the tasks that wrote the snapshots.
        if (const auto p = job.checkpoint_participants.find(c); p != job.checkpoint_participants.end()) {
          record.generation = p->second.generation;
          record.subtasks = p->second.subtasks;
        }
        record.withheld_for_drain = job.restarting;
        record.run_id = job.deploy_seq;
        // True if changes to the job have not reached the HA manifest yet. The manifest is then
        // written before the COMPLETED marker.
        record.manifest_due = !ha_dir_.empty() && job.manifest_written < job.manifest_changes;
        completed = record;
        checkpoint_dir = job.checkpoint.checkpoint_dir;
        std::uint64_t duration = 0;
        const auto t = job.trigger_times.find(c);
        if (t != job.trigger_times.end())
          duration = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - t->second).count());
        job.last_checkpoint_duration_ms = duration;
        record_completion_metrics(msg.job_id, c, duration, t != job.trigger_times.end());
        forget();
      }
    }
  }
  state_cv_.notify_all();
  // Posting takes state_mutex_ again, so it has to wait until the block above has released it.
  for (const std::uint64_t c : aborts) post_abort_(msg.job_id, c);
  if (!cancels.empty()) post_cancels_(cancels);
  if (!restart_frames.empty()) post_frames_(restart_frames);
  finish_completions_();  // a restart that found no slot may have ended the job
  if (!completed) return;

  // The COMPLETED marker first, then the recovery point, and only then the
  // commit broadcast: no sink commits without a recoverable record.
  const CompletedCheckpoint& record = *completed;
  const std::string c_text = std::to_string(record.checkpoint_id);
  // After a rescale no checkpoint completes before the HA manifest names the
  // job's new graph and layout: a coordinator taking the job over restores
  // its newest checkpoint through them.
  if (record.manifest_due && !write_job_manifest_(record.job_id, true)) {
    log::error("coordinator.checkpoint", "could not rewrite the HA manifest of job " + job_text +
                                             " after its rescale; checkpoint " + c_text +
                                             " is not recorded as completed, so no sink commits what a takeover "
                                             "could not restore");
    return;
  }
  // The marker is written without state_mutex_, so a slow disk does not hold up other jobs. If the
  // write fails, the method returns before the recovery point moves and before the commit goes
  // out.
  if (!checkpoint_dir.empty()) {
    try {
      make_coordination_store(checkpoint_dir)
          ->put(completed_marker_key(record.job_id, record.checkpoint_id),
                completed_marker_body(record.job_id, record.checkpoint_id, record.generation,
                                      {record.subtasks.begin(), record.subtasks.end()}));
    } catch (const std::exception& e) {
      log::error("coordinator.checkpoint",
                 "could not durably record completion of checkpoint " + c_text + " for job " + job_text + " (" +
                     e.what() +
                     "); withholding the commit broadcast so no sink commits externally without a recoverable "
                     "record of it");
      return;
    }
  }
  const auto trace_broadcast = [&](bool withheld) {
    if (protocol_trace::enabled()) {
      protocol_trace::Event("Broadcast")
          .u("job", record.job_id)
          .u("ckpt", record.checkpoint_id)
          .b("withheld", withheld)
          .u("epoch", epoch_.load(std::memory_order_acquire))
          .emit();
    }
  };
  bool same_run = false;
  PendingFrames cutover_frames;
  CancelList cutover_cancels;
  {
    std::lock_guard lock(state_mutex_);
    const auto it = jobs_.find(record.job_id);
    // The job may have been removed or redeployed during the write. A newer run must not have its
    // recovery point moved by a checkpoint of the previous one.
    if (it != jobs_.end() && it->second->deploy_seq == record.run_id) {
      JobState& job = *it->second;
      same_run = true;
      if (!checkpoint_dir.empty() && protocol_trace::enabled()) {
        protocol_trace::Event("WriteCompleted")
            .u("job", record.job_id)
            .u("ckpt", record.checkpoint_id)
            .u("epoch", epoch_.load(std::memory_order_acquire))
            .emit();
      }
      // Two checkpoints may finish their writes in the opposite order, so the point takes the
      // maximum and does not move back. Once a restart has staged or resolved its in-doubt
      // commits, the point stays as that restart left it.
      if (!job.in_doubt_staged && !job.in_doubt_resolved)
        job.latest_completed_checkpoint_id = std::max(job.latest_completed_checkpoint_id, record.checkpoint_id);
      forget_pre_rescale_layout_if_passed(job);
      // Only now, with C's marker written, may new subtasks restore from it.
      hot_cutover_checkpoint_completed_locked_(job, record.checkpoint_id, cutover_frames, cutover_cancels);
    }
  }
  state_cv_.notify_all();  // a savepoint waits for the recovery point to reach it
  post_frames_(cutover_frames);
  post_cancels_(cutover_cancels);
  // The marker exists, so the restart finds this checkpoint on disk and settles its commits there.
  // Broadcasting as well would reach tasks that are being drained.
  if (record.withheld_for_drain) {
    if (same_run) trace_broadcast(true);
    log::info("coordinator.checkpoint", "job_id=" + job_text + " checkpoint " + c_text +
                                            " completed during a restart drain; commit broadcast withheld for the "
                                            "restart's in-doubt resolution");
    return;
  }
  CommitCheckpointMsg commit;
  std::vector<std::shared_ptr<Outbox>> outboxes;
  {
    std::lock_guard lock(state_mutex_);
    const auto it = jobs_.find(record.job_id);
    if (it == jobs_.end()) return;
    JobState& job = *it->second;
    // The lock was released since the last look, so run, restart and cancel are checked again.
    // This happens in the same hold that collects the outboxes and registers the awaited
    // confirmations.
    if (job.deploy_seq != record.run_id) {
      log::info("coordinator.checkpoint", "job_id=" + job_text + " checkpoint " + c_text +
                                              " completed in a run the job has since redeployed past; no commit "
                                              "broadcast");
      return;
    }
    if (job.restarting || job.cancel_requested) {
      trace_broadcast(true);
      log::info("coordinator.checkpoint", "job_id=" + job_text + " checkpoint " + c_text +
                                              " completed but a restart or cancel began before its commit "
                                              "broadcast; withheld for in-doubt resolution");
      return;
    }
    outboxes = live_outboxes_locked_(job);
    commit.job_id = record.job_id;
    commit.checkpoint_id = record.checkpoint_id;
    if (!job.commit_tasks.empty()) {
      // Registered before the broadcast leaves, since confirmations for an id without an entry are
      // ignored. The map is ordered by id, so trimming from its beginning gives up the oldest
      // checkpoints first.
      auto& entry = job.awaiting_confirmation[record.checkpoint_id];
      entry.clear();
      for (const auto& [role, index] : job.commit_tasks) entry.insert(task_key(role, index));
      while (job.awaiting_confirmation.size() > kMaxPendingConfirmations)
        job.awaiting_confirmation.erase(job.awaiting_confirmation.begin());
      // With nothing confirmed yet the floor is 0 and 1 is sent instead. Jobs without committing
      // tasks leave this field at its default.
      commit.retain_from = std::max<std::uint64_t>(job.confirmed_floor, 1);
    }
    commit.retained_ids.assign(job.savepoint_ids.begin(), job.savepoint_ids.end());
    trace_broadcast(false);
  }
  post_control_(outboxes, fenced_frame_(MessageKind::CommitCheckpoint, commit));
}

// Strikes a sink task off the checkpoint's list and, when the list is empty, writes the CONFIRMED
// marker and then raises the confirmed floor. As with completion, the marker is written without
// the lock and the run is compared again afterwards.
void Coordinator::handle_commit_confirmed_(MessageReader& reader, const std::shared_ptr<WorkerConnection>& session) {
  const CommitConfirmedMsg msg = decode_commit_confirmed(reader);
  const std::string key = task_key(msg.role, msg.subtask_index);
  const std::string job_text = std::to_string(msg.job_id);
  const std::string ckpt = std::to_string(msg.checkpoint_id);
  std::uint64_t run_id = 0;
  std::string checkpoint_dir;
  {
    std::lock_guard lock(state_mutex_);
    if (session->lost.load(std::memory_order_acquire)) return;
    const auto it = jobs_.find(msg.job_id);
    if (it == jobs_.end()) return;
    JobState& job = *it->second;
    const auto entry = job.awaiting_confirmation.find(msg.checkpoint_id);
    if (entry == job.awaiting_confirmation.end()) return;
    if (!report_from_host_locked_(job, *session, session->id, msg.role, msg.subtask_index, "CommitConfirmed")) return;
    entry->second.erase(key);
    if (!entry->second.empty()) return;
    // Confirming an id also settles the lower ones still waiting: when 8 is complete, the entries
    // for 6 and 7 go with it, and their late confirmations are ignored.
    job.awaiting_confirmation.erase(job.awaiting_confirmation.begin(), job.awaiting_confirmation.upper_bound(msg.checkpoint_id));
    run_id = job.deploy_seq;
    checkpoint_dir = job.checkpoint.checkpoint_dir;
    // Without a directory there is no marker to write, so the floor moves in memory at once.
    if (checkpoint_dir.empty()) {
      job.confirmed_floor = std::max(job.confirmed_floor, msg.checkpoint_id);
      return;
    }
  }
  try {
    make_coordination_store(checkpoint_dir)
        ->put(confirmed_marker_key(msg.job_id, msg.checkpoint_id), "job=" + job_text + "\ncheckpoint=" + ckpt + "\n");
  } catch (const std::exception& e) {
    log::error("coordinator.checkpoint", "could not durably record commit confirmation of checkpoint " + ckpt + ": " + e.what());
    // The floor stays where it was, because it must not be ahead of the markers. The entry is
    // already gone, so a later checkpoint's confirmation has to raise it.
    return;
  }
  {
    std::lock_guard lock(state_mutex_);
    const auto it = jobs_.find(msg.job_id);
    if (it == jobs_.end()) return;
    JobState& job = *it->second;
    if (job.deploy_seq != run_id) {
      log::info("coordinator.checkpoint", "job_id=" + job_text + " checkpoint " + ckpt +
                                              " commit-CONFIRMED on disk; the job restarted while the marker was "
                                              "written, so its confirmed restore point is unchanged");
      return;
    }
    job.confirmed_floor = std::max(job.confirmed_floor, msg.checkpoint_id);
    forget_pre_rescale_layout_if_passed(job);
    if (protocol_trace::enabled()) {
      protocol_trace::Event("WriteConfirmed")
          .u("job", msg.job_id)
          .u("ckpt", msg.checkpoint_id)
          .u("epoch", epoch_.load(std::memory_order_acquire))
          .emit();
    }
  }
  log::info("coordinator.checkpoint", "job_id=" + job_text + " checkpoint " + ckpt + " commit-CONFIRMED");
}

// Answers a source that reached the end of its input, or holds the request until the other sources
// have ended and the id is on record. Held requests are answered by the trigger loop.
void Coordinator::handle_request_final_checkpoint_(MessageReader& reader,
                                                   const std::shared_ptr<WorkerConnection>& session) {
  const RequestFinalCheckpointMsg msg = decode_request_final_checkpoint(reader);
  FinalCheckpointAssignedMsg answer;
  std::shared_ptr<TriggeredRecord> record;
  std::uint64_t next = 0;
  std::size_t waiting_sources = 0;
  {
    std::lock_guard lock(state_mutex_);
    if (session->lost.load(std::memory_order_acquire) || !session->connection) return;
    const auto it = jobs_.find(msg.job_id);
    JobState* job = it == jobs_.end() ? nullptr : it->second.get();
    if (job != nullptr &&
        !report_from_host_locked_(*job, *session, session->id, msg.role, msg.subtask_index, "RequestFinalCheckpoint"))
      return;
    if (!decide_final_request_locked_(job, msg.job_id, msg.role, msg.subtask_index, answer)) {
      // The job is not null here, as a missing job is answered with a status at once. The
      // session's outbox is stored with the request because the answer is sent later, from the
      // trigger thread.
      job->held_final_requests.push_back(JobState::HeldFinalRequest{msg.role, msg.subtask_index, session->outbox});
      // Separates the two reasons for holding. If sources still read, no record is needed yet and
      // their number is logged; otherwise the id is what is missing and its record is requested
      // below.
      if (!sources_all_ended(*job)) {
        waiting_sources = 0;
        for (const std::string& key : *job->source_tasks)
          waiting_sources += job->ended_sources.contains(key) || job->finished_reported.contains(key) ? 0 : 1;
      } else {
        record = job->triggered_record;
        next = job->next_checkpoint_id;
      }
    }
  }
  if (waiting_sources > 0) {
    log::info("coordinator.final_checkpoint",
              "job_id=" + std::to_string(msg.job_id) + " " + msg.role + ":" + std::to_string(msg.subtask_index) +
                  " reached the end of its input while " + std::to_string(waiting_sources) +
                  " other source task(s) still read; it takes part in the periodic checkpoints until the last "
                  "of them asks for the final one");
    return;
  }
  if (record) {
    log::info("coordinator.final_checkpoint",
              "job_id=" + std::to_string(msg.job_id) + " " + msg.role + ":" + std::to_string(msg.subtask_index) +
                  " asked for its final checkpoint id before checkpoint id " + std::to_string(next) +
                  " was on record; it is answered once that id is");
    request_id_record_(record, next);
    // Makes the trigger loop look at the held request now. If the id got recorded in the meantime,
    // the answer goes out without waiting for the loop's sleep to end.
    wake_trigger_loop_();
    return;
  }
  if (!session->outbox) return;
  answer.epoch = epoch_.load(std::memory_order_acquire);
  session->outbox->post(
      std::make_shared<const std::vector<std::byte>>(encode_frame(MessageKind::FinalCheckpointAssigned, answer)),
      FrameClass::control);
}

// Decides from the records in the checkpoint directory where a job starts: from which checkpoint,
// with which next id and above which floor. The results go into state and checkpoint. Returns
// false if the job already finished there and must not run again, and throws if resuming would be
// wrong or the records cannot be trusted to show it.
bool Coordinator::prepare_checkpoint_dir_(JobState& state, CheckpointConfig& checkpoint,
                                          const std::string& graph_fingerprint, bool confirming,
                                          const std::set<std::uint32_t>& deployed,
                                          const std::vector<std::string>& forced_singletons) {
  const std::uint64_t job = state.job_id;
  const std::string job_text = std::to_string(job);
  const std::string& dir = checkpoint.checkpoint_dir;
  // An explicitly chosen restore checkpoint or directory takes precedence: the job's own last run
  // is then not searched for a restore point.
  const bool resume_mode = checkpoint.resume_from_checkpoint_dir && !dir.empty() &&
                           checkpoint.restore_from_checkpoint_id == 0 && checkpoint.restore_from_dir.empty();
  bool resuming_own = false;
  std::uint64_t base = 0;
  if (resume_mode && !checkpoint.fresh_start) {
    const auto store = make_coordination_store(dir);
    const auto fingerprint = store->get("_jobs/" + job_text + "/graph-fingerprint");
    const std::string writer =
        fingerprint
            ? "a different job graph (fingerprint " + *fingerprint + ", this job is " + graph_fingerprint + ")"
            : std::string("a job that recorded no graph fingerprint");
    // Resuming continues the last run: one that finished has nothing left to
    // do, and running it again, under this graph or another, would publish
    // its output twice.
    if (const auto finished = store->get(finished_marker_key(job))) {
      // An absent fingerprint compares unequal to every string. A finished run that recorded none
      // is therefore refused like one of a different graph.
      if (fingerprint == graph_fingerprint) {
        state.latest_completed_checkpoint_id = leading_number(*finished);
        log::info("coordinator.restart", "job_id=" + job_text + " finished in its last run in " + dir +
                                             " (checkpoint " + *finished +
                                             "); it is not run again (a new run over this directory starts fresh)");
        return false;
      }
      throw std::runtime_error("refusing to run job " + job_text + " again from " + dir +
                               ": it finished in its last run there (checkpoint " + *finished + ") under " + writer +
                               ", and its output is on record; running it again would publish that output a second "
                               "time. Use a new checkpoint directory, or start this job fresh (fresh_start).");
    }
    // The newest completed id is compared with the run base, the highest id that belongs to
    // earlier runs. With base 12, a newest id of 12 means the last run completed nothing, while 15
    // means there is something of its own to resume.
    const std::uint64_t completed = latest_marker_id_on_disk(dir, job, "COMPLETED-");
    if (const auto text = store->get(run_base_key(job))) {
      // Strict: digits only, within 64 bits.
      std::uint64_t value = 0;
      const char* first = text->data();
      const char* last = first + text->size();
      const auto [end, ec] = std::from_chars(first, last, value);
      // Falling back to 0 would make checkpoints of earlier runs look like the last run's and
      // restore them, so a damaged record stops the job instead.
      if (text->empty() || ec != std::errc() || end != last) {
        throw std::runtime_error("refusing to resume job " + job_text + " from " + dir +
                                 ": its run-base record is unreadable ('" + *text +
                                 "'). Use a new checkpoint directory, or start this job fresh (rivul run --fresh).");
      }
      base = value;
    }
    if (base < completed) {
      if (fingerprint != graph_fingerprint) {
        throw std::runtime_error("refusing to resume job " + job_text + " from " + dir + ": its checkpoints (up to " +
                                 std::to_string(completed) + ") were written by " + writer +
                                 ". Restoring them would hand this job another job's state. Use a new checkpoint "
                                 "directory, or start this job fresh (rivul run --fresh).");
      }
      // With confirming sinks a completed checkpoint may still have uncommitted output, so the
      // starting choice is the newest confirmed one. Without them the newest completed one will
      // do.
      std::uint64_t candidate = confirming ? latest_marker_id_on_disk(dir, job, "CONFIRMED-") : completed;
      if (confirming) {
        // Checkpoints of the last run that completed but whose commits were
        // never confirmed are settled before the restore point is chosen.
        const std::uint64_t confirmed_above = candidate > base ? candidate : 0;
        const std::uint64_t from = std::max(base, confirmed_above);
        if (from < completed) {
          if (protocol_trace::enabled())
            protocol_trace::Event("RestartProceeds")
                .u("job", job)
                .b("resolving", true)
                .u("completed", completed)
                .u("confirmed", confirmed_above)
                .emit();
          const std::uint64_t settled =
              resolve_in_doubt_commits(dir, job, from, completed, std::chrono::milliseconds(2000), nullptr);
          if (settled > base && settled > confirmed_above) candidate = settled;
        }
      }
      if (candidate > base) {
        checkpoint.restore_from_dir = dir;
        checkpoint.restore_from_checkpoint_id = candidate;
        checkpoint.newest_completed_at_resume = completed;
        // Checked before the directory's records are changed, so a refused resume leaves the run
        // base, the fingerprint and the finished marker as they were.
        if (const std::string refusal = check_restore_layout(dir, candidate, deployed, forced_singletons);
            !refusal.empty())
          throw std::runtime_error(refusal);
        resuming_own = true;
        log::info("coordinator.restart", "job_id=" + job_text + " resuming from checkpoint " +
                                             std::to_string(candidate) + " in " + dir + " (newest completed " +
                                             std::to_string(completed) + ")");
      } else {
        log::info("coordinator.restart", "job_id=" + job_text + " has no committed checkpoint of its last run in " +
                                             dir + " (newest completed " + std::to_string(completed) +
                                             "); starting it from empty state");
      }
    }
  }
  // A job taken over numbers its checkpoints above whatever the run before
  // it recorded, even when it restores nothing.
  const bool restore_intent = checkpoint.restore_from_checkpoint_id != 0 || resume_mode ||
                              checkpoint.keep_run_checkpoint_floor || checkpoint.ha_recovered;

  std::uint64_t recorded = 0;
  try {
    recorded = latest_triggered_id_on_disk(dir, job);
  } catch (const std::exception& e) {
    // A job that restores or continues something must know which ids are taken, so the failure is
    // passed on. A new job may start anyway: claiming an id reveals what the record holds, and the
    // job is then renumbered above it.
    if (restore_intent) throw;
    log::warn("coordinator.submit", "job_id=" + job_text + " could not read its checkpoint-id record in " + dir + " (" +
                                        e.what() +
                                        "); its checkpoints claim ids from 1, numbering above whatever the record "
                                        "turns out to hold");
  }
  state.triggered_record->recorded.store(recorded, std::memory_order_release);

  if (restore_intent) {
    // The highest id with a trace on disk, including snapshots and triggers that never completed.
    // Restoring 12 with 14 completed, a snapshot of 15 and 16 on record gives 17 as the next id;
    // using 13 again would mix new files with old ones.
    const std::uint64_t durable =
        std::max({checkpoint.restore_from_checkpoint_id, latest_marker_id_on_disk(dir, job, "COMPLETED-"),
                  latest_marker_id_on_disk(dir, job, "CONFIRMED-"), latest_snapshot_id_on_disk(dir), recorded});
    state.next_checkpoint_id = durable + 1;
    if (checkpoint.restore_from_checkpoint_id < durable) {
      log::info("coordinator.restart",
                "job_id=" + job_text +
                    (checkpoint.restore_from_checkpoint_id != 0
                         ? " resumes from checkpoint " + std::to_string(checkpoint.restore_from_checkpoint_id)
                         : std::string(" restores nothing of its own")) +
                    " but numbers new checkpoints from " + std::to_string(state.next_checkpoint_id) +
                    ": ids up to " + std::to_string(durable) + " already have durable records in this directory");
    }
  }
  state.run_first_checkpoint_id = state.next_checkpoint_id;

  // A floor handed over by the caller is kept. A job that resumes its own last run continues that
  // run and takes over its base. In the remaining cases a new run begins, and its floor is worked
  // out from the directory.
  if (checkpoint.keep_run_checkpoint_floor || (checkpoint.ha_recovered && checkpoint.run_checkpoint_floor)) {
    state.run_checkpoint_floor = checkpoint.run_checkpoint_floor;
  } else if (resuming_own) {
    state.run_checkpoint_floor = base;
  } else {
    try {
      state.run_checkpoint_floor =
          new_run_checkpoint_floor(dir, job, checkpoint.restore_from_checkpoint_id,
                                   std::max(recorded, state.next_checkpoint_id - 1));
    } catch (const std::exception& e) {
      // An unreadable marker does not stop the job here: the floor keeps the value it had and the
      // job goes on.
      log::warn("coordinator.submit", "job_id=" + job_text +
                                          " could not read its markers to fix its run's checkpoint-id floor (" +
                                          e.what() + "); its sinks treat a restart from nothing as a fresh start");
    }
  }

  if (resume_mode) {
    const auto store = make_coordination_store(dir);
    // A new run moves the base up to the last id before its own: if it starts at 17, the base is
    // 16, and a later resume ignores older checkpoints. When resuming, the base stays, so the
    // checkpoints already taken in this run remain eligible.
    if (!resuming_own) store->put(run_base_key(job), std::to_string(state.next_checkpoint_id - 1));
    store->put("_jobs/" + job_text + "/graph-fingerprint", graph_fingerprint);
    // The job is about to run again. If the marker stayed, the next resume would take the job for
    // finished and not start it.
    store->remove(finished_marker_key(job));
  }
  return true;
}

}  // namespace rivul::cluster
