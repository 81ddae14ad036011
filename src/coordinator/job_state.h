#pragma once

// The coordinator's record of one job, and the records kept of finished
// jobs. Every JobState lives in the job table as a shared pointer and is read
// and changed only under the coordinator's state mutex.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cluster/checkpoint_config.h"
#include "cluster/job_planner.h"
#include "control/command_messages.h"
#include "coordinator/adaptive_mode_policy.h"
#include "coordinator/coordinator.h"
#include "coordinator/rescale_coordinator.h"
#include "plugin/plugin_cache.h"

namespace rivul::cluster {

struct JobBundle;

// A job's durable record of triggered checkpoint ids (TRIGGERED in its
// checkpoint directory), shared with the thread that writes it. No barrier
// leaves before its id is on record.
struct TriggeredRecord {
  std::string directory;  // empty: nothing is recorded
  std::uint64_t job_id = 0;
  std::string run_token;  // the claimant written beside every id of this run
  std::mutex claim_mutex;
  std::atomic<std::uint64_t> recorded{0};  // highest id on record as this run's
  std::atomic<std::uint64_t> held{0};      // highest id found under another claimant
  std::atomic<bool> failing{false};        // the current streak of failures was logged
  std::atomic<bool> done{false};           // the job completed
  // The recorder thread's state, under recorder_mutex.
  std::mutex recorder_mutex;
  std::condition_variable recorder_cv;
  std::uint64_t requested = 0;
  bool recorder_running = false;
  bool recorder_finished = false;
  bool abandoned = false;  // the coordinator stops
  std::chrono::steady_clock::time_point next_retry{};
  std::uint64_t retry_delay_ms = 0;
  std::thread recorder;
};

struct Coordinator::JobState {
  using SteadyTime = std::chrono::steady_clock::time_point;  // the epoch value means unset

  struct CheckpointParticipants {
    std::uint32_t generation = 0;
    std::set<std::uint32_t> subtasks;
  };
  struct SubtaskTiming {
    std::int64_t deployed_at_ms = 0;  // wall clock
    std::int64_t finished_at_ms = 0;  // 0 until the subtask reports
  };
  // Where one listener waits for one sender; ordered field by field.
  struct EdgeKey {
    std::string listener_role;
    std::uint32_t listener_subtask = 0;
    std::string peer_role;
    std::uint32_t peer_subtask = 0;

    bool operator<(const EdgeKey& o) const {
      return std::tie(listener_role, listener_subtask, peer_role, peer_subtask) <
             std::tie(o.listener_role, o.listener_subtask, o.peer_role, o.peer_subtask);
    }
  };
  struct EdgeEndpoint {
    std::string host;
    std::uint16_t port = 0;
    std::string token;  // what the listener admits
  };
  // An operator's block of job-global subtask indexes.
  struct StaleBlock {
    std::uint32_t first = 0;
    std::uint32_t parallelism = 0;
  };
  using TriggeredRecord = cluster::TriggeredRecord;
  struct HeldFinalRequest {
    std::string role;
    std::uint32_t subtask_index = 0;
    std::shared_ptr<Outbox> outbox;  // answered through it
  };
  // An operator being rescaled in place while the rest of the job runs:
  // 0 arming, 1 checkpointing at the cutover checkpoint, 2 rebinding the
  // downstream inputs, 3 deploying the new subtasks. Engaged only meanwhile.
  struct HotCutover {
    struct EarlyDrain {
      std::uint32_t op_subtask = 0;
      std::string worker_id;
      std::string task_key;
    };
    std::string op_id;
    std::uint32_t old_parallelism = 0;
    std::uint32_t new_parallelism = 0;
    std::uint64_t cutover_checkpoint = 0;
    std::uint8_t phase = 0;
    SteadyTime phase_deadline{};
    std::uint64_t span_start_unix_nanos = 0;
    std::vector<PlannedTask> new_tasks;  // job-global subtask indexes
    std::uint32_t first_new_subtask = 0;
    std::uint32_t old_block_first = 0;
    std::unordered_set<std::string> awaited_arm_workers;
    std::uint32_t old_subtask_count = 0;
    std::uint32_t feeder_count = 0;
    std::uint32_t fed_count = 0;
    std::uint32_t armed_callbacks = 0;
    std::uint32_t armed_groups = 0;
    std::uint32_t armed_rebinds = 0;
    std::vector<std::string> feeders;  // subtask keys of the upstream operators
    std::vector<std::string> fed;      // subtask keys of the downstream operators
    std::set<std::pair<std::string, std::uint32_t>> awaited_ports;  // (fed key, new subtask index)
    std::vector<EarlyDrain> early_drains;
    // The operator's identities at arming: checkpoints up to C hold its
    // state under these subtasks.
    std::unordered_map<std::string, TaskOpIdentity> old_identities;
  };
  struct CheckpointGroupState {
    std::set<std::string> members;
    bool aborted = false;  // a member's failed acknowledgement aborted the group's transaction
  };

