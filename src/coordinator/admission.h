#pragma once

// Who may wait for a thread of the coordinator's: the budget of connections
// still sending their first frame, and the choice of which one gives way when
// it is spent, so that one busy address cannot crowd out the others. Pure
// decisions over a view of the tracked admissions, and the rate limiter of
// the lines that report refusals.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace rivul::cluster {

// How far a connection has come; higher is further along.
enum class AdmissionProgress : std::uint8_t {
  Accepted = 0,        // a raw accepted socket
  TransportReady = 1,  // a connection object exists
  FrameStarted = 2,    // the first frame's length arrived
  HandedOver = 3,      // the handshake owns it; no deadline, no eviction
};

struct AdmissionCandidate {
  std::uint64_t id = 0;
  std::string peer;
  AdmissionProgress progress = AdmissionProgress::Accepted;
  bool interrupted = false;
};

enum class AdmissionAction : std::uint8_t { Admit = 0, Evict = 1, Refuse = 2 };

struct AdmissionDecision {
  AdmissionAction action = AdmissionAction::Admit;
  std::uint64_t victim = 0;        // for Evict
  bool over_tracking_cap = false;  // for Refuse: the caps on tracked admissions refused it
};

AdmissionDecision decide_admission(const std::vector<AdmissionCandidate>& candidates, const std::string& peer,
                                   std::int64_t max_pending_connections, AdmissionProgress initial);

std::optional<std::uint64_t> choose_admission_to_evict(const std::vector<AdmissionCandidate>& candidates,
                                                       const std::string& peer, AdmissionProgress initial);

// The key under which connections from one address are counted: the dotted
// IPv4 address (also of an IPv4-mapped IPv6 one), an IPv6 address's /64
// network, or empty.
std::string admission_peer_key(int fd);

// At most `max_lines_per_window` lines per window; the rest are counted per
// address and summarised when the window closes.
class AdmissionLogLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  AdmissionLogLimiter(std::uint64_t max_lines_per_window, std::chrono::nanoseconds window)
      : max_lines_per_window_(max_lines_per_window), window_(window) {}

  // (log this line, summary of a window that closed or empty).
  std::pair<bool, std::string> note(Clock::time_point now, const std::string& peer);
  // The summary of a window that has run out with suppressed lines, or empty;
  // and when the next roll is due (the largest time point when none is).
  std::pair<std::string, Clock::time_point> roll_if_due(Clock::time_point now);

 private:
  std::string roll_locked_(Clock::time_point now);

  const std::uint64_t max_lines_per_window_;
  const std::chrono::nanoseconds window_;
  std::mutex mutex_;
  bool window_open_ = false;
  Clock::time_point window_start_{};
  std::uint64_t logged_ = 0;
  std::uint64_t suppressed_ = 0;
  std::vector<std::pair<std::string, std::uint64_t>> suppressed_by_peer_;  // insertion order, at most 32
};

}  // namespace rivul::cluster
