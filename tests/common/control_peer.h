#pragma once

// A scripted control-protocol peer over a raw loopback socket: it writes the
// frames a test composes, byte for byte, and reads what comes back with
// bounded waits. Included as "common/control_peer.h".

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "control/client_messages.h"
#include "control/command_messages.h"
#include "control/control_auth.h"
#include "control/message_codec.h"
#include "control/worker_messages.h"
#include "runtime/network/network_socket.h"

namespace rivul::testing {

class ControlPeer {
 public:
  enum class Read : std::uint8_t { frame, closed, timed_out };

  // A receive buffer above 0 is set before connecting: a peer that then
  // stops reading makes the coordinator's sends block early.
  explicit ControlPeer(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      ADD_FAILURE() << "could not connect to 127.0.0.1:" << port << ": " << std::strerror(errno);
      network::NetworkSocket::close(fd_);
      fd_ = -1;
    }
  }
  // Takes over a connected socket, such as one a scripted coordinator accepted.
  struct Adopt {};
  ControlPeer(Adopt, int fd) : fd_(fd) {}
  ~ControlPeer() { network::NetworkSocket::close(fd_); }
  ControlPeer(const ControlPeer&) = delete;
  ControlPeer& operator=(const ControlPeer&) = delete;

  int fd() const { return fd_; }

  bool send_raw(const std::vector<std::byte>& bytes) {
    return network::NetworkSocket::send_all(fd_, bytes.data(), bytes.size());
  }
  template <typename Msg>
  bool send(cluster::MessageKind kind, const Msg& msg) {
    return send_raw(cluster::encode_frame(kind, msg));
  }
  // A frame of a bare kind byte and the given body.
  bool send_kind(std::uint8_t kind, const std::vector<std::byte>& body = {}) {
    std::vector<std::byte> frame(4);
    const std::uint32_t len = static_cast<std::uint32_t>(body.size() + 1);
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::byte>(len >> (24 - 8 * i));
    frame.push_back(static_cast<std::byte>(kind));
    frame.insert(frame.end(), body.begin(), body.end());
    return send_raw(frame);
  }
  // The next frame's body (kind byte first).
  Read read_frame(std::vector<std::byte>& body, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::byte len[4];
    Read r = read_exact(len, 4, timeout);
    if (r != Read::frame) return r;
    const std::uint32_t n = (std::uint32_t(len[0]) << 24) | (std::uint32_t(len[1]) << 16) |
                            (std::uint32_t(len[2]) << 8) | std::uint32_t(len[3]);
    body.assign(n, std::byte{0});
    return n == 0 ? Read::frame : read_exact(body.data(), n, timeout);
  }

  // The next frame decoded as kind `expected`; fails the test otherwise.
  template <typename Decode>
  auto expect(cluster::MessageKind expected, Decode decode,
              std::chrono::milliseconds timeout = std::chrono::seconds(10))
      -> std::optional<decltype(decode(std::declval<cluster::MessageReader&>()))> {
    std::vector<std::byte> body;
    const Read r = read_frame(body, timeout);
    if (r != Read::frame || body.empty()) {
      ADD_FAILURE() << "no frame arrived (" << static_cast<int>(r) << ")";
      return std::nullopt;
    }
    cluster::MessageReader reader(std::move(body));
    const auto kind = reader.read_u8();
    if (kind != static_cast<std::uint8_t>(expected)) {
      ADD_FAILURE() << "frame of kind " << int(kind) << ", expected " << int(static_cast<std::uint8_t>(expected));
      return std::nullopt;
    }
    return decode(reader);
  }

  // The next frame of kind `expected`, skipping frames of other kinds; none
  // within the timeout fails the test.
  template <typename Decode>
  auto expect_next(cluster::MessageKind expected, Decode decode,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10))
      -> std::optional<decltype(decode(std::declval<cluster::MessageReader&>()))> {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::byte> body;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || read_frame(body, left) != Read::frame) break;
      if (body.empty() || body[0] != static_cast<std::byte>(expected)) continue;
      cluster::MessageReader reader(std::move(body));
      reader.read_u8();
      return decode(reader);
    }
    ADD_FAILURE() << "no frame of kind " << int(static_cast<std::uint8_t>(expected)) << " arrived";
    return std::nullopt;
  }

  // True when the coordinator closes the connection within the timeout
  // without sending anything more.
  bool closed_without_reply(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::vector<std::byte> body;
    return read_frame(body, timeout) == Read::closed;
  }
  // True when the connection closes after whatever frames were still on
  // their way, within the timeout for each read.
  bool closed_after_frames(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::vector<std::byte> body;
    Read r;
    while ((r = read_frame(body, timeout)) == Read::frame) {
    }
    return r == Read::closed;
  }

 private:
  Read read_exact(std::byte* out, std::size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t have = 0;
    while (have < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Read::timed_out;
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return Read::timed_out;
      const long got = network::NetworkSocket::recv_some(fd_, out + have, n - have);
      if (got <= 0) return Read::closed;
      have += static_cast<std::size_t>(got);
    }
    return Read::frame;
  }

  int fd_ = -1;
};

// A Register as a worker of this build writes it, signed when a token is given.
inline cluster::RegisterMsg make_register(const std::string& worker_id, const std::string& token,
                                          std::uint32_t version = cluster::kProtocolVersion,
                                          std::uint32_t min_version = cluster::kMinProtocolVersion) {
  cluster::RegisterMsg reg;
  reg.worker_id = worker_id;
  reg.data_host = "127.0.0.1";
  reg.slots = 4;
  reg.protocol_version = version;
  reg.min_protocol_version = min_version;
  if (!token.empty()) cluster::sign_register(reg, token);
  return reg;
}

inline cluster::ClientHelloMsg make_client_hello(const std::string& token) {
  cluster::ClientHelloMsg hello;
  hello.protocol_version = cluster::kProtocolVersion;
  hello.min_protocol_version = cluster::kMinProtocolVersion;
  if (!token.empty()) cluster::sign_client_hello(hello, token);
  return hello;
}

}  // namespace rivul::testing
