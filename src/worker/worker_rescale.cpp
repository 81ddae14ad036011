// The worker's side of a rescale: what subtasks register while their graphs
// are built (drain hooks, arm hooks, the cutover gates of their hash
// groups, the rebindable inputs of their unions), and the three coordinator
// frames that drive them. BeginRescale drains (checkpoint 0) or arms and
// acknowledges with counts; CutoverRebind binds a listener per new upstream
// subtask and reports it; CutoverPeerUpdate swaps output groups to their
// new peers on a thread of its own, since a swap may wait as long as the
// cutover hold bound, far longer than the coordinator's lease.

#include <system_error>

#include "control/command_messages.h"
#include "control/message_codec.h"
#include "control/worker_messages.h"
#include "logging/logging.h"
#include "runtime/cutover_gate.h"
#include "worker/worker.h"

namespace rivul::cluster {

namespace {

// Returns a copy, so a caller can look up under mutex_ and then run the hooks without it. An
// unknown job or key gives an empty list, and find() leaves no empty entry behind in the map.
template <typename V>
std::vector<V> entries_of(const std::unordered_map<std::uint64_t, std::unordered_map<std::string, std::vector<V>>>& map,
                          std::uint64_t job_id, const std::string& key) {
  const auto job = map.find(job_id);
  if (job == map.end()) return {};
  const auto it = job->second.find(key);
  return it == job->second.end() ? std::vector<V>{} : it->second;
}

}  // namespace

// Files every hook under every key, so a frame naming any one of the keys' op ids reaches it: 2
// keys and 3 hooks make 6 entries. The owner is stored with each entry.
void Worker::register_rescale_hooks_(std::uint64_t job_id, const std::vector<std::string>& keys, Owner owner,
                                     const std::vector<std::function<void(std::uint32_t)>>& hooks) {
  std::lock_guard lock(mutex_);
  for (const std::string& key : keys) {
    auto& list = rescale_hooks_[job_id][key];
    for (const auto& hook : hooks) list.push_back(RescaleHook{owner, hook});
  }
}

// Same filing as register_rescale_hooks_, but these hooks receive the cutover checkpoint's id,
// where the rescale hooks receive the new parallelism.
void Worker::register_cutover_arm_hooks_(std::uint64_t job_id, const std::vector<std::string>& keys, Owner owner,
                                         const std::vector<std::function<void(std::uint64_t)>>& hooks) {
  std::lock_guard lock(mutex_);
  for (const std::string& key : keys) {
    auto& list = cutover_arm_hooks_[job_id][key];
    for (const auto& hook : hooks) list.push_back(ArmHook{owner, hook});
  }
}

void Worker::register_group_cutover_(std::uint64_t job_id, const std::string& role, std::uint32_t subtask_index,
                                     Owner owner, RunnerContext::GroupCutoverHooks hooks) {
  // Without a downstream op id no frame could address the group, and without a gate there is
  // nothing to arm, so such a registration is dropped without an error.
  if (hooks.downstream_op_id.empty() || !hooks.gate) return;
  // Copied out before hooks is moved into the registered entry at the end.
  const std::string key = hooks.downstream_op_id;
  std::lock_guard lock(mutex_);
  // The first arming wins; checkpoint 0 arms nothing.
  cutover_arm_hooks_[job_id][key].push_back(
      ArmHook{owner, [gate = hooks.gate](std::uint64_t checkpoint) { gate->arm(checkpoint); }});
  // Stored under the same lock as the gate's arm hook, so BeginRescale sees both or neither and
  // its counts agree with what it arms.
  group_cutovers_[job_id][key].push_back(RegisteredGroupCutover{role, subtask_index, std::move(hooks), owner});
}

void Worker::register_input_rebind_(std::uint64_t job_id, const std::string& role, std::uint32_t subtask_index,
                                    Owner owner, RunnerContext::InputRebindHooks hooks) {
  if (hooks.upstream_op_id.empty() || !hooks.bind_new_input) return;
  const std::string key = hooks.upstream_op_id;
  std::lock_guard lock(mutex_);
  // The arm function is optional. A rebind without one is still registered, so armed_rebinds can
  // be higher than the number of arm hooks these rebinds add.
  if (hooks.arm) {
    cutover_arm_hooks_[job_id][key].push_back(ArmHook{owner, [arm = hooks.arm](std::uint64_t) { arm(); }});
  }
  input_rebinds_[job_id][key].push_back(RegisteredInputRebind{role, subtask_index, std::move(hooks), owner});
}

// Counts list entries, not subtasks. A group cutover adds 2, its arm hook and itself, and a hook
// filed under 3 keys adds 3.
std::size_t Worker::registration_count(std::uint64_t job_id) const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  const auto add = [&](const auto& map) {
    const auto job = map.find(job_id);
    if (job == map.end()) return;
    for (const auto& [key, list] : job->second) count += list.size();
  };
  add(rescale_hooks_);
  add(cutover_arm_hooks_);
  add(group_cutovers_);
  add(input_rebinds_);
  return count;
}

