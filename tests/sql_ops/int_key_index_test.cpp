// The flat index of groups by int64 key value, against a node map under
// random inserts and erases: an erase in the middle of a run of collided
// slots must leave every later value of the run findable.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <unordered_map>
#include <vector>

#include "sql_ops/int_key_index.h"

namespace rivul::sql {
namespace {

TEST(IntKeyIndex, AgreesWithANodeMapThroughInsertsErasesAndGrowth) {
  // Few distinct values over many operations keep runs long; the extremes
  // and 0 take part.
  std::vector<std::int64_t> values = {0, -1, std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max()};
  for (std::int64_t v = 1; v <= 300; ++v) values.push_back(v * 64);  // multiples that share low bits
  std::vector<int> entries(values.size());
  std::mt19937_64 random(5);
  IntKeyIndex<int*> index;
  std::unordered_map<std::int64_t, int*> expected;
  for (int step = 0; step < 20000; ++step) {
    const std::size_t i = random() % values.size();
    const std::int64_t value = values[i];
    if (random() % 3 == 0) {
      index.erase(value);
      expected.erase(value);
    } else {
      index.insert(value, &entries[i]);
      expected.emplace(value, &entries[i]);
    }
    ASSERT_EQ(index.size(), expected.size()) << "step " << step;
    if (step % 97 == 0) {
      for (std::size_t j = 0; j < values.size(); ++j) {
        const auto it = expected.find(values[j]);
        ASSERT_EQ(index.find(values[j]), it == expected.end() ? nullptr : it->second)
            << "value " << values[j] << " at step " << step;
      }
    }
  }
  index.clear();
  EXPECT_TRUE(index.empty());
  EXPECT_EQ(index.find(0), nullptr);
  index.erase(7);  // nothing to erase
  EXPECT_TRUE(index.empty());
}

}  // namespace
}  // namespace rivul::sql
