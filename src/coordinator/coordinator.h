#pragma once

// The cluster's control process: it listens for workers and control-protocol
// clients, admits their connections, checks their first frame, and serves a
// session per registered worker (a reader, a dispatcher and a writer thread)
// and per client (one thread). Its parts live in one file per concern:
// coordinator_accept.cpp (listening, accepting, admission),
// coordinator_handshake.cpp (first frames, registration),
// coordinator_sessions.cpp (worker sessions), coordinator_clients.cpp
// (client sessions) and coordinator.cpp (construction and stop).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cluster/checkpoint_config.h"
#include "control/client_messages.h"
#include "control/control_auth.h"
#include "control/message_codec.h"
#include "coordinator/admission.h"
#include "coordinator/autoscaler.h"
#include "coordinator/job_records.h"
#include "coordinator/views.h"

namespace rivul::lineage {
struct LineageGraph;
}

namespace rivul::network {
class AcceptWake;
class Connection;
}  // namespace rivul::network

namespace rivul::cluster {

class Outbox;
struct FinalCheckpointAssignedMsg;
struct SubtaskFinishedMsg;
struct DeploymentTask;
struct DeployMsg;
struct SubtaskListeningMsg;
struct TriggeredRecord;
class MessageReader;
struct JobBundle;
struct JobGraphSpec;
struct SubtaskBlock;
using SubtaskLayout = std::map<std::string, SubtaskBlock>;
struct JobPlan;
class OperatorRegistry;
class PluginLoader;
struct PluginBinary;

class Coordinator {
  friend struct CoordinatorProbe;  // benchmarks drive the watchdog's tick through it

 public:
  using Millis = std::chrono::milliseconds;

  struct Config {
    // Period of the watchdog; a tick much later than that is taken as a
    // suspension of the process, not as silence of the workers.
    Millis watchdog_interval{100};
    // A worker not heard from for longer is lost; also the time a new
    // connection has to start its first frame.
    Millis heartbeat_timeout{2000};
    // Whether silence loses a worker at all. A coordinator whose only worker
    // runs in its own process turns it off: a silent worker there is a
    // starved process, not a worker gone; a closed connection still ends
    // the session.
    bool expire_silent_workers = true;
    std::string listen_host = "127.0.0.1";
    std::int64_t max_client_connections = 256;
    // Time a transport handshake may take, added to the admission deadline
    // and handed to the accept factory.
    Millis admission_deadline{5000};
    std::int64_t max_pending_connections = 64;
    std::int64_t max_worker_connections = 1024;
    std::int64_t max_worker_dispatch_backlog_frames = 10000;
    std::int64_t max_worker_dispatch_backlog_bytes = 67108864;
    // At stop, each worker session's outbox is flushed and awaited this long.
    Millis stop_flush_deadline{1000};
    // A worker whose outbox makes no progress for longer is lost; 0 or less: never.
    Millis outbound_stall_timeout{10000};
    std::int64_t max_outbound_control_frames = 10000;
    std::int64_t max_outbound_control_bytes = 67108864;
    std::int64_t max_outbound_bulk_bytes = 1073741824;
    // Reported to workers; empty: listen_host.
    std::string advertised_host;
    // How often one failed task of a job without a checkpoint directory is
    // redeployed on its own; 0: never.
    std::int32_t max_subtask_redeploys = 0;
    // Deadline of a drain: the survivors of a restart, the peers of a failing
    // job, the workers of a cancelled one.
    Millis restart_drain_timeout{120000};
    // How long a restart waits for room before the job fails.
    Millis restart_capacity_deadline{180000};
    // How long a transport failure a subtask reports waits for its cause.
    Millis transport_failure_hold{3000};
    // How long a submission waits for free slots; 0: it checks once.
    Millis slot_wait{0};
    bool hot_rescale = true;
    Millis hot_cutover_phase_timeout{60000};
    // With settings, each job with an operator that declares rescale bounds
    // gets an autoscaler; none by default.
    std::optional<AutoscalerConfig> autoscaler;
    // Restarts from FAILED checkpoints in a row, over at least the window,
    // after which the job fails; 0 turns the rule off.
    std::int32_t persistent_failure_restarts = 5;
    Millis persistent_failure_window{600000};
    // A checkpoint completing this long after the last restart gives the
    // restart budget back.
    Millis clean_run_reset{600000};
    // The state backend of a job whose checkpoint settings name none.
    std::string default_state_backend_uri;
    // Before persisted jobs are recovered the live worker count must hold
    // still this long (0: no wait), waited for at most recovery_settle_max.
    Millis recovery_settle{1000};
    Millis recovery_settle_max{5000};
    // Peers prove they hold it in their first frame; it never travels. Empty:
    // no proof is asked for, and only loopback addresses may be listened on.
    // Never logged or shown.
    std::string cluster_token;
    // The proven first frames remembered within the replay window at most;
    // once that many are, new handshakes are refused as retryable until the
    // oldest age out.
    std::int64_t max_handshake_nonces = static_cast<std::int64_t>(kAuthMaxNonces);
  };

