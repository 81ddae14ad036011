#include "plugin/plugin_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "cluster/built_in_factories.h"
#include "core/private_files.h"
#include "core/sha256.h"
#include "plugin/abi_version.h"
#include "plugin/plugin.h"

namespace rivul::cluster {

namespace {

constexpr std::size_t kHookErrorBytes = 1024;

// The loader whose lock this thread holds: a register hook that calls back
// into its loader gets an error instead of blocking for ever.
thread_local const PluginLoader* t_loader_held = nullptr;

class HeldMarker {
 public:
  explicit HeldMarker(const PluginLoader* loader) : previous_(t_loader_held) { t_loader_held = loader; }
  ~HeldMarker() { t_loader_held = previous_; }
  HeldMarker(const HeldMarker&) = delete;
  HeldMarker& operator=(const HeldMarker&) = delete;

 private:
  const PluginLoader* previous_;
};

PluginLoadResult failed(PluginLoadFailure failure, std::string error) {
  PluginLoadResult result;
  result.failure = failure;
  result.error = std::move(error);
  return result;
}

std::string text_of(const char* text) { return text == nullptr ? std::string() : std::string(text); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <typename Fn>
Fn symbol(void* handle, const char* name) {
  return reinterpret_cast<Fn>(::dlsym(handle, name));
}

// Checked library bytes in a sealed in-memory file: dlopen maps them through
// /proc/self/fd, so what runs is exactly what was checked. The descriptor of a
// library that stays loaded is kept open for good (the library is never
// closed either): the loader matches loaded libraries by path name, so the
// number must never name another file.
class SealedImage {
 public:
  static std::optional<SealedImage> of(std::span<const std::byte> bytes, std::string& why) {
    // Asks for an executable file where the kernel makes in-memory files
    // non-executable by default; older kernels know no such flag.
    constexpr unsigned kExecutable = 0x0010U;  // MFD_EXEC, missing from older headers
    int fd = ::memfd_create("rivul-plugin", MFD_CLOEXEC | MFD_ALLOW_SEALING | kExecutable);
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create("rivul-plugin", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
      why = std::strerror(errno);
      return std::nullopt;
    }
    SealedImage image(fd);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        why = std::strerror(n < 0 ? errno : EIO);
        return std::nullopt;
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
      why = std::strerror(errno);
      return std::nullopt;
    }
    return image;
  }
  SealedImage(SealedImage&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SealedImage& operator=(SealedImage&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~SealedImage() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }
  // The library opened from it stays loaded: so does the descriptor.
  void keep() noexcept { fd_ = -1; }

 private:
  explicit SealedImage(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

PluginTrustPolicy PluginTrustPolicy::from_settings(const char* client_plugins, const char* sha256_allow_list) {
  PluginTrustPolicy policy;
  policy.client_plugins = client_plugins != nullptr && std::strcmp(client_plugins, "1") == 0;
  if (sha256_allow_list == nullptr) return policy;
  std::string_view rest(sha256_allow_list);
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string digest(trim(rest.substr(0, comma)));
    for (char& c : digest) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!digest.empty()) policy.allowed_sha256.insert(std::move(digest));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return policy;
}

const PluginTrustPolicy& PluginTrustPolicy::process() {
  static const PluginTrustPolicy policy =
      from_settings(std::getenv("RIVUL_ALLOW_CLIENT_PLUGINS"), std::getenv("RIVUL_PLUGIN_SHA256_ALLOW"));
  return policy;
}

PluginLoader::PluginLoader() : PluginLoader(PluginTrustPolicy::process()) {}

PluginLoader::PluginLoader(PluginTrustPolicy policy) : policy_(std::move(policy)) {}

PluginLoader& PluginLoader::default_instance() {
  static PluginLoader loader;
  return loader;
}

bool PluginLoader::held_by_this_thread_() const noexcept { return t_loader_held == this; }

PluginLoadResult PluginLoader::load_into(const std::string& path, plugin::PluginRegistry& registry) {
  if (held_by_this_thread_()) {
    return failed(PluginLoadFailure::open_failed,
                  "plugin loader: '" + path + "' was asked for by a plugin's register hook; a hook may not load "
                                              "plugins");
  }
  ensure_built_ins_registered();
  std::lock_guard lock(mutex_);
  HeldMarker held(this);
  return load_locked_(path, registry, {});
}

PluginLoadResult PluginLoader::load_sent_into(const PluginBinary& binary, plugin::PluginRegistry& registry,
                                              const std::string& cache_dir_override) {
  if (!policy_.client_plugins) {
    return failed(PluginLoadFailure::not_allowed,
                  "plugin refused before loading: this host does not load plugins sent by clients (the host turns "
                  "them on with RIVUL_ALLOW_CLIENT_PLUGINS=1 and lists their SHA-256 digests in "
                  "RIVUL_PLUGIN_SHA256_ALLOW)");
  }
  const std::string digest = sha256_hex(binary.bytes);
  if (!policy_.allowed_sha256.contains(digest)) {
    return failed(PluginLoadFailure::not_allowed, "plugin refused before loading: its SHA-256 " + digest +
                                                      " is not on the host's allow-list (RIVUL_PLUGIN_SHA256_ALLOW)");
  }
  if (held_by_this_thread_()) {
    return failed(PluginLoadFailure::open_failed,
                  "plugin loader: '" + binary.name + "' was asked for by a plugin's register hook; a hook may not "
                                                     "load plugins");
  }
  const std::string path = write_plugin_to_cache(binary, cache_dir_override);
  ensure_built_ins_registered();
  std::lock_guard lock(mutex_);
  HeldMarker held(this);
  return load_locked_(path, registry, digest);
}

PluginLoadResult PluginLoader::load_locked_(const std::string& path, plugin::PluginRegistry& registry,
                                            const std::string& required_sha256) {
  LoadedPlugin loaded;
  if (auto kept = libraries_.find(path); kept != libraries_.end()) {
    loaded = kept->second;
  } else {
    // With an allow-list (or a digest the bytes must have), the bytes are
    // read and checked before dlopen runs any of the library's code, and
    // what is opened is those very bytes, sealed in memory: nothing renamed
    // over or written into the file after the check can run.
    std::optional<SealedImage> image;
    std::string digest;
    if (!required_sha256.empty() || !policy_.allowed_sha256.empty()) {
      const auto bytes = read_regular_file(path, required_sha256.empty());
      if (!bytes) {
        return failed(PluginLoadFailure::open_failed,
                      "plugin refused before loading: cannot read " + path + ": " + std::strerror(errno));
      }
      digest = sha256_hex(*bytes);
      if (!required_sha256.empty() && digest != required_sha256) {
        return failed(PluginLoadFailure::not_allowed, "plugin refused before loading: the bytes read back from " +
                                                          path + " have SHA-256 " + digest + ", not " +
                                                          required_sha256);
      }
      if (!policy_.allowed_sha256.contains(digest)) {
        return failed(PluginLoadFailure::not_allowed, "plugin refused before loading: the SHA-256 " + digest +
                                                          " of " + path +
                                                          " is not on the host's allow-list (RIVUL_PLUGIN_SHA256_ALLOW)");
      }
      // The same bytes under another path are the library already open.
      if (auto same = opened_by_digest_.find(digest); same != opened_by_digest_.end()) {
        loaded = same->second;
        loaded.path = path;
        libraries_.emplace(path, loaded);
        return register_locked_(std::move(loaded), registry);
      }
      std::string why;
      image = SealedImage::of(*bytes, why);
      if (!image) {
        return failed(PluginLoadFailure::open_failed,
                      "plugin refused before loading: no sealed copy of " + path + ": " + why);
      }
    }
    const std::string open_path = image ? image->path() : path;

    void* handle = ::dlopen(open_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      return failed(PluginLoadFailure::open_failed,
                    "dlopen failed: " + std::string(why != nullptr ? why : "(no dl error)"));
    }
    const auto fingerprint_fn = symbol<rivul_plugin_text_fn>(handle, "rivul_plugin_abi_fingerprint");
    const auto abi_version_fn = symbol<rivul_plugin_abi_version_fn>(handle, "rivul_plugin_abi_version");
    const auto toolchain_fn = symbol<rivul_plugin_text_fn>(handle, "rivul_plugin_toolchain");
    const auto manifest_fn = symbol<rivul_plugin_text_fn>(handle, "rivul_plugin_abi_manifest");
    const auto hash_fn = symbol<rivul_plugin_text_fn>(handle, "rivul_plugin_abi_hash");
    const auto triple_fn = symbol<rivul_plugin_text_fn>(handle, "rivul_plugin_target_triple");
    const auto metadata_fn = symbol<rivul_plugin_metadata_fn>(handle, "rivul_plugin_metadata");
    const auto register_fn = symbol<rivul_plugin_register_fn>(handle, "rivul_plugin_register");
    const std::pair<const char*, bool> required[] = {{"rivul_plugin_abi_hash", hash_fn != nullptr},
                                                     {"rivul_plugin_target_triple", triple_fn != nullptr},
                                                     {"rivul_plugin_metadata", metadata_fn != nullptr},
                                                     {"rivul_plugin_register", register_fn != nullptr}};
    for (const auto& [name, present] : required) {
      if (!present) {
        ::dlclose(handle);
        return failed(PluginLoadFailure::missing_symbol, "plugin missing " + std::string(name) + " symbol");
      }
    }

    AbiCheckInput check;
    check.plugin_abi_hash = text_of(hash_fn());
    if (fingerprint_fn != nullptr) check.plugin_fingerprint = text_of(fingerprint_fn());
    check.plugin_target_triple = text_of(triple_fn());
    const char* toolchain = toolchain_fn != nullptr ? toolchain_fn() : nullptr;
    check.plugin_toolchain = text_of(toolchain);
    if (manifest_fn != nullptr) check.plugin_manifest = text_of(manifest_fn());
    check.strict = strict_plugin_abi_enabled();
    check.has_fingerprint = fingerprint_fn != nullptr;
    check.has_toolchain = toolchain != nullptr;
    check.cluster_fingerprint = cluster_abi_fingerprint();
    check.cluster_abi_hash = cluster_abi_hash();
    check.cluster_target_triple = cluster_target_triple();
    check.cluster_toolchain = cluster_toolchain();
    check.cluster_manifest = cluster_abi_manifest();
    AbiCheckResult verdict = check_plugin_abi(check);
    if (!verdict.message.empty()) {
      ::dlclose(handle);
      return failed(verdict.failure, std::move(verdict.message));
    }

    const PluginMetadata* metadata = metadata_fn();
    if (metadata == nullptr) {
      ::dlclose(handle);
      return failed(PluginLoadFailure::null_metadata, "plugin returned null metadata");
    }
    loaded.path = path;
    loaded.name = text_of(metadata->name);
    loaded.version = text_of(metadata->version);
    loaded.abi_fingerprint = std::move(check.plugin_fingerprint);
    loaded.abi_hash = std::move(check.plugin_abi_hash);
    loaded.target_triple = std::move(check.plugin_target_triple);
    loaded.toolchain = std::move(check.plugin_toolchain);
    loaded.abi_version = abi_version_fn != nullptr ? abi_version_fn() : 0;
    // Never closed: what the hook registers keeps pointing into the library.
    loaded.handle = std::shared_ptr<void>(handle, [](void*) {});
    loaded.raw_handle = handle;
    if (image) image->keep();
    libraries_.emplace(path, loaded);
    if (!digest.empty()) opened_by_digest_.emplace(digest, loaded);
  }
  return register_locked_(std::move(loaded), registry);
}

PluginLoadResult PluginLoader::register_locked_(LoadedPlugin loaded, plugin::PluginRegistry& registry) {
  const auto register_fn = symbol<rivul_plugin_register_fn>(loaded.raw_handle, "rivul_plugin_register");
  std::vector<char> error(kHookErrorBytes, '\0');
  const int rc = register_fn(&registry, error.data(), error.size());
  if (rc != 0) {
    return failed(PluginLoadFailure::register_failed,
                  "plugin register hook failed (rc=" + std::to_string(rc) +
                      "): " + std::string(error.data(), ::strnlen(error.data(), error.size())));
  }
  PluginLoadResult result;
  result.ok = true;
  result.plugin = std::move(loaded);
  return result;
}

PluginLoadResult PluginLoader::load(const std::string& path) {
  if (held_by_this_thread_()) {
    return failed(PluginLoadFailure::open_failed,
                  "plugin loader: '" + path + "' was asked for by a plugin's register hook; a hook may not load "
                                              "plugins");
  }
  {
    std::lock_guard lock(mutex_);
    if (auto it = loaded_.find(path); it != loaded_.end()) {
      PluginLoadResult result;
      result.ok = true;
      result.plugin = it->second;
      return result;
    }
  }
  plugin::PluginRegistry registry;
  PluginLoadResult result = load_into(path, registry);
  if (result.ok) {
    std::lock_guard lock(mutex_);
    loaded_.insert_or_assign(path, result.plugin);
  }
  return result;
}

const LoadedPlugin* PluginLoader::find(const std::string& path) const {
  // From inside a hook this thread already holds the lock.
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!held_by_this_thread_()) lock.lock();
  auto it = loaded_.find(path);
  return it == loaded_.end() ? nullptr : &it->second;
}

}  // namespace rivul::cluster
