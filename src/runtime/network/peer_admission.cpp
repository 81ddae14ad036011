/*
 * One background thread polls the listening sockets and undecided connections of the registered
 * edges and passes each edge's result to its callback. admit() and stop() change shared state
 * under mutex_ and write the eventfd, which brings run_() out of poll to look again. Each round of
 * run_() takes out the edges that have ended, calls back without the lock, polls, then reads
 * pending peers and accepts at most one connection per edge. A set outcome marks an edge as ended;
 * a later round removes it.
 */
#include "runtime/network/peer_admission.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "metrics/network_metrics.h"
#include "runtime/network/wire.h"

namespace rivul::network {

namespace {

using Clock = std::chrono::steady_clock;

// A connection accepted but not yet decided. No destructor closes fd, so it must go through
// refuse() or into an outcome before the entry is dropped.
struct Pending {
  int fd;
  Clock::time_point deadline;
  wire::TokenCheck check;
};

void refuse(int fd) {
  NetworkSocket::close(fd);
  metrics::net::peer_refused();
}

// Milliseconds until `first`, rounded up; -1 for none.
int poll_timeout(Clock::time_point first, Clock::time_point now) {
  if (first == Clock::time_point::max()) return -1;
  if (first <= now) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(first - now).count();
  // 1,200,000 ns give 1 + 1 = 2 ms. Truncating would yield 0 in the last fraction of a
  // millisecond, and poll would spin until the deadline.
  return static_cast<int>(ns / 1'000'000 + (ns % 1'000'000 != 0 ? 1 : 0));
}

}  // namespace

struct EdgeAdmissions::Edge {
  Id id = 0;
  int listen_fd = -1;
  std::string token;
  std::function<bool()> may_admit;
  Done done;
  std::chrono::milliseconds timeout{};
  bool stop = false;  // under mutex_
  // The admitting thread's own from here on.
  std::vector<Pending> pending;
  std::optional<AdmittedPeer> outcome;
  std::size_t first_fd = 0;  // where the edge's descriptors start in the poll set

  // Ends the wait without a peer; every pending connection is refused.
  void give_up(int error) {
    for (const Pending& p : pending) refuse(p.fd);
    pending.clear();
    outcome = AdmittedPeer{-1, error};
  }

  // Reads what the pending peers sent; the first with the token that may be
  // admitted ends the wait.
  void read_pending(const std::vector<pollfd>& fds) {
    // Compacts in place: slots below kept hold peers that stay, slots from kept up to i are
    // leftovers.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      Pending& p = pending[i];
      // The listener has slot first_fd, so peer i is one further on. This holds only while pending
      // is unchanged since the poll set was built, so accept_ready() must run after this.
      const short events = fds[first_fd + 1 + i].revents;
      bool refused = false;
      if (events != 0) {
        // A token frame may take several rounds: take() needs the four length bytes first, then
        // the rest, and p.check carries the progress.
        const long n = NetworkSocket::recv_available(p.fd, p.check.next(), p.check.wanted());
        if (n > 0) {
          const auto verdict = p.check.take(static_cast<std::size_t>(n));
          if (verdict == wire::TokenCheck::Verdict::kAdmitted) {
            if (may_admit()) {
              const int fd = p.fd;
              // Leftover slots are skipped, or a socket would be closed twice. If peer 1 was
              // refused and peer 3 wins, kept is 2: slots 0 and 1 hold peers 0 and 2, and slot 2
              // is a stale copy of peer 2.
              for (std::size_t j = 0; j < kept; ++j) refuse(pending[j].fd);
              for (std::size_t j = i + 1; j < pending.size(); ++j) refuse(pending[j].fd);
              pending.clear();
              outcome = AdmittedPeer{fd, 0};
              return;
            }
            refused = true;
          } else {
            refused = verdict == wire::TokenCheck::Verdict::kRefused;
          }
        } else {
          refused = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
      }
      if (refused) {
        refuse(p.fd);
      } else {
        pending[kept++] = p;
      }
    }
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(kept), pending.end());
  }

  // Takes one connection the listener has ready.
  void accept_ready(short listener) {
    if (listener == 0) return;
    // poll reports errors and hang-ups unasked. Without POLLIN there is nothing to accept, and
    // polling on would return at once each time.
    if ((listener & POLLIN) == 0) {
      give_up((listener & POLLNVAL) != 0 ? EBADF : EINVAL);
      return;
    }
    const int fd = NetworkSocket::accept_one(listen_fd);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) give_up(errno);
      return;
    }
    Pending peer{fd, Clock::now() + timeout, wire::TokenCheck(token)};
    if (peer.check.verdict() == wire::TokenCheck::Verdict::kRefused) {
      refuse(fd);  // an edge without a token admits nobody
      return;
    }
    // New peers go to the back and compaction keeps the order, so the front is the oldest.
    if (pending.size() == kMaxPendingPeers) {
      refuse(pending.front().fd);
      pending.erase(pending.begin());
    }
    pending.push_back(peer);
  }
};

EdgeAdmissions& EdgeAdmissions::instance() {
  // Never destroyed: a wait may still be stopped while statics go.
  static EdgeAdmissions* const admissions = new EdgeAdmissions;
  return *admissions;
}

