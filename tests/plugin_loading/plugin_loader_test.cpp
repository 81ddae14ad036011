// Plugin libraries built in the test tree, loaded by a host that meets the
// engine only through librivul.so: the ABI gate with its explanations, the
// register hook, the host's trust policy before anything is opened, and a
// plugin's own type and source running in a graph.

#include "plugin/plugin_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cluster/built_in_factories.h"
#include "cluster/dag_builder_registry.h"
#include "cluster/type_registry.h"
#include "common/error_of.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "core/sha256.h"
#include "plugin/abi_version.h"
#include "plugin/plugin.h"
#include "runtime/dag.h"
#include "runtime/local_executor.h"
#include "support/plugin_path.h"
#include "test_paths.h"

namespace rivul::cluster {
namespace {

namespace fs = std::filesystem;
using testing::plugin_path;
using rivul::testing::error_of;
using rivul::testing::ScopedEnv;


// Each test gives a PluginLoader an explicit PluginTrustPolicy, loads a library and compares the
// PluginLoadResult, mostly down to the exact error text. The result alone is not taken as proof:
// the tests also ask the dynamic linker what is mapped, call a counter inside the library, or look
// for a file that a library writes when it is opened. Mapped libraries and their static data
// belong to the process, not to a test, so hook counts are compared with an earlier reading
// instead of a fixed number.
std::vector<std::byte> file_bytes(const std::string& path) {
  const std::string text = rivul::testing::read_file(path);
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  return {p, p + text.size()};
}

std::string file_sha256(const std::string& path) { return sha256_hex(file_bytes(path)); }

// Whether the library is mapped in the process now.
bool resident(const std::string& path) {
  // RTLD_NOLOAD yields a handle only if the library is already mapped and never maps it itself. A
  // handle that is found still adds a reference, so it is closed again; otherwise the question
  // would keep the library in memory.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

// Gives -1 when the library exports no counter, so that case cannot pass for a hook that ran zero
// times. The plugin's raw_handle must still be open.
int hook_calls(const LoadedPlugin& plugin) {
  auto calls = reinterpret_cast<int (*)()>(::dlsym(plugin.raw_handle, "test_plugin_hook_calls"));
  return calls != nullptr ? calls() : -1;
}

class PluginLoading : public ::testing::Test {
 protected:
  rivul::testing::TempDir temp_;
  // Binds to what temp_.path() returns, so temp_ has to be declared before it: members are
  // initialised in declaration order.
  const fs::path& dir_ = temp_.path();
  plugin::PluginRegistry registry_;
};

// The library is loaded through registry_, yet its type and builders are then found in the default
// instances, so a default-constructed PluginRegistry writes to the process-wide registries.
TEST_F(PluginLoading, APluginsOwnTypeAndSourceRunInAGraph) {
  PluginLoader loader(PluginTrustPolicy{});
  const PluginLoadResult result = loader.load_into(plugin_path("sensor_plugin"), registry_);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.failure, PluginLoadFailure::none);
  EXPECT_EQ(result.plugin.path, plugin_path("sensor_plugin"));
  EXPECT_EQ(result.plugin.name, "sensor");
  EXPECT_EQ(result.plugin.version, "1.2.0");
  EXPECT_EQ(result.plugin.abi_fingerprint, cluster_abi_fingerprint());
  EXPECT_EQ(result.plugin.abi_hash, cluster_abi_hash());
  EXPECT_EQ(result.plugin.target_triple, cluster_target_triple());
  EXPECT_EQ(result.plugin.toolchain, cluster_toolchain());
  EXPECT_EQ(result.plugin.abi_version, RIVUL_ABI_VERSION);
  EXPECT_NE(result.plugin.handle, nullptr);
  EXPECT_NE(TypeRegistry::default_instance().find("sensor_reading"), nullptr);

  // The plugin's source and operator, then a built-in sink, by name.
  const fs::path out = dir_ / "lines.txt";
  Dag dag(64);
  // Finds a builder by its registered name and calls it with the upstream handles. An unknown name
  // throws, which fails the test at that step instead of later in the run.
  const auto add = [&](const std::string& type, std::map<std::string, std::string> params,
                       std::vector<std::any> inputs) {
    auto builder = DagBuilderRegistry::default_instance().find(type);
    if (!builder) throw std::runtime_error("no graph builder for " + type);
    return (*builder)(dag, inputs, plugin::BuildContext{std::move(params), 0, 1});
  };
  // Sensor 7 with count 3 yields the values 10, 20 and 30, hence the three lines expected at the
  // end.
  const auto source = add("sensor_source", {{"sensor", "7"}, {"count", "3"}}, {});
  const auto lines = add("sensor_reading_to_line", {}, {source.handle});
  add("file_line_sink", {{"path", out.native()}}, {lines.handle});
  // The graph is moved into the executor, so add, which refers to dag, must not be called from
  // here on.
  LocalExecutor executor(std::move(dag), {});
  executor.run();
  // Looked at before the file, so that a failing operator shows as itself and not merely as
  // missing lines.
  EXPECT_TRUE(executor.operator_errors().empty());
  std::ifstream in(out);
  std::vector<std::string> read;
  for (std::string line; std::getline(in, line);) read.push_back(line);
  EXPECT_EQ(read, (std::vector<std::string>{"sensor 7 read 10", "sensor 7 read 20", "sensor 7 read 30"}));
}

// One loader goes through all the cases, so a refusal must also leave it fit for the next library.
// Messages are compared whole: a change of wording in the loader has to be repeated here.
TEST_F(PluginLoading, ARefusedLibraryIsClosedWithTheReason) {
  // Asked of the engine at run time, because commit and toolchain differ from build to build.
  const std::string commit = cluster_abi_hash();
  const std::string toolchain = cluster_toolchain();
  struct Case {
    std::string plugin;
    PluginLoadFailure failure;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no_symbols_plugin", PluginLoadFailure::missing_symbol, "plugin missing rivul_plugin_abi_hash symbol"},
      {"no_register_plugin", PluginLoadFailure::missing_symbol, "plugin missing rivul_plugin_register symbol"},
      {"other_surface_plugin", PluginLoadFailure::abi_mismatch,
       "plugin ABI fingerprint mismatch: plugin '" + std::string(64, '0') + "', cluster '" + cluster_abi_fingerprint() +
           "' (the declared extension surface differs; rebuild the plugin against this release). plugin commit '" +
           RIVUL_TEST_OTHER_COMMIT + "', cluster commit '" + commit +
           "'. differing surface headers: include/rivul/core/codec.h (changed), include/rivul/plugin/abi_version.h "
           "(only in cluster)"},
      {"legacy_plugin", PluginLoadFailure::abi_mismatch,
       "plugin ABI hash mismatch (legacy plugin (no ABI-fingerprint symbol)): plugin reports '" +
           std::string(RIVUL_TEST_OTHER_COMMIT) + "', cluster expects '" + commit + "'"},
      {"other_toolchain_plugin", PluginLoadFailure::toolchain_mismatch,
       "plugin toolchain mismatch: plugin built with 'libc++', cluster built with '" + toolchain +
           "' (the standard library, dual-ABI choice or sanitizer instrumentation differs; rebuild the plugin with "
           "the cluster's toolchain)"},
      {"null_metadata_plugin", PluginLoadFailure::null_metadata, "plugin returned null metadata"},
  };
  PluginLoader loader(PluginTrustPolicy{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plugin);
    const PluginLoadResult result = loader.load_into(plugin_path(c.plugin), registry_);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.failure, c.failure);
    EXPECT_EQ(result.error, c.message);
    // A refusal hands back an empty LoadedPlugin, so a caller cannot pick up the handle of a
    // closed library.
    EXPECT_EQ(result.plugin, LoadedPlugin{});
    EXPECT_FALSE(resident(plugin_path(c.plugin)));
  }

