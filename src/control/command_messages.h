#pragma once

// Bodies of the frames the coordinator sends to a worker. Every one but
// RegisterAck carries the coordinator epoch read when the frame was built.
// Member defaults of trailing fields are what a reader takes when the field
// is absent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cluster/peer_address.h"
#include "plugin/plugin_cache.h"
#include "control/message_codec.h"

namespace rivul::cluster {

// No parent subtask; the subtask's own index.
inline constexpr std::uint32_t kNoSubtask = 0xFFFFFFFF;

// Kind 100, the answer to Register.
struct RegisterAckMsg {
  bool accepted = false;
  std::string reason;
  std::uint64_t epoch = 0;
  std::uint32_t protocol_version = kProtocolVersion;  // absent on the wire: 0
  std::uint32_t min_protocol_version = kMinProtocolVersion;
  bool retryable = false;
  // With a cluster token: HMAC over this frame's bytes before the proof and
  // the Register's nonce (control_auth.h). Trailing; empty when absent.
  std::string auth_proof;

  bool operator==(const RegisterAckMsg&) const = default;
};

// One subtask a worker must run.
struct DeploymentTask {
  std::string role;
  std::uint32_t subtask_idx = 0;  // job-global
  std::uint16_t port = 0;
  std::vector<PeerAddress> peers;  // placeholders or known addresses; no tokens
  std::string extra_config;        // the task's OperatorChainSpec as JSON
  // Per-task groups of Deploy. The keyed parents are job-global subtask
  // indexes of the checkpoint being restored; the operator parents are
  // indexes within the operator under which its operator state is written
  // and read (kNoSubtask: the subtask's own).
  std::uint32_t keyed_parent_first = kNoSubtask;
  std::uint32_t keyed_parent_count = 1;  // a worker reads 0 as 1
  std::uint16_t key_group_start = 0;     // (0, 0): all 128 key groups
  std::uint16_t key_group_end = 0;
  std::uint32_t operator_parent_first = kNoSubtask;
  std::uint32_t operator_parent_count = 1;

  bool operator==(const DeploymentTask&) const = default;
};

// Kind 101: the subtasks of one job for one worker.
struct DeployMsg {
  std::uint64_t job_id = 0;
  std::vector<DeploymentTask> tasks;
  std::vector<PluginBinary> plugins;
  std::string checkpoint_dir;
  std::string restore_from_dir;
  std::uint64_t restore_checkpoint_id = 0;
  bool unaligned_checkpoints = false;
  std::string state_versions;
  std::string state_backend_uri;
  std::string capture_dir;
  std::uint64_t capture_records = 0;
  std::string udf_specs;
  std::uint32_t generation = 1;
  std::uint32_t restore_generation = 1;
  bool adaptive_checkpoints = false;
  std::uint64_t epoch = 0;
  std::optional<std::uint64_t> run_checkpoint_floor;

  bool operator==(const DeployMsg&) const = default;
};

// Kinds 103 (CancelJob: stop at once) and 117 (StopSubtasks: stop gracefully
// with a final checkpoint); also the body of a client's CancelJob.
struct StopSubtasksMsg {
  std::uint64_t job_id = 0;
  std::uint64_t epoch = 0;

  bool operator==(const StopSubtasksMsg&) const = default;
};

// The peers of one sending task on the worker.
struct TaskPeers {
  std::string role;
  std::uint32_t subtask_index = 0;
  // Tokens travel in a trailing group after the epoch; absent, they read empty.
  std::vector<PeerAddress> peers;

  bool operator==(const TaskPeers&) const = default;
};

// Kind 104: the final peer addresses of a deployment.
struct PeerUpdateMsg {
  using TaskPeers = cluster::TaskPeers;
  std::uint64_t job_id = 0;
  std::vector<TaskPeers> tasks;
  std::uint64_t epoch = 0;

  bool operator==(const PeerUpdateMsg&) const = default;
};

// Kind 108.
struct TriggerCheckpointMsg {
  std::uint64_t job_id = 0;
  std::uint64_t checkpoint_id = 0;
  std::uint64_t epoch = 0;
  std::uint64_t generation = 0;  // 0: do not check
  std::uint8_t mode = 0;         // 0 no decision, 1 aligned, 2 unaligned

  bool operator==(const TriggerCheckpointMsg&) const = default;
};

// Kind 110.
struct CommitCheckpointMsg {
  std::uint64_t job_id = 0;
  std::uint64_t checkpoint_id = 0;
  std::uint64_t epoch = 0;
  std::uint64_t retain_from = 0;            // 0: no bound
  std::vector<std::uint64_t> retained_ids;  // savepoints, ascending

