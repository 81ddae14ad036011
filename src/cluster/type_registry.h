#pragma once

// The element types of channels, by channel name: the type-erased operations
// through which code that knows a channel only by its name makes the network
// bridges of that type, and the channel name each element type was
// registered under. register_typed is defined in cluster/type_registry_impl.h;
// int64 and string are instantiated in the library.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>

#include "core/arrow_batcher.h"
#include "core/codec.h"

namespace rivul::cluster {

struct TypeOps {
  // A listening inbound bridge of the type.
  struct BoundInboundBridge {
    std::uint16_t port = 0;
    std::shared_ptr<void> source;  // the NetworkBridgeSource of the element type
    // Ends the bridge after the barrier of that checkpoint; holds the bridge weakly.
    std::function<void(std::uint64_t)> arm_drain;
  };

  std::string name;
  // Binds a new "network_bridge_source" on the data bind host and any free
  // port; throws when it cannot listen.
  std::function<BoundInboundBridge()> bind_inbound_bridge;
  // A new "network_bridge_sink" to the peer; it connects when its stage opens it.
  std::function<std::shared_ptr<void>(const std::string& host, std::uint16_t port)> make_outbound_bridge_sink;
};

// The key under which an element type's channel is recorded.
template <typename T>
std::string element_type_id() {
  return typeid(T).name();
}

class TypeRegistry {
 public:
  explicit TypeRegistry(const TypeRegistry* parent = nullptr) : parent_(parent) {}
  TypeRegistry(const TypeRegistry&) = delete;
  TypeRegistry& operator=(const TypeRegistry&) = delete;

  static TypeRegistry& default_instance();

  // Stores T's operations under `name` and records `name` as T's channel,
  // both replacing earlier entries.
  template <typename T>
  void register_typed(const std::string& name, Codec<T> codec, ArrowBatcher<T> batcher);

  // Null when no registry of the parent chain has the channel. A replaced
  // entry stays intact for whoever looked it up before.
  std::shared_ptr<const TypeOps> find(const std::string& channel) const;
  // The channel recorded for the element type, searched along the parent
  // chain; empty when none.
  std::string channel_for_typeid(const std::string& type_id) const;

 private:
  void put_(TypeOps ops, const std::string& type_id);

  std::map<std::string, std::shared_ptr<const TypeOps>, std::less<>> types_;
  std::map<std::string, std::string, std::less<>> type_ids_;
  const TypeRegistry* parent_;
  mutable std::mutex mu_;
};

extern template void TypeRegistry::register_typed<std::int64_t>(const std::string&, Codec<std::int64_t>,
                                                                ArrowBatcher<std::int64_t>);
extern template void TypeRegistry::register_typed<std::string>(const std::string&, Codec<std::string>,
                                                               ArrowBatcher<std::string>);

}  // namespace rivul::cluster
