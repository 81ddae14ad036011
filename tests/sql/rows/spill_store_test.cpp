/*
 * Tests a key and value store that keeps each entry in a file of its own below a private directory
 * made inside a given base. The tests work out paths and file bytes on their own from SHA-256 and
 * compare them with what the store writes, then damage, move, link or forge files and check that
 * the store refuses or ignores them. Later tests cover the directory's life: removal with its
 * store, refusal of a base others can rename in, and cleanup after processes that died. Those fork
 * a child, since a store has to end without its destructor.
 */
#include "sql/rows/spill_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error_of.h"
#include "common/temp_dir.h"
#include "core/private_files.h"
#include "core/sha256.h"

namespace fs = std::filesystem;
using rivul::sql::SpillStore;

namespace {

std::vector<std::byte> bytes_of(std::string_view s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return {p, p + s.size()};
}

std::string text_of(const std::vector<std::byte>& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::string file_text(const fs::path& p) { return rivul::testing::read_file(p.native()); }
void write_text(const fs::path& p, const std::string& s) { rivul::testing::write_file(p.native(), s); }

// Uses lstat so that a link would report its own mode, not its target's.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// A fresh base directory per test, removed afterwards.
class SpillStoreTest : public ::testing::Test {
 protected:
  // Gives the message of the runtime_error that f throws, or "<no error>" when it throws none,
  // which lets one comparison cover both outcomes.
  template <typename F>
  static std::string error_of(F&& f) {
    return rivul::testing::error_of<std::runtime_error>(std::forward<F>(f));
  }

  // Has to stay declared before base_, since members are initialized in declaration order and
  // base_ takes its path from here.
  rivul::testing::TempDir dir_;
  const fs::path base_ = dir_.path();
};

TEST_F(SpillStoreTest, FileBytesFollowTheLayoutAndStayPrivate) {
  SpillStore store(base_.native());
  const fs::path root(store.root());
  EXPECT_EQ(root.parent_path(), base_);
  EXPECT_TRUE(root.filename().native().starts_with("rivul-sql-spill-"));
  EXPECT_EQ(root.filename().native().size(), std::string("rivul-sql-spill-XXXXXX").size());
  EXPECT_EQ(mode_of(root), 0700u);

  // Empty key and value: the 40-byte file.
  store.put("", {});
  // A file is named by the hex SHA-256 of its key and sits in a subdirectory named by the first
  // two digits.
  const std::string empty_name = rivul::sha256_hex({});
  const fs::path empty_file = root / empty_name.substr(0, 2) / empty_name;
  EXPECT_EQ(store.path_for_(""), empty_file);
  // Eight bytes of key length, no key, no value and a 32-byte digest make 40, the smallest size a
  // file can have.
  ASSERT_EQ(fs::file_size(empty_file), 40u);
  EXPECT_EQ(store.get("").value().size(), 0u);

  const std::string key = "grp:1";
  store.put(key, bytes_of("value-bytes"));
  const fs::path file = store.path_for_(key);
  // Builds the expected file by hand: the key length in eight bytes with the lowest byte first,
  // the key, the value, then the SHA-256 of all of that. Here it is 8 + 5 + 11 + 32 = 56 bytes.
  // Setting the first byte alone is enough for a key shorter than 256 bytes.
  std::string expected(8, '\0');
  expected[0] = static_cast<char>(key.size());
  expected += key + "value-bytes";
  const auto digest = rivul::sha256_digest(bytes_of(expected));
  expected.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  EXPECT_EQ(file_text(file), expected);
  EXPECT_EQ(file.filename().native(), rivul::sha256_hex(bytes_of(key)));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(store.entries(), 2u);
}

TEST_F(SpillStoreTest, PutGetEraseScan) {
  SpillStore store(base_.native());
  const fs::path root(store.root());
  EXPECT_FALSE(store.get("never").has_value());
  store.erase("never");
  // Nothing but the marker: a missing key creates no directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);

  store.put("k", bytes_of("one"));
  store.put("k", bytes_of("two"));
  EXPECT_EQ(store.entries(), 1u);
  EXPECT_EQ(text_of(*store.get("k")), "two");
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2u);  // the value's file and the marker

  for (int i = 0; i < 20; ++i) store.put("key" + std::to_string(i), bytes_of("v" + std::to_string(i)));
  // A write that died leaves a temporary file; scan does not read it.
  write_text(store.path_for_("key0").native() + ".tmp", "garbage");
  std::map<std::string, std::string> seen;
  store.scan([&](const std::string& k, const std::vector<std::byte>& v) {
    seen[k] = text_of(v);
    return true;
  });
  EXPECT_EQ(seen.size(), 21u);
  EXPECT_EQ(seen["key7"], "v7");
  std::size_t visited = 0;
  // Returning false ends the scan: the callback answers true for the first two entries and false
  // for the third.
  store.scan([&](const std::string&, const std::vector<std::byte>&) { return ++visited < 3; });
  EXPECT_EQ(visited, 3u);

  store.erase("k");
  EXPECT_FALSE(store.get("k").has_value());
  EXPECT_EQ(store.entries(), 20u);
}

TEST_F(SpillStoreTest, EveryDamagedFileFailsWithItsPath) {
  SpillStore store(base_.native());
  store.put("key", bytes_of("some value"));
  const fs::path file = store.path_for_("key");
  const std::string good = file_text(file);
  const std::string expected = "SQL_SPILL_ERROR: " + file.native();
  // Flips the lowest bit of one byte at a time, so the damage falls in turn on the length, the
  // key, the value and the digest. The file has 8 + 3 + 10 + 32 = 53 bytes, and each position must
  // fail all four operations, including the put that would have replaced it.
  for (std::size_t at = 0; at < good.size(); ++at) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    write_text(file, bad);
    EXPECT_EQ(error_of([&] { (void)store.get("key"); }), expected) << "byte " << at;
    EXPECT_EQ(error_of([&] { store.erase("key"); }), expected) << "byte " << at;
    EXPECT_EQ(error_of([&] { store.scan([](auto&, auto&) { return true; }); }), expected) << "byte " << at;
    EXPECT_EQ(error_of([&] { store.put("key", bytes_of("x")); }), expected) << "byte " << at;
  }
  // Too short, and a key length beyond the file.
  write_text(file, good.substr(0, 39));
  EXPECT_EQ(error_of([&] { (void)store.get("key"); }), expected);
  std::string long_key = good;
  // Byte 7 is the highest of the length, so 0x7f there claims a key of more than 2^62 bytes.
  long_key[7] = '\x7f';
  write_text(file, long_key);
  EXPECT_EQ(error_of([&] { (void)store.get("key"); }), expected);
}

