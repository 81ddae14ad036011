/*
 * Checks 128-bit and 256-bit decimal integers whose scale is passed in separately by the caller.
 * Most tests run a table of cases through one operation and compare integer text, so a wrong digit
 * or sign is visible in the failure. Dec and Dec256 turn text into operands for the tests; Dec
 * relies on FromString, which has tests of its own. Two behaviours on overflow are told apart:
 * plain arithmetic wraps, while parsing, rescaling and narrowing report an error. The last test
 * replaces expected values by the identity that defines truncating division.
 */
#include "columnar/decimal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace rivul::columnar {
namespace {

// These two are 2^127 - 1 and -2^127. Both have 39 digits, so they fit the 128-bit type yet exceed
// a precision of 38. The value of 38 nines, 10^38 - 1, is the largest that precision 38 admits.
constexpr const char* kMax128 = "170141183460469231731687303715884105727";
constexpr const char* kMin128 = "-170141183460469231731687303715884105728";
constexpr const char* kNines38 = "99999999999999999999999999999999999999";
constexpr const char* kA38 = "12345678901234567890123456789012345678";
constexpr const char* kB38 = "98765432109876543210987654321098765432";

// Keeps the digits and discards the scale, so "1.5" would give 15. A parse failure is recorded and
// yields a default value, because ASSERT cannot be used in a function that returns one.
Decimal128 Dec(const std::string& s) {
  auto r = Decimal128::FromString(s);
  EXPECT_TRUE(r.ok()) << s << ": " << r.status().ToString();
  return r.ok() ? *r : Decimal128();
}

// Builds a 256-bit value exactly from its integer text.
Decimal256 Dec256(const std::string& s) {
  // FromString stops at 128 bits, so the digits are accumulated by hand: "-12" gives 1, then 1 *
  // 10 + 2 = 12, then -12. The text must be an optional minus followed by digits, as nothing here
  // checks it.
  const bool negative = s[0] == '-';
  Decimal256 v;
  for (size_t i = negative ? 1 : 0; i < s.size(); ++i) v = v * Decimal256(10) + Decimal256(s[i] - '0');
  return negative ? -v : v;
}

TEST(Decimal128, FromStringValuePrecisionScale) {
  struct Case {
    const char* text;
    std::string value;
    int32_t precision;
    int32_t scale;
  };
  // Zeros before the point do not count towards precision, so "007" has precision 1. The scale is
  // the number of fraction digits minus the exponent: "1.5e-3" gives 1 + 3 = 4. A negative scale
  // is multiplied out to zero: "1.23E+3" would have scale -1, so 123 becomes 1230 with precision
  // 4.
  const Case cases[] = {
      {"0", "0", 1, 0},
      {"-0", "0", 1, 0},
      {"12.340", "12340", 5, 3},
      {"+1.5", "15", 2, 1},
      {"-0.05", "-5", 2, 2},
      {"007", "7", 1, 0},
      {".5", "5", 1, 1},
      {"1.", "1", 1, 0},
      {"1E+3", "1000", 4, 0},
      {"1.23E+3", "1230", 4, 0},
      {"-1.23e3", "-1230", 4, 0},
      {"1.5e-3", "15", 2, 4},
      {"12e-0", "12", 2, 0},
      {"0.000", "0", 3, 3},
      {"1e-50", "1", 1, 50},
      {"0E-8", "0", 1, 8},
      {kA38, kA38, 38, 0},
      {"-99999999999999999999999999999999999999", "-99999999999999999999999999999999999999", 38, 0},
      {"1234567890123456789012345678.9012345678", kA38, 38, 10},
      {"1E+38", "100000000000000000000000000000000000000", 39, 0},
      // The extremes of 128 bits still parse; callers check the precision they need.
      {kMax128, kMax128, 39, 0},
      {kMin128, kMin128, 39, 0},
      // Fraction digits all count, leading zeros included.
      {"0.00000000000000000000000000000000000000000001", "1", 44, 44},
  };
  for (const auto& c : cases) {
    Decimal128 v;
    // Starting at -1, which no case expects, exposes an output that was left unwritten.
    int32_t precision = -1, scale = -1;
    ASSERT_TRUE(Decimal128::FromString(c.text, &v, &precision, &scale).ok()) << c.text;
    EXPECT_EQ(v.ToIntegerString(), c.value) << c.text;
    EXPECT_EQ(precision, c.precision) << c.text;
    EXPECT_EQ(scale, c.scale) << c.text;
  }
}

TEST(Decimal128, FromStringRejects) {
  // Spaces, a second sign, digit separators and an exponent without digits are malformed. So is an
  // exponent that does not fit int32: 2147483648 is rejected here, while 2147483647 is read and
  // fails further down with the other message.
  const char* malformed[] = {"",     " 1",  "1 ",   "1e",      "1e+",  "1e-",  "1.2.3", "abc", "+",
                             "-",    ".",   "e5",   "1e5.5",   "--1",  "1_0",  "0x10",  "1,5", "1e2147483648",
                             "+-1",  "1f",  "1e 2", "1.5e+-"};
  for (const char* s : malformed) {
    auto r = Decimal128::FromString(s);
    ASSERT_FALSE(r.ok()) << s;
    EXPECT_EQ(r.status().ToString(), std::string("Invalid: The string '") + s +
                                         "' is not a valid decimal128 number");
  }
  // Well formed, but no 128-bit value at a non-negative scale holds them.
  const char* unrepresentable[] = {
      "170141183460469231731687303715884105728",    // 2^127
      "-170141183460469231731687303715884105729",   // -2^127 - 1
      "1000000000000000000000000000000000000000",   // 10^39
      "2E+38", "0e50", "1e2147483647",
      "1e-2147483648",  // scale past int32
  };
  // 2E+38 has a single significant digit but exceeds 2^127 - 1, about 1.7 * 10^38. "0e50" is
  // refused as well, although its value is zero, since the positive exponent would have to be
  // multiplied out.
  for (const char* s : unrepresentable) {
    auto r = Decimal128::FromString(s);
    ASSERT_FALSE(r.ok()) << s;
    EXPECT_EQ(r.status().ToString(),
              std::string("Invalid: The string '") + s + "' cannot be represented as decimal128");
  }
}

TEST(Decimal128, ToStringPlainAndExponentForms) {
  struct Case {
    std::string value;
    int32_t scale;
    const char* text;
  };
  // The form depends on the adjusted exponent, digits - 1 - scale, with the sign not counted as a
  // digit. Plain notation needs a scale of zero or more and an adjusted exponent of at least -6: 5
  // at scale 3 gives -3 and prints 0.005, 123 at scale 9 gives -7 and prints 1.23E-7.
  const Case cases[] = {
      {"0", 0, "0"},
      {"42", 0, "42"},
      {"-5", 0, "-5"},
      {"12340", 3, "12.340"},
      {"5", 3, "0.005"},
      {"-5", 1, "-0.5"},
      {"-250", 1, "-25.0"},
      {"1", 6, "0.000001"},
      {"-1", 6, "-0.000001"},
      {"0", 2, "0.00"},
      {"0", 6, "0.000000"},
      {"375", 2, "3.75"},
      {"-123", 2, "-1.23"},
      {"5", 7, "5E-7"},
      {"1", 8, "1E-8"},
      {"15", 8, "1.5E-7"},
      {"123", 9, "1.23E-7"},
      {"-123", 9, "-1.23E-7"},
      {"0", 7, "0E-7"},
      {"0", 8, "0E-8"},
      {"10", 7, "0.0000010"},  // adjusted exponent 2 - 1 - 7 = -6
      {"10", 8, "1.0E-7"},
      {"123", -2, "1.23E+4"},
      {"1", -1, "1E+1"},
      {"0", -3, "0E+3"},
      {"1", 50, "1E-50"},
      {kNines38, 38, "0.99999999999999999999999999999999999999"},
      {kA38, 10, "1234567890123456789012345678.9012345678"},
      {kMax128, 0, kMax128},
      {kMin128, 0, kMin128},
      {kMin128, 38, "-1.70141183460469231731687303715884105728"},
  };
  for (const auto& c : cases) {
    const Decimal128 v = Dec(c.value);
    EXPECT_EQ(v.ToString(c.scale), c.text) << c.value << " @ " << c.scale;
    // What is printed reads back as the same number.
    Decimal128 back;
    int32_t scale = 0;
    ASSERT_TRUE(Decimal128::FromString(c.text, &back, nullptr, &scale).ok()) << c.text;
    // With a negative scale the printed text reads back as a different pair: 123 at scale -2
    // prints 1.23E+4, which parses as 12300 at scale 0. There the test asks just that the text
    // parses.
    if (c.scale >= 0) {
      EXPECT_EQ(back, v) << c.text;
      EXPECT_EQ(scale, c.scale) << c.text;
    }
  }
}

TEST(Decimal128, ToDoubleGivesTheNearestDouble) {
  struct Case {
    std::string value;
    int32_t scale;
    double expected;
  };
  const Case cases[] = {
      // Scaling by an inexact 0.1 or 0.01 would give 0.30000000000000004 and 0.35000000000000003.
      {"3", 1, 0.3},
      {"-3", 1, -0.3},
      {"35", 2, 0.35},
      {"1", 1, 0.1},
      {"12345", 2, 123.45},
      {"0", 5, 0.0},
      {"5", -3, 5000.0},
      {"9007199254740993", 0, 9007199254740992.0},  // past 2^53: ties to even
      {"9007199254740993", 2, 90071992547409.94},
      {"123456789012345678", 9, 123456789.01234567},
      {"12345678901234567", 20, 0.00012345678901234567},
      {"123456789", 30, 1.23456789e-22},
      {kA38, 10, 1.2345678901234569e+27},
      {"-12345678901234567890123456789012345678", 20, -1.2345678901234568e+17},
      {kNines38, 38, 1.0},
      {kMin128, 0, -1.7014118346046923e+38},
      {"1", 400, 0.0},
      {"-1", -400, -std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ demands the exact double, where EXPECT_DOUBLE_EQ would let a result a few units
    // off in the last place pass. For 90071992547409.93 the neighbouring doubles are 1/64 apart,
    // so the nearest one ends in 60/64 = 0.9375, which the table writes as .94.
    EXPECT_EQ(Dec(c.value).ToDouble(c.scale), c.expected) << c.value << " @ " << c.scale;
  }
}

TEST(Decimal128, RescaleIsExactOrFails) {
  struct Case {
    std::string value;
    int32_t from, to;
    std::string expected;  // empty: data loss
  };
  // Scaling up multiplies by 10^(to - from) and fails if the product leaves 128 bits; the limit is
  // not 38 digits, as 10^37 may become 10^38. Scaling down must divide evenly: 12345 from scale 2
  // to 1 would lose the 5. Zero moves over any distance here, even by 60 places, where the power
  // of ten itself does not fit.
  const Case cases[] = {
      {"12345", 2, 4, "1234500"},
      {"1234500", 4, 2, "12345"},
      {"-150", 2, 1, "-15"},
      {"7", 3, 3, "7"},
      {"0", 0, 60, "0"},
      {"0", 60, 0, "0"},
      {"1" + std::string(37, '0'), 0, 1, "1" + std::string(38, '0')},
      {"-17014118346046923173168730371588410572", 0, 1, "-170141183460469231731687303715884105720"},
      {"12345", 2, 1, ""},
      {"-12345", 2, 0, ""},
      {"1" + std::string(37, '0'), 0, 2, ""},  // 10^39 overflows
      {kMax128, 0, 1, ""},
      {kMin128, 5, 6, ""},
      {"1", 0, 39, ""},
      {"1", 39, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = Dec(c.value).Rescale(c.from, c.to);
    if (c.expected.empty()) {
      ASSERT_FALSE(r.ok()) << c.value;
      EXPECT_EQ(r.status().ToString(), "Invalid: Rescaling Decimal128 value would cause data loss");
    } else {
      ASSERT_TRUE(r.ok()) << c.value << ": " << r.status().ToString();
      EXPECT_EQ(r->ToIntegerString(), c.expected);
    }
  }
}

TEST(Decimal128, ReduceScaleRoundsHalfAwayFromZero) {
  struct Case {
    std::string value;
    int32_t by;
    std::string rounded, truncated;
  };
  // The flag's default rounds halves away from zero, so -125 gives -13, and false cuts towards
  // zero, giving -12. The last row divides by 10^39, which is too large for 128 bits; the quotient
  // of about 0.17 is zero either way.
  const Case cases[] = {
      {"125", 1, "13", "12"},  {"-125", 1, "-13", "-12"}, {"124", 1, "12", "12"},
      {"5", 1, "1", "0"},      {"-5", 1, "-1", "0"},      {"4", 1, "0", "0"},
      {"999", 1, "100", "99"}, {"7", 0, "7", "7"},        {kNines38, 38, "1", "0"},
      {kMin128, 38, "-2", "-1"},
      {kMax128, 39, "0", "0"},
  };
  for (const auto& c : cases) {
    const Decimal128 v = Dec(c.value);
    EXPECT_EQ(v.ReduceScaleBy(c.by).ToIntegerString(), c.rounded) << c.value << " / 10^" << c.by;
    EXPECT_EQ(v.ReduceScaleBy(c.by, false).ToIntegerString(), c.truncated) << c.value;
  }
  EXPECT_EQ(Dec("-12").IncreaseScaleBy(3).ToIntegerString(), "-12000");
  EXPECT_EQ(Decimal128(1).IncreaseScaleBy(38).ToIntegerString(),
            "100000000000000000000000000000000000000");

  Decimal128 whole, fraction;
  // Both parts carry the sign, so -123 * 100 + -45 gives back -12345.
  Dec("-12345").GetWholeAndFraction(2, &whole, &fraction);
  EXPECT_EQ(whole, Decimal128(-123));
  EXPECT_EQ(fraction, Decimal128(-45));
}

TEST(Decimal128, PrecisionAndIntegerLimits) {
  EXPECT_TRUE(Dec(kNines38).FitsInPrecision(38));
  EXPECT_TRUE(Dec("-99999999999999999999999999999999999999").FitsInPrecision(38));
  EXPECT_FALSE(Dec("100000000000000000000000000000000000000").FitsInPrecision(38));
  EXPECT_FALSE(Dec(kMin128).FitsInPrecision(38));
  EXPECT_TRUE(Dec(kMin128).FitsInPrecision(39));
  EXPECT_TRUE(Decimal128(999).FitsInPrecision(3));
  EXPECT_FALSE(Decimal128(-1000).FitsInPrecision(3));
  // The rule is |value| < 10^precision, and 0 is below 10^0 = 1.
  EXPECT_TRUE(Decimal128(0).FitsInPrecision(0));
  EXPECT_EQ(Decimal128::GetMaxValue(38), Dec(kNines38));
  EXPECT_EQ(Decimal128::GetScaleMultiplier(18), Decimal128(1000000000000000000));

  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(*Decimal128(kMax).ToInteger<int64_t>(), kMax);
  EXPECT_EQ(*Decimal128(kMin).ToInteger<int64_t>(), kMin);
  // The sum is 2^63, the first value past int64. It is formed in 128 bits, so it does not wrap
  // before the conversion looks at it.
  auto over = (Decimal128(kMax) + Decimal128(1)).ToInteger<int64_t>();
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.status().ToString(), "Invalid: Invalid cast from Decimal128 to 8 byte integer");
  EXPECT_FALSE((Decimal128(kMin) - Decimal128(1)).ToInteger<int64_t>().ok());
  EXPECT_EQ(*Decimal128(-2147483648LL).ToInteger<int32_t>(), std::numeric_limits<int32_t>::min());
  EXPECT_FALSE(Decimal128(2147483648LL).ToInteger<int32_t>().ok());
}

TEST(Decimal128, BytesAndBigEndian) {
  // Bytes are stored lowest first: -2 is 0xFE followed by fifteen 0xFF.
  const auto bytes = Decimal128(-2).ToBytes();
  EXPECT_EQ(bytes[0], 0xFE);
  for (size_t i = 1; i < 16; ++i) EXPECT_EQ(bytes[i], 0xFF);
  EXPECT_EQ(Decimal128(bytes.data()), Decimal128(-2));
  const Decimal128 big = Dec(kMin128) + Decimal128(12345);
  EXPECT_EQ(Decimal128(big.ToBytes().data()), big);

  struct Case {
    std::vector<uint8_t> bytes;
    std::string value;
  };
  // Short input is sign-extended from the top bit of its first byte. 0x80 alone is therefore -128,
  // and 128 needs a leading 0x00. 0xFB2E is 64302, and 64302 - 65536 = -1234.
  const Case cases[] = {
      {{0xFF}, "-1"},
      {{0x80}, "-128"},
      {{0x00, 0x80}, "128"},
      {{0x04, 0xD2}, "1234"},
      {{0xFB, 0x2E}, "-1234"},
      {{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       kMax128},
      {{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kMin128},
  };
  for (const auto& c : cases) {
    auto r = Decimal128::FromBigEndian(c.bytes.data(), static_cast<int32_t>(c.bytes.size()));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->ToIntegerString(), c.value);
  }
  // The bytes are zero and the value would fit, so the length alone causes the refusal.
  const uint8_t seventeen[17] = {};
  auto r = Decimal128::FromBigEndian(seventeen, 17);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().ToString(),
            "Invalid: Length of byte array passed to Decimal128::FromBigEndian was 17, but must "
            "be between 1 and 16");
  EXPECT_FALSE(Decimal128::FromBigEndian(seventeen, 0).ok());
}

TEST(Decimal128, ArithmeticAndOrder) {
  const Decimal128 a = Dec(kA38);
  EXPECT_EQ((a + a - a).ToIntegerString(), kA38);
  EXPECT_EQ((-a).ToIntegerString(), std::string("-") + kA38);
  EXPECT_EQ((Dec("-4000000000000000000000") * Decimal128(-25)).ToIntegerString(),
            "100000000000000000000000");
  // Wraps like the hardware.
  EXPECT_EQ(Dec(kMax128) + Decimal128(1), Dec(kMin128));
  EXPECT_EQ(-Dec(kMin128), Dec(kMin128));
  EXPECT_EQ(Decimal128::Abs(Decimal128(-7)), Decimal128(7));

  struct DivCase {
    int64_t a, b, q, r;
  };
  // The quotient is cut towards zero and the remainder takes the dividend's sign: -7 / 2 is -3
  // remainder -1, and 7 / -2 is -3 remainder 1.
  for (const DivCase& c : {DivCase{7, 2, 3, 1}, DivCase{-7, 2, -3, -1}, DivCase{7, -2, -3, 1},
                           DivCase{-7, -2, 3, -1}, DivCase{0, 5, 0, 0}}) {
    auto r = Decimal128(c.a).Divide(Decimal128(c.b));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->first, Decimal128(c.q)) << c.a << "/" << c.b;
    EXPECT_EQ(r->second, Decimal128(c.r)) << c.a << "%" << c.b;
  }
  auto qr = Dec(kNines38).Divide(Dec("-1" + std::string(21, '0')));
  ASSERT_TRUE(qr.ok());
  EXPECT_EQ(qr->first.ToIntegerString(), "-" + std::string(17, '9'));
  EXPECT_EQ(qr->second.ToIntegerString(), std::string(21, '9'));
  auto zero = Decimal128(1).Divide(Decimal128(0));
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.status().ToString(), "Invalid: Division by 0 in Decimal128");

