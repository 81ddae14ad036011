// The pane counts: the orders of integer keys, those of the keys' decimal
// texts, and the sums of panes whose tables were taken again.

#include "sql_ops/window/window_pane_counts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>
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

// Tumbling panes of many sizes one after another, so that each table comes
// back for a pane of another size: from its own room to the heap's and
// back, and a pane far larger than the spares keep gives its room back.
// Each pane's sums are its keys, in their texts' order, with their counts.
TEST(PaneCountsTables, PanesOnTablesTakenAgainCountTheirOwnRows) {
  const std::vector<std::size_t> keys_per_pane = {1, 5, 30, 3, 200000, 2, 40, 0, 7, 100000, 1, 25};
  for (const bool texts : {false, true}) {
    SCOPED_TRACE(texts ? "integers and texts" : "integers");
    PaneCounts counts;
    counts.reset(1, texts, 10);
    std::int64_t start = 0;
    for (std::size_t p = 0; p < keys_per_pane.size(); ++p, start += 10) {
      std::map<std::string, std::int64_t> expected;
      for (std::size_t k = 0; k < keys_per_pane[p]; ++k) {
        // Keys come back: some twice, out of order.
        const auto key = static_cast<std::int64_t>((k * 7919) % (keys_per_pane[p] * 3 / 4 + 1)) - 3;
        const std::string text = texts ? std::string(k % 3, 'a') + "x" : std::string();
        std::int64_t* words = texts ? counts.words(start, key, text) : counts.words(start, key);
        ASSERT_NE(words, nullptr);
        ++words[0];
        ++expected[std::to_string(key) + "\"" + text];
      }
      if (keys_per_pane[p] == 0) continue;
      std::vector<std::pair<std::string, std::int64_t>> got;
      counts.each_sum(start, start + 10, [&](std::int64_t key, std::string_view text, const std::int64_t* sums) {
        got.emplace_back(std::to_string(key) + "\"" + std::string(text), sums[0]);
      });
      // The texts' order is that of the JSON texts: a key's closing quote
      // stands in the map's keys.
      const std::vector<std::pair<std::string, std::int64_t>> want(expected.begin(), expected.end());
      ASSERT_EQ(got, want);
      counts.drop_before(start + 10);
    }
  }
}

}  // namespace
}  // namespace rivul::sql
