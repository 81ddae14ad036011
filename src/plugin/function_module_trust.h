#pragma once

// Function modules of languages whose loaders run native code are code from
// outside like plugin libraries: the host enables each such language
// (RIVUL_ALLOW_NATIVE_FUNCTION_LANGUAGES, comma-separated names), and every
// module of one must have its SHA-256 on the plugin allow-list
// (RIVUL_PLUGIN_SHA256_ALLOW) before its loader sees it.

#include <cstdint>
#include <set>
#include <span>
#include <string>

#include "plugin/plugin_loader.h"

namespace rivul::plugin {

// The language names of a comma-separated text, blanks trimmed; none for null.
std::set<std::string> native_function_languages_from(const char* text);
// From the environment, read once per process.
const std::set<std::string>& process_native_function_languages();

// Throws std::runtime_error naming the function when the language runs native
// code and the host has not enabled it, or when a module of such a language
// is not on the allow-list. Other languages pass unchecked.
void check_function_module(const std::string& function, const std::string& language,
                           std::span<const std::uint8_t> module);
void check_function_module(const std::string& function, const std::string& language,
                           std::span<const std::uint8_t> module, const std::set<std::string>& enabled,
                           const cluster::PluginTrustPolicy& trust);

}  // namespace rivul::plugin
