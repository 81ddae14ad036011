// The store of plugin libraries that jobs carry: files named by content hash
// in a private directory, written so that nobody else can plant, replace or
// redirect what a later load opens.

#include "plugin/plugin_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/error_of.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "core/private_files.h"

namespace rivul::cluster {
namespace {

namespace fs = std::filesystem;
using rivul::testing::error_of;
using rivul::testing::ScopedEnv;

// Copies by length, not up to a terminator, so zero bytes inside the text are kept and the result
// does not depend on the string's lifetime.
std::vector<std::byte> bytes_of(const std::string& text) {
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  return {p, p + text.size()};
}

// A directory iterator gives entries in no fixed order, so the names are sorted before they are
// compared. A missing directory throws, which means that a check for an empty list also proves
// that the directory exists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Uses lstat so that a symbolic link reports itself and not its target. The mask drops the file
// type and keeps the permission, set-id and sticky bits.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// GoogleTest builds a new fixture for each test, so no two tests share a directory. override_dir
// only joins a path and creates nothing; a test either makes the directory itself or leaves that
// to the store.
class PluginCache : public ::testing::Test {
 protected:
  // A fresh override directory inside the test's own directory.
  std::string override_dir(const std::string& name) const { return dir_ / name; }

  // base_ is initialised from dir_, and members are initialised in declaration order, so dir_ has
  // to stay first.
  rivul::testing::TempDir dir_;
  const fs::path& base_ = dir_.path();
};

TEST_F(PluginCache, StoresOnceInAPrivateDirectoryOfTheProcessUnderTmpdir) {
  // A trailing separator does not double.
  ScopedEnv tmpdir("TMPDIR", base_.native() + "/");
  // The literal is split after the escape because a hex escape takes every hex digit that follows,
  // and the E of ELF is one.
  const PluginBinary binary{"libsensor.so", "", bytes_of("\x7f" "ELF sensor plugin")};

  const std::string path = write_plugin_to_cache(binary, "");
  const fs::path dir = fs::path(path).parent_path();
  EXPECT_EQ(dir.parent_path(), base_);
  EXPECT_TRUE(dir.filename().native().starts_with("rivul-plugins-")) << path;
  EXPECT_EQ(path.find("//"), std::string::npos) << path;
  // The stored name is built from the bytes and a fixed ending; the plugin's own name,
  // libsensor.so, plays no part in it.
  EXPECT_EQ(fs::path(path).filename(), fnv1a_64_hex(binary.bytes) + ".dylib");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(rivul::testing::read_file(path), "\x7f" "ELF sensor plugin");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{fs::path(path).filename()}) << "no temporary file is left";

  // Again: the same path, the same one file; found by its hash alone.
  EXPECT_EQ(write_plugin_to_cache(binary, ""), path);
  EXPECT_EQ(names_in(dir).size(), 1u);
  EXPECT_EQ(find_plugin_in_cache(fnv1a_64_hex(binary.bytes), ""), path);

