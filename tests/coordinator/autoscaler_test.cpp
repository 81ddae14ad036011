// The autoscaler's ticks against scripted status, sample and request
// functions, and its thread.

#include "coordinator/autoscaler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace rivul::cluster {
namespace {

using namespace std::chrono_literals;

// Proportional control with no derivative term, and no integral unless ki is given. The output is
// setpoint minus sample, times kp: a sample of 0.9 gives 0.5 - 0.9 = -0.4, and a negative output
// asks for more parallelism. The zero interval is unused where tests call tick themselves.
AutoscalerConfig config(double kp = 1, double ki = 0, std::int64_t cooldown_ms = 0) {
  AutoscalerConfig c;
  c.interval_ms = 0;
  c.setpoint = 0.5;
  c.kp = kp;
  c.ki = ki;
  c.kd = 0;
  c.out_min = -1;
  c.out_max = 1;
  c.rescale_threshold = 0.1;
  c.cooldown_ms = cooldown_ms;
  return c;
}

OperatorRescaleStatus at(std::uint32_t current, std::uint32_t min, std::uint32_t max,
                         RescaleState state = RescaleState::Idle) {
  return {"op", current, current, min, max, state, 0, 0, 0};
}

// Scripted functions; the request function accepts unless given a refusal.
struct Script {
  // Empty stands for an operator that the status function does not know.
  std::optional<OperatorRescaleStatus> status;
  double sample = 0.5;
  int samples = 0;
  std::string refusal;
  std::vector<std::uint32_t> requested;

