/*
 * FlatMap keeps its entries sorted by key, and the tests run it with plain string keys and with
 * InternedName keys. `contents` copies either kind into pairs of text and value, so one
 * expectation serves both. Building from unsorted entries is tested first, then operations on
 * single keys, and last that a lookup does not intern its key.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/json.h"

namespace rivul::config {
namespace {

using StrMap = FlatMap<JsonValue, std::string>;
using NameMap = FlatMap<JsonValue, InternedName>;

// Pairs come out in iteration order, so comparing them checks the sorting too. Keys are copied as
// strings, so the result does not depend on the map's lifetime.
template <typename M>
std::vector<std::pair<std::string, JsonValue>> contents(const M& m) {
  std::vector<std::pair<std::string, JsonValue>> out;
  for (const auto& [k, v] : m) out.emplace_back(std::string(FlatMapKey<typename M::key_type>::text(k)), v);
  return out;
}

using Contents = std::vector<std::pair<std::string, JsonValue>>;

// For a repeated key the entry that came first in the input wins: b=1, a=2, b=3 gives a=2, b=1.
TEST(FlatMap, FromEntriesSortsStablyAndKeepsFirstDuplicate) {
  struct Case {
    Contents in;
    Contents out;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"b", 1}}, {{"b", 1}}},
      {{{"b", 1}, {"a", 2}, {"b", 3}}, {{"a", 2}, {"b", 1}}},
      {{{"a", 1}, {"a", 2}}, {{"a", 1}}},
      {{{"a", 1}, {"b", 2}, {"c", 3}}, {{"a", 1}, {"b", 2}, {"c", 3}}},
      // Byte order: shorter prefix first, bytes compared unsigned.
      {{{"\xc3\xa9", 1}, {"ab", 2}, {"a", 3}, {"B", 4}}, {{"B", 4}, {"a", 3}, {"ab", 2}, {"\xc3\xa9", 1}}},
      {{{"c", 1}, {"a", 2}, {"c", 3}, {"a", 4}, {"b", 5}}, {{"a", 2}, {"b", 5}, {"c", 1}}},
  };
  for (const auto& c : cases) {
    // Each map type gets its own copy of the input because from_entries takes the entries over.
    StrMap::container_type s(c.in.begin(), c.in.end());
    EXPECT_EQ(contents(StrMap::from_entries(std::move(s))), c.out);
    NameMap::container_type n;
    for (const auto& [k, v] : c.in) n.emplace_back(InternedName::intern(k), v);
    EXPECT_EQ(contents(NameMap::from_entries(std::move(n))), c.out);
  }
}

TEST(FlatMap, FromEntriesLargeInputMatchesStableOrder) {
  // Enough entries to leave the small-input path; many duplicates.
  std::mt19937 rng(7);
  StrMap::container_type in;
  // The value is the insertion position, so it shows which duplicate survived. With 120 possible
  // keys, at least 380 of the 500 entries are duplicates. The fixed seed gives the same input on
  // each run.
  for (int i = 0; i < 500; ++i) in.emplace_back("k" + std::to_string(rng() % 120), i);
  // Copied before `in` is moved from below.
  Contents expected(in.begin(), in.end());
  std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.first < b.first; });
  // unique keeps the first of each group of equal keys, which after a stable sort is the one
  // inserted earliest.
  expected.erase(std::unique(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.first == b.first; }),
                 expected.end());
  EXPECT_EQ(contents(StrMap::from_entries(std::move(in))), expected);
}

TEST(FlatMap, LookupInsertEmplaceErase) {
  StrMap m = StrMap::from_entries({{"b", 2}, {"d", 4}});
  EXPECT_EQ(m.find("c"), m.end());
  EXPECT_EQ(m.find("b")->second, JsonValue(2));
  EXPECT_EQ(m.at("d"), JsonValue(4));
  try {
    m.at("zz");
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "FlatMap::at: missing key 'zz'");
  }

  // operator[] inserts null at the sorted position.
  JsonValue& c = m["c"];
  EXPECT_EQ(c, JsonValue());
  c = 3;
  EXPECT_EQ(contents(m), (Contents{{"b", 2}, {"c", 3}, {"d", 4}}));

  // An existing key keeps its value: b stays 2, and the iterator points at that entry.
  auto [it, inserted] = m.emplace("b", 20);
  EXPECT_FALSE(inserted);
  EXPECT_EQ(it->second, JsonValue(2));
  std::tie(it, inserted) = m.emplace(std::string("a"), 1);
  EXPECT_TRUE(inserted);
  EXPECT_EQ(it, m.begin());

  EXPECT_TRUE(m.erase("c"));
  EXPECT_FALSE(m.erase("c"));
  // Erasing by iterator returns the entry after the removed one, here d.
  auto next = m.erase(m.find("b"));
  EXPECT_EQ(next->first, "d");
  EXPECT_EQ(contents(m), (Contents{{"a", 1}, {"d", 4}}));
}

TEST(FlatMap, InternedKeysInternOnlyOnInsert) {
  NameMap m;
  m["zeta_col_for_flat_map_test"] = 1;
  const InternedName zeta = InternedName::intern("zeta_col_for_flat_map_test");
  m[InternedName::intern("alpha_col_for_flat_map_test")] = 2;
  // alpha was interned after zeta but comes first, so the order follows the text and not the order
  // of interning.
  EXPECT_EQ(m.begin()->first.view(), "alpha_col_for_flat_map_test");

  // The count is taken once both names exist, so any growth comes from the calls below. The keys
  // are peculiar to this test because a name interned elsewhere would not raise the count.
  const std::size_t before = InternedName::interned_count();
  EXPECT_EQ(m.find("never_interned_flat_map_key"), m.end());
  EXPECT_FALSE(m.erase("never_interned_flat_map_key"));
  EXPECT_THROW(m.at("never_interned_flat_map_key"), std::out_of_range);
  EXPECT_FALSE(m.emplace(zeta, 5).second);
  EXPECT_EQ(InternedName::interned_count(), before);

  EXPECT_EQ(&m[zeta], &m.at("zeta_col_for_flat_map_test"));
  EXPECT_EQ(m.at("zeta_col_for_flat_map_test"), JsonValue(1));
  // operator[] inserts the missing key, which is what interns it, and exactly once.
  m["brand_new_flat_map_key"];
  EXPECT_EQ(InternedName::interned_count(), before + 1);
}

}  // namespace
}  // namespace rivul::config
