#pragma once

// Admission of the one sending peer of a data-plane edge. Whatever connects
// to a receiving end's port (a port scan, a health check, a stale sender with
// an old token, a peer that never speaks) is turned away without failing the
// edge, and the honest sender is admitted as soon as its token arrives.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "runtime/network/network_socket.h"

namespace rivul::network {

// How long a connection has, from its accept, to present the edge token.
inline constexpr std::chrono::milliseconds kPeerTokenTimeout{2000};
// Connections read at once while none has presented the token; beyond this
// the one waiting longest is dropped.
inline constexpr std::size_t kMaxPendingPeers = 16;

struct AdmittedPeer {
  int fd = -1;    // the admitted peer's socket, blocking, its token consumed
  int error = 0;  // fd < 0: ECANCELED once woken, else the failed accept's errno
};

// Accepts connections on `listen_fd` until one presents `token` as its first
// frame. Pending connections are read side by side, so a silent one holds up
// nobody; one that sends anything else first, closes, or has not presented
// the token `timeout` after its accept is closed and counted in
// rivul_net_bridge_refused_peers_total, as is every connection still pending
// when the wait ends. `may_admit` is asked before a peer with the token is
// admitted; false turns it away too. Returns once a peer is admitted, the
// wake fires, or accepting fails for another reason than a vanished
// connection.
AdmittedPeer admit_edge_peer(int listen_fd, std::string_view token, const AcceptWake& wake,
                             const std::function<bool()>& may_admit,
                             std::chrono::milliseconds timeout = kPeerTokenTimeout);

}  // namespace rivul::network
