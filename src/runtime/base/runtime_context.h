#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>

#include "core/checkpoint_barrier.h"
#include "core/codec.h"
#include "core/stream_element.h"
#include "core/strong_id.h"
#include "runtime/base/job_config.h"
#include "runtime/base/timer_service.h"

namespace rivul {

template <typename K, typename V>
class KeyedState;

// One tagged side output of a stage. Copies share the channel.
struct SideOutputChannelEntry {
  std::shared_ptr<void> channel;  // the side output's BoundedChannel
  // Closes the channel, as cancelled when the argument is true; a channel
  // keeps the mark of its first close.
  std::function<void(bool)> close;
  // Push a copy into the channel, waiting while it is full.
  std::function<void(CheckpointBarrier)> barrier_fanout;
  std::function<void(Watermark)> watermark_fanout;
  const std::type_info* element_type = nullptr;  // of the channel's elements
};

// What one stage and its operator see while they run. Built by the executor
// before the stage thread starts and used on that thread only; the shared
// flags are atomics written by other threads.
struct RuntimeContext {
  std::shared_ptr<MemoryBudget> memory_budget;
  OperatorId operator_id{};
  std::string operator_name;
  std::string operator_node;  // the stage's job-graph node id; empty when not built from a job graph
  StateBackend* state_backend = nullptr;  // not owned
  bool state_restorable = true;           // JobConfig::state_restorable
  MetricsRegistry* metrics = nullptr;     // not owned
  OperatorId owner_id{};
  spdlog::logger* logger = nullptr;                 // not owned
  DeadLetterQueue* dead_letter_queue = nullptr;     // not owned; set while the stage runs
  // The job configuration named the queue (it is not the executor's own).
  bool dead_letter_queue_configured = false;
  std::string capture_dir;
  std::uint64_t capture_records = 0;
  std::uint64_t capture_subtask_index = 0;
  std::string restore_from_dir;
  std::uint64_t restore_from_checkpoint_id = 0;
  std::optional<std::uint64_t> restore_aux_id;
  std::optional<CommitRecoveryScope> commit_recovery_scope;
  std::string queryable_state_prefix;
  std::uint64_t subtask_index = 0;
  TimerService timers;
  std::unordered_map<std::string, SideOutputChannelEntry> side_outputs;
  CheckpointCallback on_checkpoint_ack;
  RequestFinalCheckpoint request_final_checkpoint;
  AwaitFinalCheckpoint await_final_checkpoint;
  std::uint8_t barrier_mode = 0;
  bool adaptive_barrier_mode = false;
  KeyGroupRange key_group_range{};
  std::optional<std::uint8_t> operator_barrier_mode;
  std::shared_ptr<std::atomic<std::uint32_t>> drain_request;
  std::shared_ptr<std::atomic<std::uint64_t>> drain_checkpoint_id;
  std::shared_ptr<std::atomic<bool>> end_input;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::shared_ptr<std::atomic<bool>> external_cancel;
  std::shared_ptr<DeferredRelease> deferred_release;

  // Takes what an operator no longer needs once it closed, to be freed after
  // the end of its subtask is reported, or here when nobody waits for that.
  // It must not point into the operator, the backend or this context.
  void release_later(std::shared_ptr<void> held) const;

  // The marker this subtask's stages send when they stop on a drain.
  DrainMarker drain_marker() const noexcept {
    return DrainMarker{static_cast<std::uint32_t>(subtask_index & 0xFFFFFFFFu), 0};
  }

  // An info line of the operator log, under this stage's operator name.
  void log_info(std::string_view message) const;

  // The typed view of one keyed-state slot of this stage's operator. Needs
  // state/keyed_state.h where it is called.
  template <typename K, typename V>
  KeyedState<K, V> keyed_state(std::string slot, Codec<K> key_codec, Codec<V> value_codec) const {
    if (state_backend == nullptr) throw_no_state_backend_();
    return KeyedState<K, V>(*state_backend, operator_id, std::move(slot), std::move(key_codec),
                            std::move(value_codec));
  }

 private:
  [[noreturn]] static void throw_no_state_backend_();
};

namespace detail {

// What the executor knows of one stage when it builds its context.
struct StageContextInputs {
  OperatorId id{};
  std::string name;
  std::string node;
  OperatorId owner_id{};
  std::shared_ptr<MemoryBudget> budget;  // the stage's child budget, else the root, else null
  std::unordered_map<std::string, SideOutputChannelEntry> side_outputs;
  std::shared_ptr<std::atomic<bool>> cancelled;  // the executor's cancel flag
  DeadLetterQueue* fallback_dead_letter_queue = nullptr;  // the executor's own queue
};

// A stage's context from the job configuration: the capture settings only when
// a capture directory is set, the queryable-state prefix and subtask index only
// when the prefix is set, the operator's own barrier mode when one is listed.
RuntimeContext make_runtime_context(const JobConfig& config, StageContextInputs stage);

}  // namespace detail

}  // namespace rivul
