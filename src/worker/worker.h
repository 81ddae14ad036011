#pragma once

// A worker process's agent: it registers with the coordinator over one
// control connection, keeps that session with heartbeats and a lease on the
// coordinator's silence, registers again when the session ends, follows the
// coordinator's epoch, and runs what the coordinator deploys. One object
// holds the whole state; its parts live in one source per concern:
// worker.cpp (construction, registration and registering again, stop,
// views), worker_control.cpp (the control-frame reader, dispatch,
// heartbeats, the epoch fence and the loss of the session),
// worker_deploy.cpp (Deploy, task threads, peers, StopSubtasks),
// worker_subtask.cpp (the assembly of a planned subtask's graph) and
// worker_rescale.cpp (the hooks of a rescale and a hot cutover).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cluster/peer_address.h"
#include "cluster/runner_context.h"
#include "control/command_messages.h"

namespace rivul {
class StateBackend;
}
namespace rivul::network {
class Connection;
}

namespace rivul::cluster {

struct DeploymentTask;
struct DeployMsg;
struct JobBundle;
class MessageReader;

// A failed registration. `permanent`: repeating the same registration cannot
// succeed (an incompatible request or peer, or a refusal not marked
// retryable); transport failures and retryable refusals are not permanent,
// nor, for a worker with a cluster token, is any answer that does not prove
// the token.
class WorkerConnectionError : public std::runtime_error {
 public:
  WorkerConnectionError(const std::string& what, bool is_permanent) : std::runtime_error(what), permanent(is_permanent) {}
  bool permanent = false;
};

struct WorkerSnapshot {
  std::string worker_id;
  std::string data_host;
  std::uint32_t slots = 0;
  std::uint32_t slots_in_use = 0;
  std::string coordinator_host;
  std::uint16_t coordinator_port = 0;
  std::uint64_t running_subtasks = 0;
};

struct SubtaskRecord {
  std::uint64_t job_id = 0;
  std::string role;
  std::uint32_t subtask_index = 0;
  std::string state;  // "cancelled", "ready" or "pending"
};

// Where a host finds its coordinator; the library has no implementation.
class ServiceDiscovery {
 public:
  virtual ~ServiceDiscovery() = default;
  // The coordinator's host and port, or nothing when none was found in time.
  virtual std::optional<std::pair<std::string, std::uint16_t>> discover(std::chrono::milliseconds timeout) = 0;
};

// One job's state on this worker as a single Arrow IPC stream.
struct JobStateExport {
  std::vector<std::byte> bytes;
  std::size_t skipped_backends = 0;  // backends whose export failed
};

class Worker {
 public:
  using Millis = std::chrono::milliseconds;
  using Injector = std::function<void(CheckpointBarrier)>;
  using RoleHandler = std::function<void(const DeploymentTask&)>;
  using Connector = std::function<std::unique_ptr<network::Connection>(const std::string& host, std::uint16_t port)>;

  struct Config {
    // Period of the heartbeat thread; 0: no heartbeats.
    Millis heartbeat_interval{500};
    // Wait for the RegisterAck, and the lease on the coordinator's silence;
    // 0: no limit and no lease.
    Millis coordinator_heartbeat_timeout{3000};
    std::uint32_t slots = 1;
    // How long a deployed subtask waits for its peers' addresses.
    Millis peer_update_timeout{30000};
    std::uint16_t http_port = 0;
    // Completed checkpoint ids each job keeps; 0 counts as 1.
    std::uint64_t retained_checkpoints = 1;
    // Proven in Register, and the coordinator must prove it back; it never
    // travels. Empty: none. Never logged or shown.
    std::string cluster_token;
  };

  Worker(std::string id, std::string data_host);
  // Throws std::invalid_argument on a negative interval or timeout.
  Worker(std::string id, std::string data_host, Config config);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Before connecting. The generic role "__rivul_subtask" cannot be replaced.
  void register_role(const std::string& role, RoleHandler handler);

