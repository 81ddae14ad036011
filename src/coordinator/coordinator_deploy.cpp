// Deployment: a planned job is placed on workers with free slots, enters the
// job table, and each hosting worker gets one Deploy frame. Also the slot
// bookkeeping of worker sessions and the plugins a Deploy carries.

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <random>

#include "core/clock_ms.h"
#include "control/outbox.h"
#include "coordinator/coordinator.h"
#include "coordinator/checkpoint_ids.h"
#include "coordinator/job_state.h"
#include "coordinator/placement.h"
#include "coordinator/restore_layout.h"
#include "coordinator/restore_preflight.h"
#include "coordinator/row_layout.h"
#include "coordinator/worker_session.h"
#include "events/event_bus.h"
#include "logging/logging.h"
#include "metrics/cluster_metrics.h"
#include "plugin/job_bundle.h"

namespace rivul::cluster {

namespace {

// "epoch<epoch>-" and 32 lowercase hexadecimal digits: the claimant written
// beside every checkpoint id a run records.
std::string make_run_token(std::uint64_t epoch) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random("/dev/urandom");
  std::string token = "epoch" + std::to_string(epoch) + "-";
  for (int i = 0; i < 4; ++i) {
    std::uint32_t value = random();
    for (int d = 0; d < 8; ++d, value >>= 4) token.push_back(kHex[value & 0xF]);
  }
  return token;
}

struct TaskLocation {
  std::string worker;
  std::uint16_t port = 0;
};

}  // namespace

// The largest N of the directories "v<N>" in `dir`; 1 when below 2 or none.
std::uint32_t highest_generation_in(const std::string& dir) {
  std::uint32_t highest = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 1;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() < 2 || name[0] != 'v') continue;
    std::uint64_t n = 0;
    bool digits = true;
    for (std::size_t i = 1; i < name.size() && digits; ++i) {
      const char c = name[i];
      digits = c >= '0' && c <= '9';
      if (digits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
      if (n > 0xFFFFFFFFull) digits = false;
    }
    if (!digits) continue;
    struct stat st {};
    if (::stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    highest = std::max(highest, static_cast<std::uint32_t>(n));
  }
  ::closedir(d);
  return highest < 2 ? 1 : highest;
}

std::string task_key(std::string_view role, std::uint32_t subtask_index) {
  std::string key(role);
  key += ':';
  key += std::to_string(subtask_index);
  return key;
}

DeploymentTask without_restore_parents(DeploymentTask task) {
  task.keyed_parent_first = kNoSubtask;
  task.keyed_parent_count = 1;
  task.operator_parent_first = kNoSubtask;
  task.operator_parent_count = 1;
  return task;
}

Coordinator::JobState::JobState() : triggered_record(std::make_shared<TriggeredRecord>()) {}
Coordinator::JobState::~JobState() = default;
Coordinator::JobState::JobState(JobState&&) noexcept = default;
Coordinator::JobState& Coordinator::JobState::operator=(JobState&&) noexcept = default;

std::string Coordinator::run_base_key(std::uint64_t job) { return "_jobs/" + std::to_string(job) + "/run-base"; }

std::string Coordinator::finished_marker_key(std::uint64_t job) {
  return "_jobs/" + std::to_string(job) + "/FINISHED";
}

std::uint64_t Coordinator::allocate_job_id_(std::uint64_t persisted_id) {
  if (persisted_id == 0) return next_job_id_++;
  // Never another id: the job's manifest, checkpoints and history are all
  // under this one. New jobs are numbered above the HA directory's ids, so
  // only another attempt at the same job can hold it.
  if (jobs_.count(persisted_id) != 0)
    throw std::runtime_error("job_id=" + std::to_string(persisted_id) + " is running in this coordinator already");
  if (persisted_id >= next_job_id_) next_job_id_ = persisted_id + 1;
  return persisted_id;
}

void Coordinator::charge_slots_locked_(WorkerConnection& session, std::uint32_t count) {
  session.slots_used += count;
  if (!session.slot_gauges_settled) metrics::coordinator::slots_charged(count);
}

void Coordinator::release_slots_locked_(WorkerConnection& session, std::uint32_t count) {
  count = std::min(count, session.slots_used);
  session.slots_used -= count;
  if (!session.slot_gauges_settled) metrics::coordinator::slots_released(count);
}

