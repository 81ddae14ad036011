/*
 * Checks the JSON text layer in both directions: values written in compact, kind-preserving,
 * indented, external and output form, and text parsed into values, objects, interned objects and
 * raw number tokens. Writers are compared with fixed texts or a printf reference, parsers with
 * built values or with a simpler parser. Round trips join the two, so a change to how one side
 * marks doubles or non-finite numbers must be matched on the other. The interned-object tests
 * depend on the order of their lines, because a thread carries the member order it learnt from one
 * line to the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "support/json_object.h"
#include "json/json_interned.h"
#include "support/allocation_limit.h"

namespace rivul::config {
namespace {

using Object = JsonValue::Object;
using Array = JsonValue::Array;

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

using test::object;

std::string kind_preserving(const JsonValue& v) {
  std::string out;
  v.serialize_kind_preserving_into(out);
  return out;
}

// The printf cascade the double form is defined by.
std::string reference_double(double x) {
  // The longest result is 24 characters plus the NUL: a sign, 17 digits, a point and an exponent
  // such as e-308.
  char buf[32];
  for (int precision = 15; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, x);
    // 17 significant digits always identify a double, so the last round needs no check. 0.1 stops
    // at 15 digits, while 0.1 + 0.2 reads back as 0.3 at 15 and 16 and ends as
    // 0.30000000000000004.
    if (precision == 17 || std::strtod(buf, nullptr) == x) break;
  }
  return buf;
}

TEST(JsonText, SerializationForms) {
  struct Case {
    JsonValue value;
    const char* compact;
    const char* kind_preserving;
    // The two external columns differ only for NaN and the infinities; with NonFinite::marker the
    // external form must equal the compact one.
    const char* external_null;
    const char* external_string;
  };
  // A whole double in [-2^63, 2^63) is written with plain digits, and the kind-preserving form
  // adds ".0" so that it parses as a double again. That is why -2^63 shows all its digits while
  // 2^63, just outside the range, becomes 9.223372036854776e+18, whose exponent already marks it
  // as a double. The compact form also drops the sign of -0.0.
  const Case cases[] = {
      {JsonValue(), "null", "null", "null", "null"},
      {true, "true", "true", "true", "true"},
      {2, "2", "2", "2", "2"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808", "-9223372036854775808",
       "-9223372036854775808", "-9223372036854775808"},
      {2.0, "2", "2.0", "2", "2"},
      {-0.0, "0", "-0.0", "0", "0"},
      {0.1, "0.1", "0.1", "0.1", "0.1"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {1e-7, "1e-07", "1e-07", "1e-07", "1e-07"},
      {1e20, "1e+20", "1e+20", "1e+20", "1e+20"},
      {1e15, "1000000000000000", "1000000000000000.0", "1000000000000000", "1000000000000000"},
      {-9223372036854775808.0, "-9223372036854775808", "-9223372036854775808.0", "-9223372036854775808",
       "-9223372036854775808"},
      {9223372036854775808.0, "9.223372036854776e+18", "9.223372036854776e+18", "9.223372036854776e+18",
       "9.223372036854776e+18"},
      {-2.5, "-2.5", "-2.5", "-2.5", "-2.5"},
      {nan, "\"\\u0002NaN\"", "\"\\u0002NaN\"", "null", "\"NaN\""},
      {inf, "\"\\u0002Infinity\"", "\"\\u0002Infinity\"", "null", "\"Infinity\""},
      {-inf, "\"\\u0002-Infinity\"", "\"\\u0002-Infinity\"", "null", "\"-Infinity\""},
      {JsonValue(Array{}), "[]", "[]", "[]", "[]"},
      {JsonValue(Object{}), "{}", "{}", "{}", "{}"},
      {object({{"b", Array{1, 2.0, "x"}}, {"a", nan}}), R"({"a":"\u0002NaN","b":[1,2,"x"]})",
       R"({"a":"\u0002NaN","b":[1,2.0,"x"]})", R"({"a":null,"b":[1,2,"x"]})", R"({"a":"NaN","b":[1,2,"x"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.compact);
    EXPECT_EQ(c.value.serialize(), c.compact);
    // The _into forms append, so text already in the string has to survive.
    std::string into = "prefix:";
    c.value.serialize_into(into);
    EXPECT_EQ(into, std::string("prefix:") + c.compact);
    EXPECT_EQ(kind_preserving(c.value), c.kind_preserving);
    EXPECT_EQ(c.value.serialize_external(NonFinite::marker), c.compact);
    EXPECT_EQ(c.value.serialize_external(NonFinite::null), c.external_null);
    std::string ext = "x";
    c.value.serialize_external_into(ext, NonFinite::string);
    EXPECT_EQ(ext, std::string("x") + c.external_string);
  }
}

TEST(JsonText, DoublesMatchThePrintfCascade) {
  // The fixed seed gives the same values on every run, so a failure can be reproduced.
  std::mt19937_64 rng(42);
  // Limits of the type come first: 5e-324 is the smallest subnormal, 2.2250738585072014e-308 the
  // smallest normal with the largest subnormal next to it, and 1.7976931348623157e308 the largest
  // finite double.
  std::vector<double> xs = {5e-324, -5e-324, 2.2250738585072014e-308, 2.225073858507201e-308, 1.7976931348623157e308,
                            0.1,    1.0 / 3, 123456.789,              1e-5,                   9.999999999999999e22,
                            0.5,    1e16 + 0.5,                       4.35, 2.675, 1e-300, 8.41e21};
  // Around powers of two, where the rounding interval is lopsided.
  for (int e = -1074; e <= 1023; e += 7) {
    const double p = std::ldexp(1.0, e);
    xs.push_back(p);
    // For e = -1074 the neighbour towards zero is 0.0 itself, which the loop below skips as a
    // whole number.
    xs.push_back(std::nextafter(p, 0.0));
    xs.push_back(std::nextafter(p, inf));
  }
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double x;
    // Random bit patterns reach every exponent, unlike the two decimal-sized ranges pushed below.
    // memcpy reads the bits as a double without breaking the aliasing rules.
    std::memcpy(&x, &bits, sizeof x);
    if (std::isfinite(x)) xs.push_back(x);
    xs.push_back(double(rng() % 1000000) / std::pow(10.0, double(rng() % 12)));
    xs.push_back(std::uniform_real_distribution<double>(-1e6, 1e6)(rng));
  }
  for (double x : xs) {
    // Whole numbers in the int64 range are written as plain digits, not by the cascade: 1e16 comes
    // out as 10000000000000000, where printf would give 1e+16.
    if (x >= -9223372036854775808.0 && x < 9223372036854775808.0 && x == std::trunc(x)) continue;
    const std::string text = JsonValue(x).serialize();
    ASSERT_EQ(text, reference_double(x)) << std::hexfloat << x;
    // What is left has a point or an exponent in its text already, so the kind-preserving form
    // must add nothing.
    ASSERT_EQ(kind_preserving(x), text);
  }
}

TEST(JsonText, IndentedForm) {
  const JsonValue v = object({{"list", Array{1, 2}}, {"empty_a", Array{}}, {"empty_o", Object{}}, {"o", object({{"k", "v"}})}});
  // Items are separated by a comma, a space and then the newline, so lines end in a space. Empty
  // containers stay on one line, and keys come out sorted although the object was built in another
  // order.
  EXPECT_EQ(v.serialize(2),
            "{\n"
            "  \"empty_a\": [], \n"
            "  \"empty_o\": {}, \n"
            "  \"list\": [\n"
            "    1, \n"
            "    2\n"
            "  ], \n"
            "  \"o\": {\n"
            "    \"k\": \"v\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(v.serialize(0), v.serialize(-1));
  std::string depth1;
  // Starting at depth 1 with an indent of 2, the items get (1 + 1) * 2 = 4 spaces and the closing
  // bracket 2. The opening bracket gets none, as it follows whatever the string already holds.
  serialize_append(depth1, JsonValue(Array{1, 2}), 2, 1, false, NonFinite::marker);
  EXPECT_EQ(depth1, "[\n    1, \n    2\n  ]");
}

TEST(JsonText, Escapes) {
  std::string all_controls;
  // Built character by character because the first one is NUL, which would end a C string.
  for (int c = 0; c < 0x20; ++c) all_controls.push_back(char(c));
  EXPECT_EQ(JsonValue(all_controls).serialize(),
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
            "\\u001e\\u001f\"");
  EXPECT_EQ(JsonValue("\x02\t\"\xC3\xA9").serialize(), "\"\\u0002\\t\\\"\xC3\xA9\"");
  // The slash and 0x7F are written as they are; of these characters only the backslash needs an
  // escape.
  EXPECT_EQ(JsonValue("a/b\\c\x7F").serialize(), "\"a/b\\\\c\x7F\"");
  // Keys are escaped the same way.
  EXPECT_EQ(object({{"k\"\n", 1}}).serialize(), "{\"k\\\"\\n\":1}");
  // Valid multi-byte sequences of every length pass through.
  const std::string valid = "\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF";
  EXPECT_EQ(JsonValue(valid).serialize(), "\"" + valid + "\"");
}

TEST(JsonText, InvalidUtf8IsWrittenAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  // A lead byte with valid but incomplete continuations is replaced as one unit, so E2 82 gives
  // one mark. Where the second byte can't follow the lead, as in E0 80 80, each byte is replaced
  // by itself and three marks come out.
  const Case cases[] = {
      {"\xC3", fffd},                                  // truncated at the end
      {"a\xC3z", "a" + fffd + "z"},                    // missing continuation
      {"\xE2\x82", fffd},                              // maximal prefix, one replacement
      {"\xE2\x82z", fffd + "z"},
      {"\xF0\x9F\x98" "A", fffd + "A"},
      {"\xC0\xAF", fffd + fffd},                       // overlong lead
      {"\xE0\x80\x80", fffd + fffd + fffd},            // overlong three-byte form
      {"\xED\xA0\x80", fffd + fffd + fffd},            // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd}, // above U+10FFFF
      {"\xF5\xFF", fffd + fffd},
      {"\x80\xBF", fffd + fffd},                       // stray continuations
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonValue(c.in).serialize(), "\"" + c.out + "\"");
    // The replacement loses the original bytes: parsing gives back c.out, not c.in. Raw invalid
    // bytes could not be read at all, since parse rejects text that is not valid UTF-8.
    EXPECT_EQ(parse(JsonValue(c.in).serialize()), JsonValue(c.out));
  }
  // Whatever the bytes, the text written parses, as a value and as a key.
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) {
    std::string bytes(rng() % 12, '\0');
    // About a quarter of the bytes are ASCII, which brings in controls, quotes and backslashes;
    // the rest are 0x80 or above and mostly form broken sequences.
    for (auto& b : bytes) b = char(rng() % 4 == 0 ? rng() % 0x80 : 0x80 + rng() % 0x80);
    const std::string text = object({{bytes, bytes}}).serialize();
    EXPECT_NO_THROW(parse(text)) << text;
  }
}

TEST(JsonText, OutputFormWritesDecimalsBare) {
  // A string that starts with \x01 and goes on as a JSON number is a decimal, written without
  // quotes and with its digits kept. The literals are split after \x01 because a hex escape would
  // swallow the digits behind it; "\x01-0.05" needs no split, as '-' is not a hex digit.
  const JsonValue row = object({{"price", "\x01" "12.50"},
                                {"list", Array{"\x01-0.05", "\x01", 1.5}},
                                {"nested", object({{"d", "\x01" "7"}})},
                                {"name", "n\x01"},
                                {"not_a_number", "\x01" "1,\"admin\":true"},
                                {"bad", nan},
                                {"i", 3}});
  // The tagged text 1,"admin":true is not a number, so it stays a quoted string with its tag
  // escaped. Written bare, it would add a member to the row.
  EXPECT_EQ(serialize_output(row, NonFinite::null),
            R"({"bad":null,"i":3,"list":[-0.05,"",1.5],"name":"n\u0001","nested":{"d":7},)"
            R"("not_a_number":"\u00011,\"admin\":true","price":12.50})");
  // rfind with position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(serialize_output(row, NonFinite::string).rfind(R"({"bad":"NaN",)", 0), 0u);
  // The text after the tag is copied, not converted: 12.50 keeps its zero, and -0 and 1E+2 keep
  // their spelling.
  for (const char* number : {"0", "-0", "1.5e-3", "12.50", "1E+2", "-0.05"})
    EXPECT_EQ(serialize_output(JsonValue(std::string("\x01") + number), NonFinite::null), number);
  // A decimal tag with nothing after it is the empty string.
  EXPECT_EQ(serialize_output(JsonValue(std::string("\x01")), NonFinite::null), R"("")");
  // None of these fits the JSON number grammar, even where strtod would accept it, as with "+1" or
  // ".5". They fall back to the same quoted text as the compact form.
  for (const char* junk : {"-", "01", "1.", ".5", "+1", "1e", "1 ", "NaN", "1,2"})
    EXPECT_EQ(serialize_output(JsonValue(std::string("\x01") + junk), NonFinite::null),
              JsonValue(std::string("\x01") + junk).serialize());
  EXPECT_EQ(serialize_output(JsonValue(Object{}), NonFinite::marker), "{}");
  // The output form does not keep kinds, so a whole double loses its ".0".
  EXPECT_EQ(serialize_output(JsonValue(2.0), NonFinite::marker), "2");
}

TEST(JsonText, NonFiniteOptions) {
  EXPECT_EQ(non_finite_name(nan), "NaN");
  // The sign of a NaN is ignored, unlike that of an infinity.
  EXPECT_EQ(non_finite_name(-nan), "NaN");
  EXPECT_EQ(non_finite_name(inf), "Infinity");
  EXPECT_EQ(non_finite_name(-inf), "-Infinity");
  EXPECT_EQ(non_finite_from_option("null"), NonFinite::null);
  EXPECT_EQ(non_finite_from_option("string"), NonFinite::string);
  // Option names are case-sensitive, and the error text below offers just 'null' and 'string'.
  EXPECT_EQ(non_finite_from_option("NULL"), std::nullopt);
  EXPECT_EQ(non_finite_from_option(""), std::nullopt);
  EXPECT_EQ(require_non_finite_option("string", "sink"), NonFinite::string);
  try {
    // The second argument goes in front of the message, so that the reader learns which setting
    // was wrong.
    require_non_finite_option("NULL", "table t");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "table t: json_non_finite='NULL' is not one of 'null', 'string'");
  }
  std::string out;
  append_non_finite(out, -inf, NonFinite::marker);
  EXPECT_EQ(out, "\"\\u0002-Infinity\"");
}

TEST(JsonText, ParseKindsAndValues) {
  struct Case {
    const char* text;
    JsonValue expected;
  };
  const Case cases[] = {
      {"null", JsonValue()},
      {" true ", true},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"18446744073709551615", 18446744073709551616.0},
      {"1.0", 1.0},
      {"1e2", 100.0},
      {"\"\\u00e9\\n\"", "\xC3\xA9\n"},
      {"\"\\u0002nan\"", "\x02nan"},
      {"\"\\u0002NaNx\"", "\x02NaNx"},
      {"\"\\u0002\"", "\x02"},
      {"[1,[2,{}],\"s\"]", Array{1, Array{2, Object{}}, "s"}},
      {R"({"b":1,"a":2,"b":3})", object({{"a", 2}, {"b", 1}})},
      {"\xEF\xBB\xBF{\"a\":1}", object({{"a", 1}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const JsonValue v = parse(c.text);
    EXPECT_EQ(v, c.expected);
    EXPECT_EQ(v.kind(), c.expected.kind());
  }
  // NaN is unequal to itself, so it can't be compared as an expected value in the table.
  EXPECT_TRUE(std::isnan(parse("\"\\u0002NaN\"").get<double>()));
  EXPECT_EQ(parse("\"\\u0002Infinity\"").get<double>(), inf);
  EXPECT_EQ(parse("\"\\u0002-Infinity\"").get<double>(), -inf);
}

TEST(JsonText, ParseErrorTexts) {
  const std::string tape =
      "TAPE_ERROR: The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, "
      "etc.";
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "EMPTY: no JSON found"},
      {" \n", "EMPTY: no JSON found"},
      {"\xEF\xBB\xBF", "EMPTY: no JSON found"},
      {"[1,", tape},
      {"{\"a\":1} x", tape},
      {"\"\xFF\"", "UTF8_ERROR: The input is not valid UTF-8"},
      {"tru", "T_ATOM_ERROR: Problem while parsing an atom starting with the letter 't'"},
      {"01", "NUMBER_ERROR: Problem while parsing a number"},
      {"\"abc", "UNCLOSED_STRING: A string is opened, but never closed."},
      {std::string(1025, '[') + std::string(1025, ']'),
       "DEPTH_ERROR: The JSON document was too deep (too many nested objects and arrays)"},
  };
  for (const auto& c : cases) {
    try {
      parse(c.text);
      // ADD_FAILURE does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const ParseError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // 1024 nested arrays are the deepest accepted; the table above shows 1025 failing.
  EXPECT_NO_THROW(parse(std::string(1024, '[') + std::string(1024, ']')));
  // A default string_view has a null data pointer as well as no length. It must count as empty
  // input: parse throws, while parse_object reports the same failure as nullopt.
  EXPECT_THROW(parse(std::string_view()), ParseError);
  EXPECT_EQ(parse_object(std::string_view()), std::nullopt);
}

TEST(JsonText, KindPreservingRoundTrip) {
  // NaN is left out because it would make the comparison of the whole object fail; it gets its own
  // check at the end.
  const JsonValue v = object({{"d", Array{2.0, -0.0, 0.1, 1e300, -1e-300, 1e15, inf, -inf}},
                              {"i", Array{0, -1, std::numeric_limits<std::int64_t>::max()}},
                              {"s", Array{"", "\x02", "\x01" "1.5", "\xC3\xA9"}},
                              {"o", object({{"n", nullptr}, {"b", false}})}});
  const JsonValue back = parse(kind_preserving(v));
  EXPECT_EQ(back, v);
  // -0.0 and 0.0 compare equal as doubles, so a lost sign shows only in the sign bit.
  EXPECT_TRUE(std::signbit(back.at("d").get<Array>()[1].get<double>()));
  // The compact form writes integral doubles as integers.
  EXPECT_EQ(parse(v.serialize()).at("d").get<Array>()[0].kind(), JsonValue::int_kind);
  std::string nan_text;
  JsonValue(nan).serialize_kind_preserving_into(nan_text);
  EXPECT_TRUE(std::isnan(parse(nan_text).get<double>()));
}

TEST(JsonText, ParseObject) {
  // A valid document that is not an object gives nullopt just like broken text or trailing
  // content, so a caller can't tell these apart.
  EXPECT_EQ(parse_object("[1]"), std::nullopt);
  EXPECT_EQ(parse_object("12"), std::nullopt);
  EXPECT_EQ(parse_object("{\"a\":"), std::nullopt);
  EXPECT_EQ(parse_object("{} {}"), std::nullopt);
  EXPECT_EQ(parse_object("{}"), Object{});
  EXPECT_EQ(parse_object(" \xEF\xBB\xBF{}"), std::nullopt);  // the mark only counts at the start
  EXPECT_EQ(parse_object("\xEF\xBB\xBF {\"a\":1} "), object({{"a", 1}}).get<Object>());

  const std::string wanted[] = {"b", "z", "a"};
  // The filter applies to the top level only, so "x" inside "b" stays. "z" is wanted but absent
  // and adds nothing, and the first "a" wins over the later 5.
  EXPECT_EQ(parse_object(R"({"a":1,"c":[1,2],"b":{"x":2},"a":5})", wanted),
            object({{"a", 1}, {"b", object({{"x", 2}})}}).get<Object>());
  // An empty list of names means keep nothing, not keep everything.
  EXPECT_EQ(parse_object(R"({"a":1})", std::span<const std::string>{}), Object{});
  EXPECT_EQ(parse_object("[]", wanted), std::nullopt);
}

// Lines parsed in turn on one thread, as a file of rows is: members come out
// in key order and the first of a repeated name wins, whichever member order
// came before.
TEST(JsonText, InternedObjectsOfChangingMemberOrders) {
  const char* const lines[] = {
      R"({"b":1,"a":"x","c":null})",
      R"({"b":2,"a":"y","c":[1]})",  // the same order again
      R"({"a":3,"b":4,"c":5})",      // another order of the same names
      R"({"b":1,"a":2,"b":3})",      // a repeated name
      R"({"b":5,"a":6,"c":7})",
      R"({"b":8,"a":9})",            // a prefix of the order before
      R"({"b":8,"a":9,"c":1,"d":2})",
      R"({})",
      R"({"b":1,"a":"x","c":null})",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    const auto interned = parse_interned_object(line);
    // The plain parser serves as the reference: both must give the same members in the same order.
    const auto plain = parse_object(line);
    ASSERT_TRUE(interned.has_value());
    ASSERT_TRUE(plain.has_value());
    ASSERT_EQ(interned->size(), plain->size());
    // The two results are walked in step; the size check above keeps `it` from running past the
    // end.
    auto it = interned->begin();
    for (const auto& [name, value] : *plain) {
      EXPECT_EQ(it->first.view(), name);
      EXPECT_EQ(it->second, value);
      ++it;
    }
  }
  EXPECT_EQ(parse_interned_object(R"({"a":1,"b":)"), std::nullopt);
}

// As above, keeping only wanted members: the member order a thread learnt
// under one list of wanted names never decides another list's members.
TEST(JsonText, InternedObjectsOfWantedMembers) {
  const std::vector<std::string> ab = {"b", "a"};
  // "a" is listed twice on purpose: a repeated wanted name must not produce a second member or
  // upset the count.
  const std::vector<std::string> ac = {"c", "a", "a"};
  const std::vector<std::string> none;
  struct Case {
    const char* line;
    // A null pointer selects the overload without a filter, whereas a pointer to `none` filters
    // out every member.
    const std::vector<std::string>* wanted;
  };
  const Case cases[] = {
      {R"({"b":1,"a":"x","c":null})", &ab},
      {R"({"b":2,"a":"y","c":[1]})", &ab},  // the same order again
      {R"({"b":2,"a":"y","c":[1]})", &ac},  // the same order, other names wanted
      {R"({"b":2,"a":"y","c":[1]})", nullptr},
      {R"({"b":2,"a":"y","c":[1]})", &ab},
      {R"({"c":1,"a":2,"c":3})", &ac},      // a wanted name repeats: the first wins
      {R"({"c":1,"a":2,"c":3})", &ab},      // an unwanted one repeats
      {R"({"b":1,"z":0,"a":2})", &ab},
      {R"({"b":1,"z":0})", &ab},            // a prefix; a wanted name missing
      {R"({"b":1,"z":0,"a":2,"y":3})", &ab},
      {R"({"b":1,"z":0,"a":2})", &none},
      {R"({})", &ab},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line) + (c.wanted ? " wanted " + std::to_string(c.wanted->size()) : " all"));
    const auto interned = c.wanted ? parse_interned_object(c.line, *c.wanted) : parse_interned_object(c.line);
    const auto plain = c.wanted ? parse_object(c.line, *c.wanted) : parse_object(c.line);
    ASSERT_TRUE(interned.has_value());
    ASSERT_TRUE(plain.has_value());
    ASSERT_EQ(interned->size(), plain->size());
    auto it = interned->begin();
    for (const auto& [name, value] : *plain) {
      EXPECT_EQ(it->first.view(), name);
      EXPECT_EQ(it->second, value);
      ++it;
    }
  }
  EXPECT_EQ(parse_interned_object(R"({"a":1,"b":)", ab), std::nullopt);
}

TEST(JsonText, RawNumberTokens) {
  const std::map<std::string, int> wanted = {{"price", 2}, {"qty", 0}, {"s", 1}, {"o", 1}, {"neg", 1}, {"k\"q", 1}};
  using Tokens = std::map<std::string, std::string>;
  struct Case {
    std::string text;
    Tokens expected;
  };
  // Tokens are the digits as written, taken from top-level members whose value is a number:
  // "s":"12" is a string and the "price" inside "o" is nested, so both are passed over. Names are
  // compared after unescaping, and the first of a repeated name wins. A malformed member keeps the
  // tokens found before it, but an unclosed object or invalid UTF-8 gives none.
  const Case cases[] = {
      {R"({"price": 12.50 , "qty":3})", {{"price", "12.50"}, {"qty", "3"}}},
      {R"({"s":"12","o":{"price":1},"neg":-1.5E+3,"other":7})", {{"neg", "-1.5E+3"}}},
      {R"({"price":1.0,"price":2.0})", {{"price", "1.0"}}},
      {R"({"k\"q":10})", {{"k\"q", "10"}}},
      {"\xEF\xBB\xBF{\"qty\":4}", {{"qty", "4"}}},
      {R"({"qty":1,"price" 2})", {{"qty", "1"}}},  // stops at the malformed member
      {R"({"qty":1 "price":2})", {{"qty", "1"}}},
      {R"([{"qty":1}])", {}},
      {R"({"qty":1)", {}},
      {"{\"qty\":1,\"s\":\"\xFF\"}", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_number_tokens(c.text, wanted), c.expected) << c.text;
  EXPECT_EQ(raw_number_tokens(R"({"qty":1})", {}), Tokens{});

  // A document too large to copy gives nothing, not an exception.
  const std::string large = R"({"qty":1,"pad":")" + std::string(1 << 20, 'x') + "\"}";
  {
    // `large` exceeds 1,048,576 bytes and requests of 524,288 or more now fail on this thread, so
    // no copy of it can be allocated. It is built before the limit starts, and the block ends the
    // limit again.
    rivul::testing::AllocationLimit limit(1 << 19);
    EXPECT_EQ(raw_number_tokens(large, wanted), Tokens{});
  }
  // The same call works once the limit is gone, which shows that the failed one left the thread's
  // parser usable.
  EXPECT_EQ(raw_number_tokens(large, wanted), (Tokens{{"qty", "1"}}));
}

TEST(JsonText, ParsersArePerThread) {
  std::vector<std::thread> threads;
  // Threads only count mismatches in this atomic, and the one assertion runs after all of them
  // have joined.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 200; ++i) {
        const std::string text = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}";
        const JsonValue v = parse(text);
        // Every text carries its thread and round number, so a document mixed up between threads
        // would show the wrong pair.
        if (v.at("t") != JsonValue(t) || v.at("i") != JsonValue(i)) ++failures;
        if (raw_number_tokens(text, {{"i", 0}}).at("i") != std::to_string(i)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace rivul::config