  // Registers and starts the control threads. Throws WorkerConnectionError;
  // a failed attempt starts no thread, and the host may try again. Once
  // registered, a session that ends while the host has not stopped the
  // worker is registered again under the same id, once the tasks it ran
  // have ended, backing off from 100 ms to 5 s between attempts.
  void connect_to_coordinator(const std::string& host, std::uint16_t port);
  // Throws std::runtime_error when the discovery finds no coordinator in time.
  void connect_to_coordinator(ServiceDiscovery& discovery, Millis timeout);

  // Cancels what runs and joins every thread the worker started. Idempotent.
  void stop();

  // True once a job was cancelled, or once deployed work has all ended.
  bool await_all_tasks(Millis timeout);
  std::size_t retained_task_thread_count() const;
  // Rescale and cutover registrations the job's subtasks still hold here;
  // 0 once the last of them ended.
  std::size_t registration_count(std::uint64_t job_id) const;
  std::optional<JobStateExport> export_job_state_arrow(std::uint64_t job_id) const;
  WorkerSnapshot snapshot_worker() const;
  std::vector<SubtaskRecord> snapshot_subtasks() const;

  // The coordinator epoch the worker follows.
  std::uint64_t coordinator_epoch() const noexcept { return coordinator_epoch_.load(std::memory_order_acquire); }

 private:
  using PendingKey = std::tuple<std::uint64_t, std::string, std::uint32_t>;  // job, role, subtask index
  struct PendingKeyHash {
    std::size_t operator()(const PendingKey& k) const noexcept;
  };
  struct PendingTask {
    std::vector<PeerAddress> peers;  // from PeerUpdate
    bool ready = false;              // a PeerUpdate for the job arrived
    bool cancelled = false;          // the wait ends without peers
    std::condition_variable cv;      // with mutex_
  };
  struct ResolvedPeers {
    std::vector<PeerAddress> peers;
  };
  // A job's checkpoint settings from its latest accepted Deploy.
  struct JobCheckpointState {
    std::string checkpoint_dir;
    std::string restore_from_dir;
    std::uint64_t restore_checkpoint_id = 0;
    std::uint32_t generation = 1;
    std::uint32_t restore_generation = 1;
    std::string state_backend_uri;
    std::string capture_dir;
    std::uint64_t capture_records = 0;
    std::optional<std::uint64_t> run_checkpoint_floor;
  };
  // The Deploy's run-wide fields every task of it passes to its assembly.
  struct RunFields {
    std::string checkpoint_dir;
    std::string restore_from_dir;
    std::uint64_t restore_checkpoint_id = 0;
    std::uint32_t generation = 1;
    std::uint32_t restore_generation = 1;
    bool unaligned_checkpoints = false;
    bool adaptive_checkpoints = false;
    std::string state_versions;
  };
  // What registered something with the worker: one task thread, by a
  // number no other task thread of this worker gets. A redeployed subtask
  // may run beside its predecessor for a while; each takes away only its own.
  using Owner = std::uint64_t;
  template <typename Fn>
  struct Owned {
    Owner owner = 0;
    Fn fn;
  };
  using RescaleHook = Owned<std::function<void(std::uint32_t)>>;
  using ArmHook = Owned<std::function<void(std::uint64_t)>>;
  using StopHook = Owned<std::function<void()>>;
  struct RegisteredGroupCutover {
    std::string role;
    std::uint32_t subtask_index = 0;
    RunnerContext::GroupCutoverHooks hooks;
    Owner owner = 0;
  };
  struct RegisteredInputRebind {
    std::string role;
    std::uint32_t subtask_index = 0;
    RunnerContext::InputRebindHooks hooks;
    Owner owner = 0;
  };
  struct OwnedCallback {
    Owner owner = 0;
    GatedCallback callback;
  };
  struct OwnedToken {
    Owner owner = 0;
    std::shared_ptr<std::atomic<bool>> token;
  };
  struct OwnedBackend {
    Owner owner = 0;
    std::shared_ptr<StateBackend> backend;
  };
  // What a task thread is started with.
  struct TaskStart {
    std::uint64_t job_id = 0;
    std::shared_ptr<const DeploymentTask> task;
    std::shared_ptr<const RunFields> run;
    std::string udf_specs;
    std::shared_ptr<PendingTask> pending;  // the entry this Deploy made
    Owner owner = 0;
  };
  struct TaskThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    std::uint64_t job_id = 0;
    std::string role;
    std::uint32_t subtask_index = 0;
  };
  // One CutoverPeerUpdate's peer swaps, off the control-frame reader.
  struct SwapThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // A thread that moves a rebound input; its cancel ends the thread.
  struct RebindPump {
    RebindPump() = default;
    RebindPump(RebindPump&&) = default;
    RebindPump& operator=(RebindPump&&) = default;
    ~RebindPump();
    std::function<void()> cancel;
    std::thread thread;
  };

