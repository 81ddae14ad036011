/*
 * Builds frames byte by byte and wraps NetworkSocket calls for tests, turning most failures into
 * exceptions. A frame is a 4-byte big-endian length, a tag byte and a body. Sockets from
 * connect_raw and from a listener's accept both get a receive limit before the test sees them, and
 * each RawSocket owns its descriptor until it is moved from or destroyed.
 */
#include "network/support/peers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "runtime/network/network_socket.h"
#include "runtime/network/wire.h"

namespace rivul::network::testing {

ByteVec bytes(std::initializer_list<int> values) {
  ByteVec out;
  // Going through unsigned char lets callers write 255 or 'G' directly; values outside 0 to 255
  // wrap modulo 256.
  for (int v : values) out.push_back(std::byte(static_cast<unsigned char>(v)));
  return out;
}

ByteVec length_only(std::uint32_t length) {
  ByteVec out(4);
  wire::put_u32_be(out.data(), length);
  return out;
}

ByteVec frame(std::uint8_t tag, const ByteVec& body) {
  // The length counts the tag and the body but not itself: a 2-byte body gives length 3 and 7
  // bytes in all.
  ByteVec out = length_only(static_cast<std::uint32_t>(1 + body.size()));
  out.push_back(std::byte{tag});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

ByteVec concat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A moved-from socket holds -1, so only the last holder closes the real descriptor.
RawSocket::~RawSocket() { NetworkSocket::close(fd_); }

void RawSocket::send(const ByteVec& data) {
  if (!NetworkSocket::send_all(fd_, data.data(), data.size())) throw std::runtime_error("raw send failed");
}

ByteVec RawSocket::read(std::size_t n) {
  ByteVec out(n);
  if (!NetworkSocket::recv_all(fd_, out.data(), n)) throw std::runtime_error("raw read ended early");
  return out;
}

ByteVec RawSocket::read_to_end() {
  ByteVec out;
  std::byte chunk[4096];
  for (;;) {
    const long n = NetworkSocket::recv_some(fd_, chunk, sizeof(chunk));
    // Zero or a negative result returns what was collected so far without throwing, unlike read,
    // so the caller cannot tell a clean end from a failed receive.
    if (n <= 0) return out;
    out.insert(out.end(), chunk, chunk + n);
  }
}

ByteVec RawSocket::read_frame() {
  ByteVec out = read(4);
  const ByteVec payload = read(wire::get_u32_be(out.data()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void RawSocket::shutdown_write() { NetworkSocket::shutdown_write(fd_); }

namespace {
// A test that waits for bytes that never come fails instead of hanging.
void bound_receives(int fd) {
  timeval limit{10, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
}
}  // namespace

RawSocket connect_raw(std::uint16_t port, std::string_view token) {
  const int fd = NetworkSocket::connect_to("127.0.0.1", port);
  if (fd < 0) throw std::runtime_error("raw connect failed");
  bound_receives(fd);
  // Ownership is taken before the token is sent, so a send that throws still closes the
  // descriptor.
  RawSocket socket(fd);
  if (!token.empty()) socket.send(wire::token_frame(token));
  return socket;
}

RawListener::RawListener() {
  // port_ starts at 0, so the system picks a free port and listen_on writes it back for port().
  fd_ = NetworkSocket::listen_on(port_, "127.0.0.1");
  if (fd_ < 0) throw std::runtime_error("raw listen failed");
}

RawListener::~RawListener() { NetworkSocket::close(fd_); }

RawSocket RawListener::accept() {
  const int fd = NetworkSocket::accept_one(fd_);
  if (fd < 0) throw std::runtime_error("raw accept failed");
  bound_receives(fd);
  return RawSocket(fd);
}

std::uint64_t net_counter(const char* base, const char* direction) {
  // Counts from earlier tests in the same process are included, so compare values taken before and
  // after.
  return MetricsRegistry::global().counter(metrics::labeled_name(base, {{"direction", direction}})).value();
}

std::uint16_t dead_port() {
  std::uint16_t port = 0;
  const int fd = NetworkSocket::listen_on(port, "127.0.0.1");
  // Closing frees the port again but does not reserve it, so use the number soon.
  NetworkSocket::close(fd);
  return port;
}

}  // namespace rivul::network::testing
