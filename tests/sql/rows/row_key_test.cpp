/*
 * Computes 64-bit keys for rows and compares them with fixed or separately computed values. A cell
 * hash is FNV-1a over a text form of the cell, while a row key uses a number in __key directly and
 * hashes strings and booleans. A missing or null key gives 0. For columnar batches the keys can be
 * read straight from the key column, but only if it is a single int64 column; the result must then
 * agree with the row path on nulls.
 */
#include "sql/rows/row_key.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "columnar/builder.h"
#include "columnar/record_batch.h"

#include "support/rows.h"

namespace rivul::sql {
namespace {

using config::JsonValue;

// The hash is worked out here apart from hash_json_value. Reading unsigned char keeps bytes above
// 0x7f from being sign-extended, and the unsigned 64-bit product wraps where a signed one would
// overflow.
std::int64_t fnv(std::string_view text) {
  std::uint64_t h = kFnvOffsetBasis;
  for (unsigned char c : text) h = (h ^ c) * kFnvPrime;
  return static_cast<std::int64_t>(h);
}

TEST(HashJsonValue, HashesTheKeyTextOfEachCellKind) {
  struct Case {
    JsonValue cell;
    std::string key_text;
  };
  // Doubles are cut toward zero before they become text, so 42.9 hashes like 42 and -2.5 like -2.
  // 1e300 is clamped to the int64 maximum and NaN counts as 0. Decimals lose their trailing zeros
  // first, so 1.50 and 1.5 share a hash. An array hashes as its JSON text, where 2.0 appears as 2.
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
      // Decimals by value: a fraction keeps its tag, a whole value is the
      // integer it equals.
      {testing::dec("1.50"), "\x01" "1.5"},
      {testing::dec("-0.250"), "\x01" "-0.25"},
      {testing::dec("2.00"), "2"},
      {JsonValue("\x01" "not a number"), "\x01" "not a number"},
      {JsonValue::Array{1, 2.0, "x"}, "[1,2,\"x\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(hash_json_value(c.cell), fnv(c.key_text)) << c.cell.serialize();
  // Null is not hashed at all and gives a plain 0.
  EXPECT_EQ(hash_json_value(JsonValue()), 0);
  // 9007199254740993 is 2^53 + 1, which a double rounds to 2^53. Going through a double would make
  // these two hashes equal.
  EXPECT_NE(hash_json_value(std::int64_t{9007199254740993}), hash_json_value(std::int64_t{9007199254740992}));
}

// Hash constants above the int64 maximum turn into the negative number with the same bits.
std::int64_t signed_of(std::uint64_t v) { return static_cast<std::int64_t>(v); }

TEST(RowKeyTest, KeyOfTheKeyColumnByKind) {
  struct Case {
    const char* what;
    std::optional<JsonValue> key;
    std::int64_t expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Numbers are the key themselves: 42 gives 42, not the hash of the text 42 that hash_json_value
  // returns. Doubles are cut toward zero and clamped as they are there.
  const std::vector<Case> cases = {
      {"no column", std::nullopt, 0},
      {"integer", JsonValue(42), 42},
      {"double", JsonValue(3.9), 3},
      {"negative double", JsonValue(-3.9), -3},
      {"NaN", JsonValue(nan), 0},
      {"huge double", JsonValue(1e300), std::numeric_limits<std::int64_t>::max()},
      {"true", JsonValue(true), signed_of(0xaf63ac4c86019afcULL)},  // FNV-1a of "1"
      {"null", JsonValue(nullptr), 0},
      {"string", JsonValue("abc"), signed_of(0xe71fa2190541574bULL)},
      {"empty string", JsonValue(""), signed_of(0xcbf29ce484222325ULL)},
  };
  for (const Case& c : cases) {
    Row row;
    // The other columns hold 1 and 2, so a lookup that took the wrong column would not give the 0
    // expected without a key.
    row["a"] = JsonValue(1);
    row["zz"] = JsonValue(2);
    if (c.key) row["__key"] = *c.key;
    EXPECT_EQ(row_key(row), c.expected) << c.what;
  }
}

std::shared_ptr<columnar::Array> int64_column(std::vector<std::optional<std::int64_t>> values) {
  columnar::Int64Builder b;
  for (const auto& v : values) (void)(v ? b.Append(*v) : b.AppendNull());
  return *b.Finish();
}

Batch<Row> columnar_batch(std::vector<std::shared_ptr<columnar::Field>> fields,
                          columnar::ArrayVector columns) {
  // The length is read before the columns are moved into the batch. At least one column is needed,
  // and the others must be as long as the first.
  const std::int64_t rows = columns.front()->length();
  auto rb = columnar::RecordBatch::Make(columnar::schema(std::move(fields)), rows, std::move(columns));
  return Batch<Row>(rb, static_cast<std::uint64_t>(rows), {});
}

TEST(RowKeyTest, ColumnarKeysOnlyFromOneInt64KeyColumn) {
  const auto keys = int64_column({5, std::nullopt, -2});
  const auto ints = columnar::field("__key", columnar::int64());
  const auto other = columnar::field("v", columnar::int64());
  // The key column is found by name in second place, and its null slot gives 0, as a null cell
  // does in row_key.
  EXPECT_EQ(row_keys_columnar(columnar_batch({other, ints}, {keys, keys})), (std::vector<std::int64_t>{5, 0, -2}));

  Row row;
  row["__key"] = JsonValue(5);
  // No value means that the keys cannot be read this way, which differs from a key of 0. It is the
  // answer for a batch built from rows, for no key column or two of them, and for a key column of
  // another type, even float64.
  EXPECT_EQ(row_keys_columnar(Batch<Row>(Batch<Row>::Rows{Record<Row>{row, std::nullopt, std::nullopt}})),
            std::nullopt);
  EXPECT_EQ(row_keys_columnar(columnar_batch({other}, {keys})), std::nullopt);
  EXPECT_EQ(row_keys_columnar(columnar_batch({ints, ints}, {keys, keys})), std::nullopt);
  columnar::DoubleBuilder doubles;
  (void)doubles.Append(1.0);
  EXPECT_EQ(row_keys_columnar(columnar_batch({columnar::field("__key", columnar::float64())}, {*doubles.Finish()})),
            std::nullopt);
  columnar::StringBuilder strings;
  (void)strings.Append("k");
  EXPECT_EQ(row_keys_columnar(columnar_batch({columnar::field("__key", columnar::utf8())}, {*strings.Finish()})),
            std::nullopt);
}

}  // namespace
}  // namespace rivul::sql
