#pragma once

// Definitions of the typed wiring; include where an element type is wired
// that the library does not instantiate.

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "cluster/key_extractor_registry.h"
#include "cluster/selector_registry.h"
#include "cluster/side_output_attacher_registry.h"
#include "cluster/typed_wiring.h"
#include "runtime/columnar_split_impl.h"
#include "runtime/dag_impl.h"
#include "runtime/fork_stage_impl.h"
#include "runtime/key_routing.h"
#include "runtime/network/network_bridge_impl.h"
#include "runtime/network/swappable_bridge_sink_impl.h"
#include "runtime/sink_stage_impl.h"
#include "runtime/source_stage_impl.h"
#include "runtime/split_stage_impl.h"
#include "runtime/union_rebind.h"
#include "runtime/union_stage_impl.h"

namespace rivul::cluster {

namespace detail {

// Channels of inputs that join a running union: small, as only one rescale's
// peers feed them.
inline constexpr std::uint64_t kRebindChannelCapacity = 256;

template <typename T>
std::shared_ptr<Sink<T>> outbound_bridge(const TypeOps& ops, const PeerAddress& peer) {
  return std::static_pointer_cast<network::NetworkBridgeSink<T>>(ops.make_outbound_bridge_sink(peer.host, peer.port, peer.token));
}

// The failure texts of one wiring path: the runner's, the worker's chain
// dispatch, or the worker's own wiring of a subtask built from factories.
// Each begins with the path's prefix.
struct RoutingTexts {
  const char* prefix;
  const char* no_key_extractor;
  const char* untyped_split;
  // After "key extractor '<name>' " when the name is not registered; null:
  // "not registered for channel '<channel>'".
  const char* unknown_key_extractor = nullptr;
};
inline constexpr RoutingTexts kRunnerTexts{"runner: ", "Hash routing but no key_extractor_fn set on the output group",
                                           "Split routing not supported for plugin types in v1 (need typed selector "
                                           "registry)"};
inline constexpr RoutingTexts kChainTexts{"chain dispatch: ", "Hash routing with no key_extractor_fn",
                                          "Split routing not supported for plugin types (need a typed selector "
                                          "registry)"};
inline constexpr RoutingTexts kSubtaskTexts{"generic subtask: ", "Hash routing but no key_extractor_fn set on output group",
                                            "Split routing not supported for plugin types (need a typed selector "
                                            "registry)",
                                            "not registered for chain output"};

// The bridge sink of a group's peer.
template <typename T>
using PeerBridge = std::function<std::shared_ptr<Sink<T>>(const PeerAddress&)>;

template <typename T>
KeyFn<T> require_key_extractor(const ResolvedOutputGroup& group, const std::string& channel,
                               const KeyExtractorRegistry& registry, const RoutingTexts& texts) {
  if (group.key_extractor_fn.empty()) throw std::runtime_error(std::string(texts.prefix) + texts.no_key_extractor);
  KeyFn<T> key = registry.find<T>(channel, group.key_extractor_fn);
  if (!key) {
    const std::string tail = texts.unknown_key_extractor != nullptr
                                 ? std::string(texts.unknown_key_extractor)
                                 : "not registered for channel '" + channel + "'";
    throw std::runtime_error(std::string(texts.prefix) + "key extractor '" + group.key_extractor_fn + "' " + tail);
  }
  return key;
}

// The process-wide selector of split routing; selectors exist for int64 and
// string only.
template <typename T>
std::function<int(const T&)> require_selector(const std::string& name, const RoutingTexts& texts) {
  if constexpr (std::is_same_v<T, std::int64_t>) {
    auto found = SelectorRegistry::default_instance().find_int64(name);
    if (!found) throw std::runtime_error(std::string(texts.prefix) + "int64 selector not registered: " + name);
    return *found;
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto found = SelectorRegistry::default_instance().find_string(name);
    if (!found) throw std::runtime_error(std::string(texts.prefix) + "string selector not registered: " + name);
    return *found;
  } else {
    throw std::runtime_error(std::string(texts.prefix) + texts.untyped_split);
  }
}

// A stage's main output over its groups: one group directly; several all of
// them (broadcast) or, with `split`, the group the named selector picks per
// record. `attach(stage, group)` wires one group.
template <typename T, typename AttachGroup>
void route_output_groups(Dag& dag, StageHandle<T> stage, const std::vector<ResolvedOutputGroup>& groups, bool split,
                         const std::string& selector_name, const RoutingTexts& texts, const AttachGroup& attach) {
  if (groups.empty()) return;
  if (groups.size() == 1) {
    attach(std::move(stage), groups.front());
    return;
  }
  std::vector<StageHandle<T>> branches =
      split ? dag.add_split(stage, require_selector<T>(selector_name, texts), groups.size(), "split")
            : dag.fork(std::move(stage), groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) attach(branches[i], groups[i]);
}

// One group over its peers with a fixed peer set: one bridge per peer, after
// a fork (forward), a round-robin split (rebalance) or a key-group split
// (hash). A group without peers is refused by the split or the fork: its
// records would have nowhere to go.
template <typename T>
void attach_fixed_group(Dag& dag, StageHandle<T> stage, const ResolvedOutputGroup& group, const std::string& channel,
                        const PeerBridge<T>& bridge, const KeyExtractorRegistry& registry, const RoutingTexts& texts) {
  using Mode = ResolvedOutputGroup::Mode;
  const std::size_t peers = group.peers.size();
  if (peers == 1) {
    dag.add_sink(stage, bridge(group.peers.front()));
    return;
  }
  std::vector<StageHandle<T>> branches;
  if (group.mode == Mode::rebalance) {
    branches = dag.add_split(stage, make_rebalance_selector<T>(static_cast<std::uint32_t>(peers)), peers, "rebalance");
  } else if (group.mode == Mode::hash) {
    KeyFn<T> key = require_key_extractor<T>(group, channel, registry, texts);
    ColumnarSplitter<T> columnar;
    if (ColumnarKeyFn<T> keys = registry.find_columnar<T>(channel, group.key_extractor_fn)) {
      columnar = make_keyed_columnar_split<T>(std::move(keys), peers);
    }
    branches = dag.add_split(stage, make_hash_selector<T>(std::move(key), static_cast<std::uint32_t>(peers)), peers,
                             "hash", std::move(columnar));
  } else {
    branches = dag.fork(std::move(stage), peers);
  }
  for (std::size_t i = 0; i < peers; ++i) dag.add_sink(branches[i], bridge(group.peers[i]));
}

template <typename T>
void attach_cutover_group(Dag& dag, StageHandle<T> stage, const ResolvedOutputGroup& group, const TypeOps& ops,
                          const RegisterCutoverHooks& register_cutover, const KeyExtractorRegistry& registry) {
  using Branch = network::SwappableBridgeSink<T>;
  KeyFn<T> key = require_key_extractor<T>(group, ops.name, registry, kRunnerTexts);
  const auto peers = static_cast<std::uint32_t>(group.peers.size());
  const std::uint32_t branches = std::max(peers, group.downstream_max_parallelism);
  auto gate = std::make_shared<GroupCutoverGate>(peers);
  auto outputs = dag.add_split(stage, make_cutover_hash_selector<T>(std::move(key), gate), branches, "hash", {}, gate);

  auto make_bridge = ops.make_outbound_bridge_sink;
  typename Branch::BridgeFactory factory = [make_bridge](const typename Branch::Endpoint& endpoint) {
    return std::static_pointer_cast<network::NetworkBridgeSink<T>>(make_bridge(endpoint.host, endpoint.port, endpoint.token));
  };
  auto sinks = std::make_shared<std::vector<std::shared_ptr<Branch>>>();
  for (std::uint32_t i = 0; i < branches; ++i) {
    std::optional<typename Branch::Endpoint> initial;
    if (i < peers) initial = typename Branch::Endpoint{group.peers[i].host, group.peers[i].port, group.peers[i].token};
    auto sink = std::make_shared<Branch>(factory, std::move(initial), gate, "cutover.branch" + std::to_string(i));
    sinks->push_back(sink);
    dag.add_sink(outputs[i], std::shared_ptr<Sink<T>>(std::move(sink)));
  }

  RunnerContext::GroupCutoverHooks hooks;
  hooks.downstream_op_id = group.downstream_op_id;
  hooks.gate = gate;
  hooks.swap_peers = [gate, sinks](const std::vector<PeerAddress>& new_peers) {
    std::vector<typename Branch::Endpoint> endpoints;
    endpoints.reserve(new_peers.size());
    for (const PeerAddress& p : new_peers) endpoints.push_back({p.host, p.port, p.token});
    return network::cut_over_branches(*gate, *sinks, endpoints);
  };
  register_cutover(std::move(hooks));
}

}  // namespace detail

namespace detail {

// One source stage per inbound bridge. When every bridge is a network
// bridge, the reader further on reads what a sender in this process pushes
// into each bridge's channel itself (`drains` then holds where each ends), so
// that such an edge costs no thread of its own.
template <typename T>
Dag::SideInputs<T> add_bridge_sources(Dag& dag, const std::vector<std::shared_ptr<void>>& bridges) {
  const bool hand_over = !bridges.empty() &&
                         std::all_of(bridges.begin(), bridges.end(), [](const std::shared_ptr<void>& bridge) {
                           return dynamic_cast<network::NetworkBridgeSource<T>*>(
                                      static_cast<Source<T>*>(bridge.get())) != nullptr;
                         });
  Dag::SideInputs<T> inputs;
  inputs.handles.reserve(bridges.size());
  std::vector<std::shared_ptr<BoundedChannel<StreamElement<T>>>> received;
  for (const auto& bridge : bridges) {
    auto source = std::static_pointer_cast<Source<T>>(bridge);
    auto* network = dynamic_cast<network::NetworkBridgeSource<T>*>(source.get());
    if (network != nullptr) received.push_back(network->channel_source().channel());
    if (hand_over) {
      network->hand_over_to_reader();
      inputs.drains.push_back(network->drain_point());
      auto bridge_source = std::static_pointer_cast<network::NetworkBridgeSource<T>>(source);
      const StageHandle<T> handle = dag.add_source(std::move(source), network->channel_source().channel());
      // Fed in process, the edge needs no thread at all: the stage starts
      // only to read a peer over TCP (or to report that none came).
      dag.runners()[handle.index].on_demand = [bridge_source](RuntimeContext& ctx,
                                                              std::function<void(bool)> decide) {
        bridge_source->start_on_demand(ctx, std::move(decide));
      };
      inputs.handles.push_back(handle);
    } else {
      inputs.handles.push_back(dag.add_source(std::move(source)));
    }
  }
  // What senders in this process queue for this input, over its p edges.
  share_byte_bound(received);
  return inputs;
}

}  // namespace detail

template <typename T>
Dag::SideInputs<T> build_typed_side_inputs(Dag& dag, const std::vector<std::shared_ptr<void>>& bridges) {
  Dag::SideInputs<T> inputs = detail::add_bridge_sources<T>(dag, bridges);
  if (inputs.drains.empty() && inputs.handles.size() > 1) {
    inputs.handles = {dag.union_streams<T>(std::move(inputs.handles))};
  }
  return inputs;
}

template <typename T>
StageHandle<T> build_typed_input_stage(Dag& dag, const std::vector<std::shared_ptr<void>>& bridges,
                                       const TypeOps* ops, const OperatorChainSpec* chain,
                                       const RegisterRebindHooks& register_rebind) {
  const SubtaskEdge* rescalable = nullptr;
  if (ops != nullptr && chain != nullptr && register_rebind && ops->bind_inbound_bridge) {
    for (const SubtaskEdge& edge : chain->input_edges) {
      if (edge.upstream_max_parallelism != 0 && !edge.upstream_op_id.empty()) {
        rescalable = &edge;
        break;
      }
    }
  }
  // The operator reading the union runs in its loop, so that a union over
  // the channels of a single edge costs no thread either.
  Dag::SideInputs<T> bridged = detail::add_bridge_sources<T>(dag, bridges);
  std::vector<StageHandle<T>> inputs = std::move(bridged.handles);
  std::vector<DrainCheckpoint> drains = std::move(bridged.drains);
  const bool hand_over = !drains.empty();

  if (rescalable == nullptr) {
    return inputs.size() == 1 && !hand_over ? inputs.front()
                                            : dag.union_streams<T>(std::move(inputs), nullptr, std::move(drains));
  }

  auto slot = std::make_shared<UnionRebindSlot<T>>();
  StageHandle<T> merged = dag.union_streams(std::move(inputs), slot, std::move(drains));
  RunnerContext::InputRebindHooks hooks;
  hooks.upstream_op_id = rescalable->upstream_op_id;
  hooks.arm = [slot] { slot->hold_open.store(true, std::memory_order_release); };
  hooks.bind_new_input = [slot, bind = ops->bind_inbound_bridge](std::uint32_t) {
    TypeOps::BoundInboundBridge bound = bind();
    auto source = std::static_pointer_cast<network::NetworkBridgeSource<T>>(bound.source);
    auto channel = std::make_shared<BoundedChannel<StreamElement<T>>>(detail::kRebindChannelCapacity);
    slot->add_pending(channel);
    RunnerContext::BoundNewInput input;
    input.port = bound.port;
    input.token = bound.token;
    // Runs on a thread of its own: a failure aborts the input, which the
    // union sees, instead of escaping the thread.
    input.pump = [source, channel] {
      try {
        source->open();
        feed_adopted_input(*source, *channel);
      } catch (...) {
        channel->close(true);
      }
    };
    input.stop = [source] { source->cancel(); };
    return input;
  };
  register_rebind(std::move(hooks));
  return merged;
}

template <typename T>
void attach_typed_output_groups(Dag& dag, StageHandle<T> stage, const std::vector<ResolvedOutputGroup>& groups,
                                const TypeOps& ops, OperatorChainSpec::OutputRouting routing,
                                const std::string& selector_name, const RegisterCutoverHooks& register_cutover,
                                const KeyExtractorRegistry* key_extractors) {
  detail::route_output_groups<T>(dag, std::move(stage), groups, routing == OperatorChainSpec::OutputRouting::split,
                                 selector_name, detail::kRunnerTexts,
                                 [&](StageHandle<T> branch, const ResolvedOutputGroup& group) {
                                   attach_typed_group_output<T>(dag, std::move(branch), group, ops, register_cutover,
                                                                key_extractors);
                                 });
}

template <typename T>
void attach_typed_group_output(Dag& dag, StageHandle<T> stage, const ResolvedOutputGroup& group, const TypeOps& ops,
                               const RegisterCutoverHooks& register_cutover,
                               const KeyExtractorRegistry* key_extractors) {
  const KeyExtractorRegistry& registry =
      key_extractors != nullptr ? *key_extractors : KeyExtractorRegistry::default_instance();
  if (group.mode == ResolvedOutputGroup::Mode::hash && group.downstream_max_parallelism != 0 && register_cutover) {
    detail::attach_cutover_group<T>(dag, std::move(stage), group, ops, register_cutover, registry);
    return;
  }
  detail::attach_fixed_group<T>(
      dag, std::move(stage), group, ops.name,
      [&ops](const PeerAddress& peer) { return detail::outbound_bridge<T>(ops, peer); }, registry,
      detail::kRunnerTexts);
}

template <typename T>
void attach_fixed_output_groups(Dag& dag, StageHandle<T> stage, const std::vector<ResolvedOutputGroup>& groups,
                                const TypeOps& ops, OperatorChainSpec::OutputRouting routing,
                                const std::string& selector_name) {
  const KeyExtractorRegistry& registry = KeyExtractorRegistry::default_instance();
  const auto bridge = [&ops](const PeerAddress& peer) { return detail::outbound_bridge<T>(ops, peer); };
  detail::route_output_groups<T>(dag, std::move(stage), groups, routing == OperatorChainSpec::OutputRouting::split,
                                 selector_name, detail::kSubtaskTexts,
                                 [&](StageHandle<T> branch, const ResolvedOutputGroup& group) {
                                   detail::attach_fixed_group<T>(dag, std::move(branch), group, ops.name, bridge,
                                                                 registry, detail::kSubtaskTexts);
                                 });
}

template <typename T>
void SideOutputAttacherRegistry::register_for_channel(std::string channel, const TypeRegistry* types) {
  const TypeRegistry* registry = types != nullptr ? types : &TypeRegistry::default_instance();
  register_attacher(channel, [channel, registry](Dag& dag, std::uint64_t stage, const std::string& tag,
                                                 const ResolvedOutputGroup& group) {
    auto ops = registry->find(channel);
    if (!ops) {
      throw std::runtime_error("side output: TypeOps missing for channel '" + channel + "' (tag '" + tag + "')");
    }
    StageHandle<T> side = dag.side_output_by_index<T>(stage, OutputTag<T>{tag});
    attach_typed_group_output<T>(dag, std::move(side), group, *ops, {}, nullptr);
  });
}

}  // namespace rivul::cluster