  // worker.cpp
  bool send_frame_(const std::vector<std::byte>& frame);
  void cancel_everything_locked_();
  // Connects to the coordinator, registers and starts the control threads;
  // throws WorkerConnectionError.
  void register_session_();
  // The session thread: registers again after each session that ended while
  // the worker was not stopping.
  void session_loop_();

  // worker_control.cpp
  void reader_loop_();
  void heartbeat_loop_();
  void dispatch_control_frame_(MessageReader& reader);
  bool accept_epoch_(std::uint64_t frame_epoch, const char* name);
  void handle_cancel_job_(MessageReader& reader);
  void handle_heartbeat_ack_(MessageReader& reader);
  void drop_unrecognised_(std::uint8_t kind);
  void signal_disconnect_(const std::string& reason);
  void cancel_rebind_pumps_locked_(std::uint64_t job_id);
  void publish_job_state_sizes_();

  // worker_deploy.cpp
  void handle_deploy_(MessageReader& reader);
  void handle_peer_update_(MessageReader& reader);
  void handle_stop_subtasks_(MessageReader& reader);
  // The peers of a subtask, waited for on the pending entry its task thread
  // was started with (a later Deploy of the same key replaces and cancels
  // it): nothing when the wait was cancelled, the worker stops or
  // peer_update_timeout passed first.
  std::optional<ResolvedPeers> await_peer_update_(const std::shared_ptr<PendingTask>& pending);
  void run_task_(const TaskStart& start);
  void reap_finished_task_threads_locked_();
  void send_subtask_finished_(std::uint64_t job_id, const std::string& role, std::uint32_t subtask_index,
                              bool failed, const std::string& error, bool fatal, bool transport_failure);
  // Takes away everything the task thread `owner` registered.
  void forget_owner_locked_(std::uint64_t job_id, Owner owner);
  // starts[first] and the tasks after it get no thread: they leave the
  // counts and the pending entries and are reported failed.
  void abandon_unstarted_tasks_(const std::vector<TaskStart>& starts, std::size_t first, const std::string& reason);

  // worker_subtask.cpp
  void run_generic_subtask_(std::uint64_t job_id, const DeploymentTask& task, const RunFields& run,
                            const std::shared_ptr<PendingTask>& pending, Owner owner,
                            const std::shared_ptr<DeferredRelease>& deferred_release);

