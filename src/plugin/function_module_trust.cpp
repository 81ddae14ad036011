/*
 * Decides whether a function's module may go on to its loader, and throws when it may not.
 * Languages that run no native code pass at once; for the others the host must have enabled the
 * language, and a non-empty module must also have its digest on the allow-list. The short overload
 * of check_function_module takes both lists from the process, the long one from its caller.
 */
#include "plugin/function_module_trust.h"

#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "core/sha256.h"
#include "expr/udf_language_registry.h"

namespace rivul::plugin {

// Names keep their case and inner blanks; empty items and repeats vanish, so "a, b ,,a" gives {a,
// b}.
std::set<std::string> native_function_languages_from(const char* text) {
  std::set<std::string> out;
  if (text == nullptr) return out;
  std::string_view rest(text);
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.emplace(item);
    // Tested after the item is stored, so the text behind the last comma still counts.
    if (comma == std::string_view::npos) return out;
    rest.remove_prefix(comma + 1);
  }
}

const std::set<std::string>& process_native_function_languages() {
  // Initialised on the first call, safely even from several threads; a later change of the
  // environment goes unseen.
  static const std::set<std::string> languages =
      native_function_languages_from(std::getenv("RIVUL_ALLOW_NATIVE_FUNCTION_LANGUAGES"));
  return languages;
}

void check_function_module(const std::string& function, const std::string& language,
                           std::span<const std::uint8_t> module) {
  check_function_module(function, language, module, process_native_function_languages(),
                        cluster::PluginTrustPolicy::process());
}

void check_function_module(const std::string& function, const std::string& language,
                           std::span<const std::uint8_t> module, const std::set<std::string>& enabled,
                           const cluster::PluginTrustPolicy& trust) {
  if (!UdfLanguageRegistry::global().runs_native_code(language)) return;
  if (!enabled.contains(language)) {
    throw std::runtime_error("function '" + function + "': LANGUAGE '" + language +
                             "' runs native code, which this host has not enabled (the host lists such languages "
                             "in RIVUL_ALLOW_NATIVE_FUNCTION_LANGUAGES)");
  }
  if (module.empty()) return;
  // The digest covers the whole module, so changing one byte calls for a new entry; the message
  // below quotes it for the host to compare.
  const std::string digest = sha256_hex(std::as_bytes(module));
  if (!trust.allowed_sha256.contains(digest)) {
    throw std::runtime_error("function '" + function + "': its module's SHA-256 " + digest +
                             " is not on the host's allow-list (RIVUL_PLUGIN_SHA256_ALLOW)");
  }
}

}  // namespace rivul::plugin