  struct AcceptRequest {
    int fd = -1;  // the factory owns it from the call on
    const network::AcceptWake* wake = nullptr;
    Millis deadline_ms{5000};  // admission_deadline: the time a transport handshake may take
  };
  using AcceptFactory = std::function<std::unique_ptr<network::Connection>(const AcceptRequest&)>;
  // Accepts by its own means from the listening socket; null when it produced none.
  using FdAcceptFactory = std::function<std::unique_ptr<network::Connection>(int listen_fd)>;

  // How long a write to a client may wait for the client to read.
  static constexpr Millis kClientSendBound{5000};
  // The shortest send bound of a handshake reply.
  static constexpr Millis kAdmissionReplySendBound{250};

  Coordinator();
  explicit Coordinator(Config config);
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Listens on `port` (0: ephemeral) and starts the accept thread; returns
  // the bound port. Throws std::runtime_error "Coordinator::start: listen
  // failed", or when a host other than loopback is asked for without a
  // cluster token.
  std::uint16_t start(std::uint16_t port);
  // Stops accepting, ends every admission and session and joins every
  // thread. Safe to call twice.
  void stop();

  std::uint16_t port() const noexcept { return port_; }
  const std::string& advertised_host() const noexcept { return config_.advertised_host; }
  const Config& config() const noexcept { return config_; }

  // Hooks for a transport other than plain TCP; installed before start.
  void set_accept_factory(AcceptFactory factory);
  void set_accept_factory(FdAcceptFactory factory);
  static std::unique_ptr<network::Connection> default_accept_factory(const AcceptRequest& request);

  struct WorkerConnection;
  struct WorkerDispatchQueue;
  struct JobState;

  // Finished jobs the table and the history keep, newest first.
  static constexpr std::size_t kRetainedFinishedJobs = 128;

  // A job that does not fit the free slots, or whose workers went away while
  // it was placed: a later attempt may succeed.
  class InsufficientSlotsError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // Deploys a planned job without client, plugins or checkpoints, and keeps
  // its id as the last deployed job. Throws what deployment throws.
  void deploy(const JobPlan& plan);
  std::uint64_t last_deployed_job() const;

  // Checks, plans and deploys a job graph; returns its id. Refusals throw
  // (InsufficientSlotsError when the free slots are too few); once the job
  // is deployed nothing more is thrown. `client` gets SubmitJobAck's
  // follow-up JobCompleted; null for in-process submissions.
  std::uint64_t submit_job(const JobGraphSpec& spec, const OperatorRegistry& registry);
  std::uint64_t submit_job(const JobGraphSpec& spec, const OperatorRegistry& registry,
                           std::vector<PluginBinary> plugins);
  std::uint64_t submit_job(const JobGraphSpec& spec, const OperatorRegistry& registry,
                           std::vector<PluginBinary> plugins, CheckpointConfig checkpoint);
  std::uint64_t submit_job(const JobGraphSpec& spec, const OperatorRegistry& registry,
                           std::vector<PluginBinary> plugins, CheckpointConfig checkpoint,
                           std::unique_ptr<JobBundle> bundle, std::shared_ptr<network::Connection> client = nullptr);
  // The loader (and with it the trust policy) that plugins sent by clients
  // go through; null: the process's own. Set before start.
  void set_plugin_loader(PluginLoader* loader);
  // The HA directory (empty: none): running jobs' manifests and plugins,
  // finished jobs' TERMINAL markers and history records. A non-empty one gets
  // its "jobs" and "history" directories and its history is reloaded. Set
  // before start.
  void set_ha_dir(std::string dir);

