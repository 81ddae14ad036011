#include "sql/rows/working_set.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "common/temp_dir.h"

namespace fs = std::filesystem;
using rivul::MemoryBudget;
using rivul::MemoryLimitExceeded;
using rivul::sql::WorkingSet;

namespace {

using Map = std::map<std::string, std::string>;

std::uint64_t size_of(const std::string& v) { return v.size(); }

class WorkingSetTest : public ::testing::Test {
 protected:

  // The owner's protocol for one record: load, change, commit.
  template <typename M>
  static void append(WorkingSet<M>& set, M& map, const std::string& key, const std::string& more) {
    set.load(key);
    map[key] += more;
    set.commit(key);
  }

  template <typename M>
  static std::map<std::string, std::string> scanned(const WorkingSet<M>& set) {
    std::map<std::string, std::string> out;
    set.scan([&](const std::string& k, const std::string& v) { out[k] = v; });
    return out;
  }

  rivul::testing::TempDir dir_;
  const fs::path base_ = dir_.path();
};

TEST_F(WorkingSetTest, WithoutABudgetNothingIsChargedOrSpilled) {
  Map map;
  WorkingSet<Map> set(map);
  set.bind(nullptr, rivul::string_codec(), size_of, base_.native());
  for (int i = 0; i < 100; ++i) append(set, map, "k" + std::to_string(i % 10), "x");
  EXPECT_EQ(set.store(), nullptr);
  EXPECT_EQ(set.charged(), 0u);
  EXPECT_EQ(map.size(), 10u);
  EXPECT_EQ(scanned(set)["k3"], std::string(10, 'x'));
}

TEST_F(WorkingSetTest, ChargesFollowKeyStorage) {
  auto budget = std::make_shared<MemoryBudget>(0, "op");
  Map map;
  WorkingSet<Map> set(map);
  set.bind(budget, rivul::string_codec(), size_of, "");
  const std::string short_key(22, 'a');
  map[short_key] = "1234";
  set.commit(short_key);
  // value + 56 + 23 inside the string object, plus the account's key length and 65.
  EXPECT_EQ(set.charged(), 4u + 56 + 23 + 22 + 65);
  EXPECT_EQ(budget->used(), set.charged());
  set.erase(short_key);
  EXPECT_EQ(budget->used(), 0u);

  const std::string long_key(23, 'b');
  map[long_key] = "";
  set.commit(long_key);
  EXPECT_EQ(set.charged(), 56u + (map.begin()->first.capacity() + 1) + 23 + 65);
  set.erase("never stored");
  EXPECT_EQ(map.size(), 1u);
}

TEST_F(WorkingSetTest, WithoutASpillDirectoryARefusedChargeFails) {
  auto budget = std::make_shared<MemoryBudget>(300, "op");
  Map map;
  WorkingSet<Map> set(map);
  set.bind(budget, rivul::string_codec(), size_of, "");
  append(set, map, "a", "x");
  EXPECT_THROW(append(set, map, "b", std::string(200, 'y')), MemoryLimitExceeded);
}

// The same records through a set with room for everything and through one
// whose budget is far too small: both end with the same content.
TEST_F(WorkingSetTest, ATinyBudgetSpillsAndScansLikeTheInMemoryRun) {
  std::unordered_map<std::string, std::string> roomy_map;
  WorkingSet<std::unordered_map<std::string, std::string>> roomy(roomy_map);
  roomy.bind(std::make_shared<MemoryBudget>(0, "roomy"), rivul::string_codec(), size_of, base_.native());

  auto tight_budget = std::make_shared<MemoryBudget>(2000, "tight");
  std::unordered_map<std::string, std::string> tight_map;
  WorkingSet<std::unordered_map<std::string, std::string>> tight(tight_map);
  tight.bind(tight_budget, rivul::string_codec(), size_of, base_.native());

  for (int i = 0; i < 120; ++i) {
    const std::string key = "key-" + std::to_string(i * 7 % 17);
    const std::string more = std::to_string(i) + ";";
    append(roomy, roomy_map, key, more);
    append(tight, tight_map, key, more);
  }
  EXPECT_FALSE(roomy.spilled());
  EXPECT_TRUE(tight.spilled());
  EXPECT_TRUE(tight_map.empty());
  EXPECT_EQ(tight.charged(), 0u);
  EXPECT_EQ(tight.store()->entries(), 17u);
  EXPECT_EQ(scanned(tight), scanned(roomy));

  // A loaded and changed key that is not committed yet scans with its last committed value.
  tight.load("key-0");
  const std::string committed = tight_map["key-0"];
  tight_map["key-0"] = "changed";
  EXPECT_EQ(scanned(tight)["key-0"], committed);
  tight.commit("key-0");
  EXPECT_EQ(scanned(tight)["key-0"], "changed");
  tight.erase("key-0");
  EXPECT_EQ(scanned(tight).count("key-0"), 0u);

  // A single key larger than the whole budget fails the commit even after spilling.
  EXPECT_THROW(append(tight, tight_map, "huge", std::string(5000, 'z')), MemoryLimitExceeded);
}

// Owners hand the set the map's own copy of a key, which spilling and
// erasing free.
TEST_F(WorkingSetTest, TheMapsOwnKeyMayBeCommittedAndErased) {
  auto budget = std::make_shared<MemoryBudget>(300, "op");
  Map map;
  WorkingSet<Map> set(map);
  set.bind(budget, rivul::string_codec(), size_of, base_.native());
  append(set, map, "first", "x");
  auto it = map.emplace(std::string(30, 'k'), std::string(40, 'v')).first;
  set.commit(it->first);  // refused: spills, the key's node with it
  EXPECT_TRUE(set.spilled());
  EXPECT_TRUE(map.empty());
  set.load(std::string(30, 'k'));
  set.erase(map.begin()->first);
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(scanned(set), (std::map<std::string, std::string>{{"first", "x"}}));
}

TEST_F(WorkingSetTest, PressureSpillsTheLinkedSetsFirst) {
  auto budget = std::make_shared<MemoryBudget>(1500, "op");
  Map left_map, right_map;
  WorkingSet<Map> left(left_map), right(right_map);
  left.bind(budget, rivul::string_codec(), size_of, base_.native());
  right.bind(budget, rivul::string_codec(), size_of, base_.native());
  rivul::sql::link_working_sets(left, right);
  for (int i = 0; i < 5; ++i) append(right, right_map, "r" + std::to_string(i), std::string(100, 'r'));
  ASSERT_FALSE(right.spilled());
  for (int i = 0; i < 5; ++i) append(left, left_map, "l" + std::to_string(i), std::string(100, 'l'));
  EXPECT_TRUE(right.spilled());
  EXPECT_FALSE(left.spilled());
  EXPECT_EQ(left_map.size(), 5u);
  EXPECT_EQ(scanned(right).size(), 5u);
}

// A visit changes values and drops keys alike without a budget, in memory
// (charges follow the values) and once spilled (the one store is rewritten,
// no other is made).
TEST_F(WorkingSetTest, AVisitChangesAndDropsKeysInEveryState) {
  // Every value loses its first character; a value left empty drops its key.
  const auto shorten = [](const std::string&, std::string& value) {
    value.erase(0, 1);
    return !value.empty();
  };
  const std::map<std::string, std::string> expected = {{"k1", "x"}, {"k2", "xx"}};
  const auto fill = [](auto& set, Map& map) {
    for (int i = 0; i < 3; ++i) append(set, map, "k" + std::to_string(i), std::string(i + 1, 'x'));
  };
  {
    Map map;
    WorkingSet<Map> set(map);
    set.bind(nullptr, rivul::string_codec(), size_of, base_.native());
    fill(set, map);
    set.visit(shorten);
    EXPECT_EQ(map, Map(expected.begin(), expected.end()));
  }
  {
    auto budget = std::make_shared<MemoryBudget>(0, "op");
    Map map;
    WorkingSet<Map> set(map);
    set.bind(budget, rivul::string_codec(), size_of, base_.native());
    fill(set, map);
    const std::uint64_t before = set.charged();
    set.visit(shorten);
    EXPECT_FALSE(set.spilled());
    EXPECT_EQ(map, Map(expected.begin(), expected.end()));
    // Three value bytes fewer, and the dropped key's whole charge.
    EXPECT_EQ(before - set.charged(), 3u + 56 + 23 + 2 + 65);
    EXPECT_EQ(budget->used(), set.charged());
  }
  {
    auto budget = std::make_shared<MemoryBudget>(150, "op");
    Map map;
    WorkingSet<Map> set(map);
    set.bind(budget, rivul::string_codec(), size_of, base_.native());
    fill(set, map);
    ASSERT_TRUE(set.spilled());
    const std::string root = set.store()->root();
    set.load("k2");  // held in memory, not committed: the visit sees it too
    set.visit(shorten);
    EXPECT_EQ(set.store()->root(), root);
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(scanned(set), expected);
    EXPECT_EQ(std::distance(fs::directory_iterator(base_), fs::directory_iterator()), 1);
  }
}

TEST_F(WorkingSetTest, AnUndecodableSpilledValueFails) {
  auto budget = std::make_shared<MemoryBudget>(10, "op");
  Map map;
  WorkingSet<Map> set(map);
  rivul::Codec<std::string> picky = rivul::string_codec();
  picky.decode = [](std::span<const std::byte> in) -> std::optional<std::string> {
    if (in.size() > 1) return std::nullopt;
    return std::string(in.size(), 'v');
  };
  set.bind(budget, picky, [](const std::string&) { return 0; }, base_.native());
  map["k"] = "ab";
  try {
    set.commit("k");  // refused: spills, then reads the key back
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "SQL_SPILL_ERROR: invalid working partition");
  }
}

}  // namespace
