// A job library that answers the coordinator's restore checks: its job keeps
// state type "counter" of operator 5 at version 2. Built with
// PLUGIN_WITH_MIGRATION it also registers the migration of "counter" from
// version 1, so a checkpoint of version 1 restores.

#include <cstddef>
#include <cstdio>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "plugin/abi_version.h"
#include "plugin/plugin.h"
#include "rivul_abi_facts.h"
#include "state/schema_version.h"
#include "state/state_migration.h"
#include "state/state_migration_on_restore.h"

namespace {

rivul::StateVersionMap declared_versions() {
  rivul::StateVersionMap declared;
  declared.set(5, "counter", 2);
  return declared;
}

// The verdict stays readable after the call returns.
thread_local std::string verdict;

}  // namespace

RIVUL_PLUGIN_DEFINE_BUILD_FACTS()

RIVUL_PLUGIN_EXPORT const rivul::cluster::PluginMetadata* rivul_plugin_metadata() {
  static const rivul::cluster::PluginMetadata metadata{PLUGIN_NAME, "1.0.0"};
  return &metadata;
}

RIVUL_PLUGIN_EXPORT int rivul_plugin_register(rivul::plugin::PluginRegistry*, char* error, std::size_t error_len) {
  try {
#ifdef PLUGIN_WITH_MIGRATION
    rivul::StateMigrationRegistry::global().register_migration(
        "counter", 1, 2, [](std::span<const std::byte> old) { return std::vector<std::byte>(old.begin(), old.end()); });
#endif
    return 0;
  } catch (const std::exception& e) {
    std::snprintf(error, error_len, "%s", e.what());
    return 1;
  }
}

RIVUL_PLUGIN_EXPORT int rivul_job_check_restore_compatibility(const char* stored, const char** text,
                                                             std::size_t* length) {
  verdict = rivul::pack_incompatibilities(rivul::check_restore_compatibility(
      rivul::StateVersionMap::unpack(stored), declared_versions(), rivul::StateMigrationRegistry::global()));
  *text = verdict.c_str();
  *length = verdict.size();
  return 0;
}

RIVUL_PLUGIN_EXPORT int rivul_job_check_restore_fingerprints(const char* stored_fingerprints,
                                                            const char* stored_versions, const char** text,
                                                            std::size_t* length) {
  verdict = rivul::pack_fingerprint_mismatches(rivul::check_fingerprint_compatibility(
      rivul::StateFingerprintMap::unpack(stored_fingerprints), rivul::StateFingerprintMap{},
      rivul::StateVersionMap::unpack(stored_versions), declared_versions()));
  *text = verdict.c_str();
  *length = verdict.size();
  return 0;
}
