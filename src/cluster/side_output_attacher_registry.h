#pragma once

// Per channel type, the function that wires a tagged side output of a stage
// to the peers of its output group.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cluster/runner_context.h"

namespace rivul {
class Dag;
}

namespace rivul::cluster {

class TypeRegistry;

class SideOutputAttacherRegistry {
 public:
  // (graph, runner index of the emitting stage, tag, group).
  using Attacher = std::function<void(Dag&, std::uint64_t, const std::string&, const ResolvedOutputGroup&)>;

  explicit SideOutputAttacherRegistry(const SideOutputAttacherRegistry* parent = nullptr) : parent_(parent) {}
  SideOutputAttacherRegistry(const SideOutputAttacherRegistry&) = delete;
  SideOutputAttacherRegistry& operator=(const SideOutputAttacherRegistry&) = delete;

  static SideOutputAttacherRegistry& default_instance();

  // A later attacher for the channel replaces the earlier one.
  void register_attacher(std::string channel, Attacher attacher);
  // The attacher of element type T: it opens the tagged side output of the
  // stage and routes it as a main-output group is routed (never as a cutover
  // group), with the channel's operations from `types` (null: the
  // process-wide registry). Defined in cluster/typed_wiring_impl.h.
  template <typename T>
  void register_for_channel(std::string channel, const TypeRegistry* types = nullptr);
  // Null when no registry of the parent chain has the channel.
  std::shared_ptr<const Attacher> find(const std::string& channel) const;

 private:
  std::map<std::string, std::shared_ptr<const Attacher>, std::less<>> attachers_;
  const SideOutputAttacherRegistry* parent_;
  mutable std::mutex mu_;
};

// Wires every group with a side-output tag and peers through the attacher of
// its channel type (a null registry is the process-wide one); other groups
// are skipped. A channel without attacher throws std::runtime_error.
void attach_side_output_groups(Dag& dag, std::uint64_t stage_index, const std::vector<ResolvedOutputGroup>& groups,
                               const SideOutputAttacherRegistry* registry);

}  // namespace rivul::cluster