DeployMsg Coordinator::redeploy_msg_locked_(const JobState& job, WorkerConnection& session,
                                            std::vector<DeploymentTask> tasks, std::string restore_dir,
                                            std::uint64_t restore_id) {
  DeployMsg msg;
  msg.job_id = job.job_id;
  msg.tasks = std::move(tasks);
  msg.plugins = plugins_for_worker_locked_(job, session);
  msg.checkpoint_dir = job.checkpoint.checkpoint_dir;
  msg.restore_from_dir = std::move(restore_dir);
  msg.restore_checkpoint_id = restore_id;
  msg.state_backend_uri = job.checkpoint.state_backend_uri;
  msg.capture_dir = job.checkpoint.capture_dir;
  msg.capture_records = job.checkpoint.capture_records;
  msg.state_versions = job.packed_state_versions;
  msg.udf_specs = job.packed_udf_specs;
  msg.unaligned_checkpoints = job.checkpoint.checkpoint_mode == 1;
  msg.adaptive_checkpoints = job.checkpoint.checkpoint_mode == 2;
  msg.run_checkpoint_floor = job.run_checkpoint_floor;
  msg.generation = job.generation;
  return msg;
}

std::vector<PluginBinary> Coordinator::plugins_for_worker_locked_(const JobState& job, WorkerConnection& session) {
  std::vector<PluginBinary> out;
  out.reserve(job.plugins.size());
  for (const auto& plugin : job.plugins) {
    if (!plugin.content_hash.empty() && session.shipped_plugins.count(plugin.content_hash) > 0) {
      out.push_back(PluginBinary{plugin.name, plugin.content_hash, {}});
      metrics::coordinator::plugin_ship_deduped();
      continue;
    }
    out.push_back(plugin);
    if (!plugin.content_hash.empty()) session.shipped_plugins.insert(plugin.content_hash);
    metrics::coordinator::plugin_bytes_shipped(plugin.bytes.size());
  }
  return out;
}

void Coordinator::deploy(const JobPlan& plan) {
  const std::uint64_t job = deploy_internal_(plan, nullptr, {}, CheckpointConfig{}, nullptr, {}, {}, {}, {});
  std::lock_guard lock(state_mutex_);
  last_deployed_job_ = job;
}

std::uint64_t Coordinator::last_deployed_job() const {
  std::lock_guard lock(state_mutex_);
  return last_deployed_job_;
}