  // Order is signed across the high word and unsigned in the low word.
  std::vector<Decimal128> sorted = {Dec(kMin128),
                                    Decimal128(-1, 0),
                                    Decimal128(-2),
                                    Decimal128(-1),
                                    Decimal128(0),
                                    Decimal128(0, uint64_t{1} << 63),
                                    Decimal128(0, ~uint64_t{0}),
                                    Decimal128(1, 0),
                                    Dec(kMax128)};
  // is_sorted accepts equal neighbours, so adjacent_find adds that no two are equal.
  // Decimal128(-1, 0) is -2^64 and sorts below -2, which has the same high word. The value with
  // low word 2^63 would sort below zero if low words were compared as signed.
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

TEST(Decimal256, ProductsOfWideValues) {
  struct Case {
    std::string a, b, product;
  };
  const Case cases[] = {
      {kA38, kB38,
       "1219326311370217952261850327338667885854747751864349946654322511812221002896"},
      {std::string("-") + kA38, kB38,
       "-1219326311370217952261850327338667885854747751864349946654322511812221002896"},
      {kNines38, kNines38,
       "9999999999999999999999999999999999999800000000000000000000000000000000000001"},
      {std::string("-") + kNines38, std::string("-") + kNines38,
       "9999999999999999999999999999999999999800000000000000000000000000000000000001"},
      {"18446744073709551616", "18446744073709551616", "340282366920938463463374607431768211456"},
      {"0", kA38, "0"},
  };
  for (const auto& c : cases) {
    const Decimal256 a(Dec(c.a)), b(Dec(c.b));
    const Decimal256 p = a * b;
    EXPECT_EQ(p.ToIntegerString(), c.product) << c.a << " * " << c.b;
    EXPECT_EQ(p, Dec256(c.product));
    // Zero cannot be the divisor, so the row with a = 0 checks the product alone.
    if (a != Decimal256()) {
      auto qr = p.Divide(a);
      ASSERT_TRUE(qr.ok());
      EXPECT_EQ(qr->first, b);
      EXPECT_EQ(qr->second, Decimal256());
      // One more than the product leaves a remainder of 1 with the dividend's sign.
      auto qr1 = (p + Decimal256(p.Sign())).Divide(a);
      ASSERT_TRUE(qr1.ok());
      EXPECT_EQ(qr1->first, b);
      EXPECT_EQ(qr1->second, Decimal256(p.Sign()));
    }
  }
  const std::string max256 =
      "57896044618658097711785492504343953926634992332820282019728792003956564819967";
  const Decimal256 max = Dec256(max256);
  EXPECT_EQ(max.ToIntegerString(), max256);
  EXPECT_EQ((max + Decimal256(1)).ToIntegerString(),
            "-57896044618658097711785492504343953926634992332820282019728792003956564819968");
  EXPECT_EQ((max + Decimal256(1)).Abs(), max + Decimal256(1));  // wraps like the hardware
  EXPECT_EQ((max - max - max).ToIntegerString(), "-" + max256);
  EXPECT_LT(-max, Decimal256(Dec(kMin128)));
  EXPECT_LT(Decimal256(Dec(kMax128)), max);
  EXPECT_LT(Decimal256(-1), Decimal256(0));
  EXPECT_EQ(Decimal256(Dec(kMin128)).ToIntegerString(), kMin128);
}

TEST(Decimal256, ScaleAndNarrowing) {
  // p is (10^38 - 1)^2 = 10^76 - 2 * 10^38 + 1, which has 76 digits. Its last 38 digits are zeros
  // and a final 1, which the rounding checks below rely on.
  const Decimal256 p = Decimal256(Dec(kNines38)) * Decimal256(Dec(kNines38));
  EXPECT_EQ(p.ToString(38),
            "99999999999999999999999999999999999998.00000000000000000000000000000000000001");
  EXPECT_EQ(Decimal256(5).ToString(7), "5E-7");
  EXPECT_EQ(Decimal256(0).ToString(8), "0E-8");
  EXPECT_EQ(Decimal256(-1234).ToString(2), "-12.34");
  EXPECT_TRUE(p.FitsInPrecision(76));
  EXPECT_FALSE(p.FitsInPrecision(75));
  EXPECT_TRUE(Decimal256(Dec(kMin128)).FitsInPrecision(39));
  EXPECT_FALSE(Decimal256(Dec(kMin128)).FitsInPrecision(38));
  EXPECT_TRUE(Decimal256(Dec(kNines38)).FitsInPrecision(38));
  EXPECT_FALSE((Decimal256(Dec(kNines38)) + Decimal256(1)).FitsInPrecision(38));
  EXPECT_EQ(Decimal256::GetMaxValue(76).ToIntegerString(), std::string(76, '9'));

  // The product's rounding to 38 places: .00...01 rounds away.
  EXPECT_EQ(p.ReduceScaleBy(38).ToIntegerString(), "99999999999999999999999999999999999998");
  EXPECT_EQ((-p).ReduceScaleBy(37).ToIntegerString(), "-999999999999999999999999999999999999980");
  EXPECT_EQ(Decimal256(-15).ReduceScaleBy(1).ToIntegerString(), "-2");
  EXPECT_EQ(Decimal256(14).ReduceScaleBy(1, false).ToIntegerString(), "1");
  // Past the table: 5 * 10^76 and more round to one unit, less to zero.
  const Decimal256 half77 = Decimal256::GetScaleMultiplier(76) * Decimal256(5);
  // 10^77 does not fit 256 bits, but half of it, 5 * 10^76, does. Exactly half rounds away from
  // zero to 1 or -1, and one less gives 0. With 78 places the quotient is 0.05, so it is 0 too.
  EXPECT_EQ(half77.ReduceScaleBy(77), Decimal256(1));
  EXPECT_EQ((-half77).ReduceScaleBy(77), Decimal256(-1));
  EXPECT_EQ((half77 - Decimal256(1)).ReduceScaleBy(77), Decimal256(0));
  EXPECT_EQ(half77.ReduceScaleBy(78), Decimal256(0));
  EXPECT_EQ(Decimal256(3).IncreaseScaleBy(76).ToIntegerString(), "3" + std::string(76, '0'));

  auto up = Decimal256(Dec(kNines38)).Rescale(2, 40);
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(up->ToIntegerString(), std::string(38, '9') + std::string(38, '0'));
  // 38 nines times 10^39 has 77 digits and is larger than 2^255, so it fails where the 76-digit
  // result above fits.
  EXPECT_FALSE(Decimal256(Dec(kNines38)).Rescale(0, 39).ok());
  EXPECT_EQ(*Decimal256(-1200).Rescale(3, 1), Decimal256(-12));
  auto loss = Decimal256(-1201).Rescale(3, 1);
  ASSERT_FALSE(loss.ok());
  EXPECT_EQ(loss.status().ToString(), "Invalid: Rescaling Decimal256 value would cause data loss");

  EXPECT_EQ(*Decimal256(Dec(kMin128)).ToDecimal128(), Dec(kMin128));
  EXPECT_EQ(*Decimal256(Dec(kMax128)).ToDecimal128(), Dec(kMax128));
  EXPECT_FALSE((Decimal256(Dec(kMax128)) + Decimal256(1)).ToDecimal128().ok());
  EXPECT_FALSE((Decimal256(Dec(kMin128)) - Decimal256(1)).ToDecimal128().ok());
  uint8_t bytes[32];
  (-p).ToBytes(bytes);
  EXPECT_EQ(bytes[0], 0xFF);  // p = 1 mod 2^38, so -p ends in ones
  EXPECT_EQ(Decimal256(bytes), -p);

  auto zero = p.Divide(Decimal256(0));
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.status().ToString(), "Invalid: Division by 0 in Decimal256");
}

