/*
 * Checks that token comparison accepts only identical, non-empty tokens, and that random tokens
 * are lower-case hex and do not repeat.
 */
#include "core/secret_token.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace rivul {
namespace {

TEST(SecretToken, EqualOnlyWhenEveryByteAndTheLengthAgree) {
  struct Case {
    std::string presented;
    std::string expected;
    bool equal;
  };
  // The last pair differs only after a zero byte; a comparison that stopped there, as C string
  // functions do, would call the two equal.
  const std::vector<Case> cases = {
      {"secret", "secret", true},   {"secreT", "secret", false}, {"Secret", "secret", false},
      {"secre", "secret", false},   {"secrets", "secret", false}, {"", "secret", false},
      {"", "", false},  // no token admits nobody
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(constant_time_equal(c.presented, c.expected), c.equal) << c.presented;
}

TEST(SecretToken, RandomTokensCarryAHundredAndTwentyEightBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string token = make_random_token();
    // Each random byte is written as two hex digits.
    ASSERT_EQ(token.size(), 2 * kRandomTokenBytes);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace rivul
