#include "state/state_migration.h"

#include <stdexcept>
#include <string>

#include "state/state_backend.h"

namespace rivul {

StateMigrationRegistry& StateMigrationRegistry::global() {
  static StateMigrationRegistry registry;
  return registry;
}

bool StateMigrationRegistry::has_path(std::string_view, std::uint32_t from_version, std::uint32_t to_version) const {
  return from_version == to_version;
}

void migrate_restored_state(StateBackend& backend, const StateVersionMap& declared,
                            const StateMigrationRegistry& registry) {
  const StateVersionMap restored = backend.restored_state_versions();
  const auto entries = declared.entries();
  for (const auto& entry : entries) {
    const std::uint32_t from = restored.get(entry.op_id, entry.state_type).value_or(1);
    if (from == entry.version) continue;
    if (!registry.has_path(entry.state_type, from, entry.version)) {
      throw std::runtime_error("migrate_restored_state: no migration path for op=" + std::to_string(entry.op_id) +
                               " state_type='" + entry.state_type + "' from v" + std::to_string(from) + " to v" +
                               std::to_string(entry.version));
    }
  }
  StateVersionMap merged = restored;
  for (const auto& entry : entries) merged.set(entry.op_id, entry.state_type, entry.version, entry.slot);
  backend.set_state_versions(std::move(merged));
}

}  // namespace rivul
