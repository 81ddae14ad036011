/*
 * Runs a control loop on its own thread: run_ calls tick, which takes each registered operator
 * through status, load sample, PID step, threshold, bounds and cooldown, and requests a rescale if
 * none of these stops it. mutex_ guards the operator map and is released around the callbacks, so
 * an operator may vanish during a pass and is looked up again by id. wake_mutex_ serves the wait
 * between ticks. The destructor stops the thread.
 */
#include "coordinator/autoscaler.h"

#include <cmath>
#include <iomanip>
#include <sstream>
#include <exception>

#include "logging/logging.h"
#include "metrics/cluster_metrics.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"

namespace rivul::cluster {

namespace {

constexpr char kCategory[] = "autoscaler";

std::string fixed6(double v) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(6) << v;
  return out.str();
}

bool resting(RescaleState s) {
  return s == RescaleState::Idle || s == RescaleState::Complete || s == RescaleState::Aborted;
}

}  // namespace

Autoscaler::Autoscaler(AutoscalerConfig config, SampleFn sampler, RequestFn request, StatusFn status)
    : config_(config), sampler_(std::move(sampler)), request_(std::move(request)), status_(std::move(status)) {}

Autoscaler::~Autoscaler() { stop(); }

void Autoscaler::start() {
  if (running_.exchange(true)) return;
  stop_requested_.store(false);
  thread_ = std::thread([this] { run_(); });
}

