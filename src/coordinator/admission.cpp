/*
 * Decides whether a new connection may wait, which waiting one gives way to it, and how often
 * refusals are logged. decide_admission checks a snapshot of the candidates against caps on
 * everything tracked, then against the live budget, and asks choose_admission_to_evict for a
 * victim when that budget is spent. The caller carries the decision out. AdmissionLogLimiter is
 * independent of this and guards its counters with its own mutex.
 */
#include "coordinator/admission.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace rivul::cluster {

namespace {

std::unordered_map<std::string, std::uint64_t> live_per_peer(const std::vector<AdmissionCandidate>& candidates) {
  std::unordered_map<std::string, std::uint64_t> live;
  for (const auto& c : candidates)
    if (!c.interrupted) ++live[c.peer];
  return live;
}

}  // namespace

std::optional<std::uint64_t> choose_admission_to_evict(const std::vector<AdmissionCandidate>& candidates,
                                                       const std::string& peer, AdmissionProgress initial) {
  auto live = live_per_peer(candidates);
  // The newcomer counts toward its own address, which is judged by the load it would have once
  // admitted. With 1 live connection it stands at 2: an address with 3 can lose one to it, an
  // address with 1 cannot.
  const std::uint64_t newcomer = ++live[peer];
  const AdmissionCandidate* best = nullptr;
  std::uint64_t best_live = 0;
  for (const auto& c : candidates) {
    if (c.interrupted || c.progress == AdmissionProgress::HandedOver) continue;
    const std::uint64_t n = live[c.peer];
    // On a tie a candidate gives way if it is no further along than the newcomer starts. The
    // peer's own candidates always tie, so an address can replace its own early connections.
    const bool eligible = n > newcomer || (n == newcomer && c.progress <= initial);
    if (!eligible) continue;
    const bool better = best == nullptr || n > best_live ||
                        (n == best_live && (c.progress < best->progress ||
                                            (c.progress == best->progress && c.id < best->id)));
    if (better) {
      best = &c;
      best_live = n;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->id;
}

AdmissionDecision decide_admission(const std::vector<AdmissionCandidate>& candidates, const std::string& peer,
                                   std::int64_t max_pending_connections, AdmissionProgress initial) {
  const std::uint64_t n = static_cast<std::uint64_t>(std::max<std::int64_t>(1, max_pending_connections));
  // Interrupted candidates count here though not in the live budget, so connections still being
  // torn down are bounded too.
  const std::uint64_t tracked = candidates.size();
  AdmissionDecision refuse_cap{AdmissionAction::Refuse, 0, true};
  if (tracked >= 3 * n) return refuse_cap;

  std::uint64_t same = 0, same_open = 0, live = 0;
  std::set<std::string> peers;
  for (const auto& c : candidates) {
    peers.insert(c.peer);
    if (!c.interrupted) ++live;
    if (c.peer != peer) continue;
    ++same;
    if (!c.interrupted && c.progress != AdmissionProgress::HandedOver) ++same_open;
  }
  const auto live_counts = live_per_peer(candidates);
  std::uint64_t busiest = 0;
  for (const auto& [key, count] : live_counts) busiest = std::max(busiest, count);

  if (tracked >= 2 * n) {
    // Between the caps a peer gets in with less than an equal share of 2n tracked. With n = 4 and
    // 2 peers the share is 4: a peer with 3 is admitted, one with 4 refused. Integer division
    // makes the share 0 once there are more than 2n peers, hence the separate test for a peer with
    // nothing tracked.
    if (same == 0 || same < (2 * n) / peers.size()) return {AdmissionAction::Admit, 0, false};
    return refuse_cap;
  }
  if (live < n) return {AdmissionAction::Admit, 0, false};

  if (const auto victim = choose_admission_to_evict(candidates, peer, initial)) {
    const auto it = std::find_if(candidates.begin(), candidates.end(),
                                 [&](const AdmissionCandidate& c) { return c.id == *victim; });
    if (it->peer == peer) return {AdmissionAction::Evict, *victim, false};
    const auto victim_live = live_counts.find(it->peer);
    const bool lone = victim_live != live_counts.end() && victim_live->second == 1;
    // A lone live connection of another address is spared while some address holds several. Busier
    // addresses are preferred as victims, so theirs must all be handed over here, and the newcomer
    // goes on to be admitted above the live budget.
    if (!(lone && busiest > 1)) return {AdmissionAction::Evict, *victim, false};
  }
  // Nobody gives way: a peer with an open connection is turned away, one without gets in, bounded
  // by the tracking caps.
  if (same_open > 0) return {AdmissionAction::Refuse, 0, false};
  return {AdmissionAction::Admit, 0, false};
}

std::string admission_peer_key(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) == nullptr) return {};
    return text;
  }
  if (addr.ss_family == AF_INET6) {
    in6_addr a = reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.s6_addr, kMapped, 12) == 0) {
      in_addr v4{};
      std::memcpy(&v4, a.s6_addr + 12, 4);
      if (::inet_ntop(AF_INET, &v4, text, sizeof(text)) == nullptr) return {};
      return text;
    }
    // Works on a copy; dropping the interface half keeps a host that varies it under one key.
    std::memset(a.s6_addr + 8, 0, 8);
    if (::inet_ntop(AF_INET6, &a, text, sizeof(text)) == nullptr) return {};
    return std::string(text) + "/64";
  }
  return {};
}

