/*
 * Decimals are tested as an unscaled integer with a scale, so 12.340 is 12340 at scale 3, within a
 * limit of 38 digits. Most tests are tables of text: `dec` parses the operands, and `text_of`
 * turns a result back into text, with "none" for no value. Parsing and formatting come first
 * because the later tests depend on both.
 */
#include "json/decimal.h"

#include <gtest/gtest.h>

#include <string>

namespace rivul::config {
namespace {

// EXPECT is used because ASSERT cannot return from a function that gives a value. After a failed
// parse the test goes on with a default Decimal, so a second failure may follow from the first.
Decimal dec(std::string_view text) {
  auto d = dec_parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(Decimal{});
}

std::string text_of(const std::optional<Decimal>& d) { return d ? dec_format(*d) : "none"; }

// Value and scale are checked apart because trailing zeros count: 12.340 keeps scale 3. A negative
// exponent adds to the scale, so 1.5e-3 is 15 at scale 1 + 3 = 4. A positive one is multiplied
// out, so 1E+3 is 1000 at scale 0, and 1E+38 would need 39 digits and gives nothing.
TEST(Decimal, ParseGivesValueAndScaleOrNothing) {
  struct Case {
    std::string text;
    std::string value;  // unscaled digits, or "none"
    int scale;
  };
  const std::string digits38(38, '9');
  const Case cases[] = {
      {"12.340", "12340", 3},
      {std::string(1, kDecimalTag) + "12.340", "12340", 3},
      {"1E+3", "1000", 0},
      {"1.5e-3", "15", 4},
      {"-0", "0", 0},
      {"007", "7", 0},
      {".5", "5", 1},
      {digits38, digits38, 0},
      {digits38 + "9", "none", 0},
      {"1E+38", "none", 0},
      {"1E+39", "none", 0},
      {"", "none", 0},
      {" 1", "none", 0},
      {"1 ", "none", 0},
      {"1e", "none", 0},
      {"1.2.3", "none", 0},
      {"abc", "none", 0},
      // Scales past 38 are rounded back to 38.
      {"1e-50", "0", 38},
      {"5e-39", "1", 38},
      {"-5e-39", "-1", 38},
  };
  for (const auto& c : cases) {
    auto d = dec_parse(c.text);
    if (c.value == "none") {
      EXPECT_FALSE(d.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(d->value.ToIntegerString(), c.value) << c.text;
    EXPECT_EQ(d->scale, c.scale) << c.text;
  }
}

// The exponent of the leading digit, digits - 1 - scale, decides the form. 1 at scale 6 has -6 and
// prints plainly, while 123 at scale 9 has 3 - 1 - 9 = -7 and prints as 1.23E-7.
TEST(Decimal, FormatAndCellText) {
  const std::pair<Decimal, std::string> cases[] = {
      {{5, 7}, "5E-7"},       {{1, 6}, "0.000001"},  {{0, 8}, "0E-8"},    {{-123, 2}, "-1.23"},
      {{12340, 3}, "12.340"}, {{5, 3}, "0.005"},     {{-5, 1}, "-0.5"},   {{123, 9}, "1.23E-7"},
      {{42, 0}, "42"},        {{-5, 0}, "-5"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(dec_format(d), text);
  const JsonValue cell = make_dec_value({375, 2});
  // The literal is split because a hex escape takes in every hex digit after it, and the 3 would
  // become part of the tag.
  EXPECT_EQ(cell.get<std::string>(), std::string("\x01" "3.75"));
  EXPECT_TRUE(is_dec_cell(cell));
  // The tag alone marks a decimal, so text that merely looks like a number is not one, and neither
  // is an empty string.
  EXPECT_FALSE(is_dec_cell(JsonValue("3.75")));
  EXPECT_FALSE(is_dec_cell(JsonValue("")));
}

// Rounding may add a digit, as 9.99 to 10.0, and a negative target acts like 0. Widening can run
// out of digits: 0.5 at scale 38 takes exactly 38 digits, but 1 takes 39 and gives none.
TEST(Decimal, RescaleRoundsHalfAwayFromZero) {
  const std::string digits38(38, '9');
  const struct {
    std::string in;
    int scale;
    std::string out;
  } cases[] = {
      {"1.25", 1, "1.3"}, {"-1.25", 1, "-1.3"}, {"1.24", 1, "1.2"},   {"0.5", 0, "1"},
      {"-0.5", 0, "-1"},  {"9.99", 1, "10.0"},  {"1.5", -3, "2"},      {"1.5", 3, "1.500"},
      {digits38, 1, "none"},
      // Targets past 38 stop at 38.
      {"0.5", 40, "0.50000000000000000000000000000000000000"},
      {"1", 40, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(dec_rescale(dec(c.in), c.scale)), c.out) << c.in << " @" << c.scale;
}

// Sums and differences here keep the larger scale, and products add the scales, 1 + 2 = 3 for
// 3.375. Only division takes its scale from the case. The remainder has the sign of the dividend,
// and a zero divisor gives none, even when written 0.00.
TEST(Decimal, ArithmeticAndResultScales) {
  const std::string max38(38, '9');
  struct Case {
    const char* op;
    std::string a, b;
    int scale;  // result scale of div
    std::string out;
  };
  // In the first product past the limit, 1 at scale 19 times 15 at scale 20 is 15 at scale 39,
  // which rounds to 2 at scale 38.
  const Case cases[] = {
      {"add", "1.5", "2.25", 0, "3.75"},
      {"add", max38, "1", 0, "none"},
      {"sub", "1", "2.50", 0, "-1.50"},
      {"mul", "1.5", "2.25", 0, "3.375"},
      {"mul", max38, "10", 0, "none"},
      {"div", "1", "3", 6, "0.333333"},
      {"div", "2", "3", 2, "0.67"},
      {"div", "1", "8", 2, "0.13"},
      {"div", "-7", "2", 0, "-4"},
      {"div", "7", "-2", 0, "-4"},
      {"div", "5", "0.00", 2, "none"},
      {"mod", "7.5", "2", 0, "1.5"},
      {"mod", "-7.5", "2", 0, "-1.5"},
      {"mod", "1", "0", 0, "none"},
      // A product whose scale passes 38 is rounded to scale 38 when it fits ...
      {"mul", "0." + std::string(18, '0') + "1", "0." + std::string(18, '0') + "15", 0, "2E-38"},
      {"mul", "0.12345678901234567890", "0.12345678901234567890", 0, "0.01524157875323883675019051998750190521"},
      // ... and is no value when it does not.
      {"mul", "12345678901234567890.123456789012345678", "1." + std::string(21, '0') + "1", 0, "none"},
  };
  for (const auto& c : cases) {
    const Decimal a = dec(c.a), b = dec(c.b);
    std::optional<Decimal> r;
    const std::string op = c.op;
    if (op == "add") r = dec_add(a, b);
    if (op == "sub") r = dec_sub(a, b);
    if (op == "mul") r = dec_mul(a, b);
    if (op == "div") r = dec_div(a, b, c.scale);
    if (op == "mod") r = dec_mod(a, b);
    EXPECT_EQ(text_of(r), c.out) << c.a << " " << op << " " << c.b;
    if (r) {
      EXPECT_LE(r->scale, kDecimalMaxDigits);
    }
  }
}

TEST(Decimal, CompareKeysAndConversions) {
  EXPECT_EQ(dec_compare(dec("1.50"), dec("1.5")), 0);
  EXPECT_EQ(dec_compare(dec("-0.01"), dec("0")), -1);
  EXPECT_EQ(dec_compare(dec("2"), dec("1.99999")), 1);
  // Bringing both operands to scale 38 would take 76 digits, so the comparison must work beyond
  // the 38-digit limit.
  EXPECT_EQ(dec_compare(dec(std::string(38, '9')), dec("0." + std::string(37, '0') + "1")), 1);

  // Trailing fraction zeros are dropped so that equal values share a key. Zeros of a whole number
  // stay, since 120 is not 12.
  EXPECT_EQ(dec_canonical_key(dec("1.500")), "1.5");
  EXPECT_EQ(dec_canonical_key(dec("0.000")), "0");
  EXPECT_EQ(dec_canonical_key(Decimal{120, 0}), "120");
  EXPECT_EQ(dec_canonical_key(dec("0.00000010")), "1E-7");

  // Whole doubles, integers and tagged cells convert. A fraction, a double of 2^63 (one past the
  // int64_t range), untagged text, a boolean and null do not.
  EXPECT_EQ(as_decimal(JsonValue(2.0)), (Decimal{2, 0}));
  EXPECT_EQ(as_decimal(JsonValue(std::int64_t{-7})), (Decimal{-7, 0}));
  EXPECT_EQ(as_decimal(make_dec_value({15, 1})), (Decimal{15, 1}));
  EXPECT_FALSE(as_decimal(JsonValue(2.5)));
  EXPECT_FALSE(as_decimal(JsonValue(9223372036854775808.0)));
  EXPECT_FALSE(as_decimal(JsonValue("1.5")));
  EXPECT_FALSE(as_decimal(JsonValue(true)));
  EXPECT_FALSE(as_decimal(JsonValue()));

  EXPECT_EQ(dec_to_int64(dec("-42")), -42);
  // Equal to 42, yet refused because its scale is not 0.
  EXPECT_FALSE(dec_to_int64(Decimal{4200, 2}));
  EXPECT_FALSE(dec_to_int64(dec("9223372036854775808")));
  EXPECT_EQ(dec_to_int64(dec("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
  EXPECT_DOUBLE_EQ(dec_to_double(dec("-1.25")), -1.25);
}

}  // namespace
}  // namespace rivul::config
