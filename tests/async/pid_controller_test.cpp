// The PID controller's step: proportional, integral and derivative terms,
// clamping without wind-up, and a step without elapsed time.

#include "async/pid_controller.h"

#include <gtest/gtest.h>

namespace rivul::async {
namespace {

TEST(PidControllerTest, StepsIntegrateDifferentiateAndClampWithoutWindUp) {
  PidController pi(1, 1, 0, -10, 10, 0.5);
  EXPECT_NEAR(pi.step(0.9, 2.0), -0.4 - 0.8, 1e-12);  // error -0.4, integral -0.8
  EXPECT_NEAR(pi.step(0.9, 0.0), -0.4 - 0.8, 1e-12);  // no time: the integral stays
  EXPECT_NEAR(pi.integral(), -0.8, 1e-12);

  PidController pd(0, 0, 1, -10, 10, 0.5);
  EXPECT_NEAR(pd.step(0.9, 1.0), 0.0, 1e-12);  // no derivative on the first step
  EXPECT_NEAR(pd.step(0.7, 0.5), 0.4, 1e-12);  // (-0.2 - -0.4) / 0.5
  EXPECT_NEAR(pd.step(0.1, 0.0), 0.0, 1e-12);  // no derivative without time
  pd.reset();
  EXPECT_NEAR(pd.step(0.9, 1.0), 0.0, 1e-12);

  // kp 10 on error -0.4 is clamped to -1 and the step's integral is dropped.
  PidController saturated(10, 1, 0, -1, 1, 0.5);
  EXPECT_NEAR(saturated.step(0.9, 1.0), -1.0, 1e-12);
  EXPECT_NEAR(saturated.integral(), 0.0, 1e-12);
  EXPECT_NEAR(saturated.step(0.55, 1.0), -0.55, 1e-12);  // within bounds: integral -0.05 kept
  EXPECT_NEAR(saturated.integral(), -0.05, 1e-12);
}

}  // namespace
}  // namespace rivul::async
