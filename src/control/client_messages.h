#pragma once

// Bodies of the frames between a control-protocol client and the
// coordinator: the hello, the requests and their replies, and the
// JobCompleted push. Member defaults of trailing fields are what a reader
// takes when the field is absent.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cluster/checkpoint_config.h"
#include "plugin/plugin_cache.h"
#include "control/message_codec.h"

namespace rivul::cluster {

// Kind 4, the first frame of a client connection; an empty body is valid.
struct ClientHelloMsg {
  std::uint32_t protocol_version = 0;  // absent: 0, read as version 1
  std::uint32_t min_protocol_version = 0;
  // Proof that the client holds the cluster token (control_auth.h); one
  // trailing group after the versions.
  std::uint64_t auth_time = 0;
  std::string auth_nonce;
  std::string auth_proof;

  bool operator==(const ClientHelloMsg&) const = default;
};

// The ABI facts of one submitted plugin.
struct PluginAbiAdvert {
  std::string content_hash;
  std::string abi_fingerprint;
  std::string abi_hash;
  std::uint32_t abi_version = 0;
  std::string target_triple;
  std::string toolchain;

  bool operator==(const PluginAbiAdvert&) const = default;
};

// Kind 5. The checkpoint settings that travel are those of `checkpoint`
// up to capture_records; its other members keep their defaults.
struct SubmitJobMsg {
  std::string graph_json;
  std::vector<PluginBinary> plugins;
  CheckpointConfig checkpoint;
  std::vector<PluginAbiAdvert> abi_adverts;

  bool operator==(const SubmitJobMsg&) const = default;
};

// Kind 105: the reply to SubmitJob, and the refusal of a ClientHello.
struct SubmitJobAckMsg {
  std::uint64_t job_id = 0;
  bool accepted = false;
  std::string error;
  std::vector<std::string> missing_plugins;
  std::string abi_fingerprint;
  std::string target_triple;
  std::string toolchain;
  std::string abi_manifest;

  bool operator==(const SubmitJobAckMsg&) const = default;
};

struct JobSummary {
  std::uint64_t job_id = 0;
  std::uint32_t subtask_total = 0;
  std::uint32_t finished_count = 0;
  bool completed = false;

  bool operator==(const JobSummary&) const = default;
};

// Kind 107. `statuses` has one entry per job: 0 running, 1 completed ok,
// 2 failed, 3 cancelled.
struct ListJobsAckMsg {
  std::vector<JobSummary> jobs;
  std::vector<std::uint8_t> statuses;

  bool operator==(const ListJobsAckMsg&) const = default;
};

// Kind 11.
struct RescaleJobMsg {
  std::uint64_t job_id = 0;
  std::vector<std::pair<std::string, std::uint32_t>> parallelism;  // (role, parallelism) in list order

  bool operator==(const RescaleJobMsg&) const = default;
};

// Kinds 111 (RescaleJobAck) and 109 (CancelJobAck).
struct RescaleJobAckMsg {
  std::uint64_t job_id = 0;
  bool ok = false;
  std::string message;

  bool operator==(const RescaleJobAckMsg&) const = default;
};

// Kind 12.
struct RescaleOperatorMsg {
  std::uint64_t job_id = 0;
  std::string op_id;
  std::uint32_t parallelism = 0;

  bool operator==(const RescaleOperatorMsg&) const = default;
};

// Kind 115.
struct RescaleOperatorAckMsg {
  std::uint64_t job_id = 0;
  bool ok = false;
  std::uint32_t target_parallelism = 0;
  std::string message;

  bool operator==(const RescaleOperatorAckMsg&) const = default;
};

// The longest a client may have a savepoint or a stop wait: one day. A longer
// timeout is cut to it.
inline constexpr std::uint64_t kMaxClientWaitMs = 86'400'000;

// Kind 13; a timeout of 0 means 30000 ms, one above kMaxClientWaitMs means
// kMaxClientWaitMs.
struct SavepointMsg {
  std::uint64_t job_id = 0;
  std::uint64_t timeout_ms = 0;

  bool operator==(const SavepointMsg&) const = default;
};

// Kind 112.
struct SavepointAckMsg {
  std::uint64_t job_id = 0;
  bool ok = false;
  std::uint64_t checkpoint_id = 0;
  std::string checkpoint_dir;
  std::string message;

  bool operator==(const SavepointAckMsg&) const = default;
};

// Kind 14; a timeout of 0 (or none) means 60000 ms, one above
// kMaxClientWaitMs means kMaxClientWaitMs.
struct StopJobMsg {
  std::uint64_t job_id = 0;
  std::uint64_t timeout_ms = 0;

  bool operator==(const StopJobMsg&) const = default;
};

// Kind 118.
struct StopJobAckMsg {
  std::uint64_t job_id = 0;
  bool ok = false;
  std::uint64_t checkpoint_id = 0;
  std::string message;

  bool operator==(const StopJobAckMsg&) const = default;
};

// Kind 106, pushed to the submitting client when its job ends.
struct JobCompletedMsg {
  std::uint64_t job_id = 0;
  bool ok = false;
  std::vector<std::string> errors;

  bool operator==(const JobCompletedMsg&) const = default;
};

void encode_body(MessageBuilder& b, const ClientHelloMsg& m);
void encode_body(MessageBuilder& b, const SubmitJobMsg& m);
void encode_body(MessageBuilder& b, const SubmitJobAckMsg& m);
void encode_body(MessageBuilder& b, const ListJobsAckMsg& m);
void encode_body(MessageBuilder& b, const RescaleJobMsg& m);
void encode_body(MessageBuilder& b, const RescaleJobAckMsg& m);
void encode_body(MessageBuilder& b, const RescaleOperatorMsg& m);
void encode_body(MessageBuilder& b, const RescaleOperatorAckMsg& m);
void encode_body(MessageBuilder& b, const SavepointMsg& m);
void encode_body(MessageBuilder& b, const SavepointAckMsg& m);
void encode_body(MessageBuilder& b, const StopJobMsg& m);
void encode_body(MessageBuilder& b, const StopJobAckMsg& m);
void encode_body(MessageBuilder& b, const JobCompletedMsg& m);

// A body of 1 to 3 bytes does not decode.
ClientHelloMsg decode_client_hello(MessageReader& r);
// Reads a checkpoint_alignment other than 1 or 2 as 0.
SubmitJobMsg decode_submit_job(MessageReader& r);
SubmitJobAckMsg decode_submit_job_ack(MessageReader& r);
ListJobsAckMsg decode_list_jobs_ack(MessageReader& r);
RescaleJobMsg decode_rescale_job(MessageReader& r);
RescaleJobAckMsg decode_rescale_job_ack(MessageReader& r);
RescaleOperatorMsg decode_rescale_operator(MessageReader& r);
RescaleOperatorAckMsg decode_rescale_operator_ack(MessageReader& r);
SavepointMsg decode_savepoint(MessageReader& r);
SavepointAckMsg decode_savepoint_ack(MessageReader& r);
StopJobMsg decode_stop_job(MessageReader& r);
StopJobAckMsg decode_stop_job_ack(MessageReader& r);
JobCompletedMsg decode_job_completed(MessageReader& r);

}  // namespace rivul::cluster
