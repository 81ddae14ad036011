// One source for the plugin libraries that break a rule of the plugin ABI:
// each target of the test tree defines which rule.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugin/abi_version.h"
#include "plugin/plugin_loader.h"
#include "rivul_abi_facts.h"

#ifdef PLUGIN_NO_SYMBOLS

RIVUL_PLUGIN_EXPORT int not_a_plugin() { return 0; }

#else

#ifdef PLUGIN_CONSTRUCTOR_MARK
// Runs when the library is opened, before any check could: proof that a
// refused library was never opened.
__attribute__((constructor)) static void mark_opened() {
  if (const char* path = std::getenv("RIVUL_TEST_PLUGIN_MARK")) {
    if (std::FILE* f = std::fopen(path, "w")) {
      std::fputs("opened\n", f);
      std::fclose(f);
    }
  }
}
#endif

#ifndef PLUGIN_COMMIT
#define PLUGIN_COMMIT RIVUL_ABI_COMMIT
#endif
#ifndef PLUGIN_TOOLCHAIN
#define PLUGIN_TOOLCHAIN RIVUL_ABI_TOOLCHAIN
#endif

RIVUL_PLUGIN_EXPORT const char* rivul_plugin_abi_hash() { return PLUGIN_COMMIT; }
RIVUL_PLUGIN_EXPORT const char* rivul_plugin_target_triple() { return RIVUL_ABI_TARGET_TRIPLE; }
RIVUL_PLUGIN_EXPORT const char* rivul_plugin_toolchain() { return PLUGIN_TOOLCHAIN; }

#ifndef PLUGIN_LEGACY
RIVUL_PLUGIN_EXPORT const char* rivul_plugin_abi_fingerprint() {
#ifdef PLUGIN_OTHER_SURFACE
  return "0000000000000000000000000000000000000000000000000000000000000000";
#else
  return RIVUL_ABI_FINGERPRINT;
#endif
}
#endif

RIVUL_PLUGIN_EXPORT const char* rivul_plugin_abi_manifest() {
#ifdef PLUGIN_OTHER_SURFACE
  // Built against a codec header of other content, before the ABI check header existed.
  static const std::string manifest = [] {
    std::string text = RIVUL_ABI_MANIFEST;
    const std::string codec = "include/rivul/core/codec.h=";
    const std::size_t at = text.find(codec);
    if (at != std::string::npos) text.replace(at + codec.size(), 64, std::string(64, '0'));
    const std::string abi = "include/rivul/plugin/abi_version.h=";
    const std::size_t line = text.find(abi);
    if (line != std::string::npos) text.erase(line, text.find('\n', line) + 1 - line);
    return text;
  }();
  return manifest.c_str();
#else
  return RIVUL_ABI_MANIFEST;
#endif
}

#ifndef PLUGIN_NO_ABI_VERSION
RIVUL_PLUGIN_EXPORT int rivul_plugin_abi_version() { return RIVUL_ABI_VERSION; }
#endif

RIVUL_PLUGIN_EXPORT const rivul::cluster::PluginMetadata* rivul_plugin_metadata() {
#ifdef PLUGIN_NULL_METADATA
  return nullptr;
#else
  static const rivul::cluster::PluginMetadata metadata{PLUGIN_NAME, "0.1.0"};
  return &metadata;
#endif
}

// How often the hook succeeded; the tests look it up by name.
static int hook_calls = 0;
RIVUL_PLUGIN_EXPORT int test_plugin_hook_calls() { return hook_calls; }

#ifndef PLUGIN_NO_REGISTER
RIVUL_PLUGIN_EXPORT int rivul_plugin_register(rivul::plugin::PluginRegistry*, char* error, std::size_t error_len) {
#if defined(PLUGIN_HOOK_SEQUENCE)
  // Fails three times in three ways, then succeeds.
  static int calls = 0;
  switch (++calls) {
    case 1:
      std::snprintf(error, error_len, "%s", "sensor bus unavailable");
      return 3;
    case 2:
      return -1;
    case 3:
      std::memset(error, 'x', error_len);
      return 5;
    default:
      return 0;
  }
#elif defined(PLUGIN_HOOK_REENTRANT)
  // Asks the loader that runs this hook for another plugin.
  const auto result = rivul::cluster::PluginLoader::default_instance().load("another-plugin.so");
  std::snprintf(error, error_len, "%s", result.error.c_str());
  return result.ok ? 0 : 9;
#else
  (void)error;
  (void)error_len;
  ++hook_calls;
  return 0;
#endif
}
#endif

#endif