// q * d + r == n with |r| < |d| and r carrying n's sign pins down truncating division.
// Operands are built from 32-bit digits at the edges (0, 1, 2^31, 2^32 - 1, ...), which is
// where long division has to correct its estimated quotient digits.
TEST(Decimal256, DivisionInvariantOverEdgeOperands) {
  std::mt19937_64 rng(20240611);
  const uint32_t edges[] = {0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
  auto operand = [&](int digits) {
    std::array<uint64_t, 4> w{};
    for (int i = 0; i < digits; ++i) {
      const uint64_t pick = rng() % 9;
      const uint64_t d = pick < 7 ? edges[pick] : static_cast<uint32_t>(rng());
      // Digits fill the words from the low end, two to a word: digit 5 goes to the upper half of
      // word 2. Seven picks in nine take an edge value, the other two a random one.
      w[static_cast<size_t>(i / 2)] |= d << (32 * (i % 2));
    }
    Decimal256 v(w);
    // Keep within the positive range, then choose a sign.
    if (v.IsNegative()) v = Decimal256(std::array<uint64_t, 4>{w[0], w[1], w[2], w[3] >> 1});
    return rng() % 2 ? -v : v;
  };
  for (int i = 0; i < 20000; ++i) {
    // The two lengths are drawn separately, so the divisor may be longer than the dividend; then
    // the quotient is zero and the remainder is n.
    const Decimal256 n = operand(1 + static_cast<int>(rng() % 8));
    Decimal256 d = operand(1 + static_cast<int>(rng() % 8));
    if (d == Decimal256()) d = Decimal256(3);
    auto qr = n.Divide(d);
    ASSERT_TRUE(qr.ok());
    const auto& [q, r] = *qr;
    ASSERT_EQ(q * d + r, n) << n.ToIntegerString() << " / " << d.ToIntegerString();
    ASSERT_LT(Decimal256::Abs(r), Decimal256::Abs(d));
    // A zero remainder has no sign to compare, so it is let through even when n is negative.
    ASSERT_TRUE(r == Decimal256() || r.IsNegative() == n.IsNegative());
  }
}

}  // namespace
}  // namespace rivul::columnar