  // worker_checkpoint.cpp: triggers, acknowledgements, final checkpoints,
  // commits and aborts.
  // The completed checkpoint ids a job keeps on this worker.
  struct CheckpointRetention {
    std::uint64_t keep = 1;
    std::set<std::uint64_t> completed;
    // Inserts `id`; the ids pushed out (the smallest), ascending.
    std::vector<std::uint64_t> record_completed(std::uint64_t id);
  };
  // A job's newest trigger and the subtasks it reached.
  struct LatestTrigger {
    std::uint64_t checkpoint_id = 0;
    std::uint64_t generation = 0;
    std::set<std::uint32_t> reached;
  };
  // One subtask's commit or abort callbacks of open gates, and how many of
  // retired gates were dropped.
  struct SubtaskCallbacks {
    std::uint32_t subtask_index = 0;
    std::vector<std::function<void(std::uint64_t)>> callbacks;
    std::size_t retired = 0;
  };
  void handle_trigger_checkpoint_(MessageReader& reader);
  void handle_final_checkpoint_assigned_(MessageReader& reader);
  void handle_commit_checkpoint_(MessageReader& reader);
  void handle_abort_checkpoint_(MessageReader& reader);
  void register_barrier_injectors_(std::uint64_t job_id, std::uint32_t subtask_index, Owner owner,
                                   std::vector<Injector> injectors);
  void ack_checkpoint_(std::uint64_t job_id, const std::string& role, std::uint32_t subtask_index,
                       std::uint64_t checkpoint_id, bool ok, const std::string& error);
  // The job's final checkpoint id, 0 when declined, cancelled or stopping.
  // The coordinator answers once every source of the job has asked, which
  // may be long: meanwhile `while_waiting` runs every few milliseconds on the
  // asking thread. Throws std::runtime_error when the request cannot be sent.
  std::uint64_t request_final_checkpoint_(std::uint64_t job_id, const std::string& role, std::uint32_t subtask_index,
                                          const std::shared_ptr<std::atomic<bool>>& cancelled,
                                          const std::function<void()>& while_waiting);
  // True once this worker dispatched the commit of `checkpoint_id` (or a
  // later one) with every callback succeeding; false at once when that
  // commit failed here.
  bool await_checkpoint_commit_(std::uint64_t job_id, const std::shared_ptr<std::atomic<bool>>& cancelled,
                                std::uint64_t checkpoint_id, Millis timeout);
  void commit_dispatch_loop_();
  void stop_commit_dispatch_();
  void dispatch_commit_checkpoint_(const CommitCheckpointMsg& msg);
  void purge_after_commit_(const CommitCheckpointMsg& msg);

  // worker_rescale.cpp: registrations made while a subtask's graph is built,
  // and the handlers of the coordinator's rescale frames.
  void register_rescale_hooks_(std::uint64_t job_id, const std::vector<std::string>& keys, Owner owner,
                               const std::vector<std::function<void(std::uint32_t)>>& hooks);
  void register_cutover_arm_hooks_(std::uint64_t job_id, const std::vector<std::string>& keys, Owner owner,
                                   const std::vector<std::function<void(std::uint64_t)>>& hooks);
  void register_group_cutover_(std::uint64_t job_id, const std::string& role, std::uint32_t subtask_index,
                               Owner owner, RunnerContext::GroupCutoverHooks hooks);
  void register_input_rebind_(std::uint64_t job_id, const std::string& role, std::uint32_t subtask_index,
                              Owner owner, RunnerContext::InputRebindHooks hooks);
  void handle_begin_rescale_(MessageReader& reader);
  void handle_cutover_peer_update_(MessageReader& reader);
  void handle_cutover_rebind_(MessageReader& reader);
  void reap_finished_swap_threads_locked_();

