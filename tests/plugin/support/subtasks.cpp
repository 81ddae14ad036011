/*
 * Builds the inputs a subtask runner needs, looks runners up in the process-wide registry and runs
 * them on their own thread against loopback peers. A typical path goes from an op to its chain, to
 * a context that points at that chain, and then to a runner started with that context. The
 * runner's output can be received by a bound inbound bridge, which a background task drains into a
 * vector. The lookups and the bridge binding register the built-ins first, so callers need no
 * setup order of their own.
 */
#include "support/subtasks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "cluster/built_in_factories.h"
#include "runtime/base/emitter.h"
#include "runtime/network/network_bridge.h"
#include "runtime/network/wire.h"

namespace rivul::plugin::testing {

cluster::ChainOp chain_op(std::string type, cluster::OperatorKind kind, std::string in, std::string out,
                          Params params) {
  cluster::ChainOp op;
  // Must come before the move of type below: "file_line_sink" gives the id "file_line_sink-op",
  // while a moved-from string could give just "-op".
  op.id = type + "-op";
  op.type = std::move(type);
  op.kind = kind;
  op.in_channel = std::move(in);
  op.out_channel = std::move(out);
  op.params = std::move(params);
  return op;
}

cluster::OperatorChainSpec chain_of(cluster::ChainOp op, std::uint32_t subtask) {
  cluster::OperatorChainSpec chain;
  chain.subtask_idx = subtask;
  chain.subtask_idx_in_op = subtask;
  chain.ops.push_back(std::move(op));
  return chain;
}

cluster::RunnerContext context_for(const cluster::OperatorChainSpec& chain) {
  cluster::RunnerContext ctx;
  ctx.chain = &chain;
  ctx.cancelled = std::make_shared<std::atomic<bool>>(false);
  return ctx;
}

cluster::ResolvedOutputGroup group_to(std::uint16_t port, std::string channel) {
  cluster::ResolvedOutputGroup group;
  group.peers.push_back(cluster::PeerAddress{"peer", 0, "127.0.0.1", port, {}});
  group.channel_type = std::move(channel);
  return group;
}

namespace {

cluster::SubtaskRunner found(const std::shared_ptr<const cluster::SubtaskRunner>& runner, const std::string& type) {
  if (!runner) throw std::runtime_error("no runner registered for " + type);
  // Returns a copy, so the caller's runner does not depend on the registry's pointer.
  return *runner;
}

}  // namespace

cluster::SubtaskRunner source_runner(const std::string& type, const std::string& out) {
  cluster::ensure_built_ins_registered();
  return found(cluster::RunnerRegistry::default_instance().find_source(type, out), type);
}

cluster::SubtaskRunner sink_runner(const std::string& type, const std::string& in) {
  cluster::ensure_built_ins_registered();
  return found(cluster::RunnerRegistry::default_instance().find_sink(type, in), type);
}

cluster::SubtaskRunner operator_runner(const std::string& type, const std::string& in, const std::string& out) {
  cluster::ensure_built_ins_registered();
  return found(cluster::RunnerRegistry::default_instance().find_operator(type, in, out), type);
}

std::future<void> start(cluster::SubtaskRunner runner, const cluster::RunnerContext& ctx) {
  // The runner is moved into the task but ctx is captured by reference, so the context and its
  // chain must live until the future is ready. Dropping the returned future blocks until the
  // runner returns.
  return std::async(std::launch::async, [runner = std::move(runner), &ctx] { runner(ctx); });
}

cluster::TypeOps::BoundInboundBridge bind_inbound(const std::string& channel) {
  cluster::ensure_built_ins_registered();
  auto ops = cluster::TypeRegistry::default_instance().find(channel);
  if (!ops) throw std::runtime_error("channel not registered: " + channel);
  return ops->bind_inbound_bridge();
}

void send_raw(std::uint16_t port, std::string_view token, std::vector<unsigned char> bytes) {
  const auto frame = network::wire::token_frame(token);
  std::vector<unsigned char> all(frame.size());
  std::memcpy(all.data(), frame.data(), frame.size());
  all.insert(all.end(), bytes.begin(), bytes.end());
  // The token frame now leads the caller's bytes, so both go out in one send.
  bytes = std::move(all);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A short send counts as failure too. MSG_NOSIGNAL turns a peer that has closed into an error
  // return instead of a SIGPIPE that would end the process.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    throw std::runtime_error("raw peer failed");
  }
  ::close(fd);
}

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  // A file that cannot be opened yields an empty vector, just like an empty file.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Downstream::Downstream() {
  auto bound = bind_inbound("int64");
  port_ = bound.port;
  // The cast is unchecked, so its element type has to match the channel name bound above.
  auto bridge = std::static_pointer_cast<network::NetworkBridgeSource<std::int64_t>>(bound.source);
  // Captures the bridge's shared pointer rather than this, so the task keeps the bridge alive
  // itself.
  received_ = std::async(std::launch::async, [bridge] {
    std::vector<StreamElement<std::int64_t>> got;
    Emitter<std::int64_t> out([&got](StreamElement<std::int64_t> e) {
      got.push_back(std::move(e));
      return true;
    });
    bridge->open();
    while (bridge->produce(out)) {
    }
    return got;
  });
}

Downstream::~Downstream() {
  if (received_.valid()) received_.wait();
}

// get() empties the future, so one object allows a single call of either elements() or values().
std::vector<StreamElement<std::int64_t>> Downstream::elements() { return received_.get(); }

std::vector<std::int64_t> Downstream::values() {
  std::vector<std::int64_t> values;
  for (auto& e : elements()) {
    // Elements that carry no data are skipped, so only record values are returned.
    if (!e.is_data()) continue;
    for (const auto& r : e.batch().rows()) values.push_back(r.value);
  }
  return values;
}

}  // namespace rivul::plugin::testing
