#pragma once

// Hand-driven ends of a data-plane edge for tests: a raw TCP client that
// plays the sending end byte by byte, a raw listener that plays the
// receiving end, and a way to run one test again in a child process whose
// local data plane is switched off.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/tcp_only_process.h"

namespace rivul::network::testing {

using ByteVec = std::vector<std::byte>;

// The edge token every test edge uses.
inline constexpr char kToken[] = "7f3a9c2e51b84d06a1e9f0c3b2d7e845";

ByteVec bytes(std::initializer_list<int> values);
// A frame with the given tag and body, length bytes included.
ByteVec frame(std::uint8_t tag, const ByteVec& body = {});
// Only the 4 length bytes.
ByteVec length_only(std::uint32_t length);
ByteVec concat(std::initializer_list<ByteVec> parts);

// A connected socket; closes it on destruction. Every failure throws.
class RawSocket {
 public:
  explicit RawSocket(int fd) : fd_(fd) {}
  RawSocket(RawSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RawSocket& operator=(RawSocket&&) = delete;
  ~RawSocket();

  void send(const ByteVec& data);
  // Exactly n bytes.
  ByteVec read(std::size_t n);
  // Everything until the peer closes its side.
  ByteVec read_to_end();
  // One complete frame (length bytes included).
  ByteVec read_frame();
  void shutdown_write();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Connects to 127.0.0.1:port; with a token, presents it first.
RawSocket connect_raw(std::uint16_t port, std::string_view token = {});

// Listens on 127.0.0.1:0 and accepts one peer.
class RawListener {
 public:
  RawListener();
  ~RawListener();
  std::uint16_t port() const { return port_; }
  RawSocket accept();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The process-wide data-plane counter of that name and direction.
std::uint64_t net_counter(const char* base, const char* direction);

// A port on 127.0.0.1 where nothing listens.
std::uint16_t dead_port();

using rivul::testing::in_tcp_only_process;

}  // namespace rivul::network::testing