// Call with mutex_ held. The first call opens a window and has nothing to report.
std::string AdmissionLogLimiter::roll_locked_(Clock::time_point now) {
  if (window_open_ && now - window_start_ < window_) return {};
  std::string summary;
  if (suppressed_ > 0) {
    const std::pair<std::string, std::uint64_t>* top = nullptr;
    for (const auto& entry : suppressed_by_peer_)
      if (top == nullptr || entry.second > top->second) top = &entry;
    summary = std::to_string(suppressed_) + " more connections refused or dropped while being admitted within " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(window_).count()) +
              " s were not logged";
    if (top != nullptr) {
      summary += " (most from " + (top->first.empty() ? std::string("an unknown address") : top->first) + ": " +
                 std::to_string(top->second) + ")";
    }
  }
  window_open_ = true;
  window_start_ = now;
  logged_ = 0;
  suppressed_ = 0;
  suppressed_by_peer_.clear();
  return summary;
}

std::pair<bool, std::string> AdmissionLogLimiter::note(Clock::time_point now, const std::string& peer) {
  std::lock_guard lock(mutex_);
  // Rolls first so that this event counts in the new window. With 2 lines per window, the third
  // event is suppressed, and the first one after the window ends is logged and brings the summary.
  std::string summary = roll_locked_(now);
  if (logged_ < max_lines_per_window_) {
    ++logged_;
    return {true, std::move(summary)};
  }
  ++suppressed_;
  auto it = std::find_if(suppressed_by_peer_.begin(), suppressed_by_peer_.end(),
                         [&](const auto& e) { return e.first == peer; });
  if (it != suppressed_by_peer_.end()) {
    ++it->second;
  } else if (suppressed_by_peer_.size() < 32) {
    suppressed_by_peer_.emplace_back(peer, 1);
  }
  return {false, std::move(summary)};
}

std::pair<std::string, AdmissionLogLimiter::Clock::time_point> AdmissionLogLimiter::roll_if_due(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::string summary;
  if (suppressed_ > 0 && now - window_start_ >= window_) summary = roll_locked_(now);
  // Read after the roll, which zeroes suppressed_, so a window just closed leaves nothing due.
  const auto next = suppressed_ > 0 ? window_start_ + window_ : Clock::time_point::max();
  return {std::move(summary), next};
}

}  // namespace rivul::cluster
