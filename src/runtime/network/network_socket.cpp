/*
 * Opens, accepts, reads and writes blocking TCP connections, with waits that a deadline or another
 * thread can cut short. Connect, accept and interruptible send wait in poll loops that recompute
 * the remaining time on each pass. Those given an AcceptWake poll its pipe beside the socket, but
 * the atomic flag decides whether they were woken; the pipe only ends the poll. Calls interrupted
 * by a signal are repeated, except in connecting, where an interrupted attempt is either replaced
 * or waited out.
 */
#include "runtime/network/network_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace rivul::network {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMaxPollMs = 86'400'000;  // one day: the int argument cannot overflow

// Turns off Nagle's delay so small writes go out at once. Best effort: the socket works without
// it, so the result is dropped.
void set_nodelay(int fd) {
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// The first IPv4 address of `host`; the caller frees it with freeaddrinfo.
addrinfo* resolve_ipv4(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &result) != 0 || result == nullptr) {
    if (result != nullptr) ::freeaddrinfo(result);
    return nullptr;
  }
  return result;
}

// Frees the lookup result on each return path of the connect functions. The address they pass to
// connect points into this list, so the guard must outlive its use.
struct AddrInfoFree {
  addrinfo* info;
  ~AddrInfoFree() {
    if (info != nullptr) ::freeaddrinfo(info);
  }
};

// Poll time-out for a deadline: the remaining time rounded up to whole
// milliseconds, capped at a day; -1 without a deadline.
int poll_timeout(Deadline deadline) {
  // poll takes -1 as "wait without limit" and 0 as "look and return".
  if (deadline == kNoDeadline) return -1;
  const auto now = Clock::now();
  if (deadline <= now) return 0;
  const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
  // Rounding up matters: 1'500'001 ns becomes 2 ms. Rounded down, the last fraction of a
  // millisecond would give 0 and the callers' loops would spin until the deadline.
  std::int64_t ms = remaining / 1'000'000 + (remaining % 1'000'000 != 0 ? 1 : 0);
  // A wait cut off by the cap is not a time-out: callers check the deadline itself after poll
  // returns 0 and poll again.
  if (ms > kMaxPollMs) ms = kMaxPollMs;
  return static_cast<int>(ms);
}

bool passed(Deadline deadline) { return deadline != kNoDeadline && Clock::now() >= deadline; }

int invalid_or_einval(short revents) { return (revents & POLLNVAL) != 0 ? EBADF : EINVAL; }