  // Only the prefix and the file name are checked, as the rest of the text comes from the system's
  // dynamic linker.
  const PluginLoadResult missing = loader.load_into((dir_ / "absent.so").native(), registry_);
  EXPECT_EQ(missing.failure, PluginLoadFailure::open_failed);
  EXPECT_TRUE(missing.error.starts_with("dlopen failed: ")) << missing.error;
  EXPECT_NE(missing.error.find("absent.so"), std::string::npos) << missing.error;
}

// Only "1" switches strict mode on; "true" leaves it off. The same loader gives both answers, so
// the variable is read at each load and not when the loader is built.
TEST_F(PluginLoading, StrictModeComparesBuildCommits) {
  const std::string path = plugin_path("other_commit_plugin");
  PluginLoader loader(PluginTrustPolicy{});
  {
    // The inner block ends this setting before the lenient one below begins.
    ScopedEnv strict("RIVUL_STRICT_PLUGIN_ABI", "1");
    const PluginLoadResult refused = loader.load_into(path, registry_);
    EXPECT_EQ(refused.failure, PluginLoadFailure::abi_mismatch);
    EXPECT_EQ(refused.error, "plugin ABI hash mismatch (strict mode): plugin reports '" +
                                 std::string(RIVUL_TEST_OTHER_COMMIT) + "', cluster expects '" + cluster_abi_hash() +
                                 "'");
  }
  ScopedEnv lenient("RIVUL_STRICT_PLUGIN_ABI", "true");
  const PluginLoadResult loaded = loader.load_into(path, registry_);
  ASSERT_TRUE(loaded.ok) << loaded.error;
  // The accepted plugin still reports its own commit, not the cluster's.
  EXPECT_EQ(loaded.plugin.abi_hash, RIVUL_TEST_OTHER_COMMIT);
}

// Four loads of one path get four outcomes: return codes 3, -1 and 5, then success. The library
// must stay mapped in between, unlike one that the ABI gate refuses, which is closed.
TEST_F(PluginLoading, AFailedHookKeepsTheLibraryAndIsRetriedAlone) {
  const std::string path = plugin_path("hook_sequence_plugin");
  PluginLoader loader(PluginTrustPolicy{});
  // The second hook leaves no message, so nothing follows the colon; the third expects exactly
  // 1024 characters of hook text after the prefix.
  const std::vector<std::string> errors = {"plugin register hook failed (rc=3): sensor bus unavailable",
                                           "plugin register hook failed (rc=-1): ",
                                           "plugin register hook failed (rc=5): " + std::string(1024, 'x')};
  for (const std::string& error : errors) {
    const PluginLoadResult result = loader.load_into(path, registry_);
    EXPECT_EQ(result.failure, PluginLoadFailure::register_failed);
    EXPECT_EQ(result.error, error);
    EXPECT_EQ(result.plugin, LoadedPlugin{});
    EXPECT_TRUE(resident(path));
  }
  const PluginLoadResult result = loader.load_into(path, registry_);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.plugin.name, "") << "a null name reads as empty";
  EXPECT_EQ(result.plugin.abi_version, 0) << "no abi-version symbol";
}

