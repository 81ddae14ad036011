/*
 * Registers operations in one registry and looks them up through its parents, nearest first, so
 * that a child's entry hides its parent's under the same key.
 */
#include "cluster/type_registry_impl.h"

namespace rivul::cluster {

TypeRegistry& TypeRegistry::default_instance() {
  static TypeRegistry instance;
  return instance;
}

void TypeRegistry::put_(TypeOps ops, const std::string& type_id) {
  auto entry = std::make_shared<const TypeOps>(std::move(ops));
  std::lock_guard lock(mu_);
  type_ids_[type_id] = entry->name;
  // The name is still readable here: std::move only casts, and `entry` is emptied inside the
  // assignment, after its name has picked the slot.
  types_[entry->name] = std::move(entry);
}

std::shared_ptr<const TypeOps> TypeRegistry::find(const std::string& channel) const {
  for (const auto* r = this; r != nullptr; r = r->parent_) {
    // Each mutex covers one registry's lookup and is released before the parent's is taken.
    std::lock_guard lock(r->mu_);
    if (auto it = r->types_.find(channel); it != r->types_.end()) return it->second;
  }
  return nullptr;
}

std::string TypeRegistry::channel_for_typeid(const std::string& type_id) const {
  for (const auto* r = this; r != nullptr; r = r->parent_) {
    std::lock_guard lock(r->mu_);
    if (auto it = r->type_ids_.find(type_id); it != r->type_ids_.end()) return it->second;
  }
  return {};
}

template void TypeRegistry::register_typed<std::int64_t>(const std::string&, Codec<std::int64_t>,
                                                         ArrowBatcher<std::int64_t>);
template void TypeRegistry::register_typed<std::string>(const std::string&, Codec<std::string>,
                                                        ArrowBatcher<std::string>);

}  // namespace rivul::cluster