  bool operator==(const CommitCheckpointMsg&) const = default;
};

// Kind 113.
struct AbortCheckpointMsg {
  std::uint64_t job_id = 0;
  std::uint64_t checkpoint_id = 0;
  std::uint64_t epoch = 0;

  bool operator==(const AbortCheckpointMsg&) const = default;
};

// Kind 114.
struct BeginRescaleMsg {
  std::uint64_t job_id = 0;
  std::string op_id;
  std::uint32_t new_parallelism = 0;
  std::uint64_t cutover_checkpoint = 0;
  std::uint64_t epoch = 0;

  bool operator==(const BeginRescaleMsg&) const = default;
};

// Kind 116, the answer to RequestFinalCheckpoint.
struct FinalCheckpointAssignedMsg {
  std::uint64_t job_id = 0;
  std::string role;
  std::uint32_t subtask_index = 0;
  std::uint64_t final_checkpoint_id = 0;
  std::uint64_t epoch = 0;
  // 0 assigned; 1 finishing or cancelled; 2 no checkpoint directory; 3 no such job.
  std::uint8_t status = 0;

  bool operator==(const FinalCheckpointAssignedMsg&) const = default;
};

// Kind 119: the new peers of the feeding subtasks after a hot cutover.
struct CutoverPeerUpdateMsg {
  using TaskPeers = cluster::TaskPeers;
  std::uint64_t job_id = 0;
  std::string op_id;
  std::vector<TaskPeers> tasks;
  std::uint64_t epoch = 0;

  bool operator==(const CutoverPeerUpdateMsg&) const = default;
};

// Kind 120.
struct CutoverRebindMsg {
  std::uint64_t job_id = 0;
  std::string op_id;
  std::string role;
  std::vector<std::uint32_t> subtask_indexes;
  std::uint64_t epoch = 0;

  bool operator==(const CutoverRebindMsg&) const = default;
};

// Kind 122, the answer to a Heartbeat of a worker at version 2 or higher.
struct HeartbeatAckMsg {
  std::string worker_id;
  std::uint64_t sequence = 0;
  std::uint64_t epoch = 0;

  bool operator==(const HeartbeatAckMsg&) const = default;
};

void encode_plugin_binary(MessageBuilder& b, const PluginBinary& p);
PluginBinary decode_plugin_binary(MessageReader& r);

void encode_body(MessageBuilder& b, const RegisterAckMsg& m);
void encode_body(MessageBuilder& b, const DeployMsg& m);
void encode_body(MessageBuilder& b, const StopSubtasksMsg& m);
void encode_body(MessageBuilder& b, const PeerUpdateMsg& m);
void encode_body(MessageBuilder& b, const TriggerCheckpointMsg& m);
void encode_body(MessageBuilder& b, const CommitCheckpointMsg& m);
void encode_body(MessageBuilder& b, const AbortCheckpointMsg& m);
void encode_body(MessageBuilder& b, const BeginRescaleMsg& m);
void encode_body(MessageBuilder& b, const FinalCheckpointAssignedMsg& m);
void encode_body(MessageBuilder& b, const CutoverPeerUpdateMsg& m);
void encode_body(MessageBuilder& b, const CutoverRebindMsg& m);
void encode_body(MessageBuilder& b, const HeartbeatAckMsg& m);

RegisterAckMsg decode_register_ack(MessageReader& r);
DeployMsg decode_deploy(MessageReader& r);
// CancelJob: every field trailing (an empty body cancels job 0).
StopSubtasksMsg decode_cancel_job(MessageReader& r);
// StopSubtasks: the job id is required.
StopSubtasksMsg decode_stop_subtasks(MessageReader& r);
PeerUpdateMsg decode_peer_update(MessageReader& r);
TriggerCheckpointMsg decode_trigger_checkpoint(MessageReader& r);
// The id list may end early: the ids that arrived are kept.
CommitCheckpointMsg decode_commit_checkpoint(MessageReader& r);
AbortCheckpointMsg decode_abort_checkpoint(MessageReader& r);
BeginRescaleMsg decode_begin_rescale(MessageReader& r);
FinalCheckpointAssignedMsg decode_final_checkpoint_assigned(MessageReader& r);
CutoverPeerUpdateMsg decode_cutover_peer_update(MessageReader& r);
CutoverRebindMsg decode_cutover_rebind(MessageReader& r);
HeartbeatAckMsg decode_heartbeat_ack(MessageReader& r);

}  // namespace rivul::cluster