  // The restore point one takeover chose for one persisted job.
  struct TakeoverDecision {
    bool decided = false;  // false: a first attempt is choosing it
    std::uint64_t completed_checkpoint_id = 0;
    std::uint64_t marker_checkpoint_id = 0;  // 0: the manifest's own restore point, or none
    std::string restore_from_dir;
    std::uint64_t restore_from_checkpoint_id = 0;
  };
  // Takes over the HA directory's running jobs: once the registered workers
  // hold still (recovery_settle), resubmits each job with a manifest and no
  // TERMINAL, in id order and under its own id, from the restore point its
  // checkpoint markers allow. A job short of slots is parked and retried as
  // slots free up. Call after start; store failures throw.
  void recover_persisted_jobs();
  // One persisted job of the current takeover; without the state lock.
  void recover_one_persisted_job_(std::uint64_t job_id);

  // Acting on a running job; refusals come back in the result. A stop waits
  // up to 60000 ms for a timeout of 0, a savepoint 30000 ms; neither waits
  // longer than kMaxClientWaitMs, nor past the coordinator's stop.
  RescaleJobAckMsg cancel_job(std::uint64_t job);
  StopJobAckMsg stop_job(std::uint64_t job, std::uint64_t timeout_ms);
  SavepointAckMsg take_savepoint(std::uint64_t job, std::uint64_t timeout_ms);
  // Rescales (coordinator_rescale.cpp). A whole job by role, by draining it
  // and restarting it at the new counts from its latest checkpoint.
  RescaleJobAckMsg rescale_job(std::uint64_t job, const std::vector<std::pair<std::string, std::uint32_t>>& roles);
  // One operator; also what a job's autoscaler calls.
  RescaleCoordinator::RequestResult request_operator_rescale(std::uint64_t job, const std::string& op_id,
                                                             std::uint32_t target);
  std::optional<OperatorRescaleStatus> operator_rescale_status(std::uint64_t job, const std::string& op_id) const;
  // The load the autoscalers sample; without one they sample 0.5. Jobs
  // submitted later use it.
  using AutoscalerSampleFn = std::function<double(std::uint64_t job, const std::string& op_id)>;
  void set_autoscaler_sample_fn(AutoscalerSampleFn fn);
  // 0 for a job without an autoscaler.
  std::uint64_t autoscaler_ticks(std::uint64_t job) const;

  // Views for hosts and tools (coordinator_views.cpp); each copies under the
  // state lock and changes nothing.
  struct RouteTarget {
    std::string host;  // the worker's data host
    std::uint16_t http_port = 0;
    std::uint32_t subtask_index = 0;

    bool operator==(const RouteTarget&) const = default;
  };
  ClusterSnapshot snapshot_cluster() const;
  std::vector<WorkerSummary> snapshot_workers() const;
  std::vector<ClusterJobSummary> snapshot_jobs() const;
  std::optional<JobDetail> snapshot_job(std::uint64_t job) const;
  std::optional<JobGraphDetail> snapshot_job_graph(std::uint64_t job) const;
  std::optional<lineage::LineageGraph> snapshot_job_lineage(std::uint64_t job) const;
  std::optional<std::pair<std::string, std::uint16_t>> worker_http_target(const std::string& worker) const;
  std::vector<std::pair<std::string, std::uint16_t>> workers_hosting_job(std::uint64_t job) const;
  std::uint64_t topology_version(std::uint64_t job) const;
  // The live subtask of `role` whose key-group range holds the key's group.
  std::optional<RouteTarget> route_key_for_job(std::uint64_t job, const std::string& role,
                                               std::span<const std::byte> key) const;
  std::vector<RouteTarget> subtask_targets_for_role(std::uint64_t job, const std::string& role) const;

  // Waits and queries for hosts and tests; each takes the state lock.
  // The workers await_registrations waits for.
  void expect_workers(std::vector<std::string> worker_ids);
  // True when every expected worker has a session (lost ones too) in time.
  bool await_registrations(Millis timeout);
  // True when the last deployed job completed in time.
  bool await_completion(Millis timeout);
  // True when `job` completed (or all its subtasks finished) in time, with
  // the record of its clean finish written; false for a job neither the
  // table nor the history holds.
  bool await_job_completion(std::uint64_t job, Millis timeout);
  // The errors of the last deployed job.
  std::vector<std::string> errors() const;
  // The errors of the job's current run, or of its history record.
  std::vector<std::string> job_errors(std::uint64_t job) const;
  // Oldest first.
  std::vector<CompletedJobRecord> job_history() const;
  std::optional<CompletedJobRecord> job_history(std::uint64_t job) const;
  // Free task slots of the sessions not lost.
  std::int64_t free_slots() const;
  // Every worker id declared lost, in order.
  std::vector<std::string> lost_workers() const;