  // Read back from the store: named after the file, hash recomputed.
  const PluginBinary back = make_plugin_binary_from_file(path, "");
  EXPECT_EQ(back.name, fs::path(path).filename());
  EXPECT_EQ(back.content_hash, fnv1a_64_hex(binary.bytes));
  EXPECT_EQ(back.bytes, binary.bytes);
  // A name given by the caller takes precedence over the file's name.
  EXPECT_EQ(make_plugin_binary_from_file(path, "sensor").name, "sensor");
}

// FNV-1a starts from its offset basis and changes it once per input byte, so with no bytes the
// basis itself is the hash. An empty library is stored and read back like any other.
TEST_F(PluginCache, AnEmptyLibraryIsNamedByTheOffsetBasis) {
  const std::string dir = override_dir("empty");
  const std::string path = write_plugin_to_cache(PluginBinary{"empty", "", {}}, dir);
  EXPECT_EQ(path, dir + "/cbf29ce484222325.dylib");
  const PluginBinary back = make_plugin_binary_from_file(path, "");
  EXPECT_TRUE(back.bytes.empty());
  EXPECT_EQ(back.content_hash, "cbf29ce484222325");
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST_F(PluginCache, ADeclaredHashThatDoesNotDescribeTheBytesIsRefused) {
  const std::string dir = override_dir("declared");
  PluginBinary binary{"libsensor.so", "", bytes_of("sensor plugin")};
  const std::string computed = fnv1a_64_hex(binary.bytes);
  binary.content_hash = computed;
  // Swaps the last digit for a different one: a final 0 becomes 1, anything else becomes 0. The
  // declared hash is still well formed, so only the comparison with the computed hash can refuse
  // it.
  binary.content_hash.back() = computed.back() == '0' ? '1' : '0';
  EXPECT_EQ(error_of([&] { write_plugin_to_cache(binary, dir); }),
            "plugin cache: plugin 'libsensor.so' declared content_hash " + binary.content_hash +
                " but its bytes hash to " + computed +
                "; refusing to cache a module under a name that does not describe it");
  // The directory is there even though the store was refused, but nothing was written into it.
  EXPECT_TRUE(names_in(dir).empty());
  binary.content_hash = computed;
  EXPECT_EQ(write_plugin_to_cache(binary, dir), dir + "/" + computed + ".dylib");
}

TEST_F(PluginCache, WhatIsAlreadyAtTheNameIsUsedOnlyWhenItHoldsTheSameBytes) {
  const std::string dir = override_dir("planted");
  // The directory is made private first so that the refusals below are about the file and not
  // about the directory.
  ASSERT_EQ(create_private_directory(dir), "");
  const PluginBinary binary{"libsensor.so", "", bytes_of("the real plugin")};
  const std::string path = dir + "/" + fnv1a_64_hex(binary.bytes) + ".dylib";

  // A planted file of other bytes under the name of these.
  { std::ofstream(path) << "planted code"; }
  EXPECT_EQ(error_of([&] { write_plugin_to_cache(binary, dir); }),
            "plugin cache: refusing " + path + " for plugin 'libsensor.so': the file there holds other bytes");
  // A refused file is left as it was, neither overwritten nor removed.
  EXPECT_EQ(rivul::testing::read_file(path), "planted code");

  // A symbolic link to a file of the very bytes: still refused, not followed.
  fs::remove(path);
  const std::string elsewhere = (base_ / "elsewhere.so").native();
  { std::ofstream(elsewhere) << "the real plugin"; }
  fs::create_symlink(elsewhere, path);
  EXPECT_NE(error_of([&] { write_plugin_to_cache(binary, dir); })
                .find("plugin cache: refusing " + path + " for plugin 'libsensor.so': it is not a regular file"),
            std::string::npos);
  // The lookup applies the same rule as the store but answers "not found" where the store throws.
  EXPECT_EQ(find_plugin_in_cache(fnv1a_64_hex(binary.bytes), dir), "");

  // A file that holds exactly these bytes is reused.
  fs::remove(path);
  { std::ofstream(path) << "the real plugin"; }
  EXPECT_EQ(write_plugin_to_cache(binary, dir), path);
  EXPECT_EQ(find_plugin_in_cache(fnv1a_64_hex(binary.bytes), dir), path);
}

TEST_F(PluginCache, ADirectoryOthersCouldWriteToOrTheyOwnIsRefused) {
  const PluginBinary binary{"libsensor.so", "", bytes_of("sensor plugin")};
  const std::string hash = fnv1a_64_hex(binary.bytes);

  const std::string open_dir = override_dir("open");
  fs::create_directory(open_dir);
  // The mode given at creation is reduced by the process umask, so the permissions are set
  // explicitly to get the 0777 that the message quotes.
  fs::permissions(open_dir, fs::perms::all);
  EXPECT_EQ(error_of([&] { write_plugin_to_cache(binary, open_dir); }),
            "plugin cache: refusing the directory " + open_dir + ": other users may use it (mode 0777)");

  const std::string link = override_dir("link");
  const std::string target = override_dir("target");
  ASSERT_EQ(create_private_directory(target), "");
  fs::create_symlink(target, link);
  EXPECT_EQ(error_of([&] { write_plugin_to_cache(binary, link); }),
            "plugin cache: refusing the directory " + link + ": it is a symbolic link");
  // The target would be accepted under its own path, so the link alone caused the refusal, and
  // nothing was written through it.
  EXPECT_TRUE(names_in(target).empty());

  // Another user's directory (as root, made so; otherwise the root directory).
  std::string foreign = "/";
  // Handing a directory to another user takes root rights, while "/" normally belongs to root, so
  // neither choice works for both kinds of run.
  if (::geteuid() == 0) {
    foreign = override_dir("foreign");
    ASSERT_EQ(create_private_directory(foreign), "");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  const std::string refusal = error_of([&] { write_plugin_to_cache(binary, foreign); });
  // The owner's id depends on the run, so only the text before it is compared.
  EXPECT_NE(refusal.find("plugin cache: refusing the directory " + foreign + ": it is owned by user "),
            std::string::npos)
      << refusal;
  EXPECT_EQ(find_plugin_in_cache(hash, foreign), "");
}

TEST_F(PluginCache, OnlyWellFormedHashesOfStoredFilesAreFound) {
  const std::string dir = override_dir("find");
  const PluginBinary binary{"libsensor.so", "", bytes_of("sensor plugin")};
  const std::string hash = fnv1a_64_hex(binary.bytes);
  // The directory does not exist at this point, so the lookup has to cope with that without
  // throwing.
  EXPECT_EQ(find_plugin_in_cache(hash, dir), "") << "nothing stored yet";
  write_plugin_to_cache(binary, dir);

  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The path attempt replaces three digits with "../" and so keeps the 16 characters of a real
  // hash; a length check alone would let it through. The last entry has 17.
  for (const std::string& bad : {std::string(), upper, std::string("../") + hash.substr(3), hash + "0"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(find_plugin_in_cache(bad, dir), "");
  }
  EXPECT_EQ(find_plugin_in_cache(hash, dir), dir + "/" + hash + ".dylib");
}

TEST_F(PluginCache, ThreadsStoringTheSameNewLibraryAllGetTheWholeFile) {
  const std::string dir = override_dir("race");
  std::string text(1 << 20, 'x');
  // Every seventh byte gets a letter that depends on its position (a, h, o, v, then c at offset
  // 28), so the text is not uniform and a misplaced piece can show up in the comparison.
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  const PluginBinary binary{"big", "", bytes_of(text)};
  // The vector has its full size before any thread starts and each thread writes only its own
  // element, so no lock is needed. The index is captured by value because the loop goes on
  // changing it. A throw inside a thread would end the whole process, not just fail this test.
  std::vector<std::string> paths(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    threads.emplace_back([&, i] { paths[i] = write_plugin_to_cache(binary, dir); });
  }
  for (auto& t : threads) t.join();
  for (const auto& p : paths) EXPECT_EQ(p, paths.front());
  EXPECT_EQ(rivul::testing::read_file(paths.front()), text);
  // One entry means that the threads agreed on a single file and that none of them left a
  // temporary one behind.
  EXPECT_EQ(names_in(dir).size(), 1u);
}

TEST_F(PluginCache, AFileThatCannotBeReadIsReported) {
  EXPECT_EQ(error_of([&] { make_plugin_binary_from_file((base_ / "missing.so").native(), ""); }),
            "plugin: cannot open " + (base_ / "missing.so").native());
}

}  // namespace
}  // namespace rivul::cluster
