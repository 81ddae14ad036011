#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state/schema_version.h"
#include "state/state_migration.h"

namespace rivul {

class StateBackend;

// A state type whose restored version cannot be brought to the declared one.
struct StateIncompatibility {
  std::uint64_t op_id = 0;
  std::string state_type;
  std::uint32_t from_version = 1;  // 1 when the restored state does not list it
  std::uint32_t to_version = 1;

  bool operator==(const StateIncompatibility&) const = default;
};

// A slot whose stored shape changed without a version change to account for it.
struct StateFingerprintMismatch {
  std::uint64_t op_id = 0;
  std::string slot;
  std::uint64_t stored = 0;
  std::uint64_t declared = 0;

  bool operator==(const StateFingerprintMismatch&) const = default;
};

// Declared entries in entry order whose restored version (1 when absent)
// differs and has no path in the registry.
std::vector<StateIncompatibility> check_restore_compatibility(const StateVersionMap& restored,
                                                              const StateVersionMap& declared,
                                                              const StateMigrationRegistry& registry);

// Declared fingerprints that differ from stored ones, unless a declared
// version of the same operator with that slot or without a slot changed.
std::vector<StateFingerprintMismatch> check_fingerprint_compatibility(const StateFingerprintMap& stored,
                                                                      const StateFingerprintMap& declared,
                                                                      const StateVersionMap& stored_versions,
                                                                      const StateVersionMap& declared_versions);

// Rewrites the restored keyed values of every declared state type whose
// version changed (the keys of its slot, or every keyed key of the operator
// when it has no slot; operator state, the 0xFF keys, never), clears the
// slot's stored fingerprint, and installs the merged versions last. Throws
// std::runtime_error "migrate_restored_state: no migration path for op=..."
// before touching the state of an entry the registry cannot migrate.
void migrate_restored_state(StateBackend& backend, const StateVersionMap& declared,
                            const StateMigrationRegistry& registry);

// Lines "op|state_type|from|to", and "op|slot|stored|declared" with 16 hex
// digits per fingerprint, joined by LF.
std::string pack_incompatibilities(const std::vector<StateIncompatibility>& items);
std::vector<StateIncompatibility> unpack_incompatibilities(std::string_view text);
std::string pack_fingerprint_mismatches(const std::vector<StateFingerprintMismatch>& items);
std::vector<StateFingerprintMismatch> unpack_fingerprint_mismatches(std::string_view text);

}  // namespace rivul
