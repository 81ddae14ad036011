#pragma once

// Changes the parallelism of a job's operators by itself: every interval it
// samples one load figure per operator, steers it to a setpoint with a PID
// controller, and when the output is large enough asks for one subtask more
// or one less, within the operator's bounds and at most once per cooldown.
// It only asks; the coordinator carries the rescale out.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "async/pid_controller.h"
#include "coordinator/rescale_coordinator.h"

namespace rivul::cluster {

struct AutoscalerConfig {
  std::int64_t interval_ms = 0;
  double setpoint = 0;
  double kp = 0, ki = 0, kd = 0;
  double out_min = 0, out_max = 0;
  double rescale_threshold = 0;  // the smallest |output| that leads to a request
  std::int64_t cooldown_ms = 0;  // after an accepted request
};

struct AutoscalerDecision {
  std::string op_id;
  double sample = 0;
  double output = 0;
  std::uint32_t current = 0;
  std::uint32_t target = 0;
  bool requested = false;
  bool accepted = false;
  std::string reason;
};

class Autoscaler {
 public:
  using SampleFn = std::function<double(const std::string& op_id)>;
  using RequestFn = std::function<RescaleCoordinator::RequestResult(const std::string& op_id, std::uint32_t target)>;
  using StatusFn = std::function<std::optional<OperatorRescaleStatus>(const std::string& op_id)>;

  struct OpState {
    async::PidController controller;
    std::optional<std::chrono::steady_clock::time_point> last_request;  // of the last accepted request
  };

  Autoscaler(AutoscalerConfig config, SampleFn sampler, RequestFn request, StatusFn status);
  ~Autoscaler();
  Autoscaler(const Autoscaler&) = delete;
  Autoscaler& operator=(const Autoscaler&) = delete;

  void start();
  // Returns once the thread has left; a later start() starts a new one.
  void stop();

  void register_operator(const std::string& op_id);
  void unregister_operator(const std::string& op_id);
  void reset_operator(const std::string& op_id);

  // One pass over the registered operators; the functions are called without
  // the autoscaler's lock held.
  std::vector<AutoscalerDecision> tick(std::chrono::milliseconds elapsed);

  std::uint64_t ticks() const { return ticks_.load(std::memory_order_acquire); }

 private:
  void run_();

  const AutoscalerConfig config_;
  const SampleFn sampler_;
  const RequestFn request_;
  const StatusFn status_;
  std::mutex mutex_;
  std::unordered_map<std::string, OpState> ops_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<std::uint64_t> ticks_{0};
  std::mutex wake_mutex_;  // wakes the thread out of its wait between ticks
  std::condition_variable wake_;
  std::thread thread_;
};

}  // namespace rivul::cluster
