/*
 * Stores factories by type name and channel names and finds them through a chain of parent
 * registries. Registration swaps a fresh shared entry into a map under the registry's own mutex;
 * lookup goes from this registry towards the root and returns the first match, so a child's entry
 * hides its parent's. The process-wide registry seeds itself on first use and remembers the
 * addresses of those entries, which lets their first replacement pass without a log line.
 */
#include "cluster/operator_registry.h"

#include <utility>

#include "cluster/built_in_io.h"
#include "cluster/built_in_operators.h"
#include "cluster/registry_detail.h"
#include "logging/logging.h"

namespace rivul::cluster {

namespace {

// Stores the entry under the key; the addresses of the entry replaced (null
// for none) and of the new one, as identities only.
template <typename Map, typename Key, typename Entry>
std::pair<const void*, const void*> put(Map& map, Key&& key, Entry&& entry) {
  // Allocated while the old entry is still in the map, so the two addresses differ. The assignment
  // below may free the old entry; its address is afterwards only compared, not dereferenced.
  auto fresh = std::make_shared<const std::decay_t<Entry>>(std::forward<Entry>(entry));
  // For a new key this creates a null pointer, filled in below; for a known key it leaves the old
  // entry in place so that its address can be taken.
  auto [it, inserted] = map.try_emplace(std::forward<Key>(key));
  const void* old = inserted ? nullptr : it->second.get();
  const void* now = fresh.get();
  it->second = std::move(fresh);
  return {old, now};
}

// Conversion to shared_ptr<void> keeps the original deleter but loses the static type, so code
// that casts the object back must use the exact type that make returned.
template <typename Made>
ErasedBuild erase(Made (*make)(const OperatorBuildContext&)) {
  return [make](const OperatorBuildContext& ctx) { return std::shared_ptr<void>(make(ctx)); };
}

// The range source without pacing: "delay_ms" is not read here.
std::shared_ptr<Source<std::int64_t>> make_unpaced_range_source(const OperatorBuildContext& ctx) {
  // The context arrives const, so a copy is edited and the caller's parameters keep "delay_ms".
  OperatorBuildContext unpaced = ctx;
  unpaced.params.erase("delay_ms");
  return make_int64_range_source(unpaced);
}

// The first entries of the process-wide registry, there before the
// built-in registration replaces each of them, quietly, with its fuller form.
void register_built_ins(OperatorRegistry& registry) {
  registry.register_source("int64_range_source", {"int64", erase(make_unpaced_range_source)});
  registry.register_source("string_lines_source", {"string", erase(make_string_lines_source)});
  registry.register_sink("file_int64_sink", {"int64", erase(make_verbatim_file_int64_sink)});
  registry.register_sink("file_line_sink", {"string", erase(make_verbatim_file_line_sink)});
  registry.register_sink("collecting_int64_sink", {"int64", erase(make_collecting_int64_sink)});
  registry.register_sink("collecting_string_sink", {"string", erase(make_collecting_string_sink)});
  registry.register_operator("identity_int64", {"int64", "int64", erase(make_identity_int64), {}});
  registry.register_operator("identity_string", {"string", "string", erase(make_identity_string), {}});
  registry.register_operator("multiply_int64", {"int64", "int64", erase(make_multiply_int64), {}});
  registry.register_operator("int64_to_string", {"int64", "string", erase(make_int64_to_string), {}});
  registry.register_operator("string_to_int64", {"string", "int64", erase(make_string_to_int64), {}});
  registry.register_operator("even_filter_int64", {"int64", "int64", erase(make_even_filter_int64), {}});
}

}  // namespace

OperatorRegistry& OperatorRegistry::default_instance() {
  // C++ runs a static's initialiser once and makes other threads wait, so no caller gets the
  // registry half seeded and seeding_ needs no lock here. The seeding code must use the reference
  // it is given: calling default_instance() from it would re-enter this initialisation.
  static OperatorRegistry& instance = []() -> OperatorRegistry& {
    static OperatorRegistry registry;
    registry.seeding_ = true;
    register_built_ins(registry);
    registry.seeding_ = false;
    return registry;
  }();
  return instance;
}

// Called with mu_ held, as it reads and changes provisional_.
void OperatorRegistry::note_replaced_(const char* kind, const std::string& type, const void* old_entry,
                                      const void* new_entry) {
  if (seeding_) provisional_.insert(new_entry);
  // Say A is seeded, then B replaces A and C replaces B. Erasing A succeeds, so the first step is
  // silent; B is not in the set, so the second is logged. Erasing also matters because a later
  // entry may reuse a freed address.
  if (old_entry == nullptr || provisional_.erase(old_entry) > 0) return;
  log::info("registry.replace", std::string("a ") + kind + " factory for '" + type +
                                    "' was already registered and has been REPLACED; latest registration wins");
}

void OperatorRegistry::register_source(std::string type, SourceFactory factory) {
  std::lock_guard lock(mu_);
  // The tuple copies the key strings before put moves the factory's contents; a tuple of
  // references would see them emptied. std::move itself only casts, and type stays intact for the
  // note.
  const auto [old, now] = put(sources_, std::tuple(type, factory.out_channel), std::move(factory));
  note_replaced_("source", type, old, now);
}

void OperatorRegistry::register_operator(std::string type, OperatorFactory factory) {
  std::lock_guard lock(mu_);
  const auto [old, now] =
      put(operators_, std::tuple(type, factory.in_channel, factory.out_channel), std::move(factory));
  note_replaced_("operator", type, old, now);
}

void OperatorRegistry::register_sink(std::string type, SinkFactory factory) {
  std::lock_guard lock(mu_);
  const auto [old, now] = put(sinks_, std::tuple(type, factory.in_channel), std::move(factory));
  note_replaced_("sink", type, old, now);
}

std::shared_ptr<const SourceFactory> OperatorRegistry::find_source(const std::string& type,
                                                                   const std::string& out) const {
  // The guard ends with each step, so one mutex is held at a time and a child's lock is not kept
  // while its parent is searched.
  for (const auto* r = this; r != nullptr; r = r->parent_) {
    std::lock_guard lock(r->mu_);
    if (auto found = detail::find_entry(r->sources_, std::tie(type, out))) return found;
  }
  return nullptr;
}

std::shared_ptr<const OperatorFactory> OperatorRegistry::find_operator(const std::string& type,
                                                                       const std::string& in,
                                                                       const std::string& out) const {
  for (const auto* r = this; r != nullptr; r = r->parent_) {
    std::lock_guard lock(r->mu_);
    // std::tie builds the key from references, so the lookup key itself copies no strings. A type
    // registered here with other channels does not match this key, and the search goes on in the
    // parent.
    if (auto found = detail::find_entry(r->operators_, std::tie(type, in, out))) return found;
  }
  return nullptr;
}

std::shared_ptr<const SinkFactory> OperatorRegistry::find_sink(const std::string& type,
                                                               const std::string& in) const {
  for (const auto* r = this; r != nullptr; r = r->parent_) {
    std::lock_guard lock(r->mu_);
    if (auto found = detail::find_entry(r->sinks_, std::tie(type, in))) return found;
  }
  return nullptr;
}

// Channels play no part, so true does not promise that a find call succeeds; it separates an
// unknown type from a known one asked for with the wrong channels.
bool OperatorRegistry::knows_type(const std::string& type) const {
  for (const auto* r = this; r != nullptr; r = r->parent_) {
    std::lock_guard lock(r->mu_);
    if (detail::has_type(r->sources_, type) || detail::has_type(r->operators_, type) ||
        detail::has_type(r->sinks_, type)) {
      return true;
    }
  }
  return false;
}

}  // namespace rivul::cluster