void Worker::handle_begin_rescale_(MessageReader& reader) {
  const BeginRescaleMsg msg = decode_begin_rescale(reader);
  if (!accept_epoch_(msg.epoch, "BeginRescale")) return;

  // Checkpoint 0 selects the plain drain: the hooks get the new parallelism and no acknowledgement
  // is sent.
  if (msg.cutover_checkpoint == 0) {
    std::vector<RescaleHook> hooks;
    {
      std::lock_guard lock(mutex_);
      hooks = entries_of(rescale_hooks_, msg.job_id, msg.op_id);
    }
    for (const RescaleHook& hook : hooks) {
      // Each hook has its own try, so one that throws does not keep the rest from draining.
      try {
        if (hook.fn) hook.fn(msg.new_parallelism);
      } catch (...) {
      }
    }
    return;
  }

  std::vector<ArmHook> hooks;
  BeginRescaleAckMsg ack;
  ack.job_id = msg.job_id;
  ack.op_id = msg.op_id;
  ack.worker_id = worker_id_;
  {
    // One lock covers the three lookups, so the hooks and both counts describe the same moment. It
    // is released before the hooks run.
    std::lock_guard lock(mutex_);
    hooks = entries_of(cutover_arm_hooks_, msg.job_id, msg.op_id);
    ack.armed_groups = static_cast<std::uint32_t>(entries_of(group_cutovers_, msg.job_id, msg.op_id).size());
    ack.armed_rebinds = static_cast<std::uint32_t>(entries_of(input_rebinds_, msg.job_id, msg.op_id).size());
  }
  for (const ArmHook& hook : hooks) {
    // The count goes up only after the hook returns, so one that throws is left out of
    // armed_callbacks while the later ones still run.
    try {
      if (hook.fn) hook.fn(msg.cutover_checkpoint);
      ++ack.armed_callbacks;
    } catch (...) {
    }
  }
  // Sent after the hooks, so the counts report finished work. A failed send undoes nothing: what
  // was armed stays armed.
  if (!send_frame_(encode_frame(MessageKind::BeginRescaleAck, ack))) {
    log::warn("worker.rescale", "armed for cutover but could not report it (BeginRescaleAck send failed) for job " +
                                    std::to_string(msg.job_id));
  }
}

void Worker::handle_cutover_rebind_(MessageReader& reader) {
  const CutoverRebindMsg msg = decode_cutover_rebind(reader);
  if (!accept_epoch_(msg.epoch, "CutoverRebind")) return;
  std::vector<RegisteredInputRebind> entries;
  {
    std::lock_guard lock(mutex_);
    entries = entries_of(input_rebinds_, msg.job_id, msg.op_id);
  }
  std::size_t bound_total = 0;
  for (const RegisteredInputRebind& entry : entries) {
    // One frame per registered input, with a port for each upstream index that could be bound. Two
    // inputs and indexes 4 and 5 give 2 frames of 2 ports each, and bound_total 4.
    SubtaskListeningMsg listening;
    listening.job_id = msg.job_id;
    listening.worker_id = worker_id_;
    listening.role = entry.role;
    listening.subtask_index = entry.subtask_index;
    listening.host = data_host_;
    for (const std::uint32_t upstream : msg.subtask_indexes) {
      // A failure costs only this upstream's port; the other indexes are still bound and reported.
      try {
        RunnerContext::BoundNewInput bound = entry.hooks.bind_new_input(upstream);
        {
          // The pump thread starts and is stored with its cancel function under one lock, so
          // whoever takes mutex_ finds a running pump together with the means to stop it.
          std::lock_guard lock(mutex_);
          RebindPump pump;
          pump.cancel = bound.stop;
          pump.thread = std::thread(bound.pump);
          rebind_pumps_[msg.job_id].push_back(std::move(pump));
        }
        // Added only once the pump thread has started, so a port whose thread could not be created
        // is not reported.
        listening.ports.push_back({msg.role, upstream, bound.port, bound.token});
        ++bound_total;
      } catch (const std::exception& e) {
        log::warn("worker.rescale", "cutover rebind failed to bind a listener for upstream idx " +
                                        std::to_string(upstream) + " of op '" + msg.op_id + "': " + e.what());
      }
    }
    if (!listening.ports.empty() && !send_frame_(encode_frame(MessageKind::SubtaskListening, listening))) {
      log::warn("worker.rescale",
                "cutover rebind bound listeners but could not report them (SubtaskListening send failed) for job " +
                    std::to_string(msg.job_id));
    }
  }
  log::info("worker.rescale", "cutover rebind job_id=" + std::to_string(msg.job_id) + " op_id=" + msg.op_id +
                                  " tasks=" + std::to_string(entries.size()) +
                                  " listeners_bound=" + std::to_string(bound_total));
}

