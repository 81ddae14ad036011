// Deployment on the worker: a Deploy's plugins into the job's own
// registries behind the host's trust policy, one task thread per deployed
// subtask with its SubtaskFinished report, the wait for peer addresses, and
// StopSubtasks. Everything a subtask registered goes with its task thread.

#include <chrono>
#include <cstdlib>
#include <thread>

#include "plugin/job_bundle.h"
#include "cluster/job_graph.h"
#include "cluster/job_planner.h"
#include "plugin/function_module_trust.h"
#include "plugin/plugin_cache.h"
#include "plugin/plugin_loader.h"
#include "control/command_messages.h"
#include "control/message_codec.h"
#include "control/worker_messages.h"
#include "core/base64.h"
#include "core/permanent_error.h"
#include "logging/logging.h"
#include "metrics/cluster_metrics.h"
#include "metrics/metrics_registry.h"
#include "plugin/plugin.h"
#include "plugin/subtask_run.h"
#include "runtime/base/deferred_release.h"
#include "expr/udf_language_registry.h"
#include "state/checkpoint_integrity.h"
#include "worker/worker.h"

namespace rivul::cluster {

namespace {

constexpr char kGateRefusals[] = "rivul_worker_plugin_gate_refusals_total";

// The loader's refusals that a redeploy cannot overcome: a library built
// for another engine, target or toolchain, or one the host does not trust.
bool is_gate_refusal(PluginLoadFailure failure) {
  return failure == PluginLoadFailure::abi_mismatch || failure == PluginLoadFailure::triple_mismatch ||
         failure == PluginLoadFailure::toolchain_mismatch || failure == PluginLoadFailure::not_allowed;
}

// A test hook: RIVUL_TEST_DELAY_ERROR_FINISH_MS's leading decimal number.
std::uint64_t error_finish_delay_ms() {
  const char* text = std::getenv("RIVUL_TEST_DELAY_ERROR_FINISH_MS");
  std::uint64_t ms = 0;
  for (; text != nullptr && *text >= '0' && *text <= '9'; ++text) {
    ms = ms * 10 + static_cast<std::uint64_t>(*text - '0');
    if (ms > 86'400'000) return 86'400'000;  // a day is delay enough for any test
  }
  return ms;
}

// Registers the job's user-defined functions with their languages.
void register_udfs(const std::string& packed) {
  if (packed.empty()) return;
  for (const UdfSpec& spec : unpack_udf_specs(packed)) {
    UdfLanguageRegistry::FunctionDecl decl;
    decl.name = spec.name;
    decl.param_names = spec.arg_names;
    for (const std::string& type : spec.arg_types) decl.param_types.push_back(udf_type_from_wire_name(type));
    if (!spec.return_type.empty()) decl.return_type = udf_type_from_wire_name(spec.return_type);
    decl.definitions = spec.definitions;
    if (!spec.module_b64.empty()) {
      const auto module = base64_decode(spec.module_b64);
      if (!module) throw std::runtime_error("UDF deploy: invalid base64 module payload for '" + spec.name + "'");
      decl.module.assign(reinterpret_cast<const std::uint8_t*>(module->data()),
                         reinterpret_cast<const std::uint8_t*>(module->data()) + module->size());
    }
    decl.is_aggregate = spec.kind == "aggregate";
    plugin::check_function_module(spec.name, spec.language, decl.module);
    UdfLanguageRegistry::global().load(spec.language, decl);
  }
}

std::string whole_seconds_since(std::chrono::steady_clock::time_point start) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

void Worker::handle_deploy_(MessageReader& reader) {
  DeployMsg msg = decode_deploy(reader);
  if (!accept_epoch_(msg.epoch, "Deploy")) return;
  const std::string job_text = std::to_string(msg.job_id);

  JobBundle* bundle = nullptr;
  {
    std::lock_guard lock(mutex_);
    cancelled_jobs_.erase(msg.job_id);
    auto& slot = bundles_[msg.job_id];
    if (!slot) slot = std::make_unique<JobBundle>();
    bundle = slot.get();  // never removed while the worker lives
  }

  // Plugins register into the job's registries only, each library passing
  // the host's trust policy as a client's does on the coordinator.
  plugin::PluginRegistry registry(&bundle->types, &bundle->runners, &bundle->selectors, &bundle->key_extractors,
                                  &bundle->side_outputs, &bundle->operators, &bundle->dag_builders);
  std::string failure;
  PluginLoadFailure failure_kind = PluginLoadFailure::none;
  for (const PluginBinary& binary : msg.plugins) {
    const std::string named = "plugin '" + binary.name + "'";
    try {
      PluginBinary read_back;
      const PluginBinary* sent = &binary;
      if (binary.bytes.empty() && !binary.content_hash.empty()) {
        const std::string path = find_plugin_in_cache(binary.content_hash, {});
        if (path.empty()) {
          failure = named + ": hash-only reference " + binary.content_hash +
                    " is not in this worker's cache - the coordinator believed it was already delivered";
          break;
        }
        read_back = make_plugin_binary_from_file(path, binary.name);
        sent = &read_back;
      }
      PluginLoadResult result = PluginLoader::default_instance().load_sent_into(*sent, registry);
      if (!result.ok) {
        failure = named + ": " + result.error;
        failure_kind = result.failure;
        break;
      }
      std::lock_guard lock(mutex_);
      bundle->plugins.push_back(std::move(result.plugin));
    } catch (const std::exception& e) {
      failure = named + ": " + e.what();
      failure_kind = PluginLoadFailure::none;
      break;
    }
  }

  if (!failure.empty()) {
    const bool gate = is_gate_refusal(failure_kind);
    if (gate) {
      MetricsRegistry::global().counter(kGateRefusals).inc();
      log::error("worker.plugin", "deploy refused by the plugin ABI gate (job " + job_text + "): " + failure);
    }
    for (const DeploymentTask& task : msg.tasks)
      send_subtask_finished_(msg.job_id, task.role, task.subtask_idx, true, failure, gate, false);
    return;
  }

  auto run = std::make_shared<RunFields>();
  run->checkpoint_dir = msg.checkpoint_dir;
  run->restore_from_dir = msg.restore_from_dir;
  run->restore_checkpoint_id = msg.restore_checkpoint_id;
  run->generation = msg.generation;
  run->restore_generation = msg.restore_generation;
  run->unaligned_checkpoints = msg.unaligned_checkpoints;
  run->adaptive_checkpoints = msg.adaptive_checkpoints;
  run->state_versions = msg.state_versions;

  std::vector<TaskStart> starts;
  starts.reserve(msg.tasks.size());
  {
    std::lock_guard lock(mutex_);
    active_tasks_ += msg.tasks.size();
    deployed_any_ = true;
    for (DeploymentTask& task : msg.tasks) {
      auto fresh = std::make_shared<PendingTask>();
      auto& slot = pending_tasks_[PendingKey{msg.job_id, task.role, task.subtask_idx}];
      if (slot) {
        // The replaced entry's waiter gets no peers: PeerUpdate, CancelJob
        // and stop reach only the new entry from now on.
        slot->cancelled = true;
        slot->cv.notify_all();
      }
      slot = fresh;
      TaskStart start;
      start.job_id = msg.job_id;
      start.task = std::make_shared<const DeploymentTask>(std::move(task));
      start.run = run;
      start.udf_specs = msg.udf_specs;
      start.pending = std::move(fresh);
      start.owner = next_owner_++;
      starts.push_back(std::move(start));
    }
    latest_triggers_.erase(msg.job_id);  // a trigger of the run before is not this run's
    JobCheckpointState& state = job_checkpoints_[msg.job_id];
    state = JobCheckpointState{};
    state.checkpoint_dir = msg.checkpoint_dir;
    state.restore_from_dir = msg.restore_from_dir;
    state.restore_checkpoint_id = msg.restore_checkpoint_id;
    state.generation = msg.generation;
    state.restore_generation = msg.restore_generation;
    state.state_backend_uri = msg.state_backend_uri;
    state.capture_dir = msg.capture_dir;
    state.capture_records = msg.capture_records;
    state.run_checkpoint_floor = msg.run_checkpoint_floor;
  }

  for (std::size_t i = 0; i < starts.size(); ++i) {
    {
      std::lock_guard lock(mutex_);
      reap_finished_task_threads_locked_();
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
    try {
      thread = std::thread([this, start = starts[i], done] {
        // Set and told under the lock: a stop that found the thread still
        // running waits on tasks_cv_ and must not miss the end.
        struct MarkDone {
          Worker& worker;
          std::atomic<bool>& done;
          ~MarkDone() {
            std::lock_guard lock(worker.mutex_);
            done.store(true, std::memory_order_release);
            worker.tasks_cv_.notify_all();
          }
        } mark{*this, *done};
        try {
          run_task_(start);
        } catch (...) {
          // Only the report could throw here (out of memory); the slot and
          // the pending entry are the coordinator's to reclaim.
        }
      });
    } catch (const std::exception& e) {
      abandon_unstarted_tasks_(starts, i, e.what());
      return;
    }
    std::lock_guard lock(mutex_);
    task_threads_.push_back(
        TaskThread{std::move(thread), std::move(done), starts[i].job_id, starts[i].task->role, starts[i].task->subtask_idx});
  }
}

void Worker::abandon_unstarted_tasks_(const std::vector<TaskStart>& starts, std::size_t first,
                                      const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    active_tasks_ -= starts.size() - first;
    for (std::size_t i = first; i < starts.size(); ++i) {
      const TaskStart& start = starts[i];
      const auto it = pending_tasks_.find(PendingKey{start.job_id, start.task->role, start.task->subtask_idx});
      if (it != pending_tasks_.end() && it->second == start.pending) pending_tasks_.erase(it);
    }
  }
  for (std::size_t i = first; i < starts.size(); ++i) {
    const TaskStart& start = starts[i];
    log::error("worker.task", "job_id=" + std::to_string(start.job_id) + " " + start.task->role + "[" +
                                  std::to_string(start.task->subtask_idx) +
                                  "] could not start a task thread: " + reason);
    send_subtask_finished_(start.job_id, start.task->role, start.task->subtask_idx, true,
                           "could not start a task thread: " + reason, false, false);
  }
  tasks_cv_.notify_all();
}

void Worker::run_task_(const TaskStart& start) {
  const DeploymentTask& task = *start.task;
  metrics::worker::subtask_started();
  const auto started = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    ++job_task_counts_[start.job_id];
  }

