// The worker's share of a checkpoint: triggers into the sources' barrier
// injectors, each subtask's acknowledgement, the final checkpoint at the end
// of bounded input with its commit wait, and the commits and aborts of the
// coordinator run behind each subtask's gate, with the retention that trims
// old snapshots and commit receipts after a commit.

#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "control/command_messages.h"
#include "ha/coordination_store.h"
#include "control/message_codec.h"
#include "control/worker_messages.h"
#include "events/protocol_trace.h"
#include "logging/logging.h"
#include "state/state_backend.h"
#include "worker/worker.h"

namespace rivul::cluster {

namespace {

// How often a source waiting for its final checkpoint id emits the barriers
// of the checkpoints taken meanwhile.
constexpr auto kFinalAnswerSlice = std::chrono::milliseconds(5);

// The asking source and the handler of the answer both build their map key here, so an answer
// finds its waiter only when job, role and subtask index agree exactly; job 7, role "src", subtask
// 2 gives "7:src:2".
std::string final_key(std::uint64_t job, const std::string& role, std::uint32_t subtask) {
  return std::to_string(job) + ":" + role + ":" + std::to_string(subtask);
}

// Calls every injector; one that throws is logged and the next one called.
void inject(const std::vector<Worker::Injector>& injectors, CheckpointBarrier barrier, std::uint64_t job) {
  for (const auto& injector : injectors) {
    try {
      // An empty std::function is passed over; calling it would throw std::bad_function_call and
      // log a warning for an injector that does not exist.
      if (injector) injector(barrier);
    } catch (const std::exception& e) {
      log::warn("worker.checkpoint", "job_id=" + std::to_string(job) + " barrier of checkpoint " +
                                         std::to_string(barrier.checkpoint_id) +
                                         " could not be injected into a source: " + e.what());
    } catch (...) {
      log::warn("worker.checkpoint", "job_id=" + std::to_string(job) + " barrier of checkpoint " +
                                         std::to_string(barrier.checkpoint_id) +
                                         " could not be injected into a source: a non-exception throw");
    }
  }
}

// Reads the digits after the last dash and stops at the first other character: "sub3-42.x" gives
// 4, then 4 * 10 + 2 = 42. Without a digit there the result is 0. Without a dash, npos + 1 wraps
// to 0 and reading starts at the front of the name, so the caller filters out names that have no
// dash.
std::uint64_t receipt_checkpoint(std::string_view name) {
  const std::size_t dash = name.rfind('-');
  std::uint64_t value = 0;
  for (std::size_t i = dash + 1; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i)
    value = value * 10 + static_cast<std::uint64_t>(name[i] - '0');
  return value;
}

}  // namespace

// The set ignores a repeated id, so a commit delivered twice evicts nothing extra. With keep 2 and
// {5, 6}, recording 7 returns {5}; recording 4 instead returns {4} itself, because the smallest id
// goes first whichever came last. A keep of 0 would evict even the new id, which is why the caller
// raises it to at least 1.
std::vector<std::uint64_t> Worker::CheckpointRetention::record_completed(std::uint64_t id) {
  std::vector<std::uint64_t> evicted;
  completed.insert(id);
  while (completed.size() > keep) {
    evicted.push_back(*completed.begin());
    completed.erase(completed.begin());
  }
  return evicted;
}

// Passes the epoch fence and the generation check, then records the trigger and copies the
// injectors in one critical section, and calls the copies only after mutex_ is released. Subtasks
// that have not registered yet get the barrier from register_barrier_injectors_ instead.
void Worker::handle_trigger_checkpoint_(MessageReader& reader) {
  const TriggerCheckpointMsg msg = decode_trigger_checkpoint(reader);
  const auto trace = [&](bool fenced) {
    if (protocol_trace::enabled()) {
      protocol_trace::Event("DeliverBarrier")
          .u("job", msg.job_id)
          .u("ckpt", msg.checkpoint_id)
          .u("epoch", msg.epoch)
          .s("worker", worker_id_)
          .b("fenced", fenced)
          .emit();
    }
  };
  if (!accept_epoch_(msg.epoch, "TriggerCheckpoint")) {
    trace(true);
    return;
  }
  std::vector<Injector> injectors;
  {
    std::unique_lock lock(mutex_);
    const auto deployed = job_checkpoints_.find(msg.job_id);
    // The check needs both sides: a trigger with generation 0, or a job with no stored Deploy
    // settings, passes. A trigger of generation 3 on a worker deployed at generation 4 is dropped
    // before it is recorded, so late subtasks do not receive it either.
    if (msg.generation != 0 && deployed != job_checkpoints_.end() && deployed->second.generation != msg.generation) {
      // Copied while the lock is held, since the map entry may change or go once it is released
      // for logging.
      const std::uint64_t stored = deployed->second.generation;
      lock.unlock();
      log::warn("worker.checkpoint",
                "dropping checkpoint trigger " + std::to_string(msg.checkpoint_id) + " for job " +
                    std::to_string(msg.job_id) + ": issued for generation " + std::to_string(msg.generation) +
                    " but this worker is deployed at " + std::to_string(stored) +
                    " - the trigger straddled a rescale and injecting it would write the old id into the new "
                    "generation");
      return;
    }
    // The newest trigger also reaches the subtasks that register their
    // injectors after it, once each.
    LatestTrigger& latest = latest_triggers_[msg.job_id];
    // Replaces the previous trigger together with its reached set, so a late subtask joins only
    // the newest checkpoint. This happens even when no injector is registered yet, which is the
    // case the record exists for.
    latest = LatestTrigger{msg.checkpoint_id, msg.generation, {}};
    if (const auto job = injectors_.find(msg.job_id); job != injectors_.end()) {
      for (const auto& [index, registered] : job->second) {
        // Marking the subtask and copying its injectors under the same lock decides who delivers:
        // either this trigger or the later registration, not both.
        latest.reached.insert(index);
        injectors.insert(injectors.end(), registered.fn.begin(), registered.fn.end());
      }
    }
  }
  // Nothing is delivered now, so nothing is traced; the recorded trigger stays for the subtasks
  // still to register.
  if (injectors.empty()) return;
  trace(false);
  // Mode 2 selects an unaligned barrier; every other value falls back to aligned.
  const CheckpointBarrier barrier{msg.checkpoint_id, false,
                                  msg.mode == 2 ? CheckpointBarrier::Mode::Unaligned : CheckpointBarrier::Mode::Aligned};
  inject(injectors, barrier, msg.job_id);
}

// Stores the subtask's injectors and, if the job's newest trigger has not reached this subtask,
// delivers that barrier on the calling thread. Registration and the look at the trigger share one
// critical section, so a trigger arriving at the same moment is neither missed nor delivered
// twice.
void Worker::register_barrier_injectors_(std::uint64_t job_id, std::uint32_t subtask_index, Owner owner,
                                         std::vector<Injector> injectors) {
  std::optional<LatestTrigger> pending;
  std::uint64_t deployed_generation = 0;
  std::vector<Injector> mine;
  {
    std::lock_guard lock(mutex_);
    auto& slot = injectors_[job_id][subtask_index];
    // Takes over the slot from a predecessor of the same subtask index; the stored owner tells the
    // two apart when one of them is taken away.
    slot = Owned<std::vector<Injector>>{owner, std::move(injectors)};
    const auto latest = latest_triggers_.find(job_id);
    // The insert is both test and mark: it reports false when the trigger already reached this
    // index, and then there is nothing to catch up on.
    if (latest == latest_triggers_.end() || !latest->second.reached.insert(subtask_index).second) return;
    pending = latest->second;
    // A copy, because the slot may be replaced or removed by another thread once mutex_ is
    // released.
    mine = slot.fn;
    if (const auto state = job_checkpoints_.find(job_id); state != job_checkpoints_.end())
      deployed_generation = state->second.generation;
  }
  // A 0 on either side means the generation is not known and the barrier goes through. A dropped
  // trigger leaves the subtask marked as reached, so it is not tried again for this checkpoint.
  if (pending->generation != 0 && deployed_generation != 0 && pending->generation != deployed_generation) {
    log::warn("worker.checkpoint", "dropping queued checkpoint trigger " + std::to_string(pending->checkpoint_id) +
                                       " for job " + std::to_string(job_id) + ": stamped generation " +
                                       std::to_string(pending->generation) + ", deployed generation " +
                                       std::to_string(deployed_generation));
    return;
  }
  // The recorded trigger keeps no epoch, so the trace shows the epoch the worker follows now.
  if (protocol_trace::enabled()) {
    protocol_trace::Event("DeliverBarrier")
        .u("job", job_id)
        .u("ckpt", pending->checkpoint_id)
        .u("epoch", coordinator_epoch_.load(std::memory_order_acquire))
        .s("worker", worker_id_)
        .b("fenced", false)
        .emit();
  }
  // A late subtask joins the checkpoint aligned, whatever the trigger's mode.
  inject(mine, CheckpointBarrier{pending->checkpoint_id, false, CheckpointBarrier::Mode::Aligned}, job_id);
}

// A failed snapshot is reported through the same frame as a good one, with `ok` false and the
// reason in `detail`, so the coordinator need not infer the failure from silence.
void Worker::ack_checkpoint_(std::uint64_t job_id, const std::string& role, std::uint32_t subtask_index,
                             std::uint64_t checkpoint_id, bool ok, const std::string& error) {
  SubtaskCheckpointedMsg msg;
  msg.job_id = job_id;
  msg.checkpoint_id = checkpoint_id;
  msg.role = role;
  msg.subtask_index = subtask_index;
  msg.ok = ok;
  msg.detail = error;
  if (protocol_trace::enabled()) {
    protocol_trace::Event("SubtaskAck")
        .u("job", job_id)
        .u("sub", subtask_index)
        .u("ckpt", checkpoint_id)
        .b("ok", ok)
        .emit();
  }
  send_frame_(encode_frame(MessageKind::SubtaskCheckpointed, msg));
}

// Leaves an empty entry in final_ckpt_assignments_, sends the request and waits until
// handle_final_checkpoint_assigned_ fills the entry or the subtask ends. The entry and its decline
// byte are removed again on the way out, so the next request under the same key starts fresh.
std::uint64_t Worker::request_final_checkpoint_(std::uint64_t job_id, const std::string& role,
                                                std::uint32_t subtask_index,
                                                const std::shared_ptr<std::atomic<bool>>& cancelled,
                                                const std::function<void()>& while_waiting) {
  const std::string key = final_key(job_id, role, subtask_index);
  const auto ended = [&] {
    return (cancelled && cancelled->load(std::memory_order_acquire)) || stopping_.load(std::memory_order_acquire);
  };
  {
    std::lock_guard lock(ckpt_wait_mutex_);
    // Must come before the send: the handler fills only entries that exist, so an answer
    // overtaking this step would be lost. The reset also clears an answer left from an earlier
    // request.
    final_ckpt_assignments_[key].reset();
  }
  RequestFinalCheckpointMsg request;
  request.job_id = job_id;
  request.role = role;
  request.subtask_index = subtask_index;
  if (!send_frame_(encode_frame(MessageKind::RequestFinalCheckpoint, request))) {
    {
      std::lock_guard lock(ckpt_wait_mutex_);
      final_ckpt_assignments_.erase(key);
    }
    // A send that fails while the subtask is being cancelled or the worker stops is an ordinary
    // end, not an error to restart for.
    if (ended()) return 0;
    throw std::runtime_error(
        "the final checkpoint request at end of input could not be sent to the coordinator; failing the subtask so "
        "the restart replays the tail");
  }
  std::optional<std::uint64_t> assigned;
  std::uint8_t decline = 0;
  {
    std::unique_lock lock(ckpt_wait_mutex_);
    const auto answered = [&] {
      const auto it = final_ckpt_assignments_.find(key);
      return it != final_ckpt_assignments_.end() && it->second.has_value();
    };
    // No deadline: the answer waits for the job's last source, and a job that
    // stops, restarts or loses its coordinator ends the wait through `ended`.
    while (!ckpt_wait_cv_.wait_for(lock, kFinalAnswerSlice, [&] { return answered() || ended(); })) {
      if (!while_waiting) continue;
      // The callback runs unlocked so that the frame handler can store the answer meanwhile. An
      // answer stored during the callback is not missed, because wait_for tests its predicate
      // before it sleeps.
      lock.unlock();
      while_waiting();
      lock.lock();
    }
    if (const auto it = final_ckpt_assignments_.find(key); it != final_ckpt_assignments_.end()) assigned = it->second;
    if (const auto it = final_ckpt_declines_.find(key); it != final_ckpt_declines_.end()) decline = it->second;
    final_ckpt_assignments_.erase(key);
    final_ckpt_declines_.erase(key);
  }
  // Cancellation wins over an answer that arrived at the same time, so an assigned id is not used
  // by a subtask that is ending.
  if (ended() || !assigned) return 0;
  if (*assigned != 0) return *assigned;
  const std::string who = "job_id=" + std::to_string(job_id) + " " + role + ":" + std::to_string(subtask_index);
  // An answer of 0 is a decline and the status byte tells which kind: 2 leaves the cancel token
  // alone so the tail can commit locally, any other value cancels the subtask below.
  if (decline == 2) {
    log::info("worker.final_checkpoint", who + " takes no checkpoints; its tail commits locally");
    return 0;
  }
  // The token is shared, so setting it also makes other code holding it see the subtask as
  // cancelled, and the tail is not committed.
  if (cancelled) cancelled->store(true, std::memory_order_seq_cst);
  log::info("worker.final_checkpoint",
            who + " was declined a final checkpoint because the job is stopping; its tail is not committed");
  return 0;
}

void Worker::handle_final_checkpoint_assigned_(MessageReader& reader) {
  const FinalCheckpointAssignedMsg msg = decode_final_checkpoint_assigned(reader);
  const bool accepted = accept_epoch_(msg.epoch, "FinalCheckpointAssigned");
  // Traced before the fence takes effect, so a stale assignment shows up as fenced; declines carry
  // id 0 and are not traced.
  if (msg.final_checkpoint_id != 0 && protocol_trace::enabled()) {
    protocol_trace::Event("DeliverBarrier")
        .u("job", msg.job_id)
        .u("ckpt", msg.final_checkpoint_id)
        .u("epoch", msg.epoch)
        .s("worker", worker_id_)
        .b("fenced", !accepted)
        .b("final", true)
        .emit();
  }
  if (!accepted) return;
  const std::string key = final_key(msg.job_id, msg.role, msg.subtask_index);
  {
    std::lock_guard lock(ckpt_wait_mutex_);
    // An answer whose request was withdrawn or already finished finds no entry and is dropped, so
    // it cannot leak into a later request.
    if (const auto it = final_ckpt_assignments_.find(key); it != final_ckpt_assignments_.end()) {
      // Storing 0 still engages the optional, which is how a decline wakes the waiter.
      it->second = msg.final_checkpoint_id;
      final_ckpt_declines_[key] = msg.status;
    }
  }
  // Sources waiting for an id and sources waiting for a commit share this condition variable, so
  // all of them must be woken to find the right one.
  ckpt_wait_cv_.notify_all();
}

bool Worker::await_checkpoint_commit_(std::uint64_t job_id, const std::shared_ptr<std::atomic<bool>>& cancelled,
                                      std::uint64_t checkpoint_id, Millis timeout) {
  std::unique_lock lock(ckpt_wait_mutex_);
  const auto failed = [&] {
    const auto it = failed_commits_.find(job_id);
    return it != failed_commits_.end() && it->second.contains(checkpoint_id);
  };
  // A later commit covers an earlier one: with 9 recorded, a wait for 8 succeeds, unless 8 itself
  // is in the failed set.
  const auto committed = [&] {
    const auto it = committed_checkpoints_.find(job_id);
    return !failed() && it != committed_checkpoints_.end() && it->second >= checkpoint_id;
  };
  // The cancel token and stopping_ are read only when the wait is notified or times out, so
  // whoever sets them has to notify ckpt_wait_cv_ for a prompt end.
  ckpt_wait_cv_.wait_for(lock, timeout, [&] {
    return committed() || failed() || (cancelled && cancelled->load(std::memory_order_acquire)) ||
           stopping_.load(std::memory_order_acquire);
  });
  // Tested again rather than taking the reason for waking, so timeout, cancel and stop yield false
  // unless the commit was recorded by then.
  return committed();
}

// Only queues the commit; the callbacks may take long and run on the dispatch thread, which leaves
// the control-frame reader free for further frames.
void Worker::handle_commit_checkpoint_(MessageReader& reader) {
  CommitCheckpointMsg msg = decode_commit_checkpoint(reader);
  if (!accept_epoch_(msg.epoch, "CommitCheckpoint")) return;
  {
    std::lock_guard lock(commit_mutex_);
    // The thread starts with the first commit. Testing joinable() under commit_mutex_ keeps two
    // commits from starting two threads.
    if (!commit_thread_.joinable()) commit_thread_ = std::thread([this] { commit_dispatch_loop_(); });
    commit_queue_.push_back(std::move(msg));
  }
  commit_cv_.notify_one();
}

// Runs commits one at a time in the order they arrived.
void Worker::commit_dispatch_loop_() {
  std::unique_lock lock(commit_mutex_);
  for (;;) {
    commit_cv_.wait(lock, [&] { return commit_stop_ || !commit_queue_.empty(); });
    // Stop goes before the queue: commits still waiting are discarded, while one already being
    // dispatched finishes first.
    if (commit_stop_) return;
    CommitCheckpointMsg msg = std::move(commit_queue_.front());
    commit_queue_.pop_front();
    // Released for the dispatch so that handle_commit_checkpoint_ can keep queueing meanwhile.
    lock.unlock();
    dispatch_commit_checkpoint_(msg);
    lock.lock();
  }
}

void Worker::stop_commit_dispatch_() {
  std::thread thread;
  {
    std::lock_guard lock(commit_mutex_);
    commit_stop_ = true;
    // Moved out so the join happens without commit_mutex_, which the loop needs to see the stop
    // flag; joining under the lock would deadlock. A second call finds no joinable thread and
    // returns.
    thread = std::move(commit_thread_);
  }
  commit_cv_.notify_all();
  if (thread.joinable()) thread.join();
}

// Takes the callbacks of the job's open gates out of `map`, dropping those
// of retired gates for good; per subtask, the callbacks and how many went.
std::vector<Worker::SubtaskCallbacks> Worker::snapshot_callbacks_locked_(
    PerSubtask<std::vector<OwnedCallback>>& map, std::uint64_t job_id) {
  std::vector<SubtaskCallbacks> out;
  const auto job = map.find(job_id);
  if (job == map.end()) return out;
  for (auto& [index, list] : job->second) {
    SubtaskCallbacks entry;
    entry.subtask_index = index;
    const std::size_t before = list.size();
    // A callback without a gate counts as retired too. Of three callbacks with one closed gate,
    // two are returned and `retired` is 1.
    std::erase_if(list, [](const OwnedCallback& c) { return !c.callback.gate || c.callback.gate->closed(); });
    entry.retired = before - list.size();
    // Copies the functions so the caller can run them after releasing mutex_; a gate may close in
    // between.
    for (const OwnedCallback& c : list) entry.callbacks.push_back(c.callback.dispatch);
    // Added even when no callback is left, so the caller still learns the retired count.
    out.push_back(std::move(entry));
  }
  return out;
}

// Runs every subtask's commit callbacks outside mutex_, confirms each subtask that fully
// succeeded, publishes the outcome to await_checkpoint_commit_ and then trims old state.
void Worker::dispatch_commit_checkpoint_(const CommitCheckpointMsg& msg) {
  const std::uint64_t job = msg.job_id;
  const std::uint64_t c = msg.checkpoint_id;
  const std::string ckpt = std::to_string(c);
  std::vector<SubtaskCallbacks> subtasks;
  {
    std::lock_guard lock(mutex_);
    subtasks = snapshot_callbacks_locked_(commit_callbacks_, job);
  }
  for (const SubtaskCallbacks& s : subtasks) {
    if (s.retired == 0) continue;
    log::info("worker.commit", "checkpoint " + ckpt + " not dispatched to subtask " + std::to_string(s.subtask_index) +
                                   ": " + std::to_string(s.retired) +
                                   " commit callback(s) belong to a task that has begun its teardown, so nothing ran "
                                   "through them and nothing is confirmed for them; a prepared handle stays persisted "
                                   "for restore-time recovery");
  }
  bool any_failed = false;
  for (const SubtaskCallbacks& s : subtasks) {
    // One failure costs the subtask its confirmation, yet its remaining callbacks and the other
    // subtasks still run.
    bool succeeded = true;
    for (const auto& dispatch : s.callbacks) {
      try {
        dispatch(c);
      } catch (const CommitDispatchRefused& e) {
        succeeded = false;
        log::info("worker.commit", "not confirming checkpoint " + ckpt + " for subtask " +
                                       std::to_string(s.subtask_index) + ": " + e.what() +
                                       "; the prepared handle stays persisted for restore-time recovery");
      } catch (const std::exception& e) {
        succeeded = false;
        log::error("worker.commit", "commit callback for checkpoint " + ckpt + " failed: " + e.what());
      } catch (...) {
        succeeded = false;
        log::error("worker.commit", "commit callback for checkpoint " + ckpt + " failed with a non-exception throw");
      }
    }
    if (!succeeded) any_failed = true;
    // A subtask left with no callbacks ran nothing, so it is not confirmed, but it does not mark
    // the commit as failed either.
    if (!succeeded || s.callbacks.empty()) continue;
    if (protocol_trace::enabled())
      protocol_trace::Event("SinkConfirm").u("job", job).u("sub", s.subtask_index).u("ckpt", c).emit();
    CommitConfirmedMsg confirmed;
    confirmed.job_id = job;
    confirmed.checkpoint_id = c;
    confirmed.role = "__rivul_subtask";
    confirmed.subtask_index = s.subtask_index;
    send_frame_(encode_frame(MessageKind::CommitConfirmed, confirmed));
  }

  // A failed commit is never recorded as done: the source waiting for it
  // fails, and the restart commits the tail.
  {
    std::lock_guard lock(ckpt_wait_mutex_);
    if (any_failed) {
      failed_commits_[job].insert(c);
    } else {
      auto& committed = committed_checkpoints_[job];
      // The maximum keeps the mark from moving back: commit 8 after 9 leaves it at 9.
      committed = std::max(committed, c);
    }
  }
  ckpt_wait_cv_.notify_all();

  // Comes after the notification, so a source waiting for the commit does not also wait for the
  // storage clean-up.
  purge_after_commit_(msg);
}

// Works out under mutex_ what may go, then purges snapshots and receipts without the lock, since
// both touch storage. The coordinator's `retained_ids` and `retain_from` can only spare
// checkpoints that local retention would drop, not add to them.
void Worker::purge_after_commit_(const CommitCheckpointMsg& msg) {
  const std::uint64_t job = msg.job_id;
  const std::uint64_t threshold = msg.retain_from;
  const std::set<std::uint64_t> kept_ids(msg.retained_ids.begin(), msg.retained_ids.end());
  std::vector<std::uint64_t> evicted;
  std::uint64_t floor = 0;
  std::set<std::uint64_t> retained;
  std::vector<std::shared_ptr<StateBackend>> backends;
  std::string receipts_dir;
  {
    std::lock_guard lock(mutex_);
    auto [it, fresh] = retention_.try_emplace(job);
    if (fresh) it->second.keep = std::max<std::uint64_t>(config_.retained_checkpoints, 1);
    CheckpointRetention& retention = it->second;
    evicted = retention.record_completed(msg.checkpoint_id);
    // With retain_from 8, an evicted 6 goes unless it is among the retained ids, while 8 and above
    // stay; 0 sets no such limit.
    std::erase_if(evicted, [&](std::uint64_t id) { return kept_ids.contains(id) || (threshold != 0 && id >= threshold); });
    if (!retention.completed.empty()) {
      const std::uint64_t highest = *retention.completed.rbegin();
      // With keep 3 and highest 10 the floor is 10 - 2 = 8. With highest 1 the subtraction would
      // wrap below zero, so the floor is 0, which turns the sweep off.
      floor = highest >= retention.keep - 1 ? highest - (retention.keep - 1) : 0;
    }
    if (threshold != 0) floor = std::min(floor, threshold);
    retained = retention.completed;
    if (const auto found = state_backends_.find(job); found != state_backends_.end()) {
      // The shared pointers keep the backends alive should their subtasks end during the purge.
      for (const auto& [index, owned] : found->second)
        if (owned.backend) backends.push_back(owned.backend);
    }
    if (floor != 0 || !evicted.empty()) {
      if (const auto state = job_checkpoints_.find(job); state != job_checkpoints_.end())
        receipts_dir = state->second.checkpoint_dir;
    }
  }
  const auto purge = [](StateBackend& backend, std::uint64_t id) {
    try {
      backend.purge_checkpoint(id);
    } catch (...) {
      // A snapshot that cannot be purged now is purged by a later commit's compaction.
    }
  };
  for (const auto& backend : backends)
    for (const std::uint64_t id : evicted) purge(*backend, id);
  // Besides the ids just evicted, sweeps up what the backends still hold below the floor, such as
  // a snapshot an earlier purge failed on.
  if (floor != 0) {
    for (const auto& backend : backends) {
      std::vector<CheckpointId> held;
      try {
        held = backend->list_checkpoints();
      } catch (...) {
        continue;
      }
      for (const CheckpointId held_id : held) {
        const std::uint64_t id = held_id.value();
        // The floor alone is not enough when ids have gaps: with keep 3 and {4, 7, 10} completed
        // the floor is 8, yet 4 and 7 are retained and must stay.
        if (id < floor && !retained.contains(id) && !kept_ids.contains(id)) purge(*backend, id);
      }
    }
  }
  // Empty also when there was nothing to prune, which saves opening the store.
  if (receipts_dir.empty()) return;
  try {
    const auto store = make_coordination_store(receipts_dir);
    const std::set<std::uint64_t> evicted_set(evicted.begin(), evicted.end());
    for (const std::string& key : store->list("_jobs/" + std::to_string(job) + "/receipts")) {
      const std::string_view name = std::string_view(key).substr(key.rfind('/') + 1);
      // Keys of any other form are left alone, and receipt_checkpoint gets only names with a dash.
      if (name.rfind("sub", 0) != 0 || name.find('-') == std::string_view::npos) continue;
      const std::uint64_t id = receipt_checkpoint(name);
      // The same rule as for snapshots, so a receipt is not removed while its checkpoint is still
      // kept.
      if (evicted_set.contains(id) || (id < floor && !retained.contains(id) && !kept_ids.contains(id)))
        store->remove(key);
    }
  } catch (const std::exception& e) {
    // Caught here because an exception leaving the dispatch thread would terminate the process;
    // receipts left behind can be matched by the sweep of a later commit.
    log::error("worker.commit", "job_id=" + std::to_string(job) + " commit receipts of checkpoint " +
                                    std::to_string(msg.checkpoint_id) + " could not be pruned: " + e.what());
  }
}

// Unlike a commit, an abort runs its callbacks directly on the calling thread, so it does not wait
// behind commits still queued. One that throws does not keep the others from running.
void Worker::handle_abort_checkpoint_(MessageReader& reader) {
  const AbortCheckpointMsg msg = decode_abort_checkpoint(reader);
  if (!accept_epoch_(msg.epoch, "AbortCheckpoint")) return;
  std::vector<SubtaskCallbacks> subtasks;
  {
    std::lock_guard lock(mutex_);
    subtasks = snapshot_callbacks_locked_(abort_callbacks_, msg.job_id);
  }
  for (const SubtaskCallbacks& s : subtasks) {
    for (const auto& dispatch : s.callbacks) {
      try {
        dispatch(msg.checkpoint_id);
      } catch (...) {
        // An abort that cannot run leaves the staged transaction to recovery.
      }
    }
  }
}

}  // namespace rivul::cluster
