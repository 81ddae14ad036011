#pragma once

// Hand-made worker inputs for subtask runners and graph builders: chains of
// one op, runner contexts, runners started on a thread of their own as the
// worker starts them, and a raw peer for an inbound bridge.

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/job_planner.h"
#include "cluster/runner_context.h"
#include "cluster/runner_registry.h"
#include "cluster/type_registry.h"
#include "core/stream_element.h"

namespace rivul::plugin::testing {

using Params = std::map<std::string, std::string>;

cluster::ChainOp chain_op(std::string type, cluster::OperatorKind kind, std::string in, std::string out,
                          Params params = {});
// A chain of the one op, as subtask `subtask` of its operator and of the job.
cluster::OperatorChainSpec chain_of(cluster::ChainOp op, std::uint32_t subtask = 0);

// A context over the chain (which must outlive it) with a cancel flag.
cluster::RunnerContext context_for(const cluster::OperatorChainSpec& chain);

// A forward group to one peer of this process.
cluster::ResolvedOutputGroup group_to(std::uint16_t port, std::string channel = "int64");

// The runners registered process-wide (after the built-ins); throws when
// none is.
cluster::SubtaskRunner source_runner(const std::string& type, const std::string& out = "int64");
cluster::SubtaskRunner sink_runner(const std::string& type, const std::string& in = "int64");
cluster::SubtaskRunner operator_runner(const std::string& type, const std::string& in, const std::string& out);

// Runs the runner on a thread of its own, as the worker does; get() returns
// or rethrows what the runner did.
std::future<void> start(cluster::SubtaskRunner runner, const cluster::RunnerContext& ctx);

// A new listening inbound bridge of the channel type.
cluster::TypeOps::BoundInboundBridge bind_inbound(const std::string& channel = "int64");

// Connects to 127.0.0.1:port, presents the edge token, sends the bytes and
// closes.
void send_raw(std::uint16_t port, std::string_view token, std::vector<unsigned char> bytes);

std::vector<std::string> read_lines(const std::string& path);

// The far end of a subtask's int64 output: a listening inbound bridge whose
// elements are taken on a thread of its own until the stream ends.
class Downstream {
 public:
  Downstream();
  ~Downstream();
  Downstream(const Downstream&) = delete;
  Downstream& operator=(const Downstream&) = delete;

  std::uint16_t port() const { return port_; }
  // Waits for the end of the stream: everything received, in order.
  std::vector<StreamElement<std::int64_t>> elements();
  // The values of the received batches, in order (waits as elements()).
  std::vector<std::int64_t> values();

 private:
  std::uint16_t port_ = 0;
  std::future<std::vector<StreamElement<std::int64_t>>> received_;
};

}  // namespace rivul::plugin::testing