  // The job's recovery point and the highest checkpoint whose commits were
  // all confirmed; 0 for none or for a job the coordinator does not know.
  std::uint64_t latest_completed_checkpoint(std::uint64_t job) const;
  std::uint64_t latest_confirmed_checkpoint(std::uint64_t job) const;

  // Records of a job's checkpoint directory, relative to it.
  static std::string run_base_key(std::uint64_t job);
  static std::string finished_marker_key(std::uint64_t job);

 private:
  struct PendingAdmission {
    int tracking_fd = -1;                          // duplicate of the accepted socket
    network::Connection* connection = nullptr;     // hook-made connection, until handed over
    std::chrono::steady_clock::time_point deadline;
    std::string peer;
    AdmissionProgress progress = AdmissionProgress::Accepted;
    std::string interrupted_by;
  };
  struct AdmissionThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  struct ClientSession {
    std::shared_ptr<network::Connection> connection;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  using ConnectionHolder = std::shared_ptr<std::unique_ptr<network::Connection>>;

  // Builds a frame stamped with the coordinator epoch read now.
  template <typename Msg>
  std::vector<std::byte> fenced_frame_(MessageKind kind, Msg& msg) const {
    msg.epoch = epoch_.load(std::memory_order_acquire);
    return encode_frame(kind, msg);
  }

  // coordinator_accept.cpp
  void accept_loop_();
  void note_accept_exhausted_(int error) noexcept;
  void note_accept_resumed_() noexcept;
  std::chrono::steady_clock::time_point police_admissions_();
  int begin_admission_guarded_(int fd, std::unique_ptr<network::Connection> connection) noexcept;
  int begin_admission_(int fd, std::unique_ptr<network::Connection>& connection);
  void interrupt_admission_locked_(PendingAdmission& admission, const std::string& reason, bool force);
  std::string advance_admission_(std::uint64_t id, AdmissionProgress progress);
  std::string end_admission_(std::uint64_t id);
  void log_admission_drop_(const std::string& peer, const std::string& text) noexcept;

  // coordinator_handshake.cpp
  void admit_connection_(std::uint64_t id, int fd, ConnectionHolder holder, const std::string& peer) noexcept;
  void admit_connection_unguarded_(std::uint64_t id, int fd, std::unique_ptr<network::Connection>& connection,
                                   const std::string& peer);
  bool handle_first_frame_(std::unique_ptr<network::Connection>& connection, std::vector<std::byte> frame,
                           std::uint64_t admission_id, const std::string& peer);
  void handle_register_(std::unique_ptr<network::Connection>& connection, MessageReader& reader,
                        std::uint64_t admission_id, const std::string& peer);
  bool handle_client_hello_(std::unique_ptr<network::Connection>& connection, MessageReader& reader,
                            const std::string& peer);
  void send_admission_reply_(network::Connection& connection, const std::vector<std::byte>& frame,
                             bool* sent = nullptr);

  // coordinator_sessions.cpp
  void start_reader_for_(const std::shared_ptr<WorkerConnection>& session,
                         const std::shared_ptr<WorkerConnection>& previous, bool previous_lost);
  void worker_reader_loop_(const std::shared_ptr<WorkerConnection>& session, WorkerDispatchQueue& queue);
  void worker_dispatch_loop_(const std::shared_ptr<WorkerConnection>& session, WorkerDispatchQueue& queue);
  void dispatch_worker_frame_(const std::shared_ptr<WorkerConnection>& session, MessageReader& reader);
  void answer_heartbeat_(WorkerConnection& session, MessageReader& reader);
  void drop_worker_(WorkerConnection& session, WorkerDispatchQueue& queue, const std::string& reason);
  void session_start_failed_(WorkerConnection& session, const std::string& thread_name,
                             const std::string& error) noexcept;
  std::size_t reap_finished_workers_();
  void retire_replaced_session_(WorkerConnection& session, const std::shared_ptr<WorkerConnection>& previous,
                                bool previous_lost) noexcept;
  void retire_replaced_session_unguarded_(WorkerConnection& session,
                                          const std::shared_ptr<WorkerConnection>& previous, bool previous_lost);
  void retire_previous_session_subtasks_(const std::string& worker_id, std::uint64_t session_number);
  void post_cancels_(const std::vector<std::pair<std::shared_ptr<Outbox>, std::uint64_t>>& cancels);

