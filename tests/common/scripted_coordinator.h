#pragma once

// A scripted coordinator for worker tests: a loopback listening socket whose
// accepted connections the test drives frame by frame as ControlPeers.
// Included as "common/scripted_coordinator.h".

#include <poll.h>

#include <chrono>
#include <memory>

#include "common/control_peer.h"
#include "runtime/network/network_socket.h"

namespace rivul::testing {

class ScriptedCoordinator {
 public:
  ScriptedCoordinator() { fd_ = network::NetworkSocket::listen_on(port_, "127.0.0.1"); }
  ~ScriptedCoordinator() { network::NetworkSocket::close(fd_); }
  ScriptedCoordinator(const ScriptedCoordinator&) = delete;
  ScriptedCoordinator& operator=(const ScriptedCoordinator&) = delete;

  std::uint16_t port() const { return port_; }

  // The next connection, or null when none arrives within the timeout.
  std::unique_ptr<ControlPeer> accept(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return nullptr;
    const int fd = network::NetworkSocket::accept_one(fd_);
    if (fd < 0) return nullptr;
    return std::make_unique<ControlPeer>(ControlPeer::Adopt{}, fd);
  }

 private:
  std::uint16_t port_ = 0;
  int fd_ = -1;
};

}  // namespace rivul::testing
