/*
 * Keeps graph builders by type name in registries that can be chained to a parent, and guards each
 * name against a change of channel types. Lookups walk from the registry itself up to its
 * ancestors, so a child's builder hides a parent's of the same name. Each registry has its own
 * mutex, taken one at a time along the walk. Parents are held by plain pointer and must outlive
 * their children.
 */
#include "cluster/dag_builder_registry.h"

#include <stdexcept>
#include <utility>

namespace rivul::cluster {

DagBuilderRegistry& DagBuilderRegistry::default_instance() {
  static DagBuilderRegistry instance;
  return instance;
}

std::string channels_text(const std::string& in, const std::string& out) {
  // With "int" and no output the text is "int ->"; with no input it is "-> int".
  return (in.empty() ? std::string() : in + " ") + "->" + (out.empty() ? std::string() : " " + out);
}

std::string DagBuilderRegistry::channels_of_(const std::string& type) const {
  for (const auto* r = this; r != nullptr; r = r->parent_) {
    std::lock_guard lock(r->mu_);
    if (auto it = r->builders_.find(type); it != r->builders_.end()) return it->second.channels;
  }
  return {};
}

namespace {

void refuse_if_other_channels(const std::string& type, const std::string& existing, const std::string& channels) {
  if (!existing.empty() && existing != channels) {
    throw std::runtime_error("graph builder '" + type + "' is already registered for " + existing +
                             "; registering the name again for " + channels +
                             " would break the graphs built with it (register it under another name)");
  }
}

}  // namespace

void DagBuilderRegistry::check_channels(const std::string& type, const std::string& channels) const {
  refuse_if_other_channels(type, channels_of_(type), channels);
}

void DagBuilderRegistry::register_builder(std::string type, std::string channels, DagBuilder builder) {
  // Checked before this registry's own lock is taken, since the walk locks each ancestor.
  if (parent_ != nullptr) parent_->check_channels(type, channels);
  auto entry = std::make_shared<const DagBuilder>(std::move(builder));
  std::lock_guard lock(mu_);
  auto [it, inserted] = builders_.try_emplace(std::move(type));
  // A refusal throws before the assignment below, so the earlier builder stays registered.
  if (!inserted) refuse_if_other_channels(it->first, it->second.channels, channels);
  it->second = Entry{std::move(channels), std::move(entry)};
}

std::shared_ptr<const DagBuilder> DagBuilderRegistry::find(const std::string& type) const {
  for (const auto* r = this; r != nullptr; r = r->parent_) {
    std::lock_guard lock(r->mu_);
    // Sharing ownership lets a caller go on using a builder after another registration has
    // replaced it.
    if (auto it = r->builders_.find(type); it != r->builders_.end()) return it->second.builder;
  }
  return nullptr;
}

}  // namespace rivul::cluster