  // One frame to post once the state lock is released.
  struct PendingDeploy {
    std::shared_ptr<Outbox> outbox;  // may be null: nothing is posted
    std::shared_ptr<const std::vector<std::byte>> frame;
    bool bulk = true;
  };
  using PendingFrames = std::vector<PendingDeploy>;
  using CancelList = std::vector<std::pair<std::shared_ptr<Outbox>, std::uint64_t>>;

  // coordinator_reports.cpp: the worker reports about subtasks.
  bool report_from_host_locked_(const JobState& job, const WorkerConnection& session, const std::string& worker_id,
                                const std::string& role, std::uint32_t subtask_index, const char* what);
  // The warning for a report dropped unapplied, rate-limited.
  void warn_dropped_report_locked_(const JobState& job, const WorkerConnection& session, const char* what,
                                   const std::string& key, const std::string& why);
  void handle_subtask_listening_(MessageReader& reader, const std::shared_ptr<WorkerConnection>& session);
  void send_peer_updates_locked_(JobState& job);
  void handle_subtask_finished_(MessageReader& reader, const std::shared_ptr<WorkerConnection>& session);

  // coordinator_hot_cutover.cpp: an operator rescaled in place. Each step
  // runs under the state lock and leaves its frames for after it.
  WorkerConnection* reachable_session_locked_(const std::string& worker) const;
  void handle_begin_rescale_ack_(MessageReader& reader, const std::shared_ptr<WorkerConnection>& session);
  void hot_cutover_trigger_c_locked_(JobState& job, PendingFrames& frames, CancelList& cancels);
  void hot_cutover_checkpoint_completed_locked_(JobState& job, std::uint64_t checkpoint, PendingFrames& frames,
                                                CancelList& cancels);
  // True when the report was an old subtask handing over at the cutover.
  bool hot_cutover_subtask_finished_locked_(JobState& job, const WorkerConnection& session,
                                            const SubtaskFinishedMsg& msg, PendingFrames& frames,
                                            CancelList& cancels);
  void hot_cutover_listening_locked_(JobState& job, const SubtaskListeningMsg& msg, PendingFrames& frames,
                                     CancelList& cancels);
  void release_task_slot_locked_(const JobState& job, const std::string& worker_id, const std::string& key);
  // Takes a retired subtask out of the job's tables and frees its slot.
  void retire_task_locked_(JobState& job, const std::string& key);
  void hot_cutover_begin_rebind_locked_(JobState& job, PendingFrames& frames, CancelList& cancels);
  void hot_cutover_deploy_locked_(JobState& job, PendingFrames& frames, CancelList& cancels);
  void hot_cutover_complete_locked_(JobState& job, PendingFrames& frames, CancelList& cancels);
  // Abandons the job's cutover for a replan at its new parallelism; without
  // `drain` the caller starts the restart drain itself.
  void abort_hot_cutover_locked_(JobState& job, const std::string& reason, PendingFrames& frames,
                                 CancelList& cancels, bool drain = true);
  void abort_overdue_hot_cutovers_locked_(PendingFrames& frames, CancelList& cancels);
  // A Deploy of new subtasks restored from the given checkpoint.
  PendingDeploy cutover_deploy_locked_(JobState& job, WorkerConnection& session, std::vector<DeploymentTask> tasks,
                                       std::uint64_t restore_checkpoint, std::size_t& stamped);
  // The drain path: an operator rescaled from a template task without a
  // hot-cutover record.
  void dispatch_begin_rescale_locked_(JobState& job, const std::string& op_id, std::uint64_t checkpoint,
                                      std::uint32_t new_parallelism, PendingFrames& frames);
  void dispatch_cutover_deploy_locked_(JobState& job, const std::string& op_id, PendingFrames& frames);
  void abort_hot_cutovers_of_worker_locked_(const std::string& worker_id, const std::string& cause,
                                            PendingFrames& frames, CancelList& cancels);

  // coordinator_submit.cpp, coordinator_requests.cpp
  std::int64_t free_slots_locked_() const;
  void handle_submit_(const std::shared_ptr<network::Connection>& connection, MessageReader& reader);

  // coordinator_watchdog.cpp
  void watchdog_loop_();
  void watchdog_tick_();

  // coordinator_restart.cpp: worker loss, restarts and their redeploys.
  void mark_worker_lost_locked_(WorkerConnection& session, const std::string& cause);
  void fold_dead_subtasks_into_restart_locked_(JobState& job, const std::string& worker_id,
                                               const std::string& category, const std::string& reason,
                                               std::uint64_t spare_from, std::uint64_t spare_below);
  PendingFrames initiate_job_restart_locked_(JobState& job, const std::string& cause, const std::string& detail,
                                             CancelList& cancels);
  // The subtasks a restart waits to drain and those it redeploys without a wait.
  void populate_restart_drain_locked_(JobState& job);

