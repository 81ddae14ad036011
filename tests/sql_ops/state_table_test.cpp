// The state table under the stateful operators: entries found by packed key
// through growth and removals (removals move later entries of a probe run
// back, so none is lost), the changes a checkpoint writes listed once each
// by id, and the slab its blocks come from reusing what was given back.

#include "sql_ops/state_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace rivul::sql_ops {
namespace {

// q18's key: two integers.
std::string key_of(std::int64_t bidder, std::int64_t auction) {
  std::string packed;
  PackedKey key(packed);
  key.add_int(bidder);
  key.add_int(auction);
  return packed;
}

TEST(StateTable, EveryKeyIsFoundThroughGrowthAndRemovals) {
  StateTable<std::int64_t> table(2);
  constexpr std::int64_t kKeys = 20000;
  for (std::int64_t i = 0; i < kKeys; ++i) {
    bool added = false;
    table.value(table.find_or_add(key_of(i % 97, i), added)) = i;
    ASSERT_TRUE(added);
  }
  // Every third key goes, then every other of those comes back.
  for (std::int64_t i = 0; i < kKeys; i += 3) table.erase(table.find(key_of(i % 97, i)));
  for (std::int64_t i = 0; i < kKeys; i += 6) {
    bool added = false;
    table.value(table.find_or_add(key_of(i % 97, i), added)) = -i;
    ASSERT_TRUE(added);
  }
  std::size_t held = 0;
  for (std::int64_t i = 0; i < kKeys; ++i) {
    const auto id = table.find(key_of(i % 97, i));
    if (i % 3 == 0 && i % 6 != 0) {
      EXPECT_EQ(id, StateTable<std::int64_t>::kNone) << i;
      continue;
    }
    ASSERT_NE(id, StateTable<std::int64_t>::kNone) << i;
    EXPECT_EQ(table.value(id), i % 6 == 0 ? -i : i);
    bool added = true;
    EXPECT_EQ(table.find_or_add(key_of(i % 97, i), added), id);
    EXPECT_FALSE(added);
    std::string text;
    table.key_text(id, text);
    EXPECT_EQ(text, std::to_string(i % 97) + "\x1F" + std::to_string(i));
    ++held;
  }
  EXPECT_EQ(table.size(), held);
}

TEST(StateTable, ACheckpointTakesEachChangedOrRemovedKeyOnceInTheOrderTheyFirstChanged) {
  StateTable<std::int64_t> table(2);
  table.track_changes(true);
  const auto put = [&](std::int64_t k, std::int64_t v) {
    bool added = false;
    const auto id = table.find_or_add(key_of(k, k), added);
    table.value(id) = v;
    table.changed(id);
  };
  using Taken = std::vector<std::pair<std::string, std::string>>;
  const auto take = [&] {
    Taken taken;
    table.take_changes(
        [&](std::string_view key, const std::int64_t* value) {
          taken.emplace_back(std::string(key), value == nullptr ? "removed" : std::to_string(*value));
        },
        [](std::string_view, std::span<const std::byte>) { FAIL() << "nothing is spilled"; });
    return taken;
  };
  put(1, 10);
  put(2, 20);
  put(1, 11);
  put(3, 30);
  // A key no checkpoint holds leaves no removal to write, nor its entry behind.
  table.erase(table.find(key_of(2, 2)));
  EXPECT_EQ(take(), (Taken{{"1\x1F" "1", "11"}, {"3\x1F" "3", "30"}}));
  EXPECT_EQ(take(), Taken{});
  put(5, 50);
  table.erase(table.find(key_of(5, 5)));
  put(6, 60);
  EXPECT_EQ(take(), (Taken{{"6\x1F" "6", "60"}}));
  table.erase(table.find(key_of(6, 6)));
  // A key removed and added again before the checkpoint is written once, as it is then.
  table.erase(table.find(key_of(3, 3)));
  put(3, 31);
  put(4, 40);
  EXPECT_EQ(take(), (Taken{{"6\x1F" "6", "removed"}, {"3\x1F" "3", "removed"}, {"3\x1F" "3", "31"}, {"4\x1F" "4", "40"}}));
  EXPECT_EQ(table.size(), 3u);
}

TEST(StateSlab, ABlockGivenBackIsTheNextOfItsSizeAndLargeBlocksComeAndGo) {
  StateSlab slab;
  std::byte* a = slab.allocate(40);
  std::byte* b = slab.allocate(48);
  EXPECT_EQ(slab.used(), 88u);
  slab.deallocate(a, 40);
  EXPECT_EQ(slab.allocate(33), a);  // one class of 40 bytes
  EXPECT_NE(slab.allocate(48), b);
  const std::uint64_t chunks = slab.bytes();
  std::byte* large = slab.allocate(10000);
  EXPECT_EQ(slab.bytes(), chunks + 10000);
  slab.deallocate(large, 10000);
  EXPECT_EQ(slab.bytes(), chunks);
  slab.deallocate(b, 48);
  EXPECT_EQ(slab.used(), 88u);
}

}  // namespace
}  // namespace rivul::sql_ops
