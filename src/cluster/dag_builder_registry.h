#pragma once

// Graph builders by operator type name: each adds its operator to a graph
// behind the given upstream handles. A name has one builder, made for one set
// of channel types; a builder for the same name over other channel types is
// refused, since graphs built for the first would get handles of the wrong
// element type.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "operators/build_context.h"

namespace rivul {
class Dag;
}

namespace rivul::cluster {

// What a builder added: the output handle (a StageHandle, or a
// Dag::ParallelStageHandle at parallelism 2 or more; empty for a sink), the
// added stage's index (0 for a parallel stage) and the parallelism.
struct DagOpHandle {
  std::any handle;
  std::uint64_t stage_index = 0;
  std::uint32_t parallelism = 1;
};

using DagBuilder =
    std::function<DagOpHandle(Dag& dag, const std::vector<std::any>& inputs, const plugin::BuildContext& ctx)>;

class DagBuilderRegistry {
 public:
  explicit DagBuilderRegistry(const DagBuilderRegistry* parent = nullptr) : parent_(parent) {}
  DagBuilderRegistry(const DagBuilderRegistry&) = delete;
  DagBuilderRegistry& operator=(const DagBuilderRegistry&) = delete;

  static DagBuilderRegistry& default_instance();

  // `channels` describes the builder's element types (as channels_text
  // writes them). A builder for the same name and channels replaces the
  // earlier one; for other channels it is refused with std::runtime_error
  // (see check_channels).
  void register_builder(std::string type, std::string channels, DagBuilder builder);
  // Throws the refusal register_builder would raise; nothing otherwise.
  void check_channels(const std::string& type, const std::string& channels) const;

  // Null when no registry of the parent chain has the name.
  std::shared_ptr<const DagBuilder> find(const std::string& type) const;

 private:
  struct Entry {
    std::string channels;
    std::shared_ptr<const DagBuilder> builder;
  };
  // The channels of the name's builder along the parent chain; empty when none.
  std::string channels_of_(const std::string& type) const;

  std::map<std::string, Entry, std::less<>> builders_;
  const DagBuilderRegistry* parent_;
  mutable std::mutex mu_;
};

// "in -> out": a source has no input, a sink no output, a co-operator two
// inputs joined by ", ".
std::string channels_text(const std::string& in, const std::string& out);

}  // namespace rivul::cluster