  // coordinator_rescale.cpp
  // Creates the job's rescale bookkeeping and, when configured, its autoscaler.
  void attach_rescale_services_locked_(JobState& job, const JobGraphSpec& spec);
  // Sets up the drain before a rescale's restart; a job with nothing left
  // to drain restarts at once.
  PendingFrames begin_rescale_drain_locked_(JobState& job, CancelList& cancels);
  // Free slots of the sessions that are connected and not lost.
  std::int64_t connected_free_slots_locked_() const;
  // Whether the operator can be rescaled in place; the reason when not.
  bool try_begin_hot_cutover_locked_(JobState& job, const std::string& op_id, std::uint32_t target,
                                     std::uint32_t current, const JobGraphSpec& graph, const std::string& claim_note,
                                     PendingFrames& frames, std::string& reason);
  // After a replan: each rescaled operator holds its new parallelism.
  static void settle_replanned_operators_locked_(JobState& job,
                                                 const std::unordered_map<std::string, std::uint32_t>& targets);
  // The job's graph planned at the parallelism its operator rescales ask
  // for; that graph's JSON goes to `graph_json` when given.
  JobPlan replan_at_new_parallelism_(const JobState& job, std::string* graph_json = nullptr) const;
  static bool restart_drain_covered_(const JobState& job);
  PendingFrames restart_job_locked_(JobState& job);
  bool stage_in_doubt_resolution_locked_(JobState& job);
  // The thread that walks the in-doubt commits of held restarts, one job at a
  // time, off the state lock.
  void in_doubt_resolution_loop_();
  std::int32_t restart_budget_(const JobState& job) const;
  void post_frames_(const PendingFrames& frames);

  // coordinator_recovery.cpp: parked recoveries, retried while slots are free.
  void recovery_retry_loop_();

  // submit_job, for a job taken over under `persisted_id` (0: a new job)
  // whose restore point holds its operators in `restore_layout` (null: as
  // the plan of the graph does).
  std::uint64_t submit_job_(const JobGraphSpec& spec, const OperatorRegistry& registry,
                            std::vector<PluginBinary> plugins, CheckpointConfig checkpoint,
                            std::unique_ptr<JobBundle> bundle, std::shared_ptr<network::Connection> client,
                            std::uint64_t persisted_id, const SubtaskLayout* restore_layout = nullptr);

  // Writes the job's HA manifest from its state, by the fenced write at this
  // coordinator's epoch, after the lock; with `only_changed` only when the
  // manifest lags behind a change of the job's graph or layout. False when
  // it could not be written.
  bool write_job_manifest_(std::uint64_t job_id, bool only_changed);

  // coordinator_completion.cpp
  void signal_job_completion_locked_(JobState& job);
  // Tells a later run of a job resuming its previous run that this one ended
  // cleanly: the markers completions left, written after the lock; then the
  // completion is told to waiters and the client.
  void write_finished_markers_();
  // Drops the job states completions released from the table. Called
  // without the state lock.
  void finish_completions_();
  // Appends the stored history records to history_.
  void reload_history_from_disk_();
  // Writes TERMINAL with the status word and removes the job's other files.
  void retire_job_manifest_(std::uint64_t job_id, const char* status);
  // The HA writes of the completions left by signal_job_completion_locked_;
  // after the lock.
  void write_pending_ha_records_();
  // Queues a JobCompleted frame for the pusher thread (state lock held).
  void queue_client_push_locked_(std::shared_ptr<network::Connection> connection, std::vector<std::byte> frame);
  // The pusher thread: writes JobCompleted frames in order, so a client that
  // stops reading holds up no session, no handler and no watchdog tick.
  void client_push_loop_();

