/*
 * Checks two things aggregates rest on: the order JsonValueLess gives JSON cells, and the state
 * AggState keeps with the keys made from its values. The first order test tries the laws of a
 * strict weak order on each pair and triple of cells from order_cells(), while the second pins
 * down which kind or value comes first and which cells tie. The state tests then follow one
 * AggState through creating extras, growing, copying and moving, and compare value keys with their
 * expected text. The tests share no mutable state, so they can run in any order.
 */
#include "sql_ops/aggregate/agg_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json/decimal.h"
#include "support/aggregate.h"

namespace rivul::sql {
namespace {

using config::JsonValue;
using testing::dec;
using testing::spec_of;

using testing::kNaN;
using testing::kTwo53;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
const double kInf = std::numeric_limits<double>::infinity();

bool ordered_before(const JsonValue& a, const JsonValue& b) { return JsonValueLess()(a, b); }
// Two cells tie when neither comes before the other. This is the order's own notion of equality
// and does not use operator==.
bool order_equivalent(const JsonValue& a, const JsonValue& b) { return !ordered_before(a, b) && !ordered_before(b, a); }

// Cells of every kind, crowded where orders go wrong: numbers around 2^53
// and 2^63, zeros, NaN and infinities, decimals of several scales close to
// doubles, strings with shared prefixes.
std::vector<JsonValue> order_cells() {
  // 2^53 + 1 has no exact double, and 9223372036854774784.0 is the largest double below 2^63. The
  // string holding a NUL needs its explicit length, or it would end at "a".
  std::vector<JsonValue> cells = {
      JsonValue(), JsonValue(false), JsonValue(true),
      JsonValue(0), JsonValue(-5), JsonValue(1), JsonValue(kTwo53), JsonValue(kTwo53 + 1), JsonValue(kMax),
      JsonValue(kMax - 1), JsonValue(kMin), JsonValue(kMin + 1),
      JsonValue(0.0), JsonValue(-0.0), JsonValue(0.1), JsonValue(0.5), JsonValue(1.0), JsonValue(1.5), JsonValue(3.0),
      JsonValue(double(kTwo53)), JsonValue(9223372036854775808.0), JsonValue(-9223372036854775808.0),
      JsonValue(9223372036854774784.0), JsonValue(1e300), JsonValue(-1e300), JsonValue(5e-324), JsonValue(1e-30),
      JsonValue(kInf), JsonValue(-kInf), JsonValue(kNaN), JsonValue(-kNaN),
      dec("0.1"), dec("0.10000000000000001"), dec("0.1000000000000000055511151231257827"),
      dec("0.1000000000000000055511151231257828"), dec("1.00"), dec("1.50"), dec("1.5"), dec("2.5"), dec("-0.000"),
      dec("9007199254740993"), dec("9223372036854775807.5"), dec("9223372036854775808"), dec("-9223372036854775809"),
      dec("99999999999999999999999999999999999999"), dec("1E-8"), dec("0.00000001"), dec("-1E-30"),
      JsonValue("\x01not a number"),
      JsonValue(""), JsonValue("a"), JsonValue("ab"), JsonValue("b"), JsonValue("\xff"), JsonValue(std::string("a\0b", 3)),
      JsonValue(JsonValue::Array{}), JsonValue(JsonValue::Array{JsonValue(1)}), JsonValue(JsonValue::Object{}),
  };
  // And random ones of the number rank: exact neighbours of one another.
  std::mt19937_64 rng(74);
  for (int i = 0; i < 40; ++i) {
    // The shift of 0 to 63 bits spreads the values over all magnitudes. With a shift of 0 the top
    // bit may stay set, and the cast then gives a negative number.
    const std::int64_t v = static_cast<std::int64_t>(rng() >> (rng() % 64));
    const int scale = static_cast<int>(rng() % 20);
    cells.emplace_back(v);
    // The power stops at 10^3 while the decimal below uses the full scale. For v = 1234, scale 2
    // gives 12.34 both times, but scale 6 gives the double 12.34 and the decimal 0.001234.
    cells.emplace_back(static_cast<double>(v) / std::pow(10.0, scale % 4));
    cells.push_back(config::make_dec_value(config::Decimal{columnar::Decimal128(v), scale}));
  }
  return cells;
}

TEST(JsonValueLess, IsAStrictWeakOrderOverCellsOfEveryKind) {
  const std::vector<JsonValue> cells = order_cells();
  const std::size_t n = cells.size();
  // lt[i * n + j] holds whether cell i comes before cell j. Filling it first costs n * n
  // comparisons, and the triple loop below then only reads the table.
  std::vector<char> lt(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) lt[i * n + j] = ordered_before(cells[i], cells[j]);
  }
  auto text = [&](std::size_t i) { return cells[i].serialize(); };
  for (std::size_t a = 0; a < n; ++a) {
    ASSERT_FALSE(lt[a * n + a]) << text(a);
    for (std::size_t b = 0; b < n; ++b) {
      ASSERT_FALSE(lt[a * n + b] && lt[b * n + a]) << text(a) << " " << text(b);
      for (std::size_t c = 0; c < n; ++c) {
        if (lt[a * n + b] && lt[b * n + c]) {
          ASSERT_TRUE(lt[a * n + c]) << text(a) << " < " << text(b) << " < " << text(c);
        }
        // Ties must be transitive too, or sorting with this order is undefined. Comparing through
        // doubles would break this: 2^53 + 1 would tie with the double 2^53, which ties with the
        // integer 2^53, yet the two integers differ.
        const bool ab = !lt[a * n + b] && !lt[b * n + a];
        const bool bc = !lt[b * n + c] && !lt[c * n + b];
        const bool ac = !lt[a * n + c] && !lt[c * n + a];
        if (ab && bc) {
          ASSERT_TRUE(ac) << text(a) << " ~ " << text(b) << " ~ " << text(c);
        }
      }
    }
  }
  // A sort and an ordered map over them behave.
  std::vector<JsonValue> sorted = cells;
  // The fixed seed gives the same shuffle on each run of a given standard library, so a failure
  // can be repeated.
  std::shuffle(sorted.begin(), sorted.end(), std::mt19937(7));
  std::sort(sorted.begin(), sorted.end(), JsonValueLess());
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), JsonValueLess()));
}

