#include "runtime/network/peer_admission.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <vector>

#include "metrics/network_metrics.h"
#include "runtime/network/wire.h"

namespace rivul::network {

namespace {

using Clock = std::chrono::steady_clock;

struct Pending {
  int fd;
  Clock::time_point deadline;
  wire::TokenCheck check;
};

void refuse(int fd) {
  NetworkSocket::close(fd);
  metrics::net::peer_refused();
}

// Milliseconds until the earliest deadline, rounded up; -1 for none.
int poll_timeout(const std::vector<Pending>& pending, Clock::time_point now) {
  if (pending.empty()) return -1;
  Clock::time_point first = pending.front().deadline;
  for (const Pending& p : pending) first = p.deadline < first ? p.deadline : first;
  if (first <= now) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(first - now).count();
  return static_cast<int>(ns / 1'000'000 + (ns % 1'000'000 != 0 ? 1 : 0));
}

}  // namespace

AdmittedPeer admit_edge_peer(int listen_fd, std::string_view token, const AcceptWake& wake,
                             const std::function<bool()>& may_admit, std::chrono::milliseconds timeout) {
  std::vector<Pending> pending;
  const auto give_up = [&pending](int error) {
    for (const Pending& p : pending) refuse(p.fd);
    return AdmittedPeer{-1, error};
  };
  if (wake.woken()) return give_up(ECANCELED);
  if (listen_fd < 0) return give_up(EBADF);
  // A connection that vanishes between its poll and its accept must not block the accept.
  const int flags = ::fcntl(listen_fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) (void)::fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK);

  std::vector<pollfd> fds;
  for (;;) {
    if (wake.woken()) return give_up(ECANCELED);
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < pending.size();) {
      if (pending[i].deadline > now) {
        ++i;
        continue;
      }
      refuse(pending[i].fd);
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    }

    fds.clear();
    fds.push_back({listen_fd, POLLIN, 0});
    fds.push_back({wake.read_fd(), POLLIN, 0});
    for (const Pending& p : pending) fds.push_back({p.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), poll_timeout(pending, now)) < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    if (wake.woken()) return give_up(ECANCELED);

    // The pending peers first: their bytes may already hold the token.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      Pending& p = pending[i];
      const short events = fds[i + 2].revents;
      bool refused = false;
      if (events != 0) {
        const long n = NetworkSocket::recv_available(p.fd, p.check.next(), p.check.wanted());
        if (n > 0) {
          const auto verdict = p.check.take(static_cast<std::size_t>(n));
          if (verdict == wire::TokenCheck::Verdict::kAdmitted) {
            if (may_admit()) {
              const int fd = p.fd;
              pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
              give_up(0);
              return AdmittedPeer{fd, 0};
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

    const short listener = fds[0].revents;
    if (listener == 0) continue;
    if ((listener & POLLIN) == 0) {
      errno = (listener & POLLNVAL) != 0 ? EBADF : EINVAL;
      return give_up(errno);
    }
    const int fd = NetworkSocket::accept_one(listen_fd);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return give_up(errno);
    }
    Pending peer{fd, Clock::now() + timeout, wire::TokenCheck(token)};
    if (peer.check.verdict() == wire::TokenCheck::Verdict::kRefused) {
      refuse(fd);  // an edge without a token admits nobody
      continue;
    }
    if (pending.size() == kMaxPendingPeers) {
      refuse(pending.front().fd);
      pending.erase(pending.begin());
    }
    pending.push_back(peer);
  }
}

}  // namespace rivul::network
