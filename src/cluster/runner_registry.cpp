/*
 * Keeps subtask runners in five maps, one per kind, keyed by type name and channel names, and
 * looks them up through a chain of parent registries. Registration writes only to the registry it
 * is called on, while lookups and type checks start there and walk towards the root, so a nearer
 * entry hides a parent's. Each registry's mutex guards its own maps. The parent is a raw pointer,
 * so it must outlive the registries that refer to it.
 */
#include "cluster/runner_registry.h"

#include <utility>

#include "cluster/registry_detail.h"

namespace rivul::cluster {

// Built on first use; the language makes that initialization happen once even when threads race
// for it.
RunnerRegistry& RunnerRegistry::default_instance() {
  static RunnerRegistry instance;
  return instance;
}

// The member pointer picks which map to search, so one walk serves all five kinds. The key may be
// a tuple of references, which the maps' transparent comparator accepts without copying strings.
template <typename Member, typename Key>
RunnerRegistry::Entry RunnerRegistry::find_(Member member, const Key& key) const {
  for (const auto* r = this; r != nullptr; r = r->parent_) {
    // Scoped to one iteration: a registry's lock is released before its parent's is taken, so no
    // two are held together.
    std::lock_guard lock(r->mu_);
    // The shared pointer is copied under the lock, so the caller can run the runner unlocked and
    // keeps it alive even if it is replaced meanwhile.
    if (auto found = detail::find_entry(r->*member, key)) return found;
  }
  return nullptr;
}

template <typename Member>
bool RunnerRegistry::has_type_(Member member, const std::string& type) const {
  for (const auto* r = this; r != nullptr; r = r->parent_) {
    std::lock_guard lock(r->mu_);
    if (detail::has_type(r->*member, type)) return true;
  }
  return false;
}

// Registering the same key again replaces the runner silently, since the result of put_entry is
// not used; the other register methods behave alike.
void RunnerRegistry::register_source(std::string type, std::string out, SubtaskRunner runner) {
  std::lock_guard lock(mu_);
  detail::put_entry(sources_, Key2(std::move(type), std::move(out)), std::move(runner));
}

void RunnerRegistry::register_operator(std::string type, std::string in, std::string out, SubtaskRunner runner) {
  std::lock_guard lock(mu_);
  detail::put_entry(operators_, Key3(std::move(type), std::move(in), std::move(out)), std::move(runner));
}

void RunnerRegistry::register_sink(std::string type, std::string in, SubtaskRunner runner) {
  std::lock_guard lock(mu_);
  detail::put_entry(sinks_, Key2(std::move(type), std::move(in)), std::move(runner));
}

// Left and right stay in the order given, unlike a co-operator's inputs, so a join must be looked
// up with the same sides.
void RunnerRegistry::register_join(std::string type, std::string left, std::string right, std::string out,
                                   SubtaskRunner runner) {
  std::lock_guard lock(mu_);
  detail::put_entry(joins_, Key4(std::move(type), std::move(left), std::move(right), std::move(out)),
                    std::move(runner));
}

void RunnerRegistry::register_co_operator(std::string type, std::string first, std::string second,
                                          std::string out, SubtaskRunner runner) {
  // Must happen before the key is built: inputs "string", "int64" are stored as "int64", "string",
  // the order the lookup also produces.
  if (second < first) std::swap(first, second);
  std::lock_guard lock(mu_);
  detail::put_entry(co_operators_, Key4(std::move(type), std::move(first), std::move(second), std::move(out)),
                    std::move(runner));
}

std::shared_ptr<const SubtaskRunner> RunnerRegistry::find_source(const std::string& type,
                                                                 const std::string& out) const {
  return find_(&RunnerRegistry::sources_, std::tie(type, out));
}

std::shared_ptr<const SubtaskRunner> RunnerRegistry::find_operator(const std::string& type, const std::string& in,
                                                                   const std::string& out) const {
  return find_(&RunnerRegistry::operators_, std::tie(type, in, out));
}

std::shared_ptr<const SubtaskRunner> RunnerRegistry::find_sink(const std::string& type,
                                                               const std::string& in) const {
  return find_(&RunnerRegistry::sinks_, std::tie(type, in));
}

std::shared_ptr<const SubtaskRunner> RunnerRegistry::find_join(const std::string& type, const std::string& left,
                                                               const std::string& right,
                                                               const std::string& out) const {
  return find_(&RunnerRegistry::joins_, std::tie(type, left, right, out));
}

std::shared_ptr<const SubtaskRunner> RunnerRegistry::find_co_operator(const std::string& type,
                                                                      const std::string& first,
                                                                      const std::string& second,
                                                                      const std::string& out) const {
  // Applies the ordering used at registration, but by choosing references, so the caller's strings
  // are neither copied nor changed.
  const bool swapped = second < first;
  return find_(&RunnerRegistry::co_operators_,
               std::tie(type, swapped ? second : first, swapped ? first : second, out));
}

bool RunnerRegistry::has_join_for_type(const std::string& type) const {
  return has_type_(&RunnerRegistry::joins_, type);
}

bool RunnerRegistry::has_co_operator_for_type(const std::string& type) const {
  return has_type_(&RunnerRegistry::co_operators_, type);
}

// Each map is checked under its own locking, so the answer is not one snapshot: a registration
// running at the same time may or may not be seen.
bool RunnerRegistry::knows_type(const std::string& type) const {
  return has_type_(&RunnerRegistry::sources_, type) || has_type_(&RunnerRegistry::operators_, type) ||
         has_type_(&RunnerRegistry::sinks_, type) || has_type_(&RunnerRegistry::joins_, type) ||
         has_type_(&RunnerRegistry::co_operators_, type);
}

}  // namespace rivul::cluster
