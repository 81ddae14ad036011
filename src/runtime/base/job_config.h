#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/strong_id.h"
#include "state/schema_version.h"
#include "state/state_backend.h"

namespace spdlog {
class logger;
}

namespace rivul {

class DeadLetterQueue;
class DeferredRelease;
class MemoryBudget;
class MetricsRegistry;

enum class ExecutionMode : std::uint8_t {
  Auto = 0,       // bounded when every source is bounded
  Streaming = 1,  // treated as unbounded
  Batch = 2,      // bounded; an unbounded source is refused
};

// (checkpoint id, ok, reason): true with an empty reason acknowledges the
// caller's part of a checkpoint; false says why it cannot complete.
using CheckpointCallback = std::function<void(CheckpointId, bool, std::string)>;
// Asked at the end of input for the id of the end-of-stream checkpoint; 0 is
// none. The job's other sources may still read: until the answer comes, the
// asking thread calls `while_waiting` every few milliseconds, in which the
// source emits the barriers of the checkpoints taken meanwhile.
using RequestFinalCheckpoint = std::function<std::uint64_t(const std::function<void()>& while_waiting)>;
// Waits until that checkpoint committed or the time-out passed; true when committed.
using AwaitFinalCheckpoint = std::function<bool(std::uint64_t, std::chrono::milliseconds)>;

// The subtask numbers whose staged commits a transactional sink adopts when it
// recovers: `first_subtask` and `subtask_count`. The last two numbers are
// carried unchanged for the runtime that fills the scope.
struct CommitRecoveryScope {
  std::uint32_t first_subtask = 0;
  std::uint32_t subtask_count = 1;
  std::uint32_t aux0 = 1;
  std::uint32_t aux1 = 1;

  bool operator==(const CommitRecoveryScope&) const = default;
};

// The job-level settings of one executor run. A default configuration is a
// fresh streaming-or-bounded job without state, callbacks or limits.
struct JobConfig {
  ExecutionMode execution_mode = ExecutionMode::Auto;
  std::shared_ptr<StateBackend> state_backend;
  // False when no checkpoint of this run can ever be restored (its backend
  // keeps nothing past the process): state that can no longer be met need
  // not be kept for one.
  bool state_restorable = true;
  std::optional<Snapshot> restore_snapshot;
  KeyGroupRange key_group_range{};
  std::string restore_base;
  std::string restore_from_dir;
  std::uint64_t restore_from_checkpoint_id = 0;  // 0: fresh start
  std::optional<std::uint64_t> restore_aux_id;
  std::optional<CommitRecoveryScope> commit_recovery_scope;
  std::string capture_dir;  // empty: no record capture
  std::uint64_t capture_records = 0;
  std::uint64_t capture_subtask_index = 0;
  std::string queryable_state_prefix;
  std::uint64_t subtask_index = 0;
  std::optional<StateVersionMap> state_versions;
  MetricsRegistry* metrics = nullptr;             // not owned
  spdlog::logger* logger = nullptr;               // not owned
  DeadLetterQueue* dead_letter_queue = nullptr;   // not owned; null: the executor makes one
  CheckpointCallback on_checkpoint_ack;
  RequestFinalCheckpoint request_final_checkpoint;
  AwaitFinalCheckpoint await_final_checkpoint;
  std::shared_ptr<std::atomic<bool>> external_cancel;
  std::uint8_t barrier_mode = 0;  // CheckpointBarrier::Mode
  bool adaptive_barrier_mode = false;
  std::shared_ptr<std::atomic<std::uint32_t>> drain_request;
  std::shared_ptr<std::atomic<std::uint64_t>> drain_checkpoint_id;
  std::shared_ptr<std::atomic<bool>> end_input;
  std::unordered_map<OperatorId, std::uint8_t> operator_barrier_modes;
  std::shared_ptr<MemoryBudget> memory_budget;
  std::uint64_t memory_limit_bytes = 0;  // 0: none; exclusive with memory_budget
  std::unordered_map<OperatorId, std::uint64_t> operator_memory_limits;
  // Where the operators' closed state, and the graph and state backend of
  // the ended run, go to be freed after the run's end is reported; null:
  // they are freed as they close and with the executor.
  std::shared_ptr<DeferredRelease> deferred_release;
};

}  // namespace rivul
