/*
 * Turns each coordinator-to-worker message into its big-endian body and back, with one encode_body
 * overload and one decoder per message. Nothing on the wire names a field, so the order of the put
 * calls is the format, and the matching decoder must read in the same order. Encoders write the
 * whole body. Decoders treat the later fields as optional: they look at the remaining bytes before
 * such a field or group and return early when none are left, which leaves the member defaults in
 * place. A body that stops inside a field or group makes the reader throw instead. Decoders don't
 * check for leftover bytes, so a field can be appended at the end without breaking a reader that
 * doesn't know it.
 */
#include "control/command_messages.h"

#include <stdexcept>

namespace rivul::cluster {

namespace {

// Smallest wire sizes of list elements, which bound what a decoder reserves.
constexpr std::size_t kPeerWire = 4 + 4 + 4 + 2;
// In order: the role's length prefix, subtask_idx, port, the peer count and extra_config's length
// prefix, 18 bytes with every string and list empty. The per-task groups later in Deploy don't
// count, since they aren't next to the element.
constexpr std::size_t kTaskWire = 4 + 4 + 2 + 4 + 4;
// Three length prefixes: name, content hash and bytes.
constexpr std::size_t kCommandPluginWire = 4 + 4 + 4;
// The role's length prefix, the subtask index and the peer count.
constexpr std::size_t kTaskPeersWire = 4 + 4 + 4;

// Leaves out p.token on purpose. Messages that carry tokens append them through
// encode_peer_tokens, so the layout of a peer is the same in Deploy and in the peer updates.
void encode_peer(MessageBuilder& b, const PeerAddress& p) {
  b.put_string(p.role);
  b.put_u32_be(p.subtask_idx);
  b.put_string(p.host);
  b.put_u16_be(p.port);
}

// The token stays empty here; decode_peer_tokens may fill it in later.
PeerAddress decode_peer(MessageReader& r) {
  PeerAddress p;
  p.role = r.read_string();
  p.subtask_idx = r.read_u32_be();
  p.host = r.read_string();
  p.port = r.read_u16_be();
  return p;
}

std::vector<PeerAddress> decode_peers(MessageReader& r) {
  const std::uint32_t n = r.read_count();
  std::vector<PeerAddress> peers;
  // read_count only ensures one byte per element, so the reservation is bounded separately by the
  // element size. With 1000 bytes left a count of 1000 passes, though at most 71 peers of 14 bytes
  // fit. The loop below still runs n times and throws when the bytes run out.
  peers.reserve(list_room(r, n, kPeerWire));
  for (std::uint32_t i = 0; i < n; ++i) peers.push_back(decode_peer(r));
  return peers;
}

void encode_peers(MessageBuilder& b, const std::vector<PeerAddress>& peers) {
  b.put_u32_be(static_cast<std::uint32_t>(peers.size()));
  for (const auto& p : peers) encode_peer(b, p);
}

// Writes roles, indexes and addresses only. The caller must write the epoch next and then call
// encode_peer_tokens with the same list, because the token group is matched to the tasks by
// position.
void encode_task_peers(MessageBuilder& b, const std::vector<TaskPeers>& tasks) {
  b.put_u32_be(static_cast<std::uint32_t>(tasks.size()));
  for (const auto& t : tasks) {
    b.put_string(t.role);
    b.put_u32_be(t.subtask_index);
    encode_peers(b, t.peers);
  }
}

std::vector<TaskPeers> decode_task_peers(MessageReader& r) {
  const std::uint32_t n = r.read_count();
  std::vector<TaskPeers> tasks;
  tasks.reserve(list_room(r, n, kTaskPeersWire));
  for (std::uint32_t i = 0; i < n; ++i) {
    TaskPeers t;
    t.role = r.read_string();
    t.subtask_index = r.read_u32_be();
    t.peers = decode_peers(r);
    tasks.push_back(std::move(t));
  }
  return tasks;
}

// The trailing group of edge tokens: per task, one token per peer.
void encode_peer_tokens(MessageBuilder& b, const std::vector<TaskPeers>& tasks) {
  for (const auto& t : tasks) {
    b.put_u32_be(static_cast<std::uint32_t>(t.peers.size()));
    for (const auto& p : t.peers) b.put_string(p.token);
  }
}

// Fills in tokens for tasks and peers that are already decoded, matching them purely by order. A
// body that ends before the group leaves every token empty, but once the group has begun it must
// cover all tasks. `message` only names the frame in the error text.
void decode_peer_tokens(MessageReader& r, std::vector<TaskPeers>& tasks, const char* message) {
  if (r.remaining() == 0) return;
  for (auto& t : tasks) {
    const std::uint32_t n = r.read_count();
    // The repeated count guards the pairing of tokens with peers. A task with 2 peers must be
    // followed by the count 2 and two strings; a count of 3 throws before a token of that task is
    // assigned.
    if (n != t.peers.size()) {
      throw std::runtime_error(std::string(message) + ": " + std::to_string(n) + " edge tokens for " +
                               std::to_string(t.peers.size()) + " peers of " + t.role + ":" +
                               std::to_string(t.subtask_index));
    }
    for (auto& p : t.peers) p.token = r.read_string();
  }
}

}  // namespace

void encode_plugin_binary(MessageBuilder& b, const PluginBinary& p) {
  b.put_string(p.name);
  b.put_string(p.content_hash);
  b.put_bytes(p.bytes);
}

PluginBinary decode_plugin_binary(MessageReader& r) {
  PluginBinary p;
  p.name = r.read_string();
  p.content_hash = r.read_string();
  p.bytes = r.read_bytes();
  return p;
}

// auth_proof must stay the last field: the signing code in control_auth.cpp encodes the message
// with an empty proof and cuts the final 4 bytes off.
void encode_body(MessageBuilder& b, const RegisterAckMsg& m) {
  b.put_bool(m.accepted);
  b.put_string(m.reason);
  b.put_u64_be(m.epoch);
  b.put_u32_be(m.protocol_version);
  b.put_u32_be(m.min_protocol_version);
  b.put_bool(m.retryable);
  b.put_string(m.auth_proof);
}

RegisterAckMsg decode_register_ack(MessageReader& r) {
  RegisterAckMsg m;
  m.accepted = r.read_bool();
  m.reason = r.read_string();
  // The member defaults are this build's own versions, which would wrongly be credited to a sender
  // that left the fields out. Zero marks them as absent, and check_protocol_compatibility counts a
  // zero as version 1.
  m.epoch = 0;
  m.protocol_version = 0;
  m.min_protocol_version = 0;
  if (r.remaining() == 0) return m;
  m.epoch = r.read_u64_be();
  if (r.remaining() == 0) return m;
  m.protocol_version = r.read_u32_be();
  if (r.remaining() == 0) return m;
  m.min_protocol_version = r.read_u32_be();
  if (r.remaining() == 0) return m;
  m.retryable = r.read_bool();
  if (r.remaining() == 0) return m;
  m.auth_proof = r.read_string();
  return m;
}

void encode_body(MessageBuilder& b, const DeployMsg& m) {
  // Only an estimate to spare the buffer repeated growth while plugin binaries are appended; a low
  // guess costs a reallocation, not correctness. The 64 per task covers its 38 fixed bytes across
  // all groups, and the 32 per peer covers 14 fixed bytes plus 18 for role and host.
  std::size_t size = 256;
  for (const auto& t : m.tasks) size += 64 + t.role.size() + t.extra_config.size() + t.peers.size() * 32;
  for (const auto& p : m.plugins) size += 12 + p.name.size() + p.content_hash.size() + p.bytes.size();
  size += m.checkpoint_dir.size() + m.restore_from_dir.size() + m.state_versions.size() + m.state_backend_uri.size() +
          m.capture_dir.size() + m.udf_specs.size();
  b.reserve(size);

  b.put_u64_be(m.job_id);
  b.put_u32_be(static_cast<std::uint32_t>(m.tasks.size()));
  for (const auto& t : m.tasks) {
    b.put_string(t.role);
    b.put_u32_be(t.subtask_idx);
    b.put_u16_be(t.port);
    encode_peers(b, t.peers);
    b.put_string(t.extra_config);
  }
  b.put_u32_be(static_cast<std::uint32_t>(m.plugins.size()));
  for (const auto& p : m.plugins) encode_plugin_binary(b, p);
  b.put_string(m.checkpoint_dir);
  b.put_string(m.restore_from_dir);
  b.put_u64_be(m.restore_checkpoint_id);
  // Per-task values added after the task list travel as separate groups in task order, so the
  // layout of a list element never changes. For two tasks this writes first, start, end, first,
  // start, end (16 bytes), then both parent counts (8 bytes).
  if (!m.tasks.empty()) {
    for (const auto& t : m.tasks) {
      b.put_u32_be(t.keyed_parent_first);
      b.put_u16_be(t.key_group_start);
      b.put_u16_be(t.key_group_end);
    }
    for (const auto& t : m.tasks) b.put_u32_be(t.keyed_parent_count);
  }
  b.put_bool(m.unaligned_checkpoints);
  b.put_string(m.state_versions);
  b.put_string(m.state_backend_uri);
  b.put_string(m.capture_dir);
  b.put_u64_be(m.capture_records);
  b.put_string(m.udf_specs);
  b.put_u32_be(m.generation);
  b.put_u32_be(m.restore_generation);
  b.put_bool(m.adaptive_checkpoints);
  b.put_u64_be(m.epoch);
  for (const auto& t : m.tasks) {
    b.put_u32_be(t.operator_parent_first);
    b.put_u32_be(t.operator_parent_count);
  }
  // The value is written even when there is no floor, so the flag alone tells a floor of 0 from
  // none.
  b.put_bool(m.run_checkpoint_floor.has_value());
  b.put_u64_be(m.run_checkpoint_floor.value_or(0));
}

DeployMsg decode_deploy(MessageReader& r) {
  DeployMsg m;
  m.job_id = r.read_u64_be();
  const std::uint32_t n = r.read_count();
  m.tasks.reserve(list_room(r, n, kTaskWire));
  for (std::uint32_t i = 0; i < n; ++i) {
    DeploymentTask t;
    t.role = r.read_string();
    t.subtask_idx = r.read_u32_be();
    t.port = r.read_u16_be();
    t.peers = decode_peers(r);
    t.extra_config = r.read_string();
    m.tasks.push_back(std::move(t));
  }
  // With no tasks the per-task groups take up no bytes, so there is nothing to look for. The
  // groups carry no count of their own and rely on m.tasks being complete by now.
  const bool per_task = !m.tasks.empty();
  if (r.remaining() == 0) return m;
  const std::uint32_t plugins = r.read_count();
  m.plugins.reserve(list_room(r, plugins, kCommandPluginWire));
  for (std::uint32_t i = 0; i < plugins; ++i) m.plugins.push_back(decode_plugin_binary(r));
  if (r.remaining() == 0) return m;
  // These three fields form one group: a body may end before checkpoint_dir, but ending after it
  // throws.
  m.checkpoint_dir = r.read_string();
  m.restore_from_dir = r.read_string();
  m.restore_checkpoint_id = r.read_u64_be();
  if (per_task) {
    if (r.remaining() == 0) return m;
    for (auto& t : m.tasks) {
      t.keyed_parent_first = r.read_u32_be();
      t.key_group_start = r.read_u16_be();
      t.key_group_end = r.read_u16_be();
    }
    // A body may end between the two groups, and then keyed_parent_count keeps its default of 1.
    if (r.remaining() == 0) return m;
    for (auto& t : m.tasks) t.keyed_parent_count = r.read_u32_be();
  }
  if (r.remaining() == 0) return m;
  m.unaligned_checkpoints = r.read_bool();
  if (r.remaining() == 0) return m;
  m.state_versions = r.read_string();
  if (r.remaining() == 0) return m;
  m.state_backend_uri = r.read_string();
  if (r.remaining() == 0) return m;
  m.capture_dir = r.read_string();
  if (r.remaining() == 0) return m;
  m.capture_records = r.read_u64_be();
  if (r.remaining() == 0) return m;
  m.udf_specs = r.read_string();
  if (r.remaining() == 0) return m;
  m.generation = r.read_u32_be();
  if (r.remaining() == 0) return m;
  m.restore_generation = r.read_u32_be();
  if (r.remaining() == 0) return m;
  m.adaptive_checkpoints = r.read_bool();
  if (r.remaining() == 0) return m;
  m.epoch = r.read_u64_be();
  if (per_task) {
    if (r.remaining() == 0) return m;
    for (auto& t : m.tasks) {
      t.operator_parent_first = r.read_u32_be();
      t.operator_parent_count = r.read_u32_be();
    }
  }
  if (r.remaining() == 0) return m;
  const bool has_floor = r.read_bool();
  // Read before the flag is looked at, because the encoder always sends it and the reader must
  // move past it.
  const std::uint64_t floor = r.read_u64_be();
  if (has_floor) m.run_checkpoint_floor = floor;
  return m;
}

void encode_body(MessageBuilder& b, const StopSubtasksMsg& m) {
  b.put_u64_be(m.job_id);
  b.put_u64_be(m.epoch);
}

StopSubtasksMsg decode_cancel_job(MessageReader& r) {
  StopSubtasksMsg m;
  if (r.remaining() == 0) return m;
  m.job_id = r.read_u64_be();
  if (r.remaining() > 0) m.epoch = r.read_u64_be();
  return m;
}

// Reads the same body as decode_cancel_job, but without the early return, so an empty body throws
// instead of yielding job 0.
StopSubtasksMsg decode_stop_subtasks(MessageReader& r) {
  StopSubtasksMsg m;
  m.job_id = r.read_u64_be();
  if (r.remaining() > 0) m.epoch = r.read_u64_be();
  return m;
}

void encode_body(MessageBuilder& b, const PeerUpdateMsg& m) {
  b.put_u64_be(m.job_id);
  encode_task_peers(b, m.tasks);
  b.put_u64_be(m.epoch);
  // Comes after the epoch, so a reader that stops there still gets complete addresses.
  encode_peer_tokens(b, m.tasks);
}

PeerUpdateMsg decode_peer_update(MessageReader& r) {
  PeerUpdateMsg m;
  m.job_id = r.read_u64_be();
  m.tasks = decode_task_peers(r);
  if (r.remaining() == 0) return m;
  m.epoch = r.read_u64_be();
  // Needs m.tasks decoded first, since the peer counts are checked against it.
  decode_peer_tokens(r, m.tasks, "PeerUpdate");
  return m;
}

void encode_body(MessageBuilder& b, const TriggerCheckpointMsg& m) {
  b.put_u64_be(m.job_id);
  b.put_u64_be(m.checkpoint_id);
  b.put_u64_be(m.epoch);
  b.put_u64_be(m.generation);
  b.put_u8(m.mode);
}

// Only the two ids are required. Epoch, generation and mode can each be missing from the end, but
// not from the middle: a mode can't arrive without a generation.
TriggerCheckpointMsg decode_trigger_checkpoint(MessageReader& r) {
  TriggerCheckpointMsg m;
  m.job_id = r.read_u64_be();
  m.checkpoint_id = r.read_u64_be();
  if (r.remaining() == 0) return m;
  m.epoch = r.read_u64_be();
  if (r.remaining() == 0) return m;
  m.generation = r.read_u64_be();
  if (r.remaining() == 0) return m;
  m.mode = r.read_u8();
  return m;
}

void encode_body(MessageBuilder& b, const CommitCheckpointMsg& m) {
  b.put_u64_be(m.job_id);
  b.put_u64_be(m.checkpoint_id);
  b.put_u64_be(m.epoch);
  b.put_u64_be(m.retain_from);
  b.put_u32_be(static_cast<std::uint32_t>(m.retained_ids.size()));
  for (std::uint64_t id : m.retained_ids) b.put_u64_be(id);
}

CommitCheckpointMsg decode_commit_checkpoint(MessageReader& r) {
  CommitCheckpointMsg m;
  m.job_id = r.read_u64_be();
  m.checkpoint_id = r.read_u64_be();
  if (r.remaining() == 0) return m;
  m.epoch = r.read_u64_be();
  if (r.remaining() == 0) return m;
  m.retain_from = r.read_u64_be();
  if (r.remaining() == 0) return m;
  const std::uint32_t n = r.read_count();
  // 8 is the wire size of one id. With a count of 3 and 16 bytes left, the loop below keeps two
  // ids and stops; with 12 bytes left it reads one id and throws on the second, which is cut in
  // half.
  m.retained_ids.reserve(list_room(r, n, 8));
  // Lenient: a list cut after whole ids keeps the ids that arrived.
  for (std::uint32_t i = 0; i < n && r.remaining() > 0; ++i) m.retained_ids.push_back(r.read_u64_be());
  return m;
}

void encode_body(MessageBuilder& b, const AbortCheckpointMsg& m) {
  b.put_u64_be(m.job_id);
  b.put_u64_be(m.checkpoint_id);
  b.put_u64_be(m.epoch);
}

AbortCheckpointMsg decode_abort_checkpoint(MessageReader& r) {
  AbortCheckpointMsg m;
  m.job_id = r.read_u64_be();
  m.checkpoint_id = r.read_u64_be();
  if (r.remaining() > 0) m.epoch = r.read_u64_be();
  return m;
}

void encode_body(MessageBuilder& b, const BeginRescaleMsg& m) {
  b.put_u64_be(m.job_id);
  b.put_string(m.op_id);
  b.put_u32_be(m.new_parallelism);
  b.put_u64_be(m.cutover_checkpoint);
  b.put_u64_be(m.epoch);
}

BeginRescaleMsg decode_begin_rescale(MessageReader& r) {
  BeginRescaleMsg m;
  m.job_id = r.read_u64_be();
  m.op_id = r.read_string();
  m.new_parallelism = r.read_u32_be();
  m.cutover_checkpoint = r.read_u64_be();
  if (r.remaining() > 0) m.epoch = r.read_u64_be();
  return m;
}

void encode_body(MessageBuilder& b, const FinalCheckpointAssignedMsg& m) {
  b.put_u64_be(m.job_id);
  b.put_string(m.role);
  b.put_u32_be(m.subtask_index);
  b.put_u64_be(m.final_checkpoint_id);
  b.put_u64_be(m.epoch);
  b.put_u8(m.status);
}

FinalCheckpointAssignedMsg decode_final_checkpoint_assigned(MessageReader& r) {
  FinalCheckpointAssignedMsg m;
  m.job_id = r.read_u64_be();
  m.role = r.read_string();
  m.subtask_index = r.read_u32_be();
  m.final_checkpoint_id = r.read_u64_be();
  if (r.remaining() == 0) return m;
  m.epoch = r.read_u64_be();
  // An absent status reads as 0, the same value as an assigned checkpoint.
  if (r.remaining() == 0) return m;
  m.status = r.read_u8();
  return m;
}

void encode_body(MessageBuilder& b, const CutoverPeerUpdateMsg& m) {
  b.put_u64_be(m.job_id);
  b.put_string(m.op_id);
  encode_task_peers(b, m.tasks);
  b.put_u64_be(m.epoch);
  encode_peer_tokens(b, m.tasks);
}

// Same tail as PeerUpdate: addresses, then the epoch, then the tokens, which are checked against
// the decoded peers.
CutoverPeerUpdateMsg decode_cutover_peer_update(MessageReader& r) {
  CutoverPeerUpdateMsg m;
  m.job_id = r.read_u64_be();
  m.op_id = r.read_string();
  m.tasks = decode_task_peers(r);
  if (r.remaining() == 0) return m;
  m.epoch = r.read_u64_be();
  decode_peer_tokens(r, m.tasks, "CutoverPeerUpdate");
  return m;
}

void encode_body(MessageBuilder& b, const CutoverRebindMsg& m) {
  b.put_u64_be(m.job_id);
  b.put_string(m.op_id);
  b.put_string(m.role);
  b.put_u32_be(static_cast<std::uint32_t>(m.subtask_indexes.size()));
  for (std::uint32_t i : m.subtask_indexes) b.put_u32_be(i);
  b.put_u64_be(m.epoch);
}

CutoverRebindMsg decode_cutover_rebind(MessageReader& r) {
  CutoverRebindMsg m;
  m.job_id = r.read_u64_be();
  m.op_id = r.read_string();
  m.role = r.read_string();
  const std::uint32_t n = r.read_count();
  m.subtask_indexes.reserve(list_room(r, n, 4));
  // Unlike the retained ids of a commit, this list must be complete: the epoch follows it, and a
  // short list would take the epoch's bytes for indexes.
  for (std::uint32_t i = 0; i < n; ++i) m.subtask_indexes.push_back(r.read_u32_be());
  if (r.remaining() > 0) m.epoch = r.read_u64_be();
  return m;
}

void encode_body(MessageBuilder& b, const HeartbeatAckMsg& m) {
  b.put_string(m.worker_id);
  b.put_u64_be(m.sequence);
  b.put_u64_be(m.epoch);
}

HeartbeatAckMsg decode_heartbeat_ack(MessageReader& r) {
  HeartbeatAckMsg m;
  m.worker_id = r.read_string();
  m.sequence = r.read_u64_be();
  if (r.remaining() > 0) m.epoch = r.read_u64_be();
  return m;
}

}  // namespace rivul::cluster
