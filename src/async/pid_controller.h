#pragma once

// A small PID controller with clamped output. While the output is clamped
// the integral does not grow (no wind-up while saturated).

namespace rivul::async {

class PidController {
 public:
  PidController() = default;
  PidController(double kp, double ki, double kd, double out_min, double out_max, double setpoint)
      : kp_(kp), ki_(ki), kd_(kd), out_min_(out_min), out_max_(out_max), setpoint_(setpoint) {}

  // One step on a measurement taken dt seconds after the previous one. With
  // dt <= 0 the integral stays and the derivative is 0.
  double step(double measurement, double dt) {
    const double error = setpoint_ - measurement;
    const double integral_before = integral_;
    double derivative = 0;
    if (dt > 0) {
      integral_ += error * dt;
      if (has_prev_) derivative = (error - prev_error_) / dt;
    }
    const double raw = kp_ * error + ki_ * integral_ + kd_ * derivative;
    double output = raw;
    if (raw < out_min_) {
      output = out_min_;
    } else if (raw > out_max_) {
      output = out_max_;
    }
    if (output != raw) integral_ = integral_before;
    prev_error_ = error;
    has_prev_ = true;
    return output;
  }

  void reset() {
    integral_ = 0;
    prev_error_ = 0;
    has_prev_ = false;
  }

  double integral() const { return integral_; }

 private:
  double kp_ = 0, ki_ = 0, kd_ = 0;
  double out_min_ = 0, out_max_ = 0;
  double setpoint_ = 0;
  double integral_ = 0;
  double prev_error_ = 0;
  bool has_prev_ = false;
};

}  // namespace rivul::async
