/*
 * Builds and parses length-prefixed frames: a 4-byte big-endian length, a kind byte and the body.
 * MessageBuilder leaves room for the length at the front, appends fields and fills the length in
 * when finalized. MessageReader walks a byte range with a position that only moves forward, and
 * checks the bytes left before each read. The free functions receive a frame from a connection
 * under a size limit and decide whether two protocol versions can work together.
 */
#include "control/message_codec.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "runtime/network/connection.h"

namespace rivul::cluster {

namespace {

constexpr std::size_t kPrefix = 4;

void store_u32_be(std::byte* at, std::uint32_t v) {
  at[0] = static_cast<std::byte>(v >> 24);
  at[1] = static_cast<std::byte>(v >> 16);
  at[2] = static_cast<std::byte>(v >> 8);
  at[3] = static_cast<std::byte>(v);
}

// The length counts the kind byte and body but not itself: a frame with a single u64 is 13 bytes
// long and stores 9. The subtraction can't wrap, because the constructor has already put the
// prefix in the buffer.
std::uint32_t frame_length(std::size_t built) {
  if (built - kPrefix > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("MessageBuilder: a frame cannot hold more than 4 GiB");
  return static_cast<std::uint32_t>(built - kPrefix);
}

}  // namespace

MessageBuilder::MessageBuilder(MessageKind kind) {
  buf_.reserve(64);
  // Placeholder for the length, overwritten by finalize.
  buf_.resize(kPrefix);
  buf_.push_back(static_cast<std::byte>(kind));
}

void MessageBuilder::put_u16_be(std::uint16_t v) {
  const std::byte b[2] = {static_cast<std::byte>(v >> 8), static_cast<std::byte>(v)};
  buf_.insert(buf_.end(), b, b + 2);
}

void MessageBuilder::put_u32_be(std::uint32_t v) {
  std::byte b[4];
  store_u32_be(b, v);
  buf_.insert(buf_.end(), b, b + 4);
}

void MessageBuilder::put_u64_be(std::uint64_t v) {
  std::byte b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::byte>(v >> (56 - 8 * i));
  buf_.insert(buf_.end(), b, b + 8);
}

void MessageBuilder::put_string(std::string_view s) { put_bytes(std::as_bytes(std::span(s.data(), s.size()))); }

void MessageBuilder::put_bytes(std::span<const std::byte> b) {
  // Checked before anything is written, so a throw leaves the buffer as it was.
  if (b.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("MessageBuilder: a string cannot hold more than 4 GiB");
  put_u32_be(static_cast<std::uint32_t>(b.size()));
  buf_.insert(buf_.end(), b.begin(), b.end());
}

// Works on a copy, so the builder can take more fields and be finalized again.
std::vector<std::byte> MessageBuilder::finalize() const& {
  std::vector<std::byte> out(buf_);
  store_u32_be(out.data(), frame_length(out.size()));
  return out;
}

// Hands the buffer over without copying. The builder is left without prefix or kind byte and must
// not be used again.
std::vector<std::byte> MessageBuilder::finalize() && {
  store_u32_be(buf_.data(), frame_length(buf_.size()));
  return std::move(buf_);
}

// Compares with the bytes left instead of adding n to the position, so a huge n can't overflow.
void MessageReader::need_(std::size_t n, const char* what) const {
  if (remaining() < n) throw std::runtime_error(what);
}

std::uint8_t MessageReader::read_u8() {
  need_(1, "MessageReader: truncated payload");
  return static_cast<std::uint8_t>(data_[pos_++]);
}

std::uint16_t MessageReader::read_u16_be() {
  need_(2, "MessageReader: truncated payload");
  const auto* p = data_.data() + pos_;
  pos_ += 2;
  return static_cast<std::uint16_t>((std::uint16_t(p[0]) << 8) | std::uint16_t(p[1]));
}

std::uint32_t MessageReader::read_u32_be() {
  need_(4, "MessageReader: truncated payload");
  const auto* p = data_.data() + pos_;
  pos_ += 4;
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

std::uint64_t MessageReader::read_u64_be() {
  need_(8, "MessageReader: truncated payload");
  const auto* p = data_.data() + pos_;
  pos_ += 8;
  std::uint64_t v = 0;
  // Shifts the earlier bytes up as each new one arrives: 01 then 02 gives 0x0102.
  for (int i = 0; i < 8; ++i) v = (v << 8) | std::uint64_t(p[i]);
  return v;
}

std::string MessageReader::read_string() {
  const std::uint32_t n = read_u32_be();
  need_(n, "MessageReader: truncated string");
  std::string s(reinterpret_cast<const char*>(data_.data() + pos_), n);
  pos_ += n;
  return s;
}

std::vector<std::byte> MessageReader::read_bytes() {
  const std::uint32_t n = read_u32_be();
  need_(n, "MessageReader: truncated string");
  std::vector<std::byte> b(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
                           data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
  pos_ += n;
  return b;
}

std::uint32_t MessageReader::read_count() {
  const std::uint32_t n = read_u32_be();
  // Every list element takes at least one byte, so a count above the bytes left can't be honest: 5
  // elements with 4 bytes left throws. This bounds the loops and reservations that callers base on
  // the count.
  if (n > remaining()) {
    throw std::runtime_error("MessageReader: element count " + std::to_string(n) + " exceeds the " +
                             std::to_string(remaining()) +
                             " bytes left in this frame; the frame is malformed or truncated");
  }
  return n;
}

bool read_frame_length(network::Connection& conn, std::uint32_t& length) {
  std::byte b[4];
  if (!conn.recv_all(b, 4)) return false;
  length = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]);
  return true;
}

// Grows the buffer one piece at a time, so memory follows the bytes that really arrive and not the
// length the peer announced. On false, body holds a partial frame and must not be decoded. A
// length of 0 succeeds with an empty body.
bool read_frame_body(network::Connection& conn, std::uint32_t length, std::vector<std::byte>& body) {
  body.clear();
  body.reserve(std::min<std::size_t>(length, kFramePiece));
  std::size_t have = 0;
  while (have < length) {
    const std::size_t piece = std::min<std::size_t>(length - have, kFramePiece);
    body.resize(have + piece);
    if (!conn.recv_all(body.data() + have, piece)) return false;
    have += piece;
  }
  return true;
}

FrameRead read_frame(network::Connection& conn, std::uint32_t limit, std::vector<std::byte>& body) {
  std::uint32_t length = 0;
  if (!read_frame_length(conn, length)) return FrameRead::closed;
  // Decided before any of the body is read or allocated. Those bytes stay unread on the
  // connection, so a further read_frame would not start at a frame boundary.
  if (length > limit) return FrameRead::too_large;
  return read_frame_body(conn, length, body) ? FrameRead::ok : FrameRead::closed;
}

std::pair<bool, std::string> check_protocol_compatibility(std::uint32_t peer_version, std::uint32_t peer_min,
                                                          const std::string& peer_name, std::uint32_t version,
                                                          std::uint32_t min_version) {
  // A version of 0 means the peer sent none, as decode_register_ack reports it, and counts as
  // version 1.
  const std::uint32_t v = peer_version < 1 ? 1 : peer_version;
  const std::uint32_t m = peer_min < 1 ? 1 : peer_min;
  const std::string description = peer_name + " speaks protocol v" + std::to_string(v) + " (min v" +
                                  std::to_string(m) + "); this build speaks v" + std::to_string(version) +
                                  " (min v" + std::to_string(min_version) + ")";
  // Each side must be at least the other's minimum. If this build speaks 3 with minimum 2, a peer
  // at 1 fails here, a peer at 5 with minimum 4 fails the next test, and a peer at 5 with minimum
  // 2 passes both.
  if (v < min_version) {
    return {false, description +
                       ". The peer is older than this build supports. Upgrade the peer, or run a build that still "
                       "carries the compatibility shim for it."};
  }
  if (version < m) {
    return {false, description + ". This build is older than the peer supports. Upgrade this node before the rest "
                                 "of the cluster."};
  }
  return {true, {}};
}

}  // namespace rivul::cluster