  // coordinator_deploy.cpp
  std::uint64_t deploy_internal_(const JobPlan& plan, std::shared_ptr<network::Connection> client,
                                 std::vector<PluginBinary> plugins, CheckpointConfig checkpoint,
                                 std::unique_ptr<JobBundle> bundle, std::string packed_state_versions,
                                 std::string packed_udf_specs, std::string graph_fingerprint,
                                 std::vector<std::string> forced_singletons, std::uint64_t persisted_id = 0,
                                 const SubtaskLayout* restore_layout = nullptr);
  // The next id, or `persisted_id` for a job taken over; throws when that
  // id is live.
  std::uint64_t allocate_job_id_(std::uint64_t persisted_id = 0);
  void charge_slots_locked_(WorkerConnection& session, std::uint32_t count);
  void release_slots_locked_(WorkerConnection& session, std::uint32_t count);
  std::vector<PluginBinary> plugins_for_worker_locked_(const JobState& job, WorkerConnection& session);
  // A Deploy of a running job's tasks to `session`: the job's checkpoint
  // settings, versions, functions, run floor and generation, restoring
  // `restore_id` from `restore_dir`; the caller sets the restore generation.
  DeployMsg redeploy_msg_locked_(const JobState& job, WorkerConnection& session, std::vector<DeploymentTask> tasks,
                                 std::string restore_dir, std::uint64_t restore_id);

  // coordinator_checkpoints.cpp: the trigger loop, the durable id records,
  // acknowledgements and their resolution, completion markers, commit
  // broadcasts, confirmations and final checkpoints.
  void checkpoint_trigger_loop_();
  void wake_trigger_loop_();
  void request_id_record_(const std::shared_ptr<TriggeredRecord>& record, std::uint64_t id);
  void id_record_loop_(const std::shared_ptr<TriggeredRecord>& record);
  // Fails the job whose id record `record` is: its checkpoint directory has
  // no room for the record. Without the state lock.
  void fail_job_for_full_checkpoint_dir_(const std::shared_ptr<TriggeredRecord>& record, const std::string& error);
  // Joins the finished recorder threads; every one when `all`.
  void reap_id_recorders_(bool all);
  static bool claim_checkpoint_id_(TriggeredRecord& record, std::uint64_t id);
  // Moves next_checkpoint_id above the ids another coordinator holds on the
  // job's record; true when it moved.
  bool renumber_above_held_ids_locked_(JobState& job);
  void open_checkpoint_locked_(JobState& job, std::uint64_t id);
  // False: hold the request until its id is on record.
  bool decide_final_request_locked_(JobState* job, std::uint64_t job_id, const std::string& role,
                                    std::uint32_t subtask, FinalCheckpointAssignedMsg& answer);
  void handle_subtask_checkpointed_(MessageReader& reader, const std::shared_ptr<WorkerConnection>& session);
  void handle_request_final_checkpoint_(MessageReader& reader, const std::shared_ptr<WorkerConnection>& session);
  void handle_commit_confirmed_(MessageReader& reader, const std::shared_ptr<WorkerConnection>& session);
  std::vector<std::shared_ptr<Outbox>> live_outboxes_locked_(const JobState& job) const;
  // Posts one frame to each outbox as control traffic; call without the state lock.
  void post_control_(const std::vector<std::shared_ptr<Outbox>>& outboxes, std::vector<std::byte> frame);
  void post_abort_(std::uint64_t job_id, std::uint64_t checkpoint_id);
  // The resume decision and records of a job with a checkpoint directory.
  // `deployed` and `forced_singletons` are the plan's subtask indexes and its
  // single-instance operators, which a resumed checkpoint must match. False,
  // with nothing written, for a job resuming a run of its graph that
  // finished: it is not run again.
  bool prepare_checkpoint_dir_(JobState& state, CheckpointConfig& checkpoint, const std::string& graph_fingerprint,
                               bool confirming, const std::set<std::uint32_t>& deployed,
                               const std::vector<std::string>& forced_singletons);

  // coordinator_clients.cpp
  void start_client_session_(std::unique_ptr<network::Connection>& connection);
  std::size_t reap_finished_clients_();
  void handle_client_loop_(const std::shared_ptr<network::Connection>& connection);
  bool dispatch_client_frame_(const std::shared_ptr<network::Connection>& connection, MessageReader& reader);

  Config config_;
  std::unique_ptr<ControlAuthenticator> auth_;
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stopped_{false};

  // Listening and accepting; the backoff state belongs to the accept thread.
  int listen_fd_ = -1;
  std::unique_ptr<network::AcceptWake> accept_wake_;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;
  std::int64_t accept_backoff_ms_ = 0;
  std::chrono::steady_clock::time_point accept_retry_at_{};
  std::uint64_t accept_failures_ = 0;
  AcceptFactory accept_factory_;
  FdAcceptFactory fd_accept_factory_;
  bool custom_accept_factory_ = false;