  const Config config_;
  const std::string worker_id_;
  const std::string data_host_;
  std::string coordinator_host_;
  std::uint16_t coordinator_port_ = 0;
  std::unique_ptr<network::Connection> connection_;
  const Connector connector_;
  std::thread reader_thread_;
  std::thread heartbeat_thread_;
  // Owns the control threads once the first registration started them;
  // woken by the end of a session and by stop.
  std::thread session_thread_;
  std::mutex session_mutex_;
  std::condition_variable session_cv_;
  std::vector<TaskThread> task_threads_;
  std::vector<SwapThread> swap_threads_;  // joined by stop, reaped by later swaps
  std::unordered_map<std::string, RoleHandler> roles_;
  bool deployed_any_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> coordinator_epoch_{0};
  std::atomic<bool> cancel_received_{false};
  std::atomic<bool> disconnect_signalled_{false};
  std::atomic<std::uint32_t> coordinator_protocol_version_{0};
  std::atomic<std::uint64_t> heartbeat_seq_{0};
  std::atomic<std::int64_t> last_coordinator_frame_ms_{0};
  std::atomic<bool> dispatching_frame_{false};
  mutable std::mutex mutex_;
  std::mutex send_mutex_;
  std::condition_variable tasks_cv_;
  std::uint64_t active_tasks_ = 0;
  std::mutex ckpt_wait_mutex_;
  std::condition_variable ckpt_wait_cv_;
  std::unordered_map<PendingKey, std::shared_ptr<PendingTask>, PendingKeyHash> pending_tasks_;
  std::unordered_map<std::uint64_t, JobCheckpointState> job_checkpoints_;
  // Per job, then per subtask index (job-global).
  template <typename V>
  using PerSubtask = std::unordered_map<std::uint64_t, std::unordered_map<std::uint32_t, V>>;
  PerSubtask<std::vector<OwnedCallback>> commit_callbacks_;
  PerSubtask<OwnedBackend> state_backends_;
  PerSubtask<std::vector<OwnedCallback>> abort_callbacks_;
  PerSubtask<Owned<std::vector<Injector>>> injectors_;
  std::unordered_map<std::uint64_t, LatestTrigger> latest_triggers_;  // discarded by a Deploy of the job
  std::unordered_map<std::uint64_t, CheckpointRetention> retention_;
  std::vector<SubtaskCallbacks> snapshot_callbacks_locked_(PerSubtask<std::vector<OwnedCallback>>& map,
                                                           std::uint64_t job_id);
  // Under ckpt_wait_mutex_: final-checkpoint requests by "<job>:<role>:<index>"
  // (engaged once answered) with the answers' decline bytes, and per job the
  // highest commit dispatched with every callback succeeding and the
  // commits that failed.
  std::unordered_map<std::string, std::optional<std::uint64_t>> final_ckpt_assignments_;
  std::unordered_map<std::string, std::uint8_t> final_ckpt_declines_;
  std::unordered_map<std::uint64_t, std::uint64_t> committed_checkpoints_;
  std::unordered_map<std::uint64_t, std::set<std::uint64_t>> failed_commits_;
  // The commit-dispatch thread and its queue, under commit_mutex_.
  std::mutex commit_mutex_;
  std::condition_variable commit_cv_;
  std::deque<CommitCheckpointMsg> commit_queue_;
  bool commit_stop_ = false;
  std::thread commit_thread_;
  // Per job, then per operator key.
  template <typename V>
  using PerOperator = std::unordered_map<std::uint64_t, std::unordered_map<std::string, std::vector<V>>>;
  PerOperator<RescaleHook> rescale_hooks_;
  PerOperator<ArmHook> cutover_arm_hooks_;
  PerOperator<RegisteredGroupCutover> group_cutovers_;
  PerOperator<RegisteredInputRebind> input_rebinds_;
  std::unordered_map<std::uint64_t, std::vector<RebindPump>> rebind_pumps_;
  std::unordered_map<std::uint64_t, std::size_t> job_task_counts_;
  std::unordered_map<std::uint64_t, std::vector<StopHook>> source_stop_hooks_;
  std::unordered_map<std::uint64_t, std::unique_ptr<JobBundle>> bundles_;
  PerSubtask<OwnedToken> cancel_tokens_;
  std::unordered_set<std::uint64_t> cancelled_jobs_;
  Owner next_owner_ = 1;  // under mutex_
  bool connected_ = false;  // the control threads were started
};

}  // namespace rivul::cluster
