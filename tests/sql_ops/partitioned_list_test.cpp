/*
 * Drives a partitioned list of strings through binding, editing, checkpoints and failures,
 * checking both its content and what it leaves in the backend, the budget and the spill directory.
 * The fixture supplies those three, and its bind helper passes the same name and codec each time,
 * so a second list can pick up the state of a first. Edits go through the list, then the list's
 * snapshot brings the backend up to date, and only then is the backend's own snapshot taken as a
 * checkpoint. The test parameter sets how much the list may hold in memory, and the expected
 * content is the same at each setting.
 */
#include "sql_ops/partitioned_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error_of.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "core/key_group.h"
#include "core/private_files.h"
#include "state/in_memory_state_backend.h"

namespace fs = std::filesystem;
using rivul::sql::PartitionedList;
using rivul::testing::error_of;

namespace {

// Differs from its base only in claiming asynchronous reads, which is enough to make the list
// refuse it at bind.
class AsyncReadingBackend : public rivul::InMemoryStateBackend {
 public:
  bool supports_async_get() const override { return true; }
};

// Each test runs with nothing held in memory, with ample room there, and
// with room for about two elements, so that most operations write back.
class PartitionedListTest : public ::testing::TestWithParam<std::uint64_t> {
 protected:
  // Operator id 7 is the id under which the tests look up the list's cells in the backend
  // directly. The limit of 0 refuses nothing in these tests, but use is still counted, so they can
  // read it back.
  PartitionedListTest() {
    ctx_.operator_id = 7;
    ctx_.state_backend = &backend_;
    ctx_.memory_budget = std::make_shared<rivul::MemoryBudget>(0, "op");
  }

  // Room in memory is set before binding, and for parameter 0 it is not set at all. The name given
  // here turns up inside the backend keys that later tests spell out, so changing it breaks them.
  // The size function counts the string's bytes alone.
  bool bind(PartitionedList<std::string>& list, rivul::RuntimeContext& ctx, std::string dir) {
    if (GetParam() != 0) list.keep_in_memory(GetParam());
    return list.bind(&ctx, "join.left.entries", rivul::string_codec(),
                     [](const std::string& s) { return s.size(); }, std::move(dir), false);
  }

  // Reads by index from 0 up to the size, so a hole among the cells would throw here. Each entry
  // is a temporary, so its reservation ends before the next one is read.
  static std::vector<std::string> contents(const PartitionedList<std::string>& list, const std::string& group) {
    std::vector<std::string> out;
    for (std::uint64_t i = 0; i < list.size(group); ++i) out.push_back(list.at(group, i).value);
    return out;
  }

  // Collected into a sorted map, so that comparisons do not depend on the order in which groups
  // are visited.
  static std::map<std::string, std::uint64_t> groups(const PartitionedList<std::string>& list) {
    std::map<std::string, std::uint64_t> out;
    list.visit_groups([&](const std::string& g, std::uint64_t n) { out[g] = n; });
    return out;
  }

