#pragma once

#include <cstdint>
#include <string_view>

#include "state/schema_version.h"

namespace rivul {

class StateBackend;

// The process-wide catalogue of migrations between state schema versions.
// Registration of migration functions comes with state evolution; until then
// only an unchanged version has a path.
class StateMigrationRegistry {
 public:
  static StateMigrationRegistry& global();

  bool has_path(std::string_view state_type, std::uint32_t from_version, std::uint32_t to_version) const;
};

// Brings restored state to the versions the job declares, then hands the
// merged versions to the backend. Throws std::runtime_error "migrate_restored_state:
// no migration path for op=..." for a declared version the registry cannot reach.
void migrate_restored_state(StateBackend& backend, const StateVersionMap& declared,
                            const StateMigrationRegistry& registry);

}  // namespace rivul
