// The pattern-matching operator's key table against an ordinary map: a
// thousand keys at up to three quarters load, so that probe runs are long,
// inserted, erased (by key and while iterating, as the working set does) and
// found again across growth.

#include "sql_ops/cep/key_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

namespace rivul::cep {
namespace {

std::string bytes_of(std::uint64_t k) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &k, 8);
  return out;
}

void expect_same(KeyTable<int>& table, const std::map<std::uint64_t, int>& reference) {
  ASSERT_EQ(table.size(), reference.size());
  for (const auto& [k, v] : reference) {
    const auto it = table.find(bytes_of(k));
    ASSERT_NE(it, table.end()) << k;
    EXPECT_EQ(it->second, v);
    ASSERT_EQ(table.peek(k), &*it);
  }
  std::map<std::uint64_t, int> walked;
  for (const auto& [key, value] : table) walked[KeyTable<int>::load_(key)] = value;
  EXPECT_EQ(walked, reference);
}

TEST(CepKeyTable, AgreesWithAMapThroughInsertsErasesAndGrowth) {
  KeyTable<int> table;
  std::map<std::uint64_t, int> reference;
  EXPECT_EQ(table.find(bytes_of(1)), table.end());
  EXPECT_EQ(table.peek(1), nullptr);
  std::uint64_t state = 7;
  const auto next_key = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 58) << 40 | ((state >> 20) & 0xff);
  };
  for (int round = 0; round < 3000; ++round) {
    const std::uint64_t k = next_key();
    if (round % 3 == 2) {
      EXPECT_EQ(table.erase(bytes_of(k)), reference.erase(k));
    } else {
      const auto [it, inserted] = table.insert_or_assign(bytes_of(k), round);
      EXPECT_EQ(inserted, !reference.contains(k));
      reference[k] = round;
    }
    if (round % 500 == 0) expect_same(table, reference);
  }
  expect_same(table, reference);
  // Erasing while walking: erase answers the entry that took the place.
  for (auto it = table.begin(); it != table.end();) {
    const std::uint64_t k = KeyTable<int>::load_(it->first);
    if (k % 2 == 0) {
      reference.erase(k);
      it = table.erase(it);
    } else {
      ++it;
    }
  }
  expect_same(table, reference);
  for (const auto& [k, v] : reference) EXPECT_EQ(table.erase(bytes_of(k)), 1u);
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.peek(reference.begin()->first), nullptr);
  EXPECT_THROW(table.emplace("short", 1), std::logic_error);
}

}  // namespace
}  // namespace rivul::cep
