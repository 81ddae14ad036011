// The comparison that decides whether a plugin library was built for this
// engine, its explanations, and the engine's own build facts.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "common/scoped_env.h"
#include "core/sha256.h"
#include "plugin/abi_surface.h"
#include "test_paths.h"

namespace rivul::cluster {
namespace {

const std::string kCommitA(40, 'a');
const std::string kCommitB(40, 'b');
const std::string kPrintA(64, '1');
const std::string kPrintB(64, '2');

// A plugin built exactly like the cluster.
AbiCheckInput matching() {
  AbiCheckInput in;
  in.has_fingerprint = true;
  in.plugin_fingerprint = in.cluster_fingerprint = kPrintA;
  in.plugin_abi_hash = in.cluster_abi_hash = kCommitA;
  in.plugin_target_triple = in.cluster_target_triple = "linux-x86_64";
  in.has_toolchain = true;
  in.plugin_toolchain = in.cluster_toolchain = "libstdc++/cxx11";
  in.plugin_manifest = in.cluster_manifest = "include/rivul/core/a.h=11\ninclude/rivul/core/b.h=22\n";
  return in;
}

TEST(PluginAbiCheck, FirstDifferenceDecidesWithItsExplanation) {
  struct Case {
    const char* what;
    void (*change)(AbiCheckInput&);
    PluginLoadFailure failure;
    std::string message;
  };
  const std::string fingerprint_text = "plugin ABI fingerprint mismatch: plugin '" + kPrintB + "', cluster '" + kPrintA +
                                       "' (the declared extension surface differs; rebuild the plugin against this "
                                       "release). plugin commit '" +
                                       kCommitB + "', cluster commit '" + kCommitA + "'";
  const std::vector<Case> cases = {
      {"the same build", [](AbiCheckInput&) {}, PluginLoadFailure::none, ""},
      {"a legacy plugin of the same commit passes whatever its headers",
       [](AbiCheckInput& in) {
         in.has_fingerprint = false;
         in.plugin_fingerprint.clear();
         in.plugin_manifest = "include/rivul/core/a.h=99\n";
       },
       PluginLoadFailure::none, ""},
      {"a legacy plugin of another commit",
       [](AbiCheckInput& in) {
         in.has_fingerprint = false;
         in.plugin_abi_hash = kCommitB;
       },
       PluginLoadFailure::abi_mismatch,
       "plugin ABI hash mismatch (legacy plugin (no ABI-fingerprint symbol)): plugin reports '" + kCommitB +
           "', cluster expects '" + kCommitA + "'"},
      {"a legacy plugin without a commit",
       [](AbiCheckInput& in) {
         in.has_fingerprint = false;
         in.plugin_abi_hash.clear();
       },
       PluginLoadFailure::abi_mismatch,
       "plugin ABI hash mismatch (legacy plugin (no ABI-fingerprint symbol)): plugin reports '(none)', cluster "
       "expects '" +
           kCommitA + "'"},
      {"strict mode compares commits, not fingerprints",
       [](AbiCheckInput& in) {
         in.strict = true;
         in.plugin_abi_hash = kCommitB;
       },
       PluginLoadFailure::abi_mismatch,
       "plugin ABI hash mismatch (strict mode): plugin reports '" + kCommitB + "', cluster expects '" + kCommitA + "'"},
      {"another commit with the same surface passes", [](AbiCheckInput& in) { in.plugin_abi_hash = kCommitB; },
       PluginLoadFailure::none, ""},
      {"a fingerprint function that returned null",
       [](AbiCheckInput& in) {
         in.plugin_fingerprint.clear();
         in.plugin_manifest.clear();
       },
       PluginLoadFailure::abi_mismatch,
       "plugin ABI fingerprint mismatch: plugin '(none)', cluster '" + kPrintA +
           "' (the declared extension surface differs; rebuild the plugin against this release). plugin commit '" +
           kCommitA + "', cluster commit '" + kCommitA + "'"},
      {"same headers, other options",
       [](AbiCheckInput& in) {
         in.plugin_fingerprint = kPrintB;
         in.plugin_abi_hash = kCommitB;
       },
       PluginLoadFailure::abi_mismatch,
       fingerprint_text + ". The declared surface headers are identical; the difference is in the ABI-relevant build "
                          "options, the pinned Arrow version or RIVUL_ABI_VERSION"},
      {"the headers that differ",
       [](AbiCheckInput& in) {
         in.plugin_fingerprint = kPrintB;
         in.plugin_abi_hash = kCommitB;
         in.plugin_manifest = "include/rivul/core/a.h=12\n";
       },
       PluginLoadFailure::abi_mismatch,
       fingerprint_text + ". differing surface headers: include/rivul/core/a.h (changed), include/rivul/core/b.h "
                          "(only in cluster)"},
      {"a plugin without a manifest",
       [](AbiCheckInput& in) {
         in.plugin_fingerprint = kPrintB;
         in.plugin_abi_hash = kCommitB;
         in.plugin_manifest.clear();
       },
       PluginLoadFailure::abi_mismatch, fingerprint_text},
      {"no header list wanted",
       [](AbiCheckInput& in) {
         in.plugin_fingerprint = kPrintB;
         in.plugin_abi_hash = kCommitB;
         in.cluster_manifest.clear();
       },
       PluginLoadFailure::abi_mismatch, fingerprint_text},
      {"another target", [](AbiCheckInput& in) { in.plugin_target_triple = "darwin-arm64"; },
       PluginLoadFailure::triple_mismatch,
       "plugin target-triple mismatch: plugin reports 'darwin-arm64', cluster expects 'linux-x86_64'"},
      {"no target", [](AbiCheckInput& in) { in.plugin_target_triple.clear(); }, PluginLoadFailure::triple_mismatch,
       "plugin target-triple mismatch: plugin reports '(none)', cluster expects 'linux-x86_64'"},
      {"the build identity is compared before the target",
       [](AbiCheckInput& in) {
         in.plugin_fingerprint = kPrintB;
         in.plugin_manifest.clear();
         in.plugin_target_triple = "darwin-arm64";
       },
       PluginLoadFailure::abi_mismatch,
       "plugin ABI fingerprint mismatch: plugin '" + kPrintB + "', cluster '" + kPrintA +
           "' (the declared extension surface differs; rebuild the plugin against this release). plugin commit '" +
           kCommitA + "', cluster commit '" + kCommitA + "'"},
      {"another toolchain", [](AbiCheckInput& in) { in.plugin_toolchain = "libc++"; },
       PluginLoadFailure::toolchain_mismatch,
       "plugin toolchain mismatch: plugin built with 'libc++', cluster built with 'libstdc++/cxx11' (the standard "
       "library, dual-ABI choice or sanitizer instrumentation differs; rebuild the plugin with the cluster's "
       "toolchain)"},
      {"an empty toolchain tag is written as it is", [](AbiCheckInput& in) { in.plugin_toolchain.clear(); },
       PluginLoadFailure::toolchain_mismatch,
       "plugin toolchain mismatch: plugin built with '', cluster built with 'libstdc++/cxx11' (the standard "
       "library, dual-ABI choice or sanitizer instrumentation differs; rebuild the plugin with the cluster's "
       "toolchain)"},
      {"a plugin without a toolchain tag passes any toolchain",
       [](AbiCheckInput& in) {
         in.has_toolchain = false;
         in.plugin_toolchain = "anything";
       },
       PluginLoadFailure::none, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AbiCheckInput in = matching();
    c.change(in);
    const AbiCheckResult result = check_plugin_abi(in);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.failure, c.failure);
  }
}

TEST(PluginAbiCheck, ManifestDifferencesAreListedInPathOrderUpToTheLimit) {
  const std::string cluster = "include/rivul/a.h=1\ninclude/rivul/b.h=2\ninclude/rivul/c.h=3\n";
  // Lacks two of the cluster's headers and changes one.
  const std::string plugin = "include/rivul/b.h=9\n";
  EXPECT_EQ(summarise_manifest_diff(plugin, cluster, 5),
            "differing surface headers: include/rivul/b.h (changed), include/rivul/a.h (only in cluster), "
            "include/rivul/c.h (only in cluster)");
  EXPECT_EQ(summarise_manifest_diff(plugin, cluster, 1),
            "differing surface headers: include/rivul/b.h (changed) and 2 more");

  std::string eight_old;
  std::string eight_new;
  for (char c = 'a'; c < 'i'; ++c) {
    eight_old += std::string("include/rivul/") + c + ".h=0\n";
    eight_new += std::string("include/rivul/") + c + ".h=1\n";
  }
  EXPECT_EQ(summarise_manifest_diff(eight_new, eight_old, 5),
            "differing surface headers: include/rivul/a.h (changed), include/rivul/b.h (changed), include/rivul/c.h "
            "(changed), include/rivul/d.h (changed), include/rivul/e.h (changed) and 3 more");
  EXPECT_EQ(summarise_manifest_diff("include/rivul/p.h=0\n", "include/rivul/c.h=0\n", 5),
            "differing surface headers: include/rivul/p.h (only in plugin), include/rivul/c.h (only in cluster)");

  // Lines the parser skips, another line order and a repeated path (the
  // first line wins) are no difference; a carriage return is.
  EXPECT_EQ(summarise_manifest_diff("=x\nno equals sign\n\ninclude/rivul/c.h=3\ninclude/rivul/a.h=1\n"
                                    "include/rivul/b.h=2\ninclude/rivul/b.h=7",
                                    cluster, 5),
            "");
  EXPECT_EQ(summarise_manifest_diff("include/rivul/a.h=1\r\ninclude/rivul/b.h=2\ninclude/rivul/c.h=3\n", cluster, 5),
            "differing surface headers: include/rivul/a.h (changed)");
  EXPECT_EQ(summarise_manifest_diff("", cluster, 5), "");
  EXPECT_EQ(summarise_manifest_diff(cluster, cluster, 5), "");
}

TEST(PluginAbiCheck, StrictModeOnlyForExactlyOne) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"1", true}, {std::nullopt, false}, {"", false}, {"true", false}, {"01", false}, {"1 ", false}, {"0", false}};
  for (const auto& [value, strict] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    rivul::testing::ScopedEnv env("RIVUL_STRICT_PLUGIN_ABI", value);
    EXPECT_EQ(strict_plugin_abi_enabled(), strict);
  }
}

