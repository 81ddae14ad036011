// An operator rescaled in place while the rest of its job keeps running. The
// old subtasks hand their state over at one dedicated checkpoint (C), the
// downstream subtasks open inputs for the new subtasks, the new subtasks are
// deployed restored from C, and the upstream subtasks switch their outputs
// over to them. Anything that goes wrong on the way abandons the cutover for
// a replan of the whole job at the new parallelism.

#include <algorithm>
#include <map>
#include <set>

#include "cluster/job_graph.h"
#include "cluster/operator_registry.h"
#include "cluster/rescale_dispatch.h"
#include "cluster/runner_registry.h"
#include "control/command_messages.h"
#include "control/outbox.h"
#include "control/worker_messages.h"
#include "coordinator/coordinator.h"
#include "coordinator/job_state.h"
#include "coordinator/cutover_plan.h"
#include "coordinator/placement.h"
#include "coordinator/row_layout.h"
#include "coordinator/worker_session.h"
#include "events/protocol_trace.h"
#include "logging/logging.h"
#include "metrics/cluster_metrics.h"
#include "metrics/otlp.h"
#include "plugin/job_bundle.h"

namespace rivul::cluster {

namespace {

using Clock = std::chrono::steady_clock;

// The producer's operator id of an input reference: "op", "op::tag" or "op.N".
std::string producer_id_of_input_ref(const std::string& ref) {
  // The tag is looked for first, so "map::late.2" gives "map". Without a tag, a suffix counts as
  // an output number if it is all digits: "a.b.3" gives "a.b", while "a.b" and "a." come back
  // whole because nothing numeric follows the last dot.
  if (const auto tag = ref.find("::"); tag != std::string::npos) return ref.substr(0, tag);
  const auto dot = ref.rfind('.');
  if (dot != std::string::npos && dot + 1 < ref.size() &&
      std::all_of(ref.begin() + static_cast<std::ptrdiff_t>(dot) + 1, ref.end(),
                  [](char c) { return c >= '0' && c <= '9'; }))
    return ref.substr(0, dot);
  return ref;
}

// The pointer leads into graph.ops, so it holds just as long as the caller's graph lives and its
// operator list is not changed. Null means that no operator has this id.
const OperatorSpec* find_op(const JobGraphSpec& graph, const std::string& id) {
  const OperatorSpec* found = nullptr;
  for (const auto& op : graph.ops)
    if (op.id == id) found = &op;  // with several, the last one counts
  return found;
}

std::string forward_edge_reason(const std::string& from, const std::string& to) {
  return "edge " + from + " -> " + to +
         " is forward-shaped; only fan edges (keyed or parallelism-mismatched) can cut over in place";
}

// Replaces the edges to `old_indexes` by one edge to each new subtask, in
// order, where the first of them stood; the same for the peer list.
template <typename Edge, typename Index, typename Retarget>
bool replace_old_peers(std::vector<Edge>& edges, const std::set<std::uint32_t>& old_indexes, Index index,
                       std::uint32_t first_new, std::uint32_t count, Retarget retarget) {
  // The new edges are copies of the first old edge with the index changed; further old edges are
  // dropped. With peers 0, 4, 5, 9, old indexes {4, 5}, first_new 12 and count 3, the result is 0,
  // 12, 13, 14, 9.
  std::vector<Edge> out;
  bool replaced = false;
  for (const auto& e : edges) {
    if (old_indexes.count(index(e)) == 0) {
      out.push_back(e);
      continue;
    }
    if (replaced) continue;
    replaced = true;
    for (std::uint32_t i = 0; i < count; ++i) out.push_back(retarget(e, first_new + i));
  }
  // Without a match the list stays as it was, and the false result lets the caller skip
  // serializing the chain again.
  if (replaced) edges = std::move(out);
  return replaced;
}

// Makes a neighbour's kept task name the new subtasks: first the input edges and output groups
// inside its chain JSON, then its peer list. The peer list is touched just when the chain changed,
// so the two stay in step.
void rewire_to_new_subtasks(DeploymentTask& task, const std::set<std::uint32_t>& old_indexes, std::uint32_t first_new,
                            std::uint32_t count) {
  OperatorChainSpec chain;
  try {
    chain = OperatorChainSpec::from_json(task.extra_config);
  } catch (const std::exception&) {
    return;  // not a planned chain: nothing names the old subtasks
  }
  // An edge to a peer of another role answers kNoSubtask. An index that happens to equal an old
  // subtask's is then not mistaken for one of them.
  const auto edge_index = [](const SubtaskEdge& e) {
    return e.peer_role == kPlannedTaskRole ? e.peer_subtask_idx : kNoSubtask;
  };
  const auto edge_to = [](SubtaskEdge e, std::uint32_t n) {
    e.peer_subtask_idx = n;
    return e;
  };
  bool changed = replace_old_peers(chain.input_edges, old_indexes, edge_index, first_new, count, edge_to);
  // The call stands on the left of the `||` so that it runs for each group. With `changed` first,
  // one replaced group would short-circuit the rest and leave old subtasks in their edges.
  for (auto& group : chain.output_groups)
    changed = replace_old_peers(group.edges, old_indexes, edge_index, first_new, count, edge_to) || changed;
  if (!changed) return;
  task.extra_config = chain.to_json();
  // The new peers keep the host of the first old peer but get port 0, since the port the old
  // subtask listened on says nothing about the new ones.
  replace_old_peers(
      task.peers, old_indexes,
      [](const PeerAddress& p) { return p.role == kPlannedTaskRole ? p.subtask_idx : kNoSubtask; }, first_new, count,
      [](const PeerAddress& p, std::uint32_t n) { return PeerAddress{p.role, n, p.host, 0, {}}; });
}

}  // namespace

// Null covers an unknown worker, a lost session and one without connection or outbox, and callers
// simply queue nothing for it. The raw pointer belongs to sessions_, so it must not be kept beyond
// the caller's hold on the state lock.
Coordinator::WorkerConnection* Coordinator::reachable_session_locked_(const std::string& worker) const {
  const auto s = sessions_.find(worker);
  if (s == sessions_.end() || s->second->lost.load(std::memory_order_acquire)) return nullptr;
  if (!s->second->connection || !s->second->outbox) return nullptr;
  return s->second.get();
}

// Runs the refusals first and arms the cutover last: each false return sets `reason` and leaves
// job.hot_cutover and `frames` untouched. On success the BeginRescale frames are queued for the
// caller to post, and handle_begin_rescale_ack_ carries on from the answers.
bool Coordinator::try_begin_hot_cutover_locked_(JobState& job, const std::string& op_id,
                                                std::uint32_t new_parallelism, std::uint32_t old_parallelism,
                                                const JobGraphSpec& graph, const std::string& claim_note,
                                                PendingFrames& frames, std::string& reason) {
  if (!config_.hot_rescale) {
    reason = "hot rescale disabled by configuration";
    return false;
  }
  if (job.hot_cutover) {
    reason = "another hot cutover is in flight for this job";
    return false;
  }
  const OperatorSpec* op = find_op(graph, op_id);
  if (op == nullptr) {
    reason = "operator not in the retained graph";
    return false;
  }
  // An edge qualifies when its consuming end is keyed, or when the neighbour's parallelism equals
  // neither the old nor the new one. For 4->8, an unkeyed neighbour at 4 or 8 is refused, because
  // the edge would be one-to-one before or after the change; a neighbour at 3 is accepted.
  const auto fan = [&](const OperatorSpec& keyed_end, const OperatorSpec& other) {
    return !keyed_end.key_by.empty() ||
           (other.parallelism != old_parallelism && other.parallelism != new_parallelism);
  };
  std::set<std::string> feeder_ops;
  for (const auto& ref : op->inputs) {
    const std::string producer = producer_id_of_input_ref(ref);
    const OperatorSpec* from = find_op(graph, producer);
    // An input that resolves to no operator of the graph has no subtasks to switch over, so it is
    // passed over and does not refuse the cutover.
    if (from == nullptr) continue;
    if (!fan(*op, *from)) {
      reason = forward_edge_reason(producer, op_id);
      return false;
    }
    feeder_ops.insert(producer);
  }
  std::set<std::string> fed_ops;
  for (const auto& consumer : graph.ops) {
    for (const auto& ref : consumer.inputs) {
      if (producer_id_of_input_ref(ref) != op_id) continue;
      // On a downstream edge the consumer is the keyed end and also the neighbour whose
      // parallelism is compared, hence it is passed twice.
      if (!fan(consumer, consumer)) {
        reason = forward_edge_reason(op_id, consumer.id);
        return false;
      }
      fed_ops.insert(consumer.id);
    }
  }

  // The first index of the old block is kept in the cutover and later recorded as the base for
  // restoring the new subtasks from C. A missing or inconsistent block, or one whose size is not
  // the old parallelism, would point them at the wrong parents.
  const auto blocks = derive_op_index_blocks(job.task_identities);
  const auto block = blocks.find(op_id);
  if (block == blocks.end() || !block->second.consistent || block->second.count != old_parallelism) {
    reason = "the deployed identity for '" + op_id + "' cannot be trusted";
    return false;
  }

  // A job with a bundle is planned against the bundle's own operators and runners, any other job
  // against the default registry. The plan fixes indexes, key groups and parents; workers are
  // chosen later, in hot_cutover_deploy_locked_, once the old subtasks have given up their slots.
  HotCutoverPlan plan = job.bundle ? plan_hot_cutover(graph, op_id, new_parallelism, job.task_identities,
                                                      job.bundle->operators, &job.bundle->runners)
                                   : plan_hot_cutover(graph, op_id, new_parallelism, job.task_identities,
                                                      OperatorRegistry::default_instance(), nullptr);
  if (!plan.ok) {
    reason = plan.error;
    return false;
  }

  // With row layout 2, a worker that cannot read it must not be needed for the new subtasks. This
  // is checked here, before anything is armed, because finding out at deploy time would cost an
  // abort after the old subtasks have already ended.
  if (job.row_layout == 2) {
    std::vector<CutoverCandidate> candidates;
    for (const auto& [id, session] : sessions_) {
      if (session->lost.load(std::memory_order_acquire) || !session->connection) continue;
      // Both counts are unsigned, so a worker charged beyond its total is taken as having 0 free
      // slots instead of wrapping to a huge number.
      std::uint32_t slots = session->slots_used >= session->slots_total ? 0 : session->slots_total - session->slots_used;
      for (const auto& [key, placed] : job.tasks) {
        if (placed.first != id) continue;
        const auto ident = job.task_identities.find(key);
        if (ident == job.task_identities.end() || ident->second.op_id != op_id) continue;
        // Slots held by the old subtasks count as free, since they are released before the new
        // ones are placed: 4 of 4 used, 2 of them by this operator, gives 2. The condition mirrors
        // release_task_slot_locked_, which gives nothing back for a slot charged on another
        // session.
        const auto charged = job.stale_blocks.find(key);
        if (charged == job.stale_blocks.end() || charged->second == session->session_number) ++slots;
      }
      candidates.push_back({id, session->protocol_version, slots});
    }
    if (const auto blocker = layout_two_cutover_blocker(plan.tasks, candidates)) {
      reason = "the job runs row layout 2 and the new subtasks of '" + op_id + "' need the free slots of worker '" +
               blocker->worker_id + "', which registered at protocol v" +
               std::to_string(blocker->protocol_version) + "; layout 2 needs v3";
      return false;
    }
  }

  // The id about to be used must already be on record: with next id 42 and 41 recorded, the
  // cutover is refused. hot_cutover_trigger_c_locked_ repeats the test before the barrier goes
  // out.
  if (job.triggered_record->recorded.load(std::memory_order_acquire) < job.next_checkpoint_id) {
    reason = "could not record cutover checkpoint id " + std::to_string(job.next_checkpoint_id) +
             (claim_note.empty() ? " (not on record yet)" : " (" + claim_note + ")");
    return false;
  }

  // The cutover is put together in a local and moved into the job at the very end, so the refusal
  // still to come cannot leave a half-filled one behind.
  JobState::HotCutover cut;
  cut.op_id = op_id;
  cut.old_parallelism = old_parallelism;
  cut.new_parallelism = new_parallelism;
  cut.old_block_first = block->second.first_index;
  cut.new_tasks = std::move(plan.tasks);
  // The rest of the cutover addresses the new subtasks as first_new_subtask + i, for i below the
  // new parallelism. This relies on the plan numbering them consecutively, starting with its first
  // task.
  cut.first_new_subtask = cut.new_tasks.empty() ? 0 : cut.new_tasks.front().subtask_idx;
  // Taking the id here reserves C for this cutover, so no later checkpoint of the job gets the
  // same number.
  cut.cutover_checkpoint = job.next_checkpoint_id++;
  // Keys in index order, so the frames built from them are stable.
  std::map<std::uint32_t, std::string> ordered;
  for (const auto& [key, ident] : job.task_identities)
    if (const auto n = task_key_subtask_index(key)) ordered.emplace(*n, key);
  std::set<std::string> arm_workers;
  // Sorts the job's tasks into old subtasks, feeders upstream and fed subtasks downstream, and
  // collects the workers hosting them. Tasks of other operators play no part in arming, though
  // they still take part in checkpoint C.
  for (const auto& [index, key] : ordered) {
    const TaskOpIdentity& ident = job.task_identities.at(key);
    bool involved = true;
    if (ident.op_id == op_id) {
      ++cut.old_subtask_count;
      cut.old_identities.emplace(key, ident);
    } else if (feeder_ops.count(ident.op_id) > 0) {
      cut.feeders.push_back(key);
    } else if (fed_ops.count(ident.op_id) > 0) {
      cut.fed.push_back(key);
    } else {
      involved = false;
    }
    if (!involved) continue;
    if (const auto placed = job.tasks.find(key); placed != job.tasks.end() && !placed->second.first.empty())
      arm_workers.insert(placed->second.first);
  }
  // These counts are what the arm acknowledgements are checked against: one output group per
  // feeder and one rebind per fed subtask.
  cut.feeder_count = static_cast<std::uint32_t>(cut.feeders.size());
  cut.fed_count = static_cast<std::uint32_t>(cut.fed.size());
  if (arm_workers.empty()) {
    reason = "no live workers host the operator or its neighbours";
    return false;
  }
  // A worker without a reachable session gets no frame below but stays in this set. Its
  // acknowledgement then keeps the cutover in phase 0 until the deadline, or the loss of the
  // worker, aborts it.
  cut.awaited_arm_workers.insert(arm_workers.begin(), arm_workers.end());
  // Phase 0 waits for the arm acknowledgements, 1 for checkpoint C and the end of the old
  // subtasks, 2 for the rebound input ports downstream, 3 for the new subtasks to listen. Each
  // change of phase sets a new deadline.
  cut.phase = 0;
  cut.phase_deadline = Clock::now() + config_.hot_cutover_phase_timeout;
  // Zero stands for "no span": hot_cutover_complete_locked_ records one just when a start time was
  // taken here.
  cut.span_start_unix_nanos = metrics::SpanBuffer::global().enabled() ? metrics::otlp_now_unix_nano() : 0;

  BeginRescaleMsg begin;
  begin.job_id = job.job_id;
  begin.op_id = op_id;
  begin.new_parallelism = new_parallelism;
  begin.cutover_checkpoint = cut.cutover_checkpoint;
  // The frame is encoded once and shared by pointer between the outboxes, so it must stay
  // unchanged after this.
  const auto frame = std::make_shared<const std::vector<std::byte>>(fenced_frame_(MessageKind::BeginRescale, begin));
  for (const auto& worker : arm_workers)
    if (WorkerConnection* session = reachable_session_locked_(worker)) frames.push_back({session->outbox, frame, false});

  const std::uint64_t c = cut.cutover_checkpoint;
  // The log text has to be built before `cut` is moved into the job, as its strings and lists are
  // not to be relied on afterwards.
  const std::string line = "hot cutover armed job_id=" + std::to_string(job.job_id) + " op_id=" + op_id + " " +
                           std::to_string(old_parallelism) + "->" + std::to_string(new_parallelism) +
                           " cutover_checkpoint=" + std::to_string(c) + " arm_workers=" +
                           std::to_string(arm_workers.size()) + " feeders=" + std::to_string(cut.feeder_count) +
                           " fed=" + std::to_string(cut.fed_count);
  job.hot_cutover = std::move(cut);
  if (protocol_trace::enabled()) {
    protocol_trace::Event("Rescale")
        .u("job", job.job_id)
        .s("op", op_id)
        .u("from", old_parallelism)
        .u("to", new_parallelism)
        .s("mode", "hot")
        .emit();
  }
  log::info("coordinator.rescale", line);
  return true;
}

void Coordinator::handle_begin_rescale_ack_(MessageReader& reader, const std::shared_ptr<WorkerConnection>& session) {
  const BeginRescaleAckMsg msg = decode_begin_rescale_ack(reader);
  // Both lists are filled while the lock is held and posted after the block has released it, so
  // that sending does not happen under state_mutex_.
  PendingFrames frames;
  CancelList cancels;
  {
    std::lock_guard lock(state_mutex_);
    if (session->lost.load(std::memory_order_acquire)) return;
    // Only the named worker's own session speaks for it.
    if (msg.worker_id != session->id) return;
    const auto it = jobs_.find(msg.job_id);
    if (it == jobs_.end() || !it->second->hot_cutover) return;
    JobState& job = *it->second;
    JobState::HotCutover& cut = *job.hot_cutover;
    // The erase comes last because it changes the set: an acknowledgement for another operator or
    // a later phase must not take the worker out. A repeated one erases nothing and returns, so
    // its counts are not added twice.
    if (cut.op_id != msg.op_id || cut.phase != 0 || cut.awaited_arm_workers.erase(msg.worker_id) == 0) return;
    cut.armed_callbacks += msg.armed_callbacks;
    cut.armed_groups += msg.armed_groups;
    cut.armed_rebinds += msg.armed_rebinds;
    if (!cut.awaited_arm_workers.empty()) return;
    // Groups and rebinds must match exactly, while callbacks may exceed the number of old
    // subtasks. With 4 feeders, 2 fed and 3 old subtasks, 4/2/3 and 4/2/5 go on, but 3/2/3 aborts:
    // one feeder would have no output armed to switch over.
    if (cut.armed_groups == cut.feeder_count && cut.armed_rebinds == cut.fed_count &&
        cut.armed_callbacks >= cut.old_subtask_count) {
      hot_cutover_trigger_c_locked_(job, frames, cancels);
    } else {
      abort_hot_cutover_locked_(job,
                                "arm shortfall: groups " + std::to_string(cut.armed_groups) + "/" +
                                    std::to_string(cut.feeder_count) + ", rebinds " +
                                    std::to_string(cut.armed_rebinds) + "/" + std::to_string(cut.fed_count) +
                                    ", callbacks " + std::to_string(cut.armed_callbacks) + " for " +
                                    std::to_string(cut.old_subtask_count) + " task(s)",
                                frames, cancels);
    }
  }
  post_frames_(frames);
  post_cancels_(cancels);
  state_cv_.notify_all();
  finish_completions_();
}

// Moves the cutover from phase 0 to 1 by opening checkpoint C and queueing its barrier. It must
// run after all awaited workers have armed, since an old subtask reaching the barrier unarmed
// would not know that it is to end there.
void Coordinator::hot_cutover_trigger_c_locked_(JobState& job, PendingFrames& frames, CancelList& cancels) {
  JobState::HotCutover& cut = *job.hot_cutover;
  const std::uint64_t c = cut.cutover_checkpoint;
  if (job.triggered_record->recorded.load(std::memory_order_acquire) < c) {
    // The abort empties job.hot_cutover, which leaves `cut` dangling. The return right after it is
    // therefore essential, here and wherever else an abort is called with such a reference in
    // scope.
    abort_hot_cutover_locked_(job, "cutover checkpoint id " + std::to_string(c) + " is not on record yet", frames,
                              cancels);
    return;
  }
  open_checkpoint_locked_(job, c);
  if (protocol_trace::enabled()) {
    protocol_trace::Event("Trigger")
        .u("job", job.job_id)
        .u("ckpt", c)
        .u("epoch", epoch_.load(std::memory_order_acquire))
        .b("cutover", true)
        .emit();
  }
  // Always an aligned barrier: the old subtasks end behind it.
  TriggerCheckpointMsg trigger{job.job_id, c, 0, job.generation, 0};
  const auto frame =
      std::make_shared<const std::vector<std::byte>>(fenced_frame_(MessageKind::TriggerCheckpoint, trigger));
  // The trigger goes to the workers of the whole job, not just those that armed: C is a full
  // checkpoint of the job.
  for (const auto& [worker, tasks] : job.tasks_by_worker)
    if (WorkerConnection* session = reachable_session_locked_(worker)) frames.push_back({session->outbox, frame, false});
  cut.phase = 1;
  cut.phase_deadline = Clock::now() + config_.hot_cutover_phase_timeout;
  log::info("coordinator.rescale", "hot cutover checkpoint triggered job_id=" + std::to_string(job.job_id) +
                                       " op_id=" + cut.op_id + " ckpt_id=" + std::to_string(c));
}

// Completion of C is one of two conditions for leaving phase 1; the other is that the old subtasks
// have drained. Whichever comes last starts the rebind, either from here or from
// hot_cutover_subtask_finished_locked_.
void Coordinator::hot_cutover_checkpoint_completed_locked_(JobState& job, std::uint64_t checkpoint,
                                                           PendingFrames& frames, CancelList& cancels) {
  if (!job.rescale_coordinator || job.restarting) return;
  RescaleCoordinator& rescales = *job.rescale_coordinator;
  if (!job.hot_cutover) {
    // The drain path: operators waiting for a checkpoint to start from.
    for (const auto& status : rescales.all()) {
      if (status.state != RescaleState::Preparing) continue;
      if (!rescales.mark_checkpoint_ready(status.op_id, checkpoint)) continue;
      if (const auto now = rescales.status(status.op_id))
        dispatch_begin_rescale_locked_(job, status.op_id, checkpoint, now->target_parallelism, frames);
    }
    return;
  }
  JobState::HotCutover& cut = *job.hot_cutover;
  // Another checkpoint completing meanwhile, or C being reported again in a later phase, must not
  // move the cutover on.
  if (checkpoint != cut.cutover_checkpoint || cut.phase != 1) return;
  // The phase stays 1, but the old subtasks still running get a full timeout of their own to
  // drain, however long C itself took.
  cut.phase_deadline = Clock::now() + config_.hot_cutover_phase_timeout;
  if (!rescales.mark_checkpoint_ready(cut.op_id, checkpoint)) return;
  // Old subtasks that ended at C before it completed here count as drained now.
  for (const auto& early : cut.early_drains) rescales.mark_old_drained(cut.op_id, early.op_subtask);
  // If the old subtasks had all ended early, no further finish message will arrive to start the
  // rebind, so the state is checked here after the replay.
  const auto status = rescales.status(cut.op_id);
  if (status && status->state == RescaleState::CuttingOver) hot_cutover_begin_rebind_locked_(job, frames, cancels);
}

// True means that the finish was taken as part of a rescale and must not be counted as an ordinary
// end of the subtask; false hands it back to the caller. The identity lookup turns the job-wide
// index into the operator and its own subtask number, which the rescale state works with.
bool Coordinator::hot_cutover_subtask_finished_locked_(JobState& job, const WorkerConnection& session,
                                                       const SubtaskFinishedMsg& msg, PendingFrames& frames,
                                                       CancelList& cancels) {
  if (!job.rescale_coordinator || job.restarting) return false;
  RescaleCoordinator& rescales = *job.rescale_coordinator;
  const TaskOpIdentity ident = op_scoped_ack(job.task_identities, msg.role, msg.subtask_index);
  const auto status = rescales.status(ident.op_id);
  if (!status) return false;
  const bool ours = job.hot_cutover && job.hot_cutover->op_id == ident.op_id;
  // Takes the subtask off the worker's list of running placements and nothing more. Its entry in
  // job.tasks and its slot stay until retire_task_locked_ or an abort deals with them.
  const auto leave_running = [&] {
    auto& running = job.placements_by_worker[session.id];
    running.erase(std::remove(running.begin(), running.end(), std::make_pair(msg.role, msg.subtask_index)),
                  running.end());
  };
  if (status->state == RescaleState::Draining) {
    // A failed old subtask is a failure of the job, not a hand-over.
    if (msg.had_error) return false;
    rescales.mark_old_drained(ident.op_id, ident.op_subtask_idx);
    const auto now = rescales.status(ident.op_id);
    // Handed over, not ended: the cutover retires it from the job.
    leave_running();
    // The state is read again because marking the last old subtask drained is what moves it to
    // CuttingOver. From there a hot cutover rebinds its downstream inputs first, while the drain
    // path deploys at once.
    if (now && now->state == RescaleState::CuttingOver) {
      if (ours)
        hot_cutover_begin_rebind_locked_(job, frames, cancels);
      else
        dispatch_cutover_deploy_locked_(job, ident.op_id, frames);
    }
    return true;
  }
  if (status->state == RescaleState::Preparing && !msg.had_error && ours && job.hot_cutover->phase == 1) {
    // Ended at C before C completed here; its slot stays charged until the
    // rebind or an abort releases it.
    leave_running();
    // The record keeps the subtask number, for marking it drained once C completes, and the worker
    // and key, for releasing its slot if the cutover is aborted before that.
    job.hot_cutover->early_drains.push_back({ident.op_subtask_idx, session.id, task_key(msg.role, msg.subtask_index)});
    return true;
  }
  return false;
}

// A task without an entry in stale_blocks counts as charged on the current session and is
// released. If the worker has no session there is nothing to give back.
void Coordinator::release_task_slot_locked_(const JobState& job, const std::string& worker_id, const std::string& key) {
  const auto s = sessions_.find(worker_id);
  if (s == sessions_.end()) return;
  // A slot charged on an earlier session of the worker is not this one's.
  if (const auto charged = job.stale_blocks.find(key);
      charged != job.stale_blocks.end() && charged->second != s->second->session_number)
    return;
  release_slots_locked_(*s->second, 1);
}

// Takes one task out of the job's books; a key that is no longer placed is ignored, so a second
// call does no harm. `key` must not be a reference to a key stored in these maps, as it is still
// read after the entry in job.tasks is erased.
void Coordinator::retire_task_locked_(JobState& job, const std::string& key) {
  const auto placed = job.tasks.find(key);
  if (placed == job.tasks.end()) return;
  const std::string worker = placed->second.first;
  const std::string role = placed->second.second.role;
  const std::uint32_t index = placed->second.second.subtask_idx;
  // The release reads stale_blocks to learn which session was charged, so it has to come before
  // that entry is erased below.
  release_task_slot_locked_(job, worker, key);
  if (const auto list = job.tasks_by_worker.find(worker); list != job.tasks_by_worker.end()) {
    auto& tasks = list->second;
    tasks.erase(std::remove_if(tasks.begin(), tasks.end(),
                               [&](const DeploymentTask& t) { return t.role == role && t.subtask_idx == index; }),
                tasks.end());
    if (tasks.empty()) job.tasks_by_worker.erase(list);
  }
  if (const auto running = job.placements_by_worker.find(worker); running != job.placements_by_worker.end()) {
    auto& list = running->second;
    list.erase(std::remove(list.begin(), list.end(), std::make_pair(role, index)), list.end());
  }
  job.tasks.erase(placed);
  job.task_identities.erase(key);
  job.stale_blocks.erase(key);
  job.finished_reported.erase(key);
  // The total is unsigned; the test keeps it from wrapping below zero.
  if (job.tasks_total > 0) --job.tasks_total;
}

// Starts phase 2: retires the old subtasks and asks the downstream workers to open an input for
// each new subtask. Old identities stay in the cutover, since an abort puts them back and
// completion needs their indexes.
void Coordinator::hot_cutover_begin_rebind_locked_(JobState& job, PendingFrames& frames, CancelList& cancels) {
  JobState::HotCutover& cut = *job.hot_cutover;
  for (const auto& [key, ident] : cut.old_identities) retire_task_locked_(job, key);
  // Retiring has just released the slots of the early drained subtasks too. Left in the list, they
  // would be released a second time by a later abort.
  cut.early_drains.clear();
  cut.awaited_ports.clear();
  std::set<std::string> fed_workers;
  for (const auto& key : cut.fed) {
    const auto placed = job.tasks.find(key);
    if (placed == job.tasks.end()) continue;
    fed_workers.insert(placed->second.first);
    // One entry per pair of fed subtask and new subtask: 2 fed and 3 new ones from index 12 make
    // six, each fed key with 12, 13 and 14. hot_cutover_listening_locked_ strikes them off as the
    // ports are reported.
    for (std::uint32_t i = 0; i < cut.new_parallelism; ++i) cut.awaited_ports.emplace(key, cut.first_new_subtask + i);
  }
  cut.phase = 2;
  cut.phase_deadline = Clock::now() + config_.hot_cutover_phase_timeout;
  // With nothing downstream, no listening message would ever come to end phase 2, so the
  // deployment follows directly.
  if (cut.awaited_ports.empty()) {
    hot_cutover_deploy_locked_(job, frames, cancels);
    return;
  }
  CutoverRebindMsg rebind;
  rebind.job_id = job.job_id;
  rebind.op_id = cut.op_id;
  rebind.role = std::string(kPlannedTaskRole);
  for (std::uint32_t i = 0; i < cut.new_parallelism; ++i) rebind.subtask_indexes.push_back(cut.first_new_subtask + i);
  const auto frame = std::make_shared<const std::vector<std::byte>>(fenced_frame_(MessageKind::CutoverRebind, rebind));
  for (const auto& worker : fed_workers)
    if (WorkerConnection* session = reachable_session_locked_(worker)) frames.push_back({session->outbox, frame, false});
  log::info("coordinator.rescale", "hot cutover rebind dispatched job_id=" + std::to_string(job.job_id) +
                                       " op_id=" + cut.op_id + " fed_workers=" + std::to_string(fed_workers.size()) +
                                       " awaited_ports=" + std::to_string(cut.awaited_ports.size()));
}

// Builds one worker's Deploy for new subtasks that start from `restore_checkpoint`; both rescale
// paths use it. `stamped` is added to, not set, so the caller can sum it over several workers. The
// session must be reachable, as its outbox goes into the result.
Coordinator::PendingDeploy Coordinator::cutover_deploy_locked_(JobState& job, WorkerConnection& session,
                                                             std::vector<DeploymentTask> tasks,
                                                             std::uint64_t restore_checkpoint, std::size_t& stamped) {
  DeployMsg msg = redeploy_msg_locked_(job, session, std::move(tasks), job.checkpoint.checkpoint_dir, restore_checkpoint);
  stamped += stamp_row_layout(msg.tasks, job.row_layout);
  // The restore checkpoint was taken by the job as it is running now, so the restore names the
  // current generation and not an earlier one.
  msg.restore_generation = job.generation;
  return {session.outbox, std::make_shared<const std::vector<std::byte>>(fenced_frame_(MessageKind::Deploy, msg)),
          true};
}

// Starts phase 3: places the new subtasks, enters them in the job's books and queues their Deploy
// messages. It runs after the old subtasks are retired, so the slots they held are available
// again.
void Coordinator::hot_cutover_deploy_locked_(JobState& job, PendingFrames& frames, CancelList& cancels) {
  JobState::HotCutover& cut = *job.hot_cutover;
  std::vector<PlacementWorker> candidates;
  for (const auto& [id, session] : sessions_) {
    if (session->lost.load(std::memory_order_acquire) || !session->connection) continue;
    // Full workers are left out, which also keeps the subtraction of the two unsigned counts below
    // from wrapping.
    if (session->slots_used >= session->slots_total) continue;
    if (job.row_layout == 2 && session->protocol_version <= 2) continue;
    candidates.push_back({id, session->slots_total - session->slots_used});
  }
  std::vector<PlannedTask> placed = cut.new_tasks;
  // Placement works on a copy, and nothing has been entered in the job yet, so a failure here
  // leaves no partly deployed subtasks to undo.
  if (!assign_task_placement(placed, candidates)) {
    abort_hot_cutover_locked_(job,
                              job.row_layout == 2 ? "no free slots for the post-cutover subtasks on workers that "
                                                    "read the job's row layout 2"
                                                  : "no free slots for the post-cutover subtasks",
                              frames, cancels);
    return;
  }
  std::map<std::string, std::vector<DeploymentTask>> batches;
  for (const auto& planned : placed) {
    DeploymentTask task;
    task.role = planned.role;
    task.subtask_idx = planned.subtask_idx;
    task.port = 0;
    task.extra_config = planned.extra_config;
    task.keyed_parent_first = planned.keyed_parent_first;
    task.keyed_parent_count = planned.keyed_parent_count;
    task.key_group_start = static_cast<std::uint16_t>(planned.key_group_start);
    task.key_group_end = static_cast<std::uint16_t>(planned.key_group_end);
    task.operator_parent_first = planned.operator_parent_first;
    task.operator_parent_count = planned.operator_parent_count;
    // Peers get a host where the peer's worker is known, and port 0. The real ports follow in the
    // PeerUpdate that hot_cutover_complete_locked_ sends.
    for (const auto& [peer_role, peer_index] : planned.peers) {
      std::string host;
      if (const auto peer = job.tasks.find(task_key(peer_role, peer_index)); peer != job.tasks.end())
        if (const auto s = sessions_.find(peer->second.first); s != sessions_.end()) host = s->second->data_host;
      task.peers.push_back(PeerAddress{peer_role, peer_index, host, 0, {}});
    }
    const std::string key = task_key(task.role, task.subtask_idx);
    const std::string& worker = planned.assigned_worker;
    // The parents travel in this Deploy only: a later restart restores the
    // subtask under its own index, or maps it from the old block while its
    // restore point predates any checkpoint of the new subtasks.
    const DeploymentTask kept = without_restore_parents(task);
    job.tasks[key] = {worker, kept};
    // The identity holds the number within the operator: with first_new_subtask 12, tasks 12, 13
    // and 14 become subtasks 0, 1 and 2.
    job.task_identities[key] = {cut.op_id, task.subtask_idx - cut.first_new_subtask};
    job.placements_by_worker[worker].emplace_back(task.role, task.subtask_idx);
    job.tasks_by_worker[worker].push_back(kept);
    job.stale_blocks[key] = 0;
    if (const auto s = sessions_.find(worker); s != sessions_.end()) {
      // Noting the session that is charged lets a later release tell whether the worker has
      // registered again since, in which case that slot is not its to give back.
      job.stale_blocks[key] = s->second->session_number;
      charge_slots_locked_(*s->second, 1);
    }
    if (planned.needs_commit_confirmation) job.commit_tasks.emplace(task.role, task.subtask_idx);
    ++job.tasks_total;
    ++job.listening_expected;
    batches[worker].push_back(std::move(task));
  }
  ++job.run_attempt;
  metrics::orch::rescale_cutover_deploy();

  std::size_t stamped = 0;
  for (auto& [worker, tasks] : batches) {
    if (WorkerConnection* session = reachable_session_locked_(worker))
      frames.push_back(cutover_deploy_locked_(job, *session, std::move(tasks), cut.cutover_checkpoint, stamped));
  }
  cut.phase = 3;
  cut.phase_deadline = Clock::now() + config_.hot_cutover_phase_timeout;
  log::info("coordinator.rescale", "hot cutover deploy job_id=" + std::to_string(job.job_id) + " op_id=" + cut.op_id +
                                       " new_parallelism=" + std::to_string(cut.new_parallelism) +
                                       " cutover_checkpoint=" + std::to_string(cut.cutover_checkpoint) +
                                       " row_layout=" + std::to_string(job.row_layout) +
                                       " stamped_ops=" + std::to_string(stamped));
}

// Serves two waits. In phase 2 it strikes off rebound ports and deploys when none is left;
// afterwards, and for the drain path, it marks new subtasks ready until the rescale is complete.
void Coordinator::hot_cutover_listening_locked_(JobState& job, const SubtaskListeningMsg& msg, PendingFrames& frames,
                                                CancelList& cancels) {
  if (!job.rescale_coordinator || job.restarting) return;
  if (job.hot_cutover && job.hot_cutover->phase == 2) {
    JobState::HotCutover& cut = *job.hot_cutover;
    const std::string key = task_key(msg.role, msg.subtask_index);
    // A downstream subtask reports ports by peer index, and those below first_new_subtask belong
    // to inputs outside this cutover. Reporting a port twice is harmless, as the second erase
    // finds nothing.
    for (const auto& port : msg.ports)
      if (port.index >= cut.first_new_subtask) cut.awaited_ports.erase({key, port.index});
    if (cut.awaited_ports.empty()) hot_cutover_deploy_locked_(job, frames, cancels);
    // The new subtasks are not deployed before phase 2 ends, so no message in this phase can mark
    // one of them ready.
    return;
  }
  RescaleCoordinator& rescales = *job.rescale_coordinator;
  const TaskOpIdentity ident = op_scoped_ack(job.task_identities, msg.role, msg.subtask_index);
  const auto status = rescales.status(ident.op_id);
  if (!status || status->state != RescaleState::CuttingOver) return;
  rescales.mark_new_ready(ident.op_id, ident.op_subtask_idx);
  const auto now = rescales.status(ident.op_id);
  if (!now || now->state != RescaleState::Complete) return;
  log::info("coordinator.rescale", "complete job_id=" + std::to_string(job.job_id) + " op_id=" + ident.op_id +
                                       " new_parallelism=" + std::to_string(now->current_parallelism));
  if (job.hot_cutover && job.hot_cutover->op_id == ident.op_id) hot_cutover_complete_locked_(job, frames, cancels);
}

// Connects the new subtasks on both sides, then rewrites what a later restart or replan would
// read: the neighbours' kept tasks, the graph and the restore mapping. The cutover is cleared
// last, because `cut` refers to it throughout.
void Coordinator::hot_cutover_complete_locked_(JobState& job, PendingFrames& frames, CancelList& cancels) {
  JobState::HotCutover& cut = *job.hot_cutover;
  const std::uint64_t c = cut.cutover_checkpoint;
  // Endpoints are looked up per edge, by listener and connecting peer, because a listener can have
  // a separate port and token for each peer.
  const auto endpoint = [&](const std::string& listener_role, std::uint32_t listener, const std::string& peer_role,
                            std::uint32_t peer) -> const JobState::EdgeEndpoint* {
    const auto at = job.edge_endpoints.find({listener_role, listener, peer_role, peer});
    return at == job.edge_endpoints.end() ? nullptr : &at->second;
  };

  // The new subtasks learn where their downstream peers' rebound inputs listen.
  std::map<std::string, PeerUpdateMsg> updates;
  for (std::uint32_t i = 0; i < cut.new_parallelism; ++i) {
    const auto placed = job.tasks.find(task_key(kPlannedTaskRole, cut.first_new_subtask + i));
    // A new subtask without downstream peers needs no update, so its worker gets no message on its
    // account.
    if (placed == job.tasks.end() || placed->second.second.peers.empty()) continue;
    const DeploymentTask& task = placed->second.second;
    TaskPeers entry{task.role, task.subtask_idx, {}};
    for (const auto& p : task.peers) {
      if (const auto* at = endpoint(p.role, p.subtask_idx, task.role, task.subtask_idx))
        entry.peers.push_back({p.role, p.subtask_idx, at->host, at->port, at->token});
      else
        entry.peers.push_back({p.role, p.subtask_idx, p.host, p.port, {}});
    }
    updates[placed->second.first].tasks.push_back(std::move(entry));
  }
  for (auto& [worker, msg] : updates) {
    WorkerConnection* session = reachable_session_locked_(worker);
    if (session == nullptr) continue;
    msg.job_id = job.job_id;
    frames.push_back({session->outbox,
                      std::make_shared<const std::vector<std::byte>>(fenced_frame_(MessageKind::PeerUpdate, msg)),
                      false});
  }

  // The feeders switch their outputs over to the new subtasks.
  std::map<std::string, CutoverPeerUpdateMsg> swaps;
  for (const auto& key : cut.feeders) {
    const auto placed = job.tasks.find(key);
    if (placed == job.tasks.end()) continue;
    const DeploymentTask& feeder = placed->second.second;
    TaskPeers entry{feeder.role, feeder.subtask_idx, {}};
    for (std::uint32_t i = 0; i < cut.new_parallelism; ++i) {
      const std::uint32_t index = cut.first_new_subtask + i;
      const auto* at = endpoint(std::string(kPlannedTaskRole), index, feeder.role, feeder.subtask_idx);
      // A feeder must be given all new subtasks at once: with one missing, the records or keys
      // meant for it would have nowhere to go. So a single absent endpoint abandons the cutover,
      // and the return keeps `cut` from being used afterwards.
      if (at == nullptr) {
        abort_hot_cutover_locked_(job, "a new subtask's inbound port for a feeder edge never arrived", frames,
                                  cancels);
        return;
      }
      entry.peers.push_back({std::string(kPlannedTaskRole), index, at->host, at->port, at->token});
    }
    swaps[placed->second.first].tasks.push_back(std::move(entry));
  }
  for (auto& [worker, msg] : swaps) {
    WorkerConnection* session = reachable_session_locked_(worker);
    if (session == nullptr) continue;
    msg.job_id = job.job_id;
    msg.op_id = cut.op_id;
    frames.push_back(
        {session->outbox,
         std::make_shared<const std::vector<std::byte>>(fenced_frame_(MessageKind::CutoverPeerUpdate, msg)), false});
  }

  // A later restart redeploys the neighbours from their kept tasks: they
  // name the new subtasks from here on.
  std::set<std::uint32_t> old_indexes;
  // The indexes are parsed from the saved keys, since the old subtasks left job.tasks when the
  // rebind began.
  for (const auto& [key, ident] : cut.old_identities)
    if (const auto n = task_key_subtask_index(key)) old_indexes.insert(*n);
  const auto rewire = [&](DeploymentTask& task) {
    rewire_to_new_subtasks(task, old_indexes, cut.first_new_subtask, cut.new_parallelism);
  };
  for (const auto* keys : {&cut.feeders, &cut.fed}) {
    for (const auto& key : *keys) {
      const auto placed = job.tasks.find(key);
      if (placed == job.tasks.end()) continue;
      rewire(placed->second.second);
      // The same task is kept a second time in the worker's list. Both copies must change
      // together, or what is redeployed would depend on which one is read.
      if (const auto list = job.tasks_by_worker.find(placed->second.first); list != job.tasks_by_worker.end()) {
        for (auto& task : list->second)
          if (task.role == placed->second.second.role && task.subtask_idx == placed->second.second.subtask_idx)
            task = placed->second.second;
      }
    }
  }

  // A later replan deploys the new parallelism.
  try {
    // job.graph_json is assigned last, so a parse failure leaves the retained graph as it was. The
    // cutover still completes, since the new subtasks are already running.
    JobGraphSpec graph = JobGraphSpec::from_json(job.graph_json);
    for (auto& op : graph.ops)
      if (op.id == cut.op_id) op.parallelism = cut.new_parallelism;
    job.graph_json = graph.to_json();
  } catch (const std::exception& e) {
    log::warn("coordinator.rescale", std::string("hot cutover completed but the retained graph could not be "
                                                 "rewritten: ") +
                                         e.what() + "; a future replan would deploy the OLD parallelism");
  }

  // Until a checkpoint above C completes, a restart restores the new
  // subtasks from C through their parents in the old block.
  if (job.pre_rescale_checkpoint < own_restore_point(job)) job.pre_rescale_blocks.clear();
  job.pre_rescale_blocks[cut.op_id] = {cut.old_block_first, cut.old_parallelism};
  job.pre_rescale_checkpoint = c;
  // A takeover from a checkpoint above C needs the new graph and layout.
  job.layout_rescaled = true;
  ++job.manifest_changes;

  log::info("coordinator.rescale", "hot cutover complete job_id=" + std::to_string(job.job_id) + " op_id=" +
                                       cut.op_id + " " + std::to_string(cut.old_parallelism) + "->" +
                                       std::to_string(cut.new_parallelism) + " cutover_checkpoint=" +
                                       std::to_string(c) + "; the checkpoint clock resumes");
  if (cut.span_start_unix_nanos != 0 && metrics::SpanBuffer::global().enabled()) {
    metrics::OtlpSpan span;
    span.name = "rivul.rescale";
    span.start_unix_nano = cut.span_start_unix_nanos;
    span.end_unix_nano = metrics::otlp_now_unix_nano();
    span.attributes = {{"rivul.job_id", std::to_string(job.job_id)},
                       {"rivul.mode", "hot_cutover"},
                       {"rivul.op_id", cut.op_id},
                       {"rivul.parallelism",
                        std::to_string(cut.old_parallelism) + "->" + std::to_string(cut.new_parallelism)}};
    metrics::SpanBuffer::global().record(std::move(span));
  }
  // Nothing below may use `cut` any more. With the cutover gone, the trigger loop is woken so that
  // periodic checkpoints can go on.
  job.hot_cutover.reset();
  state_cv_.notify_all();
  wake_trigger_loop_();
}

// Ends a cutover in whatever phase it is and hands the job to the replan. `drain` false does the
// bookkeeping without starting the drain. `reason` must not refer to a string inside
// job.hot_cutover, whose contents are moved out before it is logged.
void Coordinator::abort_hot_cutover_locked_(JobState& job, const std::string& reason, PendingFrames& frames,
                                            CancelList& cancels, bool drain) {
  if (!job.hot_cutover) return;
  // Moving the cutover out and clearing it first makes a second abort return at once, while the
  // details needed for the clean-up below survive in the local.
  JobState::HotCutover cut = std::move(*job.hot_cutover);
  job.hot_cutover.reset();
  const std::size_t early = cut.early_drains.size();
  log::warn("coordinator.rescale",
            "hot cutover ABORTED job_id=" + std::to_string(job.job_id) + " op_id=" + cut.op_id + " (" + reason +
                "); falling back to the replan path at parallelism " + std::to_string(cut.new_parallelism) +
                (early == 0 ? std::string()
                            : "; " + std::to_string(early) + " old subtask(s) had already ended at C, released to "
                                                             "the replan"));
  if (job.rescale_coordinator) {
    // The abort drops the rescale in progress and the new request puts the same target back, so
    // the replan still goes to the parallelism that was asked for.
    job.rescale_coordinator->abort(cut.op_id, reason);
    job.rescale_coordinator->request_rescale(cut.op_id, cut.new_parallelism);
  }
  // These subtasks are off the running lists but their slots are still charged. The list is empty
  // once the rebind has begun, because retiring them released the slots there.
  for (const auto& drained : cut.early_drains) release_task_slot_locked_(job, drained.worker_id, drained.task_key);
  // Checkpoints up to C hold the operator's state under its old subtasks:
  // the replan maps its parents from those, whatever was deployed since.
  for (auto it = job.task_identities.begin(); it != job.task_identities.end();)
    it = it->second.op_id == cut.op_id ? job.task_identities.erase(it) : std::next(it);
  for (const auto& [key, ident] : cut.old_identities) job.task_identities[key] = ident;
  // Both ends of the change are noted even when no drain is started here, so a replan begun
  // elsewhere can still find them.
  job.operator_rescale_targets[cut.op_id] = cut.new_parallelism;
  job.operator_rescale_from[cut.op_id] = cut.old_parallelism;
  wake_trigger_loop_();
  // A job that is ending is not brought back by its cutover's replan.
  if (!drain || job.restarting || job.completed || job.cancel_requested || job.failing) return;
  auto more = begin_rescale_drain_locked_(job, cancels);
  frames.insert(frames.end(), more.begin(), more.end());
}

// The drain path's counterpart to arming: tells the workers hosting the operator to begin, with a
// checkpoint that has already completed. Workers without a reachable session are skipped, and the
// log shows it, for instance as workers=2/3.
void Coordinator::dispatch_begin_rescale_locked_(JobState& job, const std::string& op_id, std::uint64_t checkpoint,
                                                 std::uint32_t new_parallelism, PendingFrames& frames) {
  std::set<std::string> workers;
  for (const auto& [worker, tasks] : job.tasks_by_worker)
    for (const auto& task : tasks)
      if (task_hosts_op(job.task_identities, task.role, task.subtask_idx, op_id)) workers.insert(worker);
  BeginRescaleMsg begin;
  begin.job_id = job.job_id;
  begin.op_id = op_id;
  begin.new_parallelism = new_parallelism;
  begin.cutover_checkpoint = checkpoint;
  const auto frame = std::make_shared<const std::vector<std::byte>>(fenced_frame_(MessageKind::BeginRescale, begin));
  std::size_t queued = 0;
  for (const auto& worker : workers) {
    WorkerConnection* session = reachable_session_locked_(worker);
    if (session == nullptr) continue;
    frames.push_back({session->outbox, frame, false});
    ++queued;
  }
  log::info("coordinator.rescale", "begin rescale dispatched job_id=" + std::to_string(job.job_id) + " op_id=" +
                                       op_id + " target=" + std::to_string(new_parallelism) + " cutover_checkpoint=" +
                                       std::to_string(checkpoint) + " workers=" + std::to_string(queued) + "/" +
                                       std::to_string(workers.size()));
}

// The drain path's deployment: replaces the old subtasks in one step with copies of a template
// task taken from them. It declines while the job is restarting, and does nothing unless the
// operator is in CuttingOver.
void Coordinator::dispatch_cutover_deploy_locked_(JobState& job, const std::string& op_id, PendingFrames& frames) {
  if (!job.rescale_coordinator) return;
  RescaleCoordinator& rescales = *job.rescale_coordinator;
  const std::string id = std::to_string(job.job_id);
  if (job.restarting) {
    log::warn("coordinator.rescale",
              "declining cutover deploy for op '" + op_id + "' of job " + id + ": a replan drain owns this job");
    return;
  }
  const auto status = rescales.status(op_id);
  if (!status || status->state != RescaleState::CuttingOver) return;

  std::vector<std::string> old_keys;
  // The template points into job.tasks, so it has to be used up by the planning before the old
  // tasks are retired.
  const DeploymentTask* template_task = nullptr;
  for (const auto& [key, placed] : job.tasks) {
    if (!task_hosts_op(job.task_identities, placed.second.role, placed.second.subtask_idx, op_id)) continue;
    old_keys.push_back(key);
    if (template_task == nullptr) template_task = &placed.second;
  }
  if (template_task == nullptr) {
    log::warn("coordinator.rescale", "cutover deploy for op '" + op_id + "' has no template task (drain race?)");
    rescales.abort(op_id, "no template task");
    return;
  }
  std::vector<std::pair<std::string, std::uint32_t>> candidates;
  for (const auto& [worker, session] : sessions_) {
    if (session->lost.load(std::memory_order_acquire) || !session->connection) continue;
    if (job.row_layout == 2 && session->protocol_version <= 2) continue;
    // As in the layout check for a hot cutover, slots of the operator's old tasks are credited to
    // the worker, because they are released before the new ones are charged. An overcharged worker
    // starts from 0.
    std::uint32_t free = session->slots_used >= session->slots_total ? 0 : session->slots_total - session->slots_used;
    if (const auto list = job.tasks_by_worker.find(worker); list != job.tasks_by_worker.end()) {
      for (const auto& task : list->second) {
        if (task.role != op_id) continue;
        const auto charged = job.stale_blocks.find(task_key(task.role, task.subtask_idx));
        if (charged == job.stale_blocks.end() || charged->second == session->session_number) ++free;
      }
    }
    candidates.emplace_back(worker, free);
  }
  const CutoverDeployment plan =
      plan_operator_cutover(op_id, status->current_parallelism, status->target_parallelism,
                            status->cutover_checkpoint_id, job.checkpoint.checkpoint_dir, *template_task, old_keys,
                            std::move(candidates));
  if (!plan.ok) {
    log::warn("coordinator.rescale", "cutover deploy planning failed for op '" + op_id + "': " + plan.error);
    rescales.abort(op_id, plan.error);
    return;
  }
  // The old block's first index: keyed parents are job-global indexes of the
  // checkpoint the new subtasks restore from.
  const auto blocks = derive_op_index_blocks(job.task_identities);
  const auto block = blocks.find(op_id);
  const std::uint32_t old_first = block == blocks.end() ? 0 : block->second.first_index;

  for (const auto& key : plan.old_tasks) retire_task_locked_(job, key);

  // Every new subtask takes a job-global index of its own, after every index
  // in use: copies of the template's would collide in state directories and
  // checkpoint participant sets.
  std::uint32_t next_index = 0;
  for (const auto& [key, placed] : job.tasks) next_index = std::max(next_index, placed.second.subtask_idx + 1);
  for (const auto& [key, ident] : job.task_identities)
    if (const auto n = task_key_subtask_index(key)) next_index = std::max(next_index, *n + 1);
  std::map<std::string, std::vector<DeploymentTask>> batches;
  std::uint32_t k = 0;
  for (const auto& [worker, planned] : plan.placements) {
    DeploymentTask task = planned;
    task.subtask_idx = next_index++;
    // The plan counts parents within the operator: parent 1 of an old block starting at 4 becomes
    // index 5. kNoSubtask means no parent and must stay as it is; adding to it would make it look
    // like a real index.
    if (task.keyed_parent_first != kNoSubtask) task.keyed_parent_first += old_first;
    if (!task.extra_config.empty()) {
      try {
        OperatorChainSpec chain = OperatorChainSpec::from_json(task.extra_config);
        // The chain JSON carries its own copy of the position, so the job-wide index and the
        // number within the operator are both rewritten there to agree with the task.
        chain.subtask_idx = task.subtask_idx;
        chain.subtask_idx_in_op = k;
        task.extra_config = chain.to_json();
      } catch (const std::exception&) {
        // Not a chain: the task's own fields say where it is.
      }
    }
    const std::string key = task_key(task.role, task.subtask_idx);
    job.tasks[key] = {worker, task};
    job.task_identities[key] = {op_id, k};
    job.placements_by_worker[worker].emplace_back(task.role, task.subtask_idx);
    const auto s = sessions_.find(worker);
    job.stale_blocks[key] = s == sessions_.end() ? 0 : s->second->session_number;
    job.tasks_by_worker[worker].push_back(task);
    ++job.tasks_total;
    ++job.listening_expected;
    // The move comes last, after the books above have taken their copies of the task.
    batches[worker].push_back(std::move(task));
    ++k;
  }
  ++job.run_attempt;
  metrics::orch::rescale_cutover_deploy();
  log::info("coordinator.rescale", "cutover deploy job_id=" + id + " op_id=" + op_id + " new_parallelism=" +
                                       std::to_string(status->target_parallelism) + " cutover_checkpoint=" +
                                       std::to_string(status->cutover_checkpoint_id));
  std::size_t stamped = 0;
  for (auto& [worker, tasks] : batches) {
    WorkerConnection* session = reachable_session_locked_(worker);
    if (session == nullptr) continue;
    charge_slots_locked_(*session, static_cast<std::uint32_t>(tasks.size()));
    frames.push_back(cutover_deploy_locked_(job, *session, std::move(tasks), status->cutover_checkpoint_id, stamped));
  }
}

// Looks at the cutovers of all jobs and aborts those whose current phase has run past its
// deadline. This is what ends a wait for a message that does not come, such as an acknowledgement
// from an unreachable worker.
void Coordinator::abort_overdue_hot_cutovers_locked_(PendingFrames& frames, CancelList& cancels) {
  const auto now = Clock::now();
  for (auto& [id, state] : jobs_) {
    JobState& job = *state;
    if (!job.hot_cutover || job.hot_cutover->phase_deadline >= now) continue;
    abort_hot_cutover_locked_(job, "phase timed out (phase " + std::to_string(job.hot_cutover->phase) + ")", frames,
                              cancels);
  }
}

void Coordinator::abort_hot_cutovers_of_worker_locked_(const std::string& worker_id, const std::string& cause,
                                                       PendingFrames& frames, CancelList& cancels) {
  for (auto& [id, state] : jobs_) {
    JobState& job = *state;
    if (!job.hot_cutover) continue;
    // The worker matters if it holds tasks of the job, still has running placements there, or owes
    // an arm acknowledgement. Cutovers of jobs that do not touch it carry on.
    const bool hosts = job.tasks_by_worker.count(worker_id) > 0 || job.placements_by_worker.count(worker_id) > 0 ||
                       job.hot_cutover->awaited_arm_workers.count(worker_id) > 0;
    if (!hosts) continue;
    abort_hot_cutover_locked_(job, "worker '" + worker_id + "' lost mid-cutover (" + cause + ")", frames, cancels);
  }
}

}  // namespace rivul::cluster