void Worker::handle_cutover_peer_update_(MessageReader& reader) {
  CutoverPeerUpdateMsg msg = decode_cutover_peer_update(reader);
  if (!accept_epoch_(msg.epoch, "CutoverPeerUpdate")) return;

  // Holds its own copies of the peers and the swap function, so the thread needs neither the lock
  // nor the registration lists.
  struct Swap {
    TaskPeers target;
    std::function<bool(const std::vector<PeerAddress>&)> swap_peers;
  };
  std::vector<Swap> swaps;
  std::size_t registered = 0;
  {
    std::lock_guard lock(mutex_);
    const std::vector<RegisteredGroupCutover> entries = entries_of(group_cutovers_, msg.job_id, msg.op_id);
    registered = entries.size();
    // Role and subtask index together pick the group. A task that matches no entry produces no
    // swap and shows up only as a difference between the counts in the final log line.
    for (const TaskPeers& target : msg.tasks) {
      for (const RegisteredGroupCutover& entry : entries)
        if (entry.role == target.role && entry.subtask_index == target.subtask_index)
          swaps.push_back(Swap{target, entry.hooks.swap_peers});
    }
    // Each update first collects the threads of earlier ones, which keeps swap_threads_ from
    // growing with every finished swap.
    reap_finished_swap_threads_locked_();
  }

  auto done = std::make_shared<std::atomic<bool>>(false);
  const std::string job_text = std::to_string(msg.job_id);
  const std::size_t addressed = msg.tasks.size();
  // Captures values only, not the worker, so the body takes no mutex_ and can be joined by a
  // caller that holds it.
  auto body = [swaps = std::move(swaps), op = msg.op_id, job_text, registered, addressed, done] {
    std::size_t applied = 0;
    for (const Swap& swap : swaps) {
      const std::string what = "cutover peer swap failed for op '" + op + "' task " + swap.target.role + ":" +
                               std::to_string(swap.target.subtask_index) + " of job " + job_text + ": ";
      try {
        // Counts only swaps that return true; an empty function or a false result leaves applied
        // behind swaps.size() in the log.
        if (swap.swap_peers && swap.swap_peers(swap.target.peers)) ++applied;
      } catch (const std::exception& e) {
        log::warn("worker.rescale", what + e.what());
      } catch (...) {
        log::warn("worker.rescale", what + "unknown exception");
      }
    }
    log::info("worker.rescale", "cutover peer update applied job_id=" + job_text + " op_id=" + op +
                                    " groups=" + std::to_string(applied) + "/" + std::to_string(swaps.size()) +
                                    " (registered=" + std::to_string(registered) +
                                    ", addressed=" + std::to_string(addressed) + ")");
    // Must remain the last step: once the flag is seen, the reaper joins under mutex_ and expects
    // the thread to be about to return.
    done->store(true, std::memory_order_release);
  };
  std::thread thread;
  try {
    // The body is passed as a copy. Moving it would leave the fallback below with an emptied swap
    // list when the thread cannot be created.
    thread = std::thread(body);
  } catch (const std::system_error& e) {
    log::warn("worker.rescale", "cutover peer update of job " + job_text + " runs on the control-frame reader: " +
                                    "no thread for it (" + e.what() + ")");
    body();
    return;
  }
  std::lock_guard lock(mutex_);
  // The body may already have finished here. Its flag is then set, and the next reap collects the
  // thread.
  swap_threads_.push_back(SwapThread{std::move(thread), std::move(done)});
}

// The caller must hold mutex_. Only threads whose flag is set are joined, so a swap still waiting
// does not block the caller.
void Worker::reap_finished_swap_threads_locked_() {
  std::erase_if(swap_threads_, [](SwapThread& t) {
    if (!t.done->load(std::memory_order_acquire)) return false;
    // The join has to come before the entry is erased, because destroying a joinable std::thread
    // ends the process.
    if (t.thread.joinable()) t.thread.join();
    return true;
  });
}

}  // namespace rivul::cluster
