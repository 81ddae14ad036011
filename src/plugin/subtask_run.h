#pragma once

// The steps every subtask runner shares: the executor configuration of a
// subtask, running it to completion with its failures turned into one
// exception, the wait for an armed cutover's commit, and the resolution of a
// channel type and of a built object's identity from the chain.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "cluster/job_planner.h"
#include "cluster/runner_context.h"
#include "cluster/type_registry.h"
#include "runtime/base/job_config.h"

namespace rivul {
class LocalExecutor;
}

namespace rivul::plugin::detail {

// A subtask failed only because its network peers went away: every failed
// stage is a network bridge.
class TransportOnlyFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Shared by a sink runner and the callbacks it registers.
struct ArmedCutoverCommitGate {
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t armed = 0;      // the armed cutover checkpoint; 0: none
  std::uint64_t committed = 0;  // highest checkpoint whose commit reached the sink
};

// The executor configuration of the subtask: identity, its state backend
// (built now, and published when the context can publish it) with any
// restore data, the checkpoint callbacks, expected state versions, metrics,
// logger and cancellation. Errors of the backend factory and of the state
// versions text pass through.
JobConfig make_subtask_job_config(const cluster::RunnerContext& ctx);

// Runs the executor to its end. Recorded stage failures throw:
// std::runtime_error "subtask operator failure: [stage] error ..." naming
// every failed stage that is not a network bridge, or, when only bridges
// failed, TransportOnlyFailure "subtask transport failure: ...". Once
// `cancelled` is set only the operator failures recorded before it throw.
void run_subtask_to_completion(LocalExecutor& executor, const std::shared_ptr<std::atomic<bool>>& cancelled);

// Waits until the armed cutover checkpoint has committed (at once when none
// is armed), the subtask is cancelled (true) or `timeout_ms` passed (false).
bool await_armed_cutover_commit(ArmedCutoverCommitGate& gate, const std::shared_ptr<std::atomic<bool>>& cancelled,
                                std::int64_t timeout_ms);

// The operations of the channel; std::runtime_error when it is not registered.
std::shared_ptr<const cluster::TypeOps> require_type_ops(const cluster::TypeRegistry& types,
                                                         const std::string& channel);

// Gives a built source, sink or operator the uid, display name and node id
// of the chain's first op, each only where the op's value is not empty.
template <typename Built>
void apply_chain_identity(std::shared_ptr<Built>& built, const cluster::RunnerContext& ctx) {
  if (ctx.chain == nullptr || ctx.chain->ops.empty()) return;
  const cluster::ChainOp& op = ctx.chain->ops.front();
  if (!op.uid.empty()) built->set_uid(op.uid);
  if (!op.display_name.empty()) built->set_display_name(op.display_name);
  if (!op.id.empty()) built->set_node_id(op.id);
}

}  // namespace rivul::plugin::detail
