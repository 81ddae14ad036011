/*
 * Checks which connection gives way when too many are waiting to be admitted, and how logging
 * about refused ones is throttled. The decision tests hand decide_admission a made-up list of
 * tracked candidates and compare the action it returns, so no sockets are involved. The limiter
 * test passes its own time points, so a 10 s window passes without sleeping.
 */
#include "coordinator/admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rivul::cluster {
namespace {

using P = AdmissionProgress;

// `count` candidates from one address, ids continuing from the last.
void add(std::vector<AdmissionCandidate>& c, const std::string& peer, int count, P progress = P::Accepted,
         bool interrupted = false) {
  // The id is computed before the push, so ids start at 1 and a lower id means an older candidate.
  for (int i = 0; i < count; ++i) c.push_back({c.size() + 1, peer, progress, interrupted});
}

TEST(AdmissionDecisionTest, WhoGivesWayWhenTheBudgetIsSpent) {
  struct Case {
    const char* name;
    std::vector<AdmissionCandidate> tracked;
    std::string peer;
    std::int64_t max_pending;
    AdmissionDecision expected;
  };
  std::vector<Case> cases;
  {
    Case c{"64 from one address: the 65th evicts the oldest", {}, "A", 64, {AdmissionAction::Evict, 1, false}};
    add(c.tracked, "A", 64);
    cases.push_back(c);
  }
  {
    // Id 1 has started a frame and ids 2 to 64 have not, so 2 is the oldest of the least advanced.
    Case c{"64 from A and one from B: A's least advanced, then oldest", {}, "B", 64, {AdmissionAction::Evict, 2, false}};
    add(c.tracked, "A", 1, P::FrameStarted);
    add(c.tracked, "A", 63, P::Accepted);
    cases.push_back(c);
  }
  {
    Case c{"64 handed over: a new address is admitted as the 65th", {}, "B", 64, {AdmissionAction::Admit, 0, false}};
    add(c.tracked, "A", 64, P::HandedOver);
    cases.push_back(c);
  }
  {
    // 63 + 1 candidates use up the budget of 64. The flag stays false because the budget refuses
    // here, not the tracking cap.
    Case c{"none evictable and its own address still waiting: refused", {}, "B", 64,
           {AdmissionAction::Refuse, 0, false}};
    add(c.tracked, "A", 63, P::HandedOver);
    add(c.tracked, "B", 1, P::FrameStarted);
    cases.push_back(c);
  }
  {
    // A holds the most connections, but both are handed over and cannot be evicted. B's single one
    // is spared, so C becomes the fourth against a budget of 3.
    Case c{"a lone waiting connection is spared while another address is busier: admitted beyond the budget",
           {}, "C", 3, {AdmissionAction::Admit, 0, false}};
    add(c.tracked, "A", 2, P::HandedOver);
    add(c.tracked, "B", 1);
    cases.push_back(c);
  }
  {
    Case c{"128 tracked: an address with none is admitted", {}, "C", 64, {AdmissionAction::Admit, 0, false}};
    add(c.tracked, "A", 64, P::Accepted, true);
    add(c.tracked, "B", 64, P::Accepted, true);
    cases.push_back(c);
  }
  {
    // The same 128 candidates that let C in above refuse A, which already holds 64 of them.
    Case c{"128 tracked: an address at its share is refused", {}, "A", 64, {AdmissionAction::Refuse, 0, true}};
    add(c.tracked, "A", 64, P::Accepted, true);
    add(c.tracked, "B", 64, P::Accepted, true);
    cases.push_back(c);
  }
  {
    // At 192, three times the budget, even an address with no candidate is refused.
    Case c{"192 tracked: everything is refused", {}, "D", 64, {AdmissionAction::Refuse, 0, true}};
    add(c.tracked, "A", 192, P::Accepted, true);
    cases.push_back(c);
  }
  {
    Case c{"a budget of 0 behaves as 1", {}, "A", 0, {AdmissionAction::Evict, 1, false}};
    add(c.tracked, "A", 1);
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AdmissionDecision d = decide_admission(c.tracked, c.peer, c.max_pending, P::Accepted);
    EXPECT_EQ(d.action, c.expected.action);
    // The victim is compared for evictions alone; the 0 in other expected decisions is a filler.
    if (c.expected.action == AdmissionAction::Evict) {
      EXPECT_EQ(d.victim, c.expected.victim);
    }
    if (c.expected.action == AdmissionAction::Refuse) {
      EXPECT_EQ(d.over_tracking_cap, c.expected.over_tracking_cap);
    }
  }
}

TEST(AdmissionLogLimiterTest, FiveLinesPerWindowThenASummary) {
  AdmissionLogLimiter limiter(5, std::chrono::seconds(10));
  const auto t0 = AdmissionLogLimiter::Clock::now();
  int logged = 0;
  for (int i = 0; i < 6; ++i) {
    const auto [log_it, summary] = limiter.note(t0, "10.0.0.7");
    logged += log_it;
    EXPECT_EQ(summary, "");
  }
  EXPECT_EQ(logged, 5);
  // The window is still open at 9 s and ends at exactly 10 s, where the one unlogged note of the
  // six is summed up.
  EXPECT_EQ(limiter.roll_if_due(t0 + std::chrono::seconds(9)).first, "");
  const auto [summary, next] = limiter.roll_if_due(t0 + std::chrono::seconds(10));
  EXPECT_EQ(summary,
            "1 more connections refused or dropped while being admitted within 10 s were not logged (most from "
            "10.0.0.7: 1)");
  // With the summary given and nothing noted since, no further roll is due.
  EXPECT_EQ(next, AdmissionLogLimiter::Clock::time_point::max());
}

}  // namespace
}  // namespace rivul::cluster