TEST(JsonValueLess, OrdersKindsThenValues) {
  // The ranks run null, booleans, numbers, texts, then containers. NaN sits above the finite
  // numbers, and "\xff" after "b" requires bytes to compare as unsigned.
  const std::vector<JsonValue> ascending = {JsonValue(),  JsonValue(false), JsonValue(true),
                                            JsonValue(-5), dec("2.5"),      JsonValue(3.0),
                                            JsonValue(1e308), JsonValue(kNaN), JsonValue(""),
                                            JsonValue("a"), JsonValue("ab"),  JsonValue("b"),
                                            JsonValue("\xff"), JsonValue(JsonValue::Array{})};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_TRUE(ordered_before(ascending[i], ascending[i + 1])) << ascending[i].serialize() << " " << ascending[i + 1].serialize();
  }
  // Pairs that must tie although their kind, scale or sign differs. Containers tie whatever they
  // hold, so an array ties even with an object.
  const struct {
    JsonValue a, b;
  } equal[] = {
      {JsonValue(1), JsonValue(1.0)},
      {JsonValue(1.0), dec("1.00")},
      {dec("1.50"), JsonValue(1.5)},
      {JsonValue(0.0), JsonValue(-0.0)},
      {dec("-0.00"), JsonValue(0)},
      {JsonValue(kNaN), JsonValue(-kNaN)},
      {JsonValue(JsonValue::Array{}), JsonValue(JsonValue::Object{})},
      {JsonValue(JsonValue::Array{JsonValue(1)}), JsonValue(JsonValue::Array{JsonValue(2)})},
      {JsonValue("\x01junk"), JsonValue(0)},  // a decimal cell that does not read counts as 0
  };
  for (const auto& e : equal) EXPECT_TRUE(order_equivalent(e.a, e.b)) << e.a.serialize() << " " << e.b.serialize();

  // Exact values, never rounded through a double.
  EXPECT_TRUE(ordered_before(JsonValue(kTwo53), dec("9007199254740993")));
  EXPECT_TRUE(ordered_before(JsonValue(double(kTwo53)), JsonValue(kTwo53 + 1)));
  // kMax is 2^63 - 1, which rounds up to 2^63 as a double, so a comparison made in doubles would
  // call these two equal.
  EXPECT_TRUE(ordered_before(JsonValue(kMax), JsonValue(9223372036854775808.0)));
  EXPECT_TRUE(ordered_before(dec("0.1"), JsonValue(0.1)));  // the double 0.1 is 0.1000000000000000055...
  EXPECT_TRUE(ordered_before(JsonValue(0.1), dec("0.1000000000000000055511151231257828")));
}

