/*
 * Stores one attacher per channel type and applies them to the side-output groups of a stage. The
 * wiring step looks up each group's channel through the parent chain and calls the attacher it
 * finds, which does the actual work on the graph.
 */
#include "cluster/side_output_attacher_registry.h"

#include <stdexcept>
#include <utility>

namespace rivul::cluster {

SideOutputAttacherRegistry& SideOutputAttacherRegistry::default_instance() {
  static SideOutputAttacherRegistry instance;
  return instance;
}

void SideOutputAttacherRegistry::register_attacher(std::string channel, Attacher attacher) {
  auto entry = std::make_shared<const Attacher>(std::move(attacher));
  std::lock_guard lock(mu_);
  attachers_[std::move(channel)] = std::move(entry);
}

std::shared_ptr<const SideOutputAttacherRegistry::Attacher> SideOutputAttacherRegistry::find(
    const std::string& channel) const {
  for (const auto* r = this; r != nullptr; r = r->parent_) {
    std::lock_guard lock(r->mu_);
    if (auto it = r->attachers_.find(channel); it != r->attachers_.end()) return it->second;
  }
  return nullptr;
}

// Groups are wired in order and nothing is rolled back: if a later one throws for lack of an
// attacher, the earlier ones have already been attached to the graph.
void attach_side_output_groups(Dag& dag, std::uint64_t stage_index, const std::vector<ResolvedOutputGroup>& groups,
                               const SideOutputAttacherRegistry* registry) {
  const SideOutputAttacherRegistry& attachers =
      registry != nullptr ? *registry : SideOutputAttacherRegistry::default_instance();
  for (const ResolvedOutputGroup& group : groups) {
    if (group.side_output_tag.empty() || group.peers.empty()) continue;
    // Holding the shared pointer keeps the attacher alive through the call, which runs with no
    // registry lock held, so it may use the registry itself.
    auto attacher = attachers.find(group.channel_type);
    if (!attacher) {
      throw std::runtime_error("side output: no typed attacher for channel '" + group.channel_type + "' (tag '" +
                               group.side_output_tag +
                               "'); did you call register_type<T> for the side's element type?");
    }
    (*attacher)(dag, stage_index, group.side_output_tag, group);
  }
}

}  // namespace rivul::cluster
