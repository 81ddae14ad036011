#include "plugin/subtask_run.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include "core/permanent_error.h"
#include "metrics/metrics_registry.h"
#include "runtime/local_executor.h"
#include "state/state_backend_factory.h"

namespace rivul::plugin::detail {

JobConfig make_subtask_job_config(const cluster::RunnerContext& ctx) {
  const std::uint32_t subtask = ctx.chain != nullptr ? ctx.chain->subtask_idx : 0;
  JobConfig config;
  config.restore_from_dir = ctx.commit_receipt_dir;
  config.restore_from_checkpoint_id = ctx.restore_checkpoint_id;
  config.restore_aux_id = ctx.checkpoint_id_floor;
  config.commit_recovery_scope = ctx.subtask_layout;
  if (!ctx.capture_dir.empty()) {
    config.capture_dir = ctx.capture_dir;
    config.capture_records = ctx.capture_records;
    config.capture_subtask_index = subtask;
  }
  // One job's operators never serve under another job's names, nor under
  // those of a job of another engine in the same process.
  config.queryable_state_prefix = ctx.queryable_state_scope + "/" + ctx.role;
  config.subtask_index = subtask;

  StateBackendSpec spec;
  spec.uri = ctx.state_backend_uri.empty() ? ctx.checkpoint_dir : ctx.state_backend_uri;
  // Without either, the state lives in memory and dies with the process.
  config.state_restorable = !spec.uri.empty();
  spec.subtask = subtask;
  spec.restore_uri = ctx.restore_uri;
  // The job's own checkpoints hold its state where its file backend wrote
  // it: under the backend's own directory when its URI names one.
  if (const auto [scheme, path] = state::split_uri(ctx.state_backend_uri);
      !path.empty() && (scheme.empty() || scheme == "file" || scheme == "changelog+file") &&
      !ctx.restore_uri.empty() &&
      std::filesystem::path(ctx.restore_uri).lexically_normal() ==
          std::filesystem::path(ctx.checkpoint_dir).lexically_normal())
    spec.restore_uri = ctx.state_backend_uri;
  spec.restore_checkpoint_id = ctx.restore_checkpoint_id;
  spec.restore_subtask = ctx.restore_first_subtask;
  spec.restore_subtask_count = ctx.restore_subtask_count;
  spec.generation = ctx.generation;
  spec.restore_generation = ctx.restore_generation;
  const StateBackendFactory& factory =
      ctx.state_backend_factory != nullptr ? *ctx.state_backend_factory : StateBackendFactory::default_instance();
  BuiltStateBackend built = factory.build(spec);
  config.state_backend = std::move(built.backend);
  if (ctx.publish_state_backend && config.state_backend) ctx.publish_state_backend(config.state_backend);
  if (built.restore_snapshot) {
    config.restore_snapshot = std::move(built.restore_snapshot);
    config.key_group_range = ctx.key_group_range;
    // Restoring its own former snapshot, a subtask owns exactly what it wrote.
    config.key_group_range.exact = spec.restore_subtask == UINT32_MAX;
  }

  if (ctx.on_checkpoint_ack) {
    config.on_checkpoint_ack = [ack = ctx.on_checkpoint_ack](CheckpointId id, bool ok, std::string text) {
      ack(id.value(), ok, std::move(text));
    };
  }
  config.request_final_checkpoint = ctx.request_final_checkpoint;
  config.await_final_checkpoint = ctx.await_commit;
  config.external_cancel = ctx.cancelled;
  config.deferred_release = ctx.deferred_release;
  config.barrier_mode = ctx.run_flags.unaligned ? 1 : 0;
  config.adaptive_barrier_mode = ctx.run_flags.adaptive;
  if (!ctx.state_versions.empty()) config.state_versions = StateVersionMap::unpack(ctx.state_versions);
  config.metrics = ctx.metrics != nullptr ? ctx.metrics : &MetricsRegistry::global();
  config.logger = ctx.logger;
  return config;
}

void run_subtask_to_completion(LocalExecutor& executor, const std::shared_ptr<std::atomic<bool>>& cancelled) {
  executor.run();
  // A cancelled subtask reports only what failed before the cancel: an
  // operator can fail and see the job cancelled, for that very failure,
  // before it reports, and its error is the job's cause.
  const bool was_cancelled = cancelled && cancelled->load(std::memory_order_acquire);
  const auto errors = was_cancelled ? executor.errors_before_external_cancel() : executor.operator_errors();
  if (errors.empty()) return;
  std::string operator_failures;
  std::string all;
  for (const auto& [stage, text] : errors) {
    std::string item = " [" + stage + "] " + text;
    if (stage != "network_bridge_sink" && stage != "network_bridge_source") operator_failures += item;
    all += item;
  }
  if (!operator_failures.empty()) {
    // A failure a restart would meet again fails the job at once.
    if (executor.failed_permanently()) throw PermanentError("subtask operator failure:" + operator_failures);
    throw std::runtime_error("subtask operator failure:" + operator_failures);
  }
  if (was_cancelled) return;  // its peers went away with the job
  throw TransportOnlyFailure("subtask transport failure:" + all);
}

bool await_armed_cutover_commit(ArmedCutoverCommitGate& gate, const std::shared_ptr<std::atomic<bool>>& cancelled,
                                std::int64_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  // Cancellation is a flag without a wake-up: waits are sliced so it is seen.
  constexpr std::chrono::milliseconds kSlice{250};
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const auto is_cancelled = [&] { return cancelled && cancelled->load(std::memory_order_acquire); };
  std::unique_lock lock(gate.mutex);
  while (gate.committed < gate.armed) {
    if (is_cancelled()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return is_cancelled();
    const auto until = std::min(deadline, now + kSlice);
    gate.cv.wait_until(lock, until, [&] { return gate.committed >= gate.armed; });
  }
  return true;
}

std::shared_ptr<const cluster::TypeOps> require_type_ops(const cluster::TypeRegistry& types,
                                                         const std::string& channel) {
  if (auto ops = types.find(channel)) return ops;
  throw std::runtime_error("plugin runner: channel type '" + channel + "' not registered (call register_type<T>(\"" +
                           channel + "\", codec) first)");
}

}  // namespace rivul::plugin::detail
