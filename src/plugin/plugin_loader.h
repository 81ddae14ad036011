#pragma once

// Opens plugin libraries, checks that each was built for this engine and runs
// its register hook against a registration facade. A library that passed the
// checks is never closed: what it registered holds its code.
//
// What may be opened is the host's decision (PluginTrustPolicy): with an
// allow-list of SHA-256 digests, a library's bytes are read and checked before
// dlopen runs any of its code, and the very bytes that were checked are opened.
// Libraries sent by clients load only when the host turned that on and listed
// their digests.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "plugin/abi_surface.h"
#include "plugin/plugin_cache.h"

namespace rivul::plugin {
class PluginRegistry;
}

namespace rivul::cluster {

struct LoadedPlugin {
  std::string path;
  std::string name;
  std::string version;
  std::string abi_fingerprint;
  std::int32_t abi_version = 0;
  std::string abi_hash;
  std::string target_triple;
  std::string toolchain;
  std::shared_ptr<void> handle;  // never closes the library
  void* raw_handle = nullptr;

  bool operator==(const LoadedPlugin&) const = default;
};

struct PluginLoadResult {
  bool ok = false;
  LoadedPlugin plugin;  // default unless ok
  std::string error;
  PluginLoadFailure failure = PluginLoadFailure::none;
};

// Which plugin libraries this host opens, from its engine configuration.
struct PluginTrustPolicy {
  // Libraries sent by clients (with a job) may be loaded at all.
  bool client_plugins = false;
  // SHA-256 digests (lowercase hex) of the libraries that may be opened; when
  // not empty, every library is checked against it before it is opened.
  std::set<std::string> allowed_sha256;

  // From the texts of RIVUL_ALLOW_CLIENT_PLUGINS (exactly "1" turns them on)
  // and RIVUL_PLUGIN_SHA256_ALLOW (comma-separated digests, case and blanks
  // ignored); null texts are unset.
  static PluginTrustPolicy from_settings(const char* client_plugins, const char* sha256_allow_list);
  // From the environment, read once per process.
  static const PluginTrustPolicy& process();
};

class PluginLoader {
 public:
  // With the process's trust policy.
  PluginLoader();
  explicit PluginLoader(PluginTrustPolicy policy);
  PluginLoader(const PluginLoader&) = delete;
  PluginLoader& operator=(const PluginLoader&) = delete;

  static PluginLoader& default_instance();

  // Opens, checks and registers the library the host names by `path`. A
  // library kept from an earlier call only has its hook run again.
  PluginLoadResult load_into(const std::string& path, plugin::PluginRegistry& registry);

  // A library a client sent: refused unless client plugins are on and the
  // SHA-256 of its bytes is on the allow-list; then stored in the plugin
  // cache (under `cache_dir_override`, empty for the process's own), and the
  // stored file is read back, checked again and loaded. The result's path is
  // the cached file. Cache failures throw as write_plugin_to_cache does.
  PluginLoadResult load_sent_into(const PluginBinary& binary, plugin::PluginRegistry& registry,
                                  const std::string& cache_dir_override = {});

  // Loads into the process-wide registries once per path.
  PluginLoadResult load(const std::string& path);
  // The result stored by a successful load of `path`, or null.
  const LoadedPlugin* find(const std::string& path) const;

  const PluginTrustPolicy& policy() const noexcept { return policy_; }

 private:
  // `required_sha256`: the digest the bytes must have (a sent library); empty
  // for a library the host names, which the allow-list decides when set.
  PluginLoadResult load_locked_(const std::string& path, plugin::PluginRegistry& registry,
                                const std::string& required_sha256);
  // Runs the register hook of a kept library.
  PluginLoadResult register_locked_(LoadedPlugin loaded, plugin::PluginRegistry& registry);
  bool held_by_this_thread_() const noexcept;

  const PluginTrustPolicy policy_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, LoadedPlugin> libraries_;
  std::unordered_map<std::string, LoadedPlugin> loaded_;
  // Checked libraries by the SHA-256 of their bytes.
  std::unordered_map<std::string, LoadedPlugin> opened_by_digest_;
};

}  // namespace rivul::cluster