std::uint64_t Coordinator::deploy_internal_(const JobPlan& plan, std::shared_ptr<network::Connection> client,
                                            std::vector<PluginBinary> plugins, CheckpointConfig checkpoint,
                                            std::unique_ptr<JobBundle> bundle, std::string packed_state_versions,
                                            std::string packed_udf_specs, std::string graph_fingerprint,
                                            std::vector<std::string> forced_singletons, std::uint64_t persisted_id,
                                            const SubtaskLayout* restore_layout) {
  std::vector<PlannedTask> tasks = plan.tasks;

  // Slots charged for the job, per worker: given back on any failure until
  // the job is in the table.
  std::map<std::string, std::shared_ptr<WorkerConnection>> charged;
  std::map<std::string, std::uint32_t> charged_count;
  bool registered = false;
  bool peerless = false;
  struct ReleaseUnlessRegistered {
    Coordinator& self;
    std::map<std::string, std::shared_ptr<WorkerConnection>>& charged;
    std::map<std::string, std::uint32_t>& counts;
    bool& registered;
    ~ReleaseUnlessRegistered() {
      if (registered || charged.empty()) return;
      std::lock_guard lock(self.state_mutex_);
      for (auto& [id, session] : charged) self.release_slots_locked_(*session, counts[id]);
    }
  } release{*this, charged, charged_count, registered};

  std::uint64_t job_id = 0;
  {
    std::lock_guard lock(state_mutex_);
    std::vector<PlacementWorker> candidates;
    for (const auto& [id, session] : sessions_) {
      if (session->lost.load(std::memory_order_acquire)) continue;
      const std::uint32_t free = session->slots_used >= session->slots_total ? 0 : session->slots_total - session->slots_used;
      candidates.push_back({id, free});
    }
    if (!assign_task_placement(tasks, candidates))
      throw InsufficientSlotsError("Coordinator::deploy: no worker with free slots for every task in the plan");
    for (const auto& task : tasks) {
      const auto it = sessions_.find(task.assigned_worker);
      if (it == sessions_.end()) continue;
      const auto& session = charged.try_emplace(task.assigned_worker, it->second).first->second;
      charge_slots_locked_(*session, 1);
      ++charged_count[task.assigned_worker];
    }
    job_id = allocate_job_id_(persisted_id);
  }
  const std::string job_text = std::to_string(job_id);

  std::map<std::pair<std::string, std::uint32_t>, TaskLocation> locations;
  for (const auto& task : tasks) locations[{task.role, task.subtask_idx}] = {task.assigned_worker, task.port};

  auto state = std::make_shared<JobState>();
  state->job_id = job_id;

  auto& record = *state->triggered_record;
  record.directory = checkpoint.checkpoint_dir;
  record.job_id = job_id;
  record.run_token = make_run_token(epoch_.load(std::memory_order_acquire));
  record.recorded.store(0, std::memory_order_release);
  if (!checkpoint.checkpoint_dir.empty()) {
    bool confirming = false;
    std::set<std::uint32_t> deployed;
    for (const auto& task : tasks) {
      confirming = confirming || task.needs_commit_confirmation;
      deployed.insert(task.subtask_idx);
    }
    if (!prepare_checkpoint_dir_(*state, checkpoint, graph_fingerprint, confirming, deployed, forced_singletons)) {
      // Nothing is deployed: the job ends at once as its last run did, and
      // its slots go back.
      {
        std::lock_guard lock(state_mutex_);
        state->client = std::move(client);
        state->submit_acked = state->client == nullptr;
        state->started_at = std::chrono::steady_clock::now();
        state->checkpoint = checkpoint;
        jobs_[job_id] = state;
        signal_job_completion_locked_(*state);
      }
      finish_completions_();
      return job_id;
    }
    state->latest_completed_checkpoint_id =
        std::max(state->latest_completed_checkpoint_id, checkpoint.previous_run_completed_checkpoint_id);
  } else if (checkpoint.restore_from_checkpoint_id != 0 || checkpoint.keep_run_checkpoint_floor) {
    state->next_checkpoint_id = checkpoint.restore_from_checkpoint_id + 1;
    state->run_first_checkpoint_id = state->next_checkpoint_id;
  }

  // What every Deploy of this run carries besides its tasks and plugins.
  DeployMsg shared;
  shared.job_id = job_id;
  shared.checkpoint_dir = checkpoint.checkpoint_dir;
  shared.restore_from_dir = checkpoint.restore_from_dir;
  shared.restore_checkpoint_id = checkpoint.restore_from_checkpoint_id;
  shared.state_backend_uri = checkpoint.state_backend_uri;
  shared.capture_dir = checkpoint.capture_dir;
  shared.capture_records = checkpoint.capture_records;
  shared.unaligned_checkpoints = checkpoint.checkpoint_mode == 1;
  shared.adaptive_checkpoints = checkpoint.checkpoint_mode == 2;
  shared.state_versions = packed_state_versions;
  shared.udf_specs = packed_udf_specs;
  shared.generation = state->generation;
  // State is read where the restored checkpoint was written: the generation
  // its COMPLETED marker names, which a later rescale of the run that took
  // it does not move.
  shared.restore_generation =
      checkpoint.restore_from_dir.empty()
          ? state->generation
          : recorded_restore_generation(checkpoint.restore_from_dir, checkpoint.restore_from_checkpoint_id, job_id)
                .value_or(highest_generation_in(checkpoint.restore_from_dir));
  shared.run_checkpoint_floor = state->run_checkpoint_floor;

  state->client = std::move(client);
  state->submit_acked = state->client == nullptr;
  state->tasks_total = tasks.size();
  state->started_at = std::chrono::steady_clock::now();
  state->run_attempt = 1;
  state->bundle = std::move(bundle);
  state->packed_state_versions = std::move(packed_state_versions);
  state->packed_udf_specs = std::move(packed_udf_specs);
  std::unordered_map<std::string, std::size_t> role_parallelism;
  for (const auto& task : tasks) {
    if (task.role == kPlannedTaskRole) ++state->listening_expected;
    if (task.needs_commit_confirmation) state->commit_tasks.emplace(task.role, task.subtask_idx);
    ++role_parallelism[task.role];
  }
  // A restored job's confirmed floor: the newest CONFIRMED marker, never
  // ahead of the checkpoint it restores.
  if ((checkpoint.restore_from_checkpoint_id != 0 || !checkpoint.restore_from_dir.empty()) &&
      !state->commit_tasks.empty() && !checkpoint.checkpoint_dir.empty()) {
    std::uint64_t confirmed = latest_marker_id_on_disk(checkpoint.checkpoint_dir, job_id, "CONFIRMED-");
    if (checkpoint.restore_from_checkpoint_id != 0 && checkpoint.restore_from_checkpoint_id < confirmed) {
      log::warn("coordinator.restart", "job_id=" + job_text + " ignoring CONFIRMED-" + std::to_string(confirmed) +
                                           " on disk: it is ahead of the checkpoint " +
                                           std::to_string(checkpoint.restore_from_checkpoint_id) +
                                           " this job is resuming from");
      confirmed = checkpoint.restore_from_checkpoint_id;
    }
    state->confirmed_floor = std::max(state->confirmed_floor, confirmed);
  }

  // Each task with its peers' addresses, grouped by the worker it runs on.
  std::map<std::string, std::vector<DeploymentTask>> by_worker;
  std::unordered_map<std::string, TaskOpIdentity> identities;
  {
    std::lock_guard lock(state_mutex_);
    for (const auto& planned : tasks) {
      DeploymentTask task;
      task.role = planned.role;
      task.subtask_idx = planned.subtask_idx;
      task.port = planned.port;
      task.extra_config = planned.extra_config;
      task.keyed_parent_first = planned.keyed_parent_first;
      task.keyed_parent_count = planned.keyed_parent_count;
      task.operator_parent_first = planned.operator_parent_first;
      task.operator_parent_count = planned.operator_parent_count;
      for (const auto& [peer_role, peer_index] : planned.peers) {
        const auto at = locations.find({peer_role, peer_index});
        if (at == locations.end()) {
          throw std::runtime_error("Coordinator::deploy: unresolved peer ref " + peer_role + "/" +
                                   std::to_string(peer_index));
        }
        const auto session = sessions_.find(at->second.worker);
        if (session == sessions_.end())
          throw std::runtime_error("Coordinator::deploy: peer worker not registered: " + at->second.worker);
        task.peers.push_back(PeerAddress{peer_role, peer_index, session->second->data_host, at->second.port, {}});
      }
      if (planned.key_group_start != 0 || planned.key_group_end != 0) {
        task.key_group_start = static_cast<std::uint16_t>(planned.key_group_start);
        task.key_group_end = static_cast<std::uint16_t>(planned.key_group_end);
      } else {
        const std::uint64_t p = role_parallelism[planned.role];
        const std::uint64_t i = planned.subtask_idx;
        task.key_group_start = static_cast<std::uint16_t>((p + kPlanKeyGroups * i - 1) / p);
        task.key_group_end = static_cast<std::uint16_t>((p + kPlanKeyGroups * (i + 1) - 1) / p);
      }
      if (!planned.op_id.empty())
        identities[task_key(planned.role, planned.subtask_idx)] = {planned.op_id, planned.op_subtask_idx};
      by_worker[planned.assigned_worker].push_back(std::move(task));
    }
  }

  RowLayoutAdmission admission;
  // Each worker's chains parsed once, for the count and then the stamp.
  std::map<std::string, LayoutChains> layout_chains;
  {
    std::lock_guard lock(state_mutex_);
    for (const auto& [worker, list] : by_worker) {
      if (charged.count(worker) == 0) throw std::runtime_error("Coordinator::deploy: worker not registered: " + worker);
    }
    for (auto& [worker, session] : charged) {
      const auto it = sessions_.find(worker);
      if (it == sessions_.end() || it->second->lost.load(std::memory_order_acquire)) {
        throw InsufficientSlotsError("Coordinator::deploy: worker '" + worker +
                                     "' was lost after the job's tasks were placed on it");
      }
      if (it->second == session) continue;
      // The worker registered again meanwhile: its charge moves to the new session.
      const std::uint32_t need = charged_count[worker];
      WorkerConnection& now = *it->second;
      const std::uint32_t free = now.slots_used >= now.slots_total ? 0 : now.slots_total - now.slots_used;
      if (free < need) {
        throw InsufficientSlotsError("Coordinator::deploy: worker '" + worker +
                                     "' re-registered after the job's tasks were placed on it, and its new session "
                                     "has " + std::to_string(free) + " free slot(s) for the job's " +
                                     std::to_string(need));
      }
      release_slots_locked_(*session, need);
      charge_slots_locked_(now, need);
      session = it->second;
      log::info("coordinator.submit", "job_id=" + job_text + " worker=" + worker +
                                          " re-registered while the job was being deployed; its " +
                                          std::to_string(need) + " task(s) go to the new session");
    }

    std::vector<HostingWorker> hosting;
    std::size_t layout_ops = 0;
    for (const auto& [worker, list] : by_worker) {
      if (const auto it = sessions_.find(worker); it != sessions_.end())
        hosting.push_back({worker, it->second->protocol_version});
      LayoutChains& chains = layout_chains[worker] = layout_bearing_chains(list);
      layout_ops += count_layout_bearing_ops(chains);
    }
    admission = admit_row_layout(hosting, layout_ops);
    state->row_layout = admission.row_layout;

    const std::int64_t now_ms = wall_now_ms();
    for (const auto& [worker, list] : by_worker) {
      const std::uint64_t session_number = charged[worker]->session_number;
      auto& placements = state->placements_by_worker[worker];
      for (const auto& task : list) {
        const std::string key = task_key(task.role, task.subtask_idx);
        state->tasks[key] = {worker, without_restore_parents(task)};
        if (const auto it = identities.find(key); it != identities.end()) state->task_identities[key] = it->second;
        state->subtask_timings[key] = {now_ms, 0};
        placements.emplace_back(task.role, task.subtask_idx);
        state->stale_blocks[key] = session_number;
      }
      auto& kept = state->tasks_by_worker[worker];
      for (const auto& task : list) kept.push_back(without_restore_parents(task));
    }
    if (restore_layout != nullptr) {
      // Until the job's own restore point passes the checkpoints of the run
      // it took over, a restart restores them through that run's layout.
      state->layout_rescaled = true;
      for (const auto& [op, block] : *restore_layout) state->pre_rescale_blocks[op] = {block.first, block.count};
      state->pre_rescale_checkpoint =
          std::max(checkpoint.restore_from_checkpoint_id, state->next_checkpoint_id - 1);
    }
    if (state->listening_expected == 0) state->peers_sent = true;
    peerless = state->peers_sent;
    state->plugins = std::move(plugins);
    state->checkpoint = checkpoint;
    jobs_[job_id] = state;
    registered = true;
  }

  metrics::coordinator::job_submitted();
  const std::string count = std::to_string(tasks.size());
  log::info("coordinator.submit", "job_id=" + job_text + " tasks=" + count);
  events::publish("coordinator.job_submitted", "{\"job_id\":" + job_text + ",\"tasks\":" + count + "}");

  const std::uint32_t row_layout = admission.row_layout;
  std::size_t stamped = 0;
  for (auto& [worker, list] : by_worker) {
    DeployMsg msg = shared;
    std::shared_ptr<Outbox> outbox;
    {
      std::lock_guard lock(state_mutex_);
      WorkerConnection& session = *charged[worker];
      outbox = session.outbox;
      msg.plugins = plugins_for_worker_locked_(*state, session);
    }
    msg.tasks = std::move(list);
    stamped += stamp_row_layout(msg.tasks, layout_chains[worker], row_layout);
    auto frame = std::make_shared<const std::vector<std::byte>>(fenced_frame_(MessageKind::Deploy, msg));
    if (!outbox || outbox->post(std::move(frame), FrameClass::bulk)) {
      log::warn("coordinator.submit", "job_id=" + job_text + " Deploy to worker '" + worker +
                                          "' refused: its session's outbound queue has stopped, and the job's "
                                          "subtasks there are folded with the session");
    }
  }
  log::info("coordinator.submit", "job_id=" + job_text + " " + admission.describe() +
                                      " stamped_ops=" + std::to_string(stamped));
  // A job whose tasks need no peers is running now: start its checkpoint clock.
  if (peerless) wake_trigger_loop_();
  return job_id;
}

}  // namespace rivul::cluster
