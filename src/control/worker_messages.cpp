/*
 * Turns the messages a worker sends to the coordinator into frame bodies and back. Each
 * encode_body appends its fields to a builder that already holds the kind byte, and the matching
 * decoder takes them in the same order, so the two must change together. The decoders expect a
 * reader already past the kind byte. Where a decoder tests remaining(), the fields after that
 * point may be absent and keep their initial values; a field cut short still throws in the reader.
 * Bytes after the last known field are not looked at.
 */
#include "control/worker_messages.h"

#include <stdexcept>

namespace rivul::cluster {

namespace {

// The limit itself is allowed; only a longer value throws, and the message gives its size but not
// its content.
void check_register_field(const char* name, const std::string& value) {
  if (value.size() > kMaxRegisterField) {
    throw std::runtime_error(std::string("Register: ") + name + " is " + std::to_string(value.size()) +
                             " bytes, more than the " + std::to_string(kMaxRegisterField) + " allowed");
  }
}

}  // namespace

// All fields are written, including those a reader may find absent. A new field belongs at the
// end, since a reader finds each one only by its position.
void encode_body(MessageBuilder& b, const RegisterMsg& m) {
  b.put_string(m.worker_id);
  b.put_string(m.data_host);
  b.put_u32_be(m.slots);
  b.put_u16_be(m.http_port);
  b.put_u32_be(m.protocol_version);
  b.put_u32_be(m.min_protocol_version);
  b.put_u64_be(m.auth_time);
  b.put_string(m.auth_nonce);
  b.put_string(m.auth_proof);
}

RegisterMsg decode_register(MessageReader& r) {
  RegisterMsg m;
  m.worker_id = r.read_string();
  m.data_host = r.read_string();
  // Checked ahead of the first early return, so the shortest Register, with just these two
  // strings, is held to the limit too.
  check_register_field("worker_id", m.worker_id);
  check_register_field("data_host", m.data_host);
  if (r.remaining() == 0) return m;
  m.slots = r.read_u32_be();
  if (r.remaining() == 0) return m;
  m.http_port = r.read_u16_be();
  if (r.remaining() == 0) return m;
  m.protocol_version = r.read_u32_be();
  if (r.remaining() == 0) return m;
  m.min_protocol_version = r.read_u32_be();
  if (r.remaining() == 0) return m;
  // The three auth fields come as a group: once any byte follows min_protocol_version, all three
  // must be there or a read throws.
  m.auth_time = r.read_u64_be();
  m.auth_nonce = r.read_string();
  m.auth_proof = r.read_string();
  return m;
}

// The error text is written even when had_error is false; an empty one takes just its 4-byte
// length. Leaving it out would shift fatal and transport_only.
void encode_body(MessageBuilder& b, const SubtaskFinishedMsg& m) {
  b.put_u64_be(m.job_id);
  b.put_string(m.worker_id);
  b.put_string(m.role);
  b.put_u32_be(m.subtask_index);
  b.put_bool(m.had_error);
  b.put_string(m.error);
  b.put_bool(m.fatal);
  b.put_bool(m.transport_only);
}

SubtaskFinishedMsg decode_subtask_finished(MessageReader& r) {
  SubtaskFinishedMsg m;
  m.job_id = r.read_u64_be();
  m.worker_id = r.read_string();
  m.role = r.read_string();
  m.subtask_index = r.read_u32_be();
  m.had_error = r.read_bool();
  m.error = r.read_string();
  // A body may end after error or after fatal, but transport_only cannot come without fatal before
  // it.
  if (r.remaining() == 0) return m;
  m.fatal = r.read_bool();
  if (r.remaining() == 0) return m;
  m.transport_only = r.read_bool();
  return m;
}

void encode_body(MessageBuilder& b, const HeartbeatMsg& m) {
  b.put_string(m.worker_id);
  b.put_u64_be(m.sequence);
}

HeartbeatMsg decode_heartbeat(MessageReader& r) {
  HeartbeatMsg m;
  m.worker_id = r.read_string();
  // A heartbeat with only the worker id is accepted, while one with 1 to 7 bytes after it throws.
  if (r.remaining() > 0) m.sequence = r.read_u64_be();
  return m;
}

void encode_body(MessageBuilder& b, const SubtaskListeningMsg& m) {
  b.put_u64_be(m.job_id);
  b.put_string(m.worker_id);
  b.put_string(m.role);
  b.put_u32_be(m.subtask_index);
  b.put_string(m.host);
  b.put_u32_be(static_cast<std::uint32_t>(m.ports.size()));
  for (const auto& p : m.ports) {
    b.put_string(p.edge);
    b.put_u32_be(p.index);
    b.put_u16_be(p.port);
  }
  // Tokens follow as a second list rather than inside each port entry, so the port entries keep
  // their layout and a body may end before the tokens. Without ports, both counts are written as
  // zero.
  b.put_u32_be(static_cast<std::uint32_t>(m.ports.size()));
  for (const auto& p : m.ports) b.put_string(p.token);
}

SubtaskListeningMsg decode_subtask_listening(MessageReader& r) {
  SubtaskListeningMsg m;
  m.job_id = r.read_u64_be();
  m.worker_id = r.read_string();
  m.role = r.read_string();
  m.subtask_index = r.read_u32_be();
  m.host = r.read_string();
  const std::uint32_t n = r.read_count();
  // 10 is the smallest entry: a 4-byte length for an empty edge, 4 bytes of index and 2 of port.
  // With 25 bytes left and a count of 20, room is reserved for 2 entries.
  m.ports.reserve(list_room(r, n, 10));
  for (std::uint32_t i = 0; i < n; ++i) {
    SubtaskListeningMsg::EdgePort p;
    p.edge = r.read_string();
    p.index = r.read_u32_be();
    p.port = r.read_u16_be();
    m.ports.push_back(std::move(p));
  }
  if (r.remaining() == 0) return m;
  const std::uint32_t tokens = r.read_count();
  // Tokens are paired with ports by position alone, so a differing count, such as 2 tokens for 3
  // ports, refuses the whole message.
  if (tokens != n) {
    throw std::runtime_error("SubtaskListening: " + std::to_string(tokens) + " edge tokens for " + std::to_string(n) +
                             " ports");
  }
  for (auto& p : m.ports) p.token = r.read_string();
  return m;
}

void encode_body(MessageBuilder& b, const SubtaskCheckpointedMsg& m) {
  b.put_u64_be(m.job_id);
  b.put_u64_be(m.checkpoint_id);
  b.put_string(m.role);
  b.put_u32_be(m.subtask_index);
  b.put_bool(m.ok);
  b.put_string(m.detail);
}

// No field is optional here: detail must be present even when ok is true, if only as a zero
// length.
SubtaskCheckpointedMsg decode_subtask_checkpointed(MessageReader& r) {
  SubtaskCheckpointedMsg m;
  m.job_id = r.read_u64_be();
  m.checkpoint_id = r.read_u64_be();
  m.role = r.read_string();
  m.subtask_index = r.read_u32_be();
  m.ok = r.read_bool();
  m.detail = r.read_string();
  return m;
}

void encode_body(MessageBuilder& b, const RequestFinalCheckpointMsg& m) {
  b.put_u64_be(m.job_id);
  b.put_string(m.role);
  b.put_u32_be(m.subtask_index);
}

RequestFinalCheckpointMsg decode_request_final_checkpoint(MessageReader& r) {
  RequestFinalCheckpointMsg m;
  m.job_id = r.read_u64_be();
  m.role = r.read_string();
  m.subtask_index = r.read_u32_be();
  return m;
}

void encode_body(MessageBuilder& b, const CommitConfirmedMsg& m) {
  b.put_u64_be(m.job_id);
  b.put_u64_be(m.checkpoint_id);
  b.put_string(m.role);
  b.put_u32_be(m.subtask_index);
}

// The same leading fields as SubtaskCheckpointed, without ok and detail, and all of them required.
CommitConfirmedMsg decode_commit_confirmed(MessageReader& r) {
  CommitConfirmedMsg m;
  m.job_id = r.read_u64_be();
  m.checkpoint_id = r.read_u64_be();
  m.role = r.read_string();
  m.subtask_index = r.read_u32_be();
  return m;
}

void encode_body(MessageBuilder& b, const BeginRescaleAckMsg& m) {
  b.put_u64_be(m.job_id);
  b.put_string(m.op_id);
  b.put_string(m.worker_id);
  b.put_u32_be(m.armed_callbacks);
  b.put_u32_be(m.armed_groups);
  b.put_u32_be(m.armed_rebinds);
  b.put_u64_be(m.reserved);
}

BeginRescaleAckMsg decode_begin_rescale_ack(MessageReader& r) {
  BeginRescaleAckMsg m;
  m.job_id = r.read_u64_be();
  m.op_id = r.read_string();
  m.worker_id = r.read_string();
  m.armed_callbacks = r.read_u32_be();
  m.armed_groups = r.read_u32_be();
  m.armed_rebinds = r.read_u32_be();
  // The only field that may be absent; the three armed counts before it must be there.
  if (r.remaining() > 0) m.reserved = r.read_u64_be();
  return m;
}

}  // namespace rivul::cluster
