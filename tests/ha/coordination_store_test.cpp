/*
 * Exercises the file-backed coordination store from root lookup to competing writers. Roots are
 * resolved to cached stores, keys are checked before they touch the disk, and records are compared
 * with the files, modes and lock files they leave behind. The fencing tests share one epoch
 * reader, which the store calls on a stored body to decide whether a writer is outdated. The last
 * test repeats that decision between two child processes, which must both report ready before
 * either is told to write.
 */
#include "ha/coordination_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/log_lines.h"
#include "common/temp_dir.h"

namespace rivul::cluster {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Records of these tests carry "epoch=<n>" as their whole body.
std::uint64_t epoch_in(const std::string& body) {
  // A body without the prefix counts as epoch 0, the lowest. For "epoch=5" the text from offset 6
  // is "5", which reads as 5.
  return body.rfind("epoch=", 0) == 0 ? std::stoull(body.substr(6)) : 0;
}
const CoordinationStore::BodyEpochReader kEpochReader = epoch_in;

// A failed stat fails the test and yields 0, since st starts zeroed. The mask drops the file type
// and leaves the permission bits.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(CoordinationStoreTest, RootsNameStoresAndSchemesNeedAFactory) {
  // Returning a fixed text when nothing is thrown makes an accepted root fail the message
  // comparisons below.
  const auto refused = [](const std::string& root) {
    try {
      make_coordination_store(root);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("(no error)");
  };
  EXPECT_EQ(refused("s3://bucket/x"),
            "coordination store: no implementation registered for scheme 's3' (root 's3://bucket/x'); a cluster "
            "must never silently coordinate on the wrong substrate");
  EXPECT_NE(refused("://x").find("scheme '' (root '://x')"), std::string::npos);
  EXPECT_NE(refused("file:///tmp/x").find("scheme 'file'"), std::string::npos);

  TempDir dir;
  const std::string root = dir.path().string();
  // Stores are cached by the root's exact spelling: the same string gives the same store, while a
  // trailing slash gives another.
  EXPECT_EQ(make_coordination_store(root), make_coordination_store(root));
  EXPECT_NE(make_coordination_store(root), make_coordination_store(root + "/"));

  int made = 0;
  TempDir backing;
  register_coordination_store_scheme("memtest", [&](const std::string&) {
    ++made;
    // The counter gives a different directory per call, /m1 and then /m2. With one fixed path the
    // inner call would return its own cached store, and the check after re-registration could not
    // tell a new store from the old.
    return make_coordination_store(backing.path().string() + "/m" + std::to_string(made));
  });
  register_coordination_store_scheme("memtestx", [&](const std::string&) {
    return make_coordination_store(backing.path().string() + "/x");
  });
  const auto first = make_coordination_store("memtest://a");
  const auto other = make_coordination_store("memtestx://a");
  EXPECT_EQ(make_coordination_store("memtest://a"), first);
  EXPECT_EQ(made, 1);
  // Registering again drops the scheme's cached stores, not a longer scheme's.
  register_coordination_store_scheme("memtest", [&](const std::string&) {
    ++made;
    return make_coordination_store(backing.path().string() + "/m" + std::to_string(made));
  });
  EXPECT_NE(make_coordination_store("memtest://a"), first);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(make_coordination_store("memtestx://a"), other);
}

TEST(CoordinationStoreTest, KeysThatLeaveTheRootAreRefusedByEveryOperation) {
  TempDir dir;
  // The root sits one level down, so a key that escapes it would land in this test's own directory.
  const fs::path root = dir.path() / "root";
  fs::create_directories(root);
  const auto store = make_coordination_store(root.string());
  // The explicit length 3 keeps the NUL inside the last key; without it the string would end at
  // "a", a valid key.
  for (const std::string& key : {std::string("/etc/passwd"), std::string("a//b"), std::string("a/"),
                                std::string("../x"), std::string("a/../../x"), std::string("a/./b"),
                                std::string("a\0b", 3)}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(store->put(key, "v"), std::invalid_argument);
    EXPECT_THROW(store->put_if_absent(key, "v"), std::invalid_argument);
    EXPECT_THROW(store->fenced_put_quietly(key, "epoch=1", 1, kEpochReader), std::invalid_argument);
    // Two keys are involved here, the record that fences and the record written, so the bad key is
    // tried in both places.
    EXPECT_THROW(store->put_fenced_by(key, 1, kEpochReader, "fine", "v"), std::invalid_argument);
    EXPECT_THROW(store->put_fenced_by("fine", 1, kEpochReader, key, "v"), std::invalid_argument);
    EXPECT_THROW(store->get(key), std::invalid_argument);
    EXPECT_THROW(store->exists(key), std::invalid_argument);
    EXPECT_THROW(store->list(key), std::invalid_argument);
    EXPECT_THROW(store->remove(key), std::invalid_argument);
  }
  // An empty root also shows that "fine" was never written and that no lock file was made: both
  // keys are checked before any work starts. The two climbing keys would have landed on x beside
  // the root.
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_FALSE(fs::exists(dir.path() / "x"));
}

TEST(CoordinationStoreTest, RecordsReadListAndRemoveAsTheFilesOnDisk) {
  TempDir dir;
  const std::string root = (dir.path() / "data").string();
  const auto store = make_coordination_store(root);

  store->put("history/7.json", "{}");
  EXPECT_EQ(store->get("history/7.json"), "{}");
  EXPECT_EQ(store->list("history"), std::vector<std::string>{"history/7.json"});
  EXPECT_EQ(store->list(""), std::vector<std::string>{"history/7.json"});
  // Engine-private: records 0600, the directories the store made 0700.
  EXPECT_EQ(mode_of(root + "/history/7.json"), 0600u);
  EXPECT_EQ(mode_of(root + "/history"), 0700u);
  EXPECT_EQ(mode_of(root), 0700u);

  // put_if_absent writes once, and never over a directory.
  EXPECT_TRUE(store->put_if_absent("jobs/1/TERMINAL", "first"));
  EXPECT_FALSE(store->put_if_absent("jobs/1/TERMINAL", "second"));
  EXPECT_EQ(store->get("jobs/1/TERMINAL"), "first");
  EXPECT_EQ(mode_of(root + "/jobs/1/TERMINAL.wlock"), 0600u);
  // With a directory at the key, exists answers true while get has no value, so exists alone does
  // not promise a readable record.
  fs::create_directories(root + "/jobs/2/TERMINAL");
  EXPECT_FALSE(store->put_if_absent("jobs/2/TERMINAL", "x"));
  EXPECT_FALSE(store->get("jobs/2/TERMINAL"));
  EXPECT_TRUE(store->exists("jobs/2/TERMINAL"));
  EXPECT_FALSE(store->exists("jobs/3"));

  // An empty record is a value, distinct from the missing one that get reports as no value.
  testing::write_file(root + "/empty", "");
  EXPECT_EQ(store->get("empty"), "");
  // Lock files are never listed; a temporary file left by a crash is.
  testing::write_file(root + "/history/8.json.tmp.1.1", "partial");
  // The directory jobs/2/TERMINAL is absent too, as listing returns files only. Sorting both sides
  // keeps the check independent of listing order.
  EXPECT_EQ(sorted(store->list("")), sorted({"history/7.json", "history/8.json.tmp.1.1", "jobs/1/TERMINAL", "empty"}));
  EXPECT_TRUE(store->list("missing").empty());
  EXPECT_TRUE(store->list("empty").empty());

  store->remove("missing");
  store->remove("jobs");  // not empty: stays
  EXPECT_TRUE(store->exists("jobs/1/TERMINAL"));
  store->remove("history/7.json");
  EXPECT_FALSE(store->exists("history/7.json"));
}

TEST(CoordinationStoreTest, FencedWritesKeepTheNewestEpoch) {
  TempDir dir;
  const auto store = make_coordination_store(dir.path().string());
  struct Case {
    std::uint64_t stored;  // 0: no record
    std::uint64_t writer;
    bool written;
  };
  // Equal epochs may write, so a leader can update its own record; only a stored epoch above the
  // writer's refuses.
  const Case cases[] = {{0, 0, true}, {5, 5, true}, {5, 6, true}, {5, 4, false}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string key = "r/" + std::to_string(++n);
    if (c.stored != 0) store->put(key, "epoch=" + std::to_string(c.stored));
    EXPECT_EQ(store->fenced_put_quietly(key, "epoch=" + std::to_string(c.writer), c.writer, kEpochReader), c.written)
        << c.stored << " vs " << c.writer;
    EXPECT_EQ(store->get(key), "epoch=" + std::to_string(c.written ? c.writer : c.stored));
    EXPECT_TRUE(fs::exists(dir / (key + ".wlock")));
    // The same fence guarding a write of another key.
    const std::string side = "side/" + std::to_string(n);
    // The record now holds the higher of the two epochs, so the fence must answer as before: after
    // 5 and 6 it holds 6 and passes writer 6, after 5 and 4 it still holds 5 and refuses writer 4.
    EXPECT_EQ(store->put_fenced_by(key, c.writer, kEpochReader, side, "x"), c.written);
    EXPECT_EQ(store->get(side), c.written ? std::optional<std::string>("x") : std::nullopt);
  }
  // A refused write leaves none of the bytes it staged behind.
  for (const std::string& key : store->list("")) EXPECT_EQ(key.find(".tmp."), std::string::npos) << key;

  const auto since = testing::wall_ms();
  store->put("r/old", "epoch=5");
  EXPECT_FALSE(store->fenced_put("r/old", "epoch=4", 4, kEpochReader, "(job 9)"));
  EXPECT_TRUE(testing::logged(since, "coordinator.metadata",
                              "refusing to overwrite " + (dir / "r/old") +
                                  ": it was written by epoch 5 and this coordinator is epoch 4. Leadership has moved; "
                                  "this process is no longer authoritative. (job 9)"));

  // A lock that cannot be made: the logging form answers false, the quiet one throws.
  testing::write_file(dir / "plain", "x");
  // "plain" is a regular file, so no lock file can be created beneath it, whatever the user's
  // permissions.
  EXPECT_FALSE(store->fenced_put("plain/r", "epoch=1", 1, kEpochReader, ""));
  EXPECT_TRUE(testing::logged(since, "coordinator.metadata",
                              "cannot open write lock " + (dir / "plain/r.wlock") +
                                  "; refusing an unfenced metadata write"));
  EXPECT_THROW(store->fenced_put_quietly("plain/r", "epoch=1", 1, kEpochReader), std::runtime_error);
}

// Initialising this constant registers the role by name for the child processes below. The store
// is opened before "ready" is sent, which keeps start-up time out of the race.
const bool fenced_writer_role = testing::register_child_role("fenced_writer", [](const testing::ChildArgs& args) {
  const std::uint64_t epoch = std::stoull(args.at("epoch"));
  const auto store = make_coordination_store(args.at("root"));
  testing::tell_parent("ready");
  bool go = false;
  testing::serve_parent_commands([&](const std::string& line) {
    // Other lines and a repeated "go" are ignored, so a child writes at most once.
    if (line != "go" || go) return;
    go = true;
    const bool written =
        store->fenced_put_quietly("rec", "epoch=" + std::to_string(epoch), epoch, kEpochReader);
    testing::tell_parent(std::string("written=") + (written ? "1" : "0"));
  });
  return 0;
});

TEST(CoordinationStoreTest, TwoProcessesFencingOneRecordEndWithTheHigherEpoch) {
  for (int round = 0; round < 4; ++round) {
    TempDir dir;
    const std::string root = dir.path().string();
    testing::ChildProcess low("fenced_writer", {{"root", root}, {"epoch", "3"}});
    testing::ChildProcess high("fenced_writer", {{"root", root}, {"epoch", "7"}});
    // Both children must be ready before either gets "go", otherwise one could finish while the
    // other is still starting.
    ASSERT_TRUE(low.wait_for_line("ready"));
    ASSERT_TRUE(high.wait_for_line("ready"));
    // Alternate who is told first; either order ends with the epoch-7 body.
    (round % 2 == 0 ? low : high).send_line("go");
    (round % 2 == 0 ? high : low).send_line("go");
    // The record is read only after both answers are in, when no write is pending.
    const auto low_result = low.wait_for_value("written");
    const auto high_result = high.wait_for_value("written");
    ASSERT_TRUE(low_result && high_result);
    // Epoch 7 is written whether it finds no record or epoch 3. The low writer's answer depends on
    // who came first, so only its arrival is checked.
    EXPECT_EQ(*high_result, "1");
    EXPECT_EQ(testing::read_file(dir / "rec"), "epoch=7");
    EXPECT_EQ(low.stop(), 0);
    EXPECT_EQ(high.stop(), 0);
  }
}

}  // namespace
}  // namespace rivul::cluster