// Non-blocking both ways: wake_() must not hang on a full counter, nor run_() on an empty one.
EdgeAdmissions::EdgeAdmissions() : wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (wake_fd_ < 0) throw std::runtime_error(std::string("EdgeAdmissions: eventfd failed: ") + std::strerror(errno));
}

void EdgeAdmissions::wake_() noexcept {
  const std::uint64_t one = 1;
  // A full counter (EAGAIN) wakes the thread all the same.
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

EdgeAdmissions::Id EdgeAdmissions::admit(int listen_fd, std::string token, std::function<bool()> may_admit,
                                         Done done, std::chrono::milliseconds timeout) {
  // A connection that vanishes between its poll and its accept must not block the accept.
  if (listen_fd >= 0) {
    const int flags = ::fcntl(listen_fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) (void)::fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK);
  }
  auto edge = std::make_unique<Edge>();
  edge->listen_fd = listen_fd;
  edge->token = std::move(token);
  edge->may_admit = std::move(may_admit);
  edge->done = std::move(done);
  edge->timeout = timeout;
  std::lock_guard lock(mutex_);
  const Id id = next_id_++;
  edge->id = id;
  if (!running_) {
    // A thread that ended holds no lock any more.
    if (thread_.joinable()) thread_.join();
    // The new thread blocks on mutex_ until this call returns, so it finds the edge in edges_
    // instead of ending at once. For the same reason `done` may run before the caller has the id.
    thread_ = std::thread([this] { run_(); });
    running_ = true;
  }
  edges_.emplace(id, std::move(edge));
  live_.insert(id);
  wake_();
  return id;
}

void EdgeAdmissions::stop(Id id) {
  std::lock_guard lock(mutex_);
  const auto it = edges_.find(id);
  if (it == edges_.end()) return;
  it->second->stop = true;
  wake_();
}

void EdgeAdmissions::await(Id id) {
  std::unique_lock lock(mutex_);
  // Waits on live_, not edges_, because an edge leaves edges_ before its `done` runs. An unknown
  // id returns at once.
  ended_cv_.wait(lock, [&] { return live_.count(id) == 0; });
}

void EdgeAdmissions::ended_(Id id) {
  {
    std::lock_guard lock(mutex_);
    live_.erase(id);
  }
  ended_cv_.notify_all();
}

void EdgeAdmissions::run_() {
  std::vector<Edge*> active;
  std::vector<std::unique_ptr<Edge>> ended;
  std::vector<pollfd> fds;
  for (;;) {
    active.clear();
    {
      std::lock_guard lock(mutex_);
      for (auto it = edges_.begin(); it != edges_.end();) {
        Edge& edge = *it->second;
        // An outcome reached before the stop was seen stands, so `done` can still receive an
        // admitted socket after stop().
        if (edge.stop && !edge.outcome) edge.give_up(ECANCELED);
        if (edge.outcome) {
          ended.push_back(std::move(it->second));
          it = edges_.erase(it);
        } else {
          // The pointer stays valid after unlocking: only this thread erases edges, and inserting
          // into a map moves no other element.
          active.push_back(&edge);
          ++it;
        }
      }
      if (active.empty() && ended.empty()) {
        // Cleared under the lock that found no edge, so admit() either adds its edge in time or
        // starts a new thread.
        running_ = false;
        return;
      }
    }
    for (const auto& edge : ended) {
      try {
        edge->done(*edge->outcome);
      } catch (...) {
        // The edge's own outcome handling failed; the other edges go on.
      }
      ended_(edge->id);
    }
    ended.clear();
    if (active.empty()) continue;

    const Clock::time_point now = Clock::now();
    Clock::time_point first = Clock::time_point::max();
    bool ending = false;
    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    for (Edge* edge : active) {
      // poll ignores negative descriptors, so this edge would otherwise wait until stopped.
      if (edge->listen_fd < 0) edge->give_up(EBADF);
      if (edge->outcome) {
        ending = true;
        continue;
      }
      std::erase_if(edge->pending, [now](const Pending& p) {
        if (p.deadline > now) return false;
        refuse(p.fd);
        return true;
      });
      edge->first_fd = fds.size();
      fds.push_back({edge->listen_fd, POLLIN, 0});
      for (const Pending& p : edge->pending) {
        fds.push_back({p.fd, POLLIN, 0});
        first = std::min(first, p.deadline);
      }
    }
    if (::poll(fds.data(), fds.size(), ending ? 0 : poll_timeout(first, now)) < 0) {
      if (errno == EINTR) continue;
      // Saved first, since closing sockets in give_up() may overwrite errno.
      const int error = errno;
      for (Edge* edge : active)
        if (!edge->outcome) edge->give_up(error);
      continue;
    }
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
    for (Edge* edge : active) {
      // An edge that ended before the poll has no slots in fds, and its first_fd is stale.
      if (edge->outcome) continue;
      // The pending peers first: their bytes may already hold the token.
      edge->read_pending(fds);
      if (!edge->outcome) edge->accept_ready(fds[edge->first_fd].revents);
    }
  }
}

}  // namespace rivul::network