TEST(AggState, ANewStateAndItsExtras) {
  AggState s;
  EXPECT_TRUE(s.dec_sum_exact);
  EXPECT_FALSE(s.has_minmax || s.has_dec_sum || s.saw_decimal || s.udaf_initialised);
  EXPECT_EQ(s.count, 0);
  EXPECT_EQ(s.min, JsonValue());
  // Reading extras from a state that has none gives empty containers and must not create them, as
  // has_extras() confirms below.
  const AggStateExtras& read = s.extras_read();
  EXPECT_TRUE(read.value_keys.empty() && read.json_values.empty() && read.array_values.empty());
  EXPECT_FALSE(s.has_extras());
  EXPECT_EQ(agg_state_retained_bytes(s), 104u);
  // Called only for its effect: the mutable accessor creates the extras, which adds 152 bytes (256
  // - 104). The one key added next accounts for 87 more (343 - 256).
  s.extras();
  EXPECT_EQ(agg_state_retained_bytes(s), 256u);
  s.extras().value_keys.emplace("short key", 1);
  EXPECT_EQ(agg_state_retained_bytes(s), 343u);

  // Copies are deep, and a state without extras copies to one without.
  AggState copy = s;
  copy.extras().value_keys.emplace("other", 1);
  EXPECT_EQ(s.extras_read().value_keys.size(), 1u);
  EXPECT_FALSE(AggState(AggState()).has_extras());
  AggState moved = std::move(copy);
  EXPECT_EQ(moved.extras_read().value_keys.size(), 2u);
  // The source must be left with no extras at all; the test holds AggState's move to this.
  EXPECT_FALSE(copy.has_extras());  // NOLINT(bugprone-use-after-move)
}

TEST(AggState, ValueKeys) {
  const AggSpec count = spec_of("count");
  const AggSpec joined = spec_of("string_agg");
  const struct {
    JsonValue cell;
    std::string count_key, string_agg_key;
  } cases[] = {
      {JsonValue(5), "5", "5"},
      {JsonValue(5.0), "5", "5"},
      {dec("5.000"), "5", "5"},
      {dec("1.500"), "1.5", "1.5"},
      {dec("-0.010"), "-0.01", "-0.01"},
      {JsonValue(0.25), "0.25", "0.25"},
      {JsonValue("say \"hi\""), R"("say \"hi\"")", "say \"hi\""},
      {JsonValue(kNaN), "\"\\u0002NaN\"", "NaN"},
      {JsonValue(-kInf), "\"\\u0002-Infinity\"", "-Infinity"},
      {JsonValue(true), "true", "true"},
      {JsonValue(JsonValue::Array{JsonValue(1.0), JsonValue("a")}), R"([1,"a"])", R"([1,"a"])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agg_value_key(c.cell, count), c.count_key) << c.cell.serialize();
    EXPECT_EQ(agg_value_key(c.cell, joined), c.string_agg_key) << c.cell.serialize();
  }
  // Several arguments form one key as a JSON array, where a null keeps its place and 1.0 is
  // written as 1.
  const std::vector<JsonValue> tuple = {JsonValue(1.0), JsonValue("x"), JsonValue()};
  EXPECT_EQ(udaf_distinct_key(tuple), R"([1,"x",null])");
}

}  // namespace
}  // namespace rivul::sql
