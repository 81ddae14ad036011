/*
 * Runs a message body through its decoder and straight back through the encoder, so a caller can
 * compare bytes without knowing the message type. The outer switch picks the direction and the
 * inner one the decoder. The decoded message then goes to the helper template, which frames it and
 * strips the header again. No state outlives a call, and a new message kind needs its own case
 * here before it is covered.
 */
#pragma once

// Every control-protocol decoder by direction and kind, for tests and the
// fuzz target: decode a body, encode the result again. Included as
// "common/control_codec_table.h".

#include <cstdint>
#include <optional>
#include <vector>

#include "control/client_messages.h"
#include "control/command_messages.h"
#include "control/worker_messages.h"

namespace rivul::testing {

// Half of the lookup key, because a kind byte alone is ambiguous: 117 is a commit confirmation
// from a worker but a stop-subtasks command to one.
enum class Direction : std::uint8_t { worker_to_coordinator, coordinator_to_worker, client_to_coordinator, coordinator_to_client };

namespace detail {

template <typename Msg>
std::vector<std::byte> reencode(cluster::MessageKind kind, const Msg& msg) {
  std::vector<std::byte> frame = cluster::encode_frame(kind, msg);
  // Drops the four length bytes and the kind byte, leaving output in the same form as the input
  // body. A 3-byte body is framed as 8 bytes, and the last 3 are returned.
  return std::vector<std::byte>(frame.begin() + 5, frame.end());
}

}  // namespace detail

// The body decoded and encoded again; nullopt for a kind without a body
// decoder in that direction. Throws what the decoder throws.
inline std::optional<std::vector<std::byte>> reencode_body(Direction direction, std::uint8_t kind_byte,
                                                           std::vector<std::byte> body) {
  using namespace cluster;
  // The cast accepts a byte that names no kind; the switches below test the raw byte, so such a
  // value never reaches the encoder.
  const auto kind = static_cast<MessageKind>(kind_byte);
  // The body must start after the kind byte, unlike the one ControlPeer::read_frame yields, since
  // no decoder call here is preceded by a read of it.
  MessageReader r(std::move(body));
  using detail::reencode;
  switch (direction) {
    case Direction::worker_to_coordinator:
      switch (kind_byte) {
        case 1: return reencode(kind, decode_register(r));
        case 2: return reencode(kind, decode_subtask_finished(r));
        case 3: return reencode(kind, decode_heartbeat(r));
        case 6: return reencode(kind, decode_subtask_listening(r));
        case 9: return reencode(kind, decode_subtask_checkpointed(r));
        case 10: return reencode(kind, decode_request_final_checkpoint(r));
        case 117: return reencode(kind, decode_commit_confirmed(r));
        case 121: return reencode(kind, decode_begin_rescale_ack(r));
      }
      // Unlisted kinds land here, such as 4, which only a client sends. Without this return,
      // control would fall through into the next direction's table.
      return std::nullopt;
    case Direction::coordinator_to_worker:
      switch (kind_byte) {
        case 100: return reencode(kind, decode_register_ack(r));
        case 101: return reencode(kind, decode_deploy(r));
        case 103: return reencode(kind, decode_cancel_job(r));
        case 104: return reencode(kind, decode_peer_update(r));
        case 108: return reencode(kind, decode_trigger_checkpoint(r));
        case 110: return reencode(kind, decode_commit_checkpoint(r));
        case 113: return reencode(kind, decode_abort_checkpoint(r));
        case 114: return reencode(kind, decode_begin_rescale(r));
        case 116: return reencode(kind, decode_final_checkpoint_assigned(r));
        case 117: return reencode(kind, decode_stop_subtasks(r));
        case 119: return reencode(kind, decode_cutover_peer_update(r));
        case 120: return reencode(kind, decode_cutover_rebind(r));
        case 122: return reencode(kind, decode_heartbeat_ack(r));
      }
      return std::nullopt;
    case Direction::client_to_coordinator:
      switch (kind_byte) {
        case 4: return reencode(kind, decode_client_hello(r));
        case 5: return reencode(kind, decode_submit_job(r));
        case 11: return reencode(kind, decode_rescale_job(r));
        case 12: return reencode(kind, decode_rescale_operator(r));
        case 13: return reencode(kind, decode_savepoint(r));
        case 14: return reencode(kind, decode_stop_job(r));
        case 103: return reencode(kind, decode_cancel_job(r));
      }
      return std::nullopt;
    case Direction::coordinator_to_client:
      switch (kind_byte) {
        case 105: return reencode(kind, decode_submit_job_ack(r));
        case 106: return reencode(kind, decode_job_completed(r));
        case 107: return reencode(kind, decode_list_jobs_ack(r));
        // Both kinds share one body layout, and each is encoded again under its own kind.
        case 109:
        case 111: return reencode(kind, decode_rescale_job_ack(r));
        case 112: return reencode(kind, decode_savepoint_ack(r));
        case 115: return reencode(kind, decode_rescale_operator_ack(r));
        case 118: return reencode(kind, decode_stop_job_ack(r));
      }
      return std::nullopt;
  }
  // Reached only when the direction holds none of the four enumerators, as a cast from an
  // arbitrary byte can produce.
  return std::nullopt;
}

}  // namespace rivul::testing
