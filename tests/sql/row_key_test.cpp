/*
 * Pins the hash of one cell: a cell hashes as FNV-1a over its key text, which the local fnv works
 * out anew for each case, and a null cell hashes to 0.
 */
#include "sql/row_key.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/rows.h"

namespace rivul::sql {
namespace {

using config::JsonValue;

std::int64_t fnv(std::string_view text) {
  std::uint64_t h = kFnvOffsetBasis;
  // Reading each char as unsigned keeps a byte such as 0xC3 from being sign-extended into the high
  // bits.
  for (unsigned char c : text) h = (h ^ c) * kFnvPrime;
  return static_cast<std::int64_t>(h);
}

TEST(HashJsonValue, HashesTheKeyTextOfEachCellKind) {
  struct Case {
    JsonValue cell;
    std::string key_text;
  };
  const Case cases[] = {
      {"abc", "abc"},
      {"", ""},
      {42, "42"},
      {42.9, "42"},
      {-2.5, "-2"},
      {-0.0, "0"},
      {true, "1"},
      {false, "0"},
      // A 64-bit integer hashes as its exact digits, never through a double.
      {std::int64_t{9007199254740993}, "9007199254740993"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {1e300, "9223372036854775807"},
      {std::numeric_limits<double>::quiet_NaN(), "0"},
      {testing::dec("1.50"), "\x01" "1.50"},
      {JsonValue::Array{1, 2.0, "x"}, "[1,2,\"x\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(hash_json_value(c.cell), fnv(c.key_text)) << c.cell.serialize();
  EXPECT_EQ(hash_json_value(JsonValue()), 0);
  // These are 2^53 + 1 and 2^53, which round to the same double.
  EXPECT_NE(hash_json_value(std::int64_t{9007199254740993}), hash_json_value(std::int64_t{9007199254740992}));
}

}  // namespace
}  // namespace rivul::sql
