/*
 * Reads and writes the compact text form of a row schema, name:code entries separated by
 * semicolons. The layout passed to both directions decides whether timestamps keep a timestamp
 * type or are treated as strings. Reading is lenient: an entry without a colon is skipped and an
 * unknown code gives a string column. Writing maps types that have no code to str, so a round trip
 * can change a type.
 */
#include "sql/rows/row_schema.h"

#include <gtest/gtest.h>

namespace rivul::sql {
namespace {

using columnar::TimeUnit;

// The brackets make empty names and stray spaces visible. The type is dereferenced, so these
// columns must have one.
std::string describe(const std::vector<RowColumn>& columns) {
  std::string out;
  for (const auto& c : columns) out += "[" + c.name + " " + c.type->ToString() + "]";
  return out;
}

TEST(RowSchemaText, Reading) {
  struct Case {
    std::string text;
    RowLayout layout;
    std::string columns;
  };
  const auto text = RowLayout::text_timestamps;
  const auto typed = RowLayout::typed_timestamps;
  // The name ends at the last colon, so a:b:i64 is a column named a:b, and an empty name is kept.
  // Codes are case-sensitive: I64 gives a string. A decimal code ignores what follows the scale
  // and may have a negative scale, but precision 0 or 39 falls back to string. Repeated names stay
  // as separate columns.
  const Case cases[] = {
      {"", text, ""},
      {"a:i64;", text, "[a int64]"},
      {";a:i64", text, "[a int64]"},
      {"a:b:i64", text, "[a:b int64]"},
      {"a", text, ""},
      {":i64", text, "[ int64]"},
      {"x;y:i64", text, "[y int64]"},
      {"a:bool;b:i32;c:f32;d:f64;e:str", text, "[a bool][b int32][c float][d double][e string]"},
      {"t:ts_ms", text, "[t string]"},
      {"t:ts_ms", typed, "[t timestamp[ms]]"},
      {"t:tstz_ms", typed, "[t timestamp[ms, tz=UTC]]"},
      {"a:I64;b:int64;c:", text, "[a string][b string][c string]"},
      {"d:dec_10_2", text, "[d decimal128(10, 2)]"},
      {"d:dec_10_2x;e:dec_10_2_3", text, "[d decimal128(10, 2)][e decimal128(10, 2)]"},
      {"d:dec_ 10_+2", text, "[d decimal128(10, 2)]"},
      {"d:dec_10_-2", text, "[d decimal128(10, -2)]"},
      {"d:dec_10;e:dec_x_2;f:dec_0_0;g:dec_39_2;h:dec_99999999999_2", text,
       "[d string][e string][f string][g string][h string]"},
      {"v:list_f32", text, "[v list<item: float>]"},
      {"a:i64;a:str", text, "[a int64][a string]"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_row_schema(c.text, c.layout)), c.columns) << c.text;
}

TEST(RowSchemaText, Writing) {
  struct Case {
    std::shared_ptr<columnar::DataType> type;
    std::string text_code;
    std::string typed_code;
  };
  // Only float32 lists have a code, and decimal256 is not narrowed to the 128-bit one. A timestamp
  // code keeps whether there is a time zone but not the unit, so milliseconds and microseconds
  // both give ts_ms.
  const Case cases[] = {
      {nullptr, "str", "str"},
      {columnar::boolean(), "bool", "bool"},
      {columnar::int32(), "i32", "i32"},
      {columnar::int64(), "i64", "i64"},
      {columnar::float32(), "f32", "f32"},
      {columnar::float64(), "f64", "f64"},
      {columnar::utf8(), "str", "str"},
      {columnar::decimal128(10, 2), "dec_10_2", "dec_10_2"},
      {columnar::decimal256(10, 2), "str", "str"},
      {columnar::list(columnar::float32()), "list_f32", "list_f32"},
      {columnar::list(columnar::int64()), "str", "str"},
      {columnar::timestamp(TimeUnit::MILLI), "str", "ts_ms"},
      {columnar::timestamp(TimeUnit::MICRO), "str", "ts_ms"},
      {columnar::timestamp(TimeUnit::MILLI, "UTC"), "str", "tstz_ms"},
      {columnar::date32(), "str", "str"},
  };
  for (const auto& c : cases) {
    // The first case has no type, so its label cannot come from ToString.
    const std::string name = c.type ? c.type->ToString() : "none";
    EXPECT_EQ(row_schema_type_code(c.type, RowLayout::text_timestamps), c.text_code) << name;
    EXPECT_EQ(row_schema_type_code(c.type, RowLayout::typed_timestamps), c.typed_code) << name;
  }
  const std::vector<RowColumn> columns{{"a", columnar::int64()},
                                       {"price", columnar::decimal128(10, 2)},
                                       {"at", columnar::timestamp(TimeUnit::MICRO)}};
  // The writer puts semicolons between entries and none at the end, though the reader accepts a
  // trailing one.
  const std::string written = serialize_row_schema(columns, RowLayout::typed_timestamps);
  EXPECT_EQ(written, "a:i64;price:dec_10_2;at:ts_ms");
  // Read back, the microsecond column has become a millisecond one.
  EXPECT_EQ(describe(parse_row_schema(written, RowLayout::typed_timestamps)),
            "[a int64][price decimal128(10, 2)][at timestamp[ms]]");
  EXPECT_EQ(serialize_row_schema({}, RowLayout::text_timestamps), "");
}

TEST(RowSchemaText, LayoutParameterAndNameLists) {
  // The parameter is compared as text, not parsed as a number: 02 or a 2 with a space beside it
  // selects the text layout.
  EXPECT_EQ(row_layout_from_param("2"), RowLayout::typed_timestamps);
  for (const char* other : {"", "1", " 2", "2 ", "02"}) {
    EXPECT_EQ(row_layout_from_param(other), RowLayout::text_timestamps) << other;
  }
  // Empty pieces are dropped but spaces are kept, so "a, b," gives a second name that starts with
  // a space.
  EXPECT_EQ(projection_from_csv("a,,b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(projection_from_csv("a, b,"), (std::vector<std::string>{"a", " b"}));
  EXPECT_TRUE(projection_from_csv(",,").empty());
  EXPECT_TRUE(projection_from_csv("").empty());
}

}  // namespace
}  // namespace rivul::sql
