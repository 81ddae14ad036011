#pragma once

// The control protocol's frames: a u32 big-endian length (kind byte plus
// body), the kind byte, then the body's fields back to back, integers
// big-endian, strings and byte blobs as a u32 length and the bytes, lists as a
// u32 count and the elements. Fields at the end of a body may be absent; a
// reader takes them only while bytes remain.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rivul::network {
class Connection;
}

namespace rivul::cluster {

// Kind numbers are per direction: 117 is CommitConfirmed from a worker and
// StopSubtasks to one; 103 is CancelJob from a client and to a worker.
enum class MessageKind : std::uint8_t {
  // worker to coordinator
  Register = 1,
  SubtaskFinished = 2,
  Heartbeat = 3,
  SubtaskListening = 6,
  SubtaskCheckpointed = 9,
  RequestFinalCheckpoint = 10,
  CommitConfirmed = 117,
  BeginRescaleAck = 121,
  // client to coordinator
  ClientHello = 4,
  SubmitJob = 5,
  ListJobs = 7,
  RescaleJob = 11,
  RescaleOperator = 12,
  Savepoint = 13,
  StopJob = 14,
  CancelJob = 103,
  // coordinator to worker
  RegisterAck = 100,
  Deploy = 101,
  Reserved102 = 102,  // never sent; a worker drops it silently
  PeerUpdate = 104,
  TriggerCheckpoint = 108,
  CommitCheckpoint = 110,
  AbortCheckpoint = 113,
  BeginRescale = 114,
  FinalCheckpointAssigned = 116,
  StopSubtasks = 117,
  CutoverPeerUpdate = 119,
  CutoverRebind = 120,
  HeartbeatAck = 122,
  // coordinator to client
  SubmitJobAck = 105,
  JobCompleted = 106,
  ListJobsAck = 107,
  CancelJobAck = 109,
  RescaleJobAck = 111,
  SavepointAck = 112,
  RescaleOperatorAck = 115,
  StopJobAck = 118,
};

// This build speaks version 3 and accepts peers down to version 1.
inline constexpr std::uint32_t kProtocolVersion = 3;
inline constexpr std::uint32_t kMinProtocolVersion = 1;

// Whether the peer's version range and ours overlap; the reason names the
// peer and both ranges otherwise. Versions below 1 read as 1.
std::pair<bool, std::string> check_protocol_compatibility(std::uint32_t peer_version, std::uint32_t peer_min,
                                                          const std::string& peer_name, std::uint32_t version,
                                                          std::uint32_t min_version);

// Largest first frame of a connection, and largest later frame.
inline constexpr std::uint32_t kFirstFrameLimit = 65536;
inline constexpr std::uint32_t kSessionFrameLimit = 268435456;
// Frame bodies are received, and large frames sent, in pieces of this size.
inline constexpr std::size_t kFramePiece = 65536;

// Writes one frame. Used once; not shared between threads.
class MessageBuilder {
 public:
  explicit MessageBuilder(MessageKind kind);

  void put_u8(std::uint8_t v) { buf_.push_back(static_cast<std::byte>(v)); }
  void put_bool(bool v) { put_u8(v ? 1 : 0); }
  void put_u16_be(std::uint16_t v);
  void put_u32_be(std::uint32_t v);
  void put_u64_be(std::uint64_t v);
  // Length as u32, then the bytes unchanged. Throws std::length_error past 4 GiB.
  void put_string(std::string_view s);
  void put_bytes(std::span<const std::byte> b);
  // Room for `more` further bytes, so that a large body is copied once.
  void reserve(std::size_t more) { buf_.reserve(buf_.size() + more); }

  // The complete frame: u32 length, kind byte, body. The builder is unchanged.
  std::vector<std::byte> finalize() const&;
  // The same without copying the built bytes.
  std::vector<std::byte> finalize() &&;

 private:
  std::vector<std::byte> buf_;  // 4 bytes kept for the length, then kind and body
};

// Reads one frame body (kind byte first) from position 0 onwards; used by one
// thread. Every read that runs past the end throws std::runtime_error.
class MessageReader {
 public:
  explicit MessageReader(std::vector<std::byte> frame) : data_(std::move(frame)) {}
  // Reads from `start` on: a whole frame is read past its length prefix
  // without copying it.
  MessageReader(std::vector<std::byte> frame, std::size_t start)
      : data_(std::move(frame)), pos_(start < data_.size() ? start : data_.size()) {}

  std::uint8_t read_u8();
  bool read_bool() { return read_u8() != 0; }
  std::uint16_t read_u16_be();
  std::uint32_t read_u32_be();
  std::uint64_t read_u64_be();
  std::string read_string();
  std::vector<std::byte> read_bytes();
  // A list count; refused when larger than the bytes left after it.
  std::uint32_t read_count();

  std::size_t remaining() const noexcept { return data_.size() - pos_; }
  std::size_t position() const noexcept { return pos_; }
  std::span<const std::byte> data() const noexcept { return data_; }

 private:
  void need_(std::size_t n, const char* what) const;

  std::vector<std::byte> data_;
  std::size_t pos_ = 0;
};

// Room to reserve for `count` list elements of at least `min_wire_size` bytes
// each: never more than the bytes left could hold.
inline std::size_t list_room(const MessageReader& r, std::uint32_t count, std::size_t min_wire_size) {
  const std::size_t fit = r.remaining() / (min_wire_size == 0 ? 1 : min_wire_size);
  return count < fit ? count : fit;
}

// Builds a frame for a message that has an encode_body overload.
template <typename Msg>
std::vector<std::byte> encode_frame(MessageKind kind, const Msg& msg) {
  MessageBuilder b(kind);
  encode_body(b, msg);
  return std::move(b).finalize();
}

enum class FrameRead : std::uint8_t {
  ok,
  closed,     // the connection failed, closed or timed out
  too_large,  // the length prefix is above the reader's limit; the body was not read
};

// The 4-byte length of the next frame.
bool read_frame_length(network::Connection& conn, std::uint32_t& length);
// A body of `length` bytes, received in pieces so that the buffer grows only
// as bytes arrive.
bool read_frame_body(network::Connection& conn, std::uint32_t length, std::vector<std::byte>& body);
// One whole frame body (kind byte first) of at most `limit` bytes.
FrameRead read_frame(network::Connection& conn, std::uint32_t limit, std::vector<std::byte>& body);

}  // namespace rivul::cluster
