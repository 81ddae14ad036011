/*
 * Compares the build facts a plugin reports with the engine's own and words the refusal when they
 * differ. check_plugin_abi works only on the strings and flags of its input, so the caller
 * supplies the engine's facts and the strict flag. It returns at the first difference, so a
 * message speaks of one kind of mismatch even when several exist. On a fingerprint mismatch it has
 * summarise_manifest_diff parse both manifests into sorted maps and name the headers behind it.
 */
#include "plugin/abi_surface.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include "plugin/abi_version.h"
#include "rivul_abi_facts.h"

namespace rivul::cluster {

namespace {

// Keeps an empty plugin value visible in a refusal message: it reads '(none)' instead of a pair of
// empty quotes.
std::string or_none(const std::string& text) { return text.empty() ? "(none)" : text; }

// Path → digest; lines without '=' or starting with it are skipped, and the
// first line of a path wins. Nothing is trimmed: a carriage return stays in
// the digest.
std::map<std::string, std::string> parse_manifest(const std::string& manifest) {
  std::map<std::string, std::string> entries;
  std::string_view rest(manifest);
  while (!rest.empty()) {
    // Without a final newline `end` is npos: substr then takes all that remains, and `rest` is
    // emptied so that the loop ends.
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    entries.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return entries;
}

}  // namespace

const char* cluster_abi_fingerprint() { return RIVUL_ABI_FINGERPRINT; }
const char* cluster_abi_hash() { return RIVUL_ABI_COMMIT; }
const char* cluster_target_triple() { return RIVUL_ABI_TARGET_TRIPLE; }
const char* cluster_toolchain() { return RIVUL_ABI_TOOLCHAIN; }
const char* cluster_abi_manifest() { return RIVUL_ABI_MANIFEST; }

bool strict_plugin_abi_enabled() {
  const char* value = std::getenv("RIVUL_STRICT_PLUGIN_ABI");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

std::string summarise_manifest_diff(const std::string& plugin_manifest, const std::string& cluster_manifest,
                                    std::size_t limit) {
  if (plugin_manifest.empty() || cluster_manifest.empty() || plugin_manifest == cluster_manifest) return {};
  const auto plugin = parse_manifest(plugin_manifest);
  const auto cluster = parse_manifest(cluster_manifest);
  std::size_t total = 0;
  std::size_t listed = 0;
  std::string list;
  // Counts every difference but spells out only the first `limit`, so that the summary can tell
  // how many were left out: seven differences with a limit of 5 end in " and 2 more".
  const auto note = [&](const std::string& path, const char* kind) {
    ++total;
    if (listed >= limit) return;
    if (listed > 0) list += ", ";
    list += path + " (" + kind + ")";
    ++listed;
  };
  for (const auto& [path, digest] : plugin) {
    const auto it = cluster.find(path);
    if (it == cluster.end()) {
      note(path, "only in plugin");
    } else if (it->second != digest) {
      note(path, "changed");
    }
  }
  // Headers the plugin lacks are noted last, so they are the first to fall past the limit.
  for (const auto& [path, digest] : cluster) {
    if (!plugin.contains(path)) note(path, "only in cluster");
  }
  if (total == 0) return {};
  std::string summary = "differing surface headers: " + list;
  if (total > listed) summary += " and " + std::to_string(total - listed) + " more";
  return summary;
}

AbiCheckResult check_plugin_abi(const AbiCheckInput& in) {
  // Strict mode ignores any fingerprint and demands equal commit hashes; a plugin without a
  // fingerprint is held to the same rule. Otherwise a differing commit alone refuses nothing, and
  // the hashes only appear in the message.
  if (in.strict || !in.has_fingerprint) {
    if (in.plugin_abi_hash != in.cluster_abi_hash) {
      const char* reason = in.strict ? "strict mode" : "legacy plugin (no ABI-fingerprint symbol)";
      return {"plugin ABI hash mismatch (" + std::string(reason) + "): plugin reports '" +
                  or_none(in.plugin_abi_hash) + "', cluster expects '" + in.cluster_abi_hash + "'",
              PluginLoadFailure::abi_mismatch};
    }
  } else if (in.plugin_fingerprint != in.cluster_fingerprint) {
    std::string message = "plugin ABI fingerprint mismatch: plugin '" + or_none(in.plugin_fingerprint) +
                          "', cluster '" + in.cluster_fingerprint +
                          "' (the declared extension surface differs; rebuild the plugin against this release). "
                          "plugin commit '" +
                          or_none(in.plugin_abi_hash) + "', cluster commit '" + in.cluster_abi_hash + "'";
    // An empty diff must mean equal headers here. summarise_manifest_diff also returns empty when
    // a manifest is empty, so without this test a plugin with no manifest would be told that its
    // headers are identical.
    if (!in.plugin_manifest.empty() && !in.cluster_manifest.empty()) {
      const std::string diff = summarise_manifest_diff(in.plugin_manifest, in.cluster_manifest, 5);
      message += diff.empty() ? ". The declared surface headers are identical; the difference is in the ABI-relevant "
                                "build options, the pinned Arrow version or RIVUL_ABI_VERSION"
                              : ". " + diff;
    }
    return {std::move(message), PluginLoadFailure::abi_mismatch};
  }
  if (in.plugin_target_triple != in.cluster_target_triple) {
    return {"plugin target-triple mismatch: plugin reports '" + or_none(in.plugin_target_triple) +
                "', cluster expects '" + in.cluster_target_triple + "'",
            PluginLoadFailure::triple_mismatch};
  }
  // A plugin that declares no toolchain skips this comparison; one that declares an empty string
  // does not.
  if (in.has_toolchain && in.plugin_toolchain != in.cluster_toolchain) {
    return {"plugin toolchain mismatch: plugin built with '" + in.plugin_toolchain + "', cluster built with '" +
                in.cluster_toolchain +
                "' (the standard library, dual-ABI choice or sanitizer instrumentation differs; rebuild the plugin "
                "with the cluster's toolchain)",
            PluginLoadFailure::toolchain_mismatch};
  }
  return {};
}

}  // namespace rivul::cluster
