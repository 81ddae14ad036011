#pragma once

// What the worker hands a subtask runner for one deployed subtask. Every
// function member may be empty.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cluster/commit_dispatch_gate.h"
#include "cluster/job_planner.h"
#include "cluster/peer_address.h"
#include "core/checkpoint_barrier.h"
#include "runtime/cutover_gate.h"
#include "runtime/base/job_config.h"

namespace spdlog {
class logger;
}

namespace rivul {
class MetricsRegistry;
class StateBackend;
class StateBackendFactory;
}  // namespace rivul

namespace rivul::cluster {

class KeyExtractorRegistry;
class SideOutputAttacherRegistry;

// One downstream consumer of a stage's output, with its peers resolved.
struct ResolvedOutputGroup {
  using Mode = SubtaskOutputGroup::Mode;  // another value routes as forward

  Mode mode = Mode::forward;
  std::vector<PeerAddress> peers;  // branch i feeds peers[i]
  std::string key_extractor_fn;    // hash routing
  std::string side_output_tag;     // empty for a main-output group
  std::string channel_type;
  std::string downstream_op_id;
  std::uint32_t downstream_max_parallelism = 0;  // 0: none declared
};

struct RunnerContext {
  // A new input of a running union after a rescale of its upstream.
  struct BoundNewInput {
    std::uint16_t port = 0;
    std::string token;  // reported with the port: the upstream presents it
    std::function<void()> pump;  // on a thread of its own; returns when the input ended
    std::function<void()> stop;
  };
  // What lets a rescale of `upstream_op_id` add inputs to the running subtask.
  struct InputRebindHooks {
    std::string upstream_op_id;
    std::function<BoundNewInput(std::uint32_t upstream_index)> bind_new_input;
    std::function<void()> arm;  // keeps the union open while its old inputs end
  };
  // What lets a rescale of `downstream_op_id` move a hash group to new peers.
  struct GroupCutoverHooks {
    std::string downstream_op_id;
    std::shared_ptr<GroupCutoverGate> gate;
    std::function<bool(const std::vector<PeerAddress>&)> swap_peers;
  };
  struct RunFlags {
    bool unaligned = false;
    bool adaptive = false;
  };
  using CheckpointIdCallbacks = std::vector<std::function<void(std::uint64_t)>>;

  std::vector<std::shared_ptr<void>> input_bridges;  // NetworkBridgeSource of the input type
  const OperatorChainSpec* chain = nullptr;
  std::vector<ResolvedOutputGroup> output_groups;  // main and side-output groups
  const SideOutputAttacherRegistry* side_output_attachers = nullptr;
  const KeyExtractorRegistry* key_extractors = nullptr;
  std::string checkpoint_dir;
  std::string restore_uri;
  std::uint64_t restore_checkpoint_id = 0;
  std::string commit_receipt_dir;  // empty without a checkpoint directory
  std::optional<std::uint64_t> checkpoint_id_floor;
  std::uint32_t generation = 1;
  std::uint32_t restore_generation = 1;
  std::string capture_dir;
  std::uint64_t capture_records = 10000;
  std::string state_backend_uri;
  StateBackendFactory* state_backend_factory = nullptr;  // null: the process-wide one
  spdlog::logger* logger = nullptr;
  MetricsRegistry* metrics = nullptr;  // null: the process-wide one
  RunFlags run_flags;
  std::string state_versions;  // packed; empty: no expectation
  std::uint32_t restore_first_subtask = 0xFFFFFFFF;  // this subtask's own index
  std::uint32_t restore_subtask_count = 1;
  KeyGroupRange key_group_range{};
  std::optional<CommitRecoveryScope> subtask_layout;
  std::string role;
  // "<worker>/<job id>": with the role, the prefix of the names under which
  // the job's operators serve queryable state in this process.
  std::string queryable_state_scope;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::shared_ptr<CommitDispatchGate> commit_dispatch_gate;
  // Freed by the task thread once it reported the subtask's end; null: the
  // operators free their state as they close.
  std::shared_ptr<DeferredRelease> deferred_release;

  std::function<void(std::uint64_t checkpoint_id, bool ok, std::string text)> on_checkpoint_ack;
  RequestFinalCheckpoint request_final_checkpoint;
  AwaitFinalCheckpoint await_commit;
  std::function<void(std::shared_ptr<StateBackend>)> publish_state_backend;
  std::function<void(CheckpointIdCallbacks)> register_commit_callbacks;
  std::function<void(CheckpointIdCallbacks)> register_abort_callbacks;
  std::function<void(CheckpointIdCallbacks)> register_cutover_armed_callbacks;
  std::function<void(InputRebindHooks)> register_input_rebind_hooks;
  std::function<void(GroupCutoverHooks)> register_group_cutover_hooks;
  std::function<void(std::vector<std::function<void(CheckpointBarrier)>>)> register_barrier_injectors;
  std::function<void(std::vector<std::function<void(std::uint32_t)>>)> register_drain_callbacks;
  std::function<void(std::vector<std::function<void()>>)> register_stop_callbacks;
};

}  // namespace rivul::cluster
