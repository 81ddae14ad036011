#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/strong_id.h"
#include "runtime/dag.h"
#include "runtime/base/job_config.h"

namespace rivul {

class DeadLetterQueue;
class Gauge;
struct RuntimeContext;

// Runs one dataflow graph in this process, one thread per stage but for the
// stages that run inside another's loop, on its thread, and for the stage
// run() runs on its caller's thread. Resolves the
// job's memory budget, attaches it to the graph's channels and the state
// backend, restores state before any stage runs, and collects the error of
// every stage that fails; a failing stage cancels the whole graph.
class LocalExecutor {
 public:
  using StageError = std::pair<std::string, std::string>;  // (stage name, error text)

  // Throws std::invalid_argument for a budget together with a limit, or a
  // malformed RIVUL_EXECUTION_MEMORY_LIMIT_BYTES.
  LocalExecutor(Dag dag, JobConfig config);
  // Cancels, then joins every thread before anything is released. With a
  // deferred release in the configuration, the graph and the state backend
  // go there instead of being freed here.
  ~LocalExecutor();
  LocalExecutor(const LocalExecutor&) = delete;
  LocalExecutor& operator=(const LocalExecutor&) = delete;

  // Does nothing when already running. Failures before the first stage thread
  // starts leave the executor idle, so start may be retried; a graph with an
  // output no consumer was wired to is refused (std::invalid_argument).
  void start();
  // Waits for every stage, then ends the polling. Stage errors are read
  // with operator_errors().
  void await_termination();
  // start and await_termination, one of the stages running on the caller's
  // thread instead of a thread of its own.
  void run();
  // Refuses a Batch-mode job that can never reach the end of its input.
  void run_to_completion();
  // From any thread, any time; does not wait.
  void cancel();

  bool is_bounded_job() const;
  // The state of an ended job.
  Snapshot take_savepoint(CheckpointId checkpoint);
  std::vector<StageError> operator_errors() const;
  // The errors of stages that failed before the external cancel flag was
  // seen set: failures of their own, not of being stopped.
  std::vector<StageError> errors_before_external_cancel() const;
  // Whether a stage failed on a PermanentError: a restart would meet it again.
  bool failed_permanently() const;
  void register_metrics();

  const JobConfig& config() const noexcept { return config_; }

 private:
  // True when this call started the run. With `keep_one`, the first stage
  // that would get a thread of its own gets none: its index is left in
  // kept_stage_ for the caller to run.
  bool start_(bool keep_one);
  // Whether the run needs polling at all.
  bool polls_() const noexcept { return config_.metrics != nullptr || config_.external_cancel != nullptr; }
  void stage_main_(std::size_t index, RuntimeContext* ctx);
  // Ends the run of a stage started on demand, with its thread or without.
  void decide_(std::size_t index, RuntimeContext* ctx, bool run);
  // Joins the stage threads, those started on demand once every such stage
  // is decided.
  void join_stages_();
  void record_failure_(const std::string& stage, std::string text, bool permanent = false);
  void cancel_runners_();
  bool stopping_() const;
  // Polls once on this thread, then every 100 ms on the thread that polls
  // every executor of the process.
  void begin_polling_();
  // Reports the metrics gauges and watches the owner's cancel flag, each
  // when configured. False once polling should end.
  bool poll_once_();
  void report_memory_metrics_();
  // On return no poll of this executor runs, nor will.
  void stop_pollers_();

  Dag dag_;
  JobConfig config_;
  std::atomic<bool> running_{false};
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::vector<std::thread> stage_threads_;
  static constexpr std::size_t kNoStage = static_cast<std::size_t>(-1);
  std::size_t kept_stage_ = kNoStage;
  std::mutex demand_mutex_;
  std::condition_variable demand_cv_;
  std::size_t undecided_ = 0;                 // under demand_mutex_
  std::vector<std::thread> demand_threads_;  // under demand_mutex_
  // By runner: the runners that run inside its loop, in runner order.
  std::vector<std::vector<std::size_t>> hosted_;
  std::vector<std::unique_ptr<RuntimeContext>> contexts_;
  std::unique_ptr<DeadLetterQueue> owned_dead_letter_queue_;
  struct Probe {
    Gauge* depth;
    Gauge* capacity;
    Gauge* high_water_gauge;
    std::function<std::uint64_t()> depth_fn;
    std::function<std::uint64_t()> capacity_fn;
    std::uint64_t high_water = 0;
  };
  // Read by the polls, which never run two at once.
  std::vector<Probe> probes_;
  bool polled_ = false;  // registered with the polls
  mutable std::mutex errors_mutex_;
  std::vector<StageError> errors_;
  std::size_t errors_before_external_cancel_ = 0;  // the first ones of errors_
  bool failed_permanently_ = false;
  // The execution memory gauges, found once by register_metrics().
  std::vector<Gauge*> memory_gauges_;
};

}  // namespace rivul
