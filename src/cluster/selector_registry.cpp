/*
 * Implements two registries of named functions: selectors that pick a split branch, and key
 * extractors filed by channel and name. Both search their own entries first and then their
 * parents', locking one registry at a time, and hand out shared pointers that outlast a
 * replacement. The built-ins are put only into the process-wide instances, so another registry
 * sees them only if its parent chain leads there.
 */
#include "cluster/key_extractor_registry.h"
#include "cluster/selector_registry.h"

#include <utility>

#include "core/string_key_hash.h"

namespace rivul::cluster {

namespace {

void register_built_in_selectors(SelectorRegistry& registry) {
  // On the two's-complement bits, so negative values are odd or even too.
  auto even_odd = [](const std::int64_t& v) { return static_cast<int>(static_cast<std::uint64_t>(v) & 1U); };
  registry.register_int64("int64_even_odd", even_odd);
  registry.register_int64("int64_mod_2", even_odd);
  // C++ remainders take the sign of the dividend, so negative ones are shifted into 0 to 2: -4 % 3
  // is -1 and becomes branch 2.
  registry.register_int64("int64_mod_3", [](const std::int64_t& v) {
    const auto r = static_cast<int>(v % 3);
    return r < 0 ? r + 3 : r;
  });
  // An empty string has no first character and goes to branch 0. For others the lowest bit of the
  // first byte decides: "a" is 97, so branch 1.
  registry.register_string("string_first_char_parity", [](const std::string& s) {
    return s.empty() ? 0 : static_cast<int>(static_cast<unsigned char>(s.front()) & 1U);
  });
}

void register_built_in_key_extractors(KeyExtractorRegistry& registry) {
  registry.register_extractor<std::int64_t>("int64", "identity", [](const std::int64_t& v) { return v; });
  // Strings are reduced to a 64-bit value, so different strings can share a key.
  registry.register_extractor<std::string>("string", "identity", [](const std::string& s) {
    return static_cast<std::int64_t>(string_key_hash(s));
  });
}

}  // namespace

// The outer static is initialized by the lambda, and threads arriving meanwhile wait until it has
// finished. The registration helper must therefore not call default_instance itself, as it would
// re-enter that initialization.
SelectorRegistry& SelectorRegistry::default_instance() {
  // The built-ins are in place before any caller sees the instance.
  static SelectorRegistry& instance = []() -> SelectorRegistry& {
    static SelectorRegistry registry;
    register_built_in_selectors(registry);
    return registry;
  }();
  return instance;
}

void SelectorRegistry::register_int64(std::string name, Int64Selector fn) {
  // Allocated before locking, which keeps the critical section down to the map update.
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
  static KeyExtractorRegistry& instance = []() -> KeyExtractorRegistry& {
    static KeyExtractorRegistry registry;
    register_built_in_key_extractors(registry);
    return registry;
  }();
  return instance;
}

// For a new key, operator[] creates a null pointer and the swap leaves fn null; for an existing
// one fn ends up with the old function.
void KeyExtractorRegistry::put_(Map& map, Key key, std::shared_ptr<const void> fn) {
  std::lock_guard lock(mu_);
  // The replaced function is released after the lock, outside any caller's copy.
  std::swap(map[std::move(key)], fn);
}

// The map argument selects row-wise or columnar functions. The result carries no function type, so
// the caller has to know which one was stored under the key.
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

// Either form is enough, and the two may come from different registries of the chain.
bool KeyExtractorRegistry::contains(const std::string& channel, const std::string& name) const {
  return get_(&KeyExtractorRegistry::row_wise_, channel, name) != nullptr ||
         get_(&KeyExtractorRegistry::columnar_, channel, name) != nullptr;
}

}  // namespace rivul::cluster