  // ctx_ keeps a plain pointer to backend_, and the lists are locals of the tests, so they are
  // gone before the backend and the directory are.
  rivul::testing::TempDir dir_;
  rivul::InMemoryStateBackend backend_;
  rivul::RuntimeContext ctx_;
};

TEST_P(PartitionedListTest, TheLayoutIsUsedOnlyWithABudgetAndASpillDirectory) {
  // Cleared first, because a value inherited from the environment would stand in for the empty
  // directory below and make that bind succeed.
  const rivul::testing::ScopedEnv env("RIVUL_SQL_SPILL_DIR", std::nullopt);
  PartitionedList<std::string> list;
  EXPECT_FALSE(list.bind(nullptr, "x", rivul::string_codec(), {}, dir_.path().native(), false));
  EXPECT_FALSE(bind(list, ctx_, ""));
  // A copy of the context, so that dropping the budget here leaves the shared one for the bind
  // that must succeed. That bind uses the same list object after its earlier refusals.
  rivul::RuntimeContext no_budget = ctx_;
  no_budget.memory_budget = nullptr;
  EXPECT_FALSE(bind(list, no_budget, dir_.path().native()));
  EXPECT_TRUE(bind(list, ctx_, dir_.path().native()));
  EXPECT_EQ(list.spill_dir(), dir_.path().native());

  // The setting stands in for a missing parameter.
  const rivul::testing::ScopedEnv set("RIVUL_SQL_SPILL_DIR", dir_.path().native());
  PartitionedList<std::string> from_env;
  EXPECT_TRUE(bind(from_env, ctx_, ""));
  EXPECT_EQ(from_env.spill_dir(), dir_.path().native());
}

TEST_P(PartitionedListTest, ListOperations) {
  PartitionedList<std::string> list;
  ASSERT_TRUE(bind(list, ctx_, dir_.path().native()));
  EXPECT_EQ(list.size("k"), 0u);
  // A group that was never written fails with the same message as an index past the end of a known
  // one.
  EXPECT_EQ(error_of([&] { (void)list.at("k", 0); }), "SQL_SPILL_ERROR: missing partition entry");

  for (const char* v : {"a", "b", "c"}) list.append("k", v);
  EXPECT_EQ(list.size("k"), 3u);
  // The key is the length of the group, the group and the index, joined by colons: group "k" of
  // length 1 at index 2 gives "1:k:2".
  EXPECT_EQ(PartitionedList<std::string>::cell_key_("k", 2), "1:k:2");
  // Later elements move down to close the gap, so b and c now stand at 0 and 1.
  list.erase("k", 0);
  EXPECT_EQ(contents(list, "k"), (std::vector<std::string>{"b", "c"}));
  list.insert("k", 2, "d");  // at the size: an append
  list.insert("k", 0, "z");
  EXPECT_EQ(contents(list, "k"), (std::vector<std::string>{"z", "b", "c", "d"}));
  // The size is 4 here. An insertion may name index 4, which appends, but not 5, while a removal
  // must name an element that exists, so 4 is already out of range for it.
  EXPECT_EQ(error_of([&] { list.insert("k", 5, "x"); }), "partition insertion out of range");
  EXPECT_EQ(error_of([&] { list.erase("k", 4); }), "partition removal out of range");
  list.put("k", 1, "B");
  // Truncating to the present size changes nothing. Only a size above it is refused, and the cut
  // to 2 then leaves z and the replaced B.
  list.truncate("k", 4);
  EXPECT_EQ(error_of([&] { list.truncate("k", 5); }), "partition truncation out of range");
  list.truncate("k", 2);
  EXPECT_EQ(contents(list, "k"), (std::vector<std::string>{"z", "B"}));

  // A ':' inside a group key stays unambiguous behind the length prefix.
  list.append("a:1", "first");
  list.append("a", "second");
  EXPECT_EQ(PartitionedList<std::string>::cell_key_("a:1", 0), "3:a:1:0");
  EXPECT_EQ(contents(list, "a:1"), std::vector<std::string>{"first"});
  EXPECT_EQ(groups(list), (std::map<std::string, std::uint64_t>{{"a", 1}, {"a:1", 1}, {"k", 2}}));
  list.erase_group("k");
  EXPECT_EQ(groups(list).count("k"), 0u);
  EXPECT_EQ(error_of([&] { (void)list.at("k", 0); }), "SQL_SPILL_ERROR: missing partition entry");

  // An entry read back holds its retained size while it lives, beside what
  // the list holds in memory.
  (void)list.at("a:1", 0);
  // Measured after one read whose entry is already dropped, so anything that read left in memory
  // is part of the baseline and not mistaken for the entry's own reservation.
  const std::uint64_t held = ctx_.memory_budget->used();
  {
    const auto entry = list.at("a:1", 0);
    // "first" has 5 bytes and its group key "a:1" has 3, which with the fixed 64 makes 72 bytes
    // reserved.
    EXPECT_EQ(entry.reservation.bytes(), 5u + 3 + 64);
    EXPECT_EQ(ctx_.memory_budget->used(), held + entry.reservation.bytes());
  }
  EXPECT_EQ(ctx_.memory_budget->used(), held);
  if (GetParam() == 0) { EXPECT_EQ(held, 0u); }
}

TEST_P(PartitionedListTest, AListSurvivesACheckpointAndRebindsWithoutASpillDirectory) {
  // Must stay unset through the second bind as well, which is expected to fall back to the
  // system's temporary directory.
  const rivul::testing::ScopedEnv env("RIVUL_SQL_SPILL_DIR", std::nullopt);
  rivul::Snapshot checkpoint;
  {
    // Scoped so that the list is gone before the restore: what is read afterwards can only come
    // from the checkpoint.
    PartitionedList<std::string> list;
    ASSERT_TRUE(bind(list, ctx_, dir_.path().native()));
    for (int i = 0; i < 5; ++i) list.append("g1", "row" + std::to_string(i));
    list.append("g2", "only");
    list.snapshot();
    // The backend holds the mirror: sizes, cells in their group's key group, the marker.
    EXPECT_EQ(backend_.get(7, "\xFFjoin.left.entries.format").value().size(), 1u);
    const std::string cell = "2:g1:3";
    // The first byte is the key group of "g1" itself, not of the whole cell key, so the cells of
    // one group share a key group and are restored together.
    const std::string backend_key =
        std::string(1, static_cast<char>(rivul::key_group_of(std::string_view("g1")))) + "join.left.entries.rows|" + cell;
    EXPECT_EQ(list.backend_cell_key_(cell), backend_key);
    const auto stored = backend_.get(7, backend_key);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored->data()), stored->size()), "row3");
    // A removal reaches the backend at once.
    list.truncate("g1", 3);
    EXPECT_FALSE(backend_.get(7, backend_key).has_value());
    // The new size of g1 reaches the backend only here. Without this call the checkpoint would
    // count 5 elements but hold 3 cells.
    list.snapshot();
    checkpoint = backend_.snapshot(1);
  }

  rivul::InMemoryStateBackend restored;
  restored.restore(checkpoint, rivul::KeyGroupRange{});
  rivul::RuntimeContext ctx = ctx_;
  ctx.state_backend = &restored;
  // A missing budget makes a fresh list refuse to bind. Here the restored marker outweighs that,
  // and the missing directory too.
  ctx.memory_budget = nullptr;
  PartitionedList<std::string> list;
  // The marker keeps the layout, in the temporary directory when none is configured.
  ASSERT_TRUE(bind(list, ctx, ""));
  EXPECT_TRUE(list.restored_layout());
  EXPECT_EQ(list.spill_dir(), fs::temp_directory_path().native());
  EXPECT_EQ(groups(list), (std::map<std::string, std::uint64_t>{{"g1", 3}, {"g2", 1}}));
  EXPECT_EQ(contents(list, "g1"), (std::vector<std::string>{"row0", "row1", "row2"}));
  EXPECT_EQ(contents(list, "g2"), std::vector<std::string>{"only"});
}