TEST_F(SpillStoreTest, AFileMovedToAnotherKeysPlaceIsRefused) {
  SpillStore store(base_.native());
  store.put("a", bytes_of("value of a"));
  const fs::path b = store.path_for_("b");
  fs::create_directories(b.parent_path());
  // The copy has a correct digest, so what gives it away is the key stored inside: it says a,
  // while the file sits at the place of b.
  fs::copy_file(store.path_for_("a"), b);
  const std::string expected = "SQL_SPILL_ERROR: " + b.native();
  EXPECT_EQ(error_of([&] { (void)store.get("b"); }), expected);
  EXPECT_EQ(error_of([&] { store.put("b", bytes_of("new")); }), expected);
  EXPECT_EQ(file_text(b), file_text(store.path_for_("a")));  // left untouched
}

TEST_F(SpillStoreTest, LinksAreNeverFollowed) {
  SpillStore store(base_.native());
  store.put("a", bytes_of("value of a"));
  // A link in place of b's file, pointing at a valid file of the same name elsewhere.
  const fs::path b = store.path_for_("b");
  const fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  SpillStore other(outside.native());
  other.put("b", bytes_of("planted"));
  fs::create_directories(b.parent_path());
  // The link's target is intact and holds the right key, so its content gives no reason to refuse
  // it; the link itself must.
  fs::create_symlink(other.path_for_("b"), b);
  const std::string expected = "SQL_SPILL_ERROR: " + b.native();
  EXPECT_EQ(error_of([&] { (void)store.get("b"); }), expected);
  EXPECT_EQ(error_of([&] { store.scan([](auto&, auto&) { return true; }); }), expected);
  // put refuses too, and the link's target keeps its bytes.
  EXPECT_EQ(error_of([&] { store.put("b", bytes_of("x")); }), expected);
  EXPECT_EQ(text_of(*other.get("b")), "planted");
  // Without this the next scan could stop at b's link before it reaches zz.
  fs::remove(b);

  // A linked directory is not descended into.
  fs::create_directory_symlink(fs::path(other.root()), fs::path(store.root()) / "zz");
  std::size_t visited = 0;
  EXPECT_EQ(error_of([&] {
              store.scan([&](auto&, auto&) {
                ++visited;
                return true;
              });
            }),
            "SQL_SPILL_ERROR: " + (fs::path(store.root()) / "zz").native());
}