// Repeats a send or receive until the whole buffer went through; a count of
// 0 (the peer's end) or a failure other than EINTR stops it.
template <typename Byte, typename Io>
bool whole_buffer(Byte* data, std::size_t len, Io io) {
  // If 4 of 10 bytes go through, the next call gets data + 4 and length 6. An empty buffer
  // succeeds without a call. After false, part of the data may already have been transferred, and
  // the caller isn't told how much.
  while (len > 0) {
    const ssize_t n = io(data, len);
    if (n > 0) {
      data += n;
      len -= static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Both ends are close-on-exec so a program started later doesn't inherit them. The waits here
// never read the pipe, so one byte keeps it readable for every present and later waiter.
AcceptWake::AcceptWake(int listen_fd) : listen_fd_(listen_fd) {
  int fds[2];
  if (::pipe(fds) != 0) {
    throw std::runtime_error(std::string("AcceptWake: pipe failed: ") + std::strerror(errno));
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  (void)::fcntl(read_fd_, F_SETFD, FD_CLOEXEC);
  (void)::fcntl(write_fd_, F_SETFD, FD_CLOEXEC);
  const int flags = ::fcntl(write_fd_, F_GETFL);
  // Since nothing drains the pipe, a blocking write end could hang wake() once the pipe filled up.
  if (flags >= 0) (void)::fcntl(write_fd_, F_SETFL, flags | O_NONBLOCK);
}

// Waiters hold the raw read end, so the object must outlive every wait and wake() that uses it.
AcceptWake::~AcceptWake() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

void AcceptWake::wake() noexcept {
  // The flag goes first, then the byte: a waiter roused by the pipe must find the flag set. In the
  // other order, wait_ready could see a readable pipe without a wake and report an error.
  woken_.store(true, std::memory_order_release);
  const unsigned char one = 1;
  // A full pipe (EAGAIN) already wakes every waiter.
  while (::write(write_fd_, &one, 1) < 0 && errno == EINTR) {
  }
}

int NetworkSocket::connect_to(const std::string& host, std::uint16_t port) {
  AddrInfoFree info{resolve_ipv4(host, port)};
  if (info.info == nullptr) return -1;
  const addrinfo* a = info.info;
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Each attempt takes a fresh socket, because an interrupted connect carries on in the
    // background and can't simply be called again on the same descriptor.
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) return -1;
    set_nodelay(fd);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return fd;
    // Saved because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err != EINTR) {
      errno = err;
      return -1;
    }
  }
  return -1;
}

ConnectWithinResult NetworkSocket::connect_within(const std::string& host, std::uint16_t port,
                                                  std::chrono::milliseconds timeout) {
  AddrInfoFree info{resolve_ipv4(host, port)};
  if (info.info == nullptr) return ConnectWithinResult{-1, 0, true, kNoDeadline};
  // The clock starts after the name lookup, so lookup time isn't counted against the timeout.
  const Deadline deadline = timeout.count() > 0 ? deadline_after(timeout) : kNoDeadline;
  const addrinfo* a = info.info;
  // `err` is taken by value, so errno is copied before close can change it.
  auto fail = [&](int fd, int err) {
    if (fd >= 0) ::close(fd);
    return ConnectWithinResult{-1, err, false, deadline};
  };

  const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
  if (fd < 0) return fail(-1, errno);
  set_nodelay(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(fd, errno);

  if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
    // EINTR is handled like EINPROGRESS: the connection attempt continues, and its outcome is
    // collected below.
    if (errno != EINTR && errno != EINPROGRESS) return fail(fd, errno);
    const int r = wait_ready(fd, true, nullptr, deadline);
    if (r == kDeadlinePassed) return fail(fd, ETIMEDOUT);
    if (r != kReady) return fail(fd, errno);
    // Writable only means the attempt has ended, well or badly; SO_ERROR tells which.
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return fail(fd, errno);
    if (so_error != 0) return fail(fd, so_error);
  }
  // Puts back the original flags, so the caller gets a blocking socket.
  if (::fcntl(fd, F_SETFL, flags) < 0) return fail(fd, errno);
  return ConnectWithinResult{fd, 0, false, deadline};
}

Deadline NetworkSocket::deadline_after(std::chrono::milliseconds d) {
  const Deadline now = std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now());
  if (d.count() <= 0) return now;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t base = now.time_since_epoch().count();
  // Compares by division so that neither the conversion to nanoseconds nor the addition can
  // overflow. Anything too large becomes "no deadline".
  if (d.count() > (kMax - base) / 1'000'000) return kNoDeadline;
  return now + std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

// A wake wins over both readiness and the deadline, and a deadline already passed wins over a
// ready socket, since it is tested before polling.
int NetworkSocket::wait_ready(int fd, bool for_write, const AcceptWake* wake, Deadline deadline) {
  if (fd < 0) {
    errno = EBADF;
    return kWaitError;
  }
  const short events = for_write ? POLLOUT : POLLIN;
  if (wake != nullptr && wake->woken()) return kWoken;
  for (;;) {
    if (passed(deadline)) return kDeadlinePassed;
    pollfd fds[2] = {{fd, events, 0}, {wake != nullptr ? wake->read_fd() : -1, POLLIN, 0}};
    const nfds_t n = wake != nullptr ? 2 : 1;
    const int r = ::poll(fds, n, poll_timeout(deadline));
    if (r < 0) {
      if (errno == EINTR) {
        if (wake != nullptr && wake->woken()) return kWoken;
        continue;
      }
      return kWaitError;
    }
    if (wake != nullptr && wake->woken()) return kWoken;
    // Any event counts, including an error or hang-up; the caller's next call on the socket
    // reports the cause.
    if (fds[0].revents != 0) return kReady;
    // The pipe has an event but no wake was flagged, so the pipe itself failed. Looping would
    // spin, as poll would return at once again.
    if (wake != nullptr && fds[1].revents != 0) {
      errno = invalid_or_einval(fds[1].revents);
      return kWaitError;
    }
  }
}

int NetworkSocket::listen_on(std::uint16_t& port, std::string_view host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system choose; getsockname below finds the choice. `port` is written only on
  // full success.
  addr.sin_port = htons(port);
  if (host == "127.0.0.1") {
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (host == "0.0.0.0") {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
  } else {
    // inet_pton needs a terminated string, which a string_view doesn't promise.
    const std::string text(host);
    if (::inet_pton(AF_INET, text.c_str(), &addr.sin_addr) != 1) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in bound{};
  socklen_t len = sizeof(bound);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (::listen(fd, 128) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  port = ntohs(bound.sin_port);
  return fd;
}

int NetworkSocket::accept_one(int listen_fd) {
  for (;;) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An aborted connection concerns one peer only, so the next is tried. On a non-blocking
      // listener an empty queue returns -1 with EAGAIN.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return -1;
    }
    // accept4 without SOCK_NONBLOCK gives a blocking socket whatever the listener.
    set_nodelay(fd);
    return fd;
  }
}

bool NetworkSocket::wait_for_connection(int listen_fd, const AcceptWake& wake) {
  return wait_for_connection(listen_fd, wake, kNoDeadline);
}

bool NetworkSocket::wait_for_connection(int listen_fd, const AcceptWake& wake, Deadline deadline) {
  if (listen_fd < 0) {
    errno = EBADF;
    return false;
  }
  const int flags = ::fcntl(listen_fd, F_GETFL);
  // A connection can vanish between poll and accept, and a blocking accept would then sleep where
  // the wake can't reach it. The listener stays non-blocking afterwards.
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) (void)::fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK);
  for (;;) {
    if (passed(deadline)) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake.read_fd(), POLLIN, 0}};
    const nfds_t n = wake.read_fd() >= 0 ? 2 : 1;
    const int r = ::poll(fds, n, poll_timeout(deadline));
    if (r < 0 && errno != EINTR) return false;
    if (wake.woken()) {
      errno = ECANCELED;
      return false;
    }
    // After an interruption or time-out there are no events to read; the loop tests the deadline
    // again.
    if (r <= 0) continue;
    if ((fds[0].revents & POLLIN) != 0) return true;
    if (fds[0].revents != 0) {
      errno = invalid_or_einval(fds[0].revents);
      return false;
    }
  }
}

