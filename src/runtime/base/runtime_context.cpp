/*
 * Builds the context a stage runs with and implements its out-of-line helpers.
 * make_runtime_context() joins two sources: job settings are copied from the configuration, while
 * what belongs to the stage is moved out of the by-value inputs. Flags travel as shared pointers,
 * so the context and the threads that set them look at the same atomics. The backend, metrics,
 * logger and dead-letter queue are raw pointers and must outlive the context.
 */
#include "runtime/base/runtime_context.h"

#include <stdexcept>
#include <utility>

#include "logging/logging.h"
#include "runtime/base/deferred_release.h"

namespace rivul {

void RuntimeContext::log_info(std::string_view message) const {
  logging::op_log(logger, LogSeverity::info, operator_name, message);
}

void RuntimeContext::release_later(std::shared_ptr<void> held) const {
  // Without a deferred release, the by-value parameter still holds the object and gives up its
  // ownership when the call ends.
  if (deferred_release) deferred_release->keep(std::move(held));
}

void RuntimeContext::throw_no_state_backend_() {
  throw std::runtime_error(
      "RuntimeContext::keyed_state: no state backend configured (set JobConfig::state_backend before running)");
}

namespace detail {

RuntimeContext make_runtime_context(const JobConfig& config, StageContextInputs stage) {
  RuntimeContext ctx;
  ctx.operator_id = stage.id;
  ctx.operator_name = std::move(stage.name);
  ctx.operator_node = std::move(stage.node);
  ctx.state_backend = config.state_backend.get();
  ctx.state_restorable = config.state_restorable;
  ctx.metrics = config.metrics;
  ctx.memory_budget = std::move(stage.budget);
  ctx.side_outputs = std::move(stage.side_outputs);
  ctx.owner_id = stage.owner_id;
  ctx.on_checkpoint_ack = config.on_checkpoint_ack;
  ctx.request_final_checkpoint = config.request_final_checkpoint;
  ctx.await_final_checkpoint = config.await_final_checkpoint;
  ctx.barrier_mode = config.barrier_mode;
  ctx.adaptive_barrier_mode = config.adaptive_barrier_mode;
  ctx.key_group_range = config.key_group_range;
  // An unlisted operator keeps an empty optional, which stays distinguishable from one listed with
  // mode 0.
  if (auto it = config.operator_barrier_modes.find(stage.id); it != config.operator_barrier_modes.end()) {
    ctx.operator_barrier_mode = it->second;
  }
  ctx.drain_request = config.drain_request;
  ctx.drain_checkpoint_id = config.drain_checkpoint_id;
  ctx.end_input = config.end_input;
  ctx.cancelled = std::move(stage.cancelled);
  ctx.external_cancel = config.external_cancel;
  ctx.deferred_release = config.deferred_release;
  ctx.logger = config.logger;
  // The job's queue wins over the fallback; the flag set next records which one it was, since the
  // pointer alone cannot tell.
  ctx.dead_letter_queue = config.dead_letter_queue ? config.dead_letter_queue : stage.fallback_dead_letter_queue;
  ctx.dead_letter_queue_configured = config.dead_letter_queue != nullptr;
  if (!config.capture_dir.empty()) {
    ctx.capture_dir = config.capture_dir;
    ctx.capture_records = config.capture_records;
    ctx.capture_subtask_index = config.capture_subtask_index;
  }
  if (!config.restore_from_dir.empty()) ctx.restore_from_dir = config.restore_from_dir;
  ctx.restore_from_checkpoint_id = config.restore_from_checkpoint_id;
  if (config.restore_aux_id) ctx.restore_aux_id = config.restore_aux_id;
  if (config.commit_recovery_scope) ctx.commit_recovery_scope = config.commit_recovery_scope;
  if (!config.queryable_state_prefix.empty()) {
    ctx.queryable_state_prefix = config.queryable_state_prefix;
    ctx.subtask_index = config.subtask_index;
  }
  return ctx;
}

}  // namespace detail

}  // namespace rivul