TEST_F(SpillStoreTest, ConstructionAndDestruction) {
  const std::string missing = (base_ / "missing").native();
  EXPECT_EQ(error_of([&] { SpillStore s(missing); }), "SQL_SPILL_ERROR: " + missing);
  std::string root;
  {
    SpillStore a(base_.native());
    SpillStore b(base_.native());
    EXPECT_NE(a.root(), b.root());
    a.put("k", bytes_of("v"));
    root = a.root();
  }
  EXPECT_FALSE(fs::exists(root));
}

// A base others may write to lets them rename the store's directory away and
// put a forged one in its place, unless the sticky bit keeps them out.
TEST_F(SpillStoreTest, ABaseOthersMayRenameInIsRefused) {
  struct Case {
    unsigned mode;
    bool accepted;
  };
  // 0755 passes because others can't write. 01777 passes because the sticky bit limits renaming to
  // owners. 0770 and 0702 show that write permission for the group or for others is enough on its
  // own to be refused.
  const Case cases[] = {{0700, true}, {0755, true}, {01777, true}, {0777, false}, {0770, false}, {0702, false}};
  for (const auto& c : cases) {
    const fs::path base = base_ / ("b" + std::to_string(c.mode));
    fs::create_directory(base);
    // The mode is set explicitly because the umask trims what create_directory gives.
    ASSERT_EQ(::chmod(base.c_str(), c.mode), 0);
    const std::string error = error_of([&] { SpillStore s(base.native()); });
    if (c.accepted) {
      EXPECT_EQ(error, "<no error>") << std::oct << c.mode;
    } else {
      EXPECT_EQ(error, "SQL_SPILL_ERROR: " + base.native() +
                           " (a base directory others may write to without the sticky bit, or of another user)")
          << std::oct << c.mode;
    }
    ::chmod(base.c_str(), 0700);
  }
}

