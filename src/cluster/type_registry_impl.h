/*
 * Turns a codec and a batcher of one element type into closures whose signatures no longer mention
 * the type. Each closure casts its erased arguments back to T, then calls the typed graph or the
 * typed wiring. Registration fills a whole TypeOps first and publishes it last, through put_. The
 * closures that make bridges own copies of the codec and batcher, so they do not depend on the
 * caller's objects; the checkpoint hooks hold their source or sink weakly.
 */
#pragma once

// The definition of TypeRegistry::register_typed; include where an element
// type is registered that the library does not instantiate.

#include <utility>

#include "cluster/type_registry.h"
#include "cluster/typed_wiring_impl.h"
#include "core/secret_token.h"
#include "runtime/base/bounded_channel_impl.h"
#include "runtime/emitter_impl.h"
#include "runtime/network/network_bridge_impl.h"

namespace rivul::cluster {

namespace detail {

// The chain dispatch of a type: output routing as the runner path does it,
// with bridges made from the type's own codec and batcher and key extractors
// from the process-wide registry.
template <typename T>
void attach_chain_output_groups(Dag& dag, std::any stage, const std::vector<ResolvedOutputGroup>& groups, bool split,
                                const std::string& selector_name, const std::string& channel, const Codec<T>& codec,
                                const ArrowBatcher<T>& batcher) {
  // Returns before the cast, so with no groups the handle's type is not checked.
  if (groups.empty()) return;
  auto handle = std::any_cast<StageHandle<T>>(std::move(stage));
  // Capturing by reference is enough: bridges are made while the groups are being attached, before
  // this function returns.
  const PeerBridge<T> bridge = [&codec, &batcher](const PeerAddress& peer) -> std::shared_ptr<Sink<T>> {
    return std::make_shared<network::NetworkBridgeSink<T>>(peer.host, peer.port, codec, batcher,
                                                           network::kBridgeSinkName, peer.token);
  };
  route_output_groups<T>(dag, std::move(handle), groups, split, selector_name, kChainTexts,
                         [&](StageHandle<T> branch, const ResolvedOutputGroup& group) {
                           attach_fixed_group<T>(dag, std::move(branch), group, channel, bridge,
                                                 KeyExtractorRegistry::default_instance(), kChainTexts);
                         });
}

// The parallelism must match what `upstream` holds: 1 with a ParallelStageHandle inside, or 4 with
// a plain StageHandle, throws std::bad_any_cast. With 3 branches and parallelism 1, the result is
// three StageHandle<T> values, each in its own std::any.
template <typename T>
std::vector<std::any> fork_erased(Dag& dag, const std::any& upstream, std::uint64_t branches,
                                  std::uint32_t parallelism) {
  std::vector<std::any> out;
  out.reserve(branches);
  if (parallelism > 1) {
    // `auto` copies the handle out of the const any, so the move below consumes the copy and the
    // caller's `upstream` stays usable.
    auto handle = std::any_cast<const Dag::ParallelStageHandle<T>&>(upstream);
    for (auto& branch : dag.fork_parallel<T>(std::move(handle), branches)) out.emplace_back(std::move(branch));
  } else {
    auto handle = std::any_cast<const StageHandle<T>&>(upstream);
    for (auto& branch : dag.fork<T>(std::move(handle), branches)) out.emplace_back(std::move(branch));
  }
  return out;
}

}  // namespace detail

template <typename T>
void TypeRegistry::register_typed(const std::string& name, Codec<T> codec, ArrowBatcher<T> batcher) {
  TypeOps ops;
  ops.name = name;
  ops.bind_inbound_bridge = [codec, batcher]() {
    std::string token = make_random_token();
    // Port 0 leaves the choice to the system; the port to report is known only once listen()
    // returns it.
    auto source = network::make_network_bridge_source<T>(0, codec, batcher, token);
    const std::uint16_t port = source->channel_source().listen();
    // Taken before `source` is moved into the result. The drain closure travels in the same struct
    // as the bridge, and must not keep it alive after its other owners let go.
    std::weak_ptr<network::NetworkBridgeSource<T>> weak = source;
    TypeOps::BoundInboundBridge bound;
    bound.port = port;
    bound.token = std::move(token);
    bound.arm_drain = [weak](std::uint64_t checkpoint_id) {
      if (auto live = weak.lock()) live->arm_drain(checkpoint_id);
    };
    bound.source = std::move(source);
    return bound;
  };
  ops.make_outbound_bridge_sink = [codec, batcher](const std::string& host, std::uint16_t port,
                                                   const std::string& token) -> std::shared_ptr<void> {
    return std::make_shared<network::NetworkBridgeSink<T>>(host, port, codec, batcher, network::kBridgeSinkName,
                                                           token);
  };
  ops.side_output_by_index = [](Dag& dag, std::uint64_t runner_index, std::string tag) -> std::any {
    return dag.side_output_by_index<T>(runner_index, OutputTag<T>{std::move(tag)});
  };
  ops.fork_parallel = &detail::fork_erased<T>;
  ops.build_chain_input = [](Dag& dag, const std::vector<std::shared_ptr<void>>& sources) -> std::any {
    // The null arguments switch off rescaling, so no input can join later. A lone source that is
    // not a network bridge is returned as it is; network bridges go through a union even when
    // there is only one, because the union needs their drain points.
    return build_typed_input_stage<T>(dag, sources, nullptr, nullptr, {});
  };
  // Captures the channel name too, since hash routing looks up key extractors by channel.
  ops.attach_chain_output_groups = [codec, batcher, name](Dag& dag, std::any stage,
                                                          const std::vector<ResolvedOutputGroup>& groups, bool split,
                                                          const std::string& selector_name) {
    detail::attach_chain_output_groups<T>(dag, std::move(stage), groups, split, selector_name, name, codec, batcher);
  };
  ops.add_fused_source_to_dag = [](Dag& dag, std::shared_ptr<void> source) -> std::any {
    return dag.add_source(std::static_pointer_cast<Source<T>>(std::move(source)));
  };
  ops.add_fused_sink_to_dag = [](Dag& dag, std::any upstream, std::shared_ptr<void> erased, const std::string& uid) {
    auto sink = std::static_pointer_cast<Sink<T>>(std::move(erased));
    // An empty uid leaves the sink's own setting untouched; a given one is set before the sink
    // joins the graph.
    if (!uid.empty()) sink->set_uid(uid);
    auto handle = std::any_cast<StageHandle<T>>(std::move(upstream));
    dag.add_sink(handle, std::move(sink));
  };
  ops.source_checkpoint_hooks = [](std::shared_ptr<void> erased) {
    // The parameter's reference ends with this call, so the hooks do not prolong the source's
    // life. A successful lock() holds it for the length of one notification.
    std::weak_ptr<Source<T>> weak = std::static_pointer_cast<Source<T>>(std::move(erased));
    return TypeOps::CheckpointHooks{[weak](std::uint64_t id) {
                                      if (auto live = weak.lock()) live->notify_checkpoint_complete(id);
                                    },
                                    [weak](std::uint64_t id) {
                                      if (auto live = weak.lock()) live->notify_checkpoint_aborted(id);
                                    }};
  };
  ops.sink_commit_hooks = [](std::shared_ptr<void> erased, std::function<void()> fence) {
    auto sink = std::static_pointer_cast<Sink<T>>(std::move(erased));
    // An empty fence is skipped, so it does not replace one the sink already has.
    if (fence) sink->set_fence_hook(std::move(fence));
    std::weak_ptr<Sink<T>> weak = sink;
    return TypeOps::CheckpointHooks{[weak](std::uint64_t id) {
                                      if (auto live = weak.lock()) live->on_commit(id);
                                    },
                                    [weak](std::uint64_t id) {
                                      if (auto live = weak.lock()) live->on_abort(id);
                                    }};
  };
  // Nothing is visible to lookups until this call, so they never see a half-filled TypeOps.
  put_(std::move(ops), element_type_id<T>());
}

}  // namespace rivul::cluster
