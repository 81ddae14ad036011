#pragma once

// Admission of the one sending peer of a data-plane edge. Whatever connects
// to a receiving end's port (a port scan, a health check, a stale sender with
// an old token, a peer that never speaks) is turned away without failing the
// edge, and the honest sender is admitted as soon as its token arrives. One
// thread of the process admits for every edge that waits: a parallel job has
// an edge per pair of subtasks, most of them fed in process, and a thread
// each cost its start more than the wait itself.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "runtime/network/network_socket.h"

namespace rivul::network {

// How long a connection has, from its accept, to present the edge token.
inline constexpr std::chrono::milliseconds kPeerTokenTimeout{2000};
// Connections read at once per edge while none has presented the token;
// beyond this the one waiting longest is dropped.
inline constexpr std::size_t kMaxPendingPeers = 16;

struct AdmittedPeer {
  int fd = -1;    // the admitted peer's socket, blocking, its token consumed
  int error = 0;  // fd < 0: ECANCELED once stopped, else the failed accept's errno
};

class EdgeAdmissions {
 public:
  using Done = std::function<void(AdmittedPeer)>;
  using Id = std::uint64_t;

  static EdgeAdmissions& instance();

  // Accepts connections on `listen_fd` until one presents `token` as its
  // first frame. Pending connections of all edges are read side by side, so
  // a silent one holds up nobody; one that sends anything else first,
  // closes, or has not presented the token `timeout` after its accept is
  // closed and counted in rivul_net_bridge_refused_peers_total, as is every
  // connection still pending when the wait ends. `may_admit` is asked before
  // a peer with the token is admitted; false turns it away too. `done` runs
  // once, on the admitting thread, when a peer is admitted, the wait is
  // stopped, or accepting fails for another reason than a vanished
  // connection; the listening socket stays the caller's.
  Id admit(int listen_fd, std::string token, std::function<bool()> may_admit, Done done,
           std::chrono::milliseconds timeout = kPeerTokenTimeout);
  // Any thread: ends the wait with ECANCELED unless it has ended. Returns at once.
  void stop(Id id);
  // Returns once `done` of `id` has returned. Not from within a `done`.
  void await(Id id);

 private:
  struct Edge;
  EdgeAdmissions();
  void run_();
  void wake_() noexcept;
  // After `done` of the edge returned.
  void ended_(Id id);

  std::mutex mutex_;
  std::condition_variable ended_cv_;
  std::map<Id, std::unique_ptr<Edge>> edges_;  // waiting; erased by the admitting thread only
  std::set<Id> live_;                          // whose `done` has not returned yet
  Id next_id_ = 1;
  bool running_ = false;  // the admitting thread runs; it ends when no edge waits
  std::thread thread_;
  int wake_fd_ = -1;
};

}  // namespace rivul::network
