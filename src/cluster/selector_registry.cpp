#include "cluster/key_extractor_registry.h"
#include "cluster/selector_registry.h"

#include <utility>

namespace rivul::cluster {

SelectorRegistry& SelectorRegistry::default_instance() {
  static SelectorRegistry instance;
  return instance;
}

void SelectorRegistry::register_int64(std::string name, Int64Selector fn) {
  auto entry = std::make_shared<const Int64Selector>(std::move(fn));
  std::lock_guard lock(mu_);
  int64_[std::move(name)] = std::move(entry);
}

void SelectorRegistry::register_string(std::string name, StringSelector fn) {
  auto entry = std::make_shared<const StringSelector>(std::move(fn));
  std::lock_guard lock(mu_);
  string_[std::move(name)] = std::move(entry);
}

std::shared_ptr<const SelectorRegistry::Int64Selector> SelectorRegistry::find_int64(const std::string& name) const {
  for (const auto* r = this; r != nullptr; r = r->parent_) {
    std::lock_guard lock(r->mu_);
    if (auto it = r->int64_.find(name); it != r->int64_.end()) return it->second;
  }
  return nullptr;
}

std::shared_ptr<const SelectorRegistry::StringSelector> SelectorRegistry::find_string(
    const std::string& name) const {
  for (const auto* r = this; r != nullptr; r = r->parent_) {
    std::lock_guard lock(r->mu_);
    if (auto it = r->string_.find(name); it != r->string_.end()) return it->second;
  }
  return nullptr;
}

KeyExtractorRegistry& KeyExtractorRegistry::default_instance() {
  static KeyExtractorRegistry instance;
  return instance;
}

void KeyExtractorRegistry::put_(Map& map, Key key, std::shared_ptr<const void> fn) {
  std::lock_guard lock(mu_);
  // The replaced function is released after the lock, outside any caller's copy.
  std::swap(map[std::move(key)], fn);
}

std::shared_ptr<const void> KeyExtractorRegistry::get_(Map KeyExtractorRegistry::*map, const std::string& channel,
                                                       const std::string& name) const {
  const Key key(channel, name);
  for (const auto* r = this; r != nullptr; r = r->parent_) {
    std::lock_guard lock(r->mu_);
    const Map& m = r->*map;
    if (auto it = m.find(key); it != m.end()) return it->second;
  }
  return nullptr;
}

bool KeyExtractorRegistry::contains(const std::string& channel, const std::string& name) const {
  return get_(&KeyExtractorRegistry::row_wise_, channel, name) != nullptr ||
         get_(&KeyExtractorRegistry::columnar_, channel, name) != nullptr;
}

}  // namespace rivul::cluster