// Sizes and written cells reach the backend only at `snapshot`, removals at
// once: every checkpoint still holds exactly the content of its snapshot,
// whatever changed before or after it.
TEST_P(PartitionedListTest, EachCheckpointHoldsTheContentOfItsSnapshot) {
  // The backend is created before the list that points to it and so outlives it. The restored list
  // works in the same spill directory as the one still bound outside, and neither may disturb the
  // other.
  const auto restore = [&](const rivul::Snapshot& checkpoint) {
    auto backend = std::make_unique<rivul::InMemoryStateBackend>();
    backend->restore(checkpoint, rivul::KeyGroupRange{});
    rivul::RuntimeContext ctx = ctx_;
    ctx.state_backend = backend.get();
    PartitionedList<std::string> list;
    EXPECT_TRUE(bind(list, ctx, dir_.path().native()));
    std::map<std::string, std::vector<std::string>> content;
    list.visit_groups([&](const std::string& g, std::uint64_t) { content[g] = contents(list, g); });
    return content;
  };
  PartitionedList<std::string> list;
  ASSERT_TRUE(bind(list, ctx_, dir_.path().native()));
  for (const char* v : {"a", "b", "c"}) list.append("k", v);
  list.append("gone", "x");
  list.snapshot();
  const rivul::Snapshot first = backend_.snapshot(1);
  // After the snapshot: a removal in the middle, a shrink, an append, a
  // replaced element and a dropped group.
  list.erase("k", 0);
  list.append("k", "d");
  list.put("k", 0, "B");
  list.erase_group("gone");
  list.append("new", "n");
  list.truncate("new", 0);
  list.append("new", "m");
  list.snapshot();
  const rivul::Snapshot second = backend_.snapshot(2);
  using Content = std::map<std::string, std::vector<std::string>>;
  // Both are restored after all the changes, so the first also proves that later removals do not
  // reach back into it.
  EXPECT_EQ(restore(first), (Content{{"gone", {"x"}}, {"k", {"a", "b", "c"}}}));
  EXPECT_EQ(restore(second), (Content{{"k", {"B", "c", "d"}}, {"new", {"m"}}}));
}

