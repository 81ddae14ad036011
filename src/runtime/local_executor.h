#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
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
// stages that run inside another's loop, on its thread. Resolves the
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
  // Waits for every stage, then stops the poll threads. Stage errors are read
  // with operator_errors().
  void await_termination();
  // start and await_termination, the caller polling (metrics, the cancel
  // flag) while it waits instead of a thread of its own.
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
  // True when this call started the run; the poll thread only when asked.
  bool start_(bool poll_thread);
  // Whether the run needs polling at all.
  bool polls_() const noexcept { return config_.metrics != nullptr || config_.external_cancel != nullptr; }
  void stage_main_(std::size_t index, RuntimeContext* ctx);
  // Ends the run of a stage started on demand, with its thread or without.
  void decide_(std::size_t index, RuntimeContext* ctx, bool run);
  // One stage thread fewer: the last one wakes the polling.
  void stage_ended_();
  // Joins the stage threads, those started on demand once every such stage
  // is decided.
  void join_stages_();
  void record_failure_(const std::string& stage, std::string text, bool permanent = false);
  void cancel_runners_();
  bool stopping_() const;
  // Waits up to 100 ms, or less when the executor stops, is cancelled or its
  // last stage thread ends. False once polling should end.
  bool poll_wait_();
  // Reports the metrics gauges and watches the owner's cancel flag, each
  // when configured, once per poll.
  void poll_loop_();
  void report_memory_metrics_();
  void stop_pollers_();

  Dag dag_;
  JobConfig config_;
  std::atomic<bool> running_{false};
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::vector<std::thread> stage_threads_;
  std::atomic<std::size_t> live_stages_{0};  // stage threads not ended yet, or not decided
  std::mutex demand_mutex_;
  std::condition_variable demand_cv_;
  std::size_t undecided_ = 0;                 // under demand_mutex_
  std::vector<std::thread> demand_threads_;  // under demand_mutex_
  // By runner: the runners that run inside its loop, in runner order.
  std::vector<std::vector<std::size_t>> hosted_;
  std::vector<std::unique_ptr<RuntimeContext>> contexts_;
  std::unique_ptr<DeadLetterQueue> owned_dead_letter_queue_;
  std::thread poll_thread_;
  mutable std::mutex errors_mutex_;
  std::vector<StageError> errors_;
  std::size_t errors_before_external_cancel_ = 0;  // the first ones of errors_
  bool failed_permanently_ = false;
  // Wakes the poll threads when the run ends or is cancelled.
  std::mutex poll_mutex_;
  std::condition_variable poll_cv_;
  // The execution memory gauges, found once by register_metrics().
  std::vector<Gauge*> memory_gauges_;
};

}  // namespace rivul