std::string file_sha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return sha256_hex(std::as_bytes(std::span(text.data(), text.size())));
}

bool is_lower_hex(const std::string& text, std::size_t digits) {
  return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(PluginAbiFacts, TheBuildDescribesItsHeadersAndItself) {
  EXPECT_TRUE(is_lower_hex(cluster_abi_fingerprint(), 64)) << cluster_abi_fingerprint();
  EXPECT_TRUE(is_lower_hex(cluster_abi_hash(), 40)) << cluster_abi_hash();
  const std::string triple = cluster_target_triple();
  EXPECT_EQ(triple.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-"), std::string::npos) << triple;
  EXPECT_NE(triple.find('-'), std::string::npos) << triple;
  EXPECT_NE(std::string(cluster_toolchain()).find("libstdc++"), std::string::npos);

  // One line per header, sorted, each path once, with the digest of the
  // header's content as it is in the source tree.
  const std::string manifest = cluster_abi_manifest();
  ASSERT_FALSE(manifest.empty());
  ASSERT_EQ(manifest.back(), '\n');
  const std::string prefix = "include/rivul/";
  std::string previous;
  std::set<std::string> headers;
  std::size_t start = 0;
  while (start < manifest.size()) {
    const std::size_t end = manifest.find('\n', start);
    const std::string line = manifest.substr(start, end - start);
    start = end + 1;
    const std::size_t eq = line.find('=');
    ASSERT_TRUE(line.starts_with(prefix) && eq != std::string::npos) << line;
    const std::string header = line.substr(prefix.size(), eq - prefix.size());
    const std::string digest = line.substr(eq + 1);
    EXPECT_TRUE(header.ends_with(".h")) << line;
    EXPECT_TRUE(is_lower_hex(digest, 64)) << line;
    EXPECT_LT(previous, line);
    previous = line;
    EXPECT_TRUE(headers.insert(header).second) << line;
    if (header == "plugin/abi_version.h" || header == "core/codec.h") {
      EXPECT_EQ(digest, file_sha256(std::string(RIVUL_SOURCE_DIR) + "/src/" + header));
    }
  }
  EXPECT_TRUE(headers.contains("plugin/abi_version.h"));
  EXPECT_TRUE(headers.contains("runtime/network/wire.h"));
  EXPECT_EQ(summarise_manifest_diff(manifest, manifest, 5), "");
}

}  // namespace
}  // namespace rivul::cluster