  // Admission. admission_threads_ belongs to the accept thread (and to stop
  // once that thread has ended).
  std::mutex admissions_mutex_;
  std::map<std::uint64_t, PendingAdmission> admissions_;
  std::uint64_t next_admission_id_ = 1;
  std::vector<AdmissionThread> admission_threads_;
  std::unique_ptr<AdmissionLogLimiter> admission_log_;

  // One first frame at a time; taken before state_mutex_ and clients_mutex_.
  std::mutex handshake_mutex_;
  std::uint64_t session_counter_ = 0;

  // Guards the worker sessions, the job table and the history.
  mutable std::mutex state_mutex_;
  std::condition_variable state_cv_;
  std::unordered_map<std::string, std::shared_ptr<WorkerConnection>> sessions_;
  std::unordered_map<std::uint64_t, std::shared_ptr<JobState>> jobs_;
  std::uint64_t next_job_id_ = 1;  // ids are never reused; 0 names no job
  std::deque<CompletedJobRecord> history_;       // newest last, at most kRetainedFinishedJobs
  std::string ha_dir_;                           // set before start; empty: no HA files
  std::vector<CompletedJobRecord> pending_ha_records_;  // completions whose HA files are not written yet
  struct FinishedMarker {
    std::uint64_t job_id = 0;
    std::shared_ptr<JobState> job;  // kept even when the table drops it meanwhile; may be null
    std::string checkpoint_dir;
    std::uint64_t checkpoint_id = 0;  // the latest completed
  };
  std::vector<FinishedMarker> pending_finished_markers_;
  std::vector<std::uint64_t> parked_recoveries_;        // persisted jobs short of slots, in parking order
  std::thread recovery_retry_thread_;                   // started by the first parking
  std::set<std::uint64_t> recoveries_in_flight_;        // persisted jobs an attempt is resubmitting
  std::deque<std::uint64_t> finished_job_ids_;  // oldest first, at most kRetainedFinishedJobs
  std::uint64_t last_deployed_job_ = 0;         // set by deploy
  std::vector<std::string> lost_workers_;       // in the order declared
  std::vector<std::string> expected_workers_;
  // Left by completions for after the lock: states dropped from the table
  // (destroying one may join threads) and JobCompleted frames for clients.
  struct ClientPush {
    std::shared_ptr<network::Connection> connection;
    std::vector<std::byte> frame;
  };
  std::vector<std::shared_ptr<JobState>> released_jobs_;
  // Autoscalers of completed jobs, stopped after the lock: their thread may
  // be waiting for it.
  std::vector<std::unique_ptr<Autoscaler>> retired_autoscalers_;
  AutoscalerSampleFn autoscaler_sample_fn_;  // under state_mutex_
  std::deque<ClientPush> client_pushes_;
  std::condition_variable pusher_cv_;
  std::thread pusher_thread_;
  // Reports dropped for not coming from their subtask's host: a few lines
  // per window, the rest counted.
  std::chrono::steady_clock::time_point report_warn_window_{};
  std::uint64_t report_warns_ = 0;
  std::uint64_t report_warns_suppressed_ = 0;

  // The watchdog; last_tick_ belongs to its thread once it runs.
  std::thread watchdog_thread_;
  std::chrono::steady_clock::time_point last_tick_ = std::chrono::steady_clock::now();
  std::mutex watchdog_mutex_;
  std::condition_variable watchdog_cv_;

  PluginLoader* plugin_loader_ = nullptr;

  // One manifest write at a time; taken before the state lock.
  std::mutex manifest_mutex_;
  // The restore points of the current takeover; never held with the state lock.
  std::mutex ha_mutex_;
  std::map<std::uint64_t, TakeoverDecision> takeover_decisions_;

  // The checkpoint trigger loop and the recorder threads of id records.
  std::thread trigger_thread_;
  std::mutex trigger_mutex_;
  std::condition_variable trigger_cv_;
  bool trigger_wake_ = false;
  std::mutex recorders_mutex_;
  std::vector<std::shared_ptr<TriggeredRecord>> id_recorders_;

  std::mutex clients_mutex_;
  std::vector<ClientSession> clients_;

  // Jobs whose held restart waits for in-doubt resolution, and the thread
  // that resolves them; both under state_mutex_.
  std::deque<std::uint64_t> in_doubt_queue_;
  std::thread in_doubt_thread_;
};

// The JSON string literal of `s`, for hand-built JSON texts (events, records).
std::string js_quote(std::string_view s);

}  // namespace rivul::cluster