void Autoscaler::stop() {
  {
    std::lock_guard lock(wake_mutex_);
    // Set under wake_mutex_ so that the change cannot fall between the waiting thread's test of
    // the flag and its sleep; the wakeup would be lost and the join delayed by up to an interval.
    stop_requested_.store(true);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Cleared after the join, because start() assigns thread_ and assigning over a joinable thread
  // ends the program.
  running_.store(false);
}

void Autoscaler::register_operator(const std::string& op_id) {
  std::lock_guard lock(mutex_);
  // A repeated registration keeps the controller's state and the running cooldown.
  if (ops_.count(op_id) != 0) return;
  ops_.emplace(op_id, OpState{async::PidController(config_.kp, config_.ki, config_.kd, config_.out_min,
                                                   config_.out_max, config_.setpoint),
                              std::nullopt});
}

void Autoscaler::unregister_operator(const std::string& op_id) {
  std::lock_guard lock(mutex_);
  ops_.erase(op_id);
}

void Autoscaler::reset_operator(const std::string& op_id) {
  std::lock_guard lock(mutex_);
  const auto it = ops_.find(op_id);
  if (it == ops_.end()) return;
  it->second.controller.reset();
  it->second.last_request.reset();
}

std::vector<AutoscalerDecision> Autoscaler::tick(std::chrono::milliseconds elapsed) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    ids.reserve(ops_.size());
    for (const auto& [id, state] : ops_) ids.push_back(id);
  }
  const auto now = std::chrono::steady_clock::now();
  std::vector<AutoscalerDecision> decisions;
  decisions.reserve(ids.size());
  for (const auto& id : ids) {
    AutoscalerDecision& d = decisions.emplace_back();
    d.op_id = id;
    const auto outcome = [&](const char* reason, const char* counted) {
      d.reason = reason;
      metrics::orch::autoscaler_decision(counted);
    };
    const std::optional<OperatorRescaleStatus> status = status_ ? status_(id) : std::nullopt;
    if (!status) {
      outcome("no status (op unregistered or unknown)", "idle");
      continue;
    }
    d.current = status->current_parallelism;
    // An operator skipped here or just above and below is not sampled, and its controller is not
    // stepped.
    if (!resting(status->state)) {
      d.reason = "rescale in progress (state=" + to_string(status->state) + ")";
      metrics::orch::autoscaler_decision("mid_rescale");
      continue;
    }
    if (status->min_parallelism == 0 && status->max_parallelism == 0) {
      outcome("operator has no autoscale bounds", "no_bounds");
      continue;
    }
    d.sample = sampler_ ? sampler_(id) : 0.0;
    {
      std::lock_guard lock(mutex_);
      const auto it = ops_.find(id);
      if (it == ops_.end()) {
        d.reason = "unregistered between snapshot and update";
        continue;
      }
      // The controller takes seconds: 250 ms becomes 0.25. The step comes before the cooldown
      // check, so the controller keeps following the load while requests are held back.
      d.output = it->second.controller.step(d.sample, static_cast<double>(elapsed.count()) / 1000.0);
    }
    if (std::fabs(d.output) < config_.rescale_threshold) {
      outcome("below rescale_threshold (hysteresis)", "idle");
      continue;
    }
    const std::int64_t step = d.output < 0 ? 1 : (d.output > 0 ? -1 : 0);
    // Signed 64-bit arithmetic lets 0 - 1 reach the clamp instead of wrapping. With current 4, max
    // 4 and output -0.8 the target 5 is clamped to 4 and no request follows. An operator outside
    // its bounds goes straight to the nearest one: current 10 with max 6 gives 6 for either sign.
    std::int64_t target = std::int64_t(d.current) + step;
    if (target < std::int64_t(status->min_parallelism)) {
      target = status->min_parallelism;
    } else if (target > std::int64_t(status->max_parallelism)) {
      target = status->max_parallelism;
    }
    d.target = static_cast<std::uint32_t>(target);
    if (d.target == d.current) {
      outcome(d.output < 0 ? "already at max_parallelism" : "already at min_parallelism", "idle");
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      const auto it = ops_.find(id);
      if (it != ops_.end() && it->second.last_request &&
          now - *it->second.last_request < std::chrono::milliseconds(config_.cooldown_ms)) {
        outcome("cooldown active", "cooldown");
        continue;
      }
    }
    d.requested = true;
    // This result stands when no request function was given, so the decision reads as rejected.
    RescaleCoordinator::RequestResult result{false, 0, "no request_fn"};
    if (request_) result = request_(id, d.target);
    d.accepted = result.accepted;
    d.reason = result.message.empty() ? "requested" : result.message;
    metrics::orch::autoscaler_decision(d.accepted ? "accepted" : "rejected");
    {
      std::lock_guard lock(mutex_);
      const auto it = ops_.find(id);
      if (it != ops_.end()) {
        if (d.accepted) {
          // Stamped with the start of the tick, so the cooldown includes the time the callbacks
          // took.
          it->second.last_request = now;
        } else {
          // A refusal starts no cooldown: the controller is reset and a later tick may ask again
          // as soon as the output is large enough.
          it->second.controller.reset();
        }
      }
    }
    log::info(kCategory, "op_id=" + id + " sample=" + fixed6(d.sample) + " output=" + fixed6(d.output) +
                             " current=" + std::to_string(d.current) + " target=" + std::to_string(d.target) +
                             " accepted=" + (d.accepted ? "true" : "false") + " reason=" + d.reason);
  }
  ticks_.fetch_add(1, std::memory_order_acq_rel);
  MetricsRegistry::global().counter(metrics::name::autoscaler_ticks_total).inc();
  return decisions;
}

void Autoscaler::run_() {
  using Clock = std::chrono::steady_clock;
  auto last = Clock::now();
  while (!stop_requested_.load()) {
    if (config_.interval_ms > 0) {
      std::unique_lock lock(wake_mutex_);
      wake_.wait_for(lock, std::chrono::milliseconds(config_.interval_ms), [this] { return stop_requested_.load(); });
    }
    if (stop_requested_.load()) break;
    const auto now = Clock::now();
    // An exception leaving the thread function would end the program. One thrown by a callback
    // drops the rest of this pass, and the tick is not counted.
    try {
      // Passes the measured time, not the configured interval, since a slow tick or a late wakeup
      // stretches the gap.
      tick(std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
    } catch (const std::exception& e) {
      log::warn(kCategory, std::string("tick threw: ") + e.what());
    } catch (...) {
      log::warn(kCategory, "tick threw non-exception");
    }
    // Advances after a failed tick too, so the next step does not cover that gap again. The tick's
    // own duration does count, as now was taken before it.
    last = now;
  }
}

}  // namespace rivul::cluster
