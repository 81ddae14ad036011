/*
 * Wraps a connected TCP descriptor as a Connection and forwards reads, writes and shutdowns to
 * NetworkSocket. The descriptor and a closed flag are atomics that senders, the receiver and a
 * closing thread share. close() sets the flag and shuts the socket down, while the destructor
 * alone gives the descriptor back. Both factories go through one check that turns a negative
 * descriptor into null.
 */
#include "runtime/network/connection.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <mutex>

#include "runtime/network/network_socket.h"

namespace rivul::network {

namespace {

class PlainTcpConnection final : public Connection {
 public:
  explicit PlainTcpConnection(int fd) : fd_(fd) {}
  ~PlainTcpConnection() override { NetworkSocket::close(fd_.exchange(-1)); }

  bool send_all(const std::byte* data, std::size_t len) override {
    // Held for the whole buffer, so the bytes of two senders cannot mix. The closed check comes
    // after the lock: a sender that waited here while close() ran returns false.
    std::lock_guard lock(send_mutex_);
    const int fd = fd_.load(std::memory_order_acquire);
    if (fd < 0 || closed_.load(std::memory_order_acquire)) return false;
    return NetworkSocket::send_all(fd, data, len);
  }

  bool recv_all(std::byte* data, std::size_t len) override {
    const int fd = fd_.load(std::memory_order_acquire);
    if (fd < 0 || closed_.load(std::memory_order_acquire)) return false;
    return NetworkSocket::recv_all(fd, data, len);
  }

  void shutdown_write() override { NetworkSocket::shutdown_write(fd_.load(std::memory_order_acquire)); }
  void shutdown_read() override { NetworkSocket::shutdown_read(fd_.load(std::memory_order_acquire)); }

  void close() override {
    // The first caller does the work and later ones return. send_mutex_ is not taken: a sender
    // blocked in the socket holds it, and the shutdown below is what lets it go.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    // Shut down, not close: a thread blocked on the descriptor returns while
    // its number cannot be reused under it.
    const int fd = fd_.load(std::memory_order_acquire);
    NetworkSocket::shutdown_read(fd);
    NetworkSocket::shutdown_write(fd);
  }

  bool is_open() const override { return fd_.load(std::memory_order_acquire) >= 0; }

  bool set_recv_timeout(std::chrono::milliseconds timeout) override { return set_timeout_(SO_RCVTIMEO, timeout); }
  bool set_send_timeout(std::chrono::milliseconds timeout) override { return set_timeout_(SO_SNDTIMEO, timeout); }

 private:
  bool set_timeout_(int option, std::chrono::milliseconds timeout) {
    const int fd = fd_.load(std::memory_order_acquire);
    if (fd < 0) return false;
    const auto ms = timeout.count();
    // Splits milliseconds into whole seconds and microseconds: 1500 gives tv_sec 1 and tv_usec
    // 500000.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv)) == 0;
  }

  std::atomic<int> fd_;
  std::atomic<bool> closed_{false};
  std::mutex send_mutex_;
};

}  // namespace

std::unique_ptr<Connection> make_plain_connection(int fd) {
  if (fd < 0) return nullptr;
  return std::make_unique<PlainTcpConnection>(fd);
}

std::unique_ptr<Connection> connect_plain(const std::string& host, std::uint16_t port) {
  return make_plain_connection(NetworkSocket::connect_to(host, port));
}

}  // namespace rivul::network
