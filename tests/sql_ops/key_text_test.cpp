// Key texts of single cells, of cells joined by 0x1F and of JSON arrays of
// cells, and routing: cells with one key text hash alike and pack alike.
#include "sql_ops/key_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "sql/rows/row_key.h"
#include "sql/support/rows.h"
#include "sql_ops/packed_key.h"

namespace rivul::sql_ops {
namespace {

using config::JsonValue;
using sql::testing::dec;
using sql::testing::row_of;

TEST(KeyText, OneCellJoinedCellsAndArraysOfCells) {
  struct Case {
    const char* what;
    std::vector<JsonValue> cells;  // the row's columns a, b, ... (null: the column is absent)
    std::string joined;
    std::string array;
  };
  const JsonValue absent;
  const std::vector<Case> cases = {
      {"integer", {7}, "7", "[7]"},
      {"integral double keys as the integer", {7.0}, "7", "[7]"},
      {"double with a fraction", {2.5}, "2.5", "[2.5]"},
      {"string keeps its quotes", {"1"}, "\"1\"", "[\"1\"]"},
      {"string with a separator byte", {"a\x1F"}, "\"a\\u001f\"", "[\"a\\u001f\"]"},
      {"bool", {true}, "true", "[true]"},
      {"decimal with trailing zeros", {dec("1.50")}, "\"\\u00011.5\"", "[\"\\u00011.5\"]"},
      {"decimal at another scale", {dec("1.500")}, "\"\\u00011.5\"", "[\"\\u00011.5\"]"},
      {"whole decimal keys as the integer", {dec("2.00")}, "2", "[2]"},
      {"negative decimal", {dec("-0.10")}, "\"\\u0001-0.1\"", "[\"\\u0001-0.1\"]"},
      {"zero decimal", {dec("0.000")}, "0", "[0]"},
      {"decimal that does not parse", {JsonValue("\x01x")}, "\"\\u0001x\"", "[\"\\u0001x\"]"},
      {"array cell", {JsonValue::Array{1, 2.0}}, "[1,2]", "[[1,2]]"},
      {"two cells", {1, "x"}, "1\x1F\"x\"", "[1,\"x\"]"},
      {"string whose text's length takes two bytes", {std::string(200, 'x')}, "\"" + std::string(200, 'x') + "\"",
       "[\"" + std::string(200, 'x') + "\"]"},
      {"integers of two bytes and of eight", {-129, std::numeric_limits<std::int64_t>::min()},
       "-129\x1F-9223372036854775808", "[-129,-9223372036854775808]"},
      {"a null or missing cell adds nothing joined, null in an array", {nullptr, absent, 3}, "\x1F\x1F" "3",
       "[null,null,3]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names;
    sql::Row row;
    for (std::size_t i = 0; i < c.cells.size(); ++i) {
      names.push_back(std::string(1, static_cast<char>('a' + i)));
      // The second of three cells stands for a missing column.
      if (!(c.cells.size() == 3 && i == 1)) row[names.back()] = c.cells[i];
    }
    const KeyColumns columns(names);
    std::string joined = "stale";
    std::string array = "stale";
    // Twice: the handles find the columns again from where they were.
    for (int pass = 0; pass < 2; ++pass) {
      columns.joined_into(row, joined);
      columns.array_into(row, array);
      EXPECT_EQ(joined, c.joined);
      EXPECT_EQ(array, c.array);
    }
    if (c.cells.size() == 1) {
      EXPECT_EQ(key_text(c.cells[0]), c.joined);
    }
    // The packed key of the cells gives the joined text back, and the text
    // packs as the cells do: state stored under key texts is found again.
    std::string packed;
    PackedKey key(packed);
    for (std::size_t i = 0; i < c.cells.size(); ++i) key.add(columns.cell(row, i));
    std::string text = "stale";
    PackedKey::key_text(packed, text);
    EXPECT_EQ(text, c.joined);
    std::string from_text = "stale";
    EXPECT_TRUE(PackedKey::from_key_text(c.joined, c.cells.size(), from_text));
    EXPECT_EQ(from_text, packed);
    EXPECT_FALSE(PackedKey::from_key_text(c.joined, c.cells.size() + 1, from_text));
    EXPECT_EQ(columns.complete(row), c.cells.size() != 3);
  }
}

// Cells that key alike go to one subtask; routing tells apart what the key
// text tells apart, as far as doubles truncated for routing allow.
TEST(KeyText, CellsWithOneKeyTextHashAlike) {
  const std::vector<JsonValue> cells = {
      1,         1.0,         dec("1"),     dec("1.00"),  dec("1.5"),  dec("1.50"), dec("1.500"), 1.5,
      2,         dec("2.0"),  -3,           dec("-3.000"), dec("3.2"),  dec("3.25"), "1",          "1.5",
      nullptr,   true,        JsonValue::Array{1}, std::numeric_limits<std::int64_t>::max(),
      dec("9223372036854775807.0"),
  };
  for (const JsonValue& a : cells) {
    for (const JsonValue& b : cells) {
      // Packed keys are equal exactly when key texts are.
      std::string packed_a;
      std::string packed_b;
      PackedKey(packed_a).add(a);
      PackedKey(packed_b).add(b);
      EXPECT_EQ(packed_a == packed_b, key_text(a) == key_text(b)) << key_text(a) << " and " << key_text(b);
      if (key_text(a) != key_text(b)) continue;
      EXPECT_EQ(sql::hash_json_value(a), sql::hash_json_value(b)) << key_text(a);
    }
  }
  EXPECT_EQ(key_text(dec("1.50")), key_text(dec("1.5")));
  EXPECT_EQ(key_text(dec("2.00")), key_text(JsonValue(2)));
  EXPECT_NE(key_text(dec("1.5")), key_text(JsonValue(1.5)));
  EXPECT_NE(key_text(dec("3.25")), key_text(dec("3.2")));
}

}  // namespace
}  // namespace rivul::sql_ops