  // What the subtask's operators leave when they close: freed after the
  // report, so that the job's end does not wait for it.
  const auto deferred_release = std::make_shared<DeferredRelease>();
  bool failed = false;
  std::string error;
  bool fatal = false;
  bool transport_failure = false;
  try {
    register_udfs(start.udf_specs);
    if (task.role == kPlannedTaskRole) {
      run_generic_subtask_(start.job_id, task, *start.run, start.pending, start.owner, deferred_release);
    } else if (const auto it = roles_.find(task.role); it != roles_.end()) {
      it->second(task);
    } else {
      failed = true;
      error = "no handler registered for role '" + task.role + "'";
    }
  } catch (const state::RestoreRefusal& e) {
    failed = true;
    error = e.what();
    fatal = true;
  } catch (const PermanentError& e) {
    failed = true;
    error = e.what();
    fatal = true;
  } catch (const plugin::detail::TransportOnlyFailure& e) {
    failed = true;
    error = e.what();
    transport_failure = true;
  } catch (const std::exception& e) {
    failed = true;
    error = e.what();
  } catch (...) {
    failed = true;
    error = "unknown exception";
  }
  if (!failed) {
    metrics::worker::subtask_completed_ok();
  } else {
    metrics::worker::subtask_failed();
    if (const std::uint64_t delay = error_finish_delay_ms(); delay >= 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }

  std::string line = "job_id=" + std::to_string(start.job_id) + " " + task.role + "[" +
                     std::to_string(task.subtask_idx) + "] exited after " + whole_seconds_since(started) +
                     "s had_error=" + (failed ? "true" : "false");
  if (!error.empty()) line += " error=" + error;
  log::info("worker.task", line);

  {
    std::lock_guard lock(mutex_);
    forget_owner_locked_(start.job_id, start.owner);
    const auto count = job_task_counts_.find(start.job_id);
    if (count != job_task_counts_.end() && --count->second == 0) {
      job_task_counts_.erase(count);
      rescale_hooks_.erase(start.job_id);
      cutover_arm_hooks_.erase(start.job_id);
      group_cutovers_.erase(start.job_id);
      input_rebinds_.erase(start.job_id);
    }
  }
  send_subtask_finished_(start.job_id, task.role, task.subtask_idx, failed, error, fatal, transport_failure);
  {
    std::lock_guard lock(mutex_);
    --active_tasks_;
    const auto it = pending_tasks_.find(PendingKey{start.job_id, task.role, task.subtask_idx});
    if (it != pending_tasks_.end() && it->second == start.pending) pending_tasks_.erase(it);
  }
  tasks_cv_.notify_all();
  deferred_release->release();
}

void Worker::send_subtask_finished_(std::uint64_t job_id, const std::string& role, std::uint32_t subtask_index,
                                    bool failed, const std::string& error, bool fatal, bool transport_failure) {
  SubtaskFinishedMsg msg;
  msg.job_id = job_id;
  msg.worker_id = worker_id_;
  msg.role = role;
  msg.subtask_index = subtask_index;
  msg.had_error = failed;
  msg.error = error;
  msg.fatal = fatal;
  msg.transport_only = transport_failure;
  (void)send_frame_(encode_frame(MessageKind::SubtaskFinished, msg));
}

void Worker::forget_owner_locked_(std::uint64_t job_id, Owner owner) {
  const auto owned_by = [owner](const auto& entry) { return entry.owner == owner; };

  // Per subtask index: one entry, or a list of callbacks.
  const auto drop_single = [&](auto& map) {
    const auto job = map.find(job_id);
    if (job == map.end()) return;
    std::erase_if(job->second, [&](const auto& entry) { return entry.second.owner == owner; });
    if (job->second.empty()) map.erase(job);
  };
  const auto drop_lists = [&](auto& map) {
    const auto job = map.find(job_id);
    if (job == map.end()) return;
    for (auto& [index, list] : job->second) std::erase_if(list, owned_by);
    std::erase_if(job->second, [](const auto& entry) { return entry.second.empty(); });
    if (job->second.empty()) map.erase(job);
  };
  // Per operator key: lists of registrations.
  const auto drop_keyed = [&](auto& map, const auto& on_drop) {
    const auto job = map.find(job_id);
    if (job == map.end()) return;
    for (auto& [key, list] : job->second) {
      for (const auto& entry : list)
        if (entry.owner == owner) on_drop(entry);
      std::erase_if(list, owned_by);
    }
    std::erase_if(job->second, [](const auto& entry) { return entry.second.empty(); });
    if (job->second.empty()) map.erase(job);
  };
  const auto nothing = [](const auto&) {};

  drop_single(cancel_tokens_);
  drop_single(injectors_);
  drop_lists(commit_callbacks_);
  drop_single(state_backends_);
  drop_lists(abort_callbacks_);
  drop_keyed(rescale_hooks_, nothing);
  drop_keyed(cutover_arm_hooks_, nothing);
  // A swap that still waits on the group's gate ends now: the branches it
  // waits for went with the subtask.
  drop_keyed(group_cutovers_, [](const RegisteredGroupCutover& entry) {
    if (entry.hooks.gate) entry.hooks.gate->abort();
  });
  drop_keyed(input_rebinds_, nothing);
  if (const auto hooks = source_stop_hooks_.find(job_id); hooks != source_stop_hooks_.end()) {
    std::erase_if(hooks->second, owned_by);
    if (hooks->second.empty()) source_stop_hooks_.erase(hooks);
  }
}

void Worker::reap_finished_task_threads_locked_() {
  std::erase_if(task_threads_, [](TaskThread& t) {
    if (!t.done->load(std::memory_order_acquire)) return false;
    if (t.thread.joinable()) t.thread.join();
    return true;
  });
}

void Worker::handle_peer_update_(MessageReader& reader) {
  const PeerUpdateMsg msg = decode_peer_update(reader);
  if (!accept_epoch_(msg.epoch, "PeerUpdate")) return;
  std::lock_guard lock(mutex_);
  for (const TaskPeers& entry : msg.tasks) {
    const auto it = pending_tasks_.find(PendingKey{msg.job_id, entry.role, entry.subtask_index});
    if (it == pending_tasks_.end()) continue;
    it->second->peers = entry.peers;
    it->second->ready = true;
    it->second->cv.notify_all();
  }
  // One PeerUpdate releases every subtask of the job here: one the
  // coordinator did not list has no peers to wait for.
  for (auto& [key, task] : pending_tasks_) {
    if (std::get<0>(key) != msg.job_id || task->ready || task->cancelled) continue;
    task->ready = true;
    task->cv.notify_all();
  }
}

std::optional<Worker::ResolvedPeers> Worker::await_peer_update_(const std::shared_ptr<PendingTask>& pending) {
  if (!pending) return std::nullopt;
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + config_.peer_update_timeout;
  const auto settled = [&] { return pending->ready || pending->cancelled || stopping_.load(); };
  if (!pending->cv.wait_until(lock, deadline, settled)) return std::nullopt;
  if (pending->cancelled || stopping_.load()) return std::nullopt;
  return ResolvedPeers{pending->peers};
}

void Worker::handle_stop_subtasks_(MessageReader& reader) {
  const StopSubtasksMsg msg = decode_stop_subtasks(reader);
  if (!accept_epoch_(msg.epoch, "StopSubtasks")) return;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = source_stop_hooks_.find(msg.job_id); it != source_stop_hooks_.end())
      for (const StopHook& hook : it->second) hooks.push_back(hook.fn);
  }
  log::info("worker.stop", "job_id=" + std::to_string(msg.job_id) + ": stopping " + std::to_string(hooks.size()) +
                               " source subtask(s); each will run its end-of-input path and take a final checkpoint");
  for (const auto& hook : hooks) {
    try {
      if (hook) hook();
    } catch (...) {
    }
  }
}

}  // namespace rivul::cluster