  JobState();
  ~JobState();
  JobState(JobState&&) noexcept;
  JobState& operator=(JobState&&) noexcept;
  JobState(const JobState&) = delete;
  JobState& operator=(const JobState&) = delete;

  std::uint64_t job_id = 0;
  std::uint64_t tasks_total = 0;
  std::uint64_t tasks_finished = 0;
  SteadyTime started_at{};
  std::uint64_t run_attempt = 0;
  std::unordered_map<std::uint64_t, CheckpointParticipants> checkpoint_participants;
  std::uint32_t generation = 1;
  std::uint64_t generation_checkpoint = 0;
  // The job's errors, its cause first: the failure of an operator or a sink
  // goes before every transport failure (a departed peer, a symptom of a
  // failure elsewhere), whichever was reported first. Changed through
  // add_error and clear_errors only.
  std::vector<std::string> errors;
  std::size_t transport_errors = 0;  // the last ones of `errors`
  void add_error(std::string text, bool transport = false) {
    if (transport) {
      errors.push_back(std::move(text));
      ++transport_errors;
      return;
    }
    errors.insert(errors.end() - static_cast<std::ptrdiff_t>(transport_errors), std::move(text));
  }
  void clear_errors() {
    errors.clear();
    transport_errors = 0;
  }
  std::vector<SubtaskErrorRecord> error_records;
  std::string packed_state_versions;
  std::string packed_udf_specs;
  std::uint32_t row_layout = 1;
  // Task key ("<role>:<subtask index>") to (worker id, what was deployed).
  std::unordered_map<std::string, std::pair<std::string, DeploymentTask>> tasks;
  std::unordered_map<std::string, std::uint32_t> redeploy_counts;
  std::unordered_map<std::string, SubtaskTiming> subtask_timings;
  std::unordered_map<std::string, std::vector<DeploymentTask>> tasks_by_worker;
  std::unordered_map<std::string, std::vector<std::pair<std::string, std::uint32_t>>> placements_by_worker;
  // Task key to the session_number of the session charged with its slot.
  std::unordered_map<std::string, std::uint64_t> stale_blocks;
  std::uint64_t listening_expected = 0;
  std::uint64_t listening_count = 0;
  std::unordered_set<std::string> listening_reported;  // task keys counted in listening_count
  // Task keys whose SubtaskFinished was taken since they were deployed: a
  // subtask finishes once per deploy.
  std::unordered_set<std::string> finished_reported;
  std::map<EdgeKey, EdgeEndpoint> edge_endpoints;
  bool peers_sent = false;
  std::shared_ptr<network::Connection> client;  // null for in-process submissions
  bool submit_acked = false;
  bool completion_push_pending = false;
  // Completed cleanly, its FINISHED marker not yet written: waiters and the
  // client learn of the completion once it is.
  bool finished_marker_pending = false;
  bool completed = false;
  bool cancel_requested = false;
  bool stop_requested = false;
  bool failing = false;
  SteadyTime cancel_deadline{};
  std::set<std::pair<std::string, std::uint32_t>> commit_tasks;
  std::map<std::uint64_t, std::set<std::string>> awaiting_confirmation;
  std::uint64_t confirmed_floor = 0;
  std::set<std::uint64_t> savepoint_ids;
  bool restarting = false;
  // A transport failure waiting for its cause. The subtasks that reported
  // one left their placements without counting as finished.
  SteadyTime transport_hold_deadline{};
  std::string held_transport_failure;
  std::uint32_t held_transport_tasks = 0;
  void drop_transport_hold() {
    transport_hold_deadline = {};
    held_transport_failure.clear();
    held_transport_tasks = 0;
  }
  // For a job that from now on only completes (failing or cancelled): what
  // the hold kept back counts as finished, and nothing restarts the job.
  void settle_transport_hold() {
    tasks_finished += held_transport_tasks;
    drop_transport_hold();
  }
  std::uint32_t restarts_in_budget = 0;
  SteadyTime last_restart_at{};
  std::uint32_t restart_attempts = 0;
  std::uint64_t deploy_seq = 0;
  std::uint32_t failed_checkpoint_restarts = 0;
  SteadyTime failed_streak_started_at{};
  std::uint64_t lowest_failed_checkpoint = 0;
  std::vector<std::pair<std::string, std::uint32_t>> redeploy_list;
  std::unordered_map<std::string, std::uint32_t> rescale_targets;
  std::unordered_map<std::string, std::uint32_t> rescale_from;
  bool in_doubt_staged = false;
  std::uint64_t in_doubt_floor = 0;
  bool in_doubt_resolved = false;
  std::shared_ptr<std::atomic<bool>> in_doubt_cancel;
  bool in_doubt_cancelling = false;
  std::uint64_t rescale_span_start = 0;  // Unix nanoseconds
  std::unordered_map<std::string, std::uint32_t> operator_rescale_targets;
  std::unordered_map<std::string, std::uint32_t> operator_rescale_from;
  std::unordered_map<std::string, StaleBlock> pre_rescale_blocks;
  std::uint64_t pre_rescale_checkpoint = 0;
  // The job runs another layout than the plan of its submitted graph (it
  // was rescaled, or taken over from a checkpoint of an older layout): its
  // HA manifest names the layouts of its checkpoints.
  bool layout_rescaled = false;
  // Changes of the graph or layout so far, and the one the HA manifest
  // holds: no checkpoint completes while the manifest lags behind.
  std::uint64_t manifest_changes = 0;
  std::uint64_t manifest_written = 0;
  std::unordered_map<std::string, TaskOpIdentity> task_identities;
  std::unordered_set<std::string> drained_tasks;
  std::unordered_set<std::string> drain_expected;
  std::string pending_failure;
  SteadyTime phase_deadline{};
  SteadyTime capacity_deadline{};
  std::vector<PluginBinary> plugins;
  // The per-operator rescale, hot cutover, autoscaler and adaptive-mode
  // state join this record with the services that own them.
  std::unique_ptr<JobBundle> bundle;
  std::optional<HotCutover> hot_cutover;
  // Operator rescale requests between the claim of their cutover checkpoint
  // id and their decision: the checkpoint clock waits meanwhile, so the id
  // claimed is still the next one when the cutover takes it.
  std::uint32_t cutover_id_claims = 0;
  std::unique_ptr<RescaleCoordinator> rescale_coordinator;
  // Stopped and joined only without the state lock.
  std::unique_ptr<Autoscaler> autoscaler;
  std::string graph_json;
  std::string job_name;
  CheckpointConfig checkpoint;
  std::unordered_map<std::uint64_t, std::unordered_set<std::string>> expected_acks;
  std::unordered_map<std::uint64_t, std::unordered_set<std::string>> received_acks;
  std::unordered_map<std::uint64_t, std::unordered_set<std::string>> failed_acks;
  std::optional<checkpoint::AdaptiveModePolicy> adaptive_policy;
  std::unordered_map<std::uint64_t, SteadyTime> trigger_times;
  std::uint64_t latest_completed_checkpoint_id = 0;
  std::uint64_t next_checkpoint_id = 1;
  std::uint64_t run_first_checkpoint_id = 1;
  std::optional<std::uint64_t> run_checkpoint_floor;
  std::shared_ptr<TriggeredRecord> triggered_record;
  SteadyTime last_trigger_at{};
  std::uint64_t last_checkpoint_duration_ms = 0;
  std::optional<std::uint64_t> final_checkpoint_id;
  std::unordered_set<std::string> final_requesters;
  std::vector<HeldFinalRequest> held_final_requests;
  // The source tasks of this run (their chains read no input edge), found at
  // the first final request, and those that asked for the final checkpoint:
  // the final id is assigned once every source task has asked or finished,
  // so that the job keeps checkpointing while any of its sources still reads.
  std::optional<std::unordered_set<std::string>> source_tasks;
  std::unordered_set<std::string> ended_sources;
  std::optional<std::uint64_t> stalled_final_checkpoint;
  std::string stalled_final_task;
  std::unordered_map<std::string, CheckpointGroupState> commit_groups;
  std::unordered_map<std::string, std::string> commit_group_of;
  std::unordered_map<std::uint64_t, std::unordered_map<std::string, CheckpointGroupState>> group_states_by_checkpoint;
};

// "<role>:<subtask index>", the key of a deployed task in every job table.
std::string task_key(std::string_view role, std::uint32_t subtask_index);

// A rescaled task as the job keeps it: its restore parents travel in the
// rescale's Deploy only. A later restart restores it under its own index, or
// maps it again from the operator's pre-rescale block while its restore point
// predates any checkpoint of the new subtasks.
DeploymentTask without_restore_parents(DeploymentTask task);

// The checkpoint a restart restores the job from: the confirmed floor of a
// job whose sinks confirm their commits, else its latest completed one.
std::uint64_t own_restore_point(const Coordinator::JobState& job);

// The JobCompleted frame of a completed job for its client.
std::vector<std::byte> job_completed_frame(const Coordinator::JobState& job);

// The largest N of the directories "v<N>" in `dir`; 1 when below 2 or none.
std::uint32_t highest_generation_in(const std::string& dir);

}  // namespace rivul::cluster
