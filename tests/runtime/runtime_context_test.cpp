/*
 * Checks how make_runtime_context derives a RuntimeContext from the job's configuration and the
 * inputs of one stage, and how the context then serves keyed state and logging. Some settings are
 * copied as they are, some only when another setting is present, and some only for the operator
 * they name. The context refers to the backend, metrics, logger and dead letter queue by plain
 * pointer, so their owners have to outlive it. The last two tests fill a context by hand instead
 * of going through a configuration.
 */
#include "runtime/base/runtime_context.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "core/codec.h"
#include "metrics/metrics_registry.h"
#include "runtime/dead_letter.h"
#include "memory/memory_budget.h"
#include "state/keyed_state.h"
#include "support/map_backend.h"

namespace rivul {
namespace {

// Drops every report, since the tests only compare the queue's address.
struct NullQueue final : DeadLetterQueue {
  void report(const BadRecord&) override {}
};

// Gives each stage a new cancel flag that starts false. The fallback queue is the one the context
// uses when the job sets none.
detail::StageContextInputs stage(OperatorId id, DeadLetterQueue* fallback) {
  detail::StageContextInputs s;
  s.id = id;
  s.name = "op";
  s.fallback_dead_letter_queue = fallback;
  s.cancelled = std::make_shared<std::atomic<bool>>(false);
  return s;
}

TEST(RuntimeContext, DefaultConfigurationGivesEmptyServices) {
  NullQueue executor_queue;
  JobConfig config;
  RuntimeContext ctx = detail::make_runtime_context(config, stage(9, &executor_queue));
  EXPECT_EQ(ctx.operator_id, OperatorId{9});
  EXPECT_EQ(ctx.operator_name, "op");
  EXPECT_EQ(ctx.state_backend, nullptr);
  EXPECT_EQ(ctx.metrics, nullptr);
  EXPECT_EQ(ctx.logger, nullptr);
  EXPECT_EQ(ctx.memory_budget, nullptr);
  // Callbacks that are not configured stay empty, so code using them has to test them before the
  // call.
  EXPECT_FALSE(ctx.on_checkpoint_ack);
  EXPECT_FALSE(ctx.request_final_checkpoint);
  EXPECT_FALSE(ctx.await_final_checkpoint);
  EXPECT_EQ(ctx.drain_request, nullptr);
  EXPECT_EQ(ctx.drain_checkpoint_id, nullptr);
  EXPECT_EQ(ctx.end_input, nullptr);
  EXPECT_EQ(ctx.external_cancel, nullptr);
  ASSERT_NE(ctx.cancelled, nullptr);
  EXPECT_EQ(ctx.barrier_mode, 0);
  EXPECT_FALSE(ctx.adaptive_barrier_mode);
  EXPECT_FALSE(ctx.operator_barrier_mode);
  EXPECT_EQ(ctx.key_group_range, (KeyGroupRange{0, 128}));
  EXPECT_EQ(ctx.subtask_index, 0u);
  EXPECT_EQ(ctx.restore_from_checkpoint_id, 0u);
  // The job names no queue, so the stage's fallback is taken; in the next test the job's own queue
  // wins over it.
  EXPECT_EQ(ctx.dead_letter_queue, &executor_queue);
  EXPECT_FALSE(ctx.timers.clock);
  // No watermark has been seen yet, which is told apart from a watermark of some value.
  EXPECT_FALSE(ctx.timers.current_watermark());
}

TEST(RuntimeContext, CopiesTheJobSettingsByTheirRules) {
  NullQueue executor_queue, job_queue;
  MetricsRegistry metrics;
  MetricsRegistry* registry = &metrics;
  JobConfig config;
  config.state_backend = std::make_shared<testing::MapBackend>();
  config.metrics = registry;
  config.dead_letter_queue = &job_queue;
  config.queryable_state_prefix = "qs/";
  config.subtask_index = 3;
  config.capture_records = 77;  // ignored without a capture directory
  config.capture_subtask_index = 4;
  config.restore_from_checkpoint_id = 12;
  config.restore_aux_id = 5;
  config.commit_recovery_scope = CommitRecoveryScope{2, 3, 1, 1};
  config.key_group_range = {64, 128};
  config.barrier_mode = 1;
  config.adaptive_barrier_mode = true;
  // Keyed by operator: the context for stage 9 ignores this entry, and the one built for stage 10
  // further down picks it up.
  config.operator_barrier_modes[OperatorId{10}] = 1;
  config.end_input = std::make_shared<std::atomic<bool>>(false);
  int acks = 0;
  // Counts an acknowledgement only if it succeeded and carries id 4, so one matching call through
  // the context brings `acks` to exactly 1.
  config.on_checkpoint_ack = [&](CheckpointId id, bool ok, std::string) { acks += ok && id == CheckpointId{4}; };

  RuntimeContext ctx = detail::make_runtime_context(config, stage(9, &executor_queue));
  EXPECT_EQ(ctx.state_backend, config.state_backend.get());
  EXPECT_EQ(ctx.metrics, registry);
  EXPECT_EQ(ctx.dead_letter_queue, &job_queue);
  EXPECT_EQ(ctx.queryable_state_prefix, "qs/");
  // The subtask index is copied while the queryable state prefix is set. Once the prefix is
  // cleared below, the context reports 0 although the configuration still holds 3.
  EXPECT_EQ(ctx.subtask_index, 3u);
  EXPECT_TRUE(ctx.capture_dir.empty());
  EXPECT_EQ(ctx.capture_records, 0u);
  EXPECT_EQ(ctx.capture_subtask_index, 0u);
  EXPECT_EQ(ctx.restore_from_checkpoint_id, 12u);
  EXPECT_EQ(ctx.restore_aux_id, 5u);
  EXPECT_EQ(ctx.commit_recovery_scope, (CommitRecoveryScope{2, 3, 1, 1}));
  EXPECT_EQ(ctx.key_group_range, (KeyGroupRange{64, 128}));
  EXPECT_EQ(ctx.barrier_mode, 1);
  EXPECT_TRUE(ctx.adaptive_barrier_mode);
  EXPECT_FALSE(ctx.operator_barrier_mode);  // the entry is another operator's
  EXPECT_EQ(ctx.end_input, config.end_input);
  ctx.on_checkpoint_ack(4, true, "");
  EXPECT_EQ(acks, 1);

  config.capture_dir = "/tmp/cap";
  config.queryable_state_prefix.clear();
  // Same configuration, now with a capture directory: the record limit 77 and the capture subtask
  // 4, both dropped before, come through.
  RuntimeContext other = detail::make_runtime_context(config, stage(10, &executor_queue));
  EXPECT_EQ(other.capture_dir, "/tmp/cap");
  EXPECT_EQ(other.capture_records, 77u);
  EXPECT_EQ(other.capture_subtask_index, 4u);
  EXPECT_EQ(other.subtask_index, 0u);
  EXPECT_EQ(other.operator_barrier_mode, 1);

  // Moving a configuration leaves the source without backend, callbacks and maps.
  JobConfig moved(std::move(config));
  EXPECT_NE(moved.state_backend, nullptr);
  // The standard promises null for a moved-from shared_ptr, but only a valid, unspecified state
  // for a moved-from std::function, so the callback check below asks for more than the language
  // gives.
  EXPECT_EQ(config.state_backend, nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(config.on_checkpoint_ack);
  EXPECT_EQ(config.end_input, nullptr);
  EXPECT_TRUE(config.operator_barrier_modes.empty());
}

TEST(RuntimeContext, KeyedStateNeedsABackend) {
  RuntimeContext ctx;
  ctx.operator_id = 3;
  try {
    // The missing backend is reported when state is asked for, not when the context is built, so a
    // job without keyed state can run without one.
    ctx.keyed_state<std::string, std::int64_t>("slot", Codec<std::string>{}, Codec<std::int64_t>{});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "RuntimeContext::keyed_state: no state backend configured (set JobConfig::state_backend before "
                 "running)");
  }
  testing::MapBackend backend;
  ctx.state_backend = &backend;
  auto counts = ctx.keyed_state<std::string, std::int64_t>("counts", string_codec(), int64_codec());
  counts.put("k", 41);
  EXPECT_EQ(counts.get("k"), 41);
  // The put reaches the backend at once, as one entry whose key begins with the operator id 3.
  ASSERT_EQ(backend.entries.size(), 1u);
  EXPECT_EQ(backend.entries.begin()->first.first, 3u);
  // A backend is set by now, so this throw concerns the slot name with its '|'. invalid_argument
  // is not a runtime_error, so it can't be mistaken for the missing-backend error above.
  EXPECT_THROW((ctx.keyed_state<std::string, std::int64_t>("a|b", string_codec(), int64_codec())),
               std::invalid_argument);
}

TEST(RuntimeContext, LogInfoWritesUnderTheOperatorName) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // Prints logger name, level and message. The logger is called "job", yet the line has to begin
  // with the operator's name.
  sink->set_pattern("%n|%l|%v");
  auto logger = std::make_shared<spdlog::logger>("job", sink);
  RuntimeContext ctx;
  ctx.operator_name = "my_op";
  // A plain pointer: the local `logger` keeps the object alive while the context uses it.
  ctx.logger = logger.get();
  ctx.log_info("hello");
  EXPECT_EQ(out.str(), "my_op|info|hello\n");
}

}  // namespace
}  // namespace rivul
