/*
 * Holds one shared map of resolvers by name; registering and lookup lock the same mutex.
 */
#include "connectors/txn_resume_registry.h"

namespace rivul::connectors {

TxnResumeRegistry& TxnResumeRegistry::instance() {
  // A function-local static is built once, on the first call, even when threads race.
  static TxnResumeRegistry registry;
  return registry;
}

void TxnResumeRegistry::register_resolver(const std::string& name, InDoubtResolver resolver) {
  std::lock_guard lock(mutex_);
  resolvers_[name] = std::move(resolver);
}

std::optional<InDoubtResolver> TxnResumeRegistry::find(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto it = resolvers_.find(name);
  if (it == resolvers_.end()) return std::nullopt;
  return it->second;
}

}  // namespace rivul::connectors
