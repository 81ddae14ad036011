/*
 * Turns the client message bodies into bytes and back. Fields carry no tags or names: an encoder
 * writes them in a fixed order and its decoder reads them in that same order, so the two must
 * change together. Lists go out as a 32-bit count followed by the entries. The hello, submit and
 * stop decoders accept a body that ends early at certain field boundaries and leave the remaining
 * members at their defaults; the other decoders read every field unconditionally.
 */
#include "control/client_messages.h"

#include "control/command_messages.h"

namespace rivul::cluster {

namespace {

// Smallest encoded size of one plugin: name, content hash and bytes, each an empty string of 4
// length bytes, 12 in all.
constexpr std::size_t kPluginWire = 4 + 4 + 4;
// Smallest encoded advert: five empty strings and the 32-bit abi_version, 24 bytes.
constexpr std::size_t kAdvertWire = 4 + 4 + 4 + 4 + 4 + 4;

// An empty vector still writes its count of 0. For example {"ab", "c"} takes 4 + (4 + 2) + (4 + 1)
// = 15 bytes.
void encode_strings(MessageBuilder& b, const std::vector<std::string>& v) {
  b.put_u32_be(static_cast<std::uint32_t>(v.size()));
  for (const auto& s : v) b.put_string(s);
}

std::vector<std::string> decode_strings(MessageReader& r) {
  const std::uint32_t n = r.read_count();
  std::vector<std::string> v;
  // The count comes from the wire, so the reservation goes through list_room with the 4 bytes an
  // empty string needs, instead of using n directly.
  v.reserve(list_room(r, n, 4));
  for (std::uint32_t i = 0; i < n; ++i) v.push_back(r.read_string());
  return v;
}

}  // namespace

void encode_body(MessageBuilder& b, const ClientHelloMsg& m) {
  b.put_u32_be(m.protocol_version);
  b.put_u32_be(m.min_protocol_version);
  b.put_u64_be(m.auth_time);
  b.put_string(m.auth_nonce);
  b.put_string(m.auth_proof);
}

// Lengths that end cleanly are 0 bytes (all defaults), 4 (protocol_version only) and 8 (both
// versions). Once anything follows the versions, the time, nonce and proof are read as one group.
ClientHelloMsg decode_client_hello(MessageReader& r) {
  ClientHelloMsg m;
  if (r.remaining() == 0) return m;
  m.protocol_version = r.read_u32_be();
  if (r.remaining() == 0) return m;
  m.min_protocol_version = r.read_u32_be();
  if (r.remaining() == 0) return m;
  m.auth_time = r.read_u64_be();
  m.auth_nonce = r.read_string();
  m.auth_proof = r.read_string();
  return m;
}

void encode_body(MessageBuilder& b, const SubmitJobMsg& m) {
  // An estimate that spares regrowth while large plugins are appended: 128 for the small fields,
  // and 12 per plugin for its three lengths. A 1000-byte graph with one plugin of name 4, hash 64
  // and content 5000 gives 6208.
  std::size_t size = 128 + m.graph_json.size();
  for (const auto& p : m.plugins) size += 12 + p.name.size() + p.content_hash.size() + p.bytes.size();
  b.reserve(size);
  b.put_string(m.graph_json);
  b.put_u32_be(static_cast<std::uint32_t>(m.plugins.size()));
  for (const auto& p : m.plugins) encode_plugin_binary(b, p);
  const CheckpointConfig& c = m.checkpoint;
  b.put_string(c.checkpoint_dir);
  // The signed interval travels as its two's complement bits and the decoder casts it back, so -1
  // survives the trip. max_restarts_on_worker_loss does the same in 32 bits.
  b.put_u64_be(static_cast<std::uint64_t>(c.interval_ms));
  b.put_string(c.restore_from_dir);
  b.put_u64_be(c.restore_from_checkpoint_id);
  b.put_u32_be(static_cast<std::uint32_t>(c.max_restarts_on_worker_loss));
  b.put_u8(c.checkpoint_mode);
  b.put_string(c.state_backend_uri);
  b.put_string(c.capture_dir);
  b.put_u64_be(c.capture_records);
  b.put_u32_be(static_cast<std::uint32_t>(m.abi_adverts.size()));
  for (const auto& a : m.abi_adverts) {
    b.put_string(a.content_hash);
    b.put_string(a.abi_fingerprint);
    b.put_string(a.abi_hash);
    b.put_u32_be(a.abi_version);
    b.put_string(a.target_triple);
    b.put_string(a.toolchain);
  }
}

// The body may stop after the graph, after the plugins, or after any later group. New trailing
// fields belong at the end, behind their own remaining() test, so that shorter bodies still
// decode.
SubmitJobMsg decode_submit_job(MessageReader& r) {
  SubmitJobMsg m;
  m.graph_json = r.read_string();
  if (r.remaining() == 0) return m;
  const std::uint32_t plugins = r.read_count();
  m.plugins.reserve(list_room(r, plugins, kPluginWire));
  for (std::uint32_t i = 0; i < plugins; ++i) m.plugins.push_back(decode_plugin_binary(r));
  CheckpointConfig& c = m.checkpoint;
  // One test covers the next four fields: a body that has checkpoint_dir must also have the
  // interval and both restore fields.
  if (r.remaining() == 0) return m;
  c.checkpoint_dir = r.read_string();
  c.interval_ms = static_cast<std::int64_t>(r.read_u64_be());
  c.restore_from_dir = r.read_string();
  c.restore_from_checkpoint_id = r.read_u64_be();
  if (r.remaining() == 0) return m;
  c.max_restarts_on_worker_loss = static_cast<std::int32_t>(r.read_u32_be());
  if (r.remaining() == 0) return m;
  const std::uint8_t alignment = r.read_u8();
  // The encoder writes the mode unchecked, so a value such as 7 does not round-trip: it comes back
  // as 0.
  c.checkpoint_mode = alignment == 1 || alignment == 2 ? alignment : 0;
  if (r.remaining() == 0) return m;
  c.state_backend_uri = r.read_string();
  if (r.remaining() == 0) return m;
  c.capture_dir = r.read_string();
  if (r.remaining() == 0) return m;
  c.capture_records = r.read_u64_be();
  if (r.remaining() == 0) return m;
  const std::uint32_t adverts = r.read_count();
  m.abi_adverts.reserve(list_room(r, adverts, kAdvertWire));
  for (std::uint32_t i = 0; i < adverts; ++i) {
    PluginAbiAdvert a;
    a.content_hash = r.read_string();
    a.abi_fingerprint = r.read_string();
    a.abi_hash = r.read_string();
    a.abi_version = r.read_u32_be();
    a.target_triple = r.read_string();
    a.toolchain = r.read_string();
    m.abi_adverts.push_back(std::move(a));
  }
  return m;
}

void encode_body(MessageBuilder& b, const SubmitJobAckMsg& m) {
  b.put_u64_be(m.job_id);
  b.put_bool(m.accepted);
  b.put_string(m.error);
  encode_strings(b, m.missing_plugins);
  b.put_string(m.abi_fingerprint);
  b.put_string(m.target_triple);
  b.put_string(m.toolchain);
  b.put_string(m.abi_manifest);
}

// There are no early returns here, so a refusal must also carry the plugin list and the four ABI
// strings, even if empty.
SubmitJobAckMsg decode_submit_job_ack(MessageReader& r) {
  SubmitJobAckMsg m;
  m.job_id = r.read_u64_be();
  m.accepted = r.read_bool();
  m.error = r.read_string();
  m.missing_plugins = decode_strings(r);
  m.abi_fingerprint = r.read_string();
  m.target_triple = r.read_string();
  m.toolchain = r.read_string();
  m.abi_manifest = r.read_string();
  return m;
}

void encode_body(MessageBuilder& b, const ListJobsAckMsg& m) {
  b.put_u32_be(static_cast<std::uint32_t>(m.jobs.size()));
  for (const auto& j : m.jobs) {
    b.put_u64_be(j.job_id);
    b.put_u32_be(j.subtask_total);
    b.put_u32_be(j.finished_count);
    b.put_bool(j.completed);
  }
  // The statuses form a second list with its own count, after all the jobs. Neither side compares
  // the two counts, so matching them by index rests on whoever fills the message. Two jobs with
  // two statuses take 4 + 34 + 4 + 2 = 44 bytes.
  b.put_u32_be(static_cast<std::uint32_t>(m.statuses.size()));
  for (std::uint8_t s : m.statuses) b.put_u8(s);
}

ListJobsAckMsg decode_list_jobs_ack(MessageReader& r) {
  ListJobsAckMsg m;
  const std::uint32_t n = r.read_count();
  // 17 is the fixed size of an entry: 8 + 4 + 4 + 1.
  m.jobs.reserve(list_room(r, n, 17));
  for (std::uint32_t i = 0; i < n; ++i) {
    JobSummary j;
    j.job_id = r.read_u64_be();
    j.subtask_total = r.read_u32_be();
    j.finished_count = r.read_u32_be();
    j.completed = r.read_bool();
    m.jobs.push_back(j);
  }
  const std::uint32_t s = r.read_count();
  m.statuses.reserve(list_room(r, s, 1));
  for (std::uint32_t i = 0; i < s; ++i) m.statuses.push_back(r.read_u8());
  return m;
}

void encode_body(MessageBuilder& b, const RescaleJobMsg& m) {
  b.put_u64_be(m.job_id);
  b.put_u32_be(static_cast<std::uint32_t>(m.parallelism.size()));
  // Entries keep their order, and a role listed twice is sent twice.
  for (const auto& [role, p] : m.parallelism) {
    b.put_string(role);
    b.put_u32_be(p);
  }
}

RescaleJobMsg decode_rescale_job(MessageReader& r) {
  RescaleJobMsg m;
  m.job_id = r.read_u64_be();
  const std::uint32_t n = r.read_count();
  m.parallelism.reserve(list_room(r, n, 8));
  for (std::uint32_t i = 0; i < n; ++i) {
    // Role and parallelism are read in separate statements because the evaluation order of
    // function arguments is unspecified; reading both inside emplace_back could swap them.
    std::string role = r.read_string();
    const std::uint32_t p = r.read_u32_be();
    m.parallelism.emplace_back(std::move(role), p);
  }
  return m;
}

void encode_body(MessageBuilder& b, const RescaleJobAckMsg& m) {
  b.put_u64_be(m.job_id);
  b.put_bool(m.ok);
  b.put_string(m.message);
}

RescaleJobAckMsg decode_rescale_job_ack(MessageReader& r) {
  RescaleJobAckMsg m;
  m.job_id = r.read_u64_be();
  m.ok = r.read_bool();
  m.message = r.read_string();
  return m;
}

void encode_body(MessageBuilder& b, const RescaleOperatorMsg& m) {
  b.put_u64_be(m.job_id);
  b.put_string(m.op_id);
  b.put_u32_be(m.parallelism);
}

RescaleOperatorMsg decode_rescale_operator(MessageReader& r) {
  RescaleOperatorMsg m;
  m.job_id = r.read_u64_be();
  m.op_id = r.read_string();
  m.parallelism = r.read_u32_be();
  return m;
}

void encode_body(MessageBuilder& b, const RescaleOperatorAckMsg& m) {
  b.put_u64_be(m.job_id);
  b.put_bool(m.ok);
  // target_parallelism sits before the message, so this body cannot be read as a RescaleJobAck.
  b.put_u32_be(m.target_parallelism);
  b.put_string(m.message);
}

RescaleOperatorAckMsg decode_rescale_operator_ack(MessageReader& r) {
  RescaleOperatorAckMsg m;
  m.job_id = r.read_u64_be();
  m.ok = r.read_bool();
  m.target_parallelism = r.read_u32_be();
  m.message = r.read_string();
  return m;
}

void encode_body(MessageBuilder& b, const SavepointMsg& m) {
  b.put_u64_be(m.job_id);
  // The timeout is sent as given; neither the 0 default nor the upper limit is applied in this
  // codec.
  b.put_u64_be(m.timeout_ms);
}

SavepointMsg decode_savepoint(MessageReader& r) {
  SavepointMsg m;
  m.job_id = r.read_u64_be();
  m.timeout_ms = r.read_u64_be();
  return m;
}

void encode_body(MessageBuilder& b, const SavepointAckMsg& m) {
  b.put_u64_be(m.job_id);
  b.put_bool(m.ok);
  b.put_u64_be(m.checkpoint_id);
  b.put_string(m.checkpoint_dir);
  b.put_string(m.message);
}

SavepointAckMsg decode_savepoint_ack(MessageReader& r) {
  SavepointAckMsg m;
  m.job_id = r.read_u64_be();
  m.ok = r.read_bool();
  m.checkpoint_id = r.read_u64_be();
  m.checkpoint_dir = r.read_string();
  m.message = r.read_string();
  return m;
}

void encode_body(MessageBuilder& b, const StopJobMsg& m) {
  b.put_u64_be(m.job_id);
  b.put_u64_be(m.timeout_ms);
}

StopJobMsg decode_stop_job(MessageReader& r) {
  StopJobMsg m;
  m.job_id = r.read_u64_be();
  // An 8-byte body holding just the job id is accepted and leaves the timeout at 0, the value that
  // selects the default wait. The savepoint decoder has no such test.
  if (r.remaining() > 0) m.timeout_ms = r.read_u64_be();
  return m;
}

void encode_body(MessageBuilder& b, const StopJobAckMsg& m) {
  b.put_u64_be(m.job_id);
  b.put_bool(m.ok);
  b.put_u64_be(m.checkpoint_id);
  // Unlike the savepoint reply, no directory precedes the message.
  b.put_string(m.message);
}

StopJobAckMsg decode_stop_job_ack(MessageReader& r) {
  StopJobAckMsg m;
  m.job_id = r.read_u64_be();
  m.ok = r.read_bool();
  m.checkpoint_id = r.read_u64_be();
  m.message = r.read_string();
  return m;
}

void encode_body(MessageBuilder& b, const JobCompletedMsg& m) {
  b.put_u64_be(m.job_id);
  b.put_bool(m.ok);
  // With no errors this still writes a zero count, making the body 8 + 1 + 4 = 13 bytes.
  encode_strings(b, m.errors);
}

JobCompletedMsg decode_job_completed(MessageReader& r) {
  JobCompletedMsg m;
  m.job_id = r.read_u64_be();
  m.ok = r.read_bool();
  m.errors = decode_strings(r);
  return m;
}

}  // namespace rivul::cluster