TEST_P(PartitionedListTest, AnAsynchronousBackendIsRefusedOnlyWithTheLayoutMarker) {
  AsyncReadingBackend async_backend;
  rivul::RuntimeContext ctx = ctx_;
  ctx.state_backend = &async_backend;
  PartitionedList<std::string> list;
  // With no earlier state the bind merely declines. Once the marker says that state exists in this
  // layout, the same call throws.
  EXPECT_FALSE(bind(list, ctx, dir_.path().native()));
  async_backend.put(7, "\xFFjoin.left.entries.format", "1");
  EXPECT_EQ(error_of([&] { (void)bind(list, ctx, dir_.path().native()); }),
            "SQL_SPILL_ERROR: entry partitions require a synchronous backend");
}

TEST_P(PartitionedListTest, ARefusedReservationWritesNothing) {
  // Replaced before the bind. The 200 characters exceed the limit of 100 by themselves, whatever
  // "small" still holds.
  ctx_.memory_budget = std::make_shared<rivul::MemoryBudget>(100, "op");
  PartitionedList<std::string> list;
  ASSERT_TRUE(bind(list, ctx_, dir_.path().native()));
  list.append("g", "small");
  EXPECT_THROW(list.append("g", std::string(200, 'x')), rivul::MemoryLimitExceeded);
  // The size must not have grown, and index 1 must have no cell: a failed append leaves neither
  // half behind.
  EXPECT_EQ(list.size("g"), 1u);
  EXPECT_EQ(error_of([&] { (void)list.at("g", 1); }), "SQL_SPILL_ERROR: missing partition entry");
}

// What the list holds in memory reaches the disk only when it passes its
// room there, and leaves the budget with the list.
TEST_P(PartitionedListTest, ElementsHeldInMemoryReachTheirFilesOnlyWhenWrittenBack) {
  // Counts element and group files alike, but not the marker file of the scratch directory, which
  // would otherwise spoil the count of 0.
  const auto files = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      if (e.is_regular_file() && e.path().filename() != rivul::ScratchDirectory::kMarker) ++n;
    }
    return n;
  };
  {
    PartitionedList<std::string> list;
    ASSERT_TRUE(bind(list, ctx_, dir_.path().native()));
    // Five elements for each of g0 to g3, each a run of 40 equal letters: g1 receives b, f, j, n
    // and r.
    for (int i = 0; i < 20; ++i) list.append("g" + std::to_string(i % 4), std::string(40, char('a' + i)));
    for (int g = 0; g < 4; ++g) list.erase(std::to_string(g).insert(0, "g"), 0);
    list.erase_group("g3");
    // Only the setting with ample room can promise no files. With no room, or room for about two
    // elements, some must have been written by now.
    if (GetParam() == PartitionedList<std::string>::kMemoryCap) {
      EXPECT_EQ(files(), 0u);
      EXPECT_GT(list.held_bytes(), 0u);
      EXPECT_GE(ctx_.memory_budget->used(), list.held_bytes());
    } else {
      EXPECT_GT(files(), 0u);
    }
    // Written back, the files hold exactly the content: a group that went
    // has none left.
    list.write_back();
    EXPECT_EQ(list.held_bytes(), 0u);
    // Three groups remain with four elements each: 12 files for the elements and one more for each
    // group make 15.
    EXPECT_EQ(files(), 3u + 3 * 4);
    EXPECT_EQ(groups(list), (std::map<std::string, std::uint64_t>{{"g0", 4}, {"g1", 4}, {"g2", 4}}));
    // The first element of g1, the run of b, was erased, so f has moved to index 0.
    EXPECT_EQ(contents(list, "g1")[0], std::string(40, 'f'));
  }
  // The list has left its scope, which must give back its reservations and remove its files, even
  // those just written.
  EXPECT_EQ(ctx_.memory_budget->used(), 0u);
  EXPECT_EQ(files(), 0u);
}

INSTANTIATE_TEST_SUITE_P(HeldInMemory, PartitionedListTest,
                         ::testing::Values(std::uint64_t{0}, PartitionedList<std::string>::kMemoryCap,
                                           std::uint64_t{400}),
                         [](const auto& info) {
                           // Test names must be unique within the suite. A further value would
                           // also be called "Ample" and clash, so it needs a name of its own here.
                           return info.param == 0 ? std::string("Nothing")
                                                  : info.param == 400 ? std::string("TwoElements")
                                                                      : std::string("Ample");
                         });

}  // namespace