// load remembers its result by path and answers a repeat from it, while load_into runs the hook
// each time and leaves nothing for find.
TEST_F(PluginLoading, LoadRunsTheHookOncePerPathAndFindReturnsWhatItStored) {
  const std::string path = plugin_path("other_commit_plugin");
  PluginLoader loader(PluginTrustPolicy{});
  EXPECT_EQ(loader.find(path), nullptr);
  const PluginLoadResult first = loader.load(path);
  ASSERT_TRUE(first.ok) << first.error;
  // The baseline for the checks below: another test in this process may already have run this
  // library's hook.
  const int calls = hook_calls(first.plugin);
  const PluginLoadResult second = loader.load(path);
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(first.plugin, second.plugin);
  EXPECT_EQ(hook_calls(first.plugin), calls) << "the hook ran once";
  ASSERT_NE(loader.find(path), nullptr);
  EXPECT_EQ(*loader.find(path), first.plugin);

  // Another loader runs the hook against its own facade; load_into alone
  // stores nothing for find.
  PluginLoader other(PluginTrustPolicy{});
  ASSERT_TRUE(other.load_into(path, registry_).ok);
  // The counter is read through the first loader's handle and still sees the second loader's call,
  // since both share one mapped library.
  EXPECT_EQ(hook_calls(first.plugin), calls + 1);
  EXPECT_EQ(other.find(path), nullptr);
}

// The hook runs inside load(), so a nested request that waited for the outer one would never
// return. The inner refusal travels back as the hook's own error text, which is why the message
// has two layers: rc=9 from the hook, then the loader's words.
TEST_F(PluginLoading, AHookThatCallsTheLoaderGetsAnErrorInsteadOfBlocking) {
  const PluginLoadResult result = PluginLoader::default_instance().load(plugin_path("reentrant_plugin"));
  EXPECT_EQ(result.failure, PluginLoadFailure::register_failed);
  EXPECT_EQ(result.error,
            "plugin register hook failed (rc=9): plugin loader: 'another-plugin.so' was asked for by a plugin's "
            "register hook; a hook may not load plugins");
}