  // The functions capture this, so the Script must stay in place and outlive the Autoscaler. In
  // return, a test can change status, sample or refusal between ticks and the next tick sees it.
  Autoscaler make(AutoscalerConfig c) {
    return Autoscaler(
        c,
        [this](const std::string&) {
          ++samples;
          return sample;
        },
        [this](const std::string&, std::uint32_t target) {
          // Recorded before the answer is chosen, so refused requests are listed too.
          requested.push_back(target);
          return refusal.empty() ? RescaleCoordinator::RequestResult{true, target, ""}
                                 : RescaleCoordinator::RequestResult{false, 0, refusal};
        },
        [this](const std::string&) { return status; });
  }
};

TEST(AutoscalerTest, ATickDecidesPerOperatorInTheFirstCaseThatApplies) {
  struct Case {
    const char* name;
    AutoscalerConfig config;
    std::optional<OperatorRescaleStatus> status;
    double sample;
    std::string refusal;
    AutoscalerDecision expected;
    bool sampled;
  };
  // With kp 10 the output would be -4 and is clamped to -1, which still moves by one step. A
  // sample of 0.55 gives -0.05, inside the threshold of 0.1, so no target is chosen. One less than
  // 1 lies below a minimum of 3, so the target becomes 3 and is requested despite the underload.
  const Case cases[] = {
      {"overload asks for one more", config(), at(2, 1, 4), 0.9, "", {"op", 0.9, -0.4, 2, 3, true, true, "requested"}, true},
      {"underload asks for one less", config(), at(2, 1, 4), 0.1, "", {"op", 0.1, 0.4, 2, 1, true, true, "requested"}, true},
      {"clamped output", config(10), at(2, 1, 4), 0.9, "", {"op", 0.9, -1.0, 2, 3, true, true, "requested"}, true},
      {"hysteresis", config(), at(2, 1, 4), 0.55, "",
       {"op", 0.55, -0.05, 2, 0, false, false, "below rescale_threshold (hysteresis)"}, true},
      {"at the maximum", config(), at(4, 1, 4), 0.9, "",
       {"op", 0.9, -0.4, 4, 4, false, false, "already at max_parallelism"}, true},
      {"at the minimum", config(), at(1, 1, 4), 0.1, "",
       {"op", 0.1, 0.4, 1, 1, false, false, "already at min_parallelism"}, true},
      {"below the minimum is raised to it", config(), at(1, 3, 4), 0.1, "",
       {"op", 0.1, 0.4, 1, 3, true, true, "requested"}, true},
      {"refused", config(), at(2, 1, 4), 0.9, "no slots",
       {"op", 0.9, -0.4, 2, 3, true, false, "no slots"}, true},
      {"mid rescale", config(), at(2, 1, 4, RescaleState::Draining), 0.9, "",
       {"op", 0, 0, 2, 0, false, false, "rescale in progress (state=Draining)"}, false},
      {"no bounds", config(), at(2, 0, 0), 0.9, "", {"op", 0, 0, 2, 0, false, false, "operator has no autoscale bounds"},
       false},
      {"no status", config(), std::nullopt, 0.9, "",
       {"op", 0, 0, 0, 0, false, false, "no status (op unregistered or unknown)"}, false},
  };
  for (const auto& c : cases) {
    Script script{c.status, c.sample, 0, c.refusal, {}};
    Autoscaler scaler = script.make(c.config);
    scaler.register_operator("op");
    const auto decisions = scaler.tick(1000ms);
    ASSERT_EQ(decisions.size(), 1u) << c.name;
    const AutoscalerDecision& d = decisions[0];
    EXPECT_EQ(d.op_id, c.expected.op_id) << c.name;
    EXPECT_NEAR(d.sample, c.expected.sample, 1e-12) << c.name;
    // Compared with a tolerance because values such as 0.5 - 0.9 are not exact in binary floating
    // point.
    EXPECT_NEAR(d.output, c.expected.output, 1e-12) << c.name;
    EXPECT_EQ(d.current, c.expected.current) << c.name;
    EXPECT_EQ(d.target, c.expected.target) << c.name;
    EXPECT_EQ(d.requested, c.expected.requested) << c.name;
    EXPECT_EQ(d.accepted, c.expected.accepted) << c.name;
    EXPECT_EQ(d.reason, c.expected.reason) << c.name;
    // A missing status, missing bounds or a running rescale ends the decision before the sampler
    // is called.
    EXPECT_EQ(script.samples, c.sampled ? 1 : 0) << c.name;
    EXPECT_EQ(script.requested.size(), c.expected.requested ? 1u : 0u) << c.name;
    EXPECT_EQ(scaler.ticks(), 1u) << c.name;
  }
}

// Each function may be null: a tick then reports the reason in its decision instead of calling it.
TEST(AutoscalerTest, MissingFunctionsAreNotErrors) {
  Autoscaler bare(config(), nullptr, nullptr, nullptr);
  bare.register_operator("a");
  EXPECT_EQ(bare.tick(1000ms)[0].reason, "no status (op unregistered or unknown)");

  Autoscaler no_request(config(), nullptr, nullptr, [](const std::string&) { return at(2, 1, 4); });
  no_request.register_operator("a");
  // The output of +0.5 passes the threshold and asks for one less than 2.
  const auto d = no_request.tick(1000ms)[0];  // no sampler: sample 0, output +0.5
  EXPECT_TRUE(d.requested);
  EXPECT_FALSE(d.accepted);
  EXPECT_EQ(d.target, 1u);
  EXPECT_EQ(d.reason, "no request_fn");
}

TEST(AutoscalerTest, ARefusalClearsTheControllerAndAnAcceptanceStartsTheCooldown) {
  // With ki 1 the integral shows in the next output unless it was cleared.
  Script script{at(2, 1, 4), 0.9, 0, "refused", {}};
  Autoscaler scaler = script.make(config(1, 1));
  scaler.register_operator("op");
  // One second at an error of -0.4 adds -0.4 to the integral, so the output is -0.4 - 0.4 = -0.8.
  EXPECT_NEAR(scaler.tick(1000ms)[0].output, -0.8, 1e-12);
  EXPECT_NEAR(scaler.tick(1000ms)[0].output, -0.8, 1e-12);  // cleared, not -1.2
  EXPECT_EQ(script.requested.size(), 2u);                   // a refusal starts no cooldown

  // Elapsed 0: the integral does not move.
  script.refusal = "";
  scaler.reset_operator("op");
  // With no time elapsed the proportional part, -0.4, stands alone.
  EXPECT_NEAR(scaler.tick(0ms)[0].output, -0.4, 1e-12);

  Script cooled{at(2, 1, 4), 0.9, 0, "", {}};
  Autoscaler cooling = cooled.make(config(1, 0, 60000));
  cooling.register_operator("op");
  EXPECT_TRUE(cooling.tick(1000ms)[0].accepted);
  // The accepted step from 2 to 3 is shown as finished, so that the cooldown is what holds the
  // next tick back and not a rescale in progress.
  cooled.status = at(3, 1, 4, RescaleState::Complete);
  const auto held = cooling.tick(1000ms)[0];
  EXPECT_EQ(held.reason, "cooldown active");
  EXPECT_FALSE(held.requested);
  EXPECT_EQ(cooled.requested, std::vector<std::uint32_t>{3});
  // Clearing the operator ends its cooldown.
  cooling.reset_operator("op");
  // The operator now runs at 3, so the same overload asks for 4, its maximum.
  EXPECT_TRUE(cooling.tick(1000ms)[0].accepted);
  EXPECT_EQ(cooled.requested, (std::vector<std::uint32_t>{3, 4}));

  // A short cooldown runs out by itself.
  Script brief{at(2, 1, 4), 0.9, 0, "", {}};
  Autoscaler briefly = brief.make(config(1, 0, 20));
  briefly.register_operator("op");
  EXPECT_TRUE(briefly.tick(1000ms)[0].accepted);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The status stays at 2, so a second request follows as soon as the cooldown allows. Polling up
  // to a deadline tolerates a slow machine and still ends if the cooldown never does.
  while (brief.requested.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    briefly.tick(1000ms);
    std::this_thread::yield();
  }
  EXPECT_EQ(brief.requested.size(), 2u);

  // Unregistered operators are no longer ticked.
  briefly.unregister_operator("op");
  EXPECT_TRUE(briefly.tick(1000ms).empty());
}

TEST(AutoscalerTest, TheThreadTicksUntilStoppedAndSurvivesThrowingFunctions) {
  // Atomic because the scaler's thread increments it while the test reads it.
  std::atomic<int> calls{0};
  AutoscalerConfig every_ms = config();
  every_ms.interval_ms = 1;
  Autoscaler scaler(
      every_ms, nullptr, nullptr, [&](const std::string&) -> std::optional<OperatorRescaleStatus> {
        // Every second call throws. With one operator registered there is one call per tick, so
        // about half of the ticks fail, and the thread has to outlive them.
        if (++calls % 2 == 0) throw std::runtime_error("status unavailable");
        return std::nullopt;
      });
  scaler.register_operator("op");
  // Checks the condition once more after the loop, so a result that arrives right at the deadline
  // still counts.
  const auto wait_for = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return done();
  };
  scaler.start();
  scaler.start();  // already running: no second thread
  EXPECT_TRUE(wait_for([&] { return calls.load() >= 6 && scaler.ticks() >= 3; }));
  scaler.stop();
  // Read after stop, when no tick can change either count between the two reads.
  const int stopped_at = calls.load();
  const std::uint64_t ticks = scaler.ticks();
  EXPECT_LT(ticks, static_cast<std::uint64_t>(stopped_at));  // throwing ticks are not counted
  scaler.start();
  // The tick count carries on across a stop and a new start, so it must pass the earlier value.
  EXPECT_TRUE(wait_for([&] { return scaler.ticks() > ticks + 2; }));
  scaler.stop();

  // A long interval does not hold up stop.
  AutoscalerConfig slow = config();
  // One hour, so the test could not finish in reasonable time if stop waited for the interval to
  // end. The count of 0 below also shows that no tick ran at the start.
  slow.interval_ms = 3'600'000;
  Autoscaler idle(slow, nullptr, nullptr, nullptr);
  idle.start();
  idle.stop();
  EXPECT_EQ(idle.ticks(), 0u);
}

}  // namespace
}  // namespace rivul::cluster