int NetworkSocket::accept_one(int listen_fd, const AcceptWake& wake) {
  for (;;) {
    if (!wait_for_connection(listen_fd, wake)) return -1;
    const int fd = accept_one(listen_fd);
    if (fd >= 0) {
      // A wake that arrived during the accept still wins: the new connection is closed rather than
      // handed out.
      if (wake.woken()) {
        ::close(fd);
        errno = ECANCELED;
        return -1;
      }
      return fd;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) continue;  // the pending connection went away
    if (wake.woken()) errno = ECANCELED;
    return -1;
  }
}

bool NetworkSocket::wait_for_wake(const AcceptWake& wake, Deadline deadline) {
  if (wake.woken()) return true;
  for (;;) {
    if (passed(deadline)) return false;
    pollfd fd{wake.read_fd(), POLLIN, 0};
    const int r = ::poll(&fd, 1, poll_timeout(deadline));
    if (r < 0) {
      if (errno == EINTR) {
        if (wake.woken()) return true;
        continue;
      }
      return wake.woken();
    }
    if (wake.woken()) return true;
    // The pipe reported an event without a wake; polling again would return at once, so the wait
    // gives up.
    if (r > 0) return false;
  }
}

bool NetworkSocket::send_all(int fd, const std::byte* data, std::size_t len) {
  return whole_buffer(data, len, [fd](const std::byte* p, std::size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); });
}

bool NetworkSocket::send_all(int fd, const std::byte* data, std::size_t len, const AcceptWake& wake) {
  while (len > 0) {
    // MSG_DONTWAIT keeps a blocking socket from sleeping inside send, so all waiting happens in
    // wait_ready, which also watches the wake.
    const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      len -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const int r = wait_ready(fd, true, &wake, kNoDeadline);
    if (r == kWoken) {
      errno = ECANCELED;
      return false;
    }
    if (r != kReady) return false;
  }
  return true;
}

bool NetworkSocket::recv_all(int fd, std::byte* data, std::size_t len) {
  return whole_buffer(data, len, [fd](std::byte* p, std::size_t n) { return ::recv(fd, p, n, 0); });
}

long NetworkSocket::recv_some(int fd, std::byte* data, std::size_t len) {
  for (;;) {
    const ssize_t n = ::recv(fd, data, len, 0);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

// The budget shrinks from 20'000 ns to 10'000, 5'000 and 2'500; the next halving, 1'250, is under
// the 2'000 floor and becomes 0. So four long waits in a row end the looking. Data found while
// looking leaves the budget unchanged.
long NetworkSocket::recv_some(int fd, std::byte* data, std::size_t len, ReceiveSpin& spin) {
  const auto budget = spin.budget();
  auto start = Clock::now();
  if (budget.count() > 0) {
    for (;;) {
      const long n = recv_available(fd, data, len);
      if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
      // The thread that sends what this one waits for may have been woken
      // onto this core: it gets the core instead of a look that spins
      // against it. With the core to itself, the yield returns at once.
      sched_yield();
      const auto now = Clock::now();
      if (now - start >= budget) {
        // Restarts the measurement so that only the blocking receive is reported, not the time
        // spent looking.
        start = now;
        break;
      }
    }
  }
  const long n = recv_some(fd, data, len);
  spin.blocked_for(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start));
  return n;
}

long NetworkSocket::recv_available(int fd, std::byte* data, std::size_t len) {
  for (;;) {
    // The flag applies to this call alone; the socket's own blocking mode stays as it is.
    const ssize_t n = ::recv(fd, data, len, MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

// The peer reads end of stream after the data already sent, while receiving here still works. The
// descriptor stays open and must still be closed.
void NetworkSocket::shutdown_write(int fd) {
  if (fd >= 0) (void)::shutdown(fd, SHUT_WR);
}

void NetworkSocket::shutdown_read(int fd) {
  if (fd >= 0) (void)::shutdown(fd, SHUT_RD);
}

void NetworkSocket::close(int fd) {
  // The `::` is essential: a plain close here would name this member and recurse.
  if (fd >= 0) (void)::close(fd);
}

}  // namespace rivul::network
