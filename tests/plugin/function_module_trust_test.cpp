// Function modules of native-code languages pass only when the host enabled
// the language and listed the module's SHA-256; other languages pass as they are.

#include "plugin/function_module_trust.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "expr/udf_language_registry.h"

namespace rivul::plugin {
namespace {

// Both languages go into the process-wide language registry and are not taken out again here, so
// another test in the same binary must not use these two names for something else.
TEST(FunctionModuleTrust, NativeModulesNeedTheirLanguageEnabledAndTheirDigestListed) {
  const auto noop = [](const UdfLanguageRegistry::FunctionDecl&) {};
  // The fourth argument marks a language as native. trust_plain leaves it out and still passes
  // with an unlisted module in the first row below.
  UdfLanguageRegistry::global().register_language("trust_native", noop, {}, true);
  UdfLanguageRegistry::global().register_language("trust_plain", noop, {});
  const std::vector<std::uint8_t> module = {1, 2, 3, 4};
  const std::string digest = sha256_hex(std::as_bytes(std::span<const std::uint8_t>(module)));
  // The blanks around the digest have to be trimmed for the last row to pass.
  const auto listed = cluster::PluginTrustPolicy::from_settings(nullptr, (" " + digest + " ,other").c_str());
  const auto unlisted = cluster::PluginTrustPolicy::from_settings(nullptr, "abc");
  // Splitting at the commas gives three pieces; trimming leaves the middle one empty and it is
  // dropped, so two names remain.
  EXPECT_EQ(native_function_languages_from(" trust_native, ,x "), (std::set<std::string>{"trust_native", "x"}));
  EXPECT_TRUE(native_function_languages_from(nullptr).empty());

  struct Case {
    const char* name;
    const char* language;
    std::vector<std::uint8_t> module;
    std::set<std::string> enabled;
    cluster::PluginTrustPolicy trust;
    std::string error;  // empty: passes
  };
  // The row that is not enabled has no module and a policy that lists the digest, so its error can
  // come only from the language check. The row after it shows that the digest check is skipped
  // while there are no module bytes.
  const std::vector<Case> cases = {
      {"plain language", "trust_plain", module, {}, unlisted, ""},
      {"unknown language", "trust_missing", module, {}, unlisted, ""},
      {"native, not enabled", "trust_native", {}, {"other"}, listed,
       "function 'f': LANGUAGE 'trust_native' runs native code, which this host has not enabled (the host lists such "
       "languages in RIVUL_ALLOW_NATIVE_FUNCTION_LANGUAGES)"},
      {"native, enabled, no module yet", "trust_native", {}, {"trust_native"}, unlisted, ""},
      {"native, module not listed", "trust_native", module, {"trust_native"}, unlisted,
       "function 'f': its module's SHA-256 " + digest + " is not on the host's allow-list (RIVUL_PLUGIN_SHA256_ALLOW)"},
      {"native, module listed", "trust_native", module, {"trust_native"}, listed, ""},
  };
  for (const auto& c : cases) {
    std::string error;
    try {
      check_function_module("f", c.language, c.module, c.enabled, c.trust);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.name;
  }
}

}  // namespace
}  // namespace rivul::plugin