// Once the store is open, its base swapped for a link to another directory
// (holding a forged copy of the store's directory) redirects nothing: files
// are made, read, listed and removed in the directory the store holds, and
// its end leaves the other directory alone.
TEST_F(SpillStoreTest, ABaseSwappedForALinkAfterOpeningRedirectsNothing) {
  const fs::path base = base_ / "base";
  const fs::path moved = base_ / "moved";
  const fs::path other = base_ / "other";
  fs::create_directories(base);
  fs::create_directories(other);
  std::string key_in_held;
  fs::path forged;
  std::string bytes(8, '\0');
  {
    SpillStore store(base.native());
    store.put("before", bytes_of("b"));
    // Keeps just the directory's name: after the rename the same directory is reached as
    // moved/name, while root() leads through the link into other.
    const fs::path name = fs::path(store.root()).filename();
    fs::rename(base, moved);
    fs::create_directory_symlink(other, base);

    // A valid file for "forged", where the store's own path now leads.
    const std::string hex = rivul::sha256_hex(bytes_of("forged"));
    forged = other / name / hex.substr(0, 2) / hex;
    fs::create_directories(forged.parent_path());
    // Same layout as a file the store writes, with key length 6, so 8 + 6 + 7 + 32 = 53 bytes. It
    // must be valid, or get could fail for its content and not show where the store looked.
    bytes[0] = static_cast<char>(std::string("forged").size());
    bytes += "forged" "planted";
    const auto digest = rivul::sha256_digest(bytes_of(bytes));
    bytes.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    write_text(forged, bytes);

    store.put("after", bytes_of("a"));
    store.put("before", bytes_of("b2"));
    EXPECT_EQ(text_of(store.get("after").value()), "a");
    EXPECT_EQ(text_of(store.get("before").value()), "b2");
    // A lookup through the path would find the valid planted file; an empty result shows that the
    // held directory was searched.
    EXPECT_FALSE(store.get("forged").has_value());
    std::map<std::string, std::string> seen;
    store.scan([&](const std::string& k, const std::vector<std::byte>& v) {
      seen[k] = text_of(v);
      return true;
    });
    EXPECT_EQ(seen, (std::map<std::string, std::string>{{"after", "a"}, {"before", "b2"}}));

    const std::string after = rivul::sha256_hex(bytes_of("after"));
    EXPECT_TRUE(fs::is_regular_file(moved / name / after.substr(0, 2) / after));
    store.erase("before");
    const std::string before = rivul::sha256_hex(bytes_of("before"));
    EXPECT_FALSE(fs::exists(moved / name / before.substr(0, 2) / before));
    EXPECT_EQ(store.entries(), 1u);

    // Nothing but the forged file was ever written in the other directory.
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(other)) {
      if (!e.is_directory()) files.push_back(e.path());
    }
    EXPECT_EQ(files, std::vector<fs::path>{forged});
    key_in_held = (moved / name / after.substr(0, 2) / after).native();
  }
  // The store's end empties the held directory and keeps out of the other.
  EXPECT_FALSE(fs::exists(key_in_held));
  ASSERT_TRUE(fs::is_regular_file(forged));
  EXPECT_EQ(file_text(forged), bytes);
}

TEST_F(SpillStoreTest, DirectoriesOfDeadProcessesAreRemovedAtStart) {
  // A process that dies without destroying its store leaves the directory.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Made with new and never deleted, and _exit runs no destructors or exit handlers, so the
    // directory stays behind as after a crash.
    auto* leaked = new SpillStore(base_.native());
    leaked->put("k", bytes_of("v"));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(base_)) left.push_back(e.path());
  ASSERT_EQ(left.size(), 1u);

  // Neither a directory without the marker nor a live store's directory is touched.
  const fs::path foreign = base_ / "rivul-sql-spill-foreign";
  fs::create_directory(foreign);
  write_text(foreign / "keep", "x");
  const fs::path sibling = base_ / "sibling";
  fs::create_directory(sibling);
  // Opened in a base of its own, because a store opened in base_ could clean up the dead child's
  // directory before the call under test. The rename then puts the live directory among the
  // candidates.
  SpillStore live(sibling.native());
  fs::rename(fs::path(live.root()), base_ / "rivul-sql-spill-live00");

  const std::size_t removed = rivul::remove_stale_scratch_directories(base_, "rivul-sql-spill-");
  EXPECT_EQ(removed, 1u);
  EXPECT_FALSE(fs::exists(left[0]));
  EXPECT_TRUE(fs::exists(foreign / "keep"));
  EXPECT_TRUE(fs::exists(base_ / "rivul-sql-spill-live00"));
  // Put back so that the store's directory is at its root() path again when the store ends.
  fs::rename(base_ / "rivul-sql-spill-live00", fs::path(live.root()));
}

TEST_F(SpillStoreTest, TheFirstStoreOfABaseRemovesStaleDirectories) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)new SpillStore(base_.native());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  fs::path stale;
  for (const auto& e : fs::directory_iterator(base_)) stale = e.path();
  ASSERT_FALSE(stale.empty());
  // No cleanup call here: constructing the store has to do it. The child's store does not count as
  // an earlier one, since the fork gave it its own memory.
  SpillStore store(base_.native());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(store.root()));
}

}  // namespace
