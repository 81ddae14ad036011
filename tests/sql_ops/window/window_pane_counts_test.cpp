// The pane counts' orders of integer keys: those of the keys' decimal texts.

#include "sql_ops/window/window_pane_counts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace rivul::sql {
namespace {

// Integers about each number of digits' edges, both signs, and the ends
// of int64: where a count of digits from the bits could be one off.
std::vector<std::int64_t> edge_values() {
  std::vector<std::int64_t> values = {0, std::numeric_limits<std::int64_t>::max(),
                                      std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::min() + 1};
  std::int64_t power = 1;
  for (int digits = 1; digits <= 19; ++digits) {
    for (const std::int64_t v : {power - 1, power, power + 1, 2 * power - 1, 2 * power}) {
      if (v > 0) {
        values.push_back(v);
        values.push_back(-v);
      }
    }
    if (digits < 19) power *= 10;
  }
  // Powers of two about the same edges.
  for (int bit = 1; bit < 63; ++bit) {
    const std::int64_t two = std::int64_t{1} << bit;
    for (const std::int64_t v : {two - 1, two, two + 1}) {
      values.push_back(v);
      values.push_back(-v);
    }
  }
  return values;
}

TEST(PaneCountsTextOrder, OrdersAsTheDecimalTexts) {
  const std::vector<std::int64_t> values = edge_values();
  for (const std::int64_t a : values) {
    for (const std::int64_t b : values) {
      const std::string ta = std::to_string(a);
      const std::string tb = std::to_string(b);
      ASSERT_EQ(PaneCounts::text_order(a) < PaneCounts::text_order(b), ta < tb) << ta << " against " << tb;
      ASSERT_EQ(PaneCounts::text_order(a) == PaneCounts::text_order(b), a == b) << ta << " against " << tb;
    }
  }
}

}  // namespace
}  // namespace rivul::sql
