#pragma once

// Plain IPv4 TCP on POSIX sockets: static functions on raw descriptors, and a
// self-pipe that wakes a thread blocked in a wait. Nothing here throws except
// the AcceptWake constructor; failures are -1, false or a result code with
// errno set. Every send passes MSG_NOSIGNAL, so a vanished peer is an EPIPE
// result and the host's SIGPIPE disposition is never touched.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rivul::network {

// A steady-clock time point in nanoseconds; the largest value means none.
using Deadline = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

inline constexpr Deadline kNoDeadline = Deadline::max();

// Lets one thread wake another out of a wait on a socket. A wake cannot be
// undone: make a new one for every wait that must be wakeable afresh.
class AcceptWake {
 public:
  // Throws std::runtime_error "AcceptWake: pipe failed: <reason>".
  explicit AcceptWake(int listen_fd);
  ~AcceptWake();
  AcceptWake(const AcceptWake&) = delete;
  AcceptWake& operator=(const AcceptWake&) = delete;

  // Any thread, any time, any number of times.
  void wake() noexcept;
  bool woken() const noexcept { return woken_.load(std::memory_order_acquire); }
  int read_fd() const noexcept { return read_fd_; }

 private:
  [[maybe_unused]] int listen_fd_;  // recorded only
  std::atomic<bool> woken_{false};
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// How long a receiver looks for data without waiting before it blocks in a
// receive, learnt from its own waits: a wait that blocked longer than the
// longest look halves the next look, down to none, so a quiet socket soon
// costs no looking at all; a blocked wait shorter than that restores it.
// One waiting thread only.
class ReceiveSpin {
 public:
  static constexpr std::chrono::nanoseconds kLongest{20'000};
  std::chrono::nanoseconds budget() const noexcept { return budget_; }
  // After a receive that had to block for `blocked`.
  void blocked_for(std::chrono::nanoseconds blocked) noexcept {
    if (blocked < kLongest) {
      budget_ = kLongest;
    } else {
      budget_ /= 2;
      if (budget_ < kShortest) budget_ = std::chrono::nanoseconds::zero();
    }
  }

 private:
  static constexpr std::chrono::nanoseconds kShortest{2'000};
  std::chrono::nanoseconds budget_ = kLongest;
};

// The result of connect_within.
struct ConnectWithinResult {
  int fd = -1;
  int error = 0;            // errno of the failure; 0 on success and when unresolved
  bool unresolved = false;  // the host did not resolve
  Deadline deadline = kNoDeadline;
};

class NetworkSocket {
 public:
  // Wait results.
  static constexpr int kReady = 0;
  static constexpr int kWoken = 1;
  static constexpr int kDeadlinePassed = 2;
  static constexpr int kWaitError = 3;

  // Blocking connect with TCP_NODELAY; retried only on EINTR, 4 attempts in all.
  static int connect_to(const std::string& host, std::uint16_t port);
  // Non-blocking connect bounded by `timeout` (none when <= 0); blocking again
  // on success. No retry.
  static ConnectWithinResult connect_within(const std::string& host, std::uint16_t port,
                                            std::chrono::milliseconds timeout);
  // Now plus `d`, saturating; now itself when d <= 0.
  static Deadline deadline_after(std::chrono::milliseconds d);

  // Until `fd` is readable (or writable), the wake fires or the deadline passes.
  static int wait_ready(int fd, bool for_write, const AcceptWake* wake, Deadline deadline);

  // Binds "127.0.0.1", "0.0.0.0" or a dotted IPv4 address (no name lookup) and
  // listens; writes the bound port back. -1 on failure.
  static int listen_on(std::uint16_t& port, std::string_view host);
  // One accept, retried on EINTR and ECONNABORTED; the socket is blocking with
  // TCP_NODELAY.
  static int accept_one(int listen_fd);
  // Waits for a connection, then accepts; -1 with ECANCELED once woken.
  static int accept_one(int listen_fd, const AcceptWake& wake);
  static bool wait_for_connection(int listen_fd, const AcceptWake& wake);
  static bool wait_for_connection(int listen_fd, const AcceptWake& wake, Deadline deadline);
  // An interruptible sleep: true when woken.
  static bool wait_for_wake(const AcceptWake& wake, Deadline deadline);

  static bool send_all(int fd, const std::byte* data, std::size_t len);
  // As send_all, but a send that would block waits for room or the wake; once
  // woken, a send that cannot complete at once fails (errno ECANCELED).
  static bool send_all(int fd, const std::byte* data, std::size_t len, const AcceptWake& wake);
  static bool recv_all(int fd, std::byte* data, std::size_t len);
  // One receive of at most `len` bytes, retried on EINTR: the count, 0 at end
  // of stream, -1 on failure.
  static long recv_some(int fd, std::byte* data, std::size_t len);
  // As recv_some, but looks without waiting for up to spin.budget() first,
  // and tells `spin` how long the blocking receive behind it took.
  static long recv_some(int fd, std::byte* data, std::size_t len, ReceiveSpin& spin);
  // As recv_some, but never waits: -1 with EAGAIN when nothing has arrived.
  static long recv_available(int fd, std::byte* data, std::size_t len);

  static void shutdown_write(int fd);
  static void shutdown_read(int fd);
  static void close(int fd);
};

}  // namespace rivul::network
