#pragma once

// Bodies of the frames a worker sends to the coordinator. Each struct lists
// its fields in wire order; a trailing field's member default is the value a
// reader takes when the field is absent. Decoders take a reader positioned
// behind the kind byte and throw the reader's errors on a malformed body.

#include <cstdint>
#include <string>
#include <vector>

#include "control/message_codec.h"

namespace rivul::cluster {

// Longest worker id and data host a Register may carry.
inline constexpr std::size_t kMaxRegisterField = 255;

// Kind 1, the first frame of a worker connection.
struct RegisterMsg {
  std::string worker_id;
  std::string data_host;
  std::uint32_t slots = 1;
  std::uint16_t http_port = 0;
  std::uint32_t protocol_version = 0;  // absent: 0, read as version 1
  std::uint32_t min_protocol_version = 0;
  // Proof that the sender holds the cluster token (control_auth.h); one
  // trailing group, absent from a worker without a token.
  std::uint64_t auth_time = 0;  // Unix seconds
  std::string auth_nonce;
  std::string auth_proof;

  bool operator==(const RegisterMsg&) const = default;
};

// Kind 2: a deployed subtask ended, or a Deploy was refused.
struct SubtaskFinishedMsg {
  std::uint64_t job_id = 0;
  std::string worker_id;
  std::string role;
  std::uint32_t subtask_index = 0;
  bool had_error = false;
  std::string error;
  bool fatal = false;           // a restart cannot fix it
  bool transport_only = false;  // only the network bridges failed

  bool operator==(const SubtaskFinishedMsg&) const = default;
};

// Kind 3.
struct HeartbeatMsg {
  std::string worker_id;
  std::uint64_t sequence = 0;

  bool operator==(const HeartbeatMsg&) const = default;
};

// Kind 6: a subtask's data-plane listeners are bound.
struct SubtaskListeningMsg {
  struct EdgePort {
    std::string edge;        // role of the sending subtask
    std::uint32_t index = 0;  // its job-global subtask index
    std::uint16_t port = 0;
    // What the listener admits; travels in a trailing list of one token per
    // port, and reads empty when that list is absent.
    std::string token;

    bool operator==(const EdgePort&) const = default;
  };

  std::uint64_t job_id = 0;
  std::string worker_id;
  std::string role;
  std::uint32_t subtask_index = 0;
  std::string host;
  std::vector<EdgePort> ports;

  bool operator==(const SubtaskListeningMsg&) const = default;
};

// Kind 9: one subtask's acknowledgement of one checkpoint.
struct SubtaskCheckpointedMsg {
  std::uint64_t job_id = 0;
  std::uint64_t checkpoint_id = 0;
  std::string role;
  std::uint32_t subtask_index = 0;
  bool ok = false;
  std::string detail;

  bool operator==(const SubtaskCheckpointedMsg&) const = default;
};

// Kind 10: a source reached the end of its input and needs its final checkpoint.
struct RequestFinalCheckpointMsg {
  std::uint64_t job_id = 0;
  std::string role;
  std::uint32_t subtask_index = 0;

  bool operator==(const RequestFinalCheckpointMsg&) const = default;
};

// Kind 117 from a worker: the commit callbacks of one subtask ran.
struct CommitConfirmedMsg {
  std::uint64_t job_id = 0;
  std::uint64_t checkpoint_id = 0;
  std::string role;
  std::uint32_t subtask_index = 0;

  bool operator==(const CommitConfirmedMsg&) const = default;
};

// Kind 121: the worker armed its subtasks for a hot cutover.
struct BeginRescaleAckMsg {
  std::uint64_t job_id = 0;
  std::string op_id;
  std::string worker_id;
  std::uint32_t armed_callbacks = 0;
  std::uint32_t armed_groups = 0;
  std::uint32_t armed_rebinds = 0;
  std::uint64_t reserved = 0;

  bool operator==(const BeginRescaleAckMsg&) const = default;
};

void encode_body(MessageBuilder& b, const RegisterMsg& m);
void encode_body(MessageBuilder& b, const SubtaskFinishedMsg& m);
void encode_body(MessageBuilder& b, const HeartbeatMsg& m);
void encode_body(MessageBuilder& b, const SubtaskListeningMsg& m);
void encode_body(MessageBuilder& b, const SubtaskCheckpointedMsg& m);
void encode_body(MessageBuilder& b, const RequestFinalCheckpointMsg& m);
void encode_body(MessageBuilder& b, const CommitConfirmedMsg& m);
void encode_body(MessageBuilder& b, const BeginRescaleAckMsg& m);

// Also refuses a worker id or data host longer than kMaxRegisterField bytes.
RegisterMsg decode_register(MessageReader& r);
SubtaskFinishedMsg decode_subtask_finished(MessageReader& r);
HeartbeatMsg decode_heartbeat(MessageReader& r);
SubtaskListeningMsg decode_subtask_listening(MessageReader& r);
SubtaskCheckpointedMsg decode_subtask_checkpointed(MessageReader& r);
RequestFinalCheckpointMsg decode_request_final_checkpoint(MessageReader& r);
CommitConfirmedMsg decode_commit_confirmed(MessageReader& r);
BeginRescaleAckMsg decode_begin_rescale_ack(MessageReader& r);

}  // namespace rivul::cluster
