#pragma once

// The definition of TypeRegistry::register_typed; include where an element
// type is registered that the library does not instantiate.

#include <utility>

#include "cluster/type_registry.h"
#include "runtime/bounded_channel_impl.h"
#include "runtime/emitter_impl.h"
#include "runtime/network/network_bridge_impl.h"

namespace rivul::cluster {

template <typename T>
void TypeRegistry::register_typed(const std::string& name, Codec<T> codec, ArrowBatcher<T> batcher) {
  TypeOps ops;
  ops.name = name;
  ops.bind_inbound_bridge = [codec, batcher]() {
    auto source = network::make_network_bridge_source<T>(0, codec, batcher);
    const std::uint16_t port = source->channel_source().listen();
    std::weak_ptr<network::NetworkBridgeSource<T>> weak = source;
    TypeOps::BoundInboundBridge bound;
    bound.port = port;
    bound.arm_drain = [weak](std::uint64_t checkpoint_id) {
      if (auto live = weak.lock()) live->arm_drain(checkpoint_id);
    };
    bound.source = std::move(source);
    return bound;
  };
  ops.make_outbound_bridge_sink = [codec, batcher](const std::string& host,
                                                   std::uint16_t port) -> std::shared_ptr<void> {
    return std::make_shared<network::NetworkBridgeSink<T>>(host, port, codec, batcher);
  };
  put_(std::move(ops), element_type_id<T>());
}

}  // namespace rivul::cluster
