#include "runtime/local_executor.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <stdexcept>
#include <thread>

#include "capture/capture.h"
#include "core/permanent_error.h"
#include "logging/logging.h"
#include "memory/memory_budget.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "metrics/op_metrics.h"
#include "runtime/dead_letter.h"
#include "runtime/inline_stage.h"
#include "runtime/base/deferred_release.h"
#include "runtime/base/runtime_context.h"
#include "runtime/thread_name.h"
#include "state/state_backend.h"
#include "state/state_migration_on_restore.h"

namespace rivul {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);

// One thread polls every running executor of the process, started with the
// first and joined with the last: a poll thread per executor cost every
// subtask of a parallel job one more thread to start and join.
class Polls {
 public:
  // Never destroyed: an executor may still be polled while statics go.
  static Polls& shared() {
    static Polls* const polls = new Polls;
    return *polls;
  }

  // `poll` runs every kPollInterval, never on two threads at once, until it
  // returns false or its key is removed.
  void add(const void* key, std::function<bool()> poll) {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this, generation = ++generation_] { run_(generation); });
    entries_.push_back(Entry{key, std::move(poll)});
  }

  // On return the key's poll is not running, and will not run again.
  void remove(const void* key) {
    std::thread ending;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(entries_, [key](const Entry& e) { return e.key == key; });
      if (!entries_.empty()) return;
      ending = std::move(thread_);
      ++generation_;
    }
    changed_.notify_all();
    if (ending.joinable()) ending.join();
  }

 private:
  struct Entry {
    const void* key;
    std::function<bool()> poll;
  };

  // The polls run under the lock, so that remove waits for a poll under
  // way; a poll only reads gauges and flags, and calls cancel hooks. A
  // thread ends once its generation is over: the last entry was removed.
  void run_(std::uint64_t generation) {
    std::unique_lock lock(mutex_);
    const auto over = [&] { return generation_ != generation; };
    for (;;) {
      if (changed_.wait_for(lock, kPollInterval, over)) return;
      std::erase_if(entries_, [](const Entry& e) { return !e.poll(); });
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
  std::thread thread_;
  std::uint64_t generation_ = 0;
};

std::int64_t capped(std::uint64_t v) noexcept {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

}  // namespace

LocalExecutor::LocalExecutor(Dag dag, JobConfig config)
    : dag_(std::move(dag)), config_(std::move(config)), cancelled_(std::make_shared<std::atomic<bool>>(false)) {
  if (config_.memory_budget && config_.memory_limit_bytes != 0) {
    throw std::invalid_argument("set memory_budget or memory_limit_bytes, not both");
  }
  if (config_.memory_budget) return;
  std::uint64_t limit = config_.memory_limit_bytes;
  if (limit == 0) {
    if (const char* env = std::getenv("RIVUL_EXECUTION_MEMORY_LIMIT_BYTES")) limit = parse_memory_limit_bytes(env);
  }
  if (limit == 0 && config_.operator_memory_limits.empty()) return;
  config_.memory_budget = std::make_shared<MemoryBudget>(limit, "execution");
}

LocalExecutor::~LocalExecutor() {
  cancelled_->store(true, std::memory_order_release);
  cancel_runners_();
  stop_pollers_();
  join_stages_();
  contexts_.clear();
  // The graph holds the operators' state, the backend the rest: freed after
  // the run's end is reported, when someone waits for that report.
  if (config_.deferred_release) {
    config_.deferred_release->keep(std::move(config_.state_backend));
    config_.deferred_release->keep(std::make_shared<Dag>(std::move(dag_)));
  }
}

bool LocalExecutor::stopping_() const { return cancelled_->load(std::memory_order_acquire); }

void LocalExecutor::cancel_runners_() {
  for (auto& runner : dag_.runners()) {
    detail::call_cancel_hook("the cancel hook of stage '" + runner.name + "'", runner.cancel);
  }
}

void LocalExecutor::cancel() {
  cancelled_->store(true, std::memory_order_release);
  cancel_runners_();
}

void LocalExecutor::record_failure_(const std::string& stage, std::string text, bool permanent) {
  {
    // Checked under the lock: the flag only ever gets set, so the errors
    // recorded before it are the first ones.
    std::lock_guard lock(errors_mutex_);
    const bool external = config_.external_cancel && config_.external_cancel->load(std::memory_order_acquire);
    if (!external && errors_before_external_cancel_ == errors_.size()) ++errors_before_external_cancel_;
    failed_permanently_ = failed_permanently_ || (permanent && !external);
    errors_.emplace_back(stage, std::move(text));
  }
  cancelled_->store(true, std::memory_order_release);
  cancel_runners_();
}

std::vector<LocalExecutor::StageError> LocalExecutor::operator_errors() const {
  std::lock_guard lock(errors_mutex_);
  return errors_;
}

bool LocalExecutor::failed_permanently() const {
  std::lock_guard lock(errors_mutex_);
  return failed_permanently_;
}

std::vector<LocalExecutor::StageError> LocalExecutor::errors_before_external_cancel() const {
  std::lock_guard lock(errors_mutex_);
  return {errors_.begin(), errors_.begin() + static_cast<std::ptrdiff_t>(errors_before_external_cancel_)};
}

bool LocalExecutor::is_bounded_job() const {
  switch (config_.execution_mode) {
    case ExecutionMode::Batch:
      return true;
    case ExecutionMode::Streaming:
      return false;
    case ExecutionMode::Auto:
      break;
  }
  const auto& flags = dag_.source_bounded();
  if (flags.empty()) return false;
  for (std::uint8_t f : flags) {
    if (f == 0) return false;
  }
  return true;
}

void LocalExecutor::start() {
  if (start_(false)) begin_polling_();
}

bool LocalExecutor::start_(bool keep_one) {
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;

  const auto& runners = dag_.runners();
  try {
    dag_.check_outputs_wired();
    for (const auto& [id, limit] : config_.operator_memory_limits) {
      bool found = false;
      for (const auto& runner : runners) found = found || runner.id == id;
      if (!found) throw std::invalid_argument("operator memory limit names no runner: " + std::to_string(id.value()));
    }
    if (config_.memory_budget) {
      for (const auto& hook : dag_.budget_hooks()) hook(config_.memory_budget);
      if (config_.state_backend) config_.state_backend->set_memory_budget(config_.memory_budget);
    }
    if (StateBackend* backend = config_.state_backend.get()) {
      if (config_.restore_snapshot) {
        if (!config_.restore_base.empty()) backend->set_restore_base(config_.restore_base);
        const auto t0 = std::chrono::steady_clock::now();
        backend->restore(*config_.restore_snapshot, config_.key_group_range);
        if (config_.state_versions) {
          migrate_restored_state(*backend, *config_.state_versions, StateMigrationRegistry::global());
        }
        const auto t1 = std::chrono::steady_clock::now();
        MetricsRegistry::global()
            .histogram(metrics::name::ckpt_restore_ns)
            .observe(static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
      } else if (config_.state_versions) {
        backend->set_state_versions(*config_.state_versions);
      }
    }
  } catch (...) {
    running_.store(false, std::memory_order_release);
    throw;
  }

  // A capture bound without a directory captures nothing: say so instead of
  // running silently without the capture that was asked for.
  if (auto problem = capture::unbound_capture_problem(config_.capture_dir, config_.capture_records)) {
    logging::op_log(config_.logger, LogSeverity::warn, "capture", "capture_records: " + *problem);
  }

  register_metrics();
  stage_threads_.reserve(runners.size());
  contexts_.reserve(runners.size());

  DeadLetterQueue* dead_letters = config_.dead_letter_queue;
  if (dead_letters == nullptr) {
    owned_dead_letter_queue_ = std::make_unique<LoggingDeadLetterQueue>(config_.logger, 100, 1000, 512);
    dead_letters = owned_dead_letter_queue_.get();
  }

  for (std::size_t i = 0; i < runners.size(); ++i) {
    const auto& runner = runners[i];
    std::shared_ptr<MemoryBudget> budget = config_.memory_budget;
    if (budget) {
      if (auto it = config_.operator_memory_limits.find(runner.id); it != config_.operator_memory_limits.end()) {
        budget = std::make_shared<MemoryBudget>(it->second, runner.name, config_.memory_budget);
      }
    }
    detail::StageContextInputs inputs;
    inputs.id = runner.id;
    inputs.name = runner.name;
    inputs.node = runner.node;
    inputs.owner_id = runner.owner_id;
    inputs.budget = std::move(budget);
    inputs.side_outputs = dag_.side_channels_for(i);
    inputs.cancelled = cancelled_;
    inputs.fallback_dead_letter_queue = dead_letters;
    contexts_.push_back(std::make_unique<RuntimeContext>(detail::make_runtime_context(config_, std::move(inputs))));
  }
  // Every context exists before a thread starts: a stage that runs inside
  // its host's loop is readied on the host's thread with its own.
  hosted_.assign(runners.size(), {});
  for (std::size_t i = 0; i < runners.size(); ++i) {
    if (runners[i].host && *runners[i].host < runners.size()) hosted_[*runners[i].host].push_back(i);
  }
  kept_stage_ = kNoStage;
  for (std::size_t i = 0; i < runners.size(); ++i) {
    if (runners[i].host) continue;
    RuntimeContext* ctx = contexts_[i].get();
    if (runners[i].on_demand) {
      {
        std::lock_guard lock(demand_mutex_);
        ++undecided_;
      }
      // The decision may come at once, on this thread.
      runners[i].on_demand(*ctx, [this, i, ctx](bool run) { decide_(i, ctx, run); });
      continue;
    }
    if (keep_one && kept_stage_ == kNoStage) {
      kept_stage_ = i;
      continue;
    }
    stage_threads_.emplace_back([this, i, ctx] { stage_main_(i, ctx); });
  }
  return true;
}

void LocalExecutor::decide_(std::size_t index, RuntimeContext* ctx, bool run) {
  std::string failure;
  if (run) {
    std::lock_guard lock(demand_mutex_);
    try {
      demand_threads_.emplace_back([this, index, ctx] { stage_main_(index, ctx); });
    } catch (const std::exception& e) {
      failure = std::string("could not start a stage thread: ") + e.what();
    }
  }
  if (!failure.empty()) record_failure_(dag_.runners()[index].name, std::move(failure));
  // Last, and told under the lock: once the count is down the executor may go.
  std::lock_guard lock(demand_mutex_);
  --undecided_;
  demand_cv_.notify_all();
}

void LocalExecutor::join_stages_() {
  for (auto& t : stage_threads_) {
    if (t.joinable()) t.join();
  }
  stage_threads_.clear();
  std::vector<std::thread> started;
  {
    std::unique_lock lock(demand_mutex_);
    demand_cv_.wait(lock, [this] { return undecided_ == 0; });
    started.swap(demand_threads_);
  }
  for (auto& t : started) t.join();
}

void LocalExecutor::stage_main_(std::size_t index, RuntimeContext* ctx) {
  const auto& runners = dag_.runners();
  const auto& runner = runners[index];
  const std::string name = runner.name;
  detail::set_current_thread_name(name);
  MemoryBudgetScope scope(ctx->memory_budget);
  const detail::StopPredicate stop = [cancelled = cancelled_, external = config_.external_cancel] {
    return cancelled->load(std::memory_order_acquire) || (external && external->load(std::memory_order_acquire));
  };
  // A failure is recorded under the name of the stage it came from, also
  // when that stage runs inside this one's loop.
  const auto guarded = [&](const std::string& stage, const auto& step) {
    try {
      step();
      return true;
    } catch (const detail::InlineStageFailure& e) {
      record_failure_(e.stage(), e.what(), e.permanent());
    } catch (const PermanentError& e) {
      record_failure_(stage, e.what(), true);
    } catch (const std::exception& e) {
      record_failure_(stage, e.what());
    } catch (...) {
      // Anything thrown past a stage would end the host process from this thread.
      record_failure_(stage, "unknown exception");
    }
    return false;
  };
  const std::vector<std::size_t>& hosted = hosted_[index];
  std::size_t ready = 0;
  bool ok = true;
  for (; ok && ready < hosted.size(); ++ready) {
    const auto& inner = runners[hosted[ready]];
    ok = guarded(inner.name, [&] { inner.run(*contexts_[hosted[ready]], stop); });
    if (!ok) break;
  }
  if (ok) guarded(name, [&] { runner.run(*ctx, stop); });
  for (std::size_t i = 0; i < ready; ++i) {
    const auto& inner = runners[hosted[i]];
    guarded(inner.name, [&] {
      if (inner.finish) inner.finish();
    });
  }
}

void LocalExecutor::await_termination() {
  join_stages_();
  stop_pollers_();
  while (!contexts_.empty()) contexts_.pop_back();
  running_.store(false, std::memory_order_release);
  report_memory_metrics_();
}

void LocalExecutor::stop_pollers_() {
  if (!polled_) return;
  Polls::shared().remove(this);
  polled_ = false;
}

void LocalExecutor::run() {
  if (start_(true)) {
    begin_polling_();
    if (kept_stage_ != kNoStage) {
      // The caller's thread is the stage's for as long as it runs, under
      // its name; the caller gets its own back.
      const std::string caller = detail::current_thread_name();
      stage_main_(kept_stage_, contexts_[kept_stage_].get());
      detail::set_current_thread_name(caller);
    }
  }
  await_termination();
}

void LocalExecutor::run_to_completion() {
  if (config_.execution_mode == ExecutionMode::Batch) {
    const auto& flags = dag_.source_bounded();
    bool bounded = !flags.empty();
    for (std::uint8_t f : flags) bounded = bounded && f != 0;
    if (!bounded) {
      throw std::logic_error(
          "LocalExecutor::run_to_completion: execution_mode is Batch but the job has an unbounded source (or no "
          "source); it would never reach end-of-input. Mark every source bounded (Source::is_bounded) or use the "
          "streaming run() path.");
    }
  }
  run();
}

Snapshot LocalExecutor::take_savepoint(CheckpointId checkpoint) {
  if (!config_.state_backend) {
    throw std::logic_error("LocalExecutor::take_savepoint: no state backend configured on this job");
  }
  if (running_.load(std::memory_order_acquire)) {
    throw std::logic_error(
        "LocalExecutor::take_savepoint: job is still running; call after run_to_completion()/await_termination() so "
        "the captured state is final");
  }
  StateBackend& backend = *config_.state_backend;
  if (!backend.supports_async_persist()) return backend.snapshot(checkpoint);
  // A backend that persists on its own returns no bytes from snapshot (its
  // restore finds them by name in its own directory), and a savepoint without
  // bytes restores anywhere as no state: it carries the captured payload,
  // which is written durably as well.
  CaptureHandle handle = backend.capture(checkpoint);
  if (handle.bytes.empty()) {
    throw std::runtime_error("LocalExecutor::take_savepoint: " + backend.description() +
                             " captured no payload for checkpoint " + std::to_string(checkpoint.value()) +
                             "; a savepoint without it would restore as no state");
  }
  Snapshot savepoint{checkpoint, handle.bytes};
  (void)backend.persist(std::move(handle));
  return savepoint;
}

void LocalExecutor::begin_polling_() {
  if (!polls_()) return;
  probes_.clear();
  if (MetricsRegistry* registry = config_.metrics) {
    for (const auto& runner : dag_.runners()) {
      const std::uint64_t id = runner.id.value();
      probes_.push_back(Probe{&registry->gauge(metrics::op_metric_name(metrics::op_measure::input_depth, id)),
                              &registry->gauge(metrics::op_metric_name(metrics::op_measure::input_capacity, id)),
                              &registry->gauge(metrics::op_metric_name(metrics::op_measure::input_depth_high_water, id)),
                              runner.input_depth, runner.input_capacity, 0});
    }
  }
  // The first poll here, so that a cancel set before the start is seen at once.
  if (!poll_once_()) return;
  Polls::shared().add(this, [this] { return poll_once_(); });
  polled_ = true;
}

bool LocalExecutor::poll_once_() {
  if (stopping_()) return false;
  // The cancel flag is a plain atomic of the owner: nothing signals it, so
  // it is polled.
  if (config_.external_cancel && config_.external_cancel->load(std::memory_order_acquire)) {
    cancelled_->store(true, std::memory_order_release);
    cancel_runners_();
    return false;
  }
  if (config_.metrics != nullptr) {
    report_memory_metrics_();
    for (auto& p : probes_) {
      const std::uint64_t depth = p.depth_fn ? p.depth_fn() : 0;
      const std::uint64_t capacity = p.capacity_fn ? p.capacity_fn() : 0;
      p.depth->set(capped(depth));
      p.capacity->set(capped(capacity));
      if (depth > p.high_water) {
        p.high_water = depth;
        p.high_water_gauge->set(capped(depth));
      }
    }
  }
  return true;
}

void LocalExecutor::register_metrics() {
  MetricsRegistry* registry = config_.metrics;
  if (registry == nullptr) return;
  memory_gauges_.clear();
  const auto& runners = dag_.runners();
  if (config_.memory_budget && !runners.empty()) {
    const std::string root = std::to_string(runners.front().id.value());
    for (const char* name :
         {metrics::name::execution_memory_used_bytes, metrics::name::execution_memory_peak_bytes,
          metrics::name::execution_memory_limit_bytes, metrics::name::execution_memory_refused,
          metrics::name::execution_memory_state_bytes, metrics::name::execution_memory_queue_bytes,
          metrics::name::execution_memory_arrow_bytes, metrics::name::execution_memory_checkpoint_bytes}) {
      memory_gauges_.push_back(&registry->gauge(metrics::labeled_name(name, {{"root_op_id", root}})));
    }
  }
  report_memory_metrics_();
  for (const auto& runner : runners) {
    const std::uint64_t id = runner.id.value();
    (void)registry->gauge(metrics::op_metric_name(metrics::op_measure::input_depth, id));
    (void)registry->gauge(metrics::op_metric_name(metrics::op_measure::input_capacity, id));
    (void)registry->gauge(metrics::op_metric_name(metrics::op_measure::input_depth_high_water, id));
    metrics::op::op_info_set(registry, id, runner.node, runner.uid);
  }
}

void LocalExecutor::report_memory_metrics_() {
  if (config_.metrics == nullptr || !config_.memory_budget || dag_.runners().empty() || memory_gauges_.size() != 8) {
    return;
  }
  const MemoryBudget& budget = *config_.memory_budget;
  const MemoryBudget::Stats stats = budget.stats();
  const std::uint64_t values[8] = {stats.used,
                                   stats.peak,
                                   budget.limit(),
                                   stats.refused,
                                   stats.by_category[static_cast<std::size_t>(MemoryCategory::State)],
                                   stats.by_category[static_cast<std::size_t>(MemoryCategory::Queue)],
                                   stats.by_category[static_cast<std::size_t>(MemoryCategory::Arrow)],
                                   stats.by_category[static_cast<std::size_t>(MemoryCategory::Checkpoint)]};
  for (std::size_t i = 0; i < 8; ++i) memory_gauges_[i]->set(capped(values[i]));
}

}  // namespace rivul
