#pragma once

// A byte-stream connection of the control plane, owned through a unique_ptr.
// The library's implementation works over a plain TCP socket descriptor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace rivul::network {

class Connection {
 public:
  virtual ~Connection() = default;
  // Writes the whole buffer; concurrent senders never interleave.
  virtual bool send_all(const std::byte* data, std::size_t len) = 0;
  // Reads exactly `len` bytes; one receiver at a time.
  virtual bool recv_all(std::byte* data, std::size_t len) = 0;
  virtual void shutdown_write() = 0;
  virtual void shutdown_read() = 0;
  // Shuts both directions down once, from any thread: a blocked send or
  // receive returns. The descriptor stays open until destruction.
  virtual void close() = 0;
  // Whether a descriptor is held; not affected by close().
  virtual bool is_open() const = 0;
  // 0 clears the time-out.
  virtual bool set_recv_timeout(std::chrono::milliseconds timeout) = 0;
  virtual bool set_send_timeout(std::chrono::milliseconds timeout) = 0;
};

// Owns `fd`; null when fd is negative. Socket options are left as they are.
std::unique_ptr<Connection> make_plain_connection(int fd);
// NetworkSocket::connect_to, then wraps the descriptor; null on failure.
std::unique_ptr<Connection> connect_plain(const std::string& host, std::uint16_t port);

}  // namespace rivul::network
