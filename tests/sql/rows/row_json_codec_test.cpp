/*
 * Encodes rows as JSON text, decodes them again and checks both the exact bytes and the equality
 * of the result. Values that JSON has no form for travel as strings that start with a control
 * character: U+0001 marks a decimal, U+0002 a double that is not finite, U+0003 raw bytes in hex.
 * Decoding must undo this without mistaking ordinary strings for tagged ones, and must return no
 * row for text that is not one whole object. The last test covers conversion between rows and JSON
 * objects.
 */
#include "sql/rows/row_json_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/decimal.h"
#include "support/rows.h"

namespace rivul::sql {
namespace {

using config::JsonValue;
using testing::row_of;
using testing::same_row;

std::string text_of(const Bytes& bytes) { return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()); }

// An empty optional means that the text was refused.
std::optional<Row> decode_text(std::string_view text) {
  return row_json_codec().decode(std::span(reinterpret_cast<const std::byte*>(text.data()), text.size()));
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(RowJsonCodec, WritesOneCompactObjectByCellKind) {
  struct Case {
    Row row;
    std::string text;
  };
  // Columns are written in byte order of their names, so __row_kind comes before a and b whatever
  // the order of insertion. A double keeps a fraction or an exponent, 3.0 against the integer 3,
  // so that it reads back as a double. 0.1 + 0.2 is written with the 17 digits it takes to restore
  // the same value. In the hex form, the bytes 61 ff 62 stand for a, 0xff and b.
  const Case cases[] = {
      {Row{}, "{}"},
      {row_of({{"b", 2.5}, {"a", 1}, {"__row_kind", "insert"}}), R"({"__row_kind":"insert","a":1,"b":2.5})"},
      {row_of({{"d", 3.0}, {"i", 3}, {"z", -0.0}, {"n", nullptr}, {"t", true}}),
       R"({"d":3.0,"i":3,"n":null,"t":true,"z":-0.0})"},
      {row_of({{"a", 1e20}, {"b", 0.1}, {"c", 0.1 + 0.2}, {"d", 1.5e-7}}),
       R"({"a":1e+20,"b":0.1,"c":0.30000000000000004,"d":1.5e-07})"},
      {row_of({{"min", std::numeric_limits<std::int64_t>::min()}}), R"({"min":-9223372036854775808})"},
      {row_of({{"n", kNaN}, {"p", kInf}, {"q", -kInf}}),
       R"({"n":"\u0002NaN","p":"\u0002Infinity","q":"\u0002-Infinity"})"},
      {row_of({{"d", config::make_dec_value(*config::dec_parse("12.50"))}}), R"({"d":"\u000112.50"})"},
      {row_of({{"s", std::string("q\"b\\/\b\t\n\f\r\x1f\x7f\xc3\xa9")}}),
       "{\"s\":\"q\\\"b\\\\/\\b\\t\\n\\f\\r\\u001f\x7f\xc3\xa9\"}"},
      {row_of({{"s", std::string("a\0b", 3)}}), R"({"s":"a\u0000b"})"},
      {row_of({{"l", JsonValue::Array{1, 2.0, JsonValue::Array{}}}, {"o", JsonValue::Object{}}}),
       R"({"l":[1,2.0,[]],"o":{}})"},
      // Bytes that are not UTF-8, and strings that would otherwise read back
      // as something else, travel as U+0003 and the hex of their bytes.
      {row_of({{"s", std::string("a\xff" "b")}}), R"({"s":"\u000361ff62"})"},
      {row_of({{"s", std::string("\x03x")}}), R"({"s":"\u00030378"})"},
      {row_of({{"s", std::string("\x02NaN")}}), R"({"s":"\u0003024e614e"})"},
  };
  const Codec<Row> codec = row_json_codec();
  for (const auto& c : cases) {
    const Bytes encoded = codec.encode(c.row);
    EXPECT_EQ(text_of(encoded), c.text);
    // The buffer starts with one byte, so the check fails if encode_into overwrites or clears what
    // is already there.
    Bytes appended{std::byte{'x'}};
    codec.encode_into(c.row, appended);
    EXPECT_EQ(text_of(appended), "x" + c.text);
    auto back = codec.decode(encoded);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_TRUE(same_row(*back, c.row)) << c.text;
  }
}

TEST(RowJsonCodec, EveryRowThatEncodesDecodesToAnEqualRow) {
  // Cells a string function or a peer may produce: cut UTF-8 sequences, lone
  // continuation bytes, surrogate encodings, at any depth and in names.
  const std::string cut("\xe2\x82", 2);
  // The first four strings are not valid UTF-8; \xc0\xaf is an overlong form. The last three are
  // valid but begin with a tag character, so written plainly they could be read back as something
  // else.
  const std::string broken[] = {cut, "\x80", "\xed\xa0\x80", "ok\xc0\xaf", std::string("\x01"), "\x03",
                                std::string("\x02Infinity")};
  for (const std::string& s : broken) {
    JsonValue::Object nested;
    nested[s] = JsonValue::Array{s, 1.0};
    Row row;
    // The string serves as name and value alike, since names need the same escape as cells.
    row[s] = s;
    row["nested"] = JsonValue(std::move(nested));
    row["list"] = JsonValue::Array{s, JsonValue::Array{s}};
    const auto back = row_json_codec().decode(row_json_codec().encode(row));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(same_row(*back, row));
    // Reading the cell as a string also checks its kind: \x02Infinity must return as text, not as
    // the double infinity.
    EXPECT_EQ(back->find(s)->second.get<std::string>(), s);
  }
}

TEST(RowJsonCodec, ReadsJsonAndRefusesEverythingElse) {
  // Spaces between tokens are accepted, and of two members with the same name the first wins: a is
  // [2], and the 3 is dropped.
  auto row = decode_text(" { \"b\" : 1 , \"a\" : [ 2 ] , \"a\" : 3 } ");
  ASSERT_TRUE(row);
  EXPECT_TRUE(same_row(*row, row_of({{"a", JsonValue::Array{2}}, {"b", 1}})));

  // 18446744073709551615 is above the int64 maximum and becomes a double, while the int64 minimum
  // stays an integer. The tag U+0002 counts only before an exact spelling, so the lower-case nan
  // remains a string, tag included.
  row = decode_text(R"({"u":18446744073709551615,"m":-9223372036854775808,"x":"\u0002Infinity","y":"\u0002nan"})");
  ASSERT_TRUE(row);
  EXPECT_TRUE(same_row(*row, row_of({{"m", std::numeric_limits<std::int64_t>::min()},
                                     {"u", 18446744073709551615.0},
                                     {"x", kInf},
                                     {"y", "\x02nan"}})));

  // A NaN with its sign bit set comes back as the quiet NaN.
  row = row_json_codec().decode(row_json_codec().encode(row_of({{"n", -kNaN}})));
  ASSERT_TRUE(row);
  // A NaN is not equal to itself, so the check asks for its kind and not its value.
  EXPECT_TRUE(std::isnan(row->find("n")->second.get<double>()));

  // Anything but a single complete object is refused: other JSON values, text after the closing
  // brace, a missing brace, a raw byte that is not UTF-8, and an unquoted name.
  for (const char* bad : {"", "[1]", "1", "\"s\"", "{} x", "{\"a\":1", "{\"a\":\"\xff\"}", "{a:1}"}) {
    EXPECT_FALSE(decode_text(bad).has_value()) << bad;
  }
}

TEST(RowJsonCodec, ObjectConversions) {
  const Row row = row_of({{"b", 1}, {"a", JsonValue::Array{1}}});
  const JsonValue::Object object = to_json_object(row);
  ASSERT_EQ(object.size(), 2u);
  EXPECT_EQ(object.entries()[0].first, "a");
  JsonValue::Object input;
  input["z"] = 1;
  input["__key"] = "k";
  const Row copied = row_columns_from_json(input);
  // Converting from an lvalue must leave the source whole. The later call moves from it, so input
  // is not read after that.
  EXPECT_EQ(input.size(), 2u);
  EXPECT_EQ(copied.begin()->first.view(), "__key");
  const Row moved = row_columns_from_json(std::move(input));
  EXPECT_TRUE(same_row(moved, copied));
}

}  // namespace
}  // namespace rivul::sql