TEST_F(PluginLoading, WithAnAllowListALibraryIsCheckedBeforeItIsOpened) {
  // The marked library writes a file when it is opened, before any check.
  const std::string path = plugin_path("marked_plugin");
  const fs::path mark = dir_ / "opened";
  // Has to be set before any load, because the library writes its mark at the moment it is opened.
  ScopedEnv marker("RIVUL_TEST_PLUGIN_MARK", mark.native());
  // Reading the file for its digest does not run any of its code, so the mark is still absent
  // afterwards.
  const std::string digest = file_sha256(path);

  PluginTrustPolicy other_only;
  // The list is not empty but names another library, so this refusal is about the digest and not
  // about a missing list.
  other_only.allowed_sha256 = {file_sha256(plugin_path("sensor_plugin"))};
  PluginLoader refusing(other_only);
  const PluginLoadResult refused = refusing.load_into(path, registry_);
  EXPECT_EQ(refused.failure, PluginLoadFailure::not_allowed);
  EXPECT_EQ(refused.error, "plugin refused before loading: the SHA-256 " + digest + " of " + path +
                               " is not on the host's allow-list (RIVUL_PLUGIN_SHA256_ALLOW)");
  // The mark tells whether code ran, and resident() whether the file is still mapped; a library
  // opened and closed again would pass the second check but not this one.
  EXPECT_FALSE(fs::exists(mark)) << "the library's code ran";
  EXPECT_FALSE(resident(path));

  // Listed: what is opened is the checked bytes themselves, sealed in
  // memory; neither the host's file nor a copy of it on disk.
  ScopedEnv tmpdir("TMPDIR", dir_.native());
  PluginTrustPolicy listed;
  listed.allowed_sha256 = {digest};
  PluginLoader allowing(listed);
  const PluginLoadResult loaded = allowing.load_into(path, registry_);
  ASSERT_TRUE(loaded.ok) << loaded.error;
  // The caller still sees the path it asked for, although the linker knows the library by another
  // name.
  EXPECT_EQ(loaded.plugin.path, path);
  EXPECT_EQ(loaded.plugin.name, "marked");
  EXPECT_TRUE(fs::exists(mark));
  EXPECT_FALSE(resident(path)) << "the host's file itself is never opened";
  EXPECT_TRUE(find_plugin_in_cache(make_plugin_binary_from_file(path, "").content_hash, "").empty());
  Dl_info info{};
  // dladdr names the file that an address was mapped from; a /proc/self/fd/ name shows that it was
  // opened through a descriptor.
  ASSERT_NE(::dladdr(::dlsym(loaded.plugin.raw_handle, "rivul_plugin_register"), &info), 0);
  EXPECT_TRUE(std::string(info.dli_fname).starts_with("/proc/self/fd/")) << info.dli_fname;

  // The same bytes under another path are the library already open.
  const fs::path second = dir_ / "second.so";
  fs::copy_file(path, second);
  // The path differs but the digest is the same, so the handle is shared while the result carries
  // the new path.
  const PluginLoadResult again = allowing.load_into(second.native(), registry_);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.plugin.raw_handle, loaded.plugin.raw_handle);
  EXPECT_EQ(again.plugin.path, second.native());
}

// A library renamed over the checked file while loaders check and open it
// never runs: each load opens the bytes it checked, or refuses what it read.
TEST_F(PluginLoading, ALibraryRenamedOverTheCheckedFileNeverRuns) {
  const fs::path mark = dir_ / "opened";
  ScopedEnv marker("RIVUL_TEST_PLUGIN_MARK", mark.native());
  const fs::path allowed = dir_ / "allowed.so";
  const fs::path intruder = dir_ / "intruder.so";
  fs::copy_file(plugin_path("other_commit_plugin"), allowed);
  fs::copy_file(plugin_path("marked_plugin"), intruder);
  const fs::path target = dir_ / "plugin.so";
  fs::copy_file(allowed, target);
  PluginTrustPolicy policy;
  policy.allowed_sha256 = {file_sha256(allowed.native())};

  std::atomic<bool> done{false};
  // Each version is linked under a staging name and then renamed over the target. A rename
  // replaces the name in one step, so a loader finds one whole file or the other; copying into
  // place would expose half-written bytes.
  std::thread swapper([&] {
    const fs::path staged = dir_ / "staged.so";
    // Starts with the intruder and then alternates, so both versions keep appearing under the
    // target name.
    for (bool evil = true; !done.load(); evil = !evil) {
      std::error_code ignored;
      fs::create_hard_link(evil ? intruder : allowed, staged, ignored);
      fs::rename(staged, target, ignored);
    }
  });
  int opened = 0;
  for (int i = 0; i < 30; ++i) {
    // A new loader each round, so no answer kept from an earlier round can stand in for a real
    // check.
    PluginLoader loader(policy);
    const PluginLoadResult result = loader.load_into(target.native(), registry_);
    if (result.ok) {
      ++opened;
      EXPECT_EQ(result.plugin.name, "other_commit");
    } else {
      // Losing the race may only show as not_allowed; a failed open or an ABI error here would
      // mean that the loader mixed up two files.
      EXPECT_EQ(result.failure, PluginLoadFailure::not_allowed) << result.error;
    }
  }
  done = true;
  // The thread must have ended before the target is touched, or it could rename over the file once
  // more.
  swapper.join();
  // On a loaded machine every racing load may meet a swap: the allowed file,
  // left in place, still opens.
  fs::remove(target);
  fs::copy_file(allowed, target);
  PluginLoader settled(policy);
  const PluginLoadResult result = settled.load_into(target.native(), registry_);
  EXPECT_TRUE(result.ok) << result.error;
  // One check covers all the rounds, since the mark would remain from whichever load had run the
  // intruder.
  EXPECT_FALSE(fs::exists(mark)) << "the library renamed over the checked file ran";
  // Printed and not asserted, because the number depends on timing.
  std::cout << "loads that opened the checked library while it was swapped: " << opened << " of 30\n";
}

