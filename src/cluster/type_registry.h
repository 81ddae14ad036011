#pragma once

// The element types of channels, by channel name: the type-erased operations
// through which code that knows a channel only by its name builds the graph
// of a subtask (network bridges, input stage, side outputs, forks, output
// routing, fused sources and sinks with their checkpoint hooks), and the
// channel name each element type was registered under. register_typed is
// defined in cluster/type_registry_impl.h; int64 and string are instantiated
// in the library.
//
// Type erasure: a std::shared_ptr<void> argument points to an object of the
// channel's own element type (not checked); a std::any holds a StageHandle
// of it (a Dag::ParallelStageHandle where said), anything else throws
// std::bad_any_cast.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/arrow_batcher.h"
#include "core/codec.h"

namespace rivul {
class Dag;
}

namespace rivul::cluster {

struct ResolvedOutputGroup;

struct TypeOps {
  using CheckpointHook = std::function<void(std::uint64_t checkpoint_id)>;
  using CheckpointHooks = std::pair<CheckpointHook, CheckpointHook>;

  // A listening inbound bridge of the type.
  struct BoundInboundBridge {
    std::uint16_t port = 0;
    // The random token a peer presents to be admitted over TCP; reported
    // with the port, so the peer learns it with the address.
    std::string token;
    std::shared_ptr<void> source;  // the NetworkBridgeSource of the element type
    // Ends the bridge after the barrier of that checkpoint; holds the bridge weakly.
    std::function<void(std::uint64_t)> arm_drain;
  };

  std::string name;
  // Binds a new "network_bridge_source" on the data bind host and any free
  // port, with a fresh token; throws when it cannot listen.
  std::function<BoundInboundBridge()> bind_inbound_bridge;
  // A new "network_bridge_sink" to the peer, presenting the peer's token over
  // TCP; it connects when its stage opens it.
  std::function<std::shared_ptr<void>(const std::string& host, std::uint16_t port, const std::string& token)>
      make_outbound_bridge_sink;
  // The side output `tag` of the stage at that runner index.
  std::function<std::any(Dag&, std::uint64_t runner_index, std::string tag)> side_output_by_index;
  // `branches` copies of the upstream: of a Dag::ParallelStageHandle when
  // `parallelism` is above 1, else of a StageHandle. Branch 0 first.
  std::function<std::vector<std::any>(Dag&, const std::any& upstream, std::uint64_t branches,
                                      std::uint32_t parallelism)>
      fork_parallel;
  // One source stage per bridge source; several (or none) merged by a union.
  std::function<std::any(Dag&, const std::vector<std::shared_ptr<void>>& bridge_sources)> build_chain_input;
  // Routes the stage's output to its main-output groups (failures throw
  // std::runtime_error beginning "chain dispatch: ").
  std::function<void(Dag&, std::any stage, const std::vector<ResolvedOutputGroup>& groups, bool split,
                     const std::string& selector_name)>
      attach_chain_output_groups;
  std::function<std::any(Dag&, std::shared_ptr<void> source)> add_fused_source_to_dag;
  // Gives the sink the uid when one is given, then adds it on the upstream.
  std::function<void(Dag&, std::any upstream, std::shared_ptr<void> sink, const std::string& uid)>
      add_fused_sink_to_dag;
  // (checkpoint committed, checkpoint aborted) of the source; both hold it
  // weakly and do nothing once it is gone.
  std::function<CheckpointHooks(std::shared_ptr<void> source)> source_checkpoint_hooks;
  // Installs a non-empty fence as the sink's commit-dispatch fence and
  // returns (commit, abort), holding the sink weakly.
  std::function<CheckpointHooks(std::shared_ptr<void> sink, std::function<void()> fence)> sink_commit_hooks;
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
