#pragma once

// Whether a plugin library was built for this engine: the engine's own build
// facts, and the comparison that refuses a plugin built against other
// headers, for another target or with another toolchain, with the reason.
// The loader runs it on every library it opens; a coordinator runs it on the
// facts a client declares.

#include <cstddef>
#include <cstdint>
#include <string>

namespace rivul::cluster {

// Why a plugin did not load. abi_mismatch, triple_mismatch and
// toolchain_mismatch are the refusals of the ABI check proper; not_allowed is
// a library refused by the host's trust policy before it was opened.
enum class PluginLoadFailure : std::uint8_t {
  none = 0,
  open_failed = 1,
  missing_symbol = 2,
  abi_mismatch = 3,
  triple_mismatch = 4,
  toolchain_mismatch = 5,
  null_metadata = 6,
  register_failed = 7,
  not_allowed = 8,
};

// The engine's build facts, compiled into the library.
// 64 lowercase hex digits over the surface manifest and the ABI-relevant build options.
const char* cluster_abi_fingerprint();
// The build commit: 40 lowercase hex digits.
const char* cluster_abi_hash();
// Operating system and architecture, lower case, joined by '-'.
const char* cluster_target_triple();
// The standard library (and sanitizer) the library was built with.
const char* cluster_toolchain();
// "include/rivul/<dir>/<header>=<sha256>\n" per header, sorted by path.
const char* cluster_abi_manifest();

// RIVUL_STRICT_PLUGIN_ABI is exactly "1"; read on every call.
bool strict_plugin_abi_enabled();

struct AbiCheckInput {
  bool strict = false;
  bool has_fingerprint = false;
  std::string plugin_fingerprint;
  std::string cluster_fingerprint;
  std::string plugin_abi_hash;
  std::string cluster_abi_hash;
  std::string plugin_target_triple;
  std::string cluster_target_triple;
  bool has_toolchain = false;
  std::string plugin_toolchain;
  std::string cluster_toolchain;
  std::string plugin_manifest;
  std::string cluster_manifest;  // empty: no list of differing headers
};

struct AbiCheckResult {
  std::string message;  // empty when the plugin is compatible
  PluginLoadFailure failure = PluginLoadFailure::none;
};

// Build identity, then target, then toolchain; the first difference decides.
AbiCheckResult check_plugin_abi(const AbiCheckInput& input);

// "differing surface headers: <path> (<kind>), ..." listing at most `limit`
// differences, with " and N more" for the rest; empty when either manifest
// is empty or they declare the same headers.
std::string summarise_manifest_diff(const std::string& plugin_manifest, const std::string& cluster_manifest,
                                    std::size_t limit);

}  // namespace rivul::cluster