// Three policies in turn: client plugins off, on without a listed digest, and on with it. An empty
// allow-list lets a library load from the host's own path, as other tests here do, but never one
// sent by a client.
TEST_F(PluginLoading, APluginAClientSentLoadsOnlyWhenTheHostAllowsItsDigest) {
  const std::string source = plugin_path("other_commit_plugin");
  const PluginBinary binary = make_plugin_binary_from_file(source, "");
  // Trust rests on this SHA-256 of the bytes; content_hash only names the file in the cache.
  const std::string digest = sha256_hex(binary.bytes);
  // The directory is not created here, so its absence after the refusals shows that nothing was
  // written.
  const std::string cache = (dir_ / "cache").native();

  PluginLoader closed(PluginTrustPolicy{});
  const PluginLoadResult off = closed.load_sent_into(binary, registry_, cache);
  EXPECT_EQ(off.failure, PluginLoadFailure::not_allowed);
  EXPECT_EQ(off.error,
            "plugin refused before loading: this host does not load plugins sent by clients (the host turns them on "
            "with RIVUL_ALLOW_CLIENT_PLUGINS=1 and lists their SHA-256 digests in RIVUL_PLUGIN_SHA256_ALLOW)");

  PluginTrustPolicy unlisted;
  unlisted.client_plugins = true;
  PluginLoader open_but_unlisted(unlisted);
  const PluginLoadResult not_listed = open_but_unlisted.load_sent_into(binary, registry_, cache);
  EXPECT_EQ(not_listed.failure, PluginLoadFailure::not_allowed);
  EXPECT_EQ(not_listed.error, "plugin refused before loading: its SHA-256 " + digest +
                                  " is not on the host's allow-list (RIVUL_PLUGIN_SHA256_ALLOW)");
  EXPECT_FALSE(fs::exists(cache)) << "nothing is stored for a refused plugin";

  // Copied from unlisted, so client_plugins stays on and only the digest is added.
  PluginTrustPolicy allowed = unlisted;
  allowed.allowed_sha256 = {digest};
  PluginLoader loader(allowed);
  const PluginLoadResult loaded = loader.load_sent_into(binary, registry_, cache);
  ASSERT_TRUE(loaded.ok) << loaded.error;
  // The cached file is named after content_hash and ends in .dylib, though the source ends in .so.
  EXPECT_EQ(loaded.plugin.path, cache + "/" + binary.content_hash + ".dylib");
  EXPECT_EQ(loaded.plugin.name, "other_commit");

  // A declared hash that does not describe the bytes is refused by the store.
  PluginBinary misnamed = binary;
  misnamed.content_hash = std::string(16, '0');
  EXPECT_NE(error_of([&] { loader.load_sent_into(misnamed, registry_, cache); }).find("refusing to cache a module"),
            std::string::npos);
}

// A null pointer stands for a variable that is not set and leaves its default: client plugins off,
// no digests. Only "1" turns them on.
TEST(PluginTrustPolicy, ReadsTheHostsSettings) {
  EXPECT_FALSE(PluginTrustPolicy::from_settings(nullptr, nullptr).client_plugins);
  EXPECT_TRUE(PluginTrustPolicy::from_settings(nullptr, nullptr).allowed_sha256.empty());
  EXPECT_TRUE(PluginTrustPolicy::from_settings("1", nullptr).client_plugins);
  EXPECT_FALSE(PluginTrustPolicy::from_settings("true", nullptr).client_plugins);
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  // The text holds a padded upper-case digest, an entry of nothing but a blank, an empty entry,
  // and b with a trailing tab. Two digests remain: entries are trimmed, put in lower case, and
  // dropped when empty.
  EXPECT_EQ(PluginTrustPolicy::from_settings(nullptr, (" " + std::string(64, 'A') + " ,," + b + "\t").c_str())
                .allowed_sha256,
            (std::set<std::string>{a, b}));
}

}  // namespace
}  // namespace rivul::cluster
